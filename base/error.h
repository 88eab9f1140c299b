// Error values: one line of text returned beside a result; an empty Error is success.
// Copies share one text, and == compares identity, never text: two errors made
// separately with the same words are different errors. The one end-of-stream
// error, EndOfStream(), is a single value that every read hands on unchanged.
#ifndef TOLVANE_BASE_ERROR_H_
#define TOLVANE_BASE_ERROR_H_

#include <memory>
#include <string>
#include <string_view>

namespace base {

class Error {
 public:
  Error() = default;  // success

  // A new error, distinct from every other.
  static Error New(std::string text);

  // A new error "context: cause", as an operation names itself over its cause.
  static Error Wrap(std::string_view context, const Error& cause);

  explicit operator bool() const noexcept { return text_ != nullptr; }

  // The error's text; empty for success.
  const std::string& text() const noexcept;

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.text_ == b.text_; }

 private:
  explicit Error(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  std::shared_ptr<const std::string> text_;
};

// The end-of-stream error, text "EOF": the same value every time.
const Error& EndOfStream();

// A result beside its error, for structured bindings: auto [value, err] = f();
template <typename T>
struct Result {
  T value;
  Error err;
};

}  // namespace base

#endif  // TOLVANE_BASE_ERROR_H_
