/*
 * Picks a build's shared lock by hashed id and counts its uploads under way.
 */
#include "store/build_locks.h"

#include <functional>

namespace server {

std::shared_mutex& BuildLocks::of(const std::string& id) {
  return locks_[std::hash<std::string>{}(id) % kStripes];
}

void BuildLocks::beginUpload(const std::string& id) {
  std::lock_guard<std::mutex> hold(uploadsMutex_);
  ++uploads_[id];
}

bool BuildLocks::endUpload(const std::string& id) {
  std::lock_guard<std::mutex> hold(uploadsMutex_);
  auto it = uploads_.find(id);
  if (it == uploads_.end()) return false;
  if (--it->second > 0) return false;
  // whenIdle tests only for the entry's presence, so a zero count must not stay.
  uploads_.erase(it);
  return true;
}

}  // namespace server
