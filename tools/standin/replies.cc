/*
 * Turns each reply into a header and an optional body and sends both through sendAll. Text and
 * Result build on Frame, which does not compare the size with the body, so they test the length
 * themselves before anything is sent. An error from sendAll may leave a frame half sent, which is
 * why the connection cannot be used after it.
 */
#include "tools/standin/replies.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace standin {

namespace {

// Sends both pieces completely, in as few calls as the kernel allows.
tolvane::Error sendAll(int fd, std::string_view first, std::string_view second) {
  iovec iov[2] = {{const_cast<char*>(first.data()), first.size()},
                  {const_cast<char*>(second.data()), second.size()}};
  int start = 0;
  while (start < 2) {
    // Empty pieces are passed over, so Raw with no bytes makes no system call.
    if (iov[start].iov_len == 0) {
      ++start;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = iov + start;
    msg.msg_iovlen = static_cast<size_t>(2 - start);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      char buf[256];  // strerror_r: connections are served on threads beside each other
      return tolvane::Error::New(std::string("send: ") + ::strerror_r(errno, buf, sizeof buf));
    }
    auto left = static_cast<size_t>(n);
    // Spreads the count of sent bytes over the pieces. With an 8-byte header, a 100-byte body and
    // 50 bytes sent, the header is used up, 42 bytes are left over, and the next call starts 42
    // bytes into the body with 58 to go.
    while (start < 2 && left >= iov[start].iov_len) {
      left -= iov[start].iov_len;
      iov[start].iov_len = 0;
      ++start;
    }
    if (start < 2) {
      iov[start].iov_base = static_cast<char*>(iov[start].iov_base) + left;
      iov[start].iov_len -= left;
    }
  }
  return tolvane::Error();
}

}  // namespace

tolvane::Error ReplyWriter::Text(const std::vector<Fragment>& fragments) {
  std::string body = EncodeTextNotification(fragments);
  if (body.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return tolvane::Error::New("text reply too large for a frame");
  }
  return Frame(tolvane::idReplyText, static_cast<int32_t>(body.size()), body);
}

tolvane::Error ReplyWriter::Text(std::string_view text) {
  return Text(std::vector<Fragment>{Fragment{std::string(text), std::nullopt}});
}

tolvane::Error ReplyWriter::Result() { return Frame(tolvane::idReplyResult, 0, {}); }

tolvane::Error ReplyWriter::Result(std::string_view output) {
  if (output.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return tolvane::Error::New("result reply too large for a frame");
  }
  return Frame(tolvane::idReplyResult, static_cast<int32_t>(output.size()), output);
}

tolvane::Error ReplyWriter::Fail(int32_t code) { return Frame(tolvane::idReplyFail, code, {}); }

tolvane::Error ReplyWriter::Frame(tolvane::headerId id, int32_t size, std::string_view body) {
  // Kept in a local because the view passed to sendAll points into it.
  const auto h = tolvane::header{id, size}.marshal();
  return sendAll(fd_, std::string_view(h.data(), h.size()), body);
}

tolvane::Error ReplyWriter::Raw(std::string_view bytes) { return sendAll(fd_, bytes, {}); }

}  // namespace standin
