/*
 * Runs system calls from a script of bytes by swapping entries of base::system_calls for
 * trampolines that reach the one live FakeSystem through a file-level pointer. A typical call
 * checks its arguments and the socket's state, takes a byte from Fate() and masks it down to a few
 * outcomes, changes the Socket entry or the shared strings, logs an event through Note() and then
 * sets errno. Connect and Getsockopt bring a socket to the connected state that Recv and Send
 * demand, and Shutdown changes what both of them and Poll report. All sockets share one inbound
 * string, one outbound string and one clock, so the order of calls decides who gets which bytes.
 */
#include "fuzz/fake_system.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/system_calls.h"
#include "fuzz/alloc_counter.h"
#include "fuzz/check.h"

namespace fuzz_support {
namespace {

// Past this many, the fates are taken as used up: an input cannot make the
// code loop for long.
constexpr size_t kMaxFates = 4096;

// The table holds plain function pointers with no object argument, so the trampolines find their
// instance here. The constructor sets it and the destructor clears it; a trampoline run while it
// is null would dereference null.
FakeSystem* current = nullptr;

// An addrinfo with room for its address, as getaddrinfo hands them out.
struct Node {
  // Must stay the first member: callers get a pointer to info, and the code that frees a list
  // casts that addrinfo* back to Node*, which needs both to have the same address.
  addrinfo info{};
  // sockaddr_storage is large and aligned enough for both the IPv4 and the IPv6 form, and starts
  // zeroed, so fields that Getaddrinfo does not set are 0.
  sockaddr_storage address{};
};

}  // namespace

// The table's entries: each hands the call to the FakeSystem alive, with the
// allocation faults held off (the fake's own memory is not the program's).
struct Trampolines {
  static int Getaddrinfo(const char* h, const char* s, const addrinfo* hints, addrinfo** l) {
    // A stack object, so the faults stay held off until the forwarded call has returned; the other
    // trampolines that forward a call do the same.
    const FaultsHeldOff held;
    return current->Getaddrinfo(h, s, hints, l);
  }
  static void Freeaddrinfo(addrinfo* l) {
    const FaultsHeldOff held;
    current->Freeaddrinfo(l);
  }
  static int Socket(int d, int t, int p) {
    const FaultsHeldOff held;
    return current->SocketCall(d, t, p);
  }
  static int Connect(int fd, const sockaddr* a, socklen_t n) {
    const FaultsHeldOff held;
    return current->Connect(fd, a, n);
  }
  static int Getsockopt(int fd, int l, int n, void* v, socklen_t* len) {
    const FaultsHeldOff held;
    return current->Getsockopt(fd, l, n, v, len);
  }
  static int Setsockopt(int fd, int l, int n, const void* v, socklen_t len) {
    const FaultsHeldOff held;
    return current->Setsockopt(fd, l, n, v, len);
  }
  static int Fcntl(int fd, int c, int a) {
    const FaultsHeldOff held;
    return current->Fcntl(fd, c, a);
  }
  static ssize_t Recv(int fd, void* b, size_t n, int f) {
    const FaultsHeldOff held;
    return current->Recv(fd, b, n, f);
  }
  static ssize_t Send(int fd, const void* b, size_t n, int f) {
    const FaultsHeldOff held;
    return current->Send(fd, b, n, f);
  }
  static int Shutdown(int fd, int how) {
    const FaultsHeldOff held;
    return current->Shutdown(fd, how);
  }
  static int Close(int fd) {
    const FaultsHeldOff held;
    return current->Close(fd);
  }
  static int Poll(pollfd* p, nfds_t n, int t) {
    const FaultsHeldOff held;
    return current->Poll(p, n, t);
  }
  static ssize_t Writev(int fd, const iovec* iov, int n) {
    const FaultsHeldOff held;
    return current->Writev(fd, iov, n);
  }
  static void* Mmap(void* a, size_t n, int p, int f, int fd, off_t o) {
    const FaultsHeldOff held;
    return current->Mmap(a, n, p, f, fd, o);
  }
  static void* Mremap(void* a, size_t o, size_t n, int f) {
    const FaultsHeldOff held;
    return current->Mremap(a, o, n, f);
  }
  // Needs no guard against allocation faults, since it only reads a field.
  static FakeSystem::Clock::time_point Now() { return current->now_; }
};

FakeSystem::FakeSystem(std::string_view fates) : fates_(fates) {
  // Comes before anything is saved: a second instance would store the first one's trampolines as
  // the table to restore, and take over its calls.
  FUZZ_CHECK(current == nullptr, "two FakeSystems at once");
  current = this;
  saved_ = tolvane::base::system_calls;
  // Starts from the saved table, so an entry not replaced below keeps the function it had.
  tolvane::base::SystemCalls calls = saved_;
  calls.getaddrinfo = Trampolines::Getaddrinfo;
  calls.freeaddrinfo = Trampolines::Freeaddrinfo;
  calls.socket = Trampolines::Socket;
  calls.connect = Trampolines::Connect;
  calls.getsockopt = Trampolines::Getsockopt;
  calls.setsockopt = Trampolines::Setsockopt;
  calls.fcntl = Trampolines::Fcntl;
  calls.recv = Trampolines::Recv;
  calls.send = Trampolines::Send;
  calls.shutdown = Trampolines::Shutdown;
  calls.close = Trampolines::Close;
  calls.poll = Trampolines::Poll;
  calls.writev = Trampolines::Writev;
  calls.mmap = Trampolines::Mmap;
  calls.mremap = Trampolines::Mremap;
  calls.now = Trampolines::Now;
  tolvane::base::system_calls = calls;
}

FakeSystem::~FakeSystem() {
  // The table goes back before the pointer is cleared, so no call through it can meet a null
  // instance.
  tolvane::base::system_calls = saved_;
  current = nullptr;
  // What is left here was never passed to Freeaddrinfo, which removes a list from lists_ before
  // freeing it; nothing is freed twice.
  for (addrinfo* list : lists_) {
    while (list != nullptr) {
      addrinfo* next = list->ai_next;
      delete reinterpret_cast<Node*>(list);
      list = next;
    }
  }
}

size_t FakeSystem::open_sockets() const { return sockets_.size(); }

bool FakeSystem::is_open_socket(int fd) const { return sockets_.count(fd) != 0; }

// A descriptor that is not open gives false, just like a blocking socket; is_open_socket tells the
// two apart.
bool FakeSystem::nonblocking(int fd) const {
  const auto it = sockets_.find(fd);
  return it != sockets_.end() && it->second.nonblocking;
}

bool FakeSystem::nodelay(int fd) const {
  const auto it = sockets_.find(fd);
  return it != sockets_.end() && it->second.nodelay;
}

// Once the bytes or the limit run out, used_ stops growing and the answer stays 0. Callers mask
// the byte, so one value means different things to different calls: 13 is outcome 5 under & 7 and
// outcome 1 under & 3.
uint8_t FakeSystem::Fate() {
  if (used_ >= fates_.size() || used_ >= kMaxFates) return 0;
  return static_cast<uint8_t>(fates_[used_++]);
}

void FakeSystem::Note(Event e) {
  // The time is stamped here, so a call that waits has to move now_ before it notes its event, as
  // Poll does.
  e.at = now_;
  log_.push_back(e);
  // For writing seeds: which fate each call took.
  static const bool trace = std::getenv("TOLVANE_FAKE_TRACE") != nullptr;
  if (trace) {
    // Indexed by the value of Call, so the names must keep the order of that enum; a new call
    // needs its name at the same position.
    static const char* const names[] = {"getaddrinfo", "freeaddrinfo", "socket", "connect",
                                        "getsockopt",  "setsockopt",   "fcntl",  "recv",
                                        "send",        "shutdown",     "close",  "poll",
                                        "writev",      "mmap",         "mremap"};
    std::fprintf(stderr, "fake: %-12s fd %d -> %ld errno %d (fates used %zu)\n",
                 names[static_cast<int>(e.call)], e.fd, e.result, e.err, used_);
  }
}

// The pointer goes into a std::map, so it stays valid while other sockets are added, and dangles
// once Close erases this one.
FakeSystem::Socket* FakeSystem::Find(int fd) {
  const auto it = sockets_.find(fd);
  return it == sockets_.end() ? nullptr : &it->second;
}

// With `low` and stdio closed, gives the lowest free number of 0 to 2, and falls back to the
// counter when all three are taken. Numbers from the counter are not handed out twice, so using
// one after its close fails the caller's check instead of hitting a newer socket.
int FakeSystem::NewFd(bool low) {
  if (low && stdio_closed) {
    for (int fd = 0; fd < 3; ++fd) {
      if (!low_taken_[fd]) {
        low_taken_[fd] = true;
        return fd;
      }
    }
  }
  return next_fd_++;
}

int FakeSystem::Getaddrinfo(const char* host, const char* service, const addrinfo* hints,
                            addrinfo** list) {
  // A null host becomes "", so when `hosts` is set, a lookup without a host passes only if "" is
  // listed there.
  const std::string name = host == nullptr ? "" : host;
  FUZZ_CHECK(host == nullptr || !name.empty(), "getaddrinfo of an empty host, not of nullptr");
  if (!hosts.empty()) {
    FUZZ_CHECK(std::find(hosts.begin(), hosts.end(), name) != hosts.end(),
               "getaddrinfo of the host \"" + name + "\"");
  }
  FUZZ_CHECK(service != nullptr && hints != nullptr && hints->ai_socktype == SOCK_STREAM,
             "getaddrinfo without a service or for another kind of socket");
  // 0 and 7 give one address, 1 gives two and 2 gives three; 3 to 6 index `failures` after
  // subtracting 3, so 5 is EAI_SYSTEM. A failure leaves *list as it was.
  const uint8_t fate = Fate() & 7;
  Event e{Call::kGetaddrinfo};
  const int failures[] = {EAI_NONAME, EAI_AGAIN, EAI_SYSTEM, EAI_MEMORY};
  if (fate >= 3 && fate <= 6) {
    e.result = failures[fate - 3];
    // EAI_SYSTEM is the code that refers the caller to errno; for the other codes errno is left
    // alone and the event's err stays 0.
    if (e.result == EAI_SYSTEM) errno = e.err = EMFILE;
    Note(e);
    return static_cast<int>(e.result);
  }
  const size_t count = fate == 1 ? 2 : fate == 2 ? 3 : 1;
  const uint16_t port = static_cast<uint16_t>(std::atoi(service));
  addrinfo* head = nullptr;
  // Points at the slot for the next node: first head, then the ai_next of the node just added. The
  // last ai_next stays null from initialisation and ends the list.
  addrinfo** tail = &head;
  for (size_t i = 0; i < count; ++i) {
    auto* node = new Node;
    const bool v6 = i == 1;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&node->address);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      a->sin6_addr = in6addr_loopback;
      node->info.ai_addrlen = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&node->address);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(i));
      node->info.ai_addrlen = sizeof(sockaddr_in);
    }
    node->info.ai_family = v6 ? AF_INET6 : AF_INET;
    node->info.ai_socktype = hints->ai_socktype;
    node->info.ai_protocol = IPPROTO_TCP;
    node->info.ai_addr = reinterpret_cast<sockaddr*>(&node->address);
    *tail = &node->info;
    tail = &node->info.ai_next;
  }
  lists_.push_back(head);
  *list = head;
  e.result = 0;
  // Here len counts addresses, not bytes.
  e.len = count;
  Note(e);
  return 0;
}

// Lists are known by their head, so a second free, a pointer into the middle of a list, or null
// fails the check; a list handed out has at least one node. No fate is used.
void FakeSystem::Freeaddrinfo(addrinfo* list) {
  const auto it = std::find(lists_.begin(), lists_.end(), list);
  FUZZ_CHECK(it != lists_.end(), "freeaddrinfo of a list that getaddrinfo did not hand out");
  lists_.erase(it);
  while (list != nullptr) {
    // Read before the delete, because the link lives inside the node being freed.
    addrinfo* next = list->ai_next;
    delete reinterpret_cast<Node*>(list);
    list = next;
  }
  Note({Call::kFreeaddrinfo});
}

int FakeSystem::SocketCall(int domain, int type, int protocol) {
  FUZZ_CHECK((domain == AF_INET || domain == AF_INET6) && protocol == IPPROTO_TCP &&
                 (type & SOCK_STREAM) != 0,
             "socket of another kind");
  FUZZ_CHECK((type & SOCK_CLOEXEC) != 0, "a socket without SOCK_CLOEXEC");
  // 0 gives an ordinary number, 1 a low one if stdio is closed (else an ordinary one), 2 EMFILE
  // and 3 ENOBUFS.
  const uint8_t fate = Fate() & 3;
  Event e{Call::kSocket};
  e.arg = type;
  if (fate >= 2) {
    e.result = -1;
    e.err = fate == 2 ? EMFILE : ENOBUFS;
    Note(e);
    // Set after Note, whose log growth and trace output may change errno.
    errno = e.err;
    return -1;
  }
  const int fd = NewFd(fate == 1);
  sockets_[fd].nonblocking = (type & SOCK_NONBLOCK) != 0;
  e.fd = fd;
  e.result = fd;
  Note(e);
  return fd;
}

int FakeSystem::Connect(int fd, const sockaddr* address, socklen_t length) {
  Socket* s = Find(fd);
  FUZZ_CHECK(s != nullptr, "connect of a descriptor that is no open socket");
  FUZZ_CHECK(!s->connected && !s->connecting, "connect of a socket connected or connecting");
  FUZZ_CHECK(address != nullptr && length >= sizeof(sockaddr_in), "connect without an address");
  const uint8_t fate = Fate() & 3;
  Event e{Call::kConnect, fd};
  e.arg = s->nonblocking;
  // Non-blocking: under way, at once, refused, unreachable. Blocking: at
  // once, interrupted (it goes on), refused, timed out in the kernel.
  const int nonblocking_errs[] = {EINPROGRESS, 0, ECONNREFUSED, ENETUNREACH};
  const int blocking_errs[] = {0, EINTR, ECONNREFUSED, ETIMEDOUT};
  const int err = s->nonblocking ? nonblocking_errs[fate] : blocking_errs[fate];
  // Success and a connect under way each set a flag that bars another connect. Refused,
  // unreachable and timed out set neither, so the same socket may be tried again.
  if (err == 0) {
    s->connected = true;
  } else if (err == EINPROGRESS || err == EINTR) {
    // An interrupted blocking connect goes on in the background, so it is treated like
    // EINPROGRESS: the socket counts as connected only once Getsockopt has read an SO_ERROR of 0.
    s->connecting = true;
  }
  e.result = err == 0 ? 0 : -1;
  e.err = err;
  Note(e);
  errno = err;
  return err == 0 ? 0 : -1;
}

int FakeSystem::Getsockopt(int fd, int level, int name, void* value, socklen_t* length) {
  Socket* s = Find(fd);
  FUZZ_CHECK(s != nullptr, "getsockopt of a descriptor that is no open socket");
  FUZZ_CHECK(level == SOL_SOCKET && name == SO_ERROR && *length >= sizeof(int),
             "getsockopt of something other than SO_ERROR");
  FUZZ_CHECK(s->connecting, "SO_ERROR read of a socket that is not connecting");
  const uint8_t fate = Fate() & 3;
  Event e{Call::kGetsockopt, fd};
  // The call itself fails and the socket stays connecting, so SO_ERROR can be asked for again.
  if (fate == 3) {
    e.result = -1;
    e.err = ENOBUFS;
    Note(e);
    errno = ENOBUFS;
    return -1;
  }
  const int errs[] = {0, ECONNREFUSED, ETIMEDOUT};
  const int soerr = errs[fate];
  std::memcpy(value, &soerr, sizeof soerr);
  // Reading SO_ERROR settles the attempt whichever way it went, so a second read fails the check
  // above. The call returns 0 even when the value read is ECONNREFUSED; the caller has to look at
  // the value.
  s->connecting = false;
  s->connected = soerr == 0;
  e.arg = soerr;
  Note(e);
  return 0;
}

int FakeSystem::Setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  Socket* s = Find(fd);
  FUZZ_CHECK(s != nullptr, "setsockopt of a descriptor that is no open socket");
  FUZZ_CHECK(level == IPPROTO_TCP && name == TCP_NODELAY && length == sizeof(int),
             "setsockopt of something other than TCP_NODELAY");
  Event e{Call::kSetsockopt, fd};
  // An odd fate fails the call and leaves nodelay as it was. The socket need not be connected.
  if ((Fate() & 1) != 0) {
    e.result = -1;
    e.err = ENOPROTOOPT;
    Note(e);
    errno = ENOPROTOOPT;
    return -1;
  }
  int on = 0;
  std::memcpy(&on, value, sizeof on);
  s->nodelay = on != 0;
  Note(e);
  return 0;
}

int FakeSystem::Fcntl(int fd, int command, int argument) {
  Socket* s = Find(fd);
  FUZZ_CHECK(s != nullptr, "fcntl of a descriptor that is no open socket");
  // Taken before the command is looked at, so each fcntl costs one fate; what it means depends on
  // the command.
  const uint8_t fate = Fate() & 3;
  Event e{Call::kFcntl, fd};
  e.arg = command;
  int err = 0;
  int result = 0;
  switch (command) {
    case F_DUPFD_CLOEXEC:
      FUZZ_CHECK(argument == 3, "a socket moved elsewhere than to 3 and above");
      if (fate == 1 || fate == 2) {
        err = fate == 1 ? EMFILE : EINVAL;
      } else {
        // The new entry starts with the state as it stands, and later changes to one do not reach
        // the other. NewFd(false) keeps the result at 1000 or above, and the old descriptor stays
        // open until it is closed itself.
        const Socket copy = *s;
        result = NewFd(false);
        sockets_[result] = copy;
      }
      break;
    case F_GETFL:
      if (fate == 3) {
        err = EBADF;
      } else {
        result = O_RDWR | (s->nonblocking ? O_NONBLOCK : 0);
      }
      break;
    case F_SETFL:
      // The flags must be built on F_GETFL's answer: O_NONBLOCK passed alone has an access mode of
      // 0, which is O_RDONLY, and fails here.
      FUZZ_CHECK((argument & O_ACCMODE) == O_RDWR, "F_SETFL of other flags than F_GETFL's");
      if (fate == 3) {
        err = EBADF;
      } else {
        s->nonblocking = (argument & O_NONBLOCK) != 0;
      }
      break;
    default:
      FUZZ_CHECK(false, "fcntl command " + std::to_string(command));
  }
  e.result = err != 0 ? -1 : result;
  e.err = err;
  Note(e);
  errno = err;
  return err != 0 ? -1 : result;
}

ssize_t FakeSystem::Recv(int fd, void* buf, size_t len, int flags) {
  Socket* s = Find(fd);
  FUZZ_CHECK(s != nullptr, "recv of a descriptor that is no open socket");
  FUZZ_CHECK(s->connected, "recv of a socket that is not connected");
  FUZZ_CHECK(len > 0, "recv of nothing");
  const bool dontwait = (flags & MSG_DONTWAIT) != 0 || s->nonblocking;
  Event e{Call::kRecv, fd};
  e.arg = flags;
  e.len = len;
  // A socket that was shut down uses no fate and reads as ended, even if inbound still holds
  // bytes.
  const uint8_t fate = s->shut ? 0 : Fate() & 7;
  int err = 0;
  size_t n = 0;
  // 1 is EINTR, 2 is EAGAIN or, for a blocking read, EINTR, 3 gives one byte and 4 a reset; the
  // rest give what fits. With 4 bytes inbound and len 10, fate 0 returns 4 and fate 3 returns 1.
  // The errors leave inbound untouched, so a retry loses nothing.
  if (fate == 1 || (fate == 2 && !dontwait)) {
    err = EINTR;
  } else if (fate == 2) {
    err = EAGAIN;  // a wake that found nothing
  } else if (fate == 4) {
    err = ECONNRESET;
  } else if (s->shut) {
    n = 0;
  } else if (!inbound.empty()) {
    n = std::min(fate == 3 ? size_t{1} : len, inbound.size());
    std::memcpy(buf, inbound.data(), n);
    inbound.erase(0, n);
  } else if (!peer_ended) {
    // Nothing has come: a blocking read waits, which here a signal ends,
    // until the peer has given up.
    if (dontwait) {
      err = EAGAIN;
    } else if (++stuck_ < 4) {
      err = EINTR;
    } else {
      // Three blocking reads that find nothing report EINTR; the fourth returns 0 as the end, so a
      // loop that retries on EINTR stops. The count is shared by all sockets and is not reset.
      peer_ended = true;
    }
  }
  e.result = err != 0 ? -1 : static_cast<long>(n);
  e.err = err;
  Note(e);
  errno = err;
  return err != 0 ? -1 : static_cast<ssize_t>(n);
}

ssize_t FakeSystem::Send(int fd, const void* buf, size_t len, int flags) {
  Socket* s = Find(fd);
  FUZZ_CHECK(s != nullptr, "send of a descriptor that is no open socket");
  FUZZ_CHECK(s->connected, "send on a socket that is not connected");
  FUZZ_CHECK((flags & MSG_NOSIGNAL) != 0, "send without MSG_NOSIGNAL");
  FUZZ_CHECK(len > 0, "send of nothing");
  const bool dontwait = (flags & MSG_DONTWAIT) != 0 || s->nonblocking;
  Event e{Call::kSend, fd};
  e.arg = flags;
  e.len = len;
  const uint8_t fate = Fate() & 7;
  int err = 0;
  size_t n = len;
  // Shutdown wins over the fate, but the fate has been used up by then, unlike in Recv. Outcomes
  // 0, 6 and 7 take everything.
  if (s->shut || fate == 4) {
    err = EPIPE;
  } else if (fate == 2 || (fate == 3 && !dontwait)) {
    err = EINTR;
  } else if (fate == 3) {
    err = EAGAIN;
  } else if (fate == 5) {
    err = ECONNRESET;
  } else if (fate == 1) {
    // Rounded up, so a short send still makes progress: 5 bytes give 3, and 1 gives 1.
    n = (len + 1) / 2;
  }
  // Only the bytes reported as taken are kept, so a caller that resends the wrong part shows up in
  // outbound().
  if (err == 0) outbound_.append(static_cast<const char*>(buf), n);
  e.result = err != 0 ? -1 : static_cast<long>(n);
  e.err = err;
  Note(e);
  errno = err;
  return err != 0 ? -1 : static_cast<ssize_t>(n);
}

int FakeSystem::Shutdown(int fd, int how) {
  Socket* s = Find(fd);
  FUZZ_CHECK(s != nullptr, "shutdown of a descriptor that is no open socket");
  FUZZ_CHECK(how == SHUT_RDWR, "shutdown of one direction");
  // From now on Recv returns 0, Send fails with EPIPE and Poll reports a hangup at once. The
  // descriptor stays open and must still be closed.
  s->shut = true;
  Note({Call::kShutdown, fd});
  return 0;
}

int FakeSystem::Close(int fd) {
  FUZZ_CHECK(Find(fd) != nullptr,
             "close of a descriptor that is no open socket: " + std::to_string(fd));
  // Erased before the outcome is chosen, so a caller that closes again after EINTR fails the check
  // above.
  sockets_.erase(fd);
  // A low number can be handed out again; forgetting this would leave it taken for good.
  if (fd >= 0 && fd < 3) low_taken_[fd] = false;
  // Either way the descriptor is gone (Linux).
  const uint8_t fate = Fate() & 3;
  Event e{Call::kClose, fd};
  e.err = fate == 1 ? EINTR : fate == 2 ? EIO : 0;
  e.result = e.err != 0 ? -1 : 0;
  Note(e);
  errno = e.err;
  return e.err != 0 ? -1 : 0;
}

int FakeSystem::Poll(pollfd* fds, nfds_t count, int timeout_ms) {
  FUZZ_CHECK(timeout_ms >= -1, "poll with a timeout of " + std::to_string(timeout_ms));
  Event e{Call::kPoll};
  e.arg = timeout_ms;
  pollfd* ours = nullptr;   // the socket or the output waited on
  pollfd* other = nullptr;  // a real descriptor: a cancel's
  for (nfds_t i = 0; i < count; ++i) {
    fds[i].revents = 0;
    const int fd = fds[i].fd;
    // 1 and 2 stand for the fake's own output only while stdio is open and no socket has that
    // number.
    const bool output = (fd == 1 || fd == 2) && !stdio_closed && Find(fd) == nullptr;
    if (Find(fd) != nullptr || output) {
      FUZZ_CHECK(ours == nullptr, "poll of two of the fake's descriptors");
      ours = &fds[i];
    } else {
      FUZZ_CHECK(other == nullptr, "poll of two real descriptors");
      other = &fds[i];
    }
  }
  // Polls the real descriptor with a timeout of 0, so no real time passes, and writes the result
  // straight into the caller's entry. A descriptor that is not open fails the check through
  // POLLNVAL.
  const auto real_check = [&] {
    if (other == nullptr) return;
    pollfd p{other->fd, other->events, 0};
    int n;
    do {
      n = ::poll(&p, 1, 0);  // a signal (libFuzzer's timer) may interrupt even this
    } while (n < 0 && errno == EINTR);
    FUZZ_CHECK(n >= 0 && (p.revents & POLLNVAL) == 0,
               "poll of a descriptor that is not open: " + std::to_string(other->fd));
    other->revents = p.revents;
    e.cancel_ready = p.revents != 0;
  };
  real_check();
  const auto finish = [&](int result, int err) {
    if (ours != nullptr) {
      e.fd = ours->fd;
      e.revents = ours->revents;
    }
    e.result = result;
    e.err = err;
    Note(e);
    errno = err;
    return result;
  };
  // Counts descriptors with something to report, not events, as poll's return value does.
  const auto ready_count = [&] {
    return (ours != nullptr && ours->revents != 0 ? 1 : 0) +
           (other != nullptr && other->revents != 0 ? 1 : 0);
  };
  // What the socket has to say: bytes or the end for POLLIN (room is always
  // there for POLLOUT; send's fates say otherwise).
  const auto ready = [&] {
    const Socket* s = Find(ours->fd);
    const bool readable = s == nullptr || s->shut || !inbound.empty() || peer_ended;
    // Masked by what was asked for: a wait for POLLIN alone with nothing inbound gives 0, while
    // one that includes POLLOUT is always ready.
    ours->revents = static_cast<short>(ours->events & ((readable ? POLLIN : 0) | POLLOUT));
    // Added whether or not it was asked for, as poll does with POLLHUP.
    if (s != nullptr && s->shut) ours->revents |= POLLHUP;
  };
  // Without a descriptor of the fake's there is nothing to script: the real result is returned,
  // using no fate and leaving the clock alone.
  if (ours == nullptr) return finish(ready_count(), 0);
  const Socket* s = Find(ours->fd);
  if (s != nullptr && s->shut) {
    ready();
    return finish(ready_count(), 0);
  }
  const uint8_t fate = Fate() & 7;
  if (e.cancel_ready) {
    // It wins at once; the socket may have something to say as well.
    if (fate == 0) ready();
    return finish(ready_count(), 0);
  }
  const int t = timeout_ms;
  // Moves the fake clock, by no more than the caller's timeout when there is one.
  const auto wait = [&](int ms) {
    if (t >= 0) ms = std::min(ms, t);
    now_ += std::chrono::milliseconds(ms);
  };
  switch (fate) {
    case 1:
      wait(t < 0 ? 3 : t / 2);
      break;
    case 2:
      // A poll without a time limit cannot time out, so there this fate becomes a signal after 5
      // ms. Otherwise the whole timeout passes and 0 is returned, even if bytes are waiting.
      if (t < 0) {
        wait(5);
        return finish(-1, EINTR);
      }
      wait(t);
      return finish(0, 0);
    case 3:
      // The signal comes part way: with a timeout of 10 the clock moves 5 ms, so a caller with a
      // deadline must work out what is left before it polls again.
      wait(t < 0 ? 5 : t / 2);
      return finish(-1, EINTR);
    case 4:
      ours->revents = POLLERR | POLLHUP;
      // The count is 1 because a ready real descriptor would have returned above.
      return finish(1, 0);
    case 5:
      return finish(-1, ENOMEM);
    case 6:
      // Needs both the callback and a real descriptor to wake; without them the poll goes on as
      // for fate 0.
      if (raise_cancel && other != nullptr) {
        wait(t < 0 ? 2 : t / 3);
        raise_cancel();
        // Polled again to see what the callback did. The socket's own events stay 0, so the result
        // is 1 if the descriptor became ready and 0 if not.
        real_check();
        return finish(ready_count(), 0);
      }
      break;
    case 7:
      // A timeout of 0 or none goes on as for fate 0. With a timeout of 1 the clock does not move
      // at all, and the caller gets through on a later fate.
      if (t > 0) {
        // poll may end a little early: the code must wait on.
        wait(t - 1);
        return finish(0, 0);
      }
      break;
    default:
      break;
  }
  ready();
  if (ours->revents == 0) {
    // Nothing will come: the wait runs out, or, without an end, lasts until
    // the peer gives up.
    if (timeout_ms >= 0) {
      wait(timeout_ms);
      return finish(0, 0);
    }
    // Makes a wait for POLLIN readable in the second ready(), and lets the next Recv report the
    // end, since inbound is empty here.
    peer_ended = true;
    ready();
  }
  return finish(ready_count(), 0);
}

ssize_t FakeSystem::Writev(int fd, const iovec* iov, int count) {
  FUZZ_CHECK(Find(fd) == nullptr, "text written into a socket");
  FUZZ_CHECK(count > 0 && count <= IOV_MAX, "writev of " + std::to_string(count) + " pieces");
  size_t offered = 0;
  for (int i = 0; i < count; ++i) offered += iov[i].iov_len;
  Event e{Call::kWritev, fd};
  e.len = offered;
  const auto finish = [&](long result, int err) {
    e.result = result;
    e.err = err;
    Note(e);
    errno = err;
    return static_cast<ssize_t>(result);
  };
  // Any other descriptor, or closed output, gives EBADF without using a fate.
  if ((fd != 1 && fd != 2) || stdio_closed) return finish(-1, EBADF);
  const uint8_t fate = Fate() & 7;
  size_t take = offered;
  switch (fate) {
    case 1:
      take = (offered + 1) / 2;
      break;
    case 2:
      return finish(-1, EINTR);
    case 3:
      return finish(-1, EAGAIN);
    case 4:
      return finish(-1, EPIPE);
    case 5:
      return finish(-1, ENOSPC);
    case 6:
      // Returns 0 with no error, so a caller that only loops until all is written has to notice
      // the lack of progress itself.
      take = 0;
      break;
    default:
      break;
  }
  std::string& to = fd == 1 ? stdout_ : stderr_;
  // Kept apart because the loop counts `take` down to 0. With pieces of 3 and 4 bytes and fate 1,
  // 4 of the 7 are taken: all of the first piece and one byte of the second.
  const size_t taken = take;
  for (int i = 0; i < count && take > 0; ++i) {
    const size_t n = std::min(take, iov[i].iov_len);
    to.append(static_cast<const char*>(iov[i].iov_base), n);
    take -= n;
  }
  return finish(static_cast<long>(taken), 0);
}

// One outcome in four fails. The event is logged before the real call runs, so a success shows
// result 0 rather than the address, and a failure of the real call is not in the log.
bool FakeSystem::MappingFails(Call call, size_t length) {
  Event e{call};
  e.len = length;
  const bool fails = (Fate() & 3) == 1;
  if (fails) {
    ++failed_mappings_;
    e.result = -1;
    e.err = ENOMEM;
  }
  Note(e);
  // Left alone otherwise, so that errno after the call is the real one's.
  if (fails) errno = ENOMEM;
  return fails;
}

void* FakeSystem::Mmap(void* address, size_t length, int protection, int flags, int fd,
                       off_t offset) {
  if (MappingFails(Call::kMmap, length)) return MAP_FAILED;
  // The memory is real, because the program goes on to use it; only the planned failures are made
  // up.
  return ::mmap(address, length, protection, flags, fd, offset);
}

void* FakeSystem::Mremap(void* old_address, size_t old_length, size_t new_length, int flags) {
  // A planned failure leaves the old mapping in place at its old length, and the caller still owns
  // it. The logged length is the new one.
  if (MappingFails(Call::kMremap, new_length)) return MAP_FAILED;
  return ::mremap(old_address, old_length, new_length, flags);
}

}  // namespace fuzz_support
