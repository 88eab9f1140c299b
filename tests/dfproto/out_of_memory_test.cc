// The request encoder reports a buffer that it cannot have rather than
// throwing. This program replaces operator new so that, while armed, every
// allocation of at least a given size fails (which is why it is a program of
// its own).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "dfproto/wire.h"
#include "tolvane/core_protocol.h"

namespace {

size_t fail_from = 0;  // 0: nothing fails

void* Take(size_t size) {
  if (fail_from != 0 && size >= fail_from) throw std::bad_alloc();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t size) { return Take(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace tolvane::dfproto {
namespace {

TEST(MarshalOutOfMemoryTest, ReportsTheBufferItCouldNotHave) {
  const std::vector<std::string> arguments = {std::string(1 << 20, 'a'), "b"};
  const CoreRunCommandRequest request{"lua", arguments, ""};
  auto [body, err] = MarshalRequest("lua", arguments);
  ASSERT_FALSE(err) << err.text();
  const std::string want = "out of memory for " + std::to_string(body.size()) + " bytes";

  fail_from = body.size();
  auto [plain, plain_err] = MarshalRequest("lua", arguments);
  auto [full, full_err] = Marshal(request);
  fail_from = 0;
  EXPECT_EQ(plain_err.text(), want);
  EXPECT_EQ(plain, "");
  EXPECT_EQ(full_err.text(), want);
  EXPECT_EQ(full, "");
}

}  // namespace
}  // namespace tolvane::dfproto
