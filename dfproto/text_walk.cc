#include "dfproto/text_walk.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "dfproto/decoding.h"

namespace tolvane::dfproto {
namespace {

base::Error Visit(const FragmentVisitor& visit, const decoding::FragmentRead& fragment) {
  return visit(std::string_view(fragment.text, fragment.text_size),
               fragment.has_colour() ? std::optional<CoreTextFragment_Color>(
                                           static_cast<CoreTextFragment_Color>(fragment.colour))
                                     : std::nullopt);
}

// Fragments kept aside by the first pass; a body of more is decoded twice.
constexpr size_t kKeptFragments = 8;

// The parts of a DecodeNotification sink that take nothing as it comes: the
// fragment is seen whole at its end, and unrecognised bytes are dropped.
struct ViewsAtEnd {
  std::string* NotificationUnrecognized() { return nullptr; }
  void BeginFragment() {}
  std::string* FragmentUnrecognized() { return nullptr; }
  void Text(std::string_view) {}
  void Colour(CoreTextFragment_Color) {}
};

// The first pass: keeps the first few fragments and counts them all. The
// array is the caller's, so that what this keeps of its own can stay in
// registers.
class KeepFirst : public ViewsAtEnd {
 public:
  explicit KeepFirst(decoding::FragmentRead* kept) : kept_(kept) {}

  base::Error EndFragment(decoding::FragmentRead fragment) {
    if (count < kKeptFragments) kept_[count] = fragment;
    ++count;
    return {};
  }

  size_t count = 0;

 private:
  decoding::FragmentRead* kept_;
};

// The second pass, over a body known to decode: hands each fragment out.
class HandOut : public ViewsAtEnd {
 public:
  explicit HandOut(FragmentVisitor visit) : visit_(visit) {}

  base::Error EndFragment(decoding::FragmentRead fragment) { return Visit(visit_, fragment); }

 private:
  FragmentVisitor visit_;
};

}  // namespace

base::Error ForEachText(std::string_view data, FragmentVisitor on_fragment) {
  // Nothing is handed out before the whole body has decoded. The fragments
  // of a body with few of them are kept from that one pass; with more, a
  // second pass hands them out. The array is left as it is until written:
  // zeroing it would cost a body of one fragment more than decoding it does.
  decoding::FragmentRead kept[kKeptFragments];
  KeepFirst first(kept);
  base::Error err = decoding::DecodeNotification(data, first);
  if (err) return err;
  if (first.count <= kKeptFragments) {
    for (size_t i = 0; i < first.count && !err; ++i) err = Visit(on_fragment, kept[i]);
    return err;
  }
  HandOut second(on_fragment);
  return decoding::DecodeNotification(data, second);
}

}  // namespace tolvane::dfproto
