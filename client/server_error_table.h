// The table behind ServerError: result code to its fixed error, built on
// first use and read-only afterwards. Internal to the library: programs ask
// ServerError and ServerErrorCode (tolvane/server_errors.h).
#ifndef TOLVANE_CLIENT_SERVER_ERROR_TABLE_H_
#define TOLVANE_CLIENT_SERVER_ERROR_TABLE_H_

#include <cstdint>
#include <map>

#include "tolvane/error.h"

namespace tolvane {

// The table's order. A comparator of the library's own keeps the map's code
// out of the shared library's exports, which std::less over the exported
// Error would put there.
struct ByCode {
  bool operator()(int32_t a, int32_t b) const noexcept { return a < b; }
};

// Result code (a dfproto::CoreErrorNotification_ErrorCode value) to its
// error; the entry for CR_OK (0) is the empty error. Seven entries, -3 to 3.
// Lives, unchanged, until the process ends.
const std::map<int32_t, Error, ByCode>& serverErrors();

}  // namespace tolvane

#endif  // TOLVANE_CLIENT_SERVER_ERROR_TABLE_H_
