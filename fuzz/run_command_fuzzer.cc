// Fuzzes a whole connection over a scripted stream: ShakeHands, then calls of
// every kind (RunCommand, CallMethod, BindMethod and the typed core calls),
// each in its forms, and Close. The input is
//
//   byte 0      control: bits 0-3  how many cut points follow (0 to 15)
//                        bit 4     the stream ends with a reset, not a clean end
//                                  (beside the last piece when the count is odd)
//                        bits 5-6  the first call's writes: 0 accepted whole,
//                                  1 its first write fails, 2 its second write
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
//                        bit 5     the recording sink calls Cancel at its k-th
//                                  call, before it acts (byte 4)
//                        bit 6     the output's write call n first reports
//                                  EAGAIN; made again after the wait, it goes
//                                  as byte 2 says
//                        bit 7     the failing allocations (byte 4) are counted
//                                  from ShakeHands on, not from the first call
//   byte 4      acts:    bits 0-1  what the recording sink does at its k-th call:
//                                  0 returns an error, 1 closes the connection,
//                                  2 closes it and returns an error, 3 makes a
//                                  call of every kind, which are refused, and
//                                  goes on
//                        bits 2-3  allocations in the first calls of the buffered
//                                  and recording connections: 0 all succeed, 1
//                                  allocation m alone fails, 2 allocation m and
//                                  every later one fail, 3 every one of 64 << m
//                                  bytes or more fails
//                        bits 4-7  m (0 to 15), which is also N, the step of
//                                  the stream's fault (byte 5)
//   byte 5      plan:    bits 0-2  c: how many call bytes follow the cut points
//                                  (0: the one call is a RunCommand)
//                        bits 3-5  the stream's fault at its step N (reads and
//                                  write calls each counted from the
//                                  connection's first, from 0): 0 none, 1 the
//                                  N-th read calls Cancel before it returns
//                                  what it read, 2 the N-th write call calls
//                                  Cancel once it has taken its bytes, 3 the
//                                  N-th read times out, 4 the N-th write call
//                                  times out, 5 the N-th write call takes
//                                  nothing and reports no error, 6 a Cancel
//                                  before the N-th of the calls that the
//                                  input makes (the first ShakeHands is call
//                                  0; the checks' own calls do not count), 7
//                                  the reader's N-th mapping (mmap or mremap,
//                                  counted from where the allocation faults
//                                  start, byte 3 bit 7) fails, in the buffered
//                                  and recording connections
//                        bit 6     once interrupted (by a Cancel), the stream
//                                  ends every later read and fails every write,
//                                  as an interrupted TCP stream does; else it
//                                  goes on as if nothing happened
//                        bit 7     the BoundedOutput's connection makes its
//                                  second call (the next call byte, else a
//                                  RunCommand) into the same BoundedOutput,
//                                  once Finish has returned, then Finish again
//   2 bytes     per cut point, little-endian, times the stream's length / 64 Ki
//               (at least 1), taken modulo the stream's length
//   c bytes     the calls after the first ShakeHands, in order, while the
//               connection stays in step; each
//                        bits 0-2  0 RunCommand, 1 CallMethod, 2 BindMethod,
//                                  3 GetVersion, 4 GetDFVersion, 5 CoreSuspend,
//                                  6 CoreResume, 7 RunLua
//                        bit 3     a ShakeHands before it (not before the first)
//                        bits 4-7  CallMethod: bit 4 its input (kInputs), bits
//                                  5-7 its id (kIds, negative ones among them);
//                                  BindMethod: its names (kMethods, modulo its
//                                  size, the typed calls' among them)
//   the rest    the server's bytes; the stream is the handshake answer (unless
//               byte 3 says otherwise) and then these, delivered in pieces split
//               at the cuts
//
// Each input runs three connections over the same script; their first call
// is made in each one's own form: the plain one (RunCommand and CallMethod
// gather the text; BindMethod and the typed calls drop it); the one with a
// sink, into a sink that records what it gets and may stop the call, close
// the connection or call it again; and the one with a sink, into a
// BoundedOutput whose writes go to a string. The calls after the first are
// made in the plain form. A simple model of the handshake and of the reply
// loop, written apart from the client and using only tolvane::dfproto's
// Unmarshal functions (and base::Quote for the text of a wrong answer),
// predicts for each call, from where the one before it left the stream and
// from the bindings made so far, the writes, the fragments, the text, the
// value and the error. A call is one exchange, or two for a typed call whose
// method is not bound yet (the bind, then the call): each a header {id, size
// of the input} and the input, the header written as a part of more unless no
// input follows, then any number of text replies and the reply that ends it.
// Checked, for every connection:
//   ShakeHands succeeds exactly when the 12 bytes of the answer come; else it
// fails with the bytes that came before the answer could no longer match (as
// many as the cuts let the reader hold), zeros for the rest, or with the
// request's write failure, reading nothing. The request goes out whole as one
// write.
//   Each call writes the model's bytes in the model's write calls, each a
// Write or a WritePart as the model says, and returns the model's value (the
// result's body as CallMethod's output, exactly; the bound id; the typed
// call's decoded value; the empty value beside an error) and error, named
// after the call ("CallMethod: readHeader: EOF", "GetVersion: unexpected
// EOF"); ServerErrorCode gives a code exactly for the server's verdicts, and
// a listed code's error is the table's own value. A failure reply with code 0
// is a result whose output has every field absent. A CallMethod of a negative
// id and a BindMethod of names already bound touch nothing; a bind that the
// server refuses is not remembered, a bind whose reply has no id, or one out
// of 0..32767, leaves the connection out of step.
//   After every call the connection is usable exactly when the call ended with
// the server's verdict (success, or a listed or unlisted failure code) or
// touched nothing; once it is not, every call of every kind fails at once with
// one error value, "connection unusable after: " and the first failure's
// text, reading and writing nothing. Close writes the quit header as the last
// write, also out of step, and closes the stream once, returning the quit
// write's failure, else the close's; after it every call, through any copy,
// fails with ClosedError() and never reaches the stream.
//   Plain form: the text is exactly that of the text replies that arrived
// whole and decoded, in order, and nothing of a reply that failed; the memory
// held at the peak is within a small multiple of the stream's length plus a
// bounded step, and also within the text, the call's results and that step,
// however large the stream (the reader's buffer is a mapping, not taken from
// operator new).
//   Recording sink: each fragment's text and color are Unmarshal's, in order;
// a stop returns the sink's very error, after exactly the fragments up to the
// stop, and nothing is read from the stream after it, nor is the sink called
// again. A Close from the sink makes the call return ClosedError() (or the
// sink's error, when it also returns one) after exactly the fragments up to
// it, with nothing read after it and no further sink call; the fragment's text
// is copied after the Close, so the sanitizers see that it is still readable.
// A stopped or closed call has written the requests of its first exchanges.
// Calls that the sink makes are refused ("NAME: called from inside a sink")
// without touching the stream, and the call goes on as before. Without an
// act, every fragment and the predicted error. Flush comes exactly when the
// replies that the stream has delivered whole have all been handed out, and
// the stream is read only after a Flush.
//   BoundedOutput: the bytes written are the text, or a prefix of it when a
// write failed; a failure before the verdict stops the call with the
// output's error, and nothing is read after it; Finish returns that error, or
// a failure of its own; text within the bound is written once, at Finish;
// fragment by fragment (with the debug bit), each fragment past the bound is
// one write of its own; the memory held stays bounded whatever the stream's
// length.
//   Out of memory (byte 4, or the reader's mapping by plan 7, for the buffered
// and recording connections): when an allocation or a mapping failed, a call either ends as the
// model says (the failure was one the client gets by without) or with an out-of-memory error
// (IsOutOfMemory), the text and fragments it handed out being those of some
// first fragments; it never throws or crashes; a call refused before it wrote
// leaves the connection usable, and the next call reads the replies as the
// first would have; any other leaves it out of step (its error then may be the
// fixed one for a cause that had no memory for its text).
//   Cancel (from the recording sink, from inside a read or a write of the
// stream, or before a call): the call under way returns "NAME: cancelled"
// (IsCancelled), never success, where the client looks for it: at the start
// of a call and of each exchange, after each reply's reads (a reply that the
// cancelled read brought, or held already, is not handed out; one of a
// negative size is still "NAME: invalid reply size N", as nothing looks
// between its header and that) and after each fragment the sink took; a write
// that the cancel came in goes on to the end of its request. A call with no
// call under way before it is cancelled whatever it is, also one that would
// touch nothing. The connection is out of step after it; Close still writes
// the quit header (which a stream that honours the interrupt fails). Each
// Cancel interrupts the stream once; one after Close does not.
//   Time-outs: a read that times out ends ShakeHands with "ShakeHands: read
// tcp ...: i/o timeout", never a wrong answer, and a call with "NAME:
// readHeader: read tcp ...: i/o timeout", or "NAME: read tcp ...: i/o
// timeout" in a body; a write that times out, "NAME: write tcp ...: i/o
// timeout": IsTimeout, nothing read after it, out of step. Close then writes
// the quit with WriteNow; else every quit goes through Write.
//   A write call that takes nothing without an error: "NAME: wrote K bytes,
// expected N" (base::ShortWrite: K of the write's N bytes went before), out
// of step; the quit's is Close's error, as it is.
//   BoundedOutput, EAGAIN: the write is made again with the very bytes it was
// offered, and the text still goes out whole. Used again for a second call,
// after Finish: text within the bound is held again (unless the bound was
// crossed, after which text streams for good); an output whose write failed
// stops the second call with that very error at the first fragment or Flush,
// reading nothing more, and writes nothing again; the bytes written are the
// texts of both calls, in order, or a prefix of them.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "base/system_calls.h"
#include "base/system_error.h"
#include "base/write_all.h"
#include "client/framing.h"
#include "cmd/tolvane/bounded_output.h"
#include "dfproto/core_methods.h"
#include "dfproto/core_protocol.h"
#include "dfproto/wire.h"
#include "fuzz/alloc_counter.h"
#include "fuzz/check.h"
#include "tests/support/scripted_stream.h"
#include "tolvane/conn.h"
#include "tolvane/error.h"
#include "tolvane/logger.h"
#include "tolvane/server_errors.h"
#include "tolvane/text_sink.h"

namespace {

using MaybeColor = std::optional<tolvane::Color>;
using Error = tolvane::Error;
using fuzz_support::AllocationFaults;
using fuzz_support::FaultsHeldOff;
using testing_support::ScriptedStream;

// The longest input libFuzzer is to make or read whole. Left to itself it
// cuts every input, the seeds in a corpus folder too, to 1 MiB, and some
// seeds carry bodies past the 4 MiB that the reader keeps.
constexpr size_t kMaxInput = 6 << 20;
// The control bytes before the cut points.
constexpr size_t kControlBytes = 6;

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
const std::string kLuaModule = "standin";
const std::string kLuaFunction = "echo";
const std::vector<std::string> kLuaArgs = {"a", "", "held on the heap, too"};
const std::string kQuit("\xfc\xff\x00\x00\x00\x00\x00\x00", 8);
const std::string kReset = "read tcp 127.0.0.1:5000: connection reset by peer";
const std::string kWriteFailure = "write tcp 127.0.0.1:5000: broken pipe";
const std::string kQuitFailure = "write tcp 127.0.0.1:5000: connection reset by peer";
const std::string kCloseFailure = "close tcp 127.0.0.1:5000: input/output error";
const std::string kReadTimeout = "read tcp 127.0.0.1:5000: i/o timeout";
const std::string kWriteTimeout = "write tcp 127.0.0.1:5000: i/o timeout";
// What an interrupted TCP stream's writes report (its reads see the end).
const std::string kInterrupted = "write tcp 127.0.0.1:5000: broken pipe";
const std::string kClosed = "connection is closed";
const std::string kUnusable = "connection unusable after: ";
// The out-of-step error when the connection had no memory to make the one above.
const std::string kUnusableWithoutCause =
    "connection unusable after a failure that ran out of memory";
const std::string kNested = ": called from inside a sink of this connection";
const std::string kWrongAnswer = "ShakeHands: received wrong hand shake response: ";
constexpr int kOutFd = 99;  // never a real descriptor: the writes are the fuzzer's

// ---- the calls that an input chooses among

enum class Kind : uint8_t {
  kRunCommand,
  kCallMethod,
  kBindMethod,
  kGetVersion,
  kGetDFVersion,
  kCoreSuspend,
  kCoreResume,
  kRunLua,
};

const char* const kKindNames[] = {"RunCommand",   "CallMethod",  "BindMethod", "GetVersion",
                                  "GetDFVersion", "CoreSuspend", "CoreResume", "RunLua"};

// A method as BindMethod names it.
struct Method {
  std::string_view method, input, output, plugin;
};

// The names BindMethod binds. The typed calls' methods are among them, so that
// a BindMethod of one and the typed call share the binding; pairs of entries
// differ in one name alone, so that none is taken for another.
const Method kMethods[] = {
    {"Echo", "dfproto.StringMessage", "dfproto.StringMessage", "standin"},
    {"Echo", "dfproto.StringMessage", "dfproto.StringMessage", ""},        // the plugin
    {"Echo", "dfproto.EmptyMessage", "dfproto.StringMessage", "standin"},  // the input
    {"GetVersion", "dfproto.EmptyMessage", "dfproto.StringMessage", ""},
    {"GetVersion", "dfproto.EmptyMessage", "dfproto.IntMessage", ""},       // the output
    {"GetDFVersion", "dfproto.EmptyMessage", "dfproto.StringMessage", ""},  // the method
    {"CoreSuspend", "dfproto.EmptyMessage", "dfproto.IntMessage", ""},
    {"CoreResume", "dfproto.EmptyMessage", "dfproto.IntMessage", ""},
    {"RunLua", "dfproto.CoreRunLuaRequest", "dfproto.StringListMessage", ""},
};
constexpr size_t kMethodCount = std::size(kMethods);

// CallMethod's ids and inputs. A negative id is refused before anything is
// written; -4 is the quit request's.
const int16_t kIds[] = {0, 1, 7, 300, 32767, -1, -4, -32768};
const std::string kInputs[] = {"", "\x0a\x0bhello there"};

// One call that the input asks for: a call byte.
struct Call {
  Kind kind = Kind::kRunCommand;
  bool shake_first = false;  // a ShakeHands comes before it
  uint8_t choice = 0;        // the byte's bits 4-7

  static Call From(uint8_t byte) {
    return {static_cast<Kind>(byte & 7), (byte & 8) != 0, static_cast<uint8_t>(byte >> 4)};
  }
  std::string name() const { return kKindNames[static_cast<size_t>(kind)]; }
  // CallMethod's.
  int16_t id() const { return kIds[choice >> 1]; }
  const std::string& input() const { return kInputs[choice & 1]; }
  // The kMethods entry that BindMethod or a typed call binds.
  size_t method() const {
    switch (kind) {
      case Kind::kGetVersion:
        return 3;
      case Kind::kGetDFVersion:
        return 5;
      case Kind::kCoreSuspend:
        return 6;
      case Kind::kCoreResume:
        return 7;
      case Kind::kRunLua:
        return 8;
      default:
        return choice % kMethodCount;
    }
  }
};

// Whether the plain form of a call gathers its text (the others drop it).
bool GathersText(Kind kind) { return kind == Kind::kRunCommand || kind == Kind::kCallMethod; }

// The value a call returns beside an error: no output, no id, no depth.
std::string ValueBesideError(Kind kind) {
  if (kind == Kind::kBindMethod) return "-1";
  if (kind == Kind::kCoreSuspend || kind == Kind::kCoreResume) return "0";
  return {};
}

// ---- the model

struct Fragment {
  std::string text;
  MaybeColor color;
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

// One write of a call's: one write call, or one per byte with one byte per write.
struct Piece {
  std::string bytes;  // what the stream takes
  // The stream's call, as ShowParts shows it: 'W' Write, 'P' WritePart (the
  // message goes on in the next write), 'N' WriteNow (without waiting).
  char how;
  bool fails = false;  // the write fails, having taken these bytes
};

// The bindings of a connection: the kMethods entry, and its id.
using Bindings = std::vector<std::pair<size_t, int16_t>>;

// Besides the replies, what may upset a call: a Cancel, or a fault of the
// stream's at one of its calls, placed where the runner saw it come.
struct Upset {
  enum class Kind : uint8_t {
    kNone,
    kCancelAtStart,      // a Cancel before the call, with no call under way
    kCancelInWrite,      // write call `write` took its bytes, then called Cancel
    kWriteTimesOut,      // write call `write` timed out, taking nothing
    kWriteTakesNothing,  // write call `write` took nothing and reported no error
    kCancelInRead,       // a read, made with `before` bytes delivered, called Cancel
    kReadTimesOut,       // a read, made with `before` bytes delivered, timed out
    kCancelInFlush,      // the sink's Flush, with `before` bytes delivered, called Cancel
  };
  Kind kind = Kind::kNone;
  size_t write = 0;   // counted from the call's first write call
  size_t before = 0;  // the stream's bytes delivered before it
  size_t after = 0;   // ... and once it was over
};

// What one call must do.
struct Expected {
  bool reads = false;            // replies are read, so the sink may be called
  bool refused = false;          // the connection was out of step: refused at once
  std::vector<Piece> pieces;     // the writes, in order
  std::vector<size_t> requests;  // where each exchange's request ends in them
  std::vector<Fragment> fragments;
  std::vector<Reply> replies;
  std::string output;              // the text
  std::string value;               // the value returned, as ValueOf shows it
  std::string error;               // "" for none
  std::optional<int32_t> verdict;  // the server's result code, as ServerErrorCode gives it
  bool listed = false;             // the error is then serverErrors' own value
  // The verdict comes under this name (every call's but RunCommand's), with
  // the call's text in a plain form; empty: bare, as `error` says.
  std::string verdict_name;
  bool in_step = false;  // the call ends with the server's verdict, or touched nothing
  size_t next = 0;       // then: where the next call's bytes begin in the stream
  std::optional<std::pair<size_t, int16_t>> binding;  // a binding that the call makes
  size_t held = 0;         // what the call's results may hold at once, beside the text
  bool cancelled = false;  // the error is the call's "cancelled" (IsCancelled)
  bool timed_out = false;  // the error is a time-out (IsTimeout)
  bool met = false;        // the call came to the stream's upset (Course)
  Upset::Kind upset = Upset::Kind::kNone;  // the stream's upset that it was made with
};

bool InWrite(const Upset& u, size_t call) {
  return u.write == call &&
         (u.kind == Upset::Kind::kCancelInWrite || u.kind == Upset::Kind::kWriteTimesOut ||
          u.kind == Upset::Kind::kWriteTakesNothing);
}

bool InRead(const Upset& u) {
  return u.kind == Upset::Kind::kCancelInRead || u.kind == Upset::Kind::kReadTimesOut;
}

// How the writes of one call (or of Close) go, and the upsets that the model
// is to place in its course; what the course comes to so far.
struct Course {
  bool one_byte = false;  // every write call takes one byte
  bool honours = false;   // once interrupted, the stream ends its reads and fails its writes
  // The write call that fails as planned (FailWrite), having taken `keep`
  // bytes, with the stream's error `planned_error`; SIZE_MAX for none.
  size_t planned = SIZE_MAX;
  size_t keep = 0;
  std::string planned_error = kWriteFailure;
  Upset stream;  // the stream's fault, or a Cancel before the call
  Upset sink;    // a Cancel from the sink's Flush
  // As the model goes:
  size_t calls = 0;        // the write calls made
  bool cancelled = false;  // a Cancel has come
  size_t held = SIZE_MAX;  // then, with `honours`: all that the reader ever gets
  bool met = false;        // the model came to `stream`

  void Cancel(const Upset& u) {
    if (!cancelled) held = u.after;
    cancelled = true;
  }
};

// How one write of the client's ended, when it failed: the stream's error, or
// the client's own for a write call that took nothing.
struct WriteEnd {
  bool failed = false;
  std::string error;  // without the call's name
  bool timeout = false;
};

// One write of the client's: all of `bytes` through the stream's `how`, in
// write calls (one, or one per byte), added to `pieces`. It stops at the
// first write call that fails: as planned, at the upset, or once an
// interrupted stream that honours it fails them all; a Cancel in a write
// call changes nothing here.
WriteEnd ModelWrite(Course& course, const std::string& bytes, char how,
                    std::vector<Piece>& pieces) {
  const size_t calls = course.one_byte ? bytes.size() : 1;
  for (size_t i = 0; i < calls; ++i) {
    const size_t call = course.calls++;
    WriteEnd end;
    size_t keep = 0;
    if (course.cancelled && course.honours) {
      end = {true, kInterrupted};
    } else if (InWrite(course.stream, call)) {
      course.met = true;
      if (course.stream.kind == Upset::Kind::kWriteTimesOut) end = {true, kWriteTimeout, true};
      if (course.stream.kind == Upset::Kind::kWriteTakesNothing) {
        // ShortWrite: what of this write went before.
        end = {true, std::string(
                         tolvane::base::ShortWrite(course.one_byte ? i : 0, bytes.size()).text())};
      }
      if (course.stream.kind == Upset::Kind::kCancelInWrite) course.Cancel(course.stream);
    }
    if (!end.failed && call == course.planned) {
      end = {true, course.planned_error};
      keep = std::min(course.keep, course.one_byte ? size_t{1} : bytes.size());
    }
    if (!end.failed) continue;
    if (course.one_byte && i > 0) pieces.push_back({bytes.substr(0, i), how});
    pieces.push_back({bytes.substr(course.one_byte ? i : 0, keep), how, true});
    return end;
  }
  pieces.push_back({bytes, how});
  return {};
}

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

std::string Varint(uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7f) | 0x80));
  out.push_back(static_cast<char>(v));
  return out;
}

// A length-delimited field.
std::string Field(int number, std::string_view bytes) {
  return static_cast<char>(number << 3 | 2) + Varint(bytes.size()) + std::string(bytes);
}

// A request's header: the id, two bytes of padding, the input's size.
std::string HeaderBytes(int16_t id, int32_t size) {
  std::string h(8, '\0');
  const auto u = static_cast<uint16_t>(id);
  h[0] = static_cast<char>(u & 0xff);
  h[1] = static_cast<char>(u >> 8);
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>(static_cast<uint32_t>(size) >> (8 * i));
  return h;
}

std::string BindRequest(const Method& m) {
  std::string body = Field(1, m.method) + Field(2, m.input) + Field(3, m.output);
  if (!m.plugin.empty()) body += Field(4, m.plugin);
  return body;
}

std::string RunLuaRequest() {
  std::string body = Field(1, kLuaModule) + Field(2, kLuaFunction);
  for (const std::string& a : kLuaArgs) body += Field(3, a);
  return body;
}

// A list of strings as one, each after its length, so that no two lists
// look alike.
std::string ShowList(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) out += std::to_string(s.size()) + ":" + s;
  return out;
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

// The replies of one exchange of the call `name`, read from `at` on, added to
// `e`: each text reply's fragments, up to the reply that ends the exchange.
// A result, or a failure with code 0 (a result with every field absent),
// gives its body as *result and moves `at` past it: true. Anything else ends
// the call as `e` then says: false. The upsets of `course` that come in a
// reply's reads, or in the Flush before them, take effect there.
bool ModelReplies(std::string_view stream, bool reset, const std::string& name, Course& course,
                  size_t& at, Expected& e, std::string* result) {
  e.reads = true;
  const auto ends = [&e](size_t end) {
    e.replies.push_back({end, 0, false});
    return false;
  };
  // A read's failure, unless a Cancel came: then the call's own error.
  const auto fails = [&](std::string text, bool timeout) {
    e.cancelled = course.cancelled;
    e.timed_out = timeout && !course.cancelled;
    e.error = course.cancelled ? name + ": cancelled" : name + ": " + std::move(text);
  };
  for (;;) {
    const std::string_view s = stream.substr(at);
    const bool whole_header = s.size() >= 8;
    const int32_t id = whole_header ? Le16(s) : 0;
    const int32_t size = whole_header ? Le32(s.substr(4)) : 0;
    const bool negative = whole_header && id != -2 && size < 0;
    const size_t body = whole_header && id != -2 && size > 0 ? static_cast<size_t>(size) : 0;
    const size_t header_end = at + 8;
    const size_t end = header_end + body;  // what its reads need
    // The sink's Flush comes before the reads of the first reply that the
    // reader does not hold whole (one of a negative size never is); a read
    // is made for the first reply whose bytes have not all been delivered.
    if (course.sink.kind == Upset::Kind::kCancelInFlush && (negative || course.sink.before < end)) {
      course.Cancel(course.sink);
    }
    bool header_timeout = false, body_timeout = false;
    if (InRead(course.stream) && !course.met && course.stream.before < end) {
      course.met = true;
      if (course.stream.kind == Upset::Kind::kCancelInRead) {
        course.Cancel(course.stream);
      } else if (course.stream.before < header_end) {
        header_timeout = true;
      } else {
        body_timeout = true;
      }
    }
    // Once interrupted, a stream that honours it delivers nothing more.
    const size_t avail = course.cancelled && course.honours ? course.held : stream.size();
    if (!whole_header || header_timeout || avail < header_end) {
      // (Once cancelled, whatever the reads say is the cancel.)
      fails("readHeader: " + (header_timeout ? kReadTimeout : ShortRead(s.size(), 8, reset)),
            header_timeout);
      return ends(header_end);
    }
    if (id == -2) {
      e.replies.push_back({header_end, 0, false});
      at = header_end;
      if (course.cancelled) {
        fails("", false);
        return false;
      }
      if (size == 0) {
        result->clear();
        return true;
      }
      const auto it = CodeTexts().find(size);
      e.listed = it != CodeTexts().end();
      e.error = e.listed ? it->second
                         : "rpc call failed with unknown result code " + std::to_string(size);
      e.verdict = size;
      if (name != "RunCommand") e.verdict_name = name;
      e.in_step = true;
      e.next = at;
      return false;
    }
    if (negative) {
      // Nothing looks for a Cancel between the header and this.
      e.error = name + ": invalid reply size " + std::to_string(size);
      return ends(SIZE_MAX);
    }
    if (body > 0 && (s.size() - 8 < body || body_timeout || avail < end)) {
      fails(body_timeout ? kReadTimeout : ShortRead(s.size() - 8, body, reset), body_timeout);
      return ends(end);
    }
    if (course.cancelled) {
      fails("", false);
      return ends(end);
    }
    const std::string_view bytes = s.substr(8, body);
    if (id == -1) {
      e.replies.push_back({end, 0, false});
      at = end;
      result->assign(bytes);
      return true;
    }
    if (id != -3) {
      // Not the verdict, though its text is the CR_FAILURE entry's.
      e.error = "failure";
      return ends(end);
    }
    tolvane::dfproto::CoreTextNotification m;
    if (Error err = tolvane::dfproto::Unmarshal(bytes, &m)) {
      e.error = name + ": " + std::string(err.text());
      return ends(end);
    }
    for (const tolvane::dfproto::CoreTextFragment& f : m.Fragments) {
      e.fragments.push_back({f.GetText(), f.Color});
      e.output += f.GetText();
    }
    e.replies.push_back({end, m.Fragments.size(), false});
    at = end;
  }
}

// A typed call's output decoded into its value in `e`, or the decode's failure.
bool ModelDecode(Kind kind, const std::string& name, const std::string& output, Expected& e) {
  Error err;
  if (kind == Kind::kGetVersion || kind == Kind::kGetDFVersion) {
    tolvane::dfproto::StringMessage m;
    err = tolvane::dfproto::Unmarshal(output, &m);
    if (!err) e.value = *m.Value;
  } else if (kind == Kind::kCoreSuspend || kind == Kind::kCoreResume) {
    tolvane::dfproto::IntMessage m;
    err = tolvane::dfproto::Unmarshal(output, &m);
    if (!err) e.value = std::to_string(*m.Value);
  } else {
    tolvane::dfproto::StringListMessage m;
    err = tolvane::dfproto::Unmarshal(output, &m);
    if (!err) e.value = ShowList(m.Value);
    // A vector of exactly their number, of strings that may each be held in place.
    e.held += sizeof(std::string) * m.Value.size();
  }
  if (err) e.error = name + ": " + std::string(err.text());
  return !err;
}

// The course of a first call whose writes fail as Script::write_mode says: 1
// the first, taking nothing, 2 the second, after 4 bytes; 0 none.
Course WritesFailing(int failing) {
  Course c;
  if (failing == 1) c.planned = 0;
  if (failing == 2) {
    c.planned = 1;
    c.keep = 4;
  }
  return c;
}

// What `call` must do, begun at `from` in the stream while the connection is
// in step, with the bindings `bound` made before it, its writes and upsets as
// `course` says.
Expected ModelCall(std::string_view stream, bool reset, const Call& call, size_t from,
                   const Bindings& bound, Course course) {
  Expected e;
  const std::string name = call.name();
  e.value = ValueBesideError(call.kind);
  const auto cancelled = [&] {
    e.cancelled = true;
    e.error = name + ": cancelled";
    return false;
  };
  if (course.stream.kind == Upset::Kind::kCancelAtStart) {
    // Whatever the call: also one that would touch nothing.
    e.met = true;
    cancelled();
    return e;
  }
  size_t at = from;
  std::string result;
  // One exchange: the request to `id` (its header, written as a part of more
  // when an input follows, and the input), then the replies up to a result,
  // its body in `result`. False when the call ends in it.
  const auto exchange = [&](int16_t id, std::string_view input) {
    if (course.cancelled) return cancelled();
    const std::pair<std::string, char> request[] = {
        {HeaderBytes(id, static_cast<int32_t>(input.size())), input.empty() ? 'W' : 'P'},
        {std::string(input), 'W'}};
    for (const auto& [bytes, how] : request) {
      if (bytes.empty()) break;
      const WriteEnd end = ModelWrite(course, bytes, how, e.pieces);
      if (end.failed) {
        if (course.cancelled) return cancelled();
        e.error = name + ": " + end.error;
        e.timed_out = end.timeout;
        return false;
      }
    }
    e.requests.push_back(e.pieces.size());
    if (!ModelReplies(stream, reset, name, course, at, e, &result)) return false;
    e.held += 2 * result.size();  // the output, and what is decoded from it
    return true;
  };
  // The id of kMethods[method]: remembered, or asked of the server.
  const auto bind = [&](size_t method, int16_t* id) {
    for (const std::pair<size_t, int16_t>& b : bound) {
      if (b.first == method) {
        *id = b.second;
        return true;
      }
    }
    if (!exchange(0, BindRequest(kMethods[method]))) return false;
    tolvane::dfproto::CoreBindReply reply;
    if (Error err = tolvane::dfproto::Unmarshal(result, &reply)) {
      e.error = name + ": " + std::string(err.text());
      return false;
    }
    if (!reply.AssignedId) {
      e.error = name + ": bind reply without an assigned id";
      return false;
    }
    const int32_t assigned = *reply.AssignedId;
    if (assigned < 0 || assigned > 32767) {
      e.error = name + ": bind reply assigned id " + std::to_string(assigned) + ", not a method id";
      return false;
    }
    *id = static_cast<int16_t>(assigned);
    e.binding.emplace(method, *id);
    return true;
  };

  bool ok = false;
  int16_t id = -1;
  switch (call.kind) {
    case Kind::kRunCommand:
      ok = exchange(1, kRequestBody);
      break;
    case Kind::kCallMethod:
      if (call.id() < 0) {
        e.error = "CallMethod: invalid method id " + std::to_string(call.id());
        e.in_step = true;
        e.next = from;
        return e;
      }
      ok = exchange(call.id(), call.input());
      if (ok) e.value = result;
      break;
    case Kind::kBindMethod:
      ok = bind(call.method(), &id);
      if (ok) e.value = std::to_string(id);
      break;
    default:  // a typed call: the bind, then the call
      ok = bind(call.method(), &id) &&
           exchange(id, call.kind == Kind::kRunLua ? RunLuaRequest() : std::string()) &&
           ModelDecode(call.kind, name, result, e);
      break;
  }
  if (!e.replies.empty()) e.replies.back().last = true;
  if (ok) {
    e.in_step = true;
    e.next = at;
  }
  e.met = course.met;
  return e;
}

// A ShakeHands that reads the stream from `from` on, once its request is out.
// The answer is read until it is whole or can no longer match; what the
// reader then holds of it shows in the error. `cuts`: where the stream's reads
// end, for a reader that holds nothing yet (its first buffer holds far more
// than 12 bytes, so only the cuts split the answer); without them, the reader
// may hold any part of the answer already, and any count of the bytes that
// came up to the end of the answer may show. The answer is compared as 12
// bytes, zeros where nothing came: one that a clean end (`reset` false) cuts
// short after its ninth byte is the right one all the same.
ShakeExpected ModelShake(std::string_view stream, size_t from, const std::vector<size_t>* cuts,
                         bool reset) {
  const std::string_view answer = tolvane::handshakeResponse;
  const std::string_view s = stream.substr(from);
  ShakeExpected e;
  if (s.substr(0, answer.size()) == answer) {
    e.ok = true;
    e.next = from + answer.size();
    return e;
  }
  if (!reset && s.size() < answer.size() && s == answer.substr(0, s.size())) {
    std::string padded(s);
    padded.resize(answer.size(), '\0');
    if (padded == answer) {
      e.ok = true;
      e.next = stream.size();
      return e;
    }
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

std::string ShowColor(MaybeColor c) { return c ? std::to_string(static_cast<int>(*c)) : "none"; }

// Write calls as letters: W for a Write, P for a WritePart, N for a WriteNow.
std::string ShowParts(const std::vector<char>& parts) {
  return std::string(parts.begin(), parts.end());
}

// ---- making the calls

// What a call returned, whichever its kind and form, moved out of the call's
// own result, so that taking it allocates nothing.
struct Called {
  Kind kind = Kind::kRunCommand;
  Error err;
  std::string bytes;              // CallMethod's output; GetVersion's, GetDFVersion's value
  int32_t number = 0;             // BindMethod's id; CoreSuspend's, CoreResume's depth
  std::vector<std::string> list;  // RunLua's results
  tolvane::OutputBuffer text;     // what the plain RunCommand and CallMethod gather
};

void Take(tolvane::Result<std::string> r, Called* c) {
  c->err = std::move(r.err);
  c->bytes = std::move(r.value);
}
void Take(tolvane::Result<int16_t> r, Called* c) {
  c->err = std::move(r.err);
  c->number = r.value;
}
void Take(tolvane::Result<int32_t> r, Called* c) {
  c->err = std::move(r.err);
  c->number = r.value;
}
void Take(tolvane::Result<std::vector<std::string>> r, Called* c) {
  c->err = std::move(r.err);
  c->list = std::move(r.value);
}

// The value a call returned, as the model shows it.
std::string ValueOf(const Called& c) {
  switch (c.kind) {
    case Kind::kRunCommand:
      return {};
    case Kind::kCallMethod:
    case Kind::kGetVersion:
    case Kind::kGetDFVersion:
      return c.bytes;
    case Kind::kBindMethod:
    case Kind::kCoreSuspend:
    case Kind::kCoreResume:
      return std::to_string(c.number);
    case Kind::kRunLua:
      return ShowList(c.list);
  }
  return {};
}

// `call` in the form that hands its text to `sink`.
Called Invoke(const tolvane::Conn& conn, const Call& call, tolvane::TextSink& sink) {
  Called c;
  c.kind = call.kind;
  const Method& m = kMethods[call.method()];
  switch (call.kind) {
    case Kind::kRunCommand:
      c.err = conn.RunCommand(kCommand, kArgs, sink);
      break;
    case Kind::kCallMethod:
      Take(conn.CallMethod(call.id(), call.input(), sink), &c);
      break;
    case Kind::kBindMethod:
      Take(conn.BindMethod(m.method, m.input, m.output, m.plugin, sink), &c);
      break;
    case Kind::kGetVersion:
      Take(conn.GetVersion(sink), &c);
      break;
    case Kind::kGetDFVersion:
      Take(conn.GetDFVersion(sink), &c);
      break;
    case Kind::kCoreSuspend:
      Take(conn.CoreSuspend(sink), &c);
      break;
    case Kind::kCoreResume:
      Take(conn.CoreResume(sink), &c);
      break;
    case Kind::kRunLua:
      Take(conn.RunLua(kLuaModule, kLuaFunction, kLuaArgs, sink), &c);
      break;
  }
  return c;
}

// `call` in its plain form.
Called InvokePlain(const tolvane::Conn& conn, const Call& call) {
  Called c;
  c.kind = call.kind;
  const Method& m = kMethods[call.method()];
  switch (call.kind) {
    case Kind::kRunCommand: {
      tolvane::RunResult r = conn.RunCommand(kCommand, kArgs);
      c.err = std::move(r.err);
      c.text = std::move(r.output);
      break;
    }
    case Kind::kCallMethod: {
      tolvane::CallResult r = conn.CallMethod(call.id(), call.input());
      c.err = std::move(r.err);
      c.bytes = std::move(r.output);
      c.text = std::move(r.text);
      break;
    }
    case Kind::kBindMethod:
      Take(conn.BindMethod(m.method, m.input, m.output, m.plugin), &c);
      break;
    case Kind::kGetVersion:
      Take(conn.GetVersion(), &c);
      break;
    case Kind::kGetDFVersion:
      Take(conn.GetDFVersion(), &c);
      break;
    case Kind::kCoreSuspend:
      Take(conn.CoreSuspend(), &c);
      break;
    case Kind::kCoreResume:
      Take(conn.CoreResume(), &c);
      break;
    case Kind::kRunLua:
      Take(conn.RunLua(kLuaModule, kLuaFunction, kLuaArgs), &c);
      break;
  }
  return c;
}

// A sink that counts its calls and stops nothing, for the calls that are to
// be refused.
class CountingSink final : public tolvane::TextSink {
 public:
  Error Text(std::string_view, MaybeColor) override {
    ++calls;
    return {};
  }
  Error Flush() override {
    ++calls;
    return {};
  }
  int calls = 0;
};

// Calls of every kind, some in both forms, made where each is to be refused
// at once. Making them allocates nothing of the fuzzer's own, so they may run
// under the allocation faults.
struct EveryCall {
  EveryCall(const tolvane::Conn& conn, const Method& bound) {
    run = conn.RunCommand(kCommand, kArgs);
    streamed = conn.RunCommand(kCommand, kArgs, sink);
    shake = conn.ShakeHands();
    call = conn.CallMethod(7, kInputs[1]);
    call_negative = conn.CallMethod(-1, kInputs[0], sink);
    bind = conn.BindMethod(bound.method, bound.input, bound.output, bound.plugin);
    version = conn.GetVersion(sink);
    lua = conn.RunLua(kLuaModule, kLuaFunction, kLuaArgs);
  }

  // Each call's name and error.
  std::vector<std::pair<std::string, Error>> Errors() const {
    return {{"RunCommand", run.err},
            {"RunCommand", streamed},
            {"ShakeHands", shake},
            {"CallMethod", call.err},
            {"CallMethod", call_negative.err},
            {"BindMethod", bind.err},
            {"GetVersion", version.err},
            {"RunLua", lua.err}};
  }
  // Whether none of them handed out text or a value.
  bool Empty() const {
    return run.output.empty() && sink.calls == 0 && call.output.empty() && call.text.empty() &&
           call_negative.value.empty() && bind.value == -1 && version.value.empty() &&
           lua.value.empty();
  }

  CountingSink sink;
  tolvane::RunResult run;
  Error streamed;
  Error shake;
  tolvane::CallResult call;
  tolvane::Result<std::string> call_negative;
  tolvane::Result<int16_t> bind{-1, {}};
  tolvane::Result<std::string> version;
  tolvane::Result<std::vector<std::string>> lua;
};

// Each call makes its own errors on its first use; made here, before any
// allocation is made to fail, so that under the faults a refusal is the
// refusal, not the want of memory to make it.
bool CallErrorsMade() {
  auto scripted = std::make_shared<ScriptedStream>();
  tolvane::Conn conn(scripted, false);
  (void)conn.Close();
  const EveryCall calls(conn, kMethods[0]);
  (void)conn.GetDFVersion();
  (void)conn.CoreSuspend();
  (void)conn.CoreResume();
  return true;
}

// ---- the connections

// The reader's mapping calls, failing where MappingFails says (plan 7).
void* MaybeMmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  if (fuzz_support::MappingFails()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return ::mmap(address, length, protection, flags, fd, offset);
}

void* MaybeMremap(void* old_address, size_t old_length, size_t new_length, int flags) {
  if (fuzz_support::MappingFails()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return ::mremap(old_address, old_length, new_length, flags);
}

// The stream's fault at its step N (byte 5, bits 3-5).
enum class StepFault : uint8_t {
  kNone,
  kCancelInRead,
  kCancelInWrite,
  kReadTimesOut,
  kWriteTimesOut,
  kWriteTakesNothing,
  kCancelBeforeCall,  // the Session's, not the stream's
  kMappingFails,      // the reader's, not the stream's
};

// The scripted stream of one connection. Its own allocations never fail, as
// only the client's are to; it holds the errors of the failures that the
// input plans for it, tells which writes were parts of more or made without
// waiting, makes its fault at its step, and counts the interrupts.
class FuzzStream final : public ScriptedStream {
 public:
  const Error write_failure = Error::New(kWriteFailure);
  const Error quit_failure = Error::New(kQuitFailure);
  const Error close_failure = Error::New(kCloseFailure);
  const Error read_timeout = Error::New(kReadTimeout, Error::Kind::kTimeout);
  const Error write_timeout = Error::New(kWriteTimeout, Error::Kind::kTimeout);
  const Error interrupted_write = Error::New(kInterrupted);

  // Where the fault came.
  struct Fired {
    bool write = false;
    size_t call = 0;    // the read's or the write call's number
    size_t before = 0;  // the bytes delivered before it
    size_t after = 0;   // and after it
    size_t reads = 0;   // the reads made, it too
  };

  FuzzStream(size_t length, StepFault fault, size_t step, bool honours)
      : length_(length), fault_(fault), step_(step), honours_(honours) {}

  // The connection that a fault cancels.
  void CancelsOn(const tolvane::Conn* conn) { conn_ = conn; }

  tolvane::IoResult Read(char* buf, size_t len) override {
    const FaultsHeldOff held;
    if (interrupted_ && honours_) {
      (void)ScriptedStream::Read(buf, 0);  // counted, using up nothing
      return {0, tolvane::EndOfStream()};
    }
    const bool here = read_calls() == step_ && !fired_ &&
                      (fault_ == StepFault::kCancelInRead || fault_ == StepFault::kReadTimesOut);
    if (!here) return ScriptedStream::Read(buf, len);
    fired_ = Fired{false, read_calls(), delivered(), 0, 0};
    tolvane::IoResult r;
    if (fault_ == StepFault::kReadTimesOut) {
      (void)ScriptedStream::Read(buf, 0);
      r.err = read_timeout;
    } else {
      r = ScriptedStream::Read(buf, len);
    }
    fired_->after = delivered();
    fired_->reads = read_calls();
    if (fault_ == StepFault::kCancelInRead) Cancel();
    return r;
  }
  tolvane::IoResult Write(const char* buf, size_t len) override { return Noted('W', buf, len); }
  tolvane::IoResult WritePart(const char* buf, size_t len) override { return Noted('P', buf, len); }
  tolvane::IoResult WriteNow(const char* buf, size_t len) override { return Noted('N', buf, len); }
  Error Close() override {
    const FaultsHeldOff held;
    return ScriptedStream::Close();
  }
  void Interrupt() noexcept override {
    ++interrupts_;
    interrupted_ = true;
  }

  // Per write call: 'W' Write, 'P' WritePart, 'N' WriteNow.
  const std::vector<char>& parts() const { return parts_; }
  const std::optional<Fired>& fired() const { return fired_; }
  bool interrupted() const { return interrupted_; }
  int interrupts() const { return interrupts_; }
  int cancels() const { return cancels_; }
  size_t delivered() const { return length_ - unread(); }

 private:
  tolvane::IoResult Noted(char how, const char* buf, size_t len) {
    const FaultsHeldOff held;
    const size_t call = writes().size();
    tolvane::IoResult r;
    const bool here = call == step_ && !fired_ &&
                      (fault_ == StepFault::kCancelInWrite || fault_ == StepFault::kWriteTimesOut ||
                       fault_ == StepFault::kWriteTakesNothing);
    if (interrupted_ && honours_) {
      r = TakesNothing(call, buf);
      r.err = interrupted_write;
    } else if (here && fault_ != StepFault::kCancelInWrite) {
      fired_ = Fired{true, call, delivered(), delivered(), read_calls()};
      r = TakesNothing(call, buf);
      if (fault_ == StepFault::kWriteTimesOut) r.err = write_timeout;
    } else {
      if (here) fired_ = Fired{true, call, delivered(), delivered(), read_calls()};
      r = ScriptedStream::Write(buf, len);
      if (here) Cancel();
    }
    parts_.resize(writes().size(), how);
    return r;
  }

  // A write call recorded that takes nothing, whatever was planned for it.
  tolvane::IoResult TakesNothing(size_t call, const char* buf) {
    ClearWritePlan(call);
    return ScriptedStream::Write(buf, 0);
  }

  void Cancel() {
    ++cancels_;
    conn_->Cancel();
  }

  const size_t length_;  // the script's bytes
  const StepFault fault_;
  const size_t step_;
  const bool honours_;
  const tolvane::Conn* conn_ = nullptr;
  std::optional<Fired> fired_;
  bool interrupted_ = false;
  int interrupts_ = 0;
  int cancels_ = 0;
  std::vector<char> parts_;
};

// What every connection of one input is given.
struct Script {
  std::string stream;  // the handshake answer and the replies
  std::vector<size_t> cuts;
  std::vector<Call> calls;  // at least one
  bool reset = false;
  bool reset_beside = false;
  int write_mode = 0;
  bool debug = false;
  bool shake_write_fails = false;
  bool quit_fails = false;
  bool close_fails = false;
  bool nothing_at_end = false;
  bool faults_from_shake = false;
  int fault_mode = 0;   // 0: none, else AllocationFaults' kOne, kFrom, kLarge
  size_t fault_at = 0;  // also the step of the stream's fault
  StepFault step_fault = StepFault::kNone;
  bool honours = false;  // the stream honours an interrupt
  bool sink_cancels = false;
  bool output_eagain = false;
  bool bounded_again = false;

  std::shared_ptr<FuzzStream> NewStream() const {
    auto scripted = std::make_shared<FuzzStream>(
        stream.size(),
        step_fault == StepFault::kCancelBeforeCall || step_fault == StepFault::kMappingFails
            ? StepFault::kNone
            : step_fault,
        fault_at, honours);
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
    // The failures of the handshake's, the first call's and the quit's writes
    // are planned by Session, which knows each one's write call.
    return scripted;
  }

  // How a call's writes go: `failing` as write_mode says for the first call.
  Course CourseOf(int failing) const {
    Course c = WritesFailing(failing);
    c.one_byte = write_mode == 3;
    c.honours = honours;
    return c;
  }

  // Makes the allocations fail as the input says, from now on.
  void StartFaults(std::optional<AllocationFaults>* faults) const {
    const bool mapping = step_fault == StepFault::kMappingFails;
    if ((fault_mode == 0 && !mapping) || faults->has_value()) return;
    if (fault_mode == 0) faults->emplace(AllocationFaults::Mode::kNone, 0);
    if (fault_mode == 1) faults->emplace(AllocationFaults::Mode::kOne, fault_at);
    if (fault_mode == 2) faults->emplace(AllocationFaults::Mode::kFrom, fault_at);
    if (fault_mode == 3) faults->emplace(AllocationFaults::Mode::kLarge, size_t{64} << fault_at);
    if (mapping) (*faults)->FailMapping(fault_at);
  }
};

// The call's text as a verdict shows it: the lines that are not empty,
// joined by "; ", and past 1,024 bytes cut before the character that the
// limit splits, then "...".
std::string VerdictShown(std::string_view text) {
  std::string shown;
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = std::min(text.find_first_of("\r\n", i), text.size());
    if (end > i) {
      if (!shown.empty()) shown += "; ";
      shown.append(text.substr(i, end - i));
    }
    i = end + 1;
  }
  if (shown.size() <= 1024) return shown;
  size_t keep = 1024;
  while (keep > 0 && (static_cast<unsigned char>(shown[keep]) & 0xC0) == 0x80) --keep;
  return shown.substr(0, keep) + "...";
}

// `plain`: the call was made in its plain form, whose verdict carries its
// text; `faulted`: allocations failed in it, so that a verdict may have come
// back bare, without memory for its name.
void CheckError(const Error& err, const Expected& want, const std::string& context, bool plain,
                bool faulted) {
  std::string wanted = want.error;
  if (want.verdict && !want.verdict_name.empty() && !(faulted && err.text() == want.error)) {
    wanted = want.verdict_name + ": " + want.error;
    const std::string shown = plain ? VerdictShown(want.output) : std::string();
    if (!shown.empty()) wanted += ": " + shown;
  }
  FUZZ_CHECK(err.text() == wanted,
             context + "\nerror \"" + std::string(err.text()) + "\"\nwanted \"" + wanted + "\"");
  const auto code = tolvane::ServerErrorCode(err);
  const std::optional<int32_t> got =
      code ? std::optional<int32_t>(static_cast<int32_t>(*code)) : std::nullopt;
  FUZZ_CHECK(got == want.verdict, context + "\nServerErrorCode " +
                                      (got ? std::to_string(*got) : "none") + ", wanted " +
                                      (want.verdict ? std::to_string(*want.verdict) : "none"));
  if (want.listed && want.verdict_name.empty()) {
    FUZZ_CHECK(err == tolvane::ServerError(*want.verdict),
               context + "\na server error that is not the table's");
  }
  FUZZ_CHECK(
      tolvane::IsCancelled(err) == want.cancelled && tolvane::IsTimeout(err) == want.timed_out,
      context + "\n\"" + std::string(err.text()) + "\": IsCancelled " +
          std::to_string(tolvane::IsCancelled(err)) + ", IsTimeout " +
          std::to_string(tolvane::IsTimeout(err)) + ", wanted " + std::to_string(want.cancelled) +
          ", " + std::to_string(want.timed_out));
}

// How a connection's first call ended, as its runner found it.
enum class Outcome {
  kModel,        // as the model says
  kOutOfMemory,  // an allocation failed, and the call says so
  kSinkStopped,  // the sink (or the output behind it) returned its error
  kSinkClosed,   // the sink closed the connection
};

// The stream's counts, and the failed allocations, before a call; the write
// calls planned to fail in it, and the Cancel made before it.
struct Mark {
  size_t reads = 0;
  size_t writes = 0;
  size_t written = 0;
  size_t failed = 0;
  std::vector<size_t> planned;
  bool cancelled_before = false;
  size_t delivered = 0;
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
      CancelBefore(m);
    }
    const Error err = conn_.ShakeHands();
    const FaultsHeldOff held;
    const std::string context =
        Context() + (first ? "\nShakeHands" : "\nShakeHands after a verdict");
    const bool wrote = stream_.writes().size() > m.writes;
    if (write_fails && !wrote) stream_.ClearWritePlan(m.writes);
    // The request, as far as its writes go, and the upset that came in it.
    Course course = script_.CourseOf(0);
    if (write_fails) course.planned = 0;
    course.stream = StreamUpset(m);
    const Upset::Kind upset = course.stream.kind;
    std::vector<Piece> request;
    WriteEnd end;
    if (upset != Upset::Kind::kCancelAtStart) {
      end = ModelWrite(course, std::string(tolvane::handshakeRequest), 'W', request);
    }
    const bool faulted = Faulted(m);
    if (faulted && tolvane::IsOutOfMemory(err)) {
      // Out of memory before the request went out, or after.
      Wrote(m, wrote ? request : std::vector<Piece>{}, context);
    } else {
      Wrote(m, request, context);
      // A Cancel is looked for at the start, and once the answer's reads are
      // over (a write goes on to its end, and the reads after it too).
      const bool cancelled = course.cancelled || upset == Upset::Kind::kCancelAtStart ||
                             upset == Upset::Kind::kCancelInRead;
      const bool read_timeout = upset == Upset::Kind::kReadTimesOut;
      std::string want;  // the one error it fails with, when not a wrong answer
      if (cancelled) {
        want = "ShakeHands: cancelled";
      } else if (end.failed) {
        want = "ShakeHands: " + end.error;
      } else if (read_timeout) {
        want = "ShakeHands: " + kReadTimeout;  // no answer, not a wrong one
      }
      const bool timeout = !cancelled && (end.failed ? end.timeout : read_timeout);
      if (!want.empty()) {
        FUZZ_CHECK(err.text() == want,
                   context + ": \"" + std::string(err.text()) + "\"\nwanted \"" + want + "\"");
        FUZZ_CHECK(tolvane::IsCancelled(err) == cancelled && tolvane::IsTimeout(err) == timeout,
                   context + ": \"" + std::string(err.text()) + "\" of the wrong kind");
        if (timeout) timed_out_ = true;
      } else {
        const ShakeExpected expect =
            ModelShake(script_.stream, at_, first ? &script_.cuts : nullptr, script_.reset);
        if (expect.ok) {
          FUZZ_CHECK(!err, context + ": \"" + std::string(err.text()) + "\"");
          at_ = expect.next;
        } else {
          FUZZ_CHECK(std::find(expect.errors.begin(), expect.errors.end(), err.text()) !=
                         expect.errors.end(),
                     context + ": \"" + std::string(err.text()) + "\"\nwanted \"" +
                         expect.errors.front() + "\"" +
                         (expect.errors.size() > 1 ? ", or with more of the answer" : ""));
        }
      }
      // Nothing is read once a write has failed, a read timed out, or the
      // call was cancelled before it began.
      if (end.failed || upset == Upset::Kind::kCancelAtStart) {
        FUZZ_CHECK(stream_.read_calls() == m.reads, context + "\nread after \"" + want + "\"");
      } else if (read_timeout) {
        FUZZ_CHECK(stream_.read_calls() == stream_.fired()->reads,
                   context + "\nread after the read that timed out");
      }
    }
    if (err) PutOutOfStep(err, faulted);
    FUZZ_CHECK(conn_.Usable() == in_step_, context + "\nUsable " + std::to_string(conn_.Usable()) +
                                               " after \"" + std::string(err.text()) + "\"");
  }

  // What the first call must do: `in_step` while the connection is, else
  // the refusal.
  const Expected& Want(const Expected& in_step, const Call& call) {
    if (in_step_) return in_step;
    const FaultsHeldOff held;
    refused_.refused = true;
    refused_.error = refusal_.text();
    refused_.value = ValueBesideError(call.kind);
    return refused_;
  }

  // Before a call: the writes that the model has fail are made to, and the
  // Cancel before it is made, if the input asks for one here.
  Mark BeforeCall(const Expected& want) {
    const FaultsHeldOff held;
    Mark m = Take();
    for (size_t i = 0; i < want.pieces.size(); ++i) {
      if (want.pieces[i].fails) {
        stream_.FailWrite(m.writes + i, stream_.write_failure, want.pieces[i].bytes.size());
        m.planned.push_back(m.writes + i);
      }
    }
    CancelBefore(m);
    return m;
  }

  // What the call begun at `m` must have done, `want` being the model's
  // without upsets: that, or the model of the call with the upsets that came
  // in it: the stream's, and `sink`, a Cancel from the sink's Flush. `first`:
  // the connection's first call, whose writes fail as the input says.
  Expected AsItWent(const Expected& want, const Call& call, const Mark& m, bool first,
                    const Upset& sink = {}) {
    const FaultsHeldOff held;
    const Upset upset = StreamUpset(m);
    if (want.refused || (upset.kind == Upset::Kind::kNone && sink.kind == Upset::Kind::kNone)) {
      return want;
    }
    Course course = script_.CourseOf(first && script_.write_mode != 3 ? script_.write_mode : 0);
    course.stream = upset;
    course.sink = sink;
    Expected e = ModelCall(script_.stream, script_.reset, call, at_, bindings_, course);
    e.upset = upset.kind;
    return e;
  }

  // After a call begun at `m` that returned `got`, `want` being what the
  // model said, `outcome` what the runner found and `faulted` whether
  // allocations failed in it; `what` names it.
  void AfterCall(const Mark& m, const Called& got, const Expected& want, Outcome outcome,
                 bool faulted, const std::string& what, bool plain) {
    const FaultsHeldOff held;
    const std::string context = Context() + "\n" + what;
    const Error& err = got.err;
    const bool wrote = stream_.writes().size() > m.writes;
    // A write planned to fail that the call did not make must not fail a later one.
    for (const size_t call : m.planned) stream_.ClearWritePlan(call);
    if (want.refused) {
      FUZZ_CHECK(err == refusal_, context + "\n\"" + std::string(err.text()) +
                                      "\", not the one refusal \"" + std::string(refusal_.text()) +
                                      "\"");
      FUZZ_CHECK(ValueOf(got) == want.value, context + "\nrefused, yet a value came");
      FUZZ_CHECK(!wrote && stream_.read_calls() == m.reads,
                 context + "\nthe stream used though the connection is out of step");
      FUZZ_CHECK(!conn_.Usable(), context + "\nusable though out of step");
      return;
    }
    if (outcome == Outcome::kModel) {
      CheckError(err, want, context, plain, faulted);
      const std::string value = ValueOf(got);
      FUZZ_CHECK(value == want.value,
                 context + "\nvalue " + Show(value) + "\nwanted " + Show(want.value));
      if (want.upset != Upset::Kind::kNone) {
        FUZZ_CHECK(want.met, context +
                                 "\nthe stream's fault came where the model has none of "
                                 "the call's reads or writes");
      }
      if (want.met &&
          (want.upset == Upset::Kind::kReadTimesOut || want.upset == Upset::Kind::kWriteTimesOut ||
           want.upset == Upset::Kind::kWriteTakesNothing)) {
        FUZZ_CHECK(stream_.read_calls() == stream_.fired()->reads,
                   context + "\nread after the stream's call failed");
      }
      if (want.timed_out && !closed_) timed_out_ = true;
    }
    if (want.pieces.empty() && !want.cancelled) {
      // Refused, or answered from what the connection holds: nothing to send.
      FUZZ_CHECK(!wrote && stream_.read_calls() == m.reads,
                 context + "\nthe stream used by a call that needs nothing of it");
      FUZZ_CHECK(conn_.Usable(), context + "\nnot usable after \"" + std::string(err.text()) +
                                     "\", which touched nothing");
      return;
    }
    if (!wrote && !want.pieces.empty()) {
      // Refused before anything was written, which only a want of memory
      // does here: nothing has changed.
      FUZZ_CHECK(outcome == Outcome::kOutOfMemory,
                 context + "\nnothing written, yet \"" + std::string(err.text()) + "\"");
      FUZZ_CHECK(stream_.read_calls() == m.reads, context + "\nread without writing a request");
      FUZZ_CHECK(conn_.Usable(), context + "\nnot usable after \"" + std::string(err.text()) +
                                     "\", a refusal before anything was written");
      refused_for_memory_ = true;
      return;
    }
    if (want.pieces.empty()) {
      // Cancelled before it began.
      FUZZ_CHECK(stream_.read_calls() == m.reads,
                 context + "\nread after a Cancel before the call");
    }
    std::vector<Piece> sent = want.pieces;
    if (outcome != Outcome::kModel) {
      // Stopped, closed or out of memory: the requests of its first exchanges.
      const size_t end = close_.done ? close_.written : stream_.written().size();
      size_t bytes = 0, pieces = 0;
      for (const size_t request : want.requests) {
        for (; pieces < request; ++pieces) bytes += want.pieces[pieces].bytes.size();
        if (bytes == end - m.written) {
          sent.resize(request);
          break;
        }
      }
    }
    Wrote(m, sent, context);
    if (outcome == Outcome::kSinkClosed) {
      closed_ = true;
      FUZZ_CHECK(!conn_.Usable(), context + "\nusable after the sink closed it");
      return;
    }
    if (outcome == Outcome::kModel && want.in_step) {
      FUZZ_CHECK(conn_.Usable(),
                 context + "\nnot usable after the verdict \"" + std::string(err.text()) + "\"");
      at_ = want.next;
      if (want.binding) bindings_.push_back(*want.binding);
      return;
    }
    PutOutOfStep(err, faulted);
  }

  // The calls after the first that the input asks for, while the connection
  // stays in step (the refusals of one that is not were checked when it went
  // out of step), from the `from`-th.
  void Continue(size_t from = 1) {
    if (closed_) return;
    std::vector<Call> calls(
        script_.calls.begin() + static_cast<ptrdiff_t>(std::min(from, script_.calls.size())),
        script_.calls.end());
    // A refusal changed nothing: the same call again reads what the first
    // would have.
    if (refused_for_memory_ && calls.empty()) {
      calls = {script_.calls.front()};
      calls.front().shake_first = false;
    }
    for (const Call& call : calls) {
      if (call.shake_first && in_step_) ShakeHands(false);
      if (!in_step_) break;
      CallAgain(call);
    }
  }

  bool in_step() const { return in_step_; }

  // What a call after the first must do, from where the connection stands.
  Expected Planned(const Call& call) {
    if (!in_step_) return Want(Expected(), call);
    const FaultsHeldOff held;
    return ModelCall(script_.stream, script_.reset, call, at_, bindings_, script_.CourseOf(0));
  }

  // A method that the connection has bound, if any: a remembered binding
  // must not get past a refusal.
  const Method& SomeMethod() const {
    return kMethods[bindings_.empty() ? 0 : bindings_.front().first];
  }

  // Closes the connection: at the end, or from inside a sink.
  void CloseNow() {
    {
      const FaultsHeldOff held;
      close_.writes = stream_.writes().size();
      close_.written = stream_.written().size();
      if (script_.quit_fails) stream_.FailWrite(close_.writes, stream_.quit_failure);
      close_.interrupted = stream_.interrupted();
      before_close_.emplace(conn_);
    }
    const size_t failed_before = faults_ ? faults_->failed() : 0;
    const Error err = conn_.Close();
    close_.faulted = faults_ && faults_->failed() > failed_before;
    close_.err = err;
    close_.done = true;
  }

  // Closes the connection unless a sink has, and checks what Close did and
  // that nothing reaches the stream again.
  void Finish() {
    if (!close_.done) CloseNow();
    const FaultsHeldOff held;
    const std::string context = Context() + "\nClose";
    // The quit: through WriteNow after a time-out, else Write; it may meet
    // the stream's fault, and fails on a stream interrupted before it that
    // honours that. Its failure is Close's error, as it is.
    Course course = script_.CourseOf(0);
    if (script_.quit_fails) {
      course.planned = 0;
      course.planned_error = kQuitFailure;
    }
    course.cancelled = close_.interrupted;
    const std::optional<FuzzStream::Fired>& fired = stream_.fired();
    if (fired && !upset_placed_) {
      FUZZ_CHECK(fired->write && fired->call >= close_.writes,
                 context + "\nthe stream's fault came in no call");
      upset_placed_ = true;
      course.stream = UpsetOf(*fired, close_.writes);
    }
    std::vector<Piece> quit;
    const WriteEnd end = ModelWrite(course, kQuit, timed_out_ ? 'N' : 'W', quit);
    const std::string want = end.failed ? end.error : script_.close_fails ? kCloseFailure : "";
    // An error whose text finds no memory is Close's own out of memory.
    const bool no_memory =
        close_.faulted && end.failed && close_.err.text() == "Close: out of memory";
    FUZZ_CHECK(
        no_memory || (close_.err.text() == want && tolvane::IsTimeout(close_.err) == end.timeout),
        context + ": \"" + std::string(close_.err.text()) + "\", wanted \"" + want + "\"");
    if (end.failed && end.error == kQuitFailure) {
      FUZZ_CHECK(close_.err == stream_.quit_failure, context + ": not the stream's own error");
    }
    FUZZ_CHECK(stream_.close_calls() == 1,
               context + "\nstream closed " + std::to_string(stream_.close_calls()) + " times");
    Written(close_.written, close_.writes, stream_.written().size(), stream_.writes().size(), quit,
            context + ": the quit, the last write,");
    FUZZ_CHECK(stream_.written() == written_,
               context + "\nwritten " + Show(stream_.written()) + "\nwanted " + Show(written_));
    FUZZ_CHECK(stream_.parts() == parts_, context + "\nwritten in " + ShowParts(stream_.parts()) +
                                              ", wanted " + ShowParts(parts_));
    FUZZ_CHECK(!conn_.Usable(), context + "\nusable after Close");
    // Every Cancel before Close interrupted the stream once; one after it
    // reaches nothing, and keeps errno.
    FUZZ_CHECK(stream_.interrupts() == cancels_ + stream_.cancels(),
               context + "\n" + std::to_string(stream_.interrupts()) + " interrupts for " +
                   std::to_string(cancels_ + stream_.cancels()) + " cancels");
    errno = EDOM;
    conn_.Cancel();
    FUZZ_CHECK(errno == EDOM && stream_.interrupts() == cancels_ + stream_.cancels(),
               context + "\na Cancel after Close interrupted the stream, or changed errno");

    const tolvane::Conn after = conn_;
    for (const tolvane::Conn* c : {&conn_, &std::as_const(*before_close_), &after}) {
      const EveryCall calls(*c, SomeMethod());
      for (const std::pair<std::string, Error>& e : calls.Errors()) {
        FUZZ_CHECK(e.second == tolvane::ClosedError() && e.second.text() == kClosed,
                   context + "\nclosed " + e.first + ": \"" + std::string(e.second.text()) + "\"");
      }
      FUZZ_CHECK(calls.Empty(), context + "\nclosed, yet something came");
      const Error close_again = c->Close();
      FUZZ_CHECK(close_again == tolvane::ClosedError(),
                 context + "\nClose again: \"" + std::string(close_again.text()) + "\"");
    }
    FUZZ_CHECK(stream_.calls_after_close() == 0, context + "\nstream used after close");
    FUZZ_CHECK(stream_.close_calls() == 1, context + "\nstream closed again");
    FUZZ_CHECK(stream_.written() == written_, context + "\nwritten after close");
  }

  // A Cancel that the sink made.
  void NoteCancel() { ++cancels_; }

 private:
  // A Cancel before this call, when the input asks for one here: with no
  // call under way, the next one is cancelled.
  void CancelBefore(Mark& m) {
    if (script_.step_fault != StepFault::kCancelBeforeCall || calls_++ != script_.fault_at) return;
    m.cancelled_before = true;
    m.delivered = stream_.delivered();
    conn_.Cancel();
    ++cancels_;
  }

  // The stream's fault as an upset of the call whose write calls begin at `writes`.
  Upset UpsetOf(const FuzzStream::Fired& f, size_t writes) const {
    Upset u;
    switch (script_.step_fault) {
      case StepFault::kCancelInRead:
        u.kind = Upset::Kind::kCancelInRead;
        break;
      case StepFault::kCancelInWrite:
        u.kind = Upset::Kind::kCancelInWrite;
        break;
      case StepFault::kReadTimesOut:
        u.kind = Upset::Kind::kReadTimesOut;
        break;
      case StepFault::kWriteTimesOut:
        u.kind = Upset::Kind::kWriteTimesOut;
        break;
      case StepFault::kWriteTakesNothing:
        u.kind = Upset::Kind::kWriteTakesNothing;
        break;
      default:
        break;
    }
    u.write = f.write ? f.call - writes : 0;
    u.before = f.before;
    u.after = f.after;
    return u;
  }

  // The upset of the call begun at `m`: a Cancel before it, or the stream's
  // fault when it came in this call (not in a Close that the call's sink made).
  Upset StreamUpset(const Mark& m) {
    if (m.cancelled_before) {
      Upset u;
      u.kind = Upset::Kind::kCancelAtStart;
      u.before = u.after = m.delivered;
      return u;
    }
    const std::optional<FuzzStream::Fired>& f = stream_.fired();
    if (!f || upset_placed_ || (f->write && close_.done && f->call >= close_.writes)) return {};
    upset_placed_ = true;
    return UpsetOf(*f, m.writes);
  }

  Mark Take() const {
    Mark m;
    m.reads = stream_.read_calls();
    m.writes = stream_.writes().size();
    m.written = stream_.written().size();
    m.failed = faults_ ? faults_->failed() : 0;
    return m;
  }
  // Whether allocations failed since `m`.
  bool Faulted(const Mark& m) const { return faults_ && faults_->failed() > m.failed; }

  std::string Context() const { return what_ + ", stream " + Show(script_.stream); }

  // The write calls of a piece: one, but with one byte per write one per
  // byte taken.
  size_t Calls(const Piece& p) const {
    return script_.write_mode == 3 && !p.fails ? p.bytes.size() : 1;
  }

  // Checks that the call begun at `m` made the writes `sent`: up to the quit,
  // when the call's sink closed the connection.
  void Wrote(const Mark& m, const std::vector<Piece>& sent, const std::string& context) {
    const size_t written = close_.done ? close_.written : stream_.written().size();
    const size_t writes = close_.done ? close_.writes : stream_.writes().size();
    Written(m.written, m.writes, written, writes, sent, context);
  }

  // Checks that the stream's bytes and write calls in the ranges given are
  // the writes `sent`, each a Write, a WritePart or a WriteNow as it says, and adds them
  // to what the whole stream is to show.
  void Written(size_t from, size_t from_call, size_t to, size_t to_call,
               const std::vector<Piece>& sent, const std::string& context) {
    std::string planned;
    std::vector<char> parts;
    for (const Piece& p : sent) {
      planned += p.bytes;
      parts.insert(parts.end(), Calls(p), p.how);
    }
    const std::string got = stream_.written().substr(from, to - from);
    FUZZ_CHECK(got == planned, context + "\nwrote " + Show(got) + "\nwanted " + Show(planned));
    const std::vector<char> got_parts(stream_.parts().begin() + static_cast<ptrdiff_t>(from_call),
                                      stream_.parts().begin() + static_cast<ptrdiff_t>(to_call));
    FUZZ_CHECK(got_parts == parts,
               context + "\nwritten in " + ShowParts(got_parts) + ", wanted " + ShowParts(parts));
    written_ += planned;
    parts_.insert(parts_.end(), parts.begin(), parts.end());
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
    const EveryCall calls(conn_, SomeMethod());
    if (!refusal_) {
      refusal_ = calls.run.err;
      FUZZ_CHECK(refusal_.text() == kUnusable + cause_ ||
                     (cause_faulted_ && refusal_.text() == kUnusableWithoutCause),
                 context + "\nrefused with \"" + std::string(refusal_.text()) + "\"");
      FUZZ_CHECK(!tolvane::IsTimeout(refusal_) && !tolvane::IsCancelled(refusal_) &&
                     !tolvane::IsOutOfMemory(refusal_) && !tolvane::ServerErrorCode(refusal_),
                 context + "\nthe refusal is of a kind");
    }
    for (const std::pair<std::string, Error>& e : calls.Errors()) {
      FUZZ_CHECK(e.second == refusal_, context + "\n" + e.first + " refused with \"" +
                                           std::string(e.second.text()) + "\", not \"" +
                                           std::string(refusal_.text()) + "\"");
    }
    FUZZ_CHECK(calls.Empty(), context + "\nrefused, yet something came");
    const Mark now = Take();
    FUZZ_CHECK(now.reads == m.reads && now.writes == m.writes,
               context + "\nthe stream used by a refused call");
    FUZZ_CHECK(!conn_.Usable(), context + "\nusable");
  }

  // A call after a verdict, in the plain form.
  void CallAgain(const Call& call) {
    const Expected planned =
        ModelCall(script_.stream, script_.reset, call, at_, bindings_, script_.CourseOf(0));
    const Mark m = BeforeCall(planned);
    const Called got = InvokePlain(conn_, call);
    const Expected want = AsItWent(planned, call, m, false);
    const std::string what = call.name() + " after a verdict";
    const std::string text = got.text.ToString();
    const std::string wanted = GathersText(call.kind) ? want.output : std::string();
    FUZZ_CHECK(text == wanted,
               Context() + "\n" + what + "\ntext " + Show(text) + "\nwanted " + Show(wanted));
    AfterCall(m, got, want, Outcome::kModel, false, what, true);
  }

  const Script& script_;
  FuzzStream& stream_;
  const tolvane::Conn& conn_;
  const std::string what_;
  const std::optional<AllocationFaults>& faults_;

  bool in_step_ = true;
  bool closed_ = false;
  bool timed_out_ = false;           // a call failed by a time-out: the quit goes through WriteNow
  size_t calls_ = 0;                 // the calls made, ShakeHands too
  bool upset_placed_ = false;        // the stream's fault has been placed in a call
  int cancels_ = 0;                  // the Cancels that the session and the sink made
  bool refused_for_memory_ = false;  // the first call, before it wrote
  size_t at_ = 0;                    // while in step: where the next call's bytes begin
  Bindings bindings_;                // the methods bound so far
  std::string cause_;                // out of step: the text of the failure
  bool cause_faulted_ = false;       // allocations failed in that call
  Error refusal_;                    // what every call then returns
  Expected refused_;                 // what the first call then does
  std::string written_;              // what the calls so far are to have written
  std::vector<char> parts_;          // in these write calls, as FuzzStream::parts()
  struct {
    bool done = false;
    bool interrupted = false;  // the stream was, before Close
    bool faulted = false;      // allocations failed in Close
    Error err;
    size_t writes = 0;  // before Close
    size_t written = 0;
  } close_;
  std::optional<tolvane::Conn> before_close_;  // a copy made before Close
};

// The connection whose first call is made in the plain form.
void RunBuffered(const Script& script, const Expected& in_step) {
  auto scripted = script.NewStream();
  std::optional<AllocationFaults> faults;
  fuzz_support::AllocationWindow window;
  tolvane::Conn conn(scripted, script.debug);
  scripted->CancelsOn(&conn);
  Session session(script, *scripted, conn, "buffered", faults);
  const Call& call = script.calls.front();
  if (script.faults_from_shake) script.StartFaults(&faults);
  session.ShakeHands(true);
  const Expected& planned = session.Want(in_step, call);
  const Mark mark = session.BeforeCall(planned);
  script.StartFaults(&faults);
  const Called got = InvokePlain(conn, call);
  const bool faulted = faults && faults->failed() > mark.failed;
  faults.reset();
  const size_t peak = window.PeakAbove();
  const Expected want = session.AsItWent(planned, call, mark, true);
  const std::string output = got.text.ToString();
  const std::string wanted = GathersText(call.kind) ? want.output : std::string();

  const std::string context = "buffered " + call.name() + ", stream " + Show(script.stream);
  Outcome outcome = Outcome::kModel;
  if (faulted && tolvane::IsOutOfMemory(got.err)) {
    outcome = Outcome::kOutOfMemory;
    // An append that fails adds nothing: the text of some first fragments.
    size_t held = 0;
    for (size_t i = 0; held < output.size() && i < want.fragments.size(); ++i) {
      held += want.fragments[i].text.size();
    }
    FUZZ_CHECK(held == output.size() && wanted.compare(0, output.size(), output) == 0,
               context + "\nout of memory: text " + Show(output) +
                   "\nnot the text of some first fragments of " + Show(wanted));
  } else {
    FUZZ_CHECK(output == wanted, context + "\ntext " + Show(output) + "\nwanted " + Show(wanted));
  }
  const size_t size = script.stream.size();
  const size_t results = std::max(planned.held, want.held);
  FUZZ_CHECK(peak <= kPerStreamByte * size + kStep + results,
             context + "\npeak " + std::to_string(peak) + " bytes for a stream of " +
                 std::to_string(size));
  // The reader's buffer is mapped, not counted, so a long stream alone would
  // make the bound above loose: what is counted beyond the text and the
  // call's results stays small.
  // Past its first 2 MiB the text is kept in 4 MiB chunks: one of them may
  // be mostly unwritten (address space: the kernel gives it pages as written).
  const size_t held_chunk = output.size() > (2u << 20) ? (4u << 20) : 0;
  FUZZ_CHECK(peak <= output.size() + output.size() / 8 + held_chunk + results + kStep,
             context + "\npeak " + std::to_string(peak) + " bytes for a text of " +
                 std::to_string(output.size()));
  // The text is held through operator new: a window that saw less saw nothing.
  FUZZ_CHECK(peak >= output.size(), context + "\npeak " + std::to_string(peak) +
                                        " bytes below the text's " + std::to_string(output.size()));

  session.AfterCall(mark, got, want, outcome, faulted, call.name(), true);
  session.Continue();
  session.Finish();
}

// Whether the streaming RunCommand hands out the colors. Until ForEachText
// does, every color arrives absent, and the checks can only demand that none
// is made up.
bool ColorsHandedOut() {
  struct Seen final : tolvane::TextSink {
    Error Text(std::string_view, MaybeColor color) override {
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
  FUZZ_CHECK(!shake_err, "color probe: " + std::string(shake_err.text()));
  const Error err = conn.RunCommand(kCommand, kArgs, sink);
  FUZZ_CHECK(!err, "color probe: " + std::string(err.text()));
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

// Records every fragment and acts at the k-th Text or Flush, after a Cancel
// when the input asks for one.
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
        cancels_(script.sink_cancels),
        stop_(std::move(stop)),
        conn_(conn),
        session_(session),
        reads_(stream.read_calls()) {}

  Error Text(std::string_view text, MaybeColor color) override {
    {
      const FaultsHeldOff held;
      Note(false);
    }
    const bool here = !act_on_flush_ && fragments_.size() + 1 == act_at_;
    if (here && cancels_) CancelConnection();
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
    if (here && cancels_) CancelConnection();
    if (here && Closes()) CloseConnection();
    return here ? Acted() : Error();
  }

  // After the call: the stream was read only after a Flush.
  void Finished() {
    const FaultsHeldOff held;
    CheckReads();
  }

  bool stopped() const { return stopped_; }
  bool closed() const { return closed_; }
  bool nested() const { return nested_; }
  bool cancelled() const { return cancelled_; }
  // The stream's bytes delivered when the sink made its Cancel.
  size_t delivered_at_cancel() const { return delivered_at_cancel_; }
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
    FUZZ_CHECK(want_.reads, context() + "\nthe sink called though no reply is read");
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

  void CancelConnection() {
    {
      const FaultsHeldOff held;
      delivered_at_cancel_ = script_.stream.size() - stream_.unread();
      session_.NoteCancel();
    }
    conn_.Cancel();
    cancelled_ = true;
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
    // Not usable once a Cancel has come, from this sink or the stream.
    const bool usable = conn_.Usable();
    const EveryCall calls(conn_, session_.SomeMethod());
    const FaultsHeldOff held;
    // The refusal's text is made when it is needed: without memory for it,
    // the call's own "NAME: out of memory".
    for (const std::pair<std::string, Error>& e : calls.Errors()) {
      FUZZ_CHECK(
          e.second.text() == e.first + kNested ||
              (tolvane::IsOutOfMemory(e.second) && e.second.text() == e.first + ": out of memory"),
          context() + "\n" + e.first + " from the sink: \"" + std::string(e.second.text()) + "\"");
    }
    FUZZ_CHECK(calls.Empty(), context() + "\na call from the sink handed something out");
    FUZZ_CHECK(stream_.read_calls() == reads && stream_.writes().size() == writes,
               context() + "\na call from the sink used the stream");
    FUZZ_CHECK(conn_.Usable() == usable,
               context() + "\na refused call from the sink changed the connection");
    nested_ = true;
  }

  const ScriptedStream& stream_;
  const Script& script_;
  const Expected& want_;
  const size_t act_at_;  // 0: never
  const bool act_on_flush_;
  const Act act_;
  const bool cancels_;  // a Cancel before the act
  const Error stop_;
  const tolvane::Conn& conn_;
  Session& session_;
  std::vector<Fragment> fragments_;
  size_t flushes_ = 0;
  bool stopped_ = false;
  bool closed_ = false;
  bool nested_ = false;
  bool cancelled_ = false;
  size_t delivered_at_cancel_ = 0;
  size_t reads_at_act_ = 0;
  size_t reads_;  // the stream's reads at the sink's last call
  bool last_was_flush_ = false;
};

void RunRecording(const Script& script, const Expected& in_step, size_t act_at, bool act_on_flush,
                  Act act, bool colors) {
  auto scripted = script.NewStream();
  std::optional<AllocationFaults> faults;
  tolvane::Conn conn(scripted, script.debug);
  scripted->CancelsOn(&conn);
  Session session(script, *scripted, conn, "recording sink", faults);
  const Call& call = script.calls.front();
  Error stop = Error::New("the sink stops here");
  if (script.faults_from_shake) script.StartFaults(&faults);
  session.ShakeHands(true);
  const Expected& planned = session.Want(in_step, call);
  RecordingSink sink(*scripted, script, planned, act_at, act_on_flush, act, std::move(stop), conn,
                     session);
  const Mark mark = session.BeforeCall(planned);
  script.StartFaults(&faults);
  const Called got = Invoke(conn, call, sink);
  const bool faulted = faults && faults->failed() > mark.failed;
  faults.reset();
  sink.Finished();
  // A Cancel in Flush is looked for after the next reply's reads.
  Upset flush_cancel;
  if (sink.cancelled() && act_on_flush) {
    flush_cancel.kind = Upset::Kind::kCancelInFlush;
    flush_cancel.before = flush_cancel.after = sink.delivered_at_cancel();
  }
  const Expected want = session.AsItWent(planned, call, mark, true, flush_cancel);

  const Error& err = got.err;
  const std::string context = std::string("recording sink (") + ActName(act) + " at " +
                              std::to_string(act_at) + (act_on_flush ? " Flush" : " Text") + "), " +
                              call.name() + ", stream " + Show(script.stream);
  const std::vector<Fragment>& fragments = sink.fragments();
  Outcome outcome = Outcome::kModel;
  if (sink.closed()) {
    outcome = Outcome::kSinkClosed;
    if (sink.stopped()) {
      FUZZ_CHECK(err == sink.stop_error(),
                 context + "\nerror \"" + std::string(err.text()) + "\" is not the sink's own");
    } else {
      FUZZ_CHECK(err == tolvane::ClosedError(),
                 context + "\nerror \"" + std::string(err.text()) + "\" is not ClosedError()");
    }
    FUZZ_CHECK(scripted->read_calls() == sink.reads_at_act(),
               context + "\nthe stream read after the sink closed the connection");
    if (!act_on_flush) FUZZ_CHECK(fragments.size() == act_at, context + "\nclosed late");
  } else if (sink.stopped()) {
    outcome = Outcome::kSinkStopped;
    FUZZ_CHECK(err == sink.stop_error(),
               context + "\nerror \"" + std::string(err.text()) + "\" is not the sink's own");
    FUZZ_CHECK(scripted->read_calls() == sink.reads_at_act(),
               context + "\nthe stream read after the sink stopped the call");
    if (!act_on_flush) FUZZ_CHECK(fragments.size() == act_at, context + "\nstopped late");
  } else if (sink.cancelled() && !act_on_flush) {
    // Cancelled in Text: looked for as soon as the sink returns.
    outcome = Outcome::kSinkStopped;
    // Without memory for the cancel's text, the call's own out of memory.
    FUZZ_CHECK((err.text() == call.name() + ": cancelled" && tolvane::IsCancelled(err)) ||
                   (faulted && tolvane::IsOutOfMemory(err) &&
                    err.text() == call.name() + ": out of memory"),
               context + "\nerror \"" + std::string(err.text()) + "\" after a Cancel in Text");
    FUZZ_CHECK(scripted->read_calls() == sink.reads_at_act(),
               context + "\nthe stream read after the sink's Cancel");
    FUZZ_CHECK(fragments.size() == act_at, context + "\ncancelled late");
  } else if (faulted && tolvane::IsOutOfMemory(err)) {
    outcome = Outcome::kOutOfMemory;  // the fragments so far are checked below
  } else {
    FUZZ_CHECK(fragments.size() == want.fragments.size(),
               context + "\n" + std::to_string(fragments.size()) + " fragments, wanted " +
                   std::to_string(want.fragments.size()));
    if (act_at != 0) {
      const size_t calls = act_on_flush ? sink.flushes() : fragments.size();
      if (act == Act::kNested) {
        FUZZ_CHECK(sink.nested() == (calls >= act_at),
                   context + "\nthe sink's calls made: " + std::to_string(sink.nested()));
      } else {
        FUZZ_CHECK(calls < act_at, context + "\nthe sink's act went unheeded");
      }
    }
  }
  FUZZ_CHECK(fragments.size() <= want.fragments.size(),
             context + "\n" + std::to_string(fragments.size()) + " fragments, more than the " +
                 std::to_string(want.fragments.size()) + " sent");
  for (size_t i = 0; i < fragments.size(); ++i) {
    const Fragment& w = want.fragments[i];
    FUZZ_CHECK(fragments[i].text == w.text, context + "\nfragment " + std::to_string(i) + " text " +
                                                Show(fragments[i].text) + "\nwanted " +
                                                Show(w.text));
    FUZZ_CHECK(colors ? fragments[i].color == w.color : !fragments[i].color,
               context + "\nfragment " + std::to_string(i) + " color " +
                   ShowColor(fragments[i].color) + ", wanted " + ShowColor(w.color));
  }

  session.AfterCall(mark, got, want, outcome, faulted, call.name(), false);
  session.Continue();
  session.Finish();
}

// The BoundedOutput's descriptor: every write goes to a string, or fails as
// the input says, and is logged against the stream's reads. With `eagain`,
// write call `fail_call` first reports EAGAIN, as a full non-blocking
// descriptor does; then the descriptor is a real one that poll finds ready at
// once (else it is none, as no real write is to reach it).
class ModelOutput final : public tolvane::base::OutputFd {
 public:
  ModelOutput(const ScriptedStream& scripted, int mode, size_t fail_call, size_t expected,
              bool eagain, int ready_fd)
      : OutputFd(eagain ? ready_fd : kOutFd),
        scripted_(scripted),
        mode_(mode),
        fail_call_(fail_call),
        eagain_(eagain) {
    // poll would wait for ever on a descriptor it ignores.
    FUZZ_CHECK(!eagain || ready_fd >= 0, "no descriptor for poll to find ready");
    written.reserve(expected);  // the writes themselves allocate nothing
  }

  ssize_t Writev(const iovec* iov, int count) override {
    FUZZ_CHECK((eagain_ || fd() == kOutFd) && count > 0 && count <= IOV_MAX,
               "writev(" + std::to_string(fd()) + ", " + std::to_string(count) + ")");
    if (failed) ++calls_after_failure;
    size_t offered = 0;
    for (int i = 0; i < count; ++i) offered += iov[i].iov_len;
    if (eagain_ && !eagain_done && calls == fail_call_) {
      // Not a call of its own: the write that comes after the wait is this one.
      eagain_done = true;
      offered_at_eagain = offered;
      errno = EAGAIN;
      return -1;
    }
    if (eagain_done && !retried) {
      retried = true;
      offered_at_retry = offered;
    }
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
  bool eagain_done = false;
  bool retried = false;
  size_t offered_at_eagain = 0;
  size_t offered_at_retry = 0;

 private:
  const ScriptedStream& scripted_;
  const int mode_;
  const size_t fail_call_;
  const bool eagain_;
};

// Hands every call on to the output, noting the stream's reads when the
// output first refuses one: the sink of the second call into it.
class Forward final : public tolvane::TextSink {
 public:
  Forward(tolvane::TextSink& out, const ScriptedStream& stream) : out_(out), stream_(stream) {}
  Error Text(std::string_view text, MaybeColor color) override {
    return Note(out_.Text(text, color));
  }
  Error Flush() override { return Note(out_.Flush()); }

  bool refused = false;
  size_t reads_at_refusal = 0;

 private:
  Error Note(Error err) {
    if (err && !refused) {
      refused = true;
      reads_at_refusal = stream_.read_calls();
    }
    return err;
  }

  tolvane::TextSink& out_;
  const ScriptedStream& stream_;
};

// The BoundedOutput of one connection, its descriptor, and the checks of each
// call made into it, with the Finish after it.
class BoundedUses {
 public:
  BoundedUses(const Script& script, const ScriptedStream& stream, size_t bound, int out_mode,
              size_t fail_call, size_t expected, int ready_fd)
      : script_(script),
        stream_(stream),
        bound_(bound),
        out_mode_(out_mode),
        fail_call_(fail_call),
        log(stream, out_mode, fail_call, expected, script.output_eagain, ready_fd),
        out(bound, log, "out",
            script.debug ? tolvane::BoundedOutput::kEachFragment
                         : tolvane::BoundedOutput::kBatched) {}

  // Where the output stood before a call.
  struct Before {
    size_t calls = 0;
    size_t calls_in_run = 0;
    bool failed = false;
    bool streaming = false;
  };
  Before Now() const { return {log.calls, log.calls_in_run, log.failed, out.streaming()}; }

  std::string Context(const Call& call) const {
    return "bounded output (bound " + std::to_string(bound_) + ", writes " +
           std::to_string(out_mode_) + ", call " + std::to_string(fail_call_) +
           (script_.output_eagain ? ", EAGAIN" : "") + "), " + call.name() + ", stream " +
           Show(script_.stream);
  }

  // After a call that began at `before` and its Finish: `want` is the call's
  // model; the text that every call into the output so far is to have
  // written grows by its text. `refusal`: the sink that noted the output's
  // refusals, for a call after the first.
  void Check(const std::string& context, const Before& before, const Expected& want,
             const Error& run_err, const Error& finish_err, const Forward* refusal) {
    wanted_ += want.output;
    const std::string& written = log.written;
    if (log.failed) {
      const std::string failure =
          out_mode_ == 1
              ? "write out: " + tolvane::base::SystemReason(EPIPE)
              : "write out: wrote 0 bytes, expected " + std::to_string(log.offered_at_failure);
      FUZZ_CHECK(finish_err.text() == failure, context + "\nFinish: \"" +
                                                   std::string(finish_err.text()) +
                                                   "\"\nwanted \"" + failure + "\"");
      if (before.failed) {
        FUZZ_CHECK(finish_err == first_failure_, context + "\nFinish again: not the same error");
      }
      first_failure_ = finish_err;
      if (!before.failed && log.failed_in_run) {
        FUZZ_CHECK(run_err == finish_err,
                   context + "\n\"" + std::string(run_err.text()) + "\", not the output's error");
        FUZZ_CHECK(stream_.read_calls() == log.reads_at_failure,
                   context + "\nthe stream read after the output failed");
      }
      FUZZ_CHECK(
          written.size() < wanted_.size() && wanted_.compare(0, written.size(), written) == 0,
          context + "\nwritten " + Show(written) + "\nnot a prefix of " + Show(wanted_));
      FUZZ_CHECK(out.write_errno() == (out_mode_ == 1 ? EPIPE : 0),
                 context + "\nwrite_errno " + std::to_string(out.write_errno()));
      FUZZ_CHECK(log.calls_after_failure == 0, context + "\nwritten on after a failure");
    } else {
      FUZZ_CHECK(!finish_err, context + "\nFinish: \"" + std::string(finish_err.text()) + "\"");
      FUZZ_CHECK(written == wanted_,
                 context + "\nwritten " + Show(written) + "\nwanted " + Show(wanted_));
      FUZZ_CHECK(out.write_errno() == 0, context + "\nwrite_errno without a failure");
    }
    if (refusal != nullptr && refusal->refused) {
      // The output refused the sink: the call stopped with its error at once.
      FUZZ_CHECK(run_err == finish_err,
                 context + "\n\"" + std::string(run_err.text()) + "\", not the output's error");
      FUZZ_CHECK(stream_.read_calls() == refusal->reads_at_refusal,
                 context + "\nthe stream read after the output refused a call");
    }
    if (log.eagain_done) {
      // After the wait, the very bytes are offered again.
      FUZZ_CHECK(log.retried && log.offered_at_retry == log.offered_at_eagain,
                 context + "\nafter EAGAIN on " + std::to_string(log.offered_at_eagain) +
                     " bytes, " + (log.retried ? std::to_string(log.offered_at_retry) : "none"));
    }
    // Once crossed, the bound stays crossed; an output that failed takes no
    // more text.
    const bool streaming = before.streaming || (!before.failed && want.output.size() > bound_);
    FUZZ_CHECK(out.streaming() == streaming,
               context + "\nstreaming " + std::to_string(out.streaming()) + " for an output of " +
                   std::to_string(want.output.size()));
    const size_t calls = log.calls - before.calls;
    const size_t calls_in_run = log.calls_in_run - before.calls_in_run;
    if (!before.streaming && !before.failed && want.output.size() <= bound_) {
      FUZZ_CHECK(calls_in_run == 0, context + "\ntext within the bound written before Finish");
      if (out_mode_ != 3) {
        FUZZ_CHECK(
            calls == (want.output.empty() ? 0u : 1u),
            context + "\ntext within the bound written in " + std::to_string(calls) + " calls");
      }
    } else if (script_.debug && out_mode_ == 0 && !before.failed) {
      // Fragment by fragment past the bound: one write at the crossing, then
      // one for each fragment with text, and nothing left for Finish.
      size_t held = 0, writes = 0;
      bool crossed = before.streaming;
      for (const Fragment& f : want.fragments) {
        if (!crossed) {
          held += f.text.size();
          if (held > bound_) {
            crossed = true;
            writes = 1;
          }
        } else if (!f.text.empty()) {
          ++writes;
        }
      }
      FUZZ_CHECK(calls == writes && calls_in_run == writes,
                 context + "\n" + std::to_string(calls) + " writes (" +
                     std::to_string(calls_in_run) + " before the verdict), wanted " +
                     std::to_string(writes) + ", one per fragment");
    }
  }

 private:
  const Script& script_;
  const ScriptedStream& stream_;
  const size_t bound_;
  const int out_mode_;
  const size_t fail_call_;
  std::string wanted_;   // the texts of every call into the output so far
  Error first_failure_;  // what Finish returned once a write had failed

 public:
  ModelOutput log;
  tolvane::BoundedOutput out;
};

void RunBounded(const Script& script, const Expected& in_step, size_t bound, int out_mode,
                size_t fail_call, int ready_fd) {
  auto scripted = script.NewStream();
  BoundedUses uses(script, *scripted, bound, out_mode, fail_call, in_step.output.size(), ready_fd);
  ModelOutput& log = uses.log;
  tolvane::BoundedOutput& out = uses.out;
  // Allocations fail in the other two connections only.
  const std::optional<AllocationFaults> no_faults;

  fuzz_support::AllocationWindow window;
  tolvane::Conn conn(scripted, script.debug);
  scripted->CancelsOn(&conn);
  Session session(script, *scripted, conn, "bounded output", no_faults);
  const Call& call = script.calls.front();
  session.ShakeHands(true);
  const Expected& planned = session.Want(in_step, call);
  const Mark mark = session.BeforeCall(planned);
  const BoundedUses::Before before = uses.Now();
  log.in_run = true;
  const Called got = Invoke(conn, call, out);
  log.in_run = false;
  const Error finish_err = out.Finish();
  const size_t peak = window.PeakAbove();
  const Expected want = session.AsItWent(planned, call, mark, true);

  const std::string context = uses.Context(call);
  uses.Check(context, before, want, got.err, finish_err, nullptr);
  // The text held up to the bound, then one batch; the call's results; one
  // step. Nothing grows with the stream's text.
  const size_t limit = kStep + std::max(planned.held, want.held) +
                       (out.streaming() ? tolvane::BoundedOutput::kBatch : 0);
  FUZZ_CHECK(peak <= limit, context + "\npeak " + std::to_string(peak) + " bytes, more than " +
                                std::to_string(limit));
  session.AfterCall(mark, got, want, log.failed_in_run ? Outcome::kSinkStopped : Outcome::kModel,
                    false, call.name(), false);
  if (!script.bounded_again) {
    session.Continue();
    session.Finish();
    return;
  }

  // The same output for the next call, once Finish has returned: after a
  // verdict, it takes the call's text as it took the first's; after a failed
  // write, it refuses it.
  const Call again = script.calls.size() > 1 ? script.calls[1] : Call{};
  if (again.shake_first && session.in_step()) session.ShakeHands(false);
  const Expected planned_again = session.Planned(again);
  const Mark mark_again = session.BeforeCall(planned_again);
  const BoundedUses::Before before_again = uses.Now();
  Forward forward(out, *scripted);
  log.in_run = true;
  const Called got_again = Invoke(conn, again, forward);
  log.in_run = false;
  const Error finish_again = out.Finish();
  const Expected want_again = session.AsItWent(planned_again, again, mark_again, false);
  uses.Check(uses.Context(again) + " into the same output", before_again, want_again, got_again.err,
             finish_again, &forward);
  session.AfterCall(mark_again, got_again, want_again,
                    forward.refused ? Outcome::kSinkStopped : Outcome::kModel, false,
                    again.name() + " into the same output", false);
  session.Continue(2);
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
  const auto plan = static_cast<uint8_t>(input[5]);
  const size_t cut_count = control & 15;
  const size_t call_count = plan & 7;
  const size_t calls_at = kControlBytes + 2 * cut_count;
  if (size < calls_at + call_count) return 0;

  static const bool colors = ColorsHandedOut();
  static const bool errors_made = CallErrorsMade();
  (void)errors_made;
  static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  tolvane::base::system_calls.mmap = MaybeMmap;
  tolvane::base::system_calls.mremap = MaybeMremap;

  Script script;
  script.reset = (control & 16) != 0;
  script.reset_beside = script.reset && cut_count % 2 == 1;
  script.write_mode = (control >> 5) & 3;
  script.debug = (control & 128) != 0;
  script.shake_write_fails = (calls & 2) != 0;
  script.quit_fails = (calls & 4) != 0;
  script.close_fails = (calls & 8) != 0;
  script.nothing_at_end = (calls & 16) != 0;
  script.faults_from_shake = (calls & 128) != 0;
  script.fault_mode = (acts >> 2) & 3;
  script.fault_at = acts >> 4;
  script.sink_cancels = (calls & 32) != 0;
  script.output_eagain = (calls & 64) != 0;
  script.step_fault = static_cast<StepFault>((plan >> 3) & 7);
  script.honours = (plan & 64) != 0;
  script.bounded_again = (plan & 128) != 0;
  for (size_t i = 0; i < call_count; ++i) {
    script.calls.push_back(Call::From(static_cast<uint8_t>(input[calls_at + i])));
  }
  if (script.calls.empty()) script.calls.push_back(Call{});
  if ((calls & 1) == 0) script.stream = std::string(tolvane::handshakeResponse);
  script.stream.append(input.substr(calls_at + call_count));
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

  // The first call, while the connection is in step after the first
  // ShakeHands.
  Expected in_step;
  const ShakeExpected shake = ModelShake(script.stream, 0, &script.cuts, script.reset);
  if (shake.ok && !script.shake_write_fails) {
    in_step = ModelCall(script.stream, script.reset, script.calls.front(), shake.next, {},
                        script.CourseOf(script.write_mode == 3 ? 0 : script.write_mode));
  }

  RunBuffered(script, in_step);
  RunRecording(script, in_step, sink_control & 15, (sink_control & 16) != 0,
               static_cast<Act>(acts & 3), colors);
  RunBounded(script, in_step, output_control & 63, output_control >> 6, sink_control >> 5, null_fd);

  if (script.debug) tolvane::SetLogFd(STDERR_FILENO);
  return 0;
}
