/* tolvane-bench-hold ADDRESS CMD [ARG...]: the least that any client holding
 * its output must do. Like the drain reader it reads the reply stream through
 * a large buffer, but it decodes each text reply and copies every fragment's
 * text into memory (chunks that are filled completely), and when the result
 * reply comes it writes all of it to standard output with writev. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include "bench/ref_client.h"

enum { kBuffer = 1 << 20, kChunk = 1 << 20 };

/* ---- The held text: a list of kChunk-byte chunks. */

static struct iovec *chunks;
static size_t nchunks, chunks_cap;
static char *tail;       /* the chunk being filled */
static size_t tail_used; /* bytes of tail in use */

static void hold(const unsigned char *p, size_t n) {
  while (n > 0) {
    if (tail == NULL || tail_used == kChunk) {
      if (nchunks == chunks_cap) {
        chunks_cap = chunks_cap ? 2 * chunks_cap : 256;
        chunks = realloc(chunks, chunks_cap * sizeof *chunks);
        if (chunks == NULL) ref_die("realloc");
      }
      tail = malloc(kChunk);
      if (tail == NULL) ref_die("malloc");
      tail_used = 0;
      chunks[nchunks].iov_base = tail;
      chunks[nchunks].iov_len = 0;
      ++nchunks;
    }
    const size_t k = kChunk - tail_used < n ? kChunk - tail_used : n;
    memcpy(tail + tail_used, p, k);
    tail_used += k;
    chunks[nchunks - 1].iov_len = tail_used;
    p += k;
    n -= k;
  }
}

static void write_held(void) { ref_writev_all(1, chunks, nchunks); }

/* ---- The reply stream, read through one buffer: frames are decoded where
 * they lie, and only the unfinished frame at the end is moved to the front. */

static unsigned char *buf;
static size_t cap, pos, have;

static void ensure(int fd, size_t n) {
  if (have - pos >= n) return;
  memmove(buf, buf + pos, have - pos);
  have -= pos;
  pos = 0;
  if (n > cap) {
    cap = n;
    buf = realloc(buf, cap);
    if (buf == NULL) ref_die("realloc");
  }
  while (have < n) have += ref_recv(fd, buf + have, cap - have);
}

int main(int argc, char **argv) {
  if (argc < 3) ref_die("usage: tolvane-bench-hold ADDRESS CMD [ARG...]");
  const int fd = ref_connect(argv[1]);
  ref_handshake(fd);
  ref_send_request(fd, argc - 2, argv + 2);

  cap = kBuffer;
  buf = malloc(cap);
  if (buf == NULL) ref_die("malloc");
  int status = -1;
  while (status < 0) {
    ensure(fd, 8);
    const int16_t id = ref_header_id(buf + pos);
    const int32_t size = ref_header_size(buf + pos);
    pos += 8;
    if (id == REF_REPLY_FAIL) {
      status = size == 0 ? 0 : 1;
      break;
    }
    if (size < 0) ref_die("negative reply size");
    if (size == 0) {
      if (id == REF_REPLY_RESULT) status = 0;
      continue;
    }
    ensure(fd, (size_t)size);
    if (id == REF_REPLY_TEXT) ref_each_text(buf + pos, buf + pos + size, hold);
    pos += (size_t)size;
    if (id == REF_REPLY_RESULT) status = 0;
  }
  write_held();
  ref_quit(fd);
  return status;
}
