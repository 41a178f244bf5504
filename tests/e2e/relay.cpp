// The relay as a user meets it: bytes through the real daemon between real TLS clients and
// a real backend on loopback, with draining, timeouts, failures and hostile peers.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "conn_fixture.h"

using namespace conn_e2e;
using qtest::BackendMode;
using qtest::BackendServer;
using qtest::TlsClient;

TEST(Relay, SixtyFourMiBEachWayThroughOneConnection) {
    Proxy p;
    ASSERT_TRUE(p.start(be_opts(BackendMode::Echo))) << p.d.all();
    BackendServer &be = p.backend;
    TlsClient c;
    ASSERT_TRUE(p.connect(c)) << c.error;
    std::string data = random_bytes(64u << 20, 1);
    std::string err;
    std::string got = pump(c, data, data.size(), 7, &err, 120000);
    ASSERT_FALSE(got.empty()) << err;
    EXPECT_EQ(got, qtest::sha256_hex(data));
    c.close_notify();
    ASSERT_TRUE(be.wait_closed(0, 10s));
    EXPECT_EQ(be.conn(0).sha256, qtest::sha256_hex(data));
    c.close();
    EXPECT_TRUE(p.settled()) << p.fds() << " vs " << p.base_fds;
}

namespace {

// Many clients at once, each with its own data and chunking; every byte must come back.
void run_concurrent(Proxy &p, int clients, size_t max_bytes, size_t max_chunk) {
    std::atomic<int> good{0};
    std::vector<std::string> errors(clients);
    std::vector<std::thread> ts;
    for (int i = 0; i < clients; i++) {
        ts.emplace_back([&, i] {
            std::mt19937 rng(1000 + i);
            std::string data = random_bytes(1 + rng() % max_bytes, 2000 + i);
            TlsClient c;
            if (!p.connect(c, tmo(20000))) {
                errors[i] = c.error;
                return;
            }
            std::string err;
            std::string got = pump(c, data, data.size(), 3000 + i, &err, 60000, max_chunk);
            if (got == qtest::sha256_hex(data))
                good++;
            else
                errors[i] = "mismatch or " + err;
            c.close_notify();
        });
    }
    for (auto &t : ts)
        t.join();
    for (int i = 0; i < clients; i++)
        EXPECT_EQ(errors[i], "") << "client " << i;
    EXPECT_EQ(good.load(), clients);
}

} // namespace

TEST(Relay, TwoHundredConcurrentConnectionsWithRandomChunks) {
    Proxy p;
    ASSERT_TRUE(p.start(be_opts(BackendMode::Echo))) << p.d.all();
    run_concurrent(p, 200, 256 << 10, 40000);
    EXPECT_TRUE(p.settled()) << p.fds() << " vs " << p.base_fds;
}

// Ring sizes and the handshake timeout have no file record or option: the daemon always runs
// with the defaults, so one-slot rings are exercised in-process (unit_proxy, ConnRelay).

TEST(Relay, ClientDataIsDeliveredWhenTheClientClosesRightAfterIt) {
    // Half-close (close_notify and FIN) and an immediate full close both leave every byte
    // already sent on its way to the backend.
    struct Case {
        const char *name;
        bool abrupt;
    } cases[] = {{"half-close", false}, {"close", true}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Proxy p;
        ASSERT_TRUE(p.start(be_opts(BackendMode::Record, "", 64))) << p.d.all();
        BackendServer &be = p.backend;
        TlsClient c;
        ASSERT_TRUE(p.connect(c)) << c.error;
        // Take in the session tickets first: closing with unread bytes would make the
        // kernel reset the connection, which loses data by design.
        char tmp[1024];
        EXPECT_EQ(c.recv_some(tmp, sizeof tmp, 300), -2);
        std::string data = random_bytes(3u << 20, 11);
        ASSERT_TRUE(c.send_all(data));
        if (k.abrupt)
            c.close();
        else
            c.close_notify();
        ASSERT_TRUE(be.wait_closed(0, 20s)) << p.log();
        EXPECT_EQ(be.conn(0).bytes, data.size());
        EXPECT_EQ(be.conn(0).sha256, qtest::sha256_hex(data));
        EXPECT_TRUE(be.conn(0).peer_closed);
        c.close();
        EXPECT_TRUE(p.settled());
    }
}

TEST(Relay, ResponseIsDeliveredWhenTheBackendClosesFirst) {
    std::string resp = random_bytes(4u << 20, 13);
    Proxy p;
    ASSERT_TRUE(p.start(be_opts(BackendMode::CloseFirst, resp))) << p.d.all();
    TlsClient c;
    ASSERT_TRUE(p.connect(c)) << c.error;
    // The backend connection is opened with the client's first bytes; it answers them with
    // the whole response and closes.
    ASSERT_TRUE(c.send_all("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got = c.recv_until_close(8u << 20, 20000);
    EXPECT_TRUE(c.closed());
    EXPECT_EQ(got.size(), resp.size());
    EXPECT_EQ(qtest::sha256_hex(got), qtest::sha256_hex(resp));
    EXPECT_NE(p.log().find("Connection closed by backend"), std::string::npos) << p.log();
    c.close();
    EXPECT_TRUE(p.settled());
}

TEST(Relay, LargeResponsesReachAClientThatStopsReadingOrReadsSlowly) {
    // Records written in bursts wait in the proxy while the client's socket is full; they
    // must leave in order, also when the backend has long closed meanwhile.
    {
        SCOPED_TRACE("stalled, then slow reader; the backend closes meanwhile");
        std::string resp = random_bytes((4u << 20) + 777u, 14);
        Proxy p;
        ASSERT_TRUE(p.start(be_opts(BackendMode::CloseFirst, resp))) << p.d.all();
        TlsClient c;
        ASSERT_TRUE(p.connect(c)) << c.error;
        // A small receive window: the proxy's socket towards the client stays full, while the
        // backend's whole answer and its close fit the kernel's buffers long before.
        int small = 16384;
        ASSERT_EQ(setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        ASSERT_TRUE(c.send_all("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(p.backend.wait_connections(1, 5s));
        std::this_thread::sleep_for(1000ms);
        // Small reads with pauses keep the proxy's side of the socket full to the end.
        std::string got;
        char buf[16384];
        auto end = std::chrono::steady_clock::now() + 30s;
        long last = 0;
        while (got.size() <= resp.size() && std::chrono::steady_clock::now() < end) {
            long n = last = c.recv_some(buf, sizeof buf, 5000);
            if (n <= 0) break;
            got.append(buf, (size_t)n);
            if (got.size() % 8 == 0) std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(c.closed());
        EXPECT_EQ(got.size(), resp.size()) << "last read " << last << "\n" << p.d.all();
        EXPECT_EQ(qtest::sha256_hex(got), qtest::sha256_hex(resp));
        c.close();
        EXPECT_TRUE(p.settled());
    }
    {
        SCOPED_TRACE("one connection, several large responses, reading paused inside each");
        std::string resp =
            "HTTP/1.1 200 OK\r\nContent-Length: 3145728\r\n\r\n" + random_bytes(3u << 20, 15);
        Proxy p;
        ASSERT_TRUE(p.start(be_opts(BackendMode::Fixed, resp))) << p.d.all();
        TlsClient c;
        ASSERT_TRUE(p.connect(c)) << c.error;
        for (int round = 0; round < 4; round++) {
            SCOPED_TRACE(round);
            ASSERT_TRUE(c.send_all("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
            std::string head;
            ASSERT_TRUE(c.recv_exact(100000, head, 10000));
            std::this_thread::sleep_for(std::chrono::milliseconds(100 * round));
            std::string rest;
            ASSERT_TRUE(c.recv_exact(resp.size() - head.size(), rest, 20000));
            EXPECT_EQ(qtest::sha256_hex(head + rest), qtest::sha256_hex(resp));
        }
        c.close_notify();
        ASSERT_TRUE(p.backend.wait_closed(0, 10s));
        c.close();
        EXPECT_TRUE(p.settled());
    }
}

TEST(Relay, BackendIsOpenedWithTheClientsFirstBytes) {
    Proxy p;
    ASSERT_TRUE(p.start(be_opts(BackendMode::Record), "write-proxy-v1 = on\n")) << p.d.all();
    BackendServer &be = p.backend;
    // A client that only shakes hands and leaves costs the backend nothing.
    {
        TlsClient gone;
        ASSERT_TRUE(p.connect(gone)) << gone.error;
        gone.close_notify();
    }
    ASSERT_TRUE(p.settled()) << p.log();
    // One that speaks long after its handshake: the backend sees it only then, the PROXY
    // line first and then every byte.
    TlsClient c;
    ASSERT_TRUE(p.connect(c)) << c.error;
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(be.connections(), 0u);
    EXPECT_EQ(p.log().find("backend connected"), std::string::npos) << p.log();
    std::string body = random_bytes(300000, 21);
    std::string req =
        "POST /late HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    ASSERT_TRUE(c.send_all(req));
    ASSERT_TRUE(be.wait_connections(1, 5s));
    std::string got;
    ASSERT_TRUE(qtest::wait_until(
        [&] {
            got = be.received(0);
            return got.size() >= req.size() && got.find("\r\n") != std::string::npos;
        },
        10s))
        << got.size();
    EXPECT_EQ(got.rfind("PROXY TCP4 127.0.0.1 127.0.0.1 ", 0), 0u) << got.substr(0, 60);
    size_t eol = got.find("\r\n");
    EXPECT_EQ(got.substr(eol + 2), req);
    c.close_notify();
    ASSERT_TRUE(be.wait_closed(0, 10s));
    c.close();
    EXPECT_EQ(be.connections(), 1u);
    EXPECT_TRUE(p.settled());
}

TEST(Relay, IdleConnectionGivesBackItsBuffersAndCarriesLargeTransfersAgain) {
    Proxy p;
    ASSERT_TRUE(p.start(be_opts(BackendMode::Echo))) << p.d.all();
    BackendServer &be = p.backend;
    TlsClient c;
    ASSERT_TRUE(p.connect(c)) << c.error;
    // Small exchanges leave the connection idle between them (nothing in flight: rings and
    // TLS buffers given back); each large one after such a pause must arrive whole.
    size_t total = 0;
    for (int round = 0; round < 3; round++) {
        std::string err;
        std::string small = random_bytes(100 + round, 30 + round);
        ASSERT_EQ(pump(c, small, small.size(), 40 + round, &err, 10000), qtest::sha256_hex(small))
            << err;
        std::this_thread::sleep_for(200ms);
        std::string big = random_bytes((5u << 20) + 12345u * round, 50 + round);
        ASSERT_EQ(pump(c, big, big.size(), 60 + round, &err, 60000), qtest::sha256_hex(big)) << err;
        std::this_thread::sleep_for(200ms);
        total += small.size() + big.size();
    }
    c.close_notify();
    ASSERT_TRUE(be.wait_closed(0, 10s));
    EXPECT_EQ(be.conn(0).bytes, total);
    c.close();
    EXPECT_TRUE(p.settled());
}

TEST(Relay, StalledHandshakeIsDroppedAfterTheTimeout) {
    BackendServer be;
    ASSERT_TRUE(be.start(be_opts(BackendMode::Echo)));
    Proxy p;
    // The timeout is the built-in 30 s (no file record or option sets it).
    ASSERT_TRUE(p.start(be.address())) << p.d.all();
    // One client sends nothing, one stops in the middle of its hello.
    TlsClient silent, partial;
    ASSERT_TRUE(silent.connect_tcp("127.0.0.1", p.port));
    ASSERT_TRUE(partial.connect_tcp("127.0.0.1", p.port));
    ASSERT_TRUE(partial.send_raw(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
    EXPECT_TRUE(silent.wait_closed(45000));
    EXPECT_TRUE(partial.wait_closed(45000));
    EXPECT_GE(count_of(p.log(), "SSL handshake timeout"), 2u) << p.log();
    EXPECT_EQ(be.connections(), 0u);
    EXPECT_TRUE(p.settled());
}

TEST(Relay, RefusedBackendEndsTheConnectionWithTheConnectError) {
    int dead = qtest::free_port(); // nothing listens there
    Proxy p;
    ASSERT_TRUE(p.start("[127.0.0.1]:" + std::to_string(dead))) << p.d.all();
    // Without a byte from the client the backend is never tried.
    {
        TlsClient quiet;
        ASSERT_TRUE(p.connect(quiet)) << quiet.error;
        quiet.close_notify();
    }
    ASSERT_TRUE(p.settled());
    EXPECT_EQ(p.log().find("{backend-connect}"), std::string::npos) << p.log();
    // The first request finds it refused: the connection ends with the connect error.
    TlsClient c;
    ASSERT_TRUE(p.connect(c)) << c.error;
    c.send_all("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.wait_closed(10000));
    EXPECT_TRUE(p.d.wait_for("{backend-connect}: Connection refused", 5s)) << p.log();
    c.close();
    EXPECT_TRUE(p.settled());
    EXPECT_TRUE(p.d.running());
}

TEST(Relay, DescriptorExhaustionIsLoggedAndServiceResumes) {
    Proxy p;
    ASSERT_TRUE(p.start(be_opts(BackendMode::Echo))) << p.d.all();
    BackendServer &be = p.backend;
    int base = p.base_fds;
    p.d.stop();
    // A second daemon gets a descriptor limit with room for two connections (two
    // descriptors each) above what its idle worker holds, and not for a third: well inside
    // the reserve the worker keeps for backend sockets.
    Proxy q;
    q.nofile = (rlim_t)base + 4;
    ASSERT_TRUE(q.start(be.address())) << q.d.all();
    ASSERT_EQ(q.base_fds, base);
    std::vector<std::unique_ptr<TlsClient>> held;
    for (int i = 0; i < 2; i++) {
        held.push_back(std::make_unique<TlsClient>());
        ASSERT_TRUE(q.connect(*held.back())) << held.back()->error;
        std::string err;
        ASSERT_FALSE(pump(*held.back(), "ping", 4, i, &err, 10000).empty()) << err;
    }
    {
        // The newcomer is served: the longest-idle connection makes room for it, and no
        // accepted client is left without a backend socket.
        TlsClient extra;
        ASSERT_TRUE(extra.connect("127.0.0.1", q.port, tmo(5000))) << extra.error;
        std::string err;
        EXPECT_FALSE(pump(extra, "more", 4, 7, &err, 10000).empty()) << err;
    }
    EXPECT_TRUE(q.d.wait_for("descriptor limit near: closing the longest-idle connection", 5s))
        << q.log();
    EXPECT_EQ(count_of(q.log(), "{backend-socket}: Too many open files"), 0u);
    held.clear(); // descriptors free again
    TlsClient again;
    ASSERT_TRUE(q.connect(again, tmo(10000))) << again.error;
    std::string err;
    EXPECT_FALSE(pump(again, "pong", 4, 9, &err, 10000).empty()) << err;
    again.close();
    EXPECT_TRUE(q.settled());
    // The pause keeps a full process from spinning on the listener and flooding the log.
    EXPECT_LT(count_of(q.log(), "too many open files"), 200u);
}

TEST(Relay, HostilePeersNeitherCrashTheWorkerNorLeakDescriptors) {
    Proxy p;
    ASSERT_TRUE(p.start(be_opts(BackendMode::Echo))) << p.d.all();
    pid_t w = p.worker();
    struct Case {
        const char *name;
        void (*run)(Proxy &);
    } cases[] = {
        {"garbage instead of a hello",
         [](Proxy &p) {
             TlsClient c;
             ASSERT_TRUE(c.connect_tcp("127.0.0.1", p.port));
             c.send_raw(random_bytes(65536, 21));
             EXPECT_TRUE(c.wait_closed(10000));
         }},
        {"plain HTTP instead of TLS",
         [](Proxy &p) {
             TlsClient c;
             ASSERT_TRUE(c.connect_tcp("127.0.0.1", p.port));
             c.send_raw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
             EXPECT_TRUE(c.wait_closed(10000));
         }},
        {"reset in the middle of the handshake",
         [](Proxy &p) {
             for (int i = 0; i < 20; i++) {
                 TlsClient c;
                 ASSERT_TRUE(c.connect_tcp("127.0.0.1", p.port));
                 c.send_raw(std::string("\x16\x03\x01\x00\x40", 5));
                 c.reset();
             }
         }},
        {"reset while data flows",
         [](Proxy &p) {
             for (int i = 0; i < 10; i++) {
                 TlsClient c;
                 ASSERT_TRUE(p.connect(c)) << c.error;
                 c.send_all(random_bytes(200000, 30 + i));
                 c.reset();
             }
         }},
        {"garbage after the handshake",
         [](Proxy &p) {
             TlsClient c;
             ASSERT_TRUE(p.connect(c)) << c.error;
             c.send_raw(random_bytes(4096, 40));
             EXPECT_TRUE(c.wait_closed(10000));
         }},
        {"flood of short connections",
         [](Proxy &p) {
             for (int i = 0; i < 300; i++) {
                 int fd = qtest::tcp_connect("127.0.0.1", p.port, 2000);
                 if (fd >= 0) close(fd);
             }
         }},
        {"stall then vanish",
         [](Proxy &p) {
             std::vector<std::unique_ptr<TlsClient>> cs;
             for (int i = 0; i < 20; i++) {
                 cs.push_back(std::make_unique<TlsClient>());
                 ASSERT_TRUE(cs.back()->connect_tcp("127.0.0.1", p.port));
             }
             std::this_thread::sleep_for(200ms);
         }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        k.run(p);
        EXPECT_TRUE(p.settled(15s)) << p.fds() << " vs " << p.base_fds;
        EXPECT_EQ(p.worker(), w) << "the worker was replaced";
    }
    // Still serving.
    TlsClient c;
    ASSERT_TRUE(p.connect(c)) << c.error;
    std::string err;
    EXPECT_EQ(pump(c, "still here", 10, 1, &err, 10000), qtest::sha256_hex("still here")) << err;
    c.close_notify();
    EXPECT_TRUE(p.settled());
    EXPECT_EQ(p.log().find("Assert"), std::string::npos) << p.log();
}

TEST(Relay, FirewallVerdictsDecideWhatReachesTheBackend) {
    const std::string rule =
        "MainRule \"str:<?php\" \"msg:PHP code in request\" \"mz:ARGS\" id:1900;\n";
    const std::string clean = "GET /ok?a=1 HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string attack = "GET /x?a=<?php HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char *mode;
        bool blocked;
    } cases[] = {{"drop", true}, {"alert", false}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.mode);
        Proxy p(std::string("ruleAction ") + k.mode + "\n" + rule);
        ASSERT_TRUE(p.start(be_opts(BackendMode::Record))) << p.d.all();
        BackendServer &be = p.backend;
        TlsClient c;
        ASSERT_TRUE(p.connect(c)) << c.error;
        ASSERT_TRUE(c.send_all(clean));
        ASSERT_TRUE(be.wait_bytes(0, clean.size(), 5s)) << p.log();
        ASSERT_TRUE(c.send_all(attack));
        if (k.blocked) {
            std::string reply = c.recv_until_close(1 << 16, 5000);
            EXPECT_TRUE(c.closed());
            EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply;
            EXPECT_EQ(reply.find("<?php"), std::string::npos) << "the block page echoes nothing";
            ASSERT_TRUE(be.wait_closed(0, 5s));
            EXPECT_EQ(be.received(0), clean) << "nothing of the blocked chunk reaches the backend";
        } else {
            ASSERT_TRUE(be.wait_bytes(0, clean.size() + attack.size(), 5s)) << p.log();
            EXPECT_EQ(be.received(0), clean + attack);
            EXPECT_FALSE(c.closed());
        }
        EXPECT_TRUE(
            qtest::wait_until([&] { return p.d.out().find("1900") != std::string::npos; }, 5s))
            << p.d.out();
        c.close();
        EXPECT_TRUE(p.settled());
    }
}

TEST(Relay, UnixSocketBackendCarriesEverything) {
    Proxy p;
    std::string sock = p.home.path("backend.sock");
    BackendServer be;
    qtest::BackendOptions bo = be_opts(BackendMode::Echo);
    bo.unix_path = sock;
    ASSERT_TRUE(be.start(bo));
    chmod(sock.c_str(), 0777); // the worker may run as another user
    ASSERT_TRUE(p.start(sock)) << p.d.all();
    TlsClient c;
    ASSERT_TRUE(p.connect(c)) << c.error;
    std::string data = random_bytes(4u << 20, 61);
    std::string err;
    EXPECT_EQ(pump(c, data, data.size(), 62, &err, 60000), qtest::sha256_hex(data))
        << err << p.log();
    c.close_notify();
    ASSERT_TRUE(be.wait_closed(0, 10s));
    EXPECT_EQ(be.conn(0).sha256, qtest::sha256_hex(data));
    c.close();
    EXPECT_TRUE(p.settled());
}
