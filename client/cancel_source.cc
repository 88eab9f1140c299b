#include "tolvane/cancel_source.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "client/cancel_state.h"

namespace tolvane {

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

}  // namespace tolvane
