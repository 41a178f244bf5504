// A burst of new TLS clients against one loopback listener: N non-blocking connects at once,
// each client sending its ClientHello as soon as its TCP connection is up, spread over a few
// threads so that the client is not what the burst waits for. Reports, in ms from the start of
// the burst, when every connect was established, when the listener's accept queue was empty
// with every client connected (read through the kernel's socket diagnostics, as `ss` does),
// when every client had the server's first bytes, and when every handshake was complete.
//
//   bench_ramp_client --port=P [--clients=1000] [--threads=4] [--mode=handshake|hello]
//                     [--tls=1.2|1.3] [--timeout=20]
// prints one line:
//   connected_ms=… accepted_ms=… answered_ms=… handshaken_ms=… failed=…
// ("-" where the point was not reached; the exit status is 1 when any client failed or the
// time ran out, so a script cannot mistake a broken run for a figure).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int port = 0;
    int clients = 1000;
    int threads = 4;
    bool hello_only = false;
    int tls_version = 0; // 0: whatever both ends agree on
    double timeout_s = 20;
};

// The TCP state number of a listening socket in the kernel's socket diagnostics.
constexpr int TCP_STATE_LISTEN = 10;

// Clients waiting in the accept queue of every listening socket on `port` (several with
// SO_REUSEPORT), or -1 when the kernel cannot be asked.
long queued_on(int port) {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return -1;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.req.sdiag_family = AF_INET;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = 1u << TCP_STATE_LISTEN;
    msg.req.id.idiag_sport = htons(static_cast<uint16_t>(port));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0) {
        close(fd);
        return -1;
    }
    long total = 0;
    bool found = false;
    alignas(nlmsghdr) char buf[16384];
    for (int reads = 0; reads < 64; reads++) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
             h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                close(fd);
                return found ? total : -1;
            }
            auto *m = static_cast<inet_diag_msg *>(NLMSG_DATA(h));
            if (ntohs(m->id.idiag_sport) != port) continue;
            found = true;
            total += m->idiag_rqueue; // for a listener: clients not yet accepted
        }
    }
    close(fd);
    return found ? total : -1;
}

struct Client {
    int fd = -1;
    SSL *ssl = nullptr;
    bool connected = false, answered = false, finished = false;
};

struct Shared {
    Options opt;
    SSL_CTX *ctx = nullptr;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<int> connected{0}, answered{0}, finished{0}, failed{0};
    Clock::time_point t0;
};

// Completes a client's TLS step as far as the data at hand allows. Returns false when the
// client has failed.
bool step(Shared &sh, Client &c, int ep) {
    if (c.ssl == nullptr) {
        c.ssl = SSL_new(sh.ctx);
        if (c.ssl == nullptr || SSL_set_fd(c.ssl, c.fd) != 1) return false;
        SSL_set_tlsext_host_name(c.ssl, "localhost");
    }
    int r = SSL_connect(c.ssl);
    if (r == 1) {
        c.finished = true;
        sh.finished.fetch_add(1);
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        return true;
    }
    int e = SSL_get_error(c.ssl, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
    epoll_event ev{};
    ev.events = e == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT;
    ev.data.ptr = &c;
    epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
    return true;
}

void fail(Shared &sh, Client &c, int ep) {
    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    c.finished = true;
    sh.failed.fetch_add(1);
}

void run_thread(Shared &sh, int index) {
    const Options &o = sh.opt;
    std::vector<Client> clients;
    for (int i = index; i < o.clients; i += o.threads)
        clients.emplace_back();
    int ep = epoll_create1(EPOLL_CLOEXEC);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(o.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Sockets are made before the start, so that the burst is only the connects.
    for (Client &c : clients) {
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd >= 0) {
            int one = 1;
            setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
    }
    sh.ready.fetch_add(1);
    for (int spins = 0; !sh.go.load() && !sh.stop.load() && spins < 100000; spins++)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    for (Client &c : clients) {
        if (c.fd < 0 || ep < 0) {
            c.finished = true;
            sh.failed.fetch_add(1);
            continue;
        }
        int r = connect(c.fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.ptr = &c;
        if (r != 0 && errno != EINPROGRESS) {
            c.finished = true;
            sh.failed.fetch_add(1);
            continue;
        }
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    }
    std::vector<epoll_event> evs(256);
    const int total = static_cast<int>(clients.size());
    int settled = 0; // finished, or answered in hello mode
    while (!sh.stop.load() && settled < total) {
        int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 5);
        for (int i = 0; i < n; i++) {
            Client &c = *static_cast<Client *>(evs[i].data.ptr);
            if (c.finished) continue;
            if (!c.connected) {
                int err = 0;
                socklen_t len = sizeof err;
                if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                    fail(sh, c, ep);
                    settled++;
                    continue;
                }
                c.connected = true;
                sh.connected.fetch_add(1);
                if (!step(sh, c, ep)) { // sends the ClientHello
                    fail(sh, c, ep);
                    settled++;
                }
                continue;
            }
            if (!c.answered && (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
                c.answered = true;
                sh.answered.fetch_add(1);
                if (o.hello_only) {
                    // Held open but left alone: the server's side of the handshake still runs.
                    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                    c.finished = true;
                    settled++;
                    continue;
                }
            }
            if (!step(sh, c, ep)) {
                fail(sh, c, ep);
                settled++;
            } else if (c.finished) {
                settled++;
            }
        }
    }
    // Everyone stays connected until the whole burst is over.
    for (int spins = 0; !sh.stop.load() && spins < 1000000; spins++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (Client &c : clients) {
        if (c.ssl != nullptr) SSL_free(c.ssl);
        if (c.fd >= 0) close(c.fd);
    }
    if (ep >= 0) close(ep);
}

bool parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto val = [&](const char *key) -> const char * {
            size_t k = strlen(key);
            return a.compare(0, k, key) == 0 ? a.c_str() + k : nullptr;
        };
        if (const char *v = val("--port="))
            o.port = atoi(v);
        else if (const char *v = val("--clients="))
            o.clients = atoi(v);
        else if (const char *v = val("--threads="))
            o.threads = atoi(v);
        else if (const char *v = val("--timeout="))
            o.timeout_s = atof(v);
        else if (const char *v = val("--mode=")) {
            if (strcmp(v, "hello") == 0)
                o.hello_only = true;
            else if (strcmp(v, "handshake") != 0)
                return false;
        } else if (const char *v = val("--tls=")) {
            if (strcmp(v, "1.2") == 0)
                o.tls_version = TLS1_2_VERSION;
            else if (strcmp(v, "1.3") == 0)
                o.tls_version = TLS1_3_VERSION;
            else
                return false;
        } else {
            return false;
        }
    }
    return o.port > 0 && o.port < 65536 && o.clients > 0 && o.clients <= 60000 && o.threads > 0 &&
           o.threads <= 64 && o.timeout_s > 0 && o.timeout_s <= 600;
}

std::string ms_since(Clock::time_point t0, Clock::time_point t) {
    char b[32];
    snprintf(b, sizeof b, "%.1f", std::chrono::duration<double, std::milli>(t - t0).count());
    return b;
}

} // namespace

int main(int argc, char **argv) {
    Shared sh;
    if (!parse(argc, argv, sh.opt)) {
        fprintf(stderr,
                "usage: %s --port=P [--clients=N] [--threads=T] "
                "[--mode=handshake|hello] [--tls=1.2|1.3] [--timeout=S]\n",
                argv[0]);
        return 2;
    }
    const Options &o = sh.opt;
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < static_cast<rlim_t>(o.clients) + 64) {
        fprintf(stderr, "ramp_client: %d clients need more open files than the limit of %llu\n",
                o.clients, static_cast<unsigned long long>(rl.rlim_cur));
        return 2;
    }
    if (queued_on(o.port) < 0) {
        fprintf(stderr, "ramp_client: no listener on 127.0.0.1:%d in the kernel's socket table\n",
                o.port);
        return 2;
    }
    sh.ctx = SSL_CTX_new(TLS_client_method());
    if (sh.ctx == nullptr) return 2;
    SSL_CTX_set_verify(sh.ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(sh.ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(sh.ctx, SSL_OP_NO_TICKET);
    if (o.tls_version != 0) {
        SSL_CTX_set_min_proto_version(sh.ctx, o.tls_version);
        SSL_CTX_set_max_proto_version(sh.ctx, o.tls_version);
    }

    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; t++)
        threads.emplace_back(run_thread, std::ref(sh), t);
    for (int spins = 0; sh.ready.load() < o.threads && spins < 100000; spins++)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    sh.t0 = Clock::now();
    sh.go.store(true);

    const auto deadline = sh.t0 + std::chrono::duration<double>(o.timeout_s);
    Clock::time_point connected{}, accepted{}, answered{}, finished{};
    bool have_connected = false, have_accepted = false, have_answered = false,
         have_finished = false;
    bool queue_readable = true;
    // Polled about every millisecond: the listener's queue and the threads' counters.
    while (Clock::now() < deadline) {
        auto now = Clock::now();
        int failed = sh.failed.load();
        if (!have_connected && sh.connected.load() + failed >= o.clients) {
            have_connected = true;
            connected = now;
        }
        if (have_connected && !have_accepted && queue_readable) {
            long q = queued_on(o.port);
            if (q < 0) queue_readable = false;
            if (q == 0) {
                have_accepted = true;
                accepted = Clock::now();
            }
        }
        if (!have_answered && sh.answered.load() + failed >= o.clients) {
            have_answered = true;
            answered = now;
        }
        if (!have_finished && sh.finished.load() + failed >= o.clients) {
            have_finished = true;
            finished = now;
        }
        bool all_done = have_answered && (o.hello_only || have_finished);
        if (all_done && (have_accepted || !queue_readable)) break;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    sh.stop.store(true);
    for (auto &t : threads)
        t.join();
    SSL_CTX_free(sh.ctx);

    int failed = sh.failed.load();
    bool complete = have_connected && have_accepted && have_answered &&
                    (o.hello_only || have_finished) && failed == 0;
    printf("connected_ms=%s accepted_ms=%s answered_ms=%s handshaken_ms=%s failed=%d\n",
           have_connected ? ms_since(sh.t0, connected).c_str() : "-",
           have_accepted ? ms_since(sh.t0, accepted).c_str() : "-",
           have_answered ? ms_since(sh.t0, answered).c_str() : "-",
           !o.hello_only && have_finished ? ms_since(sh.t0, finished).c_str() : "-", failed);
    if (!queue_readable) fprintf(stderr, "ramp_client: the listen queue could not be read\n");
    if (!complete)
        fprintf(stderr,
                "ramp_client: incomplete (%d connected, %d answered, %d handshaken, %d "
                "failed of %d)\n",
                sh.connected.load(), sh.answered.load(), sh.finished.load(), failed, o.clients);
    return complete ? 0 : 1;
}
