#include "backup_service.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "backup_runs.h"
#include "backup_settings.h"
#include "platform/priority.h"
#include "store/text_rules.h"
#include "varn_engine.h"

namespace server {

// Shared with the workers, so that a worker never outlives what it touches.
struct BackupService::State {
  fs::path dataDir;
  std::atomic<bool> running{false};
  std::mutex mutex;  // guards lastScheduledDate and starter; idle waits on it
  mutable std::condition_variable idle;
  std::string lastScheduledDate;  // local "%Y-%m-%d" of the last scheduled start
  std::string lastSkippedDate;    // local "%Y-%m-%d" of the last day skipped
  // The last result that backup-state.json could not take; why in its error.
  std::optional<BackupState> unrecorded;
  bool stopping = false;          // no run starts any more
  std::thread worker;             // the last worker of the default starter
  ThreadStarter starter;
  std::function<std::time_t()> clock;
  std::chrono::milliseconds lockWait = kBackupLockWait;

  std::time_t now() {
    std::lock_guard<std::mutex> hold(mutex);
    return clock();
  }

  // Keeps the result that could not be written (why, when not empty), or
  // forgets the one kept once the file holds a newer result.
  void remember(const BackupState& result, const std::string& why) {
    std::lock_guard<std::mutex> hold(mutex);
    if (why.empty()) {
      unrecorded.reset();
      return;
    }
    BackupState kept = result;
    kept.error += (kept.error.empty() ? "" : "; ") + why;
    unrecorded = std::move(kept);
  }

  void finish() {
    {
      std::lock_guard<std::mutex> hold(mutex);
      running = false;
    }
    idle.notify_all();
  }
};

namespace {

std::string localText(std::time_t now, const char* format) {
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, format, &local);
  return text;
}

}  // namespace

BackupService::BackupService(fs::path dataDir, DocumentStore& docs,
                             std::chrono::milliseconds lockWait)
    : state_(std::make_shared<State>()), docs_(docs) {
  state_->dataDir = std::move(dataDir);
  state_->lockWait = lockWait;
  // The worker is kept, so that stop() can join it; a new run starts only
  // after the last one gave the running flag back, so the old thread is at
  // its end when it is joined here.
  State* state = state_.get();
  state_->starter = [state](std::function<void()> work) {
    std::lock_guard<std::mutex> hold(state->mutex);
    if (state->worker.joinable()) state->worker.join();
    try {
      state->worker = std::thread(std::move(work));
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
  state_->clock = [] { return std::time(nullptr); };
}

BackupService::~BackupService() { stop(); }

void BackupService::stop() {
  std::thread worker;
  {
    std::unique_lock<std::mutex> hold(state_->mutex);
    state_->stopping = true;
    state_->idle.wait(hold, [this] { return !state_->running.load(); });
    worker = std::move(state_->worker);
  }
  if (worker.joinable()) worker.join();
}

const fs::path& BackupService::dataDir() const { return state_->dataDir; }

DocumentStore& BackupService::documents() const { return docs_; }

bool BackupService::running() const { return state_->running.load(); }

bool BackupService::unrecordedResult(BackupState& last) const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  if (!state_->unrecorded) return false;
  last = *state_->unrecorded;
  return true;
}

void BackupService::setClock(std::function<std::time_t()> clock) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->clock = std::move(clock);
}

void BackupService::setThreadStarter(ThreadStarter starter) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->starter = std::move(starter);
}

bool BackupService::waitUntilIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(state_->mutex);
  return state_->idle.wait_for(hold, timeout, [this] { return !state_->running.load(); });
}

namespace {

// A worker's body: one run under the lock it was handed, which it gives back
// before the running flag, so that a new run always finds the lock free.
void runWorker(const std::shared_ptr<BackupService::State>& state, RunLock& lock,
               const std::string& requestedName, bool scheduled) {
  // Once the copy of the directory stands, the run and every thread it
  // starts yield to the request threads when the cores are busy; the copy
  // itself is made at normal priority, as it holds every document lock
  // while it is made. A refused change leaves the run at normal priority.
  BackupRunResult result;
  std::string err;
  BackupRunOptions options;
  options.limits = engine::servingBucketLimits();
  options.frozenCopyMade = [] { platform::lowerThreadPriority(nullptr); };
  options.lockWait = state->lockWait;
  const bool ok = runBackup(state->dataDir, lock, requestedName, result, err, options);
  lock = RunLock();
  // A run without settings records nothing, and leaves what is kept.
  if (!result.state.snapshot.empty()) state->remember(result.state, result.unrecorded);
  if (scheduled) {
    if (ok) {
      std::printf("scheduled backup %s done\n", result.snapshot.c_str());
    } else {
      std::fprintf(stderr, "scheduled backup failed: %s\n", err.c_str());
    }
    std::fflush(stdout);
  }
  // The log is then the only place that holds the result.
  if (!result.unrecorded.empty()) {
    std::fprintf(stderr, "backup %s %s; %s\n", result.snapshot.c_str(),
                 ok ? "done" : ("failed: " + err).c_str(), result.unrecorded.c_str());
  }
  state->finish();
}

}  // namespace

bool BackupService::startWorker(RunLock lock, const std::string& requestedName, bool scheduled) {
  ThreadStarter starter;
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    starter = state_->starter;
  }
  auto held = std::make_shared<RunLock>(std::move(lock));
  std::shared_ptr<State> state = state_;
  if (starter([state, held, requestedName, scheduled] {
        runWorker(state, *held, requestedName, scheduled);
      })) {
    return true;
  }
  *held = RunLock();
  state_->finish();
  return false;
}

// Takes the running flag for a new run: false when a run is under way or
// the service is stopping.
bool BackupService::claimRun() {
  std::lock_guard<std::mutex> hold(state_->mutex);
  if (state_->stopping) return false;
  bool expected = false;
  return state_->running.compare_exchange_strong(expected, true);
}

BackupService::Start BackupService::startRequested(std::string& snapshot, std::string& err) {
  BackupSettings settings;
  if (!loadBackupSettings(state_->dataDir, settings, &err)) return Start::NotConfigured;
  if (!claimRun()) {
    err = state_->running ? kBackupAlreadyRunning : "the server is stopping";
    return state_->running ? Start::AlreadyRunning : Start::Failed;
  }
  RunLock lock;
  if (!lock.acquire(state_->dataDir, err)) {
    state_->finish();
    return err == kBackupAlreadyRunning ? Start::AlreadyRunning : Start::Failed;
  }
  snapshot = newSnapshotName(state_->now());
  if (!startWorker(std::move(lock), snapshot, false)) {
    err = "could not start the backup worker";
    return Start::Failed;
  }
  return Start::Started;
}

void BackupService::tick() { tick(state_->now()); }

void BackupService::skipDay(std::time_t now, const std::string& reason) {
  const std::string today = localText(now, "%Y-%m-%d");
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    if (state_->lastSkippedDate == today) return;
    state_->lastSkippedDate = today;
  }
  const std::string text = "scheduled backup skipped: " + reason;
  std::fprintf(stderr, "%s\n", text.c_str());
  const BackupState skipped{newSnapshotName(now), false, text, isoTimeNow()};
  std::string why;
  if (!writeBackupState(state_->dataDir, skipped.snapshot, false, text)) {
    why = unrecordedText(state_->dataDir, errno);
    std::fprintf(stderr, "%s\n", why.c_str());
  }
  state_->remember(skipped, why);
}

void BackupService::tick(std::time_t now) {
  BackupSchedule schedule;
  std::string unreadable;
  if (!loadBackupSchedule(state_->dataDir, schedule, &unreadable)) {
    // Settings that are there but cannot be read hold no schedule to keep:
    // the day's backup is skipped, told once a day in the log and recorded
    // as the last result.
    if (unreadable != kBackupsNotConfigured) skipDay(now, unreadable);
    return;
  }
  if (schedule.dailyAt.empty()) return;
  if (localText(now, "%H:%M") != schedule.dailyAt) return;
  const std::string today = localText(now, "%Y-%m-%d");
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    if (state_->lastScheduledDate == today) return;
  }
  if (!claimRun()) return;
  RunLock lock;
  std::string err;
  if (!lock.acquire(state_->dataDir, err)) {
    // An offline run holds the data directory: this minute is skipped.
    state_->finish();
    return;
  }
  if (!startWorker(std::move(lock), newSnapshotName(now), true)) {
    std::fprintf(stderr, "scheduled backup failed: could not start the backup worker\n");
    return;
  }
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->lastScheduledDate = today;
}

}  // namespace server
