// Loaded into the tool with LD_PRELOAD: from the Nth call of malloc on (N in
// TOLVANE_FAIL_MALLOC_FROM, counting from 0), every call fails, as when the
// heap has run out for good. Without the variable nothing fails. The tool
// links the C++ runtime statically but the C library dynamically, so this
// malloc is the one beneath its operator new, and beneath the runtime's own
// reserve for exceptions, asked for while the program loads (call 0).
#include <stdlib.h>

#include <cstddef>

extern "C" void* __libc_malloc(size_t size);

namespace {

long left = -1;  // calls that still succeed; -1 for all
bool read_env = false;

}  // namespace

extern "C" [[gnu::visibility("default")]] void* malloc(size_t size) noexcept {
  if (!read_env) {
    read_env = true;
    const char* from = getenv("TOLVANE_FAIL_MALLOC_FROM");
    if (from != nullptr) left = atol(from);
  }
  if (left == 0) return nullptr;
  if (left > 0) --left;
  return __libc_malloc(size);
}
