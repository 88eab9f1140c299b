// Fuzzes the text notification decoder, dfproto::Unmarshal, on arbitrary
// bytes. Besides the sanitizers' checks (no crash, no read out of bounds, no
// leak): every failure is one of the decoder's own texts; every success
// survives a round trip (encoding what was decoded and decoding that again
// gives the same notification); and dfproto::ForEachText, which RunCommand
// decodes with, gives the same outcome. The same bytes also go through the
// request decoder, with the first two properties.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dfproto/core_protocol.h"
#include "dfproto/text_walk.h"
#include "dfproto/wire.h"
#include "fuzz/check.h"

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

void CheckKnownText(const base::Error& err, const std::set<std::string>& fixed) {
  FUZZ_CHECK(fixed.count(err.text()) == 1 || IsBadByteLength(err.text()),
             "unknown decoder failure: " + err.text());
}

bool SameFragments(const dfproto::CoreTextNotification& a, const dfproto::CoreTextNotification& b) {
  if (a.Fragments.size() != b.Fragments.size() || a.XXX_unrecognized != b.XXX_unrecognized) {
    return false;
  }
  for (size_t i = 0; i < a.Fragments.size(); ++i) {
    const dfproto::CoreTextFragment& x = a.Fragments[i];
    const dfproto::CoreTextFragment& y = b.Fragments[i];
    if (x.Text != y.Text || x.Color != y.Color || x.XXX_unrecognized != y.XXX_unrecognized) {
      return false;
    }
  }
  return true;
}

void FuzzNotification(std::string_view data) {
  static const std::set<std::string> fixed =
      FixedTexts({kNotification, kFragment},
                 {{kNotification, "Fragments", 2}, {kFragment, "Text", 2}, {kFragment, "Color", 0}},
                 "Fragments.{Unknown}");
  dfproto::CoreTextNotification m;
  const base::Error err = dfproto::Unmarshal(data, &m);

  // ForEachText, RunCommand's decoder, must agree: the same failure, and
  // then no text at all; or the same texts in order.
  std::vector<std::string> texts;
  const base::Error each_err = dfproto::ForEachText(
      data, [&](std::string_view t, std::optional<dfproto::CoreTextFragment_Color>) {
        texts.emplace_back(t);
        return base::Error();
      });
  FUZZ_CHECK(each_err.text() == err.text(),
             "ForEachText: \"" + each_err.text() + "\", Unmarshal: \"" + err.text() + "\"");
  if (err) {
    FUZZ_CHECK(texts.empty(), "ForEachText handed out texts of a body that fails");
    CheckKnownText(err, fixed);
    return;
  }
  FUZZ_CHECK(texts.size() == m.Fragments.size(), "ForEachText: another number of texts");
  for (size_t i = 0; i < texts.size(); ++i) {
    FUZZ_CHECK(m.Fragments[i].Text && texts[i] == *m.Fragments[i].Text,
               "ForEachText: another text at " + std::to_string(i));
  }

  const std::string again = dfproto::MarshalPartial(m);
  dfproto::CoreTextNotification back;
  const base::Error back_err = dfproto::Unmarshal(again, &back);
  FUZZ_CHECK(!back_err, "re-encoded notification fails: " + back_err.text());
  FUZZ_CHECK(SameFragments(m, back), "round trip changed the notification: " + m.String());
}

void FuzzRequest(std::string_view data) {
  static const std::set<std::string> fixed = FixedTexts(
      {kRequest}, {{kRequest, "Command", 2}, {kRequest, "Arguments", 2}}, "{Unknown}");
  dfproto::CoreRunCommandRequest m;
  if (base::Error err = dfproto::Unmarshal(data, &m)) {
    CheckKnownText(err, fixed);
    return;
  }
  auto [again, encode_err] = dfproto::Marshal(m);
  FUZZ_CHECK(!encode_err, "a decoded request does not encode: " + encode_err.text());
  dfproto::CoreRunCommandRequest back;
  const base::Error err = dfproto::Unmarshal(again, &back);
  FUZZ_CHECK(!err, "re-encoded request fails: " + err.text());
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
