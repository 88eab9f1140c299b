// FUZZ_CHECK: the fuzzers' assertion. A broken property prints what was
// expected and what came, then aborts, which libFuzzer and the corpus replay
// both report as a finding (with the input that caused it).
#ifndef TOLVANE_FUZZ_CHECK_H_
#define TOLVANE_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz_support {

[[noreturn]] inline void CheckFailed(const char* file, int line, const char* what,
                                     const std::string& detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n%s\n", file, line, what, detail.c_str());
  std::abort();
}

}  // namespace fuzz_support

// `detail` is evaluated only when the check fails.
#define FUZZ_CHECK(cond, detail)                                                   \
  do {                                                                             \
    if (!(cond)) ::fuzz_support::CheckFailed(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)

#endif  // TOLVANE_FUZZ_CHECK_H_
