#include "tolvane/server_errors.h"

#include "client/server_error_table.h"

namespace tolvane {

namespace {

Error Verdict(const char* text, int32_t code) {
  return Error::New(text, Error::Kind::kServer, code);
}

}  // namespace

const std::map<int32_t, Error, ByCode>& serverErrors() {
  // Built on first use: after the message tables, whatever the link order.
  static const std::map<int32_t, Error, ByCode> table = {
      {dfproto::CR_LINK_FAILURE,
       Verdict("rpc call failed due to I/O or protocol error", dfproto::CR_LINK_FAILURE)},
      {dfproto::CR_WOULD_BREAK,
       Verdict("attempt to call interactive command without console", dfproto::CR_WOULD_BREAK)},
      {dfproto::CR_NOT_IMPLEMENTED,
       Verdict("command not implemented or plugin not loaded", dfproto::CR_NOT_IMPLEMENTED)},
      {dfproto::CR_OK, Error()},
      {dfproto::CR_FAILURE, Verdict("failure", dfproto::CR_FAILURE)},
      {dfproto::CR_WRONG_USAGE, Verdict("wrong arguments or ui state", dfproto::CR_WRONG_USAGE)},
      {dfproto::CR_NOT_FOUND, Verdict("target object not found", dfproto::CR_NOT_FOUND)},
  };
  return table;
}

Error ServerError(int32_t code) {
  const auto& table = serverErrors();
  auto it = table.find(code);
  return it == table.end() ? Error() : it->second;
}

std::optional<dfproto::CoreErrorNotification_ErrorCode> ServerErrorCode(const Error& err) noexcept {
  if (!err || err.kind() != Error::Kind::kServer) return std::nullopt;
  return static_cast<dfproto::CoreErrorNotification_ErrorCode>(err.code());
}

}  // namespace tolvane
