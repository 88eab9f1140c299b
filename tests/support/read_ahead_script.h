// ReadAheadScript: a ScriptedStream read the way TcpStream reads a socket.
// Each Read of the script (what one recv brings, at most 64 KiB) is kept in
// a read-ahead buffer and handed out from there, which lets RunCommand take
// replies in place; an error comes once the buffer is empty. Writes and Close
// go to the script, which records them. Header-only; one thread.
#ifndef TOLVANE_TESTS_SUPPORT_READ_AHEAD_SCRIPT_H_
#define TOLVANE_TESTS_SUPPORT_READ_AHEAD_SCRIPT_H_

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include "base/byte_stream.h"
#include "base/error.h"
#include "base/read_ahead.h"
#include "tests/support/scripted_stream.h"

namespace testing_support {

class ReadAheadScript : public base::ByteStream, public base::ReadAhead {
 public:
  static constexpr size_t kCapacity = 64 * 1024;

  explicit ReadAheadScript(std::shared_ptr<ScriptedStream> source) : source_(std::move(source)) {
    ahead_.reset(new char[kCapacity]);  // allocated once, up front
  }

  base::IoResult Read(char* buf, size_t len) override {
    if (len == 0) return {0, base::EndOfStream()};
    if (ahead_begin_ == ahead_end_) {
      if (pending_) return {0, std::exchange(pending_, {})};
      base::IoResult r = source_->Read(ahead_.get(), kCapacity);
      ahead_begin_ = 0;
      ahead_end_ = r.count;
      if (r.count == 0) return r;
      pending_ = r.err;
    }
    const size_t n = std::min(len, ahead_end_ - ahead_begin_);
    std::copy_n(ahead_.get() + ahead_begin_, n, buf);
    ahead_begin_ += n;
    return {n, {}};
  }
  base::IoResult Write(const char* buf, size_t len) override { return source_->Write(buf, len); }
  base::Error Close() override { return source_->Close(); }

  // Bytes neither handed out nor taken in place.
  size_t unread() const { return source_->unread() + (ahead_end_ - ahead_begin_); }

 private:
  std::shared_ptr<ScriptedStream> source_;
  base::Error pending_;
};

}  // namespace testing_support

#endif  // TOLVANE_TESTS_SUPPORT_READ_AHEAD_SCRIPT_H_
