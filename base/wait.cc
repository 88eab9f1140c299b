/*
 * Loops around poll, its timeout worked out afresh each pass, and looks at the cancel descriptors
 * before fd, failure and deadline.
 */
#include "base/wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "base/system_calls.h"

namespace tolvane::base {

Wait AwaitReady(int fd, short events, int cancel_fd, std::chrono::steady_clock::time_point end,
                int call_cancel_fd) {
  using Clock = std::chrono::steady_clock;
  pollfd p[3] = {{fd, events, 0}, {}, {}};
  nfds_t count = 1;
  // Absent descriptors take no slot, so index 1 can be either cancel descriptor.
  if (cancel_fd >= 0) p[count++] = {cancel_fd, POLLIN, 0};
  if (call_cancel_fd >= 0) p[count++] = {call_cancel_fd, POLLIN, 0};
  for (;;) {
    int wait = -1;
    if (end != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - system_calls.now());
      // A past deadline gives 0, still one look without blocking; one beyond INT_MAX ms (about
      // 24.8 days) takes several polls.
      wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    }
    const int n = system_calls.poll(p, count, wait);
    if (n > 0) {
      for (nfds_t i = 1; i < count; ++i) {
        if (p[i].revents != 0) return Wait::kCancelled;
      }
      return Wait::kReady;
    }
    if (n < 0 && errno != EINTR) return Wait::kFailed;
    // Only poll's 0 or EINTR gets here.
    if (end != Clock::time_point::max() && system_calls.now() >= end) return Wait::kTimedOut;
  }
}

}  // namespace tolvane::base
