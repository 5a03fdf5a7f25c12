#include "shell/running_launches.h"

#include "platform/process.h"

bool isProcessRunning(qint64 processId) {
  if (processId <= 0) return false;
  return platform::waitForProcess(static_cast<long>(processId), 0) ==
         platform::WaitResult::TimedOut;
}

bool RunningLaunches::isRunning(const QString& subscription) const {
  const auto it = launches_.constFind(subscription);
  return it != launches_.constEnd() && isProcessRunning(it->processId);
}
