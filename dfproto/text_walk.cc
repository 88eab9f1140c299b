#include "dfproto/text_walk.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "dfproto/decoding.h"
#include "dfproto/core_protocol.h"

namespace tolvane::dfproto {
namespace {

using decoding::FragmentRead;

// The colour as TextSink::Text takes it, put together in one register: the
// value in the low 32 bits, the flag of a present value in the byte above
// (the layout of an optional int32 in libstdc++ and libc++; the tests compare
// every colour handed out with Unmarshal's). Written as `has_color() ?
// optional(color) : nullopt`, g++ stores the two parts on the stack and loads
// them back whole for the call, a failed store forwarding on every fragment
// that made the walk of 1024 small fragments half again as slow.
std::optional<CoreTextFragment_Color> ColorOf(const FragmentRead& fragment) {
  static_assert(std::endian::native == std::endian::little &&
                sizeof(std::optional<CoreTextFragment_Color>) == sizeof(uint64_t));
  const uint64_t bits =
      fragment.has_color() ? uint64_t{1} << 32 | static_cast<uint32_t>(fragment.color) : 0;
  // Copied in rather than bit_cast: g++ 12 also stores a bit_cast optional to
  // the stack for each copy made on the way to the sink, four dead stores per
  // fragment; this way one is left.
  std::optional<CoreTextFragment_Color> color;
  std::memcpy(static_cast<void*>(&color), &bits, sizeof color);
  return color;
}

// Hands one fragment to the sink; marks an error that it returns as the sink's.
Error HandTo(TextSink& sink, const FragmentRead& fragment, bool* stopped) {
  Error err = sink.Text(std::string_view(fragment.text, fragment.text_size), ColorOf(fragment));
  if (err) *stopped = true;
  return err;
}

// Fragments kept aside by the first pass; a body of more is decoded twice.
constexpr size_t kKeptFragments = 8;

// What both passes' sinks leave aside: the unrecognised bytes, and each text
// and colour as it comes (the fragment is taken whole at its end).
struct AtFragmentEnd {
  std::string* Unrecognized() { return nullptr; }
  std::string* BeginFragment() { return nullptr; }
  void Text(std::string_view) {}
  void Color(CoreTextFragment_Color) {}
};

// The first pass: keeps the first few fragments and counts them all. The
// array is the caller's, so that what this keeps of its own can stay in
// registers.
struct KeepFirst : AtFragmentEnd {
  Error EndFragment(const FragmentRead& fragment) {
    if (count < kKeptFragments) kept[count] = fragment;
    ++count;
    return {};
  }

  FragmentRead* kept;
  size_t count = 0;
};

// The second pass, over a body known to decode: hands each fragment out.
struct HandOut : AtFragmentEnd {
  Error EndFragment(const FragmentRead& fragment) { return HandTo(sink, fragment, stopped); }

  TextSink& sink;
  bool* stopped;
};

}  // namespace

Error ForEachText(std::string_view data, TextSink& sink, bool* stopped) {
  *stopped = false;
  // Nothing is handed out before the whole body has decoded. The fragments
  // of a body with few of them are kept from that one pass; with more, a
  // second pass hands them out. The array is left as it is until written:
  // zeroing it would cost a body of one fragment more than decoding it does.
  FragmentRead kept[kKeptFragments];
  KeepFirst first{{}, kept};
  // err is returned at the end as well (null there): a fresh Error returned
  // instead leaves err to be destroyed, a few instructions on every call.
  Error err = decoding::DecodeNotification(data, first);
  if (err) return err;
  if (first.count > kKeptFragments) {
    HandOut second{{}, sink, stopped};
    return decoding::DecodeNotification(data, second);
  }
  // Each error is tested where it comes back, not gathered into one variable
  // returned at the end: that one would live in the caller's memory, stored
  // and loaded again around every call (half again as slow for 8 fragments).
  for (size_t i = 0; i < first.count; ++i) {
    if (Error stop = HandTo(sink, kept[i], stopped)) return stop;
  }
  return err;
}

}  // namespace tolvane::dfproto
