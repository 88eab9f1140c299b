// Fuzzes the decoders, tolvane::dfproto::Unmarshal for a text notification and for a
// request, on arbitrary bytes. Besides the sanitizers' checks (no crash, no
// read out of bounds, no leak):
//   - every failure is one of the decoder's own texts;
//   - every success survives a round trip (encoding what was decoded and
//     decoding that again gives the same message), and a request encodes
//     alike by Marshal and by MarshalRequest;
//   - tolvane::dfproto::ForEachText, which RunCommand decodes with, gives the same
//     outcome, texts and colours, and stops at once on its sink's error;
//   - with the reference Protocol Buffers library linked in (TOLVANE_ORACLE,
//     the messages of tests/dfproto/oracle.proto), the reference parses the
//     same bytes as the same message to the same outcome, fields and
//     unrecognised fields, except where one of the intended differences of
//     tests/dfproto/oracle_walker.h applies, and then as that entry says.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dfproto/core_protocol.h"
#include "dfproto/text_walk.h"
#include "dfproto/wire.h"
#include "fuzz/check.h"
#include "tests/dfproto/recording_sink.h"

#ifdef TOLVANE_ORACLE
#include <google/protobuf/unknown_field_set.h>

#include "oracle.pb.h"
#include "tests/dfproto/oracle_walker.h"
#endif

namespace {

constexpr std::string_view kNotification = "dfproto.CoreTextNotification";
constexpr std::string_view kFragment = "dfproto.CoreTextFragment";
constexpr std::string_view kRequest = "dfproto.CoreRunCommandRequest";

std::string Cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s.append(p);
  return s;
}

// Every failure text that decoding a message of the given types can produce,
// except "proto: bad byte length N", which carries a number.
struct KnownField {
  std::string_view type, member;
  int wire_type;
};

std::set<std::string> FixedTexts(std::initializer_list<std::string_view> types,
                                 std::initializer_list<KnownField> fields,
                                 std::string_view required) {
  std::set<std::string> texts = {"unexpected EOF", "proto: integer overflow",
                                 Cat({"proto: required field \"", required, "\" not set"})};
  for (std::string_view t : types) {
    texts.insert(Cat({"proto: ", t, ": wiretype end group for non-group"}));
    for (int w = 0; w < 8; ++w) {
      texts.insert(Cat({"proto: ", t, ": illegal tag 0 (wire type ", std::to_string(w), ")"}));
    }
    for (int w : {6, 7}) {
      texts.insert(Cat({"proto: can't skip unknown wire type ", std::to_string(w), " for ", t}));
    }
  }
  for (const KnownField& f : fields) {
    for (int got = 0; got < 8; ++got) {
      // The declared type is read, a group is skipped, an end group fails earlier.
      if (got == f.wire_type || got == 3 || got == 4) continue;
      texts.insert(Cat({"proto: bad wiretype for field ", f.type, ".", f.member, ": got wiretype ",
                        std::to_string(got), ", want ", std::to_string(f.wire_type)}));
    }
  }
  return texts;
}

bool IsBadByteLength(const std::string& text) {
  const std::string_view prefix = "proto: bad byte length -";
  if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

void CheckKnownText(const tolvane::Error& err, const std::set<std::string>& fixed) {
  FUZZ_CHECK(fixed.count(std::string(err.text())) == 1 || IsBadByteLength(std::string(err.text())),
             "unknown decoder failure: " + std::string(err.text()));
}

bool SameFragments(const tolvane::dfproto::CoreTextNotification& a,
                   const tolvane::dfproto::CoreTextNotification& b) {
  if (a.Fragments.size() != b.Fragments.size() || a.XXX_unrecognized != b.XXX_unrecognized) {
    return false;
  }
  for (size_t i = 0; i < a.Fragments.size(); ++i) {
    const tolvane::dfproto::CoreTextFragment& x = a.Fragments[i];
    const tolvane::dfproto::CoreTextFragment& y = b.Fragments[i];
    if (x.Text != y.Text || x.Color != y.Color || x.XXX_unrecognized != y.XXX_unrecognized) {
      return false;
    }
  }
  return true;
}

// ForEachText against Unmarshal's result for the same bytes.
void CheckForEachText(std::string_view data, const tolvane::dfproto::CoreTextNotification& m,
                      const tolvane::Error& err) {
  testing_support::RecordingSink sink;
  bool stopped = true;
  const tolvane::Error each_err = tolvane::dfproto::ForEachText(data, sink, &stopped);
  FUZZ_CHECK(each_err.text() == err.text(), "ForEachText: \"" + std::string(each_err.text()) +
                                                "\", Unmarshal: \"" + std::string(err.text()) +
                                                "\"");
  FUZZ_CHECK(!stopped, "ForEachText took its own failure for its sink's");
  const auto& got = sink.got;
  if (err) {
    FUZZ_CHECK(got.empty(), "ForEachText handed out fragments of a body that fails");
    return;
  }
  FUZZ_CHECK(got.size() == m.Fragments.size(), "ForEachText: another number of fragments");
  for (size_t i = 0; i < got.size(); ++i) {
    FUZZ_CHECK(m.Fragments[i].Text && got[i].first == *m.Fragments[i].Text,
               "ForEachText: another text at " + std::to_string(i));
    FUZZ_CHECK(got[i].second == m.Fragments[i].Color,
               "ForEachText: another colour at " + std::to_string(i));
  }
  if (got.empty()) return;

  // A sink's error, at a fragment that the input chooses, ends the walk
  // there and is returned as it is.
  const size_t stop_at = data.size() % got.size();
  const tolvane::Error stop = tolvane::Error::New("stop");
  testing_support::RecordingSink stopping(stop_at, stop);
  const tolvane::Error stop_err = tolvane::dfproto::ForEachText(data, stopping, &stopped);
  FUZZ_CHECK(stop_err == stop,
             "ForEachText did not return its sink's error: " + std::string(stop_err.text()));
  FUZZ_CHECK(stopped, "ForEachText did not tell its sink's error from its own");
  FUZZ_CHECK(stopping.got.size() == stop_at + 1, "ForEachText went on after its sink's error");
}

#ifdef TOLVANE_ORACLE

enum class Outcome { kAccept, kMissingRequired, kReject };

const char* Name(Outcome o) {
  return o == Outcome::kAccept ? "accept" : o == Outcome::kMissingRequired ? "missing" : "reject";
}

Outcome Ours(const tolvane::Error& err, std::string_view required) {
  if (!err) return Outcome::kAccept;
  return err.text() == Cat({"proto: required field \"", required, "\" not set"})
             ? Outcome::kMissingRequired
             : Outcome::kReject;
}

// Unrecognised fields in the reference's form, which re-encodes what it
// keeps (varints in their fewest bytes, groups closed by their own key):
// ours are taken apart by the reference and put together again.
std::string Normalised(const std::string& ours) {
  google::protobuf::UnknownFieldSet set;
  FUZZ_CHECK(set.ParseFromString(ours), "the reference cannot read our unrecognised bytes");
  std::string out;
  FUZZ_CHECK(set.SerializeToString(&out), "the reference cannot write our unrecognised bytes");
  return out;
}

std::string Serialised(const google::protobuf::UnknownFieldSet& set) {
  std::string out;
  FUZZ_CHECK(set.SerializeToString(&out), "the reference cannot write its unrecognised fields");
  return out;
}

void CheckUnrecognised(const std::string& ours, const google::protobuf::UnknownFieldSet& reference,
                       const std::string& where) {
  FUZZ_CHECK(Normalised(ours) == Serialised(reference),
             "another unrecognised field than the reference's in " + where);
}

// The outcome checks common to both messages. Returns true when the fields
// are to be compared: the same outcome, no failure and no intended
// difference.
bool CheckOutcome(std::string_view data, tolvane::dfproto::oracle::Shape shape,
                  const tolvane::Error& err, Outcome ours, Outcome reference) {
  const std::optional<tolvane::dfproto::oracle::Difference> diff =
      tolvane::dfproto::oracle::Walker::FirstDifference(data, shape);
  if (diff) {
    const tolvane::dfproto::oracle::DifferenceInfo& info =
        tolvane::dfproto::oracle::kDifferences[*diff];
    FUZZ_CHECK(!info.ours_fails || err.text().rfind("proto: bad wiretype for field ", 0) == 0,
               Cat({info.name, ": ours gave \"", err.text(), "\""}));
    FUZZ_CHECK(!info.reference_fails || reference == Outcome::kReject,
               Cat({info.name, ": the reference did not fail"}));
    return false;
  }
  FUZZ_CHECK(ours == reference,
             Cat({"ours: ", Name(ours), " (", err.text(), "), reference: ", Name(reference)}));
  return ours != Outcome::kReject;
}

void CheckNotificationAgainstReference(std::string_view data,
                                       const tolvane::dfproto::CoreTextNotification& m,
                                       const tolvane::Error& err) {
  tolvane_oracle::CoreTextNotification r;
  const bool parsed = r.ParsePartialFromArray(data.data(), static_cast<int>(data.size()));
  const Outcome reference = !parsed             ? Outcome::kReject
                            : r.IsInitialized() ? Outcome::kAccept
                                                : Outcome::kMissingRequired;
  if (!CheckOutcome(data, tolvane::dfproto::oracle::Shape::kNotification, err,
                    Ours(err, "Fragments.{Unknown}"), reference)) {
    return;
  }
  FUZZ_CHECK(static_cast<size_t>(r.fragments_size()) == m.Fragments.size(),
             "another number of fragments than the reference's");
  for (size_t i = 0; i < m.Fragments.size(); ++i) {
    const tolvane::dfproto::CoreTextFragment& ours = m.Fragments[i];
    const tolvane_oracle::CoreTextFragment& theirs = r.fragments(static_cast<int>(i));
    const std::string where = "fragment " + std::to_string(i);
    FUZZ_CHECK(
        ours.Text.has_value() == theirs.has_text() && (!ours.Text || *ours.Text == theirs.text()),
        "another text than the reference's in " + where);
    FUZZ_CHECK(ours.Color.has_value() == theirs.has_color() &&
                   (!ours.Color || static_cast<int32_t>(*ours.Color) == theirs.color()),
               "another colour than the reference's in " + where);
    CheckUnrecognised(ours.XXX_unrecognized, theirs.unknown_fields(), where);
  }
  CheckUnrecognised(m.XXX_unrecognized, r.unknown_fields(), "the notification");
}

void CheckRequestAgainstReference(std::string_view data,
                                  const tolvane::dfproto::CoreRunCommandRequest& m,
                                  const tolvane::Error& err) {
  tolvane_oracle::CoreRunCommandRequest r;
  const bool parsed = r.ParsePartialFromArray(data.data(), static_cast<int>(data.size()));
  const Outcome reference = !parsed             ? Outcome::kReject
                            : r.IsInitialized() ? Outcome::kAccept
                                                : Outcome::kMissingRequired;
  if (!CheckOutcome(data, tolvane::dfproto::oracle::Shape::kRequest, err, Ours(err, "{Unknown}"),
                    reference)) {
    return;
  }
  FUZZ_CHECK(m.Command.has_value() == r.has_command() && (!m.Command || *m.Command == r.command()),
             "another command than the reference's");
  FUZZ_CHECK(std::vector<std::string>(r.arguments().begin(), r.arguments().end()) == m.Arguments,
             "other arguments than the reference's");
  CheckUnrecognised(m.XXX_unrecognized, r.unknown_fields(), "the request");
}

#endif  // TOLVANE_ORACLE

void FuzzNotification(std::string_view data) {
  static const std::set<std::string> fixed =
      FixedTexts({kNotification, kFragment},
                 {{kNotification, "Fragments", 2}, {kFragment, "Text", 2}, {kFragment, "Color", 0}},
                 "Fragments.{Unknown}");
  tolvane::dfproto::CoreTextNotification m;
  const tolvane::Error err = tolvane::dfproto::Unmarshal(data, &m);
  CheckForEachText(data, m, err);
#ifdef TOLVANE_ORACLE
  CheckNotificationAgainstReference(data, m, err);
#endif
  if (err) {
    CheckKnownText(err, fixed);
    return;
  }

  const std::string again = tolvane::dfproto::MarshalPartial(m);
  tolvane::dfproto::CoreTextNotification back;
  const tolvane::Error back_err = tolvane::dfproto::Unmarshal(again, &back);
  FUZZ_CHECK(!back_err, "re-encoded notification fails: " + std::string(back_err.text()));
  FUZZ_CHECK(SameFragments(m, back), "round trip changed the notification: " + m.String());
}

void FuzzRequest(std::string_view data) {
  static const std::set<std::string> fixed =
      FixedTexts({kRequest}, {{kRequest, "Command", 2}, {kRequest, "Arguments", 2}}, "{Unknown}");
  tolvane::dfproto::CoreRunCommandRequest m;
  const tolvane::Error err = tolvane::dfproto::Unmarshal(data, &m);
#ifdef TOLVANE_ORACLE
  CheckRequestAgainstReference(data, m, err);
#endif
  if (err) {
    CheckKnownText(err, fixed);
    return;
  }
  auto [again, encode_err] = tolvane::dfproto::Marshal(m);
  FUZZ_CHECK(!encode_err, "a decoded request does not encode: " + std::string(encode_err.text()));
  auto [plain, plain_err] = tolvane::dfproto::MarshalRequest(*m.Command, m.Arguments);
  FUZZ_CHECK(!plain_err && plain + m.XXX_unrecognized == again,
             "MarshalRequest encodes otherwise than Marshal: " + m.String());
  tolvane::dfproto::CoreRunCommandRequest back;
  const tolvane::Error back_err = tolvane::dfproto::Unmarshal(again, &back);
  FUZZ_CHECK(!back_err, "re-encoded request fails: " + std::string(back_err.text()));
  FUZZ_CHECK(back.Command == m.Command && back.Arguments == m.Arguments &&
                 back.XXX_unrecognized == m.XXX_unrecognized,
             "round trip changed the request: " + m.String());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  FuzzNotification(bytes);
  FuzzRequest(bytes);
  return 0;
}
