// The built-in commands that the stand-in server runs, as one table. A command
// sends all its replies through the writer, ending with a result or failure
// reply; a returned error means the connection can no longer be used.
// To add a command (or a misbehaving mode), add a function and a table row.
#ifndef TOLVANE_TOOLS_STANDIN_COMMANDS_H_
#define TOLVANE_TOOLS_STANDIN_COMMANDS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane/error.h"
#include "tools/standin/replies.h"
#include "tools/standin/wire.h"

namespace standin {

using Args = std::vector<std::string>;

struct Command {
  std::string_view name;
  std::string_view synopsis;  // e.g. "big BYTES [CHUNK]"
  std::string_view help;
  tolvane::Error (*run)(const Args& args, ReplyWriter& out);
};

// Every built-in command, sorted by name.
const std::vector<Command>& Commands();

// What "help" prints: one line per command, then what an unknown one does.
std::string CommandList();

// Runs the request's command. An unknown command gets the failure reply
// CR_NOT_IMPLEMENTED (-1) and no text.
tolvane::Error Dispatch(const RunCommandRequest& request, ReplyWriter& out);

// Bytes [offset, offset+n) of the endless text that "big" prints: 64-byte
// lines, line k (from 0) being k as 12 zero-filled decimal digits, a blank,
// kBigLineTail and a line feed.
inline constexpr std::string_view kBigLineTail =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";
inline constexpr size_t kBigLine = 64;
std::string BigText(uint64_t offset, size_t n);

// The largest fragment that "big" and "stream" put in one text reply; its
// reply, a few bytes longer, still fits the header's signed 32-bit size.
inline constexpr uint64_t kMaxChunk = uint64_t{1} << 30;

}  // namespace standin

#endif  // TOLVANE_TOOLS_STANDIN_COMMANDS_H_
