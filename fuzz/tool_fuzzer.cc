// Fuzzes the tool's run (RunTool: options, dial, handshake, command, output,
// exit status) against a scripted server, over scripted system calls
// (fuzz/fake_system.h): standard output and error are strings whose writes
// may be cut short, interrupted, refused with EAGAIN, EPIPE (a closed pipe)
// or ENOSPC, or take nothing; the server's bytes come in the pieces the fates
// choose; and allocations may fail. The input is
//
//   byte 0     bit 0 -d; bits 1-2 the command line: 0 "-a ADDRESS cmd a b",
//              1 "-h", 2 no command, 3 an undefined flag; bit 3 the host
//              "localhost" (else 127.0.0.1)
//   byte 1     bits 0-3 m; bits 4-5 the allocations that fail: 0 none, 1 the
//              m-th, 2 the m-th and every later one, 3 every one of 64 << m
//              bytes or more; bit 6 no handshake answer before the server's
//              bytes; bit 7 descriptors 0-2 closed
//   bytes 2-3  n, little-endian: the server's bytes that follow
//   n bytes    the server's bytes, after the handshake answer
//   the rest   the fates of the system calls
//
// Checked: the status is 0, 1 or 2, as the command line and the run say; help
// and a bad command line connect nowhere; every socket is closed by the end,
// the quit header last sent; standard output holds only the command's text,
// the whole text on success, a prefix of it otherwise; a failure ends with
// one time-stamped line on standard error and status 1 ("out of memory" when
// allocations failed); a closed pipe on standard output (EPIPE) ends the run
// with status 0 and no error line, for the process to end by SIGPIPE.
#include <errno.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tolvane/run_tool.h"
#include "dfproto/core_protocol.h"
#include "dfproto/wire.h"
#include "fuzz/alloc_counter.h"
#include "fuzz/check.h"
#include "fuzz/fake_system.h"

namespace {

using fuzz_support::AllocationFaults;
using fuzz_support::FakeSystem;
using Call = FakeSystem::Call;

const std::string kAnswer("DFHack!\n\x01\x00\x00\x00", 12);
const std::string kQuit("\xfc\xff\x00\x00\x00\x00\x00\x00", 8);
const std::string kUsage = "usage: tolvane [-h] [-a address] [-d] cmd [arg...]\n";

int32_t Le(std::string_view b, size_t n) {
  uint32_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return n == 2 ? static_cast<int16_t>(v) : static_cast<int32_t>(v);
}

// What the server's replies say: the command's text, and whether it
// succeeded, read apart from the client.
struct Verdict {
  std::string text;
  bool ok = false;
};

Verdict Replies(std::string_view s) {
  Verdict v;
  for (;;) {
    if (s.size() < 8) return v;
    const int32_t id = Le(s, 2), size = Le(s.substr(4), 4);
    s.remove_prefix(8);
    if (id == -2) {
      v.ok = size == 0;
      return v;
    }
    if (size < 0 || static_cast<size_t>(size) > s.size()) return v;
    const std::string_view body = s.substr(0, static_cast<size_t>(size));
    s.remove_prefix(static_cast<size_t>(size));
    if (id == -1) {
      v.ok = true;
      return v;
    }
    if (id != -3) return v;
    tolvane::dfproto::CoreTextNotification m;
    if (tolvane::dfproto::Unmarshal(body, &m)) return v;
    for (const auto& f : m.Fragments) v.text += f.GetText();
  }
}

// Whether `line` is one line as the logger writes them: "YYYY/MM/DD
// HH:MM:SS " and a text.
bool LogLine(std::string_view line) {
  if (line.size() < 21) return false;
  for (size_t i = 0; i < 19; ++i) {
    const char c = line[i];
    const char want = "0000/00/00 00:00:00"[i];
    if (want == '0' ? (c < '0' || c > '9') : c != want) return false;
  }
  return line[19] == ' ';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto control = static_cast<uint8_t>(input[0]);
  const auto faults_byte = static_cast<uint8_t>(input[1]);
  const size_t n = static_cast<size_t>(Le(input.substr(2), 2)) & 0xffff;
  if (size < 4 + n) return 0;
  const std::string_view replies = input.substr(4, n);
  const bool debug = (control & 1) != 0;
  const int shape = (control >> 1) & 3;
  const std::string host = (control & 8) != 0 ? "localhost" : "127.0.0.1";
  const std::string address = host + ":5000";

  std::vector<std::string> args = {"tolvane"};
  if (shape == 0) {
    args.insert(args.end(), {"-a", address});
    if (debug) args.push_back("-d");
    args.insert(args.end(), {"cmd", "a", "b"});
  } else if (shape == 1) {
    args.push_back("-h");
  } else if (shape == 3) {
    args.insert(args.end(), {"-x", "cmd"});
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  FakeSystem sys(input.substr(4 + n));
  sys.hosts = {host};
  sys.stdio_closed = (faults_byte & 128) != 0;
  const std::string stream = ((faults_byte & 64) != 0 ? "" : kAnswer) + std::string(replies);
  sys.inbound = stream;
  sys.peer_ended = true;

  bool stdout_closed = false;
  int status;
  size_t failed = 0;
  {
    std::optional<AllocationFaults> faults;
    const int mode = (faults_byte >> 4) & 3;
    const size_t m = faults_byte & 15;
    if (mode == 1) faults.emplace(AllocationFaults::Mode::kOne, m);
    if (mode == 2) faults.emplace(AllocationFaults::Mode::kFrom, m);
    if (mode == 3) faults.emplace(AllocationFaults::Mode::kLarge, size_t{64} << m);
    status = tolvane::RunTool(static_cast<int>(args.size()), argv.data(), &stdout_closed);
    if (faults) failed = faults->failed();
  }

  const auto& log = sys.log();
  const std::string& out = sys.out();
  const std::string& err = sys.err();
  std::string context = "tool " + std::to_string(shape) + ", status " + std::to_string(status) +
                        ", stdout \"" + out + "\", stderr \"" + err + "\"";
  FUZZ_CHECK(status >= 0 && status <= 2, context);
  FUZZ_CHECK(sys.open_sockets() == 0, context + ": a socket left open");
  bool dialled = false, stdout_epipe = false, stderr_failed = false;
  for (const FakeSystem::Event& e : log) {
    if (e.call == Call::kGetaddrinfo) dialled = true;
    if (e.call == Call::kWritev && e.fd == 1 && e.err == EPIPE) stdout_epipe = true;
    if (e.call == Call::kWritev && e.fd == 2 &&
        (e.result < 0 ? e.err != EINTR && e.err != EAGAIN : e.result < static_cast<long>(e.len))) {
      stderr_failed = true;
    }
    if (e.call == Call::kPoll && e.fd == 2 && e.result < 0 && e.err != EINTR) stderr_failed = true;
  }
  if (sys.stdio_closed) stderr_failed = true;
  const bool full_err = !stderr_failed;
  if (shape != 0) {
    FUZZ_CHECK(!dialled && out.empty() && !stdout_closed, context + ": more than the usage");
    if (failed == 0) {
      FUZZ_CHECK(status == (shape == 1 ? 0 : 2), context);
      if (shape != 3 && full_err) {
        FUZZ_CHECK(err.compare(0, kUsage.size(), kUsage) == 0, context + ": no usage");
      }
    }
    return 0;
  }
  // The quit header is the last thing the connection sent, when it went out.
  const std::string& sent = sys.outbound();
  if (sent.find(kQuit) != std::string::npos) {
    FUZZ_CHECK(sent.size() >= kQuit.size() && sent.compare(sent.size() - 8, 8, kQuit) == 0,
               context + ": sent after the quit");
  }
  if (stdout_closed) {
    FUZZ_CHECK(stdout_epipe && status == 0, context + ": a closed output without EPIPE");
  }
  // The text the command wrote, when the server's bytes say one: after the
  // handshake's answer, whether the model put it there or the input did.
  std::string_view after_answer = replies;
  bool answered = (faults_byte & 64) == 0;
  if (!answered && replies.substr(0, kAnswer.size()) == kAnswer) {
    answered = true;
    after_answer.remove_prefix(kAnswer.size());
  }
  const Verdict v = answered ? Replies(after_answer) : Verdict{};
  if (status == 0 && !stdout_closed) {
    FUZZ_CHECK(v.ok && out == v.text, context + ": success, wanted the text \"" + v.text + "\"");
    if (!debug && full_err) FUZZ_CHECK(err.empty(), context + ": a line on success");
    return 0;
  }
  if (answered) {
    FUZZ_CHECK(v.text.compare(0, out.size(), out) == 0,
               context + ": not a prefix of the text \"" + v.text + "\"");
  }
  if (status == 1 && full_err) {
    FUZZ_CHECK(!err.empty() && err.back() == '\n', context + ": no error line");
    const size_t start = err.rfind('\n', err.size() - 2);
    const std::string_view line =
        std::string_view(err).substr(start == std::string::npos ? 0 : start + 1);
    FUZZ_CHECK(LogLine(line), context + ": the last line is not a log line");
    if (failed == 0 && sys.failed_mappings() == 0) {
      FUZZ_CHECK(line.find("out of memory") == std::string_view::npos,
                 context + ": out of memory with memory to spare");
    }
  }
  FUZZ_CHECK(status != 2, context + ": status 2 for a good command line");
  return 0;
}
