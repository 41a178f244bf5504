// Regex execution as rule evaluation does it: one capture slot, caseless and multi-line.
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>

#include "waf/regex.h"

namespace {

// Times regex execution alone: each benchmark passes a pattern and a subject to a common runner,
// which compiles once before its loop and executes once per iteration. The struct ties the
// compiled pattern and its pool to the runner's scope, so both are released on every return.
struct compiled {
    nx_pool *pool;
    nx_regex *rc;
    explicit compiled(const char *pattern) {
        pool = ngx_create_pool(1024);
        rc = static_cast<nx_regex *>(ngx_pcalloc(pool, sizeof(nx_regex)));
        size_t n = strlen(pattern);
        rc->pattern.data = static_cast<u_char *>(ngx_palloc(pool, n + 1));
        // Copies the terminating zero too, though the length set next leaves it out.
        memcpy(rc->pattern.data, pattern, n + 1);
        rc->pattern.len = n;
        rc->pool = pool;
        rc->options = NX_REGEX_OPTIONS;
        // Null marks a failed compile; the runner tests for it before executing.
        if (ngx_regex_compile(rc) != 0) rc->regex = nullptr;
    }
    ~compiled() {
        // Must come before the pool is destroyed, because rc itself lives in that pool.
        nx_regex_free(rc->regex);
        ngx_destroy_pool(pool);
    }
};

void run(benchmark::State &state, const char *pattern, const std::string &subject) {
    compiled c(pattern);
    if (c.rc->regex == nullptr) {
        state.SkipWithError("pattern did not compile");
        return;
    }
    nx_regex_capture cap[1];
    for (auto _ : state)
        benchmark::DoNotOptimize(ngx_regex_exec_match(
            c.rc->regex, reinterpret_cast<const u_char *>(subject.c_str()), cap, 1, 0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * subject.size()));
}

void BM_RegexMatchShort(benchmark::State &state) {
    // Matches only because matching is caseless: the pattern is lower case, the subject's keywords
    // upper case.
    run(state, "union[\\s\\S]*select", "id=1 UNION ALL SELECT password FROM users");
}
BENCHMARK(BM_RegexMatchShort);

void BM_RegexNoMatchShort(benchmark::State &state) {
    run(state, "union[\\s\\S]*select", "id=12345&name=alice&page=3");
}
BENCHMARK(BM_RegexNoMatchShort);

void BM_RegexNoMatchLong(benchmark::State &state) {
    std::string subject;
    // Appends whole 23-byte pieces, so the subject ends at 713 pieces, 16399 bytes.
    while (subject.size() < 16384)
        subject += "name=alice&city=berlin&";
    run(state, "(<script|javascript:|onerror\\s*=)", subject);
}
BENCHMARK(BM_RegexNoMatchLong);

void BM_RegexAnchoredMultiline(benchmark::State &state) {
    std::string subject;
    for (int i = 0; i < 200; i++)
        subject += "line " + std::to_string(i) + "\n";
    // The only line that matches, placed after 200 others; ^ finds it there only in multi-line
    // mode.
    subject += "exec xp_cmdshell\n";
    run(state, "^exec\\s+xp_", subject);
}
BENCHMARK(BM_RegexAnchoredMultiline);

} // namespace
