// CancelSource: one cancel for a Dial and for every connection made with it,
// such as the one Ctrl-C handler of a program with several connections in
// several threads. A program makes a source, puts it in DialOptions::cancel,
// and calls Cancel() from anywhere, a signal handler included.
//
// Copies share one state: a copy cancels what the original would. A source
// may outlive its connections and they may outlive it; a cancel touches only
// the source's own descriptor, never a connection's stream. Cancel and
// Cancelled may be called on one source from any thread at any time; like any
// value, a source itself must not be assigned or destroyed while another
// thread or a signal handler uses that very object (copies are free to go).
// WaitFor and Fd let a program wait on the source itself, say between two
// calls of a loop that Ctrl-C must end.
#ifndef TOLVANE_CANCEL_SOURCE_H_
#define TOLVANE_CANCEL_SOURCE_H_

#include <chrono>
#include <memory>
#include <string_view>

#include "tolvane/export.h"

namespace tolvane {

class Conn;
struct DialOptions;
struct DialResult;

class TOLVANE_EXPORT CancelSource {
 public:
  // A new source, not cancelled. It holds one descriptor (an eventfd) until
  // its last copy and the last connection made with it are gone. When no
  // memory or descriptor can be had for it, every Dial with it fails, saying
  // why.
  CancelSource() noexcept;

  // Makes a Dial with this source under way, and every later one, return
  // soon with "dial tcp ADDRESS: cancelled", and every call under way or
  // later on each connection dialled with it fail as Conn::Cancel makes it
  // fail ("NAME: cancelled"; IsCancelled). For good: a source cannot be reset.
  // Async-signal-safe: it allocates nothing, takes no lock and keeps errno.
  // Looking a host name up is not interrupted: a Dial that is resolving a
  // name returns once the resolver does (a numeric address needs none).
  void Cancel() const noexcept;

  // Whether Cancel has been called on this source or a copy of it.
  bool Cancelled() const noexcept;

  // Waits until this source is cancelled, returning true as soon as a Cancel
  // comes (from any thread or a signal handler), or until `timeout` has
  // passed, returning false. True at once if cancelled already; a timeout of
  // 0 or less only looks. A signal does
  // not end the wait early: it goes on for what the steady clock says is
  // left. A source without a descriptor (Fd() == -1) looks at its flag every
  // millisecond instead. Allocates nothing; any number of threads may wait
  // on one source at once. A source made when no memory could be had for it
  // can never be cancelled: its wait lasts the whole timeout.
  bool WaitFor(std::chrono::milliseconds timeout) const noexcept;

  // The source's descriptor, for a program that waits in its own poll (or
  // select, epoll) beside descriptors of its own: readable (POLLIN) once the
  // source is cancelled, for good. Poll it only: never read, write or close
  // it. The source owns it, and every connection dialled with the source
  // waits on it too; a read would take its count and leave every such wait
  // blind to the cancel. -1 for a source made when no descriptor (or no
  // memory) could be had.
  int Fd() const noexcept;

 private:
  friend class Conn;
  friend DialResult Dial(std::string_view address, const DialOptions& options) noexcept;
  // The flag and the descriptor that a cancel makes readable.
  struct TOLVANE_NO_EXPORT State;
  std::shared_ptr<State> state_;
};

}  // namespace tolvane

#endif  // TOLVANE_CANCEL_SOURCE_H_
