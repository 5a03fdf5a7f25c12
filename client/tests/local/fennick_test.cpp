// The demo environment through the stand-in docker: the bundle on disk, the
// runners and probes, the Fennick page's states and commands.
#include <sys/inotify.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QScopeGuard>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>
#include <filesystem>

#include "local/fennick_bundle.h"
#include "local/local_environments.h"
#include "local_fixture.h"
#include "pages/settings/settings_page.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"

namespace qblocal {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, the same as an empty file. Checks that a text
// is absent are therefore paired with a check that the write succeeded.
QString readText(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Blank lines are dropped, so last() is the newest line that has text.
QStringList logLines(const MainWindow& window) {
  return demoLog(window).split('\n', Qt::SkipEmptyParts);
}

using BundleTest = LocalTest;

// The ports in the expected texts come from the fixture's members, so the test follows whichever
// ports the fixture has set and doesn't need fixed ones.
TEST_F(BundleTest, WritesTheComposeFileStorageConfigurationAndEnvLine) {
  QString error;
  ASSERT_TRUE(writeFennickBundle(&error)) << error.toStdString();
  const QString compose = readText(fennickComposeFile());
  const QString toml = readText(fennickBundleDir() + "/garage.toml");
  EXPECT_EQ(readText(fennickBundleDir() + "/.env"), "QUILLBECK_SERVER_TAG=0.7.10\n");

  EXPECT_TRUE(compose.contains("name: \"fennick\""));
  EXPECT_TRUE(compose.contains("\"dxflrs/garage:v2.3.0\""));
  EXPECT_TRUE(compose.contains("\"--claimable\", \"--claimpin\", \"-\""));
  EXPECT_TRUE(compose.contains("content: \"fennick-play\""));
  EXPECT_TRUE(compose.contains("network_mode: \"service:garage\""));
  // With the ":?" form, compose stops with an error when the variable is unset or empty. The tag
  // therefore has to come from the .env file and can't silently fall back to another image.
  EXPECT_TRUE(compose.contains("${QUILLBECK_SERVER_TAG:?"));
  EXPECT_FALSE(compose.contains(":latest"));
  // Every published port is bound to the loopback address.
  QRegularExpression portLine(R"re(^\s+- "([^"]*):(\d+)"\s*$)re",
                              QRegularExpression::MultilineOption);
  QStringList published;
  for (auto it = portLine.globalMatch(compose); it.hasNext();) {
    const auto m = it.next();
    // Other list entries can have the same shape, so those that start with "./" or contain
    // "garage-" or "quillbeck-" are left out. What remains is taken as a published port.
    if (m.captured(1).startsWith("./") || m.captured(1).contains("garage-") ||
        m.captured(1).contains("quillbeck-"))
      continue;
    published.append(m.captured(1) + ":" + m.captured(2));
  }
  // The list is compared in the order of the compose file. The S3 port is the same on both sides,
  // in line with the api_bind_addr checked below, whereas the other two map a configurable port to
  // a fixed one in the container.
  EXPECT_EQ(published, QStringList({QString("127.0.0.1:%1:%1").arg(s3Port_),
                                    QString("127.0.0.1:%1:8080").arg(serverPort_),
                                    QString("127.0.0.1:%1:3909").arg(viewPort_)}));
  // What the client reaches is what the compose file publishes: the same
  // address and port, never "localhost" (which may lead to ::1 first).
  const struct {
    QString url;
    int port;
  } reached[] = {
      {fennickS3Endpoint(), s3Port_},
      {fennickServerUrl(), serverPort_},
      {fennickStorageViewUrl(), viewPort_},
  };
  for (const auto& r : reached) {
    const QUrl url(r.url);
    EXPECT_EQ(url.scheme(), "http") << r.url.toStdString();
    EXPECT_EQ(url.host(), "127.0.0.1") << r.url.toStdString();
    EXPECT_EQ(url.port(), r.port) << r.url.toStdString();
    // Exactly one published entry may match. The colon after the port number closes it, so port
    // 500 would not match an entry for 5000.
    EXPECT_EQ(
        published.filter(QRegularExpression(QString("^127\\.0\\.0\\.1:%1:").arg(r.port))).size(), 1)
        << r.url.toStdString();
  }

  EXPECT_TRUE(toml.contains(
      "rpc_secret = \"7a92524c7ad55d2536818e5e7fe56c58cf06d04d281d73633a21cfa287b0182a\""));
  EXPECT_TRUE(toml.contains("admin_token = \"mikttlh-acbbw-oaxesi-pixt-ambnri-op\""));
  // Inside the container the storage listens on all addresses; the limit to the loopback address
  // comes from the compose file's port entry.
  EXPECT_TRUE(toml.contains(QString("api_bind_addr = \"[::]:%1\"").arg(s3Port_)));
  // Order has meaning in TOML: a key written after a table header belongs to that table.
  // "metadata_dir" is a top-level key, so it has to come before "[s3_api]".
  EXPECT_TRUE(toml.indexOf("metadata_dir") < toml.indexOf("[s3_api]"));
  EXPECT_TRUE(toml.indexOf("[s3_api]") < toml.indexOf("[admin]"));

  // Hand edits do not survive the next write.
  QFile edit(fennickComposeFile());
  // Appends to the file the first write left, so the second write has something to replace. The
  // settings are the same both times, which shows that the file is rewritten even when they
  // haven't changed.
  ASSERT_TRUE(edit.open(QIODevice::Append));
  edit.write("# hand edit\n");
  edit.close();
  ASSERT_TRUE(writeFennickBundle());
  EXPECT_FALSE(readText(fennickComposeFile()).contains("hand edit"));
}

TEST_F(BundleTest, CredentialsOfTheWrongFormAreNeverWritten) {
  struct Case {
    const char* key;
    QString value;
  };
  // Each value breaks the form in its own way. The first holds a quote and a line break, which
  // would end the quoted YAML string and add a line of its own; others have the wrong length, a
  // letter that is no hex digit, or a line break at the end.
  const std::vector<Case> cases = {
      {"fennick/claimPin", "fennick-pla\"\nx: 1"},
      {"fennick/claimPin", "short"},
      {"fennick/s3AccessKeyId", "GKFE01A8527233F12425D87831"},
      {"fennick/s3SecretKey", QString(63, 'a')},
      {"fennick/storageRpcSecret", QString(64, 'g')},
      {"fennick/storageAdminToken", "mikttlh-acbbw-oaxesi-pixt-ambnri-o\n"},
  };
  for (const Case& c : cases) {
    // The folder is removed first, so a compose file found afterwards can only come from this
    // write.
    QDir(fennickBundleDir()).removeRecursively();
    QSettings().setValue(c.key, c.value);
    QString error;
    EXPECT_FALSE(writeFennickBundle(&error)) << c.key;
    EXPECT_TRUE(error.contains(c.key)) << error.toStdString();
    EXPECT_FALSE(QFile::exists(fennickComposeFile())) << c.key;
    // Takes the bad value out again, so each case has a single wrong setting and the key named in
    // the error is the one under test.
    QSettings().remove(c.key);
  }
  // A valid custom PIN reaches the compose file, quoted.
  QSettings().setValue("fennick/claimPin", "abc.DEF_1234");
  ASSERT_TRUE(writeFennickBundle());
  EXPECT_TRUE(readText(fennickComposeFile()).contains("content: \"abc.DEF_1234\""));
}

TEST_F(BundleTest, AnEnvFileThatCannotBeWrittenFailsTheWrite) {
  // A folder stands where the .env file belongs, and since it holds another folder it can't be
  // replaced by renaming a file over it. Unlike removed write permission, this also holds for a
  // test run as root.
  ASSERT_TRUE(QDir().mkpath(fennickBundleDir() + "/.env/locked"));
  QString error;
  EXPECT_FALSE(writeFennickBundle(&error));
  EXPECT_TRUE(error.contains(".env")) << error.toStdString();
  auto window = makeWindow();
  demoPage(*window);
  // The Start button is enabled only after Docker was found running, and click() does nothing on a
  // disabled button.
  askDocker(*window);
  named(*window, "fennickStartButton")->click();
  EXPECT_TRUE(logLines(*window).contains("ERROR: couldn't write the Fennick bundle to disk."));
  EXPECT_FALSE(window->local()->demo()->busy());
  // Commands on the bundle carry "-f" with the compose file, whereas the state probes don't. No
  // call with "-f" means that nothing was started from an incomplete bundle.
  for (const DockerCall& call : calls())
    EXPECT_FALSE(call.args.contains("-f")) << call.args.join(" ").toStdString();
}

// The bundle holds the demo's secrets (the claim PIN, the storage node's
// RPC secret and admin token): each of its files comes into the folder
// readable by the current user only. The kernel's change notices show it: no
// file has its mode changed once it is there under its own name.
TEST_F(BundleTest, EveryFileIsPrivateFromTheMomentItAppears) {
  QDir(fennickBundleDir()).removeRecursively();
  // The folder has to exist before it can be watched, and it is empty at that point, so every name
  // reported below comes from the write under test.
  ASSERT_TRUE(QDir().mkpath(fennickBundleDir()));
  // Non-blocking, so the read loop below ends when the queue is empty; a blocking descriptor would
  // wait there for another notice.
  const int notices = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(notices, 0);
  ASSERT_GE(::inotify_add_watch(notices, QFile::encodeName(fennickBundleDir()).constData(),
                                IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB),
            0);
  ASSERT_TRUE(writeFennickBundle());

  QStringList present, changedThere;
  // One read returns as many whole notices as fit, so the buffer must be aligned for the notice
  // struct that is laid over it.
  alignas(struct inotify_event) char buffer[64 * 1024];
  for (ssize_t n; (n = ::read(notices, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* notice = reinterpret_cast<const struct inotify_event*>(at);
      // A notice about the watched folder itself has no name and a length of 0; it gives an empty
      // string, which is never among the present names.
      const QString name = notice->len > 0 ? QFile::decodeName(notice->name) : QString();
      if (notice->mask & (IN_CREATE | IN_MOVED_TO)) present.append(name);
      if (notice->mask & (IN_MOVED_FROM | IN_DELETE)) present.removeAll(name);
      // A file created with its final mode gives only a create notice. One that is created and
      // then has its mode changed gives a create and then an attribute notice, and lands in
      // changedThere. This holds for a temporary name too, from its creation until it is moved
      // away.
      if ((notice->mask & IN_ATTRIB) && present.contains(name)) changedThere.append(name);
      // Notices differ in size: the fixed header is followed by len bytes for the name, padding
      // included.
      at += sizeof(struct inotify_event) + notice->len;
    }
  }
  ::close(notices);
  EXPECT_EQ(changedThere, QStringList()) << "made private only after they were written";

  // A rewrite keeps them private too.
  ASSERT_TRUE(writeFennickBundle());
  for (const char* name : {"docker-compose.yml", "garage.toml", ".env"}) {
    const fs::perms perms =
        fs::status((fennickBundleDir() + "/" + name).toStdString()).permissions();
    // Exactly 0600: the mask keeps the nine permission bits, so a bit for group or others fails,
    // and so does a missing one for the owner.
    EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << name;
  }
  // QDir::Hidden is needed to list .env. The exact list also shows that no temporary file is left
  // behind by the two writes.
  EXPECT_EQ(QDir(fennickBundleDir()).entryList(QDir::Files | QDir::Hidden),
            QStringList({".env", "docker-compose.yml", "garage.toml"}));
}

TEST_F(BundleTest, ComposeAndStorageArgumentLists) {
  EXPECT_EQ(fennickComposeArgs("/b/docker-compose.yml"),
            QStringList({"compose", "-f", "/b/docker-compose.yml", "-p", "fennick"}));
  // "-T" stops compose from allocating a terminal for exec, which a command started from a program
  // doesn't have.
  EXPECT_EQ(fennickStorageArgs("/b/c.yml", {"status"}),
            QStringList({"compose", "-f", "/b/c.yml", "-p", "fennick", "exec", "-T", "garage",
                         "/garage", "-c", "/etc/garage.toml", "status"}));
  // The spaces at both ends go first, which leaves 203 characters; the last 160 of them are 157
  // times "x" and "END". A text shorter than the limit is only trimmed.
  EXPECT_EQ(tailText("  " + QString(200, 'x') + "END  ", 160), QString(157, 'x') + "END");
  EXPECT_EQ(tailText(" short ", 160), "short");
}

using RunnerTest = LocalTest;

TEST_F(RunnerTest, DockerStateFollowsTheProgramAndItsEngine) {
  // 2 means that the engine answers, 1 that the program is there but its engine doesn't answer,
  // and 0 that no docker program is found.
  EXPECT_EQ(dockerState(), 2);
  setSwitch("engine-stopped", true);
  EXPECT_EQ(dockerState(), 1);
  qputenv("PATH", QByteArray("/nonexistent-folder"));
  EXPECT_EQ(dockerState(), 0);
  EXPECT_FALSE(fennickEnvironmentUp());
}

TEST_F(RunnerTest, PlainRunnerCompletesOnceAndDropsItsCompletionWithItsParent) {
  int calls = 0;
  bool okSeen = true;
  QString output;
  auto parent = std::make_unique<QObject>();
  auto record = [&](bool ok, const QString& out) {
    ++calls;
    okSeen = ok;
    output = out;
  };
  runFennickDocker({QDir::tempPath(), parent.get()}, {"compose", "-p", "fennick", "bogus"}, record);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return calls > 0; }, 20000));
  // The wait above ends with the first completion. These further 200 ms give a second one time to
  // arrive, which the count below would show.
  qbdesktop::waitFor([] { return false; }, 200);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(okSeen);
  EXPECT_TRUE(output.contains("unsupported compose command")) << output.toStdString();

  // No docker at all: the completion says so, once.
  qputenv("PATH", QByteArray("/nonexistent-folder"));
  calls = 0;
  runFennickDocker({QDir::tempPath(), parent.get()}, {"version"}, record);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return calls > 0; }, 20000));
  qbdesktop::waitFor([] { return false; }, 200);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(output, "could not run docker");

  // A command whose parent goes first never reports.
  qputenv("PATH", QByteArray::fromStdString((docker_.path() / "bin").string()) + ":" + oldPath_);
  calls = 0;
  runFennickDocker({QDir::tempPath(), parent.get()}, {"version"},
                   [&](bool, const QString&) { ++calls; });
  parent.reset();
  qbdesktop::waitFor([] { return false; }, 500);
  EXPECT_EQ(calls, 0);
}

TEST_F(RunnerTest, ComposeRunnerLogsItsCommandAndRefusesASecondOne) {
  auto window = makeWindow();
  demoPage(*window);
  DemoEnvironment* demo = window->local()->demo();
  bool first = false, second = false;
  demo->runCompose({"pull"}, "Pulling current images", [&](bool ok) { first = ok; });
  ASSERT_TRUE(demo->busy());
  EXPECT_EQ(named<QLabel>(*window, "fennickEnvLabel")->text(), "Environment: working...");
  // Asked for while "pull" still runs. It isn't queued: the log gets the busy line, its callback
  // is never called, and only one compose command is counted below.
  demo->runCompose({"up", "-d"}, "Starting the environment", [&](bool) { second = true; });
  waitUntilIdle(*window);
  qbdesktop::waitFor([] { return false; }, 300);
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  const QStringList lines = logLines(*window);
  EXPECT_EQ(lines.first(), "-> Pulling current images ...");
  EXPECT_TRUE(lines.contains("(busy - wait for the current command to finish)"));
  EXPECT_TRUE(lines.contains("Pulled garage"));
  EXPECT_EQ(lines.last(), "Pulling current images - done.");
  int composeCalls = 0;
  for (const DockerCall& call : calls()) {
    if (!call.args.contains("-f")) continue;  // the state probes
    ++composeCalls;
    // The exact list shows that the caller's arguments follow the common compose ones. The bundle
    // folder as working directory is also where the .env file lies.
    EXPECT_EQ(call.args, fennickComposeArgs(fennickComposeFile()) + QStringList{"pull"});
    EXPECT_EQ(call.cwd, fennickBundleDir());
  }
  EXPECT_EQ(composeCalls, 1);

  // Without docker the start fails, the busy state clears, nothing calls back.
  qputenv("PATH", QByteArray("/nonexistent-folder"));
  bool called = false;
  demo->runCompose({"down"}, "Stopping the environment", [&](bool) { called = true; });
  // Checked without waiting: a start that fails must have cleared the busy state by the time
  // runCompose() returns, or the page would refuse further commands.
  EXPECT_FALSE(demo->busy());
  EXPECT_EQ(logLines(*window).last(), "could not start docker.");
  qbdesktop::waitFor([] { return false; }, 300);
  EXPECT_FALSE(called);
}

// A folder where the demo's lock file belongs: no command runs, and the log
// names the file and the system's reason.
TEST_F(RunnerTest, ALockThatCannotBeTakenRunsNothing) {
  // The lock file's place is the same for every test of this program: the
  // folder goes with this test, whatever its end.
  const QString lockPath = fennickBundleDir() + ".lock";
  // Runs however the test ends, including an ASSERT that returns early, so the folder can't block
  // the lock for later tests.
  const auto removeLock = qScopeGuard([&] { QDir(lockPath).removeRecursively(); });
  // An earlier test's client leaves its released lock file there.
  QFile::remove(lockPath);
  // A folder can't be opened for writing as a file, so taking the lock fails. The folder inside it
  // keeps it from being removed as an empty one.
  ASSERT_TRUE(QDir().mkpath(lockPath + "/inside"));
  auto window = makeWindow();
  demoPage(*window);
  bool called = false;
  window->local()->demo()->runCompose({"up", "-d"}, "Starting the environment",
                                      [&](bool) { called = true; });
  EXPECT_FALSE(window->local()->demo()->busy());
  const QStringList lines = logLines(*window);
  // If nothing was logged, this gives an empty string and the check below fails with a message,
  // whereas last() on an empty list is not allowed.
  const QString last = lines.isEmpty() ? QString() : lines.last();
  EXPECT_TRUE(last.startsWith("Couldn't lock " +
                              QDir::toNativeSeparators(fennickBundleDir() + ".lock") + ": "))
      << last.toStdString();
  // Only the length is compared, since the wording of the reason belongs to the system: something
  // has to follow the prefix.
  EXPECT_GT(last.size(), QString("Couldn't lock " + fennickBundleDir() + ".lock: ").size());
  for (const DockerCall& call : calls()) EXPECT_FALSE(call.args.contains("-f"));
  EXPECT_FALSE(called);
}

TEST_F(RunnerTest, DockerDesktopCannotBeFoundHere) {
  auto window = makeWindow();
  demoPage(*window);
  // The button that starts Docker is shown only when the program is there and its engine is not,
  // so that state is set up and asked for before the click.
  setSwitch("engine-stopped", true);
  askDocker(*window);
  QPushButton* startDocker = named(*window, "fennickStartDockerButton");
  ASSERT_FALSE(startDocker->isHidden());
  startDocker->click();
  EXPECT_EQ(logLines(*window).last(),
            "Couldn't find Docker Desktop - start it from the Start menu.");
}

using PageTest = LocalTest;

// A snapshot of the page. install, startDocker, retry and update tell whether a button is shown;
// the other flags tell whether a button that stays in place is enabled.
struct PageState {
  QString docker;
  QString env;
  bool install, startDocker, retry;
  bool start, stop, reset, update, setup, claim;
};

// isHidden() reports only whether a widget was itself hidden, so the result is right even when the
// page isn't on screen, where isVisible() would be false for all of them.
PageState pageState(const MainWindow& w) {
  return {named<QLabel>(w, "fennickDockerLabel")->text(),
          named<QLabel>(w, "fennickEnvLabel")->text(),
          !named(w, "fennickInstallButton")->isHidden(),
          !named(w, "fennickStartDockerButton")->isHidden(),
          !named(w, "fennickRetryButton")->isHidden(),
          named(w, "fennickStartButton")->isEnabled(),
          named(w, "fennickStopButton")->isEnabled(),
          named(w, "fennickResetButton")->isEnabled(),
          !named(w, "fennickUpdateButton")->isHidden(),
          named(w, "fennickSetupButton")->isEnabled(),
          named(w, "fennickClaimButton")->isEnabled()};
}

TEST_F(PageTest, ButtonsFollowDockerAndTheEnvironment) {
  auto window = makeWindow();
  demoPage(*window);
  askDocker(*window);
  PageState s = pageState(*window);
  EXPECT_EQ(s.docker, "<b>Docker is running.</b> Ready to start the environment.");
  EXPECT_EQ(s.env, "Environment: down");
  EXPECT_FALSE(s.install || s.startDocker || s.retry);
  // Reset and setup are offered although the environment is down; only stop and claim need it to
  // be up.
  EXPECT_TRUE(s.start && s.reset && s.setup);
  EXPECT_FALSE(s.stop || s.claim || s.update);
  EXPECT_TRUE(named<QWidget>(*window, "fennickDemoBox")->isHidden());

  setSwitch("engine-stopped", true);
  askDocker(*window);
  s = pageState(*window);
  EXPECT_EQ(s.docker,
            "<b>Docker Desktop is installed but not running.</b> Start it, then click Retry.");
  // With the engine stopped nothing can be known about the environment, so its line is empty and
  // doesn't say "down".
  EXPECT_EQ(s.env, "");
  EXPECT_TRUE(s.startDocker && s.retry);
  EXPECT_FALSE(s.install || s.start || s.stop || s.reset || s.setup || s.claim);

  qputenv("PATH", QByteArray("/nonexistent-folder"));
  askDocker(*window);
  s = pageState(*window);
  EXPECT_EQ(s.docker,
            "<b>Docker Desktop isn't installed.</b> Fennick needs it to run the local "
            "environment.");
  // Without the program the page offers to install it; starting it is offered only when it is
  // installed, so the two buttons don't appear together.
  EXPECT_TRUE(s.install && s.retry);
  EXPECT_FALSE(s.startDocker);
}

TEST_F(PageTest, TheSettingsStepRefreshesDockersStateEachTimeItIsShown) {
  auto window = makeWindow();
  const QString running = "<b>Docker is running.</b> Ready to start the environment.";
  const QString stopped =
      "<b>Docker Desktop is installed but not running.</b> Start it, then click Retry.";
  window->page<SettingsPage>();  // built when first asked for
  auto* label = named<QLabel>(*window, "fennickDockerLabel");
  // Built with the window, the step has asked Docker nothing yet.
  EXPECT_EQ(label->text(), "Checking Docker…");
  // Step 3 is the Fennick step. The answer comes later, so the label is polled and not read right
  // after the call.
  window->page<SettingsPage>()->showSettingsStep(3);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return label->text() == running; }, 30000))
      << label->text().toStdString();

  // Another step shown: the Fennick step keeps what it showed.
  setSwitch("engine-stopped", true);
  // The engine's state has changed, but showing step 2 must not ask Docker. The label therefore
  // still has the old text, and only the return to step 3 brings the new one.
  window->page<SettingsPage>()->showSettingsStep(2);
  EXPECT_EQ(label->text(), running);
  window->page<SettingsPage>()->showSettingsStep(3);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return label->text() == stopped; }, 30000))
      << label->text().toStdString();

  setSwitch("engine-stopped", false);
  window->page<SettingsPage>()->showSettingsStep(4);
  EXPECT_EQ(label->text(), stopped);
  window->page<SettingsPage>()->showSettingsStep(3);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return label->text() == running; }, 30000))
      << label->text().toStdString();
}

// Building and showing the window runs no docker at all. The Fennick step
// asks when it is shown, off the GUI thread: while a docker that hangs is
// asked the page says it is checking, and the answer shows when it comes.
TEST_F(PageTest, StartUpRunsNoDockerAndAHangingDockerHoldsNothing) {
  // Set before the window is made, so a docker command started while it is built would both hang
  // and appear in calls().
  setSwitch("hang", true);
  auto window = makeWindow();
  window->show();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return window->isVisible(); }, 10000));
  QCoreApplication::processEvents();
  EXPECT_TRUE(calls().empty());
  window->page<SettingsPage>();  // built when first asked for
  QCoreApplication::processEvents();
  EXPECT_TRUE(calls().empty());
  auto* label = named<QLabel>(*window, "fennickDockerLabel");
  EXPECT_EQ(label->text(), "Checking Docker…");
  // Until the first answer the page treats Docker as not usable: nothing that needs it can be
  // clicked.
  EXPECT_FALSE(named(*window, "fennickStartButton")->isEnabled());
  EXPECT_FALSE(named(*window, "fennickSetupButton")->isEnabled());

  window->page<SettingsPage>()->showSettingsStep(3);
  // The step is shown while docker still hangs.
  EXPECT_TRUE(window->local()->demo()->checkingDocker());
  EXPECT_EQ(label->text(), "Checking Docker…");
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !calls().empty(); }, 20000));
  EXPECT_EQ(calls().front().args.value(0), "version");
  // Docker that never answers counts as not running.
  ASSERT_TRUE(
      qbdesktop::waitFor([&] { return !window->local()->demo()->checkingDocker(); }, 30000));
  // The check ends although the docker command never answers, and the text is the same as for a
  // stopped engine, so the user is offered a retry.
  EXPECT_EQ(label->text(),
            "<b>Docker Desktop is installed but not running.</b> Start it, then click Retry.");
  setSwitch("hang", false);
}

TEST_F(PageTest, StartAsksTheServerVersionThenStopAndResetTakeItDown) {
  auto window = makeWindow();
  startEnvironment(*window);
  DemoEnvironment* demo = window->local()->demo();
  EXPECT_TRUE(logLines(*window).contains("Starting the environment - done."));
  // The version answer arrives once the server is up; the host's server is
  // this build's, whose release differs from the test client's.
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] {
        // A single refresh may come before the server answers, so each round of the wait asks
        // again until a version is known.
        demo->refreshDockerStatus();
        return !demo->serverVersion().isEmpty();
      },
      30000));
  PageState s = pageState(*window);
  EXPECT_TRUE(s.env.startsWith("Environment: <b>up</b> - server ")) << s.env.toStdString();
  EXPECT_TRUE(s.stop && s.claim && s.reset && s.setup);
  EXPECT_FALSE(s.start);
  // Build data after a plus sign doesn't count as a difference: for a client release 1.2.3 the
  // server versions "1.2.3" and "1.2.3+abc" match. "1.2.30" does not, because the plus sign is
  // part of the prefix.
  const bool mismatch = !demo->serverVersion().startsWith(clientRelease() + "+") &&
                        demo->serverVersion() != clientRelease();
  // The Update button is shown exactly when the releases differ; the text that names the client's
  // release follows the same rule.
  EXPECT_EQ(s.update, mismatch);
  if (mismatch) {
    EXPECT_TRUE(s.env.contains(QString("this client is %1. <b>Update</b>").arg(clientRelease())));
  }

  // Reset answered with No runs nothing.
  clearCalls();
  qbdesktop::answerNextBox([](QMessageBox* box) {
    EXPECT_EQ(box->windowTitle(), "Reset Fennick");
    box->button(QMessageBox::No)->click();
  });
  named(*window, "fennickResetButton")->click();
  // The calls were cleared just before, so a "down" found here could only come from the reset that
  // was declined.
  for (const DockerCall& call : calls()) EXPECT_FALSE(call.args.contains("down"));

  named(*window, "fennickStopButton")->click();
  waitUntilIdle(*window);
  askDocker(*window);
  EXPECT_EQ(pageState(*window).env, "Environment: down");
  // Stopping also forgets the server's version, so the page can't show that of a server which no
  // longer runs.
  EXPECT_TRUE(demo->serverVersion().isEmpty());

  qbdesktop::answerNextBox([](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); });
  named(*window, "fennickResetButton")->click();
  waitUntilIdle(*window);
  EXPECT_TRUE(logLines(*window).contains("Resetting the environment - done."));
  // "-v" also removes the volumes, and with them the stored data; that is why a reset asks first.
  const QStringList wipe = fennickComposeArgs(fennickComposeFile()) + QStringList{"down", "-v"};
  QStringList last;
  for (const DockerCall& call : calls()) {
    // Keeps the last compose command and passes over the probes, which may run after it when the
    // page refreshes.
    if (call.args.contains("-f")) last = call.args;
  }
  EXPECT_EQ(last, wipe);
}

TEST_F(PageTest, UpdateStopsAfterAFailedPull) {
  auto window = makeWindow();
  demoPage(*window);
  setSwitch("offline", true);
  window->local()->demo()->update();
  waitUntilIdle(*window);
  const QStringList lines = logLines(*window);
  EXPECT_TRUE(lines.contains("Pulling current images - FAILED (exit 1)."));
  EXPECT_EQ(lines.last(), "Update stopped: the pull failed (offline?). Nothing was changed.");
  // Without an "up" the running containers stay as they are, which is what the last log line
  // promises the user.
  for (const DockerCall& call : calls()) EXPECT_FALSE(call.args.contains("up"));

  setSwitch("offline", false);
  // The same object is used again, so this also shows that the failed update left no busy state
  // behind.
  window->local()->demo()->update();
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] { return logLines(*window).contains("Recreating updated containers - done."); }, 60000));
}

TEST_F(PageTest, SyncedFolderWithoutADemoSubscriptionSaysSo) {
  auto window = makeWindow();
  // The page is built while a demo subscription exists; it is gone by the
  // time the button is clicked.
  QJsonObject config = quillbeck::loadConfig();
  // Server address and channel are the two members that make this the demo's subscription; its
  // name plays no part, as "c" at the end shows.
  config["subscriptions"] = QJsonArray{QJsonObject{
      {"name", "demo"}, {"server", fennickServerUrl()}, {"channel", "demo"}, {"dir", "/x/d"}}};
  ASSERT_TRUE(quillbeck::saveConfig(config));
  demoPage(*window);
  QPushButton* openSynced = named(*window, "fennickOpenSyncedButton");
  EXPECT_TRUE(openSynced->isEnabled());
  config["subscriptions"] = QJsonArray();
  ASSERT_TRUE(quillbeck::saveConfig(config));
  // The page hasn't been refreshed since the configuration changed, so the button is still
  // enabled. The click has to read the configuration again and not use the folder known when the
  // page was built.
  openSynced->click();
  EXPECT_EQ(window->statusBar()->currentMessage(),
            "No demo subscription yet - run Set up the demo first.");
  // Shown again without one, the page offers no synced folder.
  askDocker(*window);
  EXPECT_FALSE(openSynced->isEnabled());
  // A subscription whose address or channel differs only slightly is not the demo's.
  QJsonArray subs;
  // "a" differs by a slash at the end of the address and "b" by the case of the channel. Both are
  // compared exactly, so neither counts and the folder comes back empty.
  subs.append(QJsonObject{
      {"name", "a"}, {"server", fennickServerUrl() + "/"}, {"channel", "demo"}, {"dir", "/x/a"}});
  subs.append(QJsonObject{
      {"name", "b"}, {"server", fennickServerUrl()}, {"channel", "Demo"}, {"dir", "/x/b"}});
  config["subscriptions"] = subs;
  ASSERT_TRUE(quillbeck::saveConfig(config));
  EXPECT_EQ(fennickDemoSubscriptionDir(quillbeck::ConfigStore().read()), "");
  subs.append(QJsonObject{
      {"name", "c"}, {"server", fennickServerUrl()}, {"channel", "demo"}, {"dir", "/x/c"}});
  config["subscriptions"] = subs;
  ASSERT_TRUE(quillbeck::saveConfig(config));
  // "c" is last in the list: the search passes over the two near matches and doesn't stop at the
  // first entry with the same server or channel.
  EXPECT_EQ(fennickDemoSubscriptionDir(quillbeck::ConfigStore().read()), "/x/c");
}

}  // namespace
}  // namespace qblocal
