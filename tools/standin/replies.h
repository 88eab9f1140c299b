// Writing the server's side of a connection: whole frames (header and body in
// one system call where possible) and raw bytes, to a connected socket. Every
// write is completed (partial sends continued, interrupted ones retried) and
// uses MSG_NOSIGNAL, so a client that hangs up gives an error, never SIGPIPE.
// The writer does not own the socket.
#ifndef TOLVANE_TOOLS_STANDIN_REPLIES_H_
#define TOLVANE_TOOLS_STANDIN_REPLIES_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "client/framing.h"
#include "tolvane/error.h"
#include "tools/standin/wire.h"

namespace standin {

// The server's result codes that the built-in commands and methods use.
inline constexpr int32_t kLinkFailure = -3;
inline constexpr int32_t kNotImplemented = -1;
inline constexpr int32_t kFailure = 1;
inline constexpr int32_t kWrongUsage = 2;

class ReplyWriter {
 public:
  explicit ReplyWriter(int fd) : fd_(fd) {}

  // A text reply (id -3) holding these fragments.
  tolvane::Error Text(const std::vector<Fragment>& fragments);
  // A text reply with one fragment without a colour.
  tolvane::Error Text(std::string_view text);
  // The result reply: id -1, size 0, no body (an output with every field absent).
  tolvane::Error Result();
  // The result reply carrying an encoded output message.
  tolvane::Error Result(std::string_view output);
  // The failure reply: id -2, the code in the size field, no body.
  tolvane::Error Fail(int32_t code);

  // Any header followed by any body; `size` need not match the body, so that
  // misbehaving servers can be played.
  tolvane::Error Frame(tolvane::headerId id, int32_t size, std::string_view body);
  // Bytes exactly as given, outside any frame.
  tolvane::Error Raw(std::string_view bytes);

 private:
  int fd_;
};

}  // namespace standin

#endif  // TOLVANE_TOOLS_STANDIN_REPLIES_H_
