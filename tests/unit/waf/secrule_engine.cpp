// The anomaly-scoring rule engine, construct by construct: rule texts and requests in,
// verdicts, deciding rules, messages and scores out.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "waf/http_inspect.h"
#include "waf/modsecurity.h"
#include "waf/rules.h"
#include "waf/secrule.h"
#include "waf/secrule_transform.h"

namespace {

// Outcome of one request, copied out of the message; matched holds the name and value recorded for
// the match, such as ARGS:a=evil.
struct result {
    int verdict;
    int32_t rule_id;
    long score;
    std::string msg;
    std::string matched;
};

// Gives each test an empty engine and a directory for its rule files. A test calls load and then
// run as often as it likes; to load a different rule set it first calls init_pools and sets
// gvar.action again, as otherwise the earlier rules would still judge the requests.
class Engine : public ::testing::Test {
  protected:
    qtest::TempDir dir{"quorvex-engine"};
    // What the last load printed, used for checks on refusals and as extra text when a verdict is
    // wrong.
    std::string out;

    void SetUp() override {
        ASSERT_EQ(init_pools(), 1);
        gvar.action = NX_ACTION_DROP;
        secrule_set_remote_addr("192.0.2.7");
    }
    void TearDown() override {
        // The address is global state, so it is cleared for the tests of other suites.
        secrule_set_remote_addr(nullptr);
        init_pools();
    }
    // Writes the text as a file and reads it the way a configuration file is read, so quoting and
    // continuation lines are tested too. A failed write ends just this function; the calling test
    // goes on after the fatal failure.
    void load(const std::string &text, const std::string &name = "t.conf") {
        ASSERT_TRUE(qtest::write_file(dir / name, text));
        testing::internal::CaptureStdout();
        read_modsecurity_config_file((dir.path + "/").c_str(), name.c_str());
        // Closes the load after the file has been read and before the first request. It stands
        // inside the capture, so what it prints ends up in out as well.
        secrule_finish_load();
        out = testing::internal::GetCapturedStdout();
    }
    // Judges one whole request with a fresh message and buffer, so transaction variables start
    // unset on each call. Being static it uses no member of the fixture; the rules it meets are
    // those the engine holds globally.
    static result run(const std::string &req) {
        std::vector<char> buf(HTTP_BUF_MIN_SIZE + 1);
        http_msg msg{};
        http_msg_attach(&msg, buf.data(), buf.size());
        result r;
        r.verdict = process_http(req.data(), req.size(), &msg);
        r.rule_id = msg.rule_id;
        // Read at once, since the outcome is that of the request judged last; -1 means that no
        // rule set tx.anomaly_score.
        r.score = secrule_last_outcome()->anomaly_score;
        // Both texts may be null and belong to the message, so they are copied before it is
        // released.
        r.msg = msg.log_msg ? msg.log_msg : "";
        r.matched = msg.match_str ? msg.match_str : "";
        secrule_release(&msg);
        http_msg_release(&msg);
        return r;
    }
};

// The Host value is part of some expectations: the off-site cases compare a linked host with
// a.example. Any extra text has to be whole lines with their CRLF.
std::string get(const std::string &target, const std::string &extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: a.example\r\n" + extra + "\r\n";
}

// Like get, with a body whose length is counted here. The extra header lines go before the blank
// line, so they belong to the head.
std::string post(const std::string &target, const std::string &type, const std::string &body,
                 const std::string &extra = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: a.example\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// One row of the construct table: a rule text, one request, and everything expected of the
// outcome.
struct construct_case {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores. For rows without rules it also selects the paranoia level.
    const char *name;
    // Null stands for the level rules, which VerdictAndScore then builds with level().
    const char *rules;
    std::string request;
    int verdict;     // HTTP_DROP, or HTTP_NEW_HEAD for a request that passes
    int32_t rule_id; // deciding rule, 0 for none
    // A row that sets 10, adds 5 and subtracts 3 expects 12; a row whose rules leave the variable
    // alone expects -1, which differs from a score set to 0.
    long score;      // tx.anomaly_score after the request, -1 unset
    const char *msg; // part of the message, or ""
};

// The threshold of 5 lies between one match and two: evil alone gives 3 and passes, evil with
// wicked gives 6 and rule 99 denies. Two values that both match rule 10 also give 6, since its
// setvar runs once for each of them.
const char SCORE_RULES[] =
    "SecAction \"id:1,phase:1,pass,nolog,setvar:tx.anomaly_score=0\"\n"
    "SecRule ARGS \"@rx evil\" \"id:10,phase:2,pass,setvar:tx.anomaly_score=+3\"\n"
    "SecRule ARGS \"@rx wicked\" \"id:11,phase:2,pass,setvar:tx.anomaly_score=+3\"\n"
    "SecRule TX:ANOMALY_SCORE \"@ge 5\" \"id:99,phase:2,deny,msg:'score %{tx.anomaly_score}'\"\n";

// Below level 2, rule 20 jumps to the marker, so rule 21 is passed over and rule 22 adds 1. At
// level 2 rule 21 denies first, and the score stays at the 0 that level() set.
const char LEVEL_RULES[] =
    "SecRule TX:PARANOIA_LEVEL \"@lt 2\" \"id:20,phase:2,pass,nolog,skipAfter:END-PL2\"\n"
    "SecRule ARGS \"@rx evil\" \"id:21,phase:2,deny,msg:'level 2 rule'\"\n"
    "SecMarker \"END-PL2\"\n"
    "SecAction \"id:22,phase:2,pass,setvar:tx.anomaly_score=+1\"\n";

// Literal texts, so that cases can put a rule in front.
#define GATE_RULES                                                                                 \
    "SecRule &TX:excl|TX:excl \"@eq 0\" \"id:120,phase:2,pass,nolog,skipAfter:END-EXCL\"\n"        \
    "SecRule ARGS \"@rx evil\" \"id:121,phase:2,deny,msg:'gated'\"\n"                              \
    "SecMarker \"END-EXCL\"\n"
// A macro rather than a constant, because adjacent string literals are joined at compile time: a
// row writes its SecAction directly in front. With tx.block=1 the first link matches and the
// argument decides; with 2 the chain ends at its first link.
#define CHAIN_GATE_RULES                                                                           \
    "SecRule TX:block \"@eq 1\" \"id:130,phase:2,deny,msg:'chained',chain\"\n"                     \
    "SecRule ARGS \"@rx evil\" \"setvar:tx.y=1\"\n"
// With tx.lvl unset, rule 122 sets 3, rule 123 then counts one variable and leaves it, and rule
// 124 denies with "default 3". With tx.lvl=1 set beforehand neither default applies, and 1 is
// below the 3 that rule 124 asks for.
#define DEFAULT_RULES                                                                              \
    "SecRule &TX:lvl \"@eq 0\" \"id:122,phase:1,pass,nolog,setvar:tx.lvl=3\"\n"                    \
    "SecRule &TX:lvl \"@eq 0\" \"id:123,phase:1,pass,nolog,setvar:tx.lvl=4\"\n"                    \
    "SecRule TX:lvl \"@ge 3\" \"id:124,phase:1,deny,msg:'default %{tx.lvl}'\"\n"

// Sets the level and a zero score in phase 1, so both are in place when the phase 2 rules of
// LEVEL_RULES read them.
std::string level(int n) {
    return "SecAction \"id:2,phase:1,pass,nolog,setvar:tx.paranoia_level=" + std::to_string(n) +
           ",setvar:tx.anomaly_score=0\"\n" + LEVEL_RULES;
}

// Rows worth tracing before a change: in skip_after_jumps_past_the_marker, rule 40 skips within
// phase 1 up to END, rule 43 after the marker is also phase 1 and denies, so phase 2 is not
// reached and the score stays at -1. In chain_whose_links_all_match, the third link sees GET in
// MATCHED_VAR because the link before it matched the method, not the argument.
const std::vector<construct_case> &construct_cases() {
    static const std::vector<construct_case> cases = {
        {"score_below_threshold_with_one_rule", SCORE_RULES, get("/?a=evil"), HTTP_NEW_HEAD, 0, 3,
         ""},
        {"score_reaches_threshold_only_with_two_rules", SCORE_RULES, get("/?a=evil&b=wicked"),
         HTTP_DROP, 99, 6, "score 6"},
        {"every_matching_value_adds_to_the_score", SCORE_RULES, get("/?a=evil&b=evil"), HTTP_DROP,
         99, 6, "score 6"},
        {"set_add_subtract",
         "SecAction \"id:1,phase:1,pass,setvar:tx.anomaly_score=10,setvar:tx.anomaly_score=+5,"
         "setvar:'tx.anomaly_score=-3'\"\n",
         get("/"), HTTP_NEW_HEAD, 0, 12, ""},
        {"unset_then_count_is_zero",
         "SecAction \"id:1,phase:1,pass,setvar:tx.x=1,setvar:!tx.x\"\n"
         "SecRule &TX:x \"@eq 0\" \"id:2,phase:1,deny,msg:'gone'\"\n",
         get("/"), HTTP_DROP, 2, -1, "gone"},
        {"macro_of_another_variable",
         "SecAction \"id:1,phase:1,pass,setvar:tx.base=4,setvar:tx.anomaly_score=%{tx.base}\"\n"
         "SecAction \"id:2,phase:1,pass,setvar:tx.anomaly_score=+%{TX.BASE}\"\n",
         get("/"), HTTP_NEW_HEAD, 0, 8, ""},
        // multiMatch: the operator also sees the value between the steps, so a last step
        // that garbles the text does not hide what the first one showed.
        {"multi_match_sees_the_value_before_a_garbling_step",
         "SecRule ARGS \"@rx eval\\(\" \"id:40,phase:2,deny,multiMatch,msg:'seen',"
         "t:none,t:urlDecodeUni,t:base64Decode\"\n",
         get("/?a=eval%28x%29"), HTTP_DROP, 40, -1, "seen"},
        {"multi_match_sees_the_decoded_value_too",
         "SecRule ARGS \"@rx eval\\(\" \"id:41,phase:2,deny,multiMatch,msg:'decoded',"
         "t:none,t:base64Decode\"\n",
         get("/?a=ZXZhbCh4KQ%3D%3D"), HTTP_DROP, 41, -1, "decoded"},
        {"without_multi_match_only_the_last_form_counts",
         "SecRule ARGS \"@rx eval\\(\" \"id:42,phase:2,deny,msg:'last',"
         "t:none,t:urlDecodeUni,t:base64Decode\"\n",
         get("/?a=eval%28x%29"), HTTP_NEW_HEAD, 0, -1, ""},
        // The whole-collection test judges all values by the bytes and lengths they hold
        // together: it must still find the one value that matches, in any letter case.
        {"collection_test_finds_the_capital_value_a_lowercase_step_turns",
         "SecRule ARGS \"@rx ^select\\b\" \"id:46,phase:2,deny,msg:'sel',t:none,t:lowercase\"\n",
         get("/?a=hello&b=there&c=SELECT+x&d=42"), HTTP_DROP, 46, -1, "sel"},
        {"collection_test_finds_the_one_long_enough_value",
         "SecRule ARGS_NAMES|ARGS \"@rx [a-z]{12}\" \"id:47,phase:2,deny,msg:'long'\"\n",
         get("/?a=hello&b=there&c=x&abcdefghijkl=1"), HTTP_DROP, 47, -1, "long"},
        {"collection_test_passes_values_too_short_for_the_expression",
         "SecRule ARGS_NAMES|ARGS \"@rx [a-z]{12}\" \"id:47,phase:2,deny,msg:'long'\"\n",
         get("/?a=hello&b=there&c=x&abcdefghijk=1"), HTTP_NEW_HEAD, 0, -1, ""},
        {"collection_test_finds_a_needed_byte_in_any_case",
         "SecRule REQUEST_HEADERS \"@rx (?i)x-evil:\" \"id:48,phase:1,deny,msg:'hdr'\"\n",
         get("/", "X-A: plain\r\nX-B: X-EVIL: yes\r\n"), HTTP_DROP, 48, -1, "hdr"},
        // The first link's actions run for every value it matched, each with its own
        // capture: the next link finds the one restricted name among many.
        {"first_link_sets_a_variable_for_every_matching_value",
         "SecAction \"id:1,phase:1,pass,nolog,setvar:'tx.bad=/proxy/ /if/'\"\n"
         "SecRule REQUEST_HEADERS_NAMES \"@rx ^.*$\" \"id:43,phase:2,deny,capture,t:none,"
         "t:lowercase,msg:'restricted',setvar:'tx.header_name_%{tx.0}=/%{tx.0}/',chain\"\n"
         "  SecRule TX:/^header_name_/ \"@within %{tx.bad}\" \"t:none\"\n",
         get("/", "Accept: */*\r\nProxy: http://x/\r\nX-Z: 1\r\n"), HTTP_DROP, 43, -1,
         "restricted"},
        {"first_link_with_no_restricted_name_among_many",
         "SecAction \"id:1,phase:1,pass,nolog,setvar:'tx.bad=/proxy/ /if/'\"\n"
         "SecRule REQUEST_HEADERS_NAMES \"@rx ^.*$\" \"id:43,phase:2,deny,capture,t:none,"
         "t:lowercase,msg:'restricted',setvar:'tx.header_name_%{tx.0}=/%{tx.0}/',chain\"\n"
         "  SecRule TX:/^header_name_/ \"@within %{tx.bad}\" \"t:none\"\n",
         get("/", "Accept: */*\r\nX-Proxy-Id: 1\r\nX-Z: 1\r\n"), HTTP_NEW_HEAD, 0, -1, ""},
        // Word selectors, anywhere in the name or at its start, without regard to case.
        {"word_selector_leaves_out_names_holding_it",
         "SecRule REQUEST_COOKIES|!REQUEST_COOKIES:/__utm/ \"@rx evil\" \"id:44,phase:2,deny\"\n",
         get("/", "Cookie: X__UTMz=evil; b=ok\r\n"), HTTP_NEW_HEAD, 0, -1, ""},
        {"word_selector_keeps_other_names",
         "SecRule REQUEST_COOKIES|!REQUEST_COOKIES:/__utm/ \"@rx evil\" \"id:44,phase:2,deny\"\n",
         get("/", "Cookie: _utm=evil\r\n"), HTTP_DROP, 44, -1, ""},
        {"anchored_word_selector", "SecRule ARGS:/^pre_/ \"@rx evil\" \"id:45,phase:2,deny\"\n",
         get("/?x_pre_a=evil&PRE_b=evil"), HTTP_DROP, 45, -1, ""},
        {"anchored_word_selector_not_inside_a_name",
         "SecRule ARGS:/^pre_/ \"@rx evil\" \"id:45,phase:2,deny\"\n", get("/?x_pre_a=evil"),
         HTTP_NEW_HEAD, 0, -1, ""},
        // REQUEST_BODY holds the body as sent, whatever processor parses it.
        {"request_body_of_a_json_body",
         "SecRule REQUEST_BODY \"@contains {\\\"a\\\"\" \"id:46,phase:2,deny\"\n",
         post("/", "application/json", "{\"a\":1}"), HTTP_DROP, 46, -1, ""},
        {"request_body_of_a_multipart_body",
         "SecRule REQUEST_BODY \"@contains name=\\\"f\\\"\" \"id:47,phase:2,deny\"\n",
         post("/", "multipart/form-data; boundary=B",
              "--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n--B--\r\n"),
         HTTP_DROP, 47, -1, ""},
        {"chain_whose_second_link_fails",
         "SecRule ARGS \"@rx evil\" \"id:30,phase:2,deny,msg:'chained',chain\"\n"
         "    SecRule REQUEST_METHOD \"@streq POST\" \"t:none,setvar:tx.anomaly_score=+5\"\n",
         get("/?a=evil"), HTTP_NEW_HEAD, 0, -1, ""},
        {"chain_link_reads_what_the_link_before_set",
         "SecRule REQUEST_HEADERS:Content-Type \"@rx ^[^;\\s]+\" "
         "\"id:31,phase:2,deny,capture,msg:'type %{tx.ct}',"
         "setvar:'tx.ct=|%{tx.0}|',chain\"\n"
         "    SecRule TX:ct \"!@within |text/html| |application/json|\" \"t:lowercase\"\n",
         post("/", "text/plain; charset=utf-8", "x"), HTTP_DROP, 31, -1, "type |text/plain|"},
        {"variables_named_at_run_time",
         "SecRule ARGS \"@rx ^https?://([^/]*)\" \"id:33,phase:2,deny,capture,msg:'off-site "
         "%{MATCHED_VAR_NAME}',"
         "setvar:'tx.rfi_parameter_%{MATCHED_VAR_NAME}=.%{tx.1}',chain\"\n"
         "    SecRule TX:/rfi_parameter_.*/ \"!@endsWith .%{request_headers.host}\" \"t:none\"\n",
         get("/?page=http://evil.example/x"), HTTP_DROP, 33, -1,
         "off-site TX:rfi_parameter_args:page"},
        {"variables_named_at_run_time_same_site",
         "SecRule ARGS \"@rx ^https?://([^/]*)\" \"id:33,phase:2,deny,capture,msg:'off-site "
         "%{MATCHED_VAR_NAME}',"
         "setvar:'tx.rfi_parameter_%{MATCHED_VAR_NAME}=.%{tx.1}',chain\"\n"
         "    SecRule TX:/rfi_parameter_.*/ \"!@endsWith .%{request_headers.host}\" \"t:none\"\n",
         get("/?page=http://a.example/x"), HTTP_NEW_HEAD, 0, -1, ""},
        // Name expressions ending in an item that may match nothing ("_*"), as the rule set
        // picks run-time-named variables; a name is seen up to a NUL byte.
        {"selector_with_a_closing_star_picks_run_time_names",
         "SecRule ARGS_NAMES \"@rx ^(.*)$\" \"id:50,phase:2,pass,nolog,capture,"
         "setvar:'tx.mark_%{tx.1}=1'\"\n"
         "SecRule TX:/evil_*/ \"@eq 1\" \"id:51,phase:2,deny,msg:'marked'\"\n",
         get("/?x_EVIL=1"), HTTP_DROP, 51, -1, "marked"},
        {"selector_with_a_closing_star_leaves_other_names",
         "SecRule ARGS_NAMES \"@rx ^(.*)$\" \"id:50,phase:2,pass,nolog,capture,"
         "setvar:'tx.mark_%{tx.1}=1'\"\n"
         "SecRule TX:/evil_*/ \"@eq 1\" \"id:51,phase:2,deny,msg:'marked'\"\n",
         get("/?x_evi=1&vile=1"), HTTP_NEW_HEAD, 0, -1, ""},
        {"selector_sees_a_name_up_to_its_nul",
         "SecRule ARGS_NAMES \"@rx ^(.*)$\" \"id:50,phase:2,pass,nolog,capture,"
         "setvar:'tx.mark_%{tx.1}=1'\"\n"
         "SecRule TX:/evil/ \"@eq 1\" \"id:51,phase:2,deny,msg:'marked'\"\n",
         get("/?x%00evil=1"), HTTP_NEW_HEAD, 0, -1, ""},
        {"starter_actions_run_when_a_later_link_fails",
         "SecRule ARGS \"@rx evil\" "
         "\"id:32,phase:2,deny,msg:'chained',chain,setvar:tx.anomaly_score=+2\"\n"
         "    SecRule REQUEST_METHOD \"@streq POST\" \"t:none\"\n",
         get("/?a=evil"), HTTP_NEW_HEAD, 0, 2, ""},
        {"chain_whose_links_all_match",
         "SecRule ARGS \"@rx evil\" \"id:30,phase:2,deny,msg:'chained',chain\"\n"
         "    SecRule REQUEST_METHOD \"@streq GET\" \"chain\"\n"
         "        SecRule MATCHED_VAR \"@streq GET\" \"setvar:tx.anomaly_score=+5\"\n",
         get("/?a=evil"), HTTP_DROP, 30, 5, "chained"},
        {"skip_after_jumps_past_the_marker",
         "SecRule REQUEST_FILENAME \"@beginsWith /static\" "
         "\"id:40,phase:1,pass,nolog,skipAfter:END\"\n"
         "SecRule ARGS \"@rx evil\" \"id:41,phase:2,deny,msg:'not skipped'\"\n"
         "SecMarker END\n"
         "SecAction \"id:42,phase:2,pass,setvar:tx.anomaly_score=+5\"\n"
         "SecRule ARGS \"@rx evil\" \"id:43,phase:1,deny,msg:'phase 1 after the marker'\"\n",
         get("/static/x.css?a=evil"), HTTP_DROP, 43, -1, "phase 1 after the marker"},
        {"skip_after_in_phase_two",
         "SecRule REQUEST_FILENAME \"@beginsWith /static\" "
         "\"id:40,phase:2,pass,nolog,skipAfter:END\"\n"
         "SecRule ARGS \"@rx evil\" \"id:41,phase:2,deny,msg:'not skipped'\"\n"
         "SecMarker END\n"
         "SecAction \"id:42,phase:2,pass,setvar:tx.anomaly_score=+5\"\n",
         get("/static/x.css?a=evil"), HTTP_NEW_HEAD, 0, 5, ""},
        {"skip_counts_rules",
         "SecAction \"id:1,phase:2,pass,skip:1\"\n"
         "SecAction \"id:2,phase:2,deny,msg:'skipped'\"\n"
         "SecAction \"id:3,phase:2,deny,msg:'third'\"\n",
         get("/"), HTTP_DROP, 3, -1, "third"},
        {"level_gate_at_level_one", nullptr, get("/?a=evil"), HTTP_NEW_HEAD, 0, 1, ""},
        {"level_gate_at_level_two", nullptr, get("/?a=evil"), HTTP_DROP, 21, 0, "level 2 rule"},
        {"phase_one_runs_before_phase_two_whatever_the_file_order",
         "SecRule TX:seen \"@eq 1\" \"id:50,phase:2,deny,msg:'phase 1 was first'\"\n"
         "SecAction \"id:51,phase:1,pass,setvar:tx.seen=1\"\n",
         get("/"), HTTP_DROP, 50, -1, "phase 1 was first"},
        {"block_follows_the_default_action",
         "SecDefaultAction \"phase:2,log,deny\"\n"
         "SecRule ARGS \"@rx evil\" \"id:60,phase:2,block,msg:'blocked'\"\n",
         get("/?a=evil"), HTTP_DROP, 60, -1, "blocked"},
        {"block_with_a_pass_default_only_scores",
         "SecDefaultAction \"phase:2,log,pass\"\n"
         "SecRule ARGS \"@rx evil\" "
         "\"id:60,phase:2,block,msg:'blocked',setvar:tx.anomaly_score=+5\"\n",
         get("/?a=evil"), HTTP_NEW_HEAD, 0, 5, ""},
        {"exclusion_of_one_argument",
         "SecRule ARGS|!ARGS:safe \"@rx evil\" \"id:70,phase:2,deny,msg:'x'\"\n",
         get("/?safe=evil"), HTTP_NEW_HEAD, 0, -1, ""},
        {"exclusion_leaves_the_others",
         "SecRule ARGS|!ARGS:safe \"@rx evil\" \"id:70,phase:2,deny,msg:'x'\"\n",
         get("/?safe=1&other=evil"), HTTP_DROP, 70, -1, ""},
        {"exclusion_by_expression",
         "SecRule REQUEST_COOKIES|!REQUEST_COOKIES:/^__utm/ \"@rx evil\" "
         "\"id:71,phase:2,deny,msg:'x'\"\n",
         get("/", "Cookie: __utmz=evil; keep=1\r\n"), HTTP_NEW_HEAD, 0, -1, ""},
        {"count_of_arguments",
         "SecRule &ARGS \"@gt 2\" \"id:80,phase:2,deny,msg:'%{MATCHED_VAR} arguments'\"\n",
         get("/?a=1&b=2&c=3"), HTTP_DROP, 80, -1, "3 arguments"},
        {"count_of_arguments_below", "SecRule &ARGS \"@gt 2\" \"id:80,phase:2,deny,msg:'many'\"\n",
         get("/?a=1&b=2"), HTTP_NEW_HEAD, 0, -1, ""},
        {"count_of_a_missing_header_is_zero",
         "SecRule &REQUEST_HEADERS:Accept \"@eq 0\" \"id:81,phase:1,deny,msg:'no accept'\"\n",
         get("/"), HTTP_DROP, 81, -1, "no accept"},
        {"ctl_removes_a_rule_for_this_request",
         "SecRule REQUEST_FILENAME \"@beginsWith /admin\" "
         "\"id:90,phase:1,pass,nolog,ctl:ruleRemoveById=92\"\n"
         "SecRule ARGS \"@rx evil\" \"id:92,phase:2,deny,msg:'x'\"\n",
         get("/admin/x?a=evil"), HTTP_NEW_HEAD, 0, -1, ""},
        {"ctl_removal_is_per_request",
         "SecRule REQUEST_FILENAME \"@beginsWith /admin\" "
         "\"id:90,phase:1,pass,nolog,ctl:ruleRemoveById=92\"\n"
         "SecRule ARGS \"@rx evil\" \"id:92,phase:2,deny,msg:'x'\"\n",
         get("/shop?a=evil"), HTTP_DROP, 92, -1, ""},
        {"ctl_removes_one_target",
         "SecRule REQUEST_FILENAME \"@endsWith /post.php\" "
         "\"id:90,phase:1,pass,nolog,ctl:ruleRemoveTargetById=92;ARGS:content\"\n"
         "SecRule ARGS \"@rx evil\" \"id:92,phase:2,deny,msg:'x'\"\n",
         get("/post.php?content=evil"), HTTP_NEW_HEAD, 0, -1, ""},
        {"ctl_target_removal_leaves_other_targets",
         "SecRule REQUEST_FILENAME \"@endsWith /post.php\" "
         "\"id:90,phase:1,pass,nolog,ctl:ruleRemoveTargetById=92;ARGS:content\"\n"
         "SecRule ARGS \"@rx evil\" \"id:92,phase:2,deny,msg:'x'\"\n",
         get("/post.php?content=1&title=evil"), HTTP_DROP, 92, -1, ""},
        {"ctl_removes_by_tag",
         "SecAction \"id:90,phase:1,pass,nolog,ctl:ruleRemoveTargetByTag=attack-sqli;ARGS:q\"\n"
         "SecRule ARGS \"@rx evil\" \"id:92,phase:2,deny,msg:'x',tag:'attack-sqli'\"\n",
         get("/?q=evil"), HTTP_NEW_HEAD, 0, -1, ""},
        {"rule_engine_off",
         "SecAction \"id:90,phase:1,pass,nolog,ctl:ruleEngine=Off\"\n"
         "SecAction \"id:91,phase:2,deny,msg:'x'\"\n",
         get("/"), HTTP_NEW_HEAD, 0, -1, ""},
        {"matched_var_macros",
         "SecRule ARGS \"@rx evil\" \"id:100,phase:2,deny,msg:'%{MATCHED_VAR_NAME} is "
         "%{MATCHED_VAR}'\"\n",
         get("/?q=very+evil"), HTTP_DROP, 100, -1, "ARGS:q is very evil"},
        {"capture_into_tx",
         "SecRule ARGS \"@rx (ev)(il)\" "
         "\"id:101,phase:2,deny,capture,msg:'%{TX.0}/%{TX.2}',chain\"\n"
         "    SecRule TX:1 \"@streq ev\" \"t:none\"\n",
         get("/?q=so+evil"), HTTP_DROP, 101, -1, "evil/il"},
        {"transformations_before_the_operator",
         "SecRule ARGS \"@streq <script>\" "
         "\"id:102,phase:2,deny,t:none,t:urlDecodeUni,t:htmlEntityDecode,"
         "t:lowercase,msg:'x'\"\n",
         get("/?q=%26lt%3BSCRIPT%26gt%3B"), HTTP_DROP, 102, -1, ""},
        {"t_none_clears_the_default_transformations",
         "SecDefaultAction \"phase:2,log,pass,t:lowercase\"\n"
         "SecRule ARGS \"@streq EVIL\" \"id:103,phase:2,deny,t:none,msg:'x'\"\n",
         get("/?q=EVIL"), HTTP_DROP, 103, -1, ""},
        {"default_transformations_apply",
         "SecDefaultAction \"phase:2,log,pass,t:lowercase\"\n"
         "SecRule ARGS \"@streq evil\" \"id:103,phase:2,deny,msg:'x'\"\n",
         get("/?q=EVIL"), HTTP_DROP, 103, -1, ""},
        {"allow_ends_the_rules",
         "SecRule REMOTE_ADDR \"@ipMatch 192.0.2.0/24\" \"id:104,phase:1,allow\"\n"
         "SecAction \"id:105,phase:2,deny,msg:'x'\"\n",
         get("/"), HTTP_NEW_HEAD, 0, -1, ""},
        {"response_side_rules_are_not_run",
         "SecAction \"id:106,phase:4,deny,msg:'response'\"\n"
         "SecRule RESPONSE_BODY \"@rx .\" \"id:107,phase:2,deny,msg:'r'\"\n",
         get("/"), HTTP_NEW_HEAD, 0, -1, ""},
        {"removed_at_load",
         "SecRule ARGS \"@rx evil\" "
         "\"id:108,phase:2,deny,msg:'x',setvar:tx.x=1\"\nSecRuleRemoveById 108\n",
         get("/?a=evil"), HTTP_NEW_HEAD, 0, -1, ""},
        {"target_updated_at_load",
         "SecRule ARGS \"@rx evil\" \"id:109,phase:2,deny,msg:'x',setvar:tx.x=1\"\n"
         "SecRuleUpdateTargetById 109 \"!ARGS:note\"\n",
         get("/?note=evil"), HTTP_NEW_HEAD, 0, -1, ""},
        {"deny_in_phase_one_wins",
         "SecRule REQUEST_METHOD \"!@within GET HEAD POST\" "
         "\"id:110,phase:1,deny,msg:'method %{REQUEST_METHOD}',setvar:tx.x=1\"\n",
         "PUT /x HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", HTTP_DROP, 110, -1,
         "method PUT"},
        // Gates on transaction variables (judged without the general value walk): a count
        // and the value, either of which may decide; a negated comparison; defaults set only
        // where the operator set nothing.
        {"gate_on_count_and_value_skips_when_unset", GATE_RULES, get("/?a=evil"), HTTP_NEW_HEAD, 0,
         -1, ""},
        {"gate_on_count_and_value_skips_at_zero",
         "SecAction \"id:119,phase:1,pass,nolog,setvar:tx.excl=0\"\n" GATE_RULES, get("/?a=evil"),
         HTTP_NEW_HEAD, 0, -1, ""},
        {"gate_on_count_and_value_runs_the_rules_when_set",
         "SecAction \"id:119,phase:1,pass,nolog,setvar:tx.excl=1\"\n" GATE_RULES, get("/?a=evil"),
         HTTP_DROP, 121, -1, "gated"},
        {"gate_on_the_count_not_the_value",
         "SecAction \"id:119,phase:1,pass,nolog,setvar:tx.k=5\"\n"
         "SecRule &TX:k \"@eq 1\" \"id:120,phase:2,pass,nolog,skipAfter:END\"\n"
         "SecRule ARGS \"@rx evil\" \"id:121,phase:2,deny,msg:'x'\"\n"
         "SecMarker \"END\"\n",
         get("/?a=evil"), HTTP_NEW_HEAD, 0, -1, ""},
        {"gate_on_an_unset_value_never_matches",
         "SecRule TX:missing \"@eq 0\" \"id:120,phase:2,pass,nolog,skipAfter:END\"\n"
         "SecRule ARGS \"@rx evil\" \"id:121,phase:2,deny,msg:'x',setvar:tx.y=1\"\n"
         "SecMarker \"END\"\n",
         get("/?a=evil"), HTTP_DROP, 121, -1, "x"},
        {"chain_led_by_a_gate_that_matches",
         "SecAction \"id:119,phase:1,pass,nolog,setvar:tx.block=1\"\n" CHAIN_GATE_RULES,
         get("/?a=evil"), HTTP_DROP, 130, -1, "chained"},
        {"chain_led_by_a_gate_that_misses",
         "SecAction \"id:119,phase:1,pass,nolog,setvar:tx.block=2\"\n" CHAIN_GATE_RULES,
         get("/?a=evil"), HTTP_NEW_HEAD, 0, -1, ""},
        {"negated_gate",
         "SecAction \"id:119,phase:1,pass,nolog,setvar:tx.lvl=07\"\n"
         "SecRule TX:LVL \"!@ge 7\" \"id:120,phase:2,pass,nolog,skipAfter:END\"\n"
         "SecRule ARGS \"@rx evil\" \"id:121,phase:2,deny,msg:'level %{tx.lvl}'\"\n"
         "SecMarker \"END\"\n",
         get("/?a=evil"), HTTP_DROP, 121, -1, "level 07"},
        {"default_set_where_unset", DEFAULT_RULES, get("/"), HTTP_DROP, 124, -1, "default 3"},
        {"default_kept_where_set",
         "SecAction \"id:119,phase:1,pass,nolog,setvar:tx.lvl=1\"\n" DEFAULT_RULES, get("/"),
         HTTP_NEW_HEAD, 0, -1, ""},
        // Scores from numbers held as text: a captured number, a number past to_num's
        // precision, a variable set from text.
        {"score_from_a_captured_number",
         "SecAction \"id:119,phase:1,pass,nolog,setvar:tx.anomaly_score=1\"\n"
         "SecRule ARGS:n \"@rx ^(\\d+)\" "
         "\"id:125,phase:2,pass,capture,setvar:tx.anomaly_score=+%{tx.1}\"\n",
         get("/?n=12abc"), HTTP_NEW_HEAD, 0, 13, ""},
        {"score_past_the_precision_of_numbers",
         "SecAction \"id:119,phase:1,pass,nolog,setvar:tx.big=99999999999999999999,"
         "setvar:tx.anomaly_score=+%{tx.big},setvar:tx.anomaly_score=+%{tx.big},"
         "setvar:tx.anomaly_score=+1\"\n",
         get("/"), HTTP_NEW_HEAD, 0, 2000000000000000, ""},
        {"score_from_a_variable_set_from_text",
         "SecRule REQUEST_HEADERS:X-N \"@rx .\" "
         "\"id:126,phase:1,pass,setvar:tx.n=%{MATCHED_VAR},setvar:tx.anomaly_score=+%{tx.n}\"\n"
         "SecRule TX:N \"@gt 40\" \"id:127,phase:1,pass,setvar:tx.anomaly_score=+%{tx.n}\"\n",
         get("/", "X-N:  42\r\n"), HTTP_NEW_HEAD, 0, 84, ""},
    };
    return cases;
}

// A denied request is an attack whatever its rule's id: ids up to 100 are reported as 101.
int32_t attack_id(int32_t id) {
    // For example, rule 99 is expected as 101, while rule 130 keeps its number.
    return id < HTTP_ID_ATTACK_MIN ? HTTP_ID_ATTACK_MIN : id;
}

// Joins the Engine fixture, which already derives from testing::Test, with the parameter
// interface, so load and run can be used in a parameterised test.
class Constructs : public Engine, public ::testing::WithParamInterface<construct_case> {};

TEST_P(Constructs, VerdictAndScore) {
    const construct_case &c = GetParam();
    const std::string name = c.name;
    std::string rules;
    // A null text would crash the std::string, so those rows take the branch that builds the level
    // rules.
    if (c.rules)
        rules = c.rules;
    else
        rules = level(name.find("one") != std::string::npos ? 1 : 2);
    // The engine reads files written for it; one setvar anywhere says so.
    if (rules.find("setvar:") == std::string::npos && rules.find("ctl:") == std::string::npos)
        rules += "SecAction \"id:1000,phase:1,pass,nolog,setvar:tx.engine=1\"\n";
    // The SecAction added above runs in phase 1 with pass and nolog, so it changes neither verdict
    // nor score.
    load(rules);
    const result r = run(c.request);
    // A wrong verdict prints the deciding rule, its message and the loader's output, since a rule
    // refused at load is a common reason for a request to pass.
    EXPECT_EQ(r.verdict, c.verdict) << r.rule_id << " " << r.msg << "\n" << out;
    // Rows that expect a deciding rule compare its reported id; rows with 0 require an id below
    // the attack range.
    if (c.rule_id) {
        EXPECT_EQ(r.rule_id, attack_id(c.rule_id)) << r.msg;
    } else {
        EXPECT_LT(r.rule_id, HTTP_ID_ATTACK_MIN);
    }
    // An expected score of 0 is compared just for rule 21, where the level rules set the score to
    // 0 explicitly. The other scores, -1 included, are compared as they stand.
    if (c.score != 0 || c.rule_id == 21) {
        EXPECT_EQ(r.score, c.score);
    }
    // An empty expected text is found in any message, so rows that do not care about the message
    // pass this line.
    EXPECT_NE(r.msg.find(c.msg), std::string::npos) << r.msg;
}

INSTANTIATE_TEST_SUITE_P(Table, Constructs, ::testing::ValuesIn(construct_cases()),
                         [](const ::testing::TestParamInfo<construct_case> &i) {
                             // Uses the row's name instead of an index, so a failure names the
                             // construct and a single row can be picked with a test filter.
                             return std::string(i.param.name);
                         });

// Each variable as a rule sees it: the rule denies when the variable holds the value.
struct variable_case {
    // Serves as the test's name, with the same demand for unique letters, digits and underscores.
    const char *name;
    // Written into the rule as its target, with a selector where one is needed, such as
    // ARGS:json.user.name.
    const char *var;
    // Operator and parameter together, without quotes, so that the test can put "!" directly in
    // front of it.
    const char *op;
    std::string request;
    bool one_value = true; // the negated operator then passes (other values would match it)
};

// The rows fix what each variable holds. REQUEST_URI keeps /a%20b/c.php as sent, while
// REQUEST_FILENAME shows it decoded as "/a b/c.php"; cookie values stay encoded too. JSON members
// get dotted names under "json" and array elements count from 0, so "b" in {"tags":["a","b"]} is
// json.tags.array_1.
const std::vector<variable_case> &variable_cases() {
    static const std::vector<variable_case> cases = {
        {"args_get_decoded_plus_is_blank", "ARGS_GET:q", "@streq a b'c", get("/s?q=a+b%27c")},
        {"args_names", "ARGS_NAMES", "@streq na me", get("/s?na%20me=1")},
        {"args_get_names", "ARGS_GET_NAMES", "@streq x", get("/s?x=1")},
        {"args_post_form", "ARGS_POST:msg", "@streq it's fine",
         post("/f", "application/x-www-form-urlencoded", "msg=it%27s+fine")},
        {"args_holds_get_and_post", "ARGS:g", "@streq 1",
         post("/f?g=1", "application/x-www-form-urlencoded", "p=2")},
        {"request_headers_by_name", "REQUEST_HEADERS:referer", "@streq http://r.example/",
         get("/", "Referer: http://r.example/\r\n")},
        {"request_headers_keep_their_case", "REQUEST_HEADERS:X-Token", "@streq AbC",
         get("/", "X-Token:   AbC  \r\n")},
        {"request_headers_names", "REQUEST_HEADERS_NAMES", "@streq X-Custom-Name",
         get("/", "X-Custom-Name: 1\r\n"), false},
        {"request_cookies", "REQUEST_COOKIES:sid", "@streq a%20b",
         get("/", "Cookie: x=1; sid=a%20b\r\n")},
        {"request_cookies_names", "REQUEST_COOKIES_NAMES", "@streq theme",
         get("/", "Cookie: theme=dark\r\n")},
        {"request_uri_is_raw", "REQUEST_URI", "@streq /a%20b/c.php?x=%27",
         get("/a%20b/c.php?x=%27")},
        {"request_uri_of_an_absolute_target", "REQUEST_URI", "@streq /p?q=1",
         get("http://h.example/p?q=1")},
        {"request_uri_raw", "REQUEST_URI_RAW", "@streq http://h.example/p?q=1",
         get("http://h.example/p?q=1")},
        {"request_filename_is_decoded", "REQUEST_FILENAME", "@streq /a b/c.php",
         get("/a%20b/c.php?x=1")},
        {"request_basename", "REQUEST_BASENAME", "@streq c.php", get("/a%20b/c.php?x=1")},
        {"request_line", "REQUEST_LINE", "@streq GET /x?y=1 HTTP/1.1", get("/x?y=1")},
        {"request_method", "REQUEST_METHOD", "@streq GET", get("/")},
        {"request_protocol", "REQUEST_PROTOCOL", "@streq HTTP/1.1", get("/")},
        {"query_string", "QUERY_STRING", "@streq a=1&b=%27", get("/x?a=1&b=%27")},
        {"request_body_of_a_form", "REQUEST_BODY", "@streq a=1&b=2",
         post("/f", "application/x-www-form-urlencoded", "a=1&b=2")},
        {"json_member", "ARGS:json.user.name", "@streq Ann",
         post("/j", "application/json", "{\"user\":{\"name\":\"Ann\"}}")},
        {"json_array_element", "ARGS:json.tags.array_1", "@streq b",
         post("/j", "application/json", "{\"tags\":[\"a\",\"b\"]}")},
        {"json_escapes", "ARGS_POST:json.t", "@rx ^<x\\x22\\t>$",
         post("/j", "application/json", "{\"t\":\"\\u003cx\\\"\\t\\u003e\"}")},
        {"json_names", "ARGS_NAMES", "@streq json.a.b",
         post("/j", "application/json", "{\"a\":{\"b\":1}}")},
        {"files_holds_the_file_name", "FILES:up", "@streq shell.php",
         post("/u", "multipart/form-data; boundary=XyZ",
              "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"shell.php\"\r\n"
              "Content-Type: application/x-php\r\n\r\n<?php ?>\r\n--XyZ--\r\n")},
        {"files_names", "FILES_NAMES", "@streq up",
         post("/u", "multipart/form-data; boundary=XyZ",
              "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; "
              "filename=\"a.txt\"\r\n\r\nhi\r\n--XyZ--\r\n")},
        {"multipart_part_headers", "MULTIPART_PART_HEADERS:f", "@streq Content-Type: text/x-evil",
         post("/u", "multipart/form-data; boundary=XyZ",
              "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\nContent-Type: "
              "text/x-evil\r\n\r\nhi\r\n--XyZ--\r\n"),
         false},
        {"multipart_value_is_an_argument", "ARGS_POST:f", "@rx ^line one\\r\\nline two$",
         post("/u", "multipart/form-data; boundary=XyZ",
              "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nline one\r\nline "
              "two\r\n--XyZ--\r\n")},
        {"reqbody_processor", "REQBODY_PROCESSOR", "@streq JSON",
         post("/j", "application/json", "{}")},
        {"remote_addr", "REMOTE_ADDR", "@ipMatch 192.0.2.0/24,2001:db8::/32", get("/")},
    };
    return cases;
}

// Adds the table's rows to the Engine fixture, so each row starts from an empty engine.
class Variables : public Engine, public ::testing::WithParamInterface<variable_case> {};

TEST_P(Variables, RuleSeesTheValue) {
    const variable_case &c = GetParam();
    // For the first row this gives the target ARGS_GET:q with "@streq a b'c". The setvar is there
    // so that the scoring engine takes the file, as files without setvar, ctl or TX keep the older
    // reading.
    load(std::string("SecRule ") + c.var + " \"" + c.op +
         "\" \"id:7,phase:2,deny,msg:'seen',setvar:tx.x=1\"\n");
    EXPECT_EQ(run(c.request).verdict, HTTP_DROP) << c.var << " " << c.op;
    // The negated operator on the same value passes.
    if (!c.one_value) return;
    // The first rule has to go before the negated one is loaded; left in place it would deny the
    // same request again and the pass below could not be seen.
    ASSERT_EQ(init_pools(), 1);
    gvar.action = NX_ACTION_DROP;
    load(std::string("SecRule ") + c.var + " \"!" + c.op +
         "\" \"id:7,phase:2,deny,msg:'seen',setvar:tx.x=1\"\n");
    // Together with the first half this shows that the variable holds exactly one fitting value: a
    // variable that came out empty or missing would already have failed the drop above.
    EXPECT_EQ(run(c.request).verdict, HTTP_NEW_HEAD) << c.var << " !" << c.op;
}

INSTANTIATE_TEST_SUITE_P(Table, Variables, ::testing::ValuesIn(variable_cases()),
                         [](const ::testing::TestParamInfo<variable_case> &i) {
                             return std::string(i.param.name);
                         });

// Operators on one argument value.
struct operator_case {
    // Operator with its parameter, placed between the quotes of a rule on ARGS:v.
    const char *op;
    const char *value; // as sent in the query (percent-encoded)
    // Whether the operator reports a match, which for the validate operators means that the value
    // is invalid.
    bool match;
};

// The validate operators match on bad input: a tab is byte 9, outside 32-126, and so a match,
// while abc123 stays within 48-57 and 97-122 and is none. Numeric operators read text as a number,
// so 05 equals 5 and abc counts as 0. Values are decoded once on their way into ARGS, so a%2541
// reaches the operator as a%41.
const operator_case operator_cases[] = {
    {"@rx ^a.c$", "abc", true},
    {"@rx ^A", "abc", false}, // case-sensitive unless the expression says (?i)
    {"@rx (?i)^A", "abc", true},
    {"@rx a.c", "a%0Ac", true}, // "." takes a line feed too
    {"@pm foo bar", "xBARx", true},
    {"@pm foo bar", "fo ba", false},
    {"@streq abc", "abc", true},
    {"@streq abc", "abcd", false},
    {"@contains bc", "abcd", true},
    {"@contains BC", "abcd", false},
    {"@containsWord cat", "the+cat+sat", true},
    {"@containsWord cat", "concatenate", false},
    {"@beginsWith ab", "abc", true},
    {"@beginsWith bc", "abc", false},
    {"@endsWith bc", "abc", true},
    {"@endsWith ab", "abc", false},
    {"@within GET HEAD POST", "HEAD", true},
    {"@within GET HEAD POST", "PUT", false},
    {"@eq 5", "5", true},
    {"@eq 5", "05", true},
    {"@eq 0", "abc", true}, // not a number: 0
    {"@ge 5", "5", true},
    {"@gt 5", "5", false},
    {"@lt 5", "4", true},
    {"@lt 5", "-7", true},
    {"@validateByteRange 32-126", "plain+text", true == false},
    {"@validateByteRange 32-126", "tab%09here", true},
    {"@validateByteRange 48-57,97-122", "abc123", false},
    {"@validateUrlEncoding", "a%2541", false}, // decoded once: "a%41" is well-formed
    {"@validateUrlEncoding", "a%25zz", true},  // decoded once: "a%zz"
    {"@validateUtf8Encoding", "%C3%A9t%C3%A9", false},
    {"@validateUtf8Encoding", "%C0%AF", true},    // overlong
    {"@validateUtf8Encoding", "%ED%A0%80", true}, // surrogate
    {"@validateUtf8Encoding", "%E2%82", true},    // cut short
    {"@ipMatch 10.0.0.0/8,192.168.1.1", "10.20.30.40", true},
    {"@ipMatch 10.0.0.0/8,192.168.1.1", "192.168.1.2", false},
    {"@ipMatch 2001:db8::/32", "2001:db8::1", true},
    {"@detectSQLi", "1%27+or+%271%27%3D%271", true},
    {"@detectSQLi", "O%27Brien", false},
    {"@detectXSS", "%3Cscript%3Ealert(1)%3C%2Fscript%3E", true},
    {"@detectXSS", "a+%3C+b", false},
    {"@unconditionalMatch", "x", true},
    {"@noMatch", "x", false},
    {"@rbl bl.example", "x", false}, // needs an outside service: never a match here
};

// Adds the operator rows to the Engine fixture.
class Operators : public Engine, public ::testing::WithParamInterface<operator_case> {};

TEST_P(Operators, MatchOrNot) {
    const operator_case &c = GetParam();
    // t:none keeps default transformations away, so the operator sees the argument just as it was
    // decoded from the query.
    load(std::string("SecRule ARGS:v \"") + c.op +
         "\" \"id:8,phase:2,deny,t:none,msg:'m',setvar:tx.x=1\"\n");
    // A match denies and anything else passes, so the verdict alone shows the operator's answer.
    EXPECT_EQ(run(get(std::string("/?v=") + c.value)).verdict, c.match ? HTTP_DROP : HTTP_NEW_HEAD)
        << c.op << " on " << c.value;
}

// No name function here, because the operator texts hold spaces and signs that a test name may not
// contain; the rows are numbered instead.
INSTANTIATE_TEST_SUITE_P(Table, Operators, ::testing::ValuesIn(operator_cases));

TEST_F(Engine, PhraseListOfManyPhrases) {
    std::string phrases;
    // Multiplying by 7919, which shares no factor with 100000, gives 300 different numbers in
    // scattered order, so the phrases are neither sorted nor repeated. The x after the digits ends
    // each phrase.
    for (int i = 0; i < 300; i++)
        phrases += "phrase" + std::to_string(i * 7919 % 100000) + "x ";
    load("SecRule ARGS \"@pm " + phrases +
         "\" \"id:9,phase:2,deny,msg:'%{MATCHED_VAR}',setvar:tx.x=1\"\n");
    // Phrase 137 in mixed case, inside other text.
    const std::string hit = "phrase" + std::to_string(137 * 7919 % 100000) + "X";
    EXPECT_EQ(run(get("/?a=zz" + hit + "zz")).verdict, HTTP_DROP);
    // The shared beginning "phrase" alone must not match, since each entry goes on with digits and
    // an x.
    EXPECT_EQ(run(get("/?a=phrase&b=x+phrase")).verdict, HTTP_NEW_HEAD);
    // From a file, one phrase a line, comments and blank lines skipped.
    ASSERT_EQ(init_pools(), 1);
    gvar.action = NX_ACTION_DROP;
    std::string file = "# words\n\n";
    // Entries run from Word0-end to Word499-end, which makes word499-end the last hit and
    // word500-end the first miss.
    for (int i = 0; i < 500; i++)
        file += "Word" + std::to_string(i) + "-end\n";
    // Written into the directory of the rule file, as the rule names words.data without a path.
    ASSERT_TRUE(qtest::write_file(dir / "words.data", file));
    load("SecRule ARGS \"@pmFromFile words.data\" \"id:9,phase:2,deny,msg:'m',setvar:tx.x=1\"\n");
    EXPECT_EQ(run(get("/?a=xxword499-endxx")).verdict, HTTP_DROP);
    EXPECT_EQ(run(get("/?a=word500-end")).verdict, HTTP_NEW_HEAD);
    // The argument decodes to "# words", the comment line of the file; a match would mean that
    // comments are taken as phrases.
    EXPECT_EQ(run(get("/?a=%23+words")).verdict, HTTP_NEW_HEAD);
}

// What rules found in a header text is kept across requests: only the same bytes reuse it,
// a header changed in one byte is judged afresh, and a rule whose parameter holds a variable
// is judged every time.
TEST_F(Engine, HeaderTextsSeenOnEarlierRequestsAreJudgedTheSame) {
    // Rule 10 depends on the header text alone, so its result can be reused. Rule 12 compares X-A
    // with tx.want, which rule 11 fills from the request's own argument, so its result for the
    // same header can differ between requests.
    load("SecAction \"id:1,phase:1,pass,nolog,setvar:tx.anomaly_score=0\"\n"
         "SecRule REQUEST_HEADERS|REQUEST_HEADERS_NAMES \"@rx evil\" "
         "\"id:10,phase:1,deny,msg:'evil',t:none,t:lowercase\"\n"
         "SecRule ARGS:want \"@rx ^(.+)$\" \"id:11,phase:2,pass,capture,setvar:tx.want=%{tx.1}\"\n"
         "SecRule REQUEST_HEADERS:X-A \"@streq %{tx.want}\" \"id:12,phase:2,deny,msg:'wanted'\"\n");
    // The order of the steps is the test, because each request meets what the ones before it left
    // behind. "X-A: good" comes back after an evil value, and with want=bad and want=good the same
    // header first passes and then is denied.
    const struct {
        std::string req;
        int verdict;
        const char *msg;
    } steps[] = {
        {get("/", "X-A: good\r\n"), HTTP_NEW_HEAD, ""},
        {get("/", "X-A: EVIL\r\n"), HTTP_DROP, "evil"},
        {get("/", "X-A: good\r\n"), HTTP_NEW_HEAD, ""},
        {get("/", "X-A: gooD evIl\r\n"), HTTP_DROP, "evil"},
        {get("/", "X-Evil: good\r\n"), HTTP_DROP, "evil"},
        {get("/", "X-A: good\r\nX-B: good\r\nX-C: good\r\n"), HTTP_NEW_HEAD, ""},
        {get("/?want=bad", "X-A: good\r\n"), HTTP_NEW_HEAD, ""},
        {get("/?want=good", "X-A: good\r\n"), HTTP_DROP, "wanted"},
        {get("/", "X-A: EVIL\r\n"), HTTP_DROP, "evil"},
    };
    // The steps share one load, with no reset in between, since a reset could drop what was kept
    // from earlier requests.
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        const result r = run(steps[i].req);
        // The index in the failure text tells which step went wrong, as several steps send the
        // same header.
        EXPECT_EQ(r.verdict, steps[i].verdict) << "request " << i << ": " << r.msg;
        EXPECT_NE(r.msg.find(steps[i].msg), std::string::npos) << "request " << i;
    }
}

TEST_F(Engine, RuleOfAnyLengthIsReadWhole) {
    // An alternation of 4000 words on continuation lines, the last one the match.
    std::string rx;
    // Builds w0q|w1q|...|w3999q. The q after the digits makes each word end there, so w400q is not
    // found inside w4000q.
    for (int i = 0; i < 4000; i++)
        rx += (i ? "|" : "") + std::string("w") + std::to_string(i) + "q";
    // Each backslash before a line end continues the rule, both between its parts and inside the
    // quoted action list, so the reader has to join seven lines.
    load("SecRule ARGS \\\n    \"@rx (?:" + rx +
         ")\" \\\n    \"id:11,\\\n    phase:2,\\\n    deny,\\\n"
         "    msg:'long',\\\n    setvar:tx.x=1\"\n");
    // Guards the test itself: the words take 22890 characters and the bars 3999, together 26889,
    // well past 20000.
    EXPECT_GT(rx.size(), 20000u);
    // The last word of the list matches only if the expression was not cut short; the next line
    // checks that a word just outside the list does not match.
    EXPECT_EQ(run(get("/?a=w3999q")).verdict, HTTP_DROP);
    EXPECT_EQ(run(get("/?a=w4000q")).verdict, HTTP_NEW_HEAD);
}

TEST_F(Engine, UnreadableRulesAreRefusedWithAMessageAndTheirChainWithThem) {
    // Three kinds of refusal next to one good rule: an expression that does not compile, a chain
    // whose second link does not compile, and an unknown transformation.
    load("SecRule ARGS \"@rx (\" \"id:12,phase:2,deny,msg:'bad',setvar:tx.x=1\"\n"
         "SecRule ARGS \"@rx evil\" \"id:13,phase:2,deny,msg:'chain',chain\"\n"
         "    SecRule ARGS \"@rx )\" \"t:none\"\n"
         "SecRule ARGS \"@rx evil\" \"id:14,phase:2,deny,t:nosuchthing,msg:'x'\"\n"
         "SecRule ARGS \"@rx good\" \"id:15,phase:2,deny,msg:'fine'\"\n");
    EXPECT_NE(out.find("rule refused: expression does not compile"), std::string::npos) << out;
    EXPECT_NE(out.find("unknown transformation nosuchthing"), std::string::npos) << out;
    // Rule 13 without its broken link, or rule 14 without its unknown transformation, would deny
    // this request. Passing shows that the whole chain and the whole rule were dropped.
    EXPECT_EQ(run(get("/?a=evil")).verdict, HTTP_NEW_HEAD);
    // Rule 15 follows the refused ones and still works, so a refusal does not end the reading of
    // the file. Its id is below the attack range and is reported as 101.
    EXPECT_EQ(run(get("/?a=good")).rule_id, attack_id(15));
}

TEST_F(Engine, FilesWithoutSetvarOrTxKeepFirstMatchReading) {
    // Both rules match: the first-match reader records the first one, as before.
    load("SecRule ARGS \"@rx evil\" \"id:1201,msg:'first'\"\n"
         "SecRule ARGS \"@rx ev\" \"id:1202,msg:'second'\"\n",
         "old.conf");
    // Zero rules in the scoring engine shows that the other reader took the file; the verdict
    // below therefore comes from that reader.
    EXPECT_EQ(secrule_rule_count(), 0u);
    const result r = run(get("/?a=evil"));
    EXPECT_EQ(r.verdict, HTTP_DROP);
    // Both expressions match evil, so the id tells which rule was taken. 1201 is above the attack
    // minimum and is compared without attack_id.
    EXPECT_EQ(r.rule_id, 1201);
    // These lines test the choice itself: a setvar, a TX target or a SecMarker sends a file to the
    // scoring engine, while "TX:" at the end of the longer word aTX: inside an expression does
    // not.
    EXPECT_TRUE(secrule_file_wanted("setvar:tx.a=1", 13));
    EXPECT_TRUE(secrule_file_wanted("SecRule &TX:a \"@eq 0\"", 20));
    EXPECT_TRUE(secrule_file_wanted("SecMarker END", 13));
    EXPECT_FALSE(secrule_file_wanted("SecRule ARGS \"@rx aTX:\" \"id:1\"", 31));
}

TEST_F(Engine, ScoreBlockLogNamesTheContributors) {
    load(SCORE_RULES);
    // Rule 10 adds 3 for a, rule 11 adds 3 for b, and rule 99 denies at 6.
    const result r = run(get("/?a=evil&b=wicked"));
    ASSERT_EQ(r.verdict, HTTP_DROP);
    EXPECT_EQ(r.rule_id, attack_id(99));
    // Compared in full: the expanded message comes first, then the ids of the rules that raised
    // the score, in the order in which they matched and without rule 99 itself.
    EXPECT_EQ(r.msg, "score 6 (rules: 10 11)");
    // The recorded match is the first contributor's argument and not TX:ANOMALY_SCORE, which would
    // tell a reader of the log nothing about the request.
    EXPECT_EQ(r.matched, "ARGS:a=evil");
}

TEST_F(Engine, HeadAndBodyInSeparateChunksKeepTheirTransaction) {
    // Denial needs both halves of the sum: 2 from phase 1 and 3 from the body's argument reach the
    // 5 that rule 3 asks for.
    load("SecAction \"id:1,phase:1,pass,setvar:tx.anomaly_score=2\"\n"
         "SecRule ARGS_POST:a \"@rx evil\" \"id:2,phase:2,pass,setvar:tx.anomaly_score=+3\"\n"
         "SecRule TX:ANOMALY_SCORE \"@ge 5\" \"id:3,phase:2,deny,msg:'sum'\"\n");
    const std::string req = post("/f", "application/x-www-form-urlencoded", "a=evil");
    // The 4 covers the CRLF CRLF itself, so the first chunk ends just after the blank line and the
    // second begins with the body.
    const size_t head = req.find("\r\n\r\n") + 4;
    std::vector<char> buf(HTTP_BUF_MIN_SIZE + 1);
    // This message stays open across both calls, because the transaction of the half-read request
    // belongs to it. run() uses a message of its own for the request in between.
    http_msg msg{};
    http_msg_attach(&msg, buf.data(), buf.size());
    // (A request is judged once it is whole: its head alone gets no verdict.)
    EXPECT_EQ(process_http(req.data(), head, &msg), HTTP_PASS);
    // Another request on another connection runs in between.
    EXPECT_EQ(run(get("/")).verdict, HTTP_NEW_HEAD);
    // The request in between set its own score to 2 and had no body. Had the two shared their
    // variables or values, the sum of 5 could come out wrong here.
    EXPECT_EQ(process_http(req.data() + head, req.size() - head, &msg), HTTP_DROP);
    EXPECT_EQ(msg.rule_id, attack_id(3));
    // Released once, after the second chunk; releasing it between the chunks would lose the state
    // under test.
    secrule_release(&msg);
    http_msg_release(&msg);
}

TEST_F(Engine, ValuesThatDoNotFitRefuseTheRequest) {
    // Rule 1300 would match the argument if it were seen, so a different id below shows that the
    // limit decided.
    load("SecRule ARGS \"@rx evil\" \"id:1300,phase:2,deny,msg:'x',setvar:tx.x=1\"\n");
    // Thousands of tiny cookies before the argument must not push it out of sight.
    std::string cookies = "Cookie: ";
    // 3000 cookies of four characters make about 12000 bytes: a small header with a very large
    // number of values.
    for (int i = 0; i < 3000; i++)
        cookies += "c=1;";
    const result r = run(get("/?a=evil", cookies + "\r\n"));
    EXPECT_EQ(r.verdict, HTTP_DROP);
    // The request is refused under the limit's own id instead of being judged on part of its
    // values, since a rule could otherwise miss what did not fit.
    EXPECT_EQ(r.rule_id, HTTP_ID_ARGS_LIMIT);
    EXPECT_EQ(r.msg, "Too many values to inspect");
    // A deeply nested JSON body whose member names fill the strings.
    std::string body = "{";
    // Opens 60 nested objects with names of 16 characters. As a value's name is its whole path,
    // each element at the bottom carries over 1000 characters of name.
    for (int i = 0; i < 60; i++)
        body += "\"k" + std::string(15, 'x') + "\":{";
    body += "\"v\":[";
    // 400 elements with such names need more than 400000 characters in total, although the body
    // itself stays small.
    for (int i = 0; i < 400; i++)
        body += std::string(i ? "," : "") + "1";
    // 61 closing braces: one for each of the 60 nested objects and one for the outermost, so the
    // body is valid JSON and the limit, not a syntax error, decides.
    body += "]" + std::string(61, '}');
    EXPECT_EQ(run(post("/j", "application/json", body)).rule_id, HTTP_ID_ARGS_LIMIT);
    // A body that claims to be JSON and is not is inspected whole.
    EXPECT_EQ(run(post("/j", "application/json", "{\"a\": evil")).verdict, HTTP_DROP);
}

// ---- transformations ---------------------------------------------------------------

struct transform_case {
    // Name as written after "t:" in a rule; the same name appears in several rows, with a
    // different input each time.
    const char *name;
    // A std::string rather than a C string, because some inputs and results hold NUL bytes. Such
    // rows pass the length, as the text would otherwise end at the first NUL.
    std::string in;
    std::string out;
};

// Runs one transformation in a buffer sized by sr_transform_room, the way a caller has to: ask for
// the room first, then apply.
std::string apply(int kind, const std::string &in) {
    std::string out(sr_transform_room(kind, in.size()) + 1, '\0');
    const long n = sr_transform_apply(kind, in.data(), in.size(), out.data());
    // A negative result means that the value is unchanged and nothing usable was written, so the
    // input is the answer. Otherwise n is the length of the output, which may be 0.
    return n < 0 ? in : out.substr(0, size_t(n));
}

// The rows favour broken and borderline input. An incomplete escape such as %zz or %u12 stays as
// it is, and base64Decode skips the star in YW*Jj=junk and stops at the equals sign, giving abc.
// cmdLine drops carets, quotes and backslashes, turns semicolons and commas into blanks, merges
// blanks, removes the one before a slash and lowers the case, so C^a"t' /e\tc;Ls  ,x becomes
// cat/etc ls x.
const std::vector<transform_case> &transform_cases() {
    static const std::vector<transform_case> cases = {
        {"lowercase", "SeLeCt 1", "select 1"},
        {"uppercase", "Ab", "AB"},
        {"urlDecode", "a%41+b%2", "aA b%2"},
        {"urlDecode", "%zz%4", "%zz%4"},
        {"urlDecode", "%00x", std::string("\0x", 2)},
        {"urlDecodeUni", "%u0041%uFF1Cb", "A<b"},
        {"urlDecodeUni", "%u12", "%u12"},
        {"htmlEntityDecode", "&lt;a&gt;&#x41;&#66&quot;&amp;&bogus;", "<a>AB\"&&bogus;"},
        {"htmlEntityDecode", "&#;&#x;", "&#;&#x;"},
        {"htmlEntityDecode", "&nbsp;", "\xa0"},
        {"jsDecode", "\\x41\\u0042\\n\\101\\'\\\\", "AB\nA'\\"},
        {"jsDecode", "\\x4", "x4"},
        {"cssDecode", "\\41 b\\\"\\", "Ab\""},
        {"cssDecode", "ja\\vascript", "javascript"},
        {"utf8toUnicode", "a\xc3\xa9\xe2\x82\xac", "a%u00e9%u20ac"},
        {"utf8toUnicode", "\xc3", "\xc3"},
        {"removeNulls", std::string("a\0b\0", 4), "ab"},
        {"replaceNulls", std::string("a\0b", 3), "a b"},
        {"removeWhitespace", " a \t b\r\n\xa0", "ab"},
        {"compressWhitespace", "a  \t\nb c", "a b c"},
        {"replaceComments", "a/* x */b/*", "a b "},
        {"removeComments", "a/* x */b<!-- y -->c--d", "abc"},
        {"cmdLine", "C^a\"t' /e\\tc;Ls  ,x", "cat/etc ls x"},
        {"cmdLine", "wget (x)", "wget(x)"},
        {"normalisePath", "/a/./b//c/../d/", "/a/b/d/"},
        {"normalizePath", "/../../etc/passwd", "/etc/passwd"},
        {"normalizePath", "a/../../b", "../b"},
        {"normalizePath", "/a/b/..", "/a/"},
        {"normalizePathWin", "c:\\windows\\..\\boot.ini", "c:/boot.ini"},
        {"base64Decode", "YWJj", "abc"},
        {"base64Decode", "YW*Jj=junk", "abc"},
        {"hexEncode", "a\xff", "61ff"},
        {"hexDecode", "6162zz", "ab"},
        {"length", "abcd", "4"},
        {"sha1", "abc",
         "\xa9\x99\x3e\x36\x47\x06\x81\x6a\xba\x3e\x25\x71\x78\x50\xc2\x6c\x9c\xd0\xd8\x9d"},
        // Padding that spills into a second block, an empty value, several blocks.
        {"sha1", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "\x84\x98\x3e\x44\x1c\x3b\xd2\x6e\xba\xae\x4a\xa1\xf9\x51\x29\xe5\xe5\x46\x70\xf1"},
        {"sha1", "",
         "\xda\x39\xa3\xee\x5e\x6b\x4b\x0d\x32\x55\xbf\xef\x95\x60\x18\x90\xaf\xd8\x07\x09"},
        {"sha1",
         "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0 with more than "
         "one block of text",
         "\x8c\x08\x85\xcd\xc0\xfa\x52\x1b\x60\xa8\xba\xf4\x94\xb3\x0c\x5d\x35\xa6\x10\xed"},
        {"trim", " \ta b\n", "a b"},
        {"trimLeft", "  a ", "a "},
        {"trimRight", " a  ", " a"},
        {"urlEncode", "a b&c", "a+b%26c"},
    };
    // The table is built on the first call and kept, so the reference stays valid for the whole
    // run.
    return cases;
}

// UNIQUE_ID starts with the process id in hex; a worker forked after a request was judged
// must not go on using its parent's.
TEST_F(Engine, UniqueIdCarriesTheIdOfTheProcessThatJudges) {
    char own[16];
    // Eight hex digits with leading zeros, the form in which the id opens UNIQUE_ID; with the
    // closing NUL they need 9 of the 16 bytes.
    snprintf(own, sizeof own, "%08x", unsigned(getpid()));
    // The rule holds the parent's process id as fixed text, so after the fork the child still
    // compares against its parent's number.
    load(std::string("SecAction \"id:1000,phase:1,pass,nolog,setvar:tx.engine=1\"\n"
                     "SecRule UNIQUE_ID \"@beginsWith ") +
         own + "\" \"id:2001,phase:1,deny,msg:'parent'\"\n");
    const std::string req = get("/");
    // Judging before the fork matters: it gives the parent the chance to store anything derived
    // from its process id, which the child then inherits.
    ASSERT_EQ(run(req).rule_id, 2001) << out;
    ASSERT_EQ(run(req).rule_id, 2001);
    // Writes out buffered output first; otherwise the child would inherit a copy of it and the
    // same text could appear twice.
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status: 1 if the rule still matched the parent's id, 0 if
    // not. _exit ends it on the spot, so it neither continues with the remaining tests nor removes
    // the temporary directory that the parent still uses.
    if (child == 0) _exit(run(req).rule_id == 2001 ? 1 : 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to read, so that case fails here instead of
    // passing as a 0.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child judged with its parent's process id";
}

TEST(Transformations, TrickyInputs) {
    for (const transform_case &c : transform_cases()) {
        // The lookup takes the name with its length and answers -1 for an unknown one, so the
        // check below stops before a bad kind reaches apply.
        const int kind = sr_transform_lookup(c.name, strlen(c.name));
        ASSERT_GE(kind, 0) << c.name;
        EXPECT_EQ(apply(kind, c.in), c.out) << c.name << " on " << c.in;
    }
    // Names are found in any letter case: the table spells it base64Decode, and the all-lowercase
    // form gives the same kind.
    EXPECT_EQ(sr_transform_lookup("NONE", 4), SRT_NONE);
    EXPECT_EQ(sr_transform_lookup("base64decode", 12), SRT_BASE64DECODE);
    EXPECT_EQ(sr_transform_lookup("nope", 4), -1);
}

TEST(Transformations, OutputStaysWithinTheRoomGiven) {
    // Worst cases of the growing kinds.
    const std::string in(1000, '\xe2');
    for (int k = 1; k < SRT_COUNT; k++) {
        // 64 bytes of a known value lie behind the allowed room, so a small overrun changes them
        // instead of damaging other memory.
        std::string buf(sr_transform_room(k, in.size()) + 64, '\x5a');
        const long n = sr_transform_apply(k, in.data(), in.size(), buf.data());
        // A negative length, for a value left unchanged, also passes this comparison.
        EXPECT_LE(n, long(sr_transform_room(k, in.size()))) << sr_transform_name(k);
        // The first byte behind the room must still hold its fill value. This catches a
        // transformation that writes too far and yet returns a length within bounds.
        EXPECT_EQ(buf[sr_transform_room(k, in.size())], '\x5a') << sr_transform_name(k);
    }
}

} // namespace
