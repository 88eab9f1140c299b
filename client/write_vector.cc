/*
 * Hands the caller's pieces to the shared write loop and words its outcome as no error, a stall
 * with byte counts, or the system's reason.
 */
#include "client/write_vector.h"

#include <string>

#include "base/system_error.h"
#include "base/write_all.h"

namespace tolvane {

const WritevFn& SystemWritev() {
  static const WritevFn writev = ::writev;
  return writev;
}

base::Error WriteVector(int fd, std::string_view name, iovec* iov, int count,
                        const WritevFn& writev, int* errno_out) {
  const base::WriteOutcome out = base::WriteEvery(fd, iov, count, writev);
  if (out.ok()) return {};
  // A stall has no errno behind it, so *errno_out is left as the caller set it.
  if (out.stalled) {
    return base::Error::New("write " + std::string(name) + ": wrote " + std::to_string(out.done) +
                            " bytes, expected " + std::to_string(out.total));
  }
  if (errno_out != nullptr) *errno_out = out.errnum;
  return base::Error::New("write " + std::string(name) + ": " + base::SystemReason(out.errnum));
}

}  // namespace tolvane
