// The proto2 wire codec for the core protocol messages: encoding into a new
// buffer and decoding with the error texts that reach the user. Decoding
// never recurses per nesting level of its input and allocates only for the
// values it stores. Every function is safe on any input, keeps no state, and
// may run on several threads at once on different messages. The buffers
// returned are the caller's; decoding copies what it keeps out of `data`.
#ifndef TOLVANE_DFPROTO_WIRE_H_
#define TOLVANE_DFPROTO_WIRE_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dfproto/core_protocol.h"

namespace dfproto {

// Encodes the request: its fields in ascending field order, then its
// unrecognised bytes, and no error. Fails, with an empty buffer, only when
// Command is absent: "proto: required field \"Command\" not set".
base::Result<std::string> Marshal(const CoreRunCommandRequest& m);

// Empties *m, then decodes data into it; returns no error when all of data
// is a valid notification. The first failure ends the decode and is
// returned (texts beginning "proto: ", or "unexpected EOF" for a body cut
// short); a fragment without text is reported only once all of data has been
// read, as "proto: required field \"Fragments.{Unknown}\" not set". After a
// failure *m holds what was decoded up to it.
base::Error Unmarshal(std::string_view data, CoreTextNotification* m);

// Decodes a notification by the rules of Unmarshal, with the same result,
// but keeps nothing: only when all of data decodes does it call on_text with
// each fragment's text, in order, as a view into data. A notification holds
// a record of some 80 bytes per fragment, and a fragment takes as little as
// 2 bytes of data; this way a body costs no memory beyond its own.
using FragmentVisitor = std::function<base::Error(
    std::string_view text, std::optional<CoreTextFragment_Color> color)>;
base::Error ForEachText(std::string_view data, const FragmentVisitor& on_fragment);

// The same rules for a request (for the server side of tests and tools); a
// missing command is "proto: required field \"{Unknown}\" not set".
base::Error Unmarshal(std::string_view data, CoreRunCommandRequest* m);

// Encodes the notification; never fails. Its fields, and its fragments', in
// field order, each message's unrecognised bytes after its known fields.
// Fragments without text are written without it: no required-field test, so
// tests and fuzzer seeds can build bodies that decoding must refuse.
std::string MarshalPartial(const CoreTextNotification& m);

}  // namespace dfproto

#endif  // TOLVANE_DFPROTO_WIRE_H_
