// The backups of a running server: at most one run at a time, started on
// request or by the daily schedule, each on a worker thread that owns its
// inputs and that the service joins: a server that stops waits for the run
// under way, so a snapshot is finished (or, when the process is killed, left
// without its manifest: never listed, its chunks reused by the next run and
// swept by pruning). One object per server, handed to the routes and to the
// 60-second timer.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "backup_runs.h"

namespace server {

namespace fs = std::filesystem;

class DocumentStore;

class BackupService {
 public:
  // Starts a thread running the work; false when it could not be started.
  using ThreadStarter = std::function<bool(std::function<void()>)>;

  // docs is the document store of the server, through which the settings
  // are changed; it must outlive the service. A run waits lockWait for the
  // document locks it needs (BackupRunOptions).
  BackupService(fs::path dataDir, DocumentStore& docs,
                std::chrono::milliseconds lockWait = kBackupLockWait);
  ~BackupService();
  BackupService(const BackupService&) = delete;
  BackupService& operator=(const BackupService&) = delete;

  const fs::path& dataDir() const;
  DocumentStore& documents() const;
  // True while a run started here is under way.
  bool running() const;
  // The last result of this server's runs (or skipped days) when
  // backup-state.json could not take it, with why in its error; false when
  // the file holds the last result.
  bool unrecordedResult(BackupState& last) const;

  enum class Start { Started, NotConfigured, AlreadyRunning, Failed };
  // Starts a run now (POST /api/backup). Started: snapshot holds the name the
  // run uses. Otherwise err holds the message (the settings message, "a
  // backup is already running" also when another process holds the data
  // directory's lock, or why the worker could not be started).
  Start startRequested(std::string& snapshot, std::string& err);

  // The body of the 60-second timer: starts the day's scheduled run when the
  // local time of now is the configured minute, no scheduled run started
  // today and no run holds the lock. Never blocks on a run.
  void tick(std::time_t now);
  void tick();

  // Waits until no run started here is under way; false at the timeout.
  bool waitUntilIdle(std::chrono::milliseconds timeout) const;

  // Starts no further run (a request is answered "the server is stopping")
  // and waits for the run under way to end. The destructor does the same.
  void stop();

  // Replaces how worker threads are started (tests make it fail or hold it).
  void setThreadStarter(ThreadStarter starter);
  // Replaces the clock of tick() and of the snapshot names (tests).
  void setClock(std::function<std::time_t()> clock);

  struct State;

 private:
  // Hands the held lock to a new worker; false (and the running flag given
  // back) when the worker could not be started.
  bool startWorker(RunLock lock, const std::string& requestedName, bool scheduled);
  bool claimRun();
  // Logs and records that today's scheduled backup is skipped for reason,
  // once a day.
  void skipDay(std::time_t now, const std::string& reason);

  std::shared_ptr<State> state_;
  DocumentStore& docs_;
};

}  // namespace server
