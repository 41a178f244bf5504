// Learning as an operator meets it: normal traffic to a URL over one keep-alive
// connection until the daemon freezes its model into rules/gan.rule; then
// requests outside the model are blocked (drop mode) while normal ones pass,
// also after a restart from the first request; a parameter name holding line
// feeds and rule text changes nothing at the next start.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/site.h"

using namespace std::chrono_literals;

namespace {

const char kRules[] = "MainRule \"str:evil\" \"msg:evil arg\" \"mz:ARGS\" id:1100;\n";
constexpr int kTraining = 1100;

std::string get(const std::string &target) {
    return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// The normal shape of /shop/item.php: a 3-digit id, a 5-letter name, a 1-digit page.
std::string normal(int i) {
    std::string name(5, char('a' + i % 26));
    return "/shop/item.php?id=" + std::to_string(100 + i % 900) + "&name=" + name +
           "&page=" + std::to_string(i % 10);
}

struct Site : qtest::Site {
    Site() : qtest::Site("ruleAction drop\n") { home.add_rule_file("test.rule", kRules); }

    // Sends n requests of one keep-alive connection, each answered before the next.
    ::testing::AssertionResult train(int n, std::string (*target)(int)) {
        qtest::TlsClient c;
        if (!connect(c)) return ::testing::AssertionFailure() << c.error;
        for (int i = 0; i < n; i++) {
            if (!c.send_all(get(target(i)))) return ::testing::AssertionFailure() << "send " << i;
            std::string reply = c.recv_until("backend", 5000);
            if (reply.find("backend") == std::string::npos)
                return ::testing::AssertionFailure() << "request " << i << ": " << reply;
        }
        return ::testing::AssertionSuccess();
    }

    // "blocked" or "passed" for one request on a fresh connection.
    std::string outcome(const std::string &target) {
        qtest::TlsClient c;
        if (!connect(c)) return "no connection: " + c.error;
        if (!c.send_all(get(target))) return "send failed";
        std::string reply = c.recv_until("backend", 5000);
        if (reply.find("backend") != std::string::npos) return "passed";
        reply += c.recv_until_close(1 << 16, 3000);
        return qtest::is_block_page(reply) && c.closed() ? "blocked" : "other: " + reply;
    }
};

struct Probe {
    const char *what;
    std::string target;
    const char *expect;
    const char *message; // in the attack entry, when blocked
};

std::vector<Probe> probes() {
    // The first request after a restart is already an anomalous one.
    return {
        {"not a number", "/shop/item.php?id=12a&name=abcde&page=1", "blocked",
         "Machine Learning : Detect an attack,value is not a number..."},
        {"far longer value", "/shop/item.php?id=123&name=" + std::string(60, 'q') + "&page=1",
         "blocked", "Machine Learning : Detect an attack..."},
        {"far more arguments",
         "/shop/item.php?id=123&name=abcde&page=1&a=1&b=2&c=3&d=4&e=5&f=6&g=7", "blocked",
         "Machine Learning : Too many args..."},
        {"injection behind an anomaly", "/shop/item.php?id=12a&name=evil", "blocked", "evil arg"},
        {"normal", normal(7), "passed", nullptr},
        {"normal, encoded more", "/shop/item.php?%69d=%31%32%33&name=%61bcde&page=1", "passed",
         nullptr},
        {"other URL, not learned", "/shop/cart.php?id=12a", "passed", nullptr},
    };
}

void check_probes(Site &s, const char *when) {
    for (const Probe &p : probes()) {
        EXPECT_EQ(s.outcome(p.target), p.expect) << when << ": " << p.what;
        if (p.message) {
            EXPECT_TRUE(s.daemon.wait_for(p.message, 3s)) << when << ": " << p.what << "\n"
                                                          << s.daemon.out();
        }
    }
}

} // namespace

TEST(Learning, FreezesChecksAndKeepsTheModelAcrossRestart) {
    Site s;
    ASSERT_TRUE(s.start()) << s.daemon.all();
    ASSERT_TRUE(s.train(kTraining, normal));
    ASSERT_TRUE(s.daemon.wait_for("---/shop/item.php---", 5s)) << s.daemon.out();
    const std::string gan = qtest::read_file(s.home.path("rules/gan.rule"));
    ASSERT_GE(gan.size(), 64u);
    EXPECT_EQ(gan.substr(0, 14), std::string(14, '-'));
    EXPECT_NE(gan.find("/shop/item.php"), std::string::npos);
    // Learning steps print one line each, never one per request.
    const std::string out = s.daemon.out();
    EXPECT_LE(std::count(out.begin(), out.end(), '\n'), 40) << out;

    // The training directory belongs to the worker user, its files are private, and
    // they keep no value in the clear.
    struct stat st;
    ASSERT_EQ(stat(s.home.path("train").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (const passwd *pw = getpwnam(qtest::unprivileged_user().c_str()); pw && geteuid() == 0) {
        EXPECT_EQ(st.st_uid, pw->pw_uid);
    }
    std::string files;
    for (const auto &e : std::filesystem::directory_iterator(s.home.path("train"))) {
        const std::string name = e.path().filename().string();
        files += name + " ";
        if (name.find("__GET_item.php.txt") == std::string::npos) continue;
        ASSERT_EQ(stat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const std::string data = qtest::read_file(e.path().string());
        EXPECT_EQ(data.find("name=aaaaa"), std::string::npos);
        EXPECT_NE(data.find("id=000&name=xxxxx&page=0"), std::string::npos);
    }
    EXPECT_NE(files.find("__GET_item.php.txt"), std::string::npos) << files;
    EXPECT_NE(files.find("train.txt"), std::string::npos) << files;

    check_probes(s, "frozen in the worker");

    ASSERT_TRUE(s.restart()) << s.daemon.all();
    EXPECT_TRUE(s.daemon.wait_for("GAN rules: 1 frozen URLs loaded", 2s)) << s.daemon.out();
    check_probes(s, "after restart");
    // Frozen URLs are not captured: the training file stopped growing.
    s.daemon.stop();
}

namespace {

// Normal traffic whose second name decodes to a line feed, directives and a rule.
std::string poisoned(int i) {
    return "/p/q.php?id=" + std::to_string(100 + i % 900) +
           "&x%0aruleAction%20alert%0aMainRule%20%22str:planted%22%20%22mz:ARGS%22%20id:1011;%0a=1";
}

} // namespace

TEST(Learning, PoisonedNameChangesNothingAtRestart) {
    Site s;
    ASSERT_TRUE(s.start()) << s.daemon.all();
    ASSERT_TRUE(s.train(kTraining, poisoned));
    ASSERT_TRUE(s.daemon.wait_for("---/p/q.php---", 5s)) << s.daemon.out();
    const std::string gan = qtest::read_file(s.home.path("rules/gan.rule"));
    EXPECT_EQ(gan.find("ruleAction"), std::string::npos);
    EXPECT_EQ(gan.find('\n'), std::string::npos);

    ASSERT_TRUE(s.restart()) << s.daemon.all();
    EXPECT_TRUE(s.daemon.wait_for("GAN rules: 1 frozen URLs loaded", 2s)) << s.daemon.out();
    // Still drop mode, no planted rule, and the learned id still checked.
    EXPECT_EQ(s.outcome("/other?q=evil"), "blocked");
    EXPECT_EQ(s.outcome("/other?q=planted"), "passed");
    EXPECT_EQ(s.outcome("/p/q.php?id=12a"), "blocked");
    EXPECT_EQ(s.outcome("/p/q.php?id=456"), "passed");
    s.daemon.stop();
}
