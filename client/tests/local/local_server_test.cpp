// The local test server: the real quillbeckd started by the client, its
// admin made by its own subcommands, its demo content seeded with the real
// quillbeck, the sealed token, the menu and the button.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "admin/admin_page.h"
#include "admin/admin_tab.h"
#include "common/server_helpers.h"
#include "local/local_environments.h"
#include "local/sibling_programs.h"
#include "local/token_vault.h"
#include "local_fixture.h"
#include "pages/servers/servers_page.h"
#include "proxy_environment.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/install_state.h"

namespace qblocal {
namespace {

namespace fs = std::filesystem;

const QString kBuildOne = "Welcome to Quillbeck — this is build ONE.\r\n";
const QString kBuildTwo = "Welcome to Quillbeck — this is build TWO (the update).\r\n";

QJsonObject getJson(const QString& url, const QString& token) {
  QNetworkAccessManager network;
  QNetworkRequest request{QUrl(url)};
  request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
  QNetworkReply* reply = network.get(request);
  qbdesktop::waitForReply(reply);
  const QJsonObject out = QJsonDocument::fromJson(reply->readAll()).object();
  delete reply;
  return out;
}

QString fileText(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QStringList menuTexts(MainWindow& window) {
  QMenu menu;
  window.local()->server()->showMenu(&menu);
  QStringList texts;
  for (QAction* action : menu.actions()) {
    texts.append(action->isSeparator() ? QString("---")
                                       : action->text() + (action->isEnabled() ? "" : " (off)"));
  }
  return texts;
}

// Gives the user's key file back the mode it had, whatever a test did to it:
// later tests of the same program seal with it.
class KeyModeGuard {
 public:
  KeyModeGuard() {
    QString sealed;
    sealSecret("make-the-key", sealed);
    struct stat st {};
    if (::stat(path_.constData(), &st) == 0) mode_ = st.st_mode & 07777;
  }
  ~KeyModeGuard() {
    if (mode_ != 0) ::chmod(path_.constData(), mode_);
  }
  KeyModeGuard(const KeyModeGuard&) = delete;
  KeyModeGuard& operator=(const KeyModeGuard&) = delete;

 private:
  QByteArray path_ = secretKeyFile().toLocal8Bit();
  mode_t mode_ = 0;
};

QAction* menuAction(MainWindow& window, QMenu& menu, const QString& text) {
  window.local()->server()->showMenu(&menu);
  for (QAction* action : menu.actions()) {
    if (action->text() == text) return action;
  }
  return nullptr;
}

// Waits until the start in progress has been decided: the server answered
// on its port, or the start failed.
bool startDecided(MainWindow& window) {
  return qbdesktop::waitFor([&] { return !window.local()->server()->isStarting(); }, 180000);
}

// Starts the local server and waits until the start is decided.
void startServer(MainWindow& window, int port, bool fresh = false) {
  window.local()->server()->start(port, fresh);
  EXPECT_TRUE(startDecided(window));
}

// Waits until the status bar says the demo update was promoted.
bool promotedSaid(MainWindow& window) {
  return qbdesktop::waitFor(
      [&] {
        return window.statusBar()->currentMessage() ==
               "Promoted 'demo' to the update — re-syncing (close Welcome.txt if it's open).";
      },
      30000);
}

// Starts the local server where it cannot run (a port another program holds,
// a daemon that fails): the warning it shows; no server is kept.
QString failedStartWarning(MainWindow& window, int port, bool fresh = false) {
  QString warning;
  qbdesktop::answerNextBox([&](QMessageBox* box) {
    warning = box->text();
    box->accept();
  });
  window.local()->server()->start(port, fresh);
  EXPECT_TRUE(startDecided(window));
  EXPECT_TRUE(qbdesktop::waitFor([&] { return !warning.isEmpty(); }, 20000));
  EXPECT_FALSE(window.local()->server()->isRunning());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  return warning;
}

// Starts the local server on a port another program holds: the warning
// names the port; a daemon that took longer than the quick-exit window to
// give up (a loaded machine) is named with its own words.
void startOnBusyPort(MainWindow& window, int port) {
  const QString warning = failedStartWarning(window, port);
  const QString quick =
      QString("quillbeckd exited immediately — port %1 may be in use. Try another port.").arg(port);
  const QString late =
      QString("quillbeckd stopped before it answered on port %1 (exit code ").arg(port);
  EXPECT_TRUE(warning == quick ||
              (warning.startsWith(late) && warning.contains("cannot serve on 127.0.0.1")))
      << warning.toStdString();
}

// A stand-in quillbeckd in folder that runs script when it is started as the
// server (with --port); the offline subcommands are the real daemon's.
void writeStandinServer(const fs::path& folder, const std::string& script) {
  fs::create_directories(folder);
  qbtest::writeFile(folder / "quillbeckd", "#!/bin/sh\ncase \" $* \" in *' --port '*) " + script +
                                               ";; esac\nexec '" + quillbeckdPath().toStdString() +
                                               "' \"$@\"\n");
  fs::permissions(folder / "quillbeckd", fs::perms::owner_all);
}

using LocalServerTest = LocalTest;

// Another admin server in config.json, with its token.
bool storeOtherServer(const QString& url) {
  return quillbeck::ConfigStore().update([&](quillbeck::Config& config) {
    quillbeck::upsertServer(config, url, "other-token", QString());
    return true;
  });
}

TEST_F(LocalServerTest, FirstStartSeedsSubscribesAndPromotes) {
  auto window = makeWindow();
  const int port = holdLoopbackPort();
  QDir(window->local()->server()->dataDir()).removeRecursively();
  EXPECT_EQ(menuTexts(*window),
            QStringList({"Run a local server…", "Open data folder", "Start fresh (erase data)…",
                         "---", "Copy admin token (off)"}));
  startServer(*window, port);
  const QString address = QString("http://127.0.0.1:%1").arg(port);
  ASSERT_TRUE(window->local()->server()->isRunning());
  EXPECT_EQ(window->statusBar()->currentMessage(), "Local server running on " + address);
  // A later refresh of the subscription list leaves the line where it is.
  scheduler_.reload();
  EXPECT_EQ(window->statusBar()->currentMessage(), "Local server running on " + address);
  EXPECT_EQ(window->navigation()->currentRow(), 4);
  EXPECT_TRUE(isLocalServerUrl(address));
  EXPECT_FALSE(isLocalServerUrl(""));
  EXPECT_EQ(QSettings().value("localserver/port").toInt(), port);

  // The token: in config.json for the server, sealed in the settings.
  const QString token =
      quillbeck::findServer(quillbeck::loadConfig(), address).value("token").toString();
  ASSERT_FALSE(token.isEmpty());
  const QString stored = QSettings().value("localserver/token").toString();
  EXPECT_TRUE(stored.startsWith("sealed:v1:"));
  EXPECT_FALSE(stored.contains(token));
  EXPECT_EQ(window->local()->server()->adminToken(), token);
  struct stat st {};
  ASSERT_EQ(::stat(secretKeyFile().toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(getJson(address + "/api/me", token).value("role").toString(), "admin");
  EXPECT_TRUE(fs::exists((window->local()->server()->dataDir() + "/server.log").toStdString()));

  // The seeded channel: at build ONE, with build TWO on the server and one
  // primary launch target.
  const QJsonObject channel = getJson(address + "/api/channels/demo", token);
  EXPECT_EQ(channel.value("build").toString(), "demo-build-1");
  EXPECT_EQ(channel.value("launch_targets").toArray(),
            (QJsonArray{QJsonObject{
                {"args", ""}, {"exe", "Welcome.txt"}, {"label", "Run demo"}, {"primary", true}}}));
  EXPECT_TRUE(QDir(QDir::tempPath()).entryList({"quillbeck-demo-build*"}, QDir::Dirs).isEmpty());

  // The demo subscription syncs build ONE.
  const QJsonObject sub = quillbeck::findSubscription(quillbeck::loadConfig(), "demo");
  EXPECT_EQ(sub.value("server").toString(), address);
  EXPECT_EQ(sub.value("engine").toString(), "wendle");
  EXPECT_TRUE(QSettings().value("localserver/hasDemo").toBool());
  const QString welcome = sub.value("dir").toString() + "/Welcome.txt";
  ASSERT_TRUE(qbdesktop::waitFor([&] { return fileText(welcome).startsWith(kBuildOne); }, 180000));

  EXPECT_EQ(
      menuTexts(*window),
      QStringList({"Stop local server", "Promote the demo update", "Copy server URL",
                   "Open data folder", "Start fresh (erase data)…", "---", "Copy admin token"}));
  QMenu menu;
  QAction* promote = menuAction(*window, menu, "Promote the demo update");
  ASSERT_NE(promote, nullptr);
  promote->trigger();
  EXPECT_TRUE(promotedSaid(*window)) << window->statusBar()->currentMessage().toStdString();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return fileText(welcome).startsWith(kBuildTwo); }, 180000));

  // Stop, then a start on another port: no new admin, the old entry goes.
  window->local()->server()->stop();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !window->local()->server()->isRunning(); }, 10000));
  EXPECT_EQ(window->statusBar()->currentMessage(), "Local server stopped");
  const int port2 = holdLoopbackPort();
  const QString address2 = QString("http://127.0.0.1:%1").arg(port2);
  startServer(*window, port2);
  ASSERT_TRUE(window->local()->server()->isRunning());
  const QJsonObject config = quillbeck::loadConfig();
  // The old port's entry goes whole (no token-less entry is left for it),
  // and the demo subscription moves to the new address.
  EXPECT_TRUE(quillbeck::findServer(config, address).value("token").toString().isEmpty());
  EXPECT_TRUE(quillbeck::findServer(config, address).isEmpty());
  EXPECT_EQ(quillbeck::findServer(config, address2).value("token").toString(), token);
  // The server answers once it listens.
  QString build2;
  EXPECT_TRUE(qbdesktop::waitFor(
      [&] {
        build2 = getJson(address2 + "/api/channels/demo", token).value("build").toString();
        return !build2.isEmpty();
      },
      20000));
  EXPECT_EQ(build2, "demo-build-2");
  EXPECT_EQ(qbclient::configSubscriptions(config).size(), 1);
  EXPECT_EQ(quillbeck::findSubscription(config, "demo").value("server").toString(), address2);
  // Its folder follows it: the install record names the new address, and a
  // sync after the move knows the folder as the subscription's own.
  const QString demoDir = sub.value("dir").toString();
  EXPECT_EQ(
      quillbeck::InstallRecord::read(quillbeck::statePath(demoDir, quillbeck::kInstalledSuffix))
          .server,
      address2);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return scheduler_.running().isEmpty(); }, 120000));
  QSignalSpy synced(&scheduler_, &SyncScheduler::syncFinished);
  QSignalSpy ended(&scheduler_, &SyncScheduler::syncEnded);
  scheduler_.enqueue("demo", false);
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] {
        for (const auto& e : ended) {
          if (e.at(0).toString() == "demo") return true;
        }
        return false;
      },
      120000));
  ASSERT_GE(synced.count(), 1) << scheduler_.status("demo").toStdString();
  EXPECT_EQ(synced.at(0).at(0).toString(), "demo");
  EXPECT_TRUE(fileText(welcome).startsWith(kBuildTwo));
  QStringList servers;
  for (const QJsonValue& entry : config.value("servers").toArray())
    servers << entry.toObject().value("server").toString();
  EXPECT_FALSE(servers.contains(address)) << servers.join(",").toStdString();

  // The port-in-use answer.
  window->local()->server()->stop();
  qbclient::TestListener busy([](const std::string&) { return std::string(); });
  startOnBusyPort(*window, busy.port());
  EXPECT_FALSE(quillbeck::findServer(quillbeck::loadConfig(), address2).isEmpty());

  // Start fresh while running: a new admin and token.
  startServer(*window, port2);
  ASSERT_TRUE(window->local()->server()->isRunning());
  qbdesktop::answerNextBox([](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); });
  QMenu freshMenu;
  QAction* fresh = menuAction(*window, freshMenu, "Start fresh (erase data)…");
  ASSERT_NE(fresh, nullptr);
  fresh->trigger();
  ASSERT_TRUE(startDecided(*window));
  ASSERT_TRUE(window->local()->server()->isRunning());
  EXPECT_NE(window->local()->server()->adminToken(), token);
  EXPECT_EQ(getJson(address2 + "/api/me", token).value("role").toString(), "");
  window->local()->server()->stop();
}

// A start on another port moves the entry at the old address only when the
// local server made it (it holds the local admin token, the one before a
// fresh start too); an entry the person stored there for another server
// keeps its token and its subscriptions.
TEST_F(LocalServerTest, ANewPortMovesOnlyTheEntryTheLocalServerMade) {
  struct Case {
    const char* name;
    QString storedToken;
    QString sealedToken;  // the settings' local admin token; empty: none could be sealed
    bool fresh;
    bool moves;
  };
  const std::vector<Case> cases = {
      {"another server's entry", "other-token", "local-admin-token", false, false},
      {"another server's entry, fresh start", "other-token", "local-admin-token", true, false},
      {"the local server's entry", "local-admin-token", "local-admin-token", false, true},
      {"the local server's entry, fresh start", "local-admin-token", "local-admin-token", true,
       true},
      // Without a sealed token nothing tells the local server's entry apart.
      {"an entry while no token is sealed", "other-token", "", false, false},
      {"an entry while no token is sealed, fresh start", "other-token", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int oldPort = holdLoopbackPort();
    const QString oldAddress = QString("http://127.0.0.1:%1").arg(oldPort);
    QSettings().setValue("localserver/url", oldAddress);
    QSettings().setValue("localserver/port", oldPort);
    QSettings().setValue("localserver/token", c.sealedToken);
    ASSERT_TRUE(quillbeck::ConfigStore().update([&](quillbeck::Config& config) {
      config.servers.clear();
      config.subscriptions.clear();
      quillbeck::upsertServer(config, oldAddress, c.storedToken, QString());
      quillbeck::Subscription sub;
      sub.name = "tools";
      sub.server = oldAddress;
      sub.channel = "tools";
      sub.dir = QString::fromStdString((home_.path() / "tools").string());
      config.subscriptions.append(sub);
      return true;
    }));
    auto window = makeWindow();
    QDir(window->local()->server()->dataDir()).removeRecursively();
    const int port = holdLoopbackPort();
    const QString address = QString("http://127.0.0.1:%1").arg(port);
    startServer(*window, port, c.fresh);
    ASSERT_TRUE(window->local()->server()->isRunning());
    const QString token = window->local()->server()->adminToken();
    ASSERT_FALSE(token.isEmpty());

    const QJsonObject config = quillbeck::loadConfig();
    EXPECT_EQ(quillbeck::findServer(config, address).value("token").toString(), token);
    EXPECT_EQ(quillbeck::findServer(config, oldAddress).value("token").toString(),
              c.moves ? QString() : c.storedToken);
    EXPECT_EQ(quillbeck::findSubscription(config, "tools").value("server").toString(),
              c.moves ? address : oldAddress);
    window->local()->server()->stop();
    ASSERT_TRUE(qbdesktop::waitFor([&] { return !window->local()->server()->isRunning(); }, 10000));
  }
}

// A port where config.json already names a server that the local server
// did not add is refused before anything starts: that entry keeps its token
// and install root. The local server's own entry there (it holds the sealed
// admin token) is taken on, with the install root the person chose.
TEST_F(LocalServerTest, APortWhereAnotherServerIsStoredIsRefused) {
  const int port = holdLoopbackPort();
  const QString address = QString("http://127.0.0.1:%1").arg(port);
  const QString mine = QString::fromStdString((home_.path() / "mine").string());
  struct Case {
    const char* name;
    QString at;  // the entry's address
    QString storedToken;
    bool refused;
  };
  const Case cases[] = {
      {"another server's entry", address, "other-token", true},
      {"another server's entry as earlier releases wrote it",
       QString("http://localhost:%1").arg(port), "other-token", true},
      {"a public server's entry", address, "", true},
      {"the local server's own entry", address, "local-admin-token", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QSettings().setValue("localserver/token", "local-admin-token");
    QSettings().setValue("localserver/url", address);
    ASSERT_TRUE(quillbeck::ConfigStore().update([&](quillbeck::Config& config) {
      config.servers.clear();
      quillbeck::upsertServer(config, c.at, c.storedToken, mine);
      return true;
    }));
    const QByteArray before = qbdesktop::fileBytes(cfg_.file());
    auto window = makeWindow();
    QString warning;
    if (c.refused) {
      qbdesktop::answerNextBox([&](QMessageBox* box) {
        warning = box->text();
        box->accept();
      });
    }
    startServer(*window, port);
    if (c.refused) {
      ASSERT_TRUE(qbdesktop::waitFor([&] { return !warning.isEmpty(); }, 20000));
      EXPECT_EQ(warning, QString("%1 is already one of your servers, and the local server did "
                                 "not add it: starting there would replace its token and install "
                                 "root. Choose another port, or remove that server on the "
                                 "Servers page first.")
                             .arg(displayServerUrl(c.at)));
      EXPECT_FALSE(window->local()->server()->isRunning());
      EXPECT_EQ(qbdesktop::fileBytes(cfg_.file()), before);
      continue;
    }
    ASSERT_TRUE(window->local()->server()->isRunning());
    const QJsonObject entry = quillbeck::findServer(quillbeck::loadConfig(), address);
    EXPECT_EQ(entry.value("token").toString(), "local-admin-token");
    EXPECT_EQ(entry.value("install_root").toString(), mine);
    window->local()->server()->stop();
    ASSERT_TRUE(qbdesktop::waitFor([&] { return !window->local()->server()->isRunning(); }, 10000));
  }
}

// The first start's commands (the daemon's offline subcommands that make
// the admin, the command-line client's seeding) run from the event loop:
// each one waits until the window, working meanwhile, opens a gate, and the
// start ends once they are all through, with the demo content in place.
TEST_F(LocalServerTest, TheFirstStartsCommandsRunWhileTheWindowWorks) {
  const fs::path bin = home_.path() / "gatedbin";
  const fs::path gate = home_.path() / "gate";
  const fs::path log = home_.path() / "gated.log";
  fs::create_directories(bin);
  SiblingPrograms real;
  real.setFolder(buildProgramDir());
  for (const auto& [name, program] :
       {std::pair<std::string, QString>{"quillbeckd", quillbeckdPath()},
        std::pair<std::string, QString>{"quillbeck", real.cli()}}) {
    ASSERT_FALSE(program.isEmpty()) << name;
    const std::string script = "#!/bin/sh\necho runs >> '" + log.string() +
                               "'\ni=0\nwhile [ ! -e '" + gate.string() +
                               "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n[ -e '" +
                               gate.string() + "' ] && echo passed >> '" + log.string() +
                               "'\nexec '" + program.toStdString() + "' \"$@\"\n";
    qbtest::writeFile(bin / name, script);
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  auto window = makeWindow();
  QDir(window->local()->server()->dataDir()).removeRecursively();
  window->local()->programs().setFolder(QString::fromStdString(bin.string()));
  QString warning;
  qbdesktop::answerNextBox([&](QMessageBox* box) {
    warning = box->text();
    box->accept();
  });
  // The window opens the gate once a command waits at it.
  QTimer opener;
  QObject::connect(&opener, &QTimer::timeout, [&] {
    if (fs::exists(log) && !fs::exists(gate)) qbtest::writeFile(gate, "open");
  });
  opener.start(20);
  const int port = holdLoopbackPort();
  const QString address = QString("http://127.0.0.1:%1").arg(port);
  startServer(*window, port);
  opener.stop();
  EXPECT_EQ(warning, "");
  ASSERT_TRUE(window->local()->server()->isRunning());
  EXPECT_EQ(window->statusBar()->currentMessage(), "Local server running on " + address);
  // Three subcommands, the server itself and five seeding commands, each
  // let through by the window while it waited.
  const QStringList lines =
      fileText(QString::fromStdString(log.string())).split('\n', Qt::SkipEmptyParts);
  EXPECT_GE(lines.count("runs"), 9) << lines.join(",").toStdString();
  EXPECT_EQ(lines.count("passed"), lines.count("runs")) << lines.join(",").toStdString();
  const QString token = window->local()->server()->adminToken();
  ASSERT_FALSE(token.isEmpty());
  const QJsonObject channel = getJson(address + "/api/channels/demo", token);
  EXPECT_EQ(channel.value("build").toString(), "demo-build-1");
  EXPECT_EQ(channel.value("launch_targets").toArray().size(), 1);
  EXPECT_EQ(quillbeck::findSubscription(quillbeck::loadConfig(), "demo").value("server").toString(),
            address);
  window->local()->server()->stop();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !window->local()->server()->isRunning(); }, 10000));
}

// A stand-in daemon that answers its port's version probe, holds every
// other request without an answer, writes each request line to requests.log
// beside it and ignores the request to end (SIGTERM).
const char* const kHungDaemon = R"(import os, signal, socket, sys
signal.signal(signal.SIGTERM, signal.SIG_IGN)
port = int(sys.argv[sys.argv.index("--port") + 1])
log = os.path.join(os.path.dirname(os.path.abspath(__file__)), "requests.log")
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(16)
held = []
while True:
    connection, _ = listener.accept()
    head = connection.recv(65536)
    with open(log, "a") as f:
        f.write(head.split(b"\r\n")[0].decode("latin-1") + "\n")
    if head.startswith(b"GET /api/version "):
        connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")
        connection.close()
    else:
        held.append(connection)
)";

// The waits of the local server run from the event loop: the window keeps
// answering while a first start waits for the daemon to come up, while
// "Promote the demo update" waits for a daemon that does not answer, and
// while "Stop local server" waits for a daemon that ignores the request to
// end (it is ended outright after its time). Each wait lasts seconds and
// the window answers the probe again and again while it lasts; its slowest
// answer stays far below the wait (a window that waited in its own thread
// would not answer until the wait was over).
TEST_F(LocalServerTest, TheWindowAnswersWhileTheLocalServerIsWaitedFor) {
  auto window = makeWindow();
  qbdesktop::EventLoopProbe probe;
  ASSERT_TRUE(probe.listening());
  ASSERT_TRUE(qbdesktop::waitFor([&] { return probe.rounds() >= 1; }, 20000));
  QSignalSpy status(window->statusBar(), &QStatusBar::messageChanged);
  struct Wait {
    const char* what;
    int slowestMs, lastedMs;
  };
  std::vector<Wait> waits;

  // A first start with the real daemon, held at a gate on its way up until
  // the window has answered while it waited, and for at least the wait.
  const fs::path gated = home_.path() / "gatedbin";
  const fs::path gate = home_.path() / "gate";
  const fs::path gateLog = home_.path() / "gated.log";
  writeStandinServer(gated, "echo held >> '" + gateLog.string() + "'; i=0; while [ ! -e '" +
                                gate.string() + "' ] && [ $i -lt 1200 ]; do sleep 0.05; " +
                                "i=$((i+1)); done; [ -e '" + gate.string() +
                                "' ] && echo passed >> '" + gateLog.string() + "'");
  SiblingPrograms real;
  real.setFolder(buildProgramDir());
  fs::create_symlink(real.cli().toStdString(), gated / "quillbeck");
  window->local()->programs().setFolder(QString::fromStdString(gated.string()));
  QDir(window->local()->server()->dataDir()).removeRecursively();
  probe.reset();
  QElapsedTimer starting;
  starting.start();
  window->local()->server()->start(holdLoopbackPort(), false);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return fs::exists(gateLog); }, 60000));
  const qint64 heldAt = starting.elapsed();
  const int beforeGate = probe.rounds();
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] {
        return probe.rounds() >= beforeGate + 10 &&
               starting.elapsed() - heldAt >= qbdesktop::kHeldWaitMs;
      },
      60000));
  qbtest::writeFile(gate, "open");
  const int heldMs = static_cast<int>(starting.elapsed() - heldAt);
  ASSERT_TRUE(startDecided(*window));
  ASSERT_TRUE(window->local()->server()->isRunning());
  EXPECT_EQ(fileText(QString::fromStdString(gateLog.string())), "held\npassed\n");
  waits.push_back({"started", probe.slowestMs(), heldMs});
  window->local()->server()->stop();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !window->local()->server()->isRunning(); }, 20000));

  // The hung daemon, started as a later start.
  const fs::path bin = home_.path() / "hungbin";
  qbtest::writeFile(bin / "hung_daemon.py", kHungDaemon);
  writeStandinServer(bin, "exec python3 '" + (bin / "hung_daemon.py").string() + "' \"$@\"");
  fs::create_symlink(real.cli().toStdString(), bin / "quillbeck");
  window->local()->programs().setFolder(QString::fromStdString(bin.string()));
  const auto requested = [&](const std::string& line) {
    return fileText(QString::fromStdString((bin / "requests.log").string()))
        .contains(QString::fromStdString(line));
  };
  startServer(*window, holdLoopbackPort());
  ASSERT_TRUE(window->local()->server()->isRunning());
  QMenu menu;
  QAction* promote = menuAction(*window, menu, "Promote the demo update");
  ASSERT_NE(promote, nullptr);
  probe.reset();
  promote->trigger();
  // The daemon holds the promotion without an answer: it waits for as long
  // as the test looks.
  ASSERT_TRUE(qbdesktop::waitFor([&] { return requested("/promote"); }, 30000));
  QElapsedTimer promoting;
  promoting.start();
  const int before = probe.rounds();
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] {
        return probe.rounds() >= before + 20 && promoting.elapsed() >= qbdesktop::kHeldWaitMs;
      },
      60000));
  EXPECT_EQ(window->statusBar()->currentMessage(), "Promoting the demo update…");
  waits.push_back({"promoted", probe.slowestMs(), static_cast<int>(promoting.elapsed())});

  // The daemon ignores the request to end and is ended outright after
  // seconds.
  probe.reset();
  QAction* stop = menuAction(*window, menu, "Stop local server");
  ASSERT_NE(stop, nullptr);
  QElapsedTimer stopping;
  stopping.start();
  stop->trigger();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !window->local()->server()->isRunning(); }, 30000));
  const int stopMs = static_cast<int>(stopping.elapsed());
  EXPECT_GE(probe.rounds(), 5) << "the daemon ended before the wait could be measured";
  EXPECT_GE(stopMs, qbdesktop::kHeldWaitMs / 2) << "the daemon was not waited for";
  waits.push_back({"stopped", probe.slowestMs(), stopMs});
  // The promotion failed with the daemon, and says so.
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] {
        for (const QList<QVariant>& message : status)
          if (message.at(0).toString() == "Couldn't promote the demo update.") return true;
        return false;
      },
      30000));

  for (const Wait& wait : waits) {
    EXPECT_LT(wait.slowestMs, qbdesktop::windowAnswerBoundMs(wait.lastedMs))
        << "while it " << wait.what << " (the wait lasted " << wait.lastedMs << " ms)";
  }
}

TEST_F(LocalServerTest, SealedTokenIsReadOnlyWithAPrivateKeyAndPlainValuesStillCount) {
  auto window = makeWindow();
  QSettings().setValue("localserver/token", "plain-old-token");
  EXPECT_EQ(window->local()->server()->adminToken(), "plain-old-token");

  QString sealed;
  ASSERT_TRUE(sealSecret("s3cret", sealed));
  QString again;
  ASSERT_TRUE(sealSecret("s3cret", again));
  EXPECT_NE(sealed, again);  // a fresh nonce each time
  QSettings().setValue("localserver/token", sealed);
  EXPECT_EQ(window->local()->server()->adminToken(), "s3cret");

  // A damaged value or a key others can read opens nothing.
  KeyModeGuard keyMode;
  QString opened, error;
  EXPECT_FALSE(openSecret(sealed.left(sealed.size() - 4) + "AAAA", opened, &error));
  ASSERT_EQ(::chmod(secretKeyFile().toLocal8Bit().constData(), 0644), 0);
  EXPECT_FALSE(openSecret(sealed, opened, &error));
  EXPECT_TRUE(error.contains("not private")) << error.toStdString();
  EXPECT_EQ(window->local()->server()->adminToken(), "");
}

// Something else in the key file's place: nothing opens, the reason is
// given, and nothing waits on it (a FIFO would hold the window for as long as
// no one writes to it).
TEST_F(LocalServerTest, AKeyThatIsNoFileOpensNothingAndHoldsNothing) {
  auto window = makeWindow();
  QString sealed;
  ASSERT_TRUE(sealSecret("s3cret", sealed));
  const QByteArray key = secretKeyFile().toLocal8Bit();
  const QByteArray kept = key + ".kept";
  ASSERT_EQ(::rename(key.constData(), kept.constData()), 0);
  const struct {
    const char* what;
    std::function<bool()> make;
    const char* reason;
  } cases[] = {
      {"FIFO", [&] { return ::mkfifo(key.constData(), 0600) == 0; }, "is not private"},
      {"folder", [&] { return ::mkdir(key.constData(), 0700) == 0; }, "is not private"},
      {"link", [&] { return ::symlink(kept.constData(), key.constData()) == 0; }, "cannot read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.make());
    auto opening = std::async(std::launch::async, [&] {
      QString opened, error;
      const bool ok = openSecret(sealed, opened, &error);
      return std::make_pair(ok, error);
    });
    const bool answered = opening.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!answered) {
      // Lets the blocked open go so that the test can end.
      const int writer = ::open(key.constData(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    const auto [ok, error] = opening.get();
    EXPECT_TRUE(answered);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(error.contains(c.reason)) << error.toStdString();
    ASSERT_EQ(::remove(key.constData()), 0);
  }
  ASSERT_EQ(::rename(kept.constData(), key.constData()), 0);
  QString opened;
  EXPECT_TRUE(openSecret(sealed, opened));
  EXPECT_EQ(opened, "s3cret");
}

// A daemon that fails on a busy port only after the quick-exit window, as it
// does under load: nothing is moved to the busy port and the program that
// holds it never hears the admin token.
TEST_F(LocalServerTest, ALateExitOnABusyPortWritesNothing) {
  qbclient::TestListener busy([](const std::string&) {
    return qbclient::TestListener::answer(200, R"({"version":"0.0.0"})");
  });
  const fs::path slowBin = home_.path() / "slowbin";
  writeStandinServer(slowBin, "sleep 1");

  // The address as an earlier release stored it: the client moves it to the
  // loopback address the server is bound to as it starts.
  const int oldPort = holdLoopbackPort();
  const QString storedAddress = QString("http://localhost:%1").arg(oldPort);
  const QString oldAddress = QString("http://127.0.0.1:%1").arg(oldPort);
  const QString busyAddress = QString("http://127.0.0.1:%1").arg(busy.port());
  QSettings().setValue("localserver/url", storedAddress);
  QSettings().setValue("localserver/port", 8099);
  QSettings().setValue("localserver/token", "the-admin-token");
  ASSERT_TRUE(quillbeck::ConfigStore().update([&](quillbeck::Config& config) {
    quillbeck::upsertServer(config, storedAddress, "the-admin-token", QString());
    quillbeck::Subscription demo;
    demo.name = "demo";
    demo.server = storedAddress;
    demo.channel = "demo";
    demo.dir = QString::fromStdString((home_.path() / "demo").string());
    demo.token = "the-admin-token";
    config.subscriptions.append(demo);
    return true;
  }));

  auto window = makeWindow();
  EXPECT_TRUE(quillbeck::findServer(quillbeck::loadConfig(), storedAddress).isEmpty());
  window->local()->programs().setFolder(QString::fromStdString(slowBin.string()));
  // The end is named as it came: the daemon's exit and its last word.
  const QString warning = failedStartWarning(*window, busy.port());
  EXPECT_TRUE(warning.startsWith(
      QString("quillbeckd stopped before it answered on port %1 (exit code ").arg(busy.port())))
      << warning.toStdString();
  EXPECT_TRUE(
      warning.contains(QString("quillbeckd: cannot serve on 127.0.0.1:%1").arg(busy.port())))
      << warning.toStdString();

  const QJsonObject config = quillbeck::loadConfig();
  EXPECT_TRUE(quillbeck::findServer(config, busyAddress).isEmpty());
  EXPECT_EQ(quillbeck::findServer(config, oldAddress).value("token").toString(), "the-admin-token");
  EXPECT_EQ(quillbeck::findSubscription(config, "demo").value("server").toString(), oldAddress);
  EXPECT_EQ(QSettings().value("localserver/url").toString(), oldAddress);
  EXPECT_EQ(QSettings().value("localserver/port").toInt(), 8099);
  for (const std::string& request : busy.requests())
    EXPECT_EQ(request.find("the-admin-token"), std::string::npos) << request;
}

// With a key file that cannot seal, the admin token lives in config.json
// only, and the menu's token actions use it from there.
TEST_F(LocalServerTest, WithoutSealingTheTokenInConfigServesTheMenu) {
  KeyModeGuard keyMode;
  ASSERT_EQ(::chmod(secretKeyFile().toLocal8Bit().constData(), 0644), 0);
  auto window = makeWindow();
  const int port = holdLoopbackPort();
  const QString address = QString("http://127.0.0.1:%1").arg(port);
  QDir(window->local()->server()->dataDir()).removeRecursively();
  startServer(*window, port);
  ASSERT_TRUE(window->local()->server()->isRunning());

  EXPECT_EQ(QSettings().value("localserver/token").toString(), "");
  const QString token =
      quillbeck::findServer(quillbeck::loadConfig(), address).value("token").toString();
  ASSERT_FALSE(token.isEmpty());
  EXPECT_EQ(window->local()->server()->adminToken(), token);

  QMenu menu;
  QAction* copy = menuAction(*window, menu, "Copy admin token");
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->isEnabled());
  QApplication::clipboard()->clear();
  copy->trigger();
  EXPECT_EQ(QApplication::clipboard()->text(), token);

  QAction* promote = menuAction(*window, menu, "Promote the demo update");
  ASSERT_NE(promote, nullptr);
  promote->trigger();
  EXPECT_TRUE(promotedSaid(*window)) << window->statusBar()->currentMessage().toStdString();
  EXPECT_EQ(getJson(address + "/api/channels/demo", token).value("build").toString(),
            "demo-build-2");

  // The next start is not a first one: the same admin, no new token.
  window->local()->server()->stop();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !window->local()->server()->isRunning(); }, 10000));
  startServer(*window, port);
  ASSERT_TRUE(window->local()->server()->isRunning());
  EXPECT_EQ(quillbeck::findServer(quillbeck::loadConfig(), address).value("token").toString(),
            token);
  EXPECT_EQ(getJson(address + "/api/me", token).value("role").toString(), "admin");
  window->local()->server()->stop();
}

TEST_F(LocalServerTest, DialogButtonAndMissingProgram) {
  auto window = makeWindow();
  window->show();
  window->pages()->setCurrentIndex(3);
  QPushButton* button = named(*window, "localServerButton");
  EXPECT_EQ(button->text(), "Run a local server…");
  EXPECT_EQ(button->toolTip(), "Start a local quillbeckd for testing — no admin, no install.");

  // The dialog offers the last port; Start runs the server there.
  const int port = holdLoopbackPort();
  QSettings().setValue("localserver/port", port);
  QDir(window->local()->server()->dataDir()).removeRecursively();
  window->local()->programs().setFolder(QString::fromStdString(home_.str()));
  QString dialogTitle, warning;
  qbdesktop::answerNextDialog([&](QDialog* dialog) {
    dialogTitle = dialog->windowTitle();
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
      if (b->text() == "Start") b->click();
    }
  });
  qbdesktop::answerNextBox([&](QMessageBox* box) {
    warning = box->text();
    box->accept();
  });
  button->click();
  EXPECT_EQ(dialogTitle, "Run a local server");
  EXPECT_EQ(warning, "Couldn't find quillbeckd next to the app.");
  EXPECT_FALSE(window->local()->server()->isRunning());

  window->local()->programs().setFolder(buildProgramDir());
  qbdesktop::answerNextDialog([&](QDialog* dialog) {
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
      if (b->text() == "Start") b->click();
    }
  });
  button->click();
  ASSERT_TRUE(startDecided(*window));
  ASSERT_TRUE(window->local()->server()->isRunning());
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(button->text(), QString("Local server: 127.0.0.1:%1").arg(port));
  EXPECT_EQ(button->toolTip(),
            "Running — click to open its data folder; use ▾ to stop or for more actions.");
  window->local()->server()->stop();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !window->local()->server()->isRunning(); }, 10000));
  EXPECT_EQ(button->text(), "Run a local server…");
}

// With another admin server in config.json, a local server started from the
// Servers page becomes the Admin page's server: the picker shows it and the
// access check goes to it, not to the other one.
TEST_F(LocalServerTest, TheAdminPageWorksOnTheServerJustStarted) {
  qbclient::TestListener other([](const std::string&) {
    return qbclient::TestListener::answer(200, R"({"name":"carol","role":"admin","groups":[]})");
  });
  const QString otherUrl = QString::fromStdString(other.url());
  ASSERT_TRUE(storeOtherServer(otherUrl));
  auto window = makeWindow();
  window->show();
  AdminPage* admin = window->page<AdminPage>();
  admin->refreshAdminServers();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return admin->signedInUser() == "carol"; }, 20000));
  EXPECT_EQ(admin->server(), otherUrl);
  // The access checks the other server heard.
  const auto accessChecks = [&other] {
    size_t count = 0;
    for (const std::string& request : other.requests())
      count += request.rfind("GET /api/me ", 0) == 0;
    return count;
  };
  const size_t checksBefore = accessChecks();
  EXPECT_GE(checksBefore, 1u);

  const int port = holdLoopbackPort();
  const QString address = QString("http://127.0.0.1:%1").arg(port);
  QSettings().setValue("localserver/port", port);
  QDir(window->local()->server()->dataDir()).removeRecursively();
  window->local()->programs().setFolder(buildProgramDir());
  window->pages()->setCurrentIndex(3);
  qbdesktop::answerNextDialog([&](QDialog* dialog) {
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
      if (b->text() == "Start") b->click();
    }
  });
  named(*window, "localServerButton")->click();
  ASSERT_TRUE(startDecided(*window));
  ASSERT_TRUE(window->local()->server()->isRunning());

  // The local server's own admin answers the access check.
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] { return admin->hasAdminAccess() && admin->signedInUser() == "admin"; }, 20000))
      << admin->findChild<QLabel*>("adminAccess")->text().toStdString();
  EXPECT_EQ(admin->server(), address);
  EXPECT_EQ(admin->findChild<QComboBox*>("adminServers")->currentData().toString(), address);
  QStringList offered;
  for (int i = 0; i < admin->findChild<QComboBox*>("adminServers")->count(); ++i)
    offered << admin->findChild<QComboBox*>("adminServers")->itemData(i).toString();
  EXPECT_TRUE(offered.contains(otherUrl)) << offered.join(",").toStdString();
  EXPECT_EQ(window->navigation()->currentRow(), 4);
  EXPECT_EQ(accessChecks(), checksBefore);

  window->local()->server()->stop();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !window->local()->server()->isRunning(); }, 10000));
}

// Two clients of one user (two configuration folders) share the local
// server's data folder: while one runs its server there, the other starts no
// second daemon on it, runs none of its offline subcommands (which would
// delete the running server's admin token) and erases nothing; it says who
// holds the folder. Once the first has stopped, the second may start.
TEST_F(LocalServerTest, ASecondClientLeavesTheRunningServersDataFolderAlone) {
  auto first = makeWindow();
  QDir(first->local()->server()->dataDir()).removeRecursively();
  const int port = holdLoopbackPort();
  const QString address = QString("http://127.0.0.1:%1").arg(port);
  startServer(*first, port);
  ASSERT_TRUE(first->local()->server()->isRunning());
  const QString token = first->local()->server()->adminToken();
  ASSERT_FALSE(token.isEmpty());
  ASSERT_EQ(getJson(address + "/api/me", token).value("role").toString(), "admin");

  auto second = makeWindow();
  const struct {
    const char* what;
    bool fresh;
  } cases[] = {{"start", false}, {"start fresh", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int otherPort = holdLoopbackPort();
    const QString warning = failedStartWarning(*second, otherPort, c.fresh);
    EXPECT_TRUE(warning.contains("Another Quillbeck client")) << warning.toStdString();
    EXPECT_TRUE(warning.contains(QDir::toNativeSeparators(first->local()->server()->dataDir())))
        << warning.toStdString();
    // Nothing listens on the second port, and the first server keeps its
    // admin, its token and its demo channel.
    EXPECT_TRUE(getJson(QString("http://127.0.0.1:%1/api/version").arg(otherPort), "").isEmpty());
    EXPECT_EQ(getJson(address + "/api/me", token).value("role").toString(), "admin");
    EXPECT_EQ(getJson(address + "/api/channels/demo", token).value("build").toString(),
              "demo-build-1");
    EXPECT_TRUE(first->local()->server()->isRunning());
  }

  first->local()->server()->stop();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !first->local()->server()->isRunning(); }, 10000));
  const int secondPort = holdLoopbackPort();
  startServer(*second, secondPort);
  ASSERT_TRUE(second->local()->server()->isRunning());
  EXPECT_EQ(getJson(QString("http://127.0.0.1:%1/api/me").arg(secondPort), token)
                .value("role")
                .toString(),
            "admin");
  second->local()->server()->stop();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !second->local()->server()->isRunning(); }, 10000));
}

// The local server comes up (its start is decided from the event loop)
// while the Admin page asks whether to delete a channel of another server:
// the answer belongs to the server the question was asked about. The page
// moves to the local server only once the question is closed, so the
// deletion goes to the first server and nothing of it to the local one.
TEST_F(LocalServerTest, AServerThatComesUpDuringAnAdminQuestionWaitsForIt) {
  qbclient::TestListener other([](const std::string& request) {
    const auto starts = [&request](const char* head) { return request.rfind(head, 0) == 0; };
    if (starts("GET /api/me ")) {
      return qbclient::TestListener::answer(200, R"({"name":"carol","role":"admin","groups":[]})");
    }
    if (starts("GET /api/channels ")) {
      return qbclient::TestListener::answer(200,
                                            R"({"channels":[{"channel":"qa","build":"a-1"}]})");
    }
    if (starts("GET /api/groups ")) return qbclient::TestListener::answer(200, R"({"groups":[]})");
    if (starts("GET /api/users ")) return qbclient::TestListener::answer(200, R"({"users":[]})");
    return qbclient::TestListener::answer(200, "{}");
  });
  const QString otherUrl = QString::fromStdString(other.url());
  ASSERT_TRUE(storeOtherServer(otherUrl));
  auto window = makeWindow();
  window->show();
  window->navigation()->setCurrentRow(4);
  AdminPage* admin = window->page<AdminPage>();
  admin->refreshAdminServers();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return admin->signedInUser() == "carol"; }, 20000));
  QListWidget* channels = admin->currentTab()->findChild<QListWidget*>("recordList");
  ASSERT_NE(channels, nullptr);
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] { return channels->count() == 1 && channels->currentItem() != nullptr; }, 20000));
  QAction* remove = nullptr;
  for (QAction* action : admin->currentTab()->findChild<QWidget*>("recordToolbar")->actions())
    if (action->text() == "Delete") remove = action;
  ASSERT_NE(remove, nullptr);
  ASSERT_TRUE(remove->isEnabled());

  const int port = holdLoopbackPort();
  const QString address = QString("http://127.0.0.1:%1").arg(port);
  QDir(window->local()->server()->dataDir()).removeRecursively();
  QString asked, failure;
  bool upMeanwhile = false;
  qbdesktop::answerNextBox([&](QMessageBox* box) {
    asked = box->text();
    window->local()->server()->start(port, false);
    upMeanwhile = startDecided(*window) && window->local()->server()->isRunning();
    qbdesktop::answerNextBox([&](QMessageBox* next) {
      failure = next->text();
      next->accept();
    });
    for (QAbstractButton* button : box->buttons())
      if (button->text() == "Delete channel") button->click();
  });
  remove->trigger();
  // The question comes once the channel as it is now has been read.
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !asked.isEmpty(); }, 20000));
  EXPECT_EQ(asked.toStdString().find("Delete channel 'qa'?"), 0u) << asked.toStdString();
  ASSERT_TRUE(upMeanwhile);
  // Then the page moves to the server that came up.
  ASSERT_TRUE(qbdesktop::waitFor([&] { return admin->server() == address; }, 20000));
  const auto deletions = [&other] {
    size_t count = 0;
    for (const std::string& request : other.requests())
      count += request.rfind("DELETE /api/channels/qa ", 0) == 0;
    return count;
  };
  EXPECT_TRUE(qbdesktop::waitFor([&] { return deletions() == 1; }, 20000));
  EXPECT_TRUE(qbdesktop::waitFor([&] { return admin->adminRequestsPending() == 0; }, 20000));
  EXPECT_EQ(failure, "") << "the deletion went to the local server";
  window->local()->server()->stop();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !window->local()->server()->isRunning(); }, 10000));
}

// The same while the Admin page asks whether another machine's token may go
// over plain http: after the Yes, the token goes to that machine, never to the
// server that came up meanwhile.
TEST_F(LocalServerTest, AServerThatComesUpDuringThePlainHttpQuestionWaitsForIt) {
  const QString remote = "http://192.0.2.10:8080";
  qbclient::TestListener proxy([](const std::string& request) {
    if (request.rfind("GET http://192.0.2.10:8080/api/me ", 0) == 0)
      return qbclient::TestListener::answer(200, R"({"name":"carol","role":"member","groups":[]})");
    return qbclient::TestListener::answer(404, R"({"error":"not here"})");
  });
  const qbclient::ProxyEnvironment proxied(proxy.port());
  ASSERT_TRUE(quillbeck::ConfigStore().update([&](quillbeck::Config& config) {
    quillbeck::upsertServer(config, remote, "remote-token", QString());
    return true;
  }));
  auto window = makeWindow();
  const int port = holdLoopbackPort();
  const QString address = QString("http://127.0.0.1:%1").arg(port);
  QDir(window->local()->server()->dataDir()).removeRecursively();
  QString asked;
  bool upMeanwhile = false;
  qbdesktop::answerNextBox([&](QMessageBox* box) {
    asked = box->text();
    window->local()->server()->start(port, false);
    upMeanwhile = startDecided(*window) && window->local()->server()->isRunning();
    box->button(QMessageBox::Yes)->click();
  });
  window->show();
  window->navigation()->setCurrentRow(4);
  AdminPage* admin = window->page<AdminPage>();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !asked.isEmpty(); }, 20000));
  EXPECT_TRUE(asked.startsWith("192.0.2.10:8080 is reached over plain http"))
      << asked.toStdString();
  ASSERT_TRUE(upMeanwhile);
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] { return admin->server() == address && admin->hasAdminAccess(); }, 30000));
  // The access check the Yes allowed reached the machine it was asked for,
  // with that machine's token.
  size_t checks = 0;
  for (const std::string& request : proxy.requests()) {
    if (request.rfind("GET http://192.0.2.10:8080/api/me ", 0) != 0) continue;
    ++checks;
    EXPECT_NE(request.find("Bearer remote-token"), std::string::npos) << request;
  }
  EXPECT_EQ(checks, 1u);
  window->local()->server()->stop();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !window->local()->server()->isRunning(); }, 10000));
}

// Where "localhost" leads to ::1 first, a program listening there on the
// chosen port hears nothing from the client: not the demo seeding, not the
// admin token. The server the client shows as running and signs in to is the
// one it started.
TEST_F(LocalServerTest, AListenerOnIpv6LoopbackAtThePortHearsNothing) {
  const LocalhostLeadsTo ipv6("::1");
  const int port = holdLoopbackPort();
  const Ipv6Squatter squatter(port);
  ASSERT_TRUE(squatter.listening());
  auto window = makeWindow();
  window->show();
  QDir(window->local()->server()->dataDir()).removeRecursively();
  startServer(*window, port);
  ASSERT_TRUE(window->local()->server()->isRunning());
  const QString address = QString("http://127.0.0.1:%1").arg(port);
  EXPECT_EQ(window->statusBar()->currentMessage(), "Local server running on " + address);

  // The Admin page signs in to the client's own server.
  AdminPage* admin = window->page<AdminPage>();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return admin->hasAdminAccess(); }, 30000))
      << admin->findChild<QLabel*>("adminAccess")->text().toStdString();
  EXPECT_EQ(admin->findChild<QLabel*>("adminAccess")->text(), "Signed in as admin — role: admin");
  // The demo subscription syncs build ONE from it.
  const QJsonObject sub = quillbeck::findSubscription(quillbeck::loadConfig(), "demo");
  EXPECT_EQ(sub.value("server").toString(), address);
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] { return fileText(sub.value("dir").toString() + "/Welcome.txt").startsWith(kBuildOne); },
      180000));
  EXPECT_EQ(squatter.requests(), std::vector<std::string>());
  window->local()->server()->stop();
}

// A daemon that starts but never listens: the window keeps working while the
// start waits (start returns at once, the event loop runs, the Servers
// page's button says the server is starting and takes no click), and the
// start ends with the warning and the daemon ended.
TEST_F(LocalServerTest, AServerThatNeverListensLeavesTheWindowWorking) {
  const fs::path bin = home_.path() / "silentbin";
  const fs::path pidFile = home_.path() / "silent.pid";
  writeStandinServer(bin, "echo $$ > '" + pidFile.string() + "'; exec sleep 300");
  QSettings().setValue("localserver/token", "the-admin-token");
  auto window = makeWindow();
  window->show();
  window->pages()->setCurrentIndex(3);
  QPushButton* button = named(*window, "localServerButton");
  window->local()->programs().setFolder(QString::fromStdString(bin.string()));
  window->local()->server()->answerWaitMs = 3000;
  const int port = holdLoopbackPort();

  QString warning;
  qbdesktop::answerNextBox([&](QMessageBox* box) {
    warning = box->text();
    box->accept();
  });
  window->local()->server()->start(port, false);
  EXPECT_TRUE(warning.isEmpty()) << "the start waited for the server before it returned";
  EXPECT_TRUE(window->local()->server()->isStarting());
  EXPECT_FALSE(window->local()->server()->isRunning());
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(button->text(), "Starting the local server…");
  EXPECT_EQ(window->statusBar()->currentMessage(),
            QString("Starting the local server on port %1…").arg(port));
  // The event loop turns while the start waits.
  int turns = 0;
  QTimer turn;
  QObject::connect(&turn, &QTimer::timeout, [&] {
    if (warning.isEmpty()) ++turns;
  });
  turn.start(0);
  ASSERT_TRUE(startDecided(*window));
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !warning.isEmpty(); }, 20000));
  EXPECT_GT(turns, 10);
  EXPECT_EQ(warning, "quillbeckd didn't start.");
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(button->text(), "Run a local server…");
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  // The silent daemon was ended, and nothing names its address.
  const QString pid =
      QString::fromUtf8(qbdesktop::fileBytes(QString::fromStdString(pidFile.string()))).trimmed();
  ASSERT_FALSE(pid.isEmpty());
  EXPECT_TRUE(qbdesktop::waitFor([&] { return !QFileInfo::exists("/proc/" + pid); }, 20000));
  EXPECT_TRUE(
      quillbeck::findServer(quillbeck::loadConfig(), QString("http://127.0.0.1:%1").arg(port))
          .isEmpty());
}

// A daemon that ends after the quick-exit window, before it answered: the
// warning names how it ended and the last line of its log, not a busy port.
TEST_F(LocalServerTest, ADaemonThatEndsLateIsNamedWithItsExitAndItsLastWord) {
  const struct {
    const char* what;
    std::string script;
    const char* says;
  } cases[] = {
      {"exit code",
       "sleep 1; echo 'quillbeckd 0.7.10'; echo 'quillbeckd: the data folder is damaged' >&2; exit "
       "3",
       " (exit code 3): quillbeckd: the data folder is damaged"},
      {"signal", "sleep 1; echo 'quillbeckd: out of memory' >&2; kill -11 $$",
       " (it was ended by signal 11): quillbeckd: out of memory"},
      {"nothing said", "sleep 1; exit 4", " (exit code 4)"},
  };
  QSettings().setValue("localserver/token", "the-admin-token");
  auto window = makeWindow();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path bin = home_.path() / (std::string("late-") + c.what);
    writeStandinServer(bin, c.script);
    window->local()->programs().setFolder(QString::fromStdString(bin.string()));
    const int port = holdLoopbackPort();
    EXPECT_EQ(failedStartWarning(*window, port),
              QString("quillbeckd stopped before it answered on port %1").arg(port) + c.says);
  }
}

// A quillbeckd this client did not start (one run by hand) serves the local
// server's data folder: a start, and a fresh start, say so and change
// nothing. The folder keeps that daemon's admin and data, and no server of
// the client runs. Once that daemon has ended, the local server starts on
// its data again.
TEST_F(LocalServerTest, ADaemonThatServesTheDataFolderIsNamedAndItsDataKept) {
  auto window = makeWindow();
  const QString dataDir = window->local()->server()->dataDir();
  QDir(dataDir).removeRecursively();
  const int port = holdLoopbackPort();
  startServer(*window, port);
  ASSERT_TRUE(window->local()->server()->isRunning());
  const QString token = window->local()->server()->adminToken();
  window->local()->server()->stop();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !window->local()->server()->isRunning(); }, 10000));

  const int strayPort = holdLoopbackPort();
  const QString stray = QString("http://127.0.0.1:%1").arg(strayPort);
  auto byHand = std::make_unique<qbtest::BackgroundProcess>(
      std::vector<std::string>{quillbeckdPath().toStdString(), "--data-dir", dataDir.toStdString(),
                               "--port", std::to_string(strayPort), "--bind", "127.0.0.1"});
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] { return getJson(stray + "/api/me", token).value("role").toString() == "admin"; },
      30000));
  const struct {
    const char* what;
    bool fresh;
  } cases[] = {{"start", false}, {"start fresh", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failedStartWarning(*window, port, c.fresh),
              QString("Another quillbeckd serves %1, the local server's data folder. "
                      "Stop that quillbeckd first, then start the local server again; "
                      "nothing was changed.")
                  .arg(QDir::toNativeSeparators(dataDir)));
    // The daemon by hand keeps its admin and the demo channel; the client
    // keeps its token.
    EXPECT_EQ(getJson(stray + "/api/me", token).value("role").toString(), "admin");
    EXPECT_EQ(getJson(stray + "/api/channels/demo", token).value("build").toString(),
              "demo-build-1");
    EXPECT_EQ(window->local()->server()->adminToken(), token);
  }

  byHand.reset();
  startServer(*window, port);
  ASSERT_TRUE(window->local()->server()->isRunning());
  EXPECT_EQ(
      getJson(QString("http://127.0.0.1:%1/api/me").arg(port), token).value("role").toString(),
      "admin");
  window->local()->server()->stop();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !window->local()->server()->isRunning(); }, 10000));
}

// A quillbeckd comes to serve the data folder while the first start makes
// the admin (after the start looked): the daemon the client starts ends at
// once, and the warning says what that daemon said, not that the port may
// be in use.
TEST_F(LocalServerTest, ADaemonThatTakesTheFolderDuringTheStartIsNamed) {
  auto window = makeWindow();
  const QString dataDir = window->local()->server()->dataDir();
  QDir(dataDir).removeRecursively();
  QSettings().remove("localserver/token");
  const int port = holdLoopbackPort();
  const int strayPort = holdLoopbackPort();
  const fs::path bin = home_.path() / "stray-during-start";
  const fs::path out = home_.path() / "stray.out";
  const fs::path pidFile = home_.path() / "stray.pid";
  const std::string daemon = quillbeckdPath().toStdString();
  fs::create_directories(bin);
  qbtest::writeFile(bin / "quillbeckd",
                    "#!/bin/sh\ncase \" $* \" in *' token create '*)\n  '" + daemon +
                        "' --data-dir '" + dataDir.toStdString() + "' --port " +
                        std::to_string(strayPort) + " --bind 127.0.0.1 > '" + out.string() +
                        "' 2>&1 &\n  echo $! > '" + pidFile.string() +
                        "'\n  i=0; until grep -q listening '" + out.string() +
                        "' || [ $i -ge 1200 ]; do sleep 0.05; i=$((i+1)); done;;\nesac\nexec '" +
                        daemon + "' \"$@\"\n");
  fs::permissions(bin / "quillbeckd", fs::perms::owner_all);
  window->local()->programs().setFolder(QString::fromStdString(bin.string()));
  std::shared_ptr<void> endStray(nullptr, [&pidFile](void*) {
    const pid_t pid = std::atoi(qbtest::readFile(pidFile).c_str());
    if (pid > 0) ::kill(pid, SIGKILL);
  });

  const QString warning = failedStartWarning(*window, port);
  const QString says = "another quillbeckd serves " + dataDir;
  const QString quick = "quillbeckd exited immediately — " + says +
                        ". Stop that quillbeckd first, then start the local server again.";
  const QString late =
      QString("quillbeckd stopped before it answered on port %1 (exit code 1): ").arg(port) + says;
  EXPECT_TRUE(warning == quick || warning == late) << warning.toStdString();
}

// A daemon that ends at once for a reason of its data folder (its lock file
// is a folder) is named with its own words, not taken for a busy port.
TEST_F(LocalServerTest, ADaemonThatEndsAtOnceOverItsFolderSaysWhy) {
  auto window = makeWindow();
  const QString dataDir = window->local()->server()->dataDir();
  QDir(dataDir).removeRecursively();
  ASSERT_TRUE(QDir().mkpath(dataDir + "/.server.lock"));
  QSettings().setValue("localserver/token", "the-admin-token");
  const int port = holdLoopbackPort();
  const QString warning = failedStartWarning(*window, port);
  const QString says = "cannot lock " + dataDir + "/.server.lock: Is a directory";
  EXPECT_TRUE(
      warning == "quillbeckd exited immediately: " + says ||
      warning ==
          QString("quillbeckd stopped before it answered on port %1 (exit code 1): ").arg(port) +
              says)
      << warning.toStdString();
  EXPECT_TRUE(QFileInfo(dataDir + "/.server.lock").isDir());
}

// The client ended from outside ends its local server: on SIGTERM (as a
// logout or `kill` sends it) as Quit does, and killed outright (kill -9)
// through the signal its server gets when it ends. No quillbeckd of it is
// left running to hold the port at the next start.
TEST_F(LocalServerTest, AClientEndedFromOutsideEndsItsLocalServer) {
  const struct {
    const char* what;
    int signal;
    QProcess::ExitStatus status;
  } cases[] = {
      {"SIGTERM", SIGTERM, QProcess::NormalExit},
      {"SIGKILL", SIGKILL, QProcess::CrashExit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qbdesktop::DesktopHome home;
    const int port = holdLoopbackPort();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : home.env())
      env.insert(QString::fromStdString(name), QString::fromStdString(value));
    env.insert("QUILLBECK_CONFIG_DIR", QString::fromStdString(home.root()) + "/cfg");
    env.insert("QUILLBECK_TEST_LOCAL_SERVER_PORT", QString::number(port));
    QProcess client;
    client.setProcessEnvironment(env);
    client.setProcessChannelMode(QProcess::ForwardedChannels);
    client.start(QString::fromStdString(qbdesktop::clientPath()), {});
    ASSERT_TRUE(client.waitForStarted(10000));

    // The client's own server: started on its data folder, answering.
    const QString dataDir =
        QString::fromStdString(home.dataHome()) + "/Quillbeck/Quillbeck/local-server";
    qint64 server = 0;
    ASSERT_TRUE(qbdesktop::waitFor(
        [&] {
          server = 0;
          for (const QString& entry : QDir("/proc").entryList(QDir::Dirs)) {
            bool number = false;
            const qint64 pid = entry.toLongLong(&number);
            if (!number) continue;
            const QList<QByteArray> args =
                qbdesktop::fileBytes("/proc/" + entry + "/cmdline").split('\0');
            if (args.contains(dataDir.toUtf8()) && args.contains(QByteArray::number(port)))
              server = pid;
          }
          return server > 0 &&
                 !getJson(QString("http://127.0.0.1:%1/api/version").arg(port), "").isEmpty();
        },
        120000));

    ::kill(static_cast<pid_t>(client.processId()), c.signal);
    const bool ended = client.waitForFinished(60000);
    const auto alive = [server] {
      const QByteArray stat = qbdesktop::fileBytes(QString("/proc/%1/stat").arg(server));
      return !stat.isEmpty() && !stat.contains(") Z ");
    };
    const bool serverEnded = qbdesktop::waitFor([&] { return !alive(); }, 30000);
    if (!serverEnded) ::kill(static_cast<pid_t>(server), SIGKILL);
    if (!ended) client.kill();
    EXPECT_TRUE(ended);
    EXPECT_EQ(client.exitStatus(), c.status);
    EXPECT_TRUE(serverEnded) << "the local server outlived its client";
  }
}

}  // namespace
}  // namespace qblocal
