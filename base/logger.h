// The process-wide logger: each line goes to standard error as one write,
// prefixed with the local date and time "2006/01/02 15:04:05 ", with a line
// break added when the text has none.
#ifndef TOLVANE_BASE_LOGGER_H_
#define TOLVANE_BASE_LOGGER_H_

#include <string_view>

namespace base {

void Log(std::string_view text);

// Sends log lines to `fd` instead of standard error (for tests); returns the previous one.
int SetLogFd(int fd);

}  // namespace base

#endif  // TOLVANE_BASE_LOGGER_H_
