// Conn::RunCommand: sends one RunCommand request and gathers the text replies
// until the server's verdict.
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "base/read_ahead.h"
#include "dfproto/core_protocol.h"
#include "dfproto/text_walk.h"
#include "dfproto/wire.h"
#include "tolvane/conn.h"
#include "tolvane/read_buffer.h"
#include "tolvane/server_errors.h"

namespace tolvane {
namespace {

base::Error Fail(const base::Error& cause) { return base::Error::Wrap("RunCommand", cause); }

// The most body storage kept from one reply to the next.
constexpr size_t kKeptBody = 4 << 20;

}  // namespace

RunResult Conn::RunCommand(std::string_view cmd, const std::vector<std::string>& args) const {
  RunResult result;
  if ((result.err = closedError())) return result;

  dfproto::CoreRunCommandRequest request;
  request.Command = std::string(cmd);
  request.Arguments = args;
  auto [body, encode_err] = dfproto::Marshal(request);
  if (encode_err) {
    result.err = Fail(encode_err);
    return result;
  }
  if (body.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    result.err = base::Error::New("RunCommand: request too large (" +
                                  std::to_string(body.size()) + " bytes)");
    return result;
  }
  const auto head = header{idRunCommand, static_cast<int32_t>(body.size())}.marshal();
  if (base::Error err = write(std::string_view(head.data(), head.size()))) {
    result.err = Fail(err);
    return result;
  }
  if (base::Error err = write(body)) {
    result.err = Fail(err);
    return result;
  }

  // Every body is read into this one buffer, so that a stream of replies
  // allocates only for a body larger than all before it; a very large one is
  // let go once it has been handled.
  ReadBuffer body_buffer;
  OutputBuffer& output = result.output;
  const auto append = [&output](std::string_view text,
                                std::optional<dfproto::CoreTextFragment_Color>) -> base::Error {
    output.Append(text);
    return {};
  };
  // Text replies that the stream already holds whole, header and body, are
  // taken in place, exactly as the steps below would take them; any other
  // reply goes the long way from its header on. With debug lines on, every
  // reply goes the long way, which writes them.
  base::ReadAhead* const ahead = debug_ ? nullptr : readAhead();
  for (;;) {
    while (ahead != nullptr) {
      const std::string_view held = ahead->Buffered();
      if (held.size() < kHeaderSize) break;
      const header h = unmarshalHeader(held.substr(0, kHeaderSize));
      if (h.id != idReplyText || h.size < 0 ||
          static_cast<size_t>(h.size) > held.size() - kHeaderSize) {
        break;
      }
      ahead->Consume(kHeaderSize + static_cast<size_t>(h.size));
      if (base::Error err = dfproto::ForEachText(held.substr(kHeaderSize, h.size), append)) {
        result.err = Fail(err);
        return result;
      }
    }

    body_buffer.Trim(kKeptBody);
    auto [reply, header_err] = readHeader();
    if (header_err) {
      result.err = Fail(header_err);
      return result;
    }
    if (reply->id == idReplyFail) {
      // The code travels in the size field; no body follows.
      const int32_t code = reply->size;
      if (code != dfproto::CR_OK && serverErrors().count(code) == 0) {
        result.err = base::Error::New("rpc call failed with unknown result code " +
                                      std::to_string(code));
      } else {
        result.err = ServerError(code);
      }
      return result;
    }
    if (reply->size < 0) {
      result.err = base::Error::New("RunCommand: invalid reply size " + std::to_string(reply->size));
      return result;
    }
    std::string_view buf;
    if (reply->size > 0) {
      if (base::Error read_err = readInto(reply->size, &body_buffer, &buf)) {
        result.err = Fail(read_err);
        return result;
      }
    }
    switch (reply->id) {
      case idReplyText: {
        // The texts are taken straight from the body, which is decoded whole
        // before anything of it is appended; no notification is built, as
        // its records would cost many times the body's size.
        if (base::Error err = dfproto::ForEachText(buf, append)) {
          result.err = Fail(err);
          return result;
        }
        break;
      }
      case idReplyResult:
        return result;
      default:
        result.err = ServerError(dfproto::CR_FAILURE);
        return result;
    }
  }
}

}  // namespace tolvane
