// The tray icon with its menu, and every balloon of the client.
#pragma once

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
  QAction* appUpdateAction() const { return appUpdateAction_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // What a click on the balloon that shows does.
  enum class BalloonAction { None, OpenServers, AskAboutPlainHttp, UpdateApp };
  void iconShown();
  void message(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
               int ms, BalloonAction onClick = BalloonAction::None, const QString& about = {});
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
  // The balloon shown last, and the program it offers to update.
  BalloonAction showing_ = BalloonAction::None;
  QString showingAbout_;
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
  QAction* appUpdateAction_ = nullptr;
  QString waitingSelfUpdate_;
  bool selfUpdateAnnounced_ = false;
  // The sync that ran when the offer was last looked at.
  QStringList seenRunning_;
  // The programs' builds whose waiting update was told in a balloon.
  QSet<QString> offeredAppBuilds_;
  // What waits for the icon to be shown.
  std::function<void()> afterIconShown_;
};
