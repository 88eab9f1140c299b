#include "fuzz/alloc_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// Sizes are the allocator's own (malloc_usable_size), which is what free
// gives back, so the count returns to where it was once everything is freed.
// Atomic only because a fuzzing engine may allocate on a thread of its own;
// the window is meant for one thread.
std::atomic<size_t> live{0};
std::atomic<size_t> peak{0};

// The failures that an AllocationFaults plans, on its own thread only.
struct Faults {
  bool on = false;
  fuzz_support::AllocationFaults::Mode mode = fuzz_support::AllocationFaults::Mode::kOne;
  size_t n = 0;
  size_t numbered = 0;  // allocations seen since it was made
  size_t failed = 0;
  int held_off = 0;           // FaultsHeldOff alive
  size_t mapping = SIZE_MAX;  // the mapping that fails
  size_t mappings = 0;        // mappings seen since it was made
};
thread_local Faults faults;

bool Fails(size_t size) {
  if (!faults.on || faults.held_off > 0) return false;
  using Mode = fuzz_support::AllocationFaults::Mode;
  const size_t number = faults.numbered++;
  const bool fails = faults.mode == Mode::kOne     ? number == faults.n
                     : faults.mode == Mode::kFrom  ? number >= faults.n
                     : faults.mode == Mode::kLarge ? size >= faults.n
                                                   : false;
  if (fails) ++faults.failed;
  return fails;
}

void* Take(size_t size) {
  if (Fails(size)) throw std::bad_alloc();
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

AllocationFaults::AllocationFaults(Mode mode, size_t n) {
  faults.on = true;
  faults.mode = mode;
  faults.n = n;
  faults.numbered = 0;
  faults.failed = 0;
  faults.mapping = SIZE_MAX;
  faults.mappings = 0;
}

void AllocationFaults::FailMapping(size_t n) { faults.mapping = n; }

bool MappingFails() {
  if (!faults.on || faults.held_off > 0) return false;
  if (faults.mappings++ != faults.mapping) return false;
  ++faults.failed;
  return true;
}

AllocationFaults::~AllocationFaults() { faults.on = false; }

size_t AllocationFaults::failed() const { return faults.failed; }

FaultsHeldOff::FaultsHeldOff() { ++faults.held_off; }

FaultsHeldOff::~FaultsHeldOff() { --faults.held_off; }

}  // namespace fuzz_support
