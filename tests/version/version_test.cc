/*
 * Checks that the version function, the three numeric macros joined with dots, and the project
 * version macro all equal TOLVANE_VERSION_STRING.
 */
#include "tolvane/version.h"

#include <gtest/gtest.h>

#include <string>

// The macros are integers that the preprocessor can compare.
#if !(TOLVANE_VERSION_MAJOR >= 0 && TOLVANE_VERSION_MINOR >= 0 && TOLVANE_VERSION_PATCH >= 0)
#error "TOLVANE_VERSION_* are not integers"
#endif

namespace {

#define TOLVANE_TEST_STR(x) #x
// The extra step expands the argument before # quotes it; TOLVANE_TEST_STR alone would yield the
// macro's name, not its number.
#define TOLVANE_TEST_XSTR(x) TOLVANE_TEST_STR(x)

TEST(VersionTest, AllNamesAgree) {
  const std::string joined = TOLVANE_TEST_XSTR(TOLVANE_VERSION_MAJOR) "." TOLVANE_TEST_XSTR(
      TOLVANE_VERSION_MINOR) "." TOLVANE_TEST_XSTR(TOLVANE_VERSION_PATCH);
  const struct {
    const char* what;
    std::string got;
  } cases[] = {
      {"tolvane::Version()", tolvane::Version()},
      {"MAJOR.MINOR.PATCH", joined},
      {"the project's version", TOLVANE_PROJECT_VERSION},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, TOLVANE_VERSION_STRING) << c.what;
}

}  // namespace
