/*
 * Finds a color's name by its value; a value past the end of the table gives an empty view.
 */
#include "tolvane/text_sink.h"

#include <cstdint>
#include <iterator>

#include "dfproto/enums.h"

namespace tolvane {

std::string_view ColorName(Color value) noexcept {
  const auto index = static_cast<uint32_t>(value);
  return index < std::size(dfproto::kColorNames) ? dfproto::kColorNames[index] : std::string_view();
}

}  // namespace tolvane
