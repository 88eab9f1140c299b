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
#ifndef TOLVANE_CANCEL_SOURCE_H_
#define TOLVANE_CANCEL_SOURCE_H_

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

 private:
  friend class Conn;
  friend DialResult Dial(std::string_view address, const DialOptions& options) noexcept;
  // The flag and the descriptor that a cancel makes readable.
  struct TOLVANE_NO_EXPORT State;
  std::shared_ptr<State> state_;
};

}  // namespace tolvane

#endif  // TOLVANE_CANCEL_SOURCE_H_
