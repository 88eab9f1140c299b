// The error that a call returns for the server's verdict, its result code.
// Internal to the library: programs ask ServerError and ServerErrorCode
// (tolvane/server_errors.h).
#ifndef TOLVANE_CLIENT_SERVER_VERDICT_H_
#define TOLVANE_CLIENT_SERVER_VERDICT_H_

#include <cstdint>

#include "tolvane/error.h"

namespace tolvane {

// No error for CR_OK; ServerError(code) for a listed code; for any other, a
// new error "rpc call failed with unknown result code N" of kind kServer
// with its code. May throw std::bad_alloc for that text alone.
Error Verdict(int32_t code);

}  // namespace tolvane

#endif  // TOLVANE_CLIENT_SERVER_VERDICT_H_
