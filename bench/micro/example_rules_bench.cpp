// process_http per request with the rule files an operator starts from (examples/rules):
// form POSTs of about 1 KiB and 16 KiB whose fields look like a real sign-up or comment
// form (names, e-mail addresses, numbers, prose), and the five-argument GET.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_requests.h"
#include "waf/http_inspect.h"
#include "waf/rules.h"

namespace {

bool g_loaded = false;

void load_example_rules() {
    if (g_loaded) return;
    init_pools();
    const std::string dir = std::string(QUORVEX_SOURCE_DIR) + "/examples/rules/";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) abort();
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".rule") == 0)
            read_naxsi_config_file(dir.c_str(), n.c_str());
    }
    closedir(d);
    gvar.action = NX_ACTION_DROP;
    g_loaded = true;
}

void run(benchmark::State &state, const std::string &req) {
    load_example_rules();
    std::vector<char> buf(req.size() + 65536);
    // One record for all requests, as on a keep-alive connection.
    http_msg msg{};
    http_msg_attach(&msg, buf.data(), buf.size());
    for (auto _ : state) {
        int v = http_inspect_request(req.data(), req.size(), &msg);
        benchmark::DoNotOptimize(v);
        if (v != HTTP_NEW_HEAD) {
            state.SkipWithError(
                ("request was not clean: id " + std::to_string(msg.rule_id)).c_str());
            break;
        }
    }
    http_msg_release(&msg);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(req.size()));
}

void BM_example_rules_get5(benchmark::State &state) {
    run(state, get_request());
}
void BM_example_rules_post1k(benchmark::State &state) {
    run(state, form_post(1024, 1));
}
void BM_example_rules_post16k(benchmark::State &state) {
    run(state, form_post(16384, 8));
}

} // namespace

BENCHMARK(BM_example_rules_get5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_example_rules_post1k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_example_rules_post16k)->Unit(benchmark::kMicrosecond);
