/*
 * Routes the replaced forms of operator new through two helpers, one that throws and one that
 * returns null, which check the request against a per-thread threshold before calling malloc; the
 * guard class sets that threshold.
 */
#include "tests/client/failing_new.h"

#include <cstdlib>
#include <limits>
#include <new>

namespace {

thread_local size_t fail_from = std::numeric_limits<size_t>::max();

void* Take(size_t size) {
  if (size >= fail_from) throw std::bad_alloc();
  // malloc(0) may return null, which would pass for exhaustion here, so an empty request takes one
  // byte.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* TakeOrNull(size_t size) noexcept {
  if (size >= fail_from) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(size_t size) { return Take(size); }
void* operator new[](size_t size) { return Take(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return TakeOrNull(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return TakeOrNull(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace testing_support {

// Keeping the previous threshold lets guards nest: when an inner one ends, the outer limit applies
// again, not the unlimited default.
FailingNew::FailingNew(size_t from) : outer_(fail_from) { fail_from = from; }
FailingNew::~FailingNew() { fail_from = outer_; }

}  // namespace testing_support
