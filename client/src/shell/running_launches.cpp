/*
 * Keeps the latest launch of each subscription, and a replaced process for as long as it runs.
 */
#include "shell/running_launches.h"

void RunningLaunches::add(const QString& subscription, const RunningLaunch& launch) {
  // Replaced processes that ended are let go here, on the next add for any subscription.
  std::erase_if(replaced_, [](const auto& process) { return !process->isRunning(); });
  const auto earlier = launches_.constFind(subscription);
  if (earlier != launches_.constEnd() && earlier->process && earlier->process->isRunning()) {
    replaced_.push_back(earlier->process);
  }
  launches_.insert(subscription, launch);
}

bool RunningLaunches::isRunning(const QString& subscription) const {
  const auto it = launches_.constFind(subscription);
  return it != launches_.constEnd() && it->isRunning();
}
