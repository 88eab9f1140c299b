/*
 * Turns a decoded request into replies: Dispatch finds the name in the table from Commands and
 * hands the arguments and the writer to that row's function. The functions here end their answer
 * with a result or failure frame, after any text frames, and give up at the first write error.
 * Badly formed arguments are answered with a usage text and kWrongUsage, which leaves the
 * connection usable. CommandList is made from the same table, and BigText computes a slice from
 * its offset alone, so big keeps no state between replies.
 */
#include "tools/standin/commands.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/quote.h"
#include "tools/standin/stream.h"

namespace standin {

namespace {

// Succeeds only if the number fills s whole. from_chars skips no blanks, takes no plus sign and
// reports a value outside Int, so "12x", " 12" and, for uint64_t, "-1" all fail. *out may already
// be changed after "12x"; use it only when this returns true.
template <typename Int>
bool parseInt(const std::string& s, Int* out) {
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, *out);
  return ec == std::errc() && ptr == end && !s.empty();
}

std::string join(const Args& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

tolvane::Error wrongUsage(std::string_view synopsis, ReplyWriter& out) {
  if (tolvane::Error err = out.Text("usage: " + std::string(synopsis) + "\n")) return err;
  return out.Fail(kWrongUsage);
}

// Sends a text frame even for empty text: print without arguments still gives one reply with an
// empty fragment, where silent gives none.
tolvane::Error textThenResult(std::string_view text, ReplyWriter& out) {
  if (tolvane::Error err = out.Text(text)) return err;
  return out.Result();
}

tolvane::Error runEcho(const Args& args, ReplyWriter& out) {
  return textThenResult(join(args) + "\n", out);
}

tolvane::Error runPrint(const Args& args, ReplyWriter& out) {
  return textThenResult(join(args), out);
}

tolvane::Error runArgs(const Args& args, ReplyWriter& out) {
  std::string text =
      std::to_string(args.size()) + (args.size() == 1 ? " argument\n" : " arguments\n");
  for (const std::string& a : args) text += tolvane::base::Quote(a) + "\n";
  return textThenResult(text, out);
}

tolvane::Error runFail(const Args& args, ReplyWriter& out) {
  int32_t code = 0;
  if (args.size() != 1 || !parseInt(args[0], &code)) return wrongUsage("fail CODE", out);
  if (tolvane::Error err = out.Text("failing with " + std::to_string(code) + "\n")) return err;
  return out.Fail(code);
}

tolvane::Error runBig(const Args& args, ReplyWriter& out) {
  uint64_t total = 0;
  uint64_t chunk = 65536;
  // args.empty() is tested first because args[0] is read next. A zero chunk is refused because the
  // loop below would never advance.
  if (args.empty() || args.size() > 2 || !parseInt(args[0], &total) ||
      (args.size() == 2 && (!parseInt(args[1], &chunk) || chunk == 0 || chunk > kMaxChunk))) {
    return wrongUsage("big BYTES [CHUNK]", out);
  }
  // With the default chunk, 150000 bytes go out as 65536, 65536 and 18928; a total of 0 sends only
  // the result reply.
  for (uint64_t at = 0; at < total; at += chunk) {
    const auto n = static_cast<size_t>(std::min(chunk, total - at));
    if (tolvane::Error err = out.Text(BigText(at, n))) return err;
  }
  return out.Result();
}

tolvane::Error runColor(const Args&, ReplyWriter& out) {
  const std::vector<Fragment> fragments = {
      {"red", 4}, {" green", 2}, {" blue", 1}, {" uncoloured", std::nullopt}, {"\n", 15},
  };
  if (tolvane::Error err = out.Text(fragments)) return err;
  return out.Result();
}

tolvane::Error runSilent(const Args&, ReplyWriter& out) { return out.Result(); }

tolvane::Error runHelp(const Args&, ReplyWriter& out) { return textThenResult(CommandList(), out); }

}  // namespace

const std::vector<Command>& Commands() {
  // Built and sorted once, on the first call, so the rows below may stand in any order.
  static const std::vector<Command> commands = [] {
    std::vector<Command> c = {
        {"args", "args [ARG...]", "prints the number of arguments, then each quoted", runArgs},
        {"big", "big BYTES [CHUNK]",
         "prints BYTES bytes of numbered 64-byte lines, CHUNK bytes (default 65536) per reply",
         runBig},
        {"color", "color", "prints coloured fragments in one reply", runColor},
        {"echo", "echo [ARG...]", "prints the arguments joined by blanks and a line feed", runEcho},
        {"fail", "fail CODE", "prints \"failing with CODE\" and fails with that result code",
         runFail},
        {"help", "help", "prints this list", runHelp},
        {"print", "print [ARG...]", "prints the arguments joined by blanks, no line feed",
         runPrint},
        {"silent", "silent", "prints nothing and succeeds", runSilent},
        {"stream", "stream BYTES [CHUNK]",
         "as big, but the replies are built once and sent in one write loop", RunStream},
    };
    std::sort(c.begin(), c.end(),
              [](const Command& a, const Command& b) { return a.name < b.name; });
    return c;
  }();
  return commands;
}

tolvane::Error Dispatch(const RunCommandRequest& request, ReplyWriter& out) {
  for (const Command& c : Commands()) {
    if (c.name == request.command) return c.run(request.arguments, out);
  }
  return out.Fail(kNotImplemented);
}

std::string CommandList() {
  std::string text = "commands:\n";
  for (const Command& c : Commands()) {
    std::string line = "  " + std::string(c.synopsis);
    // Pads to 22 columns but keeps at least one blank before the help: the line for stream is
    // already 22 long and grows to 23.
    line.resize(std::max(line.size() + 1, size_t{22}), ' ');
    text += line + std::string(c.help) + "\n";
  }
  text += "any other command fails with code -1 and prints nothing\n";
  return text;
}

// Makes whole lines from the one holding offset, then trims both ends. For offset 100 and n 50,
// line is 1 and skip is 36; two lines (128 bytes) cover the 86 needed, and dropping 36 and cutting
// to 50 leaves the slice.
std::string BigText(uint64_t offset, size_t n) {
  std::string out;
  out.reserve(n + kBigLine);
  uint64_t line = offset / kBigLine;
  const size_t skip = static_cast<size_t>(offset % kBigLine);
  char number[32];
  while (out.size() < n + skip) {
    // 12 digits, a blank, the 50 bytes of kBigLineTail and a line feed make kBigLine; the division
    // above relies on that sum.
    std::snprintf(number, sizeof number, "%012llu ", static_cast<unsigned long long>(line++));
    out.append(number).append(kBigLineTail).push_back('\n');
  }
  out.erase(0, skip);
  out.resize(n);
  return out;
}

}  // namespace standin
