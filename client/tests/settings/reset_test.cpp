// "Reset client…" with the real program: the window starts quillbeck-client
// with "--reset --after-reset"; that client waits until this one has given
// up its configuration folder, then clears settings, configuration and
// history and comes up as on a first run, on the Welcome page.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QMessageBox>
#include <QSettings>
#include <csignal>
#include <filesystem>

#include "client_testing.h"
#include "desktop_testing.h"
#include "pages/history/download_history.h"
#include "pages/settings/settings_page.h"
#include "quillbeck/config.h"
#include "quillbeck/reconciler.h"
#include "shell/single_instance.h"
#include "shell/sync_scheduler.h"
#include "window/main_window.h"

namespace {

namespace fs = std::filesystem;
using qbclient::str;

// The process started from this test whose environment names the folder.
pid_t clientFor(const QString& configDir) {
  const QByteArray wanted = "QUILLBECK_CONFIG_DIR=" + configDir.toUtf8();
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const QByteArray exe =
        QFile::symLinkTarget(QString::fromStdString("/proc/" + pid + "/exe")).toUtf8();
    if (!exe.endsWith("/quillbeck-client")) continue;
    QFile environ(QString::fromStdString("/proc/" + pid + "/environ"));
    if (!environ.open(QIODevice::ReadOnly)) continue;
    if (environ.readAll().split('\0').contains(wanted)) return static_cast<pid_t>(std::stoi(pid));
  }
  return 0;
}

TEST(ResetClient, TheNewClientTakesOverOnlyAfterTheOldOneAndStartsFresh) {
  QSettings().clear();
  qbclient::ConfigDir cfg;
  ASSERT_TRUE(quillbeck::saveConfig(QJsonObject{
      {"schema_version", 2},
      {"servers", QJsonArray{QJsonObject{{"server", "http://127.0.0.1:1"}, {"token", "t"}}}},
      {"subscriptions",
       QJsonArray{qbclient::subscription("a", "http://127.0.0.1:1", "c", "/tmp/qb-reset-a")}}}));
  QSettings().setValue("ui/section", 3);
  QSettings().setValue("tray/notifications", false);
  QSettings().sync();
  qbtest::writeFile(downloadHistoryPath().toStdString(), "[]");

  // This test is the running client of the folder.
  auto old = std::make_unique<SingleInstance>();
  InstanceOptions options;
  options.configPath = cfg.file();
  QString err;
  ASSERT_EQ(old->acquire(options, &err), SingleInstance::Outcome::Running) << str(err);

  SyncScheduler scheduler;
  quillbeck::Reconciler reconciler;
  MainWindow window(&scheduler, &reconciler);
  window.page<SettingsPage>()->clientProgram = QString::fromStdString(qbdesktop::clientPath());
  qbdesktop::answerNextBox([](QMessageBox* box) {
    for (QAbstractButton* b : box->buttons())
      if (b->text() == "Reset and restart") b->click();
  });
  window.page<SettingsPage>()->resetClient();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return clientFor(cfg.dir()) != 0; }, 10000));
  const pid_t fresh = clientFor(cfg.dir());

  // While the old client holds the folder, nothing is deleted.
  EXPECT_FALSE(qbdesktop::waitFor([&] { return !QFileInfo::exists(cfg.file()); }, 1500));
  EXPECT_TRUE(QFileInfo::exists(downloadHistoryPath()));

  old.reset();  // the old client has gone
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] {
        QSettings settings;
        settings.sync();
        return !QFileInfo::exists(downloadHistoryPath()) &&
               settings.value("ui/section").toInt() == 0 &&
               !settings.contains("tray/notifications");
      },
      20000));
  // A first run: an empty configuration and the Welcome page.
  const QJsonObject config = quillbeck::loadConfig();
  EXPECT_TRUE(quillbeck::configServers(config).isEmpty());
  EXPECT_TRUE(qbclient::configSubscriptions(config).isEmpty());
  // The new client runs: a further start hands over to it and ends.
  const qbtest::RunResult again = qbdesktop::runClient({"--config-dir", str(cfg.dir())}, {});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(clientFor(cfg.dir()), fresh);

  ::kill(fresh, SIGTERM);
  qbdesktop::waitFor([&] { return clientFor(cfg.dir()) == 0; }, 10000);
  QSettings().clear();
}

}  // namespace
