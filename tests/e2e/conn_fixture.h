// Shared set-up of the connection e2e tests: a daemon in a fresh firewall home with one
// loopback frontend, a certificate made at test time, a diagnostic log file, and helpers
// to watch the worker (descriptors, log lines) and to move data through a connection.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "support/certs.h"
#include "support/site.h"

namespace conn_e2e {

using namespace std::chrono_literals;

using qtest::count_of;

inline std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 4) {
        uint32_t v = rng();
        for (size_t k = 0; k < 4 && i + k < n; k++)
            s[i + k] = (char)(v >> (8 * k));
    }
    return s;
}

inline qtest::BackendOptions be_opts(qtest::BackendMode m, const std::string &response = "",
                                     size_t record_limit = 1 << 20) {
    qtest::BackendOptions o;
    o.mode = m;
    o.response = response;
    o.record_limit = record_limit;
    return o;
}

inline qtest::TlsClientOptions tmo(int timeout_ms) {
    qtest::TlsClientOptions o;
    o.timeout_ms = timeout_ms;
    return o;
}

// The site with a diagnostic log file, its worker watched by its descriptors.
struct Proxy : qtest::Site {
    qtest::Daemon &d = daemon;
    int base_fds = -1;
    rlim_t nofile = 0; // soft descriptor limit for the daemon; 0: inherited as is

    // ml_cfg: the firewall's "ml.cfg" (none when empty).
    explicit Proxy(const std::string &ml_cfg = "") : qtest::Site(ml_cfg) { log_file = true; }

    // backend: the --backend text; cfg: extra configuration-file lines; extra: more options.
    // certs: certificate files (default: one self-signed localhost certificate).
    bool start(const std::string &backend, const std::string &cfg = "",
               std::vector<std::string> extra = {}, std::vector<std::string> certs = {}) {
        config = cfg;
        extra_args = std::move(extra);
        pems = std::move(certs);
        // A descriptor limit for the daemon only.
        d.nofile = nofile;
        if (!start_daemon(backend)) return false;
        if (!qtest::wait_until([&] { return worker() > 0; }, 5s)) return false;
        // The listener is up once a plain TCP connect succeeds.
        bool up = qtest::wait_until(
            [&] {
                int fd = qtest::tcp_connect(host, port, 500);
                if (fd < 0) return false;
                close(fd);
                return true;
            },
            5s);
        if (!up) return false;
        // That probe was a connection too; let it be torn down before counting.
        qtest::wait_until(
            [&] { return count_of(d.log(), "proxy connect") <= count_of(d.log(), "SHUTDOWN_"); },
            3s);
        std::this_thread::sleep_for(100ms);
        base_fds = qtest::open_fd_count(worker());
        return true;
    }

    // Starts the site's own backend with o (the test's `be`), then the proxy in front of it.
    bool start(const qtest::BackendOptions &o, const std::string &cfg = "",
               std::vector<std::string> extra = {}) {
        return backend.start(o) && start(backend.address(), cfg, std::move(extra));
    }

    pid_t worker() {
        auto kids = qtest::child_pids(d.pid);
        return kids.size() == 1 ? kids[0] : -1;
    }
    int fds() { return qtest::open_fd_count(worker()); }
    // Every connection torn down: the worker's descriptors are back where they started.
    bool settled(std::chrono::milliseconds t = 10s) {
        return qtest::wait_until([&] { return fds() == base_fds; }, t);
    }
    bool connect(qtest::TlsClient &c, const qtest::TlsClientOptions &o = {}) {
        return c.connect(host, port, o);
    }
    std::string log() const { return d.log(); }
};

// Writes out in chunks of random size while reading what comes back, until expect bytes
// have arrived; returns the SHA-256 of what arrived (empty on failure, error set).
inline std::string pump(qtest::TlsClient &c, const std::string &out, size_t expect, uint32_t seed,
                        std::string *error, int timeout_ms = 60000, size_t max_chunk = 65536) {
    std::mt19937 rng(seed);
    SSL *ssl = c.ssl();
    size_t off = 0, got = 0;
    size_t pending = 0; // size of a write the library asked to repeat
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    std::vector<char> buf(65536);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool ok = true;
    while ((off < out.size() || got < expect) && ok) {
        if (std::chrono::steady_clock::now() > end) {
            *error = "timeout: sent " + std::to_string(off) + " got " + std::to_string(got);
            ok = false;
            break;
        }
        bool want_out = false;
        if (off < out.size()) {
            size_t n =
                pending ? pending : std::min(out.size() - off, (size_t)(rng() % max_chunk) + 1);
            int r = SSL_write(ssl, out.data() + off, (int)n);
            if (r > 0) {
                off += (size_t)r;
                pending = 0;
            } else {
                int e = SSL_get_error(ssl, r);
                if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) {
                    *error = "write error " + std::to_string(e);
                    ok = false;
                    break;
                }
                pending = n;
                want_out = e == SSL_ERROR_WANT_WRITE;
            }
        }
        bool read_any = false;
        for (int i = 0; i < 64 && got < expect; i++) {
            int r = SSL_read(ssl, buf.data(), (int)buf.size());
            if (r > 0) {
                EVP_DigestUpdate(md, buf.data(), (size_t)r);
                got += (size_t)r;
                read_any = true;
                continue;
            }
            int e = SSL_get_error(ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                *error = "read error " + std::to_string(e) + " after " + std::to_string(got);
                ok = false;
            }
            break;
        }
        if (!read_any && ok) {
            pollfd p{c.fd(), (short)(POLLIN | (want_out ? POLLOUT : 0)), 0};
            poll(&p, 1, 50);
        }
    }
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(md, d, &n);
    EVP_MD_CTX_free(md);
    if (!ok) return "";
    static const char hx[] = "0123456789abcdef";
    std::string h;
    for (unsigned i = 0; i < n; i++) {
        h += hx[d[i] >> 4];
        h += hx[d[i] & 15];
    }
    return h;
}

} // namespace conn_e2e
