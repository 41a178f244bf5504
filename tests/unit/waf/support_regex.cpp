// Regex wrapper: caseless and multi-line matching, NOTBOL, capture slots, patterns that do
// not compile, bytes outside ASCII, and executions sharing one compiled handle across threads.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>
#include <ctype.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "waf/regex.h"
#include "waf/rx_prefilter.h"

namespace {

class Regex : public ::testing::Test {
  protected:
    void SetUp() override { pool_ = ngx_create_pool(1024); }
    void TearDown() override {
        for (nx_regex *r : compiled_)
            nx_regex_free(r->regex);
        ngx_destroy_pool(pool_);
    }
    // Compiles with the options every caller uses; none when the pattern is refused.
    nx_regex_compiled *compile(const char *pattern, int options = NX_REGEX_OPTIONS) {
        nx_regex *rc = static_cast<nx_regex *>(ngx_pcalloc(pool_, sizeof(nx_regex)));
        size_t n = strlen(pattern);
        u_char *text = static_cast<u_char *>(ngx_palloc(pool_, n + 1));
        memcpy(text, pattern, n + 1);
        rc->pattern.data = text;
        rc->pattern.len = n;
        rc->pool = pool_;
        rc->options = options;
        if (ngx_regex_compile(rc) != 0) {
            EXPECT_EQ(rc->regex, nullptr);
            return nullptr;
        }
        compiled_.push_back(rc);
        return rc->regex;
    }
    static int run(const nx_regex_compiled *re, const char *subject, int flags = 0) {
        nx_regex_capture cap[1];
        return ngx_regex_exec_match(re, reinterpret_cast<const u_char *>(subject), cap, 1, flags);
    }
    nx_pool *pool_ = nullptr;
    std::vector<nx_regex *> compiled_;
};

TEST_F(Regex, MatchTable) {
    const struct {
        const char *pattern, *subject;
        int flags, expect;
    } cases[] = {
        {"UNION", "union select", 0, 1},
        {"union\\s+select", "1 UNION  SELECT 2", 0, 1},
        {"^select", "x\nselect 1", 0, 1}, // multi-line: ^ at any line
        {"^select", "x select", 0, 0},
        {"1$", "select 1\nfrom", 0, 1},
        {"^abc", "abc", NX_REGEX_NOTBOL, 0},
        {"^abc", "x\nabc", NX_REGEX_NOTBOL, 1},
        {"a.c", "a\nc", 0, 0},
        {"<script", "<ScRiPt>alert(1)", 0, 1},
        {"\\xff\\xfe", "a\xff\xfe", 0, 1}, // bytes, not UTF-8
        {"\\x{e9}", "caf\xe9", 0, 1},
        {"def", "abc", 0, 0},
        {"", "", 0, 1},
        {"x*", "", 0, 1},
    };
    for (const auto &c : cases) {
        nx_regex_compiled *re = compile(c.pattern);
        ASSERT_NE(re, nullptr) << c.pattern;
        EXPECT_EQ(run(re, c.subject, c.flags), c.expect) << c.pattern << " on " << c.subject;
    }
}

TEST_F(Regex, SubjectEndsAtItsNul) {
    nx_regex_compiled *re = compile("def");
    const char subject[] = "abc\0def";
    EXPECT_EQ(run(re, subject), 0);
}

TEST_F(Regex, CompileOptionsAreHonoured) {
    nx_regex_compiled *cs = compile("Union", 0);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(run(cs, "union"), 0);
    EXPECT_EQ(run(cs, "Union"), 1);
    nx_regex_compiled *sl = compile("^b", NX_REGEX_CASELESS);
    EXPECT_EQ(run(sl, "a\nb"), 0);
}

TEST_F(Regex, PatternsThatDoNotCompile) {
    for (const char *bad : {"(", "[z-a]", "a{2,1}", "(?<n>a)(?<n>b)", "\\", "*a"})
        EXPECT_EQ(compile(bad), nullptr) << bad;
    nx_regex none;
    memset(&none, 0, sizeof(none));
    EXPECT_EQ(ngx_regex_compile(&none), -1);
    EXPECT_EQ(ngx_regex_exec_match(nullptr, reinterpret_cast<const u_char *>("x"), nullptr, 0, 0),
              0);
}

TEST_F(Regex, CaptureSlots) {
    nx_regex_compiled *re = compile("(a)(b)?(c)");
    nx_regex_capture cap[12];
    auto reset = [&] {
        for (auto &c : cap)
            c = {77, 77};
    };
    reset();
    ASSERT_EQ(ngx_regex_exec_match(re, reinterpret_cast<const u_char *>("zzac"), cap, 4, 0), 1);
    const nx_regex_capture want[] = {{2, 4}, {2, 3}, {-1, -1}, {3, 4}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(cap[i].start, want[i].start) << i;
        EXPECT_EQ(cap[i].end, want[i].end) << i;
    }
    EXPECT_EQ(cap[4].start, 77);
    // Fewer slots than groups: the vector is "too small", still a match with the slots filled.
    reset();
    ASSERT_EQ(ngx_regex_exec_match(re, reinterpret_cast<const u_char *>("ac"), cap, 1, 0), 1);
    EXPECT_EQ(cap[0].start, 0);
    EXPECT_EQ(cap[0].end, 2);
    EXPECT_EQ(cap[1].start, 77);
    // More slots than groups: the rest read (-1, -1); never more than ten are touched.
    reset();
    ASSERT_EQ(ngx_regex_exec_match(re, reinterpret_cast<const u_char *>("ac"), cap, 12, 0), 1);
    for (int i = 4; i < 10; i++)
        EXPECT_EQ(cap[i].start, -1) << i;
    EXPECT_EQ(cap[10].start, 77);
    EXPECT_EQ(cap[11].start, 77);
    // No slots: only the verdict.
    EXPECT_EQ(ngx_regex_exec_match(re, reinterpret_cast<const u_char *>("ac"), nullptr, 0, 0), 1);
    EXPECT_EQ(ngx_regex_exec_match(re, reinterpret_cast<const u_char *>("ab"), nullptr, 0, 0), 0);
}

// The pre-checks (least length, first and last byte in either case, the bytes a match may
// start with, the key pairs and literals of each group) never change a verdict: every
// pattern answers each subject as the expected table says, with them on and off, whatever
// the letter case and wherever the literal sits.
TEST_F(Regex, PrechecksKeepEveryVerdict) {
    struct {
        const char *pattern;
        const char *subject;
        int want;
    } cases[] = {
        {"union\\s+select", "1 UNION  SeLeCt 2", 1},
        {"union\\s+select", "unionselect", 0},
        {"(?:etc/passwd|boot\\.ini|win\\.ini)", "../../ETC/PASSWD", 1},
        {"(?:etc/passwd|boot\\.ini|win\\.ini)", "x/Boot.INI", 1},
        {"(?:etc/passwd|boot\\.ini|win\\.ini)", "etc/passw", 0},
        {"(?:etc/passwd|boot\\.ini|win\\.ini)", "winXini", 0},
        {"<script[^>]*>", "a<ScRiPt src=x>", 1},
        {"<script[^>]*>", "a<scrip t>", 0},
        {"(?:[;|`]|\\$\\()\\s*(?:cat|ls)\\b", "x; CAT /e", 1},
        {"(?:[;|`]|\\$\\()\\s*(?:cat|ls)\\b", "x $(ls)", 1},
        {"(?:[;|`]|\\$\\()\\s*(?:cat|ls)\\b", "concatenate lists", 0},
        {"\\W{4}", "lorem ipsum dolor", 0},
        {"\\W{4}", "a ;-- b", 1},
        {"Xy+z", "wxYYZ", 1},
        {"Xy+z", "XYz", 1},
        {"Xy+z", "xz", 0},
        {"@@version", "select @@VERSION", 1},
        {"@@version", "@version", 0},
        {"(?:sleep|benchmark)\\s*\\(", "BENCHMARK (1,2)", 1},
        {"(?:sleep|benchmark)\\s*\\(", "sleepy(", 0},
        {"\\.\\./", "..x/./.", 0},
        {"\\.\\./", "a/../b", 1},
        // Literals whose key pairs share a word of the pair set: the subject's key leads to
        // its own literal, whichever bit of the word it is.
        {"(?:qz|qj)", "aqjb", 1},
        {"(?:qz|qj)", "aQZb", 1},
        {"(?:qz|qj)", "aqxb", 0},
        {"(?:kv|kw|kx)", "ekwe", 1},
        {"(?:kv|kw|kx)", "ekxe", 1},
        {"(?:kv|kw|kx)", "ekye", 0},
    };
    for (int prechecks : {1, 0}) {
        nx_regex_set_prechecks(prechecks);
        for (const auto &c : cases) {
            nx_regex_compiled *re = compile(c.pattern);
            ASSERT_NE(re, nullptr) << c.pattern;
            // The literal at every offset: the subject shifted by 0 to 4 bytes.
            for (const char *pad : {"", "q", "qq", "qqq", "qqqq"}) {
                const std::string subject = std::string(pad) + c.subject;
                nx_regex_subject s;
                nx_regex_subject_init(&s, reinterpret_cast<const u_char *>(subject.c_str()));
                EXPECT_EQ(nx_regex_match_subject(re, &s), c.want)
                    << prechecks << " " << c.pattern << " [" << subject << "]";
                nx_regex_capture cap[2];
                EXPECT_EQ(nx_regex_match_subject_captures(re, &s, cap, 2),
                          nx_regex_match_subject(re, &s))
                    << c.pattern;
            }
        }
    }
    nx_regex_set_prechecks(1);
}

// Variable-name expressions read as a word search answer every name as the expression does
// (compiled as name selectors are: caseless, "." matching any byte); the rest are refused.
TEST_F(Regex, PlainWordExpressionsAnswerAsTheExpression) {
    struct {
        const char *pattern;
        const char *word; // null: refused
        bool at_start;
    } cases[] = {
        {"paramcounter_.*", "paramcounter_", false},
        {"MULTIPART_HEADERS_CONTENT_TYPES_*", "MULTIPART_HEADERS_CONTENT_TYPES", false},
        {"^header_name_", "header_name_", true},
        {"^rfi_parameter_.?", "rfi_parameter_", true},
        {"ab?", "a", false},
        {"__utm", "__utm", false},
        {"a-b", "a-b", false},
        {"*", nullptr, false},
        {"^x*", nullptr, false},
        {".*", nullptr, false},
        {"ab+", nullptr, false},
        {"ab**", nullptr, false},
        {"ab.*c", nullptr, false},
        {"ab$", nullptr, false},
        {"a.b", nullptr, false},
        {"^(?:a|b)", nullptr, false},
        {"a\\.b", nullptr, false},
        {"ab.+", nullptr, false},
        {"", nullptr, false},
    };
    const char *names[] = {"paramcounter_args_names:q",
                           "PARAMCOUNTER_x",
                           "paramcounter",
                           "x_paramcounter_",
                           "multipart_headers_content_types",
                           "MULTIPART_HEADERS_CONTENT_TYPES_x_",
                           "multipart_headers_content_type",
                           "header_name_host",
                           "x_header_name_",
                           "rfi_parameter_",
                           "rfi_parameter",
                           "a",
                           "ba",
                           "B",
                           "a-b",
                           "A-Bc",
                           "ab",
                           "x__UTMz",
                           "_utm",
                           ""};
    for (const auto &c : cases) {
        std::string word = "unset";
        bool at_start = false;
        const bool plain = nx_rx_plain_word(c.pattern, &word, &at_start);
        ASSERT_EQ(plain, c.word != nullptr) << c.pattern;
        if (!plain) continue;
        EXPECT_EQ(word, c.word) << c.pattern;
        EXPECT_EQ(at_start, c.at_start) << c.pattern;
        nx_regex_compiled *re = compile(c.pattern, NX_REGEX_CASELESS | NX_REGEX_DOTALL);
        ASSERT_NE(re, nullptr) << c.pattern;
        for (const char *name : names) {
            std::string low_name = name, low_word = word;
            for (char &ch : low_name)
                ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            for (char &ch : low_word)
                ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            const size_t at = low_name.find(low_word);
            const int want = at != std::string::npos && (!at_start || at == 0);
            EXPECT_EQ(run(re, name), want) << c.pattern << " [" << name << "]";
        }
    }
}

// Patterns of literal text only are answered by comparing bytes: verdicts and the span of
// the match as the engine gives them (pre-checks off), with the options the rule sets use.
TEST_F(Regex, LiteralPatternsAnswerAsTheEngine) {
    const char *patterns[] = {"^(?:GET|HEAD)$",
                              "^$",
                              "^(?i)application/x-www-form-urlencoded",
                              "(?:URLENCODED|MULTIPART|XML|JSON)",
                              "\\x25",
                              "(?:ab|a|abc)",
                              "^(?:a|ab)$",
                              "(?:|x)",
                              "b\\.c\\/",
                              "(?i)(?:Ab|cD)$",
                              "^x$|y",
                              "^(?:a|b)c",
                              "a.b"};
    const std::string subjects[] = {"GET",
                                    "GET\n",
                                    "HEAD",
                                    "get",
                                    "GETS",
                                    "xGET",
                                    "",
                                    "\n",
                                    "Application/X-WWW-Form-Urlencoded; charset=utf-8",
                                    "application/x-www-form",
                                    "x MULTIPART y JSON",
                                    "urlencoded",
                                    "50%",
                                    "abc",
                                    "xab",
                                    "ab",
                                    "ab\n",
                                    "a",
                                    "b.c/",
                                    "B.C/",
                                    std::string("a\0abcd", 6),
                                    "zzCd",
                                    "zzcd\n",
                                    "y",
                                    "x",
                                    "ac",
                                    "bc",
                                    "a-b",
                                    std::string(3000, 'q') + "JSON"};
    const int options[] = {NX_REGEX_DOTALL | NX_REGEX_DOLLAR_ENDONLY, 0, NX_REGEX_CASELESS};
    for (int opt : options)
        for (const char *pattern : patterns) {
            nx_regex_compiled *re = compile(pattern, opt);
            ASSERT_NE(re, nullptr) << pattern;
            for (const std::string &subject : subjects) {
                nx_regex_subject s;
                nx_regex_subject_init_len(&s, reinterpret_cast<const u_char *>(subject.data()),
                                          subject.size());
                nx_regex_capture want[3], got[3];
                nx_regex_set_prechecks(0);
                const int w = nx_regex_match_subject_captures(re, &s, want, 3);
                const int w0 = run(re, subject.c_str());
                nx_regex_set_prechecks(1);
                const int g = nx_regex_match_subject_captures(re, &s, got, 3);
                ASSERT_EQ(g, w) << opt << " " << pattern << " [" << subject << "]";
                EXPECT_EQ(nx_regex_match_subject(re, &s), w) << pattern << " [" << subject << "]";
                EXPECT_EQ(run(re, subject.c_str()), w0) << pattern << " [" << subject << "]";
                if (w != 1) continue;
                for (int i = 0; i < 3; i++) {
                    EXPECT_EQ(got[i].start, want[i].start) << pattern << " [" << subject << "]";
                    EXPECT_EQ(got[i].end, want[i].end) << pattern << " [" << subject << "]";
                }
            }
        }
}

// A pattern that starts "(?:^|X)" is run anchored on subjects without an X: the same
// verdicts, captures and limit hits as the full run, with the pre-checks on and off.
TEST_F(Regex, StartAlternativeKeepsVerdictsCapturesAndLimits) {
    struct {
        const char *pattern;
        const char *subject;
        int want;
        int cap_start; // capture 1, or -1
    } cases[] = {
        {"(?:^|=)\\s*(ls|cat)\\b", "ls -la", 1, 0},
        {"(?:^|=)\\s*(ls|cat)\\b", "  cat /etc", 1, 2},
        {"(?:^|=)\\s*(ls|cat)\\b", "a=cat", 1, 2},
        {"(?:^|=)\\s*(ls|cat)\\b", "a cat", 0, -1},
        {"(?:^|=)\\s*(ls|cat)\\b", "lsof", 0, -1},
        {"(?:^|[\\\\/])\\.\\.(/)", "../x", 1, 2},
        {"(?:^|[\\\\/])\\.\\.(/)", "a\\../x", 1, 4},
        {"(?:^|[\\\\/])\\.\\.(/)", "a../x", 0, -1},
        {"(?:^|x)(Ab)", "Abz", 1, 0},
        {"(?:^|x)(Ab)", "zxAb", 1, 2},
        {"(?:^|x)(Ab)", "XAb", 0, -1}, // not caseless: "X" is no "x"
        {"(?:^|x)(Ab)", "aB", 0, -1},
        {"(?:^|x)(Ab)", "zAb", 0, -1},
    };
    for (int prechecks : {1, 0}) {
        nx_regex_set_prechecks(prechecks);
        for (const auto &c : cases) {
            nx_regex_compiled *re = compile(c.pattern, NX_REGEX_DOTALL | NX_REGEX_DOLLAR_ENDONLY);
            ASSERT_NE(re, nullptr) << c.pattern;
            nx_regex_subject s;
            nx_regex_subject_init(&s, reinterpret_cast<const u_char *>(c.subject));
            nx_regex_capture cap[2] = {{77, 77}, {77, 77}};
            EXPECT_EQ(nx_regex_match_subject_captures(re, &s, cap, 2), c.want)
                << prechecks << " " << c.pattern << " [" << c.subject << "]";
            EXPECT_EQ(nx_regex_match_subject(re, &s), c.want) << c.pattern << " " << c.subject;
            if (c.want) {
                EXPECT_EQ(cap[1].start, c.cap_start) << c.pattern << " " << c.subject;
            }
        }
        // A value that makes the first try backtrack without end still counts as a match.
        nx_regex_compiled *evil =
            compile("(?:^|=)(a+)+$", NX_REGEX_DOTALL | NX_REGEX_DOLLAR_ENDONLY);
        const std::string heavy = std::string(6600, 'a') + "!";
        nx_regex_subject hs;
        nx_regex_subject_init(&hs, reinterpret_cast<const u_char *>(heavy.c_str()));
        const uint64_t hits = nx_regex_limit_hits();
        EXPECT_EQ(nx_regex_match_subject(evil, &hs), 1);
        EXPECT_EQ(nx_regex_limit_hits(), hits + 1);
    }
    nx_regex_set_prechecks(1);
}

// Executions on one thread reuse one match state: what an earlier match captured, or an
// earlier execution that reached a limit, must not show through in the next one, on the JIT
// path and on the interpreter the reference path uses.
TEST_F(Regex, ReusedMatchStateLeavesNothingBehind) {
    nx_regex_compiled *re = compile("(a)(b)?(c)(d)?");
    nx_regex_compiled *evil = compile("(a+)+$");
    const std::string heavy = std::string(6600, 'a') + "!";
    for (int prechecks : {1, 0}) {
        nx_regex_set_prechecks(prechecks);
        for (int round = 0; round < 3; round++) {
            nx_regex_capture cap[5];
            ASSERT_EQ(ngx_regex_exec_match(re, reinterpret_cast<const u_char *>("abcd"), cap, 5, 0),
                      1);
            EXPECT_EQ(cap[2].start, 1);
            EXPECT_EQ(cap[4].start, 3);
            const uint64_t hits = nx_regex_limit_hits();
            EXPECT_EQ(run(evil, heavy.c_str()), 1);
            EXPECT_EQ(nx_regex_limit_hits(), hits + 1);
            // The same slots after a shorter match and after a limit: unset groups read unset.
            ASSERT_EQ(ngx_regex_exec_match(re, reinterpret_cast<const u_char *>("zac"), cap, 5, 0),
                      1);
            const nx_regex_capture want[] = {{1, 3}, {1, 2}, {-1, -1}, {2, 3}, {-1, -1}};
            for (int i = 0; i < 5; i++) {
                EXPECT_EQ(cap[i].start, want[i].start) << prechecks << " " << i;
                EXPECT_EQ(cap[i].end, want[i].end) << prechecks << " " << i;
            }
            EXPECT_EQ(ngx_regex_exec_match(re, reinterpret_cast<const u_char *>("ab"), cap, 5, 0),
                      0);
            // Bounds changed between executions apply to the next one.
            std::string short_no(13, 'a');
            short_no[12] = '!';
            EXPECT_EQ(run(evil, short_no.c_str()), 0);
            nx_regex_set_limits(50, 50);
            EXPECT_EQ(run(evil, short_no.c_str()), 1);
            nx_regex_set_limits(0, 0);
            EXPECT_EQ(run(evil, short_no.c_str()), 0);
        }
    }
    nx_regex_set_prechecks(1);
}

TEST_F(Regex, UsesJitWhenAvailable) {
    uint32_t jit = 0;
    pcre2_config(PCRE2_CONFIG_JIT, &jit);
    if (!jit) GTEST_SKIP() << "PCRE2 built without JIT";
    nx_regex_compiled *re = compile("union\\s+select");
    size_t jitsize = 0;
    ASSERT_EQ(
        pcre2_pattern_info(static_cast<const pcre2_code *>(re->code), PCRE2_INFO_JITSIZE, &jitsize),
        0);
    EXPECT_GT(jitsize, 0u);
}

TEST_F(Regex, BacktrackingHeavySubjectIsHandled) {
    // Needs more match state than the per-call stack buffer: falls back to the heap.
    nx_regex_compiled *re = compile("(a|b|ab)*c");
    std::string subject(20000, 'a');
    subject += "c";
    EXPECT_EQ(run(re, subject.c_str()), 1);
    std::string nomatch(30, 'a');
    EXPECT_EQ(run(re, nomatch.c_str()), 0);
}

TEST_F(Regex, ExecutionsShareNoState) {
    nx_regex_compiled *re = compile("id=([0-9]+)");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; i++) {
                std::string pad(static_cast<size_t>((t * 7 + i) % 13), 'x');
                std::string num = std::to_string(t * 100000 + i);
                std::string s = pad + "id=" + num + (i % 3 == 0 ? "" : "&q=1");
                nx_regex_capture cap[2];
                int r = ngx_regex_exec_match(re, reinterpret_cast<const u_char *>(s.c_str()), cap,
                                             2, 0);
                if (r != 1 || cap[1].start != static_cast<int32_t>(pad.size() + 3) ||
                    cap[1].end != static_cast<int32_t>(pad.size() + 3 + num.size()))
                    wrong++;
                if (ngx_regex_exec_match(re, reinterpret_cast<const u_char *>("id=x"), cap, 2, 0) !=
                    0)
                    wrong++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace

TEST_F(Regex, ExecutionLimitsCountAsMatch) {
    // A catastrophic expression on a value built for it: bounded work, and the rule is taken
    // to have matched rather than the value let through.
    nx_regex_compiled *re = compile("(a+)+$");
    std::string evil(6600, 'a');
    evil += "!";
    const uint64_t before = nx_regex_limit_hits();
    EXPECT_EQ(run(re, evil.c_str()), 1);
    EXPECT_EQ(nx_regex_limit_hits(), before + 1);
    nx_regex_subject s;
    nx_regex_subject_init(&s, reinterpret_cast<const u_char *>(evil.c_str()));
    EXPECT_EQ(nx_regex_match_subject(re, &s), 1);
    // Ordinary subjects keep their verdicts.
    EXPECT_EQ(run(re, "aaa"), 1);
    EXPECT_EQ(run(re, "bbb!"), 0);

    // Tighter bounds reach the limit on a subject the defaults handle.
    nx_regex_compiled *alt = compile("(a+)+$");
    std::string long_no(13, 'a');
    long_no[12] = '!';
    EXPECT_EQ(run(alt, long_no.c_str()), 0);
    nx_regex_set_limits(50, 50);
    EXPECT_EQ(nx_regex_match_limit(), 50u);
    EXPECT_EQ(run(alt, long_no.c_str()), 1);
    nx_regex_set_limits(0, 0); // defaults again
    EXPECT_EQ(nx_regex_match_limit(), NX_REGEX_MATCH_LIMIT);
    EXPECT_EQ(nx_regex_depth_limit(), NX_REGEX_DEPTH_LIMIT);
    EXPECT_EQ(run(alt, long_no.c_str()), 0);
}

// The subject's byte, lower-cased byte and pair sets are what the pre-checks answer from:
// for values short and long (the two ways the byte set is gathered), every bit must be
// exactly the one a byte-by-byte walk gives.
TEST(RegexSubject, SetsEqualByteByByteWalk) {
    uint32_t seed = 99;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
    const size_t lengths[] = {0, 1, 2, 7, 63, 64, 65, 200, 1000};
    for (size_t len : lengths)
        for (int round = 0; round < 40; round++) {
            std::string v(len, '\0');
            for (char &c : v)
                c = static_cast<char>(round % 2 ? next() & 0xff : "aZ<=' 0\xff"[next() % 8]);
            nx_regex_subject s;
            nx_regex_subject_init_len(&s, reinterpret_cast<const u_char *>(v.data()), v.size());
            uint64_t bytes[4] = {}, folded[4] = {}, pairs[64] = {};
            auto low = [](unsigned char c) -> unsigned char {
                return c >= 'A' && c <= 'Z' ? c | 0x20 : c;
            };
            for (size_t i = 0; i < len; i++) {
                const unsigned char c = static_cast<unsigned char>(v[i]);
                bytes[c >> 6] |= uint64_t{1} << (c & 63);
                folded[low(c) >> 6] |= uint64_t{1} << (low(c) & 63);
                if (i) {
                    const unsigned h =
                        nx_regex_pair_hash(low(static_cast<unsigned char>(v[i - 1])), low(c));
                    pairs[h >> 6] |= uint64_t{1} << (h & 63);
                }
            }
            ASSERT_EQ(s.len, len);
            for (int w = 0; w < 4; w++) {
                ASSERT_EQ(s.bytes[w], bytes[w]) << len << " word " << w;
                ASSERT_EQ(s.folded[w], folded[w]) << len << " word " << w;
            }
            for (int w = 0; w < 64; w++)
                ASSERT_EQ(s.pairs[w], pairs[w]) << len << " pair word " << w;
        }
}
