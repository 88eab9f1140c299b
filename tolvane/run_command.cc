// Conn::RunCommand: sends one RunCommand request and gathers the text replies
// until the server's verdict.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "dfproto/core_protocol.h"
#include "dfproto/wire.h"
#include "tolvane/conn.h"
#include "tolvane/server_errors.h"

namespace tolvane {
namespace {

base::Error Fail(const base::Error& cause) { return base::Error::Wrap("RunCommand", cause); }

}  // namespace

RunResult Conn::RunCommand(std::string_view cmd, const std::vector<std::string>& args) const {
  RunResult result;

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

  for (;;) {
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
    std::string buf;
    if (reply->size > 0) {
      auto [bytes, read_err] = read(reply->size);
      if (read_err) {
        result.err = Fail(read_err);
        return result;
      }
      buf = std::move(bytes);
    }
    switch (reply->id) {
      case idReplyText: {
        // The texts are taken straight from the body, which is decoded whole
        // before anything of it is appended; no notification is built, as
        // its records would cost many times the body's size.
        OutputBuffer& output = result.output;
        if (base::Error err = dfproto::ForEachText(
                buf, [&output](std::string_view text) { output.Append(text); })) {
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
