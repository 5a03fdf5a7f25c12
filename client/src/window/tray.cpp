#include "window/tray.h"

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QSettings>

#include "pages/launch/launcher.h"
#include "pages/launch/self_update.h"
#include "quillbeck/reconciler.h"
#include "shell/sync_scheduler.h"
#include "window/main_window.h"

void showTrayMessage(QSystemTrayIcon* tray, const QString& title, const QString& message,
                     QSystemTrayIcon::MessageIcon icon, int milliseconds) {
  if (!QSettings().value(QStringLiteral("tray/notifications"), true).toBool()) return;
  if (tray) tray->showMessage(title, message, icon, milliseconds);
  const QString log = qEnvironmentVariable("QUILLBECK_BALLOON_LOG");
  if (log.isEmpty()) return;
  QFile file(log);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;
  QString text = message;
  text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
  file.write((title + QLatin1Char('\t') + text + QLatin1Char('\n')).toUtf8());
}

Tray::Tray(const QIcon& icon, MainWindow* window, SyncScheduler* scheduler,
           quillbeck::Reconciler* reconciler, ApplyClientUpdate applyUpdate)
    : window_(window),
      menu_(std::make_unique<QMenu>()),
      tray_(std::make_unique<QSystemTrayIcon>(icon)) {
  tray_->setToolTip(QCoreApplication::applicationName());

  connect(scheduler, &SyncScheduler::notify, this,
          [this](const QString& title, const QString& text, bool warning) {
            message(title, text, warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information,
                    warning ? 8000 : 5000);
          });
  connect(reconciler, &quillbeck::Reconciler::finished, this,
          [this, scheduler](const QStringList& changes) {
            if (changes.isEmpty()) return;
            scheduler->reload();
            scheduler->syncAll(false);
            message(QStringLiteral("Quillbeck - subscriptions updated"),
                    changes.join(QLatin1Char('\n')), QSystemTrayIcon::Information, 6000);
          });
  connect(window->clientUpdates(), &ClientUpdates::updateAvailable, this,
          [this](const QString& version) {
            message(QStringLiteral("Quillbeck %1 is available").arg(version),
                    QStringLiteral("Open Quillbeck to download the latest version."),
                    QSystemTrayIcon::Information, 8000);
          });

  menu_->addAction(QStringLiteral("Open"), window, &MainWindow::bringToFront);
  menu_->addAction(QStringLiteral("Sync all now"), scheduler,
                   [scheduler] { scheduler->syncAll(true); });
  restartAction_ = menu_->addAction(QStringLiteral("Restart to update"));
  restartAction_->setVisible(false);
  connect(restartAction_, &QAction::triggered, this, [this, applyUpdate] {
    if (applyUpdate && applyUpdate(waitingSelfUpdate_)) qApp->quit();
  });
  appUpdateAction_ = menu_->addAction(QStringLiteral("Update && restart"));
  appUpdateAction_->setVisible(false);
  Launcher* launcher = window->launcher();
  connect(appUpdateAction_, &QAction::triggered, launcher, &Launcher::closeRunningApp);
  menu_->addSeparator();
  menu_->addAction(QStringLiteral("Quit"), qApp, &QCoreApplication::quit);

  connect(scheduler, &SyncScheduler::selfUpdateReady, this,
          [this](const QString& installDir, const QString& buildId) {
            waitingSelfUpdate_ = installDir;
            if (restartAction_->isVisible()) return;
            restartAction_->setVisible(true);
            message(QStringLiteral("Quillbeck - update ready"),
                    QStringLiteral("Build %1 is ready. Right-click the tray icon and choose "
                                   "\"Restart to update\".")
                        .arg(buildId),
                    QSystemTrayIcon::Information, 8000);
          });
  connect(launcher, &Launcher::appUpdateOffer, this,
          [this](const QString& appName, const QString& buildId) {
            appUpdateAction_->setText(QStringLiteral("Update && restart %1").arg(appName));
            appUpdateAction_->setVisible(true);
            // Every sync of a running program is blocked again: the balloon
            // tells of each build once.
            const QString offer = appName + QLatin1Char('\n') + buildId;
            if (offeredAppBuilds_.contains(offer)) return;
            offeredAppBuilds_.insert(offer);
            message(QStringLiteral("Quillbeck - update ready"),
                    QStringLiteral(
                        "An update for %1 is ready. Click here to update & restart it (or use "
                        "the tray menu).")
                        .arg(appName),
                    QSystemTrayIcon::Information, 8000);
          });
  connect(launcher, &Launcher::appUpdateCleared, this,
          [this] { appUpdateAction_->setVisible(false); });
  connect(launcher, &Launcher::notifyRelaunched, this, [this](const QString& label) {
    message(QStringLiteral("Quillbeck"),
            QStringLiteral("%1 was updated and relaunched.").arg(label),
            QSystemTrayIcon::Information, 6000);
  });
  connect(launcher, &Launcher::notUpdated, this, [this](const QString& name, const QString& why) {
    message(QStringLiteral("Quillbeck - not updated"),
            QStringLiteral("%1 was not updated: %2.").arg(name, why), QSystemTrayIcon::Warning,
            8000);
  });
  connect(tray_.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
              window_->bringToFront();
            }
          });
  connect(tray_.get(), &QSystemTrayIcon::messageClicked, this, [this] {
    if (appUpdateAction_->isVisible()) window_->launcher()->closeRunningApp();
  });
  tray_->setContextMenu(menu_.get());
}

Tray::~Tray() = default;

void Tray::show() { tray_->show(); }

void Tray::message(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
                   int ms) {
  showTrayMessage(tray_.get(), title, text, icon, ms);
}
