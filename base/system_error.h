// The system's reason for an errno value as error texts show it: lower case,
// without a final full stop ("connection refused", "broken pipe"), and the
// error of a failed system call, which carries its errno beside that text.
#ifndef TOLVANE_BASE_SYSTEM_ERROR_H_
#define TOLVANE_BASE_SYSTEM_ERROR_H_

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "tolvane/error.h"

namespace tolvane::base {

// A system message ("Connection refused.") in that form ("connection refused").
inline std::string ReasonText(std::string_view message) {
  std::string reason(message);
  for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!reason.empty() && reason.back() == '.') reason.pop_back();
  return reason;
}

inline std::string SystemReason(int errnum) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be in buf.
  return ReasonText(::strerror_r(errnum, buf, sizeof buf));
}

// "CONTEXT: REASON" for `errnum`, an Error::Kind::kSystem whose code() is
// `errnum`: how every failed system call is reported ("read tcp ADDRESS",
// "write stdout", "Dial: cancel source" as the context).
[[gnu::cold]] inline Error SystemError(std::string context, int errnum) {
  context.append(": ").append(SystemReason(errnum));
  return Error::New(std::move(context), Error::Kind::kSystem, errnum);
}

}  // namespace tolvane::base

#endif  // TOLVANE_BASE_SYSTEM_ERROR_H_
