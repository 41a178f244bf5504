// Rule evaluation of one argument value against rule lists of 10, 100 and 1000
// rules that do not match it (the full scan every clean value pays), for
// substring rules, expression rules and a mix with the two detectors.
#include <benchmark/benchmark.h>

#include <string>

#include "waf/http_inspect.h"
#include "waf/rules.h"

namespace {

enum kind { substrings, expressions, mixed };

void build(int n, kind k) {
    init_pools();
    for (int i = 0; i < n; i++) {
        std::string pattern;
        bool rx = k == expressions || (k == mixed && i % 2 == 1);
        if (k == mixed && i == 0)
            pattern = "\"d:libinj_sql\"";
        else if (k == mixed && i == 1)
            pattern = "\"d:libinj_xss\"";
        else if (rx)
            pattern = "\"rx:(union|insert)\\s+" + std::to_string(i) + "[a-z]+\"";
        else
            pattern = "\"str:keyword" + std::to_string(i) + "\"";
        std::string line = "MainRule " + pattern + " \"msg:rule " + std::to_string(i) +
                           "\" \"mz:ARGS\" id:" + std::to_string(1000 + i) + ";";
        ngx_http_dummy_read_main_conf(cf, line.c_str(), main_cf);
    }
}

void eval(benchmark::State &state, kind k) {
    const int n = static_cast<int>(state.range(0));
    build(n, k);
    std::string value = "customer reference 4711, delivery to the back door after noon";
    nx_str v{value.size(), reinterpret_cast<u_char *>(value.data())};
    for (auto _ : state) {
        http_msg msg{};
        benchmark::DoNotOptimize(chk_all_rules(&v, ZONE_ARG_VALUE, &msg));
        benchmark::DoNotOptimize(msg.rule_id);
    }
    state.SetItemsProcessed(state.iterations() * n); // rules tried
}

void BM_rules_substrings(benchmark::State &s) {
    eval(s, substrings);
}
void BM_rules_expressions(benchmark::State &s) {
    eval(s, expressions);
}
void BM_rules_mixed(benchmark::State &s) {
    eval(s, mixed);
}

} // namespace

BENCHMARK(BM_rules_substrings)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_rules_expressions)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_rules_mixed)->Arg(10)->Arg(100)->Arg(1000);
