// Error values: one line of text returned beside a result; an empty Error is success.
// Copies share one text, and == compares identity, never text: two errors made
// separately with the same words are different errors. The one end-of-stream
// error, EndOfStream(), is a single value that every read hands on unchanged.
// An error also carries what kind of failure it is (a time-out, a cancel, out
// of memory, the server's verdict, a system call's or a name lookup's
// failure, an unusable argument) and a code beside it (a result code, an
// errno, a resolver's code), so that a program can act on it without
// matching texts: ask kind() and code(), IsTimeout, IsCancelled,
// IsOutOfMemory (here) and ServerErrorCode (server_errors.h). The text, kind
// and code never change once made, so errors may be copied and read from
// several threads. Nothing in this code base throws; failures come back as
// these. An error of a fixed text is an Error::Fixed, a constant over a
// literal whose making allocates nothing, so it can be had also when memory
// has run out.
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
  // What kind of failure an error stands for, beside its text, and what its
  // code() then holds. Where two would fit, the narrower wins: a connect or a
  // wait that ran past its bound is kTimeout, not the kSystem of the call
  // that noticed it; a cancel is kCancelled; memory that could not be had is
  // kOutOfMemory. New kinds may be added at the end.
  enum class Kind : uint8_t {
    kOther,            // none of these (the end of a stream, a short read); code 0
    kTimeout,          // a wait on the stream or a connect took longer than allowed; code 0
    kCancelled,        // Conn::Cancel or a CancelSource ended the call or the dial; code 0
    kOutOfMemory,      // storage could not be had; code 0
    kServer,           // the server's verdict on a command; code: its result code
    kSystem,           // a system call failed; code: its errno (ECONNREFUSED, EPIPE, ...)
    kLookup,           // a host name could not be resolved; code: getaddrinfo's
                       // EAI_ value (EAI_NONAME, EAI_AGAIN, ...); a lookup that
                       // failed with EAI_SYSTEM is kSystem with its errno instead
    kInvalidArgument,  // what the caller gave cannot be used, such as an address
                       // that does not parse ("missing port in address"); code 0
  };

  Error() = default;  // success

  class Fixed;

  // A new error, distinct from every other; `code` as Kind says for `kind`
  // (0 for the kinds that have none).
  static Error New(std::string text, Kind kind = Kind::kOther, int32_t code = 0);

  // A new error "context: cause", as an operation names itself over its cause.
  // It does not compare equal to `cause`: "readHeader: EOF" is not EndOfStream().
  // The cause's kind and code stay through the context, but for the server's
  // verdict, which becomes kOther with code 0 (the verdict is the unwrapped
  // error alone).
  static Error Wrap(std::string_view context, const Error& cause);

  explicit operator bool() const noexcept { return rep_ != nullptr; }

  // The error's text; empty for success. It is not NUL-terminated: take
  // std::string(err.text()) where a C string is needed. The view lives as
  // long as this error or any copy of it (for a Fixed's, and for success,
  // for ever).
  std::string_view text() const noexcept { return rep_ ? rep_->text : std::string_view(); }

  Kind kind() const noexcept { return rep_ ? rep_->kind : Kind::kOther; }
  // The code beside the kind: a kServer error's result code, a kSystem
  // error's errno, a kLookup error's EAI_ value; 0 for every other kind.
  int32_t code() const noexcept { return rep_ ? rep_->code : 0; }

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string_view text;  // New's: its own copy, held beside the Rep
    Kind kind;
    int32_t code;
  };
  struct Owned;  // a Rep and the storage of its text, in one allocation
  explicit Error(std::shared_ptr<const Rep> rep) noexcept : rep_(std::move(rep)) {}
  // Over a Rep that outlives every copy: the pointer alone, with no owner,
  // so nothing is allocated and copies count nothing.
  explicit Error(const Rep* fixed) noexcept : rep_(std::shared_ptr<const Rep>(), fixed) {}
  std::shared_ptr<const Rep> rep_;
};

// An error of a fixed text, for the life of the program: a constant over a
// literal of any length, made without allocating (at compile time where it
// is constexpr), so that it can be had also when memory has run out:
//   static constexpr Error::Fixed kNoRoom("Sync: out of memory", Error::Kind::kOutOfMemory);
//   return kNoRoom.error();
// Every error() of one Fixed is the same value: they compare equal.
class Error::Fixed {
 public:
  // `code` as for New.
  template <size_t N>
  constexpr explicit Fixed(const char (&text)[N], Kind kind = Kind::kOther,
                           int32_t code = 0) noexcept
      : rep_{std::string_view(text, N - 1), kind, code} {}
  Fixed(const Fixed&) = delete;
  Fixed& operator=(const Fixed&) = delete;

  Error error() const noexcept { return Error(&rep_); }

 private:
  Rep rep_;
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
