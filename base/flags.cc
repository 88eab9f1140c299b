/*
 * Parses a command line against options registered beforehand through String and Bool. Both go
 * through define, which keeps options_ sorted by name, so that find can use a binary search and
 * Listing comes out in order. Parse looks up each option it meets, stages the value beside a
 * pointer into options_, and writes to the callers' variables only once the last argument has been
 * accepted. A failure comes back as text with exit status 2; nothing is printed here.
 */
#include "base/flags.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "base/quote.h"

namespace tolvane::base {

namespace {

ParseOutcome failure(std::string text) {
  ParseOutcome outcome;
  outcome.ok = false;
  outcome.stderr_text = std::move(text);
  outcome.exit_status = 2;
  return outcome;
}

// The order options_ is kept in, for lower_bound over it: by name, bytewise.
constexpr auto kByName = [](const auto& option, const std::string& name) {
  return option.name < name;
};

}  // namespace

Result<bool> ParseBool(const std::string& text) {
  static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (text == t) return {true, Error()};
  }
  for (const char* f : kFalse) {
    if (text == f) return {false, Error()};
  }
  return {false, Error::New("parse bool " + Quote(text) + ": invalid syntax")};
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

Error FlagSet::String(std::string name, std::string default_value, std::string help,
                      std::string* out) {
  if (out == nullptr) return Error::New("flag -" + name + ": no variable to hold it");
  Option option;
  option.name = std::move(name);
  option.help = std::move(help);
  option.recorded_default = default_value;
  option.text = out;
  Error err = define(std::move(option));
  // Stored only after define has accepted the option, so a refused one leaves the variable alone.
  if (!err) *out = std::move(default_value);
  return err;
}

Error FlagSet::Bool(std::string name, bool default_value, std::string help, bool* out) {
  if (out == nullptr) return Error::New("flag -" + name + ": no variable to hold it");
  Option option;
  option.name = std::move(name);
  option.help = std::move(help);
  option.recorded_default = default_value ? "true" : "false";
  option.boolean = out;
  Error err = define(std::move(option));
  if (!err) *out = default_value;
  return err;
}

Error FlagSet::define(Option option) {
  const std::string& name = option.name;
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    return Error::New("flag " + Quote(name) + ": bad flag name");
  }
  auto at = std::lower_bound(options_.begin(), options_.end(), name, kByName);
  if (at != options_.end() && at->name == name) {
    return Error::New("flag redefined: " + name);
  }
  // Moves option away, and name refers into it, so name must not be read past this point.
  options_.insert(at, std::move(option));
  return Error();
}

const FlagSet::Option* FlagSet::find(const std::string& name) const {
  auto at = std::lower_bound(options_.begin(), options_.end(), name, kByName);
  // lower_bound gives the first name not below the one sought, which may be a different one: with
  // only "debug" defined, "d" lands on "debug", hence the equality test. The pointer holds until
  // the next define.
  return at != options_.end() && at->name == name ? &*at : nullptr;
}

std::string FlagSet::Listing() const {
  std::string out;
  for (const Option& o : options_) {
    out += "  -";
    out += o.name;
    out += '=';
    // A text default is quoted, so an empty one still shows as "".
    out += o.text != nullptr ? Quote(o.recorded_default) : o.recorded_default;
    out += ": ";
    out += o.help;
    out += '\n';
  }
  return out;
}

std::string FlagSet::Usage() const { return "Usage of " + program_ + ":\n" + Listing(); }

ParseOutcome FlagSet::Parse(const std::vector<std::string>& args) {
  // Values are staged and stored only once the whole command line has parsed,
  // so a failed Parse leaves every variable as it was.
  std::vector<std::pair<const Option*, std::variant<std::string, bool>>> staged;
  auto fail = [this](const std::string& message) { return failure(message + "\n" + Usage()); };

  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "", "-" and non-options stay positional
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    // Stepped past the option here, so that i already stands at the next argument if a text option
    // has to take its value from there.
    ++i;

    bool has_value = false;
    std::string value;
    // A "=" in first place was refused above; the first later one splits.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      // "-a=x=y" gives the name "a" and the value "x=y". "-a=" gives an empty value that still
      // counts as given, so no further argument is taken. The value is copied out before the name
      // is cut short.
      has_value = true;
      value = name.substr(eq + 1);
      name.resize(eq);
    }

    const Option* option = find(name);
    if (option == nullptr) {
      // Reached only when no option named "help" is defined; the usage text then comes without a
      // message line, still with status 2.
      if (name == "help") return failure(Usage());
      return fail("flag provided but not defined: -" + name);
    }

    if (option->boolean != nullptr) {
      // A bare boolean means true and never takes the next argument: in "-d false", the word
      // "false" ends the options and becomes the first positional argument.
      bool b = true;
      if (has_value) {
        auto [parsed, err] = ParseBool(value);
        if (err) {
          return fail("invalid boolean value " + Quote(value) + " for -" + name + ": " +
                      std::string(err.text()));
        }
        b = parsed;
      }
      staged.emplace_back(option, b);
      continue;
    }

    if (!has_value) {
      if (i == args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];  // taken whatever it looks like, "-d" and "--" included
    }
    staged.emplace_back(option, std::move(value));
  }

  // Runs in command-line order, so "-a=1 -a=2" leaves "2".
  for (auto& [option, value] : staged) {
    if (option->boolean != nullptr) {
      *option->boolean = std::get<bool>(value);
    } else {
      *option->text = std::move(std::get<std::string>(value));
    }
  }
  ParseOutcome outcome;
  outcome.ok = true;
  // i stands at the first argument not used up: for "-d -- x" it is 2, and only "x" is positional.
  outcome.positional.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  outcome.exit_status = 0;
  return outcome;
}

}  // namespace tolvane::base
