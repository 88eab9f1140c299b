// Differential test of the codec against the reference Protocol Buffers
// library (messages from oracle.proto). Requests must encode byte for byte as
// the reference encodes them. Notification bodies, random and mutated, must
// decode to the same outcome and the same fragments, except where a short
// list of intended differences explains the disagreement; a small walker
// (oracle_walker.h, shared with the decoder's fuzzer) finds, for each body,
// the first place where such a difference applies. The messages of the
// core methods are compared both ways, on fixed and on random values: our
// encoding is the reference's, byte for byte, and each side reads the
// other's bytes back as the values.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "dfproto/core_methods.h"
#include "dfproto/wire.h"
#include "oracle.pb.h"
#include "tests/dfproto/oracle_walker.h"

namespace tolvane::dfproto {
namespace {

using oracle::Difference;
using oracle::DifferenceInfo;
using oracle::kDifferenceCount;
using oracle::kDifferences;
using oracle::Walker;

// Each test starts its own generator from this seed, so a failing case number names the same input
// on the next run.
constexpr uint64_t kSeed = 20240611;

// ---- Outcomes of both decoders

enum class Outcome { kAccept, kMissingText, kReject };

// The common form into which both decoders' results are put for comparison. After a rejection the
// fragments stay empty, because what a decoder had read before it failed is not compared.
struct Decoded {
  Outcome outcome;
  std::string error;  // ours only
  // Per fragment: the text if present, the colour if present.
  std::vector<std::pair<std::optional<std::string>, std::optional<int32_t>>> fragments;

  // An absent member prints as a bare dash, while a text that is itself a dash is quoted, so the
  // two can be told apart.
  std::string Describe() const {
    std::string s = outcome == Outcome::kAccept        ? "accept"
                    : outcome == Outcome::kMissingText ? "missing text"
                                                       : "reject " + error;
    for (const auto& [text, color] : fragments) {
      s += " {" + (text ? tolvane::base::Quote(*text) : "-") + " " +
           (color ? std::to_string(*color) : "-") + "}";
    }
    return s;
  }
};

Decoded DecodeOurs(const std::string& body) {
  CoreTextNotification m;
  tolvane::Error err = Unmarshal(body, &m);
  Decoded d;
  d.error = err.text();
  // A missing text is recognised by the exact wording of our error. If that wording changes, such
  // bodies count as rejected and show up as disagreements with the reference.
  d.outcome = !err ? Outcome::kAccept
              : err.text() == "proto: required field \"Fragments.{Unknown}\" not set"
                  ? Outcome::kMissingText
                  : Outcome::kReject;
  // A missing text still leaves the decoded fragments in the message, so they are compared in that
  // case too.
  if (d.outcome != Outcome::kReject) {
    for (const CoreTextFragment& f : m.Fragments) {
      d.fragments.emplace_back(f.Text, f.Color ? std::optional<int32_t>(*f.Color) : std::nullopt);
    }
  }
  return d;
}

Decoded DecodeReference(const std::string& body) {
  tolvane_oracle::CoreTextNotification m;
  Decoded d;
  // The partial parse fails on malformed bytes but not on missing required fields; IsInitialized
  // then answers for those. ParseFromString would fail in both cases and blur the two outcomes.
  if (!m.ParsePartialFromString(body)) {
    d.outcome = Outcome::kReject;
    return d;
  }
  d.outcome = m.IsInitialized() ? Outcome::kAccept : Outcome::kMissingText;
  for (const auto& f : m.fragments()) {
    d.fragments.emplace_back(f.has_text() ? std::optional<std::string>(f.text()) : std::nullopt,
                             f.has_color() ? std::optional<int32_t>(f.color()) : std::nullopt);
  }
  return d;
}

// ---- Input generation

class Gen {
 public:
  // All choices come from one engine, so adding, dropping or reordering a draw changes the cases
  // that follow it.
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // From 0 to n - 1; n must not be 0. The remainder of a std::mt19937_64 draw is the same with
  // every standard library, which is not so for std::uniform_int_distribution.
  uint64_t U(uint64_t n) { return rng_() % n; }
  bool P(unsigned percent) { return U(100) < percent; }

  // Each draw supplies eight bytes, lowest first: 12 bytes take two draws, the second used for
  // four. The bytes are arbitrary, so texts made here are often not valid UTF-8.
  std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 8) {
      uint64_t r = rng_();
      for (size_t j = i; j < n && j < i + 8; ++j, r >>= 8) s[j] = static_cast<char>(r);
    }
    return s;
  }

  // Of a hundred texts about 15 are empty, 70 are under 24 bytes, 14 have 100 to 299 and one has
  // 60,000 or more. Lengths from 128 need a second varint byte and those from 16,384 a third, so
  // the length prefix is met in three widths.
  size_t TextLength() {
    const uint64_t r = U(100);
    if (r < 15) return 0;
    if (r < 85) return U(24);
    if (r < 99) return 100 + U(200);
    return 60'000 + U(10'000);
  }

  // A body: canonical, or with anomalies sprinkled in when `odd` is set.
  std::string Notification(bool odd) {
    odd_ = odd;
    std::string out;
    const uint64_t n = U(6);
    for (uint64_t i = 0; i < n; ++i) {
      if (P(15)) Unknown(&out, 0);
      if (odd_ && P(3)) {
        // A key of field 1 with any of the eight wire types and no value after it. Whatever is
        // written next gets read as its value, so the rest of the body may fall out of step.
        Key(&out, 1, static_cast<uint32_t>(U(8)));
        continue;
      }
      if (odd_ && P(3)) {  // fragments as a group
        Key(&out, 1, 3);
        out += FragmentBody();
        Key(&out, 1, 4);
        continue;
      }
      LengthDelimited(&out, 1, FragmentBody());
    }
    if (P(10)) Unknown(&out, 0);
    return out;
  }

  std::string Text() { return Bytes(TextLength()); }

  // Mostly a few, now and then hundreds.
  std::vector<std::string> Texts() {
    // Usually 0 to 8 strings, otherwise 100 to 999. In so long a list the strings are still mostly
    // under 40 bytes, which keeps its size in bounds.
    std::vector<std::string> out(P(90) ? U(9) : 100 + U(900));
    for (std::string& s : out) s = Bytes(P(90) ? U(40) : TextLength());
    return out;
  }

  // Small, negative (ten bytes on the wire), the two ends, or any.
  int32_t Int32() {
    switch (U(5)) {
      case 0:
        return static_cast<int32_t>(U(128));
      case 1:
        return -static_cast<int32_t>(1 + U(1000));
      case 2:
        return P(50) ? INT32_MIN : INT32_MAX;
      default:
        // Cases 3 and 4 both end here. The cast keeps the low 32 bits of the draw, so any int32_t
        // can come out.
        return static_cast<int32_t>(rng_());
    }
  }

  // A required member's value: absent now and then.
  template <typename T>
  std::optional<T> Mostly(T v) {
    // The caller has drawn v already, so an absent member uses up as many draws as a present one.
    return P(95) ? std::optional<T>(std::move(v)) : std::nullopt;
  }

  std::string Mutate(std::string s) {
    // Entries with a zero byte are given an explicit length, since a plain literal would end at
    // the zero.
    static const std::vector<std::string> kTokens = {std::string(1, '\0'),
                                                     "\x04",
                                                     "\x0b",
                                                     "\x0c",
                                                     "\x1b",
                                                     "\x1c",
                                                     "\x08\x01",
                                                     std::string("\x12\x00", 2),
                                                     "\x80",
                                                     std::string(10, '\xff'),
                                                     std::string("\x80\x80\x80\x80\x80\x00", 6),
                                                     std::string("\x0a\x00", 2),
                                                     "\x10\x7f",
                                                     "\x1e",
                                                     "\x1f",
                                                     "\x0d",
                                                     "\x0a",
                                                     "\x12"};
    // One to three edits, each at a fresh position in the string as the edit before left it. An
    // edit may change nothing, for instance when it erases zero bytes.
    for (uint64_t rounds = 1 + U(3); rounds > 0; --rounds) {
      // The position may be one past the last byte, so that an insertion can append. The edits
      // that touch an existing byte therefore check it first.
      const size_t at = s.empty() ? 0 : U(s.size() + 1);
      switch (U(6)) {
        case 0:
          if (at < s.size()) s[at] = static_cast<char>(s[at] ^ (1 << U(8)));
          break;
        case 1:
          if (at < s.size()) s[at] = kTokens[U(kTokens.size())][0];
          break;
        case 2:
          s.insert(at, kTokens[U(kTokens.size())]);
          break;
        case 3:
          // Removes up to seven bytes; std::string::erase stops at the end by itself.
          s.erase(at, U(8));
          break;
        case 4:
          s.resize(at);
          break;
        case 5:
          // Repeats a run of up to 16 bytes in front of itself. substr makes a copy, so the
          // insertion does not read from the string it is changing.
          if (at < s.size()) s.insert(at, s.substr(at, 1 + U(16)));
          break;
      }
    }
    return s;
  }

 private:
  // Minimal, or (odd) padded with continuation bytes to the same value.
  void Varint(std::string* out, uint64_t v, int max_bytes) {
    // Seven bits to a byte, lowest first, with the top bit set on each byte but the last: 300
    // becomes 0xac 0x02.
    std::string b;
    for (; v >= 0x80; v >>= 7) b.push_back(static_cast<char>(v | 0x80));
    b.push_back(static_cast<char>(v));
    // Here max_bytes bounds the bytes added, not the total, which is capped at ten. Padding sets
    // the continuation bit on the last byte and appends a zero group: 5 as 0x05 turns into 0x85
    // 0x00, still 5.
    if (odd_ && P(3)) {
      const size_t target = b.size() + 1 + U(static_cast<uint64_t>(max_bytes));
      while (b.size() < target && b.size() < 10) {
        b.back() = static_cast<char>(b.back() | 0x80);
        b.push_back('\0');
      }
    }
    *out += b;
  }

  void Key(std::string* out, uint64_t number, uint32_t wire_type) {
    // The low three bits hold the wire type: field 1 with type 2 is 1 << 3 | 2 = 0x0a.
    uint64_t key = number << 3 | wire_type;
    if (odd_ && P(2)) key |= (1 + U(7)) << 32;  // a five-byte key with high bits
    Varint(out, key, 7);
  }

  // The length written is the body's true size, though it may be padded. Wrong lengths come from
  // Mutate.
  void LengthDelimited(std::string* out, uint64_t number, const std::string& body) {
    Key(out, number, 2);
    Varint(out, body.size(), 6);
    *out += body;
  }

  uint64_t UnknownNumber() { return P(80) ? 3 + U(20) : 1 + U(uint64_t{1} << 29); }

  void Unknown(std::string* out, int depth) {
    uint64_t number = UnknownNumber();
    // Fields 1 and 2 are the ones the messages define, so those numbers move to 3 and 4, which
    // keeps the field unknown.
    if (number <= 2) number += 2;
    switch (U(5)) {
      case 0:
        Key(out, number, 0);
        // Shifting by 0 to 63 bits yields values of every magnitude, hence varints of one to ten
        // bytes.
        Varint(out, rng_() >> U(64), 3);
        break;
      case 1:
        Key(out, number, 1);
        *out += Bytes(8);
        break;
      case 2:
        LengthDelimited(out, number, Bytes(U(12)));
        break;
      case 3:
        Key(out, number, 5);
        *out += Bytes(4);
        break;
      case 4: {
        // 95 to 104 nested groups fall on both sides of 100, the default nesting limit of the
        // Protocol Buffers C++ library. This is drawn at the outermost level only, so deep nests
        // do not multiply.
        const bool deep = odd_ && depth == 0 && P(10);
        const uint64_t levels = deep ? 95 + U(10) : 1;
        for (uint64_t i = 0; i < levels; ++i) Key(out, number, 3);
        // The depth bound ends the recursion: a group may hold another unknown field, but no more
        // than three levels down.
        if (depth < 3 && P(50)) Unknown(out, depth + 1);
        for (uint64_t i = 0; i < levels; ++i) {
          // Now and then a group is closed under the next field number, which does not match the
          // key that opened it.
          Key(out, odd_ && P(5) ? number + 1 : number, 4);
        }
        break;
      }
    }
  }

  std::string FragmentBody() {
    std::string out;
    // The fragments left without a text supply the missing-text outcome.
    const bool text = P(92);
    const bool color = P(50);
    const bool color_first = P(30);
    auto put_color = [&] {
      Key(&out, 2, odd_ && P(3) ? static_cast<uint32_t>(U(8)) : 0);
      // Mostly -2 to 17, which takes in the sixteen named colours and a little on either side,
      // otherwise any int32_t. Going through int64_t extends the sign, so a negative colour takes
      // ten bytes on the wire.
      const int64_t c = P(70) ? static_cast<int64_t>(U(20)) - 2
                              : static_cast<int64_t>(static_cast<int32_t>(rng_()));
      Varint(&out, static_cast<uint64_t>(c), 2);
    };
    if (color && color_first) put_color();
    if (text) {
      // One text in ten is written twice. For a field that is not repeated the last value counts,
      // and both decoders must keep that one.
      for (uint64_t times = P(10) ? 2 : 1; times > 0; --times) {
        if (odd_ && P(3)) {
          Key(&out, 1, static_cast<uint32_t>(U(8)));
        } else {
          LengthDelimited(&out, 1, Bytes(TextLength()));
        }
      }
    }
    if (P(20)) Unknown(&out, 0);
    if (color && !color_first) put_color();
    return out;
  }

  std::mt19937_64 rng_;
  // Set by Notification and read by the private writers. While it is false they draw no anomaly,
  // and varints come out in their shortest form.
  bool odd_ = false;
};

// ---- The tests

TEST(OracleTest, RequestsEncodeAsTheReferenceEncodes) {
  Gen gen(kSeed);
  auto length = [&] {
    const uint64_t r = gen.U(100);
    // About a fifth are empty, three fifths under 130 bytes, and three in a hundred have 20,000
    // bytes or more, so length prefixes of one, two and three bytes occur.
    return r < 20 ? 0 : r < 80 ? gen.U(130) : r < 97 ? 100 + gen.U(300) : 20'000 + gen.U(50'000);
  };
  for (int i = 0; i < 2000; ++i) {
    CoreRunCommandRequest ours;
    tolvane_oracle::CoreRunCommandRequest reference;
    ours.Command = gen.Bytes(length());
    reference.set_command(*ours.Command);
    for (uint64_t n = gen.U(9); n > 0; --n) {
      ours.Arguments.push_back(gen.Bytes(gen.P(90) ? gen.U(40) : length()));
      reference.add_arguments(ours.Arguments.back());
    }
    auto [got, err] = Marshal(ours);
    ASSERT_FALSE(err) << err.text();
    std::string want;
    ASSERT_TRUE(reference.SerializeToString(&want));
    ASSERT_EQ(got, want) << "case " << i;

    // The other direction: the reference's bytes must decode to the values that were put in.
    CoreRunCommandRequest back;
    ASSERT_FALSE(Unmarshal(want, &back));
    ASSERT_EQ(back.Command, ours.Command);
    ASSERT_EQ(back.Arguments, ours.Arguments);
  }
}

// Compares the two decoders body by body and keeps count. Where the walker finds no intended
// difference, the results must be equal. Where it finds one, the outcomes need only be those its
// table entry promises.
class Tally {
 public:
  // Compares one body; returns false on an unexplained disagreement.
  bool Check(const std::string& body) {
    const Decoded ours = DecodeOurs(body);
    const Decoded reference = DecodeReference(body);
    const std::optional<Difference> diff = Walker::FirstDifference(body);
    // Error texts are not compared, as the reference gives none; two rejections agree whatever the
    // fragments.
    const bool same = ours.outcome == reference.outcome &&
                      (ours.outcome == Outcome::kReject || ours.fragments == reference.fragments);
    if (!diff) {
      if (!same) return Fail(body, ours, reference, "no intended difference applies");
      ++(ours.outcome == Outcome::kAccept        ? agreed_accept_
         : ours.outcome == Outcome::kMissingText ? agreed_missing_text_
                                                 : agreed_reject_);
      return true;
    }
    // The walker reports the first difference that applies, and only that entry's promises are
    // checked. Where neither flag is set, any pair of outcomes is taken as explained.
    const DifferenceInfo& info = kDifferences[*diff];
    // rfind with position 0 tests for a prefix, so the field named in the error may be any.
    if (info.ours_fails && ours.error.rfind("proto: bad wiretype for field ", 0) != 0) {
      return Fail(body, ours, reference, info.name);
    }
    if (info.reference_fails && reference.outcome != Outcome::kReject) {
      return Fail(body, ours, reference, info.name);
    }
    // A body that contains a difference may still end the same for both, for instance when each
    // rejects it. Those are counted apart, so that differences_ holds real disagreements only.
    ++(same ? difference_agreed_ : differences_)[*diff];
    return true;
  }

  void Print() const {
    std::cout << "agreed accept: " << agreed_accept_ << "\n"
              << "agreed missing text: " << agreed_missing_text_ << "\n"
              << "agreed reject: " << agreed_reject_ << "\n";
    for (int d = 0; d < kDifferenceCount; ++d) {
      std::cout << "intended difference \"" << kDifferences[d].name << "\": " << differences_[d]
                << " disagreed (" << difference_agreed_[d] << " more agreed anyway)\n";
    }
  }

  int differences(Difference d) const { return differences_[d]; }

 private:
  // Reports the first ten failures with long bodies cut to 300 bytes, and counts the rest
  // silently. The test is marked as failed here, so callers may ignore what Check returns.
  bool Fail(const std::string& body, const Decoded& ours, const Decoded& reference,
            const char* why) {
    if (++failures_ <= 10) {
      ADD_FAILURE() << why << "\n  body: " << tolvane::base::HexSpaced(body.substr(0, 300))
                    << (body.size() > 300 ? " ..." : "")
                    << "\n  ours: " << ours.Describe().substr(0, 300)
                    << "\n  reference: " << reference.Describe().substr(0, 300);
    }
    return false;
  }

  int agreed_accept_ = 0;
  int agreed_missing_text_ = 0;
  int agreed_reject_ = 0;
  // Both arrays are indexed by Difference, and the braces start each count at zero.
  std::array<int, kDifferenceCount> differences_{};
  std::array<int, kDifferenceCount> difference_agreed_{};
  int failures_ = 0;
};

// Takes ints, so bytes above 0x7f need no cast, and zero bytes are kept, where a C string would
// end.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(OracleTest, NotificationsDecodeAsTheReferenceDecodes) {
  Tally tally;

  // One body for each intended difference, so that every entry is shown to hold.
  const std::string deep = std::string(101, '\x1b') + std::string(101, '\x1c');
  // In the second body the fifth key byte, 0x10, is shifted by 28 bits and so gives bit 32, while
  // the low 32 bits still read 0x0a. The key and length padded to six bytes keep small values;
  // only their encoding is unusual.
  const std::string fixed[] = {
      B({0x0a, 0x02, 0x08, 0x01}),                                // text as a varint
      B({0x0a, 0x06, 0x8a, 0x80, 0x80, 0x80, 0x10, 0x00}),        // key 0x0a plus bit 32
      B({0x0a, 0x07, 0x8a, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00}),  // six-byte key
      B({0x0a, 0x07, 0x0a, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00}),  // six-byte length
      B({0x0a, 0x00}) + deep,                                     // 101 nested groups
      B({0x0a, 0x00, 0x1b, 0x24}),                                // group 3 closed by 4
  };
  for (const std::string& body : fixed) tally.Check(body);

  Gen gen(kSeed);
  for (int i = 0; i < 6000; ++i) {
    // Five bodies a round: a regular one, one with anomalies, a mutated copy of each, and up to 23
    // random bytes. Mutate takes its string by value, so the originals stay intact.
    const std::string canonical = gen.Notification(false);
    tally.Check(canonical);
    tally.Check(gen.Mutate(canonical));
    const std::string odd = gen.Notification(true);
    tally.Check(odd);
    tally.Check(gen.Mutate(odd));
    tally.Check(gen.Bytes(gen.U(24)));
  }
  tally.Print();
  // An entry in the list of differences that never leads to a disagreement is out of date, and
  // fails the test here.
  for (int d = 0; d < kDifferenceCount; ++d) {
    EXPECT_GT(tally.differences(static_cast<Difference>(d)), 0) << kDifferences[d].name;
  }
}

// ---- The core methods' messages

namespace ref = tolvane_oracle;

// Each message's members as a tuple, to compare, and its conversions to and
// from the reference's message: present members set, absent ones not.
auto Tie(const CoreBindRequest& m) { return std::tie(m.Method, m.InputMsg, m.OutputMsg, m.Plugin); }
// The tuple holds references into m, so it must be compared while the message is alive, as in the
// expression that makes it.
auto Tie(const CoreBindReply& m) { return std::tie(m.AssignedId); }
auto Tie(const EmptyMessage&) { return std::tuple<>(); }
auto Tie(const IntMessage& m) { return std::tie(m.Value); }
auto Tie(const StringMessage& m) { return std::tie(m.Value); }
auto Tie(const StringListMessage& m) { return std::tie(m.Value); }
auto Tie(const CoreRunLuaRequest& m) { return std::tie(m.Module, m.Function, m.Arguments); }

template <typename T>
std::optional<T> Get(bool has, const T& value) {
  // The flag is needed because the reference's getter returns a default value for an absent field,
  // which looks like a present one.
  return has ? std::optional<T>(value) : std::nullopt;
}
std::vector<std::string> Get(const google::protobuf::RepeatedPtrField<std::string>& values) {
  return {values.begin(), values.end()};
}

// Setters are called for present members only: setting a field marks it as present, even to an
// empty string, and it would then be written. ExpectBothWays takes the reference's type from this
// overload set, so a new message needs its own overload here, in ToOurs and in Tie.
ref::CoreBindRequest ToReference(const CoreBindRequest& m) {
  ref::CoreBindRequest r;
  if (m.Method) r.set_method(*m.Method);
  if (m.InputMsg) r.set_input_msg(*m.InputMsg);
  if (m.OutputMsg) r.set_output_msg(*m.OutputMsg);
  if (m.Plugin) r.set_plugin(*m.Plugin);
  return r;
}
// The members are filled by position, so the order must follow the struct; two swapped strings
// would still compile.
CoreBindRequest ToOurs(const ref::CoreBindRequest& r) {
  return {Get(r.has_method(), r.method()), Get(r.has_input_msg(), r.input_msg()),
          Get(r.has_output_msg(), r.output_msg()), Get(r.has_plugin(), r.plugin())};
}

ref::CoreBindReply ToReference(const CoreBindReply& m) {
  ref::CoreBindReply r;
  if (m.AssignedId) r.set_assigned_id(*m.AssignedId);
  return r;
}
CoreBindReply ToOurs(const ref::CoreBindReply& r) {
  return {Get(r.has_assigned_id(), r.assigned_id())};
}

ref::EmptyMessage ToReference(const EmptyMessage&) { return {}; }
EmptyMessage ToOurs(const ref::EmptyMessage&) { return {}; }

ref::IntMessage ToReference(const IntMessage& m) {
  ref::IntMessage r;
  if (m.Value) r.set_value(*m.Value);
  return r;
}
IntMessage ToOurs(const ref::IntMessage& r) { return {Get(r.has_value(), r.value())}; }

ref::StringMessage ToReference(const StringMessage& m) {
  ref::StringMessage r;
  if (m.Value) r.set_value(*m.Value);
  return r;
}
StringMessage ToOurs(const ref::StringMessage& r) { return {Get(r.has_value(), r.value())}; }

// A list has no presence of its own: an empty one adds nothing to the bytes, and on the way back
// it is again an empty vector.
ref::StringListMessage ToReference(const StringListMessage& m) {
  ref::StringListMessage r;
  for (const std::string& v : m.Value) r.add_value(v);
  return r;
}
StringListMessage ToOurs(const ref::StringListMessage& r) { return {Get(r.value())}; }

ref::CoreRunLuaRequest ToReference(const CoreRunLuaRequest& m) {
  ref::CoreRunLuaRequest r;
  if (m.Module) r.set_module(*m.Module);
  if (m.Function) r.set_function(*m.Function);
  for (const std::string& a : m.Arguments) r.add_arguments(a);
  return r;
}
CoreRunLuaRequest ToOurs(const ref::CoreRunLuaRequest& r) {
  return {Get(r.has_module(), r.module()), Get(r.has_function(), r.function()), Get(r.arguments())};
}

// The view encoders, where a message has one, give the reference's bytes
// too, the bind request's with an empty plugin left out.
void ExpectViewEncoderAgrees(const CoreBindRequest& m, const std::string& label) {
  // The view encoder takes the plugin as plain text and cannot tell an absent one from an empty
  // one. It leaves out both, so the expected bytes come from a copy without the empty plugin.
  CoreBindRequest without_empty = m;
  if (m.Plugin && m.Plugin->empty()) without_empty.Plugin.reset();
  const std::string want = ToReference(without_empty).SerializeAsString();
  // The required members are read without a check, so the message must be complete. ExpectBothWays
  // returns before this call when it is not.
  auto [got, err] = MarshalBindRequest(*m.Method, *m.InputMsg, *m.OutputMsg, m.Plugin.value_or(""));
  ASSERT_FALSE(err) << label << ": " << err.text();
  ASSERT_TRUE(got == want) << label;
  // The size function must foretell the encoded length exactly.
  ASSERT_EQ(BindRequestSize(*m.Method, *m.InputMsg, *m.OutputMsg, m.Plugin.value_or("")),
            want.size())
      << label;
}
void ExpectViewEncoderAgrees(const CoreRunLuaRequest& m, const std::string& label) {
  const std::string want = ToReference(m).SerializeAsString();
  auto [got, err] = MarshalRunLuaRequest(*m.Module, *m.Function, m.Arguments);
  ASSERT_FALSE(err) << label << ": " << err.text();
  ASSERT_TRUE(got == want) << label;
  ASSERT_EQ(RunLuaRequestSize(*m.Module, *m.Function, m.Arguments), want.size()) << label;
}
// Chosen for messages that have no overload above, and checks nothing. A message that gains a view
// encoder needs its own overload, or the encoder goes untested without notice.
template <typename M>
void ExpectViewEncoderAgrees(const M&, const std::string&) {}

bool IsRequiredNotSet(const Error& err) {
  return err.text().rfind("proto: required field \"", 0) == 0;
}

// Both ways for one set of values. The reference's bytes (partial ones too)
// decode to the values, and fail exactly when the reference finds a
// required field missing, except a reply without its id, which is no
// failure of ours. Our encoding of a complete message is the reference's
// byte for byte and parses back to the values; of one that is not, it fails.
template <typename Ours>
void ExpectBothWays(const Ours& values, const std::string& label) {
  using Reference = decltype(ToReference(values));
  const Reference reference = ToReference(values);
  // The reference decides what counts as complete, so the rules about required fields are not
  // repeated here.
  const bool complete = reference.IsInitialized();
  std::string reference_bytes;
  // The partial form writes what is present even when a required field is missing, which the plain
  // one refuses to do.
  ASSERT_TRUE(reference.SerializePartialToString(&reference_bytes)) << label;

  Ours decoded;
  const Error decode_err = Unmarshal(reference_bytes, &decoded);
  // Checked before the error, because a decode that fails over a missing field must still deliver
  // the fields that were there.
  ASSERT_TRUE(Tie(decoded) == Tie(values)) << label;
  if (complete || std::is_same_v<Ours, CoreBindReply>) {
    ASSERT_FALSE(decode_err) << label << ": " << decode_err.text();
  } else {
    ASSERT_TRUE(IsRequiredNotSet(decode_err)) << label << ": " << decode_err.text();
  }

  auto [ours_bytes, err] = Marshal(values);
  // Encoding is stricter than decoding: a bind reply without its id is read without error but may
  // not be written, and a failed encode returns no bytes.
  if (!complete) {
    ASSERT_TRUE(IsRequiredNotSet(err)) << label << ": " << err.text();
    ASSERT_EQ(ours_bytes, "") << label;
    return;
  }
  ASSERT_FALSE(err) << label << ": " << err.text();
  // Compared inside ASSERT_TRUE so that a mismatch prints the first 100 bytes of each side and not
  // whole texts, which can be 70,000 bytes long.
  ASSERT_TRUE(ours_bytes == reference_bytes)
      << label << "\n  ours: " << base::HexSpaced(ours_bytes.substr(0, 100))
      << "\n  reference: " << base::HexSpaced(reference_bytes.substr(0, 100));
  Reference parsed;
  ASSERT_TRUE(parsed.ParseFromString(ours_bytes)) << label;
  ASSERT_TRUE(Tie(ToOurs(parsed)) == Tie(values)) << label;
  ExpectViewEncoderAgrees(values, label);
}

template <typename Ours>
void ExpectAllBothWays(const char* message, const std::vector<Ours>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    // A fatal assertion leaves only the helper, so the cases after a failed one still run; the
    // label tells them apart.
    ExpectBothWays(cases[i], std::string(message) + " case " + std::to_string(i));
  }
}

// The length is given because the text starts with a zero byte. 0xff never occurs in UTF-8, and
// 0xc3 would need a continuation byte where the parenthesis stands.
const std::string kOdd("\0\xff\xc3(\n", 5);  // not UTF-8

TEST(OracleTest, CoreMethodMessagesFixed) {
  // The message type is spelled out because it cannot be deduced from nested braces. The last two
  // cases each lack a required member and take the path where encoding must fail.
  ExpectAllBothWays<CoreBindRequest>(
      "CoreBindRequest",
      {
          {"RunLua", "dfproto.CoreRunLuaRequest", "dfproto.StringListMessage", std::nullopt},
          {"Method", "I", "O", "plugin"},
          {"", "", "", ""},
          {kOdd, kOdd, kOdd, kOdd},
          {std::string(300, 'm'), "I", "O", std::nullopt},
          {std::nullopt, "I", "O", "p"},
          {"M", "I", std::nullopt, std::nullopt},
      });
  ExpectAllBothWays<CoreBindReply>("CoreBindReply",
                                   {{0}, {1}, {-1}, {INT32_MIN}, {INT32_MAX}, {std::nullopt}});
  ExpectAllBothWays<EmptyMessage>("EmptyMessage", {{}});
  // 127 is the largest value that fits one varint byte and 128 the first to need two; negative
  // values take ten.
  ExpectAllBothWays<IntMessage>(
      "IntMessage", {{0}, {127}, {128}, {-2}, {INT32_MIN}, {INT32_MAX}, {std::nullopt}});
  ExpectAllBothWays<StringMessage>(
      "StringMessage", {{""}, {"x"}, {kOdd}, {std::string(70'000, 's')}, {std::nullopt}});
  // The first case is an empty list and encodes to nothing; the second holds one empty string,
  // which still takes a key and a zero length.
  ExpectAllBothWays<StringListMessage>(
      "StringListMessage", {{}, {{""}}, {{"a", "", kOdd}}, {std::vector<std::string>(5000, "v")}});
  ExpectAllBothWays<CoreRunLuaRequest>("CoreRunLuaRequest",
                                       {
                                           {"mod", "fn", {}},
                                           {"", "", {"", ""}},
                                           {kOdd, kOdd, {kOdd, std::string(200, 'a')}},
                                           {std::nullopt, "fn", {"a"}},
                                           {"mod", std::nullopt, {}},
                                       });
}

TEST(OracleTest, CoreMethodMessagesRandom) {
  constexpr int kRounds = 200;
  Gen g(kSeed);
  for (int i = 0; i < kRounds; ++i) {
    const std::string n = " random " + std::to_string(i);
    // Elements in braces are evaluated from left to right, so the draws fall in a fixed order; as
    // arguments of a function call they would not.
    ExpectBothWays(CoreBindRequest{g.Mostly(g.Text()), g.Mostly(g.Text()), g.Mostly(g.Text()),
                                   g.P(50) ? std::optional(g.Text()) : std::nullopt},
                   "CoreBindRequest" + n);
    ExpectBothWays(CoreBindReply{g.Mostly(g.Int32())}, "CoreBindReply" + n);
    ExpectBothWays(IntMessage{g.Mostly(g.Int32())}, "IntMessage" + n);
    ExpectBothWays(StringMessage{g.Mostly(g.Text())}, "StringMessage" + n);
    ExpectBothWays(StringListMessage{g.Texts()}, "StringListMessage" + n);
    ExpectBothWays(CoreRunLuaRequest{g.Mostly(g.Text()), g.Mostly(g.Text()), g.Texts()},
                   "CoreRunLuaRequest" + n);

    // Any message's bytes are an empty message to both, all fields unknown.
    // (Two statements, so that the values are drawn in one order on every compiler.)
    std::string other =
        ToReference(CoreRunLuaRequest{g.Text(), g.Text(), g.Texts()}).SerializeAsString();
    // Two encoded messages joined together are again a valid body, so this one holds texts
    // followed by a varint field.
    other += ToReference(IntMessage{g.Int32()}).SerializeAsString();
    EmptyMessage empty;
    const Error err = Unmarshal(other, &empty);
    ASSERT_FALSE(err) << "EmptyMessage" << n << ": " << err.text();
    ASSERT_TRUE(ref::EmptyMessage().ParseFromString(other)) << "EmptyMessage" << n;
  }
}

}  // namespace
}  // namespace tolvane::dfproto
