// The OWASP Core Rule Set (Debian's modsecurity-crs) in the rules directory of a real
// daemon: it starts, lists the rules it took, and in drop mode blocks classic attacks in
// query arguments while plain requests reach the backend.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/backend_server.h"
#include "support/daemon.h"
#include "support/tls_client.h"

using namespace std::chrono_literals;

namespace {

const char kCrs[] = "/usr/share/modsecurity-crs/rules/";
const char kResponse[] = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nbackend";

size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        ++n;
    return n;
}

TEST(ModsecCrs, DaemonWithCoreRuleSetBlocksAttacksAndPassesPlainRequests) {
    DIR *d = opendir(kCrs);
    if (!d) GTEST_SKIP() << "modsecurity-crs is not installed";
    qtest::FirewallHome home("ruleAction drop\n");
    size_t confs = 0;
    while (dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.find(".conf") == std::string::npos && n.find(".data") == std::string::npos) continue;
        home.add_rule_file(n, qtest::read_file(kCrs + n));
        confs += n.find(".conf") != std::string::npos;
    }
    closedir(d);
    ASSERT_GT(confs, 20u);
    // The rule set's settings, as an operator installs them beside the rules.
    const std::string setup = qtest::read_file("/etc/modsecurity/crs/crs-setup.conf");
    if (setup.empty()) GTEST_SKIP() << "crs-setup.conf is not installed";
    home.add_rule_file("crs-setup.conf", setup);

    qtest::BackendServer backend;
    ASSERT_TRUE(backend.start({.mode = qtest::BackendMode::Fixed, .response = kResponse}));
    const std::string pem = home.path("server.pem");
    ASSERT_TRUE(qtest::write_self_signed_pem(pem));
    const int port = qtest::free_port();
    std::vector<std::string> args{"--frontend=[127.0.0.1]:" + std::to_string(port),
                                  "--backend=" + backend.address()};
    const std::string user = qtest::unprivileged_user();
    if (!user.empty()) args.push_back("--user=" + user);
    args.push_back(pem);
    qtest::Daemon daemon;
    ASSERT_TRUE(daemon.start(home, args));
    ASSERT_TRUE(daemon.wait_for("For More Rules Please visit", 20s)) << daemon.err();
    ASSERT_TRUE(qtest::wait_until(
        [&] {
            qtest::TlsClient probe;
            return probe.connect("127.0.0.1", port, {.session_cache = false, .timeout_ms = 1000});
        },
        15s))
        << daemon.all();

    // One listing line per accepted rule, CRITICAL ones among them.
    const std::string out = daemon.out();
    const size_t listed = count(out, "        severity:'");
    EXPECT_GT(listed, 100u) << out.substr(0, 2000);
    EXPECT_GT(count(out, "        severity:'CRITICAL'        "), 50u);
    EXPECT_NE(out.find("942100        severity:'CRITICAL'        SQL Injection Attack Detected via "
                       "libinjection"),
              std::string::npos);
    EXPECT_NE(out.find("response-side rules (phases 3 to 5) are read and not run"),
              std::string::npos);

    auto ask = [&](const std::string &head) {
        qtest::TlsClient c;
        if (!c.connect("127.0.0.1", port, {.session_cache = false})) return std::string("no tls");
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
            EXPECT_EQ(reply.find("HTTP/1.1 200 OK\r\nCache-Control: no-cache"), 0u)
                << c.what << reply;
            EXPECT_EQ(reply.find("backend"), std::string::npos) << c.what;
        } else {
            EXPECT_NE(reply.find("\r\n\r\nbackend"), std::string::npos) << c.what << reply;
        }
    }
    EXPECT_TRUE(daemon.wait_for("[*DROP*]", 5s));
    // A score-based block names the deciding rule and the rules that added to the score.
    EXPECT_TRUE(daemon.wait_for("[949110]", 5s))
        << daemon.out().substr(daemon.out().size() > 3000 ? daemon.out().size() - 3000 : 0);
    EXPECT_TRUE(daemon.wait_for("Inbound Anomaly Score Exceeded (Total Score: ", 5s));
    daemon.stop();
}

} // namespace
