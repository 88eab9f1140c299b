/*
 * The replaced forms of new run any armed function, compare the size with a limit, then call
 * malloc; the deletes free. The two guard classes only set and reset the thread-local state behind
 * this. Each guard must therefore be destroyed on the thread that made it.
 */
#include "tests/client/failing_new.h"

#include <cstdlib>
#include <limits>
#include <new>

namespace {

thread_local size_t fail_from = std::numeric_limits<size_t>::max();
thread_local void (*at_next_new)() = nullptr;
thread_local bool at_next_new_ran = false;

void RunAtNextNew() noexcept {
  if (at_next_new == nullptr) return;
  void (*const call)() = at_next_new;
  // Disarmed before the call, because an allocation inside it comes back here and would recurse.
  at_next_new = nullptr;
  at_next_new_ran = true;
  call();
}

void* Take(size_t size) {
  RunAtNextNew();
  // With a limit of 16, 15 bytes pass and 16 fail; a limit of 0 fails even empty requests.
  if (size >= fail_from) throw std::bad_alloc();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* TakeOrNull(size_t size) noexcept {
  RunAtNextNew();
  if (size >= fail_from) return nullptr;
  // malloc(0) may return null, which the caller would take for a failure.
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

// An inner limit replaces the outer one, even if higher, until destroyed.
FailingNew::FailingNew(size_t from) : outer_(fail_from) { fail_from = from; }
FailingNew::~FailingNew() { fail_from = outer_; }

AtNextNew::AtNextNew(void (*call)()) {
  at_next_new = call;
  at_next_new_ran = false;
}
AtNextNew::~AtNextNew() { at_next_new = nullptr; }
bool AtNextNew::ran() const { return at_next_new_ran; }

}  // namespace testing_support
