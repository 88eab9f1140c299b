// The DFHack core protocol messages that the client puts on the wire or takes
// off it, and the name tables of their two enumerations (the enumerations
// themselves are public, tolvane::Color and tolvane::ResultCode, here under
// their protocol names: dfproto/enums.h).
// Internal to the library, for its codec, the tool and the tests. Messages
// are plain values owned by whoever made them, not locked (one writer at a
// time, like any std:: value); the tables are built on first use, read-only
// afterwards, safe to read from several threads, and live until the process
// ends. Nothing here fails except UnmarshalJSON, which says so by its error.
// Putting messages on the wire and taking them off is the connection's work,
// not part of this interface.
#ifndef TOLVANE_DFPROTO_CORE_PROTOCOL_H_
#define TOLVANE_DFPROTO_CORE_PROTOCOL_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dfproto/enums.h"
#include "tolvane/error.h"

namespace tolvane::dfproto {

// The name tables. Each is built on its first call, so a table of another
// layer that is built from these (also at static-initialisation time) always
// finds them complete.
const std::map<int32_t, std::string>& CoreTextFragment_Color_name();
const std::map<std::string, int32_t>& CoreTextFragment_Color_value();
const std::map<int32_t, std::string>& CoreErrorNotification_ErrorCode_name();
const std::map<std::string, int32_t>& CoreErrorNotification_ErrorCode_value();

// A new string: the value's name, or its number in decimal when the table has
// none ("16", "-1").
std::string String(CoreTextFragment_Color value);
std::string String(CoreErrorNotification_ErrorCode value);

// A new holder with a copy of the value. The optional members are
// std::optional, so the holder is one too: it is assigned straight into a
// member (frag.Color = Enum(COLOR_RED)) and needs no heap allocation.
std::optional<CoreTextFragment_Color> Enum(CoreTextFragment_Color value);
std::optional<CoreErrorNotification_ErrorCode> Enum(CoreErrorNotification_ErrorCode value);

// Sets *value from a JSON text: a JSON string holding a name of the table
// (looked up once its escapes are undone, \uXXXX and surrogate pairs to
// UTF-8), or an integer (optional minus sign, digits without a leading zero,
// no fraction or exponent) cut to its low 32 bits, and returns no error.
// JSON whitespace (blank, tab, line feed, carriage return) may surround
// either. Anything else is an error naming the input, and *value is left as
// it was.
Error UnmarshalJSON(std::string_view data, CoreTextFragment_Color* value);
Error UnmarshalJSON(std::string_view data, CoreErrorNotification_ErrorCode* value);

// Every message has Reset() (all members absent or empty, the unrecognised
// bytes dropped), String() (one line of the text format: present fields by
// wire name in field order, texts between double quotes with backslash
// escapes for quotes, backslashes and unprintable bytes, enumeration values
// by name, an embedded message between angle brackets; unrecognised bytes
// are not shown) and ProtoMessage(), which marks it as a message.
//
// XXX_unrecognized receives the raw bytes of fields that decoding did not
// recognise, each key re-encoded minimally, in order of arrival; encoding
// writes it after the known fields.

struct CoreTextFragment {
  std::optional<std::string> Text;              // required, field 1
  std::optional<CoreTextFragment_Color> Color;  // optional, field 2
  std::string XXX_unrecognized;

  void Reset();
  std::string String() const;
  void ProtoMessage() const {}

  const std::string& GetText() const;       // empty when absent
  CoreTextFragment_Color GetColor() const;  // COLOR_BLACK when absent
};

struct CoreTextNotification {
  std::vector<CoreTextFragment> Fragments;  // repeated, field 1
  std::string XXX_unrecognized;

  void Reset();
  std::string String() const;
  void ProtoMessage() const {}

  const std::vector<CoreTextFragment>& GetFragments() const;
};

struct CoreRunCommandRequest {
  std::optional<std::string> Command;  // required, field 1
  std::vector<std::string> Arguments;  // repeated, field 2
  std::string XXX_unrecognized;

  void Reset();
  std::string String() const;
  void ProtoMessage() const {}

  const std::string& GetCommand() const;  // empty when absent
  const std::vector<std::string>& GetArguments() const;
};

// The getters for "no message at all": a null pointer answers as an absent
// field does. A member call through a null pointer would be undefined, so
// these are free functions that test the pointer first. Every getter, member
// or free, returns a reference into the message, valid while the message
// lives unchanged, or to a shared empty value that lives for ever.
const std::string& GetText(const CoreTextFragment* m);
CoreTextFragment_Color GetColor(const CoreTextFragment* m);
const std::vector<CoreTextFragment>& GetFragments(const CoreTextNotification* m);
const std::string& GetCommand(const CoreRunCommandRequest* m);
const std::vector<std::string>& GetArguments(const CoreRunCommandRequest* m);

}  // namespace tolvane::dfproto

#endif  // TOLVANE_DFPROTO_CORE_PROTOCOL_H_
