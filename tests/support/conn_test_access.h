// ConnTestAccess: lets tests and fuzzers call a Conn's internal byte-level
// steps (write, read, readHeader) directly. Conn names it as a friend.
#ifndef TOLVANE_TESTS_SUPPORT_CONN_TEST_ACCESS_H_
#define TOLVANE_TESTS_SUPPORT_CONN_TEST_ACCESS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane/error.h"
#include "tolvane/conn.h"
#include "client/framing.h"

namespace tolvane {

struct ConnTestAccess {
  static tolvane::base::Error Write(const Conn& conn, std::string_view b) { return conn.write(b); }
  static tolvane::base::Result<std::string> Read(const Conn& conn, int64_t bytes) { return conn.read(bytes); }
  static tolvane::base::Result<std::optional<header>> ReadHeader(const Conn& conn) {
    return conn.readHeader();
  }
};

}  // namespace tolvane

#endif  // TOLVANE_TESTS_SUPPORT_CONN_TEST_ACCESS_H_
