// Command-line option parsing: named text and boolean options with one or two
// leading dashes, "-name=value", "--" and the first non-option ending the options.
// Parse never prints and never ends the process; it returns the outcome (the
// positional arguments, or the exact text for standard error and the status 2),
// so only main decides what happens, and the parser can be driven in-process.
//
//   base::FlagSet flags(argv[0]);
//   std::string address;
//   bool debug = false;
//   flags.String("a", "127.0.0.1:5000", "dfhack rpc server address", &address);
//   flags.Bool("d", false, "print debug messages", &debug);
//   base::ParseOutcome parsed = flags.Parse({argv + 1, argv + argc});
//   if (!parsed.ok) { write(2, parsed.stderr_text); return parsed.exit_status; }
//
// A FlagSet holds the pointers it is given; the variables must outlive Parse.
// Not safe for concurrent use.
#ifndef TOLVANE_BASE_FLAGS_H_
#define TOLVANE_BASE_FLAGS_H_

#include <string>
#include <vector>

#include "tolvane/error.h"

namespace tolvane::base {

struct ParseOutcome {
  bool ok = false;
  // The arguments after the options, in order; filled only when ok.
  std::vector<std::string> positional;
  // When !ok: everything to write on standard error, byte for byte (the
  // failure's message line, if any, then the generic usage text).
  std::string stderr_text;
  // 0 when ok, 2 when not.
  int exit_status = 0;
};

class FlagSet {
 public:
  // `program` names the program in the generic usage text, exactly as given
  // (normally argv[0] as invoked).
  explicit FlagSet(std::string program);

  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define an option and store its default in *out at once. The default is
  // recorded as text for the listing ("false"/"true" for a boolean), which
  // never shows a value given on the command line. Refused, with the set left
  // unchanged, for a null `out`, an empty name, a name that begins with "-" or
  // holds "=", or a name already defined.
  Error String(std::string name, std::string default_value, std::string help, std::string* out);
  Error Bool(std::string name, bool default_value, std::string help, bool* out);

  // Parses `args` (the arguments after the program's name). On success every
  // option given is stored, the last occurrence winning, and the remaining
  // arguments come back as positional. On failure nothing is stored.
  ParseOutcome Parse(const std::vector<std::string>& args);

  // One line per option in ascending byte order of names:
  // "  -%s=%q: %s\n" for a text option, "  -%s=%s: %s\n" for a boolean.
  std::string Listing() const;

  // "Usage of PROGRAM:\n" followed by Listing(): what a failed Parse prints.
  std::string Usage() const;

 private:
  struct Option {
    std::string name;
    std::string help;
    std::string recorded_default;
    std::string* text = nullptr;  // exactly one of text and boolean is set
    bool* boolean = nullptr;
  };

  Error define(Option option);
  const Option* find(const std::string& name) const;

  std::string program_;
  std::vector<Option> options_;  // kept sorted by name
};

// The values a boolean option accepts: "1", "t", "T", "TRUE", "true", "True"
// and "0", "f", "F", "FALSE", "false", "False". Anything else, the empty text
// included, is an error naming the conversion and quoting the value.
Result<bool> ParseBool(const std::string& text);

}  // namespace tolvane::base

#endif  // TOLVANE_BASE_FLAGS_H_
