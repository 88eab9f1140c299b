// ConnTestAccess: the byte-level steps of a Conn (write, read, readHeader)
// for tests and fuzzers, by the names they have always used here.
#ifndef TOLVANE_TESTS_SUPPORT_CONN_TEST_ACCESS_H_
#define TOLVANE_TESTS_SUPPORT_CONN_TEST_ACCESS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/conn_steps.h"
#include "client/framing.h"
#include "tolvane/conn.h"
#include "tolvane/error.h"

namespace tolvane {

struct ConnTestAccess {
  static base::Error Write(const Conn& conn, std::string_view b) {
    return ConnSteps(conn).write(b);
  }
  static base::Result<std::string> Read(const Conn& conn, int64_t bytes) {
    return ConnSteps(conn).read(bytes);
  }
  static base::Result<std::optional<header>> ReadHeader(const Conn& conn) {
    return ConnSteps(conn).readHeader();
  }
};

}  // namespace tolvane

#endif  // TOLVANE_TESTS_SUPPORT_CONN_TEST_ACCESS_H_
