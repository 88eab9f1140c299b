/* What the reference clients share: connect to a loopback address, the
 * handshake, the RunCommand request and the quit header, all in plain C over
 * POSIX sockets. Any failure prints one line on standard error and exits with
 * status 1: the references are measuring sticks, not products. */
#ifndef TOLVANE_BENCH_REF_CLIENT_H_
#define TOLVANE_BENCH_REF_CLIENT_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

/* Connects to "HOST:PORT" with a numeric HOST (no name is ever resolved),
 * sets TCP_NODELAY and returns the socket. */
int ref_connect(const char *address);

/* Sends the 12-byte handshake request and checks the 12-byte answer. */
void ref_handshake(int fd);

/* Sends the header and the encoded CoreRunCommandRequest for argv[0] with the
 * arguments argv[1..argc-1], as two writes. */
void ref_send_request(int fd, int argc, char **argv);

/* Sends the quit header and closes the socket. */
void ref_quit(int fd);

/* Writes all of buf, continuing partial writes. */
void ref_write_all(int fd, const void *buf, size_t len);

/* Writes the n pieces of iov with writev, IOV_MAX at a time, continuing
 * partial writes; the array is changed as bytes go out. */
void ref_writev_all(int fd, struct iovec *iov, size_t n);

/* One recv into buf, at least one byte; end of stream and errors exit. */
size_t ref_recv(int fd, void *buf, size_t len);

/* Header fields from 8 bytes on the wire. */
static inline int16_t ref_header_id(const unsigned char *h) {
  return (int16_t)(uint16_t)(h[0] | h[1] << 8);
}
static inline int32_t ref_header_size(const unsigned char *h) {
  return (int32_t)((uint32_t)h[4] | (uint32_t)h[5] << 8 | (uint32_t)h[6] << 16 |
                   (uint32_t)h[7] << 24);
}

enum { REF_REPLY_RESULT = -1, REF_REPLY_FAIL = -2, REF_REPLY_TEXT = -3 };

_Noreturn void ref_die(const char *what);

/* ---- Decoding: a varint, and the notification's length-delimited fields. */

static inline int ref_varint(const unsigned char **p, const unsigned char *end, uint64_t *v) {
  *v = 0;
  for (unsigned shift = 0; shift < 64 && *p < end; shift += 7) {
    const unsigned char b = *(*p)++;
    *v |= (uint64_t)(b & 0x7f) << shift;
    if (b < 0x80) return 1;
  }
  return 0;
}

/* Skips one value of the given wire type. */
static inline int ref_skip_value(const unsigned char **p, const unsigned char *end,
                                 unsigned wire_type) {
  uint64_t v;
  switch (wire_type) {
    case 0:
      return ref_varint(p, end, &v);
    case 1:
      if (end - *p < 8) return 0;
      *p += 8;
      return 1;
    case 2:
      if (!ref_varint(p, end, &v) || v > (uint64_t)(end - *p)) return 0;
      *p += v;
      return 1;
    case 5:
      if (end - *p < 4) return 0;
      *p += 4;
      return 1;
    default:
      return 0;
  }
}

/* Calls on_text with the text of every fragment in a CoreTextNotification,
 * as a view into it; a body that does not decode exits. Inline, so that a
 * client's own on_text is called without an indirection. */
static inline void ref_each_text(const unsigned char *p, const unsigned char *end,
                                 void (*on_text)(const unsigned char *, size_t)) {
  while (p < end) {
    uint64_t key, len;
    if (!ref_varint(&p, end, &key)) ref_die("notification key");
    if (key != 0x0a) {
      if (!ref_skip_value(&p, end, (unsigned)(key & 7))) ref_die("notification field");
      continue;
    }
    if (!ref_varint(&p, end, &len) || len > (uint64_t)(end - p)) ref_die("fragment length");
    const unsigned char *f = p, *fend = p + len;
    p = fend;
    while (f < fend) {
      if (!ref_varint(&f, fend, &key)) ref_die("fragment key");
      if (key == 0x0a) {
        if (!ref_varint(&f, fend, &len) || len > (uint64_t)(fend - f)) ref_die("text length");
        on_text(f, (size_t)len);
        f += len;
      } else if (!ref_skip_value(&f, fend, (unsigned)(key & 7))) {
        ref_die("fragment field");
      }
    }
  }
}

#endif /* TOLVANE_BENCH_REF_CLIENT_H_ */
