// naxsi-dialect reader: settings lines, MainRule tokens and zones, location
// directives, block pages and the lenient handling of bad lines.
#include <string>

#include "rules_fixture.h"
#include "waf/regex.h"

namespace {

using rtest::find_rule;
using rtest::ids_of;
using rtest::lists_of;
using rtest::text;
using RulesNaxsi = rtest::RuleSet;

// ---- settings ---------------------------------------------------------------

struct setting_case {
    const char *line;
    // A pointer to member lets one table drive different settings. It fits the int64_t fields;
    // directory texts and expression limits have their own tests below.
    int64_t nx_gvar::*field;
    // Differs from the expected value where the line must take effect, and equals it where the
    // line must be ignored, so neither outcome can pass by accident.
    int64_t before; // field value set before the line
    int64_t after;
};

TEST_F(RulesNaxsi, EverySettingLine) {
    // One character after the name is skipped whatever it is, then the number is read up to the
    // first non-digit: "SecRequestHeaderLimit:16k" skips ':' and stops at 'k', giving 16. The
    // engine values differ in strictness: "detectiononly" may be followed by more text, "drop" may
    // not even have a trailing blank.
    const setting_case cases[] = {
        {"LogToFile", &nx_gvar::log_to_file, 0, 1},
        {"logtofile yes please", &nx_gvar::log_to_file, 0, 1},
        {" LogToFile", &nx_gvar::log_to_file, 0, 0}, // the line is taken as read
        {"ruleEngine detectiononly", &nx_gvar::action, 1, 2},
        {"RuleEngine DetectionOnly and more", &nx_gvar::action, 1, 2},
        {"ruleEngine drop", &nx_gvar::action, 2, 1},
        {"RULEENGINE DROP", &nx_gvar::action, 2, 1},
        {"ruleEngine drop ", &nx_gvar::action, 2, 2}, // must equal the setting
        {"ruleEngine dropped", &nx_gvar::action, 2, 2},
        {"ruleAction drop", &nx_gvar::action, 2, 1},
        {"ruleAction alert", &nx_gvar::action, 1, 2},
        {"ruleAction alert now", &nx_gvar::action, 1, 1},
        {"ErrIsAttack on", &nx_gvar::err_is_attack, 0, 1},
        {"errisattack ON", &nx_gvar::err_is_attack, 0, 1},
        {"ErrIsAttack off", &nx_gvar::err_is_attack, 0, 0},
        {"SecRequestBodyLimit 131072", &nx_gvar::request_body_limit, 0, 131072},
        {"SecRequestBodyLimit=131072", &nx_gvar::request_body_limit, 0, 131072},
        {"SecRequestBodyLimit   77", &nx_gvar::request_body_limit, 0, 77}, // atoi skips blanks
        {"SecRequestBodyLimit", &nx_gvar::request_body_limit, 5, 0},
        {"SecRequestBodyLimit x", &nx_gvar::request_body_limit, 5, 0},
        {"SecRequestHeaderLimit 8192", &nx_gvar::request_header_limit, 0, 8192},
        {"SecRequestHeaderLimit:16k", &nx_gvar::request_header_limit, 0, 16},
        {"SecRequestArgsLimit 64", &nx_gvar::request_args_limit, 128, 64},
        {"secrequestargslimit=9", &nx_gvar::request_args_limit, 128, 9},
        {"NoSuchSetting 1", &nx_gvar::request_args_limit, 128, 128},
    };
    for (const auto &c : cases) {
        // Must come before the field is set, because init_pools() puts the settings back to their
        // defaults and would wipe the prepared value.
        ASSERT_EQ(init_pools(), 1);
        gvar.*c.field = c.before;
        parse_global_var(c.line);
        EXPECT_EQ(gvar.*c.field, c.after) << c.line;
    }
}

TEST_F(RulesNaxsi, ExpressionBoundsFromTheSettings) {
    // "SecPcreMatchLimit" is a prefix of "SecPcreMatchLimitRecursion", so each row checks both
    // bounds: 700 for the longer name must change the depth and leave the match limit at its
    // default.
    struct Case {
        const char *line;
        uint32_t match, depth;
    } cases[] = {
        {"SecPcreMatchLimit 5000", 5000, NX_REGEX_DEPTH_LIMIT},
        {"SecPcreMatchLimitRecursion 700", NX_REGEX_MATCH_LIMIT, 700},
        {"secpcrematchlimit=42", 42, NX_REGEX_DEPTH_LIMIT},
        {"SecPcreMatchLimit 0", NX_REGEX_MATCH_LIMIT, NX_REGEX_DEPTH_LIMIT}, // not a bound: kept
        {"SecPcreMatchLimit -5", NX_REGEX_MATCH_LIMIT, NX_REGEX_DEPTH_LIMIT},
        {"SecPcreMatchLimit x", NX_REGEX_MATCH_LIMIT, NX_REGEX_DEPTH_LIMIT},
    };
    for (const auto &c : cases) {
        // Zero for a bound selects its default, so each line starts from known limits whatever the
        // row before it set.
        nx_regex_set_limits(0, 0);
        parse_global_var(c.line);
        EXPECT_EQ(nx_regex_match_limit(), c.match) << c.line;
        EXPECT_EQ(nx_regex_depth_limit(), c.depth) << c.line;
    }
    // The limits belong to the expression module and not to gvar, so they are put back by hand for
    // the tests that follow.
    nx_regex_set_limits(0, 0);
}

TEST_F(RulesNaxsi, DefaultsAndDirectorySettings) {
    EXPECT_EQ(gvar.action, NX_ACTION_ALERT);
    EXPECT_EQ(gvar.request_args_limit, 128);
    EXPECT_EQ(gvar.request_body_limit, 0);
    EXPECT_EQ(gvar.request_header_limit, 0);
    EXPECT_EQ(gvar.err_is_attack, 0);
    EXPECT_EQ(gvar.log_to_file, 0);
    EXPECT_EQ(gvar.www_dir, nullptr);
    EXPECT_EQ(gvar.rule_dir, nullptr);

    parse_global_var("rule_dir /etc/quorvex");
    parse_global_var("www_dir=/var/www");
    ASSERT_NE(gvar.rule_dir, nullptr);
    ASSERT_NE(gvar.www_dir, nullptr);
    EXPECT_STREQ(gvar.rule_dir, "/etc/quorvex");
    // The length fields count the setting's name and separator too: 8 + 1 + 12 = 21 here, although
    // the stored text has 12 characters. Use strlen() on the text when its own length is needed.
    EXPECT_EQ(gvar.rule_dir_len, strlen("rule_dir /etc/quorvex")); // the whole line
    EXPECT_STREQ(gvar.www_dir, "/var/www");
    EXPECT_EQ(gvar.www_dir_len, strlen("www_dir=/var/www"));
    parse_global_var("www_dir"); // no value: empty text
    // A setting without a value still replaces the earlier directory, and the pointer becomes an
    // empty text rather than null.
    EXPECT_STREQ(gvar.www_dir, "");

    // Settings are never reset, the last line wins.
    load("ruleEngine drop\nSecRequestBodyLimit 10\nSecRequestBodyLimit 20\n");
    EXPECT_EQ(gvar.action, NX_ACTION_DROP);
    EXPECT_EQ(gvar.request_body_limit, 20);
}

// ---- rules ------------------------------------------------------------------

TEST_F(RulesNaxsi, MainRuleWithTrailingId) {
    // The id stands unquoted at the end of the line, closed by a semicolon; the quoted "id:" token
    // is the other accepted form and is covered by the token table.
    load("MainRule \"str:SELECT\" \"msg:sql keyword\" \"mz:ARGS\" \"s:$SQL:8\" id:1001;\n");
    const nx_rule *r = find_rule(1001);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->br->match_type, MATCH_STR);
    // strfaststr() is given lower-case patterns and ignores the case of the searched text, so the
    // pattern is stored lowered.
    EXPECT_EQ(text(r->br->str), "select"); // lowered at load
    EXPECT_EQ(text(r->log_msg), "sql keyword");
    EXPECT_EQ(r->br->negative, 0u);
    // An ARGS rule is stored twice, once for the path's inspection point and once for the
    // arguments.
    EXPECT_EQ(lists_of(1001), rtest::IN_PATH | rtest::IN_ARG);
}

struct token_case {
    const char *line;
    int64_t id;
    int32_t match_type;
    // Set by the quoted token alone: rule 17 has the bare word negative and stays 0, rule 18 has
    // it in quotes and gets 1.
    uint32_t negative;
    const char *msg;
};

TEST_F(RulesNaxsi, EveryRuleToken) {
    // The first row shows the number being read leniently: the blank after "id:" is skipped and
    // reading stops at 'a', giving 12. In row 22 the misspelt prefix leaves the rule without a
    // pattern, and its kind then reads as MATCH_RX.
    const token_case cases[] = {
        {"MainRule \"id: 12abc\" \"str:x\" \"mz:ARGS\"", 12, MATCH_STR, 0, ""},
        {"MainRule \"rx:un(i|y)on\" \"mz:ARGS\" id:13;", 13, MATCH_RX, 0, ""},
        {"MainRule \"rx:(\" \"mz:ARGS\" id:14;", 14, MATCH_BAD, 0, ""},
        {"MainRule \"d:libinj_xss\" \"mz:ARGS\" id:15;", 15, MATCH_XSS, 0, ""},
        {"MainRule \"d:libinj_sql\" \"mz:ARGS\" id:16;", 16, MATCH_SQLI, 0, ""},
        {"MainRule negative \"str:abc\" \"mz:ARGS\" id:17;", 17, MATCH_STR, 0, ""},
        {"MainRule \"negative\" \"str:abc\" \"mz:ARGS\" id:18;", 18, MATCH_STR, 1, ""},
        {"MainRule \"msg:x\" \"str:abc\" \"mz:ARGS\" id:19;", 19, MATCH_STR, 0, "x"},
        {"MainRule \"wl:1000\" \"s:$XSS:8\" \"str:abc\" \"mz:ARGS\" id:20;", 20, MATCH_STR, 0, ""},
        // the last pattern token decides the kind
        {"MainRule \"str:abc\" \"d:libinj_sql\" \"rx:a+\" \"mz:ARGS\" id:21;", 21, MATCH_RX, 0, ""},
        // prefixes are case-sensitive
        {"MainRule \"STR:abc\" \"mz:ARGS\" id:22;", 22, MATCH_RX, 0, ""},
        // the keyword itself is matched without regard to case
        {"mainrule \"str:abc\" \"mz:ARGS\" id:23;", 23, MATCH_STR, 0, ""},
    };
    for (const auto &c : cases) {
        // Every row starts with an empty rule set, so the rule found must come from this row's
        // line.
        ASSERT_EQ(init_pools(), 1);
        load(std::string(c.line) + "\n");
        const nx_rule *r = find_rule(c.id);
        ASSERT_NE(r, nullptr) << c.line;
        EXPECT_EQ(r->br->match_type, c.match_type) << c.line;
        EXPECT_EQ(r->br->negative, c.negative) << c.line;
        EXPECT_EQ(text(r->log_msg), c.msg) << c.line;
        // MATCH_RX is also the kind of a rule with no pattern token, as in the "STR:abc" row, so a
        // compiled expression is demanded just of lines that contain "rx:".
        if (c.match_type == MATCH_RX && strstr(c.line, "rx:")) {
            EXPECT_NE(r->br->rx, nullptr);
        }
    }
}

struct zone_case {
    const char *mz;
    // What the walk over the zone items recorded, which is separate from where the rule is placed:
    // BODY sets its bit and still puts the rule in no list.
    uint32_t zones;
    unsigned lists;
};

TEST_F(RulesNaxsi, ZonesAndPlacement) {
    using namespace rtest;
    // Items are taken from left to right and the walk keeps what it had when it stops:
    // "HEADERS|FOO|ARGS" records HEADERS, stops at FOO and never sees ARGS, so the rule is in the
    // header list alone. NAME works on the rule as a whole, so its position among the items makes
    // no difference.
    const zone_case cases[] = {
        {"ARGS", NX_MZ_ARGS, IN_PATH | IN_ARG},
        {"HEADERS", NX_MZ_HEADERS, IN_HEADER},
        {"$ARGS_VAR:id", NX_MZ_ARGS_VAR, IN_PATH},
        {"$HEADERS_VAR:User-Agent", NX_MZ_HEADERS_VAR, IN_HEADER},
        {"$HEADERS_VAR:cookie|ARGS", NX_MZ_HEADERS_VAR | NX_MZ_ARGS, IN_HEADER | IN_PATH | IN_ARG},
        {"BODY", NX_MZ_BODY, 0},
        {"RAW_BODY", NX_MZ_RAW_BODY, 0},
        {"URL", NX_MZ_URL, IN_PATH}, // the decoded path is checked at the path's point
        {"DDOS", NX_MZ_DDOS, 0},     // naxsi rules never reach the DDOS list
        {"FILE_EXT", NX_MZ_FILE | NX_MZ_BODY, 0},
        {"$BODY_VAR:x", NX_MZ_BODY_VAR, 0},
        {"$URL:/login|ARGS", NX_MZ_ARGS, IN_PATH | IN_ARG},
        {"NAME|ARGS", NX_MZ_ARGS, IN_NAME}, // argument names instead of values
        {"ARGS|NAME", NX_MZ_ARGS, IN_NAME},
        {"BODY|NAME", NX_MZ_BODY, IN_NAME},
        {"BODY|URL|ARGS|HEADERS", NX_MZ_BODY | NX_MZ_URL | NX_MZ_ARGS | NX_MZ_HEADERS,
         IN_HEADER | IN_PATH | IN_ARG},
        {"FOO|ARGS", 0, 0}, // walk stops at the first unknown item
        {"HEADERS|FOO|ARGS", NX_MZ_HEADERS, IN_HEADER},
        {"$ARGS_VAR:|ARGS", NX_MZ_ARGS_VAR, IN_PATH}, // empty name stops the walk
        {"$URL_X:^/a|$ARGS_VAR:b", NX_MZ_ARGS_VAR, IN_PATH},
        {"$URL_X:^/a|$ARGS_VAR:(|ARGS", NX_MZ_ARGS_VAR,
         IN_PATH}, // name must compile after _X: walk stops
        {"$ARGS_VAR:(|ARGS", NX_MZ_ARGS_VAR | NX_MZ_ARGS, IN_PATH | IN_ARG}, // plain names need not
        {"$ARGS_VAR_X:^i(d|x)$", NX_MZ_ARGS_VAR, IN_PATH},
        {"$HEADERS_VAR_X:(", NX_MZ_HEADERS_VAR, IN_HEADER}, // zone set, then the walk stops
        {"|ARGS", NX_MZ_ARGS, IN_PATH | IN_ARG},
        {"args", 0, 0}, // items are case-sensitive
        {"", 0, 0},
    };
    for (const auto &c : cases) {
        // The same id is used for each row, so a rule left from the row before would be found in
        // its place.
        ASSERT_EQ(init_pools(), 1);
        load(std::string("MainRule \"str:x\" \"mz:") + c.mz + "\" id:500;\n");
        EXPECT_EQ(lists_of(500), c.lists) << c.mz;
        const nx_rule *r = find_rule(500);
        // A rule placed in no list has no stored copy to look at, so the zone bits are compared
        // just for placed rules.
        if (c.lists) {
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->br->zones, c.zones) << c.mz;
        }
    }
}

TEST_F(RulesNaxsi, ListOrderIsFileOrderAndCopiesSharePattern) {
    // The ids are deliberately out of numeric order, so sorting by id would be noticed. Rule 2
    // names a single argument and goes to the path list but not to the argument list.
    load("MainRule \"str:a\" \"mz:ARGS\" id:3;\n"
         "MainRule \"str:b\" \"mz:HEADERS|ARGS\" id:1;\n"
         "MainRule \"str:c\" \"mz:$ARGS_VAR:q\" id:2;\n");
    EXPECT_EQ(ids_of(main_cf->path_rules), (std::vector<int64_t>{3, 1, 2}));
    EXPECT_EQ(ids_of(main_cf->arg_rules), (std::vector<int64_t>{3, 1}));
    EXPECT_EQ(ids_of(main_cf->header_rules), (std::vector<int64_t>{1}));
    auto path = rtest::rules_of(main_cf->path_rules);
    auto hdr = rtest::rules_of(main_cf->header_rules);
    // Both entries are copies of rule 1 and point to one shared pattern record, so a change made
    // through one copy is seen through the other.
    EXPECT_EQ(path[1].br, hdr[0].br);
    // Lists grow past their first room of two.
    std::string many;
    for (int i = 0; i < 40; i++)
        many += "MainRule \"str:z\" \"mz:ARGS\" id:" + std::to_string(100 + i) + ";\n";
    // A second file adds to the lists instead of replacing them: rules 3 and 1 are followed by
    // forty new ones, which makes 42, with 100 at index 2 and 139 at index 41.
    load(many, "more.rule");
    auto ids = ids_of(main_cf->arg_rules);
    ASSERT_EQ(ids.size(), 42u);
    EXPECT_EQ(ids[2], 100);
    EXPECT_EQ(ids[41], 139);
}

TEST_F(RulesNaxsi, BadLinesAreSkipped) {
    // The faulty lines are mixed with good ones in one file, so the test also shows that a bad
    // line does not end the reading.
    load("# MainRule \"str:a\" \"mz:ARGS\" id:1;\n"
         "   # indented comment\n"
         "\n"
         "   \t \n"
         "Nonsense line with \"quotes\"\n"
         "MainRule\n"                                // no tokens
         "MainRule \"str:ok\" \"mz:ARGS\" id:2;\r\n" // CR LF line end
         "MainRule \"rx:[\" \"mz:ARGS\" id:3;\n"     // bad expression: kept, never matches
         "MainRule \"str:nozone\" id:4;\n"           // no zone: placed nowhere
         "MainRule \"mz:ARGS\" id:5;\n"              // no pattern: zeroed RX
         "  MainRule \"str:indented\" \"mz:ARGS\" id:6;\n"
         "MainRule \"str:unterminated \"mz:ARGS\" id:7;\n");
    // Rule 4 is missing for want of a zone, while 3 and 5 are present without a usable pattern.
    // Being in a list therefore does not mean that a rule can match.
    EXPECT_EQ(ids_of(main_cf->arg_rules), (std::vector<int64_t>{2, 3, 5, 6, 7}));
    EXPECT_EQ(text(find_rule(2)->br->str), "ok");
    EXPECT_EQ(find_rule(3)->br->match_type, MATCH_BAD);
    EXPECT_EQ(find_rule(5)->br->match_type, MATCH_RX);
    // A MATCH_RX rule may have a null expression, so code that runs the rules must allow for it.
    // This is distinct from rule 3, where an expression was given and did not compile.
    EXPECT_EQ(find_rule(5)->br->rx, nullptr);
    EXPECT_EQ(lists_of(4), 0u);
    EXPECT_EQ(gvar.action, NX_ACTION_ALERT);
}

TEST_F(RulesNaxsi, LongLineIsReadInPieces) {
    // 600 bytes: the first 511 make one line, the rest another.
    std::string line = "MainRule \"str:" + std::string(480, 'a') + "\" \"mz:ARGS\" id:9;";
    line += std::string(600 - line.size(), ' ');
    // The setting on the following line shows that reading gets back in step after the piece of
    // blanks.
    std::string tail = "\nruleEngine drop\n";
    load(line + tail);
    const nx_rule *r = find_rule(9);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->br->str->len, 480u);
    EXPECT_EQ(gvar.action, NX_ACTION_DROP);

    ASSERT_EQ(init_pools(), 1);
    // The text before the pattern takes 14 bytes, so the first piece ends after 497 of the 505
    // letters. It is a MainRule without a zone, which is placed nowhere.
    std::string split = "MainRule \"str:" + std::string(505, 'b') + "\" \"mz:ARGS\" id:10;\n";
    load(split); // the zone and id fall into the second piece, which is no rule
    EXPECT_EQ(find_rule(10), nullptr);
}

TEST_F(RulesNaxsi, MissingFileIsSilent) {
    testing::internal::CaptureStdout();
    // Called directly because load() would create the file first.
    read_naxsi_config_file(dir_slash.c_str(), "absent.rule");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(main_cf->arg_rules, nullptr);
}

// ---- location directives and block pages ------------------------------------

TEST_F(RulesNaxsi, DefaultBlockPage) {
    std::string page(gvar.block_page, gvar.block_page_len);
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nConnection: close\r\n"
                         "Content-Type: text/html\r\n\r\n",
                         0),
              0u);
    EXPECT_NE(page.find("<h1>200 OK</h1>\n"), std::string::npos);
    EXPECT_NE(page.find("QUORVEX is ready"), std::string::npos);
    // The stored length leaves out the terminator, and the page has no NUL inside that would cut
    // it short when read as a C string.
    EXPECT_EQ(page.size(), strlen(gvar.block_page));
}

struct denied_case {
    const char *lines;
    // Otherwise the complete response, compared byte for byte together with its length.
    const char *page; // null: default page kept
};

TEST_F(RulesNaxsi, DeniedUrlBuildsRedirect) {
    // The last directive wins and replaces the page built by an earlier one. Text after the
    // closing quote is ignored, while a missing opening or closing quote makes the directive have
    // no effect.
    const denied_case cases[] = {
        {"DeniedUrl \"/RequestDenied\"\n",
         "HTTP/1.1 302 Found\r\nCache-Control: no-cache\r\nContent-length: 0\r\n"
         "Location: /RequestDenied\r\n\r\n"},
        {"DeniedUrl \"/first\"\nDeniedUrl \"https://x.example/second\"\n",
         "HTTP/1.1 302 Found\r\nCache-Control: no-cache\r\nContent-length: 0\r\n"
         "Location: https://x.example/second\r\n\r\n"},
        {"  DeniedUrl \"/a\" trailing\n",
         "HTTP/1.1 302 Found\r\nCache-Control: no-cache\r\nContent-length: 0\r\n"
         "Location: /a\r\n\r\n"},
        {"deniedurl \"/lower\"\n", nullptr}, // recognised, but no effect
        {"DeniedUrl /noquotes\n", nullptr},
        {"DeniedUrl \"/open\n", nullptr},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(init_pools(), 1);
        load(c.lines);
        std::string page(gvar.block_page, gvar.block_page_len);
        if (c.page) {
            EXPECT_EQ(page, c.page) << c.lines;
            ASSERT_NE(conf->denied_url, nullptr);
        } else {
            // The default page is compared by content here; InitPoolsRestoresDefaults checks the
            // pointer itself.
            EXPECT_EQ(page, std::string(nx_default_block_page, nx_default_block_page_len))
                << c.lines;
            EXPECT_EQ(conf->denied_url, nullptr);
        }
    }
}

TEST_F(RulesNaxsi, LocationFlagsAndStartupCheck) {
    // The message appears when rules are enabled and no denied URL is known at the end of a file.
    // An empty URL counts as none, and the order of the two directives' lines is the usual one,
    // flag first.
    struct {
        const char *lines;
        const char *printed;
    } cases[] = {
        {"SecRulesEnabled\n", "ngx_conf_log_error"},
        {"SecRulesEnabled\nDeniedUrl \"/x\"\n", ""},
        {"SecRulesEnabled\nDeniedUrl \"\"\n", "ngx_conf_log_error"}, // empty URL
        {"SecRulesDisabled\nLearningMode\nLibInjectionSql\nLibInjectionXss\n", ""},
        {"secrulesenabled\n", ""}, // flags are case-sensitive
        {"CheckRule \"$SQL >= 8\" BLOCK;\nBasicRule wl:1000;\n", ""},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(init_pools(), 1);
        // load() returns what was captured from stdout, and the comparison is exact, so an empty
        // text means that nothing at all was printed.
        EXPECT_EQ(load(c.lines), c.printed) << c.lines;
    }
    ASSERT_EQ(init_pools(), 1);
    load("SecRulesDisabled\nLearningMode\nLibInjectionSql\nLibInjectionXss\n");
    EXPECT_EQ(conf->enabled, 0u);
    EXPECT_EQ(conf->disabled, 1u);
    EXPECT_EQ(conf->learning, 1u);
    EXPECT_EQ(conf->libinjection_sql, 1u);
    EXPECT_EQ(conf->libinjection_xss, 1u);
    // Marks the location as already entered in the main list, so four directives for it leave one
    // entry and not four.
    EXPECT_EQ(conf->pushed, 1u);
    ASSERT_NE(main_cf->locations, nullptr);
    EXPECT_EQ(main_cf->locations->nelts, 1u); // entered once

    // The check runs after every file while the condition holds.
    ASSERT_EQ(init_pools(), 1);
    EXPECT_EQ(load("SecRulesEnabled\n", "ml.cfg"), "ngx_conf_log_error");
    // This file holds no location directive; the message comes from the enabled flag that the
    // first file left in conf.
    EXPECT_EQ(load("MainRule \"str:a\" \"mz:ARGS\" id:1;\n", "a.rule"), "ngx_conf_log_error");
}

TEST_F(RulesNaxsi, TablesAreInDocumentedOrder) {
    const char *keywords[] = {"MainRule",         "DeniedUrl",    "SecRulesEnabled",
                              "SecRulesDisabled", "LearningMode", "LibInjectionSql",
                              "LibInjectionXss",  "CheckRule",    "BasicRule"};
    // Must be an ASSERT: with a longer table the loop would read past the end of the expected
    // names.
    ASSERT_EQ(rule_keywords_count, std::size(keywords));
    for (size_t i = 0; i < rule_keywords_count; i++)
        EXPECT_STREQ(rule_keywords[i].keyword, keywords[i]);
    const char *prefixes[] = {"id:",          "s:",           "msg:", "rx:",      "str:",
                              "d:libinj_xss", "d:libinj_sql", "mz:",  "negative", "wl:"};
    // The order is part of the check, so a prefix added to the table needs its entry at the same
    // position here.
    ASSERT_EQ(rule_parser_count, std::size(prefixes));
    for (size_t i = 0; i < rule_parser_count; i++)
        EXPECT_STREQ(rule_parser[i].prefix, prefixes[i]);
}

} // namespace
