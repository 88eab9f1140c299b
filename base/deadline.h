// Deadlines on the steady clock (as system_calls reads it): the point a time-out from now ends at,
// without the overflow that adding a bound too long for the clock would make
// (it would wrap into the past and end every wait at once).
#ifndef TOLVANE_BASE_DEADLINE_H_
#define TOLVANE_BASE_DEADLINE_H_

#include <chrono>

#include "base/system_calls.h"

namespace tolvane::base {

// The deadline `timeout` from now, or time_point::max() (none) if it lies
// beyond what the clock can hold.
inline std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = system_calls.now();
  if (timeout >=
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + timeout;
}

}  // namespace tolvane::base

#endif  // TOLVANE_BASE_DEADLINE_H_
