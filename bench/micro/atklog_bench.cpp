// The attack-log path of a reported request: the entry the Core Rule Set's score block gives
// for a SQL injection in a query argument, formatted alone and written as the daemon writes
// it (to standard output, here /dev/null).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "waf/atklog.h"
#include "waf/http_inspect.h"

namespace {

http_msg score_block_record() {
    static char dir[] = "", file[] = "item";
    http_msg m{};
    m.method = HTTP_GET;
    m.rule_id = 949110;
    m.uri_dir = dir;
    m.uri_file = file;
    m.match_str = "ARGS:id=1' OR '1'='1";
    m.log_msg = "Inbound Anomaly Score Exceeded (Total Score: 5) (rules: 942100)";
    return m;
}

void BM_attack_entry_format(benchmark::State &state) {
    const http_msg m = score_block_record();
    char buf[ATK_ENTRY_BUF];
    for (auto _ : state) {
        size_t n = atk_format_entry(buf, &m, HTTP_ALERT, "127.0.0.1", 51744);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_attack_entry_format);

void BM_attack_entry_logged(benchmark::State &state) {
    FILE *null_out = fopen("/dev/null", "w");
    if (!null_out) {
        state.SkipWithError("no /dev/null");
        return;
    }
    atk_log_set_stdout(null_out);
    atk_log_prepare_stdout();
    http_msg m = score_block_record();
    for (auto _ : state) {
        m.logged = 0;
        log_http_to_file(&m, HTTP_ALERT, nullptr, 0, "127.0.0.1", 51744);
    }
    atk_log_set_stdout(nullptr);
    fclose(null_out);
}
BENCHMARK(BM_attack_entry_logged);

} // namespace
