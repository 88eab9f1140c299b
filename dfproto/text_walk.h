// The walk over a text notification's fragments that keeps nothing: each
// fragment's text and colour handed to the caller straight from the body,
// after the body has been decoded whole by the rules of Unmarshal
// (dfproto/wire.h). A notification holds a record of some 80 bytes per
// fragment, and a fragment takes as little as 2 bytes of a body; this way a
// body costs no memory beyond its own. Safe on any input, keeps no state, and
// may run on several threads at once on different bodies.
#ifndef TOLVANE_DFPROTO_TEXT_WALK_H_
#define TOLVANE_DFPROTO_TEXT_WALK_H_

#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include "tolvane/core_protocol.h"
#include "tolvane/error.h"

namespace tolvane::dfproto {

// A reference to a callable object, taken as
//   base::Error(std::string_view text, std::optional<CoreTextFragment_Color> colour)
// without owning or copying it: the object must outlive every call made
// through the reference, as a lambda written into the call's argument list
// does. Cheap to copy and to pass by value.
class FragmentVisitor {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FragmentVisitor> &&
           std::is_object_v<std::remove_reference_t<F>> &&
           std::is_invocable_r_v<base::Error, F&, std::string_view,
                                 std::optional<CoreTextFragment_Color>>) FragmentVisitor(F&& f)
  noexcept  // implicit: converts from any such callable
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_(&Call<std::remove_reference_t<F>>) {}

  base::Error operator()(std::string_view text,
                         std::optional<CoreTextFragment_Color> colour) const {
    return call_(object_, text, colour.value_or(COLOR_BLACK), colour.has_value());
  }

 private:
  // The colour crosses the call as its two parts: an optional put together
  // in registers is stored and reloaded whole, a costly stall on every call.
  template <typename F>
  static base::Error Call(void* object, std::string_view text, CoreTextFragment_Color colour,
                          bool has_colour) {
    return (*static_cast<F*>(object))(
        text, has_colour ? std::optional<CoreTextFragment_Color>(colour) : std::nullopt);
  }

  void* object_;
  base::Error (*call_)(void*, std::string_view, CoreTextFragment_Color, bool);
};

// Decodes `data` by the rules of Unmarshal, storing nothing. Only when all of
// data decodes does it call on_fragment, once per fragment, in order, with the
// fragment's text (its last text field, as a view into data valid during the
// call) and its colour (its last colour field, the low 32 bits read as
// signed, not checked against the table) or std::nullopt when it has none;
// it then returns no error. On a decode failure it returns Unmarshal's error
// and calls nothing. An error that on_fragment returns stops the walk: no
// further call is made, and ForEachText returns that very error.
base::Error ForEachText(std::string_view data, FragmentVisitor on_fragment);

}  // namespace tolvane::dfproto

#endif  // TOLVANE_DFPROTO_TEXT_WALK_H_
