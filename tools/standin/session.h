// One client connection of the stand-in server, served from the handshake to
// the quit header or the end of the stream: each call goes to the method bound
// to its id (methods.h), any number per connection. Each connection has its
// own state and may be served on its own thread, beside the others.
// Bad input ends only the connection, and so does anything that serving it
// throws (running out of memory included): the process serves on.
#ifndef TOLVANE_TOOLS_STANDIN_SESSION_H_
#define TOLVANE_TOOLS_STANDIN_SESSION_H_

#include <cstdint>
#include <string>

namespace standin {

// The largest request body accepted; a larger announced size ends the connection.
inline constexpr int32_t kMaxRequest = 64 << 20;

// Serves the connected socket `fd` and closes it. When `record_path` is not
// empty, every byte received is appended to that file (created or truncated
// first) as it arrives, and the file is closed before Serve returns.
// Returns how the connection ended, as one line without a line feed:
// "quit", "eof", or "error: ..." (a refused handshake included). What
// serving threw comes as "error: out of memory" or "error: " and the
// exception's text, followed by " serving &{id:I size:S}" when it was
// reading or calling that frame. Only making the line may throw
// std::bad_alloc, and then the socket and the file are already closed.
std::string Serve(int fd, const std::string& record_path);

}  // namespace standin

#endif  // TOLVANE_TOOLS_STANDIN_SESSION_H_
