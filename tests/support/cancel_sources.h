// Cancel sources for tests: one made when no descriptor is free, and a
// signal handler that cancels the source it is pointed at (keeping errno),
// for the tests of waits that a signal handler's Cancel must end.
#ifndef TOLVANE_TESTS_SUPPORT_CANCEL_SOURCES_H_
#define TOLVANE_TESTS_SUPPORT_CANCEL_SOURCES_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "tolvane/cancel_source.h"

namespace testing_support {

// Makes `source` while the descriptor limit leaves none free, so that it
// gets no descriptor; the limit is back as before on return.
inline void MakeWithoutDescriptor(std::optional<tolvane::CancelSource>& source) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor, as a limit, leaves no room for another.
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest);
  // One made first: UBSan checks the dynamic type of its shared state once,
  // with a pipe of its own, which it could not open under the limit.
  { const tolvane::CancelSource warm; }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  source.emplace();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(source->Fd(), -1);
}

// The source that CancelFromHandler cancels, and whether the handler's last
// run left errno as it found it.
inline std::atomic<const tolvane::CancelSource*> source_to_cancel{nullptr};
inline std::atomic<bool> handler_kept_errno{false};

// A signal handler: cancels source_to_cancel, spoiling errno meanwhile as a
// handler's calls may, and notes whether Cancel kept it.
inline void CancelFromHandler(int) {
  const int saved = errno;
  errno = EDOM;
  if (const tolvane::CancelSource* source = source_to_cancel.load()) source->Cancel();
  handler_kept_errno = errno == EDOM;
  errno = saved;
}

}  // namespace testing_support

#endif  // TOLVANE_TESTS_SUPPORT_CANCEL_SOURCES_H_
