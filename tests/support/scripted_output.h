// ScriptedOutput: a base::OutputFd for tests that keeps what it is given,
// write by write, and follows a script of steps: each write takes at most so
// many bytes, or fails with an errno. Once the script is used up, every write
// takes all it is offered. Nothing reaches a descriptor. Header-only.
//
//   testing_support::ScriptedOutput w;
//   w.script = {{3}, {0, EINTR}, {0, ENOSPC}};   // 3 bytes, interrupted, disk full
//   tolvane::BoundedOutput out(16, w, "out");
//   ... EXPECT_EQ(w.taken, "abc"); EXPECT_EQ(w.offered, ...);
#ifndef TOLVANE_TESTS_SUPPORT_SCRIPTED_OUTPUT_H_
#define TOLVANE_TESTS_SUPPORT_SCRIPTED_OUTPUT_H_

#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/write_all.h"

namespace testing_support {

// What one write does: take up to `take` bytes (0: a write that takes
// nothing and reports nothing), or fail with `err`.
struct WriteStep {
  size_t take = SIZE_MAX;
  int err = 0;
};

class ScriptedOutput : public tolvane::base::OutputFd {
 public:
  ScriptedOutput() : OutputFd(-1) {}

  ssize_t Writev(const iovec* iov, int count) override {
    size_t total = 0;
    pieces.emplace_back();
    for (int i = 0; i < count; ++i) {
      total += iov[i].iov_len;
      pieces.back().push_back(iov[i].iov_base);
    }
    offered.push_back(total);
    WriteStep step;
    if (!script.empty()) {
      step = script.front();
      script.pop_front();
    }
    if (step.err != 0) {
      errno = step.err;
      return -1;
    }
    size_t left = std::min(step.take, total);
    const size_t took = left;
    for (int i = 0; i < count && left > 0; ++i) {
      const size_t k = std::min(left, iov[i].iov_len);
      taken.append(static_cast<const char*>(iov[i].iov_base), k);
      left -= k;
    }
    return static_cast<ssize_t>(took);
  }

  std::deque<WriteStep> script;
  std::string taken;                             // every byte taken, in order
  std::vector<size_t> offered;                   // bytes offered per write
  std::vector<std::vector<const void*>> pieces;  // the pieces' addresses per write
};

}  // namespace testing_support

#endif  // TOLVANE_TESTS_SUPPORT_SCRIPTED_OUTPUT_H_
