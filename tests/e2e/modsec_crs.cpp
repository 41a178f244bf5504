// The OWASP Core Rule Set (Debian's modsecurity-crs) in the rules directory of a real
// daemon: it starts, lists the rules it took, and in drop mode blocks classic attacks in
// query arguments while plain requests reach the backend.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/site.h"

using namespace std::chrono_literals;

namespace {

// Both paths are fixed by the Debian package; where either is missing the test skips instead of
// failing, so a host without the package stays green.
const char kCrs[] = "/usr/share/modsecurity-crs/rules";
const char kSetup[] = "/etc/modsecurity/crs/crs-setup.conf";
// The 7 bytes of the body are the word ask() reads up to, so a request that got through ends its
// read as soon as this body arrives.
const char kResponse[] = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nbackend";

TEST(ModsecCrs, DaemonWithCoreRuleSetBlocksAttacksAndPassesPlainRequests) {
    if (access(kCrs, R_OK) != 0) GTEST_SKIP() << "modsecurity-crs is not installed";
    if (qtest::read_file(kSetup).empty()) GTEST_SKIP() << "crs-setup.conf is not installed";
    qtest::Site s("ruleAction drop\n");
    s.log_level = -1;
    // The rules go in before start(), since the daemon reads its rules directory as it starts; the
    // count guards against running the attacks below on a nearly empty set.
    ASSERT_GT(qtest::add_core_rule_set(s.home, kCrs), 20);
    ASSERT_TRUE(s.start({.mode = qtest::BackendMode::Fixed, .response = kResponse}))
        << s.daemon.err();
    qtest::Daemon &daemon = s.daemon;
    ASSERT_TRUE(daemon.wait_for("For More Rules Please visit", 20s)) << daemon.err();
    ASSERT_TRUE(qtest::wait_until(
        [&] {
            // A new client for each try, so a failed handshake leaves no state for the next one.
            qtest::TlsClient probe;
            return s.connect(probe, qtest::fresh_client(1000));
        },
        15s))
        << daemon.all();

    // One listing line per accepted rule, CRITICAL ones among them.
    const std::string out = daemon.out();
    const size_t listed = qtest::count_of(out, "        severity:'");
    EXPECT_GT(listed, 100u) << out.substr(0, 2000);
    // The closing quote and padding belong to the needle, so only the severity column counts, not
    // a message that mentions the word.
    EXPECT_GT(qtest::count_of(out, "        severity:'CRITICAL'        "), 50u);
    EXPECT_NE(out.find("942100        severity:'CRITICAL'        SQL Injection Attack Detected via "
                       "libinjection"),
              std::string::npos);
    EXPECT_NE(out.find("response-side rules (phases 3 to 5) are read and not run"),
              std::string::npos);

    // Each request gets its own connection, as a block may end it. The failure strings match
    // neither the block page nor the backend body, so a broken connection fails both kinds of
    // case.
    auto ask = [&](const std::string &head) {
        qtest::TlsClient c;
        if (!s.connect(c, {.session_cache = false})) return std::string("no tls");
        if (!c.send_all(head)) return std::string("no send");
        return c.recv_until("backend", 5000);
    };
    struct {
        const char *what;
        std::string head;
        bool blocked;
    } cases[] = {
        {"plain", "GET / HTTP/1.1\r\nHost: t\r\nUser-Agent: Mozilla/5.0 (X11; Linux)\r\n\r\n",
         false},
        {"plain args",
         "GET /list?page=2&sort=name HTTP/1.1\r\nHost: t\r\nUser-Agent: Mozilla/5.0\r\n\r\n",
         false},
        {"sql injection", "GET /item?id=1%27%20OR%20%271%27%3D%271 HTTP/1.1\r\nHost: t\r\n\r\n",
         true},
        {"xss", "GET /s?q=%3Cscript%3Ealert(1)%3C%2Fscript%3E HTTP/1.1\r\nHost: t\r\n\r\n", true},
        {"scanner", "GET /?a=1 HTTP/1.1\r\nHost: t\r\nUser-Agent: sqlmap/1.5.2#stable\r\n\r\n",
         true},
        {"attack in a header other than Cookie and User-Agent",
         "GET / HTTP/1.1\r\nHost: t\r\nUser-Agent: Mozilla/5.0\r\nReferer: "
         "http://x/\"><script>alert(1)</script>\r\n\r\n",
         true},
        {"attack in an argument name",
         "GET /item?1%27%20or%20%271%27%3D%271=x HTTP/1.1\r\nHost: t\r\nUser-Agent: "
         "Mozilla/5.0\r\n\r\n",
         true},
        {"prose with apostrophes",
         "GET /c?text=I+don%27t+think+it%27s+fair HTTP/1.1\r\nHost: t\r\nUser-Agent: "
         "Mozilla/5.0\r\n\r\n",
         false},
    };
    for (auto &c : cases) {
        const std::string reply = ask(c.head);
        if (c.blocked) {
            // The block page also has status 200, so the status line alone proves nothing. The
            // header right after it decides: Cache-Control here, Content-Length in the backend's
            // reply.
            EXPECT_EQ(reply.find("HTTP/1.1 200 OK\r\nCache-Control: no-cache"), 0u)
                << c.what << reply;
            EXPECT_EQ(reply.find("backend"), std::string::npos) << c.what;
        } else {
            // The blank line in the needle ties the word to the start of the body.
            EXPECT_NE(reply.find("\r\n\r\nbackend"), std::string::npos) << c.what << reply;
        }
    }
    EXPECT_TRUE(daemon.wait_for("[*DROP*]", 5s));
    // A score-based block names the deciding rule and the rules that added to the score.
    EXPECT_TRUE(daemon.wait_for("[949110]", 5s))
        << daemon.out().substr(daemon.out().size() > 3000 ? daemon.out().size() - 3000 : 0);
    // The needle stops before the number, so the test does not depend on the exact score.
    EXPECT_TRUE(daemon.wait_for("Inbound Anomaly Score Exceeded (Total Score: ", 5s));
    daemon.stop();
}

} // namespace
