#include "tolvane/output_buffer.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "base/system_error.h"

namespace tolvane {
namespace {

// Small pieces are packed into chunks of this capacity, each filled to the
// last byte before the next is started; a piece at least this large becomes a
// chunk of its own (taken over, when it is given by value).
constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kFirstChunkSize = 4000;  // with malloc's header, within one page

// A string is taken over only when it wastes at most 1/kSlackDivisor of its
// capacity, and a packed chunk that is no longer the tail is shrunk when it
// wastes more: the memory held stays within a few percent of the text.
constexpr size_t kSlackDivisor = 32;

// Chunks handed to one writev: 4 MiB of full chunks per call is plenty, and
// a small array costs the stack of a short-lived process no extra pages.
constexpr int kWriteBatch = 64;
static_assert(kWriteBatch <= IOV_MAX);

bool Wasteful(const std::string& s) { return s.capacity() - s.size() > s.capacity() / kSlackDivisor; }

}  // namespace

void OutputBuffer::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  size_ += bytes.size();
  if (!chunks_.empty()) {
    std::string& tail = chunks_.back();
    const size_t room = std::min(tail.capacity() - tail.size(), bytes.size());
    tail.append(bytes.data(), room);
    bytes.remove_prefix(room);
    if (bytes.empty()) return;
  }
  if (bytes.size() >= kChunkSize) {
    chunks_.emplace_back(bytes);
    return;
  }
  std::string chunk;
  // The first chunk is small: most commands print little, and a short-lived
  // process pays for every page it touches.
  chunk.reserve(chunks_.empty() ? kFirstChunkSize : kChunkSize);
  chunk.append(bytes);
  chunks_.push_back(std::move(chunk));
}

void OutputBuffer::Append(std::string&& bytes) {
  if (bytes.size() < kChunkSize || Wasteful(bytes)) {
    Append(std::string_view(bytes));
    return;
  }
  if (!chunks_.empty() && Wasteful(chunks_.back())) chunks_.back().shrink_to_fit();
  size_ += bytes.size();
  chunks_.push_back(std::move(bytes));
}

std::string OutputBuffer::ToString() const {
  std::string all;
  all.reserve(size_);
  for (const std::string& c : chunks_) all.append(c);
  return all;
}

base::Error OutputBuffer::WriteTo(int fd, std::string_view name, int* errno_out) const {
  size_t index = 0;   // first chunk not yet written whole
  size_t offset = 0;  // bytes of chunks_[index] already written
  while (index < chunks_.size()) {
    iovec iov[kWriteBatch];
    int n = 0;
    for (size_t i = index; i < chunks_.size() && n < kWriteBatch; ++i, ++n) {
      const size_t skip = i == index ? offset : 0;
      iov[n].iov_base = const_cast<char*>(chunks_[i].data() + skip);
      iov[n].iov_len = chunks_[i].size() - skip;
    }
    const ssize_t written = ::writev(fd, iov, n);
    if (written < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        e = errno;
      }
      if (errno_out != nullptr) *errno_out = e;
      return base::Error::New("write " + std::string(name) + ": " + base::SystemReason(e));
    }
    auto left = static_cast<size_t>(written);
    while (left > 0) {
      const size_t rest = chunks_[index].size() - offset;
      if (left < rest) {
        offset += left;
        break;
      }
      left -= rest;
      ++index;
      offset = 0;
    }
  }
  return {};
}

}  // namespace tolvane
