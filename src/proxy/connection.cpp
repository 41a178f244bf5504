// The connection state machine of a worker: accept, TLS handshake, backend connect,
// relaying with flow control through the two rings, the firewall hook on every decrypted
// client chunk, draining and teardown.
#include "proxy/connection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "config/configuration.h"
#include "proxy/alpn.h"
#include "proxy/backend.h"
#include "proxy/frontend.h"
#include "proxy/h2_guard.h"
#include "proxy/io_order.h"
#include "proxy/lat_trace.h"
#include "proxy/runtime.h"
#include "proxy/sni.h"
#include "proxy/tls_out.h"
#include "proxy/tls_setup.h"
#include "proxy/worker.h"
#include "util/check.h"
#include "util/sockaddr.h"
#include "util/logging.h"
#include "waf/atklog.h"
#include "waf/cc_ddos.h"
#include "waf/rules.h"
#include "waf/http_inspect.h"
#include "waf/secrule.h"

proxystate *proxystate_check(void *p) {
    proxystate *ps = static_cast<proxystate *>(p);
    KAS_ASSERTX(ps != NULL);
    KAS_ASSERTX(ps->magic == PROXYSTATE_MAGIC);
    return ps;
}

const char *ssl_error_name(int err) {
    static const char *const names[] = {
        "SSL_ERROR_NONE",
        "SSL_ERROR_SSL",
        "SSL_ERROR_WANT_READ",
        "SSL_ERROR_WANT_WRITE",
        "SSL_ERROR_WANT_X509_LOOKUP",
        "SSL_ERROR_SYSCALL",
        "SSL_ERROR_ZERO_RETURN",
        "SSL_ERROR_WANT_CONNECT",
        "SSL_ERROR_WANT_ACCEPT",
    };
    if (err < 0 || err >= (int)(sizeof(names) / sizeof(names[0]))) return "<undefined>";
    return names[err];
}

const char *shutdown_kind_name(int kind) {
    switch (kind) {
    case SHUTDOWN_HARD:
        return "SHUTDOWN_HARD";
    case SHUTDOWN_CLEAR:
        return "SHUTDOWN_CLEAR";
    case SHUTDOWN_SSL:
        return "SHUTDOWN_SSL";
    default:
        return "<undefined>";
    }
}

const char *conn_state_name(int state) {
    switch (state) {
    case CONN_PROXY_LINE:
        return "PROXY_LINE";
    case CONN_HANDSHAKE:
        return "HANDSHAKE";
    case CONN_CONNECTING:
        return "CONNECTING";
    case CONN_RELAY:
        return "RELAY";
    case CONN_DRAINING:
        return "DRAINING";
    case CONN_CLOSED:
        return "CLOSED";
    default:
        return "<undefined>";
    }
}

const char *conn_end_name(int end) {
    static const char *const names[] = {
        "NONE",          "CLIENT_CLOSED", "BACKEND_CLOSED",    "CLIENT_ERROR",
        "BACKEND_ERROR", "HANDSHAKE",     "HANDSHAKE_TIMEOUT", "CONNECT",
        "PROTOCOL",      "BLOCKED",       "TIMEOUT",           "EVICTED",
    };
    static_assert(sizeof(names) / sizeof(names[0]) == CONN_END_COUNT, "one name per cause");
    if (end < 0 || end >= CONN_END_COUNT) return "<undefined>";
    return names[end];
}

void conn_set_end(proxystate *ps, enum conn_end why) {
    if (ps->end == CONN_END_NONE) ps->end = why;
}

void proxystate_set_remote(proxystate *ps, const struct sockaddr_storage *addr) {
    ps->remote_ip = *addr;
    ps->remote_ip_text[0] = '\0';
    ps->remote_port = 0;
    const struct sockaddr *sa = reinterpret_cast<const struct sockaddr *>(addr);
    if (sa->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const struct sockaddr_in *>(addr);
        inet_ntop(AF_INET, &in->sin_addr, ps->remote_ip_text, sizeof ps->remote_ip_text);
        ps->remote_port = ntohs(in->sin_port);
    } else if (sa->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(addr);
        // An IPv4 client on a dual-stack socket is shown as its dotted quad, so the
        // firewall's per-address state does not depend on the listening socket.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], ps->remote_ip_text,
                      sizeof ps->remote_ip_text);
        else
            inet_ntop(AF_INET6, &in6->sin6_addr, ps->remote_ip_text, sizeof ps->remote_ip_text);
        ps->remote_port = ntohs(in6->sin6_port);
    }
}

int setnonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) return 0;
    if (errno == ECONNRESET || errno == ENOTCONN) return -1;
    KAS_ASSERTX(flags >= 0 && "setnonblocking");
    KAS_ASSERTX(!"setnonblocking: fcntl failed");
    return -1;
}

void settcpkeepalive(int fd) {
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
        int e = errno;
        WLOG_BY_ERRNO(e, "Error activating SO_KEEPALIVE on client socket: %s\n", strerror(e));
    }
    int idle = CONFIG != nullptr ? CONFIG->KEEPALIVE : 0;
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) {
        int e = errno;
        WLOG_BY_ERRNO(e, "Error setting TCP_KEEPIDLE on client socket: %s\n", strerror(e));
    }
}

void safe_enable_io(proxystate *ps, ev_io *w) {
    if (!conn_closing(ps)) ev_io_start(loop, w);
}

namespace {

// The TLS library may hold decrypted bytes of a record that did not fit the last read, or
// records it read ahead; the socket is then not readable again, so the read watcher is fed
// by hand.
void enable_ssl_read(proxystate *ps) {
    safe_enable_io(ps, &ps->w_ssl_read);
    // Bytes inside the TLS library, or bytes the firewall passed that did not fit the ring.
    bool waiting =
        SSL_has_pending(ps->ssl) || (ps->msg != nullptr && http_output(ps->msg, nullptr) > 0);
    if (!conn_closing(ps) && ps->tls_ready && waiting)
        ev_feed_event(loop, &ps->w_ssl_read, EV_READ);
}

constexpr int RING_IOV_MAX = 16; // chunks given to one send
// Room of the TLS library's read buffer: several full records per read of the socket.
constexpr size_t TLS_READ_AHEAD_LEN = 4 * 16384;

void give_back(proxystate *ps) {
    if (!ringbuffer_is_empty(&ps->ring_ssl2clear) || !ringbuffer_is_empty(&ps->ring_clear2ssl))
        return;
    // Held client bytes (an undecided start of the stream) live in the free slot.
    if (ps->ssl_held == 0) ringbuffer_release(&ps->ring_ssl2clear);
    ringbuffer_release(&ps->ring_clear2ssl);
    if (ps->msg != nullptr) http_msg_trim(ps->msg);
    // Only between records: bytes read ahead or not yet handed out must stay.
    if (ps->ssl != nullptr && ps->tls_ready && !SSL_has_pending(ps->ssl))
        (void)SSL_free_buffers(ps->ssl);
    if (ps->ssl != nullptr) tls_out_release(ps->ssl);
}

// Buffers go back only after a connection has been quiet for a while: a kept-alive client's
// next request usually comes within a round trip, and giving back and taking again the TLS
// library's and the rings' buffers for every request costs a fifth of a small request.
constexpr double QUIET_SWEEP = 0.05; // seconds between sweeps, and the least quiet time
ev_timer quiet_timer;
bool quiet_timer_init = false;
size_t quiet_n = 0;        // connections marked quiet
double quiet_swept_to = 0; // activity before this was looked at by an earlier sweep

void unmark_quiet(proxystate *ps) {
    if (!ps->quiet) return;
    ps->quiet = 0;
    quiet_n--;
}

void sweep_one(proxystate *ps) {
    if (!ps->quiet || ps->state == CONN_CLOSED) return;
    unmark_quiet(ps);
    give_back(ps);
}

void quiet_sweep(struct ev_loop *l, ev_timer *w, int revents) {
    (void)revents;
    double to = ev_now(l) - QUIET_SWEEP;
    guard_each_active_between(quiet_swept_to, to, sweep_one);
    quiet_swept_to = to;
    if (quiet_n == 0) ev_timer_stop(l, w);
}

// Nothing in flight in either direction: the rings' storage, the TLS library's record
// buffers and the inspection's request buffers go back once the connection stays so
// (quiet_sweep), so an idle connection holds only its records. Whatever comes next takes
// them again.
void release_idle(proxystate *ps) {
    if (!ringbuffer_is_empty(&ps->ring_ssl2clear) || !ringbuffer_is_empty(&ps->ring_clear2ssl))
        return;
    if (loop == nullptr) {
        give_back(ps);
        return;
    }
    // The connection's last activity is now: the sweep after next looks at it.
    guard_quiet(ps);
    if (!ps->quiet) {
        ps->quiet = 1;
        quiet_n++;
    }
    if (!quiet_timer_init) {
        ev_timer_init(&quiet_timer, quiet_sweep, QUIET_SWEEP, QUIET_SWEEP);
        quiet_timer_init = true;
    }
    if (!ev_is_active(&quiet_timer)) {
        quiet_swept_to = ev_now(loop) - QUIET_SWEEP;
        ev_timer_start(loop, &quiet_timer);
    }
}

void close_fd(int *fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// Releases everything a record holds but the record itself.
void release_ps_parts(proxystate *ps) {
    unmark_quiet(ps);
    if (ps->ssl != nullptr) {
        SSL_free(ps->ssl);
        ps->ssl = nullptr;
    }
    h2_guard_free(ps);
    if (ps->msg) secrule_release(ps->msg);
    http_msg_release(ps->msg);
    free(ps->msg);
    ps->msg = nullptr;
    free(ps->tcp_proxy_line);
    ps->tcp_proxy_line = nullptr;
    close_fd(&ps->fd_up);
    close_fd(&ps->fd_down);
    if (ps->backend != nullptr) backend_deref(&ps->backend);
    // Also for a record torn down before its rings were initialised (zeroed rings).
    ringbuffer_cleanup(&ps->ring_clear2ssl);
    ringbuffer_cleanup(&ps->ring_ssl2clear);
}

void free_ps_parts(proxystate *ps) {
    release_ps_parts(ps);
    ps->magic = 0;
    free(ps);
}

void reap_cb(struct ev_loop *l, ev_prepare *w, int revents) {
    (void)revents;
    ev_prepare_stop(l, w);
    conn_reap_closed();
}

// The record of a torn-down connection waits for the end of the loop iteration: a callback
// further up the stack may still look at its state.
void defer_free(proxystate *ps) {
    the_worker.closed.push_back(ps);
    if (loop == nullptr) return;
    ev_prepare *r = &the_worker.reaper;
    if (r->cb == nullptr) ev_prepare_init(r, reap_cb);
    if (!ev_is_active(r)) ev_prepare_start(loop, r);
}

// In client mode the session worth caching may only appear after the handshake (a TLSv1.3
// ticket arrives with the first records), so it is picked up as soon as it is resumable.
void update_client_session(proxystate *ps) {
    if (!ps->clear_ready || ps->msg != nullptr || !CONFIG->CLIENT) return;
    if (SSL_session_reused(ps->ssl)) return;
    SSL_SESSION *s = SSL_get_session(ps->ssl);
    if (s == nullptr || s == client_session || !SSL_SESSION_is_resumable(s)) return;
    if (client_session != nullptr) SSL_SESSION_free(client_session);
    client_session = SSL_get1_session(ps->ssl);
}

void send_block_page(proxystate *ps) {
    if (gvar.block_page != nullptr && gvar.block_page_len > 0) {
        (void)SSL_write(ps->ssl, gvar.block_page, (int)gvar.block_page_len);
        ERR_clear_error();
    }
}

// Pauses an accept watcher for a moment when descriptors run out: the listening socket
// stays readable, and retrying at once would spin and flood the log. The pauses belong to
// the worker record, so that closing the listeners ends them too.

void accept_resume(struct ev_loop *l, ev_timer *t, int) {
    accept_pause *p = static_cast<accept_pause *>(t->data);
    if (worker_state != WORKER_ACTIVE) return;
    // Resume only while the socket is still open: the listeners are closed on parent
    // death, and a closed one must stay stopped.
    const frontend *fr = static_cast<const frontend *>(p->w->data);
    if (fr == nullptr) return;
    for (const listen_sock *ls : fr->socks) {
        if (&ls->listener == p->w && ls->sock > 0 && ls->sock == p->w->fd) {
            ev_io_start(l, p->w);
            return;
        }
    }
}

void pause_accept(struct ev_loop *l, ev_io *w) {
    accept_pause *&p = the_worker.paused[w];
    if (p == nullptr) {
        p = new accept_pause();
        p->w = w;
        ev_timer_init(&p->t, accept_resume, 0.1, 0.);
        p->t.data = p;
    }
    if (ev_is_active(&p->t)) return;
    ev_io_stop(l, w);
    ev_timer_set(&p->t, 0.1, 0.);
    ev_timer_start(l, &p->t);
}

// Accepts one client; -1 when nothing was accepted (already logged as the case asks).
int accept_client(struct ev_loop *l, ev_io *w, struct sockaddr_storage *addr, int flags) {
    socklen_t sl = sizeof *addr;
    int fd = accept4(w->fd, reinterpret_cast<struct sockaddr *>(addr), &sl, flags);
    if (fd >= 0) return fd;
    int e = errno;
    switch (e) {
    case EINTR:
    case EAGAIN:
#if EAGAIN != EWOULDBLOCK
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
        break;
    case ENFILE:
        WLOG_ERR("{client} accept() failed; too many open files for this system\n");
        pause_accept(l, w);
        break;
    case EMFILE:
        WLOG_ERR("{client} accept() failed; too many open files for this process\n");
        guard_make_room(true);
        pause_accept(l, w);
        break;
    case ECONNRESET:
        WLOG_INFO("{client} accept() failed: %s\n", strerror(e));
        break;
    default:
        WLOG_ERR("{client} accept() failed: %s\n", strerror(e));
        break;
    }
    return -1;
}

void set_nodelay_client(int fd, bool by_errno) {
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        int e = errno;
        if (by_errno) {
            WLOG_BY_ERRNO(e, "Couldn't setsockopt on client (TCP_NODELAY): %s\n", strerror(e));
        } else {
            WLOG_ERR("Couldn't setsockopt on client (TCP_NODELAY): %s\n", strerror(e));
        }
    }
}

SSL_CTX *choose_ctx(const frontend *fr) {
    sslctx *sc = (fr != nullptr && fr->default_ctx != nullptr) ? fr->default_ctx : default_ctx;
    KAS_ASSERTX(sc != NULL);
    KAS_ASSERTX(sc->magic == SSLCTX_MAGIC);
    return sc->ctx;
}

void init_rings(proxystate *ps) {
    int slots = CONFIG != nullptr ? CONFIG->RING_SLOTS : 0;
    int len = CONFIG != nullptr ? CONFIG->RING_DATA_LEN : 0;
    ringbuffer_init(&ps->ring_clear2ssl, slots, len);
    ringbuffer_init(&ps->ring_ssl2clear, slots, len);
}

void init_timers(proxystate *ps) {
    ev_timer_init(&ps->t_handshake, handshake_timeout, (double)CONFIG->SSL_HANDSHAKE_TIMEOUT, 0.);
    ev_timer_init(&ps->t_connect, connect_timeout, (double)CONFIG->BACKEND_CONNECT_TIMEOUT, 0.);
    ps->t_handshake.data = ps;
    ps->t_connect.data = ps;
}

void io_init(ev_io *w, void (*cb)(struct ev_loop *, ev_io *, int), int fd, int events,
             proxystate *ps) {
    ev_io_init(w, cb, fd, events);
    w->data = ps;
}

} // namespace

// Declared by the PROXY-line reader; only its address is needed here.
void client_proxy_proxy(struct ev_loop *loop, ev_io *w, int revents);

namespace {

// The record of a freshly accepted client with its inspection record (server mode), its
// backend socket and TLS object; none when something could not be had (logged, the client
// closed, everything released).
proxystate *new_connection(int client, frontend *fr, const struct sockaddr_storage *addr,
                           bool server) {
    proxystate *ps = static_cast<proxystate *>(calloc(1, sizeof(proxystate)));
    if (ps == nullptr) {
        int e = errno;
        close(client);
        WLOG_ERR("{malloc-err}: %s\n", strerror(e));
        return nullptr;
    }
    ps->magic = PROXYSTATE_MAGIC;
    ps->state = !server ? CONN_CONNECTING : CONFIG->PROXY_PROXY ? CONN_PROXY_LINE : CONN_HANDSHAKE;
    ps->end = CONN_END_NONE;
    ps->fd_up = client;
    ps->fd_down = -1;

    if (server) {
        ps->msg = static_cast<http_msg *>(calloc(1, sizeof(http_msg)));
        if (ps->msg == nullptr) {
            int e = errno;
            free_ps_parts(ps);
            WLOG_ERR("{malloc-req-err}: %s\n", strerror(e));
            return nullptr;
        }
    }

    // Server mode opens the backend connection only when the client's first bytes arrive
    // (open_backend): a handshake alone costs the backend nothing.
    if (!server) {
        ps->backend = backend_ref();
        ps->fd_down = create_back_socket(ps->backend);
        if (ps->fd_down < 0) {
            int e = errno;
            free_ps_parts(ps);
            WLOG_ERR("{backend-socket}: %s\n", strerror(e));
            return nullptr;
        }
    }

    ps->ssl = SSL_new(choose_ctx(fr));
    if (ps->ssl == nullptr) {
        int e = errno;
        free_ps_parts(ps);
        WLOG_ERR("{SSL_new}: %s\n", strerror(e));
        return nullptr;
    }
    // The TLS buffers are given back whenever the connection goes quiet (release_idle), not
    // after every record: a long transfer keeps them. Read-ahead takes a record's header and
    // body (and whatever follows) in one read.
    SSL_set_mode(ps->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
    SSL_set_read_ahead(ps->ssl, 1);
    SSL_set_default_read_buffer_len(ps->ssl, TLS_READ_AHEAD_LEN);
    if (server) {
        SSL_set_accept_state(ps->ssl);
        SSL_set_fd(ps->ssl, client);
    } else {
        SSL_set_connect_state(ps->ssl);
        SSL_set_fd(ps->ssl, ps->fd_down);
        if (client_session != nullptr) SSL_set_session(ps->ssl, client_session);
    }
    // Bursts of records leave in one send; without it each record is a send of its own.
    (void)tls_out_attach(ps->ssl, server ? client : ps->fd_down);

    ps->fr = fr;
    proxystate_set_remote(ps, addr);
    ps->backend_local_port = 0;
    init_rings(ps);

    // The inspection keeps its request buffers only while a request is read, so that an
    // idle connection holds none (they are given back between requests).
    if (server) http_msg_attach(ps->msg, nullptr, 0);

    // TLS side and cleartext side swap places between the two modes.
    int tls_fd = server ? client : ps->fd_down;
    int clear_fd = server ? ps->fd_down : client;
    // The read watcher starts with the PROXY-line reader or the handshake (start_handshake).
    io_init(&ps->w_ssl_read, server && CONFIG->PROXY_PROXY ? client_proxy_proxy : client_handshake,
            tls_fd, EV_READ, ps);
    io_init(&ps->w_ssl_write, ssl_write, tls_fd, EV_WRITE, ps);
    io_init(&ps->w_hs_write, client_handshake, tls_fd, EV_WRITE, ps);
    io_init(&ps->w_clear_read, in_ready_order<clear_read>, clear_fd, EV_READ, ps);
    io_init(&ps->w_clear_write, clear_write, clear_fd, EV_WRITE, ps);
    io_init(&ps->w_connect, handle_connect, ps->fd_down, EV_WRITE, ps);
    init_timers(ps);

    SSL_set_app_data(ps->ssl, ps);
    n_conns++;
    guard_init(ps, addr);
    return ps;
}

} // namespace

namespace {

// Takes on one TLS client; false when the accept queue had nothing (more) to give. *fresh
// gets the client's record when its handshake is to start (none when it was refused or
// first sends a PROXY line).
bool accept_tls_client(struct ev_loop *l, ev_io *w, proxystate **fresh) {
    *fresh = nullptr;
    frontend *fr = static_cast<frontend *>(w->data);
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof addr);
    int client = accept_client(l, w, &addr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) return false;
    // Room for this client's backend socket and the reserve, before anything is spent on it.
    guard_make_room(false);

    // Options the listener already gave the socket are not set again.
    bool inherited = clients_inherit_opts(fr);
    if (!inherited) set_nodelay_client(client, true);

    // Banned clients are dropped before anything is spent on them.
    if (if_block_connect(&addr) > 0) {
        close(client);
        return true;
    }

    if (!guard_admit(&addr)) {
        close(client);
        return true;
    }

    if (!inherited) settcpkeepalive(client);

    proxystate *ps = new_connection(client, fr, &addr, true);
    if (ps == nullptr) {
        guard_forget(&addr);
        return true;
    }
    CONN_INFO(ps, "proxy connect\n");

    if (CONFIG->PROXY_PROXY) {
        ev_io_start(l, &ps->w_ssl_read);
    } else {
        start_handshake(ps, SSL_ERROR_WANT_READ);
        *fresh = ps;
    }
    return true;
}

// Takes on one cleartext client (client mode); false when the queue is empty.
bool accept_clear_client(struct ev_loop *l, ev_io *w) {
    frontend *fr = static_cast<frontend *>(w->data);
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof addr);
    int client = accept_client(l, w, &addr, SOCK_CLOEXEC);
    if (client < 0) return false;
    guard_make_room(false);
    if (!guard_admit(&addr)) {
        close(client);
        return true;
    }

    bool inherited = clients_inherit_opts(fr);
    if (!inherited) set_nodelay_client(client, false);

    if (setnonblocking(client) < 0) {
        int e = errno;
        WLOG_BY_ERRNO(e, "{client} setnonblocking failed: %s\n", strerror(e));
        guard_forget(&addr);
        close(client);
        return true;
    }

    if (!inherited) settcpkeepalive(client);

    proxystate *ps = new_connection(client, fr, &addr, false);
    if (ps == nullptr) {
        guard_forget(&addr);
        return true;
    }
    ps->clear_ready = 1;
    // The client's bytes are buffered from the first one on, while the backend connects.
    ev_io_start(l, &ps->w_clear_read);
    (void)start_connect(ps);
    return true;
}

// Clients taken on per readable event in client mode.
constexpr int ACCEPT_BATCH = 64;
// Clients a TLS listener answers as it takes them: the listener defers accepting until a
// client's first bytes are in, so its ClientHello is normally waiting and is answered
// without a poll round; and by the time a handshake step is done, a busy client's next
// connection is often waiting already. A queue still not empty after these is a burst.
constexpr int ACCEPT_INLINE = 8;
// Clients a TLS listener takes per readable event. Taking one on costs a few microseconds,
// answering its ClientHello a full handshake's work, so a burst is taken off the queue
// whole before the rest of it is answered; the bound keeps the connections already served
// from waiting long.
constexpr int ACCEPT_DRAIN = 1024;
// While a burst is being taken on, first flights answered per loop pass: the pass stays
// short, so the listener (which runs first in a pass) empties the queue between them
// instead of after every waiting hello was answered.
constexpr unsigned BURST_FIRST_FLIGHTS = 16;

bool burst_on = false;          // a burst's hellos are still being answered
unsigned burst_pass = 0;        // the loop pass the count below belongs to
unsigned burst_first_steps = 0; // fresh clients' hellos seen in that pass

void start_burst() {
    burst_on = true;
    burst_first_steps = BURST_FIRST_FLIGHTS + 1; // as if hellos had been left waiting
}

// False when a fresh client's hello has to wait for a later pass (its watcher stays
// active, so the poll reports it again). The burst is over once a pass has left no hello
// waiting.
bool first_flight_allowed(struct ev_loop *l, proxystate *ps) {
    if (!burst_on || ps->msg == nullptr || !SSL_in_before(ps->ssl)) return true;
    unsigned pass = ev_iteration(l);
    if (pass != burst_pass) {
        if (burst_first_steps <= BURST_FIRST_FLIGHTS) {
            burst_on = false;
            return true;
        }
        burst_pass = pass;
        burst_first_steps = 0;
    }
    return burst_first_steps++ < BURST_FIRST_FLIGHTS;
}

} // namespace

void handle_accept(struct ev_loop *l, ev_io *w, int revents) {
    (void)revents;
    int taken = 0;
    proxystate *ps = nullptr;
    while (taken < ACCEPT_INLINE) {
        if (!accept_tls_client(l, w, &ps)) return;
        taken++;
        if (ps != nullptr) client_handshake(l, &ps->w_ssl_read, EV_READ);
    }
    // Still more: what the queue holds now is taken without answering. A few are answered
    // still (a record stays allocated until the loop pass ends, so one closed meanwhile is
    // still readable); a burst's hellos are answered after the next polls.
    proxystate *fresh[ACCEPT_INLINE];
    int n = 0, more = 0;
    while (more < ACCEPT_DRAIN && accept_tls_client(l, w, &ps)) {
        if (ps != nullptr && n < ACCEPT_INLINE) fresh[n++] = ps;
        more++;
    }
    if (more > ACCEPT_INLINE) {
        start_burst();
        return;
    }
    for (int i = 0; i < n; i++) {
        if (fresh[i]->state == CONN_HANDSHAKE) client_handshake(l, &fresh[i]->w_ssl_read, EV_READ);
    }
}

void handle_clear_accept(struct ev_loop *l, ev_io *w, int revents) {
    (void)revents;
    for (int i = 0; i < ACCEPT_BATCH && accept_clear_client(l, w); i++) {
    }
}

void start_handshake(proxystate *ps, int want) {
    ev_io_stop(loop, &ps->w_ssl_read);
    ev_io_stop(loop, &ps->w_ssl_write);
    ev_set_cb(&ps->w_ssl_read, client_handshake);
    ps->tls_ready = 0;
    if (!conn_closing(ps)) ps->state = CONN_HANDSHAKE;
    CONN_INFO(ps, "ssl handshake start\n");
    if (want == SSL_ERROR_WANT_READ)
        ev_io_start(loop, &ps->w_ssl_read);
    else if (want == SSL_ERROR_WANT_WRITE)
        ev_io_start(loop, &ps->w_hs_write);
    ev_timer_stop(loop, &ps->t_handshake);
    ev_timer_set(&ps->t_handshake, (double)CONFIG->SSL_HANDSHAKE_TIMEOUT, 0.);
    ev_timer_start(loop, &ps->t_handshake);
}

void client_handshake(struct ev_loop *l, ev_io *w, int revents) {
    proxystate *ps = proxystate_check(w->data);
    if (!first_flight_allowed(l, ps)) return;
    CONN_INFO(ps, "ssl client handshake revents=%x\n", (unsigned)revents);

    int t = SSL_do_handshake(ps->ssl);
    if (t == 1) {
        end_handshake(ps);
        return;
    }
    int e = errno;
    int err = SSL_get_error(ps->ssl, t);
    CONN_INFO(ps, "ssl client handshake err=%s\n", ssl_error_name(err));
    if (err == SSL_ERROR_WANT_READ) {
        ev_io_stop(l, &ps->w_hs_write);
        ev_io_start(l, &ps->w_ssl_read);
        return;
    }
    if (err == SSL_ERROR_WANT_WRITE) {
        ev_io_stop(l, &ps->w_ssl_read);
        ev_io_start(l, &ps->w_hs_write);
        return;
    }
    const char *side = (w->fd == ps->fd_up) ? "client" : "backend";
    if (err == SSL_ERROR_SSL) {
        log_ssl_error(ps, "Handshake failure");
    } else if (err == SSL_ERROR_SYSCALL) {
        CONN_INFO(ps, "{%s} SSL socket error in handshake: %s\n", side, strerror(e));
    } else if (err == SSL_ERROR_ZERO_RETURN) {
        CONN_INFO(ps, "{%s} Connection closed (in handshake)\n", side);
    } else {
        CONN_INFO(ps, "{%s} Unexpected SSL error (in handshake): %d\n", side, err);
    }
    ERR_clear_error();
    conn_set_end(ps, CONN_END_HANDSHAKE);
    shutdown_proxy(ps, SHUTDOWN_SSL);
}

void handshake_timeout(struct ev_loop *l, ev_timer *w, int revents) {
    (void)l;
    (void)revents;
    proxystate *ps = proxystate_check(w->data);
    CONN_INFO(ps, "SSL handshake timeout\n");
    conn_set_end(ps, CONN_END_HANDSHAKE_TIMEOUT);
    shutdown_proxy(ps, SHUTDOWN_HARD);
}

namespace {

void ssl_read_failed(proxystate *ps, ev_io *w, int err, int e);

// When the client's Finished was the handshake's last message (a resumed session,
// TLSv1.3), its first request usually follows at once: it is looked for now, and so is a
// client that has already left, without a poll round for either. A peek takes no ring
// memory for a client that has sent nothing yet (a browser's speculative connection), and
// such a connection is quiet from now on: its buffers go back if it stays so.
void look_for_first_bytes(proxystate *ps) {
    char c;
    int t = SSL_peek(ps->ssl, &c, 1);
    int e = errno;
    int err = t > 0 ? SSL_ERROR_NONE : SSL_get_error(ps->ssl, t);
    if (t > 0 || ps->reneg_seen)
        ev_feed_event(loop, &ps->w_ssl_read, EV_READ);
    else
        ssl_read_failed(ps, &ps->w_ssl_read, err, e); // nothing yet: the connection is quiet
}

} // namespace

void end_handshake(proxystate *ps) {
    // The read watcher stays as it is, with the relay's callback: stopping it and starting
    // it again in the same loop pass would cost nothing either, but it may be off already.
    ev_io_stop(loop, &ps->w_hs_write);
    ev_set_cb(&ps->w_ssl_read, in_ready_order<ssl_read>);
    ev_timer_stop(loop, &ps->t_handshake);

    // A handshake that runs again on an established connection (the library asked for it
    // in the middle of a read or write) must not queue a second prefix or connect again.
    bool first = !ps->handshaken;
    ps->handshaken = 1;

    if (first && is_alpn_shutdown_needed(ps)) {
        conn_set_end(ps, CONN_END_PROTOCOL);
        shutdown_proxy(ps, SHUTDOWN_HARD);
        return;
    }

    CONN_INFO(ps, "ssl end handshake\n");
    if (first) guard_start(ps);

    SSL_set_options(ps->ssl, SSL_OP_NO_RENEGOTIATION);
    ps->tls_ready = 1;
    if (!conn_closing(ps)) ps->state = ps->clear_ready ? CONN_RELAY : CONN_CONNECTING;

    if (ps->clear_ready && ps->msg == nullptr) {
        update_client_session(ps);
    } else if (first) {
        if (CONFIG->WRITE_PROXY_V1 || CONFIG->WRITE_PROXY_V2) {
            struct sockaddr_storage local;
            socklen_t sl = sizeof local;
            // The header names the address the client reached: without it none can be sent.
            if (getsockname(ps->fd_up, reinterpret_cast<struct sockaddr *>(&local), &sl) != 0) {
                CONN_ERR(ps, "{getsockname}: %s\n", strerror(errno));
                conn_set_end(ps, CONN_END_CLIENT_ERROR);
                shutdown_proxy(ps, SHUTDOWN_HARD);
                return;
            }
            if (CONFIG->WRITE_PROXY_V1)
                write_proxy_v1(ps, reinterpret_cast<struct sockaddr *>(&local), sl);
            else
                write_proxy_v2(ps, reinterpret_cast<struct sockaddr *>(&local));
        } else if (CONFIG->WRITE_IP) {
            write_ip_octet(ps);
        }
    }

    if (ringbuffer_is_full(&ps->ring_ssl2clear) || conn_closing(ps)) {
        ev_io_stop(loop, &ps->w_ssl_read);
    } else {
        enable_ssl_read(ps);
    }
    if (!ringbuffer_is_empty(&ps->ring_clear2ssl) || tls_out_pending(ps->ssl))
        ev_io_start(loop, &ps->w_ssl_write);
    if (first && ps->msg != nullptr && client_spoke_last(ps->ssl) && ev_is_active(&ps->w_ssl_read))
        look_for_first_bytes(ps);
}

namespace {

// 0 connected, 1 still in progress, -1 failed (errno set).
int connect_backend(proxystate *ps) {
    KAS_ASSERTX(ps->backend != NULL);
    KAS_ASSERTX(ps->backend->magic == BACKEND_MAGIC);
    socklen_t len = 0;
    const struct sockaddr *sa = KSA_Get_Sockaddr(ps->backend->backaddr, &len);
    KAS_ASSERTX(sa != NULL);
    if (connect(ps->fd_down, sa, len) == 0) return 0;
    if (errno == EISCONN) return 0;
    if (errno == EINPROGRESS || errno == EINTR || errno == EALREADY) return 1;
    return -1;
}

} // namespace

int open_backend(proxystate *ps) {
    ps->backend_opened = 1;
    if (ps->backend == nullptr) ps->backend = backend_ref();
    if (ps->fd_down < 0) {
        ps->fd_down = create_back_socket(ps->backend);
        if (ps->fd_down < 0) {
            int e = errno;
            WLOG_ERR("{backend-socket}: %s\n", strerror(e));
            conn_set_end(ps, CONN_END_CONNECT);
            shutdown_proxy(ps, SHUTDOWN_HARD);
            return -1;
        }
        ev_io_set(&ps->w_connect, ps->fd_down, EV_WRITE);
        ev_io_set(&ps->w_clear_read, ps->fd_down, EV_READ);
        ev_io_set(&ps->w_clear_write, ps->fd_down, EV_WRITE);
    }
    return start_connect(ps);
}

int start_connect(proxystate *ps) {
    int r = connect_backend(ps);
    if (r < 0) {
        int e = errno;
        CONN_ERR(ps, "{backend-connect}: %s\n", strerror(e));
        conn_set_end(ps, CONN_END_CONNECT);
        shutdown_proxy(ps, SHUTDOWN_HARD);
        return -1;
    }
    ev_io_start(loop, &ps->w_connect);
    ev_timer_start(loop, &ps->t_connect);
    return 0;
}

void handle_connect(struct ev_loop *l, ev_io *w, int revents) {
    (void)revents;
    proxystate *ps = proxystate_check(w->data);
    int r = connect_backend(ps);
    if (r < 0 && errno == 0) r = 0;
    if (r == 1) return;
    if (r < 0) {
        int e = errno;
        CONN_ERR(ps, "{backend-connect}: %s\n", strerror(e));
        conn_set_end(ps, CONN_END_CONNECT);
        shutdown_proxy(ps, SHUTDOWN_HARD);
        return;
    }
    ev_io_stop(l, &ps->w_connect);
    ev_timer_stop(l, &ps->t_connect);

    if (ps->clear_ready) {
        start_handshake(ps, SSL_ERROR_WANT_WRITE);
        return;
    }

    struct sockaddr_storage local;
    socklen_t sl = sizeof local;
    // The local port only labels the connection's log lines: without it the relay goes on.
    if (getsockname(ps->fd_down, reinterpret_cast<struct sockaddr *>(&local), &sl) == 0)
        ps->backend_local_port = (int)sockaddr_port(reinterpret_cast<struct sockaddr *>(&local));
    else
        CONN_ERR(ps, "{getsockname}: %s\n", strerror(errno));
    CONN_INFO(ps, "backend connected\n");
    ps->clear_ready = 1;
    if (!conn_closing(ps)) ps->state = CONN_RELAY;
    if (!ringbuffer_is_full(&ps->ring_clear2ssl)) safe_enable_io(ps, &ps->w_clear_read);
    if (!ringbuffer_is_empty(&ps->ring_ssl2clear)) ev_io_start(l, &ps->w_clear_write);
}

void connect_timeout(struct ev_loop *l, ev_timer *w, int revents) {
    (void)l;
    (void)revents;
    proxystate *ps = proxystate_check(w->data);
    CONN_ERR(ps, "backend connect timeout\n");
}

namespace {

// The firewall's verdict on one decrypted client chunk: every request it completes is
// reported in turn. true: the connection is gone.
bool inspect_chunk(proxystate *ps, char *data, int n) {
    bytes_stat((uint64_t)n, 0, ps->remote_ip_text);
    secrule_set_remote_addr(ps->remote_ip_text);
    // The limiter's line loads while the chunk is inspected.
    cc_ddos_prefetch(&ps->remote_ip);
    const char *chunk = data;
    size_t len = (size_t)n;
    // Bounded: each call after the first reads at least one request of the chunk.
    for (int round = 0; round <= n; round++) {
        int v = process_http(chunk, len, ps->msg);
        chunk = nullptr;
        len = 0;
        if (v == HTTP_NEW_HEAD) req_stat(1, 0, ps->remote_ip_text);
        if (v == HTTP_DROP || v == HTTP_ALERT || v == HTTP_REFUSE)
            log_http_to_file(ps->msg, v == HTTP_REFUSE ? HTTP_DROP : v, data, (size_t)n,
                             ps->remote_ip_text, ps->remote_port);
        if (v == HTTP_REFUSE) {
            // A request that cannot be read unambiguously, or over a limit: its status, then close.
            size_t plen = 0;
            const char *page = http_refusal_page(ps->msg->refuse_status, &plen);
            (void)SSL_write(ps->ssl, page, (int)plen);
            ERR_clear_error();
            conn_set_end(ps, CONN_END_PROTOCOL);
            shutdown_proxy(ps, SHUTDOWN_HARD);
            return true;
        }
        if (v == HTTP_DROP) {
            send_block_page(ps);
            conn_set_end(ps, CONN_END_BLOCKED);
            shutdown_proxy(ps, SHUTDOWN_HARD);
            return true;
        }
        if (ps->msg->ddos_hit == 1) {
            ps->msg->ddos_hit = 0;
            int c = process_cc_ddos(ps->msg, &ps->remote_ip);
            if (c == HTTP_DROP || c == HTTP_ALERT) {
                log_http_to_file(ps->msg, c, data, (size_t)n, ps->remote_ip_text, ps->remote_port);
                send_block_page(ps);
                conn_set_end(ps, CONN_END_BLOCKED);
                shutdown_proxy(ps, SHUTDOWN_HARD);
                return true;
            }
        }
        if (!ps->msg->more) break;
    }
    return false;
}

// Drop mode: the firewall holds a request's bytes until it passed; what passed is queued
// for the backend as far as the ring takes it (the rest waits for ring space, with the
// client's reads paused). false: bytes still wait.
bool queue_passed(proxystate *ps) {
    const char *p = nullptr;
    size_t k;
    while ((k = http_output(ps->msg, &p)) > 0 && !ringbuffer_is_full(&ps->ring_ssl2clear)) {
        size_t room = (size_t)ps->ring_ssl2clear.data_len;
        if (k > room) k = room;
        memcpy(ringbuffer_write_ptr(&ps->ring_ssl2clear), p, k);
        ringbuffer_write_append(&ps->ring_ssl2clear, (int)k);
        http_output_done(ps->msg, k);
    }
    return http_output(ps->msg, nullptr) == 0;
}

} // namespace

namespace {

// Writes a chunk that was just queued at once, instead of waiting one loop iteration for the
// writable event; the watcher is started only when the socket could not take everything.
// false: the connection was torn down meanwhile.
bool write_now(proxystate *ps, ev_io *w, void (*writer)(struct ev_loop *, ev_io *, int),
               const ringbuffer *rb) {
    if (conn_closing(ps) || ev_is_active(w)) return true;
    writer(loop, w, EV_WRITE);
    if (ps->state == CONN_CLOSED) return false;
    bool side_ready = (w == &ps->w_ssl_write) ? ps->tls_ready : ps->clear_ready;
    if (side_ready && !ringbuffer_is_empty(rb)) safe_enable_io(ps, w);
    return true;
}

} // namespace

namespace {
void ssl_read_failed(proxystate *ps, ev_io *w, int err, int e);
} // namespace

void ssl_read(struct ev_loop *l, ev_io *w, int revents) {
    (void)revents;
    proxystate *ps = proxystate_check(w->data);
    if (conn_closing(ps)) {
        ev_io_stop(l, w);
        return;
    }
    if (ps->msg != nullptr && ps->msg->hold && !queue_passed(ps)) {
        // Passed bytes still wait for ring space: read nothing more until they are queued.
        ev_io_stop(l, w);
        if (ps->clear_ready && !ringbuffer_is_empty(&ps->ring_ssl2clear))
            write_now(ps, &ps->w_clear_write, clear_write, &ps->ring_ssl2clear);
        return;
    }
    if (ringbuffer_is_full(&ps->ring_ssl2clear)) {
        CONN_ERR(ps, "attempt to read ssl when ring full");
        ev_io_stop(l, w);
        return;
    }
    char *buf = ringbuffer_write_ptr(&ps->ring_ssl2clear);
    int held = ps->ssl_held;
    const int room = ps->ring_ssl2clear.data_len - held;
    int t = SSL_read(ps->ssl, buf + held, room);
    // Records already read ahead join the same chunk (fewer, larger chunks through the
    // firewall and to the backend). A failure on the way is handled after the chunk.
    int late_err = SSL_ERROR_NONE, late_errno = 0;
    for (int round = 0; t > 0 && t < room && round < room && !ps->reneg_seen; round++) {
        if (!SSL_has_pending(ps->ssl)) break;
        int more = SSL_read(ps->ssl, buf + held + t, room - t);
        if (more > 0) {
            t += more;
            continue;
        }
        late_errno = errno;
        late_err = SSL_get_error(ps->ssl, more);
        break;
    }

    // Renegotiation is refused: the connection ends, whatever was read is dropped.
    if (ps->reneg_seen) {
        conn_set_end(ps, CONN_END_PROTOCOL);
        shutdown_proxy(ps, SHUTDOWN_SSL);
        return;
    }

    if (t > 0) {
        LAT_TRACE(LAT_CLIENT_IN, ps->fd_up, t);
        // Bytes whose verdict is not known yet stay at the start of the free slot.
        int keep = 0;
        bool queued = false;
        if (ps->msg != nullptr) {
            if (!ps->backend_opened && open_backend(ps) < 0) return;
            guard_client_rx(ps);
            h2_route route = h2_guard_route(ps, buf, held + t);
            if (route == H2_ROUTE_WAIT) {
                keep = held + t;
                t = 0;
            } else if (route == H2_ROUTE_H2) {
                t = h2_guard_chunk(ps, buf, held, t, &keep);
                if (t < 0) return;
            } else {
                t += held;
                if (inspect_chunk(ps, buf, t)) return;
                guard_inspected(ps);
                if (ps->msg->hold) {
                    // Drop mode: the firewall's copy of what passed is queued instead.
                    t = 0;
                    if (!queue_passed(ps)) ev_io_stop(l, w);
                    queued = true;
                }
            }
        }
        ps->ssl_held = keep;
        if (t > 0) {
            ringbuffer_write_append(&ps->ring_ssl2clear, t);
            if (keep > 0) memmove(ringbuffer_write_ptr(&ps->ring_ssl2clear), buf + t, (size_t)keep);
            queued = true;
        }
        if (queued) {
            if (ringbuffer_is_full(&ps->ring_ssl2clear)) ev_io_stop(l, w);
            if (ps->clear_ready && !ringbuffer_is_empty(&ps->ring_ssl2clear) &&
                !write_now(ps, &ps->w_clear_write, clear_write, &ps->ring_ssl2clear))
                return;
        }
        update_client_session(ps);
        if (late_err != SSL_ERROR_NONE && late_err != SSL_ERROR_WANT_READ) {
            ssl_read_failed(ps, w, late_err, late_errno);
            return;
        }
        // More decrypted bytes of the same record may wait inside the library.
        if (ev_is_active(w) && SSL_has_pending(ps->ssl)) ev_feed_event(l, w, EV_READ);
        return;
    }

    int e = errno;
    LAT_TRACE(LAT_CLIENT_NONE, ps->fd_up, 0);
    ssl_read_failed(ps, w, SSL_get_error(ps->ssl, t), e);
}

namespace {

// SSL_read gave no bytes: the library's error code err, with the system error e.
void ssl_read_failed(proxystate *ps, ev_io *w, int err, int e) {
    if (err == SSL_ERROR_WANT_WRITE) {
        start_handshake(ps, SSL_ERROR_WANT_WRITE);
    } else if (err == SSL_ERROR_WANT_READ) {
        update_client_session(ps);
        release_idle(ps);
    } else {
        if (err == SSL_ERROR_SSL) log_ssl_error(ps, "SSL_read error");
        ERR_clear_error();
        errno = e;
        handle_fatal_ssl_error(ps, err, w->fd != ps->fd_up);
    }
}

} // namespace

namespace {

// The TLS side's write failed: the library's error code err (SSL_ERROR_SYSCALL for a send of
// gathered records), with the system error e.
void ssl_write_failed(proxystate *ps, ev_io *w, int err, int e) {
    if (err == SSL_ERROR_SSL) {
        log_ssl_error(ps, "SSL_write error");
    } else {
        CONN_INFO(ps, "{%s} SSL_write error: %d\n", w->fd == ps->fd_up ? "client" : "backend", err);
    }
    ERR_clear_error();
    errno = e;
    handle_fatal_ssl_error(ps, err, w->fd != ps->fd_up);
}

// Records gathered for one send (several records of a chunk or of several chunks) are worth
// the copy only when more than one record is queued.
bool worth_gathering(const ringbuffer *rb) {
    return ringbuffer_size(rb) > 1 || rb->head->left > SSL3_RT_MAX_PLAIN_LENGTH;
}

} // namespace

void ssl_write(struct ev_loop *l, ev_io *w, int revents) {
    (void)revents;
    proxystate *ps = proxystate_check(w->data);
    ringbuffer *rb = &ps->ring_clear2ssl;
    // Records gathered earlier go out before anything else.
    int f = tls_out_flush(ps->ssl);
    if (f < 0) {
        ssl_write_failed(ps, w, SSL_ERROR_SYSCALL, errno);
        return;
    }
    if (f == 0) return;
    // A client's TLSv1.3 session ticket goes out with the first reply, in the same send.
    bool ticket = ps->msg != nullptr && !ps->ticket_asked && !ringbuffer_is_empty(rb);
    if (ticket) {
        ps->ticket_asked = 1;
        queue_session_ticket(ps->ssl);
    }
    if (!ringbuffer_is_empty(rb) && (ticket || worth_gathering(rb))) tls_out_gather(ps->ssl);
    // Everything queued goes out while the socket takes it (a write is one record at most);
    // bounded by what the ring holds, every round writes at least one byte.
    int t = 1;
    while (!ringbuffer_is_empty(rb)) {
        int sz = 0;
        char *next = ringbuffer_read_next(rb, &sz);
        t = SSL_write(ps->ssl, next, sz);
        if (t <= 0) break;
        bytes_stat(0, (uint64_t)t, ps->remote_ip_text);
        guard_client_tx(ps);
        h2_guard_sent(ps, next, t);
        if (t < sz) {
            ringbuffer_read_skip(rb, t);
            continue;
        }
        ringbuffer_read_pop(rb);
        if (ps->clear_ready) safe_enable_io(ps, &ps->w_clear_read);
    }
    int e = errno;
    int err = t <= 0 ? SSL_get_error(ps->ssl, t) : SSL_ERROR_NONE;
    // What was gathered leaves now, whatever stopped the loop.
    f = tls_out_flush(ps->ssl);
    if (f < 0 && (err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_WRITE)) {
        ssl_write_failed(ps, w, SSL_ERROR_SYSCALL, errno);
        return;
    }
    if (err == SSL_ERROR_NONE) {
        if (f == 0) {
            // The socket is full: the watcher finishes the send.
            ev_io_start(l, w);
            return;
        }
        if (conn_closing(ps)) {
            shutdown_proxy(ps, SHUTDOWN_HARD);
            return;
        }
        ev_io_stop(l, w);
        LAT_TRACE(LAT_CLIENT_OUT, ps->fd_up, 0);
        release_idle(ps);
        return;
    }
    if (err == SSL_ERROR_WANT_READ) {
        start_handshake(ps, SSL_ERROR_WANT_READ);
        return;
    }
    if (err == SSL_ERROR_WANT_WRITE) return;
    ssl_write_failed(ps, w, err, e);
}

void clear_read(struct ev_loop *l, ev_io *w, int revents) {
    (void)revents;
    proxystate *ps = proxystate_check(w->data);
    if (conn_closing(ps)) {
        ev_io_stop(l, w);
        return;
    }
    int fd = w->fd;
    ringbuffer *rb = &ps->ring_clear2ssl;
    // One read fills as many free slots as the socket has bytes for, so that the TLS side
    // writes them as one burst.
    struct iovec iov[RING_IOV_MAX];
    int n = ringbuffer_write_iov(rb, iov, RING_IOV_MAX);
    ssize_t t = readv(fd, iov, n);
    if (t > 0 && fd == ps->fd_down) LAT_TRACE(LAT_BACKEND_IN, ps->fd_up, t);
    if (t > 0) {
        for (int i = 0; i < n && t > 0; i++) {
            int k = t < rb->data_len ? (int)t : rb->data_len;
            if (fd == ps->fd_down)
                guard_backend_rx(ps, static_cast<char *>(iov[i].iov_base), (size_t)k);
            ringbuffer_write_append(rb, k);
            t -= k;
        }
        if (ringbuffer_is_full(rb)) ev_io_stop(l, w);
        if (ps->tls_ready) (void)write_now(ps, &ps->w_ssl_write, ssl_write, rb);
        return;
    }
    if (t == 0) {
        CONN_INFO(ps, "Connection closed by %s\n", fd == ps->fd_down ? "backend" : "client");
        if (fd == ps->fd_down) guard_backend_closed(ps, false);
        conn_set_end(ps, fd == ps->fd_down ? CONN_END_BACKEND_CLOSED : CONN_END_CLIENT_CLOSED);
        shutdown_proxy(ps, SHUTDOWN_CLEAR);
    } else {
        handle_socket_errno(ps, fd == ps->fd_down);
    }
}

void clear_write(struct ev_loop *l, ev_io *w, int revents) {
    (void)revents;
    proxystate *ps = proxystate_check(w->data);
    KAS_ASSERTX(!ringbuffer_is_empty(&ps->ring_ssl2clear));
    int fd = w->fd;
    ringbuffer *rb = &ps->ring_ssl2clear;
    // Every queued chunk in one send.
    struct iovec iov[RING_IOV_MAX];
    int n = 0;
    const bufent *b = rb->head;
    for (int i = 0; i < ringbuffer_size(rb) && n < RING_IOV_MAX; i++, b = b->next)
        iov[n++] = {b->ptr, (size_t)b->left};
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = iov;
    mh.msg_iovlen = (size_t)n;
    ssize_t t = sendmsg(fd, &mh, MSG_NOSIGNAL);
    if (t < 0) {
        handle_socket_errno(ps, fd == ps->fd_down);
        return;
    }
    if (t > 0) guard_backend_tx(ps);
    if (t > 0 && fd == ps->fd_down) LAT_TRACE(LAT_BACKEND_OUT, ps->fd_up, t);
    bool popped = false;
    while (t > 0) {
        int sz = 0;
        (void)ringbuffer_read_next(rb, &sz);
        if (t < sz) {
            ringbuffer_read_skip(rb, (int)t);
            break;
        }
        ringbuffer_read_pop(rb);
        popped = true;
        t -= sz;
    }
    if (!popped) return;
    if (ps->tls_ready) enable_ssl_read(ps);
    if (ringbuffer_is_empty(rb)) {
        if (conn_closing(ps)) {
            shutdown_proxy(ps, SHUTDOWN_HARD);
            return;
        }
        ev_io_stop(l, w);
        release_idle(ps);
    }
}

void handle_socket_errno(proxystate *ps, int backend) {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return;
    if (backend) {
        CONN_ERR(ps, "{backend} Socket error: %s\n", strerror(e));
        guard_backend_closed(ps, true);
    } else {
        CONN_INFO(ps, "{client} Socket error: %s\n", strerror(e));
    }
    conn_set_end(ps, backend ? CONN_END_BACKEND_ERROR : CONN_END_CLIENT_ERROR);
    shutdown_proxy(ps, SHUTDOWN_CLEAR);
}

void handle_fatal_ssl_error(proxystate *ps, int err, int backend) {
    int e = errno;
    if (backend) {
        if (err == SSL_ERROR_SYSCALL && e == 0)
            CONN_ERR(ps, "Connection closed by backend\n");
        else if (err == SSL_ERROR_SYSCALL)
            CONN_ERR(ps, "SSL socket error (backend): %s\n", strerror(e));
        else if (err == SSL_ERROR_ZERO_RETURN)
            CONN_ERR(ps, "Connection closed by backend\n");
        else
            CONN_ERR(ps, "{backend} Unexpected SSL_read error (backend): %d\n", err);
    } else {
        if (err == SSL_ERROR_SYSCALL && e == 0)
            CONN_INFO(ps, "Connection closed by client\n");
        else if (err == SSL_ERROR_SYSCALL)
            CONN_INFO(ps, "SSL socket error (client): %s\n", strerror(e));
        else if (err == SSL_ERROR_ZERO_RETURN)
            CONN_INFO(ps, "Connection closed by client\n");
        else
            CONN_INFO(ps, "{client} Unexpected SSL_read error (client): %d\n", err);
    }
    // A socket the peer reset can carry no close_notify: the write would only fail.
    if (err == SSL_ERROR_SYSCALL && (e == ECONNRESET || e == EPIPE))
        SSL_set_quiet_shutdown(ps->ssl, 1);
    // A clean close, or a socket that simply ended, is the peer leaving; the rest are errors.
    bool closed = err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && e == 0);
    if (backend)
        conn_set_end(ps, closed ? CONN_END_BACKEND_CLOSED : CONN_END_BACKEND_ERROR);
    else
        conn_set_end(ps, closed ? CONN_END_CLIENT_CLOSED : CONN_END_CLIENT_ERROR);
    shutdown_proxy(ps, SHUTDOWN_SSL);
}

void conn_reap_closed() {
    std::vector<proxystate *> done;
    done.swap(the_worker.closed);
    for (proxystate *ps : done) {
        KAS_ASSERTX(ps->state == CONN_CLOSED);
        ps->magic = 0;
        free(ps);
    }
}

// A cause nobody else recorded: whatever the connection was waiting for failed.
void conn_end_by_state(proxystate *ps) {
    if (ps->state == CONN_HANDSHAKE) conn_set_end(ps, CONN_END_HANDSHAKE);
    if (ps->state == CONN_PROXY_LINE) conn_set_end(ps, CONN_END_PROTOCOL);
    if (ps->state == CONN_CONNECTING) conn_set_end(ps, CONN_END_CONNECT);
}

void shutdown_proxy(proxystate *ps, enum shutdown_kind kind) {
    proxystate_check(ps);
    if (ps->state == CONN_CLOSED) return;
    CONN_INFO(ps, "proxy shutdown req=%s\n", shutdown_kind_name(kind));

    if (!conn_closing(ps) && kind != SHUTDOWN_HARD) {
        conn_end_by_state(ps);
        ps->state = CONN_DRAINING;
        // Drain what is queued towards the side that is still there.
        if (kind == SHUTDOWN_CLEAR &&
            (!ringbuffer_is_empty(&ps->ring_clear2ssl) || tls_out_pending(ps->ssl)))
            return;
        // Without a backend connection (the client sent nothing) the ring holds only the
        // prefix meant for it: there is nothing to drain.
        bool no_backend = ps->msg != nullptr && !ps->backend_opened;
        if (kind == SHUTDOWN_SSL && !ringbuffer_is_empty(&ps->ring_ssl2clear) && !no_backend)
            return;
    }

    ev_io_stop(loop, &ps->w_ssl_write);
    ev_io_stop(loop, &ps->w_ssl_read);
    ev_io_stop(loop, &ps->w_hs_write);
    ev_timer_stop(loop, &ps->t_handshake);
    ev_io_stop(loop, &ps->w_connect);
    ev_timer_stop(loop, &ps->t_connect);
    ev_io_stop(loop, &ps->w_clear_write);
    ev_io_stop(loop, &ps->w_clear_read);

    // Client mode: a session that became resumable late is still worth keeping.
    update_client_session(ps);
    // A response the backend cut short must not end in close_notify: the client would take
    // it for complete.
    if (guard_clean_close(ps)) (void)SSL_shutdown(ps->ssl);
    ERR_clear_error();
    guard_teardown(ps);

    conn_end_by_state(ps);
    ps->state = CONN_CLOSED;
    static_assert(CONN_END_COUNT <= sizeof the_worker.ended / sizeof the_worker.ended[0],
                  "one counter for every cause of an end");
    the_worker.ended[ps->end]++;
    release_ps_parts(ps);
    defer_free(ps);
    n_conns--;
    check_exit_state();
}
