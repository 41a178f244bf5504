// One client connection and the event-driven state machine that drives it on a worker's
// loop: TLS handshake, backend connect, then relaying through two chunk rings, with the
// firewall looking at every decrypted client chunk (server mode).
#pragma once

#include <ev.h>
#include <openssl/ssl.h>
#include <stddef.h>
#include <stdint.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "proxy/conn_guard.h"
#include "proxy/runtime.h"
#include "util/ringbuffer.h"

struct backend;
struct frontend;
struct http_msg; // waf/http_inspect.h

#define PROXYSTATE_MAGIC 0xcf877ed9u

// Kinds of shutdown_proxy, by value.
enum shutdown_kind {
    SHUTDOWN_HARD = 0,  // tear down now
    SHUTDOWN_CLEAR = 1, // cleartext side finished: flush ring_clear2ssl first
    SHUTDOWN_SSL = 2,   // TLS side finished: flush ring_ssl2clear first
};

// Where a connection is in its life. DRAINING: one side has finished and what is queued
// towards the other is flushed. CLOSED: torn down (sockets closed, TLS and rings released);
// the record itself is freed once every callback of the loop iteration has run.
enum conn_state {
    CONN_PROXY_LINE = 0, // reading the client's own PROXY line (proxy-proxy)
    CONN_HANDSHAKE = 1,  // TLS handshake running
    CONN_CONNECTING = 2, // backend connect in progress
    CONN_RELAY = 3,      // both sides up
    CONN_DRAINING = 4,
    CONN_CLOSED = 5,
};

// Why a connection ended (the first cause wins).
enum conn_end {
    CONN_END_NONE = 0,           // still open
    CONN_END_CLIENT_CLOSED = 1,  // the client closed
    CONN_END_BACKEND_CLOSED = 2, // the backend closed
    CONN_END_CLIENT_ERROR = 3,   // socket or TLS error on the client's side
    CONN_END_BACKEND_ERROR = 4,  // socket or TLS error on the backend's side
    CONN_END_HANDSHAKE = 5,      // the TLS handshake failed
    CONN_END_HANDSHAKE_TIMEOUT = 6,
    CONN_END_CONNECT = 7,  // the backend could not be connected
    CONN_END_PROTOCOL = 8, // refused: PROXY line, ALPN mismatch, renegotiation
    CONN_END_BLOCKED = 9,  // the firewall or the limiter blocked it
    CONN_END_TIMEOUT = 10, // a request-head, idle or backend-read timeout
    CONN_END_EVICTED = 11, // closed to make room near the descriptor limit
    CONN_END_COUNT = 12
};

// Room for the numeric text of any client address (IPv6 included) and its NUL.
#define PROXYSTATE_ADDR_TEXT INET6_ADDRSTRLEN
// Buffer of the client's own PROXY line (proxy-proxy); a line holds at most 127 bytes.
#define PROXYSTATE_PROXY_LINE 128

struct proxystate {
    unsigned magic; // PROXYSTATE_MAGIC while valid

    ringbuffer ring_ssl2clear; // read from the TLS side, waiting for the cleartext side
    ringbuffer ring_clear2ssl; // read from the cleartext side, waiting for the TLS side

    // The one read watcher of the TLS side's descriptor. Its callback follows the phase:
    // client_proxy_proxy (server mode, proxy-proxy), client_handshake, then ssl_read. A
    // second watcher on the same descriptor would have the event loop register it again
    // (one failing system call per connection) when it first starts.
    ev_io w_ssl_read;
    ev_io w_ssl_write;    // ssl_write
    ev_io w_hs_write;     // client_handshake
    ev_timer t_handshake; // handshake_timeout
    ev_io w_connect;      // handle_connect (backend socket)
    ev_timer t_connect;   // connect_timeout
    ev_io w_clear_read;   // clear_read
    ev_io w_clear_write;  // clear_write

    enum conn_state state;
    enum conn_end end; // CONN_END_NONE until a cause of the end is known

    int fd_up;               // the accepted client socket
    int fd_down;             // the backend socket
    struct backend *backend; // one reference held for the connection's lifetime

    unsigned tls_ready : 1;      // TLS handshake complete
    unsigned clear_ready : 1;    // the cleartext side is connected
    unsigned reneg_seen : 1;     // the peer started a new handshake after completion
    unsigned alpn_tried : 1;     // NPN/ALPN selection ran
    unsigned handshaken : 1;     // the first handshake has completed (prefix queued, connect begun)
    unsigned proto_known : 1;    // HTTP/1 or HTTP/2 decided (server mode)
    unsigned backend_opened : 1; // the backend connection has been asked for
    unsigned ticket_asked : 1;   // the client's TLSv1.3 session ticket is queued (server mode)
    unsigned quiet : 1;          // nothing in flight; buffers go back if it stays so (release_idle)

    SSL *ssl;            // application-data slot 0 holds this record
    http_msg *msg;       // inspection record; server mode only, none in client mode
    struct h2_guard *h2; // HTTP/2 inspection, once the client speaks HTTP/2
    int ssl_held;        // client bytes kept back at the start of ring_ssl2clear's free slot

    struct sockaddr_storage remote_ip; // the client's address as accepted
    int backend_local_port;            // 0 until the backend connection is up

    // Client address as numeric text and port (host order), as the firewall and the
    // attack log want it. Kept in step with remote_ip by proxystate_set_remote.
    char remote_ip_text[PROXYSTATE_ADDR_TEXT];
    int remote_port;

    // The client's own PROXY line (proxy-proxy), assembled by client_proxy_proxy in
    // PROXYSTATE_PROXY_LINE bytes taken for it and given back once the line is queued.
    char *tcp_proxy_line;
    size_t tcp_proxy_line_len;

    struct frontend *fr; // frontend the client connected to

    conn_guard guard; // timeouts, idle order, per-client count, clean or unclean close
};

// n_conns (live connection records of this worker) and client_session (client mode: the TLS
// session of the last full backend handshake, offered for resumption) are part of the
// worker's run-time record (runtime.h).

// Accept callbacks of the listening-socket watchers; the watcher's data is the frontend.
void handle_accept(struct ev_loop *loop, ev_io *w, int revents);       // server mode
void handle_clear_accept(struct ev_loop *loop, ev_io *w, int revents); // client mode

// want: SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE.
void start_handshake(proxystate *ps, int want);
void client_handshake(struct ev_loop *loop, ev_io *w, int revents);
void handshake_timeout(struct ev_loop *loop, ev_timer *w, int revents);
void end_handshake(proxystate *ps);
// 0, or -1 when the connection has been torn down.
int start_connect(proxystate *ps);
// Server mode, at the client's first bytes after the handshake: takes the current backend,
// creates the socket and starts the connect. 0, or -1 when the connection has been torn down.
int open_backend(proxystate *ps);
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
// Tears the connection down, or starts draining it (SHUTDOWN_CLEAR/SSL with bytes queued).
// The record stays readable until the loop iteration ends: after the call a caller may
// look at ps->state (CONN_CLOSED: torn down) but must touch nothing else.
void shutdown_proxy(proxystate *ps, enum shutdown_kind kind);
// Records why the connection ends, unless a cause is already known.
void conn_set_end(proxystate *ps, enum conn_end why);
// A shutdown has been requested (draining or closed).
inline bool conn_closing(const proxystate *ps) {
    return ps->state >= CONN_DRAINING;
}
// Frees the records of connections torn down so far; run by the worker's loop after the
// callbacks of an iteration (and by anyone driving the loop by hand).
void conn_reap_closed();

// 0, or -1 when the peer has already gone (reset / not connected).
int setnonblocking(int fd);
void settcpkeepalive(int fd);

// Sets remote_ip and its text/port form (e.g. from a checked PROXY line).
void proxystate_set_remote(proxystate *ps, const struct sockaddr_storage *addr);

// Names used in log lines.
const char *ssl_error_name(int err);      // "SSL_ERROR_WANT_READ", ..., "<undefined>"
const char *shutdown_kind_name(int kind); // "SHUTDOWN_HARD", ...
const char *conn_state_name(int state);   // "PROXY_LINE", "HANDSHAKE", ...
const char *conn_end_name(int end);       // "NONE", "CLIENT_CLOSED", ...

// Checks presence and magic; a mismatch aborts.
proxystate *proxystate_check(void *p);
