// process_http per request with no rules loaded: what request framing and decoding cost by
// themselves (head parsing, argument splitting, percent-decoding), on a GET of the site's
// root, the five-argument GET and form POSTs of about 1 KiB and 16 KiB.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_requests.h"
#include "keepalive_record.h"
#include "waf/http_inspect.h"
#include "waf/rules.h"

namespace {

void run(benchmark::State &state, const std::string &req) {
    static const bool loaded = [] {
        init_pools();
        gvar.action = NX_ACTION_DROP;
        return true;
    }();
    (void)loaded;
    KeepAliveRecord record;
    for (auto _ : state)
        record.inspect_clean(state, req);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(req.size()));
}

void BM_decode_get_root(benchmark::State &state) {
    run(state, "GET / HTTP/1.1\r\nHost: shop.example\r\nUser-Agent: wrk\r\nAccept: */*\r\n\r\n");
}
void BM_decode_get5(benchmark::State &state) {
    run(state, get_request());
}
void BM_decode_post1k(benchmark::State &state) {
    run(state, form_post(1024, 1));
}
void BM_decode_post16k(benchmark::State &state) {
    run(state, form_post(16384, 8));
}

} // namespace

BENCHMARK(BM_decode_get_root)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_decode_get5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_decode_post1k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_decode_post16k)->Unit(benchmark::kMicrosecond);
