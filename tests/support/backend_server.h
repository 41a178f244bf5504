// A small backend for tests: a TCP (127.0.0.1 / ::1) or UNIX listening socket served by a
// thread, one more thread per connection. Modes: echo, a fixed response, record what
// arrived, send a response and close first; optionally TLS (for client mode).
//
//   qtest::BackendServer be;
//   ASSERT_TRUE(be.start({.mode = qtest::BackendMode::Record}));
//   ... daemon with "--backend=[127.0.0.1]:" + std::to_string(be.port()) ...
//   ASSERT_TRUE(be.wait_bytes(0, 5, std::chrono::seconds(5)));
//   EXPECT_EQ(be.received(0), "hello");
//
// Every blocking call inside has a timeout; stop() (also run by the destructor) closes
// everything and joins the threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace qtest {

enum class BackendMode {
    Echo,       // every byte back as it arrives
    Fixed,      // after each complete request head ("\r\n\r\n") send `response`
    Record,     // keep what arrives; send nothing (response, if set, after the peer's FIN)
    CloseFirst, // on accept send `response`, then end its side at once (close after the peer)
    Silent,     // accept and never read (a stalled backend)
};

struct BackendOptions {
    BackendMode mode = BackendMode::Echo;
    std::string response{};            // Fixed / CloseFirst / Record
    bool close_after_response = false; // Fixed: close after the first response
    bool reset_on_close = false;       // end connections with a reset (RST) instead of a FIN
    std::string host = "127.0.0.1";    // "127.0.0.1" or "::1"
    std::string unix_path{};           // listen on this UNIX socket instead of TCP
    bool tls = false;                  // TLS server (cert_pem holds certificate and key)
    std::string cert_pem{};            // PEM file path (certificate followed by its key)
    size_t record_limit = 1 << 20;     // Record: bytes kept per connection (all are hashed)
    int io_timeout_ms = 20000;         // per blocking read/write
};

// What one accepted connection saw.
struct BackendConn {
    std::string data;   // first record_limit bytes that arrived
    uint64_t bytes = 0; // all bytes that arrived
    std::string sha256; // hex digest of all arrived bytes, set when the peer closed
    bool peer_closed = false;
    bool tls_resumed = false;
    std::string alpn{};
};

struct BackendServer {
    BackendServer();
    ~BackendServer();
    BackendServer(const BackendServer &) = delete;
    BackendServer &operator=(const BackendServer &) = delete;

    bool start(const BackendOptions &opts);
    void stop();
    int port() const { return port_; }
    // "--backend" text for the daemon: "[host]:port"
    std::string address() const;

    size_t connections() const;
    bool wait_connections(size_t n, std::chrono::milliseconds timeout) const;
    // Waits until connection i has received at least n bytes.
    bool wait_bytes(size_t i, uint64_t n, std::chrono::milliseconds timeout) const;
    // Waits until connection i has ended (peer_closed tells whether the peer closed it).
    bool wait_closed(size_t i, std::chrono::milliseconds timeout) const;
    BackendConn conn(size_t i) const; // a copy; empty record when there is none
    std::string received(size_t i) const { return conn(i).data; }
    // Number of connections currently open.
    int open_connections() const { return open_.load(); }

  private:
    void accept_loop();
    void serve(int fd, size_t idx);
    BackendOptions opts_;
    int lfd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> open_{0};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<BackendConn> conns_;
    SSL_CTX *ctx_ = nullptr;
};

} // namespace qtest
