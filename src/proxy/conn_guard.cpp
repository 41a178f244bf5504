// Per-connection timeouts, descriptor reserve and idle eviction, per-client cap, unclean
// close on cut responses, memory trimming after floods.
#include "proxy/conn_guard.h"

#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <string.h>

#include <string>
#include <unordered_map>

#include "config/configuration.h"
#include "proxy/connection.h"
#include "proxy/proc_hygiene.h"
#include "proxy/runtime.h"
#include "util/logging.h"
#include "waf/http_inspect.h"

namespace {

// Idle order of the worker's connections: oldest activity first.
proxystate *oldest = nullptr, *newest = nullptr;
size_t base_fds = 0; // descriptors of the worker besides its connections
bool base_known = false;
std::unordered_map<std::string, int> *per_client = nullptr;
uint64_t conn_peak = 0; // live connections at the height of the latest flood
ev_timer trim_timer;
bool trim_init = false;

void unlink_idle(proxystate *ps) {
    conn_guard &g = ps->guard;
    if (g.older)
        g.older->guard.newer = g.newer;
    else if (oldest == ps)
        oldest = g.newer;
    if (g.newer)
        g.newer->guard.older = g.older;
    else if (newest == ps)
        newest = g.older;
    g.older = g.newer = nullptr;
}

void push_newest(proxystate *ps) {
    conn_guard &g = ps->guard;
    g.older = newest;
    g.newer = nullptr;
    if (newest) newest->guard.newer = ps;
    newest = ps;
    if (!oldest) oldest = ps;
}

void touch(proxystate *ps) {
    ps->guard.last_active = ev_now(loop);
    if (newest == ps) return;
    unlink_idle(ps);
    push_newest(ps);
}

size_t count_fds() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            n++;
        closedir(d);
        n = n > 3 ? n - 3 : 0; // ".", ".." and the directory's own descriptor
    }
    return n;
}

size_t fds_in_use() {
    if (!base_known) {
        base_known = true;
        size_t all = count_fds();
        size_t conns = size_t(n_conns) * 2;
        base_fds = all > conns ? all - conns : all;
    }
    return base_fds + size_t(n_conns) * 2;
}

std::string key_of(const struct sockaddr_storage *addr) {
    const struct sockaddr *sa = reinterpret_cast<const struct sockaddr *>(addr);
    if (sa->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const struct sockaddr_in *>(addr);
        return std::string(reinterpret_cast<const char *>(&in->sin_addr), 4);
    }
    if (sa->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const struct sockaddr_in6 *>(addr);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr))
            return std::string(reinterpret_cast<const char *>(&in6->sin6_addr.s6_addr[12]), 4);
        return std::string(reinterpret_cast<const char *>(&in6->sin6_addr), 16);
    }
    return std::string();
}

void trim_cb(struct ev_loop *l, ev_timer *w, int revents) {
    (void)l;
    (void)w;
    (void)revents;
    // What a flood allocated is back in the allocator's free lists; hand it to the system.
    malloc_trim(0);
    conn_peak = n_conns;
}

// The deadline that applies to the connection now, and the line its expiry logs.
double deadline(const proxystate *ps, const char **what, bool *backend) {
    const conn_guard &g = ps->guard;
    *backend = false;
    const bool tracked = ps->msg != nullptr && ps->h2 == nullptr && g.rt.state != RT_OFF;
    const double backend_t = CONFIG->BACKEND_READ_TIMEOUT;
    // The latest sign of life of the exchange: bytes in either direction, or the phase start.
    double last = g.phase_start;
    for (double t : {g.client_rx, g.backend_io, g.client_tx})
        if (t > last) last = t;
    bool awaiting = tracked ? resp_track_awaiting(&g.rt) : g.client_rx > g.backend_io;
    if (awaiting) {
        if (backend_t <= 0) return 0;
        *what = "backend read timeout\n";
        *backend = true;
        return last + backend_t;
    }
    if (tracked && (!g.head_seen || g.head_open)) {
        if (CONFIG->CLIENT_HEADER_TIMEOUT <= 0) return 0;
        *what = "client header timeout\n";
        return g.phase_start + CONFIG->CLIENT_HEADER_TIMEOUT;
    }
    if (CONFIG->CLIENT_IDLE_TIMEOUT <= 0) return 0;
    *what = "client idle timeout\n";
    return last + CONFIG->CLIENT_IDLE_TIMEOUT;
}

void guard_timeout(struct ev_loop *l, ev_timer *w, int revents) {
    (void)revents;
    proxystate *ps = proxystate_check(w->data);
    const char *what = "";
    bool backend = false;
    double due = deadline(ps, &what, &backend);
    double now = ev_now(l);
    if (due <= 0) {
        // Nothing applies now; look again a little later (settings may change the phase).
        w->repeat = 1.0;
        ev_timer_again(l, w);
        return;
    }
    if (due > now) {
        // Activity since the timer was armed: wait for the rest only.
        w->repeat = due - now;
        ev_timer_again(l, w);
        return;
    }
    CONN_INFO(ps, "%s", what);
    conn_set_end(ps, CONN_END_TIMEOUT);
    if (backend) {
        // The client must see that its response is missing or cut.
        ps->guard.unclean = true;
        shutdown_proxy(ps, SHUTDOWN_CLEAR);
    } else {
        shutdown_proxy(ps, SHUTDOWN_HARD);
    }
}

void arm(proxystate *ps) {
    const char *what = "";
    bool backend = false;
    double due = deadline(ps, &what, &backend);
    double now = ev_now(loop);
    ev_timer *t = &ps->guard.t;
    t->repeat = due <= 0 ? 1.0 : (due > now ? due - now : 0.001);
    ev_timer_again(loop, t);
}

bool is_transfer(const proxystate *ps) {
    return ps->guard.started && ps->guard.head_seen && !ps->guard.head_open &&
           (resp_track_awaiting(&ps->guard.rt) || !ringbuffer_is_empty(&ps->ring_clear2ssl) ||
            !ringbuffer_is_empty(&ps->ring_ssl2clear));
}

} // namespace

// The limit is fixed once the worker runs; read it once.
size_t fd_limit() {
    static size_t limit = 0;
    if (limit == 0) limit = nofile_limit();
    return limit;
}

size_t guard_fd_reserve() {
    // About 32 at the common 1024, within an eighth of a small limit.
    size_t limit = fd_limit();
    size_t r = 16 + limit / 64;
    if (r > limit / 8) r = limit / 8;
    return r < 2 ? 2 : r;
}

void guard_make_room(bool emfile) {
    if (loop == nullptr) return;
    size_t limit = fd_limit();
    size_t reserve = guard_fd_reserve();
    if (emfile) base_known = false; // measure again: the estimate was off
    int closed = 0;
    // A new client needs two descriptors; keep the reserve on top of that.
    while (oldest != nullptr && (emfile || fds_in_use() + 2 + reserve > limit) && closed < 8) {
        // Longest-idle first: clients still sending a head or idle between requests before
        // active transfers, within the oldest few.
        proxystate *victim = oldest;
        int looked = 0;
        for (proxystate *p = oldest; p != nullptr && looked < 64; p = p->guard.newer, looked++) {
            if (!is_transfer(p)) {
                victim = p;
                break;
            }
        }
        CONN_INFO(victim, "descriptor limit near: closing the longest-idle connection\n");
        conn_set_end(victim, CONN_END_EVICTED);
        shutdown_proxy(victim, SHUTDOWN_HARD);
        closed++;
        emfile = false;
    }
}

bool guard_admit(const struct sockaddr_storage *addr) {
    if (CONFIG->MAX_CONNS_PER_CLIENT <= 0) return true;
    std::string k = key_of(addr);
    if (k.empty()) return true;
    if (per_client == nullptr) per_client = new std::unordered_map<std::string, int>();
    int &n = (*per_client)[k];
    if (n >= CONFIG->MAX_CONNS_PER_CLIENT) {
        if (n == 0) per_client->erase(k);
        return false;
    }
    n++;
    return true;
}

// One connection of the client keyed k fewer.
static void release_client(const std::string &k) {
    if (per_client == nullptr) return;
    auto it = per_client->find(k);
    if (it != per_client->end() && --it->second <= 0) per_client->erase(it);
}

void guard_forget(const struct sockaddr_storage *addr) {
    if (per_client != nullptr) release_client(key_of(addr));
}

void guard_init(proxystate *ps, const struct sockaddr_storage *addr) {
    conn_guard &g = ps->guard;
    ev_init(&g.t, guard_timeout);
    g.t.data = ps;
    // The key is kept only where the cap counts the client.
    if (CONFIG->MAX_CONNS_PER_CLIENT > 0) {
        std::string k = key_of(addr);
        g.counted = !k.empty();
        g.key_len = uint8_t(k.size());
        memcpy(g.key, k.data(), k.size());
    }
    push_newest(ps);
    g.last_active = ev_now(loop);
    if (n_conns > conn_peak) conn_peak = n_conns;
}

void guard_start(proxystate *ps) {
    conn_guard &g = ps->guard;
    // Server mode only: in client mode the TLS side is the backend.
    if (g.started || ps->msg == nullptr) return;
    g.started = true;
    g.phase_start = ev_now(loop);
    arm(ps);
}

void guard_client_rx(proxystate *ps) {
    conn_guard &g = ps->guard;
    double now = ev_now(loop);
    if (g.head_seen && !g.head_open && !resp_track_awaiting(&g.rt)) {
        // The first byte of the next request head on a kept-alive connection.
        g.head_open = true;
        g.phase_start = now;
    }
    g.client_rx = now;
    touch(ps);
}

void guard_inspected(proxystate *ps) {
    conn_guard &g = ps->guard;
    const http_msg *m = ps->msg;
    if (m == nullptr || (g.head_seen && !g.head_open)) return;
    if (m->state != HTTP_ST_BODY && m->state != HTTP_ST_DONE) return;
    g.head_seen = true;
    g.head_open = false;
    // The method as inspected (the head's copy is lower-cased once it has been).
    resp_track_request(&g.rt, m->method == HTTP_HEAD ||
                                  (m->buf != nullptr && http_req_method(m->buf) == HTTP_HEAD));
}

void guard_backend_rx(proxystate *ps, const char *data, size_t n) {
    conn_guard &g = ps->guard;
    g.backend_io = ev_now(loop);
    if (ps->msg != nullptr && resp_track_feed(&g.rt, data, n) > 0) g.phase_start = g.backend_io;
    // The backend switched protocols (a WebSocket, say): the client's bytes are no HTTP/1
    // requests from here on.
    if (ps->msg != nullptr && g.rt.state == RT_OFF && g.rt.status == 101) http_msg_pass_on(ps->msg);
    touch(ps);
}

void guard_backend_tx(proxystate *ps) {
    ps->guard.backend_io = ev_now(loop);
}

void guard_client_tx(proxystate *ps) {
    ps->guard.client_tx = ev_now(loop);
}

void guard_backend_closed(proxystate *ps, bool reset) {
    if (ps->msg == nullptr) return; // client mode: the backend side is TLS
    if (reset || resp_track_cut_by_close(&ps->guard.rt)) ps->guard.unclean = true;
}

bool guard_clean_close(const proxystate *ps) {
    return !ps->guard.unclean;
}

void guard_quiet(proxystate *ps) {
    touch(ps);
}

void guard_each_active_between(double from, double to, void (*fn)(proxystate *)) {
    for (proxystate *p = newest; p != nullptr && p->guard.last_active >= from;) {
        proxystate *next = p->guard.older;
        if (p->guard.last_active < to) fn(p);
        p = next;
    }
}

void guard_teardown(proxystate *ps) {
    conn_guard &g = ps->guard;
    if (loop != nullptr) ev_timer_stop(loop, &g.t);
    unlink_idle(ps);
    if (g.counted) {
        release_client(std::string(g.key, g.key_len));
        g.counted = false;
    }
    // After a flood (connections down to half their peak, or gone), once things settle.
    if (loop != nullptr && conn_peak >= 64 && n_conns <= conn_peak / 2) {
        if (!trim_init) {
            ev_timer_init(&trim_timer, trim_cb, 0.5, 0.);
            trim_init = true;
        }
        if (!ev_is_active(&trim_timer)) {
            ev_timer_set(&trim_timer, 0.5, 0.);
            ev_timer_start(loop, &trim_timer);
            conn_peak = n_conns > 0 ? n_conns : 1;
        }
    }
}
