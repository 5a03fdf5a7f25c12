// Programs that the user started from launch targets, keyed by subscription
// name. The scheduler asks it whether a blocked build waits for one of them.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

struct RunningLaunch {
  qint64 processId = 0;
  QString program;
  QStringList arguments;
  QString workingDir;
  QString label;
};

// Whether the process with that id still runs (false for ids of 0 or below).
bool isProcessRunning(qint64 processId);

class RunningLaunches {
 public:
  void add(const QString& subscription, const RunningLaunch& launch) {
    launches_.insert(subscription, launch);
  }
  void remove(const QString& subscription) { launches_.remove(subscription); }
  bool contains(const QString& subscription) const { return launches_.contains(subscription); }
  RunningLaunch value(const QString& subscription) const { return launches_.value(subscription); }
  // An entry exists for the subscription and its process still runs.
  bool isRunning(const QString& subscription) const;

 private:
  QHash<QString, RunningLaunch> launches_;
};
