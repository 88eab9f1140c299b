#include "dfproto/text_walk.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "dfproto/core_protocol.h"
#include "dfproto/decoding.h"

namespace tolvane::dfproto {
namespace {

using decoding::FragmentRead;

// What both passes' sinks leave aside: the unrecognised bytes, and each text
// and colour as it comes (the fragment is taken whole at its end).
struct AtFragmentEnd {
  std::string* Unrecognized() { return nullptr; }
  std::string* BeginFragment() { return nullptr; }
  void Text(std::string_view) {}
  void Color(CoreTextFragment_Color) {}
};

// The first pass: decodes, counting the fragments and keeping the last.
struct Validate : AtFragmentEnd {
  Error EndFragment(const FragmentRead& fragment) {
    last = fragment;
    ++count;
    return {};
  }

  FragmentRead last{};
  size_t count = 0;
};

// The second pass, over a body known to decode: hands each fragment out, and
// marks an error that the sink returns as the sink's.
struct HandOut : AtFragmentEnd {
  Error EndFragment(const FragmentRead& fragment) {
    const auto color = static_cast<CoreTextFragment_Color>(fragment.color);
    Error err = sink.Text(std::string_view(fragment.text, fragment.text_size),
                          fragment.has_color() ? std::optional(color) : std::nullopt);
    if (err) *stopped = true;
    return err;
  }

  TextSink& sink;
  bool* stopped;
};

}  // namespace

Error ForEachText(std::string_view data, TextSink& sink, bool* stopped) {
  *stopped = false;
  // Nothing is handed out before the whole body has decoded.
  Validate first;
  if (Error err = decoding::DecodeNotification(data, first)) return err;
  HandOut second{{}, sink, stopped};
  // A lone fragment, the common small reply, goes out from the first pass.
  if (first.count == 1) return second.EndFragment(first.last);
  return decoding::DecodeNotification(data, second);
}

}  // namespace tolvane::dfproto
