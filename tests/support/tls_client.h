// A small OpenSSL client for tests that talk TLS to the daemon (or to a TLS backend):
// SNI, ALPN, NPN, status request, a chosen protocol version, renegotiation, KeyUpdate,
// session reuse on or off, and send/receive with timeouts. Loopback use only.
//
//   qtest::TlsClient c;
//   ASSERT_TRUE(c.connect("127.0.0.1", port, {.sni = "www.example.com", .alpn = {"h2"}})) <<
//   c.error; ASSERT_TRUE(c.send_all("GET / HTTP/1.0\r\n\r\n")); std::string reply =
//   c.recv_until_close();
//
// Every call is bounded by its timeout; nothing throws. The socket is non-blocking inside.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

namespace qtest {

struct TlsClientOptions {
    std::string sni{};               // server name to send; empty: none
    std::vector<std::string> alpn{}; // ALPN offer, in order; empty: no ALPN extension
    bool npn = false;                // send the NPN extension
    std::string npn_pick{};          // NPN: the protocol to pick whatever the server lists;
                                     // empty: the first one the server advertises
    bool status_request = false;     // ask for an OCSP staple
    int min_version = 0;             // TLS1_2_VERSION, TLS1_3_VERSION, ...; 0: library default
    int max_version = 0;
    std::string ciphers{};          // TLSv1.2 cipher list; empty: default
    SSL_SESSION *session = nullptr; // offer this session for resumption (not taken over)
    bool session_cache = true;      // false: never offer or keep a session (full handshakes)
    std::string preface{};          // raw bytes written before the handshake (a PROXY line)
    int timeout_ms = 5000;          // for connect and handshake
    std::string client_cert_pem{};  // unused by default
};

struct TlsClient {
    std::string error; // last failure, for test messages

    TlsClient();
    ~TlsClient();
    TlsClient(const TlsClient &) = delete;
    TlsClient &operator=(const TlsClient &) = delete;

    // TCP connect to host:port (numeric), write the preface, run the handshake.
    bool connect(const std::string &host, int port, const TlsClientOptions &opts = {});
    // TCP connect only, then handshake() later (for stalled-handshake cases).
    bool connect_tcp(const std::string &host, int port, int timeout_ms = 5000);
    bool handshake(const TlsClientOptions &opts = {});

    bool send_all(const void *data, size_t len, int timeout_ms = 10000);
    bool send_all(const std::string &s, int timeout_ms = 10000) {
        return send_all(s.data(), s.size(), timeout_ms);
    }
    // > 0 bytes read; 0 the peer closed (close_notify or EOF); -1 error; -2 timeout.
    long recv_some(void *buf, size_t len, int timeout_ms = 5000);
    // Exactly n bytes (false on close, error or timeout; what arrived is kept in out).
    bool recv_exact(size_t n, std::string &out, int timeout_ms = 10000);
    // Everything until the peer closes, at most max bytes; closed() tells whether it did.
    std::string recv_until_close(size_t max = 1 << 24, int timeout_ms = 10000);
    // Until needle has arrived (or close/timeout).
    std::string recv_until(const std::string &needle, int timeout_ms = 5000);
    // Waits until the peer closes the connection; true when it did within the timeout.
    bool wait_closed(int timeout_ms = 5000);
    bool closed() const { return closed_; }
    // The peer ended the TLS connection with close_notify (a clean end of the data).
    bool close_notify_seen() const;

    // TLSv1.2 renegotiation started by the client (sends a new ClientHello). False only when
    // the library would not start one; a refusal by the server shows in closed()/reads.
    bool renegotiate();
    // TLSv1.3 KeyUpdate (update_requested: ask the peer to update too), flushed at once.
    bool key_update(bool update_requested = true);

    // Raw socket access: unencrypted bytes (garbage peers) and half-close.
    bool send_raw(const std::string &bytes);
    void shutdown_write(); // close_notify is not sent; TCP FIN only
    void close_notify();   // TLS close_notify, then FIN
    void close();          // abrupt close of the socket
    // Abortive close (RST).
    void reset();

    // Negotiated facts.
    std::string alpn() const;    // ALPN result; empty when none
    std::string npn() const;     // NPN result; empty when none
    std::string version() const; // "TLSv1.2", "TLSv1.3"
    std::string cipher() const;
    bool session_reused() const;
    std::string ocsp_response() const; // DER of the stapled response; empty when none
    std::string peer_cn() const;       // subject CN of the server certificate
    // The session for a later resumption (a new reference; SSL_SESSION_free it).
    SSL_SESSION *get1_session() const;

    int fd() const { return fd_; }
    SSL *ssl() const { return ssl_; }
    int local_port() const;

  private:
    bool wait_io(bool want_write, int timeout_ms);
    bool drive(int (*op)(SSL *), int timeout_ms, const char *what);
    int fd_ = -1;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    bool closed_ = false;
    std::string npn_pick_;
    std::vector<unsigned char> alpn_wire_;
    friend int tls_client_npn_cb(SSL *, unsigned char **, unsigned char *, const unsigned char *,
                                 unsigned int, void *);
};

// Numeric TCP connect with a timeout; the descriptor (blocking mode) or -1.
int tcp_connect(const std::string &host, int port, int timeout_ms = 5000);

// Lower-case hexadecimal text of n bytes.
std::string hex_string(const unsigned char *bytes, size_t n);
// Hex SHA-256 of bytes.
std::string sha256_hex(const void *data, size_t len);
inline std::string sha256_hex(const std::string &s) {
    return sha256_hex(s.data(), s.size());
}

} // namespace qtest
