// The table of the real system calls (system_calls.h).
#include "base/system_calls.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tolvane::base {
namespace {

// The two calls whose C declarations take more arguments than the table's.
int Fcntl(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }

void* Mremap(void* old_address, size_t old_length, size_t new_length, int flags) {
  return ::mremap(old_address, old_length, new_length, flags);
}

}  // namespace

// Constant, so that it holds the calls before any code runs.
constinit SystemCalls system_calls = {
    .getaddrinfo = ::getaddrinfo,
    .freeaddrinfo = ::freeaddrinfo,
    .socket = ::socket,
    .connect = ::connect,
    .getsockopt = ::getsockopt,
    .setsockopt = ::setsockopt,
    .fcntl = Fcntl,
    .recv = ::recv,
    .send = ::send,
    .shutdown = ::shutdown,
    .close = ::close,
    .poll = ::poll,
    .writev = ::writev,
    .mmap = ::mmap,
    .mremap = Mremap,
    .munmap = ::munmap,
    .madvise = ::madvise,
    .now = std::chrono::steady_clock::now,
};

}  // namespace tolvane::base
