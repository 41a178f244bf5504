// The connection state machine in-process: a real listening socket whose accept watcher
// runs on this test's libev loop, a real TLS client and a real backend on loopback. Each
// case drives the loop until the client is done and every connection record is gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "proxy/backend.h"
#include "proxy/conn_guard.h"
#include "proxy/connection.h"
#include "proxy/frontend.h"
#include "proxy/io_order.h"
#include "proxy/manager.h"
#include "proxy/sni.h"
#include "support/backend_server.h"
#include "support/tls_client.h"
#include "tls_fixture.h"
#include "util/sockaddr.h"

namespace {

using namespace std::chrono_literals;

// The callback does nothing: its repeating timer only makes a blocking ev_run return, so that
// loops waiting for a deadline or another thread's flag look at their condition again even when no
// socket has an event.
void wake(struct ev_loop *, ev_timer *, int) {}

// Fixture for the relay cases. A case first sets up a backend, the TLS context and the listener
// (serve_tls does all three), then hands its client to drive(). The client blocks in a thread of
// its own, while the proxy's callbacks run in the test's thread. The globals loop, default_ctx and
// backaddr are borrowed for the case and put back afterwards.
class ConnRelay : public tlstest::TlsTest {
  protected:
    void SetUp() override {
        tlstest::TlsTest::SetUp();
        saved_loop_ = loop;
        // The global has to change before io_order_install and listen_on, as both work on the loop
        // it names.
        loop = ev_default_loop(0);
        // The read callbacks run in the worker's order.
        io_order_install(loop);
        // Kept for TearDown: use_ctx points default_ctx at a member of this fixture, which must
        // not stay in the global once the fixture is gone.
        saved_default_ = default_ctx;
        saved_backaddr_ = backaddr;
        log_cfg.level = 2;
        qtest::CertSpec want;
        want.cn = "relay.test";
        want.key = qtest::KeyType::ECDSA;
        cert_ = qtest::make_cert(want);
        ASSERT_TRUE(cert_);
        // The key pair is needed in two forms: use_ctx takes it from memory, and the TLS backend
        // of the client-mode case reads it from this file.
        pem_ = dir_ / "relay.pem";
        ASSERT_TRUE(qtest::write_pem(pem_, cert_));
        fr_.magic = FRONTEND_MAGIC;
    }
    void TearDown() override {
        // The watcher is stopped before its descriptor is closed, as libev requires, and while
        // loop still names the loop it was started on.
        if (lfd_ >= 0) {
            ev_io_stop(loop, &listener_);
            close(lfd_);
        }
        // Only a backend made by the case is released; the saved one belongs to whoever set it.
        if (backaddr != nullptr && backaddr != saved_backaddr_) backend_deref(&backaddr);
        backaddr = saved_backaddr_;
        if (sctx_.ctx != nullptr) SSL_CTX_free(sctx_.ctx);
        default_ctx = saved_default_;
        // A session left by the client-mode case would otherwise still be in this global when the
        // next case starts.
        if (client_session != nullptr) SSL_SESSION_free(client_session);
        client_session = nullptr;
        loop = saved_loop_;
        tlstest::TlsTest::TearDown();
    }

    // The worker's TLS context: a server context, or a client one in client mode.
    void use_ctx(bool client) {
        sctx_.magic = SSLCTX_MAGIC;
        if (sctx_.ctx != nullptr) SSL_CTX_free(sctx_.ctx); // a case before set up its own
        sctx_.ctx = SSL_CTX_new(client ? TLS_client_method() : TLS_server_method());
        // Only a server has to present a certificate, so a client context is left without one.
        if (!client) {
            SSL_CTX_use_certificate(sctx_.ctx, cert_.x509());
            SSL_CTX_use_PrivateKey(sctx_.ctx, cert_.pkey());
        }
        default_ctx = &sctx_;
    }
    // Overwrites the global without releasing what it held. A case that sets up a second backend
    // must first drop the earlier one with backend_deref.
    void use_backend(int port) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
        backaddr = backend_create(reinterpret_cast<sockaddr *>(&in));
    }
    // Server mode in front of a plain backend of the given mode.
    void serve_tls(qtest::BackendServer &be, qtest::BackendMode mode, const std::string &resp = "",
                   int sndbuf = 0) {
        qtest::BackendOptions bo;
        bo.mode = mode;
        bo.response = resp;
        // The backend starts first because its port, which use_backend needs, is asked for
        // afterwards.
        ASSERT_TRUE(be.start(bo));
        use_ctx(false);
        use_backend(be.port());
        listen_on(false, sndbuf);
    }
    // Listens on a free loopback port with the accept callback of the mode; accepted
    // sockets inherit sndbuf (bytes, 0: the system's) as their send buffer.
    void listen_on(bool client_mode, int sndbuf = 0) {
        lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (sndbuf > 0) setsockopt(lfd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        // The port stays zero, so the kernel picks a free one at bind; getsockname below reads it
        // back into port_ for the clients.
        inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
        ASSERT_EQ(bind(lfd_, reinterpret_cast<sockaddr *>(&in), sizeof in), 0);
        ASSERT_EQ(listen(lfd_, 128), 0);
        socklen_t l = sizeof in;
        getsockname(lfd_, reinterpret_cast<sockaddr *>(&in), &l);
        port_ = ntohs(in.sin_port);
        ev_io_init(&listener_, client_mode ? handle_clear_accept : handle_accept, lfd_, EV_READ);
        // The accept callback finds its frontend through the watcher's data. Of this frontend only
        // the magic is set; the rest is zero, so it brings no context of its own.
        listener_.data = &fr_;
        ev_io_start(loop, &listener_);
    }
    // Connections that ended with cause why during the last drive().
    uint64_t ended(conn_end why) const { return the_worker.ended[why] - ended_before_[why]; }

    // Runs the loop while the client thread works; then until no record is left.
    bool drive(const std::function<void()> &client, std::chrono::seconds limit = 30s) {
        std::copy(the_worker.ended, the_worker.ended + CONN_END_COUNT, ended_before_);
        // The end is measured against this count, not against zero.
        uint64_t start_conns = n_conns;
        std::atomic<bool> done{false};
        std::thread t([&] {
            client();
            done = true;
        });
        ev_timer tick;
        ev_timer_init(&tick, wake, 0.01, 0.01);
        ev_timer_start(loop, &tick);
        auto end = std::chrono::steady_clock::now() + limit;
        // Both conditions are needed: the count equals its start value before the client has even
        // connected, and a finished client may leave a record that is still being torn down. The
        // limit ends this loop only; the join below still waits for the client, whose own timeouts
        // must let it return.
        while (!(done && n_conns == start_conns) && std::chrono::steady_clock::now() < end)
            ev_run(loop, EVRUN_ONCE);
        ev_timer_stop(loop, &tick);
        t.join();
        // The records of torn-down connections are freed before the loop waits again.
        ev_run(loop, EVRUN_NOWAIT);
        EXPECT_TRUE(the_worker.closed.empty());
        // False means that the time ran out with a record left over.
        return n_conns == start_conns;
    }

    qtest::TestCert cert_;
    std::string pem_;
    // Storage for the context that default_ctx points to during the case; the SSL_CTX inside is
    // freed by use_ctx or TearDown.
    sslctx sctx_{};
    frontend fr_{};
    ev_io listener_{};
    // Minus one means that there is no listener, and TearDown then leaves the watcher alone.
    int lfd_ = -1;
    int port_ = 0;

  private:
    uint64_t ended_before_[CONN_END_COUNT] = {};
    struct ev_loop *saved_loop_ = nullptr;
    sslctx *saved_default_ = nullptr;
    backend *saved_backaddr_ = nullptr;
};

std::string bytes(size_t n, unsigned seed) {
    // The value of a byte follows from its position, so lost, repeated or swapped blocks show up
    // in a comparison, and both ends can build the same data. With seed 9, index 0 gives 0, index
    // 1 gives 187 and index 2 gives 119.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 2654435761u + seed) >> 13);
    return s;
}

// Sends data while reading the echo; true when every byte came back unchanged.
bool echo_through(qtest::TlsClient &c, const std::string &data) {
    std::string got;
    size_t off = 0;
    char buf[65536];
    // The number of turns is bounded, so a stalled relay ends in a failed comparison and not in an
    // endless loop.
    for (int i = 0; i < 200000 && got.size() < data.size(); i++) {
        if (off < data.size()) {
            // The sizes cycle through 7000, 10000, 13000, 16000 and 19000 bytes. The last is above
            // the 16384 bytes that one TLS record can carry, so it has to be split.
            size_t n = std::min<size_t>(data.size() - off, 7000 + (i % 5) * 3000);
            if (!c.send_all(data.data() + off, n)) return false;
            off += n;
        }
        // While there is more to send, the read waits hardly at all, so both directions stay busy
        // together; once everything is sent it waits up to 5000 for the rest of the echo. A result
        // of -2 counts as nothing yet, while zero or another negative value ends the exchange.
        long r = c.recv_some(buf, sizeof buf, off < data.size() ? 1 : 5000);
        if (r == -2) continue;
        if (r <= 0) return false;
        got.append(buf, (size_t)r);
    }
    return got == data;
}

} // namespace

// The same echo runs with the default ring (0 by 0), with one slot of 1024 bytes and with two of
// 4096. The data is far larger than the small rings, so they must be filled and emptied many
// times.
TEST_F(ConnRelay, EchoThroughDefaultAndOneSlotRings) {
    struct Case {
        int slots, len;
        size_t bytes;
    } cases[] = {{0, 0, 2u << 20}, {1, 1024, 1u << 20}, {2, 4096, 1u << 20}};
    qtest::BackendServer be;
    ASSERT_NO_FATAL_FAILURE(serve_tls(be, qtest::BackendMode::Echo));
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.slots) + "x" + std::to_string(k.len));
        // Set before the client connects, so that the new connection is made with these sizes.
        CONFIG->RING_SLOTS = k.slots;
        CONFIG->RING_DATA_LEN = k.len;
        bool ok = false;
        ASSERT_TRUE(drive([&] {
            qtest::TlsClient c;
            if (!c.connect("127.0.0.1", port_)) return;
            ok = echo_through(c, bytes(k.bytes, (unsigned)k.len));
            // The client says goodbye first and then waits for the proxy's side, which makes the
            // expected cause the client's close.
            c.close_notify();
            c.wait_closed(5000);
        }));
        EXPECT_TRUE(ok);
        EXPECT_EQ(ended(CONN_END_CLIENT_CLOSED), 1u);
    }
    std::string log = log_text();
    EXPECT_NE(log.find("proxy connect"), std::string::npos) << log;
    EXPECT_NE(log.find("backend connected"), std::string::npos);
    EXPECT_NE(log.find("Connection closed by client"), std::string::npos);
}

TEST_F(ConnRelay, RecordsWaitingForAFullClientSocketLeaveWholeAndInOrder) {
    // A small send buffer towards the client: bursts of records keep waiting in the proxy,
    // and the backend's end often comes while some still wait. Every byte must arrive, in
    // order, before the close (several rounds, as where the end falls varies); echoed data
    // likewise.
    std::string resp = bytes((3u << 20) + 333u, 9);
    struct Case {
        const char *name;
        qtest::BackendMode mode;
        int rounds;
    } cases[] = {{"backend answers and closes", qtest::BackendMode::CloseFirst, 8},
                 {"echo", qtest::BackendMode::Echo, 1}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        qtest::BackendServer be;
        ASSERT_NO_FATAL_FAILURE(serve_tls(be, k.mode, resp, 65536));
        for (int round = 0; round < k.rounds; round++) {
            SCOPED_TRACE(round);
            bool ok = false;
            size_t got_len = 0;
            ASSERT_TRUE(drive([&] {
                qtest::TlsClient c;
                if (!c.connect("127.0.0.1", port_)) return;
                if (k.mode == qtest::BackendMode::Echo) {
                    ok = echo_through(c, resp.substr(0, 1u << 20));
                    c.close_notify();
                    c.wait_closed(5000);
                    return;
                }
                if (!c.send_all("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) return;
                // Nothing read for a while, then small reads with short pauses.
                std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
                std::string got;
                char buf[3000];
                // The comparison is "not above", so one more read follows after the last expected
                // byte. That read must meet the close, and it would also catch surplus bytes.
                for (int i = 0; i < 100000 && got.size() <= resp.size(); i++) {
                    long n = c.recv_some(buf, sizeof buf, 5000);
                    if (n <= 0) break;
                    got.append(buf, (size_t)n);
                    if (i % 64 == 0) std::this_thread::sleep_for(1ms);
                }
                got_len = got.size();
                // Equal data is not enough: the stream must also have ended with a close, not with
                // a timeout.
                ok = c.closed() && got == resp;
            }));
            EXPECT_TRUE(ok) << got_len << " of " << resp.size();
        }
        // Each case brings its own backend and listener, so the old ones go here. Setting lfd_ to
        // -1 keeps TearDown from closing the descriptor a second time.
        ev_io_stop(loop, &listener_);
        close(lfd_);
        lfd_ = -1;
        if (backaddr != nullptr) backend_deref(&backaddr);
    }
}

namespace {

// The one connection of the worker, looked up from the loop's thread; null when there is none.
proxystate *only_connection() {
    // Static, because a lambda without captures can still reach it. It outlives the call, so it is
    // cleared each time; otherwise an old record would be returned when there is none.
    static proxystate *found;
    found = nullptr;
    // The range is wide enough to take in a record whatever its time of last activity. With
    // several records the last one visited would win.
    guard_each_active_between(0, 1e300, [](proxystate *ps) { found = ps; });
    return found;
}

// Runs the loop for about ms milliseconds.
void run_for(int ms) {
    ev_timer tick;
    ev_timer_init(&tick, wake, 0.005, 0.005);
    ev_timer_start(loop, &tick);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end)
        ev_run(loop, EVRUN_ONCE);
    ev_timer_stop(loop, &tick);
}

} // namespace

// The record has to be examined in the middle of the connection, so drive() does not fit. The
// client thread and the loop's thread take turns through step instead: the client sets 1, the test
// looks and sets 2, the client exchanges again and sets 3, the test sets 4, and the client closes
// and sets 99.
TEST_F(ConnRelay, AQuietConnectionGivesBackItsBuffersOnlyAfterAPause) {
    // Between back-to-back requests the buffers stay; a connection that stays quiet gives
    // them back, and its next exchange takes them again.
    qtest::BackendServer be;
    ASSERT_NO_FATAL_FAILURE(serve_tls(be, qtest::BackendMode::Echo));
    std::atomic<int> step{0}; // 1, 3: an exchange is done; 2, 4: the loop has looked
    std::atomic<bool> ok{true};
    std::atomic<std::chrono::steady_clock::rep> done_at{0}; // when the exchange ended
    std::thread client([&] {
        qtest::TlsClient c;
        if (!c.connect("127.0.0.1", port_)) {
            ok = false;
            // The value 99 is above any awaited step, so a client that could not connect ends the
            // wait at once.
            step = 99;
            return;
        }
        for (int round = 0; round < 2; round++) {
            if (!echo_through(c, bytes(50000, 7u + (unsigned)round))) ok = false;
            // Stored before step, so that a thread which sees the new step also sees the time that
            // belongs to it.
            done_at = std::chrono::steady_clock::now().time_since_epoch().count();
            step = 2 * round + 1;
            // At most 400 pauses of 5 ms, about two seconds; after that the client goes on alone,
            // so it cannot hang when the test has given up.
            for (int i = 0; i < 400 && step == 2 * round + 1; i++)
                std::this_thread::sleep_for(5ms);
        }
        c.close_notify();
        c.wait_closed(5000);
        step = 99;
    });
    auto wait_step = [&](int want) {
        auto end = std::chrono::steady_clock::now() + 10s;
        // The loop is polled without blocking, so the check comes as soon as possible after the
        // exchange, before the quiet time is over.
        while (step < want && std::chrono::steady_clock::now() < end)
            ev_run(loop, EVRUN_NOWAIT);
        return step >= want;
    };
    for (int round = 0; round < 2 && ok; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(wait_step(2 * round + 1));
        proxystate *ps = only_connection();
        ASSERT_NE(ps, nullptr);
        // Unless this thread was held up for longer than the least quiet time.
        auto since = std::chrono::steady_clock::now() -
                     std::chrono::steady_clock::time_point(
                         std::chrono::steady_clock::duration(done_at.load()));
        if (since < 40ms) {
            EXPECT_TRUE(ringbuffer_has_storage(&ps->ring_ssl2clear));
            EXPECT_TRUE(ps->quiet);
        }
        run_for(250);
        // Looked up again because the loop has run since, and the earlier pointer may no longer
        // name a live record.
        ps = only_connection();
        ASSERT_NE(ps, nullptr);
        EXPECT_FALSE(ringbuffer_has_storage(&ps->ring_ssl2clear));
        EXPECT_FALSE(ringbuffer_has_storage(&ps->ring_clear2ssl));
        // The mark is set while a connection still holds its buffers in the pause, and is gone
        // once they are given back.
        EXPECT_FALSE(ps->quiet);
        step = 2 * round + 2;
    }
    auto end = std::chrono::steady_clock::now() + 10s;
    // The loop must keep running until the client is through, since its close is answered from
    // here; joining earlier would block the thread that has to serve it.
    while ((step < 99 || n_conns > 0) && std::chrono::steady_clock::now() < end)
        ev_run(loop, EVRUN_NOWAIT);
    client.join();
    ev_run(loop, EVRUN_NOWAIT);
    EXPECT_TRUE(ok);
    EXPECT_EQ(n_conns, 0u);
}

// The client sends 600000 bytes and closes its sending side at once, so the end arrives while data
// may still be under way in the proxy. The backend's count and hash show that nothing was cut off.
TEST_F(ConnRelay, HalfClosedClientStillHasItsBytesDelivered) {
    qtest::BackendServer be;
    ASSERT_NO_FATAL_FAILURE(serve_tls(be, qtest::BackendMode::Record));
    std::string data = bytes(600000, 3);
    ASSERT_TRUE(drive([&] {
        qtest::TlsClient c;
        if (!c.connect("127.0.0.1", port_)) return;
        c.send_all(data);
        c.close_notify();
        c.wait_closed(5000);
    }));
    // The backend notices the end on its own side, possibly after the proxy's record is gone, so
    // its totals are read only after this wait.
    ASSERT_TRUE(be.wait_closed(0, 10s));
    EXPECT_EQ(be.conn(0).bytes, data.size());
    EXPECT_EQ(be.conn(0).sha256, qtest::sha256_hex(data));
    EXPECT_NE(log_text().find("proxy shutdown req=SHUTDOWN_SSL"), std::string::npos) << log_text();
}

TEST_F(ConnRelay, HandshakeTimeoutAndRefusedBackendTearDown) {
    use_ctx(false);
    // Nobody listens on this port, so a connect to it is refused.
    int dead = qtest::free_port();
    use_backend(dead);
    listen_on(false);
    CONFIG->SSL_HANDSHAKE_TIMEOUT = 1;
    ASSERT_TRUE(drive([&] {
        // A bare TCP connection that never sends a hello. The poll returns when the proxy closes
        // it; the 10 seconds are only an upper bound.
        int fd = qtest::tcp_connect("127.0.0.1", port_);
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 10000); // the daemon side closes after the timeout
        close(fd);
    }));
    EXPECT_NE(log_text().find("SSL handshake timeout"), std::string::npos) << log_text();
    EXPECT_EQ(ended(CONN_END_HANDSHAKE_TIMEOUT), 1u);
    // The backend is asked for with the client's first bytes.
    bool closed = false;
    // The handshake succeeds even though the backend is dead, so connect() passes and the failure
    // appears only after the request is sent.
    ASSERT_TRUE(drive([&] {
        qtest::TlsClient c;
        if (!c.connect("127.0.0.1", port_)) return;
        c.send_all("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        closed = c.wait_closed(10000);
    }));
    EXPECT_TRUE(closed);
    EXPECT_NE(log_text().find("{backend-connect}: Connection refused"), std::string::npos)
        << log_text();
    EXPECT_EQ(ended(CONN_END_CONNECT), 1u);
}

TEST_F(ConnRelay, EveryEndHasItsCause) {
    qtest::BackendServer be;
    ASSERT_NO_FATAL_FAILURE(serve_tls(be, qtest::BackendMode::Echo));
    struct Case {
        const char *name;
        std::function<void(int port)> client;
        conn_end want;
    } cases[] = {
        {"garbage instead of a hello",
         [](int port) {
             // Plain text is no TLS record. The client then stays until the proxy closes, so the
             // failed handshake ends the connection and not the client's leaving.
             int fd = qtest::tcp_connect("127.0.0.1", port);
             (void)!write(fd, "GET / HTTP/1.1\r\n\r\n", 18);
             pollfd p{fd, POLLIN, 0};
             poll(&p, 1, 10000);
             close(fd);
         },
         CONN_END_HANDSHAKE},
        {"client leaves before its hello",
         [](int port) { close(qtest::tcp_connect("127.0.0.1", port)); }, CONN_END_HANDSHAKE},
        {"client closes after relaying",
         [](int port) {
             qtest::TlsClient c;
             if (!c.connect("127.0.0.1", port)) return;
             echo_through(c, "hello");
             c.close_notify();
             c.wait_closed(5000);
         },
         CONN_END_CLIENT_CLOSED},
        {"client resets after relaying",
         [](int port) {
             qtest::TlsClient c;
             if (!c.connect("127.0.0.1", port)) return;
             // One round trip proves that the connection was relaying before the reset; without it
             // the end could fall into the handshake.
             echo_through(c, "hello");
             c.reset();
         },
         CONN_END_CLIENT_ERROR},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(drive([&] { k.client(port_); }));
        EXPECT_EQ(ended(k.want), 1u) << conn_end_name(k.want);
        // The wanted counter alone would not reveal a connection counted under two causes, so the
        // sum over all of them must be one as well.
        uint64_t all = 0;
        for (int i = 0; i < CONN_END_COUNT; i++)
            all += ended(conn_end(i));
        EXPECT_EQ(all, 1u);
    }
}

TEST_F(ConnRelay, ClientModeResumesTheBackendSession) {
    CONFIG->CLIENT = 1;
    qtest::BackendServer be;
    qtest::BackendOptions bo;
    bo.mode = qtest::BackendMode::Echo;
    bo.tls = true;
    bo.cert_pem = pem_;
    ASSERT_TRUE(be.start(bo));
    use_ctx(true);
    use_backend(be.port());
    listen_on(true);
    // The connections follow one another: the first makes a full handshake and leaves its session
    // in client_session, the second offers that session to the backend.
    for (int i = 0; i < 2; i++) {
        std::string reply;
        ASSERT_TRUE(drive([&] {
            int fd = qtest::tcp_connect("127.0.0.1", port_);
            std::string msg = "cleartext " + std::to_string(i);
            send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
            char buf[256];
            // The echo may come in several pieces, so reading goes on until the whole length is
            // there.
            for (int k = 0; k < 100 && reply.size() < msg.size(); k++) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 5000) != 1) break;
                ssize_t r = recv(fd, buf, sizeof buf, 0);
                if (r <= 0) break;
                reply.append(buf, (size_t)r);
            }
            close(fd);
        }));
        EXPECT_EQ(reply, "cleartext " + std::to_string(i));
        // The backend's record for this round must be finished before the next connection starts,
        // so that index i is this round's.
        ASSERT_TRUE(be.wait_closed(i, 10s));
    }
    EXPECT_FALSE(be.conn(0).tls_resumed);
    EXPECT_TRUE(be.conn(1).tls_resumed);
    EXPECT_NE(client_session, nullptr);
}
