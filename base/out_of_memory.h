// The error for an allocation that failed, as every layer reports it: "out of
// memory for N bytes", N being the size that could not be had. A caller that
// names itself wraps it ("RunCommand: out of memory for N bytes").
#ifndef TOLVANE_BASE_OUT_OF_MEMORY_H_
#define TOLVANE_BASE_OUT_OF_MEMORY_H_

#include <cstddef>

#include "tolvane/error.h"

namespace tolvane::base {

// Allocates its text, so it may itself run out of memory (std::bad_alloc):
// callers on a path that must not throw have a fixed error to fall back on.
[[gnu::cold]] Error OutOfMemoryFor(size_t bytes);

}  // namespace tolvane::base

#endif  // TOLVANE_BASE_OUT_OF_MEMORY_H_
