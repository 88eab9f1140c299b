/*
 * Checks the protobuf encoding and decoding of the core messages, byte for byte and, where they
 * fail, by the exact error text. Decode cases pass raw bodies through ExpectDecodes, which calls
 * Unmarshal and turns the outcome into one string, either the error or the line from the Describe
 * overload for that type. Encode cases compare bytes: the view encoders are held against fields
 * built by hand and against their size functions, and the struct encoders partly against the view
 * encoders. The tests share constants and helpers but no mutable state, so their order does not
 * matter.
 */
#include "dfproto/core_methods.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "tests/support/bytes.h"
#include "tests/support/frames.h"

namespace tolvane::dfproto {
namespace {

using testing_support::Field;

// Bytes from numbers, so that hex escapes never swallow the text after them.
std::string B(std::initializer_list<int> bytes) { return testing_support::Bytes(bytes); }

// A negative int32 is sign-extended to 64 bits before it becomes a varint. Nine bytes of 0xff
// carry 63 one bits and the final 0x01 carries the 64th, hence ten bytes.
const std::string kMinusOne = B({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01});
// Four bytes of 0x80 give 28 zero bits. The payload of 0xf8 is 0x78, which leaves bits 28 to 30
// clear and sets bits 31 to 34; the rest extends the sign up to bit 63.
const std::string kInt32Min = B({0x80, 0x80, 0x80, 0x80, 0xf8, 0xff, 0xff, 0xff, 0xff, 0x01});

// One line per decoded message: its members in order, "-" for an absent one.
std::string Str(const std::optional<std::string>& s) { return s ? base::Quote(*s) : "-"; }
// A bare "-" cannot be mistaken for a number, since std::to_string puts digits after any minus
// sign.
std::string Int(const std::optional<int32_t>& v) { return v ? std::to_string(*v) : "-"; }
// An empty list gives "[]". A list has no "absent" form, because a repeated field with no entries
// looks the same on the wire as one never set.
std::string List(const std::vector<std::string>& values) {
  std::string out = "[";
  // `out` starts as "[", so a size above 1 means that a value was already added. This holds after
  // an empty string too, whose quotes still take two characters.
  for (const std::string& v : values) out += (out.size() > 1 ? " " : "") + base::Quote(v);
  return out + "]";
}

// The Describe overloads stand above ExpectDecodes because ordinary name lookup inside a template
// finds only what is declared before it. Add the overload for a new message type here, with every
// member in it: a member left out would go unchecked in the decode tests.
std::string Describe(const CoreBindRequest& m) {
  return Str(m.Method) + " " + Str(m.InputMsg) + " " + Str(m.OutputMsg) + " " + Str(m.Plugin);
}
std::string Describe(const CoreBindReply& m) { return Int(m.AssignedId); }
std::string Describe(const EmptyMessage&) { return "{}"; }
std::string Describe(const IntMessage& m) { return Int(m.Value); }
std::string Describe(const StringMessage& m) { return Str(m.Value); }
std::string Describe(const StringListMessage& m) { return List(m.Value); }
std::string Describe(const CoreRunLuaRequest& m) {
  return Str(m.Module) + " " + Str(m.Function) + " " + List(m.Arguments);
}

// ---- Decoding

struct DecodeCase {
  const char* name;
  // A std::string, so that a body may hold zero bytes; its length, not a terminator, marks the
  // end.
  std::string body;
  std::string want;  // the message described, or the error's text
};

// Each case decoded into a new message, and into one that holds the decode
// of `full` first: Unmarshal empties it, so both end alike.
template <typename M>
void ExpectDecodes(const std::string& full, const std::vector<DecodeCase>& cases) {
  // M appears in no parameter, so the caller has to name the message type explicitly.
  for (const DecodeCase& c : cases) {
    M fresh;
    const Error err = Unmarshal(c.body, &fresh);
    // After a failure only the error text is held against `want`; what was decoded before the
    // error is compared further down, between the two messages.
    EXPECT_EQ(err ? err.text() : Describe(fresh), c.want) << c.name;
    M used;
    // `full` must itself decode without error. If it does not, ASSERT_FALSE returns from this
    // helper at once and the remaining cases are not run.
    ASSERT_FALSE(Unmarshal(full, &used)) << c.name;
    EXPECT_EQ(Unmarshal(c.body, &used).text(), err.text()) << c.name;
    // This runs for failing bodies as well, so Unmarshal must drop the old contents even when it
    // reports an error, and must leave the same partly decoded members in both messages.
    EXPECT_EQ(Describe(used), Describe(fresh)) << c.name;
  }
}

// A tag is the field number times 8 plus the wire type, so 0x0a is field 1 with wire type 2 and
// 0x22 is field 4 with the same type. Required fields are checked only once the whole body has
// been read: `m` followed by a lone 0x22 reports the unexpected EOF, not the missing InputMsg. The
// first missing field in field order is the one named.
TEST(CoreMethodsDecodeTest, BindRequest) {
  const std::string m = Field(0x0a, "m"), i = Field(0x12, "i"), o = Field(0x1a, "o");
  const std::string full = m + i + o + Field(0x22, "p");
  ExpectDecodes<CoreBindRequest>(
      full,
      {
          {"all four", full, R"("m" "i" "o" "p")"},
          {"no plugin", m + i + o, R"("m" "i" "o" -)"},
          {"empty plugin is present", m + i + o + B({0x22, 0x00}), R"("m" "i" "o" "")"},
          {"any order, bytes as they are", Field(0x1a, B({0xff, 0x00})) + i + m,
           R"("m" "i" "\xff\x00" -)"},
          {"last value wins", m + i + o + Field(0x0a, "M") + Field(0x22, "p") + Field(0x22, "P"),
           R"("M" "i" "o" "P")"},
          {"unknown fields dropped",
           B({0x28, 0x05}) + m + Field(0x32, "x") + i + B({0x3b, 0x08, 0x01, 0x3c}) + o +
               B({0x45, 1, 2, 3, 4}),
           R"("m" "i" "o" -)"},
          {"no method", i + o, R"(proto: required field "Method" not set)"},
          {"neither input nor output: the first is named", m,
           R"(proto: required field "InputMsg" not set)"},
          {"no output", m + i, R"(proto: required field "OutputMsg" not set)"},
          {"method as a group is no method", B({0x0b, 0x0c}) + i + o,
           R"(proto: required field "Method" not set)"},
          {"cut short", m + i + B({0x1a, 0x05}) + "ab", "unexpected EOF"},
          {"cut short wins over a missing field", m + B({0x22}), "unexpected EOF"},
          {"plugin as a varint", full + B({0x20, 0x01}),
           "proto: bad wiretype for field dfproto.CoreBindRequest.Plugin: got wiretype 0, want 2"},
          {"end group", full + B({0x0c}),
           "proto: dfproto.CoreBindRequest: wiretype end group for non-group"},
          {"field 0", B({0x00}), "proto: dfproto.CoreBindRequest: illegal tag 0 (wire type 0)"},
      });
}

// Unlike the other required-looking values, a missing id is no decode error here, although Marshal
// refuses a reply without one. In the low 32 bits case, 0x85 gives 5 and the fifth byte, 0x10,
// sets bit 32, so the varint is 2^32 + 5 and is cut to 5. A group under the id's own field number
// is skipped, while wire types 2 and 5 there are errors.
TEST(CoreMethodsDecodeTest, BindReply) {
  ExpectDecodes<CoreBindReply>(
      B({0x08, 0x07}),
      {
          {"an id", B({0x08, 0x2a}), "42"},
          {"no id is no error", "", "-"},
          {"only unknown fields", B({0x10, 0x01}) + Field(0x1a, "x"), "-"},
          {"-1 in ten bytes", B({0x08}) + kMinusOne, "-1"},
          {"int32 minimum", B({0x08}) + kInt32Min, "-2147483648"},
          {"the low 32 bits", B({0x08, 0x85, 0x80, 0x80, 0x80, 0x10}), "5"},
          {"last value wins", B({0x08, 0x01, 0x10, 0x00, 0x08, 0x02}), "2"},
          {"id as a group is skipped", B({0x0b, 0x08, 0x01, 0x0c}), "-"},
          {"cut short", B({0x08, 0x80}), "unexpected EOF"},
          {"eleven bytes", B({0x08}) + std::string(10, '\x80') + B({0x01}),
           "proto: integer overflow"},
          {"id as bytes", B({0x0a, 0x00}),
           "proto: bad wiretype for field dfproto.CoreBindReply.AssignedId: got wiretype 2, want "
           "0"},
          {"id as fixed32", B({0x0d, 1, 0, 0, 0}),
           "proto: bad wiretype for field dfproto.CoreBindReply.AssignedId: got wiretype 5, want "
           "0"},
      });
}

// With no fields of its own, this message exercises the skipping of unknown fields alone. The long
// body holds a varint, a fixed64, a byte string, a group and a fixed32. `full` is empty since
// there is nothing that could be left over.
TEST(CoreMethodsDecodeTest, EmptyMessage) {
  ExpectDecodes<EmptyMessage>(
      "",
      {
          {"nothing", "", "{}"},
          {"every wire type, skipped",
           B({0x08, 0x01, 0x11, 1, 2, 3, 4, 5, 6, 7, 8}) + Field(0x1a, "abc") +
               B({0x23, 0x08, 0x01, 0x24, 0x2d, 1, 2, 3, 4}),
           "{}"},
          {"cut short", Field(0x0a, "abc").substr(0, 3), "unexpected EOF"},
          {"group never closed", B({0x0b}), "unexpected EOF"},
          {"end group", B({0x0c}), "proto: dfproto.EmptyMessage: wiretype end group for non-group"},
          {"wire type 6", B({0x0e}),
           "proto: can't skip unknown wire type 6 for dfproto.EmptyMessage"},
      });
}

// Zero is a present value and differs from no value, which is an error. For -7 the low seven bits
// are 0x79, sent as 0xf9 with the continuation bit; the other nine bytes are those of -1.
TEST(CoreMethodsDecodeTest, IntMessage) {
  ExpectDecodes<IntMessage>(
      B({0x08, 0x07}),
      {
          {"a value", B({0x08, 0x2a}), "42"},
          {"zero", B({0x08, 0x00}), "0"},
          {"-7 in ten bytes", B({0x08, 0xf9}) + kMinusOne.substr(1), "-7"},
          {"last value wins", B({0x08, 0x01, 0x08, 0x03}), "3"},
          {"unknown fields dropped", B({0x10, 0x01, 0x08, 0x01, 0x1d, 1, 2, 3, 4}), "1"},
          {"no value", B({0x10, 0x01}), R"(proto: required field "Value" not set)"},
          {"cut short", B({0x08}), "unexpected EOF"},
          {"value as bytes", B({0x0a, 0x00}),
           "proto: bad wiretype for field dfproto.IntMessage.Value: got "
           "wiretype 2, want 0"},
      });
}

// Strings are not checked as UTF-8: 0xc3 followed by 0x28 is no valid sequence and still comes
// through. The wanted texts are raw literals, so \x00 in them is the four characters that Quote
// writes, not a zero byte. A longer value followed by a shorter one shows that the last replaces
// the first entirely.
TEST(CoreMethodsDecodeTest, StringMessage) {
  ExpectDecodes<StringMessage>(
      Field(0x0a, "full"),
      {
          {"a value", Field(0x0a, "abc"), R"("abc")"},
          {"empty is present", B({0x0a, 0x00}), R"("")"},
          {"bytes as they are", Field(0x0a, B({0x00, 0xc3, 0x28})), R"("\x00\xc3(")"},
          {"last value wins", Field(0x0a, "a longer one") + Field(0x0a, "b"), R"("b")"},
          {"unknown fields dropped", B({0x10, 0x01}) + Field(0x0a, "a") + Field(0x12, "x"),
           R"("a")"},
          {"no value", "", R"(proto: required field "Value" not set)"},
          {"cut short", B({0x0a, 0x03}) + "ab", "unexpected EOF"},
          {"value as a varint", B({0x08, 0x00}),
           "proto: bad wiretype for field dfproto.StringMessage.Value: got wiretype 0, want 2"},
      });
}

// Repeated values append, so here the emptying done by Unmarshal matters most: without it, "old"
// and "values" from `full` would stand in front of each case's own values.
TEST(CoreMethodsDecodeTest, StringListMessage) {
  ExpectDecodes<StringListMessage>(
      Field(0x0a, "old") + Field(0x0a, "values"),
      {
          {"none", "", "[]"},
          {"in order, empty ones kept", Field(0x0a, "a") + B({0x0a, 0x00}) + Field(0x0a, "c"),
           R"(["a" "" "c"])"},
          {"unknown fields between", Field(0x0a, "a") + B({0x10, 0x01}) + Field(0x0a, "b"),
           R"(["a" "b"])"},
          {"cut short", Field(0x0a, "a") + B({0x0a, 0x02}) + "b", "unexpected EOF"},
          {"value as a varint", B({0x08, 0x00}),
           "proto: bad wiretype for field dfproto.StringListMessage.Value: got wiretype 0, want "
           "2"},
      });
}

// The two rules for a repeated tag meet here: Module keeps its last value, while Arguments
// collects each one. Arguments may also lie between the other fields, and their order among
// themselves is kept.
TEST(CoreMethodsDecodeTest, RunLuaRequest) {
  const std::string mod = Field(0x0a, "mod"), fn = Field(0x12, "fn");
  ExpectDecodes<CoreRunLuaRequest>(
      mod + fn + Field(0x1a, "old"),
      {
          {"no arguments", mod + fn, R"("mod" "fn" [])"},
          {"arguments in order, empty ones kept",
           mod + Field(0x1a, "1") + fn + B({0x1a, 0x00}) + Field(0x1a, "3"),
           R"("mod" "fn" ["1" "" "3"])"},
          {"last module wins", mod + fn + Field(0x0a, "other"), R"("other" "fn" [])"},
          {"unknown fields dropped", B({0x20, 0x01}) + mod + fn + Field(0x2a, "x"),
           R"("mod" "fn" [])"},
          {"no module", fn, R"(proto: required field "Module" not set)"},
          {"no function", mod + Field(0x1a, "a"), R"(proto: required field "Function" not set)"},
          {"cut short in an argument", mod + fn + B({0x1a, 0x04}) + "abc", "unexpected EOF"},
          {"argument as a varint", mod + fn + B({0x18, 0x00}),
           "proto: bad wiretype for field dfproto.CoreRunLuaRequest.Arguments: got wiretype 0, "
           "want 2"},
      });
}

// An empty body may come as a view with no data at all (an output without a
// body): it decodes as any empty body does, a missing required field
// included.
TEST(CoreMethodsDecodeTest, AnEmptyViewWithoutData) {
  // A default string_view has a null data pointer, whereas the "" bodies of the cases above become
  // strings with a real one.
  const std::string_view none;
  CoreBindRequest bind;
  CoreBindReply reply;
  EmptyMessage empty;
  IntMessage number;
  StringMessage text;
  StringListMessage list;
  CoreRunLuaRequest lua;
  EXPECT_EQ(Unmarshal(none, &bind).text(), R"(proto: required field "Method" not set)");
  EXPECT_FALSE(Unmarshal(none, &reply));
  EXPECT_FALSE(Unmarshal(none, &empty));
  EXPECT_EQ(Unmarshal(none, &number).text(), R"(proto: required field "Value" not set)");
  EXPECT_EQ(Unmarshal(none, &text).text(), R"(proto: required field "Value" not set)");
  EXPECT_FALSE(Unmarshal(none, &list));
  EXPECT_EQ(Unmarshal(none, &lua).text(), R"(proto: required field "Module" not set)");
}

// ---- Encoding

TEST(CoreMethodsEncodeTest, ViewEncoders) {
  struct Case {
    const char* name;
    Result<std::string> got;
    // Result of the separate size function, which must agree exactly with the length of the
    // encoded bytes.
    size_t size;
    std::string want;
  };
  // Lengths from 128 up need a two-byte varint: 200 is 72 + 128, written as 0xc8 0x01. The message
  // then takes 209 bytes, 203 for this field and 3 each for "I" and "O", so a size that assumed
  // one-byte lengths would be one short.
  const std::string long_method(200, 'x');
  // An empty plugin name means no plugin and its field is left out, but the other names and the
  // Lua arguments are written even when empty, as a tag and a zero length.
  const Case cases[] = {
      {"bind to the core: no plugin field",
       MarshalBindRequest("RunLua", kCoreRunLuaRequestName, kStringListMessageName, ""),
       BindRequestSize("RunLua", kCoreRunLuaRequestName, kStringListMessageName, ""),
       Field(0x0a, "RunLua") + Field(0x12, "dfproto.CoreRunLuaRequest") +
           Field(0x1a, "dfproto.StringListMessage")},
      {"bind to a plugin", MarshalBindRequest("M", "I", "O", "plug"),
       BindRequestSize("M", "I", "O", "plug"),
       Field(0x0a, "M") + Field(0x12, "I") + Field(0x1a, "O") + Field(0x22, "plug")},
      {"empty names are written", MarshalBindRequest("", "", "", ""),
       BindRequestSize("", "", "", ""), B({0x0a, 0x00, 0x12, 0x00, 0x1a, 0x00})},
      {"two-byte length", MarshalBindRequest(long_method, "I", "O", ""),
       BindRequestSize(long_method, "I", "O", ""),
       B({0x0a, 0xc8, 0x01}) + long_method + Field(0x12, "I") + Field(0x1a, "O")},
      {"run lua", MarshalRunLuaRequest("mod", "fn", {"a", "", B({0xff})}),
       RunLuaRequestSize("mod", "fn", {"a", "", B({0xff})}),
       Field(0x0a, "mod") + Field(0x12, "fn") + Field(0x1a, "a") +
           B({0x1a, 0x00, 0x1a, 0x01, 0xff})},
      {"run lua without arguments", MarshalRunLuaRequest("", "f", {}),
       RunLuaRequestSize("", "f", {}), B({0x0a, 0x00}) + Field(0x12, "f")},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.got.err) << c.name << ": " << c.got.err.text();
    // Compared as hex so that a mismatch in zero or high bytes can be read in the failure message.
    EXPECT_EQ(base::HexSpaced(c.got.value), base::HexSpaced(c.want)) << c.name;
    EXPECT_EQ(c.size, c.want.size()) << c.name;
  }
}

TEST(CoreMethodsEncodeTest, StructEncoders) {
  // Named rather than built in place because its Arguments also go to MarshalRunLuaRequest for the
  // wanted bytes.
  CoreRunLuaRequest lua{"mod", "fn", {"a", ""}};
  struct Case {
    const char* name;
    Result<std::string> got;
    std::string want;
  };
  // A struct can tell an absent plugin from an empty one, which the view encoder cannot, so the
  // present empty plugin adds 0x22 0x00 to the view encoder's output. For the reply, 300 is 2 *
  // 128 + 44, giving 0xac 0x02. The largest int32 has 31 one bits and fits in five bytes, while
  // negative values take ten.
  const Case cases[] = {
      {"bind without plugin", Marshal(CoreBindRequest{"M", "I", "O", std::nullopt}),
       MarshalBindRequest("M", "I", "O", "").value},
      {"bind with a plugin", Marshal(CoreBindRequest{"M", "I", "O", "p"}),
       MarshalBindRequest("M", "I", "O", "p").value},
      {"a present empty plugin is written", Marshal(CoreBindRequest{"M", "I", "O", ""}),
       MarshalBindRequest("M", "I", "O", "").value + B({0x22, 0x00})},
      {"reply", Marshal(CoreBindReply{300}), B({0x08, 0xac, 0x02})},
      {"empty message", Marshal(EmptyMessage{}), ""},
      {"int zero", Marshal(IntMessage{0}), B({0x08, 0x00})},
      {"int -1 in ten bytes", Marshal(IntMessage{-1}), B({0x08}) + kMinusOne},
      {"int32 minimum", Marshal(IntMessage{INT32_MIN}), B({0x08}) + kInt32Min},
      {"int32 maximum", Marshal(IntMessage{INT32_MAX}), B({0x08, 0xff, 0xff, 0xff, 0xff, 0x07})},
      {"string, empty", Marshal(StringMessage{""}), B({0x0a, 0x00})},
      {"string", Marshal(StringMessage{B({0x00, 0xff})}), B({0x0a, 0x02, 0x00, 0xff})},
      {"no strings", Marshal(StringListMessage{}), ""},
      {"strings", Marshal(StringListMessage{{"a", "", "c"}}),
       Field(0x0a, "a") + B({0x0a, 0x00}) + Field(0x0a, "c")},
      {"run lua", Marshal(lua), MarshalRunLuaRequest("mod", "fn", lua.Arguments).value},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.got.err) << c.name << ": " << c.got.err.text();
    EXPECT_EQ(base::HexSpaced(c.got.value), base::HexSpaced(c.want)) << c.name;
  }
}

TEST(CoreMethodsEncodeTest, RequiredFieldMissing) {
  struct Case {
    Result<std::string> got;
    const char* want;
  };
  // Where two required fields are absent, the first in field order is named, just as in decoding.
  // The optional plugin makes no difference, whether set or not.
  const Case cases[] = {
      {Marshal(CoreBindRequest{std::nullopt, "I", "O", "p"}), "Method"},
      {Marshal(CoreBindRequest{"M", std::nullopt, std::nullopt, std::nullopt}), "InputMsg"},
      {Marshal(CoreBindRequest{"M", "I", std::nullopt, "p"}), "OutputMsg"},
      {Marshal(CoreBindReply{}), "AssignedId"},
      {Marshal(IntMessage{}), "Value"},
      {Marshal(StringMessage{}), "Value"},
      {Marshal(CoreRunLuaRequest{std::nullopt, std::nullopt, {"a"}}), "Module"},
      {Marshal(CoreRunLuaRequest{"m", std::nullopt, {}}), "Function"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.err.text(), std::string("proto: required field \"") + c.want + "\" not set");
    // An error comes with no partial output, even when earlier fields such as "M" and "I" were
    // present.
    EXPECT_EQ(c.got.value, "") << c.want;
  }
}

}  // namespace
}  // namespace tolvane::dfproto
