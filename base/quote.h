// Quoting of byte strings for debug lines and error texts: Quote gives the
// text between double quotes with backslash escapes (valid UTF-8 printable
// characters stay, everything else is escaped); HexSpaced gives "0a ff 00".
#ifndef TOLVANE_BASE_QUOTE_H_
#define TOLVANE_BASE_QUOTE_H_

#include <string>
#include <string_view>

namespace tolvane::base {

// "%q": "\"DFHack?\\n\\x01\\x00\\x00\\x00\"" for the handshake request.
std::string Quote(std::string_view bytes);

// "% x": each byte as two lower-case hex digits, one blank between bytes.
std::string HexSpaced(std::string_view bytes);

}  // namespace tolvane::base

#endif  // TOLVANE_BASE_QUOTE_H_
