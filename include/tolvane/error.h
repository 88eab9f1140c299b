// Error values: one line of text returned beside a result; an empty Error is success.
// Copies share one text, and == compares identity, never text: two errors made
// separately with the same words are different errors. The one end-of-stream
// error, EndOfStream(), is a single value that every read hands on unchanged.
// An error also carries what kind of failure it is (a time-out, a cancel, out
// of memory, the server's verdict), so that a program can act on it without
// matching texts: ask IsTimeout, IsCancelled, IsOutOfMemory (here) and
// ServerErrorCode (server_errors.h). The text and kind never change once made,
// so errors may be copied and read from several threads. Nothing in this code
// base throws; failures come back as these. An error that must be had when
// memory has run out is an Error::Fixed, whose making allocates nothing.
#ifndef TOLVANE_ERROR_H_
#define TOLVANE_ERROR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tolvane/export.h"

namespace tolvane {

class [[nodiscard]] TOLVANE_EXPORT Error {
 public:
  // What kind of failure an error stands for, beside its text.
  enum class Kind : uint8_t {
    kOther,
    kTimeout,      // a wait on the stream or a connect took longer than allowed
    kCancelled,    // Conn::Cancel or a CancelSource ended the call or the dial
    kOutOfMemory,  // storage could not be had
    kServer,       // the server's verdict on a command, with its result code
  };

  Error() = default;  // success

  class Fixed;

  // A new error, distinct from every other; `code` is the result code of a
  // kServer error, 0 for every other kind.
  static Error New(std::string text, Kind kind = Kind::kOther, int32_t code = 0);

  // A new error "context: cause", as an operation names itself over its cause.
  // It does not compare equal to `cause`: "readHeader: EOF" is not EndOfStream().
  // A time-out, a cancel or out of memory stays that kind through the context;
  // the server's verdict does not (the verdict is the unwrapped error alone).
  static Error Wrap(std::string_view context, const Error& cause);

  explicit operator bool() const noexcept { return rep_ != nullptr; }

  // The error's text; empty for success. The reference lives as long as this
  // error or any copy of it (for success, for ever).
  const std::string& text() const noexcept;

  Kind kind() const noexcept { return rep_ ? rep_->kind : Kind::kOther; }
  // The result code of a kServer error; 0 for every other.
  int32_t code() const noexcept { return rep_ ? rep_->code : 0; }

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    Kind kind;
    int32_t code;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  // Over a Rep that outlives every copy: the pointer alone, with no owner,
  // so nothing is allocated and copies count nothing.
  explicit Error(const Rep* fixed) noexcept : rep_(std::shared_ptr<const Rep>(), fixed) {}
  std::shared_ptr<const Rep> rep_;
};

// One error for the life of the program, made without allocating, for what
// must be had exactly when memory has run out. Each is one value, like any
// error made by New; it is meant to be a static, made on first use:
//   static const Error::Fixed kNoRoom("no room", Error::Kind::kOutOfMemory);
//   return kNoRoom.error();
// Its text is a literal that fits the string's own small buffer (15 bytes),
// so that the string never asks for memory.
class Error::Fixed {
 public:
  static constexpr size_t kMaxText = 15;

  template <size_t N>
  explicit Fixed(const char (&text)[N], Kind kind = Kind::kOther) noexcept
      : rep_{std::string(text, N - 1), kind, 0} {
    static_assert(N >= 1 && N - 1 <= kMaxText, "the text must fit the small-string buffer");
    error_ = Error(&rep_);
  }
  Fixed(const Fixed&) = delete;
  Fixed& operator=(const Fixed&) = delete;
  // The text is never destroyed: a copy of the error may still be read while
  // the program's statics are taken down.
  ~Fixed() {}

  const Error& error() const noexcept { return error_; }

 private:
  union {
    Rep rep_;
  };
  Error error_;
};

// The end-of-stream error, text "EOF": the same value every time.
TOLVANE_EXPORT const Error& EndOfStream() noexcept;

// A result beside its error, for structured bindings: auto [value, err] = f();
template <typename T>
struct [[nodiscard]] Result {
  T value;
  Error err;
};

// Whether `err` is, or wraps as its cause, a time-out of the stream (a
// connect, or one wait on the stream, that took longer than DialOptions allow).
TOLVANE_EXPORT bool IsTimeout(const Error& err) noexcept;
// Whether `err` is, or wraps as its cause, the end of a call or a dial by
// Conn::Cancel or a CancelSource.
TOLVANE_EXPORT bool IsCancelled(const Error& err) noexcept;
// Whether `err` is, or wraps as its cause, a want of memory (its text may
// carry the size that could not be had).
TOLVANE_EXPORT bool IsOutOfMemory(const Error& err) noexcept;

}  // namespace tolvane

#endif  // TOLVANE_ERROR_H_
