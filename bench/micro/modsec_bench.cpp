// Inspection of one request with the Debian Core Rule Set loaded, on four workloads: the
// anomaly-scoring engine at paranoia levels 1 and 4, and the first-match subset, with warm
// caches and with the caches swept before each request.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "waf/http_inspect.h"
#include "waf/modsecurity.h"
#include "waf/rules.h"
#include "waf/secrule.h"

namespace {

const char *const crs_rules = "/usr/share/modsecurity-crs/rules/";
const char *const crs_setup = "/etc/modsecurity/crs/crs-setup.conf";

std::string slurp(const std::string &path) {
    std::string out;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char b[65536];
        size_t n;
        while ((n = fread(b, 1, sizeof b, f)) > 0)
            out.append(b, n);
        fclose(f);
    }
    return out;
}

void spill(const std::string &path, const std::string &text) {
    if (FILE *f = fopen(path.c_str(), "wb")) {
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
}

// A firewall home holding the rule set with its crs-setup.conf at the paranoia level,
// loaded as the daemon loads it. Level 0: the first-match reader on the rule files alone.
bool load_crs(int level) {
    static int loaded = -2;
    if (loaded == level) return true;
    DIR *d = opendir(crs_rules);
    if (!d) return false;
    char tmpl[] = "/tmp/quorvex-bench-crs-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    const std::string home = std::string(tmpl) + "/";
    const std::string rules = home + "rules/";
    mkdir(rules.c_str(), 0755);
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            spill(rules + e->d_name, slurp(std::string(crs_rules) + e->d_name));
    closedir(d);
    if (level > 0)
        spill(rules + "crs-setup.conf",
              slurp(crs_setup) +
                  "SecAction \"id:900000,phase:1,nolog,pass,t:none,setvar:tx.paranoia_level=" +
                  std::to_string(level) + "\"\n");
    if (init_pools() != 1) return false;
    // The start-up listing goes to /dev/null, not into the benchmark report.
    fflush(stdout);
    const int keep = dup(1), null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    mod_set_engine_dispatch(level > 0);
    nx_set_pid_path((home + "quorvex.pid").c_str());
    init_rules_from(home.c_str());
    mod_set_engine_dispatch(1);
    fflush(stdout);
    if (keep >= 0) dup2(keep, 1);
    if (null >= 0) close(null);
    if (keep >= 0) close(keep);
    loaded = level;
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

// range(0): workload; range(1): paranoia level (0: the first-match subset); range(2): 1 to
// sweep the caches before each request.
void BM_process_http_crs(benchmark::State &state) {
    if (!load_crs(static_cast<int>(state.range(1)))) {
        state.SkipWithError("modsecurity-crs is not installed");
        return;
    }
    const std::string req = request(static_cast<int>(state.range(0)));
    std::vector<char> buf(HTTP_BUF_MIN_SIZE + 1);
    int verdict = 0;
    // One record for all requests, as on a keep-alive connection.
    http_msg msg{};
    http_msg_attach(&msg, buf.data(), buf.size());
    // Cold: the caches are swept between requests (outside the timing), as the proxy's own
    // work between two requests of a connection does; the daemon's firewall cost is nearer
    // this figure than the warm one.
    const bool cold = state.range(2) != 0;
    static std::vector<char> sweep;
    if (cold && sweep.empty()) sweep.assign(size_t(16) << 20, 0);
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            for (size_t i = 0; i < sweep.size(); i += 64)
                sweep[i]++;
            state.ResumeTiming();
        }
        verdict = http_inspect_request(req.data(), req.size(), &msg);
        secrule_release(&msg);
        benchmark::DoNotOptimize(verdict);
    }
    http_msg_release(&msg);
    state.counters["verdict"] = verdict;
    state.SetLabel(std::string(state.range(0) == 0   ? "GET /"
                               : state.range(0) == 1 ? "GET 5 args"
                               : state.range(0) == 2 ? "POST 1KB 10 fields"
                                                     : "GET sqli") +
                   (cold ? " (cold caches)" : ""));
}

} // namespace

BENCHMARK(BM_process_http_crs)->ArgsProduct({{0, 1, 2, 3}, {0, 1, 4}, {0, 1}});
