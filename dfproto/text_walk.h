// The walk over a text notification's fragments that keeps nothing: each
// fragment's text and colour handed to a TextSink straight from the body,
// after the body has been decoded whole by the rules of Unmarshal
// (dfproto/wire.h). A notification holds a record of some 80 bytes per
// fragment, and a fragment takes as little as 2 bytes of a body; this way a
// body costs no memory beyond its own. Safe on any input, keeps no state, and
// may run on several threads at once on different bodies.
#ifndef TOLVANE_DFPROTO_TEXT_WALK_H_
#define TOLVANE_DFPROTO_TEXT_WALK_H_

#include <string_view>

#include "tolvane/error.h"
#include "tolvane/text_sink.h"

namespace tolvane::dfproto {

// Decodes `data` by the rules of Unmarshal, storing nothing. Only when all of
// data decodes does it call sink.Text, once per fragment, in order, with the
// fragment's text (its last text field, as a view into data valid during the
// call) and its colour (its last colour field, the low 32 bits read as
// signed, not checked against the table) or std::nullopt when it has none;
// it then returns no error. On a decode failure it returns Unmarshal's error
// and calls nothing. An error that sink.Text returns stops the walk: no
// further call is made, and ForEachText returns that very error. *stopped
// tells which it was: true when the error returned is the sink's. Flush is
// never called.
Error ForEachText(std::string_view data, TextSink& sink, bool* stopped);

}  // namespace tolvane::dfproto

#endif  // TOLVANE_DFPROTO_TEXT_WALK_H_
