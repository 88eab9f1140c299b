// The two enumerations under the names that the protocol gives them, for the
// codec: the public ones of tolvane/text_sink.h and tolvane/server_errors.h,
// whose values keep their protocol names (COLOR_RED, CR_NOT_FOUND). Internal.
#ifndef TOLVANE_DFPROTO_ENUMS_H_
#define TOLVANE_DFPROTO_ENUMS_H_

#include "tolvane/server_errors.h"
#include "tolvane/text_sink.h"

namespace tolvane::dfproto {

using CoreTextFragment_Color = ::tolvane::Color;
using CoreErrorNotification_ErrorCode = ::tolvane::ResultCode;
using enum ::tolvane::Color;
using enum ::tolvane::ResultCode;

}  // namespace tolvane::dfproto

#endif  // TOLVANE_DFPROTO_ENUMS_H_
