// The process-wide logger: each line goes to standard error as one write,
// prefixed with the local date and time "2026/12/20 14:03:07 ", with a line
// break added when the text has none. Logging never throws and never fails
// its caller: a line that cannot be written is lost.
#ifndef TOLVANE_LOGGER_H_
#define TOLVANE_LOGGER_H_

#include <string_view>

#include "tolvane/export.h"

namespace tolvane {

// Writes the line whole, waiting for a slow standard error as long as it
// takes. A line of up to 1 KiB is put together without allocating. A longer
// one, without the memory to put it together, still goes out, in up to three
// writes (prefix, text, line break), so that a line of another thread may then
// come between its pieces.
TOLVANE_EXPORT void Log(std::string_view text) noexcept;

// Sends log lines to `fd` instead of standard error (for tests); returns the previous one.
TOLVANE_EXPORT int SetLogFd(int fd);

}  // namespace tolvane

#endif  // TOLVANE_LOGGER_H_
