// Fuzzes the whole RunCommand exchange over a scripted stream. The input is
//
//   byte 0      control: bits 0-3  how many cut points follow (0 to 15)
//                        bit 4     the stream ends with a reset, not a clean end
//                                  (beside the last piece when the count is odd)
//                        bits 5-6  the request's writes: 0 accepted whole,
//                                  1 the header write fails, 2 the body write
//                                  fails part way, 3 one byte per write call
//                        bit 7     debug lines on (logged to /dev/null)
//   2 bytes     per cut point, little-endian, taken modulo the stream's length
//   the rest    the server's byte stream, delivered in pieces split at the cuts
//
// A simple model of the reply loop, written apart from the client and using
// only tolvane::dfproto::Unmarshal, predicts the output and the error text. Checked:
// RunCommand returns; its output is exactly the text of the text replies that
// arrived whole and decoded, in order, and nothing of a reply that failed; its
// error is the predicted one (the server's fixed errors by identity); the
// request goes out whole as one header and one body; and the memory that the
// call holds at its peak stays within a small multiple of the stream's length
// plus one bounded step, whatever sizes the headers announce.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/error.h"
#include "tolvane/logger.h"
#include "tolvane/core_protocol.h"
#include "dfproto/wire.h"
#include "fuzz/alloc_counter.h"
#include "fuzz/check.h"
#include "tests/support/scripted_stream.h"
#include "tolvane/conn.h"
#include "tolvane/server_errors.h"

namespace {

// What one call may hold above the stream's own bytes: a small multiple of
// what the stream holds (the body, its decoded texts and the output each take
// at most about as much, and a growing buffer up to twice that), plus one step
// of the body read and of the output buffer, 64 KiB each, and the request.
constexpr size_t kPerStreamByte = 6;
constexpr size_t kStep = 2 * 64 * 1024 + 16 * 1024;

const std::string kCommand = "cmd";
const std::vector<std::string> kArgs = {"a", ""};
const std::string kRequestBody("\x0a\x03" "cmd" "\x12\x01" "a" "\x12\x00", 10);
const std::string kRequestHeader("\x01\x00\x00\x00\x0a\x00\x00\x00", 8);
const std::string kReset = "read tcp 127.0.0.1:5000: connection reset by peer";
const std::string kWriteFailure = "write tcp 127.0.0.1:5000: broken pipe";

struct Expected {
  std::string output;
  std::string error;      // "" for none
  bool server_error = false;  // the error must be serverErrors' own value for `code`
  int32_t code = 0;
};

int32_t Le16(std::string_view b) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint8_t>(b[0]) |
                                                    (static_cast<uint8_t>(b[1]) << 8)));
}

int32_t Le32(std::string_view b) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[static_cast<size_t>(i)]);
  return static_cast<int32_t>(v);
}

// The texts of the server's result codes, as the client must report them.
const std::map<int32_t, std::string>& CodeTexts() {
  static const std::map<int32_t, std::string> texts = {
      {-3, "rpc call failed due to I/O or protocol error"},
      {-2, "attempt to call interactive command without console"},
      {-1, "command not implemented or plugin not loaded"},
      {1, "failure"},
      {2, "wrong arguments or ui state"},
      {3, "target object not found"},
  };
  return texts;
}

// How a read of `want` bytes ends when only `have` remain before the end.
std::string ShortRead(size_t have, size_t want, bool reset) {
  if (reset) return kReset;
  if (have == 0) return "EOF";
  return "read " + std::to_string(have) + " bytes, expected " + std::to_string(want);
}

Expected Model(std::string_view s, bool reset) {
  Expected e;
  for (;;) {
    if (s.size() < 8) {
      e.error = "RunCommand: readHeader: " + ShortRead(s.size(), 8, reset);
      return e;
    }
    const int32_t id = Le16(s);
    const int32_t size = Le32(s.substr(4));
    s.remove_prefix(8);
    if (id == -2) {
      if (size == 0) return e;
      auto it = CodeTexts().find(size);
      if (it == CodeTexts().end()) {
        e.error = "rpc call failed with unknown result code " + std::to_string(size);
      } else {
        e.error = it->second;
        e.server_error = true;
        e.code = size;
      }
      return e;
    }
    if (size < 0) {
      e.error = "RunCommand: invalid reply size " + std::to_string(size);
      return e;
    }
    const auto n = static_cast<size_t>(size);
    if (s.size() < n) {
      e.error = "RunCommand: " + ShortRead(s.size(), n, reset);
      return e;
    }
    const std::string_view body = s.substr(0, n);
    s.remove_prefix(n);
    if (id == -1) return e;
    if (id != -3) {
      e.error = "failure";
      e.server_error = true;
      e.code = 1;
      return e;
    }
    tolvane::dfproto::CoreTextNotification m;
    if (tolvane::base::Error err = tolvane::dfproto::Unmarshal(body, &m)) {
      e.error = "RunCommand: " + err.text();
      return e;
    }
    for (const tolvane::dfproto::CoreTextFragment& f : m.Fragments) e.output += f.GetText();
  }
}

std::string Show(std::string_view s) {
  std::string out;
  for (unsigned char c : s.substr(0, 200)) {
    static const char kHex[] = "0123456789abcdef";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out + (s.size() > 200 ? "..." : "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto control = static_cast<uint8_t>(input[0]);
  const size_t cut_count = control & 15;
  const bool reset = (control & 16) != 0;
  const int write_mode = (control >> 5) & 3;
  const bool debug = (control & 128) != 0;
  if (size < 1 + 2 * cut_count) return 0;
  const std::string_view stream = input.substr(1 + 2 * cut_count);

  std::vector<size_t> cuts = {0, stream.size()};
  for (size_t i = 0; i < cut_count; ++i) {
    const auto at = static_cast<size_t>(static_cast<uint8_t>(input[1 + 2 * i]) |
                                        (static_cast<uint8_t>(input[2 + 2 * i]) << 8));
    cuts.push_back(stream.empty() ? 0 : at % stream.size());
  }
  std::sort(cuts.begin(), cuts.end());

  static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (debug) tolvane::base::SetLogFd(null_fd);

  Expected want;
  if (write_mode == 1 || write_mode == 2) {
    want.error = "RunCommand: " + kWriteFailure;
  } else {
    want = Model(stream, reset);
  }

  {
    auto scripted = std::make_shared<testing_support::ScriptedStream>();
    // With an odd number of cut points the reset comes beside the last piece,
    // as a stream may report an error with bytes; else in a read of its own.
    const bool reset_beside = reset && cut_count % 2 == 1;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      std::string piece(stream.substr(cuts[i], cuts[i + 1] - cuts[i]));
      if (reset_beside && i + 2 == cuts.size()) {
        scripted->DeliverThenFail(std::move(piece), tolvane::base::Error::New(kReset));
      } else {
        scripted->Deliver(std::move(piece));
      }
    }
    if (reset && !reset_beside) scripted->Fail(tolvane::base::Error::New(kReset));
    const tolvane::base::Error write_failure = tolvane::base::Error::New(kWriteFailure);
    if (write_mode == 1) scripted->FailWrite(0, write_failure);
    if (write_mode == 2) scripted->FailWrite(1, write_failure, 4);
    if (write_mode == 3) scripted->WriteLimit(1);
    std::shared_ptr<tolvane::base::ByteStream> source = scripted;

    size_t peak = 0;
    std::string output;
    tolvane::base::Error err;
    {
      fuzz_support::AllocationWindow window;
      tolvane::Conn conn(source, debug);
      tolvane::RunResult r = conn.RunCommand(kCommand, kArgs);
      peak = window.PeakAbove();
      output = r.output.ToString();
      err = r.err;
    }

    const auto context = [&] {
      return "stream " + Show(stream);
    };
    FUZZ_CHECK(output == want.output,
               context() + "\noutput " + Show(output) + "\nwanted " + Show(want.output));
    FUZZ_CHECK(err.text() == want.error,
               context() + "\nerror \"" + err.text() + "\"\nwanted \"" + want.error + "\"");
    if (want.server_error) {
      FUZZ_CHECK(err == tolvane::ServerError(want.code), "a server error that is not the table's");
    }
    if (write_mode == 0 || write_mode == 3) {
      FUZZ_CHECK(scripted->written() == kRequestHeader + kRequestBody,
                 "request bytes " + Show(scripted->written()));
    }
    if (write_mode == 0) {
      FUZZ_CHECK(scripted->writes().size() == 2, "request not written as header and body");
    }
    FUZZ_CHECK(scripted->calls_after_close() == 0, "stream used after close");
    FUZZ_CHECK(peak <= kPerStreamByte * stream.size() + kStep,
               context() + "\npeak " + std::to_string(peak) + " bytes for a stream of " +
                   std::to_string(stream.size()));
  }
  if (debug) tolvane::base::SetLogFd(STDERR_FILENO);
  return 0;
}
