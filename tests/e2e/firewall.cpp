// Request inspection as a user meets it: a naxsi-style rule file in the
// firewall home, the real daemon, TLS clients and a recording backend on
// loopback. A blocked request gets the block page and a closed connection and
// nothing of its chunk reaches the backend; alert mode logs once and forwards;
// attacks pipelined behind other requests in one TLS record are caught.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/site.h"

using namespace std::chrono_literals;

namespace {

const std::string kClean = "GET /shop/item.php?id=1 HTTP/1.1\r\nHost: t\r\n\r\n";
const std::string kAttack = "GET /shop/item.php?id=1&q=evil HTTP/1.1\r\nHost: t\r\n\r\n";

struct Site : qtest::Site {
    explicit Site(const std::string &ml_cfg, const std::string &host_ = "127.0.0.1")
        : qtest::Site(ml_cfg) {
        host = host_;
        home.add_rule_file("test.rule", qtest::kTestRules);
    }
};

} // namespace

TEST(Firewall, DropModeBlocksAndBackendGetsNothingOfTheChunk) {
    Site s("ruleAction drop\n");
    ASSERT_TRUE(s.start()) << s.daemon.all();
    qtest::TlsClient c;
    ASSERT_TRUE(s.connect(c)) << c.error;

    ASSERT_TRUE(c.send_all(kClean));
    EXPECT_NE(c.recv_until("backend", 5000).find("backend"), std::string::npos);
    ASSERT_TRUE(s.backend.wait_bytes(0, kClean.size(), 5s));

    ASSERT_TRUE(c.send_all(kAttack));
    const std::string reply = c.recv_until_close(1 << 16, 5000);
    EXPECT_TRUE(qtest::is_block_page(reply)) << reply;
    EXPECT_TRUE(c.closed());
    // The backend connection ends with exactly the clean request.
    ASSERT_TRUE(s.backend.wait_closed(0, 5s));
    EXPECT_EQ(s.backend.received(0), kClean);

    EXPECT_TRUE(s.daemon.wait_for(
        "[*DROP*]  [1100] [GET /shop/item.php] STR:\"evil\" Matched, evil arg \n", 5s))
        << s.daemon.out();
    s.daemon.stop();
}

TEST(Firewall, AlertModeLogsOnceAndForwards) {
    Site s("");
    ASSERT_TRUE(s.start()) << s.daemon.all();
    qtest::TlsClient c;
    ASSERT_TRUE(s.connect(c)) << c.error;
    // The attacking request in two TLS records: each chunk alerts, one entry.
    const std::string a = kAttack.substr(0, 30), b = kAttack.substr(30);
    ASSERT_TRUE(c.send_all(a));
    std::this_thread::sleep_for(50ms); // separate reads; the outcome does not depend on it
    ASSERT_TRUE(c.send_all(b));
    EXPECT_NE(c.recv_until("backend", 5000).find("backend"), std::string::npos);
    ASSERT_TRUE(s.backend.wait_bytes(0, kAttack.size(), 5s));
    EXPECT_EQ(s.backend.received(0), kAttack);

    // A clean request on the same connection passes without a new entry.
    ASSERT_TRUE(c.send_all(kClean));
    ASSERT_TRUE(s.backend.wait_bytes(0, kAttack.size() + kClean.size(), 5s));
    EXPECT_TRUE(s.daemon.wait_for(" [*ALERT*]  [1100] [GET /shop/item.php]", 5s)) << s.daemon.out();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(qtest::count_of(s.daemon.out(), "[*ALERT*]"), 1u) << s.daemon.out();
    s.daemon.stop();
}

TEST(Firewall, PipelinedAttacksInOneRecordAreCaught) {
    struct Case {
        const char *name;
        std::string record;
    } cases[] = {
        {"attack behind a clean request", kClean + kAttack},
        {"attack behind a PUT body",
         "PUT /u HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nabcd" + kAttack},
        {"attack behind a chunked POST",
         "POST /f HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\na=1\r\n0\r\n\r\n" +
             kAttack},
        {"attack behind blank lines", kClean + "\r\n" + kAttack},
        {"agent attack behind a clean request",
         kClean + "GET / HTTP/1.1\r\nUser-Agent: BadBot\r\n\r\n"},
    };
    Site s("ruleAction drop\n");
    ASSERT_TRUE(s.start()) << s.daemon.all();
    size_t i = 0;
    for (const auto &c : cases) {
        qtest::TlsClient cl;
        ASSERT_TRUE(s.connect(cl)) << cl.error;
        ASSERT_TRUE(cl.send_all(c.record)) << c.name; // one write: one TLS record
        const std::string reply = cl.recv_until_close(1 << 16, 5000);
        EXPECT_TRUE(qtest::is_block_page(reply)) << c.name << ": " << reply;
        EXPECT_TRUE(cl.closed()) << c.name;
        // The backend connection (if it was opened at all) saw nothing of the record.
        if (s.backend.wait_connections(i + 1, 2s)) {
            EXPECT_TRUE(s.backend.wait_closed(i, 5s)) << c.name;
            EXPECT_EQ(s.backend.received(i), "") << c.name;
            i++;
        }
    }
    s.daemon.stop();
}

TEST(Firewall, Ipv6ClientAppearsInTheLogWithItsAddress) {
    Site s("", "::1");
    if (!s.start()) GTEST_SKIP() << "no IPv6 loopback: " << s.daemon.all();
    qtest::TlsClient c;
    if (!s.connect(c)) GTEST_SKIP() << "no IPv6 loopback: " << c.error;
    ASSERT_TRUE(c.send_all(kAttack));
    EXPECT_NE(c.recv_until("backend", 5000).find("backend"), std::string::npos);
    const std::string entry = "  [::1]:" + std::to_string(c.local_port()) + " [*ALERT*]  [1100]";
    EXPECT_TRUE(s.daemon.wait_for(entry, 5s)) << s.daemon.out();
    s.daemon.stop();
}
