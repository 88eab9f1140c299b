// The names of the two enumerations' values, each list in order from the
// enumeration's lowest value: what ColorName and ResultCodeName give, and
// what the message package's name tables are made of. Internal.
#ifndef TOLVANE_DFPROTO_ENUM_NAMES_H_
#define TOLVANE_DFPROTO_ENUM_NAMES_H_

#include <string_view>

namespace tolvane::dfproto {

// From COLOR_BLACK (0).
inline constexpr std::string_view kColorNames[] = {
    "COLOR_BLACK",    "COLOR_BLUE",         "COLOR_GREEN",      "COLOR_CYAN",
    "COLOR_RED",      "COLOR_MAGENTA",      "COLOR_BROWN",      "COLOR_GREY",
    "COLOR_DARKGREY", "COLOR_LIGHTBLUE",    "COLOR_LIGHTGREEN", "COLOR_LIGHTCYAN",
    "COLOR_LIGHTRED", "COLOR_LIGHTMAGENTA", "COLOR_YELLOW",     "COLOR_WHITE",
};

// From CR_LINK_FAILURE (-3).
inline constexpr std::string_view kResultCodeNames[] = {
    "CR_LINK_FAILURE", "CR_WOULD_BREAK", "CR_NOT_IMPLEMENTED", "CR_OK",
    "CR_FAILURE",      "CR_WRONG_USAGE", "CR_NOT_FOUND",
};

}  // namespace tolvane::dfproto

#endif  // TOLVANE_DFPROTO_ENUM_NAMES_H_
