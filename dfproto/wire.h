// The proto2 wire codec for the core protocol messages: encoding into a new
// buffer and decoding with the error texts that reach the user (the walk over
// a notification's texts that keeps nothing is in dfproto/text_walk.h). Decoding
// never recurses per nesting level of its input and allocates only for the
// values it stores. Every function is safe on any input, keeps no state, and
// may run on several threads at once on different messages. The buffers
// returned are the caller's; decoding copies what it keeps out of `data`.
#ifndef TOLVANE_DFPROTO_WIRE_H_
#define TOLVANE_DFPROTO_WIRE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "dfproto/core_protocol.h"
#include "tolvane/error.h"

namespace tolvane::dfproto {

// Encodes the request: its fields in ascending field order, then its
// unrecognised bytes, and no error. Fails, with an empty buffer, when Command
// is absent: "proto: required field \"Command\" not set", or when the buffer
// of the encoded size N cannot be had: "out of memory for N bytes".
Result<std::string> Marshal(const CoreRunCommandRequest& m);

// Encodes a request of this command and these arguments, with no
// unrecognised bytes, exactly as Marshal would, without building the request
// first: nothing is copied but into the buffer returned, which is taken at
// RequestSize's size. Fails only as Marshal does when out of memory.
Result<std::string> MarshalRequest(std::string_view command,
                                   const std::vector<std::string>& arguments);

// The size in bytes of MarshalRequest's encoding of this command and these
// arguments, computed from their lengths alone: a caller can refuse a
// request too large to send before any of it is allocated.
size_t RequestSize(std::string_view command, const std::vector<std::string>& arguments);

// Empties *m, then decodes data into it; returns no error when all of data
// is a valid notification. The first failure ends the decode and is
// returned (texts beginning "proto: ", or "unexpected EOF" for a body cut
// short); a fragment without text is reported only once all of data has been
// read, as "proto: required field \"Fragments.{Unknown}\" not set". After a
// failure *m holds what was decoded up to it.
Error Unmarshal(std::string_view data, CoreTextNotification* m);

// The same rules for a request (for the server side of tests and tools); a
// missing command is "proto: required field \"{Unknown}\" not set".
Error Unmarshal(std::string_view data, CoreRunCommandRequest* m);

// Encodes the notification; never fails. Its fields, and its fragments', in
// field order, each message's unrecognised bytes after its known fields.
// Fragments without text are written without it: no required-field test, so
// tests and fuzzer seeds can build bodies that decoding must refuse.
std::string MarshalPartial(const CoreTextNotification& m);

}  // namespace tolvane::dfproto

#endif  // TOLVANE_DFPROTO_WIRE_H_
