// The server's result codes and the fixed errors that RunCommand returns for
// them. Each error is made once, on first use, and is the same value every time
// its code comes back, so callers may compare them by identity:
//   if (err == tolvane::ServerError(tolvane::dfproto::CR_NOT_FOUND)) ...
// The table is read-only once built and safe to read from several threads.
#ifndef TOLVANE_SERVER_ERRORS_H_
#define TOLVANE_SERVER_ERRORS_H_

#include <cstdint>
#include <map>

#include "tolvane/error.h"
#include "tolvane/export.h"

namespace tolvane {

// Result code (a dfproto::CoreErrorNotification_ErrorCode value) to its error;
// the entry for CR_OK (0) is the empty error. Seven entries, -3 to 3. The
// table lives, unchanged, until the process ends.
TOLVANE_EXPORT const std::map<int32_t, base::Error>& serverErrors();

// The error for `code`: the table's entry, or no error for a code it lacks.
// (RunCommand does not leave an unlisted code at that: it reports it as
// "rpc call failed with unknown result code N".)
TOLVANE_EXPORT base::Error ServerError(int32_t code);

}  // namespace tolvane

#endif  // TOLVANE_SERVER_ERRORS_H_
