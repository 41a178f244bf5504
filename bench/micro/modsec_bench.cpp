// Inspection of one request with the Debian Core Rule Set subset loaded (as read by the
// SecRule reader), on four workloads.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "waf/httpx.h"
#include "waf/modsecurity.h"
#include "waf/rules.h"

namespace {

const char *const crs_rules = "/usr/share/modsecurity-crs/rules/";

bool load_crs() {
    static int loaded = -1;
    if (loaded >= 0) return loaded == 1;
    loaded = 0;
    DIR *d = opendir(crs_rules);
    if (!d) return false;
    std::vector<std::string> names;
    while (dirent *e = readdir(d))
        if (strstr(e->d_name, ".conf")) names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    if (init_pools() != 1) return false;
    // The start-up listing goes to /dev/null, not into the benchmark report.
    fflush(stdout);
    const int keep = dup(1), null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    for (auto &n : names)
        read_modsecurity_config_file(crs_rules, n.c_str());
    fflush(stdout);
    if (keep >= 0) dup2(keep, 1);
    if (null >= 0) close(null);
    if (keep >= 0) close(keep);
    loaded = 1;
    return true;
}

// Ten fields of ordinary text, about 1 KB in all (the same body as bench/daemon/waf.sh).
std::string form_body() {
    std::string body;
    char field[128];
    for (int i = 0; i < 10; ++i) {
        snprintf(field, sizeof field,
                 "%sfield%d=lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod "
                 "tempor %02d",
                 i ? "&" : "", i, i);
        body += field;
    }
    return body;
}

std::string request(int which) {
    const std::string head_end =
        "Host: bench.example\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0\r\n"
        "Accept: */*\r\n";
    switch (which) {
    case 0:
        return "GET / HTTP/1.1\r\n" + head_end + "\r\n";
    case 1:
        return "GET /search?q=shoes&page=2&sort=price&order=asc&lang=en HTTP/1.1\r\n" + head_end +
               "\r\n";
    case 2: {
        const std::string body = form_body();
        return "POST /form HTTP/1.1\r\n" + head_end +
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    default:
        return "GET /item?id=1%27%20OR%20%271%27%3D%271 HTTP/1.1\r\n" + head_end + "\r\n";
    }
}

void BM_process_http_crs(benchmark::State &state) {
    if (!load_crs()) {
        state.SkipWithError("modsecurity-crs is not installed");
        return;
    }
    const std::string req = request(static_cast<int>(state.range(0)));
    std::vector<char> buf(HTTP_BUF_MIN_SIZE + 1);
    int verdict = 0;
    for (auto _ : state) {
        http_msg msg{};
        http_msg_attach(&msg, buf.data(), buf.size());
        verdict = process_http(req.data(), req.size(), &msg);
        benchmark::DoNotOptimize(verdict);
    }
    state.counters["verdict"] = verdict;
    state.SetLabel(state.range(0) == 0   ? "GET /"
                   : state.range(0) == 1 ? "GET 5 args"
                   : state.range(0) == 2 ? "POST 1KB 10 fields"
                                         : "GET sqli");
}

} // namespace

BENCHMARK(BM_process_http_crs)->DenseRange(0, 3);
