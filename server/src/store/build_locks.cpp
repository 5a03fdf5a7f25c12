#include "store/build_locks.h"

#include <functional>

namespace server {

std::shared_mutex& BuildLocks::of(const std::string& id) {
  return locks_[std::hash<std::string>{}(id) % kStripes];
}

}  // namespace server
