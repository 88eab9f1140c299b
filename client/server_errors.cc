#include "tolvane/server_errors.h"

#include <cstdint>
#include <iterator>

#include "dfproto/enum_names.h"

namespace tolvane {
namespace dfproto {

std::string_view ResultCodeName(CoreErrorNotification_ErrorCode code) noexcept {
  const auto index = static_cast<uint32_t>(code - CR_LINK_FAILURE);
  return index < std::size(kResultCodeNames) ? kResultCodeNames[index] : std::string_view();
}

}  // namespace dfproto

namespace {

// The server's verdicts by result code, CR_LINK_FAILURE (-3) first: the
// fixed errors that every call returns as they are. CR_OK's is no error.
constexpr auto kServer = Error::Kind::kServer;
constexpr Error::Fixed kLinkFailure("rpc call failed due to I/O or protocol error", kServer,
                                    dfproto::CR_LINK_FAILURE);
constexpr Error::Fixed kWouldBreak("attempt to call interactive command without console", kServer,
                                   dfproto::CR_WOULD_BREAK);
constexpr Error::Fixed kNotImplemented("command not implemented or plugin not loaded", kServer,
                                       dfproto::CR_NOT_IMPLEMENTED);
constexpr Error::Fixed kFailure("failure", kServer, dfproto::CR_FAILURE);
constexpr Error::Fixed kWrongUsage("wrong arguments or ui state", kServer, dfproto::CR_WRONG_USAGE);
constexpr Error::Fixed kNotFound("target object not found", kServer, dfproto::CR_NOT_FOUND);

constexpr const Error::Fixed* kVerdicts[] = {
    &kLinkFailure, &kWouldBreak, &kNotImplemented, nullptr, &kFailure, &kWrongUsage, &kNotFound,
};

}  // namespace

Error ServerError(int32_t code) noexcept {
  const auto index = static_cast<uint32_t>(code) - static_cast<uint32_t>(dfproto::CR_LINK_FAILURE);
  if (index >= std::size(kVerdicts) || kVerdicts[index] == nullptr) return {};
  return kVerdicts[index]->error();
}

std::optional<dfproto::CoreErrorNotification_ErrorCode> ServerErrorCode(const Error& err) noexcept {
  if (!err || err.kind() != Error::Kind::kServer) return std::nullopt;
  return static_cast<dfproto::CoreErrorNotification_ErrorCode>(err.code());
}

}  // namespace tolvane
