/*
 * Drives an OpenSSL client connection over a non-blocking socket, with waits bounded by a deadline
 * that is computed once per operation. Control runs from a numeric TCP connect, through optional
 * plain bytes, to a handshake that builds a context and a connection object. After that, reads and
 * writes follow one pattern: try the library call, ask SSL_get_error which direction is blocked,
 * poll the socket for it and try again. The TLS receive helpers go through a single read routine,
 * which also records in closed_ that the stream has ended. Closing returns the object to a state
 * from which it can connect again.
 */
#include "support/tls_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace qtest {

namespace {

using clk = std::chrono::steady_clock;

// Clamped at zero because poll() takes a negative timeout as "wait for ever". A deadline that has
// passed therefore becomes an immediate check.
int ms_left(clk::time_point end) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(end - clk::now()).count();
    return d < 0 ? 0 : (int)d;
}

bool fill_addr(const std::string &host, int port, sockaddr_storage *ss, socklen_t *len) {
    memset(ss, 0, sizeof *ss);
    auto *in = reinterpret_cast<sockaddr_in *>(ss);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(ss);
    if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons((uint16_t)port);
        *len = sizeof *in;
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons((uint16_t)port);
        *len = sizeof *in6;
        return true;
    }
    return false;
}

} // namespace

// The socket starts non-blocking so that poll() can enforce the timeout, and is switched to
// blocking mode before it is returned.
int tcp_connect(const std::string &host, int port, int timeout_ms) {
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!fill_addr(host, port, &ss, &len)) return -1;
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int r = ::connect(fd, reinterpret_cast<sockaddr *>(&ss), len);
    // Immediate success or any error other than EINPROGRESS skips the wait. When poll() times out,
    // r keeps its failure value and the descriptor is closed below.
    if (r != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, timeout_ms) == 1) {
            int err = 0;
            socklen_t el = sizeof err;
            // Writability only says that the attempt has finished. SO_ERROR tells how: 0 for
            // connected, otherwise an errno value such as ECONNREFUSED.
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
            r = err == 0 ? 0 : -1;
        }
    }
    if (r != 0) {
        ::close(fd);
        return -1;
    }
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    int one = 1;
    // Without this, small writes could be held back until earlier data is acknowledged, which
    // would blur the timing of a test.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

std::string sha256_hex(const void *data, size_t len) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // EVP_Digest sets n to the digest length, 32 for SHA-256, so the result has 64 characters.
    EVP_Digest(data, len, md, &n, EVP_sha256(), nullptr);
    return hex_string(md, n);
}

std::string hex_string(const unsigned char *bytes, size_t n) {
    static const char hx[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        // The high four bits come first: 0x2f gives '2' and then 'f'.
        out += hx[bytes[i] >> 4];
        out += hx[bytes[i] & 15];
    }
    return out;
}

// The server's list arrives as entries of one length byte followed by the name. The arg pointer is
// the TlsClient that handshake() registered together with this callback.
int tls_client_npn_cb(SSL *ssl, unsigned char **out, unsigned char *outlen, const unsigned char *in,
                      unsigned int inlen, void *arg) {
    (void)ssl;
    auto *self = static_cast<TlsClient *>(arg);
    // OpenSSL reads *out after the callback has returned, so the chosen name must outlive this
    // call.
    static thread_local std::string pick;
    if (!self->npn_pick_.empty()) {
        pick = self->npn_pick_;
        *out = reinterpret_cast<unsigned char *>(pick.data());
        *outlen = (unsigned char)pick.size();
        return SSL_TLSEXT_ERR_OK;
    }
    // The first entry has to lie wholly inside the list: a length byte of 8 needs inlen to be at
    // least 9. An empty list or an empty first name yields no choice.
    if (inlen == 0 || in[0] == 0 || in[0] + 1u > inlen) return SSL_TLSEXT_ERR_NOACK;
    *out = const_cast<unsigned char *>(in + 1);
    *outlen = in[0];
    return SSL_TLSEXT_ERR_OK;
}

TlsClient::TlsClient() = default;

bool TlsClient::close_notify_seen() const {
    return ssl_ != nullptr && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
}

TlsClient::~TlsClient() {
    close();
}

bool TlsClient::connect_tcp(const std::string &host, int port, int timeout_ms) {
    // Drops any earlier connection first, so one object can be used for several connections in
    // turn.
    close();
    fd_ = tcp_connect(host, port, timeout_ms);
    if (fd_ < 0) {
        error =
            "tcp connect to " + host + ":" + std::to_string(port) + " failed: " + strerror(errno);
        return false;
    }
    // tcp_connect() hands back a blocking descriptor. It must be non-blocking here, or a read or
    // write inside OpenSSL could sleep past the deadline.
    int fl = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
    return true;
}

bool TlsClient::connect(const std::string &host, int port, const TlsClientOptions &opts) {
    if (!connect_tcp(host, port, opts.timeout_ms)) return false;
    // The preface goes straight to the socket, so the server sees it ahead of the ClientHello.
    // Connect, preface and handshake each have their own time limit, so the whole call can take
    // longer than opts.timeout_ms.
    if (!opts.preface.empty() && !send_raw(opts.preface)) return false;
    return handshake(opts);
}

// A hang-up or socket error also makes poll() return 1; the next I/O call then reports it. False
// means a timeout or a failed poll, for example one interrupted by a signal.
bool TlsClient::wait_io(bool want_write, int timeout_ms) {
    pollfd p{fd_, (short)(want_write ? POLLOUT : POLLIN), 0};
    return poll(&p, 1, timeout_ms) == 1;
}

// Runs op until it completes, waiting in the direction the library asks for.
bool TlsClient::drive(int (*op)(SSL *), int timeout_ms, const char *what) {
    // One deadline covers all steps, so a handshake with several round trips does not get the full
    // timeout for each.
    auto end = clk::now() + std::chrono::milliseconds(timeout_ms);
    for (int i = 0; i < 100000; i++) {
        // SSL_get_error also looks at the thread's error queue. A stale entry from an earlier call
        // could make a harmless "want read" look like a fatal error.
        ERR_clear_error();
        int r = op(ssl_);
        if (r == 1) return true;
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            // A failed wait alone is not a timeout: an interrupted poll() with time left goes
            // round the loop again.
            if (!wait_io(e == SSL_ERROR_WANT_WRITE, ms_left(end)) && ms_left(end) == 0) {
                error = std::string(what) + ": timeout";
                return false;
            }
            continue;
        }
        char buf[256];
        ERR_error_string_n(ERR_peek_error(), buf, sizeof buf);
        error = std::string(what) + " failed: ssl error " + std::to_string(e) + " " + buf;
        return false;
    }
    error = std::string(what) + ": too many steps";
    return false;
}

// Needs the descriptor from connect_tcp(). Context settings come before SSL_new() because the
// connection object takes them over at creation; later changes to the context would not reach it.
bool TlsClient::handshake(const TlsClientOptions &opts) {
    if (fd_ < 0) {
        error = "not connected";
        return false;
    }
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (opts.min_version) SSL_CTX_set_min_proto_version(ctx_, opts.min_version);
    if (opts.max_version) SSL_CTX_set_max_proto_version(ctx_, opts.max_version);
    // Tests use old versions and self-signed certificates on purpose.
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    if (!opts.ciphers.empty()) SSL_CTX_set_cipher_list(ctx_, opts.ciphers.c_str());
    // The cache mode governs what this context stores, while the option stops the client from
    // offering TLSv1.2 session tickets.
    if (!opts.session_cache) {
        SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET);
    }
    if (opts.npn) {
        // The callback runs later, during the handshake, and reads the choice from this object;
        // hence the copy and the this pointer.
        npn_pick_ = opts.npn_pick;
        SSL_CTX_set_next_proto_select_cb(ctx_, tls_client_npn_cb, this);
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_connect_state(ssl_);
    if (!opts.sni.empty()) SSL_set_tlsext_host_name(ssl_, opts.sni.c_str());
    if (!opts.alpn.empty()) {
        // Builds the wire form, one length byte before each name: "h2" and "http/1.1" become 3 + 9
        // = 12 bytes. A name must therefore fit a one-byte length.
        alpn_wire_.clear();
        for (const auto &p : opts.alpn) {
            alpn_wire_.push_back((unsigned char)p.size());
            alpn_wire_.insert(alpn_wire_.end(), p.begin(), p.end());
        }
        SSL_set_alpn_protos(ssl_, alpn_wire_.data(), (unsigned)alpn_wire_.size());
    }
    if (opts.status_request) SSL_set_tlsext_status_type(ssl_, TLSEXT_STATUSTYPE_ocsp);
    // A session passed along with session_cache off is ignored.
    if (opts.session != nullptr && opts.session_cache) SSL_set_session(ssl_, opts.session);
    return drive(SSL_do_handshake, opts.timeout_ms, "handshake");
}

bool TlsClient::send_all(const void *data, size_t len, int timeout_ms) {
    if (ssl_ == nullptr) return false;
    auto end = clk::now() + std::chrono::milliseconds(timeout_ms);
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ERR_clear_error();
        // SSL_write takes an int length, so larger buffers go out in pieces of at most 1 GiB.
        int chunk = len > (1u << 30) ? (1 << 30) : (int)len;
        int r = SSL_write(ssl_, p, chunk);
        if (r > 0) {
            p += r;
            len -= (size_t)r;
            continue;
        }
        int e = SSL_get_error(ssl_, r);
        // After a "want" result p and len are unchanged, so the retry repeats the same write, as
        // OpenSSL requires. Once the deadline has passed, the same result ends in the error below.
        if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && ms_left(end) > 0) {
            wait_io(e == SSL_ERROR_WANT_WRITE, ms_left(end));
            continue;
        }
        error = "send failed: ssl error " + std::to_string(e);
        return false;
    }
    return true;
}

long TlsClient::recv_some(void *buf, size_t len, int timeout_ms) {
    if (ssl_ == nullptr) return -1;
    auto end = clk::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The read is tried before the deadline is checked, so data that is already available is
        // returned even with a timeout of 0.
        ERR_clear_error();
        int r = SSL_read(ssl_, buf, (int)(len > (1u << 30) ? (1u << 30) : len));
        if (r > 0) return r;
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            int left = ms_left(end);
            // Returns before closed_ is set, so a silent peer is not taken for one that has
            // finished.
            if (left == 0) return -2;
            wait_io(e == SSL_ERROR_WANT_WRITE, left);
            continue;
        }
        closed_ = true;
        if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))
            return 0;
        // A reset peer counts as closed as well, but is reported as an error.
        return -1;
    }
}

// Bytes already in out count towards n: with 10 present and n = 16, at most 6 more are read.
// Anything beyond that stays in the connection for the next receive call.
bool TlsClient::recv_exact(size_t n, std::string &out, int timeout_ms) {
    auto end = clk::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    while (out.size() < n) {
        long r = recv_some(buf, std::min(sizeof buf, n - out.size()), ms_left(end));
        if (r <= 0) return false;
        out.append(buf, (size_t)r);
    }
    return true;
}

std::string TlsClient::recv_until_close(size_t max, int timeout_ms) {
    auto end = clk::now() + std::chrono::milliseconds(timeout_ms);
    std::string out;
    char buf[65536];
    while (out.size() < max) {
        long r = recv_some(buf, sizeof buf, ms_left(end));
        if (r <= 0) break;
        out.append(buf, (size_t)r);
    }
    return out;
}

std::string TlsClient::recv_until(const std::string &needle, int timeout_ms) {
    auto end = clk::now() + std::chrono::milliseconds(timeout_ms);
    std::string out;
    char buf[16384];
    // The whole text is searched after each read, so a needle split across two records is found.
    // Bytes after the needle may be in the result, and on close or timeout the needle may be
    // missing.
    while (out.find(needle) == std::string::npos) {
        long r = recv_some(buf, sizeof buf, ms_left(end));
        if (r <= 0) break;
        out.append(buf, (size_t)r);
    }
    return out;
}

bool TlsClient::wait_closed(int timeout_ms) {
    if (closed_) return true;
    auto end = clk::now() + std::chrono::milliseconds(timeout_ms);
    char buf[16384];
    // Without a TLS object the socket is read directly. Data that arrives is thrown away here and
    // in the TLS loop below.
    if (ssl_ == nullptr) {
        // Raw socket only: wait for EOF or reset.
        for (;;) {
            int left = ms_left(end);
            if (!wait_io(false, left)) return false;
            ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
            if (r <= 0) return closed_ = true;
        }
    }
    for (;;) {
        long r = recv_some(buf, sizeof buf, ms_left(end));
        // Only a timeout means the peer is still there; a clean end and an error both count as
        // closed.
        if (r == -2) return false;
        if (r <= 0) return true;
    }
}

bool TlsClient::renegotiate() {
    if (ssl_ == nullptr) return false;
    if (SSL_renegotiate(ssl_) != 1) {
        error = "SSL_renegotiate refused";
        return false;
    }
    // Send the new ClientHello; the handshake itself is completed (or refused) by reads.
    // A server that refuses at once makes this step fail already; that is an answer too.
    ERR_clear_error();
    // The reply has usually not arrived yet, so "want read" is the normal result here and not a
    // failure.
    int r = SSL_do_handshake(ssl_);
    int e = SSL_get_error(ssl_, r);
    if (r != 1 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        error = "renegotiation refused: ssl error " + std::to_string(e);
        closed_ = true;
    }
    ERR_clear_error();
    return true;
}

bool TlsClient::key_update(bool update_requested) {
    if (ssl_ == nullptr) return false;
    // This call only schedules the message. It is refused when the connection is not TLSv1.3 or
    // its handshake is unfinished.
    if (SSL_key_update(ssl_, update_requested ? SSL_KEY_UPDATE_REQUESTED
                                              : SSL_KEY_UPDATE_NOT_REQUESTED) != 1) {
        error = "SSL_key_update refused";
        return false;
    }
    // The update goes out with the next write; an empty do_handshake flushes it now.
    return drive(SSL_do_handshake, 5000, "key update");
}

bool TlsClient::send_raw(const std::string &bytes) {
    size_t off = 0;
    auto end = clk::now() + std::chrono::milliseconds(5000);
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the test process.
        ssize_t r = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (r > 0) {
            off += (size_t)r;
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR) && ms_left(end) > 0) {
            wait_io(true, ms_left(end));
            continue;
        }
        error = std::string("raw send failed: ") + strerror(errno);
        return false;
    }
    return true;
}

void TlsClient::shutdown_write() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void TlsClient::close_notify() {
    if (ssl_ != nullptr) {
        ERR_clear_error();
        // Called once, this sends close_notify without waiting for the peer's own.
        SSL_shutdown(ssl_);
    }
    shutdown_write();
}

// May be called repeatedly, and both connect_tcp() and the destructor rely on that. The error text
// survives, but closed() reads false afterwards.
void TlsClient::close() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    // SSL_set_fd leaves ownership of the descriptor with the caller, so SSL_free has not closed
    // it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    closed_ = false;
}

void TlsClient::reset() {
    if (fd_ >= 0) {
        // Lingering switched on with zero seconds makes close() drop unsent data and send RST
        // instead of FIN.
        linger lg{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    close();
}

std::string TlsClient::alpn() const {
    const unsigned char *p = nullptr;
    unsigned n = 0;
    if (ssl_) SSL_get0_alpn_selected(ssl_, &p, &n);
    // The name lies in OpenSSL's memory without a terminating zero, so it is copied by length.
    return p ? std::string(reinterpret_cast<const char *>(p), n) : std::string();
}

std::string TlsClient::npn() const {
    const unsigned char *p = nullptr;
    unsigned n = 0;
    if (ssl_) SSL_get0_next_proto_negotiated(ssl_, &p, &n);
    return p ? std::string(reinterpret_cast<const char *>(p), n) : std::string();
}

std::string TlsClient::version() const {
    return ssl_ ? SSL_get_version(ssl_) : "";
}
std::string TlsClient::cipher() const {
    return ssl_ ? SSL_get_cipher_name(ssl_) : "";
}
bool TlsClient::session_reused() const {
    return ssl_ && SSL_session_reused(ssl_);
}

std::string TlsClient::ocsp_response() const {
    if (!ssl_) return "";
    const unsigned char *p = nullptr;
    long n = SSL_get_tlsext_status_ocsp_resp(ssl_, &p);
    return (p && n > 0) ? std::string(reinterpret_cast<const char *>(p), (size_t)n) : std::string();
}

std::string TlsClient::peer_cn() const {
    if (!ssl_) return "";
    X509 *c = SSL_get1_peer_certificate(ssl_);
    if (!c) return "";
    // Zero-filled, so a certificate without a common name gives an empty string; a name over 255
    // bytes is cut.
    char buf[256] = {0};
    X509_NAME_get_text_by_NID(X509_get_subject_name(c), NID_commonName, buf, sizeof buf);
    X509_free(c);
    return buf;
}

SSL_SESSION *TlsClient::get1_session() const {
    return ssl_ ? SSL_get1_session(ssl_) : nullptr;
}

int TlsClient::local_port() const {
    sockaddr_storage ss;
    socklen_t l = sizeof ss;
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &l) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return 0;
}

} // namespace qtest
