#include "tolvane/cancel_source.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

#include "base/deadline.h"
#include "base/system_calls.h"
#include "base/wait.h"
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
  // Only Cancel writes the descriptor, and nothing reads it: readable is
  // cancelled. A handler's Cancel on this very thread ends the poll with
  // EINTR, and the descriptor is readable when it goes on.
  if (const int fd = Fd(); fd >= 0) {
    const base::Wait waited = base::AwaitReady(fd, POLLIN, -1, end);
    if (waited != base::Wait::kFailed) return waited == base::Wait::kReady || Cancelled();
    // poll itself failed (out of kernel memory): the flag, as without one.
  }
  for (;;) {
    if (Cancelled()) return true;
    const Clock::time_point now = base::system_calls.now();
    if (end != Clock::time_point::max() && now >= end) return false;
    Nap(std::min<Clock::duration>(end - now, std::chrono::milliseconds(1)));
  }
}

}  // namespace tolvane
