// The tolvane executable against hostile and broken peers, as a process: a
// connection cut at every byte of a reply stream, resets at every phase,
// dribbled bytes, lying sizes, floods of empty replies and a peer that is no
// DFHack server at all. Whatever the peer does, the tool ends by itself with
// status 1 (or 0 when it got all it needed), one error line, exactly the text
// of the replies that arrived whole, and its connection closed.
//
// When TOLVANE_TEST_WRAPPER is set (for example "valgrind -q --leak-check=full
// --error-exitcode=99"), each run of the tool goes through it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "tests/fault/peer.h"
#include "tests/support/frames.h"
#include "tests/support/log_capture.h"
#include "tests/support/subprocess.h"

namespace {

using testing_support::Header;
using testing_support::kQuit;
using testing_support::kResult;
using testing_support::TextReply;
using testing_support::TextReplyHead;

using fault::PeerConn;
using fault::ScriptedPeer;
using testing_support::Finished;
using testing_support::RunOptions;

const std::string kTool = TOLVANE_BIN;

const std::string kHandshakeResponse("DFHack!\n\x01\0\0\0", 12);
const std::string kCloseLine = "Close: sending quit request";

bool Wrapped() { return std::getenv("TOLVANE_TEST_WRAPPER") != nullptr; }

// Runs the tool; a run that has not ended after the deadline is killed, and
// then shows as ended by a signal, which every test rejects.
Finished Tool(const std::vector<std::string>& args, RunOptions options = {}) {
  options.deadline = std::chrono::seconds(10);
  std::vector<std::string> argv;
  if (const char* wrapper = std::getenv("TOLVANE_TEST_WRAPPER")) {
    std::istringstream words(wrapper);
    for (std::string w; words >> w;) argv.push_back(w);
    options.deadline *= 4;
  }
  argv.push_back(kTool);
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_support::Run(argv, options);
}

// Standard error's lines without their time prefix; a line without one, or
// without its line break, is kept marked so that comparisons fail.
std::vector<std::string> Lines(const std::string& err) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < err.size()) {
    size_t end = err.find('\n', from);
    std::string line = err.substr(from, end == std::string::npos ? end : end - from);
    if (end == std::string::npos) {
      line = "<no line break> " + line;
      end = err.size();
    } else if (testing_support::HasTimePrefix(line)) {
      line.erase(0, 20);
    } else {
      line = "<no time prefix> " + line;
    }
    lines.push_back(line);
    from = end + 1;
  }
  return lines;
}

// The peer's side of the handshake, then the client's request read whole.
void GreetAndTakeRequest(PeerConn& c) {
  c.Read(12);
  c.Send(kHandshakeResponse);
  c.ReadRequest();
}

bool EndsWithQuit(const std::string& received) {
  return received.size() >= 8 && received.substr(received.size() - 8) == kQuit;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// ---- A connection cut cleanly at every byte offset of the server's stream

struct Frame {
  std::string header, body, text;  // text: what a text reply adds to the output
};

TEST(CutTest, EveryByteOffsetOfTheReplyStream) {
  const std::vector<Frame> frames = {
      {TextReply({"alpha\n"}).substr(0, 8), TextReply({"alpha\n"}).substr(8), "alpha\n"},
      {TextReply({"beta\n"}).substr(0, 8), TextReply({"beta\n"}).substr(8), "beta\n"},
      {kResult, "", ""},
  };
  std::string stream = kHandshakeResponse;
  for (const Frame& f : frames) stream += f.header + f.body;

  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(stream.size()) +
                 " bytes");
    // What the client must make of the first `cut` bytes followed by the end.
    std::string want_out;
    std::string want_line;
    std::string answer = stream.substr(0, std::min(cut, kHandshakeResponse.size()));
    answer.resize(kHandshakeResponse.size(), '\0');
    if (cut < kHandshakeResponse.size() && answer != kHandshakeResponse) {
      want_line = "ShakeHands: received wrong hand shake response: " + tolvane::base::Quote(answer);
    } else if (cut < kHandshakeResponse.size()) {
      // Compared as 12 bytes, zeros where nothing came: an answer that the end
      // cuts after its ninth byte is the right one, and the command's read
      // meets the end.
      want_line = "RunCommand: readHeader: EOF";
    } else {
      size_t at = kHandshakeResponse.size();
      for (const Frame& f : frames) {
        const size_t left = cut > at ? cut - at : 0;
        if (left < 8) {
          want_line = left == 0 ? "RunCommand: readHeader: EOF"
                                : "RunCommand: readHeader: read " + std::to_string(left) +
                                      " bytes, expected 8";
          break;
        }
        if (left - 8 < f.body.size()) {
          want_line = left == 8 ? "RunCommand: EOF"
                                : "RunCommand: read " + std::to_string(left - 8) +
                                      " bytes, expected " + std::to_string(f.body.size());
          break;
        }
        want_out += f.text;
        at += 8 + f.body.size();
      }
    }

    ScriptedPeer peer([&](PeerConn& c) {
      c.Read(12);
      c.Send(stream.substr(0, cut));
      c.HangUp();
    });
    ASSERT_FALSE(peer.address().empty());
    const Finished f = Tool({"-a", peer.address(), "echo", "x"});
    ASSERT_TRUE(f.exited) << "signal " << f.signal << (f.timed_out ? " (timed out)" : "");
    EXPECT_EQ(f.status, want_line.empty() ? 0 : 1);
    EXPECT_EQ(f.out, want_out);
    EXPECT_EQ(Lines(f.err),
              want_line.empty() ? std::vector<std::string>{} : std::vector<std::string>{want_line});
    EXPECT_TRUE(EndsWithQuit(peer.Received()))
        << "no quit request at the end of " << tolvane::base::HexSpaced(peer.Received());
  }
}

// ---- Resets

// Raises the stack limit that the child inherits, and with it the room for
// its arguments (a quarter of that limit), for the time of one test.
class ArgumentRoom {
 public:
  explicit ArgumentRoom(rlim_t stack) {
    ::getrlimit(RLIMIT_STACK, &old_);
    rlimit more = old_;
    if (more.rlim_cur != RLIM_INFINITY && more.rlim_cur < stack) {
      more.rlim_cur = more.rlim_max == RLIM_INFINITY ? stack : std::min(stack, more.rlim_max);
    }
    ::setrlimit(RLIMIT_STACK, &more);
  }
  ~ArgumentRoom() { ::setrlimit(RLIMIT_STACK, &old_); }
  ArgumentRoom(const ArgumentRoom&) = delete;
  ArgumentRoom& operator=(const ArgumentRoom&) = delete;

 private:
  rlimit old_{};
};

TEST(ResetTest, AtEachPhase) {
  struct Case {
    const char* name;
    std::function<void(PeerConn&)> script;
    std::vector<std::string> line_starts;  // the error line begins with one of these
    std::string out;
    bool large_request = false;
  };
  const Case cases[] = {
      {"before the handshake request is read",
       [](PeerConn& c) { c.Reset(); },
       {"ShakeHands: write tcp ", "ShakeHands: received wrong hand shake response: "},
       "",
       false},
      {"before the handshake answer",
       [](PeerConn& c) {
         c.Read(12);
         c.Reset();
       },
       {"ShakeHands: received wrong hand shake response: " +
        tolvane::base::Quote(std::string(12, '\0'))},
       "",
       false},
      {"after the handshake answer",
       [](PeerConn& c) {
         c.Read(12);
         c.Send(kHandshakeResponse);
         c.Reset();
       },
       {"RunCommand: write tcp ", "RunCommand: readHeader: read tcp "},
       "",
       false},
      {"while the request is written",
       [](PeerConn& c) {
         c.Read(12);
         c.Send(kHandshakeResponse);
         c.Read(4096);
         c.Reset();
       },
       {"RunCommand: write tcp "},
       "",
       true},
      {"between replies",
       [](PeerConn& c) {
         GreetAndTakeRequest(c);
         c.Send(TextReply({"alpha\n"}));
         c.Reset();
       },
       {"RunCommand: readHeader: read tcp "},
       "alpha\n",
       false},
      {"inside a body",
       [](PeerConn& c) {
         GreetAndTakeRequest(c);
         c.Send(TextReply({"alpha\n"}) + TextReply({"beta\n"}).substr(0, 11));
         c.Reset();
       },
       {"RunCommand: read tcp "},
       "alpha\n",
       false},
  };
  // 56 arguments of 96 KiB: a request of 5.25 MiB, more than the client's
  // socket buffer (at most 4 MiB by default) and the peer's small one hold
  // together, and less than the 6 MiB that the kernel allows for arguments
  // when the stack limit is at least 24 MiB.
  const std::vector<std::string> large(56, std::string(96 * 1024, 'x'));
  ArgumentRoom room(32 << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script, c.large_request ? 4096 : 0);
    ASSERT_FALSE(peer.address().empty());
    std::vector<std::string> args = {"-d", "-a", peer.address(), "echo"};
    if (c.large_request) args.insert(args.end(), large.begin(), large.end());
    const Finished f = Tool(args);
    ASSERT_TRUE(f.exited) << "signal " << f.signal << (f.timed_out ? " (timed out)" : "");
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.out, c.out);
    const std::vector<std::string> lines = Lines(f.err);
    ASSERT_GE(lines.size(), 2u) << f.err;
    // Debug lines, Close's last among them (so Close ran), then the one error line.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      EXPECT_TRUE(StartsWith(lines[i], "ShakeHands: sending handshake request: ") ||
                  StartsWith(lines[i], "ShakeHands: received handshake response: ") ||
                  StartsWith(lines[i], "readHeader: ") || lines[i] == kCloseLine)
          << lines[i];
    }
    EXPECT_EQ(lines[lines.size() - 2], kCloseLine);
    const std::string& last = lines.back();
    bool known = false;
    for (const std::string& start : c.line_starts) known = known || StartsWith(last, start);
    EXPECT_TRUE(known) << last;
    if (StartsWith(last, "RunCommand: ") && last.find("tcp") != std::string::npos) {
      // A reset is reported with the address and the system's reason.
      EXPECT_NE(last.find(peer.address() + ": "), std::string::npos) << last;
    }
  }
}

// ---- Peers that keep to the framing but not to good sense

TEST(HostilePeerTest, DribbledBytesStillMakeTheWholeOutput) {
  const std::string stream = TextReply({"alpha\n"}) + TextReply({"beta\n"}) + kResult;
  ScriptedPeer peer([&](PeerConn& c) {
    c.Read(12);
    c.SendByteByByte(kHandshakeResponse);
    c.ReadRequest();
    c.SendByteByByte(stream);
    c.Drain();
  });
  const Finished f = Tool({"-a", peer.address(), "echo", "x"});
  ASSERT_TRUE(f.exited);
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out, "alpha\nbeta\n");
  EXPECT_EQ(f.err, "");
}

TEST(HostilePeerTest, LyingAndFloodingReplies) {
  std::string empties;
  for (int i = 0; i < 100000; ++i) empties += Header(-3, 0);
  struct Case {
    const char* name;
    std::string replies;  // after the handshake answer and the request
    int status;
    std::string out;
    std::string line;  // "" for none
  } cases[] = {
      {"2 GiB announced, a few bytes sent",
       TextReply({"before\n"}) + Header(-3, 0x7fffffff) + "abcde", 1, "before\n",
       "RunCommand: read 5 bytes, expected 2147483647"},
      {"negative size", TextReply({"before\n"}) + Header(-3, -5), 1, "before\n",
       "RunCommand: invalid reply size -5"},
      {"negative size of a result", Header(-1, INT32_MIN), 1, "",
       "RunCommand: invalid reply size -2147483648"},
      {"a hundred thousand empty text replies", empties + TextReply({"end\n"}) + kResult, 0,
       "end\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](PeerConn& p) {
      GreetAndTakeRequest(p);
      p.Send(c.replies);
      p.HangUp();
    });
    const Finished f = Tool({"-a", peer.address(), "echo", "x"});
    ASSERT_TRUE(f.exited) << "signal " << f.signal << (f.timed_out ? " (timed out)" : "");
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.out, c.out);
    EXPECT_EQ(Lines(f.err),
              c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    EXPECT_TRUE(EndsWithQuit(peer.Received()));
    ::testing::Test::RecordProperty(std::string("max_rss_kib ") + c.name,
                                    std::to_string(f.max_rss_kib));
    if (c.replies.find(Header(-3, 0x7fffffff)) != std::string::npos && !Wrapped()) {
      // A memory bound, not a timing: what the header announces is never allocated.
      EXPECT_LT(f.max_rss_kib, 64 * 1024);
    }
  }
}

TEST(HostilePeerTest, GarbageInsteadOfTheHandshake) {
  std::string nine_zeros;  // as Quote writes them
  for (int i = 0; i < 9; ++i) nine_zeros += "\\x00";
  struct Case {
    const char* name;
    std::string answer;
    std::string line;
  } cases[] = {
      {"an HTTP server", "HTTP/1.1 400 Bad Request\r\n\r\n",
       "ShakeHands: received wrong hand shake response: \"HTTP/1.1 400\""},
      // The line stays open: the client must not wait for bytes that cannot help.
      {"three wrong bytes, then silence", "HTT",
       "ShakeHands: received wrong hand shake response: \"HTT" + nine_zeros + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](PeerConn& p) {
      p.Read(12);
      p.Send(c.answer);
      p.Drain();
    });
    const Finished f = Tool({"-a", peer.address(), "echo", "x"});
    ASSERT_TRUE(f.exited) << "signal " << f.signal << (f.timed_out ? " (timed out)" : "");
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(Lines(f.err), std::vector<std::string>{c.line});
    EXPECT_EQ(peer.Received(), std::string("DFHack?\n\x01\0\0\0", 12) + kQuit);
  }
}

// ---- Past the bound up to which the tool holds the text (16 MiB)

constexpr size_t kMiB = 1 << 20;

// The text of reply k: 1 MiB of 64-byte lines, its own letter for each reply.
std::string MiBOfText(size_t k) {
  std::string line(63, static_cast<char>('a' + k % 26));
  line += '\n';
  std::string text;
  text.reserve(kMiB);
  while (text.size() < kMiB) text += line;
  return text;
}

// Standard output and error in one: the text (the lines without a time
// prefix), and every other line with the bytes of text written before it.
struct Merged {
  std::string text;
  std::vector<std::pair<std::string, size_t>> lines;
};

Merged Split(const std::string& out) {
  Merged m;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    end = end == std::string::npos ? out.size() : end + 1;
    const std::string line = out.substr(at, end - at);
    at = end;
    if (testing_support::HasTimePrefix(line)) {
      m.lines.emplace_back(line.substr(20, line.size() - 21), m.text.size());
    } else {
      m.text += line;
    }
  }
  return m;
}

TEST(PastTheBoundTest, AFailureAfterTheBoundFollowsAllTheText) {
  std::string want;
  for (size_t k = 0; k < 20; ++k) want += MiBOfText(k);
  want += "tail\n";
  ScriptedPeer peer([&](PeerConn& c) {
    GreetAndTakeRequest(c);
    for (size_t k = 0; k < 20; ++k) c.Send(TextReply({MiBOfText(k)}));
    c.Send(TextReply({"tail\n"}) + Header(-2, 3));
    c.HangUp();
  });
  RunOptions merged;
  merged.merge_stderr = true;
  const Finished f = Tool({"-d", "-a", peer.address(), "echo", "x"}, merged);
  ASSERT_TRUE(f.exited) << "signal " << f.signal << (f.timed_out ? " (timed out)" : "");
  EXPECT_EQ(f.status, 1);
  const Merged m = Split(f.out);
  EXPECT_TRUE(m.text == want) << m.text.size() << " of " << want.size() << " bytes";
  // The text streamed past the bound: some of it came before the last replies were read.
  ASSERT_GE(m.lines.size(), 4u);
  EXPECT_GT(m.lines[m.lines.size() - 4].second, 16 * kMiB);
  // All of the text, then Close (the quit request), then the error line.
  const std::vector<std::pair<std::string, size_t>> last(m.lines.end() - 2, m.lines.end());
  EXPECT_EQ(last, (std::vector<std::pair<std::string, size_t>>{
                      {kCloseLine, want.size()}, {"target object not found", want.size()}}));
  EXPECT_TRUE(EndsWithQuit(peer.Received()));
}

TEST(PastTheBoundTest, AFailedWriteStopsTheRunAtOnce) {
  // Seventeen replies of 1 MiB: the last of them crosses the bound and is
  // written with the sixteen held. Then the peer says nothing more and waits
  // for the client to leave: a client that read on would never end.
  struct Case {
    const char* name;
    bool closed_pipe;  // else /dev/full
  } cases[] = {{"standard output full", false}, {"standard output a closed pipe", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](PeerConn& p) {
      GreetAndTakeRequest(p);
      for (size_t k = 0; k < 17; ++k) p.Send(TextReply({MiBOfText(k)}));
      p.Drain();
    });
    RunOptions options;
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    if (c.closed_pipe) {
      options.close_stdout_pipe = true;
    } else {
      options.stdout_fd = full;
    }
    const Finished f = Tool({"-d", "-a", peer.address(), "echo", "x"}, options);
    ::close(full);
    ASSERT_FALSE(f.timed_out);
    const std::vector<std::string> lines = Lines(f.err);
    ASSERT_EQ(lines.size(), 2 + 17 * 2 + 1 + (c.closed_pipe ? 0 : 1)) << f.err;
    if (c.closed_pipe) {
      EXPECT_TRUE(f.signaled);
      EXPECT_EQ(f.signal, SIGPIPE);
      EXPECT_EQ(lines.back(), kCloseLine);
    } else {
      EXPECT_TRUE(f.exited);
      EXPECT_EQ(f.status, 1);
      EXPECT_EQ(lines[lines.size() - 2], kCloseLine);
      EXPECT_EQ(lines.back(), "write stdout: no space left on device");
    }
    EXPECT_TRUE(EndsWithQuit(peer.Received()));
  }
}

// ---- Memory

TEST(MemoryTest, AReplyTooLargeForTheAddressSpaceEndsTheRunCleanly) {
#if TOLVANE_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#endif
  if (Wrapped()) GTEST_SKIP() << "memcheck's own memory counts against the limit";
  // One fragment of 1 GiB under an address space of 256 MiB: its body cannot
  // be had, whatever the tool does with text.
  const std::string filler(kMiB, 'z');
  ScriptedPeer peer([&](PeerConn& c) {
    GreetAndTakeRequest(c);
    c.Send(TextReply({"before\n"}) + TextReplyHead(1024 * kMiB));
    c.SendWhileSilent(filler, 1024);
    c.Drain();
  });
  RunOptions limited;
  limited.address_space = 256 * kMiB;
  const Finished f = Tool({"-a", peer.address(), "echo", "x"}, limited);
  ASSERT_TRUE(f.exited) << "signal " << f.signal << (f.timed_out ? " (timed out)" : "");
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "before\n");
  const std::vector<std::string> lines = Lines(f.err);
  ASSERT_EQ(lines.size(), 1u) << f.err;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("RunCommand: out of memory for [0-9]+ bytes")))
      << lines[0];
  EXPECT_TRUE(EndsWithQuit(peer.Received()));
}

}  // namespace
