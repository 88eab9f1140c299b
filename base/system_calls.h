// The system calls under the TCP streams, the buffered reader's mapping and
// the writes of text, and the clock that their waits and deadlines read, in
// one table that every such call goes through. It holds the real calls. A
// fuzzer puts scripted ones in their place for an input (a wait that ends by
// bytes or by room, a refused connect, an EINTR, a mapping that fails, a
// clock that moves only when told) and puts the real ones back after it, so
// that a replay of its corpus takes the same course every time. Nothing may
// be in any of these calls, on any thread, while the table changes.
#ifndef TOLVANE_BASE_SYSTEM_CALLS_H_
#define TOLVANE_BASE_SYSTEM_CALLS_H_

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>

namespace tolvane::base {

struct SystemCalls {
  // The dial: the lookup and the socket.
  int (*getaddrinfo)(const char* host, const char* service, const addrinfo* hints, addrinfo** list);
  void (*freeaddrinfo)(addrinfo* list);
  int (*socket)(int domain, int type, int protocol);
  int (*connect)(int fd, const sockaddr* address, socklen_t length);
  int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* length);
  int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t length);
  // fcntl(2) for the commands that take an int or nothing.
  int (*fcntl)(int fd, int command, int argument);
  // The stream.
  ssize_t (*recv)(int fd, void* buf, size_t len, int flags);
  ssize_t (*send)(int fd, const void* buf, size_t len, int flags);
  int (*shutdown)(int fd, int how);
  int (*close)(int fd);
  // Every wait: the stream's, the dial's, a full descriptor's (WriteVector).
  int (*poll)(pollfd* fds, nfds_t count, int timeout_ms);
  // Every write of text: OutputFd::Writev.
  ssize_t (*writev)(int fd, const iovec* iov, int count);
  // The buffered reader's buffer.
  void* (*mmap)(void* address, size_t length, int protection, int flags, int fd, off_t offset);
  // mremap(2) without a new address.
  void* (*mremap)(void* old_address, size_t old_length, size_t new_length, int flags);
  int (*munmap)(void* address, size_t length);
  int (*madvise)(void* address, size_t length, int advice);
  // The steady clock of the waits and of every deadline (DeadlineAfter).
  std::chrono::steady_clock::time_point (*now)();
};

// The calls in use: the real ones unless a program has changed them. Whoever
// changes them keeps the table as it found it, to put it back.
extern SystemCalls system_calls;

}  // namespace tolvane::base

#endif  // TOLVANE_BASE_SYSTEM_CALLS_H_
