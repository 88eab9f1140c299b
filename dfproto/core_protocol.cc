/*
 * Turns the two protocol enumerations to and from text and prints the messages as one line of
 * text. Each name-to-number table is inverted from the matching number-to-name table, and both
 * String and UnmarshalJSON for an enumeration read these shared tables, which are built on first
 * call and constant afterwards. JSON input is trimmed, then parsed either as a quoted name to look
 * up or as an integer, and the caller's value is written only on success. The messages' String
 * methods append fields that each end in a blank and cut the last blank once at the outermost
 * level. Getters return references, so absent fields and null messages answer with static empty
 * objects.
 */
#include "dfproto/core_protocol.h"

#include <cstdint>
#include <utility>

#include "base/quote.h"
#include "dfproto/enums.h"

namespace tolvane::dfproto {
namespace {

constexpr std::string_view kColorFullName = "dfproto.CoreTextFragment_Color";
constexpr std::string_view kErrorCodeFullName = "dfproto.CoreErrorNotification_ErrorCode";

// Value to name, the values counted from `lowest`.
template <size_t N>
std::map<int32_t, std::string> Table(const std::string_view (&names)[N], int32_t lowest) {
  std::map<int32_t, std::string> table;
  for (size_t i = 0; i < N; ++i) {
    // The number comes from the position alone, so the names must stand in ascending order without
    // gaps: with lowest -3, index 2 gets -1.
    table.emplace(lowest + static_cast<int32_t>(i), std::string(names[i]));
  }
  return table;
}

std::map<std::string, int32_t> Invert(const std::map<int32_t, std::string>& names) {
  std::map<std::string, int32_t> values;
  // emplace keeps the first entry for a key, and the source map runs in ascending order, so if two
  // numbers shared a name the lower one would win.
  for (const auto& [number, name] : names) values.emplace(name, number);
  return values;
}

std::string NameOrNumber(const std::map<int32_t, std::string>& names, int32_t value) {
  auto it = names.find(value);
  return it != names.end() ? it->second : std::to_string(value);
}

// A JSON integer: -?(0|[1-9][0-9]*). Its low 32 bits, as two's complement.
std::optional<int32_t> ParseJSONInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  // Also refuses a lone minus sign, which leaves nothing here, and leading zeros such as "007";
  // "0" and "-0" pass, both giving 0.
  if (s.empty() || (s.front() == '0' && s.size() > 1)) return std::nullopt;
  uint32_t low = 0;  // arithmetic modulo 2^32 keeps exactly the low 32 bits
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Wraps instead of failing on long input: "4294967297" is 2^32 + 1 and ends as 1.
    low = low * 10u + static_cast<uint32_t>(c - '0');
  }
  // Negating while still unsigned is defined for every value: "-2147483648" has low = 0x80000000,
  // which negates to itself and becomes the smallest int32, where negating a signed value would
  // overflow.
  if (negative) low = 0u - low;
  return static_cast<int32_t>(low);
}

// `s` without the JSON whitespace (blank, tab, line feed, carriage return)
// around it.
std::string_view TrimJSONSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The four hex digits of a \u escape at `at` in `s`, as a UTF-16 code unit.
std::optional<uint32_t> ParseHex4(std::string_view s, size_t at) {
  // The position is tested first because the unsigned subtraction would wrap if `at` lay past the
  // end.
  if (at > s.size() || s.size() - at < 4) return std::nullopt;
  uint32_t unit = 0;
  for (char c : s.substr(at, 4)) {
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    unit = unit << 4 | digit;
  }
  return unit;
}

// A code point (never a surrogate) in UTF-8.
void AppendUTF8(std::string* out, uint32_t cp) {
  auto byte = [&](uint32_t b) { out->push_back(static_cast<char>(b)); };
  if (cp < 0x80) {
    byte(cp);
  } else if (cp < 0x800) {
    // The lead byte carries the top bits and each following byte six more: U+00E9 gives 0xC0 | 3
    // and 0x80 | 0x29, that is C3 A9.
    byte(0xC0 | cp >> 6);
    byte(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    byte(0xE0 | cp >> 12);
    byte(0x80 | (cp >> 6 & 0x3F));
    byte(0x80 | (cp & 0x3F));
  } else {
    // Four bytes, for code points that came from a surrogate pair: U+1F600 gives F0 9F 98 80.
    byte(0xF0 | cp >> 18);
    byte(0x80 | (cp >> 12 & 0x3F));
    byte(0x80 | (cp >> 6 & 0x3F));
    byte(0x80 | (cp & 0x3F));
  }
}

// A JSON string that is the whole of `s`, double quotes included: its text
// with the escapes undone (a \u escape above the BMP as a surrogate pair,
// decoded to UTF-8). Nothing for anything else: no closing quote, something
// after it, an unknown or cut-off escape, a lone surrogate, a control
// character not escaped.
std::optional<std::string> ParseJSONString(std::string_view s) {
  if (s.empty() || s.front() != '"') return std::nullopt;
  std::string text;
  size_t i = 1;
  for (;;) {
    // Running out of input before the closing quote ends here, also for a text that is a single
    // quote character.
    if (i >= s.size()) return std::nullopt;
    const char c = s[i++];
    if (c == '"') break;
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative and
    // refuse all non-ASCII text. Such bytes are copied as they come, with no check that they form
    // valid UTF-8.
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      text.push_back(c);
      continue;
    }
    if (i >= s.size()) return std::nullopt;
    switch (const char e = s[i++]) {
      case '"':
      case '\\':
      case '/':
        text.push_back(e);
        break;
      case 'b':
        text.push_back('\b');
        break;
      case 'f':
        text.push_back('\f');
        break;
      case 'n':
        text.push_back('\n');
        break;
      case 'r':
        text.push_back('\r');
        break;
      case 't':
        text.push_back('\t');
        break;
      case 'u': {
        const std::optional<uint32_t> unit = ParseHex4(s, i);
        // A low half that comes first has no high half before it, so it is refused at once.
        if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return std::nullopt;
        i += 4;
        uint32_t cp = *unit;
        if (cp >= 0xD800 && cp <= 0xDBFF) {  // the high half: its low half must follow
          // ParseHex4 has just proved that four digits were there, so i is at most s.size() and
          // substr cannot throw; at the end of the text it gives an empty view, which fails the
          // comparison.
          if (s.substr(i, 2) != "\\u") return std::nullopt;
          const std::optional<uint32_t> low = ParseHex4(s, i + 2);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          i += 6;
          // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          // The 6 added to i covers the second backslash, the u and its four digits.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        AppendUTF8(&text, cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  // The loop is left only at the closing quote, so anything remaining, as in "a"b, makes the whole
  // text invalid.
  if (i != s.size()) return std::nullopt;
  return text;
}

Error UnmarshalEnumJSON(std::string_view data, std::string_view full_name,
                        const std::map<std::string, int32_t>& values, int32_t* out) {
  const std::string_view json = TrimJSONSpace(data);
  // A leading quote settles the branch: a quoted number is looked up as a name and never read as
  // an integer. An unquoted integer is taken without a look at the table, so values that have no
  // name are accepted.
  if (!json.empty() && json.front() == '"') {
    if (std::optional<std::string> name = ParseJSONString(json)) {
      auto it = values.find(*name);
      if (it != values.end()) {
        *out = it->second;
        return {};
      }
    }
  } else if (std::optional<int32_t> number = ParseJSONInteger(json)) {
    *out = *number;
    return {};
  }
  std::string text = "proto: cannot unmarshal ";
  // Quotes the input as it was given, surrounding whitespace included, not the trimmed view.
  text.append(base::Quote(data)).append(" into ").append(full_name);
  return Error::New(std::move(text));
}

template <typename E>
Error UnmarshalJSONInto(std::string_view data, std::string_view full_name,
                        const std::map<std::string, int32_t>& values, E* value) {
  // Parsing goes through a local int32_t, as the shared function knows nothing of E; *value is
  // assigned only when no error came back.
  int32_t number = static_cast<int32_t>(*value);
  Error err = UnmarshalEnumJSON(data, full_name, values, &number);
  if (!err) *value = static_cast<E>(number);
  return err;
}

// Field writers of the one-line text form. Each field is followed by one
// blank; the outermost message drops the final one.
void AppendText(std::string* out, std::string_view name, std::string_view bytes) {
  out->append(name).append(":").append(base::Quote(bytes)).append(" ");
}

void AppendFragmentFields(std::string* out, const CoreTextFragment& f) {
  // Presence decides, not content: a Text that is set but empty is still printed, while an absent
  // one leaves no trace.
  if (f.Text) AppendText(out, "text", *f.Text);
  if (f.Color) out->append("color:").append(String(*f.Color)).append(" ");
}

std::string DropFinalBlank(std::string s) {
  // A message with no fields set gives an empty string, on which pop_back would be undefined.
  if (!s.empty()) s.pop_back();
  return s;
}

const std::string& EmptyText() {
  // The getters return references, so the empty value must outlive the call; a temporary would
  // leave them dangling.
  static const std::string empty;
  return empty;
}

}  // namespace

const std::map<int32_t, std::string>& CoreTextFragment_Color_name() {
  static const std::map<int32_t, std::string> table = Table(kColorNames, COLOR_BLACK);
  return table;
}

const std::map<std::string, int32_t>& CoreTextFragment_Color_value() {
  // Calling the name function, rather than reading its table directly, makes sure that table is
  // complete first, whichever of the two is asked for first.
  static const std::map<std::string, int32_t> table = Invert(CoreTextFragment_Color_name());
  return table;
}

const std::map<int32_t, std::string>& CoreErrorNotification_ErrorCode_name() {
  static const std::map<int32_t, std::string> table = Table(kResultCodeNames, CR_LINK_FAILURE);
  return table;
}

const std::map<std::string, int32_t>& CoreErrorNotification_ErrorCode_value() {
  static const std::map<std::string, int32_t> table =
      Invert(CoreErrorNotification_ErrorCode_name());
  return table;
}

std::string String(CoreTextFragment_Color value) {
  // The enumeration converts implicitly to the int32_t key.
  return NameOrNumber(CoreTextFragment_Color_name(), value);
}

std::string String(CoreErrorNotification_ErrorCode value) {
  return NameOrNumber(CoreErrorNotification_ErrorCode_name(), value);
}

std::optional<CoreTextFragment_Color> Enum(CoreTextFragment_Color value) { return value; }

std::optional<CoreErrorNotification_ErrorCode> Enum(CoreErrorNotification_ErrorCode value) {
  return value;
}

Error UnmarshalJSON(std::string_view data, CoreTextFragment_Color* value) {
  return UnmarshalJSONInto(data, kColorFullName, CoreTextFragment_Color_value(), value);
}

Error UnmarshalJSON(std::string_view data, CoreErrorNotification_ErrorCode* value) {
  return UnmarshalJSONInto(data, kErrorCodeFullName, CoreErrorNotification_ErrorCode_value(),
                           value);
}

void CoreTextFragment::Reset() { *this = CoreTextFragment(); }

std::string CoreTextFragment::String() const {
  std::string out;
  AppendFragmentFields(&out, *this);
  return DropFinalBlank(std::move(out));
}

const std::string& CoreTextFragment::GetText() const { return Text ? *Text : EmptyText(); }

CoreTextFragment_Color CoreTextFragment::GetColor() const { return Color.value_or(COLOR_BLACK); }

void CoreTextNotification::Reset() { *this = CoreTextNotification(); }

std::string CoreTextNotification::String() const {
  std::string out;
  for (const CoreTextFragment& f : Fragments) {
    out.append("fragments:<");
    AppendFragmentFields(&out, f);
    // The fragment's own final blank stays inside the brackets, since only the outermost message
    // drops one: a single fragment with the text hi prints as fragments:<text:"hi" >.
    out.append("> ");
  }
  return DropFinalBlank(std::move(out));
}

const std::vector<CoreTextFragment>& CoreTextNotification::GetFragments() const {
  return Fragments;
}

void CoreRunCommandRequest::Reset() { *this = CoreRunCommandRequest(); }

std::string CoreRunCommandRequest::String() const {
  std::string out;
  if (Command) AppendText(&out, "command", *Command);
  // One "arguments" entry for each element, in order, empty strings included, so the number of
  // arguments can be read from the text.
  for (const std::string& arg : Arguments) AppendText(&out, "arguments", arg);
  return DropFinalBlank(std::move(out));
}

const std::string& CoreRunCommandRequest::GetCommand() const {
  return Command ? *Command : EmptyText();
}

const std::vector<std::string>& CoreRunCommandRequest::GetArguments() const { return Arguments; }

const std::string& GetText(const CoreTextFragment* m) { return m ? m->GetText() : EmptyText(); }

CoreTextFragment_Color GetColor(const CoreTextFragment* m) {
  return m ? m->GetColor() : COLOR_BLACK;
}

const std::vector<CoreTextFragment>& GetFragments(const CoreTextNotification* m) {
  // Returned by reference for a null message, hence static; callers share this one object.
  static const std::vector<CoreTextFragment> empty;
  return m ? m->Fragments : empty;
}

const std::string& GetCommand(const CoreRunCommandRequest* m) {
  return m ? m->GetCommand() : EmptyText();
}

const std::vector<std::string>& GetArguments(const CoreRunCommandRequest* m) {
  static const std::vector<std::string> empty;
  return m ? m->Arguments : empty;
}

}  // namespace tolvane::dfproto
