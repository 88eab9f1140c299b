// TextSink: where the streaming forms of Conn's calls hand the text that the
// server writes during a call, fragment by fragment, as each reply is
// decoded. A sink may render the colours, write the text out as it comes, or
// hold it; it may also stop the call by returning an error, or close the
// connection (Conn::RunCommand says what the call then does). One caller at a time, like the
// connection.
//
// A sink should not throw; what it throws is caught where the connection
// calls it and taken as the error that it returned: the call ends with it and
// the connection is out of step. Its text is "NAME: sink threw: WHAT", NAME
// being the call's and WHAT the exception's what() ("unknown" for one that is
// not a std::exception); a std::bad_alloc is "NAME: out of memory"
// (IsOutOfMemory).
#ifndef TOLVANE_TEXT_SINK_H_
#define TOLVANE_TEXT_SINK_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "tolvane/error.h"
#include "tolvane/export.h"

namespace tolvane {

// The colour of a fragment of text. A plain enumeration with an int32
// underlying type: a value decoded off the wire may be any 32-bit number,
// named here or not.
enum Color : int32_t {
  COLOR_BLACK = 0,
  COLOR_BLUE = 1,
  COLOR_GREEN = 2,
  COLOR_CYAN = 3,
  COLOR_RED = 4,
  COLOR_MAGENTA = 5,
  COLOR_BROWN = 6,
  COLOR_GREY = 7,
  COLOR_DARKGREY = 8,
  COLOR_LIGHTBLUE = 9,
  COLOR_LIGHTGREEN = 10,
  COLOR_LIGHTCYAN = 11,
  COLOR_LIGHTRED = 12,
  COLOR_LIGHTMAGENTA = 13,
  COLOR_YELLOW = 14,
  COLOR_WHITE = 15,
};

// The value's name, "COLOR_RED", or an empty view for a value not named
// above. The text lives for ever.
TOLVANE_EXPORT std::string_view ColorName(Color value) noexcept;

class TOLVANE_EXPORT TextSink {
 public:
  virtual ~TextSink() = default;

  // One fragment of the command's text, in the order the server sent them,
  // with its colour when the fragment carries one (std::nullopt when it has
  // none: an absent colour is not COLOR_BLACK). `text` is valid only during
  // the call. Returning an error stops RunCommand, which then reads nothing
  // more and returns that very error.
  virtual Error Text(std::string_view text, std::optional<Color> color) = 0;

  // Called when every reply that RunCommand holds has been handed out and it
  // is about to wait on the stream for more: a sink that writes text out
  // writes what it has pending here, so that nothing waits in memory while
  // the server is silent. Not called after the server's verdict: RunCommand
  // returns once the verdict is read, so a sink that buffers writes its tail
  // itself after RunCommand has returned (whatever it returned). An error
  // stops the call as one from Text does.
  virtual Error Flush() { return {}; }

 protected:
  TextSink() = default;
  TextSink(const TextSink&) = default;
  TextSink& operator=(const TextSink&) = default;
};

}  // namespace tolvane

#endif  // TOLVANE_TEXT_SINK_H_
