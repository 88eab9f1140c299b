// The proto2 wire codec for the core protocol messages: encoding into a new
// buffer and decoding with the error texts that reach the user. Decoding
// never recurses per nesting level of its input and allocates only for the
// values it stores. Every function is safe on any input.
#ifndef TOLVANE_DFPROTO_WIRE_H_
#define TOLVANE_DFPROTO_WIRE_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "dfproto/core_protocol.h"

namespace dfproto {

// The request's fields in ascending field order, then its unrecognised bytes.
// Fails with "proto: required field \"Command\" not set" when Command is absent.
base::Result<std::string> Marshal(const CoreRunCommandRequest& m);

// Empties *m, then decodes data into it. The first failure ends the decode
// and is returned; a fragment without text is reported only once all of data
// has been read, as "proto: required field \"Fragments.{Unknown}\" not set".
// After a failure *m holds what was decoded up to it.
base::Error Unmarshal(std::string_view data, CoreTextNotification* m);

// The same rules for a request (for the server side of tests and tools); a
// missing command is "proto: required field \"{Unknown}\" not set".
base::Error Unmarshal(std::string_view data, CoreRunCommandRequest* m);

// The notification's fields, and its fragments', in field order, each
// message's unrecognised bytes after its known fields. Fragments without text
// are written without it: no required-field test, so tests and fuzzer seeds
// can build bodies that decoding must refuse.
std::string MarshalPartial(const CoreTextNotification& m);

}  // namespace dfproto

#endif  // TOLVANE_DFPROTO_WIRE_H_
