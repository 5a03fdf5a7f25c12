// The tray icon with its menu, and every balloon of the client.
#pragma once

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

class QAction;
class QMenu;
class MainWindow;
class SyncScheduler;

// Shows a balloon when the desktop setting "tray/notifications" (read at each
// call, default true) allows it. When QUILLBECK_BALLOON_LOG names a file, each
// balloon that is shown is also appended there as "title<TAB>message" with
// line breaks of the message written as "\n".
// True when the balloon was shown.
bool showTrayMessage(QSystemTrayIcon* tray, const QString& title, const QString& message,
                     QSystemTrayIcon::MessageIcon icon, int milliseconds);

// Applies a self-update from the folder; true when the update helper was
// started and the client should quit.
using ApplyClientUpdate = bool (*)(const QString& installDir);

class Tray : public QObject {
  Q_OBJECT

 public:
  Tray(const QIcon& icon, MainWindow* window, SyncScheduler* scheduler,
       ApplyClientUpdate applyUpdate);
  // Only the icon: the menu, the balloons and what ties them to the window
  // come with attachWindow, so that a start can show the icon before it
  // builds the window's background parts.
  Tray(const QIcon& icon, ApplyClientUpdate applyUpdate);
  ~Tray() override;

  // Builds the menu and ties the tray to the window and the scheduler (and
  // through it to the reconciler), once.
  void attachWindow(MainWindow* window, SyncScheduler* scheduler);
  void show();
  // Runs then once, as soon as the tray shows the icon (the first window
  // of the client was exposed), or after fallbackMs when no tray takes the
  // icon in.
  void whenIconShown(std::function<void()> then, int fallbackMs);
  QSystemTrayIcon* icon() const { return tray_.get(); }
  QMenu* menu() const { return menu_.get(); }
  QAction* restartToUpdateAction() const { return restartAction_; }
  // The "Update && restart" entry of the subscription's program; null while
  // its update is not offered.
  QAction* appUpdateAction(const QString& subName) const;
  // Every such entry, in the menu's order (oldest offer first).
  QList<QAction*> appUpdateActions() const { return appUpdateActions_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // What a click on the balloon that shows does. The two update offers
  // are shown again when another balloon covered them before their time
  // was out, while they still stand.
  enum class BalloonAction { None, OpenServers, AskAboutPlainHttp, UpdateApp, SelfUpdate };
  void iconShown();
  void message(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon, int ms,
               BalloonAction onClick = BalloonAction::None, const QString& about = {});
  // The balloon that offers the program's update, or the client's own.
  void offerAppUpdate(const QString& subName);
  void offerSelfUpdate();
  // Shows the oldest covered offer that still stands, unless a balloon
  // shows.
  void showCoveredOffer();
  void addAppUpdateEntry(const QString& subName);
  void removeAppUpdateEntry(const QString& subName);
  // A press on the balloon, or on the icon: the X11 tray reports a press on
  // the icon while a balloon shows as a click on the balloon too, in the
  // same turn of the event loop, so what the press was on is settled once
  // that turn has ended.
  void pressed(bool onIcon);
  void settlePress();
  // "Restart to update" is offered while a complete build waits in the
  // staging folder of the client's own install and no sync of that folder
  // runs; the first offer of the run comes with a balloon.
  void refreshSelfUpdateOffer();
  bool ownFolderSyncing() const;
  // The balloon shown last, the program it offers to update, and its time
  // (running while it shows).
  BalloonAction showing_ = BalloonAction::None;
  QString showingAbout_;
  QTimer* balloonTime_ = nullptr;
  // Offers whose balloon another one covered, oldest first.
  struct Offer {
    BalloonAction action;
    QString about;
    bool operator==(const Offer& other) const {
      return action == other.action && about == other.about;
    }
  };
  QList<Offer> covered_;
  // The presses of this turn of the event loop, settled after it.
  bool balloonPressed_ = false;
  bool iconPressed_ = false;
  bool settling_ = false;
  void restartToUpdate(ApplyClientUpdate applyUpdate);

  MainWindow* window_ = nullptr;
  SyncScheduler* scheduler_ = nullptr;
  ApplyClientUpdate applyUpdate_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  QAction* restartAction_ = nullptr;
  QList<QAction*> appUpdateActions_;
  // The menu's separator before "Quit": the update entries stand above it.
  QAction* quitSeparator_ = nullptr;
  QString waitingSelfUpdate_;
  bool selfUpdateAnnounced_ = false;
  // The sync that ran when the offer was last looked at.
  QStringList seenRunning_;
  // The programs' builds whose waiting update was told in a balloon.
  QSet<QString> offeredAppBuilds_;
  // What waits for the icon to be shown.
  std::function<void()> afterIconShown_;
};
