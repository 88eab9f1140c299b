// ScopedAlarms: SIGALRM every few milliseconds for the life of the object,
// caught by a handler that only counts (with SA_RESTART), so that a test sees
// whether a wait that signals keep interrupting still ends on time.
// Header-only; one ScopedAlarms at a time in a process.
#ifndef TOLVANE_TESTS_SUPPORT_ALARMS_H_
#define TOLVANE_TESTS_SUPPORT_ALARMS_H_

#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace testing_support {

inline std::atomic<int> alarms_seen{0};
inline std::atomic<int> alarm_limit{0};

// Counts; stops the timer after `alarm_limit` signals, so that a wait that
// each signal started again would fail its test rather than hang it.
inline void CountAlarm(int) {
  if (alarms_seen.fetch_add(1, std::memory_order_relaxed) + 1 >= alarm_limit) {
    const int saved = errno;
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    errno = saved;
  }
}

class ScopedAlarms {
 public:
  // SIGALRM every `period` (ITIMER_REAL, so the process's: a thread that must
  // not take them blocks SIGALRM), at most `limit` of them.
  ScopedAlarms(std::chrono::milliseconds period, int limit) {
    alarms_seen = 0;
    alarm_limit = limit;
    struct sigaction sa {};
    sa.sa_handler = CountAlarm;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGALRM, &sa, &old_);
    itimerval every{};
    every.it_interval.tv_sec = static_cast<time_t>(period.count() / 1000);
    every.it_interval.tv_usec = static_cast<suseconds_t>(period.count() % 1000 * 1000);
    every.it_value = every.it_interval;
    ::setitimer(ITIMER_REAL, &every, nullptr);
  }
  ~ScopedAlarms() {
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    // A signal still pending is delivered on the way out of this system call,
    // to CountAlarm, before the old action comes back.
    sigset_t pending;
    ::sigpending(&pending);
    ::sigaction(SIGALRM, &old_, nullptr);
  }
  ScopedAlarms(const ScopedAlarms&) = delete;
  ScopedAlarms& operator=(const ScopedAlarms&) = delete;

  int seen() const { return alarms_seen.load(); }

 private:
  struct sigaction old_ {};
};

}  // namespace testing_support

#endif  // TOLVANE_TESTS_SUPPORT_ALARMS_H_
