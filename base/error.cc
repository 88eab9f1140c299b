#include "tolvane/error.h"

#include <string>
#include <utility>

#include "base/out_of_memory.h"

namespace tolvane::base {

Error Error::New(std::string text) {
  return Error(std::make_shared<const std::string>(std::move(text)));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.text().size());
  text.append(context).append(": ").append(cause.text());
  return New(std::move(text));
}

const std::string& Error::text() const noexcept {
  static const std::string kEmpty;
  return text_ ? *text_ : kEmpty;
}

const Error& EndOfStream() {
  // Built on first use, so it exists before any static initialiser can need it.
  static const Error eof = Error::New("EOF");
  return eof;
}

Error OutOfMemoryFor(size_t bytes) {
  return Error::New("out of memory for " + std::to_string(bytes) + " bytes");
}

}  // namespace tolvane::base
