// The request encoders report a buffer that they cannot have rather than
// throwing. This program replaces operator new so that, while armed, every
// allocation of at least a given size fails (which is why it is a program of
// its own).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "dfproto/core_methods.h"
#include "dfproto/core_protocol.h"
#include "dfproto/wire.h"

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

// The core methods' encoders alike, each with a field of a megabyte.
TEST(MarshalOutOfMemoryTest, CoreMethodsReportTheBufferTheyCouldNotHave) {
  const std::string big(1 << 20, 'a');
  const std::vector<std::string> arguments = {"b", big};
  using Encoder = Result<std::string> (*)(const std::string&, const std::vector<std::string>&);
  const Encoder encoders[] = {
      [](const std::string& s, const std::vector<std::string>&) {
        return MarshalBindRequest("m", "i", "o", s);
      },
      [](const std::string& s, const std::vector<std::string>&) {
        return Marshal(CoreBindRequest{s, "i", "o", std::nullopt});
      },
      [](const std::string&, const std::vector<std::string>& a) {
        return MarshalRunLuaRequest("mod", "fn", a);
      },
      [](const std::string&, const std::vector<std::string>& a) {
        return Marshal(CoreRunLuaRequest{"mod", "fn", a});
      },
      [](const std::string& s, const std::vector<std::string>&) {
        return Marshal(StringMessage{s});
      },
      [](const std::string&, const std::vector<std::string>& a) {
        return Marshal(StringListMessage{a});
      },
  };
  for (size_t i = 0; i < std::size(encoders); ++i) {
    auto [body, err] = encoders[i](big, arguments);
    ASSERT_FALSE(err) << i << ": " << err.text();
    const std::string want = "out of memory for " + std::to_string(body.size()) + " bytes";
    fail_from = body.size();
    auto [failed, failed_err] = encoders[i](big, arguments);
    fail_from = 0;
    EXPECT_EQ(failed_err.text(), want) << i;
    EXPECT_EQ(failed, "") << i;
  }
}

}  // namespace
}  // namespace tolvane::dfproto
