// The backend address (reference counted so connections keep the address they were opened
// with), backend sockets, and the bytes the backend receives before the client's data:
// PROXY v1/v2 headers, the address octet, or the client's own PROXY line.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "proxy/runtime.h"

struct ev_loop;
struct ev_io;
struct proxystate;
struct KSA;

#define BACKEND_MAGIC 0x41c09397u

struct backend {
    unsigned magic; // BACKEND_MAGIC
    KSA *backaddr;
    int ref;
};

// The current backend `backaddr` (one reference) is part of the run-time record (runtime.h).

// addr itself with its length (16 IPv4, 28 IPv6, 110 UNIX), none for other families.
const struct sockaddr *Get_Sockaddr(const struct sockaddr *addr, socklen_t *len);
backend *backend_create(const struct sockaddr *addr);
// One more reference on backaddr.
backend *backend_ref(void);
// One reference less; at 0 frees the record and sets *bp to none.
void backend_deref(backend **bp);
// Resolves the configured backend: 1 when a new address was installed, 0 otherwise, -1
// when it cannot be resolved (logged); start-up then ends with status 1.
int backaddr_init(void);
int backaddr_init_uds(void);
struct quorvex_cfg;
// The backend address cfg names (UNIX path, or host and port resolved now); none when it
// cannot be resolved (logged).
backend *backend_resolve(const quorvex_cfg *cfg);
// Makes nb (one reference, handed over) the current backaddr: 1 when the address changed,
// 0 when it is the same (nb is then released).
int backend_install(backend *nb);
// Non-blocking stream socket for b's family, or -1.
int create_back_socket(backend *b);
// Port in host order for IPv4/IPv6, 0 otherwise.
unsigned sockaddr_port(const struct sockaddr *sa);

// Queue the backend prefix as the first chunk of ps->ring_ssl2clear.
void write_proxy_v1(proxystate *ps, const struct sockaddr *local, socklen_t slen);
void write_proxy_v2(proxystate *ps, const struct sockaddr *local);
void write_ip_octet(proxystate *ps);
// One type-length-value entry into dst: len + 3 bytes, or 0 when room is too small.
// len -1: strlen(val).
int proxy_tlv_append(char *dst, ssize_t room, uint8_t type, const char *val, ssize_t len);

// The byte builders behind the writers (no connection record needed). Each returns the
// number of bytes written into out (at most room), aborting on an inconsistent input.
size_t build_proxy_v1(char *out, size_t room, const struct sockaddr *client,
                      const struct sockaddr *local, socklen_t slen);
// alpn/alpn_len: negotiated protocol or none; tls_version/cipher: names for the TLS entry,
// which is written only when with_tlv is set.
size_t build_proxy_v2(char *out, size_t room, const struct sockaddr *client,
                      const struct sockaddr *local, const unsigned char *alpn, unsigned alpn_len,
                      int with_tlv, const char *tls_version, const char *cipher);
size_t build_ip_octet(char *out, size_t room, const struct sockaddr *client);

// The client's own PROXY line (proxy-proxy mode).
#define PROXY_LINE_MAX 128 // buffer size; a line holds at most 127 bytes with its line end

// Checks a complete line (ending in "\n"): "PROXY TCP4|TCP6 src dst sport dport\r\n" with
// valid addresses and ports, or "PROXY UNKNOWN...". 0 when well formed; then *src (when
// given) holds the source address and port for TCP4/TCP6 and has family AF_UNSPEC for
// UNKNOWN. -1 otherwise.
int proxy_line_check(const char *line, size_t len, struct sockaddr_storage *src);

// Outcome of feeding bytes to a partly assembled line.
enum proxy_line_state {
    PROXY_LINE_MORE = 0,    // no newline yet, room left
    PROXY_LINE_DONE = 1,    // a newline was stored
    PROXY_LINE_TOO_LONG = 2 // PROXY_LINE_MAX bytes stored
};

// Appends bytes of in (n bytes) to the line buf/len (PROXY_LINE_MAX bytes of room), stopping
// after a newline or when the buffer is full; *consumed receives the bytes taken.
enum proxy_line_state proxy_line_feed(char *buf, size_t *len, const char *in, size_t n,
                                      size_t *consumed);

// Callback of the client's read watcher (w_ssl_read) while the line is read: reads the line across
// readable events, checks it, queues it verbatim for the backend, records its source as the client
// address, then starts the handshake. A bad line ends the connection.
void client_proxy_proxy(struct ev_loop *loop, ev_io *w, int revents);
