// FakeSystem: scripted system calls for the fuzzers that run the TCP layer,
// the connection over it and the tool, put in base::system_calls while it
// lives. Nothing real is touched but the descriptors the program under test
// made itself (a cancel source's eventfd, polled for real without waiting).
// Sockets are numbers of its own (1000 and up, or 0-2 when standard input,
// output or error is to be closed), standard output and error are strings,
// the clock moves only when a wait says so, and each call's outcome is the
// next byte of the fates: 0, also once they are used up, is the plain outcome
// (ready, all taken, connected), so every loop of the code ends. Each call is
// logged, so that a fuzzer can hold what a call returned against what the
// system said. One thread; one at a time.
#ifndef TOLVANE_FUZZ_FAKE_SYSTEM_H_
#define TOLVANE_FUZZ_FAKE_SYSTEM_H_

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/system_calls.h"

namespace fuzz_support {

class FakeSystem {
 public:
  using Clock = std::chrono::steady_clock;

  // What a call was, and what it returned.
  enum class Call {
    kGetaddrinfo,
    kFreeaddrinfo,
    kSocket,
    kConnect,
    kGetsockopt,
    kSetsockopt,
    kFcntl,
    kRecv,
    kSend,
    kShutdown,
    kClose,
    kPoll,
    kWritev,
    kMmap,
    kMremap,
  };
  struct Event {
    Event(Call c, int f = -1) : call(c), fd(f) {}
    Call call;
    int fd;
    long result = 0;  // the call's return value (bytes, a descriptor, 0 or -1)
    int err = 0;      // errno beside -1
    int arg = 0;      // flags (recv, send, socket's type), the command (fcntl), the timeout (poll)
    size_t len = 0;   // bytes asked for
    short revents = 0;          // poll: what the socket reported
    bool cancel_ready = false;  // poll: the other descriptor was readable
    Clock::time_point at;       // the clock once the call returned
  };

  // The clock starts at kStart.
  static constexpr Clock::time_point kStart = Clock::time_point(std::chrono::hours(1000));

  // `fates` is viewed, not copied.
  explicit FakeSystem(std::string_view fates);
  ~FakeSystem();
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;

  // ---- set up by the fuzzer

  // Standard input, output and error closed: the first sockets may get 0-2.
  bool stdio_closed = false;
  // The bytes the peer of every socket sends, handed out by recv in the
  // pieces the fates choose; once they are all out, `peer_ended` makes recv
  // report the end, else a read waits.
  std::string inbound;
  bool peer_ended = false;
  // Called when a wait's fate is the cancel: it is to make the cancel
  // descriptor readable.
  std::function<void()> raise_cancel;
  // When set, a host given to getaddrinfo must be one of these.
  std::vector<std::string> hosts;

  // ---- what happened

  const std::vector<Event>& log() const { return log_; }
  // What the sockets' sends took, in order.
  const std::string& outbound() const { return outbound_; }
  const std::string& out() const { return stdout_; }
  const std::string& err() const { return stderr_; }
  // The sockets made and not closed.
  size_t open_sockets() const;
  bool is_open_socket(int fd) const;
  bool nonblocking(int fd) const;
  bool nodelay(int fd) const;
  // Mappings made to fail.
  size_t failed_mappings() const { return failed_mappings_; }
  Clock::time_point now() const { return now_; }
  // The fates used so far.
  size_t fates_used() const { return used_; }

  // Makes the clock move.
  void Advance(std::chrono::milliseconds by) { now_ += by; }

 private:
  struct Socket {
    bool nonblocking = false;
    bool connected = false;
    bool connecting = false;  // a connect under way: poll, then SO_ERROR
    bool shut = false;
    bool nodelay = false;
  };

  uint8_t Fate();
  void Note(Event e);
  Socket* Find(int fd);
  int NewFd(bool low);

  // The calls, as base::system_calls has them.
  int Getaddrinfo(const char* host, const char* service, const addrinfo* hints, addrinfo** list);
  void Freeaddrinfo(addrinfo* list);
  int SocketCall(int domain, int type, int protocol);
  int Connect(int fd, const sockaddr* address, socklen_t length);
  int Getsockopt(int fd, int level, int name, void* value, socklen_t* length);
  int Setsockopt(int fd, int level, int name, const void* value, socklen_t length);
  int Fcntl(int fd, int command, int argument);
  ssize_t Recv(int fd, void* buf, size_t len, int flags);
  ssize_t Send(int fd, const void* buf, size_t len, int flags);
  int Shutdown(int fd, int how);
  int Close(int fd);
  int Poll(pollfd* fds, nfds_t count, int timeout_ms);
  ssize_t Writev(int fd, const iovec* iov, int count);
  void* Mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset);
  void* Mremap(void* old_address, size_t old_length, size_t new_length, int flags);
  // Whether the input fails this mmap or mremap of `length` bytes (ENOMEM);
  // noted either way.
  bool MappingFails(Call call, size_t length);

  friend struct Trampolines;

  tolvane::base::SystemCalls saved_{};  // the table it replaced
  std::string_view fates_;
  size_t used_ = 0;
  Clock::time_point now_ = kStart;
  std::map<int, Socket> sockets_;
  int next_fd_ = 1000;
  bool low_taken_[3] = {false, false, false};
  std::vector<Event> log_;
  std::string outbound_;
  std::string stdout_;
  std::string stderr_;
  std::vector<addrinfo*> lists_;  // handed out by getaddrinfo, not yet freed
  size_t failed_mappings_ = 0;
  int stuck_ = 0;  // blocking reads that found nothing
};

}  // namespace fuzz_support

#endif  // TOLVANE_FUZZ_FAKE_SYSTEM_H_
