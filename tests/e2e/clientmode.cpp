// Client mode: cleartext clients in front, TLS towards the backend, the backend session
// resumed by the next connection.
#include <sys/socket.h>

#include "conn_fixture.h"

using namespace conn_e2e;
using qtest::BackendMode;
using qtest::BackendServer;

namespace {

// One cleartext round trip through fd; empty on success.
std::string plain_round(int fd, const std::string &msg) {
    // MSG_NOSIGNAL turns a closed peer into a failed send instead of a SIGPIPE that would kill the
    // test run.
    if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != (ssize_t)msg.size()) return "send failed";
    std::string got;
    char buf[65536];
    // The reply may arrive in pieces of any size, so reads go on until as many bytes are back as
    // were sent; the round limit keeps the loop finite.
    for (int i = 0; i < 1000 && got.size() < msg.size(); i++) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return "timeout after " + std::to_string(got.size());
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return "closed after " + std::to_string(got.size());
        got.append(buf, (size_t)r);
    }
    return got == msg ? "" : "wrong reply";
}

} // namespace

// Runs three clients one after another for each TLS version, with a new backend and daemon each
// time, and checks on the backend's side which connections were resumed.
TEST(ClientMode, RelaysToATlsBackendAndResumesItsSession) {
    qtest::TempDir dir;
    std::string be_pem = dir / "backend.pem";
    ASSERT_TRUE(qtest::write_self_signed_pem(be_pem, "backend.test"));
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SCOPED_TRACE(version == TLS1_2_VERSION ? "TLSv1.2" : "TLSv1.3");
        BackendServer be;
        qtest::BackendOptions bo = be_opts(BackendMode::Echo);
        bo.tls = true;
        bo.cert_pem = be_pem;
        ASSERT_TRUE(be.start(bo));
        Proxy p;
        ASSERT_TRUE(p.start(be.address(), version == TLS1_2_VERSION ? "tls-protos = TLSv1.2\n" : "",
                            {"--client"}))
            << p.d.all();
        // The daemon's start-up probe was a client too: its backend connection comes first.
        ASSERT_TRUE(be.wait_closed(0, 5s));
        // Index of the first test connection: if the probe made the only one so far, this is 1 and
        // the clients get 1, 2 and 3.
        const size_t first = be.connections();
        for (int i = 0; i < 3; i++) {
            int fd = qtest::tcp_connect("127.0.0.1", p.port);
            ASSERT_GE(fd, 0);
            // Sent before the backend connection is up: buffered from the first byte.
            std::string big = random_bytes(1u << 20, 50 + i);
            EXPECT_EQ(plain_round(fd, "first bytes " + std::to_string(i)), "");
            EXPECT_EQ(plain_round(fd, big), "");
            close(fd);
            // Waiting for the close keeps the connections strictly in sequence, so the session of
            // one is there for the next and index first + i belongs to client i.
            ASSERT_TRUE(be.wait_closed(first + i, 10s));
        }
        EXPECT_FALSE(be.conn(first).tls_resumed);
        EXPECT_TRUE(be.conn(first + 1).tls_resumed) << p.log();
        EXPECT_TRUE(be.conn(first + 2).tls_resumed);
        EXPECT_TRUE(p.settled());
    }
}

// The client sends nothing and only reads. The 2 MiB response must arrive whole even though the
// backend closes its side first.
TEST(ClientMode, BackendClosingFirstStillDeliversItsResponse) {
    qtest::TempDir dir;
    std::string be_pem = dir / "backend.pem";
    ASSERT_TRUE(qtest::write_self_signed_pem(be_pem, "backend.test"));
    std::string resp = random_bytes(2u << 20, 77);
    BackendServer be;
    qtest::BackendOptions bo = be_opts(BackendMode::CloseFirst, resp);
    bo.tls = true;
    bo.cert_pem = be_pem;
    ASSERT_TRUE(be.start(bo));
    Proxy p;
    ASSERT_TRUE(p.start(be.address(), "", {"--client"})) << p.d.all();
    int fd = qtest::tcp_connect("127.0.0.1", p.port);
    ASSERT_GE(fd, 0);
    std::string got;
    char buf[65536];
    for (int i = 0; i < 10000; i++) {
        pollfd pf{fd, POLLIN, 0};
        // Silence for ten seconds, an error and end of stream all just end the loop; the size and
        // hash checks below decide whether the data was complete.
        if (poll(&pf, 1, 10000) != 1) break;
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        got.append(buf, (size_t)r);
    }
    close(fd);
    EXPECT_EQ(got.size(), resp.size());
    // Comparing hashes keeps megabytes of random bytes out of a failure message.
    EXPECT_EQ(qtest::sha256_hex(got), qtest::sha256_hex(resp));
    EXPECT_TRUE(p.settled());
}
