#include "base/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace tolvane::base {
namespace {

struct Range {
  uint32_t first;
  uint32_t last;
};

constexpr Range kPrintable[] = {
#include "base/printable_table.inc"
};

constexpr bool SortedAndApart() {
  for (size_t i = 0; i < std::size(kPrintable); ++i) {
    if (kPrintable[i].first > kPrintable[i].last) return false;
    if (i > 0 && kPrintable[i - 1].last + 1 >= kPrintable[i].first) return false;
  }
  return true;
}
static_assert(SortedAndApart(),
              "printable_table.inc must hold ascending, disjoint, unmerged ranges");

constexpr char kHex[] = "0123456789abcdef";

bool IsPrintable(uint32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7f;
  // The first range whose end is not below cp is the only one that can hold it.
  const Range* r = std::lower_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                                    [](const Range& range, uint32_t c) { return range.last < c; });
  return r != std::end(kPrintable) && r->first <= cp;
}

// Decodes one well-formed UTF-8 sequence at the start of `s` (which is not
// empty) and returns its length, or 0 when the first byte does not begin one:
// overlong forms, surrogates and values above U+10FFFF are all ill-formed.
size_t DecodeUtf8(std::string_view s, uint32_t* cp) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = at(0);
  size_t len;
  uint32_t value;
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  } else if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, value = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, value = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;  // overlong below U+0800
    if (b0 == 0xed) hi = 0x9f;  // surrogates U+D800..U+DFFF
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, value = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return 0;  // continuation byte, C0/C1 (always overlong) or F5..FF
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const unsigned char b = at(i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xbf)) return 0;
    value = value << 6 | (b & 0x3f);
  }
  *cp = value;
  return len;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xf]);
}

}  // namespace

std::string Quote(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out.push_back('"');
  while (!bytes.empty()) {
    uint32_t cp = 0;
    const size_t len = DecodeUtf8(bytes, &cp);
    if (len == 0) {
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(bytes[0]), 2);
      bytes.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        if (IsPrintable(cp)) {
          out.append(bytes.substr(0, len));
        } else if (cp < 0x20) {
          out.append("\\x");
          AppendHex(out, cp, 2);
        } else if (cp < 0x10000) {
          out.append("\\u");
          AppendHex(out, cp, 4);
        } else {
          out.append("\\U");
          AppendHex(out, cp, 8);
        }
    }
    bytes.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

std::string HexSpaced(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    AppendHex(out, static_cast<unsigned char>(c), 2);
  }
  return out;
}

}  // namespace tolvane::base
