// The process-wide logger: each line goes to standard error as one write,
// prefixed with the local date and time "2026/12/20 14:03:07 ", with a line
// break added when the text has none. Logging never throws and never fails
// its caller: a line that cannot be written is lost. A connection's debug
// lines go to it, unless the connection has a hook of its own
// (DialOptions::log), which receives each as a LogRecord.
#ifndef TOLVANE_LOGGER_H_
#define TOLVANE_LOGGER_H_

#include <chrono>
#include <cstdint>
#include <string_view>

#include "tolvane/export.h"

namespace tolvane {

// One debug line of a connection, as its hook (DialOptions::log) receives
// it. The views live for the hook's run only: copy what is to be kept.
struct LogRecord {
  std::string_view address;  // the connection's address, as given to Dial
  // Tells the connections of one process apart: 1, 2, ... in the order of
  // their dials; a Reset keeps it.
  uint64_t connection;
  std::string_view call;  // the call that writes the line ("GetVersion", "Close")
  // The line: the same words as the process logger's (the tool's -d lines),
  // without the time stamp, or one that only a hook receives (a request,
  // a bind's reply, a verdict).
  std::string_view text;
  std::chrono::system_clock::time_point time;  // when the line was made
};

// Writes the line whole, waiting for a slow standard error as long as it
// takes. A line of up to 1 KiB is put together without allocating. A longer
// one, without the memory to put it together, still goes out, in up to three
// writes (prefix, text, line break), so that a line of another thread may then
// come between its pieces.
TOLVANE_EXPORT void Log(std::string_view text) noexcept;

// Sends the process logger's lines to `fd` instead of standard error;
// returns the previous one. A program that wants the lines of one
// connection apart from another's gives it a hook instead (DialOptions::log).
TOLVANE_EXPORT int SetLogFd(int fd);

}  // namespace tolvane

#endif  // TOLVANE_LOGGER_H_
