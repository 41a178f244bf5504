// CC/DDoS limiter: counting slices, triggers, bans and the map's size bound, on a clock
// the test moves by hand.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "waf/cc_ddos.h"
#include "waf/http_inspect.h"
#include "waf/rules.h"

namespace {

int64_t fake_now = 1'700'000'000;
int64_t fake_clock() {
    return fake_now;
}

class CcDdos : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(init_pools(), 1);
        fake_now = 1'700'000'000;
        cc_ddos_set_clock(fake_clock);
        ASSERT_EQ(init_cc_ddos(), 0);
    }
    void TearDown() override {
        close_cc_ddos();
        cc_ddos_set_clock(nullptr);
        gvar.action = NX_ACTION_ALERT;
    }
    // One request of ip hitting DDOS rule `id` (slice, threshold, block).
    static int hit(const char *ip, int32_t id, int64_t slice, int32_t thr, int64_t block) {
        return cc_ddos_count(ip, id, slice, thr, block);
    }
};

TEST_F(CcDdos, ThresholdZeroTriggersOnFirstRequest) {
    EXPECT_EQ(hit("198.51.100.7", 1100, 10, 0, 60), NX_ACTION_ALERT);
}

TEST_F(CcDdos, SixthRequestOfSliceTriggersOnceOnly) {
    gvar.action = NX_ACTION_DROP;
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(hit("198.51.100.7", 1100, 10, 5, 60), 0) << i;
    EXPECT_EQ(hit("198.51.100.7", 1100, 10, 5, 60), NX_ACTION_DROP);
    // Count is now far below zero: the rest of the slice does not trigger again.
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(hit("198.51.100.7", 1100, 10, 5, 60), 0);
}

TEST_F(CcDdos, SliceBoundaryIsStrict) {
    struct step {
        int64_t at; // seconds after the start
        int want;
    } steps[] = {
        {0, 0},
        {5, 0},
        {10, 0}, // now - since == slice: still the same slice
        {10, 2}, // fourth request of the slice, threshold 3
    };
    for (auto s : steps) {
        fake_now = 1'700'000'000 + s.at;
        EXPECT_EQ(hit("203.0.113.9", 7, 10, 3, 0), s.want) << s.at;
    }
}

TEST_F(CcDdos, LateRequestStartsNewSliceUncounted) {
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(hit("203.0.113.9", 7, 10, 3, 0), 0);
    fake_now += 11;
    EXPECT_EQ(hit("203.0.113.9", 7, 10, 3, 0), 0); // opens the new slice, not counted
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(hit("203.0.113.9", 7, 10, 3, 0), 0) << i;
    EXPECT_EQ(hit("203.0.113.9", 7, 10, 3, 0), NX_ACTION_ALERT);
}

TEST_F(CcDdos, DropModeBansForBlockTime) {
    gvar.action = NX_ACTION_DROP;
    EXPECT_EQ(if_block_connect("192.0.2.1"), 0);
    EXPECT_EQ(hit("192.0.2.1", 50, 10, 1, 600), 0);
    EXPECT_EQ(hit("192.0.2.1", 50, 10, 1, 600), NX_ACTION_DROP);
    struct {
        int64_t after;
        int want;
    } checks[] = {{0, 1}, {599, 1}, {600, 0}, {10'000, 0}};
    const int64_t trigger = fake_now;
    for (auto c : checks) {
        fake_now = trigger + c.after;
        EXPECT_EQ(if_block_connect("192.0.2.1"), c.want) << c.after;
    }
    EXPECT_EQ(if_block_connect("192.0.2.2"), 0); // another client
}

TEST_F(CcDdos, ExpiredBanIsRenewedByNextTrigger) {
    gvar.action = NX_ACTION_DROP;
    EXPECT_EQ(hit("192.0.2.1", 50, 10, 0, 5), NX_ACTION_DROP);
    fake_now += 20;
    EXPECT_EQ(if_block_connect("192.0.2.1"), 0);
    EXPECT_EQ(hit("192.0.2.1", 50, 10, 0, 5), 0); // new slice
    EXPECT_EQ(hit("192.0.2.1", 50, 10, 0, 5), NX_ACTION_DROP);
    EXPECT_EQ(if_block_connect("192.0.2.1"), NX_ACTION_DROP);
}

TEST_F(CcDdos, BlockTimeOfZeroOrLessBansNothing) {
    gvar.action = NX_ACTION_DROP;
    for (int64_t block : {0, -5}) {
        const char *ip = block == 0 ? "192.0.2.10" : "192.0.2.11";
        EXPECT_EQ(hit(ip, 50, 10, 0, block), NX_ACTION_DROP);
        EXPECT_EQ(if_block_connect(ip), 0) << block;
    }
}

TEST_F(CcDdos, AlertModeAnswersButNeverBans) {
    EXPECT_EQ(hit("192.0.2.1", 50, 10, 0, 600), NX_ACTION_ALERT);
    EXPECT_EQ(if_block_connect("192.0.2.1"), 0);
}

TEST_F(CcDdos, RulesAndClientsAreCountedSeparately) {
    // Each (client, rule) pair needs its own three requests over threshold 2; a shared
    // counter would have triggered once and then stayed silent.
    const struct {
        const char *ip;
        int32_t id;
    } keys[] = {{"192.0.2.1", 51},      {"192.0.2.1", 50},     {"192.0.2.2", 50}, {"192.0.2.2", 51},
                {"1.2.3.4", 11},        {"1.2.3.41", 1},       {"1.2.3.4", 5},    {"1.2.3.4", -5},
                {"1.2.3.4", INT32_MIN}, {"1.2.3.4", INT32_MAX}};
    for (auto k : keys) {
        EXPECT_EQ(hit(k.ip, k.id, 10, 2, 0), 0);
        EXPECT_EQ(hit(k.ip, k.id, 10, 2, 0), 0);
        EXPECT_EQ(hit(k.ip, k.id, 10, 2, 0), NX_ACTION_ALERT) << k.ip << " " << k.id;
    }
}

TEST_F(CcDdos, RequestRecordCarriesRuleAndNumbers) {
    gvar.action = NX_ACTION_DROP;
    http_msg msg{};
    msg.rule_id = 50;
    msg.ddos_burst_time_slice = 10;
    msg.ddos_counter_threshold = 1;
    msg.ddos_block_timeout = 30;
    EXPECT_EQ(process_cc_ddos(&msg, "2001:db8::7"), 0);
    msg.rule_id = 942100; // a later finding replaced the id: counted under it
    EXPECT_EQ(process_cc_ddos(&msg, "2001:db8::7"), 0);
    msg.rule_id = 50;
    EXPECT_EQ(process_cc_ddos(&msg, "2001:db8::7"), NX_ACTION_DROP);
    EXPECT_EQ(if_block_connect("2001:db8::7"), NX_ACTION_DROP);
    EXPECT_EQ(process_cc_ddos(nullptr, "2001:db8::7"), 0);
}

sockaddr_storage v4(const char *ip, int port) {
    sockaddr_storage ss{};
    auto *in = reinterpret_cast<sockaddr_in *>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, ip, &in->sin_addr);
    return ss;
}

sockaddr_storage v6(const char *ip, int port) {
    sockaddr_storage ss{};
    auto *in = reinterpret_cast<sockaddr_in6 *>(&ss);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &in->sin6_addr);
    return ss;
}

TEST_F(CcDdos, SocketAddressesKeyByTheirText) {
    struct {
        sockaddr_storage ss;
        const char *text; // null: not keyed
    } cases[] = {
        {v4("127.0.0.1", 443), "127.0.0.1"},
        {v6("::1", 443), "::1"},
        {v6("2001:db8:0:0:0:0:0:1", 1), "2001:db8::1"},
        {v6("::ffff:192.0.2.5", 443), "192.0.2.5"},
        {sockaddr_storage{}, nullptr},
    };
    for (auto &c : cases) {
        char text[CC_DDOS_ADDR_MAX];
        const bool ok = cc_ddos_addr_text(reinterpret_cast<sockaddr *>(&c.ss), text, sizeof text);
        EXPECT_EQ(ok, c.text != nullptr);
        if (c.text) {
            EXPECT_STREQ(text, c.text);
        }
    }
    // A ban made through the text is seen through the socket address, and back.
    gvar.action = NX_ACTION_DROP;
    http_msg msg{};
    msg.rule_id = 50;
    msg.ddos_block_timeout = 60;
    auto mapped = v6("::ffff:192.0.2.5", 9);
    EXPECT_EQ(process_cc_ddos(&msg, &mapped), NX_ACTION_DROP);
    auto plain = v4("192.0.2.5", 10);
    EXPECT_EQ(if_block_connect(&plain), NX_ACTION_DROP);
    EXPECT_EQ(if_block_connect("192.0.2.5"), NX_ACTION_DROP);
    // The same for IPv6: the socket address and its text form are one client, another
    // spelling of the address is not.
    auto six = v6("2001:db8:0:0:0:0:0:1", 9);
    EXPECT_EQ(process_cc_ddos(&msg, &six), NX_ACTION_DROP);
    EXPECT_EQ(if_block_connect("2001:db8::1"), NX_ACTION_DROP);
    EXPECT_EQ(if_block_connect("2001:db8:0:0:0:0:0:1"), 0);
    EXPECT_EQ(hit("2001:db8::2", 50, 10, 0, 60), NX_ACTION_DROP);
    auto two = v6("2001:db8::2", 9);
    EXPECT_EQ(if_block_connect(&two), NX_ACTION_DROP);
    sockaddr_storage none{};
    EXPECT_EQ(if_block_connect(&none), 0);
    EXPECT_EQ(process_cc_ddos(&msg, &none), 0);
}

TEST_F(CcDdos, Ipv4TextIsTheUsualDottedQuad) {
    const char *ips[] = {"0.0.0.0", "255.255.255.255", "10.0.9.100", "1.20.199.9", "100.10.1.0"};
    for (const char *ip : ips) {
        auto ss = v4(ip, 1);
        char text[CC_DDOS_ADDR_MAX];
        ASSERT_TRUE(cc_ddos_addr_text(reinterpret_cast<sockaddr *>(&ss), text, sizeof text));
        EXPECT_STREQ(text, ip);
        const std::string mapped = std::string("::ffff:") + ip;
        auto ss6 = v6(mapped.c_str(), 1);
        ASSERT_TRUE(cc_ddos_addr_text(reinterpret_cast<sockaddr *>(&ss6), text, sizeof text));
        EXPECT_STREQ(text, ip);
    }
}

TEST_F(CcDdos, HostileAddressTextIsHarmless) {
    const std::string long_text(5000, '9');
    const char *texts[] = {"", long_text.c_str(), "ip=1.2.3.4:50", "%s%n%d"};
    for (const char *t : texts) {
        EXPECT_EQ(hit(t, 50, 10, 5, 5), 0);
        EXPECT_EQ(if_block_connect(t), 0);
    }
    EXPECT_EQ(hit(nullptr, 50, 10, 0, 5), 0);
    EXPECT_EQ(if_block_connect(static_cast<const char *>(nullptr)), 0);
}

// Texts up to the cut are keyed whole, wherever they differ: every long one below has its
// own counter and ban; past the cut, a text counts as its first CC_DDOS_ADDR_MAX - 1 bytes.
TEST_F(CcDdos, LongAddressTextsAreKeyedWhole) {
    gvar.action = NX_ACTION_DROP;
    const std::string base(CC_DDOS_ADDR_MAX - 2, 'a');
    const std::string texts[] = {base.substr(0, 38), base.substr(0, 39),
                                 base.substr(0, 40), base + "b",
                                 base + "c",         "2001:db8:1111:2222:3333:4444:5555:6666"};
    for (const std::string &t : texts) {
        EXPECT_EQ(hit(t.c_str(), 70, 10, 1, 60), 0) << t;
        EXPECT_EQ(if_block_connect(t.c_str()), 0) << t;
    }
    for (const std::string &t : texts) {
        EXPECT_EQ(hit(t.c_str(), 70, 10, 1, 60), NX_ACTION_DROP) << t;
        EXPECT_EQ(if_block_connect(t.c_str()), NX_ACTION_DROP) << t;
    }
    EXPECT_EQ(cc_ddos_entries(), 2u * (sizeof texts / sizeof texts[0]));
    EXPECT_EQ(if_block_connect((base + "d").c_str()), 0);
    EXPECT_EQ(if_block_connect((base + "bzz").c_str()), NX_ACTION_DROP); // cut to base + "b"
}

// The table against a plain model of the rules above (a map per counter and per ban), over
// a long random run of counts and accept checks: clients of every kind of address text,
// several rules, slices, thresholds and ban lengths, both modes, and a moving clock.
TEST_F(CcDdos, RandomRunMatchesAPlainModel) {
    struct value {
        int32_t count = 0;
        int64_t since = 0;
        int64_t block = 0;
    };
    std::map<std::pair<std::string, int32_t>, value> counters;
    std::map<std::string, value> bans;
    const std::string cut(CC_DDOS_ADDR_MAX - 1, '7');
    // IPv4 clients are kept by their address, every other text as it is: texts that only
    // look like a dotted quad (leading zeros, too few or too many parts, a part over 255,
    // blanks) are other clients than the quad they resemble.
    const std::string ips[] = {"192.0.2.1",
                               "192.0.2.10",
                               "10.0.0.1",
                               "0.0.0.0",
                               "255.255.255.255",
                               "192.0.2.01",
                               "192.0.02.1",
                               "192.0.2",
                               "192.0.2.1.",
                               "192.0.2.1.1",
                               "192.0.2.256",
                               " 192.0.2.1",
                               "192.0.2.1 ",
                               "192.0.2.0001",
                               "::1",
                               "2001:db8::1",
                               "2001:db8:1111:2222:3333:4444:5555:6666",
                               "::ffff:192.0.2.1",
                               "2001:DB8::1",
                               "2001:db8:0:0:0:0:0:1",
                               "2001:0db8::1",
                               "::0:1",
                               "2001:db8::1%lo",
                               cut,
                               cut + "x",
                               cut.substr(0, 40) + "y"};
    // More rules than one bucket of the IPv4 table holds entries: a client's entries spill
    // over into the next buckets.
    const int32_t rules[] = {1, 50, -5, INT32_MAX};
    const int64_t slices[] = {0, 1, 3}, blocks[] = {-1, 0, 2, 5};
    const int32_t thresholds[] = {0, 1, 2, 5};
    std::mt19937 rng(12345);
    auto pick = [&](auto &arr) { return arr[rng() % (sizeof arr / sizeof arr[0])]; };
    int triggers[2] = {0, 0}, banned_seen = 0; // by mode: alert, drop
    for (int op = 0; op < 60000; ++op) {
        if (rng() % 16 == 0) fake_now += rng() % 3;
        if (rng() % 500 == 0)
            gvar.action = gvar.action == NX_ACTION_DROP ? NX_ACTION_ALERT : NX_ACTION_DROP;
        const std::string ip = pick(ips);
        const std::string key = ip.substr(0, CC_DDOS_ADDR_MAX - 1);
        const int mode = static_cast<int>(gvar.action);
        if (rng() % 3 == 0) {
            int want = 0;
            auto b = bans.find(key);
            if (b != bans.end() && fake_now - b->second.since < b->second.block) want = mode;
            ASSERT_EQ(if_block_connect(ip.c_str()), want) << op;
            banned_seen += want != 0;
            continue;
        }
        const int32_t rule = pick(rules), thr = pick(thresholds);
        const int64_t slice = pick(slices), block = pick(blocks);
        value &v = counters[{key, rule}];
        int want = 0;
        if (v.since == 0) v.since = fake_now;
        v.count += 1;
        if (fake_now - v.since > slice) {
            v.since = fake_now;
            v.count = 0;
        } else if (v.count > thr) {
            v.since = fake_now;
            v.count = CC_DDOS_TRIGGERED;
            value &t = mode == NX_ACTION_DROP ? bans[key] : v;
            t.since = fake_now;
            t.block = block;
            want = mode;
            triggers[mode == NX_ACTION_DROP]++;
        }
        ASSERT_EQ(hit(ip.c_str(), rule, slice, thr, block), want) << op;
    }
    EXPECT_EQ(cc_ddos_entries(), counters.size() + bans.size());
    // The run went through every path: triggers in both modes, bans met at accept.
    EXPECT_GT(triggers[0], 100);
    EXPECT_GT(triggers[1], 100);
    EXPECT_GT(banned_seen, 100);
}

TEST_F(CcDdos, ClosedMapLetsEverythingThrough) {
    close_cc_ddos();
    EXPECT_EQ(hit("192.0.2.1", 50, 10, 0, 5), 0);
    EXPECT_EQ(if_block_connect("192.0.2.1"), 0);
    EXPECT_EQ(cc_ddos_entries(), 0u);
}

TEST_F(CcDdos, FloodOfAddressesStaysBoundedAndResetClearsBans) {
    gvar.action = NX_ACTION_DROP;
    EXPECT_EQ(hit("192.0.2.1", 50, 10, 0, 600), NX_ACTION_DROP);
    ASSERT_EQ(if_block_connect("192.0.2.1"), NX_ACTION_DROP);
    EXPECT_EQ(hit("2001:db8::7", 50, 10, 0, 600), NX_ACTION_DROP);
    ASSERT_EQ(if_block_connect("2001:db8::7"), NX_ACTION_DROP);
    ASSERT_EQ(cc_ddos_entries(), 4u); // a counter and a ban each

    // Distinct clients, each one request under a high threshold.
    char ip[32];
    uint32_t most = 0;
    bool reset_seen = false;
    for (uint32_t i = 0; i < CC_DDOS_MAX_ENTRIES + 10; ++i) {
        snprintf(ip, sizeof ip, "10.%u.%u.%u", (i >> 16) & 255, (i >> 8) & 255, i & 255);
        const uint32_t before = cc_ddos_entries();
        const int rc = hit(ip, 60, 10, 1000, 600);
        ASSERT_EQ(rc, 0);
        const uint32_t now = cc_ddos_entries();
        if (now < before) {
            EXPECT_EQ(now, 0u); // the request that overflowed the map is not counted
            reset_seen = true;
        }
        most = std::max(most, now);
    }
    EXPECT_TRUE(reset_seen);
    EXPECT_LE(most, CC_DDOS_MAX_ENTRIES);
    EXPECT_LT(cc_ddos_entries(), 100u);
    EXPECT_EQ(if_block_connect("192.0.2.1"), 0); // the bans went with the reset
    EXPECT_EQ(if_block_connect("2001:db8::7"), 0);
}

// Four workers flooding the table with distinct clients at once pass the bound together:
// the tables are emptied once, with the bans made before, and the counting goes on in
// the emptied tables (nothing waits for ever, nothing goes past the bound).
TEST_F(CcDdos, WorkersFloodingTogetherEmptyTheTablesOnce) {
    gvar.action = NX_ACTION_DROP;
    ASSERT_EQ(hit("192.0.2.1", 50, 10, 0, 600), NX_ACTION_DROP);
    ASSERT_EQ(hit("2001:db8::7", 50, 10, 0, 600), NX_ACTION_DROP);
    constexpr int kWorkers = 4;
    constexpr uint32_t kEach = 300'000;
    pid_t kids[kWorkers];
    for (int w = 0; w < kWorkers; ++w) {
        kids[w] = fork();
        ASSERT_GE(kids[w], 0);
        if (kids[w] == 0) {
            char ip[32];
            int bad = 0;
            for (uint32_t i = 0; i < kEach; ++i) {
                snprintf(ip, sizeof ip, "%d.%u.%u.%u", 10 + w, (i >> 16) & 255, (i >> 8) & 255,
                         i & 255);
                if (hit(ip, 60, 10, 1000, 600) != 0) bad++;
                if (cc_ddos_entries() > CC_DDOS_MAX_ENTRIES + kWorkers) bad++;
            }
            _exit(bad > 0);
        }
    }
    for (pid_t k : kids) {
        int st = 0;
        ASSERT_EQ(waitpid(k, &st, 0), k);
        ASSERT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 0);
    }
    EXPECT_EQ(if_block_connect("192.0.2.1"), 0);
    EXPECT_EQ(if_block_connect("2001:db8::7"), 0);
    // Once emptied, at 1,000,001 entries, the last 200,000 or so clients are in again.
    const uint32_t after = cc_ddos_entries();
    EXPECT_GT(after, 150'000u);
    EXPECT_LE(after, kWorkers * kEach + 4 - CC_DDOS_MAX_ENTRIES - 1);
}

// Workers share one table: four processes racing on one address and rule count as one
// client. 4 x 2000 requests pass the threshold of 5000 once, and the count then sits
// ten thousand below it, so exactly one of them sees the trigger; its ban is seen by all.
// Both kinds of address: IPv4 clients and every other text are kept apart.
TEST_F(CcDdos, WorkersRacingOnOneAddressShareCountsAndBans) {
    gvar.action = NX_ACTION_DROP;
    constexpr int kWorkers = 4, kEach = 2000;
    const char *clients[] = {"203.0.113.9", "2001:db8::9"};
    uint32_t entries = 0;
    for (const char *ip : clients) {
        pid_t kids[kWorkers];
        for (int w = 0; w < kWorkers; ++w) {
            kids[w] = fork();
            ASSERT_GE(kids[w], 0);
            if (kids[w] == 0) {
                int triggers = 0;
                for (int i = 0; i < kEach; ++i)
                    if (hit(ip, 1100, 1000, 5000, 60) == NX_ACTION_DROP) triggers++;
                _exit(triggers);
            }
        }
        int triggers = 0;
        for (pid_t k : kids) {
            int st = 0;
            ASSERT_EQ(waitpid(k, &st, 0), k);
            ASSERT_TRUE(WIFEXITED(st));
            triggers += WEXITSTATUS(st);
        }
        EXPECT_EQ(triggers, 1) << ip;
        EXPECT_EQ(if_block_connect(ip), NX_ACTION_DROP) << ip; // banned for every worker
        entries += 2;
        EXPECT_EQ(cc_ddos_entries(), entries) << ip; // one counter, one ban
        // The count went on from the trigger's -10000: 8000 - 5001 further requests later.
        for (int i = 0; i < 10000 + 5000 - (kWorkers * kEach - 5001); ++i)
            ASSERT_EQ(hit(ip, 1100, 1000, 5000, 60), 0) << ip << " " << i;
        EXPECT_EQ(hit(ip, 1100, 1000, 5000, 60), NX_ACTION_DROP) << ip;
    }
}

} // namespace
