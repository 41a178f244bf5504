// Rule evaluation: one value against the list of its inspection point.
#include <string>

#include "detect/detect.h"

#include "rules_fixture.h"

namespace {

using rtest::value;
using RulesEval = rtest::RuleSet;

struct match_case {
    const char *rule; // the pattern part of a MainRule with zone ARGS, id 100
    const char *value;
    int expect; // chk_basic_rule result
};

TEST_F(RulesEval, EveryMatchKind) {
    const match_case cases[] = {
        {"\"str:SELECT\"", "xx SeLeCt yy", 1},
        {"\"str:select\"", "selec", 0},
        {"\"negative\" \"str:admin\"", "guest", 1}, // negative matches when absent
        {"\"negative\" \"str:admin\"", "the ADMIN page", 0},
        {"\"rx:UNION\"", "1 union select", 1}, // caseless
        {"\"rx:^select\"", "x\nselect", 1},    // multi-line
        {"\"rx:^select\"", "x select", 0},
        {"\"negative\" \"rx:^[0-9]+$\"", "12a", 1},
        {"\"negative\" \"rx:^[0-9]+$\"", "123", 0},
        {"\"rx:(\"", "(", 0}, // bad expression never matches
        {"\"rx:a\\x00b\"", "a", 0},
        {"\"d:libinj_sql\"", "1' OR '1'='1", 1},
        {"\"d:libinj_sql\"", "hello world", 0},
        {"\"d:libinj_xss\"", "<script>alert(1)</script>", 1},
        {"\"d:libinj_xss\"", "plain text", 0},
        {"\"s:$SQL:8\"", "anything", 0}, // no pattern token at all
    };
    for (const auto &c : cases) {
        ASSERT_EQ(init_pools(), 1);
        load(std::string("MainRule ") + c.rule + " \"mz:ARGS\" id:100;\n");
        const nx_rule *r = rtest::find_rule(100);
        ASSERT_NE(r, nullptr) << c.rule;
        value v(c.value);
        EXPECT_EQ(chk_basic_rule(&v.str, r), c.expect) << c.rule << " on " << c.value;
    }
}

TEST_F(RulesEval, SubstringSearchStaysInsideTheValue) {
    load("MainRule \"str:abc\" \"mz:ARGS\" id:100;\n");
    std::string buf = "xxabcxx";
    nx_str v{3, reinterpret_cast<u_char *>(buf.data())}; // "xxa": the rest is not the value
    EXPECT_EQ(chk_basic_rule(&v, rtest::find_rule(100)), 0);
}

TEST_F(RulesEval, PhraseListIgnoresNegativeFlag) {
    nx_basic_rule br{};
    br.match_type = MATCH_LIST;
    br.negative = 1;
    br.list = ngx_array_create(cf_pool, 2, sizeof(nx_str));
    ASSERT_NE(br.list, nullptr);
    for (const char *p : {"sqlmap", "nikto"}) {
        auto *slot = static_cast<nx_str *>(ngx_array_push(br.list));
        ASSERT_NE(slot, nullptr);
        *slot = *nx_pool_str(p, strlen(p), true);
    }
    nx_rule r{};
    r.id = 20001;
    r.br = &br;
    value hit("Mozilla NIKTO/2.1"), miss("Mozilla/5.0"), bare("nikto");
    EXPECT_EQ(chk_basic_rule(&hit.str, &r), 1);
    EXPECT_EQ(chk_basic_rule(&miss.str, &r), 0);
    br.list = nullptr;
    EXPECT_EQ(chk_basic_rule(&bare.str, &r), 0);
    r.br = nullptr;
    EXPECT_EQ(chk_basic_rule(&bare.str, &r), -1);
}

TEST_F(RulesEval, FirstMatchInLoadOrderWins) {
    load("MainRule \"str:union\" \"msg:first\" \"mz:ARGS\" id:1101;\n"
         "MainRule \"str:select\" \"msg:second\" \"mz:ARGS\" id:1102;\n");
    load("MainRule \"rx:union.*select\" \"msg:third\" \"mz:ARGS\" id:1103;\n", "b.rule");
    int rc = 0;
    http_msg m = check("1 union select 2", ZONE_ARG_VALUE, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(m.rule_id, 1101);
    EXPECT_STREQ(m.log_msg, "first");
    m = check("select 2", ZONE_ARG_VALUE, &rc);
    EXPECT_EQ(m.rule_id, 1102);
    EXPECT_STREQ(m.log_msg, "second");
    m = check("harmless", ZONE_ARG_VALUE, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(m.rule_id, 0);
    EXPECT_EQ(m.log_msg, nullptr);
}

TEST_F(RulesEval, InspectionPointsUseTheirOwnLists) {
    load("MainRule \"str:evil\" \"mz:ARGS\" id:201;\n"
         "MainRule \"str:evil\" \"mz:$ARGS_VAR:x\" id:202;\n"
         "MainRule \"str:evil\" \"mz:HEADERS\" id:203;\n"
         "MainRule \"str:evil\" \"mz:BODY\" id:204;\n");
    const struct {
        int zone;
        int32_t id;
    } cases[] = {
        {ZONE_PATH, 201},
        {ZONE_ARG_VALUE, 201},
        {ZONE_USER_AGENT, 203},
        {ZONE_COOKIE, 0},
        {ZONE_FILE_NAME, 0},
        {ZONE_DDOS, 0},
        {3, 0},
        {-1, 0},
        {100, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(check("an evil value", c.zone).rule_id, c.id) << c.zone;
}

TEST_F(RulesEval, MatchRecordsValueAndDdosNumbers) {
    nx_basic_rule br{};
    br.match_type = MATCH_STR;
    br.str = nx_pool_str("/login", 6, true);
    br.zones = NX_MZ_DDOS;
    nx_rule r{};
    r.id = 50;
    r.log_msg = nx_pool_str("login flood", 11, false);
    r.ddos_burst_time_slice = 10;
    r.ddos_counter_threshold = 20;
    r.ddos_block_timeout = 600;
    r.br = &br;
    ASSERT_EQ(nx_rule_list_push(&main_cf->ddos_rules, &r), 0);
    ASSERT_EQ(nx_rule_list_push(&main_cf->cookie_rules, &r), 0);

    value v("/login");
    http_msg m{};
    EXPECT_EQ(chk_all_rules(&v.str, ZONE_DDOS, &m), 1);
    EXPECT_EQ(m.rule_id, 50);
    EXPECT_STREQ(m.log_msg, "login flood");
    EXPECT_EQ(m.match_str, reinterpret_cast<const char *>(v.str.data));
    EXPECT_EQ(m.ddos_burst_time_slice, 10);
    EXPECT_EQ(m.ddos_counter_threshold, 20);
    EXPECT_EQ(m.ddos_block_timeout, 600u);

    http_msg c{}; // the same rule at another point copies no DDoS numbers
    EXPECT_EQ(chk_all_rules(&v.str, ZONE_COOKIE, &c), 1);
    EXPECT_EQ(c.ddos_burst_time_slice, 0);
    EXPECT_EQ(c.ddos_counter_threshold, 0);
}

TEST_F(RulesEval, Utf8GateRunsOnlyWhereRulesExist) {
    load("MainRule \"str:zzz\" \"mz:ARGS\" id:301;\n"
         "MainRule \"negative\" \"str:zzz\" \"mz:ARGS\" id:302;\n"); // would match anything
    int rc = 0;
    value bad("a\xc0\xaf"
              "b");
    http_msg m{};
    rc = chk_all_rules(&bad.str, ZONE_ARG_VALUE, &m);
    EXPECT_EQ(rc, 200);
    EXPECT_EQ(m.rule_id, 200);
    EXPECT_STREQ(m.log_msg, "UTF8 ERROR,Perhaps  Attack.");
    EXPECT_EQ(m.match_str, reinterpret_cast<const char *>(bad.str.data));

    http_msg none{}; // no rules at this point: not checked at all
    EXPECT_EQ(chk_all_rules(&bad.str, ZONE_COOKIE, &none), 0);
    EXPECT_EQ(none.rule_id, 0);

    // Id 200 does not stop later checks of the request.
    value ok("fine");
    EXPECT_EQ(chk_all_rules(&ok.str, ZONE_ARG_VALUE, &m), 1);
    EXPECT_EQ(m.rule_id, 302);
}

TEST_F(RulesEval, FindingsAboveTwoHundredStopLaterChecks) {
    load("MainRule \"str:aaa\" \"msg:low\" \"mz:ARGS\" id:150;\n"
         "MainRule \"str:bbb\" \"msg:high\" \"mz:ARGS\" id:300;\n");
    value a("aaa"), b("bbb"), bad("\xff");
    http_msg m{};
    EXPECT_EQ(chk_all_rules(&a.str, ZONE_ARG_VALUE, &m), 1);
    EXPECT_EQ(chk_all_rules(&b.str, ZONE_ARG_VALUE, &m), 1);
    EXPECT_EQ(m.rule_id, 300); // 150 then 300: the later replaces

    http_msg n{};
    EXPECT_EQ(chk_all_rules(&b.str, ZONE_ARG_VALUE, &n), 1);
    EXPECT_EQ(chk_all_rules(&a.str, ZONE_ARG_VALUE, &n), 0);
    EXPECT_EQ(chk_all_rules(&bad.str, ZONE_ARG_VALUE, &n), 0); // not even the UTF-8 gate
    EXPECT_EQ(n.rule_id, 300);
    EXPECT_STREQ(n.log_msg, "high");

    http_msg learned{};
    learned.rule_id = 888;
    EXPECT_EQ(chk_all_rules(&a.str, ZONE_ARG_VALUE, &learned), 0);
    EXPECT_EQ(learned.rule_id, 888);
}

TEST_F(RulesEval, LowIdIsRecordedAndIdIsCutToThirtyTwoBits) {
    load("MainRule \"str:aaa\" \"mz:ARGS\" id:50;\n"
         "MainRule \"str:bbb\" \"mz:ARGS\" id:4294967297;\n"); // saturates, like atoi
    EXPECT_EQ(check("aaa", ZONE_ARG_VALUE).rule_id, 50);
    EXPECT_EQ(check("bbb", ZONE_ARG_VALUE).rule_id, INT32_MAX);
}

TEST_F(RulesEval, NoRuleSetFindsNothing) {
    nx_main_conf *saved = main_cf;
    main_cf = nullptr;
    EXPECT_EQ(check("anything", ZONE_ARG_VALUE).rule_id, 0);
    main_cf = saved;
}

// The '+'-as-blank reading of a clean form value skips the detectors only when it is the
// very reading they judged inside that value, and its literal search then follows from the
// value's; any other text gets the whole list.
TEST_F(RulesEval, PlusReadingSkipsDetectorsOnlyWhenAlreadyJudged) {
    load("MainRule \"d:libinj_sql\" \"mz:ARGS\" id:1001;\n"
         "MainRule \"d:libinj_xss\" \"mz:ARGS\" id:1002;\n"
         "MainRule \"rx:cat\\s+/\" \"mz:ARGS\" id:1401;\n"
         "MainRule \"rx:union select\" \"mz:ARGS\" id:2001;\n"
         "MainRule \"rx:2\\+2\" \"mz:ARGS\" id:2002;\n");
    const struct {
        const char *value; // clean
        const char *plus;
        int32_t id; // finding on plus
    } cases[] = {
        {"John+Smith", "John Smith", 0},             // the judged reading: detectors skipped
        {"cat+/etc/hosts", "cat /etc/hosts", 1401},  // other rules still see the blank
        {"a+b", "1 union select 1 --", 1001},        // not that reading: judged again
        {"a+b+c", "a b", 0},                         // lengths differ: judged (and clean)
        {"+or+0=0+x", " or+0=0+x", 1001},            // a '+' of its own (from %2B): judged
        {"1+2", "1 or 1=1", 1001},                   // same length, other bytes
        {"ab+cdefg", "<svg/onload=alert(1)>", 1002}, // other text entirely
        {"union+all", "union all", 0},               // literals with a blank searched again
        {"xunion+selectx", "xunion selectx", 2001},  // ... and found in the reading
        {"2-2+3", "2-2 3", 0},                       // a literal with '+' is not in a reading
    };
    for (const auto &c : cases) {
        value v(c.value), p(c.plus);
        ASSERT_EQ(check(c.value, ZONE_ARG_VALUE).rule_id, 0) << c.value;
        http_msg m{};
        chk_all_rules_form(&v.str, &p.str, ZONE_ARG_VALUE, &m);
        EXPECT_EQ(m.rule_id, c.id) << c.value << " / " << c.plus;
        // The same finding as the plain check of that text.
        EXPECT_EQ(m.rule_id, check(c.plus, ZONE_ARG_VALUE).rule_id) << c.plus;
        // A decoder that wrote both readings may say the reading is the blanked value: the
        // same answer without the comparison.
        std::string blanked = c.value;
        for (char &ch : blanked)
            if (ch == '+') ch = ' ';
        if (blanked == c.plus) {
            http_msg k{};
            chk_all_rules_form(&v.str, &p.str, ZONE_ARG_VALUE, &k, true);
            EXPECT_EQ(k.rule_id, c.id) << c.value << " / " << c.plus << " (known blanked)";
        }
    }
    // Longer than the detectors' '+' reading, which then misses the tail: judged again.
    const std::string pad(DETECT_PLUS_READING_MAX + 5, 'a');
    const std::string long_clean = pad + "+or+1=1#", long_plus = pad + " or 1=1#";
    value v(long_clean), p(long_plus);
    ASSERT_EQ(check(long_clean, ZONE_ARG_VALUE).rule_id, 0);
    http_msg m{};
    chk_all_rules_form(&v.str, &p.str, ZONE_ARG_VALUE, &m);
    EXPECT_EQ(m.rule_id, 1001);
    http_msg k{};
    chk_all_rules_form(&v.str, &p.str, ZONE_ARG_VALUE, &k, true); // the bound still holds
    EXPECT_EQ(k.rule_id, 1001);
}

// Rules whose literals are missing are passed over 16 at a time; negative rules, rules
// without literals and rules past the 16th are still tried in list order.
TEST_F(RulesEval, LiteralsPassOverRulesInOrderAcrossManyRules) {
    std::string rules = "MainRule \"negative\" \"str:admin\" \"mz:ARGS\" id:301;\n";
    for (int k = 0; k < 20; k++)
        rules += "MainRule \"str:word" + std::to_string(k) +
                 "x\" \"mz:ARGS\" id:" + std::to_string(400 + k) + ";\n";
    rules += "MainRule \"d:libinj_sql\" \"mz:ARGS\" id:500;\n"
             "MainRule \"rx:^ev[i]l$\" \"mz:ARGS\" id:501;\n";
    load(rules);
    const struct {
        const char *value;
        int32_t id;
    } cases[] = {
        {"guest", 301},                // negative: matches without its literal
        {"admin word3x word17x", 403}, // first of several in order
        {"admin word17x", 417},        // past the first 16 rules
        {"admin word19x", 419},
        {"admin 1 union select 1", 500}, // a detector among them
        {"admin evil", 0},               // the expression needs the whole value
        {"evil", 301},
    };
    for (const auto &c : cases)
        EXPECT_EQ(check(c.value, ZONE_ARG_VALUE).rule_id, c.id) << c.value;
    EXPECT_EQ(check("admin", ZONE_ARG_VALUE).rule_id, 0);
}

} // namespace
