#include "tolvane/server_errors.h"

#include "tolvane/core_protocol.h"

namespace tolvane {

const std::map<int32_t, base::Error>& serverErrors() {
  // Built on first use: after the message tables, whatever the link order.
  static const std::map<int32_t, base::Error> table = {
      {dfproto::CR_LINK_FAILURE, base::Error::New("rpc call failed due to I/O or protocol error")},
      {dfproto::CR_WOULD_BREAK,
       base::Error::New("attempt to call interactive command without console")},
      {dfproto::CR_NOT_IMPLEMENTED,
       base::Error::New("command not implemented or plugin not loaded")},
      {dfproto::CR_OK, base::Error()},
      {dfproto::CR_FAILURE, base::Error::New("failure")},
      {dfproto::CR_WRONG_USAGE, base::Error::New("wrong arguments or ui state")},
      {dfproto::CR_NOT_FOUND, base::Error::New("target object not found")},
  };
  return table;
}

base::Error ServerError(int32_t code) {
  const auto& table = serverErrors();
  auto it = table.find(code);
  return it == table.end() ? base::Error() : it->second;
}

}  // namespace tolvane
