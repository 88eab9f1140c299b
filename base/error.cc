/*
 * Makes error values whose text, kind and code live in one shared, unchanging block. New allocates
 * that block, and Wrap joins a context to its cause's text and hands the result to New.
 * EndOfStream returns the same value for the whole process.
 */
#include "tolvane/error.h"

#include <string>
#include <utility>

namespace tolvane {

struct Error::Owned {
  Owned(std::string t, Kind kind, int32_t code) : storage(std::move(t)), rep{storage, kind, code} {}
  const std::string storage;
  const Rep rep;  // its text views storage, which never moves
};

Error Error::New(std::string text, Kind kind, int32_t code) {
  auto owned = std::make_shared<const Owned>(std::move(text), kind, code);
  const Rep* rep = &owned->rep;
  // Points at rep but shares ownership of the whole block, so storage lives as long as the pointer
  // does.
  return Error(std::shared_ptr<const Rep>(std::move(owned), rep));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  const std::string_view why = cause.text();
  std::string text;
  text.reserve(context.size() + 2 + why.size());
  text.append(context).append(": ").append(why);
  // A server kind and its code are not passed on to the wrapping error.
  if (cause.kind() == Kind::kServer) return New(std::move(text));
  return New(std::move(text), cause.kind(), cause.code());
}

namespace {
constexpr Error::Fixed kEndOfStream("EOF");
}  // namespace

const Error& EndOfStream() noexcept {
  static const Error eof = kEndOfStream.error();
  return eof;
}

bool IsTimeout(const Error& err) noexcept { return err.kind() == Error::Kind::kTimeout; }

bool IsCancelled(const Error& err) noexcept { return err.kind() == Error::Kind::kCancelled; }

bool IsOutOfMemory(const Error& err) noexcept { return err.kind() == Error::Kind::kOutOfMemory; }

}  // namespace tolvane
