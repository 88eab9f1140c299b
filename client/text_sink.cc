#include "tolvane/text_sink.h"

#include <cstdint>
#include <iterator>

#include "dfproto/enum_names.h"

namespace tolvane::dfproto {

std::string_view ColorName(CoreTextFragment_Color value) noexcept {
  const auto index = static_cast<uint32_t>(value);
  return index < std::size(kColorNames) ? kColorNames[index] : std::string_view();
}

}  // namespace tolvane::dfproto
