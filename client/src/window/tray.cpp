#include "window/tray.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>
#include <QWindow>

#include "common/plain_http_questions.h"
#include "common/server_helpers.h"
#include "pages/launch/launcher.h"
#include "pages/launch/self_update.h"
#include "pages/servers/servers_page.h"
#include "quillbeck/config_store.h"
#include "quillbeck/install_state.h"
#include "shell/sync_scheduler.h"
#include "window/main_window.h"

bool showTrayMessage(QSystemTrayIcon* tray, const QString& title, const QString& message,
                     QSystemTrayIcon::MessageIcon icon, int milliseconds) {
  if (!QSettings().value(QStringLiteral("tray/notifications"), true).toBool()) return false;
  if (tray) tray->showMessage(title, message, icon, milliseconds);
  const QString log = qEnvironmentVariable("QUILLBECK_BALLOON_LOG");
  if (log.isEmpty()) return true;
  QFile file(log);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return true;
  QString text = message;
  text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
  file.write((title + QLatin1Char('\t') + text + QLatin1Char('\n')).toUtf8());
  return true;
}

Tray::Tray(const QIcon& icon, MainWindow* window, SyncScheduler* scheduler,
           ApplyClientUpdate applyUpdate)
    : Tray(icon, applyUpdate) {
  attachWindow(window, scheduler);
}

Tray::Tray(const QIcon& icon, ApplyClientUpdate applyUpdate)
    : applyUpdate_(applyUpdate), tray_(std::make_unique<QSystemTrayIcon>(icon)) {
  tray_->setToolTip(QCoreApplication::applicationName());
  // A balloon's time is out: it has gone by itself.
  balloonTime_ = new QTimer(this);
  balloonTime_->setSingleShot(true);
  connect(balloonTime_, &QTimer::timeout, this, [this] {
    showing_ = BalloonAction::None;
    showingAbout_.clear();
    showCoveredOffer();
  });
}

void Tray::attachWindow(MainWindow* window, SyncScheduler* scheduler) {
  if (window_ || !window) return;
  window_ = window;
  scheduler_ = scheduler;
  const ApplyClientUpdate applyUpdate = applyUpdate_;
  menu_ = std::make_unique<QMenu>();
  connect(scheduler, &SyncScheduler::notify, this,
          [this](const QString& title, const QString& text, bool warning) {
            message(title, text, warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information,
                    warning ? 8000 : 5000);
          });
  // What the servers assign: a change of the subscriptions is told each
  // time, a server that cannot be followed once until it can again (the
  // Servers page shows it meanwhile, and a click on the balloon opens it).
  connect(scheduler, &SyncScheduler::reconciled, this,
          [this](const QStringList& changes, const QStringList& told) {
            if (!changes.isEmpty()) {
              message(QStringLiteral("Quillbeck - subscriptions updated"),
                      changes.join(QLatin1Char('\n')), QSystemTrayIcon::Information, 6000);
            }
            if (!told.isEmpty()) {
              message(QStringLiteral("Quillbeck - assignments not followed"),
                      told.join(QLatin1Char('\n')) +
                          QStringLiteral("\nQuillbeck tries again %1; the Servers page shows "
                                         "this until then.")
                              .arg(scheduler_->reconcileRetry()),
                      QSystemTrayIcon::Warning, 8000, BalloonAction::OpenServers);
            }
          });
  connect(window->clientUpdates(), &ClientUpdates::updateAvailable, this,
          [this](const QString& version) {
            message(QStringLiteral("Quillbeck %1 is available").arg(version),
                    QStringLiteral("Open Quillbeck to download the latest version."),
                    QSystemTrayIcon::Information, 8000);
          });

  menu_->addAction(QStringLiteral("Open"), window, &MainWindow::bringToFront);
  menu_->addAction(QStringLiteral("Sync all now"), scheduler,
                   [scheduler] { scheduler->syncAllNow(); });
  restartAction_ = menu_->addAction(QStringLiteral("Restart to update"));
  restartAction_->setVisible(false);
  connect(restartAction_, &QAction::triggered, this,
          [this, applyUpdate] { restartToUpdate(applyUpdate); });
  Launcher* launcher = window->launcher();
  // Each program's "Update && restart" entry comes here, before the
  // separator, while its update is offered.
  quitSeparator_ = menu_->addSeparator();
  menu_->addAction(QStringLiteral("Quit"), qApp, &QCoreApplication::quit);

  connect(scheduler, &SyncScheduler::selfUpdateReady, this, [this](const QString& installDir) {
    waitingSelfUpdate_ = installDir;
    refreshSelfUpdateOffer();
  });
  // A sync of the folder may begin or end (a new download removes the staged
  // record while it runs), and another program may change the folders.
  connect(scheduler, &SyncScheduler::statusChanged, this, [this] {
    if (scheduler_->running() != seenRunning_) refreshSelfUpdateOffer();
  });
  connect(scheduler, &SyncScheduler::syncEnded, this, &Tray::refreshSelfUpdateOffer);
  connect(menu_.get(), &QMenu::aboutToShow, this, &Tray::refreshSelfUpdateOffer);
  connect(launcher, &Launcher::appUpdateOffer, this,
          [this](const QString& appName, const QString& buildId) {
            addAppUpdateEntry(appName);
            // Every sync of a running program is blocked again: the balloon
            // tells of each build once.
            const QString offer = appName + QLatin1Char('\n') + buildId;
            if (offeredAppBuilds_.contains(offer)) return;
            offeredAppBuilds_.insert(offer);
            offerAppUpdate(appName);
          });
  connect(launcher, &Launcher::appUpdateCleared, this, &Tray::removeAppUpdateEntry);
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
            pressed(true);
          });
  // A background sender held a server's token back: the person is told
  // once, without a box that would hold the client, and answers on the
  // Servers page.
  connect(PlainHttpQuestions::instance(), &PlainHttpQuestions::raised, this,
          [this](const QString& server) {
            message(QStringLiteral("Quillbeck - unencrypted connection"),
                    QStringLiteral("Send the token to %1 over plain http? Nothing is sent to it "
                                   "until you answer on the Servers page.")
                        .arg(displayServerUrl(server)),
                    QSystemTrayIcon::Warning, 10000, BalloonAction::AskAboutPlainHttp);
          });
  connect(tray_.get(), &QSystemTrayIcon::messageClicked, this, [this] { pressed(false); });
  tray_->setContextMenu(menu_.get());
}

QAction* Tray::appUpdateAction(const QString& subName) const {
  for (QAction* action : appUpdateActions_) {
    if (action->data().toString() == subName) return action;
  }
  return nullptr;
}

void Tray::addAppUpdateEntry(const QString& subName) {
  if (appUpdateAction(subName)) return;
  auto* action = new QAction(QStringLiteral("Update && restart %1").arg(subName), menu_.get());
  action->setData(subName);
  // The entry acts on its own program, whichever other offers came since.
  connect(action, &QAction::triggered, window_->launcher(),
          [launcher = window_->launcher(), subName] { launcher->closeRunningApp(subName); });
  menu_->insertAction(quitSeparator_, action);
  appUpdateActions_.append(action);
}

void Tray::removeAppUpdateEntry(const QString& subName) {
  QAction* action = appUpdateAction(subName);
  if (!action) return;
  appUpdateActions_.removeOne(action);
  menu_->removeAction(action);
  action->deleteLater();
}

Tray::~Tray() = default;

void Tray::show() { tray_->show(); }

void Tray::whenIconShown(std::function<void()> then, int fallbackMs) {
  afterIconShown_ = std::move(then);
  // The icon's window is made by the tray icon once the event loop runs, so
  // the application's events are watched until a window shows: while the
  // client starts, that is the icon's (the main window waits until opened).
  qApp->installEventFilter(this);
  QTimer::singleShot(fallbackMs, this, &Tray::iconShown);
}

bool Tray::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Expose && afterIconShown_) {
    auto* shown = qobject_cast<QWindow*>(watched);
    if (shown && shown->isExposed() && (!window_ || shown != window_->windowHandle())) {
      // Posted: the icon is drawn while this expose is handled, and what
      // waits for it runs after.
      QTimer::singleShot(0, this, &Tray::iconShown);
    }
  }
  return QObject::eventFilter(watched, event);
}

void Tray::iconShown() {
  if (!afterIconShown_) return;
  qApp->removeEventFilter(this);
  std::function<void()> then = std::move(afterIconShown_);
  afterIconShown_ = nullptr;
  // The drawn icon waits in the window system's queue until the event loop
  // is idle again: it is sent now, before the rest of the start keeps the
  // loop busy.
  QGuiApplication::sync();
  then();
}

namespace {

QString canonicalFolder(const QString& path) {
  const QString c = QFileInfo(path).canonicalFilePath();
  return c.isEmpty() ? QDir::cleanPath(QFileInfo(path).absoluteFilePath()) : c;
}

}  // namespace

void Tray::refreshSelfUpdateOffer() {
  seenRunning_ = scheduler_->running();
  const QString build =
      waitingSelfUpdate_.isEmpty() ? QString() : quillbeck::completeStagedBuild(waitingSelfUpdate_);
  const bool offered = !build.isEmpty() && !ownFolderSyncing();
  restartAction_->setVisible(offered);
  if (!offered || selfUpdateAnnounced_) return;
  selfUpdateAnnounced_ = true;
  offerSelfUpdate();
}

void Tray::offerSelfUpdate() {
  const QString build =
      waitingSelfUpdate_.isEmpty() ? QString() : quillbeck::completeStagedBuild(waitingSelfUpdate_);
  if (build.isEmpty()) return;
  message(QStringLiteral("Quillbeck - update ready"),
          QStringLiteral("Build %1 is ready. Right-click the tray icon and choose "
                         "\"Restart to update\".")
              .arg(build),
          QSystemTrayIcon::Information, 8000, BalloonAction::SelfUpdate);
}

void Tray::offerAppUpdate(const QString& subName) {
  message(QStringLiteral("Quillbeck - update ready"),
          QStringLiteral("An update for %1 is ready. Click here to update & restart it (or use "
                         "the tray menu).")
              .arg(subName),
          QSystemTrayIcon::Information, 8000, BalloonAction::UpdateApp, subName);
}

void Tray::showCoveredOffer() {
  if (balloonTime_->isActive()) return;
  while (!covered_.isEmpty()) {
    const Offer offer = covered_.takeFirst();
    if (offer.action == BalloonAction::UpdateApp &&
        window_->launcher()->offersUpdate(offer.about)) {
      offerAppUpdate(offer.about);
      return;
    }
    if (offer.action == BalloonAction::SelfUpdate && restartAction_->isVisible()) {
      offerSelfUpdate();
      return;
    }
  }
}

bool Tray::ownFolderSyncing() const {
  const QStringList running = scheduler_->running();
  if (running.isEmpty()) return false;
  const quillbeck::Config config = window_->launcher()->configStore().read();
  for (const QString& name : running) {
    const quillbeck::Subscription* subscription = config.findSubscription(name);
    if (subscription && !subscription->dir.isEmpty() &&
        canonicalFolder(subscription->dir) == canonicalFolder(waitingSelfUpdate_)) {
      return true;
    }
  }
  return false;
}

void Tray::restartToUpdate(ApplyClientUpdate applyUpdate) {
  // Looked at again: the offer may have gone since the menu opened.
  refreshSelfUpdateOffer();
  if (!restartAction_->isVisible()) return;
  // The helper swaps the folder once this client has ended; a program that
  // keeps using it would leave the old client to start again with no word.
  const QString holders = selfUpdateBlockers(waitingSelfUpdate_);
  if (!holders.isEmpty()) {
    QMessageBox::warning(window_, QStringLiteral("Restart to update"),
                         QStringLiteral("Couldn't restart to update: %1 still holds %2. Close it, "
                                        "then choose \"Restart to update\" again.")
                             .arg(holders, QDir::toNativeSeparators(waitingSelfUpdate_)));
    return;
  }
  if (applyUpdate && applyUpdate(waitingSelfUpdate_)) qApp->quit();
}

void Tray::message(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
                   int ms, BalloonAction onClick, const QString& about) {
  // A balloon that is not shown leaves the one that shows, if any, as it is.
  if (!showTrayMessage(tray_.get(), title, text, icon, ms)) return;
  // The tray shows one balloon at a time: an offer whose balloon this one
  // covers before its time was out comes again once no balloon shows.
  const Offer shown{onClick, about};
  const bool offer = showing_ == BalloonAction::UpdateApp || showing_ == BalloonAction::SelfUpdate;
  const Offer before{showing_, showingAbout_};
  if (offer && balloonTime_->isActive() && !(before == shown) && !covered_.contains(before)) {
    covered_.append(before);
  }
  covered_.removeAll(shown);
  showing_ = onClick;
  showingAbout_ = about;
  balloonTime_->start(ms);
}

void Tray::pressed(bool onIcon) {
  (onIcon ? iconPressed_ : balloonPressed_) = true;
  if (settling_) return;
  settling_ = true;
  QMetaObject::invokeMethod(this, &Tray::settlePress, Qt::QueuedConnection);
}

void Tray::settlePress() {
  const bool balloonGone = balloonPressed_;
  const bool onBalloon = balloonPressed_ && !iconPressed_;
  balloonPressed_ = iconPressed_ = settling_ = false;
  if (!balloonGone) return;
  // The balloon went with the press, whatever it was on: an offer it
  // covered may come now.
  const BalloonAction action = showing_;
  const QString about = showingAbout_;
  showing_ = BalloonAction::None;
  showingAbout_.clear();
  balloonTime_->stop();
  QTimer::singleShot(0, this, &Tray::showCoveredOffer);
  if (!onBalloon) return;
  switch (action) {
    case BalloonAction::AskAboutPlainHttp:
      if (PlainHttpQuestions::instance()->waiting().isEmpty()) return;
      [[fallthrough]];
    case BalloonAction::OpenServers:
      window_->bringToFront();
      window_->showPage<ServersPage>();
      return;
    case BalloonAction::UpdateApp:
      // Only the program the balloon was made on, while its offer stands.
      window_->launcher()->closeRunningApp(about);
      return;
    case BalloonAction::SelfUpdate:
    case BalloonAction::None:
      return;
  }
}
