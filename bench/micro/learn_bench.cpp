// What learning costs a request: process_http on a GET with 5 arguments and a
// 1 KB form POST with learning off, while the URL is being captured (records
// flushed to a real training file), and once the URL is frozen (learned checks);
// and one learning step on a full training file (1000 records).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_requests.h"
#include "learn/learn.h"
#include "learn/learn_internal.h"
#include "learn/ngx_crc32.h"
#include "waf/http_inspect.h"
#include "waf/rules.h"
#include "keepalive_record.h"

namespace {

const std::string kGetUrl = "/shop/item.php";
const std::string kPostUrl = "P/account/update.php";

struct Home {
    std::string dir, train;
    int train_fd = -1, gan_fd = -1;
    Home() {
        char tmpl[] = "/tmp/quorvex-bench-learn-XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        dir = tmpl;
        train = dir + "/train/";
        mkdir(train.c_str(), 0700);
        train_fd = open(train.c_str(), O_RDONLY | O_DIRECTORY);
        gan_fd = open((dir + "/gan.rule").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        if (train_fd < 0 || gan_fd < 0) abort();
        init_pools();
        gvar.action = NX_ACTION_DROP;
        if (ngx_crc32_table_init() != 0) abort();
    }
    ~Home() {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    std::string file_of(const std::string &url) {
        char name[1024];
        uint32_t crc =
            ngx_crc32_long(reinterpret_cast<const unsigned char *>(url.data()), url.size());
        train_file_name(url.c_str(), crc, url[0] == 'P', name, sizeof name);
        return train + name;
    }
};

Home &home() {
    static Home h;
    return h;
}

enum Mode { OFF = 0, CAPTURE = 1, FROZEN = 2 };

void prepare(Mode mode, const std::string &url) {
    Home &h = home();
    learn_use_dirs(mode == OFF ? -1 : h.train_fd, mode == OFF ? -1 : h.gan_fd);
    learn_reset();
    if (mode == OFF) return;
    url_node *n = ngx_insert_file(
        url.c_str(),
        ngx_crc32_long(reinterpret_cast<const unsigned char *>(url.data()), url.size()), false);
    n->samples = 1;
    n->last_save = time(nullptr);
    if (mode == FROZEN) {
        // A model that the request fits: every argument is checked and passes.
        n->gan_ready = 1;
        n->mean = 40.0;
        n->sigma = 1.0;
        for (const char *name : {"id", "cat", "sort", "page", "q"})
            ai_insert_gan_rule(n, name, 0, 8.0, 3.0);
        for (int i = 0; i < 40; i++)
            ai_insert_gan_rule(n, ("field" + std::to_string(i)).c_str(), 0, 16.0, 2.0);
        learn_index_rules(n);
        learn_note_frozen();
        learn_use_dirs(-1, -1); // checking only
    }
}

void run(benchmark::State &state, const std::string &req, const std::string &url) {
    Mode mode = Mode(state.range(0));
    prepare(mode, url);
    url_node *n = learn_lookup(url.c_str());
    std::string file = home().file_of(url);
    uint64_t i = 0;
    KeepAliveRecord record;
    for (auto _ : state) {
        record.inspect_clean(state, req);
        // Stay between learning points; keep the training file small.
        if (mode == CAPTURE) {
            n->samples = 1;
            if ((++i & 4095) == 0) truncate(file.c_str(), 0);
        }
    }
    state.SetLabel(mode == OFF       ? "learning off"
                   : mode == CAPTURE ? "capturing"
                                     : "frozen, checked");
    learn_reset();
}

void BM_learn_get5(benchmark::State &state) {
    run(state, get_request(), kGetUrl);
}
void BM_learn_post1k(benchmark::State &state) {
    run(state, post_request(), kPostUrl);
}

// One learning step: read the first 1000 records of a full training file, the
// statistics, the parameter rules and "train.txt".
void BM_learn_step(benchmark::State &state) {
    Home &h = home();
    learn_use_dirs(h.train_fd, h.gan_fd);
    learn_reset();
    const std::string url = state.range(0) ? kPostUrl : kGetUrl;
    uint32_t crc = ngx_crc32_long(reinterpret_cast<const unsigned char *>(url.data()), url.size());
    url_node *n = ngx_insert_file(url.c_str(), crc, false);
    std::string payload =
        state.range(0) ? bench_post_body() : "id=1234&cat=books&sort=price&page=2&q=red%20shoes";
    std::vector<char> rec(LEARN_HDR + payload.size() + 1);
    size_t len = train_build_record(payload.data(), payload.size(), rec.data());
    FILE *f = fopen(h.file_of(url).c_str(), "wb");
    for (int i = 0; i < 1000; i++)
        fwrite(rec.data(), 1, len, f);
    fclose(f);
    g_http_mt = state.range(0) ? 8 : 0;
    for (auto _ : state) {
        int rc = read_train_http_file(url.c_str(), crc, n);
        if (rc != 0 || n->n_rules == 0) state.SkipWithError("nothing learned");
    }
    state.SetLabel(state.range(0) ? "1000 x 1 KB POST records" : "1000 x GET 5-argument records");
    learn_reset();
}

} // namespace

BENCHMARK(BM_learn_get5)->Arg(OFF)->Arg(CAPTURE)->Arg(FROZEN);
BENCHMARK(BM_learn_post1k)->Arg(OFF)->Arg(CAPTURE)->Arg(FROZEN);
BENCHMARK(BM_learn_step)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
