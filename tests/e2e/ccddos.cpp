// The CC/DDoS limiter as a user meets it: a DDOS rule in a ".conf" file of the rules
// directory, a real daemon, TLS clients on loopback. In drop mode the client that goes
// over the threshold gets the block page and is then refused at accept for the block
// time; in alert mode only the triggering connection is answered and closed.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/site.h"

using namespace std::chrono_literals;

namespace {

// Threshold 2 within a minute: the third request to /login triggers.
const char kRule[] =
    "SecRule DDOS \"@rx ^/login\" \\\n"
    "    \"id:50,msg:'login flood',ddos_burst_time_slice=60,ddos_counter_threshold=2,"
    "ddos_block_timeout=%d\"\n";

struct Site : qtest::Site {
    Site(const std::string &ml_cfg, int block_seconds) : qtest::Site(ml_cfg) {
        char rule[512];
        snprintf(rule, sizeof rule, kRule, block_seconds);
        home.add_rule_file("ddos.conf", rule);
    }

    // One request on a fresh connection: the reply up to the backend's body or the close.
    // Empty when the daemon refused the connection before the handshake.
    std::string request(const std::string &path, bool *handshake_ok = nullptr,
                        const std::string &preface = "") {
        qtest::TlsClient c;
        qtest::TlsClientOptions o = qtest::fresh_client();
        o.preface = preface;
        const bool ok = connect(c, o);
        if (handshake_ok) *handshake_ok = ok;
        if (!ok) return "";
        if (!c.send_all("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n")) return "";
        return c.recv_until("backend", 5000);
    }

    // True when a TLS handshake completes within a short bound.
    bool accepts() {
        qtest::TlsClient c;
        return connect(c, qtest::fresh_client(2000));
    }
};

bool from_backend(const std::string &reply) {
    return reply.find("\r\n\r\nbackend") != std::string::npos;
}

TEST(CcDdos, DropModeBlocksThenRefusesAtAcceptForTheBlockTime) {
    Site s("ruleAction drop\n", 3);
    ASSERT_TRUE(s.start()) << s.daemon.all();
    EXPECT_TRUE(s.daemon.wait_for("50        severity:'WARNING'        login flood", 5s))
        << s.daemon.all();

    // Other paths are not counted.
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(from_backend(s.request("/home"))) << i;
    EXPECT_TRUE(from_backend(s.request("/login")));
    EXPECT_TRUE(from_backend(s.request("/login?u=a")));
    const std::string third = s.request("/login");
    EXPECT_TRUE(qtest::is_block_page(third)) << third;
    // One attack entry, with the limiter's verdict.
    EXPECT_TRUE(s.daemon.wait_for(" [*DROP*] ", 5s)) << s.daemon.out();

    // Banned: the kernel accepts, the daemon closes before any TLS.
    bool handshake = true;
    EXPECT_EQ(s.request("/home", &handshake), "");
    EXPECT_FALSE(handshake);

    // The ban runs out after its block time: accepted again (bounded wait).
    EXPECT_TRUE(qtest::wait_until([&] { return s.accepts(); }, 15s));
    EXPECT_TRUE(from_backend(s.request("/home")));
    s.daemon.stop();
}

TEST(CcDdos, AlertModeAnswersTheTriggeringConnectionOnly) {
    Site s("", 600);
    ASSERT_TRUE(s.start()) << s.daemon.all();
    EXPECT_TRUE(from_backend(s.request("/login")));
    EXPECT_TRUE(from_backend(s.request("/login")));
    const std::string third = s.request("/login");
    EXPECT_TRUE(qtest::is_block_page(third)) << third;
    EXPECT_TRUE(s.daemon.wait_for(" [*ALERT*] ", 5s)) << s.daemon.out();
    // No ban in alert mode: new connections are served, and the count starts far below
    // the threshold after the trigger.
    EXPECT_TRUE(s.accepts());
    EXPECT_TRUE(from_backend(s.request("/login")));
    EXPECT_TRUE(from_backend(s.request("/home")));
    s.daemon.stop();
}

TEST(CcDdos, KeepAliveConnectionIsBlockedOnItsTriggeringRequest) {
    Site s("ruleAction drop\n", 600);
    ASSERT_TRUE(s.start()) << s.daemon.all();
    qtest::TlsClient c;
    ASSERT_TRUE(s.connect(c, {.session_cache = false})) << c.error;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(c.send_all("GET /login HTTP/1.1\r\nHost: t\r\n\r\n"));
        EXPECT_TRUE(from_backend(c.recv_until("backend", 5000))) << i;
    }
    ASSERT_TRUE(c.send_all("GET /login HTTP/1.1\r\nHost: t\r\n\r\n"));
    const std::string reply = c.recv_until_close(1 << 16, 5000);
    EXPECT_TRUE(qtest::is_block_page(reply)) << reply;
    EXPECT_TRUE(c.closed());
    EXPECT_FALSE(s.accepts());
    s.daemon.stop();
}

TEST(CcDdos, ClientsBehindProxyLinesAreCountedByTheirOwnAddress) {
    Site s("", 600);
    s.extra_args = {"--proxy-proxy"};
    ASSERT_TRUE(s.start()) << s.daemon.all();
    const std::string a = "PROXY TCP4 203.0.113.5 127.0.0.1 40000 443\r\n";
    const std::string b = "PROXY TCP4 198.51.100.9 127.0.0.1 40001 443\r\n";
    // All connections come from 127.0.0.1; each PROXY source has its own count.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(from_backend(s.request("/login", nullptr, a))) << i;
        EXPECT_TRUE(from_backend(s.request("/login", nullptr, b))) << i;
    }
    EXPECT_TRUE(qtest::is_block_page(s.request("/login", nullptr, a)));
    EXPECT_TRUE(s.daemon.wait_for("203.0.113.5", 5s)) << s.daemon.out();
    EXPECT_TRUE(qtest::is_block_page(s.request("/login", nullptr, b)));
    s.daemon.stop();
}

TEST(CcDdos, ClientsBehindProxyLinesAreBannedByTheirOwnAddress) {
    Site s("ruleAction drop\n", 600);
    s.extra_args = {"--proxy-proxy"};
    ASSERT_TRUE(s.start()) << s.daemon.all();
    const std::string a = "PROXY TCP4 203.0.113.5 127.0.0.1 40000 443\r\n";
    const std::string b = "PROXY TCP4 198.51.100.9 127.0.0.1 40001 443\r\n";
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(from_backend(s.request("/login", nullptr, a))) << i;
    EXPECT_TRUE(qtest::is_block_page(s.request("/login", nullptr, a)));
    // The banned source is refused once its PROXY line names it, before any TLS...
    bool handshake = true;
    EXPECT_EQ(s.request("/home", &handshake, a), "");
    EXPECT_FALSE(handshake);
    // ...while another client behind the same balancer is still served.
    EXPECT_TRUE(from_backend(s.request("/home", nullptr, b)));
    s.daemon.stop();
}

// Four workers count and ban together: a client's keep-alive connections, taken on one after
// another by whichever worker wakes first, meet one threshold between them, and once the
// client is banned every worker refuses its new connections at accept.
TEST(CcDdos, FourWorkersShareTheCountsAndTheBan) {
    Site s("ruleAction drop\n", 600);
    s.extra_args = {"--workers=4"};
    ASSERT_TRUE(s.start()) << s.daemon.all();
    ASSERT_TRUE(qtest::wait_until([&] { return qtest::child_pids(s.daemon.pid).size() >= 4; }, 5s))
        << s.daemon.all();
    constexpr int kConns = 3;
    qtest::TlsClient c[kConns];
    for (auto &one : c)
        ASSERT_TRUE(s.connect(one, {.session_cache = false})) << one.error;
    // Two requests pass whichever connections carry them; the third is blocked.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(c[i].send_all("GET /login HTTP/1.1\r\nHost: t\r\n\r\n"));
        EXPECT_TRUE(from_backend(c[i].recv_until("backend", 5000))) << i;
    }
    ASSERT_TRUE(c[2].send_all("GET /login HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_TRUE(qtest::is_block_page(c[2].recv_until_close(1 << 16, 5000)));
    // New connections are refused before any TLS, on every worker.
    for (int i = 0; i < 8; ++i) {
        bool handshake = true;
        EXPECT_EQ(s.request("/home", &handshake), "") << i;
        EXPECT_FALSE(handshake) << i;
    }
    s.daemon.stop();
}

} // namespace
