#include "cmd/tolvane/bounded_output.h"

#include <sys/uio.h>

#include <cstring>
#include <new>
#include <utility>

namespace tolvane {

namespace {

// No memory for the text held, under the name of the tool's one call,
// RunCommand, whose text it is.
[[gnu::cold, gnu::noinline]] Error NoRoom(const Error& cause) {
  return Error::Wrap("RunCommand", cause);
}

}  // namespace

BoundedOutput::BoundedOutput(size_t bound, base::OutputFd& out, std::string name, Pace pace)
    : bound_(bound), out_(out), name_(std::move(name)), pace_(pace) {}

Error BoundedOutput::Wrote(Error err) {
  if (err) {
    stopped_ = err;
    write_failed_ = true;
  }
  return err;
}

Error BoundedOutput::Text(std::string_view text, std::optional<Color>) {
  if (stopped_) [[unlikely]]
    return stopped_;
  if (!streaming_ && text.size() <= bound_ - held_.size()) {
    Error err = held_.Append(text);
    if (err) [[unlikely]]
      stopped_ = err = NoRoom(err);
    return err;
  }
  if (streaming_) {
    // A large text goes out from where it lies, with what is pending:
    // writing it costs less than copying it.
    if (text.size() < kDirect && text.size() < pending_capacity_ - pending_size_) {
      std::memcpy(pending_.get() + pending_size_, text.data(), text.size());
      pending_size_ += text.size();
      return {};
    }
    return WritePending(text);
  }
  // Past the bound: everything held goes out, then this text, and nothing is
  // held again.
  streaming_ = true;
  Error err = base::WriteChunks(out_, name_, held_.chunks(), text, &write_errno_);
  held_ = OutputBuffer();
  if (pace_ == kBatched) {
    pending_.reset(new (std::nothrow) char[kBatch]);
    pending_capacity_ = pending_ ? kBatch : 0;
  }
  return Wrote(err);
}

Error BoundedOutput::WritePending(std::string_view more) {
  iovec iov[2] = {{pending_.get(), pending_size_}, {const_cast<char*>(more.data()), more.size()}};
  // Cleared before the write, as iov already holds the length; a failed batch is not offered
  // again.
  pending_size_ = 0;
  return Wrote(base::WriteVector(out_, name_, iov, 2, &write_errno_));
}

Error BoundedOutput::Flush() {
  if (stopped_) return stopped_;
  if (pending_size_ == 0) return {};
  return WritePending({});
}

Error BoundedOutput::Finish() {
  // Tests write_failed_, not stopped_: after a failed Append the held text must still go out.
  if (write_failed_) return stopped_;
  if (streaming_) return pending_size_ == 0 ? Error() : WritePending({});
  Error err = base::WriteChunks(out_, name_, held_.chunks(), {}, &write_errno_);
  held_ = OutputBuffer();
  return Wrote(err);
}

}  // namespace tolvane
