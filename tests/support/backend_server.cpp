/*
 * Plays a scripted peer on real sockets, so that a test can check what arrived on each connection.
 * start() prepares the TLS context and the listening socket, then launches accept_loop(), which
 * appends a record to conns_ and hands the socket to a serve() thread. That thread moves bytes
 * through Stream, stores results in its record under mu_ and signals cv_, which the wait functions
 * sleep on. The loops test stop_ between short polls, which lets stop() join the threads before it
 * frees what they use.
 */
#include "support/backend_server.h"
#include "support/tls_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qtest {

namespace {

// One stream, plain or TLS, with timeouts on every blocking call.
struct Stream {
    int fd;
    SSL *ssl = nullptr;
    int timeout_ms;

    bool wait(bool out) {
        pollfd p{fd, (short)(out ? POLLOUT : POLLIN), 0};
        return poll(&p, 1, timeout_ms) == 1;
    }
    // > 0 bytes, 0 closed, -1 error or timeout.
    long read(char *buf, size_t len, const std::atomic<bool> &stop) {
        // The sockets are non-blocking, so the call is tried first and poll_stop() runs only when
        // it would block. The cap bounds the loop if readiness is reported again and again without
        // progress.
        for (int i = 0; i < 1000000 && !stop.load(); i++) {
            if (ssl != nullptr) {
                // SSL_get_error() also looks at this thread's error queue, so an old entry left
                // there would turn a plain "try again" into a failure.
                ERR_clear_error();
                int r = SSL_read(ssl, buf, (int)len);
                if (r > 0) return r;
                int e = SSL_get_error(ssl, r);
                if (e == SSL_ERROR_ZERO_RETURN) return 0;
                // A TCP end without a TLS close_notify, when reported this way, counts as a close
                // by the peer, just like ZERO_RETURN above.
                if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) return 0;
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return -1;
                // A TLS read can need to send protocol data first, so the direction to wait for
                // comes from the error and not from the method.
                if (!poll_stop(e == SSL_ERROR_WANT_WRITE, stop)) return -1;
            } else {
                ssize_t r = ::recv(fd, buf, len, 0);
                if (r >= 0) return r;
                if (errno != EAGAIN && errno != EINTR) return -1;
                if (!poll_stop(false, stop)) return -1;
            }
        }
        return -1;
    }
    // True only when the whole buffer went out; a length of 0 succeeds without a call. After a
    // partial write p and len move on: of 10 bytes with 4 taken, the next round offers the
    // remaining 6.
    bool write(const char *p, size_t len, const std::atomic<bool> &stop) {
        for (int i = 0; len > 0 && i < 1000000 && !stop.load(); i++) {
            if (ssl != nullptr) {
                ERR_clear_error();
                int r = SSL_write(ssl, p, (int)len);
                if (r > 0) {
                    p += r;
                    len -= (size_t)r;
                    continue;
                }
                int e = SSL_get_error(ssl, r);
                // p and len are unchanged here, as OpenSSL requires: a write that asked to be
                // retried must be repeated with the same arguments.
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
                if (!poll_stop(e == SSL_ERROR_WANT_WRITE, stop)) return false;
            } else {
                // Without MSG_NOSIGNAL, sending to a peer that has gone would raise SIGPIPE and by
                // default end the whole test process.
                ssize_t r = ::send(fd, p, len, MSG_NOSIGNAL);
                if (r > 0) {
                    p += r;
                    len -= (size_t)r;
                    continue;
                }
                if (r < 0 && errno != EAGAIN && errno != EINTR) return false;
                if (!poll_stop(true, stop)) return false;
            }
        }
        return len == 0;
    }
    // Waits in slices of 100 ms so that stop() is noticed; false on timeout or stop.
    bool poll_stop(bool out, const std::atomic<bool> &stop) {
        int waited = 0;
        while (!stop.load() && waited < timeout_ms) {
            pollfd p{fd, (short)(out ? POLLOUT : POLLIN), 0};
            int r = poll(&p, 1, 100);
            // An error or hang-up also makes poll() return 1; the caller's next read or write then
            // reports it. Time is counted in whole slices, so a timeout of 250 allows three of
            // them, up to 300 ms.
            if (r == 1) return true;
            waited += 100;
        }
        return false;
    }
};

} // namespace

BackendServer::BackendServer() = default;
BackendServer::~BackendServer() {
    stop();
}

std::string BackendServer::address() const {
    return "[" + opts_.host + "]:" + std::to_string(port_);
}

bool BackendServer::start(const BackendOptions &opts) {
    // The threads read opts_ without mu_, so it is set before they exist and must stay unchanged
    // while they run. When a later step fails, the socket and context stay in the members until
    // stop() releases them.
    opts_ = opts;
    if (opts.tls) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        // One file supplies both parts. The certificate goes first, so that loading the key also
        // checks that the two belong together.
        if (ctx_ == nullptr ||
            SSL_CTX_use_certificate_chain_file(ctx_, opts.cert_pem.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, opts.cert_pem.c_str(), SSL_FILETYPE_PEM) != 1)
            return false;
        // The 5 is the length of "qtest". Cached sessions are tied to this context and let a
        // returning client resume, which serve() records in tls_resumed.
        SSL_CTX_set_session_id_context(ctx_, reinterpret_cast<const unsigned char *>("qtest"), 5);
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_SERVER);
    }
    if (!opts.unix_path.empty()) {
        lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        // A path as long as the array is refused too, because strcpy() needs one more byte for the
        // terminating zero.
        if (opts.unix_path.size() >= sizeof un.sun_path) return false;
        strcpy(un.sun_path, opts.unix_path.c_str());
        // A socket file left by an earlier run would make bind() fail with "address in use".
        unlink(opts.unix_path.c_str());
        if (bind(lfd_, reinterpret_cast<sockaddr *>(&un), sizeof un) != 0) return false;
    } else {
        bool v6 = opts.host.find(':') != std::string::npos;
        lfd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Zero-filled, so the port is 0 and the kernel picks a free one; parallel tests need no
        // agreed port numbers.
        sockaddr_storage ss{};
        socklen_t sl;
        if (v6) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            in6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, opts.host.c_str(), &in6->sin6_addr);
            sl = sizeof *in6;
        } else {
            auto *in = reinterpret_cast<sockaddr_in *>(&ss);
            in->sin_family = AF_INET;
            inet_pton(AF_INET, opts.host.c_str(), &in->sin_addr);
            sl = sizeof *in;
        }
        if (bind(lfd_, reinterpret_cast<sockaddr *>(&ss), sl) != 0) return false;
        // getsockname() reads this as the room available and then overwrites it, so it is set back
        // to the full size. The call yields the port that bind() chose.
        sl = sizeof ss;
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&ss), &sl);
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                         : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    }
    // Listening starts before the thread does, so once start() returns true a client can connect
    // at once and wait in the backlog.
    if (listen(lfd_, 1024) != 0) return false;
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void BackendServer::stop() {
    // Only the first call does the work, so an explicit stop() followed by the destructor is
    // harmless. stop_ is not reset, which limits an object to one run.
    if (stop_.exchange(true)) return;
    // The acceptor goes first because it is the one that adds to workers_; after this join the
    // vector can be walked without a lock. The listening socket is closed later, when nobody polls
    // it any more.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto &t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
    if (lfd_ >= 0) close(lfd_);
    lfd_ = -1;
    if (!opts_.unix_path.empty()) unlink(opts_.unix_path.c_str());
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ctx_ = nullptr;
}

void BackendServer::accept_loop() {
    while (!stop_.load()) {
        pollfd p{lfd_, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        // An accepted socket does not inherit the non-blocking state on Linux, so it is asked for
        // here; Stream relies on it.
        int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        // TCP_NODELAY exists only for TCP. It sends small answers at once instead of holding them
        // back for an acknowledgement.
        if (opts_.unix_path.empty()) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        size_t idx;
        {
            std::lock_guard<std::mutex> g(mu_);
            // The worker gets an index and not a reference, since a later emplace_back() may move
            // the records. Indexes follow the order of acceptance.
            idx = conns_.size();
            conns_.emplace_back();
        }
        // Counted before the worker starts, so that its decrement cannot come first.
        open_++;
        cv_.notify_all();
        workers_.emplace_back([this, fd, idx] { serve(fd, idx); });
    }
}

void BackendServer::serve(int fd, size_t idx) {
    Stream s{fd, nullptr, opts_.io_timeout_ms};
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    // Each way out of serve() runs this exactly once. The digest is stored even when nothing
    // arrived, and wait_closed() takes a non-empty sha256 as the end mark. As it is stored before
    // close(), open_ may still count the connection when that wait returns.
    auto finish = [&](bool closed) {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_DigestFinal_ex(md, d, &n);
        EVP_MD_CTX_free(md);
        {
            std::lock_guard<std::mutex> g(mu_);
            conns_[idx].sha256 = hex_string(d, n);
            conns_[idx].peer_closed = closed;
        }
        if (s.ssl != nullptr) {
            SSL_shutdown(s.ssl);
            // SSL_set_fd() leaves the descriptor with the caller, so close() below is still
            // needed.
            SSL_free(s.ssl);
        }
        if (opts_.reset_on_close) {
            // Lingering switched on with a time of 0 makes close() send a reset and drop unsent
            // data.
            struct linger lg = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        close(fd);
        open_--;
        cv_.notify_all();
    };

    if (ctx_ != nullptr) {
        s.ssl = SSL_new(ctx_);
        SSL_set_fd(s.ssl, fd);
        SSL_set_accept_state(s.ssl);
        bool ok = false;
        for (int i = 0; i < 10000 && !stop_.load(); i++) {
            ERR_clear_error();
            int r = SSL_do_handshake(s.ssl);
            if (r == 1) {
                ok = true;
                break;
            }
            int e = SSL_get_error(s.ssl, r);
            if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) ||
                !s.poll_stop(e == SSL_ERROR_WANT_WRITE, stop_))
                break;
        }
        // A failed handshake still leaves a finished record: no bytes, and peer_closed false.
        if (!ok) {
            finish(false);
            return;
        }
        std::lock_guard<std::mutex> g(mu_);
        conns_[idx].tls_resumed = SSL_session_reused(s.ssl) == 1;
    }

    if (opts_.mode == BackendMode::CloseFirst) {
        s.write(opts_.response.data(), opts_.response.size(), stop_);
        // The end of the answer is a FIN at once; what the client sends is read until the
        // peer closes (bounded), so that the close never meets unread bytes: that would be a
        // reset, which also throws away whatever of the answer the peer has not read yet.
        // A request that arrives only after the answer was written is read the same way.
        if (ctx_ == nullptr) {
            shutdown(fd, SHUT_WR);
            char sink[4096];
            // With an idle peer the 300 rounds of 10 ms last about 3 seconds. What is drained here
            // enters neither the byte count nor the digest.
            for (int i = 0; i < 300 && !stop_.load(); i++) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 10) == 0) continue;
                if (recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
            }
        }
        finish(false);
        return;
    }
    if (opts_.mode == BackendMode::Silent) {
        // Never read; just hold the connection until the peer goes or the test ends.
        while (!stop_.load()) {
            // POLLIN is left out on purpose: unread data would make poll() return at once in every
            // round. POLLRDHUP reports the peer's FIN without reading.
            pollfd p{fd, POLLRDHUP, 0};
            if (poll(&p, 1, 100) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
        }
        finish(true);
        return;
    }

    std::vector<char> buf(65536);
    std::string head; // Fixed: bytes since the last complete request head
    bool closed = false;
    for (;;) {
        long r = s.read(buf.data(), buf.size(), stop_);
        if (r <= 0) {
            closed = r == 0;
            break;
        }
        // The digest covers everything received, also beyond record_limit. With a limit of 10 and
        // 8 bytes kept, a read of 5 adds 2 to data, but 5 to bytes and to the digest.
        EVP_DigestUpdate(md, buf.data(), (size_t)r);
        {
            std::lock_guard<std::mutex> g(mu_);
            BackendConn &c = conns_[idx];
            c.bytes += (uint64_t)r;
            if (c.data.size() < opts_.record_limit)
                c.data.append(buf.data(), std::min((size_t)r, opts_.record_limit - c.data.size()));
        }
        cv_.notify_all();
        if (opts_.mode == BackendMode::Echo) {
            if (!s.write(buf.data(), (size_t)r, stop_)) break;
        } else if (opts_.mode == BackendMode::Fixed) {
            head.append(buf.data(), (size_t)r);
            bool done = false;
            size_t pos;
            // head persists between reads, so an end mark split over two of them is still found,
            // and two requests in one read get two responses. Bodies are not parsed; their bytes
            // stay at the front of the next head.
            while ((pos = head.find("\r\n\r\n")) != std::string::npos) {
                head.erase(0, pos + 4);
                if (!s.write(opts_.response.data(), opts_.response.size(), stop_)) done = true;
                if (opts_.close_after_response) done = true;
                if (done) break;
            }
            if (done) break;
        }
    }
    // The peer can receive this only if it closed just its sending side.
    if (closed && opts_.mode == BackendMode::Record && !opts_.response.empty())
        s.write(opts_.response.data(), opts_.response.size(), stop_);
    finish(closed);
}

size_t BackendServer::connections() const {
    std::lock_guard<std::mutex> g(mu_);
    return conns_.size();
}

bool BackendServer::wait_connections(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, [&] { return conns_.size() >= n; });
}

bool BackendServer::wait_bytes(size_t i, uint64_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(mu_);
    // The size is tested first, so waiting on a connection not yet accepted is allowed and simply
    // lasts until it appears.
    return cv_.wait_for(g, timeout, [&] { return conns_.size() > i && conns_[i].bytes >= n; });
}

bool BackendServer::wait_closed(size_t i, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, timeout, [&] { return conns_.size() > i && !conns_[i].sha256.empty(); });
}

BackendConn BackendServer::conn(size_t i) const {
    // The worker may be appending to this record and the acceptor may be moving it, so the copy is
    // made under the lock.
    std::lock_guard<std::mutex> g(mu_);
    return i < conns_.size() ? conns_[i] : BackendConn{};
}

} // namespace qtest
