// FailingNew: makes the global operator new fail with std::bad_alloc (or
// return nullptr, for the nothrow forms) for every request of at least a
// given size on the calling thread, while one lives, so that a test can see
// what the code does when memory cannot be had. AtNextNew: runs a function
// once, at the next allocation on the calling thread, so that a test can act
// at a moment that nothing but an allocation marks. Linking failing_new.cc into
// a test program replaces operator new and delete with versions over malloc
// and free (the sanitizers still watch every block).
#ifndef TOLVANE_TESTS_CLIENT_FAILING_NEW_H_
#define TOLVANE_TESTS_CLIENT_FAILING_NEW_H_

#include <cstddef>

namespace testing_support {

class FailingNew {
 public:
  explicit FailingNew(size_t from);
  ~FailingNew();
  FailingNew(const FailingNew&) = delete;
  FailingNew& operator=(const FailingNew&) = delete;

 private:
  size_t outer_;
};

// While one lives, the next operator new on the calling thread first calls
// `call` (once; an allocation that `call` makes does not call it again).
// Nothing is called after the object has gone.
class AtNextNew {
 public:
  explicit AtNextNew(void (*call)());
  ~AtNextNew();
  AtNextNew(const AtNextNew&) = delete;
  AtNextNew& operator=(const AtNextNew&) = delete;

  bool ran() const;
};

}  // namespace testing_support

#endif  // TOLVANE_TESTS_CLIENT_FAILING_NEW_H_
