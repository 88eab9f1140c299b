// A program's own messages in a package named dfproto (the server checks
// full names, such as "dfproto.StringMessage"), beside every name of
// tolvane's brought in whole: no installed header opens a namespace dfproto,
// so the program's own is not ambiguous. Compiled as C++17; never run.
#include <string>

#include "tolvane/byte_stream.h"
#include "tolvane/cancel_source.h"
#include "tolvane/conn.h"
#include "tolvane/error.h"
#include "tolvane/logger.h"
#include "tolvane/output_buffer.h"
#include "tolvane/server_errors.h"
#include "tolvane/text_sink.h"

namespace dfproto {
struct StringMessage {
  std::string value;
};
}  // namespace dfproto

using namespace tolvane;

[[maybe_unused]] static std::string NameOfRed() {
  dfproto::StringMessage m;
  m.value = std::string(ColorName(COLOR_RED)) + " " + std::string(ResultCodeName(CR_NOT_FOUND));
  return m.value;
}
