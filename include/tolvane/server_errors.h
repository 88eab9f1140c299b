// The server's result codes and the fixed errors that every call returns for
// them. Each error is made once, on first use, and is the same value every time
// its code comes back, so callers may compare them by identity:
//   if (err == tolvane::ServerError(tolvane::dfproto::CR_NOT_FOUND)) ...
// The table is read-only once built and safe to read from several threads.
// ServerErrorCode answers which code an error stands for, also for a code
// that the table lacks.
#ifndef TOLVANE_SERVER_ERRORS_H_
#define TOLVANE_SERVER_ERRORS_H_

#include <cstdint>
#include <map>
#include <optional>

#include "tolvane/core_protocol.h"
#include "tolvane/error.h"
#include "tolvane/export.h"

namespace tolvane {

// Result code (a dfproto::CoreErrorNotification_ErrorCode value) to its error;
// the entry for CR_OK (0) is the empty error. Seven entries, -3 to 3. The
// table lives, unchanged, until the process ends.
TOLVANE_EXPORT const std::map<int32_t, Error>& serverErrors();

// The error for `code`: the table's entry, or no error for a code it lacks.
// (RunCommand does not leave an unlisted code at that: it reports it as
// "rpc call failed with unknown result code N".)
TOLVANE_EXPORT Error ServerError(int32_t code);

// The result code when `err` is the server's verdict on a command: one of the
// table's errors, or "rpc call failed with unknown result code N" with its N
// (which need not be a listed code). std::nullopt for every other error, and
// for success. A reply of a kind that no call expects reads "failure" like
// the CR_FAILURE entry, but it is not the server's verdict: it gives
// std::nullopt here, and the connection is out of step (Conn::Usable()).
TOLVANE_EXPORT std::optional<dfproto::CoreErrorNotification_ErrorCode> ServerErrorCode(
    const Error& err) noexcept;

}  // namespace tolvane

#endif  // TOLVANE_SERVER_ERRORS_H_
