#include "shell/sync_scheduler.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTime>
#include <QTimer>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>

#include "common/plain_http_questions.h"
#include "quillbeck/api_client.h"
#include "quillbeck/config.h"
#include "quillbeck/install_state.h"
#include "quillbeck/plain_http_consent.h"
#include "quillbeck/reconciler.h"
#include "shell/running_launches.h"

namespace {

// QTimer holds its interval in an int of milliseconds; longer intervals are
// held at the longest it can wait.
int intervalMs(int seconds) {
  constexpr int kMaxSeconds = std::numeric_limits<int>::max() / 1000;
  return seconds > kMaxSeconds ? kMaxSeconds * 1000 : seconds * 1000;
}

QString canonical(const QString& path) {
  const QString c = QFileInfo(path).canonicalFilePath();
  return c.isEmpty() ? QDir::cleanPath(QFileInfo(path).absoluteFilePath()) : c;
}

QString initialStatus(const quillbeck::Subscription& subscription) {
  const QString& dir = subscription.dir;
  if (!dir.isEmpty()) {
    const quillbeck::InstallRecord record =
        quillbeck::InstallRecord::read(quillbeck::statePath(dir, quillbeck::kInstalledSuffix));
    if (!record.build.isEmpty()) return QStringLiteral("Installed (build %1)").arg(record.build);
  }
  return QStringLiteral("Not installed - Sync now to install");
}

}  // namespace

int defaultSyncInterval() {
  return QSettings().value(QStringLiteral("sync/default_interval_seconds"), 60).toInt();
}

int defaultSelfHeal() {
  return QSettings().value(QStringLiteral("sync/default_self_heal"), 1).toInt();
}

int subscriptionInterval(const quillbeck::Subscription& subscription) {
  const int seconds = subscription.intervalSeconds;
  return seconds >= 0 ? seconds : defaultSyncInterval();
}

SyncScheduler::SyncScheduler(QObject* parent, RunningLaunches* launches,
                             const quillbeck::ConfigStore* config)
    : QObject(parent),
      launches_(launches ? launches : &ownLaunches_),
      config_(config ? config : &ownConfig_) {
  ownInstallDir = QCoreApplication::applicationDirPath();
  reconcileTimer_ = new QTimer(this);
  connect(reconcileTimer_, &QTimer::timeout, this, [this] {
    if (reconciler_) reconciler_->start();
  });
  // A server's plain-http question, answered: after a Yes its reconcile and
  // syncs go on at once; after a No their lines say why nothing goes.
  connect(PlainHttpQuestions::instance(), &PlainHttpQuestions::answered, this,
          [this](const QString& server, bool yes) { onPlainHttpAnswer(server, yes); });
}

SyncScheduler::~SyncScheduler() {
  for (const std::unique_ptr<Lane>& lane : lanes_) {
    Lane* l = lane.get();
    QMetaObject::invokeMethod(
        l->context,
        [l] {
          delete l->syncer;
          delete l->context;
        },
        Qt::BlockingQueuedConnection);
    l->thread.quit();
  }
  for (const std::unique_ptr<Lane>& lane : lanes_) lane->thread.wait();
}

SyncScheduler::Lane* SyncScheduler::laneOf(const QString& server) {
  for (const std::unique_ptr<Lane>& lane : lanes_) {
    if (quillbeck::sameServer(lane->server, server)) return lane.get();
  }
  auto made = std::make_unique<Lane>();
  Lane* lane = made.get();
  lane->server = server;
  lane->context = new QObject;
  lane->thread.setObjectName(QStringLiteral("sync %1").arg(lanes_.size() + 1));
  lane->context->moveToThread(&lane->thread);
  lane->thread.start();
  // The Syncer's network access and files belong to the thread that makes it.
  QMetaObject::invokeMethod(
      lane->context,
      [lane, asker = PlainHttpQuestions::backgroundAsker()] {
        lane->syncer = new quillbeck::Syncer;
        lane->syncer->asker = asker;
      },
      Qt::BlockingQueuedConnection);
  quillbeck::Syncer* syncer = lane->syncer;
  connect(syncer, &quillbeck::Syncer::progress, this,
          [this, lane](const QString& message) { setStatus(lane->current, message); });
  connect(syncer, &quillbeck::Syncer::progressPercent, this,
          [this, lane](int pct) { onProgressPercent(lane, pct); });
  // The engine the sync used and the HTTP status of a failure are read on
  // the Syncer's thread as it ends, and travel with its result.
  connect(syncer, &quillbeck::Syncer::finished, syncer,
          [this, lane, syncer](bool downloaded, const QString& message) {
            const QString engine = syncer->engineUsed();
            QMetaObject::invokeMethod(this, [this, lane, downloaded, message, engine] {
              currentEngine = engine;
              onSyncerFinished(lane, downloaded, message);
            });
          });
  connect(syncer, &quillbeck::Syncer::blocked, syncer,
          [this, lane, syncer](const QString& buildId, const QString& message) {
            const QString engine = syncer->engineUsed();
            QMetaObject::invokeMethod(this, [this, lane, buildId, message, engine] {
              currentEngine = engine;
              onSyncerBlocked(lane, buildId, message);
            });
          });
  connect(syncer, &quillbeck::Syncer::failed, syncer, [this, lane, syncer](const QString& message) {
    const int status = syncer->failedHttpStatus();
    const QString engine = syncer->engineUsed();
    QMetaObject::invokeMethod(this, [this, lane, message, status, engine] {
      currentEngine = engine;
      onSyncerFailed(lane, message, status);
    });
  });
  lanes_.push_back(std::move(made));
  return lane;
}

QStringList SyncScheduler::running() const {
  QStringList names;
  for (const std::unique_ptr<Lane>& lane : lanes_) {
    if (!lane->current.isEmpty()) names.append(lane->current);
  }
  return names;
}

bool SyncScheduler::isRunning(const QString& name) const {
  if (name.isEmpty()) return false;
  for (const std::unique_ptr<Lane>& lane : lanes_) {
    if (lane->current == name) return true;
  }
  return false;
}

bool SyncScheduler::folderBusy(const QString& folder) const {
  if (folder.isEmpty()) return false;
  const QString mine = folder + QLatin1Char('/');
  for (const std::unique_ptr<Lane>& lane : lanes_) {
    if (lane->current.isEmpty() || lane->folder.isEmpty()) continue;
    const QString theirs = lane->folder + QLatin1Char('/');
    if (mine.startsWith(theirs) || theirs.startsWith(mine)) return true;
  }
  return false;
}

void SyncScheduler::enqueue(const QString& name, bool force) {
  if (name.isEmpty()) return;
  if (force) forced.insert(name);
  if (queue.contains(name) || isRunning(name)) return;
  queue.append(name);
  startNext();
}

void SyncScheduler::syncAll(bool manual) {
  const quillbeck::Config config = config_->read();
  for (const quillbeck::Subscription& subscription : config.subscriptions) {
    if (!manual && subscriptionInterval(subscription) <= 0) continue;
    const QString& name = subscription.name;
    if (name.isEmpty() || queue.contains(name) || isRunning(name)) continue;
    queue.append(name);
  }
  startNext();
}

void SyncScheduler::startNext() {
  // A sync that ends here (its token held back) tells so, and whoever
  // hears it may queue more: that start waits for this pass to end.
  if (starting_) {
    startAgain_ = true;
    return;
  }
  starting_ = true;
  do {
    startAgain_ = false;
    if (queue.isEmpty()) break;
    const quillbeck::Config config = config_->read();
    // Lanes that run or took a name in this pass. A name whose folder a
    // running sync holds keeps its place and lets the later names of its
    // server go first.
    QSet<const Lane*> passed;
    for (qsizetype i = 0; i < queue.size();) {
      const QString name = queue.at(i);
      const quillbeck::Subscription* found = config.findSubscription(name);
      if (!found) {
        queue.removeAt(i);  // removed while it waited
        continue;
      }
      const quillbeck::Subscription subscription = *found;
      Lane* lane = laneOf(subscription.server);
      const QString folder = subscription.dir.isEmpty() ? QString() : canonical(subscription.dir);
      if (passed.contains(lane) || !lane->current.isEmpty() || folderBusy(folder)) {
        ++i;
        continue;
      }
      queue.removeAt(i);
      passed.insert(lane);
      const bool force = forced.remove(name);
      // A move that waited for another program's sync: the folder is the
      // subscription's again before this sync looks at it.
      moveWaitingInstall(name);
      QString heldBack;
      if (tokenRefused(config, subscription, &heldBack)) {
        // Nothing goes to the server: the sync ends here, with the reason
        // as its status line.
        setStatus(name, QStringLiteral("'%1': nothing was sent to %2 - %3")
                            .arg(name, subscription.server, heldBack));
        emit syncEnded(name);
        startAgain_ = true;  // the lane is free again for its next name
        break;
      }
      lane->current = name;
      lane->folder = folder;
      const int selfHeal = defaultSelfHeal();
      quillbeck::Syncer* s = lane->syncer;
      QMetaObject::invokeMethod(s, [s, subscription, force, selfHeal] {
        s->defaultSelfHeal = selfHeal;
        s->start(subscription, force);
      });
      // running() names this sync from now on, before its first word arrives.
      emit statusChanged();
    }
  } while (startAgain_);
  starting_ = false;
}

bool SyncScheduler::tokenRefused(const quillbeck::Config& config,
                                 const quillbeck::Subscription& subscription, QString* why) const {
  // The token the Syncer would send, as the Syncer releases it: a server
  // nobody was asked about gets none until the person answered.
  return !quillbeck::PlainHttpConsent(config_->path())
              .release(subscription.server,
                       quillbeck::requestToken(config, subscription.server, subscription.token),
                       PlainHttpQuestions::backgroundAsker(), why);
}

void SyncScheduler::onPlainHttpAnswer(const QString& server, bool yes) {
  const quillbeck::Config config = config_->read();
  // A walk that runs now may have passed the server already.
  if (yes && reconciler_) reconciler_->startOrFollow();
  for (const quillbeck::Subscription& subscription : config.subscriptions) {
    if (!quillbeck::sameServer(subscription.server, server)) continue;
    if (yes) {
      if (subscriptionInterval(subscription) > 0) enqueue(subscription.name, false);
    } else if (!isRunning(subscription.name)) {
      setStatus(subscription.name,
                QStringLiteral("'%1': nothing is sent to %2 - you chose not to send its token "
                               "over plain http")
                    .arg(subscription.name, subscription.server));
    }
  }
}

void SyncScheduler::reload() {
  QHash<QString, QString> lines;
  QHash<QString, QTimer*> kept;
  QStringList firstSeen;
  const quillbeck::Config config = config_->read();
  for (const quillbeck::Subscription& subscription : config.subscriptions) {
    const QString& name = subscription.name;
    const auto line = statusLine.constFind(name);
    lines.insert(name, line != statusLine.constEnd() ? *line : initialStatus(subscription));
    const int seconds = subscriptionInterval(subscription);
    if (!seen_.contains(name)) {
      seen_.insert(name);
      if (reloaded_ && seconds > 0) firstSeen.append(name);
    }
    if (seconds <= 0 || kept.contains(name)) continue;
    // An unchanged interval keeps its timer: pages reload far more often
    // than a subscription is due.
    QTimer* timer = timers.take(name);
    if (timer && timer->interval() != intervalMs(seconds)) {
      // Stopped at once: its deletion waits for the event loop.
      timer->stop();
      timer->deleteLater();
      timer = nullptr;
    }
    if (!timer) {
      timer = new QTimer(this);
      timer->setInterval(intervalMs(seconds));
      connect(timer, &QTimer::timeout, this, [this, name] { enqueue(name, false); });
      timer->start();
    }
    kept.insert(name, timer);
  }
  for (QTimer* timer : std::as_const(timers)) {
    timer->stop();
    timer->deleteLater();
  }
  timers = kept;
  // A subscription that is gone is news again if it comes back.
  for (auto it = seen_.begin(); it != seen_.end();) {
    it = lines.contains(*it) ? std::next(it) : seen_.erase(it);
  }
  reloaded_ = true;
  statusLine = lines;
  armReconcile();
  emit linesReloaded();
  emit statusChanged();
  for (const QString& name : firstSeen) enqueue(name, false);
}

void SyncScheduler::setReconciler(quillbeck::Reconciler* reconciler) {
  if (reconciler == reconciler_) return;
  if (reconciler_) disconnect(reconciler_, nullptr, this, nullptr);
  reconciler_ = reconciler;
  // The reconcile runs by itself: it cannot wait for the person.
  if (reconciler_) {
    reconciler_->asker = PlainHttpQuestions::backgroundAsker();
    connect(reconciler_, &quillbeck::Reconciler::walked, this, &SyncScheduler::onReconciled);
    // A quick server's assignments need not wait for a slow one's: what
    // its answer stored is followed now (a reload queues what it added).
    connect(reconciler_, &quillbeck::Reconciler::applied, this, &SyncScheduler::reload);
  }
  armReconcile();
}

void SyncScheduler::onReconciled(const quillbeck::ReconcileWalk& walk) {
  // Only a subscription really added or retired is news for the queue.
  // The timers followed each answer that added or retired one as it was
  // stored (applied): the walk's end reloads nothing again.
  if (walk.changedSubscriptions()) syncAll(false);
  QStringList told;
  bool problemsChanged = false;
  for (const quillbeck::ReconciledServer& asked : walk.servers) {
    const QString& server = asked.server;
    if (asked.problems.isEmpty()) {
      reconcileKinds_.remove(server);
      problemsChanged = reconcileProblems_.remove(server) > 0 || problemsChanged;
      emit serverAnswered(server);
      continue;
    }
    if (asked.kinds.contains(QStringLiteral("401"))) emit serverRefusedToken(server);
    const QString text = asked.problems.join(QLatin1Char('\n'));
    // Told once for each kind of trouble: the same failure again is not
    // news, another kind is (out of reach, then its token refused).
    const auto known = reconcileKinds_.constFind(server);
    if (known == reconcileKinds_.constEnd() || *known != asked.kinds) {
      told.append(asked.problems);
    }
    reconcileKinds_.insert(server, asked.kinds);
    if (reconcileProblems_.value(server) != text) {
      reconcileProblems_.insert(server, text);
      problemsChanged = true;
    }
  }
  if (problemsChanged) emit reconcileProblemsChanged();
  emit reconciled(walk.changes, told);
}

QString SyncScheduler::reconcileProblem(const QString& server) const {
  for (auto it = reconcileProblems_.cbegin(); it != reconcileProblems_.cend(); ++it) {
    if (quillbeck::sameServer(it.key(), server)) return it.value();
  }
  return {};
}

QString SyncScheduler::reconcileRetry() const {
  return reconcileTimer_->isActive() ? QStringLiteral("on each sync interval")
                                     : QStringLiteral("when you choose Sync all now");
}

void SyncScheduler::armReconcile() {
  const int seconds = reconciler_ ? defaultSyncInterval() : 0;
  if (seconds <= 0) {
    reconcileTimer_->stop();
    return;
  }
  // Only a new interval starts the wait again: pages reload the scheduler
  // far more often than the reconcile is due.
  if (reconcileTimer_->isActive() && reconcileTimer_->interval() == intervalMs(seconds)) return;
  reconcileTimer_->start(intervalMs(seconds));
}

int SyncScheduler::reconcileIntervalSeconds() const {
  return reconcileTimer_->isActive() ? reconcileTimer_->interval() / 1000 : 0;
}

void SyncScheduler::syncAllNow() {
  // Every subscription there is goes at once: a server that is slow to tell
  // its assignments (or never does) holds back none of them.
  auto queued = std::make_shared<QSet<QString>>();
  for (const quillbeck::Subscription& subscription : config_->read().subscriptions) {
    queued->insert(subscription.name);
  }
  syncAll(true);
  if (!reconciler_) return;
  // What the walk adds goes as soon as the answer that added it is stored:
  // a walk that waits for a silent server still asks the others at once.
  // One that asks no server ends before start() returns.
  auto added = std::make_shared<QMetaObject::Connection>();
  auto once = std::make_shared<QMetaObject::Connection>();
  auto walk = std::make_shared<quint64>(0);
  const auto enqueueAdded = [this, queued] {
    for (const quillbeck::Subscription& sub : config_->read().subscriptions) {
      if (queued->contains(sub.name)) continue;
      queued->insert(sub.name);
      enqueue(sub.name, false);
    }
  };
  *added = connect(reconciler_, &quillbeck::Reconciler::applied, this, enqueueAdded);
  *once = connect(reconciler_, &quillbeck::Reconciler::walked, this,
                  [once, added, walk, enqueueAdded](const quillbeck::ReconcileWalk& ended) {
                    // Another walk's end (an earlier one, or one its slot
                    // started) is not this one's.
                    if (*walk != 0 && ended.id != *walk) return;
                    disconnect(*once);
                    disconnect(*added);
                    if (ended.changedSubscriptions()) enqueueAdded();
                  });
  *walk = reconciler_->start();
}

void SyncScheduler::setStatus(const QString& name, const QString& message) {
  if (name.isEmpty()) return;
  statusLine.insert(name,
                    QStringLiteral("%1  (%2)")
                        .arg(message, QTime::currentTime().toString(QStringLiteral("hh:mm:ss"))));
  emit statusChanged();
}

void SyncScheduler::followServerMove(const QString& name, const QString& dir,
                                     const QString& channel, const QString& from,
                                     const QString& to) {
  if (name.isEmpty() || dir.isEmpty() || quillbeck::sameServer(from, to)) return;
  const auto waiting = installMoves_.constFind(name);
  // Moved twice before its records could follow: they still name the first.
  const QString recorded = waiting != installMoves_.constEnd() ? waiting->from : from;
  installMoves_.insert(name, {dir, channel, recorded, to});
  // The running sync works in the folder: its records follow once it ended.
  if (!isRunning(name)) moveWaitingInstall(name);
}

bool SyncScheduler::moveWaitingInstall(const QString& name) {
  const auto it = installMoves_.constFind(name);
  if (it == installMoves_.constEnd()) return true;
  const InstallMove move = *it;
  bool busy = false;
  QString why;
  if (!quillbeck::moveInstallServer(move.dir, move.channel, move.from, move.to, &busy, &why)) {
    if (busy) return false;
    setStatus(name, QStringLiteral("'%1': its install could not follow %2 to %3: %4")
                        .arg(name, move.from, move.to, why));
  }
  installMoves_.remove(name);
  return true;
}

void SyncScheduler::finishCurrent(Lane* lane) {
  const QString name = lane->current;
  lane->current.clear();
  lane->folder.clear();
  moveWaitingInstall(name);
  emit syncEnded(name);
  QTimer::singleShot(0, this, &SyncScheduler::startNext);
}

void SyncScheduler::onProgressPercent(Lane* lane, int pct) {
  const QString& name = lane->current;
  if (name.isEmpty()) return;
  percent.insert(name, pct);
  emit syncProgress(name, pct);
  emit statusChanged();
}

void SyncScheduler::onSyncerFinished(Lane* lane, bool downloaded, const QString& message) {
  const QString name = lane->current;
  percent.remove(name);
  setStatus(name, message);
  if (downloaded) {
    const bool waited = blockedBuild.remove(name) > 0;
    emit notify(waited ? QStringLiteral("Quillbeck - deferred update completed")
                       : QStringLiteral("Quillbeck"),
                message, false);
    emit downloadLogged(name, QStringLiteral("downloaded"), message, QString(), currentEngine);
  }
  emit syncFinished(name, downloaded);
  emit serverReached(lane->server);
  finishCurrent(lane);
}

void SyncScheduler::onSyncerBlocked(Lane* lane, const QString& buildId, const QString& message) {
  const QString name = lane->current;
  percent.remove(name);
  setStatus(name, message);
  emit downloadLogged(name, QStringLiteral("blocked"), message, buildId, currentEngine);
  const auto known = blockedBuild.constFind(name);
  if (known == blockedBuild.constEnd() || *known != buildId) {
    blockedBuild.insert(name, buildId);
    emit notify(QStringLiteral("Quillbeck - update waiting"), message, true);
  }
  const quillbeck::Config config = config_->read();
  const quillbeck::Subscription* subscription = config.findSubscription(name);
  const QString dir = subscription ? subscription->dir : QString();
  if (!dir.isEmpty() && canonical(dir) == canonical(ownInstallDir)) {
    emit selfUpdateReady(dir, buildId);
  } else if (launches_->isRunning(name)) {
    emit appUpdateBlocked(name, buildId);
  }
  emit serverReached(lane->server);
  finishCurrent(lane);
}

void SyncScheduler::onSyncerFailed(Lane* lane, const QString& message, int httpStatus) {
  const QString name = lane->current;
  percent.remove(name);
  setStatus(name, message);
  emit downloadLogged(name, QStringLiteral("failed"), message, QString(), currentEngine);
  // A refused token is told by the server's 401 answer, not by the words of
  // the message (a build or file name may hold "401").
  if (httpStatus == 401) {
    emit serverRefusedToken(lane->server);
    const quillbeck::Config config = config_->read();
    const quillbeck::Subscription* subscription = config.findSubscription(name);
    const QString server = subscription ? subscription->server : QString();
    const quillbeck::ServerEntry* entry = config.findServer(server);
    const bool sso = entry && entry->stored.value(QStringLiteral("sso")).toBool();
    if (sso && !ssoExpiredNotified.contains(server)) {
      ssoExpiredNotified.insert(server);
      emit notify(QStringLiteral("Quillbeck - sign-in expired"),
                  QStringLiteral("Your sign-in to %1 has expired. Open Servers and sign in again.")
                      .arg(server),
                  true);
    }
  }
  finishCurrent(lane);
}
