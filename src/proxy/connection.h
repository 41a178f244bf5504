// One client connection and the event-driven state machine that drives it on a worker's
// loop: TLS handshake, backend connect, then relaying through two chunk rings, with the
// firewall looking at every decrypted client chunk (server mode).
#pragma once

#include <ev.h>
#include <openssl/ssl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "proxy/runtime.h"
#include "util/ringbuffer.h"
#include "waf/httpx.h"

struct backend;
struct frontend;

#define PROXYSTATE_MAGIC 0xcf877ed9u

// Kinds of shutdown_proxy, by value.
enum shutdown_kind {
    SHUTDOWN_HARD = 0,   // tear down now
    SHUTDOWN_CLEAR = 1,  // cleartext side finished: flush ring_clear2ssl first
    SHUTDOWN_SSL = 2,    // TLS side finished: flush ring_ssl2clear first
};

// Room for the numeric text of any client address (IPv6 included) and its NUL.
#define PROXYSTATE_ADDR_TEXT 46
// Buffer of the client's own PROXY line (proxy-proxy); a line holds at most 127 bytes.
#define PROXYSTATE_PROXY_LINE 128

struct proxystate {
    unsigned magic;  // PROXYSTATE_MAGIC while valid

    ringbuffer ring_ssl2clear;  // read from the TLS side, waiting for the cleartext side
    ringbuffer ring_clear2ssl;  // read from the cleartext side, waiting for the TLS side

    ev_io w_ssl_read;      // ssl_read
    ev_io w_ssl_write;     // ssl_write
    ev_io w_hs_read;       // client_handshake
    ev_io w_hs_write;      // client_handshake
    ev_timer t_handshake;  // handshake_timeout
    ev_io w_connect;       // handle_connect (backend socket)
    ev_timer t_connect;    // connect_timeout
    ev_io w_clear_read;    // clear_read
    ev_io w_clear_write;   // clear_write
    ev_io w_proxy_line;    // client_proxy_proxy (server mode, proxy-proxy)

    int fd_up;    // the accepted client socket
    int fd_down;  // the backend socket
    struct backend *backend;  // one reference held for the connection's lifetime

    unsigned closing : 1;      // a shutdown has been requested
    unsigned tls_ready : 1;    // TLS handshake complete
    unsigned clear_ready : 1;  // the cleartext side is connected
    unsigned reneg_seen : 1;   // the peer started a new handshake after completion
    unsigned alpn_tried : 1;   // NPN/ALPN selection ran
    unsigned handshaken : 1;   // the first handshake has completed (prefix queued, connect begun)
    unsigned proto_known : 1;  // HTTP/1 or HTTP/2 decided (server mode)

    SSL *ssl;       // application-data slot 0 holds this record
    http_msg *msg;  // inspection record; server mode only, none in client mode
    struct h2_guard *h2;  // HTTP/2 inspection, once the client speaks HTTP/2
    int ssl_held;         // client bytes kept back at the start of ring_ssl2clear's free slot

    struct sockaddr_storage remote_ip;  // the client's address as accepted
    int backend_local_port;             // 0 until the backend connection is up

    // Client address as numeric text and port (host order), as the firewall and the
    // attack log want it. Kept in step with remote_ip by proxystate_set_remote.
    char remote_ip_text[PROXYSTATE_ADDR_TEXT];
    int remote_port;

    // Request buffer of msg when the ring's spare buffer is too small for a request head
    // (small ring-data-len); none otherwise (msg then uses ring_ssl2clear.buf).
    char *req_buf;

    // The client's own PROXY line (proxy-proxy), assembled by client_proxy_proxy.
    char tcp_proxy_line[PROXYSTATE_PROXY_LINE];
    size_t tcp_proxy_line_len;

    struct frontend *fr;  // frontend the client connected to
};

// n_conns (live connection records of this worker) and client_session (client mode: the TLS
// session of the last full backend handshake, offered for resumption) are part of the
// worker's run-time record (runtime.h).

// Accept callbacks of the listening-socket watchers; the watcher's data is the frontend.
void handle_accept(struct ev_loop *loop, ev_io *w, int revents);        // server mode
void handle_clear_accept(struct ev_loop *loop, ev_io *w, int revents);  // client mode

// want: SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE.
void start_handshake(proxystate *ps, int want);
void client_handshake(struct ev_loop *loop, ev_io *w, int revents);
void handshake_timeout(struct ev_loop *loop, ev_timer *w, int revents);
void end_handshake(proxystate *ps);
// 0, or -1 when the connection has been torn down.
int start_connect(proxystate *ps);
void handle_connect(struct ev_loop *loop, ev_io *w, int revents);
void connect_timeout(struct ev_loop *loop, ev_timer *w, int revents);

void ssl_read(struct ev_loop *loop, ev_io *w, int revents);
void ssl_write(struct ev_loop *loop, ev_io *w, int revents);
void clear_read(struct ev_loop *loop, ev_io *w, int revents);
void clear_write(struct ev_loop *loop, ev_io *w, int revents);

// Starts w unless the connection is closing.
void safe_enable_io(proxystate *ps, ev_io *w);
// Error of a cleartext socket (errno); backend: the error is on fd_down.
void handle_socket_errno(proxystate *ps, int backend);
// TLS-side error with the library's error code; backend: the TLS side is the backend.
void handle_fatal_ssl_error(proxystate *ps, int err, int backend);
// May free ps: the caller must not touch it afterwards.
void shutdown_proxy(proxystate *ps, enum shutdown_kind kind);

// 0, or -1 when the peer has already gone (reset / not connected).
int setnonblocking(int fd);
void settcpkeepalive(int fd);

// Sets remote_ip and its text/port form (e.g. from a checked PROXY line).
void proxystate_set_remote(proxystate *ps, const struct sockaddr_storage *addr);

// Names used in log lines.
const char *ssl_error_name(int err);           // "SSL_ERROR_WANT_READ", ..., "<undefined>"
const char *shutdown_kind_name(int kind);      // "SHUTDOWN_HARD", ...

// Checks presence and magic; a mismatch aborts.
proxystate *proxystate_check(void *p);
