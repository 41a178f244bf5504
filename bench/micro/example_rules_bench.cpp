// process_http per request with the rule files an operator starts from (examples/rules):
// form POSTs of about 1 KiB and 16 KiB whose fields look like a real sign-up or comment
// form (names, e-mail addresses, numbers, prose), and the five-argument GET. The "_after_tls"
// and "_cold" runs time the same request with other work between requests, untimed: the
// TLS records a worker opens and seals around it (the request's 16 KiB and the response,
// AES-128-GCM) and the copy into the backend ring; or a 4 MiB sweep that leaves none of the
// firewall's code and tables in the core's caches. Their gap to the plain run is what cache
// misses cost.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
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

// Work between two requests, which the timing leaves out.
enum class between { tls, sweep };

struct tls_records {
    EVP_CIPHER_CTX *seal = EVP_CIPHER_CTX_new(), *open = EVP_CIPHER_CTX_new();
    unsigned char key[16] = {1, 2, 3}, iv[12] = {4, 5, 6}, tag[16] = {};
    std::vector<unsigned char> wire, clear, ring;
    explicit tls_records(size_t n) : wire(n + 64), clear(n + 64), ring(n + 64) {
        EVP_EncryptInit_ex(seal, EVP_aes_128_gcm(), nullptr, key, iv);
        EVP_DecryptInit_ex(open, EVP_aes_128_gcm(), nullptr, key, iv);
    }
    ~tls_records() {
        EVP_CIPHER_CTX_free(seal);
        EVP_CIPHER_CTX_free(open);
    }
    // The request's record opened and copied on, then the response sealed.
    void around(const std::string &req) {
        int k = 0;
        EVP_EncryptInit_ex(seal, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(seal, wire.data(), &k,
                          reinterpret_cast<const unsigned char *>(req.data()), int(req.size()));
        EVP_EncryptFinal_ex(seal, wire.data() + k, &k);
        EVP_DecryptInit_ex(open, nullptr, nullptr, nullptr, iv);
        EVP_DecryptUpdate(open, clear.data(), &k, wire.data(), int(req.size()));
        memcpy(ring.data(), clear.data(), req.size());
        static const char resp[] = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n";
        EVP_EncryptInit_ex(seal, nullptr, nullptr, nullptr, iv);
        EVP_EncryptUpdate(seal, wire.data(), &k, reinterpret_cast<const unsigned char *>(resp),
                          int(sizeof resp - 1));
        EVP_EncryptFinal_ex(seal, wire.data() + k, &k);
        EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_GCM_GET_TAG, 16, tag);
    }
};

void run_between(benchmark::State &state, const std::string &req, between how) {
    load_example_rules();
    std::vector<char> buf(req.size() + 65536);
    http_msg msg{};
    http_msg_attach(&msg, buf.data(), buf.size());
    tls_records tls(req.size());
    std::vector<unsigned char> sweep(how == between::sweep ? 4u << 20 : 0);
    unsigned char round = 0;
    for (auto _ : state) {
        if (how == between::tls) {
            tls.around(req);
        } else {
            memset(sweep.data(), ++round, sweep.size());
            benchmark::ClobberMemory();
        }
        const auto t0 = std::chrono::steady_clock::now();
        int v = http_inspect_request(req.data(), req.size(), &msg);
        benchmark::DoNotOptimize(v);
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        if (v != HTTP_NEW_HEAD) {
            state.SkipWithError(
                ("request was not clean: id " + std::to_string(msg.rule_id)).c_str());
            break;
        }
    }
    http_msg_release(&msg);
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

void BM_example_rules_post16k_after_tls(benchmark::State &state) {
    run_between(state, form_post(16384, 8), between::tls);
}
void BM_example_rules_post16k_cold(benchmark::State &state) {
    run_between(state, form_post(16384, 8), between::sweep);
}
void BM_example_rules_post1k_after_tls(benchmark::State &state) {
    run_between(state, form_post(1024, 1), between::tls);
}

} // namespace

BENCHMARK(BM_example_rules_get5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_example_rules_post1k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_example_rules_post16k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_example_rules_post16k_after_tls)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_example_rules_post16k_cold)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_example_rules_post1k_after_tls)->UseManualTime()->Unit(benchmark::kMicrosecond);
