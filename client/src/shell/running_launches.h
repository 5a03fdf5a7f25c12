// Programs that the user started from launch targets, keyed by subscription
// name: at most one per subscription, the one started last. Each is held by
// its process descriptor, so an entry whose program ended never points at a
// process that later got the same id. The scheduler asks it whether a
// blocked build waits for one of them; "Update && restart" takes entries out.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

#include "platform/process_handle.h"

struct RunningLaunch {
  std::shared_ptr<platform::ProcessHandle> process;  // null: nothing started
  QString program;
  QStringList arguments;
  QString workingDir;
  QString label;

  qint64 processId() const { return process ? process->processId() : 0; }
  // The program runs, or something it started in its session still does
  // (the program a launcher script ran, for one).
  bool isRunning() const { return process && process->sessionRunning(); }
};

class RunningLaunches {
 public:
  // Replaces the subscription's earlier entry.
  void add(const QString& subscription, const RunningLaunch& launch);
  void remove(const QString& subscription) { launches_.remove(subscription); }
  bool contains(const QString& subscription) const { return launches_.contains(subscription); }
  RunningLaunch value(const QString& subscription) const { return launches_.value(subscription); }
  // An entry exists for the subscription and its program (or anything of
  // its session) still runs.
  bool isRunning(const QString& subscription) const;

 private:
  QHash<QString, RunningLaunch> launches_;
  // Replaced programs that still ran: kept until they end, so that their
  // exit is collected and no finished process lingers.
  std::vector<std::shared_ptr<platform::ProcessHandle>> replaced_;
};
