/* What the reference clients share: connect to a loopback address, the
 * handshake, the RunCommand request and the quit header, all in plain C over
 * POSIX sockets. Any failure prints one line on standard error and exits with
 * status 1: the references are measuring sticks, not products. */
#ifndef TOLVANE_BENCH_REF_CLIENT_H_
#define TOLVANE_BENCH_REF_CLIENT_H_

#include <stddef.h>
#include <stdint.h>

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

#endif /* TOLVANE_BENCH_REF_CLIENT_H_ */
