/* Carries a reference client's side of the conversation over one blocking TCP socket. The calls go
   in the order ref_connect, ref_handshake, ref_send_request, ref_recv until the caller has its
   result, then ref_quit, which ends the use of the descriptor. The write helpers loop until
   everything is out, while ref_recv may return fewer bytes than asked for, so its callers do the
   looping. No error codes are returned: a failure that is checked for ends the process in ref_die. */
#define _XOPEN_SOURCE 700 /* IOV_MAX */
#include "bench/ref_client.h"

#include <errno.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char kHandshakeRequest[12] = {'D', 'F', 'H', 'a', 'c', 'k', '?', '\n', 1, 0, 0, 0};
static const char kHandshakeResponse[12] = {'D', 'F', 'H', 'a', 'c', 'k', '!', '\n', 1, 0, 0, 0};

/* A nonzero errno supplies the reason printed, so callers clear it first where the failure does
   not set it. */
void ref_die(const char *what) {
  fprintf(stderr, "reference client: %s: %s\n", what, errno ? strerror(errno) : "failed");
  exit(1);
}

int ref_connect(const char *address) {
  char host[256];
  const char *colon = strrchr(address, ':');
  if (colon == NULL || (size_t)(colon - address) >= sizeof host) ref_die("address HOST:PORT");
  size_t host_len = (size_t)(colon - address);
  const char *h = address;
  /* The last colon splits off the port, so "[::1]:7000" has a host of 5 bytes here, cut to the 3
     of "::1". */
  if (host_len >= 2 && h[0] == '[' && h[host_len - 1] == ']') {
    ++h;
    host_len -= 2;
  }
  memcpy(host, h, host_len);
  host[host_len] = '\0';

  struct addrinfo hints, *list = NULL;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  errno = 0;
  if (getaddrinfo(host, colon + 1, &hints, &list) != 0) ref_die("numeric address");
  int fd = socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol);
  if (fd < 0) ref_die("socket");
  if (connect(fd, list->ai_addr, list->ai_addrlen) != 0) ref_die("connect");
  freeaddrinfo(list);
  const int one = 1;
  /* The request goes out as two small writes; Nagle's algorithm could hold back the second until
     the first is acknowledged. */
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void ref_writev_all(int fd, struct iovec *iov, size_t n) {
  size_t at = 0;
  while (at < n) {
    const int count = n - at < IOV_MAX ? (int)(n - at) : IOV_MAX;
    const ssize_t w = writev(fd, iov + at, count);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) ref_die("writev");
    /* With pieces of 5 and 10 bytes and w = 8, the first is passed over and the second is left
       starting 3 bytes in, with 7 to go. */
    size_t left = (size_t)w;
    while (left > 0 && left >= iov[at].iov_len) left -= iov[at++].iov_len;
    if (left > 0) {
      iov[at].iov_base = (char *)iov[at].iov_base + left;
      iov[at].iov_len -= left;
    }
  }
}

void ref_write_all(int fd, const void *buf, size_t len) {
  const char *p = buf;
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ref_die("write");
    p += n;
    len -= (size_t)n;
  }
}

size_t ref_recv(int fd, void *buf, size_t len) {
  for (;;) {
    ssize_t n = recv(fd, buf, len, 0);
    if (n > 0) return (size_t)n;
    if (n == 0) {
      errno = 0;
      ref_die("recv: end of stream");
    }
    if (errno != EINTR) ref_die("recv");
  }
}

void ref_handshake(int fd) {
  ref_write_all(fd, kHandshakeRequest, sizeof kHandshakeRequest);
  char got[12];
  size_t have = 0;
  while (have < sizeof got) have += ref_recv(fd, got + have, sizeof got - have);
  if (memcmp(got, kHandshakeResponse, sizeof got) != 0) {
    errno = 0;
    ref_die("handshake: wrong response");
  }
}

/* Low seven bits first, the high bit set on all but the last byte: 300 becomes 0xac 0x02. */
static size_t put_varint(unsigned char *out, uint64_t v) {
  size_t n = 0;
  for (; v >= 0x80; v >>= 7) out[n++] = (unsigned char)(v | 0x80);
  out[n++] = (unsigned char)v;
  return n;
}

void ref_send_request(int fd, int argc, char **argv) {
  size_t size = 0;
  /* Upper bound per argument: one key byte, at most 10 bytes of varint length, then the text. */
  for (int i = 0; i < argc; ++i) size += 1 + 10 + strlen(argv[i]);
  unsigned char *body = malloc(size + 1);
  if (body == NULL) ref_die("malloc");
  size_t at = 0;
  for (int i = 0; i < argc; ++i) {
    const size_t len = strlen(argv[i]);
    body[at++] = i == 0 ? 0x0a : 0x12; /* field 1 command, field 2 arguments */
    at += put_varint(body + at, len);
    memcpy(body + at, argv[i], len);
    at += len;
  }
  const unsigned char head[8] = {1,
                                 0,
                                 0,
                                 0,
                                 (unsigned char)at,
                                 (unsigned char)(at >> 8),
                                 (unsigned char)(at >> 16),
                                 (unsigned char)(at >> 24)};
  ref_write_all(fd, head, sizeof head);
  ref_write_all(fd, body, at);
  free(body);
}

void ref_quit(int fd) {
  /* Id -4 in little-endian order, with a body size of 0. */
  static const unsigned char quit[8] = {0xfc, 0xff, 0, 0, 0, 0, 0, 0};
  ref_write_all(fd, quit, sizeof quit);
  close(fd);
}
