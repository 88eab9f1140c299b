/*
 * Keeps SIGPIPE blocked in the calling thread during a guard's life and drains a new one before
 * unblocking, unless a successful process-wide hold has made guards idle.
 */
#include "base/sigpipe.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace tolvane::base {
namespace {

sigset_t PipeSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

std::atomic<bool> held_for_good{false};

}  // namespace

void HoldWriteSignals() {
  sigset_t set = PipeSet();
  sigaddset(&set, SIGXFSZ);
  // Threads created later inherit this mask, but those already running do not, so the call must
  // come first.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0) held_for_good.store(true);
}

SigpipeHeld::SigpipeHeld() {
  if (held_for_good.load(std::memory_order_relaxed)) {
    idle_ = true;
    return;
  }
  const sigset_t pipe = PipeSet();
  if (pthread_sigmask(SIG_BLOCK, &pipe, &old_mask_) == 0) {
    was_blocked_ = sigismember(&old_mask_, SIGPIPE) == 1;
  } else {
    sigemptyset(&old_mask_);
    was_blocked_ = true;  // nothing to restore
  }
  sigset_t pending;
  was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

SigpipeHeld::~SigpipeHeld() {
  if (idle_) return;
  const sigset_t pipe = PipeSet();
  // SIGPIPE does not queue: an earlier pending one absorbs any new one, so it stays.
  if (!was_pending_) {
    const timespec zero{0, 0};
    // Drained before the mask is restored, since unblocking would deliver it; the zero timeout
    // avoids waiting.
    while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
    }
  }
  if (!was_blocked_) pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

void EndBySigpipe() {
  // Set before unblocking, which delivers a pending SIGPIPE at once.
  signal(SIGPIPE, SIG_DFL);
  const sigset_t pipe = PipeSet();
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  raise(SIGPIPE);
  _exit(128 + SIGPIPE);  // not reached: the default action ends the process
}

}  // namespace tolvane::base
