// "Restart to update" of the real quillbeck-client on a real X display with a
// system tray (trayer): a copy of the client is installed through its own
// subscription, a newer build of it is published, and the tray's entry hands
// the folder to the real quillbeck-helper, which swaps the build in and
// starts the new client.
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <functional>

#include "launch_testing.h"
#include "proxy_environment.h"
#include "qbtest/forward_proxy.h"
#include "qbtest/qt_process.h"
#include "quillbeck/config.h"
#include "quillbeck/install_state.h"
#include "quillbeck/plain_http_consent.h"

namespace qblaunch {
namespace {

QString run(const QString& program, const QStringList& arguments) {
  QProcess p;
  qbtest::dieWithTest(p);
  p.start(program, arguments);
  p.waitForFinished(30000);
  return QString::fromUtf8(p.readAllStandardOutput());
}

// Process ids of programs running from that file.
QList<qint64> processesOf(const QString& executable) {
  QList<qint64> ids;
  for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool number = false;
    const qint64 id = entry.toLongLong(&number);
    if (!number) continue;
    if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(entry)).symLinkTarget() == executable) {
      ids << id;
    }
  }
  return ids;
}

// The tray icon's window docked in trayer (below trayer's panel, not at the
// top level where the client's balloons and menus appear).
QString trayIconWindow() {
  for (const QString& line : run("xwininfo", {"-root", "-tree"}).split('\n')) {
    const bool nested = line.startsWith("        ");
    if (nested && line.contains("(\"quillbeck-client\"")) {
      return line.trimmed().section(' ', 0, 0);
    }
  }
  return {};
}

// The client's windows at the top level of the display (the tray menu is
// one of them once it is open).
QStringList topLevelWindows() {
  QStringList windows;
  for (const QString& line : run("xwininfo", {"-root", "-children"}).split('\n')) {
    if (line.contains("(\"quillbeck-client\"")) windows << line.trimmed().section(' ', 0, 0);
  }
  return windows;
}

class SelfUpdate : public LaunchTest {
 protected:
  void TearDown() override {
    for (qint64 id : processesOf(installDir("self") + "/quillbeck-client")) {
      ::kill(static_cast<pid_t>(id), SIGKILL);
    }
    LaunchTest::TearDown();
  }
  void publishClient(const std::string& build) {
    team_.publish(
        "client", build,
        {{"quillbeck-client",
          qbdesktop::fileBytes(QString::fromStdString(qbdesktop::clientPath())).toStdString()},
         {"quillbeck-helper",
          qbdesktop::fileBytes(QString::fromStdString(qbtest::inBuild(QB_HELPER_PATH)))
              .toStdString()},
         {"crashpad_handler", "#!/bin/sh\n"},
         {"build.txt", build}});
  }
  // Waits until the running client offers build as ready, then chooses
  // "Restart to update" in its tray menu, and waits until clientGone says
  // the client has quit for the helper, the helper has swapped build in and
  // the client runs again from the folder. The helper's private folder is
  // checked on the way and is gone once the new client has started.
  void restartToUpdate(const QString& build, const QString& previous,
                       const std::function<bool()>& clientGone) {
    SCOPED_TRACE("update to " + build.toStdString());
    const QString installed = installDir("self") + "/quillbeck-client";
    // Its own folder is in use: the build waits, and the tray offers the restart.
    ASSERT_TRUE(qbdesktop::waitFor(
        [&] {
          return qbdesktop::fileBytes(balloons_).contains(
              ("Build " + build + " is ready.").toUtf8());
        },
        60000))
        << qbdesktop::fileBytes(balloons_).toStdString();
    EXPECT_TRUE(qbdesktop::fileBytes(balloons_).contains("Quillbeck - update ready"));
    EXPECT_EQ(qbdesktop::fileBytes(installDir("self") + "/build.txt"), previous.toUtf8());

    QString icon;
    ASSERT_TRUE(qbdesktop::waitFor([&] { return !(icon = trayIconWindow()).isEmpty(); }, 20000));
    // The tray menu opens as a new window of the client.
    const QStringList before = topLevelWindows();
    run("xdotool", {"mousemove", "--window", icon, "8", "8", "click", "3"});
    // The menu takes keys once it is on the screen: a window that exists but
    // is not mapped yet (a loaded machine takes its time) would lose them.
    ASSERT_TRUE(qbdesktop::waitFor(
        [&] {
          for (const QString& w : topLevelWindows()) {
            if (!before.contains(w) &&
                run("xwininfo", {"-id", w}).contains("Map State: IsViewable")) {
              return true;
            }
          }
          return false;
        },
        20000))
        << run("xwininfo", {"-root", "-tree"}).toStdString();
    // Open, Sync all now, Restart to update.
    run("xdotool", {"key", "--delay", "100", "Down", "Down", "Down", "Return"});
    // The helper runs from a folder of the user's own, there until the client
    // it starts removes it.
    QString helperFolder;
    QFileDevice::Permissions folderPermissions;
    QStringList helperFiles;
    ASSERT_TRUE(qbdesktop::waitFor(
        [&] {
          if (helperFolder.isEmpty()) {
            const QStringList copies = QDir(tmp_).entryList({"quillbeck-helper-*"}, QDir::Dirs);
            if (copies.size() == 1) {
              const QString folder = tmp_ + "/" + copies[0];
              const QStringList files = QDir(folder).entryList(QDir::Files);
              if (!files.isEmpty()) {
                helperFolder = folder;
                helperFiles = files;
                folderPermissions = QFileInfo(folder).permissions();
              }
            }
          }
          return !helperFolder.isEmpty() && clientGone();
        },
        30000))
        << "the client did not quit for the helper";
    EXPECT_EQ(folderPermissions &
                  (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
              QFileDevice::Permissions());
    EXPECT_EQ(helperFiles.size(), 1);

    // The helper swaps the build in and starts the client from the folder again.
    ASSERT_TRUE(qbdesktop::waitFor(
        [&] { return qbdesktop::fileBytes(installDir("self") + "/build.txt") == build.toUtf8(); },
        60000));
    ASSERT_TRUE(qbdesktop::waitFor([&] { return !processesOf(installed).isEmpty(); }, 30000));
    const QJsonObject record = QJsonDocument::fromJson(qbdesktop::fileBytes(quillbeck::statePath(
                                                           installDir("self"), ".installed.json")))
                                   .object();
    EXPECT_EQ(record["build"].toString(), build);
    EXPECT_FALSE(QFileInfo::exists(quillbeck::statePath(installDir("self"), ".staged.json")));
    // Every program the client starts from its folder can be run.
    for (const char* program : {"quillbeck-client", "quillbeck-helper", "crashpad_handler"}) {
      EXPECT_TRUE(QFileInfo(installDir("self") + "/" + program).permissions() & QFile::ExeOwner)
          << program;
    }
    // The new client removed the folder of the finished update.
    EXPECT_TRUE(qbdesktop::waitFor(
        [&] { return QDir(tmp_).entryList({"quillbeck-helper-*"}, QDir::Dirs).isEmpty(); }, 30000))
        << helperFolder.toStdString();
  }

  // Starts a system tray and the installed client in it, on the test's
  // configuration, with extra in its environment.
  void startClient(QProcess& client, const qbdesktop::DesktopHome& home,
                   const QProcessEnvironment& extra = {}) {
    startTray();
    if (HasFatalFailure()) return;
    balloons_ = QString::fromStdString(temp_.str()) + "/balloons.log";
    tmp_ = QString::fromStdString(temp_.str()) + "/tmp";
    QDir().mkpath(tmp_);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [key, value] : home.env(qgetenv("DISPLAY").toStdString())) {
      env.insert(QString::fromStdString(key), QString::fromStdString(value));
    }
    env.insert("QUILLBECK_BALLOON_LOG", balloons_);
    env.insert("TMPDIR", tmp_);
    // The client the helper starts again has no arguments: it finds the same
    // configuration through the environment it inherits.
    env.insert("QUILLBECK_CONFIG_DIR", cfg_.dir());
    env.insert("QUILLBECK_VERSION_URL",
               QStringLiteral("http://127.0.0.1:%1/v").arg(qbclient::closedPort()));
    for (const QString& key : extra.keys()) env.insert(key, extra.value(key));
    client.setProcessEnvironment(env);
    qbtest::dieWithTest(client);
    client.start(installDir("self") + "/quillbeck-client", {"--config-dir", cfg_.dir()});
    ASSERT_TRUE(client.waitForStarted());
  }

  // The installed client's programs made runnable, as the first sync left
  // them.
  void makeRunnable() {
    for (const char* program : {"quillbeck-client", "quillbeck-helper"}) {
      const QString file = installDir("self") + "/" + program;
      ASSERT_TRUE(QFile::setPermissions(file, QFile::permissions(file) | QFile::ExeOwner));
    }
  }

  QString balloons_;
  QString tmp_;
};

// Two updates in a row: the client that the helper started again (in its
// install folder) hands its folder to the helper a second time.
TEST_F(SelfUpdate, TwoRestartsToUpdateSwapTheClientsFolderThroughTheHelper) {
  publishClient("b1");
  QJsonObject self = qbclient::subscription("self", team_.url(), "client", installDir("self"),
                                            QString::fromStdString(member_));
  self.insert("interval_seconds", 3600);
  writeConfig({self});
  ASSERT_TRUE(syncOnce("self"));
  const QString installed = installDir("self") + "/quillbeck-client";
  makeRunnable();
  publishClient("b2");

  qbdesktop::DesktopHome home;
  QProcess client;
  startClient(client, home);
  if (HasFatalFailure()) return;

  // The third build is there before the second client starts, which syncs
  // it at its start and finds its own folder in use.
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] { return qbdesktop::fileBytes(balloons_).contains("Build b2 is ready."); }, 60000))
      << qbdesktop::fileBytes(balloons_).toStdString();
  publishClient("b3");
  restartToUpdate("b2", "b1", [&] { return client.state() == QProcess::NotRunning; });
  if (HasFatalFailure()) return;
  EXPECT_EQ(client.exitCode(), 0);

  const QList<qint64> second = processesOf(installed);
  ASSERT_EQ(second.size(), 1);
  restartToUpdate("b3", "b2", [&] { return !processesOf(installed).contains(second.first()); });
}

// Behind a forward proxy that alone reaches the team's server (a corporate
// network, the server known by a name only the proxy resolves), the running
// client fetches its own new build through the proxy its environment
// names, hands it to the helper, and the helper swaps it in.
TEST_F(SelfUpdate, BehindTheEnvironmentsProxyTheClientUpdatesItselfThroughTheHelper) {
  const qbtest::ForwardProxy proxy({{"builds.corp.test", "127.0.0.1"}},
                                   qbtest::inBuild(QB_HOSTS_RESOLVER_PATH));
  ASSERT_TRUE(proxy.running());
  const QString server = QStringLiteral("http://builds.corp.test:%1").arg(QUrl(team_.url()).port());
  QProcessEnvironment proxied;
  proxied.insert("http_proxy", QString::fromStdString(proxy.url()));
  for (const char* name : {"HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"})
    proxied.insert(name, "");
  // The person answered Yes for the plain-http address once.
  ASSERT_TRUE(quillbeck::PlainHttpConsent().record(server, quillbeck::PlainHttpAnswer::Yes));
  publishClient("b1");
  QJsonObject self = qbclient::subscription("self", server, "client", installDir("self"),
                                            QString::fromStdString(member_));
  self.insert("interval_seconds", 3600);
  cfg_.write(QJsonDocument(
                 QJsonObject{{"schema_version", 2},
                             {"servers",
                              QJsonArray{QJsonObject{{"server", server},
                                                     {"token", QString::fromStdString(member_)}}}},
                             {"subscriptions", QJsonArray{self}}})
                 .toJson()
                 .toStdString());
  scheduler_.reload();
  {
    const qbclient::ProxyEnvironment environment(proxy.port());
    ASSERT_TRUE(syncOnce("self"));
  }
  ASSERT_EQ(qbdesktop::fileBytes(installDir("self") + "/build.txt"), QByteArray("b1"));
  makeRunnable();
  publishClient("b2");

  qbdesktop::DesktopHome home;
  QProcess client;
  startClient(client, home, proxied);
  if (HasFatalFailure()) return;
  restartToUpdate("b2", "b1", [&] { return client.state() == QProcess::NotRunning; });
  if (HasFatalFailure()) return;
  // The new build's files came through the proxy, to the running client.
  EXPECT_FALSE(
      proxy.requestsWith("GET " + server.toStdString() + "/api/builds/b2/files?path=").empty())
      << proxy.log();
}

}  // namespace
}  // namespace qblaunch
