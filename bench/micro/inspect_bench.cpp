// process_http per request against rule sets of 10, 100 and 1000 rules.
// Rules are read from a generated naxsi-dialect file: mostly substrings,
// every fifth a regular expression, none matching the clean requests, so
// every value is checked against the whole list.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_requests.h"
#include "waf/http_inspect.h"
#include "waf/rules.h"
#include "keepalive_record.h"

namespace {

int g_loaded = -1;

void load_rules(int count) {
    if (g_loaded == count) return;
    init_pools();
    char dir[] = "/tmp/quorvex-bench-XXXXXX";
    if (!mkdtemp(dir)) abort();
    std::string path = std::string(dir) + "/bench.rule";
    FILE *f = fopen(path.c_str(), "w");
    if (!f) abort();
    for (int i = 0; i < count; i++) {
        const char *zone = (i % 10 == 9) ? "HEADERS" : "ARGS";
        if (i % 5 == 4)
            fprintf(f, "MainRule \"rx:zq%d[0-9]+x(y|w)\" \"msg:rx %d\" \"mz:%s\" id:%d;\n", i, i,
                    zone, 10000 + i);
        else
            fprintf(f, "MainRule \"str:qz%dzq\" \"msg:str %d\" \"mz:%s\" id:%d;\n", i, i, zone,
                    10000 + i);
    }
    fclose(f);
    read_naxsi_config_file((std::string(dir) + "/").c_str(), "bench.rule");
    unlink(path.c_str());
    rmdir(dir);
    gvar.action = NX_ACTION_DROP;
    g_loaded = count;
}

std::string multipart_request() {
    const std::string b = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
    std::string body =
        "--" + b + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nholiday\r\n";
    body += "--" + b +
            "\r\nContent-Disposition: form-data; name=\"desc\"\r\n\r\nphotos from the trip\r\n";
    body += "--" + b +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"beach.jpg\"\r\n"
            "Content-Type: image/jpeg\r\n\r\n" +
            std::string(4096, '\x7f') + "\r\n";
    body += "--" + b + "--\r\n";
    return "POST /upload.php HTTP/1.1\r\nHost: shop.example\r\nContent-Type: multipart/form-data; "
           "boundary=" +
           b + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void run(benchmark::State &state, const std::string &req) {
    load_rules(int(state.range(0)));
    KeepAliveRecord record;
    for (auto _ : state)
        record.inspect_clean(state, req);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(req.size()));
}

void BM_inspect_get5(benchmark::State &state) {
    run(state, get_request());
}
void BM_inspect_post1k(benchmark::State &state) {
    run(state, post_request());
}
void BM_inspect_multipart(benchmark::State &state) {
    run(state, multipart_request());
}

} // namespace

BENCHMARK(BM_inspect_get5)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_inspect_post1k)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_inspect_multipart)->Arg(10)->Arg(100)->Arg(1000);
