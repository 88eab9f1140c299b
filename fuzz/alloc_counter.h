// Counts the heap memory taken through the global operator new, so that a
// fuzzer can bound what one call allocates. Linking alloc_counter.cc into a
// program replaces operator new and delete with counting versions over
// malloc and free (the sanitizers still watch every block). One thread.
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

}  // namespace fuzz_support

#endif  // TOLVANE_FUZZ_ALLOC_COUNTER_H_
