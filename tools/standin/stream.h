// The "stream" command: the same numbered lines as "big", but the whole reply
// stream (text replies and the result reply) is built once and then sent with
// one write loop, so that the server costs nothing per reply and a benchmark
// measures only the client. The last stream built is kept for the next request.
#ifndef TOLVANE_TOOLS_STANDIN_STREAM_H_
#define TOLVANE_TOOLS_STANDIN_STREAM_H_

#include <cstdint>
#include <string>

#include "tolvane/error.h"
#include "tools/standin/commands.h"
#include "tools/standin/replies.h"

namespace standin {

// stream BYTES [CHUNK]: BYTES (at most 1 GiB) bytes of BigText in text replies of CHUNK bytes
// (default 65536, at most kMaxChunk) each, one fragment per reply, then the result reply.
tolvane::Error RunStream(const Args& args, ReplyWriter& out);

// The bytes that "stream" sends for BYTES and CHUNK: every frame, the result
// reply included. CHUNK must be at least 1.
std::string BuildStream(uint64_t bytes, uint64_t chunk);

}  // namespace standin

#endif  // TOLVANE_TOOLS_STANDIN_STREAM_H_
