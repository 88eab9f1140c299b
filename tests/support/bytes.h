// Bytes({0xfc, 0xff, 0, 0}): byte strings from numbers, for readable test
// fixtures where hex escapes in literals would swallow the text after them.
#ifndef TOLVANE_TESTS_SUPPORT_BYTES_H_
#define TOLVANE_TESTS_SUPPORT_BYTES_H_

#include <initializer_list>
#include <string>

namespace testing_support {

inline std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

}  // namespace testing_support

#endif  // TOLVANE_TESTS_SUPPORT_BYTES_H_
