/* tolvane-bench-keep ADDRESS CMD [ARG...]: the least that any client holding
 * its output can do without copying it. The reply stream is read straight
 * into blocks that are never reused (the first 256 KiB, the later ones 4 MiB)
 * and every fragment's text is kept as a view into them; when the result
 * reply comes, all the views are written to standard output with writev.
 * A reply that does not fit in the rest of its block moves, with the bytes of
 * it already read, to a fresh block big enough for it: that prefix is the only
 * copy made. The process asks the kernel for no transparent huge pages, so
 * every 4 KiB page of held text is faulted in on its own whatever the
 * machine's setting. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "bench/ref_client.h"

enum { kFirstBlock = 256 << 10, kBlock = 4 << 20 };

/* ---- The held text: views into the blocks. */

static struct iovec *views;
static size_t nviews, views_cap;

static void keep(const unsigned char *p, size_t n) {
  if (n == 0) return;
  if (nviews == views_cap) {
    views_cap = views_cap ? 2 * views_cap : 1024;
    views = realloc(views, views_cap * sizeof *views);
    if (views == NULL) ref_die("realloc");
  }
  views[nviews].iov_base = (void *)p;
  views[nviews].iov_len = n;
  ++nviews;
}

static void write_kept(void) { ref_writev_all(1, views, nviews); }

/* ---- The blocks. Bytes [0, have) of the current one have been received,
 * and those from pos on are the frame not yet decoded. */

static unsigned char *block;
static size_t block_cap, pos, have;

/* Moves the undecoded bytes to a fresh block of at least `need` bytes. The
 * old block stays as it is: views may point into it. */
static void fresh_block(size_t need) {
  const size_t cap = need > kBlock ? need : kBlock;
  unsigned char *b = malloc(cap);
  if (b == NULL) ref_die("malloc");
  if (have > pos) memcpy(b, block + pos, have - pos);
  have -= pos;
  pos = 0;
  block = b;
  block_cap = cap;
}

/* Makes the current block hold the next n undecoded bytes. */
static void ensure(int fd, size_t n) {
  if (have - pos >= n) return;
  if (block_cap - pos < n) fresh_block(n);
  while (have - pos < n) have += ref_recv(fd, block + have, block_cap - have);
}

int main(int argc, char **argv) {
  if (argc < 3) ref_die("usage: tolvane-bench-keep ADDRESS CMD [ARG...]");
  prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
  const int fd = ref_connect(argv[1]);
  ref_handshake(fd);
  ref_send_request(fd, argc - 2, argv + 2);

  block_cap = kFirstBlock;
  block = malloc(block_cap);
  if (block == NULL) ref_die("malloc");
  int status = -1;
  while (status < 0) {
    ensure(fd, 8);
    const int16_t id = ref_header_id(block + pos);
    const int32_t size = ref_header_size(block + pos);
    if (id == REF_REPLY_FAIL) {
      status = size == 0 ? 0 : 1;
      break;
    }
    if (size < 0) ref_die("negative reply size");
    /* The header stays with its body, so that a reply never straddles blocks. */
    ensure(fd, 8 + (size_t)size);
    if (id == REF_REPLY_TEXT) ref_each_text(block + pos + 8, block + pos + 8 + size, keep);
    pos += 8 + (size_t)size;
    if (id == REF_REPLY_RESULT) status = 0;
  }
  write_kept();
  ref_quit(fd);
  return status;
}
