// CC/DDoS limiter per call, with the map holding 10, 10^4 and 10^6 entries.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "bench_requests.h"
#include "keepalive_record.h"
#include "waf/cc_ddos.h"
#include "waf/modsecurity.h"
#include "waf/http_inspect.h"
#include "waf/rules.h"

namespace {

int64_t fixed_clock() {
    return 1'700'000'000;
}

// n distinct IPv4 addresses first.x.y.z, or with v6 n IPv6 ones 2001:db8:first::x:y (in
// the text form the daemon gives them).
std::vector<std::string> addresses(size_t n, int first = 10, bool v6 = false) {
    std::vector<std::string> out;
    out.reserve(n);
    char ip[INET6_ADDRSTRLEN];
    for (size_t i = 0; i < n; ++i) {
        if (!v6) {
            snprintf(ip, sizeof ip, "%d.%zu.%zu.%zu", first, (i >> 16) & 255, (i >> 8) & 255,
                     i & 255);
        } else {
            in6_addr a{};
            const uint8_t b[16] = {0x20,
                                   0x01,
                                   0x0d,
                                   0xb8,
                                   0,
                                   uint8_t(first),
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   uint8_t(i >> 16),
                                   uint8_t(i >> 8),
                                   uint8_t(i)};
            memcpy(&a, b, sizeof b);
            inet_ntop(AF_INET6, &a, ip, sizeof ip);
        }
        out.emplace_back(ip);
    }
    return out;
}

// The socket addresses of ips, as the daemon hands them to the limiter.
std::vector<sockaddr_storage> sockaddrs(const std::vector<std::string> &ips) {
    std::vector<sockaddr_storage> out(ips.size());
    for (size_t i = 0; i < ips.size(); ++i) {
        if (ips[i].find(':') != std::string::npos) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&out[i]);
            in6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, ips[i].c_str(), &in6->sin6_addr);
            continue;
        }
        auto *in = reinterpret_cast<sockaddr_in *>(&out[i]);
        in->sin_family = AF_INET;
        inet_pton(AF_INET, ips[i].c_str(), &in->sin_addr);
    }
    return out;
}

// A map of n entries: one counter per address (and, for bans, one ban per address).
std::vector<std::string> fill(size_t n, bool bans, bool v6 = false) {
    gvar.action = bans ? NX_ACTION_DROP : NX_ACTION_ALERT;
    cc_ddos_set_clock(fixed_clock);
    init_cc_ddos();
    const size_t clients = bans ? n / 2 : n;
    auto ips = addresses(clients ? clients : 1, 10, v6);
    for (auto &ip : ips)
        cc_ddos_count(ip.c_str(), 50, 3600, bans ? 0 : INT32_MAX, 3600);
    // Clients come back in no particular order (not in the order the table first saw them).
    std::shuffle(ips.begin(), ips.end(), std::mt19937(7));
    return ips;
}

// The second argument 6: IPv6 clients (the wide table).
void BM_process_cc_ddos(benchmark::State &state) {
    const auto ips =
        sockaddrs(fill(static_cast<size_t>(state.range(0)), false, state.range(1) == 6));
    http_msg msg{};
    msg.rule_id = 50;
    msg.ddos_burst_time_slice = 3600;
    msg.ddos_counter_threshold = INT32_MAX;
    msg.ddos_block_timeout = 600;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(process_cc_ddos(&msg, &ips[i]));
        if (++i == ips.size()) i = 0;
    }
    state.counters["entries"] = cc_ddos_entries();
    close_cc_ddos();
}

// One DDOS rule on the path of get_request(), loaded as the daemon loads its rule files.
void load_ddos_rule() {
    init_pools();
    char dir[] = "/tmp/quorvex-bench-XXXXXX";
    if (!mkdtemp(dir)) abort();
    const std::string file = std::string(dir) + "/ddos.conf";
    FILE *f = fopen(file.c_str(), "w");
    if (!f) abort();
    fputs("SecRule DDOS \"@rx ^/shop/\" \"id:50,msg:'flood',ddos_burst_time_slice=3600,"
          "ddos_counter_threshold=2000000000,ddos_block_timeout=600\"\n",
          f);
    fclose(f);
    read_modsecurity_config_file((std::string(dir) + "/").c_str(), "ddos.conf");
    unlink(file.c_str());
    rmdir(dir);
}

// One request of client ip, as the daemon serves it: with count, the limiter's line is
// prefetched as the request starts and the request counted after the inspection.
void one_request(benchmark::State &state, KeepAliveRecord &record, const std::string &req,
                 const sockaddr_storage *ip, bool count) {
    if (count) cc_ddos_prefetch(ip);
    record.inspect_clean(state, req);
    if (record.msg.ddos_hit != 1) state.SkipWithError("the DDOS rule did not match");
    record.msg.ddos_hit = 0;
    if (count) benchmark::DoNotOptimize(process_cc_ddos(&record.msg, ip));
}

// A GET through the firewall with one DDOS rule on its path, from a client of a map of n
// entries, as the daemon runs it: the limiter's line is prefetched as the request starts
// and counted after the inspection. With count false the same request is only inspected:
// the difference between the two is what the limiter adds to a request.
void request_run(benchmark::State &state, bool count) {
    load_ddos_rule();
    const auto ips = sockaddrs(fill(static_cast<size_t>(state.range(0)), false));
    const std::string req = get_request();
    KeepAliveRecord record;
    size_t i = 0;
    for (auto _ : state) {
        one_request(state, record, req, &ips[i], count);
        if (++i == ips.size()) i = 0;
    }
    state.counters["entries"] = cc_ddos_entries();
    close_cc_ddos();
    init_pools();
}

void BM_request_counted(benchmark::State &state) {
    request_run(state, true);
}

void BM_request_not_counted(benchmark::State &state) {
    request_run(state, false);
}

// Other workers, each on a CPU of its own, serving the same request from clients of ips
// (the limiter included) until stop is set, at most two minutes.
std::vector<pid_t> start_workers(int n, const std::vector<sockaddr_storage> &ips,
                                 const std::string &req, std::atomic<bool> *stop) {
    std::vector<pid_t> kids;
    const int cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    const int here = sched_getcpu();
    for (int w = 0; w < n; ++w) {
        const pid_t k = fork();
        if (k < 0) abort();
        if (k > 0) {
            kids.push_back(k);
            continue;
        }
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET((here + 1 + w) % cpus, &set);
        sched_setaffinity(0, sizeof set, &set);
        KeepAliveRecord record;
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        size_t j = ips.size() / (n + 1) * (w + 1);
        for (uint64_t r = 0; !stop->load(std::memory_order_relaxed); ++r) {
            cc_ddos_prefetch(&ips[j]);
            http_inspect_request(req.data(), req.size(), &record.msg);
            record.msg.ddos_hit = 0;
            process_cc_ddos(&record.msg, &ips[j]);
            if (++j == ips.size()) j = 0;
            if (r % 1024 == 0 && std::chrono::steady_clock::now() > until) break;
        }
        _exit(0);
    }
    return kids;
}

// What the limiter adds to a request, measured within one run: blocks of the request above
// with the limiter (prefetch as the request starts, count after the inspection) alternate
// with blocks of the same request without it, so drifts of the machine's speed fall on both
// alike. limiter_ns is the difference per request (limiter_cpu_ns the same in CPU time),
// request_ns the request without it. The
// second argument is the number of other workers serving requests from the same table
// meanwhile (they share its lock).
void BM_request_limiter(benchmark::State &state) {
    load_ddos_rule();
    const auto ips = sockaddrs(fill(static_cast<size_t>(state.range(0)), false));
    const std::string req = get_request();
    KeepAliveRecord record;
    void *shared = mmap(nullptr, sizeof(std::atomic<bool>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) abort();
    auto *stop = new (shared) std::atomic<bool>(false);
    const std::vector<pid_t> kids = start_workers(int(state.range(1)), ips, req, stop);
    constexpr int kBlock = 16;
    using clk = std::chrono::steady_clock;
    clk::duration with{}, without{};
    double cpu_with = 0, cpu_without = 0; // ns of this process's CPU time
    auto cpu_now = [] {
        timespec t;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
    };
    size_t i = 0, blocks = 0;
    for (auto _ : state) {
        for (int pass = 0; pass < 2; ++pass) {
            const bool count = (pass + blocks) % 2 == 0;
            const auto t0 = clk::now();
            const double c0 = cpu_now();
            for (int k = 0; k < kBlock; ++k) {
                one_request(state, record, req, &ips[i], count);
                if (++i == ips.size()) i = 0;
            }
            (count ? cpu_with : cpu_without) += cpu_now() - c0;
            (count ? with : without) += clk::now() - t0;
        }
        blocks++;
    }
    const double n = double(blocks) * kBlock;
    state.counters["limiter_ns"] =
        std::chrono::duration<double, std::nano>(with - without).count() / n;
    state.counters["request_ns"] = std::chrono::duration<double, std::nano>(without).count() / n;
    // The same from CPU time: what a loaded machine's other processes take is left out.
    state.counters["limiter_cpu_ns"] = (cpu_with - cpu_without) / n;
    stop->store(true);
    for (pid_t k : kids)
        waitpid(k, nullptr, 0);
    munmap(shared, sizeof(std::atomic<bool>));
    state.counters["entries"] = cc_ddos_entries();
    close_cc_ddos();
    init_pools();
}

// The accept-time check of each of ips in turn, against the map made before.
void accept_each(benchmark::State &state, const std::vector<std::string> &texts) {
    const auto ips = sockaddrs(texts);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(if_block_connect(&ips[i]));
        if (++i == ips.size()) i = 0;
    }
    state.counters["entries"] = cc_ddos_entries();
    close_cc_ddos();
}

void BM_if_block_connect_banned(benchmark::State &state) {
    accept_each(state, fill(static_cast<size_t>(state.range(0)), true));
}

void BM_if_block_connect_clean(benchmark::State &state) {
    fill(static_cast<size_t>(state.range(0)), false);
    sockaddr_storage ss{};
    auto *in = reinterpret_cast<sockaddr_in *>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(0xC0000201); // 192.0.2.1: never counted
    for (auto _ : state)
        benchmark::DoNotOptimize(if_block_connect(&ss));
    state.counters["entries"] = cc_ddos_entries();
    close_cc_ddos();
}

// Accepts of ever new clients (never counted, never banned) beside a map of n entries.
void BM_if_block_connect_new_clients(benchmark::State &state) {
    fill(static_cast<size_t>(state.range(0)), true);
    accept_each(state, addresses(1'000'000, 11));
}

} // namespace

BENCHMARK(BM_process_cc_ddos)
    ->Args({10, 4})
    ->Args({10'000, 4})
    ->Args({999'990, 4})
    ->Args({10, 6})
    ->Args({10'000, 6})
    ->Args({999'990, 6});
BENCHMARK(BM_if_block_connect_banned)->Arg(10)->Arg(10'000)->Arg(999'990);
BENCHMARK(BM_request_counted)->Arg(10)->Arg(10'000)->Arg(999'990);
BENCHMARK(BM_request_not_counted)->Arg(10)->Arg(10'000)->Arg(999'990);
BENCHMARK(BM_request_limiter)
    ->Args({10, 0})
    ->Args({10'000, 0})
    ->Args({999'990, 0})
    ->Args({10, 3})
    ->Args({999'990, 3})
    ->Args({10, 7})
    ->Args({999'990, 7});
BENCHMARK(BM_if_block_connect_clean)->Arg(10)->Arg(10'000)->Arg(999'990);
BENCHMARK(BM_if_block_connect_new_clients)->Arg(10)->Arg(10'000)->Arg(999'990);
