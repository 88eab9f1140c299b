/*
 * Checks the encoding of command requests and the decoding of requests and text notifications
 * against bytes, sizes and error texts written out by hand. Small helpers build the bodies, and
 * Describe flattens a decoded notification into one line, so that a whole message is compared as a
 * string. The two tables of notification bodies, failing and accepted, send each body through both
 * Unmarshal, which fills a message, and ForEachText, which feeds a sink, and so hold the two
 * decoders to the same outcome. The other tests cover reused messages, very deep groups, large
 * round trips and a view without data. The tests share no mutable state.
 */
#include "dfproto/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "dfproto/text_walk.h"
#include "tests/support/bytes.h"
#include "tests/support/frames.h"
#include "tests/support/recording_sink.h"

namespace tolvane::dfproto {
namespace {

using testing_support::Field;

// Bytes from numbers, so that hex escapes never swallow the text after them.
std::string B(std::initializer_list<int> bytes) { return testing_support::Bytes(bytes); }

// Joins n copies of s, which may itself hold zero bytes; n of 0 gives an empty string. It mostly
// builds runs of 0x80 or 0xff, the varint bytes that say another byte follows.
std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The key 0x0a is 1 * 8 + 2: field 1, length-delimited. The text inside a fragment has the same
// key, so a body that starts 0x0a, length, 0x0a is a fragment holding a text.
std::string Fragment(const std::string& body) { return Field(0x0a, body); }

// One canonical line per decoded notification: each fragment's present
// members and unrecognised bytes, then the notification's own.
std::string Describe(const CoreTextNotification& m) {
  std::string out;
  for (const CoreTextFragment& f : m.Fragments) {
    out += "{";
    // Tests presence, not content: an empty text that was sent prints as text:"", while a missing
    // one prints nothing.
    if (f.Text) out += "text:" + tolvane::base::Quote(*f.Text) + " ";
    if (f.Color) out += "color:" + std::to_string(*f.Color) + " ";
    if (!f.XXX_unrecognized.empty())
      out += "unknown:" + tolvane::base::Quote(f.XXX_unrecognized) + " ";
    out += "}";
  }
  // The space in front, outside the braces, tells the notification's own leftover bytes from those
  // of its last fragment. The expected strings depend on it.
  if (!m.XXX_unrecognized.empty()) out += " unknown:" + tolvane::base::Quote(m.XXX_unrecognized);
  return out;
}

// ---- Encoding

TEST(MarshalTest, Examples) {
  // 200 is the low seven bits 0x48 plus 1 * 128, so its length varint is 0xc8 0x01; a length below
  // 128 would take one byte.
  const std::string long_command(200, 'c');
  struct Case {
    const char* name;
    CoreRunCommandRequest request;
    std::string want;
  };
  const Case cases[] = {
      {"command only", {"ls", {}, ""}, B({0x0a, 0x02}) + "ls"},
      {"empty command is present", {"", {}, ""}, B({0x0a, 0x00})},
      {"four-byte command, arguments of 1 and 0 bytes",
       {"lua!", {"x", ""}, ""},
       B({0x0a, 0x04}) + "lua!" + B({0x12, 0x01}) + "x" + B({0x12, 0x00})},
      {"empty arguments keep their places",
       {"c", {"", "a", ""}, ""},
       B({0x0a, 0x01}) + "c" + B({0x12, 0x00, 0x12, 0x01}) + "a" + B({0x12, 0x00})},
      {"long command gets a two-byte length",
       {long_command, {}, ""},
       B({0x0a, 0xc8, 0x01}) + long_command},
      {"bytes pass unchanged",
       {std::string("\0\xff", 2), {std::string("\x80\n", 2)}, ""},
       B({0x0a, 0x02, 0x00, 0xff, 0x12, 0x02, 0x80, 0x0a})},
      {"unrecognised bytes go last",
       {"c", {"a"}, B({0x18, 0x05})},
       B({0x0a, 0x01}) + "c" + B({0x12, 0x01}) + "a" + B({0x18, 0x05})},
  };
  for (const Case& c : cases) {
    auto [got, err] = Marshal(c.request);
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    // Compares spaced hex, so that a mismatch prints readable bytes even where the body holds
    // zeros or control characters.
    EXPECT_EQ(tolvane::base::HexSpaced(got), tolvane::base::HexSpaced(c.want)) << c.name;
  }
}

// RequestSize gives the size that MarshalRequest and Marshal then encode,
// for lengths whose varints take one to four bytes.
TEST(MarshalTest, RequestSizeIsTheEncodedSize) {
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> arguments;
    size_t want;
  };
  // Each field costs a one-byte key, its length varint and its bytes. For the long case that is
  // 129 + 131 + 16386 + 16388 + 2097157 = 2130191, with 127 and 16383 the largest lengths of one
  // and two bytes, and 128, 16384 and 2^21 the smallest of two, three and four.
  const Case cases[] = {
      {"empty command", "", {}, 2},
      {"command only", "ls", {}, 4},
      {"empty arguments", "c", {"", "", ""}, 9},
      {"lengths of one to four bytes",
       std::string(127, 'a'),
       {std::string(128, 'b'), std::string(16383, 'c'), std::string(16384, 'd'),
        std::string(1 << 21, 'e')},
       2130191},
      {"many arguments", "lua", std::vector<std::string>(1000, "x"), 3005},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RequestSize(c.command, c.arguments), c.want) << c.name;
    auto [plain, plain_err] = MarshalRequest(c.command, c.arguments);
    ASSERT_FALSE(plain_err) << c.name << ": " << plain_err.text();
    EXPECT_EQ(plain.size(), c.want) << c.name;
    // With no unrecognised bytes, the encoder that takes the struct must come to the same size as
    // the one that takes plain arguments.
    auto [full, full_err] = Marshal({c.command, c.arguments, ""});
    ASSERT_FALSE(full_err) << c.name << ": " << full_err.text();
    EXPECT_EQ(full.size(), c.want) << c.name;
  }
}

TEST(MarshalTest, MissingCommandFails) {
  // Command is left unset here, which is not the same as empty: the table above encodes an empty
  // command as 0x0a 0x00 without an error.
  CoreRunCommandRequest request;
  request.Arguments = {"a"};
  auto [got, err] = Marshal(request);
  EXPECT_EQ(err.text(), "proto: required field \"Command\" not set");
  EXPECT_EQ(got, "");
}

// ---- Decoding

TEST(UnmarshalTest, Failures) {
  // A varint has at most ten bytes. Ten that all ask for another are therefore an overflow even
  // when the body ends right there, while nine followed by the end are a cut-off.
  const std::string ten_continuations = Repeat(B({0x80}), 10);
  struct Case {
    const char* name;
    std::string body;
    const char* want;
  };
  // A key is the field number times 8 plus the wire type: 0x1b is 3 * 8 + 3 and opens a group of
  // field 3, and 0x1c closes it. Lengths are reported as signed 64-bit numbers, so 2^64-1 appears
  // as -1 and 2^63 as the lowest negative value, whereas 2^62 stays positive and simply runs past
  // the end.
  const Case cases[] = {
      // Running past the end of the bytes being decoded.
      {"key varint cut off", B({0x80}), "unexpected EOF"},
      {"body cut off inside a fragment", B({0x0a, 0x07, 0x0a, 0x03}) + "ab", "unexpected EOF"},
      {"length varint cut off", B({0x0a, 0x85}), "unexpected EOF"},
      {"text longer than its fragment, though the body goes on",
       Fragment(B({0x0a, 0x05}) + "ab") + Fragment(B({0x0a, 0x01}) + "z"), "unexpected EOF"},
      {"colour varint cut off at the fragment's end", Fragment(B({0x0a, 0x00, 0x10, 0x80})) + "zz",
       "unexpected EOF"},
      {"fixed64 cut off", Fragment(B({0x0a, 0x00, 0x19}) + "1234567"), "unexpected EOF"},
      {"fixed32 cut off", Fragment(B({0x0a, 0x00, 0x1d}) + "123"), "unexpected EOF"},
      {"group never closed", B({0x1b, 0x08, 0x01}), "unexpected EOF"},
      {"group closed only after its fragment's end", Fragment(B({0x0a, 0x00, 0x1b})) + B({0x1c}),
       "unexpected EOF"},
      {"length of 2^62 runs past the end",
       B({0x0a, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40}), "unexpected EOF"},
      {"nine continuation bytes, then the end", Repeat(B({0x80}), 9), "unexpected EOF"},

      // Varints and lengths.
      {"key of eleven bytes", ten_continuations + B({0x01}), "proto: integer overflow"},
      {"ten continuation bytes at the very end", ten_continuations, "proto: integer overflow"},
      {"colour of eleven bytes", Fragment(B({0x0a, 0x00, 0x10}) + ten_continuations + B({0x00})),
       "proto: integer overflow"},
      {"length of 2^64-1", B({0x0a}) + Repeat(B({0xff}), 9) + B({0x01}),
       "proto: bad byte length -1"},
      {"text length of 2^63", Fragment(B({0x0a}) + Repeat(B({0x80}), 9) + B({0x01})),
       "proto: bad byte length -9223372036854775808"},

      // Keys.
      {"end group in the notification", B({0x0c}),
       "proto: dfproto.CoreTextNotification: wiretype end group for non-group"},
      {"end group in a fragment", Fragment(B({0x0a, 0x00, 0x14})),
       "proto: dfproto.CoreTextFragment: wiretype end group for non-group"},
      {"end group of field 0 is an end group first", B({0x04}),
       "proto: dfproto.CoreTextNotification: wiretype end group for non-group"},
      {"field 0, wire type 2", B({0x02, 0x00}),
       "proto: dfproto.CoreTextNotification: illegal tag 0 (wire type 2)"},
      {"zero byte in a fragment", Fragment(B({0x0a, 0x00, 0x00})),
       "proto: dfproto.CoreTextFragment: illegal tag 0 (wire type 0)"},
      {"field 0 inside a skipped group", B({0x1b, 0x05, 0x1c}),
       "proto: dfproto.CoreTextNotification: illegal tag 0 (wire type 5)"},
      {"text as a varint", Fragment(B({0x08, 0x01})),
       "proto: bad wiretype for field dfproto.CoreTextFragment.Text: got wiretype 0, want 2"},
      {"colour as bytes", Fragment(B({0x0a, 0x00, 0x12, 0x00})),
       "proto: bad wiretype for field dfproto.CoreTextFragment.Color: got wiretype 2, want 0"},
      {"fragments as fixed32", B({0x0d}) + "1234",
       "proto: bad wiretype for field dfproto.CoreTextNotification.Fragments: got wiretype 5, want "
       "2"},
      {"wire type 6 in the notification", B({0x1e}),
       "proto: can't skip unknown wire type 6 for dfproto.CoreTextNotification"},
      {"wire type 7 in a fragment", Fragment(B({0x0a, 0x00, 0x1f})),
       "proto: can't skip unknown wire type 7 for dfproto.CoreTextFragment"},
      {"wire type 6 inside a group", B({0x1b, 0x26, 0x1c}),
       "proto: can't skip unknown wire type 6 for dfproto.CoreTextNotification"},

      // Required fields: reported after the last byte, and only if nothing else failed.
      {"fragment with only a colour", Fragment(B({0x10, 0x01})),
       "proto: required field \"Fragments.{Unknown}\" not set"},
      {"fragment without text, then a good one", Fragment("") + Fragment(B({0x0a, 0x01}) + "a"),
       "proto: required field \"Fragments.{Unknown}\" not set"},
      {"text that came as a group is not a text", Fragment(B({0x0b, 0x0c})),
       "proto: required field \"Fragments.{Unknown}\" not set"},
      {"a later failure wins over a missing text", Fragment("") + B({0x0c}),
       "proto: dfproto.CoreTextNotification: wiretype end group for non-group"},
      {"a later cut-off wins over a missing text", Fragment("") + B({0x0a, 0x05}),
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    CoreTextNotification m;
    EXPECT_EQ(Unmarshal(c.body, &m).text(), c.want) << c.name;
    // ForEachText fails alike and hands out nothing, not even the texts before the failure.
    testing_support::RecordingSink sink;
    // Starts as true so that the check below proves that ForEachText clears the flag itself, on a
    // failure too.
    bool stopped = true;
    EXPECT_EQ(ForEachText(c.body, sink, &stopped).text(), c.want) << c.name;
    EXPECT_FALSE(stopped) << c.name;
    EXPECT_TRUE(sink.got.empty()) << c.name;
  }
}

TEST(UnmarshalTest, Accepted) {
  // Group 3 holds a varint (0x20), a fixed64 (0x29), a nested group 8 (0x43 to 0x44) and a fixed32
  // (0x3d). Inside group 8, the field with key 0x32 carries the single byte 0x0c, which would read
  // as an end-group key if its payload were not skipped by length.
  const std::string group_body = B({0x1b, 0x20, 0x07, 0x29}) + "12345678" +
                                 B({0x43, 0x32, 0x01, 0x0c, 0x44, 0x3d}) + "1234" + B({0x1c});
  struct Case {
    const char* name;
    std::string body;
    const char* want;
  };
  // Colours are cut to 32 bits: 0x85 0x80 0x80 0x80 0x10 is 2^32 + 5 and gives 5. Unrecognised
  // fields are kept with their key written anew, so the three-byte key 0x98 0x80 0x00 comes back
  // as the single byte 0x18.
  const Case cases[] = {
      {"empty body", "", ""},
      {"text and colour", B({0x0a, 0x07, 0x0a, 0x03}) + "abc" + B({0x10, 0x0c}),
       R"({text:"abc" color:12 })"},
      {"no colour", Fragment(B({0x0a, 0x01}) + "a"), R"({text:"a" })"},
      {"empty text is present", Fragment(B({0x0a, 0x00})), R"({text:"" })"},
      {"fragments in order", Fragment(B({0x0a, 0x01}) + "a") + Fragment(B({0x0a, 0x01}) + "b"),
       R"({text:"a" }{text:"b" })"},
      {"colour outside the table", Fragment(B({0x0a, 0x00, 0x10, 0x10})), R"({text:"" color:16 })"},
      {"colour -1 in ten bytes", Fragment(B({0x0a, 0x00, 0x10}) + Repeat(B({0xff}), 9) + B({0x01})),
       R"({text:"" color:-1 })"},
      {"colour keeps the low 32 bits",
       Fragment(B({0x0a, 0x00, 0x10, 0x85, 0x80, 0x80, 0x80, 0x10})), R"({text:"" color:5 })"},
      {"second text and colour replace the first",
       Fragment(B({0x0a, 0x01}) + "a" + B({0x10, 0x01, 0x0a, 0x01}) + "b" + B({0x10, 0x02})),
       R"({text:"b" color:2 })"},
      {"bytes of text are not interpreted", Fragment(B({0x0a, 0x03, 0x00, 0xff, 0x0a})),
       R"({text:"\x00\xff\n" })"},
      {"unknown field in a fragment", Fragment(B({0x0a, 0x01}) + "a" + B({0x18, 0x07})),
       R"({text:"a" unknown:"\x18\a" })"},
      {"unknown field in the notification stays there",
       B({0x12, 0x01}) + "x" + Fragment(B({0x0a, 0x00})) + B({0x18, 0x01}),
       R"({text:"" } unknown:"\x12\x01x\x18\x01")"},
      {"key re-encoded in its fewest bytes", Fragment(B({0x98, 0x80, 0x00, 0x05, 0x0a, 0x00})),
       R"({text:"" unknown:"\x18\x05" })"},
      {"field number above 2^32",
       Fragment(B({0x0a, 0x00}) + Repeat(B({0xf8}), 9) + B({0x01, 0x05})),
       R"({text:"" unknown:"\xf8\xf8\xf8\xf8\xf8\xf8\xf8\xf8\xf8\x01\x05" })"},
      {"fixed64, fixed32 and bytes",
       Fragment(B({0x19}) + "12345678" + B({0x25}) + "1234" + B({0x2a, 0x01}) + "z" +
                B({0x0a, 0x00})),
       R"({text:"" unknown:"\x1912345678%1234*\x01z" })"},
      {"group with nested group and every skippable type", Fragment(B({0x0a, 0x00}) + group_body),
       R"({text:"" unknown:"\x1b \a)12345678C2\x01\fD=1234\x1c" })"},
      {"end-group key of another field number closes the group",
       B({0x1b, 0x08, 0x01, 0x44}) + Fragment(B({0x0a, 0x00})),
       R"({text:"" } unknown:"\x1b\b\x01D")"},
      {"known field as a group is kept as unrecognised", Fragment(B({0x0b, 0x0c, 0x0a, 0x00})),
       R"({text:"" unknown:"\v\f" })"},
      {"fragments as a group in the notification", B({0x0b, 0x0a, 0x00, 0x0c}),
       R"( unknown:"\v\n\x00\f")"},
  };
  for (const Case& c : cases) {
    CoreTextNotification m;
    tolvane::Error err = Unmarshal(c.body, &m);
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_EQ(Describe(m), c.want) << c.name;
    // ForEachText hands out the same texts and colours, in order, the texts as
    // views into the body.
    testing_support::RecordingSink sink;
    bool stopped = true;
    err = ForEachText(c.body, sink, &stopped);
    EXPECT_FALSE(err) << c.name << ": " << err.text();
    EXPECT_FALSE(stopped) << c.name;
    // Takes the sink's own container type, so that the expected list compares directly with what
    // was recorded.
    decltype(sink.got) want;
    // Text is read without a presence check: a fragment without one makes the decode fail, so this
    // relies on the Unmarshal above having succeeded.
    for (const CoreTextFragment& f : m.Fragments) want.emplace_back(*f.Text, f.Color);
    EXPECT_EQ(sink.got, want) << c.name;
    // A text that had been copied would point outside the body. An empty text may sit exactly at
    // the body's end, hence the inclusive upper bound.
    for (const std::string_view t : sink.views) {
      EXPECT_TRUE(t.data() >= c.body.data() && t.data() + t.size() <= c.body.data() + c.body.size())
          << c.name;
    }
  }
}

TEST(UnmarshalTest, EmptiesTheMessageFirst) {
  CoreTextNotification m;
  // Three fragments without a text: any left over would show up as extra braces in the
  // description.
  m.Fragments.resize(3);
  m.XXX_unrecognized = "old";
  ASSERT_FALSE(Unmarshal(Fragment(B({0x0a, 0x01}) + "a"), &m));
  EXPECT_EQ(Describe(m), R"({text:"a" })");

  // A failed decode also starts empty and keeps what came before the failure.
  EXPECT_TRUE(Unmarshal(Fragment(B({0x0a, 0x01}) + "b") + B({0x0c}), &m));
  // The 0x0c is an end-group key with no open group. It fails the decode after the fragment "b"
  // was stored, and "a" from the call before must be gone.
  EXPECT_EQ(Describe(m), R"({text:"b" })");
}

// A hostile body of a million nested groups: skipped with a count, so
// neither the closed nor the unclosed form can exhaust the stack.
TEST(UnmarshalTest, DeepGroupsUseNoStack) {
  // Deep enough that a skipper that recursed once per group would be expected to run out of stack.
  constexpr size_t kDepth = 1'000'000;
  const std::string opens(kDepth, '\x1b');
  const std::string closes(kDepth, '\x1c');
  CoreTextNotification m;

  EXPECT_EQ(Unmarshal(opens, &m).text(), "unexpected EOF");

  const std::string closed = Fragment(B({0x0a, 0x00})) + opens + closes;
  ASSERT_FALSE(Unmarshal(closed, &m));
  EXPECT_EQ(m.Fragments.size(), 1u);
  // Every opening and closing key is one byte and is kept as such, which makes two bytes per
  // level.
  EXPECT_EQ(m.XXX_unrecognized.size(), 2 * kDepth);

  // One closing key short leaves just the outermost group open, so the count has to be exact to
  // the last level.
  EXPECT_EQ(Unmarshal(opens + closes.substr(1), &m).text(), "unexpected EOF");
}

TEST(UnmarshalTest, LargeTextAndManyFragmentsRoundTrip) {
  CoreTextNotification in;
  std::string big(64 * 1024, '\0');
  // 131 is odd, so the low byte of i * 131 goes through all 256 values before it repeats; the text
  // thus holds every byte value.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131);
  in.Fragments.push_back({big, COLOR_WHITE, ""});
  for (int i = 0; i < 1000; ++i) {
    in.Fragments.push_back({std::string(64, static_cast<char>(i)), std::nullopt, ""});
  }
  // A negative colour outside the named ones and a fragment's own unrecognised bytes must survive
  // the round trip as well.
  in.Fragments.push_back({"last", static_cast<CoreTextFragment_Color>(-7), B({0x18, 0x01})});

  CoreTextNotification out;
  ASSERT_FALSE(Unmarshal(MarshalPartial(in), &out));
  EXPECT_EQ(Describe(out), Describe(in));
}

TEST(UnmarshalRequestTest, RoundTripAndFailures) {
  CoreRunCommandRequest in{"lua", {"", "print(1)"}, ""};
  auto [body, err] = Marshal(in);
  ASSERT_FALSE(err);
  CoreRunCommandRequest out;
  // The two added bytes are field 3 as a varint of 2, which a request does not know, so they must
  // land in XXX_unrecognized.
  ASSERT_FALSE(Unmarshal(body + B({0x18, 0x02}), &out));
  EXPECT_EQ(out.Command, in.Command);
  EXPECT_EQ(out.Arguments, in.Arguments);
  EXPECT_EQ(out.XXX_unrecognized, B({0x18, 0x02}));

  // Only an argument is sent. The message still holds "lua" from the decode above, so the error
  // also shows that Unmarshal clears Command first. Decoding names the missing field {Unknown},
  // where encoding names it "Command".
  EXPECT_EQ(Unmarshal(B({0x12, 0x00}), &out).text(), "proto: required field \"{Unknown}\" not set");
  EXPECT_EQ(
      Unmarshal(B({0x10, 0x00}), &out).text(),
      "proto: bad wiretype for field dfproto.CoreRunCommandRequest.Arguments: got wiretype 0, "
      "want 2");
}

// An empty body may come as a view with no data at all (a reply without a
// body): it decodes as any empty body does.
TEST(UnmarshalTest, AnEmptyViewWithoutData) {
  // A default string_view has a null data pointer and size 0. The request fails just for its
  // missing command, while a notification has no required field of its own and decodes to nothing.
  CoreRunCommandRequest request;
  EXPECT_EQ(Unmarshal(std::string_view(), &request).text(),
            "proto: required field \"{Unknown}\" not set");
  CoreTextNotification notification;
  EXPECT_FALSE(Unmarshal(std::string_view(), &notification));
  testing_support::RecordingSink sink;
  bool stopped = true;
  EXPECT_FALSE(ForEachText(std::string_view(), sink, &stopped));
  EXPECT_FALSE(stopped);
}

}  // namespace
}  // namespace tolvane::dfproto
