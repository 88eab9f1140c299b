// Counts the heap memory taken through the global operator new, so that a
// fuzzer can bound what one call allocates, and makes chosen allocations fail
// as when memory runs out. Linking alloc_counter.cc into a program replaces
// operator new and delete with counting versions over malloc and free (the
// sanitizers still watch every block). One thread.
#ifndef TOLVANE_FUZZ_ALLOC_COUNTER_H_
#define TOLVANE_FUZZ_ALLOC_COUNTER_H_

#include <cstddef>

namespace fuzz_support {

// Bytes held now through operator new.
size_t LiveBytes();

// Measures the highest number of bytes held at once above what was held
// when the window opened, until it is read.
class AllocationWindow {
 public:
  AllocationWindow();
  ~AllocationWindow();
  AllocationWindow(const AllocationWindow&) = delete;
  AllocationWindow& operator=(const AllocationWindow&) = delete;

  size_t PeakAbove() const;

 private:
  size_t base_;
  size_t outer_peak_;
};

// While it lives, allocations through operator new on the thread that made it
// fail as when memory has run out: std::bad_alloc, or nullptr from the
// nothrow forms. Which ones fail:
//   kOne    the one numbered n (0 is the first made after this was made);
//   kFrom   that one and every later one;
//   kLarge  every one of at least n bytes;
//   kNone   none (for mapping faults alone).
// Allocations made while a FaultsHeldOff lives on the thread are neither
// failed nor numbered. Mappings (MappingFails) are numbered apart from them.
// One at a time.
class AllocationFaults {
 public:
  enum class Mode { kOne, kFrom, kLarge, kNone };
  AllocationFaults(Mode mode, size_t n);
  ~AllocationFaults();
  AllocationFaults(const AllocationFaults&) = delete;
  AllocationFaults& operator=(const AllocationFaults&) = delete;

  // Makes the mapping numbered n fail as well (0 is the first that
  // MappingFails sees after this was made).
  void FailMapping(size_t n);

  // How many allocations and mappings it has made fail so far.
  size_t failed() const;
};

// For a program's own mmap and mremap: whether this mapping is to fail, as
// the AllocationFaults alive plan; counted in its failed().
bool MappingFails();

// Lets every allocation through while it lives, for the code of the program's
// own that runs under AllocationFaults (a scripted stream, a sink, a check).
// May nest.
class FaultsHeldOff {
 public:
  FaultsHeldOff();
  ~FaultsHeldOff();
  FaultsHeldOff(const FaultsHeldOff&) = delete;
  FaultsHeldOff& operator=(const FaultsHeldOff&) = delete;
};

}  // namespace fuzz_support

#endif  // TOLVANE_FUZZ_ALLOC_COUNTER_H_
