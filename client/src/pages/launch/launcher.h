// Running launch targets: the one way to run a target, the Launch Targets
// panel of the subscription inspector, closing a program whose update waits
// ("Update && restart") and starting it again once its sync has run.
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QString>

#include "common/client_context.h"
#include "shell/running_launches.h"

class QLabel;
class QTimer;
class QVBoxLayout;
class QWidget;

class Launcher : public QObject {
  Q_OBJECT

 public:
  // dialogParent owns the message boxes a failed start shows.
  Launcher(const ClientContext& ctx, QWidget* dialogParent, QObject* parent = nullptr);

  void launchTarget(const QJsonObject& subscription, const QJsonObject& target);
  // Fills the panel with one run button per effective target of the
  // subscription (the primary one first) and names their number in title.
  void refreshLaunchPanel(const QJsonObject& subscription, QVBoxLayout* panel, QLabel* title);

  // A sync could not swap a running program's build in: its update waits,
  // offered until "Update && restart" closes the program, the program ends
  // by itself or a sync puts the build in place. Each program's update is
  // offered on its own, however many wait.
  void onAppUpdateBlocked(const QString& subName, const QString& buildId);
  // "Update && restart" of the subscription's program: closes it when its
  // update is still offered. One program is closed at a time; a request
  // made while another closes follows it.
  void closeRunningApp(const QString& subName);
  // A sync of the subscription ended: a program closed for its update
  // starts again when that sync put a new build in place; otherwise the
  // user is told that it was not updated, and why.
  void relaunchAfterUpdate(const QString& subName);

  RunningLaunches& runningLaunches() const;
  // The store config.json is read through, the window's.
  const quillbeck::ConfigStore& configStore() const { return *ctx.config; }
  // The subscriptions whose programs' updates are offered, oldest first.
  QStringList pendingUpdates() const { return pendingAppUpdates_; }
  bool offersUpdate(const QString& subName) const { return pendingAppUpdates_.contains(subName); }
  QHash<QString, RunningLaunch> relaunchesPending() const { return pendingRelaunches; }

 signals:
  void appUpdateOffer(QString appName, QString buildId);
  // The offer of that program's update ended.
  void appUpdateCleared(QString appName);
  void notifyRelaunched(QString label);
  // A program closed for its update was not updated (and is not started
  // again): reason says why, what still holds its folder when that is it.
  void notUpdated(QString name, QString reason);
  // The panel's "Configure launch" link was followed.
  void configureLaunchRequested();
  // A status line to show, and one whose time is over (cleared only when it
  // is still the one shown).
  void statusMessage(QString text);
  void statusMessageEnded(QString text);

 private:
  void addPrimaryRunButton(const QJsonObject& subscription, const QJsonObject& target,
                           QVBoxLayout* panel);
  void addRunButton(const QJsonObject& subscription, const QJsonObject& target,
                    bool providedByChannel, QVBoxLayout* panel);
  void addLaunchSectionHeader(const QString& text, QVBoxLayout* panel);
  // The programs updates wait for: the offer of one of which nothing runs
  // any more is withdrawn.
  void checkHeldPrograms();
  void withdrawAppUpdateOffer(const QString& subName);
  // Closes the next program whose close was asked for, if any.
  void closeNextRequested();

  // How a subscription's last sync ended: "downloaded", "blocked" or
  // "failed" with the Syncer's message; none when it found nothing to do.
  struct SyncEnd {
    QString outcome;
    QString detail;
  };
  // Why a program whose install folder is dir was not updated by the sync
  // that ended so: what holds the folder when the sync was blocked, else
  // the sync's own words.
  static QString whyNotUpdated(const SyncEnd& end, const QString& dir);

  ClientContext ctx;
  QWidget* dialogParent;
  QStringList pendingAppUpdates_;
  QTimer* heldWatch_ = nullptr;
  QHash<QString, RunningLaunch> pendingRelaunches;
  // The build that was installed when a program was closed for its update:
  // the update happened once the install record names another one.
  QHash<QString, QString> buildsAtClose;
  QHash<QString, SyncEnd> syncEnds;
  // The status line shown while a program is closed for its update.
  QHash<QString, QString> closingMessages;
  // The program "Update && restart" is closing (empty: none), and those
  // asked for meanwhile, in order.
  QString closing_;
  QStringList closeRequests_;
  // Programs closed for an update while their subscription's sync was
  // already running: they wait for the sync after that one.
  QSet<QString> relaunchAfterNextSync_;
};
