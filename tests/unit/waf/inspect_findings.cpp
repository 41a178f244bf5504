// What the checks record in the inspection record: paths, matched values,
// messages, DDOS numbers, protocol errors.
#include <cstring>
#include <string>
#include <vector>

#include "waf/http_items.h"

#include "inspect_fixture.h"

using namespace inspect_test;

namespace {
std::string s(const char *p) {
    return p ? std::string(p) : std::string("(null)");
}
// A request whose head holds one NUL byte between before and after.
std::string with_nul(const std::string &before, const std::string &after) {
    return before + std::string(1, '\0') + after;
}
} // namespace

TEST_F(Inspect, FindingsOfAnAttack) {
    struct Case {
        std::string request;
        int rule_id;
        const char *dir, *file, *match, *log;
    } cases[] = {
        {get("/shop/item.php?id=1&q=evil"), ID_ARG, "/shop", "item.php", "evil", "evil arg"},
        {get("/index.php?q=%65vil%20or%201=1"), ID_ARG, "", "index.php", "evil or 1=1", "evil arg"},
        {get("/a/b/?x=1&y=&z=evil"), ID_ARG, "/a/b", "", "evil", "evil arg"},
        {get("/", "User-Agent: Mozilla badbot\r\n"), ID_AGENT, "", "", "mozilla badbot",
         "bad agent"},
        // The path is split at its last "/" after it was checked.
        {get("/Forbidden/X"), ID_PATH, "/forbidden", "x", "/forbidden", "forbidden path"},
        {get("/black.php?q=1"), 101, "", "black.php", "(null)", "Black URL"},
        {get("/?q=%c0%af"), 200, "", "", "\xc0\xaf", "UTF8 ERROR,Perhaps  Attack."},
    };
    for (const auto &c : cases) {
        reset();
        EXPECT_EQ(feed(c.request), 1) << c.request;
        EXPECT_EQ(msg_.rule_id, c.rule_id) << c.request;
        EXPECT_EQ(s(msg_.uri_dir), c.dir) << c.request;
        EXPECT_EQ(s(msg_.uri_file), c.file) << c.request;
        EXPECT_EQ(s(msg_.match_str), c.match) << c.request;
        EXPECT_EQ(s(msg_.log_msg), c.log) << c.request;
        EXPECT_EQ(msg_.method, HTTP_GET);
    }
}

TEST_F(Inspect, DdosMatchMarksRequestWithoutAttack) {
    EXPECT_EQ(feed(get("/login")), 8);
    EXPECT_EQ(msg_.ddos_hit, 1);
    EXPECT_EQ(msg_.rule_id, ID_DDOS);
    EXPECT_EQ(msg_.ddos_burst_time_slice, 10);
    EXPECT_EQ(msg_.ddos_counter_threshold, 5);
    EXPECT_EQ(msg_.ddos_block_timeout, 60u);

    // A DDOS match of a pipelined request is not lost by the request behind it.
    reset();
    EXPECT_EQ(feed(get("/login") + get("/other")), 8);
    EXPECT_EQ(msg_.ddos_hit, 1);
    EXPECT_EQ(msg_.ddos_counter_threshold, 5);
}

TEST_F(Inspect, ProtocolErrors) {
    struct Case {
        std::string request;
        int64_t err_is_attack;
        int verdict;
        int rule_id;
        int proto_err;
        const char *log;
    } cases[] = {
        {with_nul("GET /a", "b HTTP/1.1\r\n\r\n"), 0, 8, 0, 1, "(null)"},
        // With the flag on a protocol error is reported like an attack (drop mode here).
        {with_nul("GET /a", "b HTTP/1.1\r\n\r\n"), 1, 1, HTTP_ID_PROTO_ERR, 1,
         "HTTP PROTOCOL ERROR ,Perhaps  Attack."},
        {"GET x HTTP/1.1\r\n\r\n", 1, 1, HTTP_ID_PROTO_ERR, 1,
         "HTTP PROTOCOL ERROR ,Perhaps  Attack."},
        {"GET x HTTP/1.1\r\n\r\n", 0, 8, 0, 1, "(null)"},
        {"GET /nothing-after\r\n\r\n", 0, 8, 0, 1, "(null)"},
        // The flag never hides an attack already found.
        {with_nul("GET /?q=evil HTTP/1.1\r\nX: ", "\r\n\r\n"), 1, 1, ID_ARG, 1, "evil arg"},
        // A black-listed path stays an attack.
        {with_nul("GET /black.php HTTP/1.1\r\nX: ", "\r\n\r\n"), 1, 1, 101, 1, "Black URL"},
        // A low id is replaced.
        {with_nul("GET /?q=lowrisk HTTP/1.1\r\nX: ", "\r\n\r\n"), 1, 1, HTTP_ID_PROTO_ERR, 1,
         "HTTP PROTOCOL ERROR ,Perhaps  Attack."},
    };
    for (const auto &c : cases) {
        reset();
        gvar.err_is_attack = c.err_is_attack;
        EXPECT_EQ(feed(c.request), c.verdict) << c.request;
        EXPECT_EQ(msg_.rule_id, c.rule_id) << c.request;
        EXPECT_EQ(msg_.proto_err, c.proto_err) << c.request;
        EXPECT_EQ(s(msg_.log_msg), c.log) << c.request;
    }
}

TEST_F(Inspect, AlertModeLogsFindingsOfTheAttackNotOfLaterPipelinedRequests) {
    gvar.action = NX_ACTION_ALERT;
    // The attack's findings (pointing into the buffer) survive the clean
    // request behind it in the same chunk, for the caller's log entry.
    EXPECT_EQ(feed(get("/x/a.php?q=evil") + get("/clean?c=1")), 2);
    EXPECT_EQ(msg_.rule_id, ID_ARG);
    EXPECT_EQ(s(msg_.uri_dir), "/x");
    EXPECT_EQ(s(msg_.uri_file), "a.php");
    EXPECT_EQ(s(msg_.match_str), "evil");
    msg_.logged = 1; // what log_http_to_file does
    // The next chunk starts clean.
    EXPECT_EQ(feed(get("/next")), 8);
    EXPECT_EQ(msg_.rule_id, 0);
    EXPECT_EQ(msg_.logged, 0u);
}

TEST_F(Inspect, ChunkIsNotModified) {
    const std::string req = get("/A/B.php?q=%65vil", "Cookie: X=Y\r\n");
    std::string copy = req;
    process_http(copy.data(), copy.size(), &msg_);
    EXPECT_EQ(copy, req);
}

TEST_F(Inspect, ArgumentsBeyondTheLimitRefuseTheRequest) {
    const std::string ct = "Content-Type: multipart/form-data; boundary=XyZ\r\n";
    auto part = [](const std::string &name, const std::string &v) {
        return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + v +
               "\r\n";
    };
    struct Case {
        const char *name;
        int64_t limit;
        std::string request;
        int verdict;
        int rule_id;
    } cases[] = {
        {"at the limit", 3, get("/a?x=1&y=2&z=3"), 8, 0},
        {"one more", 3, get("/a?x=1&y=2&z=3&w=4"), 1, HTTP_ID_ARGS_LIMIT},
        {"names without values count", 3, get("/a?x&y&z&w"), 1, HTTP_ID_ARGS_LIMIT},
        {"empty pieces do not", 3, get("/a?x=1&&&&y=2&&z=3"), 8, 0},
        {"what lies beyond is not inspected", 3, get("/a?x=1&y=2&z=3&w=evil"), 1,
         HTTP_ID_ARGS_LIMIT},
        {"an earlier attack keeps its id", 3, get("/a?x=evil&y=2&z=3&w=4"), 1, ID_ARG},
        {"form body", 3, post("/a", "x=1&y=2&z=3&w=4"), 1, HTTP_ID_ARGS_LIMIT},
        {"multipart parts", 2,
         post("/a", part("a", "1") + part("b", "2") + part("c", "3") + "--XyZ--\r\n", ct), 1,
         HTTP_ID_ARGS_LIMIT},
        {"multipart within", 3, post("/a", part("a", "1") + part("b", "2") + "--XyZ--\r\n", ct), 8,
         0},
        {"0 turns the limit off", 0, get("/a?a=1&b=2&c=3&d=4&e=5&f=6"), 8, 0},
    };
    const int64_t saved = gvar.request_args_limit;
    for (const auto &c : cases) {
        gvar.request_args_limit = c.limit;
        reset();
        EXPECT_EQ(feed(c.request), c.verdict) << c.name;
        EXPECT_EQ(msg_.rule_id, c.rule_id) << c.name;
        if (c.rule_id == HTTP_ID_ARGS_LIMIT) {
            EXPECT_EQ(s(msg_.log_msg), "Too many arguments") << c.name;
        }
    }
    // The count starts again with every request of a connection.
    gvar.request_args_limit = 3;
    reset();
    EXPECT_EQ(feed(get("/a?x=1&y=2&z=3") + get("/b?x=1&y=2&z=3")), 8);
    EXPECT_EQ(msg_.rule_id, 0);
    gvar.request_args_limit = saved;
}

namespace {
std::vector<std::string> observed;
std::string text(const char *p, size_t n) {
    return p ? std::string(p, n) : std::string("-");
}
void observe(http_msg *, const http_item *it) {
    if (it && it->kind == HTTP_ITEM_ARG)
        observed.push_back(text(it->name, it->name_len) + "=" + text(it->value, it->value_len) +
                           "|" + text(it->plus_value, it->plus_value_len));
}
} // namespace

// With no rule on argument names or values, arguments are split and counted but not decoded:
// every other check and the argument limit answer as before, and an observer still gets the
// decoded values.
TEST_F(Inspect, WithoutArgumentRulesArgumentsAreStillCounted) {
    nx_array *const values = main_cf->arg_rules, *const names = main_cf->name_rules;
    main_cf->arg_rules = main_cf->name_rules = nullptr;
    const int64_t saved = gvar.request_args_limit;
    gvar.request_args_limit = 3;
    struct Case {
        const char *name;
        std::string request;
        int verdict;
        int rule_id;
    } cases[] = {
        {"no argument rule left", get("/a?x=evil&y=%65vil"), 8, 0},
        {"query over the limit", get("/a?x=1&y=2&z=3&w=4"), 1, HTTP_ID_ARGS_LIMIT},
        {"form over the limit", post("/a", "x=1&&y=2+%41&z=3&w"), 1, HTTP_ID_ARGS_LIMIT},
        {"form at the limit", post("/a", "x=1&&y=2+%41&z=%"), 8, 0},
        {"header rule", get("/a?x=1&y=2", "User-Agent: badbot\r\n"), 1, ID_AGENT},
        {"cookie rule", post("/a", "x=1", "Cookie: s=cookiebad\r\n"), 1, ID_COOKIE},
        {"limiter path", get("/login?x=1&y=2&z=3"), 8, ID_DDOS},
    };
    for (const auto &c : cases) {
        reset();
        EXPECT_EQ(feed(c.request), c.verdict) << c.name;
        EXPECT_EQ(msg_.rule_id, c.rule_id) << c.name;
    }
    observed.clear();
    http_observer = observe;
    reset();
    EXPECT_EQ(feed(post("/a?q=%2B1+2", "x=a+%2B%41&y=%00")), 8);
    http_observer = nullptr;
    const std::vector<std::string> want = {"q=+1+2|+1 2", "x=a++A|a +A", "y=0|-"};
    EXPECT_EQ(observed, want);
    gvar.request_args_limit = saved;
    main_cf->arg_rules = values;
    main_cf->name_rules = names;
}
