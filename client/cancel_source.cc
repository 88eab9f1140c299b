#include "tolvane/cancel_source.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>

#include "base/deadline.h"
#include "client/cancel_state.h"

namespace tolvane {
namespace {

using Clock = std::chrono::steady_clock;

// Sleeps for `d`, at most: a signal may end it sooner.
void Nap(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  const timespec span{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  ::nanosleep(&span, nullptr);
}

}  // namespace

CancelSource::State::State() {
  fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) open_errno = errno;
}

CancelSource::State::~State() {
  if (fd >= 0) ::close(fd);
}

CancelSource::CancelSource() noexcept {
  try {
    state_ = std::make_shared<State>();
  } catch (const std::bad_alloc&) {
    // Left without a state: every Dial with this source says out of memory.
  }
}

void CancelSource::Cancel() const noexcept {
  if (!state_) return;
  const int saved_errno = errno;
  state_->flag.store(true, std::memory_order_release);
  if (state_->fd >= 0) {
    const uint64_t one = 1;
    // Non-blocking; the count it adds to cannot fill up in any run.
    [[maybe_unused]] const ssize_t n = ::write(state_->fd, &one, sizeof one);
  }
  errno = saved_errno;
}

bool CancelSource::Cancelled() const noexcept { return state_ && state_->cancelled(); }

int CancelSource::Fd() const noexcept { return state_ ? state_->fd : -1; }

bool CancelSource::WaitFor(std::chrono::milliseconds timeout) const noexcept {
  if (Cancelled()) return true;
  if (timeout.count() <= 0) return false;
  const Clock::time_point end = base::DeadlineAfter(timeout);
  const bool endless = end == Clock::time_point::max();
  const int fd = Fd();
  for (;;) {
    // Each round looks at the flag first: a handler that cancelled on this
    // very thread ended the poll or the nap with EINTR.
    if (Cancelled()) return true;
    const Clock::time_point now = Clock::now();
    if (!endless && now >= end) return false;
    const Clock::duration left = end - now;
    if (fd >= 0) {
      // Rounded up, so that a wake finds the end come, not a millisecond short.
      const int wait =
          endless ? -1
                  : static_cast<int>(std::clamp<int64_t>(
                        std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0, INT_MAX));
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, wait);
      // Only Cancel writes the descriptor, and nothing reads it.
      if (n > 0) return true;
      if (n == 0 || errno == EINTR) continue;
      // poll itself failed (out of kernel memory): fall back on the flag for
      // this round rather than spin.
    }
    Nap(endless ? std::chrono::milliseconds(1)
                : std::min<Clock::duration>(left, std::chrono::milliseconds(1)));
  }
}

}  // namespace tolvane
