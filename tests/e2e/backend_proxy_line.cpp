// proxy-proxy through the daemon: the client's PROXY line arriving in pieces, lines that
// are malformed or too long, and the line's source becoming the logged client address.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/site.h"

namespace {

using namespace std::chrono_literals;

// Clients announce themselves with a PROXY line; the backend records what arrives.
struct LineProxy : qtest::Site {
    LineProxy() {
        log_file = true;
        config = "proxy-proxy = on\n";
    }

    bool start() { return qtest::Site::start({.mode = qtest::BackendMode::Record}); }
};

TEST(ProxyLineDaemon, LineInPiecesIsForwardedVerbatimAndNamesTheClient) {
    LineProxy p;
    ASSERT_TRUE(p.start()) << p.daemon.all();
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
    ASSERT_TRUE(c.handshake()) << c.error << "\n" << p.daemon.log();
    ASSERT_TRUE(c.send_all("PAYLOAD"));
    ASSERT_TRUE(qtest::wait_until(
        [&] { return p.backend.received(0).find("PAYLOAD") != std::string::npos; }, 5s))
        << p.daemon.log();
    EXPECT_EQ(p.backend.received(0), line + "PAYLOAD");
    // Connection lines after the PROXY line carry the address it named.
    EXPECT_TRUE(p.daemon.wait_for("192.0.2.7:40000 ", 5s)) << p.daemon.log();
    c.close();
}

TEST(ProxyLineDaemon, LongestLineIsAcceptedBadLinesCloseTheConnection) {
    LineProxy p;
    ASSERT_TRUE(p.start()) << p.daemon.all();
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
                [&] { return p.backend.received(conn).size() >= k.sent.size() + 1; }, 5s));
            EXPECT_EQ(p.backend.received(conn), k.sent + "X");
            conn++;
        } else {
            if (std::string(k.log).find("Unexpected error") != std::string::npos)
                c.shutdown_write();
            EXPECT_TRUE(c.wait_closed(5000)) << k.sent;
            EXPECT_TRUE(p.daemon.wait_for(k.log, 5s)) << k.sent << "\n" << p.daemon.log();
        }
        c.close();
    }
}

} // namespace
