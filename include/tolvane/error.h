// Error values: one line of text returned beside a result; an empty Error is success.
// Copies share one text, and == compares identity, never text: two errors made
// separately with the same words are different errors. The one end-of-stream
// error, EndOfStream(), is a single value that every read hands on unchanged.
// The text never changes once made, so errors may be copied and read from
// several threads. Nothing in this code base throws; failures come back as these.
#ifndef TOLVANE_ERROR_H_
#define TOLVANE_ERROR_H_

#include <memory>
#include <string>
#include <string_view>

#include "tolvane/export.h"

namespace tolvane::base {

class [[nodiscard]] TOLVANE_EXPORT Error {
 public:
  Error() = default;  // success

  // A new error, distinct from every other.
  static Error New(std::string text);

  // A new error "context: cause", as an operation names itself over its cause.
  // It does not compare equal to `cause`: "readHeader: EOF" is not EndOfStream().
  static Error Wrap(std::string_view context, const Error& cause);

  explicit operator bool() const noexcept { return text_ != nullptr; }

  // The error's text; empty for success. The reference lives as long as this
  // error or any copy of it (for success, for ever).
  const std::string& text() const noexcept;

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.text_ == b.text_; }

 private:
  explicit Error(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  std::shared_ptr<const std::string> text_;
};

// The end-of-stream error, text "EOF": the same value every time.
TOLVANE_EXPORT const Error& EndOfStream();

// A result beside its error, for structured bindings: auto [value, err] = f();
template <typename T>
struct [[nodiscard]] Result {
  T value;
  Error err;
};

}  // namespace tolvane::base

#endif  // TOLVANE_ERROR_H_
