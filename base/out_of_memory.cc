/*
 * Turns the size of a failed allocation into an error of kind kOutOfMemory.
 */
#include "base/out_of_memory.h"

#include <string>

namespace tolvane::base {

Error OutOfMemoryFor(size_t bytes) {
  return Error::New("out of memory for " + std::to_string(bytes) + " bytes",
                    Error::Kind::kOutOfMemory);
}

}  // namespace tolvane::base
