// The assertion reporter: the four output formats and the errno line.
#include <errno.h>
#include <gtest/gtest.h>

#include "util/check.h"

namespace {

// One row per report: the kind passed to KAS_Fail, the errno in force at the call, and the stderr
// text expected. An err of 0 means no errno line may appear.
struct kas_case {
    int kind;
    int err;
    const char *expect; // regular expression over stderr
};

TEST(KasFail, FormatsByKindAndErrno) {
    const kas_case cases[] = {
        {KAS_WRONG, 0, "^Wrong turn in fn\\(\\), mod\\.cpp line 42: cond text\n$"},
        {KAS_MISSING, 0,
         "^Missing error handling code in fn\\(\\), mod\\.cpp line 42:\n  Condition\\(cond text\\) "
         "not true\\.\n$"},
        {KAS_ASSERT, 0,
         "^Assert error in fn\\(\\), mod\\.cpp line 42:\n  Condition\\(cond text\\) not "
         "true\\.\n$"},
        {KAS_INCOMPLETE, 0, "^Incomplete code in fn\\(\\), mod\\.cpp line 42:\n$"},
        {KAS_ASSERT, ENOENT,
         "^Assert error in fn\\(\\), mod\\.cpp line 42:\n  Condition\\(cond text\\) not true\\.\n"
         "  errno = 2 \\(No such file or directory\\)\n$"},
        {KAS_WRONG, EINVAL,
         "^Wrong turn in fn\\(\\), mod\\.cpp line 42: cond text\n  errno = 22 \\(Invalid "
         "argument\\)\n$"},
    };
    // The patterns are anchored at both ends, so they must match all of stderr: a stray errno line
    // in a row with err 0 fails that row.
    for (const kas_case &c : cases) {
        SCOPED_TRACE(c.expect);
        // errno is set inside the death statement, directly before the call, so that nothing done
        // to start the child can change the value reported.
        EXPECT_DEATH(
            {
                errno = c.err;
                KAS_Fail("fn", "mod.cpp", 42, "cond text", c.kind);
            },
            c.expect);
    }
}

// Both used and p start out failing their checks. KAS_AN reports its expanded condition, so the
// text for p reads "(p) != 0".
TEST(KasFail, MacrosReportTheirConditionText) {
    int used = 0;
    const char *p = nullptr;
    EXPECT_DEATH(
        {
            errno = 0;
            KAS_ASSERTX(used > 0);
        },
        "Assert error in .*\\(\\), check_test\\.cpp line [0-9]+:\n  Condition\\(used > 0\\) not "
        "true\\.");
    EXPECT_DEATH(
        {
            errno = 0;
            KAS_AN(p);
        },
        "Condition\\(\\(p\\) != 0\\) not true\\.");
    EXPECT_DEATH(
        {
            errno = 0;
            KAS_XXXAN(p);
        },
        "Missing error handling code in .*Condition\\(\\(p\\) != 0\\) not true\\.");
}

// A replaced reporter receives the report; the check still stops the process afterwards.
int seen_kind = -1;
// Returns normally, so the process death the test expects must come from the check itself, after
// the reporter has run.
void recording_reporter(const char *, const char *, int, const char *cond, int kind) {
    seen_kind = kind;
    fprintf(stderr, "recorded %s kind %d\n", cond, kind);
}

TEST(KasFail, ReplaceableReporter) {
    EXPECT_DEATH(
        {
            KAS_Fail = recording_reporter;
            KAS_ASSERT_TEXT(false, "replaced");
        },
        "recorded replaced kind 2");
    // The replacement was assigned only in the death-test child, so this process still has the
    // default reporter.
    EXPECT_EQ(KAS_Fail, &KAS_Fail_default);
}

} // namespace
