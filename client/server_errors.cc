/*
 * Turns the server's result codes into names and fixed errors, and such errors back into codes.
 * Names and errors are both found by a code's distance from CR_LINK_FAILURE, so both tables must
 * follow the codes' numeric order without a gap.
 */
#include "tolvane/server_errors.h"

#include <cstdint>
#include <iterator>

#include "dfproto/enums.h"

namespace tolvane {

std::string_view ResultCodeName(ResultCode code) noexcept {
  const auto index = static_cast<uint32_t>(code - CR_LINK_FAILURE);
  return index < std::size(dfproto::kResultCodeNames) ? dfproto::kResultCodeNames[index]
                                                      : std::string_view();
}

namespace {

// The server's verdicts by result code, CR_LINK_FAILURE (-3) first: the
// fixed errors that every call returns as they are. CR_OK's is no error.
constexpr auto kServer = Error::Kind::kServer;
constexpr Error::Fixed kLinkFailure("rpc call failed due to I/O or protocol error", kServer,
                                    CR_LINK_FAILURE);
constexpr Error::Fixed kWouldBreak("attempt to call interactive command without console", kServer,
                                   CR_WOULD_BREAK);
constexpr Error::Fixed kNotImplemented("command not implemented or plugin not loaded", kServer,
                                       CR_NOT_IMPLEMENTED);
constexpr Error::Fixed kFailure("failure", kServer, CR_FAILURE);
constexpr Error::Fixed kWrongUsage("wrong arguments or ui state", kServer, CR_WRONG_USAGE);
constexpr Error::Fixed kNotFound("target object not found", kServer, CR_NOT_FOUND);

// The slot is the code plus 3: CR_LINK_FAILURE is slot 0, CR_OK slot 3 and CR_NOT_FOUND slot 6.
constexpr const Error::Fixed* kVerdicts[] = {
    &kLinkFailure, &kWouldBreak, &kNotImplemented, nullptr, &kFailure, &kWrongUsage, &kNotFound,
};

}  // namespace

Error ServerError(int32_t code) noexcept {
  // Both sides become unsigned before the subtraction, so that no int32 overflows here; -4 wraps
  // to 4294967295 and fails the bounds test below.
  const auto index = static_cast<uint32_t>(code) - static_cast<uint32_t>(CR_LINK_FAILURE);
  if (index >= std::size(kVerdicts) || kVerdicts[index] == nullptr) return {};
  return kVerdicts[index]->error();
}

std::optional<ResultCode> ServerErrorCode(const Error& err) noexcept {
  // Verdict's error for an unknown code passes too, so the value returned may match no enumerator.
  if (!err || err.kind() != Error::Kind::kServer) return std::nullopt;
  return static_cast<ResultCode>(err.code());
}

}  // namespace tolvane
