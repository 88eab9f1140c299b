// Fuzzes a whole connection over a scripted stream: ShakeHands, one
// RunCommand and Close, with RunCommand in each of its forms. The input is
//
//   byte 0      control: bits 0-3  how many cut points follow (0 to 15)
//                        bit 4     the stream ends with a reset, not a clean end
//                                  (beside the last piece when the count is odd)
//                        bits 5-6  the request's writes: 0 accepted whole,
//                                  1 the header write fails, 2 the body write
//                                  fails part way, 3 one byte per write call
//                        bit 7     debug lines on (logged to /dev/null), and the
//                                  BoundedOutput writes each fragment past its
//                                  bound as it comes, as the tool does with -d
//   byte 1      sink:    bits 0-3  k: the recording sink stops the call at its
//                                  k-th call (0: it never stops)
//                        bit 4     ... counting Flush calls instead of fragments
//                        bits 5-7  n: the output's write call that fails (0-7)
//   byte 2      output:  bits 0-5  the BoundedOutput's bound, 0 to 63 bytes
//                        bits 6-7  its writes: 0 taken whole, 1 call n fails
//                                  with EPIPE, 2 call n takes nothing, 3 every
//                                  call takes half of what it is offered
//   2 bytes     per cut point, little-endian, times the stream's length / 64 Ki
//               (at least 1), taken modulo the stream's length
//   the rest    the server's replies; the stream is the handshake answer and
//               then these, delivered in pieces split at the cuts
//
// Each input runs three connections over the same script: the buffered
// RunCommand; the streaming one into a sink that records what it gets and may
// stop the call; and the streaming one into a BoundedOutput whose writes go to
// a string. A simple model of the reply loop, written apart from the client
// and using only tolvane::dfproto::Unmarshal, predicts the fragments, the output and
// the error. Checked, for every connection: ShakeHands succeeds; the request
// goes out whole as one header and one body; Close writes the quit header as
// the last write and closes the stream, after which every call, through any
// copy, fails with "connection is closed" and never reaches the stream.
//   Buffered: the output is exactly the text of the text replies that arrived
// whole and decoded, in order, and nothing of a reply that failed; the error
// is the predicted one (the server's fixed errors by identity); the memory
// held at the peak is within a small multiple of the stream's length plus a
// bounded step, and also within the output, plus what the reader may take
// from operator new, plus that step, however large the stream.
//   Recording sink: each fragment's text and colour are Unmarshal's, in order;
// a stop returns the sink's very error, after exactly the fragments up to the
// stop, and nothing is read from the stream after it, nor is the sink called
// again; without a stop, every fragment and the predicted error. Flush comes
// exactly when the replies that the stream has delivered whole have all been
// handed out, and the stream is read only after a Flush.
//   BoundedOutput: the bytes written are the output, or a prefix of it when a
// write failed; a failure before the verdict stops RunCommand with the
// output's error, and nothing is read after it; Finish returns that error, or
// a failure of its own; text within the bound is written once, at Finish;
// fragment by fragment (with the debug bit), each fragment past the bound is
// one write of its own; the memory held stays bounded whatever the stream's
// length.
#include <fcntl.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/system_error.h"
#include "base/write_all.h"
#include "client/framing.h"
#include "cmd/tolvane/bounded_output.h"
#include "dfproto/wire.h"
#include "fuzz/alloc_counter.h"
#include "fuzz/check.h"
#include "tests/support/scripted_stream.h"
#include "tolvane/conn.h"
#include "tolvane/core_protocol.h"
#include "tolvane/error.h"
#include "tolvane/logger.h"
#include "tolvane/server_errors.h"
#include "tolvane/text_sink.h"

namespace {

using Colour = std::optional<tolvane::dfproto::CoreTextFragment_Color>;
using testing_support::ScriptedStream;

// The longest input libFuzzer is to make or read whole. Left to itself it
// cuts every input, the seeds in a corpus folder too, to 1 MiB, and some
// seeds carry bodies past the 4 MiB that the reader keeps.
constexpr size_t kMaxInput = 6 << 20;

// What one buffered call may hold above the stream's own bytes: a small
// multiple of what the stream holds (the body, its decoded texts and the output
// each take at most about as much, and a growing buffer up to twice that), plus
// one step of the body read and of the output buffer, 64 KiB each, and the
// request.
constexpr size_t kPerStreamByte = 6;
constexpr size_t kStep = 2 * 64 * 1024 + 16 * 1024;
// What the reader may hold from operator new at once, however long the stream:
// buffers up to 1 MiB come from there (an old and a new one while it grows);
// larger ones are mapped and not counted.
constexpr size_t kReaderHeap = 2 << 20;

const std::string kCommand = "cmd";
const std::vector<std::string> kArgs = {"a", ""};
const std::string kRequestBody(
    "\x0a\x03"
    "cmd"
    "\x12\x01"
    "a"
    "\x12\x00",
    10);
const std::string kRequestHeader("\x01\x00\x00\x00\x0a\x00\x00\x00", 8);
const std::string kQuit("\xfc\xff\x00\x00\x00\x00\x00\x00", 8);
const std::string kReset = "read tcp 127.0.0.1:5000: connection reset by peer";
const std::string kWriteFailure = "write tcp 127.0.0.1:5000: broken pipe";
const std::string kClosed = "connection is closed";
constexpr int kOutFd = 99;  // never a real descriptor: the writes are the fuzzer's

struct Fragment {
  std::string text;
  Colour colour;
};

// One reply of the stream as the model sees it.
struct Reply {
  // Offset just past it in the reply bytes, header and body (a failure reply
  // has none): the reader holds it whole once that many have arrived. SIZE_MAX
  // for a reply that is never taken whole (a negative size).
  size_t end;
  size_t fragments;  // handed to the sink
  bool last;         // the call ends with it
};

struct Expected {
  bool reads = true;  // the request went out, so the replies are read
  std::vector<Fragment> fragments;
  std::vector<Reply> replies;
  std::string output;
  std::string error;          // "" for none
  bool server_error = false;  // the error must be serverErrors' own value for `code`
  int32_t code = 0;
};

int32_t Le16(std::string_view b) {
  return static_cast<int16_t>(
      static_cast<uint16_t>(static_cast<uint8_t>(b[0]) | (static_cast<uint8_t>(b[1]) << 8)));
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

// `s`: the reply bytes, after the handshake answer.
Expected Model(std::string_view s, bool reset) {
  Expected e;
  size_t at = 0;  // where s starts in the reply bytes
  const auto end = [&](const Reply& r) {
    e.replies.push_back(r);
    return e;
  };
  for (;;) {
    if (s.size() < 8) {
      e.error = "RunCommand: readHeader: " + ShortRead(s.size(), 8, reset);
      return end({at + 8, 0, true});
    }
    const int32_t id = Le16(s);
    const int32_t size = Le32(s.substr(4));
    s.remove_prefix(8);
    if (id == -2) {
      if (size != 0) {
        auto it = CodeTexts().find(size);
        if (it == CodeTexts().end()) {
          e.error = "rpc call failed with unknown result code " + std::to_string(size);
        } else {
          e.error = it->second;
          e.server_error = true;
          e.code = size;
        }
      }
      return end({at + 8, 0, true});
    }
    if (size < 0) {
      e.error = "RunCommand: invalid reply size " + std::to_string(size);
      return end({SIZE_MAX, 0, true});
    }
    const auto n = static_cast<size_t>(size);
    const size_t reply_end = at + 8 + n;
    if (s.size() < n) {
      e.error = "RunCommand: " + ShortRead(s.size(), n, reset);
      return end({reply_end, 0, true});
    }
    const std::string_view body = s.substr(0, n);
    s.remove_prefix(n);
    if (id == -1) return end({reply_end, 0, true});
    if (id != -3) {
      e.error = "failure";
      e.server_error = true;
      e.code = 1;
      return end({reply_end, 0, true});
    }
    tolvane::dfproto::CoreTextNotification m;
    if (tolvane::Error err = tolvane::dfproto::Unmarshal(body, &m)) {
      e.error = "RunCommand: " + err.text();
      return end({reply_end, 0, true});
    }
    for (const tolvane::dfproto::CoreTextFragment& f : m.Fragments) {
      e.fragments.push_back({f.GetText(), f.Color});
      e.output += f.GetText();
    }
    e.replies.push_back({reply_end, m.Fragments.size(), false});
    at = reply_end;
  }
}

std::string Show(std::string_view s) {
  std::string out;
  for (unsigned char c : s.substr(0, 200)) {
    static const char kHex[] = "0123456789abcdef";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  if (s.size() > 200) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

std::string ShowColour(Colour c) { return c ? std::to_string(static_cast<int>(*c)) : "none"; }

// What every connection of one input is given.
struct Script {
  std::string stream;  // the handshake answer and the replies
  std::vector<size_t> cuts;
  bool reset = false;
  bool reset_beside = false;
  int write_mode = 0;
  bool debug = false;

  std::string_view replies() const {
    return std::string_view(stream).substr(tolvane::handshakeResponse.size());
  }

  std::shared_ptr<ScriptedStream> NewStream() const {
    auto scripted = std::make_shared<ScriptedStream>();
    // Reading frees nothing that was there before, so the memory a call is
    // seen to hold is its own.
    scripted->KeepUsedBytes();
    // With an odd number of cut points the reset comes beside the last piece,
    // as a stream may report an error with bytes; else in a read of its own.
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      std::string piece = stream.substr(cuts[i], cuts[i + 1] - cuts[i]);
      if (reset_beside && i + 2 == cuts.size()) {
        scripted->DeliverThenFail(std::move(piece), tolvane::Error::New(kReset));
      } else {
        scripted->Deliver(std::move(piece));
      }
    }
    if (reset && !reset_beside) scripted->Fail(tolvane::Error::New(kReset));
    const tolvane::Error write_failure = tolvane::Error::New(kWriteFailure);
    // Write call 0 is the handshake request, then come the request's header
    // and body.
    if (write_mode == 1) scripted->FailWrite(1, write_failure);
    if (write_mode == 2) scripted->FailWrite(2, write_failure, 4);
    if (write_mode == 3) scripted->WriteLimit(1);
    return scripted;
  }

  // Everything a connection writes, the quit header last.
  std::string Written() const {
    std::string w(tolvane::handshakeRequest);
    if (write_mode == 0 || write_mode == 3) w += kRequestHeader + kRequestBody;
    if (write_mode == 2) w += kRequestHeader + kRequestBody.substr(0, 4);
    return w + kQuit;
  }
};

// A sink that counts its calls and stops nothing, for the closed connection.
class CountingSink final : public tolvane::TextSink {
 public:
  tolvane::Error Text(std::string_view, Colour) override {
    ++calls;
    return {};
  }
  tolvane::Error Flush() override {
    ++calls;
    return {};
  }
  int calls = 0;
};

void CheckShakeHands(const tolvane::Conn& conn) {
  const tolvane::Error err = conn.ShakeHands();
  FUZZ_CHECK(!err, "ShakeHands: " + err.text());
}

// Closes the connection, then checks that nothing reaches the stream again.
void CheckClose(const tolvane::Conn& conn, const Script& script, const ScriptedStream& scripted,
                const std::string& what) {
  const std::string context = what + ", stream " + Show(script.stream);
  const size_t writes_before = scripted.writes().size();
  const size_t written_before = scripted.written().size();
  const tolvane::Conn before = conn;
  const tolvane::Error close_err = conn.Close();
  FUZZ_CHECK(!close_err, context + "\nClose: " + close_err.text());
  FUZZ_CHECK(scripted.close_calls() == 1,
             context + "\nstream closed " + std::to_string(scripted.close_calls()) + " times");
  FUZZ_CHECK(scripted.written().substr(written_before) == kQuit,
             context + "\nClose wrote " + Show(scripted.written().substr(written_before)));
  if (script.write_mode != 3) {
    FUZZ_CHECK(scripted.writes().size() == writes_before + 1, context + "\nquit not one write");
  }
  FUZZ_CHECK(
      scripted.written() == script.Written(),
      context + "\nwritten " + Show(scripted.written()) + "\nwanted " + Show(script.Written()));
  if (script.write_mode == 0) {
    FUZZ_CHECK(scripted.writes().size() == 4,
               context + "\nnot written as handshake, header, body and quit");
  }

  const tolvane::Conn after = conn;
  for (const tolvane::Conn* c : {&conn, &before, &after}) {
    const tolvane::RunResult r = c->RunCommand(kCommand, kArgs);
    FUZZ_CHECK(r.err.text() == kClosed && r.output.empty(),
               context + "\nclosed RunCommand: \"" + r.err.text() + "\"");
    CountingSink sink;
    const tolvane::Error run_err = c->RunCommand(kCommand, kArgs, sink);
    FUZZ_CHECK(run_err.text() == kClosed && sink.calls == 0,
               context + "\nclosed streaming RunCommand: \"" + run_err.text() + "\"");
    const tolvane::Error shake_err = c->ShakeHands();
    FUZZ_CHECK(shake_err.text() == kClosed,
               context + "\nclosed ShakeHands: \"" + shake_err.text() + "\"");
    const tolvane::Error close_again = c->Close();
    FUZZ_CHECK(close_again.text() == kClosed,
               context + "\nClose again: \"" + close_again.text() + "\"");
  }
  FUZZ_CHECK(scripted.calls_after_close() == 0, context + "\nstream used after close");
  FUZZ_CHECK(scripted.close_calls() == 1, context + "\nstream closed again");
  FUZZ_CHECK(scripted.written() == script.Written(), context + "\nwritten after close");
}

void CheckError(const tolvane::Error& err, const Expected& want, const std::string& context) {
  FUZZ_CHECK(err.text() == want.error,
             context + "\nerror \"" + err.text() + "\"\nwanted \"" + want.error + "\"");
  if (want.server_error) {
    FUZZ_CHECK(err == tolvane::ServerError(want.code),
               context + "\na server error that is not the table's");
  }
}

// The one connection of an input that holds all of the text.
void RunBuffered(const Script& script, const Expected& want) {
  auto scripted = script.NewStream();
  size_t peak = 0;
  std::string output;
  tolvane::Error err;
  {
    fuzz_support::AllocationWindow window;
    tolvane::Conn conn(scripted, script.debug);
    CheckShakeHands(conn);
    tolvane::RunResult r = conn.RunCommand(kCommand, kArgs);
    peak = window.PeakAbove();
    output = r.output.ToString();
    err = r.err;
    CheckClose(conn, script, *scripted, "buffered");
  }

  const std::string context = "buffered, stream " + Show(script.stream);
  FUZZ_CHECK(output == want.output,
             context + "\noutput " + Show(output) + "\nwanted " + Show(want.output));
  CheckError(err, want, context);
  const size_t size = script.stream.size();
  FUZZ_CHECK(peak <= kPerStreamByte * size + kStep, context + "\npeak " + std::to_string(peak) +
                                                        " bytes for a stream of " +
                                                        std::to_string(size));
  // The reader's large buffers are mapped, so a long stream alone would make
  // the bound above loose: what is counted beyond the output stays small.
  const size_t reader = std::min(kPerStreamByte * size, kReaderHeap);
  // Past its first 2 MiB the output is kept in 4 MiB chunks: one of them may
  // be mostly unwritten (address space: the kernel gives it pages as written).
  const size_t held_chunk = output.size() > (2u << 20) ? (4u << 20) : 0;
  FUZZ_CHECK(peak <= output.size() + output.size() / 8 + held_chunk + reader + kStep,
             context + "\npeak " + std::to_string(peak) + " bytes for an output of " +
                 std::to_string(output.size()));
  // The output is held through operator new: a window that saw less saw nothing.
  FUZZ_CHECK(peak >= output.size(), context + "\npeak " + std::to_string(peak) +
                                        " bytes below the output's " +
                                        std::to_string(output.size()));
}

// Whether the streaming RunCommand hands out the colours. Until ForEachText
// does, every colour arrives absent, and the checks can only demand that none
// is made up.
bool ColoursHandedOut() {
  struct Seen final : tolvane::TextSink {
    tolvane::Error Text(std::string_view, Colour colour) override {
      if (colour) any = true;
      return {};
    }
    bool any = false;
  } sink;
  auto scripted = std::make_shared<ScriptedStream>();
  // A text reply of one fragment, "x" in colour 4, and the verdict.
  const std::string replies(
      "\xfd\xff\x00\x00\x07\x00\x00\x00"
      "\x0a\x05\x0a\x01x\x10\x04"
      "\xff\xff\x00\x00\x00\x00\x00\x00",
      23);
  scripted->Deliver(std::string(tolvane::handshakeResponse) + replies);
  tolvane::Conn conn(scripted, false);
  CheckShakeHands(conn);
  const tolvane::Error err = conn.RunCommand(kCommand, kArgs, sink);
  FUZZ_CHECK(!err, "colour probe: " + err.text());
  (void)conn.Close();
  if (!sink.any) {
    std::fprintf(stderr,
                 "run_command fuzzer: no colours handed out; checking only that none "
                 "is made up\n");
  }
  return sink.any;
}

// Records every fragment and stops the call at the k-th Text or Flush.
class RecordingSink final : public tolvane::TextSink {
 public:
  RecordingSink(const ScriptedStream& stream, const Script& script, const Expected& want,
                size_t stop_at, bool stop_on_flush)
      : stream_(stream),
        script_(script),
        want_(want),
        stop_at_(stop_at),
        stop_on_flush_(stop_on_flush),
        stop_(tolvane::Error::New("the sink stops here")),
        reads_(stream.read_calls()) {}

  tolvane::Error Text(std::string_view text, Colour colour) override {
    Note(false);
    fragments_.push_back({std::string(text), colour});
    if (!stop_on_flush_ && fragments_.size() == stop_at_) return Stop();
    return {};
  }

  tolvane::Error Flush() override {
    Note(true);
    // Only now may the call wait on the stream: every reply that has arrived
    // whole must have been handed out, and none that ends the call.
    const size_t delivered =
        script_.stream.size() - stream_.unread() - tolvane::handshakeResponse.size();
    size_t fragments = 0;
    for (const Reply& r : want_.replies) {
      if (r.end > delivered) break;
      FUZZ_CHECK(!r.last, context() + "\nFlush after the reply that ends the call arrived whole");
      fragments += r.fragments;
    }
    FUZZ_CHECK(fragments_.size() == fragments,
               context() + "\nFlush after " + std::to_string(fragments_.size()) +
                   " fragments, with " + std::to_string(fragments) + " arrived whole (" +
                   std::to_string(delivered) + " bytes of replies)");
    ++flushes_;
    if (stop_on_flush_ && flushes_ == stop_at_) return Stop();
    return {};
  }

  // After RunCommand: the stream was read only after a Flush.
  void Finished() { CheckReads(); }

  bool stopped() const { return stopped_; }
  const tolvane::Error& stop_error() const { return stop_; }
  size_t reads_at_stop() const { return reads_at_stop_; }
  const std::vector<Fragment>& fragments() const { return fragments_; }
  size_t flushes() const { return flushes_; }

 private:
  std::string context() const { return "recording sink, stream " + Show(script_.stream); }

  void CheckReads() {
    if (stream_.read_calls() != reads_) {
      FUZZ_CHECK(last_was_flush_, context() + "\nthe stream read without a Flush first");
    }
    reads_ = stream_.read_calls();
  }

  void Note(bool flush) {
    FUZZ_CHECK(want_.reads, context() + "\nthe sink called though the request failed");
    FUZZ_CHECK(!stopped_, context() + "\nthe sink called after it stopped the call");
    CheckReads();
    last_was_flush_ = flush;
  }

  tolvane::Error Stop() {
    stopped_ = true;
    reads_at_stop_ = stream_.read_calls();
    return stop_;
  }

  const ScriptedStream& stream_;
  const Script& script_;
  const Expected& want_;
  const size_t stop_at_;  // 0: never
  const bool stop_on_flush_;
  const tolvane::Error stop_;
  std::vector<Fragment> fragments_;
  size_t flushes_ = 0;
  bool stopped_ = false;
  size_t reads_at_stop_ = 0;
  size_t reads_;  // the stream's reads at the sink's last call
  bool last_was_flush_ = false;
};

void RunRecording(const Script& script, const Expected& want, size_t stop_at, bool stop_on_flush,
                  bool colours) {
  auto scripted = script.NewStream();
  tolvane::Conn conn(scripted, script.debug);
  CheckShakeHands(conn);
  RecordingSink sink(*scripted, script, want, stop_at, stop_on_flush);
  const tolvane::Error err = conn.RunCommand(kCommand, kArgs, sink);
  sink.Finished();
  CheckClose(conn, script, *scripted, "recording sink");

  const std::string context = "recording sink (stop at " + std::to_string(stop_at) +
                              (stop_on_flush ? " Flush" : " Text") + "), stream " +
                              Show(script.stream);
  const std::vector<Fragment>& got = sink.fragments();
  if (sink.stopped()) {
    FUZZ_CHECK(err == sink.stop_error(),
               context + "\nerror \"" + err.text() + "\" is not the sink's own");
    FUZZ_CHECK(scripted->read_calls() == sink.reads_at_stop(),
               context + "\nthe stream read after the sink stopped the call");
    if (!stop_on_flush) FUZZ_CHECK(got.size() == stop_at, context + "\nstopped late");
  } else {
    CheckError(err, want, context);
    FUZZ_CHECK(got.size() == want.fragments.size(), context + "\n" + std::to_string(got.size()) +
                                                        " fragments, wanted " +
                                                        std::to_string(want.fragments.size()));
    if (stop_at != 0) {
      FUZZ_CHECK((stop_on_flush ? sink.flushes() : got.size()) < stop_at,
                 context + "\nthe sink's stop went unheeded");
    }
  }
  FUZZ_CHECK(got.size() <= want.fragments.size(),
             context + "\n" + std::to_string(got.size()) + " fragments, more than the " +
                 std::to_string(want.fragments.size()) + " sent");
  for (size_t i = 0; i < got.size(); ++i) {
    const Fragment& w = want.fragments[i];
    FUZZ_CHECK(got[i].text == w.text, context + "\nfragment " + std::to_string(i) + " text " +
                                          Show(got[i].text) + "\nwanted " + Show(w.text));
    FUZZ_CHECK(colours ? got[i].colour == w.colour : !got[i].colour,
               context + "\nfragment " + std::to_string(i) + " colour " +
                   ShowColour(got[i].colour) + ", wanted " + ShowColour(w.colour));
  }
}

// The BoundedOutput's descriptor: every write goes to a string, or fails as
// the input says, and is logged against the stream's reads.
class ModelOutput final : public tolvane::base::OutputFd {
 public:
  ModelOutput(const ScriptedStream& scripted, int mode, size_t fail_call, size_t expected)
      : OutputFd(kOutFd), scripted_(scripted), mode_(mode), fail_call_(fail_call) {
    written.reserve(expected);  // the writes themselves allocate nothing
  }

  ssize_t Writev(const iovec* iov, int count) override {
    FUZZ_CHECK(fd() == kOutFd && count > 0 && count <= IOV_MAX,
               "writev(" + std::to_string(fd()) + ", " + std::to_string(count) + ")");
    if (failed) ++calls_after_failure;
    size_t offered = 0;
    for (int i = 0; i < count; ++i) offered += iov[i].iov_len;
    const size_t call = calls++;
    if (in_run) ++calls_in_run;
    if ((mode_ == 1 || mode_ == 2) && call == fail_call_) {
      failed = true;
      failed_in_run = in_run;
      offered_at_failure = offered;
      reads_at_failure = scripted_.read_calls();
      if (mode_ == 2) return 0;
      errno = EPIPE;
      return -1;
    }
    size_t take = mode_ == 3 ? (offered + 1) / 2 : offered;
    const size_t taken = take;
    for (int i = 0; i < count && take > 0; ++i) {
      const size_t n = std::min(take, iov[i].iov_len);
      written.append(static_cast<const char*>(iov[i].iov_base), n);
      take -= n;
    }
    return static_cast<ssize_t>(taken);
  }

  std::string written;
  size_t calls = 0;
  size_t calls_in_run = 0;
  bool in_run = false;
  bool failed = false;
  bool failed_in_run = false;
  size_t offered_at_failure = 0;
  size_t reads_at_failure = 0;
  size_t calls_after_failure = 0;

 private:
  const ScriptedStream& scripted_;
  const int mode_;
  const size_t fail_call_;
};

void RunBounded(const Script& script, const Expected& want, size_t bound, int out_mode,
                size_t fail_call) {
  auto scripted = script.NewStream();
  ModelOutput log(*scripted, out_mode, fail_call, want.output.size());
  const std::string& written = log.written;
  tolvane::BoundedOutput out(
      bound, log, "out",
      script.debug ? tolvane::BoundedOutput::kEachFragment : tolvane::BoundedOutput::kBatched);

  size_t peak = 0;
  tolvane::Error run_err;
  tolvane::Error finish_err;
  {
    fuzz_support::AllocationWindow window;
    tolvane::Conn conn(scripted, script.debug);
    CheckShakeHands(conn);
    log.in_run = true;
    run_err = conn.RunCommand(kCommand, kArgs, out);
    log.in_run = false;
    finish_err = out.Finish();
    peak = window.PeakAbove();
    CheckClose(conn, script, *scripted, "bounded output");
  }

  const std::string context = "bounded output (bound " + std::to_string(bound) + ", writes " +
                              std::to_string(out_mode) + ", call " + std::to_string(fail_call) +
                              "), stream " + Show(script.stream);
  if (log.failed) {
    const std::string failure = out_mode == 1 ? "write out: " + tolvane::base::SystemReason(EPIPE)
                                              : "write out: wrote 0 bytes, expected " +
                                                    std::to_string(log.offered_at_failure);
    FUZZ_CHECK(finish_err.text() == failure,
               context + "\nFinish: \"" + finish_err.text() + "\"\nwanted \"" + failure + "\"");
    if (log.failed_in_run) {
      FUZZ_CHECK(run_err == finish_err,
                 context + "\nRunCommand: \"" + run_err.text() + "\", not the output's error");
      FUZZ_CHECK(scripted->read_calls() == log.reads_at_failure,
                 context + "\nthe stream read after the output failed");
    } else {
      CheckError(run_err, want, context);
    }
    FUZZ_CHECK(
        written.size() < want.output.size() && want.output.compare(0, written.size(), written) == 0,
        context + "\nwritten " + Show(written) + "\nnot a prefix of " + Show(want.output));
    FUZZ_CHECK(out.write_errno() == (out_mode == 1 ? EPIPE : 0),
               context + "\nwrite_errno " + std::to_string(out.write_errno()));
    FUZZ_CHECK(log.calls_after_failure == 0, context + "\nwritten on after a failure");
  } else {
    CheckError(run_err, want, context);
    FUZZ_CHECK(!finish_err, context + "\nFinish: \"" + finish_err.text() + "\"");
    FUZZ_CHECK(written == want.output,
               context + "\nwritten " + Show(written) + "\nwanted " + Show(want.output));
    FUZZ_CHECK(out.write_errno() == 0, context + "\nwrite_errno without a failure");
  }
  FUZZ_CHECK(out.streaming() == (want.output.size() > bound),
             context + "\nstreaming " + std::to_string(out.streaming()) + " for an output of " +
                 std::to_string(want.output.size()));
  if (want.output.size() <= bound) {
    FUZZ_CHECK(log.calls_in_run == 0, context + "\ntext within the bound written before Finish");
    if (out_mode != 3) {
      FUZZ_CHECK(
          log.calls == (want.output.empty() ? 0u : 1u),
          context + "\ntext within the bound written in " + std::to_string(log.calls) + " calls");
    }
  } else if (script.debug && out_mode == 0) {
    // Fragment by fragment past the bound: one write at the crossing, then
    // one for each fragment with text, and nothing left for Finish.
    size_t held = 0, writes = 0;
    for (const Fragment& f : want.fragments) {
      if (writes == 0) {
        held += f.text.size();
        if (held > bound) writes = 1;
      } else if (!f.text.empty()) {
        ++writes;
      }
    }
    FUZZ_CHECK(log.calls == writes && log.calls_in_run == writes,
               context + "\n" + std::to_string(log.calls) + " writes (" +
                   std::to_string(log.calls_in_run) + " before the verdict), wanted " +
                   std::to_string(writes) + ", one per fragment");
  }
  // The text held up to the bound, then one batch; what the reader takes
  // from operator new; one step. Nothing grows with the stream.
  const size_t reader = std::min(kPerStreamByte * script.stream.size(), kReaderHeap);
  const size_t limit = reader + kStep + (out.streaming() ? tolvane::BoundedOutput::kBatch : 0);
  FUZZ_CHECK(peak <= limit, context + "\npeak " + std::to_string(peak) + " bytes, more than " +
                                std::to_string(limit));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    if (std::string_view((*argv)[i]).substr(0, 9) == "-max_len=") return 0;
  }
  static std::vector<char*> args(*argv, *argv + *argc);
  static std::string flag = "-max_len=" + std::to_string(kMaxInput);
  args.push_back(flag.data());
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto control = static_cast<uint8_t>(input[0]);
  const auto sink_control = static_cast<uint8_t>(input[1]);
  const auto output_control = static_cast<uint8_t>(input[2]);
  const size_t cut_count = control & 15;
  if (size < 3 + 2 * cut_count) return 0;

  static const bool colours = ColoursHandedOut();
  static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  Script script;
  script.reset = (control & 16) != 0;
  script.reset_beside = script.reset && cut_count % 2 == 1;
  script.write_mode = (control >> 5) & 3;
  script.debug = (control & 128) != 0;
  script.stream = std::string(tolvane::handshakeResponse);
  script.stream.append(input.substr(3 + 2 * cut_count));
  const size_t length = script.stream.size();
  const size_t scale = std::max<size_t>(1, length >> 16);
  script.cuts = {0, length};
  for (size_t i = 0; i < cut_count; ++i) {
    const auto at = static_cast<size_t>(static_cast<uint8_t>(input[3 + 2 * i]) |
                                        (static_cast<uint8_t>(input[4 + 2 * i]) << 8));
    script.cuts.push_back(at * scale % length);
  }
  std::sort(script.cuts.begin(), script.cuts.end());

  if (script.debug) tolvane::SetLogFd(null_fd);

  Expected want;
  if (script.write_mode == 1 || script.write_mode == 2) {
    want.reads = false;
    want.error = "RunCommand: " + kWriteFailure;
  } else {
    want = Model(script.replies(), script.reset);
  }

  RunBuffered(script, want);
  RunRecording(script, want, sink_control & 15, (sink_control & 16) != 0, colours);
  RunBounded(script, want, output_control & 63, output_control >> 6, sink_control >> 5);

  if (script.debug) tolvane::SetLogFd(STDERR_FILENO);
  return 0;
}
