// A cancel source as something to wait on: WaitFor woken by a Cancel from
// another thread or from a signal handler, on the waiting thread or another,
// with the source's descriptor and without one (its flag then); its ends
// when nothing cancels; and Fd, readable once cancelled and not before.
// The dials and calls that a source cancels are conn_bounds_test's.
#include "tolvane/cancel_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/alarms.h"
#include "tests/support/cancel_sources.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

using testing_support::CancelFromHandler;
using testing_support::handler_kept_errno;
using testing_support::MakeWithoutDescriptor;
using testing_support::source_to_cancel;

// A source with its descriptor, or one without.
void Make(bool descriptor, std::optional<CancelSource>& source) {
  if (descriptor) {
    source.emplace();
    ASSERT_GE(source->Fd(), 0);
  } else {
    MakeWithoutDescriptor(source);
  }
}

// Whether `fd` polls readable now.
bool ReadableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 1 && (p.revents & POLLIN) != 0;
}

// CancelFromHandler for SIGUSR1, for the life of the object, cancelling
// `source`.
class HandlerCancels {
 public:
  explicit HandlerCancels(const CancelSource& source) {
    struct sigaction sa {};
    sa.sa_handler = CancelFromHandler;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGUSR1, &sa, &old_);
    handler_kept_errno = false;
    source_to_cancel = &source;
  }
  ~HandlerCancels() {
    source_to_cancel = nullptr;
    ::sigaction(SIGUSR1, &old_, nullptr);
  }
  HandlerCancels(const HandlerCancels&) = delete;
  HandlerCancels& operator=(const HandlerCancels&) = delete;

 private:
  struct sigaction old_ {};
};

// ---- WaitFor

// Three threads wait on one source, the test's own thread among them, for
// far longer than the test takes; a fourth cancels it 30 ms on: by Cancel,
// by a signal whose handler cancels on the test's thread (its wait is the
// one that the signal interrupts), or by one that the canceller raises on
// itself. Every wait returns true soon, with the descriptor and by the flag
// without one. A timeout too long for the clock waits as long as it takes.
TEST(CancelSourceWaitTest, ACancelFromAThreadOrAHandlerEndsEveryWait) {
  enum class How { kCancel, kSignalTheWaiter, kSignalItself };
  struct Case {
    const char* name;
    How how;
    milliseconds timeout;
  } cases[] = {
      {"Cancel from another thread", How::kCancel, 20s},
      {"Cancel, a timeout too long for the clock", How::kCancel, milliseconds::max()},
      {"a handler on the waiting thread", How::kSignalTheWaiter, 20s},
      {"a handler on the cancelling thread", How::kSignalItself, 20s},
  };
  for (const bool descriptor : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (descriptor ? "" : ", without a descriptor"));
      std::optional<CancelSource> made;
      ASSERT_NO_FATAL_FAILURE(Make(descriptor, made));
      const CancelSource& source = *made;
      HandlerCancels handler(source);
      const pthread_t waiter = ::pthread_self();

      const Clock::time_point start = Clock::now();
      std::vector<std::future<bool>> others;
      for (int i = 0; i < 2; ++i) {
        others.push_back(std::async(std::launch::async, [&source, &c] {
          // Only the test's thread takes the signal sent to it by name.
          sigset_t usr1;
          sigemptyset(&usr1);
          sigaddset(&usr1, SIGUSR1);
          ::pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
          return source.WaitFor(c.timeout);
        }));
      }
      std::thread canceller([&source, &c, waiter] {
        std::this_thread::sleep_for(30ms);
        switch (c.how) {
          case How::kCancel:
            source.Cancel();
            break;
          case How::kSignalTheWaiter:
            ::pthread_kill(waiter, SIGUSR1);
            break;
          case How::kSignalItself:
            ::raise(SIGUSR1);
            break;
        }
      });
      const bool woke = source.WaitFor(c.timeout);
      canceller.join();
      EXPECT_TRUE(woke);
      for (auto& other : others) {
        // Should the cancel be missed, the wait lasts its whole timeout:
        // then the cancel that follows ends it, and the test fails.
        if (other.wait_for(5s) != std::future_status::ready) source.Cancel();
        EXPECT_TRUE(other.get());
      }
      EXPECT_LT(Clock::now() - start, 5s);
      EXPECT_TRUE(source.Cancelled());
      if (c.how != How::kCancel) {
        EXPECT_TRUE(handler_kept_errno.load());
      }
    }
  }
}

// With nothing to cancel it, a wait ends false: after its timeout however
// often signals interrupt it (it goes on after each, for what is left), and
// at once for a timeout of 0 or less.
TEST(CancelSourceWaitTest, EndsFalseWhenNothingCancels) {
  for (const bool descriptor : {true, false}) {
    SCOPED_TRACE(descriptor ? "with a descriptor" : "without a descriptor");
    std::optional<CancelSource> made;
    ASSERT_NO_FATAL_FAILURE(Make(descriptor, made));
    const CancelSource& source = *made;

    EXPECT_FALSE(source.WaitFor(20ms));
    int alarms = 0;
    {
      testing_support::ScopedAlarms every(5ms, 100);
      EXPECT_FALSE(source.WaitFor(60ms));
      alarms = every.seen();
    }
    EXPECT_GE(alarms, 2) << "the wait ended at the first signal";
    const milliseconds none[] = {0ms, -1ms, milliseconds::min()};
    for (const milliseconds timeout : none) {
      SCOPED_TRACE(timeout.count());
      EXPECT_FALSE(source.WaitFor(timeout));
    }
    EXPECT_FALSE(source.Cancelled());
  }
}

// Cancelled before the wait, by this source or a copy: true at once, for any
// timeout, and as often as asked; a copy's waits are the same.
TEST(CancelSourceWaitTest, TrueAtOnceWhenCancelledBefore) {
  for (const bool descriptor : {true, false}) {
    SCOPED_TRACE(descriptor ? "with a descriptor" : "without a descriptor");
    std::optional<CancelSource> made;
    ASSERT_NO_FATAL_FAILURE(Make(descriptor, made));
    const CancelSource copy = *made;
    copy.Cancel();
    const Clock::time_point start = Clock::now();
    const CancelSource* sources[] = {&*made, &copy};
    const milliseconds timeouts[] = {milliseconds::min(), -1ms, 0ms, 1ms, 20s, milliseconds::max()};
    for (const CancelSource* source : sources) {
      for (const milliseconds timeout : timeouts) {
        SCOPED_TRACE(timeout.count());
        EXPECT_TRUE(source->WaitFor(timeout));
      }
    }
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

// ---- Fd

// The descriptor polls readable once the source is cancelled, not before,
// and stays so: neither a poll nor a wait takes the cancel from it. A copy
// has the same one.
TEST(CancelSourceWaitTest, FdIsReadableOnceCancelled) {
  const CancelSource source;
  const CancelSource copy = source;
  const int fd = source.Fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(copy.Fd(), fd);
  EXPECT_FALSE(ReadableNow(fd));
  EXPECT_FALSE(source.WaitFor(1ms));
  EXPECT_FALSE(ReadableNow(fd));

  copy.Cancel();
  EXPECT_TRUE(ReadableNow(fd));
  EXPECT_TRUE(source.WaitFor(0ms));
  EXPECT_TRUE(copy.WaitFor(1s));
  EXPECT_TRUE(ReadableNow(fd));
  EXPECT_TRUE(ReadableNow(fd));
}

}  // namespace
}  // namespace tolvane
