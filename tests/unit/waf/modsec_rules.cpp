// ModSecurity-dialect reader: SecRule texts in, accepted rule (or nothing) out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "modsec_release.h"
#include "support/daemon.h"
#include "waf/modsecurity.h"
#include "waf/pool.h"
#include "waf/rules.h"
#include "waf/regex.h"

namespace {

// Which lists a rule landed in.
enum : unsigned { L_HEADER = 1, L_ARG = 2, L_COOKIE = 4, L_FILE = 8, L_DDOS = 16 };

// One distinct rule together with the OR of the L_ bits of every list it was found in. The rule is
// a shallow copy, so its br and log_msg still point at what the loaded rule set holds and must not
// be used after the next init_pools().
struct placed {
    nx_rule rule;
    unsigned lists;
};

// Flattens the lists into one entry per rule. A rule for several variables has an nx_rule in each
// list, but these share one br, so the br pointer serves as identity. ARGS|REQUEST_COOKIES thus
// gives a single entry with lists equal to 2 | 4 = 6. The result is ordered list by list, header
// rules first, not by position in the rule file, and path_rules is not looked at.
std::vector<placed> all_rules() {
    std::vector<placed> out;
    const std::pair<nx_array *, unsigned> lists[] = {{main_cf->header_rules, L_HEADER},
                                                     {main_cf->arg_rules, L_ARG},
                                                     {main_cf->cookie_rules, L_COOKIE},
                                                     {main_cf->file_rules, L_FILE},
                                                     {main_cf->ddos_rules, L_DDOS}};
    for (auto [arr, bit] : lists) {
        if (!arr) continue;
        auto *r = static_cast<nx_rule *>(arr->elts);
        for (uintptr_t i = 0; i < arr->nelts; ++i) {
            bool found = false;
            for (auto &p : out)
                if (p.rule.br == r[i].br) {
                    p.lists |= bit;
                    found = true;
                }
            // The first list that holds the rule supplies the copy; later sightings add only their
            // bit.
            if (!found) out.push_back({r[i], bit});
        }
    }
    return out;
}

// Builds the text from pointer and length, and turns a missing message into an empty string, so
// that a comparison fails instead of crashing.
std::string msg_of(const nx_rule &r) {
    return r.log_msg ? std::string(reinterpret_cast<const char *>(r.log_msg->data), r.log_msg->len)
                     : "";
}

// Gives each test fresh pools and a temporary rule directory. TearDown has to free the compiled
// expressions while the current lists still lead to them, because the next init_pools() drops the
// pool those lists live in. The member rules is built from dir.path, so dir must stay declared
// before it.
class ModsecRules : public ::testing::Test {
  protected:
    qtest::TempDir dir{"quorvex-modsec"};
    std::string rules = dir.path + "/";
    void SetUp() override { ASSERT_EQ(init_pools(), 1); }
    void TearDown() override { modsec_release_rule_set(); }
    // Reads text as a rule file and returns what it printed.
    std::string load(const std::string &text, const std::string &name = "t.conf") {
        // EXPECT and not ASSERT, because a fatal assertion needs a function returning void and
        // this one returns the captured text.
        EXPECT_TRUE(qtest::write_file(rules + name, text));
        testing::internal::CaptureStdout();
        read_modsecurity_config_file(rules.c_str(), name.c_str());
        // Text still held in the stdio buffer has to reach the capture before it is read back.
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

// A rule text and what must come of it. The value 0 in lists means the rule is printed but found
// in no list, in which case only id and msg are compared. severity is 1 for CRITICAL and 0
// otherwise. id is 64 bits wide because one case uses 4294967299.
struct accept_case {
    const char *name;
    const char *text;
    int64_t id;
    const char *msg;
    int64_t severity;
    unsigned lists;
    int32_t match;
    bool negative;
    int64_t slice, threshold, block;
};

// Each name becomes part of a test name, so it must be unique and made of letters, digits and
// underscores. The DDOS rows pin down a dependency between the numbers: the threshold counts only
// after a slice, and the block time only after a threshold. That is why id 52, with no slice,
// expects 0, 0, 0, and id 53, with slice 3 and no threshold, expects 3, 0, 0.
const accept_case accepted[] = {
    {"continuation_lines_phrase_file",
     "SecRule REQUEST_HEADERS:User-Agent \"@pmFromFile agents.data\" \\\n"
     "    \"id:20001,phase:2,block,msg:'scanner user agent',severity:'CRITICAL'\"\n",
     20001, "scanner user agent", 1, L_HEADER, MATCH_LIST, false, 0, 0, 0},
    {"ddos_rule",
     "SecRule DDOS \"@rx ^/login\" \"id:50,msg:'login flood',ddos_burst_time_slice=10,"
     "ddos_counter_threshold=20,ddos_block_timeout=600\"\n",
     50, "login flood", 0, L_DDOS, MATCH_RX, false, 10, 20, 600},
    {"ddos_numbers_blanks_after_equals",
     "SecRule DDOS \"@rx ^/a\" \"id:51,msg:'x',ddos_burst_time_slice= 3,"
     "ddos_counter_threshold=  4,ddos_block_timeout=5\"\n",
     51, "x", 0, L_DDOS, MATCH_RX, false, 3, 4, 5},
    {"ddos_threshold_without_slice_is_not_read",
     "SecRule DDOS \"@rx ^/a\" \"id:52,msg:'x',ddos_counter_threshold=4,ddos_block_timeout=5\"\n",
     52, "x", 0, L_DDOS, MATCH_RX, false, 0, 0, 0},
    {"ddos_block_needs_threshold",
     "SecRule DDOS \"@rx ^/a\" \"id:53,msg:'x',ddos_burst_time_slice=3,ddos_block_timeout=5\"\n",
     53, "x", 0, L_DDOS, MATCH_RX, false, 3, 0, 0},
    {"ddos_huge_numbers_saturate",
     "SecRule DDOS \"@rx ^/a\" \"id:54,msg:'x',ddos_burst_time_slice=99999999999,"
     "ddos_counter_threshold=-99999999999,ddos_block_timeout=7\"\n",
     54, "x", 0, L_DDOS, MATCH_RX, false, INT32_MAX, INT32_MIN, 7},
    {"message_with_comma_is_cut", "SecRule ARGS \"@rx foo\" \"id:1001,msg:'a, b'\"\n", 1001, "a", 0,
     L_ARG, MATCH_RX, false, 0, 0, 0},
    {"pm_is_one_phrase", "SecRule ARGS \"@pm Select Union\" \"id:1002,msg:'pm'\"\n", 1002, "pm", 0,
     L_ARG, MATCH_STR, false, 0, 0, 0},
    {"negated_rx", "SecRule ARGS \"!@rx ^[a-z]+$\" \"id:1003,msg:'neg'\"\n", 1003, "neg", 0, L_ARG,
     MATCH_RX, true, 0, 0, 0},
    {"detect_sqli",
     "SecRule ARGS|REQUEST_COOKIES \"@detectSQLi\" \"id:942100,msg:'SQL Injection Attack Detected "
     "via libinjection',severity:'CRITICAL'\"\n",
     942100, "SQL Injection Attack Detected via libinjection", 1, L_ARG | L_COOKIE, MATCH_SQLI,
     false, 0, 0, 0},
    {"detect_xss", "SecRule REQUEST_HEADERS:User-Agent \"@detectXSS\" \"id:941100,msg:'XSS'\"\n",
     941100, "XSS", 0, L_HEADER, MATCH_XSS, false, 0, 0, 0},
    {"exclusion_read_as_inclusion_and_unknown_items_skipped",
     "SecRule "
     "REQUEST_COOKIES|!REQUEST_COOKIES:/__utm/|REQUEST_COOKIES_NAMES|ARGS_NAMES|ARGS|XML:/* "
     "\"@rx x\" \"id:1004,msg:'m'\"\n",
     1004, "m", 0, L_COOKIE | L_ARG, MATCH_RX, false, 0, 0, 0},
    {"args_selector_means_all_args", "SecRule ARGS:user \"@rx x\" \"id:1005,msg:'m'\"\n", 1005, "m",
     0, L_ARG, MATCH_RX, false, 0, 0, 0},
    {"files_zones", "SecRule FILES_NAMES|FILES \"@rx \\.php$\" \"id:1006,msg:'upload'\"\n", 1006,
     "upload", 0, L_FILE, MATCH_RX, false, 0, 0, 0},
    {"url_only_is_listed_but_placed_nowhere",
     "SecRule REQUEST_FILENAME \"@rx x\" \"id:1007,msg:'m'\"\n", 1007, "m", 0, 0, MATCH_RX, false,
     0, 0, 0},
    {"streq_accepted_without_pattern", "SecRule ARGS \"@streq abc\" \"id:1008,msg:'m'\"\n", 1008,
     "m", 0, L_ARG, MATCH_RX, false, 0, 0, 0},
    {"multi_line_actions_with_backslashes",
     "SecRule ARGS \"@rx a\" \\\n    \"id:1009,\\\n    phase:2,\\\n    msg:'long one',\\\n"
     "    severity:'CRITICAL'\"\n",
     1009, "long one", 1, L_ARG, MATCH_RX, false, 0, 0, 0},
    {"operator_on_its_own_line",
     "SecRule REQUEST_HEADERS:User-Agent \\\n    \"@pm nikto\" \\\n    \"id:1010,msg:'m'\"\n", 1010,
     "m", 0, L_HEADER, MATCH_STR, false, 0, 0, 0},
    {"blank_lines_and_lines_without_quotes_inside_a_rule",
     "SecRule ARGS \"@rx a\" \\\n\n   \n    phase:2\n    \"id:1011,msg:'m'\"\n", 1011, "m", 0,
     L_ARG, MATCH_RX, false, 0, 0, 0},
    {"crlf_line_ends", "SecRule ARGS \"@rx a\" \\\r\n    \"id:1012,msg:'crlf'\"\r\n", 1012, "crlf",
     0, L_ARG, MATCH_RX, false, 0, 0, 0},
    {"chain_inside_other_actions_is_no_chain",
     "SecRule ARGS \"@rx a\" \"id:1013,msg:'chain saw',tag:'chain',logdata:'chain'\"\n", 1013,
     "chain saw", 0, L_ARG, MATCH_RX, false, 0, 0, 0},
    {"ten_digit_id", "SecRule ARGS \"@rx a\" \"id:4294967299,msg:'m'\"\n", 4294967299LL, "m", 0,
     L_ARG, MATCH_RX, false, 0, 0, 0},
};

// Takes pools, directory and load() from ModsecRules and adds the table row. WithParamInterface
// does not derive from Test itself, so there is still just one Test base.
class ModsecAccept : public ModsecRules, public ::testing::WithParamInterface<accept_case> {};

// Compares both results of reading a rule: the entries in the rule lists and the line printed for
// it. agents.data is written before load() in every case, though only the row with @pmFromFile
// names it, since the phrases are expected to be in place once reading is done.
TEST_P(ModsecAccept, RuleIsAcceptedAsWritten) {
    const accept_case &c = GetParam();
    qtest::write_file(rules + "agents.data", "Nikto\n");
    const std::string out = load(c.text);
    auto rs = all_rules();
    // A rule placed nowhere leaves nothing to inspect, so its printed line is the whole evidence.
    // The early return also keeps rs[0] from being read on an empty vector. WARNING is fixed here,
    // so a row with lists 0 has to have severity 0.
    if (c.lists == 0) {
        EXPECT_TRUE(rs.empty());
        EXPECT_EQ(out, std::to_string(c.id) + "        severity:'WARNING'        " + c.msg + "\n");
        return;
    }
    // Holds for rules in two lists as well, because all_rules() merges them. It must be fatal, as
    // the next line indexes rs.
    ASSERT_EQ(rs.size(), 1u) << out;
    const nx_rule &r = rs[0].rule;
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(msg_of(r), c.msg);
    EXPECT_EQ(r.severity, c.severity);
    EXPECT_EQ(rs[0].lists, c.lists);
    ASSERT_NE(r.br, nullptr);
    EXPECT_EQ(r.br->match_type, c.match);
    EXPECT_EQ(r.br->negative != 0, c.negative);
    EXPECT_EQ(r.ddos_burst_time_slice, c.slice);
    EXPECT_EQ(r.ddos_counter_threshold, c.threshold);
    EXPECT_EQ(r.ddos_block_timeout, c.block);
    // The @streq row also expects MATCH_RX but has no expression text, so the compiled pattern is
    // asked for only when the rule really says @rx.
    if (c.match == MATCH_RX && strstr(c.text, "@rx")) {
        EXPECT_NE(r.br->rx, nullptr);
    }
    const std::string sev = c.severity == 1 ? "CRITICAL" : "WARNING";
    // The id is expected at full width: cut to 32 bits, 4294967299 would be printed as 3.
    EXPECT_EQ(out, std::to_string(static_cast<unsigned long>(c.id)) + "        severity:'" + sev +
                       "'        " + c.msg + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, ModsecAccept, ::testing::ValuesIn(accepted),
                         [](const auto &info) { return std::string(info.param.name); });

// Needs no expected values, because each row must end the same way: no rule in the lists and no
// output.
struct drop_case {
    const char *name;
    const char *text;
};

// Several rows sit just beyond an accepted neighbour. The eleven-digit id 12345678901 is refused
// while the ten-digit 4294967299 is taken, and REQUEST_COOKIES: with nothing after the colon loses
// the whole rule, even though ARGS beside it would be valid.
const drop_case dropped[] = {
    {"referer_only", "SecRule REQUEST_HEADERS:Referer \"@rx evil\" \"id:2001,msg:'m'\"\n"},
    {"whole_headers_collection", "SecRule REQUEST_HEADERS \"@rx evil\" \"id:2002,msg:'m'\"\n"},
    {"operator_without_at", "SecRule ARGS \"select\" \"id:2003,msg:'m'\"\n"},
    {"no_id", "SecRule ARGS \"@rx a\" \"msg:'m'\"\n"},
    {"no_msg", "SecRule ARGS \"@rx a\" \"id:2005\"\n"},
    {"msg_without_quote", "SecRule ARGS \"@rx a\" \"id:2006,msg:m\"\n"},
    {"empty_msg", "SecRule ARGS \"@rx a\" \"id:2007,msg:''\"\n"},
    {"empty_id", "SecRule ARGS \"@rx a\" \"id:,msg:'m'\"\n"},
    {"eleven_digit_id", "SecRule ARGS \"@rx a\" \"id:12345678901,msg:'m'\"\n"},
    {"bad_expression", "SecRule ARGS \"@rx (a\" \"id:2010,msg:'m'\"\n"},
    {"unknown_operator", "SecRule ARGS \"@lt 2\" \"id:2011,msg:'m'\"\n"},
    {"operator_needs_its_blank", "SecRule ARGS \"@rx\" \"id:2012,msg:'m'\"\n"},
    {"unknown_variable", "SecRule REQUEST_PROTOCOL \"@rx 1\" \"id:2013,msg:'m'\"\n"},
    {"count_of_args", "SecRule &ARGS \"@rx 1\" \"id:2014,msg:'m'\"\n"},
    {"empty_selector", "SecRule REQUEST_COOKIES:|ARGS \"@rx a\" \"id:2015,msg:'m'\"\n"},
    {"empty_selector_at_end", "SecRule ARGS|REQUEST_COOKIES: \"@rx a\" \"id:2016,msg:'m'\"\n"},
    {"missing_phrase_file", "SecRule ARGS \"@pmFromFile nope.data\" \"id:2017,msg:'m'\"\n"},
    {"no_blank_after_variables", "SecRule ARGS\"@detectSQLi\" \"id:2018,msg:'m'\"\n"},
    {"only_two_quotes", "SecRule ARGS \"id:2019,msg:'m'\"\n"},
    {"comment_between_continuation_lines",
     "SecRule ARGS \"@rx a\" \\\n# a comment\n    \"id:2020,msg:'m'\"\n"},
    {"chained_rule", "SecRule ARGS \"@rx a\" \"id:2025,msg:'m',chain\"\n"
                     "    SecRule ARGS_NAMES \"@rx b\" \"t:none\"\n"},
    {"chained_rule_multi_line", "SecRule REQUEST_HEADERS_NAMES \"@rx ^.*$\" \\\n"
                                "    \"id:2026,\\\n    msg:'m',\\\n    chain\\\n    \"\n"},
    {"secruleengine_line", "SecRuleEngine On\n"},
    {"other_directives", "SecComponentSignature \"x\"\nSecRuleEngine On\n"},
    {"empty_file", ""},
    {"only_comments", "# SecRule ARGS \"@rx a\" \"id:2024,msg:'m'\"\n"},
};

class ModsecDrop : public ModsecRules, public ::testing::WithParamInterface<drop_case> {};

// Both checks are needed. A rule on REQUEST_FILENAME alone also leaves these lists empty, yet
// prints its line, so only the empty output shows that a rule was really dropped.
TEST_P(ModsecDrop, RuleIsDroppedSilently) {
    const std::string out = load(GetParam().text);
    EXPECT_TRUE(all_rules().empty());
    EXPECT_EQ(out, "");
}

INSTANTIATE_TEST_SUITE_P(Table, ModsecDrop, ::testing::ValuesIn(dropped),
                         [](const auto &info) { return std::string(info.param.name); });

// The comment line closes rule 3001 before its actions arrive. The quoted line after it does not
// begin a rule, so it must neither revive 3001 nor spill into 3002.
TEST_F(ModsecRules, CommentEndsRuleAndLaterLinesWaitForNextSecRule) {
    load("SecRule ARGS \"@rx a\" \\\n"
         "#\n"
         "    \"id:3001,msg:'lost'\"\n"
         "SecRule ARGS \"@rx b\" \"id:3002,msg:'kept'\"\n");
    auto rs = all_rules();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].rule.id, 3002);
}

TEST_F(ModsecRules, RulesKeepFileOrderAndShareOnePattern) {
    load("SecRule ARGS|REQUEST_HEADERS:User-Agent \"@rx one\" \"id:3101,msg:'one'\"\n"
         "SecRule ARGS \"@rx two\" \"id:3102,msg:'two'\"\n"
         "SecRule ARGS \"@rx three\" \"id:3103,msg:'three'\"\n");
    ASSERT_NE(main_cf->arg_rules, nullptr);
    ASSERT_EQ(main_cf->arg_rules->nelts, 3u);
    auto *a = static_cast<nx_rule *>(main_cf->arg_rules->elts);
    EXPECT_EQ(a[0].id, 3101);
    EXPECT_EQ(a[1].id, 3102);
    EXPECT_EQ(a[2].id, 3103);
    ASSERT_NE(main_cf->header_rules, nullptr);
    ASSERT_EQ(main_cf->header_rules->nelts, 1u);
    // The two lists hold separate nx_rule entries for rule 3101 but one shared pattern.
    // all_rules() relies on this to count a rule once, and modsec_release_rule_set() collects
    // expressions in a set so that none is freed twice.
    EXPECT_EQ(static_cast<nx_rule *>(main_cf->header_rules->elts)[0].br, a[0].br);
    EXPECT_EQ(main_cf->path_rules, nullptr); // never for this dialect
}

// Covers the line clean-up: the carriage return after Nikto goes, the leading blanks of sqlmap
// stay, a comment may be indented by a tab, lines of blanks are skipped, and the last phrase
// counts without a line end.
TEST_F(ModsecRules, PhraseFileLinesAreLoweredAndFiltered) {
    qtest::write_file(rules + "p.data",
                      "# comment\n\n   \nNikto\r\n  sqlmap\n\t# also comment\nDirBuster");
    load("SecRule ARGS \"@pmFromFile p.data\" \"id:3201,msg:'p'\"\n");
    auto rs = all_rules();
    ASSERT_EQ(rs.size(), 1u);
    const nx_basic_rule *br = rs[0].rule.br;
    ASSERT_EQ(br->match_type, MATCH_LIST);
    ASSERT_NE(br->list, nullptr);
    std::vector<std::string> got;
    auto *s = static_cast<nx_str *>(br->list->elts);
    for (uintptr_t i = 0; i < br->list->nelts; ++i)
        got.emplace_back(reinterpret_cast<const char *>(s[i].data), s[i].len);
    EXPECT_EQ(got, (std::vector<std::string>{"nikto", "  sqlmap", "dirbuster"}));
}

// Unlike an overlong rule, an overlong phrase line is kept: the first MOD_PHRASE_MAX bytes form
// one phrase and the ten left over form a second, lowered like any other.
TEST_F(ModsecRules, LongPhraseLinesAreReadInPieces) {
    const std::string line = std::string(MOD_PHRASE_MAX, 'a') + std::string(10, 'B');
    qtest::write_file(rules + "long.data", line + "\n");
    load("SecRule ARGS \"@pmFromFile long.data\" \"id:3202,msg:'p'\"\n");
    auto rs = all_rules();
    ASSERT_EQ(rs.size(), 1u);
    ASSERT_EQ(rs[0].rule.br->list->nelts, 2u);
    auto *s = static_cast<nx_str *>(rs[0].rule.br->list->elts);
    EXPECT_EQ(s[0].len, MOD_PHRASE_MAX);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(s[1].data), s[1].len), "bbbbbbbbbb");
}

// A list without phrases is no reason to refuse the rule. The rule uses the @pmf spelling, which
// yields the same MATCH_LIST type as @pmFromFile.
TEST_F(ModsecRules, EmptyPhraseFileGivesRuleThatNeverMatches) {
    qtest::write_file(rules + "empty.data", "# nothing\n");
    load("SecRule ARGS \"@pmf empty.data\" \"id:3301,msg:'e'\"\n");
    auto rs = all_rules();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].rule.br->match_type, MATCH_LIST);
    char v[] = "anything";
    nx_str value{strlen(v), reinterpret_cast<u_char *>(v)};
    EXPECT_EQ(chk_basic_rule(&value, &rs[0].rule), 0);
}

// The words after @pm stay one phrase, blank included, and are compared without regard to case.
// The two misses hold both words, once with something between them and once in reverse order.
TEST_F(ModsecRules, PmPhraseMatchesOnlyAsOnePiece) {
    load("SecRule ARGS \"@pm select union\" \"id:3401,msg:'pm'\"\n");
    auto rs = all_rules();
    ASSERT_EQ(rs.size(), 1u);
    struct {
        const char *value;
        int want;
    } cases[] = {{"1 SELECT UNION 2", 1}, {"select x union", 0}, {"union select", 0}};
    for (auto &c : cases) {
        std::string v = c.value;
        nx_str value{v.size(), reinterpret_cast<u_char *>(v.data())};
        EXPECT_EQ(chk_basic_rule(&value, &rs[0].rule), c.want) << c.value;
    }
}

TEST_F(ModsecRules, SettingsLinesApplyInRuleFiles) {
    // gvar is global, so the starting value is checked first; otherwise a leftover DROP would let
    // the later check pass without the line having been read.
    EXPECT_EQ(gvar.action, NX_ACTION_ALERT);
    load("ruleAction drop\nSecRule ARGS \"@rx a\" \"id:3501,msg:'m'\"\n");
    EXPECT_EQ(gvar.action, NX_ACTION_DROP);
    EXPECT_EQ(all_rules().size(), 1u);
}

TEST_F(ModsecRules, OverlongRulesAreDroppedNotCut) {
    // A rule text past the limit would leave a cut expression behind.
    const std::string big_rx(MOD_RULE_MAX, 'a');
    // Rule 3601 grows too long through its continuation lines, which add 4500 x's in three pieces,
    // while 3602 does so within one line longer than MOD_LINE_MAX. Rule 3603 shows that reading
    // recovers after both.
    std::string text = "SecRule ARGS \"@rx b\" \\\n    \"id:3601,\\\n";
    for (int i = 0; i < 3; ++i)
        text += "    \"" + std::string(1500, 'x') + "\\\n";
    text += "    msg:'m'\"\n";
    text += "SecRule ARGS \"@rx " + std::string(MOD_LINE_MAX, 'c') + "\" \"id:3602,msg:'m'\"\n";
    text += "SecRule ARGS \"@rx short\" \"id:3603,msg:'ok'\"\n";
    load(text);
    auto rs = all_rules();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].rule.id, 3603);
}

// Calls the reader directly, since load() would create the file first.
TEST_F(ModsecRules, MissingFileIsSilent) {
    testing::internal::CaptureStdout();
    read_modsecurity_config_file(rules.c_str(), "absent.conf");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(all_rules().empty());
}

// The parser returns 0 for an accepted rule and -1 for a refused one. The second row has stray
// backslashes before its quotes and inside the actions, and is still accepted; the rows after it
// have too few quotes or nothing between them.
TEST_F(ModsecRules, ParseRuleTextDirectly) {
    struct {
        const char *text;
        int rc;
    } cases[] = {
        {"SecRule ARGS \"@rx a\" \"id:3701,msg:'m'\"", 0},
        {"SecRule ARGS \"@rx a\" \\\"id:3702,\\msg:'m'\\\"", 0},
        {"", -1},
        {"\"", -1},
        {"\"\"", -1},
        {"\"\"\"", -1},
        {"\"@\"\"\"", -1},
        {"SecRule", -1},
    };
    testing::internal::CaptureStdout();
    for (auto &c : cases) {
        // The parser takes a char *, so each text is handed over as a writable copy.
        std::string t = c.text;
        EXPECT_EQ(parse_modsecurity_rule(t.data()), c.rc) << c.text;
    }
    // Accepted rules print their line, which is of no interest here; this ends the capture and
    // discards it.
    testing::internal::GetCapturedStdout();
}

} // namespace
