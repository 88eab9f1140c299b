// What RunCommand's streaming form costs in memory, measured as the peak
// resident size of a child process: a reply body of N bytes costs about N,
// never an old and a new copy at once; a long stream of replies costs no more
// than the largest of them; a size announced but never sent costs only what
// arrives. The replies are made up as they are read, so the stream itself
// takes no memory. Meaningless under the sanitizers, which keep freed memory
// and shadow the rest: skipped there.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/frames.h"
#include "tolvane/byte_stream.h"
#include "tolvane/conn.h"
#include "tolvane/text_sink.h"

namespace tolvane {
namespace {

constexpr size_t kMiB = 1 << 20;

// Serves `replies` text replies of one fragment of `text` bytes each, then
// the result header, in deliveries of at most 64 KiB, as a socket would; the
// text is a run of one byte, made up as it is read. With `cut` set, the
// stream ends after that many bytes instead.
class MadeUpStream : public tolvane::ByteStream {
 public:
  MadeUpStream(size_t replies, size_t text, size_t cut = 0)
      : replies_(replies), text_(text), cut_(cut), prefix_(testing_support::TextReplyHead(text)) {}

  tolvane::IoResult Read(char* buf, size_t len) override {
    len = std::min(len, size_t{64 * 1024});
    if (cut_ != 0) {
      if (sent_ >= cut_) return {0, tolvane::EndOfStream()};
      len = std::min(len, cut_ - sent_);
    }
    size_t n = 0;
    while (n < len) {
      if (reply_ == replies_) {
        if (at_ == 0) tail_ = testing_support::kResult;
        if (at_ == tail_.size()) break;
        const size_t k = std::min(len - n, tail_.size() - at_);
        std::memcpy(buf + n, tail_.data() + at_, k);
        at_ += k;
        n += k;
        continue;
      }
      const size_t reply_size = prefix_.size() + text_;
      size_t k;
      if (at_ < prefix_.size()) {
        k = std::min(len - n, prefix_.size() - at_);
        std::memcpy(buf + n, prefix_.data() + at_, k);
      } else {
        k = std::min(len - n, reply_size - at_);
        std::memset(buf + n, 'x', k);
      }
      at_ += k;
      n += k;
      if (at_ == reply_size) {
        ++reply_;
        at_ = 0;
      }
    }
    sent_ += n;
    if (n == 0) return {0, tolvane::EndOfStream()};
    return {n, {}};
  }
  tolvane::IoResult Write(const char*, size_t len) override { return {len, {}}; }
  tolvane::Error Close() override { return {}; }

 private:
  size_t replies_, text_, cut_;
  std::string prefix_, tail_;
  size_t reply_ = 0, at_ = 0, sent_ = 0;
};

// Counts the text and keeps none of it.
struct Counter : TextSink {
  size_t bytes = 0;
  tolvane::Error Text(std::string_view t, std::optional<tolvane::Color>) override {
    bytes += t.size();
    return {};
  }
};

long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Runs `body` in a child and returns by how many KiB its peak resident size
// rose above what it was at the start; -1 when `body` returned false.
long PeakRiseKiB(const std::function<bool()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return -2;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const long before = PeakKiB();
    const long rise = body() ? PeakKiB() - before : -1;
    (void)!write(fds[1], &rise, sizeof rise);
    _exit(0);
  }
  close(fds[1]);
  long rise = -3;
  if (read(fds[0], &rise, sizeof rise) != static_cast<ssize_t>(sizeof rise)) rise = -3;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return rise;
}

bool Sanitized() {
#ifdef TOLVANE_SANITIZED
  return true;
#else
  return false;
#endif
}

TEST(ReplyMemoryTest, ABodyCostsAboutItsSize) {
  if (Sanitized()) GTEST_SKIP() << "sanitizers change memory use";
  const size_t text = 96 * kMiB;
  const long rise = PeakRiseKiB([&] {
    Counter sink;
    const tolvane::Error err =
        Conn(std::make_shared<MadeUpStream>(1, text), false).RunCommand("cmd", {}, sink);
    return !err && sink.bytes == text;
  });
  ASSERT_GE(rise, 0);
  EXPECT_LE(static_cast<size_t>(rise) * 1024, text + 8 * kMiB) << rise << " KiB";
}

TEST(ReplyMemoryTest, AStreamCostsNoMoreThanItsLargestReply) {
  if (Sanitized()) GTEST_SKIP() << "sanitizers change memory use";
  const long rise = PeakRiseKiB([&] {
    Counter sink;
    const tolvane::Error err =
        Conn(std::make_shared<MadeUpStream>(2048, 64 * 1024), false).RunCommand("cmd", {}, sink);
    return !err && sink.bytes == 128 * kMiB;
  });
  ASSERT_GE(rise, 0);
  EXPECT_LE(static_cast<size_t>(rise) * 1024, 4 * kMiB) << rise << " KiB";
}

TEST(ReplyMemoryTest, AnAnnouncedSizeCostsOnlyWhatArrives) {
  if (Sanitized()) GTEST_SKIP() << "sanitizers change memory use";
  // 1 GiB announced, 8 MiB sent.
  const long rise = PeakRiseKiB([&] {
    Counter sink;
    const tolvane::Error err = Conn(std::make_shared<MadeUpStream>(1, 1024 * kMiB, 8 * kMiB), false)
                                   .RunCommand("cmd", {}, sink);
    // All but the header's 8 bytes are the body's.
    return err.text().rfind(
               "RunCommand: read " + std::to_string(8 * kMiB - 8) + " bytes, expected ", 0) == 0;
  });
  ASSERT_GE(rise, 0);
  EXPECT_LE(static_cast<size_t>(rise) * 1024, 2 * 8 * kMiB + 4 * kMiB) << rise << " KiB";
}

TEST(RequestMemoryTest, ARequestTooLargeIsRefusedBeforeItIsEncoded) {
  if (Sanitized()) GTEST_SKIP() << "sanitizers change memory use";
  // Two arguments of 1 GiB: their encoding would pass the largest signed
  // 32-bit size. What the call adds to the peak, beyond the arguments
  // themselves, must be small: the refusal comes before the encoding.
  const long rise = PeakRiseKiB([&] {
    const Conn conn(std::make_shared<MadeUpStream>(0, 0), false);
    const std::vector<std::string> args(2, std::string(1024 * kMiB, 'a'));
    const long made = PeakKiB();
    const tolvane::Error err = conn.RunCommand("cmd", args).err;
    return err.text() == "RunCommand: request too large (2147483665 bytes)" && conn.Usable() &&
           PeakKiB() - made < 16 * 1024;
  });
  EXPECT_GE(rise, 0) << "refused with another error, or after the request was encoded";
}

}  // namespace
}  // namespace tolvane
