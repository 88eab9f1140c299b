// Fuzzes the option parser, tolvane::base::FlagSet, with the tool's three options over
// argument vectors cut from the input at zero bytes: the first piece is the
// program's name, the others its arguments. A model of the tool's option
// rules, written apart from the parser, predicts every outcome: success with
// the positional arguments and the values set, or status 2 with the exact
// text for standard error, and then no variable touched.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "base/quote.h"
#include "fuzz/check.h"

namespace {

// Bounds the arguments, not the pieces: the cutting loop stops at 65 pieces, the program's name
// and 64 arguments, and ignores the input after them.
constexpr size_t kMaxArgs = 64;
const std::string kDefaultAddress = "127.0.0.1:5000";
// Compared byte for byte with the parser's usage text, so it must follow the names, defaults and
// help strings given to FlagSet below.
const std::string kListing =
    "  -a=\"127.0.0.1:5000\": dfhack rpc server address\n"
    "  -d=false: print debug messages\n"
    "  -h=false: help\n";

// The defaults are also what a failed parse must leave in the variables, so one final comparison
// serves both success and failure.
struct Outcome {
  bool ok = true;
  std::vector<std::string> positional;
  std::string stderr_text;
  std::string address = kDefaultAddress;
  bool debug = false;
  bool help = false;
};

// Whether `v` is one of the accepted spellings of a boolean; sets *out if so.
bool BoolSpelling(const std::string& v, bool* out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) {
      *out = true;
      return true;
    }
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

// Walks the arguments once, left to right. A repeated option overwrites its earlier value, and the
// first error ends the walk.
Outcome Model(const std::string& program, const std::vector<std::string>& args) {
  Outcome m;
  const std::string usage = "Usage of " + program + ":\n" + kListing;
  auto fail = [&](const std::string& message) {
    // Starts from a fresh Outcome, so options already accepted are forgotten: "-d -x" fails with
    // debug still false.
    Outcome f;
    f.ok = false;
    f.stderr_text = message.empty() ? usage : message + "\n" + usage;
    return f;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    // An empty argument, a lone "-" or a word without a dash ends the options and stays as the
    // first positional, whereas "--" above is skipped.
    if (arg.size() < 2 || arg[0] != '-') break;
    // One or two leading dashes mean the same; a third stays in the body, so "---d" is bad syntax.
    const std::string body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + arg);
    // Only the first "=" splits: "-a=b=c" sets the address to "b=c", and "-a=" sets it to the
    // empty string.
    const size_t eq = body.find('=');
    const std::string name = body.substr(0, eq);
    const bool has_value = eq != std::string::npos;
    const std::string value = has_value ? body.substr(eq + 1) : "";
    if (name == "a") {
      if (has_value) {
        m.address = value;
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like: "-a -d" makes the address "-d" and
        // leaves debug false.
        m.address = args[++i];
      } else {
        return fail("flag needs an argument: -a");
      }
    } else if (name == "d" || name == "h") {
      // A boolean never takes the next argument: "-d false" sets debug to true and leaves "false"
      // as the first positional. With "=", the value must be a listed spelling, so "-d=" fails.
      bool b = true;
      if (has_value && !BoolSpelling(value, &b)) {
        return fail("invalid boolean value " + tolvane::base::Quote(value) + " for -" + name +
                    ": parse bool " + tolvane::base::Quote(value) + ": invalid syntax");
      }
      (name == "d" ? m.debug : m.help) = b;
    } else if (name == "help") {
      // An undefined "help" gives the usage text without a message line, yet still counts as a
      // failure with status 2; "-h" is an ordinary boolean.
      return fail("");
    } else {
      return fail("flag provided but not defined: -" + name);
    }
  }
  m.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return m;
}

std::string Show(const std::vector<std::string>& v) {
  std::string s = "[";
  for (const std::string& a : v) s += tolvane::base::Quote(a) + " ";
  return s + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces;
  for (size_t from = 0; pieces.size() <= kMaxArgs;) {
    const size_t nul = input.find('\0', from);
    // With no further zero byte, npos as the count takes the rest of the input. Empty pieces are
    // kept: "p", a zero byte, "-d" and a final zero byte give "p", "-d" and "", and empty input
    // gives an empty program name.
    pieces.emplace_back(input.substr(from, nul == std::string_view::npos ? nul : nul - from));
    if (nul == std::string_view::npos) break;
    from = nul + 1;
  }
  const std::string program = pieces.front();
  const std::vector<std::string> args(pieces.begin() + 1, pieces.end());

  // Begins empty rather than at the default, so the last check also shows that defining the option
  // stored the default.
  std::string address;
  bool debug = false;
  bool help = false;
  tolvane::base::FlagSet flags(program);
  FUZZ_CHECK(!flags.String("a", kDefaultAddress, "dfhack rpc server address", &address) &&
                 !flags.Bool("d", false, "print debug messages", &debug) &&
                 !flags.Bool("h", false, "help", &help),
             "defining the options failed");
  const tolvane::base::ParseOutcome got = flags.Parse(args);
  const Outcome want = Model(program, args);

  // A lambda, so that the text is built only when a check fails.
  const auto context = [&] {
    return "program " + tolvane::base::Quote(program) + " args " + Show(args);
  };
  FUZZ_CHECK(got.ok == want.ok, context() + "\nstderr: " + got.stderr_text);
  if (want.ok) {
    FUZZ_CHECK(got.exit_status == 0 && got.stderr_text.empty(), context());
    FUZZ_CHECK(
        got.positional == want.positional,
        context() + "\npositional " + Show(got.positional) + "\nwanted " + Show(want.positional));
  } else {
    FUZZ_CHECK(got.exit_status == 2, context());
    FUZZ_CHECK(got.stderr_text == want.stderr_text,
               context() + "\nstderr " + tolvane::base::Quote(got.stderr_text) + "\nwanted " +
                   tolvane::base::Quote(want.stderr_text));
    FUZZ_CHECK(got.positional.empty(), context());
  }
  // Runs for both outcomes: after a failure, want holds the defaults, so an option stored before
  // the error was found would show here.
  FUZZ_CHECK(address == want.address && debug == want.debug && help == want.help,
             context() + "\nvalues " + tolvane::base::Quote(address) + " " + std::to_string(debug) +
                 " " + std::to_string(help));
  return 0;
}
