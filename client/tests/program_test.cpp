// The real quillbeck-client program: its command line, one client per
// configuration folder, the hand-over of links, the link scheme's desktop
// entry, a reset, and the files it leaves alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "client_testing.h"
#include "desktop_testing.h"
#include "qbtest/qt_process.h"
#include "scoped_env.h"
#include "shell/app_options.h"
#include "shell/single_instance.h"

namespace {

namespace fs = std::filesystem;
using qbclient::str;

// One running client with its environment.
class RunningClient {
 public:
  RunningClient(const qbdesktop::DesktopHome& home, const QStringList& args,
                const std::map<std::string, std::string>& extra = {},
                const QString& workingDir = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    auto vars = home.env();
    for (const auto& [k, v] : extra) vars[k] = v;
    for (const auto& [k, v] : vars) {
      if (v.empty()) {
        env.remove(QString::fromStdString(k));
      } else {
        env.insert(QString::fromStdString(k), QString::fromStdString(v));
      }
    }
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    qbtest::dieWithTest(process);
    if (!workingDir.isEmpty()) process.setWorkingDirectory(workingDir);
    process.start(QString::fromStdString(qbdesktop::clientPath()), args);
    process.waitForStarted();
  }
  ~RunningClient() {
    if (process.state() != QProcess::NotRunning) {
      process.terminate();
      if (!process.waitForFinished(5000)) process.kill();
      process.waitForFinished();
    }
  }
  bool running() { return process.state() == QProcess::Running; }
  QProcess process;
};

// The socket of the client of that configuration file, once it listens.
QString socketOf(const qbdesktop::DesktopHome& home, const QString& configFile) {
  return QString::fromStdString(home.runtimeDir()) + "/quillbeck/" + instanceServerName(configFile);
}

// How long a process has run, by the clock its timers use.
double runningSeconds(qint64 pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.rfind(')') == std::string::npos) return 0;
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> f(3);  // f[3] is field 3 of proc(5)
  for (std::string field; fields >> field;) f.push_back(field);
  if (f.size() <= 22) return 0;
  double uptime = 0;
  std::ifstream("/proc/uptime") >> uptime;
  return uptime - std::stod(f[22]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Hands the running client a message on its instance socket and waits until
// its event loop has taken it: the client closes the connection once it has
// read the message.
bool eventLoopTurned(const QString& socket) {
  QLocalSocket connection;
  connection.connectToServer(socket);
  if (!connection.waitForConnected(20000)) return false;
  connection.write("show");
  if (!connection.waitForBytesWritten(20000)) return false;
  return connection.state() == QLocalSocket::UnconnectedState ||
         connection.waitForDisconnected(120000);
}

bool listening(const QString& socket) {
  return qbdesktop::waitFor([&] { return QFileInfo::exists(socket); }, 20000);
}

// A second start with the link ends with 0 and the running client's channel
// (messages, a spy on messageReceived) takes the link.
::testing::AssertionResult handsOver(QSignalSpy& messages, const std::string& dir,
                                     const std::string& link,
                                     const std::map<std::string, std::string>& env) {
  const qbtest::RunResult second = qbdesktop::runClient({"--config-dir", dir, link}, env);
  if (second.exitCode != 0) {
    return ::testing::AssertionFailure()
           << "the second start ended with " << second.exitCode << ": " << second.err;
  }
  if (!qbdesktop::waitFor(
          [&] {
            return !messages.isEmpty() &&
                   messages.last().at(0).toString() == QString::fromStdString(link);
          },
          20000)) {
    return ::testing::AssertionFailure() << "the running client did not get " << link;
  }
  return ::testing::AssertionSuccess();
}

// The command line; a capture option takes the argument after it as its
// folder unless that is another option or a link. Arguments the client does
// not know are ignored; "--config-dir" without a folder is an error.
TEST(ClientOptions, LastFolderAndLastLinkWinAndOtherArgumentsAreIgnored) {
  struct Case {
    QStringList args;
    bool hasConfigDir;
    QString configDir;
    QString link;
    bool reset;
    bool afterReset;
    bool docs;
    bool fennick;
    QString captureFolder;
    QString error;
  };
  const QString noFolder = "--config-dir needs a folder";
  // clang-format off
  const std::vector<Case> cases = {
      {{}, false, "", "", false, false, false, false, "", ""},
      {{"--config-dir"}, false, "", "", false, false, false, false, "", noFolder},
      {{"--config-dir", "/a", "--config-dir", "/b"}, true, "/b", "", false, false, false, false, "", ""},
      {{"quillbeck://one", "x", "quillbeck://two"}, false, "", "quillbeck://two", false, false, false, false, "", ""},
      {{"QUILLBECK://caps", "--Reset", "--reset", "--after-reset", "--unknown", "-x"}, false, "", "", true, true, false, false, "", ""},
      {{"--config-dir", "/c", "--config-dir"}, true, "/c", "", false, false, false, false, "", noFolder},
      {{"--config-dir", "--reset"}, false, "", "", true, false, false, false, "", noFolder},
      {{"--config-dir", "quillbeck://join"}, false, "", "quillbeck://join", false, false, false, false, "", noFolder},
      {{"--capture-docs"}, false, "", "", false, false, true, false, "docs-shots", ""},
      {{"--capture-docs", "out"}, false, "", "", false, false, true, false, "out", ""},
      {{"--capture-fennick", "--config-dir", "/x"}, true, "/x", "", false, false, false, true, "docs-shots", ""},
      {{"--capture-docs", "--reset"}, false, "", "", true, false, true, false, "docs-shots", ""},
      {{"--capture-fennick", "quillbeck://join"}, false, "", "quillbeck://join", false, false, false, true, "docs-shots", ""},
      {{"--config-dir", "/x", "--capture-fennick", "shots"}, true, "/x", "", false, false, false, true, "shots", ""},
      {{"--capture-fennick", "f", "--capture-docs", "d"}, false, "", "", false, false, true, false, "d", ""},
      {{"--config-dir", "rel/./cfg"}, true, QDir::currentPath() + "/rel/cfg", "", false, false, false, false, "", ""},
      {{"--config-dir", "../up"}, true, QDir::cleanPath(QDir::currentPath() + "/../up"), "", false, false, false, false, "", ""},
      {{"--config-dir", ""}, false, "", "", false, false, false, false, "", noFolder},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(str(c.args.join(' ')));
    const AppOptions o = parseAppOptions(c.args);
    EXPECT_EQ(o.hasConfigDir, c.hasConfigDir);
    EXPECT_EQ(o.configDir, c.configDir);
    EXPECT_EQ(o.pendingLink, c.link);
    EXPECT_EQ(o.reset, c.reset);
    EXPECT_EQ(o.afterReset, c.afterReset);
    EXPECT_EQ(o.captureDocs, c.docs);
    EXPECT_EQ(o.captureFennick, c.fennick);
    EXPECT_EQ(o.captureFolder, c.captureFolder);
    EXPECT_EQ(o.error, c.error);
  }
}

// "--config-dir" without a folder stops the real client with its own
// message, on standard error and in a box, before it reads or writes any
// configuration (the default one included); an argument it does not know
// starts it as usual.
TEST(ClientProgram, AConfigDirWithoutAFolderStopsTheStart) {
  qbdesktop::DesktopHome home;
  qbdesktop::ShortTempDir work("qbnodir");
  const std::vector<std::vector<std::string>> cases = {
      {"--config-dir"},
      {"--config-dir", ""},
      {"--config-dir", (work / "a").string(), "--config-dir"},
      {"--config-dir", "--reset"},
      {"--config-dir", "quillbeck://join?server=x"},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const std::string& arg : args) line += "[" + arg + "] ";
    SCOPED_TRACE(line);
    auto env = home.env();
    const std::string boxFile = (work / "box.txt").string();
    fs::remove(boxFile);
    env["QUILLBECK_TEST_START_BOX"] = boxFile;
    const qbtest::RunResult r = qbdesktop::runClient(args, env);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("quillbeck-client: --config-dir needs a folder"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("terminate"), std::string::npos);
    ASSERT_TRUE(fs::exists(boxFile)) << "no box was shown";
    EXPECT_NE(qbtest::readFile(boxFile).find("Quillbeck cannot start: --config-dir needs a folder"),
              std::string::npos);
    // Nothing was made: neither the folder, nor the default configuration,
    // settings or data.
    EXPECT_FALSE(fs::exists(work / "a"));
    EXPECT_TRUE(fs::is_empty(home.configHome()));
    EXPECT_TRUE(fs::is_empty(home.dataHome()));
  }
}

// Every path below the folder, folders included.
std::set<std::string> pathsBelow(const fs::path& folder) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    paths.insert(entry.path().string());
  }
  return paths;
}

// "--help" or "-h", wherever it stands, prints the usage on standard output
// and ends with 0 before anything is read or written: no configuration
// folder, settings, desktop entry, scheme association or channel is made.
TEST(ClientProgram, HelpPrintsTheUsageAndTouchesNothing) {
  qbdesktop::DesktopHome home;
  qbdesktop::ShortTempDir work("qbhelp");
  const std::string dir = (work / "cfg").string();
  const std::vector<std::vector<std::string>> cases = {
      {"--help"},
      {"-h"},
      {"--config-dir", dir, "--help"},
      {"quillbeck://join?server=x&code=1", "-h", "--reset"},
      {"--config-dir", "-h"},
  };
  const std::set<std::string> before = pathsBelow(home.root());
  for (const auto& args : cases) {
    std::string line;
    for (const std::string& arg : args) line += "[" + arg + "] ";
    SCOPED_TRACE(line);
    auto env = home.env();
    env["QUILLBECK_TEST_START_BOX"] = (work / "box.txt").string();
    // No display either: the usage needs none.
    env["QT_QPA_PLATFORM"] = "xcb";
    env["DISPLAY"] = ":9999";
    const qbtest::RunResult r = qbdesktop::runClient(args, env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Usage: quillbeck-client", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("--config-dir <folder>"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(pathsBelow(home.root()), before);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(fs::exists(work / "box.txt"));
  }
}

// A configuration that cannot be used is said on standard error and, for a
// client started from a menu, in a box; a pipe or a device in the place of
// config.json is refused before anything reads it (a read would wait for
// ever).
TEST(ClientProgram, BadConfigurationArgumentsAnswerWithTheirOwnMessage) {
  qbdesktop::DesktopHome home;
  qbdesktop::ShortTempDir work("qbbad");
  qbtest::writeFile(work / "plain-file", "x");
  fs::create_directories(work / "folder-config" / "config.json");
  fs::create_directories(work / "locked");
  qbtest::writeFile(work / "locked" / "config.json", "{}");
  fs::permissions(work / "locked" / "config.json", fs::perms::none);
  fs::create_directories(work / "pipe");
  ASSERT_EQ(::mkfifo((work / "pipe" / "config.json").c_str(), 0600), 0);
  fs::create_directories(work / "device");
  fs::create_symlink("/dev/zero", work / "device" / "config.json");
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::string dir;
    std::string message;
  };
  std::vector<Case> cases = {
      {"a file for the folder", (work / "plain-file").string(), "is not a folder"},
      {"a folder for the configuration file", (work / "folder-config").string(),
       "is a folder, not a configuration file"},
      {"a pipe for the configuration file", (work / "pipe").string(),
       "is not a regular file, not a configuration file"},
      {"a device for the configuration file", (work / "device").string(),
       "is not a regular file, not a configuration file"},
  };
  if (!root)
    cases.push_back({"an unreadable configuration", (work / "locked").string(), "cannot read"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = home.env();
    const std::string boxFile = (work / "box.txt").string();
    fs::remove(boxFile);
    env["QUILLBECK_TEST_START_BOX"] = boxFile;
    const qbtest::RunResult r = qbdesktop::runClient({"--config-dir", c.dir}, env);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("quillbeck-client: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("terminate"), std::string::npos);
    ASSERT_TRUE(fs::exists(boxFile)) << "no box was shown";
    const QStringList box = QString::fromStdString(qbtest::readFile(boxFile)).split('\n');
    ASSERT_EQ(box.size(), 3) << box.join('|').toStdString();
    EXPECT_EQ(box.at(0), "Quillbeck");
    EXPECT_TRUE(box.at(1).startsWith("Quillbeck cannot start: ")) << str(box.at(1));
    EXPECT_TRUE(box.at(1).contains(QString::fromStdString(c.message))) << str(box.at(1));
    EXPECT_EQ(box.at(2), "shown");
  }
}

// Something else in the place of the desktop settings file (a pipe would
// hold the start for ever) stops the start with its own message and box.
TEST(ClientProgram, ASettingsFileThatIsNoFileStopsTheStart) {
  qbdesktop::ShortTempDir work("qbsettings");
  const struct {
    const char* what;
    std::function<bool(const std::string&)> make;
  } cases[] = {
      {"a pipe", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }},
      {"a folder", [](const std::string& path) { return fs::create_directory(path); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qbdesktop::DesktopHome home;
    fs::create_directories(fs::path(home.settingsFile()).parent_path());
    ASSERT_TRUE(c.make(home.settingsFile()));
    auto env = home.env();
    const std::string boxFile = (work / "box.txt").string();
    fs::remove(boxFile);
    env["QUILLBECK_TEST_START_BOX"] = boxFile;
    const qbtest::RunResult r =
        qbdesktop::runClient({"--config-dir", (work / "cfg").string()}, env);
    const std::string message = home.settingsFile() + " is not a regular file";
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("quillbeck-client: " + message), std::string::npos) << r.err;
    ASSERT_TRUE(fs::exists(boxFile)) << "no box was shown";
    EXPECT_NE(qbtest::readFile(boxFile).find("Quillbeck cannot start: " + message),
              std::string::npos);
    EXPECT_FALSE(fs::exists(work / "cfg"));
  }
}

TEST(ClientProgram, OneClientPerConfigurationFolderAndAnotherFolderRunsBeside) {
  qbdesktop::DesktopHome home;
  qbdesktop::ShortTempDir work("qbone");
  const QString dirA = QString::fromStdString((work / "a").string());
  const QString dirB = QString::fromStdString((work / "b").string());
  RunningClient first(home, {"--config-dir", dirA});
  ASSERT_TRUE(listening(socketOf(home, dirA + "/config.json")));

  // A second start with the same folder hands over and ends at once.
  QElapsedTimer clock;
  clock.start();
  const qbtest::RunResult second = qbdesktop::runClient({"--config-dir", str(dirA)}, home.env());
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_LT(clock.elapsed(), 5000);
  EXPECT_TRUE(first.running());

  // Another spelling of the same folder has another channel, but the folder's
  // lock still keeps a second client out.
  const qbtest::RunResult spelled =
      qbdesktop::runClient({"--config-dir", str(dirA) + "/./"}, home.env());
  EXPECT_EQ(spelled.exitCode, 0) << spelled.err;
  EXPECT_FALSE(QFileInfo::exists(socketOf(home, dirA + "/.//config.json")));

  // Another folder runs beside it, and the link scheme names the last one.
  RunningClient other(home, {"--config-dir", dirB});
  ASSERT_TRUE(listening(socketOf(home, dirB + "/config.json")));
  EXPECT_TRUE(other.running());
  EXPECT_TRUE(first.running());
  // The entry is written once the client listens.
  EXPECT_TRUE(qbdesktop::waitFor(
      [&] {
        return fs::exists(home.desktopEntry()) &&
               qbtest::readFile(home.desktopEntry())
                       .find("--config-dir \"" + str(dirB) + "\" %u") != std::string::npos;
      },
      20000));
}

// A relative configuration folder, given with --config-dir or inherited in
// QUILLBECK_CONFIG_DIR, names the folder under the directory the client was
// started in, also where it is handed on: the instance channel, the link
// scheme's entry and a second start from elsewhere.
TEST(ClientProgram, RelativeConfigFolderIsMadeAbsoluteBeforeItIsHandedOn) {
  struct Case {
    const char* what;
    QStringList args;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      {"--config-dir", {"--config-dir", "team/./cfg"}, {}},
      {"QUILLBECK_CONFIG_DIR", {}, {{"QUILLBECK_CONFIG_DIR", "team/./cfg"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qbdesktop::DesktopHome home;
    qbdesktop::ShortTempDir work("qbrelative");
    const QString absolute = QString::fromStdString((work / "team/cfg").string());
    RunningClient client(home, c.args, c.env, QString::fromStdString(work.str()));
    ASSERT_TRUE(listening(socketOf(home, absolute + "/config.json")));
    EXPECT_TRUE(QFileInfo(absolute).isDir());
    EXPECT_TRUE(qbdesktop::waitFor(
        [&] {
          return fs::exists(home.desktopEntry()) &&
                 qbtest::readFile(home.desktopEntry())
                         .find("--config-dir \"" + str(absolute) + "\" %u") != std::string::npos;
        },
        20000))
        << qbtest::readFile(home.desktopEntry());

    // A start elsewhere with the absolute folder reaches this client.
    const qbtest::RunResult second =
        qbdesktop::runClient({"--config-dir", str(absolute)}, home.env());
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_TRUE(client.running());
  }
}

// A capture option followed by another option saves into "docs-shots" and
// the other option still counts.
TEST(ClientProgram, CaptureTakesTheOptionsBeforeItsFolder) {
  qbdesktop::DesktopHome home;
  qbdesktop::ShortTempDir work("qbshots");
  const std::string dir = (work / "cfg").string();
  std::vector<std::string> argv = {"timeout",           "60",           qbdesktop::clientPath(),
                                   "--capture-fennick", "--config-dir", dir};
  const qbtest::RunResult r = qbtest::run(argv, home.env(), "", work.str());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(fs::is_regular_file(work / "docs-shots" / "fennick-tab.png"));
  EXPECT_FALSE(fs::exists(work / "--config-dir"));
  EXPECT_TRUE(fs::is_directory(dir));  // the run used the folder given
}

// Without a runtime folder the channel lives in <temp>/quillbeck-<uid>. When
// someone else got there first, the client uses a folder under the user's
// own cache instead, and says so when it has none either.
TEST(ClientProgram, ChannelFolderThatAnotherUserMadeIsNeverUsed) {
  const std::string uid = std::to_string(::getuid());
  const std::vector<qbdesktop::TakenFolder> cases = qbdesktop::takenFolderCases();
  for (const qbdesktop::TakenFolder& c : cases) {
    SCOPED_TRACE(c.what);
    qbdesktop::DesktopHome home;
    qbdesktop::ShortTempDir work("qbchan");
    fs::create_directories(work / "tmp");
    c.make(work / "tmp" / ("quillbeck-" + uid), work / "elsewhere");
    const std::string dir = (work / "cfg").string();
    const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", ""},
                                                    {"TMPDIR", (work / "tmp").string()},
                                                    {"XDG_CACHE_HOME", (work / "cache").string()}};
    RunningClient client(home, {"--config-dir", QString::fromStdString(dir)}, env);
    const QString socket = QString::fromStdString((work / "cache" / "quillbeck-channel").string()) +
                           "/" + instanceServerName(QString::fromStdString(dir) + "/config.json");
    ASSERT_TRUE(listening(socket));
    EXPECT_TRUE(client.running());
    EXPECT_EQ(fs::status(work / "cache" / "quillbeck-channel").permissions(), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(work / "elsewhere" / socket.section('/', -1).toStdString()));

    // A second start finds the client there and hands over.
    auto vars = home.env();
    for (const auto& [k, v] : env) vars[k] = v;
    const qbtest::RunResult second = qbdesktop::runClient({"--config-dir", dir}, vars);
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_TRUE(client.running());
  }

  // No private folder anywhere: the client says so and ends with 2.
  qbdesktop::DesktopHome home;
  qbdesktop::ShortTempDir work("qbnochan");
  qbtest::writeFile(work / "tmp" / ("quillbeck-" + uid), "x");
  qbtest::writeFile(work / "cache", "a file where the cache belongs");
  auto vars = home.env();
  vars["XDG_RUNTIME_DIR"] = "";
  vars["TMPDIR"] = (work / "tmp").string();
  vars["XDG_CACHE_HOME"] = (work / "cache").string();
  vars["QUILLBECK_TEST_START_BOX"] = (work / "box.txt").string();
  const qbtest::RunResult r = qbdesktop::runClient({"--config-dir", (work / "cfg").string()}, vars);
  EXPECT_EQ(r.exitCode, 2) << r.err;
  // The same message in a box, for a client started from a menu.
  const QStringList box = QString::fromStdString(qbtest::readFile(work / "box.txt")).split('\n');
  ASSERT_EQ(box.size(), 3) << box.join('|').toStdString();
  EXPECT_EQ(box.at(0), "Quillbeck");
  EXPECT_TRUE(box.at(1).startsWith(
      "Quillbeck cannot start: no private folder for the single-instance channel: "))
      << box.at(1).toStdString();
  EXPECT_EQ(box.at(2), "shown");
  EXPECT_NE(r.err.find("quillbeck-client: no private folder for the single-instance channel: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("quillbeck-" + uid + ": not a folder of the current user"),
            std::string::npos)
      << r.err;
}

// A channel folder whose path is too long for a socket name gives way to
// the next folder the client knows; with every one too long the client
// cannot be reached, says so in a box and ends with 2 instead of running
// nothing and reporting success.
TEST(ClientProgram, AChannelThatCannotBeMadeIsTriedElsewhereThenRefused) {
  const std::string uid = std::to_string(::getuid());
  const std::string tooLong(120, 'x');
  // Only the runtime folder too long: the temporary folder serves.
  {
    qbdesktop::DesktopHome home;
    qbdesktop::ShortTempDir work("qblong");
    fs::create_directories(work / tooLong);
    const std::string dir = (work / "cfg").string();
    const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", (work / tooLong).string()},
                                                    {"TMPDIR", (work / "tmp").string()},
                                                    {"XDG_CACHE_HOME", (work / "cache").string()}};
    fs::create_directories(work / "tmp");
    RunningClient client(home, {"--config-dir", QString::fromStdString(dir)}, env);
    const QString socket = QString::fromStdString((work / "tmp").string()) + "/quillbeck-" +
                           QString::fromStdString(uid) + "/" +
                           instanceServerName(QString::fromStdString(dir) + "/config.json");
    ASSERT_TRUE(listening(socket));
    EXPECT_TRUE(client.running());
  }
  // Every folder too long.
  qbdesktop::DesktopHome home;
  qbdesktop::ShortTempDir work("qblong");
  fs::create_directories(work / tooLong / "tmp");
  auto vars = home.env();
  vars["XDG_RUNTIME_DIR"] = (work / tooLong).string();
  vars["TMPDIR"] = (work / tooLong / "tmp").string();
  vars["XDG_CACHE_HOME"] = (work / tooLong / "cache").string();
  vars["QUILLBECK_TEST_START_BOX"] = (work / "box.txt").string();
  const qbtest::RunResult r = qbdesktop::runClient({"--config-dir", (work / "cfg").string()}, vars);
  EXPECT_EQ(r.exitCode, 2) << r.err;
  const std::string words = "cannot make the single-instance channel (";
  EXPECT_NE(r.err.find("quillbeck-client: " + words), std::string::npos) << r.err;
  ASSERT_TRUE(fs::exists(work / "box.txt")) << "no box was shown";
  const QStringList box = QString::fromStdString(qbtest::readFile(work / "box.txt")).split('\n');
  ASSERT_EQ(box.size(), 3) << box.join('|').toStdString();
  EXPECT_TRUE(box.at(1).startsWith(QString::fromStdString("Quillbeck cannot start: " + words)))
      << str(box.at(1));
  EXPECT_EQ(box.at(2), "shown");
}

// The running client listens in a later folder when the earlier ones give
// too long a socket name: a second start still hands its link over, and a
// socket that a cleaner removed comes back in that folder.
TEST(ClientProgram, ASecondStartReachesAClientThatListensInALaterFolder) {
  const std::string uid = std::to_string(::getuid());
  const std::string tooLong(120, 'x');
  struct Case {
    const char* what;
    std::string tmp;     // TMPDIR, below the work folder
    std::string folder;  // where the client listens, below the work folder
  };
  const std::vector<Case> cases = {
      {"the runtime folder too long: the temporary folder", "tmp", "tmp/quillbeck-" + uid},
      {"the runtime and temporary folders too long: the cache", tooLong + "/tmp",
       "cache/quillbeck-channel"},
  };
  // What this process's environment was, put back whichever way a case ends.
  struct KeptEnvironment {
    std::map<std::string, QByteArray> kept;
    ~KeptEnvironment() {
      for (const auto& [name, value] : kept) {
        if (value.isNull()) {
          qunsetenv(name.c_str());
        } else {
          qputenv(name.c_str(), value);
        }
      }
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qbdesktop::DesktopHome home;
    qbdesktop::ShortTempDir work("qblater");
    fs::create_directories(work / tooLong / "tmp");
    fs::permissions(work / tooLong, fs::perms::owner_all);
    fs::create_directories(work / "tmp");
    const std::map<std::string, std::string> vars = {{"XDG_RUNTIME_DIR", (work / tooLong).string()},
                                                     {"TMPDIR", (work / c.tmp).string()},
                                                     {"XDG_CACHE_HOME", (work / "cache").string()}};
    // This test is the running client, in the same surroundings.
    KeptEnvironment kept;
    for (const auto& [k, v] : vars) {
      kept.kept[k] = qgetenv(k.c_str());
      qputenv(k.c_str(), QByteArray::fromStdString(v));
    }
    auto env = home.env();
    for (const auto& [k, v] : vars) env[k] = v;
    const QString dir = QString::fromStdString((work / "cfg").string());
    {
      SingleInstance running;
      InstanceOptions options;
      options.configPath = dir + "/config.json";
      options.socketCheckMs = 50;
      QString err;
      ASSERT_EQ(running.acquire(options, &err), SingleInstance::Outcome::Running) << str(err);
      const QString socket = QString::fromStdString((work / c.folder).string()) + "/" +
                             instanceServerName(options.configPath);
      ASSERT_EQ(running.socketPath(), socket);
      QSignalSpy messages(&running, &SingleInstance::messageReceived);
      for (const std::string clean : {"nothing", "socket"}) {
        SCOPED_TRACE("removed: " + clean);
        if (clean == "socket") {
          ASSERT_TRUE(QFile::remove(socket));
          ASSERT_TRUE(qbdesktop::waitFor([&] { return QFileInfo::exists(socket); }, 20000));
        }
        EXPECT_TRUE(handsOver(messages, str(dir), "quillbeck://join?server=x&code=" + clean, env));
      }
    }
  }
}

// The configuration folder and the settings store's folder are made for the
// user alone, the default ones as well as one named by --config-dir.
TEST(ClientProgram, ConfigurationAndSettingsFoldersAreTheUsersAlone) {
  qbdesktop::ShortTempDir work("qbmode");
  struct Case {
    const char* what;
    QStringList args;
    std::vector<std::string> folders;  // below the desktop home, or absolute
  };
  const std::string given = (work / "new" / "cfg").string();
  const std::vector<Case> cases = {
      {"the default folder", {}, {"config/Quillbeck", "config/Quillbeck/Quillbeck"}},
      {"a folder of --config-dir",
       {"--config-dir", QString::fromStdString(given)},
       {"config/Quillbeck", (work / "new").string(), given}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qbdesktop::DesktopHome home;
    const QString dir = c.args.isEmpty()
                            ? QString::fromStdString(home.configHome() + "/Quillbeck/Quillbeck")
                            : QString::fromStdString(given);
    RunningClient client(home, c.args);
    ASSERT_TRUE(listening(socketOf(home, dir + "/config.json")));
    for (const std::string& folder : c.folders) {
      const fs::path path =
          folder.front() == '/' ? fs::path(folder) : fs::path(home.root()) / folder;
      SCOPED_TRACE(path.string());
      ASSERT_TRUE(fs::is_directory(path));
      EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all);
    }
  }
}

TEST(ClientProgram, ConcurrentStartsLeaveExactlyOneClient) {
  qbdesktop::DesktopHome home;
  qbdesktop::ShortTempDir work("qbrace");
  const std::string dir = (work / "cfg").string();
  std::vector<std::unique_ptr<RunningClient>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<RunningClient>(
        home, QStringList{"--config-dir", QString::fromStdString(dir)}));
  }
  // All but one end by themselves with 0.
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] {
        int ended = 0;
        for (auto& c : clients) ended += c->process.state() == QProcess::NotRunning;
        return ended == 5;
      },
      30000));
  int running = 0;
  for (auto& c : clients) {
    if (c->running()) {
      ++running;
    } else {
      EXPECT_EQ(c->process.exitCode(), 0);
      EXPECT_EQ(c->process.exitStatus(), QProcess::NormalExit);
    }
  }
  EXPECT_EQ(running, 1);
}

TEST(ClientProgram, SecondStartHandsItsLinkOrRaiseToTheRunningClient) {
  qbdesktop::DesktopHome home;
  qbdesktop::ShortTempDir work("qblink");
  const QString dir = QString::fromStdString((work / "cfg").string());
  const QString config = dir + "/config.json";
  // This test holds the configuration itself, as the running client.
  const qbclient::ScopedEnv runtime("XDG_RUNTIME_DIR", home.runtimeDir());
  SingleInstance running;
  InstanceOptions options;
  options.configPath = config;
  QString err;
  ASSERT_EQ(running.acquire(options, &err), SingleInstance::Outcome::Running) << str(err);
  QSignalSpy messages(&running, &SingleInstance::messageReceived);

  struct Case {
    QStringList args;
    QString expected;
  };
  const std::vector<Case> cases = {
      {{}, "raise"},
      {{"quillbeck://join?server=x&code=1"}, "quillbeck://join?server=x&code=1"},
      {{"quillbeck://first", "--config-dir", dir, "quillbeck://second"}, "quillbeck://second"},
  };
  for (const Case& c : cases) {
    QStringList args = c.args;
    if (!args.contains("--config-dir")) args << "--config-dir" << dir;
    QProcess second;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [k, v] : home.env()) {
      if (!v.empty())
        env.insert(QString::fromStdString(k), QString::fromStdString(v));
      else
        env.remove(QString::fromStdString(k));
    }
    second.setProcessEnvironment(env);
    qbtest::dieWithTest(second);
    second.start(QString::fromStdString(qbdesktop::clientPath()), args);
    const int before = static_cast<int>(messages.count());
    ASSERT_TRUE(qbdesktop::waitFor([&] { return messages.count() > before; }, 20000));
    EXPECT_EQ(messages.last().at(0).toString(), c.expected);
    ASSERT_TRUE(qbdesktop::waitFor([&] { return second.state() == QProcess::NotRunning; }, 10000));
    EXPECT_EQ(second.exitCode(), 0);
  }
  // The second start wrote no desktop entry: only a running client does.
  EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(home.desktopEntry())));
}

// The same folder written another way (through a link to it or to a folder
// above it) reaches the running client: the second start hands its link
// over instead of dropping it.
TEST(ClientProgram, EveryWayToTheSameFolderReachesTheRunningClient) {
  qbdesktop::DesktopHome home;
  qbdesktop::ShortTempDir work("qbspell");
  fs::create_directories(work / "real");
  fs::create_directory_symlink(work / "real", work / "link");
  fs::create_directory_symlink(work.path(), work / "alias");
  const qbclient::ScopedEnv runtime("XDG_RUNTIME_DIR", home.runtimeDir());
  SingleInstance running;
  InstanceOptions options;
  options.configPath = QString::fromStdString((work / "real").string()) + "/config.json";
  QString err;
  ASSERT_EQ(running.acquire(options, &err), SingleInstance::Outcome::Running) << str(err);
  QSignalSpy messages(&running, &SingleInstance::messageReceived);
  const std::vector<std::string> spellings = {(work / "link").string(),
                                              (work / "alias" / "real").string(),
                                              (work / "alias" / "link").string() + "/."};
  for (const std::string& dir : spellings) {
    SCOPED_TRACE(dir);
    EXPECT_TRUE(handsOver(messages, dir,
                          "quillbeck://join?server=x&code=" + std::to_string(messages.count()),
                          home.env()));
  }
}

// The running client listens in the session's runtime folder; a second
// start from an environment without one (cron, ssh, a helper started outside
// the session) still reaches it, through the channel the client noted
// beside its lock, and hands its link over.
TEST(ClientProgram, ASecondStartWithoutTheRuntimeFolderReachesTheRunningClient) {
  qbdesktop::DesktopHome home;
  qbdesktop::ShortTempDir work("qbnorun");
  fs::create_directories(work / "tmp");
  const qbclient::ScopedEnv runtime("XDG_RUNTIME_DIR", home.runtimeDir());
  SingleInstance running;
  InstanceOptions options;
  options.configPath = QString::fromStdString((work / "cfg").string()) + "/config.json";
  QString err;
  ASSERT_EQ(running.acquire(options, &err), SingleInstance::Outcome::Running) << str(err);
  ASSERT_TRUE(running.socketPath().startsWith(QString::fromStdString(home.runtimeDir())));
  QSignalSpy messages(&running, &SingleInstance::messageReceived);
  auto env = home.env();
  env["XDG_RUNTIME_DIR"] = "";
  env["TMPDIR"] = (work / "tmp").string();
  env["XDG_CACHE_HOME"] = (work / "cache").string();
  EXPECT_TRUE(
      handsOver(messages, (work / "cfg").string(), "quillbeck://join?server=x&code=1", env));
}

// A client holds the configuration's lock but cannot be reached (its channel
// is gone and it does not make it again): a second start says so in a box
// and ends with 2, instead of ending as if it had handed over.
TEST(ClientProgram, AHolderThatCannotBeReachedIsNamedInABox) {
  qbdesktop::DesktopHome home;
  qbdesktop::ShortTempDir work("qbdeaf");
  const std::string dir = (work / "cfg").string();
  fs::create_directories(dir);
  QLockFile holder(QString::fromStdString(dir) + "/quillbeck-client.lock");
  ASSERT_TRUE(holder.tryLock(0));
  auto env = home.env();
  env["QUILLBECK_TEST_START_BOX"] = (work / "box.txt").string();
  const qbtest::RunResult r =
      qbdesktop::runClient({"--config-dir", dir, "quillbeck://join?server=x&code=1"}, env);
  EXPECT_EQ(r.exitCode, 2) << r.err;
  const std::string words =
      "another Quillbeck client holds the configuration folder " + dir + " but does not answer";
  EXPECT_NE(r.err.find("quillbeck-client: " + words), std::string::npos) << r.err;
  ASSERT_TRUE(fs::exists(work / "box.txt")) << "no box was shown";
  const QStringList box = QString::fromStdString(qbtest::readFile(work / "box.txt")).split('\n');
  ASSERT_EQ(box.size(), 3) << box.join('|').toStdString();
  EXPECT_TRUE(box.at(1).startsWith(QString::fromStdString("Quillbeck cannot start: " + words)))
      << str(box.at(1));
  EXPECT_EQ(box.at(2), "shown");
  EXPECT_FALSE(fs::exists(home.desktopEntry()));
}

// The note beside the lock names where the running client listens; anyone
// who may write the configuration folder may write it. A second start
// follows it only to a folder of the kinds the client makes for its channel
// that is already the user's alone, and changes the mode of no folder it
// names.
TEST(ClientProgram, AChannelNoteIsFollowedOnlyToAFolderOfTheClientsOwnKind) {
  qbdesktop::DesktopHome home;
  qbdesktop::ShortTempDir work("qbnote");
  const std::string dir = (work / "cfg").string();
  fs::create_directories(dir);
  QLockFile holder(QString::fromStdString(dir) + "/quillbeck-client.lock");
  ASSERT_TRUE(holder.tryLock(0));
  const QString name =
      instanceServerName(canonicalConfigPath(QString::fromStdString(dir) + "/config.json"));
  const struct {
    const char* leaf;
    fs::perms mode;
  } cases[] = {
      {"shared", fs::perms(0755)},             // the person's folder
      {"shared-private", fs::perms(0700)},     // private, but no folder the client makes
      {"quillbeck-channel", fs::perms(0755)},  // the client's kind, open to others
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.leaf);
    const fs::path folder = work / "noted" / c.leaf;
    fs::create_directories(folder);
    fs::permissions(folder, c.mode);
    QLocalServer listener;
    ASSERT_TRUE(listener.listen(QString::fromStdString((folder / name.toStdString()).string())));
    qbtest::writeFile(dir + "/quillbeck-client.channel",
                      (folder / name.toStdString()).string());
    auto env = home.env();
    env["QUILLBECK_TEST_START_BOX"] = (work / "box.txt").string();
    const qbtest::RunResult r = qbdesktop::runClient({"--config-dir", dir}, env);
    // Nothing listens where it may look: the holder is named as out of reach.
    EXPECT_EQ(r.exitCode, 2) << r.err;
    bool timedOut = false;
    EXPECT_FALSE(listener.waitForNewConnection(0, &timedOut));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, c.mode);
  }
}

// A cleaner of temporary files removes the running client's socket, or the
// whole folder of it: the client makes it again, and a second start reaches
// it.
TEST(ClientProgram, TheRunningClientMakesItsRemovedSocketAgain) {
  qbdesktop::DesktopHome home;
  qbdesktop::ShortTempDir work("qbclean");
  const std::string dir = (work / "cfg").string();
  RunningClient client(home, {"--config-dir", QString::fromStdString(dir)});
  const QString socket = socketOf(home, QString::fromStdString(dir) + "/config.json");
  ASSERT_TRUE(listening(socket));
  struct Case {
    const char* what;
    std::function<void()> clean;
  };
  const std::vector<Case> cases = {
      {"the socket", [&] { fs::remove(str(socket)); }},
      {"its folder", [&] { fs::remove_all(home.runtimeDir() + "/quillbeck"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.clean();
    ASSERT_FALSE(QFileInfo::exists(socket));
    ASSERT_TRUE(listening(socket));
    EXPECT_EQ(fs::status(home.runtimeDir() + "/quillbeck").permissions(), fs::perms::owner_all);
    const qbtest::RunResult second = qbdesktop::runClient({"--config-dir", dir}, home.env());
    EXPECT_EQ(second.exitCode, 0) << second.err;
    ASSERT_TRUE(eventLoopTurned(socket));
    EXPECT_TRUE(client.running());
  }
}

TEST(ClientProgram, DesktopEntryRegistersTheSchemeWithTheProgramAndItsFolder) {
  qbdesktop::DesktopHome home;
  qbdesktop::ShortTempDir work("qbentry");
  // An odd folder name: quotes, a dollar, a backslash and a percent sign.
  const std::string dir = (work / "my \"team\" $cfg\\x%y").string();
  qbtest::writeFile(
      home.configHome() + "/mimeapps.list",
      "[Default Applications]\ntext/html=browser.desktop\n"
      "x-scheme-handler/quillbeck=old.desktop\n\n[Added Associations]\nimage/png=viewer.desktop\n");
  {
    RunningClient client(home, {"--config-dir", QString::fromStdString(dir)});
    ASSERT_TRUE(qbdesktop::waitFor(
        [&] {
          return qbtest::readFile(home.configHome() + "/mimeapps.list").find("old.desktop") ==
                 std::string::npos;
        },
        20000));
  }
  const std::string entry = qbtest::readFile(home.desktopEntry());
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/quillbeck;\n"), std::string::npos);
  const std::string exec = "Exec=\"" + qbdesktop::clientPath() + "\" --config-dir \"" +
                           (work.str()) + "/my \\\\\"team\\\\\" \\\\$cfg\\\\\\\\x%%y\" %u\n";
  EXPECT_NE(entry.find(exec), std::string::npos) << entry << "\nwanted " << exec;
  const std::string mime = qbtest::readFile(home.configHome() + "/mimeapps.list");
  EXPECT_EQ(mime,
            "[Default Applications]\ntext/html=browser.desktop\n"
            "x-scheme-handler/quillbeck=quillbeck-client.desktop\n\n[Added Associations]\n"
            "image/png=viewer.desktop\n");

  // Without a configuration folder the command names none.
  qbdesktop::DesktopHome plain;
  {
    RunningClient client(plain, {});
    ASSERT_TRUE(qbdesktop::waitFor(
        [&] { return fs::exists(plain.configHome() + "/mimeapps.list"); }, 20000));
  }
  const std::string plainEntry = qbtest::readFile(plain.desktopEntry());
  EXPECT_NE(plainEntry.find("Exec=\"" + qbdesktop::clientPath() + "\" %u\n"), std::string::npos)
      << plainEntry;
  EXPECT_NE(
      qbtest::readFile(plain.configHome() + "/mimeapps.list")
          .find("[Default Applications]\nx-scheme-handler/quillbeck=quillbeck-client.desktop\n"),
      std::string::npos);
}

// A configuration that is there but holds no configuration is not an empty
// one: the start stops with its name and reason in a box, and the file
// stays byte for byte.
TEST(ClientProgram, AConfigurationThatIsNoJsonObjectStopsTheStartAndStays) {
  qbdesktop::DesktopHome home;
  qbdesktop::ShortTempDir work("qbkeep");
  struct Case {
    const char* what;
    std::string text;
    std::string why;
  };
  const Case cases[] = {
      {"half written", "{\"schema_version\": 2, \"subscriptions\": [{\"name\": \"a\"",
       "is not a valid configuration ("},
      {"an array", "[{\"schema_version\": 2}]", "is not a valid configuration (not a JSON object)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = (work / c.what).string();
    qbtest::writeFile(dir + "/config.json", c.text);
    auto env = home.env();
    const std::string boxFile = (work / "box.txt").string();
    fs::remove(boxFile);
    env["QUILLBECK_TEST_START_BOX"] = boxFile;
    const qbtest::RunResult r = qbdesktop::runClient({"--config-dir", dir}, env);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("quillbeck-client: " + dir + "/config.json " + c.why), std::string::npos)
        << r.err;
    ASSERT_TRUE(fs::exists(boxFile)) << "no box was shown";
    const QStringList box = QString::fromStdString(qbtest::readFile(boxFile)).split('\n');
    ASSERT_EQ(box.size(), 3) << box.join('|').toStdString();
    EXPECT_TRUE(box.at(1).startsWith(
        QString::fromStdString("Quillbeck cannot start: " + dir + "/config.json " + c.why)))
        << str(box.at(1));
    EXPECT_TRUE(box.at(1).endsWith(" - correct it or move it aside")) << str(box.at(1));
    EXPECT_EQ(box.at(2), "shown");
    EXPECT_EQ(qbtest::readFile(dir + "/config.json"), c.text);
    EXPECT_FALSE(fs::exists(dir + "/config.json.bad"));
  }
}

// While it runs, the program follows config.json and the server: a
// subscription that the command-line client adds beside it (after the
// start's own sync) is synced by its timer, and a channel given to the
// person's group is followed on the sync interval, then left once taken
// away.
TEST(ClientProgram, FollowsConfigurationAndAssignmentsThatChangeWhileItRuns) {
  qbclient::Team team;
  team.publish("nightly", "n1", {{"bin/app", "n"}});
  team.publish("gamma", "g1", {{"bin/app", "g"}});
  const std::string token = team.token("mem");
  ASSERT_EQ(team.call("POST", "/api/groups/g1").status, 200);
  ASSERT_EQ(team.call("POST", "/api/users/mem/groups?group=g1").status, 200);
  qbdesktop::DesktopHome home;
  qbdesktop::ShortTempDir work("qbfollow");
  const std::string dir = (work / "cfg").string();
  const std::string builds = (work / "builds").string();
  qbtest::writeFile(dir + "/config.json", R"({"schema_version": 2, "servers": [{"server": ")" +
                                              str(team.url()) + R"(", "token": ")" + token +
                                              R"(", "install_root": ")" + builds + R"("}]})");
  qbtest::writeFile(home.settingsFile(), "[sync]\ndefault_interval_seconds=1\n");
  RunningClient client(home, {"--config-dir", QString::fromStdString(dir)});
  const QString socket = socketOf(home, QString::fromStdString(dir) + "/config.json");
  ASSERT_TRUE(listening(socket));
  // Past the start's own sync of everything: the client sets its start-up
  // timers (1 s and 2.5 s, coarse, so up to 5 % late) before its event loop
  // first runs, so they run from no later than the loop's first taken
  // message. Once the client's clock is 2.7 s past that, the sync is due,
  // and a turn of the loop taken after that has run it. Two turns: the sync
  // may share the first one, after the message.
  const qint64 pid = client.process.processId();
  ASSERT_TRUE(eventLoopTurned(socket));
  const double loopRan = runningSeconds(pid);
  ASSERT_GT(loopRan, 0);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return runningSeconds(pid) >= loopRan + 2.7; }, 120000));
  ASSERT_TRUE(eventLoopTurned(socket));
  ASSERT_TRUE(eventLoopTurned(socket));

  auto cliEnv = home.env();
  cliEnv["QUILLBECK_CONFIG_DIR"] = dir;
  const qbtest::RunResult subscribed =
      qbtest::run({qbtest::inBuild(QUILLBECK_CLI_PATH), "subscribe", str(team.url()), "nightly",
                   "--dir", builds + "/nightly", "--interval", "1", "--token", token},
                  cliEnv);
  ASSERT_EQ(subscribed.exitCode, 0) << subscribed.out << subscribed.err;
  EXPECT_TRUE(qbdesktop::waitFor([&] { return fs::exists(builds + "/nightly/bin/app"); }, 60000));

  ASSERT_EQ(team.call("POST", "/api/groups/g1/channels?channel=gamma").status, 200);
  EXPECT_TRUE(qbdesktop::waitFor([&] { return fs::exists(builds + "/gamma/bin/app"); }, 60000));
  const auto follows = [&](const std::string& channel) {
    const QJsonObject config =
        QJsonDocument::fromJson(QByteArray::fromStdString(qbtest::readFile(dir + "/config.json")))
            .object();
    for (const QJsonValue& s : config.value("subscriptions").toArray())
      if (s.toObject().value("channel").toString() == QString::fromStdString(channel)) return true;
    return false;
  };
  EXPECT_TRUE(follows("gamma"));
  ASSERT_EQ(team.call("DELETE", "/api/groups/g1/channels?channel=gamma").status, 200);
  EXPECT_TRUE(qbdesktop::waitFor([&] { return !follows("gamma"); }, 60000));
  EXPECT_TRUE(follows("nightly"));
  EXPECT_TRUE(client.running());
}

// A server whose assignments cannot be followed for interval after interval
// (one in maintenance, one that refuses connections) is told in one
// balloon, never as "subscriptions updated", and its failures neither
// reload the scheduler nor queue the subscriptions again.
TEST(ClientProgram, AServerThatCannotBeFollowedIsToldOnceOverManyIntervals) {
  qbclient::TestListener maintenance([](const std::string&) {
    return qbclient::TestListener::answer(503, R"({"error":"maintenance"})");
  });
  const auto count = [&](const std::string& path) {
    int n = 0;
    for (const std::string& request : maintenance.requests())
      if (request.rfind("GET " + path, 0) == 0) ++n;
    return n;
  };
  const std::string closed = "http://127.0.0.1:" + std::to_string(qbclient::closedPort());
  qbdesktop::DesktopHome home;
  qbdesktop::ShortTempDir work("qbdown");
  const std::string dir = (work / "cfg").string();
  const std::string balloons = (work / "balloons").string();
  qbtest::writeFile(dir + "/config.json",
                    R"({"schema_version": 2, "servers": [{"server": ")" + maintenance.url() +
                        R"(", "token": "t1", "install_root": ")" + (work / "builds").string() +
                        R"("}, {"server": ")" + closed +
                        R"(", "token": "t2"}], "subscriptions": [{"name": "s", "server": ")" +
                        maintenance.url() + R"(", "channel": "ch", "dir": ")" +
                        (work / "builds" / "ch").string() +
                        R"(", "interval_seconds": 3600, "token": "t1"}]})");
  qbtest::writeFile(home.settingsFile(), "[sync]\ndefault_interval_seconds=1\n");
  RunningClient client(home, {"--config-dir", QString::fromStdString(dir)},
                       {{"QUILLBECK_BALLOON_LOG", balloons}});
  const QString socket = socketOf(home, QString::fromStdString(dir) + "/config.json");
  ASSERT_TRUE(listening(socket));
  // The fourth walk has asked: three have ended, each with both failures.
  ASSERT_TRUE(qbdesktop::waitFor([&] { return count("/api/me ") >= 4; }, 60000));
  // The start's own sync of everything has run as well.
  ASSERT_TRUE(qbdesktop::waitFor([&] { return count("/api/channels/ch") >= 1; }, 60000));
  ASSERT_TRUE(eventLoopTurned(socket));
  EXPECT_EQ(count("/api/channels/ch"), 1);
  const std::string told = qbtest::readFile(balloons);
  EXPECT_EQ(told,
            "Quillbeck - assignments not followed\t" + maintenance.url() +
                ": reconcile failed: /api/me failed (HTTP 503): maintenance\\n" + closed +
                ": reconcile failed: /api/me failed: Connection refused\\nQuillbeck tries again "
                "on each sync interval; the Servers page shows this until then.\n");
  EXPECT_TRUE(client.running());
}

// The real client with two servers, one of which takes connections and
// never answers: the other server's new builds come in on their interval
// all the same, through a token the server refuses for a while in the middle
// of a download and a silent server that hangs up at last; the client keeps
// running through all of it, and the history names each failure.
TEST(ClientProgram, AServerThatNeverAnswersHoldsBackNoOtherServersUpdates) {
  qbclient::Team team;
  team.publish("alpha", "a1", {{"bin/app", "a1"}});
  const std::string token = team.token("mem");
  const std::string serverUrl = str(team.url());
  qbdesktop::DelayingProxy slow(std::stoi(serverUrl.substr(serverUrl.rfind(':') + 1)), 200);
  const QString good = QString::fromStdString(slow.url());
  qbdesktop::SilentServer silent;
  const QString quiet = QString::fromStdString(silent.url());
  qbdesktop::DesktopHome home;
  qbdesktop::ShortTempDir work("qbsilent");
  const std::string dir = (work / "cfg").string();
  const std::string builds = (work / "builds").string();
  const auto subscription = [&](const QString& name, const QString& server, const QString& with) {
    QJsonObject s = qbclient::subscription(name, server, "alpha",
                                           QString::fromStdString(builds) + "/" + name, with);
    s.insert("interval_seconds", 1);
    return s;
  };
  const QJsonObject config{
      {"schema_version", 2},
      {"servers", QJsonArray{QJsonObject{{"server", quiet}, {"token", "t1"}, {"install_root", ""}},
                             QJsonObject{{"server", good},
                                         {"token", QString::fromStdString(token)},
                                         {"install_root", ""}}}},
      {"subscriptions",
       QJsonArray{subscription("quiet", quiet, "t1"),
                  subscription("good", good, QString::fromStdString(token))}}};
  qbtest::writeFile(dir + "/config.json", QJsonDocument(config).toJson().toStdString());
  qbtest::writeFile(home.settingsFile(), "[sync]\ndefault_interval_seconds=1\n");
  const std::string history = home.dataHome() + "/Quillbeck/Quillbeck/download-history.json";
  RunningClient client(home, {"--config-dir", QString::fromStdString(dir)});
  const auto installed = [&](const std::string& bytes) {
    return qbdesktop::waitFor(
        [&] {
          std::error_code ec;
          return fs::exists(builds + "/good/bin/app", ec) &&
                 qbtest::readFile(builds + "/good/bin/app") == bytes;
        },
        120000);
  };
  const auto logged = [&](const QString& sub, const QString& outcome) {
    const QJsonArray entries =
        QJsonDocument::fromJson(QByteArray::fromStdString(qbtest::readFile(history))).array();
    int n = 0;
    for (const QJsonValue& e : entries) {
      if (e["sub"].toString() == sub && e["outcome"].toString() == outcome) ++n;
    }
    return n;
  };
  ASSERT_TRUE(installed("a1"));
  team.publish("alpha", "a2", {{"bin/app", "a2"}});
  ASSERT_TRUE(installed("a2"));
  // The silent server still holds the first sync of its subscription.
  EXPECT_GE(silent.held(), 1);
  EXPECT_EQ(logged("quiet", "failed"), 0);

  // A build of many files: the member is disabled while it downloads, which
  // ends the member's token for good; another program then gives the client
  // a new one.
  std::map<std::string, std::string> many;
  for (int i = 0; i < 12; ++i) many["data/f" + std::to_string(i)] = "a3-" + std::to_string(i);
  many["bin/app"] = "a3";
  const auto fileRequests = [&] {
    int n = 0;
    for (const std::string& line : slow.requestLines())
      if (line.find("/files") != std::string::npos) ++n;
    return n;
  };
  const int filesBefore = fileRequests();
  team.publish("alpha", "a3", many);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return fileRequests() >= filesBefore + 2; }, 120000));
  ASSERT_EQ(team.call("POST", "/api/users/mem/disabled?value=true").status, 200);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return logged("good", "failed") >= 1; }, 120000));
  EXPECT_EQ(qbtest::readFile(builds + "/good/bin/app"), "a2");  // no half build swapped in
  const QString renewed = QString::fromStdString(team.token("mem2"));
  QJsonObject changed = config;
  QJsonArray servers = changed["servers"].toArray();
  QJsonObject entry = servers[1].toObject();
  entry["token"] = renewed;
  servers[1] = entry;
  changed["servers"] = servers;
  QJsonArray subs = changed["subscriptions"].toArray();
  QJsonObject goodSub = subs[1].toObject();
  goodSub["token"] = renewed;
  subs[1] = goodSub;
  changed["subscriptions"] = subs;
  qbtest::writeFile(dir + "/config.json", QJsonDocument(changed).toJson().toStdString());
  ASSERT_TRUE(installed("a3")) << qbtest::readFile(history);
  EXPECT_EQ(qbtest::readFile(builds + "/good/data/f11"), "a3-11");

  // The silent server hangs up: its sync fails, and the other goes on.
  silent.hangUp();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return logged("quiet", "failed") >= 1; }, 120000));
  team.publish("alpha", "a4", {{"bin/app", "a4"}});
  ASSERT_TRUE(installed("a4"));
  EXPECT_TRUE(client.running());
}

TEST(ClientProgram, ResetAfterTheOldClientLeftClearsSettingsConfigurationAndHistory) {
  qbdesktop::DesktopHome home;
  qbdesktop::ShortTempDir work("qbreset");
  const std::string dir = (work / "cfg").string();
  qbtest::writeFile(dir + "/config.json", "{\"schema_version\": 2, \"theme\": \"light\"}");
  qbtest::writeFile(home.settingsFile(), "[ui]\nsection=4\n");
  const std::string history = home.dataHome() + "/Quillbeck/Quillbeck/download-history.json";
  qbtest::writeFile(history, "[]");

  auto old = std::make_unique<RunningClient>(
      home, QStringList{"--config-dir", QString::fromStdString(dir)});
  const QString socket = socketOf(home, QString::fromStdString(dir) + "/config.json");
  ASSERT_TRUE(listening(socket));
  RunningClient fresh(home,
                      {"--reset", "--after-reset", "--config-dir", QString::fromStdString(dir)});
  // While the old client runs, the new one waits and deletes nothing.
  QTest::qWait(1500);
  EXPECT_TRUE(fresh.running());
  EXPECT_TRUE(fs::exists(dir + "/config.json"));
  EXPECT_TRUE(fs::exists(history));
  old.reset();  // the old client goes
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !fs::exists(history); }, 15000));
  EXPECT_TRUE(fresh.running());
  EXPECT_FALSE(fs::exists(dir + "/config.json"));
  EXPECT_EQ(qbtest::readFile(home.settingsFile()).find("section=4"), std::string::npos);
  ASSERT_TRUE(listening(socket));
}

TEST(ClientProgram, ResetRelaunchGivesUpWhenTheOldClientStays) {
  qbdesktop::DesktopHome home;
  qbdesktop::ShortTempDir work("qbstay");
  const std::string dir = (work / "cfg").string();
  qbtest::writeFile(dir + "/config.json", "{\"schema_version\": 2}");
  RunningClient old(home, {"--config-dir", QString::fromStdString(dir)});
  ASSERT_TRUE(listening(socketOf(home, QString::fromStdString(dir) + "/config.json")));
  const qbtest::RunResult r =
      qbdesktop::runClient({"--reset", "--after-reset", "--config-dir", dir}, home.env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(old.running());
  EXPECT_TRUE(fs::exists(dir + "/config.json"));  // nothing was deleted
}

}  // namespace
