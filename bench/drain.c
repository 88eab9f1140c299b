/* tolvane-bench-drain ADDRESS CMD [ARG...]: the socket's own limit. Connects,
 * shakes hands, sends the request, then reads the reply stream through a
 * large buffer and throws it away, looking only at the frame headers to find
 * where the stream ends. Prints nothing; exit status 0 after a result reply. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "bench/ref_client.h"

enum { kBuffer = 1 << 20 };

int main(int argc, char **argv) {
  if (argc < 3) ref_die("usage: tolvane-bench-drain ADDRESS CMD [ARG...]");
  const int fd = ref_connect(argv[1]);
  ref_handshake(fd);
  ref_send_request(fd, argc - 2, argv + 2);

  unsigned char *buf = malloc(kBuffer);
  if (buf == NULL) ref_die("malloc");
  unsigned char head[8];
  size_t head_have = 0;
  uint64_t skip = 0; /* body bytes still to pass over */
  int status = -1;
  while (status < 0) {
    const size_t n = ref_recv(fd, buf, kBuffer);
    const unsigned char *p = buf, *end = buf + n;
    while (p < end && status < 0) {
      if (skip > 0) {
        const size_t k = skip < (uint64_t)(end - p) ? (size_t)skip : (size_t)(end - p);
        p += k;
        skip -= k;
        continue;
      }
      const size_t k = 8 - head_have < (size_t)(end - p) ? 8 - head_have : (size_t)(end - p);
      memcpy(head + head_have, p, k);
      head_have += k;
      p += k;
      if (head_have < 8) break;
      head_have = 0;
      const int16_t id = ref_header_id(head);
      const int32_t size = ref_header_size(head);
      if (id == REF_REPLY_FAIL) {
        status = size == 0 ? 0 : 1;
      } else if (size < 0) {
        ref_die("negative reply size");
      } else if (id == REF_REPLY_RESULT && size == 0) {
        status = 0;
      } else {
        skip = (uint64_t)size;
      }
    }
  }
  ref_quit(fd);
  return status;
}
