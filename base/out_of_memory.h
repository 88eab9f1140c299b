// The error for an allocation that failed, as every layer reports it: "out of
// memory for N bytes", N being the size that could not be had. A caller that
// names itself wraps it ("RunCommand: out of memory for N bytes").
#ifndef TOLVANE_BASE_OUT_OF_MEMORY_H_
#define TOLVANE_BASE_OUT_OF_MEMORY_H_

#include <cstddef>

#include "tolvane/error.h"

namespace tolvane::base {

// Allocates its text, so it may itself throw std::bad_alloc, which the call
// that runs it catches.
[[gnu::cold]] Error OutOfMemoryFor(size_t bytes);

}  // namespace tolvane::base

#endif  // TOLVANE_BASE_OUT_OF_MEMORY_H_
