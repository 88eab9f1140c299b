#include "fuzz/alloc_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Sizes are the allocator's own (malloc_usable_size), which is what free
// gives back, so the count returns to where it was once everything is freed.
// Atomic only because a fuzzing engine may allocate on a thread of its own;
// the window is meant for one thread.
std::atomic<size_t> live{0};
std::atomic<size_t> peak{0};

void* Take(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const size_t now =
      live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  if (now > peak.load(std::memory_order_relaxed)) peak.store(now, std::memory_order_relaxed);
  return p;
}

void Give(void* p) noexcept {
  if (p == nullptr) return;
  live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(size_t size) { return Take(size); }
void* operator new[](size_t size) { return Take(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return Take(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return Take(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, size_t) noexcept { Give(p); }
void operator delete[](void* p, size_t) noexcept { Give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Give(p); }

namespace fuzz_support {

size_t LiveBytes() { return live.load(std::memory_order_relaxed); }

AllocationWindow::AllocationWindow() : base_(LiveBytes()), outer_peak_(peak.load()) {
  peak.store(base_);
}

AllocationWindow::~AllocationWindow() {
  if (outer_peak_ > peak.load()) peak.store(outer_peak_);
}

size_t AllocationWindow::PeakAbove() const {
  const size_t p = peak.load();
  return p > base_ ? p - base_ : 0;
}

}  // namespace fuzz_support
