// Fuzzes a whole connection over a scripted stream: ShakeHands, RunCommand,
// the calls that may follow, and Close, with RunCommand in each of its forms.
// The input is
//
//   byte 0      control: bits 0-3  how many cut points follow (0 to 15)
//                        bit 4     the stream ends with a reset, not a clean end
//                                  (beside the last piece when the count is odd)
//                        bits 5-6  the first request's writes: 0 accepted whole,
//                                  1 the header write fails, 2 the body write
//                                  fails part way, 3 one byte per write call (for
//                                  every write of the connection)
//                        bit 7     debug lines on (logged to /dev/null), and the
//                                  BoundedOutput writes each fragment past its
//                                  bound as it comes, as the tool does with -d
//   byte 1      sink:    bits 0-3  k: the recording sink acts (byte 4) at its k-th
//                                  call (0: it never acts)
//                        bit 4     ... counting Flush calls instead of fragments
//                        bits 5-7  n: the output's write call that fails (0-7)
//   byte 2      output:  bits 0-5  the BoundedOutput's bound, 0 to 63 bytes
//                        bits 6-7  its writes: 0 taken whole, 1 call n fails
//                                  with EPIPE, 2 call n takes nothing, 3 every
//                                  call takes half of what it is offered
//   byte 3      calls:   bit 0     no handshake answer is put before the replies:
//                                  the input's bytes are the whole stream, the
//                                  answer (whole, cut short or wrong) first
//                        bit 1     the handshake request's write fails
//                        bit 2     the quit header's write fails
//                        bit 3     the stream's Close fails
//                        bit 4     a clean end of the stream is a read of nothing
//                                  (no bytes and no error), not EndOfStream()
//                        bits 5-6  after a verdict the connection goes on with:
//                                  0 nothing, 1 RunCommand, 2 ShakeHands and
//                                  RunCommand, 3 RunCommand twice
//                        bit 7     the failing allocations (byte 4) are counted
//                                  from ShakeHands on, not from RunCommand
//   byte 4      acts:    bits 0-1  what the recording sink does at its k-th call:
//                                  0 returns an error, 1 closes the connection,
//                                  2 closes it and returns an error, 3 calls
//                                  RunCommand and ShakeHands, which are refused,
//                                  and goes on
//                        bits 2-3  allocations in the calls of the buffered and
//                                  recording connections: 0 all succeed, 1
//                                  allocation m alone fails, 2 allocation m and
//                                  every later one fail, 3 every one of 64 << m
//                                  bytes or more fails
//                        bits 4-7  m (0 to 15)
//   2 bytes     per cut point, little-endian, times the stream's length / 64 Ki
//               (at least 1), taken modulo the stream's length
//   the rest    the server's bytes; the stream is the handshake answer (unless
//               byte 3 says otherwise) and then these, delivered in pieces split
//               at the cuts
//
// Each input runs three connections over the same script: the buffered
// RunCommand; the streaming one into a sink that records what it gets and may
// stop the call, close the connection or call it again; and the streaming one
// into a BoundedOutput whose writes go to a string. A simple model of the
// handshake and of the reply loop, written apart from the client and using only
// tolvane::dfproto::Unmarshal (and base::Quote for the text of a wrong
// answer), predicts the fragments, the output and the error of each call, from
// where the one before it left the stream. Checked, for every connection:
//   ShakeHands succeeds exactly when the 12 bytes of the answer come; else it
// fails with the bytes that came before the answer could no longer match (as
// many as the cuts let the reader hold), zeros for the rest, or with the
// request's write failure, reading nothing. The request goes out whole as one
// header and one body. After every call the connection is usable exactly when
// the call ended with the server's verdict (success, or a listed or unlisted
// failure code) or was refused before it wrote anything; once it is not, every
// RunCommand (both forms) and ShakeHands fails at once with one error value,
// "connection unusable after: " and the first failure's text, reading and
// writing nothing. After a verdict the connection goes on as the input says,
// each call per the model. Close writes the quit header as the last write,
// also out of step, and closes the stream once, returning the quit write's
// failure, else the close's; after it every call, through any copy, fails with
// ClosedError() and never reaches the stream.
//   Buffered: the output is exactly the text of the text replies that arrived
// whole and decoded, in order, and nothing of a reply that failed; the error
// is the predicted one (the server's fixed errors by identity); the memory
// held at the peak is within a small multiple of the stream's length plus a
// bounded step, and also within the output plus that step, however large
// the stream (the reader's buffer is a mapping, not taken from operator new).
//   Recording sink: each fragment's text and color are Unmarshal's, in order;
// a stop returns the sink's very error, after exactly the fragments up to the
// stop, and nothing is read from the stream after it, nor is the sink called
// again. A Close from the sink makes the call return ClosedError() (or the
// sink's error, when it also returns one) after exactly the fragments up to
// it, with nothing read after it and no further sink call; the fragment's text
// is copied after the Close, so the sanitizers see that it is still readable.
// Calls that the sink makes are refused ("called from inside a sink") without
// touching the stream, and the call goes on as before. Without an act, every
// fragment and the predicted error. Flush comes exactly when the replies that
// the stream has delivered whole have all been handed out, and the stream is
// read only after a Flush.
//   BoundedOutput: the bytes written are the output, or a prefix of it when a
// write failed; a failure before the verdict stops RunCommand with the
// output's error, and nothing is read after it; Finish returns that error, or
// a failure of its own; text within the bound is written once, at Finish;
// fragment by fragment (with the debug bit), each fragment past the bound is
// one write of its own; the memory held stays bounded whatever the stream's
// length.
//   Out of memory (byte 4, for the buffered and recording connections): when
// an allocation failed, a call either ends as the model says (the failure was
// one the client gets by without) or with an out-of-memory error
// (IsOutOfMemory), the text and fragments it handed out being those of some
// first fragments; it never throws or crashes; a RunCommand refused before it
// wrote leaves the connection usable, and the next RunCommand reads the replies
// as the first would have; any other leaves it out of step (its error then may
// be the fixed one for a cause that had no memory for its text).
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
#include <utility>
#include <vector>

#include "base/quote.h"
#include "base/system_error.h"
#include "base/write_all.h"
#include "client/framing.h"
#include "cmd/tolvane/bounded_output.h"
#include "dfproto/wire.h"
#include "fuzz/alloc_counter.h"
#include "fuzz/check.h"
#include "tests/support/scripted_stream.h"
#include "tolvane/conn.h"
#include "dfproto/core_protocol.h"
#include "tolvane/error.h"
#include "tolvane/logger.h"
#include "tolvane/server_errors.h"
#include "tolvane/text_sink.h"

namespace {

using Color = std::optional<tolvane::dfproto::CoreTextFragment_Color>;
using Error = tolvane::Error;
using fuzz_support::AllocationFaults;
using fuzz_support::FaultsHeldOff;
using testing_support::ScriptedStream;

// The longest input libFuzzer is to make or read whole. Left to itself it
// cuts every input, the seeds in a corpus folder too, to 1 MiB, and some
// seeds carry bodies past the 4 MiB that the reader keeps.
constexpr size_t kMaxInput = 6 << 20;
// The control bytes before the cut points.
constexpr size_t kControlBytes = 5;

// What one buffered call may hold above the stream's own bytes: a small
// multiple of what the stream holds (the body, its decoded texts and the output
// each take at most about as much, and a growing buffer up to twice that), plus
// one step of the body read and of the output buffer, 64 KiB each, and the
// request.
constexpr size_t kPerStreamByte = 6;
constexpr size_t kStep = 2 * 64 * 1024 + 16 * 1024;

const std::string kCommand = "cmd";
// The last argument takes the request past what a string holds in place, so
// that encoding it allocates, and can fail for want of memory.
const std::vector<std::string> kArgs = {"a", "", "held on the heap"};
const std::string kRequestBody(
    "\x0a\x03"
    "cmd"
    "\x12\x01"
    "a"
    "\x12\x00"
    "\x12\x10"
    "held on the heap",
    28);
const std::string kRequestHeader("\x01\x00\x00\x00\x1c\x00\x00\x00", 8);
const std::string kQuit("\xfc\xff\x00\x00\x00\x00\x00\x00", 8);
const std::string kReset = "read tcp 127.0.0.1:5000: connection reset by peer";
const std::string kWriteFailure = "write tcp 127.0.0.1:5000: broken pipe";
const std::string kQuitFailure = "write tcp 127.0.0.1:5000: connection reset by peer";
const std::string kCloseFailure = "close tcp 127.0.0.1:5000: input/output error";
const std::string kClosed = "connection is closed";
const std::string kUnusable = "connection unusable after: ";
// The out-of-step error when the connection had no memory to make the one above.
const std::string kUnusableWithoutCause =
    "connection unusable after a failure that ran out of memory";
const std::string kNestedRun = "RunCommand: called from inside a sink of this connection";
const std::string kNestedShake = "ShakeHands: called from inside a sink of this connection";
const std::string kWrongAnswer = "ShakeHands: received wrong hand shake response: ";
constexpr int kOutFd = 99;  // never a real descriptor: the writes are the fuzzer's

struct Fragment {
  std::string text;
  Color color;
};

// One reply of the stream as the model sees it.
struct Reply {
  // Offset just past it in the stream, header and body (a failure reply has
  // none): the reader holds it whole once that many have arrived. SIZE_MAX
  // for a reply that is never taken whole (a negative size).
  size_t end;
  size_t fragments;  // handed to the sink
  bool last;         // the call ends with it
};

// What one RunCommand must do.
struct Expected {
  bool reads = true;     // the request went out, so the replies are read
  bool refused = false;  // the connection was out of step: refused at once
  std::vector<Fragment> fragments;
  std::vector<Reply> replies;
  std::string output;
  std::string error;          // "" for none
  bool server_error = false;  // the error must be serverErrors' own value for `code`
  int32_t code = 0;
  bool in_step = false;  // the call ends with the server's verdict
  size_t next = 0;       // then: where the next call's bytes begin in the stream
};

// What one ShakeHands must do when its request goes out.
struct ShakeExpected {
  bool ok = false;
  size_t next = 0;                  // when ok: where the next call's bytes begin
  std::vector<std::string> errors;  // else the texts it may fail with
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

Expected Ended(Expected e, const Reply& last) {
  e.replies.push_back(last);
  return e;
}

// A RunCommand that reads the stream from `from` on.
Expected Model(std::string_view stream, size_t from, bool reset) {
  Expected e;
  std::string_view s = stream.substr(from);
  size_t at = from;  // where s starts in the stream
  for (;;) {
    if (s.size() < 8) {
      e.error = "RunCommand: readHeader: " + ShortRead(s.size(), 8, reset);
      return Ended(std::move(e), {at + 8, 0, true});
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
      e.in_step = true;
      e.next = at + 8;
      return Ended(std::move(e), {at + 8, 0, true});
    }
    if (size < 0) {
      e.error = "RunCommand: invalid reply size " + std::to_string(size);
      return Ended(std::move(e), {SIZE_MAX, 0, true});
    }
    const auto n = static_cast<size_t>(size);
    const size_t reply_end = at + 8 + n;
    if (s.size() < n) {
      e.error = "RunCommand: " + ShortRead(s.size(), n, reset);
      return Ended(std::move(e), {reply_end, 0, true});
    }
    const std::string_view body = s.substr(0, n);
    s.remove_prefix(n);
    if (id == -1) {
      e.in_step = true;
      e.next = reply_end;
      return Ended(std::move(e), {reply_end, 0, true});
    }
    if (id != -3) {
      // Not the verdict, though its text is the CR_FAILURE entry's.
      e.error = "failure";
      return Ended(std::move(e), {reply_end, 0, true});
    }
    tolvane::dfproto::CoreTextNotification m;
    if (Error err = tolvane::dfproto::Unmarshal(body, &m)) {
      e.error = "RunCommand: " + err.text();
      return Ended(std::move(e), {reply_end, 0, true});
    }
    for (const tolvane::dfproto::CoreTextFragment& f : m.Fragments) {
      e.fragments.push_back({f.GetText(), f.Color});
      e.output += f.GetText();
    }
    e.replies.push_back({reply_end, m.Fragments.size(), false});
    at = reply_end;
  }
}

// A ShakeHands that reads the stream from `from` on, once its request is out.
// The answer is read until it is whole or can no longer match; what the
// reader then holds of it shows in the error. `cuts`: where the stream's reads
// end, for a reader that holds nothing yet (its first buffer holds far more
// than 12 bytes, so only the cuts split the answer); without them, the reader
// may hold any part of the answer already, and any count of the bytes that
// came up to the end of the answer may show.
ShakeExpected ModelShake(std::string_view stream, size_t from, const std::vector<size_t>* cuts) {
  const std::string_view answer = tolvane::handshakeResponse;
  const std::string_view s = stream.substr(from);
  ShakeExpected e;
  if (s.substr(0, answer.size()) == answer) {
    e.ok = true;
    e.next = from + answer.size();
    return e;
  }
  size_t same = 0;
  while (same < s.size() && same < answer.size() && s[same] == answer[same]) ++same;
  // The bytes read before the answer is known to be wrong: the first that
  // differs, and those before it.
  const size_t needed = std::min(same + 1, answer.size());
  size_t least = std::min(needed, s.size());
  size_t most = std::min(answer.size(), s.size());
  if (cuts != nullptr) {
    size_t got = s.size();
    for (const size_t c : *cuts) {
      if (c >= from + needed) {
        got = c - from;
        break;
      }
    }
    least = most = std::min(got, answer.size());
  }
  for (size_t n = least; n <= most; ++n) {
    std::string response(s.substr(0, n));
    response.resize(answer.size(), '\0');
    e.errors.push_back(kWrongAnswer + tolvane::base::Quote(response));
  }
  return e;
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

std::string ShowColor(Color c) { return c ? std::to_string(static_cast<int>(*c)) : "none"; }

// The scripted stream of one connection. Its own allocations never fail, as
// only the client's are to; it holds the errors of the failures that the
// input plans for it.
class FuzzStream final : public ScriptedStream {
 public:
  const Error write_failure = Error::New(kWriteFailure);
  const Error quit_failure = Error::New(kQuitFailure);
  const Error close_failure = Error::New(kCloseFailure);

  tolvane::IoResult Read(char* buf, size_t len) override {
    const FaultsHeldOff held;
    return ScriptedStream::Read(buf, len);
  }
  tolvane::IoResult Write(const char* buf, size_t len) override {
    const FaultsHeldOff held;
    return ScriptedStream::Write(buf, len);
  }
  Error Close() override {
    const FaultsHeldOff held;
    return ScriptedStream::Close();
  }
};

// What every connection of one input is given.
struct Script {
  std::string stream;  // the handshake answer and the replies
  std::vector<size_t> cuts;
  bool reset = false;
  bool reset_beside = false;
  int write_mode = 0;
  bool debug = false;
  bool shake_write_fails = false;
  bool quit_fails = false;
  bool close_fails = false;
  bool nothing_at_end = false;
  int more = 0;  // the calls after a verdict
  bool faults_from_shake = false;
  int fault_mode = 0;  // 0: none, else AllocationFaults' kOne, kFrom, kLarge
  size_t fault_at = 0;

  std::shared_ptr<FuzzStream> NewStream() const {
    auto scripted = std::make_shared<FuzzStream>();
    // Reading frees nothing that was there before, so the memory a call is
    // seen to hold is its own.
    scripted->KeepUsedBytes();
    // With an odd number of cut points the reset comes beside the last piece,
    // as a stream may report an error with bytes; else in a read of its own.
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      std::string piece = stream.substr(cuts[i], cuts[i + 1] - cuts[i]);
      if (reset_beside && i + 2 == cuts.size()) {
        scripted->DeliverThenFail(std::move(piece), Error::New(kReset));
      } else {
        scripted->Deliver(std::move(piece));
      }
    }
    if (reset && !reset_beside) scripted->Fail(Error::New(kReset));
    if (!reset && nothing_at_end) scripted->Nothing();
    if (write_mode == 3) scripted->WriteLimit(1);
    if (close_fails) scripted->CloseFails(scripted->close_failure);
    // The failures of the handshake's, the request's and the quit's writes
    // are planned by Session, which knows each one's write call.
    return scripted;
  }

  // Makes the allocations fail as the input says, from now on.
  void StartFaults(std::optional<AllocationFaults>* faults) const {
    if (fault_mode == 0 || faults->has_value()) return;
    if (fault_mode == 1) faults->emplace(AllocationFaults::Mode::kOne, fault_at);
    if (fault_mode == 2) faults->emplace(AllocationFaults::Mode::kFrom, fault_at);
    if (fault_mode == 3) faults->emplace(AllocationFaults::Mode::kLarge, size_t{64} << fault_at);
  }
};

// A sink that counts its calls and stops nothing, for the calls that are to
// be refused.
class CountingSink final : public tolvane::TextSink {
 public:
  Error Text(std::string_view, Color) override {
    ++calls;
    return {};
  }
  Error Flush() override {
    ++calls;
    return {};
  }
  int calls = 0;
};

void CheckError(const Error& err, const Expected& want, const std::string& context) {
  FUZZ_CHECK(err.text() == want.error,
             context + "\nerror \"" + err.text() + "\"\nwanted \"" + want.error + "\"");
  if (want.server_error) {
    FUZZ_CHECK(err == tolvane::ServerError(want.code),
               context + "\na server error that is not the table's");
  }
}

// How a connection's first RunCommand ended, as its runner found it.
enum class Outcome {
  kModel,        // as the model says
  kOutOfMemory,  // an allocation failed, and the call says so
  kSinkStopped,  // the sink (or the output behind it) returned its error
  kSinkClosed,   // the sink closed the connection
};

// The stream's counts, and the failed allocations, before a call.
struct Mark {
  size_t reads = 0;
  size_t writes = 0;
  size_t written = 0;
  size_t failed = 0;
};

// One connection's course, call by call, against the model: what each call
// must return, write and read, whether the connection is then in step, and
// what every call says once it is not. Its own work runs with the allocation
// faults held off; only the connection's calls run under them.
class Session {
 public:
  Session(const Script& script, FuzzStream& stream, const tolvane::Conn& conn, std::string what,
          const std::optional<AllocationFaults>& faults)
      : script_(script), stream_(stream), conn_(conn), what_(std::move(what)), faults_(faults) {}

  // ShakeHands: the first of the connection, or one after a verdict.
  void ShakeHands(bool first) {
    Mark m;
    const bool write_fails = first && script_.shake_write_fails;
    {
      const FaultsHeldOff held;
      m = Take();
      if (write_fails) stream_.FailWrite(m.writes, stream_.write_failure);
    }
    const Error err = conn_.ShakeHands();
    const FaultsHeldOff held;
    const std::string context =
        Context() + (first ? "\nShakeHands" : "\nShakeHands after a verdict");
    const bool wrote = stream_.writes().size() > m.writes;
    if (write_fails && !wrote) stream_.ClearWritePlan(m.writes);
    const bool faulted = Faulted(m);
    if (faulted && tolvane::IsOutOfMemory(err)) {
      // Out of memory before the request went out, or after.
      Wrote(m, wrote && !write_fails ? std::string(tolvane::handshakeRequest) : "", wrote ? 1 : 0,
            context);
    } else if (write_fails) {
      FUZZ_CHECK(err.text() == "ShakeHands: " + kWriteFailure,
                 context + ": \"" + err.text() + "\", not the write's failure");
      FUZZ_CHECK(stream_.read_calls() == m.reads, context + "\nread after the write failed");
      Wrote(m, "", 1, context);
    } else {
      Wrote(m, std::string(tolvane::handshakeRequest), 1, context);
      const ShakeExpected want = ModelShake(script_.stream, at_, first ? &script_.cuts : nullptr);
      if (want.ok) {
        FUZZ_CHECK(!err, context + ": \"" + err.text() + "\"");
        at_ = want.next;
      } else {
        FUZZ_CHECK(
            std::find(want.errors.begin(), want.errors.end(), err.text()) != want.errors.end(),
            context + ": \"" + err.text() + "\"\nwanted \"" + want.errors.front() + "\"" +
                (want.errors.size() > 1 ? ", or with more of the answer" : ""));
      }
    }
    if (err) PutOutOfStep(err, faulted);
    FUZZ_CHECK(conn_.Usable() == in_step_, context + "\nUsable " + std::to_string(conn_.Usable()) +
                                               " after \"" + err.text() + "\"");
  }

  // What the first RunCommand must do: `in_step` while the connection is,
  // else the refusal.
  const Expected& Want(const Expected& in_step) {
    if (in_step_) return in_step;
    const FaultsHeldOff held;
    refused_.reads = false;
    refused_.refused = true;
    refused_.error = refusal_.text();
    return refused_;
  }

  // Before a RunCommand; the first one's writes fail as the input says.
  Mark BeforeRun(bool first) {
    const FaultsHeldOff held;
    const Mark m = Take();
    if (first && in_step_) {
      if (script_.write_mode == 1) stream_.FailWrite(m.writes, stream_.write_failure);
      if (script_.write_mode == 2) stream_.FailWrite(m.writes + 1, stream_.write_failure, 4);
    }
    return m;
  }

  // After a RunCommand that returned `err`, `want` being what the model said,
  // `outcome` what the runner found and `faulted` whether allocations failed
  // in it.
  void AfterRun(const Mark& m, const Error& err, const Expected& want, Outcome outcome,
                bool faulted, bool first) {
    const FaultsHeldOff held;
    const std::string context =
        Context() + (first ? "\nRunCommand" : "\nRunCommand after a verdict");
    const bool wrote = stream_.writes().size() > m.writes;
    if (first && !wrote) {
      stream_.ClearWritePlan(m.writes);
      stream_.ClearWritePlan(m.writes + 1);
    }
    if (want.refused) {
      FUZZ_CHECK(err == refusal_, context + "\n\"" + err.text() + "\", not the one refusal \"" +
                                      refusal_.text() + "\"");
      FUZZ_CHECK(!wrote && stream_.read_calls() == m.reads,
                 context + "\nthe stream used though the connection is out of step");
      FUZZ_CHECK(!conn_.Usable(), context + "\nusable though out of step");
      return;
    }
    if (!wrote) {
      // Refused before anything was written, which only a want of memory
      // does here: nothing has changed.
      FUZZ_CHECK(outcome == Outcome::kOutOfMemory,
                 context + "\nnothing written, yet \"" + err.text() + "\"");
      FUZZ_CHECK(stream_.read_calls() == m.reads, context + "\nread without writing a request");
      FUZZ_CHECK(conn_.Usable(), context + "\nnot usable after \"" + err.text() +
                                     "\", a refusal before anything was written");
      refused_for_memory_ = true;
      return;
    }
    std::string planned = kRequestHeader + kRequestBody;
    size_t calls = 2;
    if (first && script_.write_mode == 1) {
      planned.clear();
      calls = 1;
    } else if (first && script_.write_mode == 2) {
      planned = kRequestHeader + kRequestBody.substr(0, 4);
    }
    Wrote(m, planned, calls, context);
    if (outcome == Outcome::kSinkClosed) {
      closed_ = true;
      FUZZ_CHECK(!conn_.Usable(), context + "\nusable after the sink closed it");
      return;
    }
    if (outcome == Outcome::kModel && want.in_step) {
      FUZZ_CHECK(conn_.Usable(), context + "\nnot usable after the verdict \"" + err.text() + "\"");
      at_ = want.next;
      return;
    }
    PutOutOfStep(err, faulted);
  }

  // The calls after the first RunCommand that the input asks for, while the
  // connection stays in step (the refusals of one that is not were checked
  // when it went out of step).
  void Continue() {
    if (closed_) return;
    std::vector<bool> shakes;  // true: ShakeHands, false: RunCommand
    if (script_.more == 1) shakes = {false};
    if (script_.more == 2) shakes = {true, false};
    if (script_.more == 3) shakes = {false, false};
    // A refusal changed nothing: the next RunCommand reads what the first
    // would have.
    if (refused_for_memory_ && shakes.empty()) shakes = {false};
    for (const bool shake : shakes) {
      if (!in_step_) break;
      if (shake) {
        ShakeHands(false);
      } else {
        RunAgain();
      }
    }
  }

  // Closes the connection: at the end, or from inside a sink.
  void CloseNow() {
    {
      const FaultsHeldOff held;
      close_.writes = stream_.writes().size();
      close_.written = stream_.written().size();
      if (script_.quit_fails) stream_.FailWrite(close_.writes, stream_.quit_failure);
      before_close_.emplace(conn_);
    }
    const Error err = conn_.Close();
    close_.err = err;
    close_.done = true;
  }

  // Closes the connection unless a sink has, and checks what Close did and
  // that nothing reaches the stream again.
  void Finish() {
    if (!close_.done) CloseNow();
    const std::string context = Context() + "\nClose";
    const Error want = script_.quit_fails    ? stream_.quit_failure
                       : script_.close_fails ? stream_.close_failure
                                             : Error();
    FUZZ_CHECK(close_.err == want,
               context + ": \"" + close_.err.text() + "\", wanted \"" + want.text() + "\"");
    FUZZ_CHECK(stream_.close_calls() == 1,
               context + "\nstream closed " + std::to_string(stream_.close_calls()) + " times");
    const std::string quit = script_.quit_fails ? "" : kQuit;
    FUZZ_CHECK(stream_.written().substr(close_.written) == quit,
               context + " wrote " + Show(stream_.written().substr(close_.written)));
    if (script_.write_mode != 3) {
      FUZZ_CHECK(stream_.writes().size() == close_.writes + 1, context + "\nquit not one write");
    }
    written_ += quit;
    write_calls_ += 1;
    FUZZ_CHECK(stream_.written() == written_,
               context + "\nwritten " + Show(stream_.written()) + "\nwanted " + Show(written_));
    if (script_.write_mode != 3) {
      FUZZ_CHECK(stream_.writes().size() == write_calls_,
                 context + "\nwritten in " + std::to_string(stream_.writes().size()) +
                     " calls, wanted " + std::to_string(write_calls_));
    }
    FUZZ_CHECK(!conn_.Usable(), context + "\nusable after Close");

    const tolvane::Conn after = conn_;
    for (const tolvane::Conn* c : {&conn_, &std::as_const(*before_close_), &after}) {
      const tolvane::RunResult r = c->RunCommand(kCommand, kArgs);
      FUZZ_CHECK(r.err == tolvane::ClosedError() && r.err.text() == kClosed && r.output.empty(),
                 context + "\nclosed RunCommand: \"" + r.err.text() + "\"");
      CountingSink sink;
      const Error run_err = c->RunCommand(kCommand, kArgs, sink);
      FUZZ_CHECK(run_err == tolvane::ClosedError() && sink.calls == 0,
                 context + "\nclosed streaming RunCommand: \"" + run_err.text() + "\"");
      const Error shake_err = c->ShakeHands();
      FUZZ_CHECK(shake_err == tolvane::ClosedError(),
                 context + "\nclosed ShakeHands: \"" + shake_err.text() + "\"");
      const Error close_again = c->Close();
      FUZZ_CHECK(close_again == tolvane::ClosedError(),
                 context + "\nClose again: \"" + close_again.text() + "\"");
    }
    FUZZ_CHECK(stream_.calls_after_close() == 0, context + "\nstream used after close");
    FUZZ_CHECK(stream_.close_calls() == 1, context + "\nstream closed again");
    FUZZ_CHECK(stream_.written() == written_, context + "\nwritten after close");
  }

 private:
  Mark Take() const {
    return {stream_.read_calls(), stream_.writes().size(), stream_.written().size(),
            faults_ ? faults_->failed() : 0};
  }
  // Whether allocations failed since `m`.
  bool Faulted(const Mark& m) const { return faults_ && faults_->failed() > m.failed; }

  std::string Context() const { return what_ + ", stream " + Show(script_.stream); }

  // Checks that the call begun at `m` wrote `planned` in `calls` write calls
  // (not counted with one byte per write): up to the quit, when the call's
  // sink closed the connection.
  void Wrote(const Mark& m, const std::string& planned, size_t calls, const std::string& context) {
    const size_t end = close_.done ? close_.written : stream_.written().size();
    const size_t writes = close_.done ? close_.writes : stream_.writes().size();
    const std::string got = stream_.written().substr(m.written, end - m.written);
    FUZZ_CHECK(got == planned, context + "\nwrote " + Show(got) + "\nwanted " + Show(planned));
    if (script_.write_mode != 3) {
      FUZZ_CHECK(writes - m.writes == calls, context + "\nwritten in " +
                                                 std::to_string(writes - m.writes) +
                                                 " calls, wanted " + std::to_string(calls));
    }
    written_ += planned;
    write_calls_ += calls;
  }

  void PutOutOfStep(const Error& cause, bool faulted) {
    in_step_ = false;
    cause_ = cause.text();
    cause_faulted_ = faulted;
    CheckRefusals();
  }

  // Out of step: every call fails at once, with one error, untouched stream.
  void CheckRefusals() {
    const FaultsHeldOff held;
    const std::string context = Context() + "\nout of step after \"" + cause_ + "\"";
    const Mark m = Take();
    const tolvane::RunResult run = conn_.RunCommand(kCommand, kArgs);
    CountingSink sink;
    const Error streamed = conn_.RunCommand(kCommand, kArgs, sink);
    const Error shake = conn_.ShakeHands();
    if (!refusal_) {
      refusal_ = run.err;
      FUZZ_CHECK(run.err.text() == kUnusable + cause_ ||
                     (cause_faulted_ && run.err.text() == kUnusableWithoutCause),
                 context + "\nrefused with \"" + run.err.text() + "\"");
      FUZZ_CHECK(!tolvane::IsTimeout(run.err) && !tolvane::IsCancelled(run.err) &&
                     !tolvane::IsOutOfMemory(run.err) && !tolvane::ServerErrorCode(run.err),
                 context + "\nthe refusal is of a kind");
    }
    FUZZ_CHECK(run.err == refusal_ && streamed == refusal_ && shake == refusal_,
               context + "\nnot one error: \"" + run.err.text() + "\", \"" + streamed.text() +
                   "\", \"" + shake.text() + "\" after \"" + refusal_.text() + "\"");
    FUZZ_CHECK(run.output.empty() && sink.calls == 0, context + "\nrefused, yet text came");
    const Mark now = Take();
    FUZZ_CHECK(now.reads == m.reads && now.writes == m.writes,
               context + "\nthe stream used by a refused call");
    FUZZ_CHECK(!conn_.Usable(), context + "\nusable");
  }

  // A RunCommand after a verdict, in the buffered form.
  void RunAgain() {
    const Expected want = Model(script_.stream, at_, script_.reset);
    const Mark m = BeforeRun(false);
    const tolvane::RunResult r = conn_.RunCommand(kCommand, kArgs);
    const std::string context = Context() + "\nRunCommand after a verdict";
    const std::string output = r.output.ToString();
    FUZZ_CHECK(output == want.output,
               context + "\noutput " + Show(output) + "\nwanted " + Show(want.output));
    CheckError(r.err, want, context);
    AfterRun(m, r.err, want, Outcome::kModel, false, false);
  }

  const Script& script_;
  FuzzStream& stream_;
  const tolvane::Conn& conn_;
  const std::string what_;
  const std::optional<AllocationFaults>& faults_;

  bool in_step_ = true;
  bool closed_ = false;
  bool refused_for_memory_ = false;  // the first RunCommand, before it wrote
  size_t at_ = 0;                    // while in step: where the next call's bytes begin
  std::string cause_;                // out of step: the text of the failure
  bool cause_faulted_ = false;       // allocations failed in that call
  Error refusal_;                    // what every call then returns
  Expected refused_;                 // what the first RunCommand then does
  std::string written_;              // what the calls so far are to have written
  size_t write_calls_ = 0;           // in that many write calls (but one byte per write)
  struct {
    bool done = false;
    Error err;
    size_t writes = 0;  // before Close
    size_t written = 0;
  } close_;
  std::optional<tolvane::Conn> before_close_;  // a copy made before Close
};

// The one connection of an input that holds all of the text.
void RunBuffered(const Script& script, const Expected& in_step) {
  auto scripted = script.NewStream();
  std::optional<AllocationFaults> faults;
  fuzz_support::AllocationWindow window;
  tolvane::Conn conn(scripted, script.debug);
  Session session(script, *scripted, conn, "buffered", faults);
  if (script.faults_from_shake) script.StartFaults(&faults);
  session.ShakeHands(true);
  const Expected& want = session.Want(in_step);
  const Mark mark = session.BeforeRun(true);
  script.StartFaults(&faults);
  tolvane::RunResult r = conn.RunCommand(kCommand, kArgs);
  const bool faulted = faults && faults->failed() > mark.failed;
  faults.reset();
  const size_t peak = window.PeakAbove();
  const std::string output = r.output.ToString();
  const Error err = r.err;

  const std::string context = "buffered, stream " + Show(script.stream);
  Outcome outcome = Outcome::kModel;
  if (faulted && tolvane::IsOutOfMemory(err)) {
    outcome = Outcome::kOutOfMemory;
    // An append that fails adds nothing: the text of some first fragments.
    size_t held = 0;
    for (size_t i = 0; held < output.size() && i < want.fragments.size(); ++i) {
      held += want.fragments[i].text.size();
    }
    FUZZ_CHECK(held == output.size() && want.output.compare(0, output.size(), output) == 0,
               context + "\nout of memory: output " + Show(output) +
                   "\nnot the text of some first fragments of " + Show(want.output));
  } else {
    FUZZ_CHECK(output == want.output,
               context + "\noutput " + Show(output) + "\nwanted " + Show(want.output));
    CheckError(err, want, context);
  }
  const size_t size = script.stream.size();
  FUZZ_CHECK(peak <= kPerStreamByte * size + kStep, context + "\npeak " + std::to_string(peak) +
                                                        " bytes for a stream of " +
                                                        std::to_string(size));
  // The reader's buffer is mapped, not counted, so a long stream alone would
  // make the bound above loose: what is counted beyond the output stays small.
  // Past its first 2 MiB the output is kept in 4 MiB chunks: one of them may
  // be mostly unwritten (address space: the kernel gives it pages as written).
  const size_t held_chunk = output.size() > (2u << 20) ? (4u << 20) : 0;
  FUZZ_CHECK(peak <= output.size() + output.size() / 8 + held_chunk + kStep,
             context + "\npeak " + std::to_string(peak) + " bytes for an output of " +
                 std::to_string(output.size()));
  // The output is held through operator new: a window that saw less saw nothing.
  FUZZ_CHECK(peak >= output.size(), context + "\npeak " + std::to_string(peak) +
                                        " bytes below the output's " +
                                        std::to_string(output.size()));

  session.AfterRun(mark, err, want, outcome, faulted, true);
  session.Continue();
  session.Finish();
}

// Whether the streaming RunCommand hands out the colors. Until ForEachText
// does, every color arrives absent, and the checks can only demand that none
// is made up.
bool ColorsHandedOut() {
  struct Seen final : tolvane::TextSink {
    Error Text(std::string_view, Color color) override {
      if (color) any = true;
      return {};
    }
    bool any = false;
  } sink;
  auto scripted = std::make_shared<ScriptedStream>();
  // A text reply of one fragment, "x" in color 4, and the verdict.
  const std::string replies(
      "\xfd\xff\x00\x00\x07\x00\x00\x00"
      "\x0a\x05\x0a\x01x\x10\x04"
      "\xff\xff\x00\x00\x00\x00\x00\x00",
      23);
  scripted->Deliver(std::string(tolvane::handshakeResponse) + replies);
  tolvane::Conn conn(scripted, false);
  const Error shake_err = conn.ShakeHands();
  FUZZ_CHECK(!shake_err, "color probe: " + shake_err.text());
  const Error err = conn.RunCommand(kCommand, kArgs, sink);
  FUZZ_CHECK(!err, "color probe: " + err.text());
  (void)conn.Close();
  if (!sink.any) {
    std::fprintf(stderr,
                 "run_command fuzzer: no colors handed out; checking only that none "
                 "is made up\n");
  }
  return sink.any;
}

// What the recording sink does at its k-th call (byte 4, bits 0-1).
enum class Act { kStop, kClose, kCloseAndStop, kNested };

const char* ActName(Act act) {
  switch (act) {
    case Act::kStop:
      return "stop";
    case Act::kClose:
      return "close";
    case Act::kCloseAndStop:
      return "close and stop";
    case Act::kNested:
      return "call the connection";
  }
  return "?";
}

// Records every fragment and acts at the k-th Text or Flush.
class RecordingSink final : public tolvane::TextSink {
 public:
  RecordingSink(const ScriptedStream& stream, const Script& script, const Expected& want,
                size_t act_at, bool act_on_flush, Act act, Error stop, const tolvane::Conn& conn,
                Session& session)
      : stream_(stream),
        script_(script),
        want_(want),
        act_at_(act_at),
        act_on_flush_(act_on_flush),
        act_(act),
        stop_(std::move(stop)),
        conn_(conn),
        session_(session),
        reads_(stream.read_calls()) {}

  Error Text(std::string_view text, Color color) override {
    {
      const FaultsHeldOff held;
      Note(false);
    }
    const bool here = !act_on_flush_ && fragments_.size() + 1 == act_at_;
    if (here && Closes()) CloseConnection();
    {
      const FaultsHeldOff held;
      // Copied only now: after a Close, too, the text is valid for the whole call.
      fragments_.push_back({std::string(text), color});
    }
    return here ? Acted() : Error();
  }

  Error Flush() override {
    {
      const FaultsHeldOff held;
      Note(true);
      // Only now may the call wait on the stream: every reply that has arrived
      // whole must have been handed out, and none that ends the call.
      const size_t delivered = script_.stream.size() - stream_.unread();
      size_t fragments = 0;
      for (const Reply& r : want_.replies) {
        if (r.end > delivered) break;
        FUZZ_CHECK(!r.last, context() + "\nFlush after the reply that ends the call arrived whole");
        fragments += r.fragments;
      }
      FUZZ_CHECK(fragments_.size() == fragments,
                 context() + "\nFlush after " + std::to_string(fragments_.size()) +
                     " fragments, with " + std::to_string(fragments) + " arrived whole (" +
                     std::to_string(delivered) + " bytes of the stream)");
      ++flushes_;
    }
    const bool here = act_on_flush_ && flushes_ == act_at_;
    if (here && Closes()) CloseConnection();
    return here ? Acted() : Error();
  }

  // After RunCommand: the stream was read only after a Flush.
  void Finished() {
    const FaultsHeldOff held;
    CheckReads();
  }

  bool stopped() const { return stopped_; }
  bool closed() const { return closed_; }
  bool nested() const { return nested_; }
  const Error& stop_error() const { return stop_; }
  size_t reads_at_act() const { return reads_at_act_; }
  const std::vector<Fragment>& fragments() const { return fragments_; }
  size_t flushes() const { return flushes_; }

 private:
  std::string context() const {
    return std::string("recording sink (") + ActName(act_) + "), stream " + Show(script_.stream);
  }

  void CheckReads() {
    if (stream_.read_calls() != reads_) {
      FUZZ_CHECK(last_was_flush_, context() + "\nthe stream read without a Flush first");
    }
    reads_ = stream_.read_calls();
  }

  void Note(bool flush) {
    FUZZ_CHECK(want_.reads, context() + "\nthe sink called though no request went out");
    FUZZ_CHECK(!stopped_ && !closed_,
               context() + "\nthe sink called after it stopped the call or closed the connection");
    CheckReads();
    last_was_flush_ = flush;
  }

  bool Closes() const { return act_ == Act::kClose || act_ == Act::kCloseAndStop; }

  void CloseConnection() {
    session_.CloseNow();
    closed_ = true;
  }

  // The act's error, once the sink has closed the connection if it does.
  Error Acted() {
    reads_at_act_ = stream_.read_calls();
    switch (act_) {
      case Act::kStop:
      case Act::kCloseAndStop:
        stopped_ = true;
        return stop_;
      case Act::kClose:
        return {};
      case Act::kNested:
        Nested();
        return {};
    }
    return {};
  }

  // Calls that the connection refuses while this sink runs, changing nothing.
  void Nested() {
    const size_t reads = stream_.read_calls();
    const size_t writes = stream_.writes().size();
    const tolvane::RunResult run = conn_.RunCommand(kCommand, kArgs);
    CountingSink inner;
    const Error streamed = conn_.RunCommand(kCommand, kArgs, inner);
    const Error shake = conn_.ShakeHands();
    const FaultsHeldOff held;
    FUZZ_CHECK(run.err.text() == kNestedRun && run.output.empty() &&
                   streamed.text() == kNestedRun && inner.calls == 0,
               context() + "\nRunCommand from the sink: \"" + run.err.text() + "\", \"" +
                   streamed.text() + "\"");
    FUZZ_CHECK(shake.text() == kNestedShake,
               context() + "\nShakeHands from the sink: \"" + shake.text() + "\"");
    FUZZ_CHECK(stream_.read_calls() == reads && stream_.writes().size() == writes,
               context() + "\na call from the sink used the stream");
    FUZZ_CHECK(conn_.Usable(), context() + "\na refused call from the sink changed the connection");
    nested_ = true;
  }

  const ScriptedStream& stream_;
  const Script& script_;
  const Expected& want_;
  const size_t act_at_;  // 0: never
  const bool act_on_flush_;
  const Act act_;
  const Error stop_;
  const tolvane::Conn& conn_;
  Session& session_;
  std::vector<Fragment> fragments_;
  size_t flushes_ = 0;
  bool stopped_ = false;
  bool closed_ = false;
  bool nested_ = false;
  size_t reads_at_act_ = 0;
  size_t reads_;  // the stream's reads at the sink's last call
  bool last_was_flush_ = false;
};

void RunRecording(const Script& script, const Expected& in_step, size_t act_at, bool act_on_flush,
                  Act act, bool colors) {
  auto scripted = script.NewStream();
  std::optional<AllocationFaults> faults;
  tolvane::Conn conn(scripted, script.debug);
  Session session(script, *scripted, conn, "recording sink", faults);
  Error stop = Error::New("the sink stops here");
  if (script.faults_from_shake) script.StartFaults(&faults);
  session.ShakeHands(true);
  const Expected& want = session.Want(in_step);
  RecordingSink sink(*scripted, script, want, act_at, act_on_flush, act, std::move(stop), conn,
                     session);
  const Mark mark = session.BeforeRun(true);
  script.StartFaults(&faults);
  const Error err = conn.RunCommand(kCommand, kArgs, sink);
  const bool faulted = faults && faults->failed() > mark.failed;
  faults.reset();
  sink.Finished();

  const std::string context = std::string("recording sink (") + ActName(act) + " at " +
                              std::to_string(act_at) + (act_on_flush ? " Flush" : " Text") +
                              "), stream " + Show(script.stream);
  const std::vector<Fragment>& got = sink.fragments();
  Outcome outcome = Outcome::kModel;
  if (sink.closed()) {
    outcome = Outcome::kSinkClosed;
    if (sink.stopped()) {
      FUZZ_CHECK(err == sink.stop_error(),
                 context + "\nerror \"" + err.text() + "\" is not the sink's own");
    } else {
      FUZZ_CHECK(err == tolvane::ClosedError(),
                 context + "\nerror \"" + err.text() + "\" is not ClosedError()");
    }
    FUZZ_CHECK(scripted->read_calls() == sink.reads_at_act(),
               context + "\nthe stream read after the sink closed the connection");
    if (!act_on_flush) FUZZ_CHECK(got.size() == act_at, context + "\nclosed late");
  } else if (sink.stopped()) {
    outcome = Outcome::kSinkStopped;
    FUZZ_CHECK(err == sink.stop_error(),
               context + "\nerror \"" + err.text() + "\" is not the sink's own");
    FUZZ_CHECK(scripted->read_calls() == sink.reads_at_act(),
               context + "\nthe stream read after the sink stopped the call");
    if (!act_on_flush) FUZZ_CHECK(got.size() == act_at, context + "\nstopped late");
  } else if (faulted && tolvane::IsOutOfMemory(err)) {
    outcome = Outcome::kOutOfMemory;  // the fragments so far are checked below
  } else {
    CheckError(err, want, context);
    FUZZ_CHECK(got.size() == want.fragments.size(), context + "\n" + std::to_string(got.size()) +
                                                        " fragments, wanted " +
                                                        std::to_string(want.fragments.size()));
    if (act_at != 0) {
      const size_t calls = act_on_flush ? sink.flushes() : got.size();
      if (act == Act::kNested) {
        FUZZ_CHECK(sink.nested() == (calls >= act_at),
                   context + "\nthe sink's calls made: " + std::to_string(sink.nested()));
      } else {
        FUZZ_CHECK(calls < act_at, context + "\nthe sink's act went unheeded");
      }
    }
  }
  FUZZ_CHECK(got.size() <= want.fragments.size(),
             context + "\n" + std::to_string(got.size()) + " fragments, more than the " +
                 std::to_string(want.fragments.size()) + " sent");
  for (size_t i = 0; i < got.size(); ++i) {
    const Fragment& w = want.fragments[i];
    FUZZ_CHECK(got[i].text == w.text, context + "\nfragment " + std::to_string(i) + " text " +
                                          Show(got[i].text) + "\nwanted " + Show(w.text));
    FUZZ_CHECK(colors ? got[i].color == w.color : !got[i].color,
               context + "\nfragment " + std::to_string(i) + " color " + ShowColor(got[i].color) +
                   ", wanted " + ShowColor(w.color));
  }

  session.AfterRun(mark, err, want, outcome, faulted, true);
  session.Continue();
  session.Finish();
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

void RunBounded(const Script& script, const Expected& in_step, size_t bound, int out_mode,
                size_t fail_call) {
  auto scripted = script.NewStream();
  ModelOutput log(*scripted, out_mode, fail_call, in_step.output.size());
  const std::string& written = log.written;
  tolvane::BoundedOutput out(
      bound, log, "out",
      script.debug ? tolvane::BoundedOutput::kEachFragment : tolvane::BoundedOutput::kBatched);
  // Allocations fail in the other two connections only.
  const std::optional<AllocationFaults> no_faults;

  fuzz_support::AllocationWindow window;
  tolvane::Conn conn(scripted, script.debug);
  Session session(script, *scripted, conn, "bounded output", no_faults);
  session.ShakeHands(true);
  const Expected& want = session.Want(in_step);
  const Mark mark = session.BeforeRun(true);
  log.in_run = true;
  const Error run_err = conn.RunCommand(kCommand, kArgs, out);
  log.in_run = false;
  const Error finish_err = out.Finish();
  const size_t peak = window.PeakAbove();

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
  // The text held up to the bound, then one batch; one step. Nothing grows
  // with the stream.
  const size_t limit = kStep + (out.streaming() ? tolvane::BoundedOutput::kBatch : 0);
  FUZZ_CHECK(peak <= limit, context + "\npeak " + std::to_string(peak) + " bytes, more than " +
                                std::to_string(limit));

  session.AfterRun(mark, run_err, want, log.failed_in_run ? Outcome::kSinkStopped : Outcome::kModel,
                   false, true);
  session.Continue();
  session.Finish();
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
  if (size < kControlBytes) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto control = static_cast<uint8_t>(input[0]);
  const auto sink_control = static_cast<uint8_t>(input[1]);
  const auto output_control = static_cast<uint8_t>(input[2]);
  const auto calls = static_cast<uint8_t>(input[3]);
  const auto acts = static_cast<uint8_t>(input[4]);
  const size_t cut_count = control & 15;
  if (size < kControlBytes + 2 * cut_count) return 0;

  static const bool colors = ColorsHandedOut();
  static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  Script script;
  script.reset = (control & 16) != 0;
  script.reset_beside = script.reset && cut_count % 2 == 1;
  script.write_mode = (control >> 5) & 3;
  script.debug = (control & 128) != 0;
  script.shake_write_fails = (calls & 2) != 0;
  script.quit_fails = (calls & 4) != 0;
  script.close_fails = (calls & 8) != 0;
  script.nothing_at_end = (calls & 16) != 0;
  script.more = (calls >> 5) & 3;
  script.faults_from_shake = (calls & 128) != 0;
  script.fault_mode = (acts >> 2) & 3;
  script.fault_at = acts >> 4;
  if ((calls & 1) == 0) script.stream = std::string(tolvane::handshakeResponse);
  script.stream.append(input.substr(kControlBytes + 2 * cut_count));
  const size_t length = script.stream.size();
  const size_t scale = std::max<size_t>(1, length >> 16);
  script.cuts = {0, length};
  for (size_t i = 0; i < cut_count && length > 0; ++i) {
    const size_t at = kControlBytes + 2 * i;
    const auto cut = static_cast<size_t>(static_cast<uint8_t>(input[at]) |
                                         (static_cast<uint8_t>(input[at + 1]) << 8));
    script.cuts.push_back(cut * scale % length);
  }
  std::sort(script.cuts.begin(), script.cuts.end());

  if (script.debug) tolvane::SetLogFd(null_fd);

  // The first RunCommand, while the connection is in step after the first
  // ShakeHands.
  Expected in_step;
  const ShakeExpected shake = ModelShake(script.stream, 0, &script.cuts);
  if (shake.ok && !script.shake_write_fails) {
    if (script.write_mode == 1 || script.write_mode == 2) {
      in_step.reads = false;
      in_step.error = "RunCommand: " + kWriteFailure;
    } else {
      in_step = Model(script.stream, shake.next, script.reset);
    }
  }

  RunBuffered(script, in_step);
  RunRecording(script, in_step, sink_control & 15, (sink_control & 16) != 0,
               static_cast<Act>(acts & 3), colors);
  RunBounded(script, in_step, output_control & 63, output_control >> 6, sink_control >> 5);

  if (script.debug) tolvane::SetLogFd(STDERR_FILENO);
  return 0;
}
