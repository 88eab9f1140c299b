// The two enumerations under the names that the protocol gives them, for the
// codec: the public ones of tolvane/text_sink.h and tolvane/server_errors.h,
// whose values keep their protocol names (COLOR_RED, CR_NOT_FOUND); and
// their values' names, each list in order from the enumeration's lowest
// value: what ColorName and ResultCodeName give, and what the message
// package's name tables are made of. Internal.
#ifndef TOLVANE_DFPROTO_ENUMS_H_
#define TOLVANE_DFPROTO_ENUMS_H_

#include <string_view>

#include "tolvane/server_errors.h"
#include "tolvane/text_sink.h"

namespace tolvane::dfproto {

using CoreTextFragment_Color = ::tolvane::Color;
using CoreErrorNotification_ErrorCode = ::tolvane::ResultCode;
using enum ::tolvane::Color;
using enum ::tolvane::ResultCode;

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

#endif  // TOLVANE_DFPROTO_ENUMS_H_
