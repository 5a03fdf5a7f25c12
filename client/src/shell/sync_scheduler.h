// The desktop client's one service for syncing subscriptions: a first-in,
// first-out queue of subscription names, a repeating timer per automatically
// synced subscription, and a status line and download percentage per
// subscription.
//
// The queue is worked off in lanes, one per server: each lane runs one sync
// at a time through a client core Syncer of its own, so that a server that
// is slow or silent holds back only its own subscriptions, never another
// server's. A lane's Syncer lives on a thread of its own, so that downloads,
// file writes and swaps never hold up the window; the scheduler starts it by
// a queued call and receives its signals queued, so that all of the
// scheduler's state is touched on the GUI thread only.
//
// What holds: a subscription is synced by one lane at a time (startNext
// never takes a name that runs); a lane runs one sync at a time (its
// `current` is set until finishCurrent, which defers the next start through
// the event loop); and no two syncs work in the same folder or in folders
// inside one another (a name whose folder a running sync holds waits until
// that sync ended).
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>
#include <memory>
#include <vector>

#include "quillbeck/config_store.h"
#include "quillbeck/syncer.h"
#include "shell/running_launches.h"

class QTimer;
namespace quillbeck {
class Reconciler;
struct ReconcileWalk;
}  // namespace quillbeck

// "interval_seconds" when it is 0 or more, else defaultSyncInterval().
int subscriptionInterval(const quillbeck::Subscription& subscription);
// Desktop setting "sync/default_interval_seconds", default 60.
int defaultSyncInterval();
// Desktop setting "sync/default_self_heal", default 1.
int defaultSelfHeal();

class SyncScheduler : public QObject {
  Q_OBJECT

 public:
  // launches: the registry of programs started from launch targets; null
  // gives the scheduler a registry of its own. config: the store config.json
  // is read through; null gives the scheduler one of its own.
  explicit SyncScheduler(QObject* parent = nullptr, RunningLaunches* launches = nullptr,
                         const quillbeck::ConfigStore* config = nullptr);
  ~SyncScheduler() override;

  void enqueue(const QString& name, bool force);
  void syncAll(bool manual);
  // Starts the oldest waiting name of every idle lane whose folder is free;
  // harmless to call at any time.
  void startNext();
  // Reads config.json again. A subscription whose interval is unchanged
  // keeps its timer (its wait is not started again); a subscription seen
  // for the first time since the first reload (another program added it)
  // is queued at once when it syncs by itself. Also (re)arms the reconcile
  // that follows the default sync interval.
  void reload();

  // The subscription followed its server from one address to another in
  // config.json: its install's records move with it (moveInstallServer),
  // now, or, while a sync holds the folder, right before the
  // subscription's next sync starts, so that the folder stays its own.
  void followServerMove(const QString& name, const QString& dir, const QString& channel,
                        const QString& from, const QString& to);

  // The reconciler that brings the server-assigned subscriptions into line:
  // with one, reload() arms a reconcile every default sync interval (none
  // when that is 0, on demand only), and syncAllNow reconciles first. Each
  // server's answer that added or retired a subscription reloads as soon
  // as it is stored (what it added is queued at once), however long the
  // walk still waits for other servers; each walk that added or retired a
  // subscription syncs all once it ended; each walk's result comes out as
  // reconciled.
  void setReconciler(quillbeck::Reconciler* reconciler);
  // Why the last walk could not follow the server's assignments (its lines
  // joined by line breaks); empty when it could, or it was not asked yet.
  QString reconcileProblem(const QString& server) const;
  // When a server whose assignments could not be followed is asked again,
  // as the end of a sentence: "on each sync interval", or, with no
  // interval (on demand only), "when you choose Sync all now".
  QString reconcileRetry() const;
  // "Sync all now": every subscription is queued (syncAll(true)) and the
  // subscriptions the servers assign are brought into line; those a
  // server's answer added are queued as soon as it is stored.
  void syncAllNow();
  // The reconcile's interval in seconds; 0 when none is armed.
  int reconcileIntervalSeconds() const;

  // For the pages: the last status line per subscription, and the download
  // percentage of the running sync. statusChanged follows every change of
  // either; linesReloaded comes first when reload read config.json again
  // (the set of subscriptions may differ), so that a page redraws its list
  // only then and otherwise redraws just the lines.
  QString status(const QString& name) const { return statusLine.value(name); }
  const QHash<QString, QString>& statusLines() const { return statusLine; }
  int percentOf(const QString& name) const { return percent.value(name, -1); }
  // The subscriptions whose syncs run now (one per busy lane), oldest
  // lane first.
  QStringList running() const;
  bool isRunning(const QString& name) const;
  QStringList waiting() const { return queue; }
  int timerCount() const { return static_cast<int>(timers.size()); }
  RunningLaunches* runningLaunches() const { return launches_; }
  // The folder whose staged builds are the client's own update.
  QString ownInstallDir;

 signals:
  void statusChanged();
  void linesReloaded();
  void notify(QString title, QString message, bool warning);
  void selfUpdateReady(QString installDir, QString buildId);
  void appUpdateBlocked(QString subName, QString buildId);
  void syncFinished(QString subName, bool downloaded);
  // Every sync's end, after its finished, blocked or failed handling.
  void syncEnded(QString subName);
  // One outcome for the download history: build is the build that waits
  // for a blocked one (empty otherwise), engine the engine the sync used
  // ("wendle" or "varn"; empty when it failed before the server named it).
  void downloadLogged(QString sub, QString outcome, QString detail, QString build, QString engine);
  void syncProgress(QString sub, int pct);
  // A walk of the reconciler ended: changes are the subscriptions it added
  // or retired, told the lines of the servers whose trouble is new (a
  // server that keeps failing the same way is told once, until a walk gets
  // through to it again or its trouble changes kind).
  void reconciled(QStringList changes, QStringList told);
  // reconcileProblem changed for some server.
  void reconcileProblemsChanged();
  // A walk of the reconciler got its answer from the server (as config.json
  // writes it), without trouble: the server is reached and takes its token.
  void serverAnswered(QString server);
  // A sync of one of the server's subscriptions got its build or found it
  // current: the server is reached (its public channels may need no token).
  void serverReached(QString server);
  // The server answered a walk or a sync with 401: it refused the token
  // that went with it.
  void serverRefusedToken(QString server);

 private:
  void onReconciled(const quillbeck::ReconcileWalk& walk);
  void setStatus(const QString& name, const QString& message);
  // Whether the sync would send a token that the plain-http record holds
  // back (the person refused to send it to its server over plain http, or
  // the record cannot be read); why says which.
  bool tokenRefused(const quillbeck::Config& config, const quillbeck::Subscription& subscription,
                    QString* why) const;
  // One server's syncs: one at a time, on a thread and a Syncer of the
  // lane's own.
  struct Lane {
    QString server;  // as the first subscription that made it names it
    QThread thread;
    QObject* context = nullptr;           // lives on thread
    quillbeck::Syncer* syncer = nullptr;  // lives on thread, made and deleted there
    QString current;                      // the subscription whose sync runs; empty when idle
    QString folder;                       // its folder (canonical) while it runs
  };
  Lane* laneOf(const QString& server);
  // Whether a running sync works in the folder, inside it or around it.
  bool folderBusy(const QString& folder) const;
  void finishCurrent(Lane* lane);
  // Moves the subscription's install records that wait for it; false while
  // a sync holds its folder (they wait on).
  bool moveWaitingInstall(const QString& name);
  void armReconcile();
  void onPlainHttpAnswer(const QString& server, bool yes);
  void onProgressPercent(Lane* lane, int pct);
  void onSyncerFinished(Lane* lane, bool downloaded, const QString& message);
  void onSyncerBlocked(Lane* lane, const QString& buildId, const QString& message);
  void onSyncerFailed(Lane* lane, const QString& message, int httpStatus);

  // In the order they were made; a lane lives as long as the scheduler.
  std::vector<std::unique_ptr<Lane>> lanes_;
  // The repeating timer of each automatically synced subscription, by name.
  QHash<QString, QTimer*> timers;
  // The subscriptions reload has seen; empty until its first run.
  QSet<QString> seen_;
  bool reloaded_ = false;
  quillbeck::Reconciler* reconciler_ = nullptr;
  QTimer* reconcileTimer_ = nullptr;
  // By server as config.json writes it: why its last walk fell short, and
  // the kinds of that trouble as last told.
  QHash<QString, QString> reconcileProblems_;
  QHash<QString, QStringList> reconcileKinds_;
  QStringList queue;
  QSet<QString> ssoExpiredNotified;
  QHash<QString, QString> statusLine;
  QHash<QString, int> percent;
  QSet<QString> forced;
  QHash<QString, QString> blockedBuild;
  // Install records that wait to follow their server's new address.
  struct InstallMove {
    QString dir;
    QString channel;
    QString from;
    QString to;
  };
  QHash<QString, InstallMove> installMoves_;
  // The engine of the sync whose result is being handled.
  QString currentEngine;
  // startNext runs; asked again meanwhile (a start that ended at once).
  bool starting_ = false;
  bool startAgain_ = false;
  RunningLaunches ownLaunches_;
  RunningLaunches* launches_;
  quillbeck::ConfigStore ownConfig_;
  const quillbeck::ConfigStore* config_;
};
