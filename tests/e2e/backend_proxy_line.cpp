// proxy-proxy through the daemon: the client's PROXY line arriving in pieces, lines that
// are malformed or too long, and the line's source becoming the logged client address.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/backend_server.h"
#include "support/certs.h"
#include "support/daemon.h"
#include "support/tls_client.h"

namespace {

using namespace std::chrono_literals;

struct LineProxy {
    qtest::FirewallHome home;
    qtest::BackendServer be;
    qtest::Daemon d;
    int port = qtest::free_port();

    bool start() {
        qtest::BackendOptions bo;
        bo.mode = qtest::BackendMode::Record;
        if (!be.start(bo)) return false;
        std::string pem = home.path("server.pem");
        if (!qtest::write_self_signed_pem(pem)) return false;
        if (!qtest::write_file(home.path("pp.cfg"), "proxy-proxy = on\n")) return false;
        std::vector<std::string> a{"--frontend=[127.0.0.1]:" + std::to_string(port),
                                   "--backend=" + be.address(), "--log-level=2",
                                   "--log-filename=" + home.path("quorvex.log"),
                                   "--config=" + home.path("pp.cfg")};
        std::string u = qtest::unprivileged_user();
        if (!u.empty()) a.push_back("--user=" + u);
        a.push_back(pem);
        d.log_path = home.path("quorvex.log");
        return d.start(home, a) && d.wait_for("{core} Process 0 online", 20s);
    }
};

TEST(ProxyLineDaemon, LineInPiecesIsForwardedVerbatimAndNamesTheClient) {
    LineProxy p;
    ASSERT_TRUE(p.start()) << p.d.all();
    const std::string line = "PROXY TCP4 192.0.2.7 198.51.100.9 40000 443\r\n";
    const std::vector<std::string> pieces = {"PROXY TCP4 19", "2.0.2.7 198.51.100.9 4",
                                             "0000 443\r", "\n"};
    qtest::TlsClient c;
    ASSERT_TRUE(c.connect_tcp("127.0.0.1", p.port)) << c.error;
    for (const std::string &piece : pieces) {
        ASSERT_TRUE(c.send_raw(piece));
        // Give the worker a chance to see each piece as a readable event of its own.
        std::this_thread::sleep_for(150ms);
    }
    ASSERT_TRUE(c.handshake()) << c.error << "\n" << p.d.log();
    ASSERT_TRUE(c.send_all("PAYLOAD"));
    ASSERT_TRUE(qtest::wait_until(
        [&] { return p.be.received(0).find("PAYLOAD") != std::string::npos; }, 5s))
        << p.d.log();
    EXPECT_EQ(p.be.received(0), line + "PAYLOAD");
    // Connection lines after the PROXY line carry the address it named.
    EXPECT_TRUE(p.d.wait_for("192.0.2.7:40000 ", 5s)) << p.d.log();
    c.close();
}

TEST(ProxyLineDaemon, LongestLineIsAcceptedBadLinesCloseTheConnection) {
    LineProxy p;
    ASSERT_TRUE(p.start()) << p.d.all();
    std::string head = "PROXY UNKNOWN ";
    std::string l127 = head + std::string(127 - head.size() - 2, 'x') + "\r\n";
    struct Case {
        std::string sent;
        bool accepted;
        const char *log;
    } cases[] = {
        {l127, true, ""},
        {head + std::string(128 - head.size() - 2, 'x') + "\r\n", false,
         "{client} Unexpectedly long PROXY line"},
        {std::string(300, 'A'), false, "{client} Unexpectedly long PROXY line"},
        {"PROXY TCP4 999.0.2.7 198.51.100.9 40000 443\r\n", false, "{client} Malformed PROXY line"},
        {"PROXY TCP4 192.0.2.7 198.51.100.9 40000 443\n", false, "{client} Malformed PROXY line"},
        {"GET / HTTP/1.1\r\n", false, "{client} Malformed PROXY line"},
        {"PROXY TCP4 192.0.2.7", false, "{client} Unexpected error reading PROXY line"}, // then EOF
    };
    int conn = 0;
    for (const Case &k : cases) {
        qtest::TlsClient c;
        ASSERT_TRUE(c.connect_tcp("127.0.0.1", p.port)) << c.error;
        ASSERT_TRUE(c.send_raw(k.sent));
        if (k.accepted) {
            ASSERT_TRUE(c.handshake()) << c.error;
            ASSERT_TRUE(c.send_all("X"));
            ASSERT_TRUE(qtest::wait_until(
                [&] { return p.be.received(conn).size() >= k.sent.size() + 1; }, 5s));
            EXPECT_EQ(p.be.received(conn), k.sent + "X");
            conn++;
        } else {
            if (std::string(k.log).find("Unexpected error") != std::string::npos)
                c.shutdown_write();
            EXPECT_TRUE(c.wait_closed(5000)) << k.sent;
            EXPECT_TRUE(p.d.wait_for(k.log, 5s)) << k.sent << "\n" << p.d.log();
        }
        c.close();
    }
}

} // namespace
