// CC/DDoS limiter per call, with the map holding 10, 10^4 and 10^6 entries.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <cstdio>
#include <string>
#include <vector>

#include "waf/cc_ddos.h"
#include "waf/http_inspect.h"
#include "waf/rules.h"

namespace {

int64_t fixed_clock() {
    return 1'700'000'000;
}

std::vector<std::string> addresses(size_t n) {
    std::vector<std::string> out;
    out.reserve(n);
    char ip[32];
    for (size_t i = 0; i < n; ++i) {
        snprintf(ip, sizeof ip, "10.%zu.%zu.%zu", (i >> 16) & 255, (i >> 8) & 255, i & 255);
        out.emplace_back(ip);
    }
    return out;
}

// A map of n entries: one counter per address (and, for bans, one ban per address).
std::vector<std::string> fill(size_t n, bool bans) {
    gvar.action = bans ? NX_ACTION_DROP : NX_ACTION_ALERT;
    cc_ddos_set_clock(fixed_clock);
    init_cc_ddos();
    const size_t clients = bans ? n / 2 : n;
    auto ips = addresses(clients ? clients : 1);
    for (auto &ip : ips)
        cc_ddos_count(ip.c_str(), 50, 3600, bans ? 0 : INT32_MAX, 3600);
    return ips;
}

void BM_process_cc_ddos(benchmark::State &state) {
    auto ips = fill(static_cast<size_t>(state.range(0)), false);
    http_msg msg{};
    msg.rule_id = 50;
    msg.ddos_burst_time_slice = 3600;
    msg.ddos_counter_threshold = INT32_MAX;
    msg.ddos_block_timeout = 600;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(process_cc_ddos(&msg, ips[i].c_str()));
        if (++i == ips.size()) i = 0;
    }
    state.counters["entries"] = cc_ddos_entries();
    close_cc_ddos();
}

void BM_if_block_connect_banned(benchmark::State &state) {
    auto ips = fill(static_cast<size_t>(state.range(0)), true);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(if_block_connect(ips[i].c_str()));
        if (++i == ips.size()) i = 0;
    }
    state.counters["entries"] = cc_ddos_entries();
    close_cc_ddos();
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

} // namespace

BENCHMARK(BM_process_cc_ddos)->Arg(10)->Arg(10'000)->Arg(999'990);
BENCHMARK(BM_if_block_connect_banned)->Arg(10)->Arg(10'000)->Arg(999'990);
BENCHMARK(BM_if_block_connect_clean)->Arg(10)->Arg(10'000)->Arg(999'990);
