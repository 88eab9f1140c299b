#include "tolvane/error.h"

#include <string>
#include <utility>

#include "base/out_of_memory.h"

namespace tolvane {

Error Error::New(std::string text, Kind kind, int32_t code) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), kind, code}));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.text().size());
  text.append(context).append(": ").append(cause.text());
  const Kind kind = cause.kind() == Kind::kServer ? Kind::kOther : cause.kind();
  return New(std::move(text), kind);
}

const std::string& Error::text() const noexcept {
  static const std::string kEmpty;
  return rep_ ? rep_->text : kEmpty;
}

const Error& EndOfStream() noexcept {
  // Every read may end with it, also one made when memory has run out.
  static const Error::Fixed eof("EOF");
  return eof.error();
}

bool IsTimeout(const Error& err) noexcept { return err.kind() == Error::Kind::kTimeout; }

bool IsCancelled(const Error& err) noexcept { return err.kind() == Error::Kind::kCancelled; }

bool IsOutOfMemory(const Error& err) noexcept { return err.kind() == Error::Kind::kOutOfMemory; }

namespace base {

Error OutOfMemoryFor(size_t bytes) {
  return Error::New("out of memory for " + std::to_string(bytes) + " bytes",
                    Error::Kind::kOutOfMemory);
}

}  // namespace base
}  // namespace tolvane
