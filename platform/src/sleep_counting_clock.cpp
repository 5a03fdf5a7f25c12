/*
 * Reads CLOCK_BOOTTIME, which unlike CLOCK_MONOTONIC goes on counting while the system is
 * suspended.
 */
#include "platform/sleep_counting_clock.h"

#include <time.h>

namespace platform {

SleepCountingClock::time_point SleepCountingClock::now() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace platform
