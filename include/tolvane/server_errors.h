// The server's result codes and the fixed errors that every call returns for
// them. Each error is a constant (Error::Fixed), the same value every time
// its code comes back, so callers may compare them by identity:
//   if (err == tolvane::ServerError(tolvane::CR_NOT_FOUND)) ...
// The errors are read-only and safe to read from several threads.
// ServerErrorCode answers which code an error stands for, also for a code
// not listed.
#ifndef TOLVANE_SERVER_ERRORS_H_
#define TOLVANE_SERVER_ERRORS_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "tolvane/error.h"
#include "tolvane/export.h"

namespace tolvane {

// The server's result codes. A plain enumeration with an int32 underlying
// type: a code off the wire may be any 32-bit number, named here or not.
enum ResultCode : int32_t {
  CR_LINK_FAILURE = -3,
  CR_WOULD_BREAK = -2,
  CR_NOT_IMPLEMENTED = -1,
  CR_OK = 0,
  CR_FAILURE = 1,
  CR_WRONG_USAGE = 2,
  CR_NOT_FOUND = 3,
};

// The code's name, "CR_NOT_FOUND", or an empty view for a code not named
// above. The text lives for ever.
TOLVANE_EXPORT std::string_view ResultCodeName(ResultCode code) noexcept;

// The error for `code`, one of the seven codes above (no error for CR_OK), or
// no error for a code not listed.
// (RunCommand does not leave an unlisted code at that: it reports it as
// "rpc call failed with unknown result code N".)
TOLVANE_EXPORT Error ServerError(int32_t code) noexcept;

// The result code when `err` is the server's verdict on a command: one of the
// fixed errors, or "rpc call failed with unknown result code N" with its N
// (which need not be a listed code). std::nullopt for every other error, and
// for success. A reply of a kind that no call expects reads "failure" like
// the CR_FAILURE entry, but it is not the server's verdict: it gives
// std::nullopt here, and the connection is out of step (Conn::Usable()).
TOLVANE_EXPORT std::optional<ResultCode> ServerErrorCode(const Error& err) noexcept;

}  // namespace tolvane

#endif  // TOLVANE_SERVER_ERRORS_H_
