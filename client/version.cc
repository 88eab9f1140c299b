#include "tolvane/version.h"

namespace tolvane {

// Compiled into the library, so that it tells the library's version, not the
// one of the headers that a program was compiled with.
const char* Version() noexcept { return TOLVANE_VERSION_STRING; }

}  // namespace tolvane
