// Conn::RunCommand: sends one RunCommand request and hands the text replies
// to a sink until the server's verdict; the buffered form is the streaming
// one with a sink that appends.
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/conn_steps.h"
#include "dfproto/text_walk.h"
#include "dfproto/wire.h"
#include "tolvane/conn.h"
#include "tolvane/core_protocol.h"
#include "tolvane/server_errors.h"

namespace tolvane {
namespace {

base::Error Fail(const base::Error& cause) { return base::Error::Wrap("RunCommand", cause); }

// The encoded request, or the error that ends the call before anything is written.
base::Result<std::string> EncodeRequest(std::string_view cmd,
                                        const std::vector<std::string>& args) {
  base::Result<std::string> encoded = dfproto::MarshalRequest(cmd, args);
  // Out of memory, the one way that encoding a request can fail, is named
  // as every other allocation of the call is.
  if (encoded.err) return {{}, Fail(encoded.err)};
  if (encoded.value.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return {{},
            base::Error::New("RunCommand: request too large (" +
                             std::to_string(encoded.value.size()) + " bytes)")};
  }
  return encoded;
}

// The buffered form's sink: every text appended to the caller's output.
class AppendTo final : public TextSink {
 public:
  explicit AppendTo(OutputBuffer& output) : output_(output) {}
  base::Error Text(std::string_view text, std::optional<dfproto::CoreTextFragment_Color>) override {
    return output_.Append(text);
  }

 private:
  OutputBuffer& output_;
};

// What is left when memory runs out where no size is known; made while the
// program loads, as it cannot be made then.
const base::Error& RunOutOfMemory() {
  static const base::Error err = base::Error::New("RunCommand: out of memory");
  return err;
}
[[maybe_unused]] const bool kErrorsMade = (RunOutOfMemory(), true);

}  // namespace

base::Error Conn::RunCommand(std::string_view cmd, const std::vector<std::string>& args,
                             TextSink& sink) const noexcept {
  try {
    return ConnSteps(*this).runCommand(cmd, args, sink);
  } catch (const std::bad_alloc&) {
    return RunOutOfMemory();
  }
}

base::Error ConnSteps::runCommand(std::string_view cmd, const std::vector<std::string>& args,
                                  TextSink& sink) const {
  if (base::Error err = closedError()) return err;
  auto [body, encode_err] = EncodeRequest(cmd, args);
  if (encode_err) return encode_err;
  const auto head = header{idRunCommand, static_cast<int32_t>(body.size())}.marshal();
  if (base::Error err = write(std::string_view(head.data(), head.size()))) return Fail(err);
  if (base::Error err = write(body)) return Fail(err);

  bool stopped = false;  // the sink's error ends the call as it is
  for (;;) {
    // The next reply: in place when the reader holds it whole; otherwise
    // whatever the sink has pending goes out first, as the server may keep
    // us waiting, and the reply is read on from the stream.
    header reply;
    std::string_view buf;
    if (!takeHeldReply(&reply, &buf)) {
      if (base::Error err = sink.Flush()) return err;
      auto [got, header_err] = readHeader();
      if (header_err) return Fail(header_err);
      reply = *got;
      if (reply.id != idReplyFail && reply.size > 0) {
        if (base::Error err = readBody(reply.size, &buf)) return Fail(err);
      }
    }
    if (reply.id == idReplyFail) {
      // The code travels in the size field; no body follows.
      const int32_t code = reply.size;
      if (code == dfproto::CR_OK) return {};
      const auto& table = serverErrors();
      if (const auto it = table.find(code); it != table.end()) return it->second;
      return base::Error::New("rpc call failed with unknown result code " + std::to_string(code));
    }
    if (reply.size < 0) {
      return base::Error::New("RunCommand: invalid reply size " + std::to_string(reply.size));
    }
    switch (reply.id) {
      case idReplyText:
        // The texts are taken straight from the body, which is decoded whole
        // before anything of it reaches the sink; no notification is built,
        // as its records would cost many times the body's size.
        if (base::Error err = dfproto::ForEachText(buf, sink, &stopped)) {
          return stopped ? err : Fail(err);
        }
        break;
      case idReplyResult:
        return {};
      default:
        return ServerError(dfproto::CR_FAILURE);
    }
  }
}

RunResult Conn::RunCommand(std::string_view cmd,
                           const std::vector<std::string>& args) const noexcept {
  RunResult result;
  AppendTo sink(result.output);
  result.err = RunCommand(cmd, args, sink);
  return result;
}

}  // namespace tolvane
