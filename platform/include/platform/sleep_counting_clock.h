// A clock for waits that other machines watch.
#pragma once

#include <chrono>

namespace platform {

// A steady clock that also counts the time the machine spent asleep
// (suspended or hibernated): CLOCK_BOOTTIME on Linux, the interrupt time on
// Windows. std::chrono::steady_clock stands still while the machine sleeps,
// so a program that measures how long ago it last told others it is alive
// would take a 30-second suspend for no time at all, while everyone else saw
// it fall silent. Like steady_clock it never goes back and is not moved by
// changes to the time of day.
struct SleepCountingClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<SleepCountingClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

}  // namespace platform
