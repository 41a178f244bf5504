// Hash map put and get on IP-like and URL-like keys.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "waf/hashmap.h"

namespace {

// Times filling a map, finding keys that are in it, and looking up one that is not. Keys are built
// before the timed loops, so string building is not measured. The put run opens and closes a map
// in every iteration, while the lookup runs fill one map first and then only read it.
std::vector<std::string> make_keys(size_t n, bool urls) {
    std::vector<std::string> keys;
    keys.reserve(n);
    for (size_t i = 0; i < n; i++) {
        if (urls)
            keys.push_back("/app/section" + std::to_string(i % 97) + "/item" + std::to_string(i) +
                           ".php");
        else
            keys.push_back("10." + std::to_string((i >> 16) & 255) + "." +
                           std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255));
    }
    return keys;
}

void BM_HashmapPut(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<std::string> keys = make_keys(n, false);
    char rec[16] = {};
    for (auto _ : state) {
        hashmap m;
        hashmap_open(&m, 509);
        for (const std::string &k : keys)
            hashmap_put_cckey(&m, k.c_str(), nullptr, rec, nullptr);
        benchmark::DoNotOptimize(m.count);
        hashmap_close(&m);
    }
    // Counts keys, not fills, so the cost per item includes a share of opening and closing the
    // map.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_HashmapPut)->Arg(1000)->Arg(100000);

void BM_HashmapGet(benchmark::State &state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const bool urls = state.range(1) != 0;
    std::vector<std::string> keys = make_keys(n, urls);
    hashmap m;
    // The key shapes also differ in this argument, so their figures do not compare key shape
    // alone.
    hashmap_open(&m, urls ? 509 : 65521);
    for (const std::string &k : keys)
        hashmap_put(&m, k.c_str(), nullptr, "1", nullptr);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(hashmap_get(&m, keys[i].c_str(), nullptr));
        // Wraps to the first key after the last, so every lookup asks for a stored key.
        if (++i == n) i = 0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    hashmap_close(&m);
}
BENCHMARK(BM_HashmapGet)->Args({1000, 0})->Args({100000, 0})->Args({1000, 1});

void BM_HashmapMiss(benchmark::State &state) {
    std::vector<std::string> keys = make_keys(10000, true);
    hashmap m;
    hashmap_open(&m, 509);
    for (const std::string &k : keys)
        hashmap_put(&m, k.c_str(), nullptr, "1", nullptr);
    // Shares its section prefix with stored keys such as "/app/section1/item1.php" but equals none
    // of them.
    const char *probe = "/app/section1/not-listed.php";
    for (auto _ : state)
        benchmark::DoNotOptimize(hashmap_get(&m, probe, nullptr));
    hashmap_close(&m);
}
BENCHMARK(BM_HashmapMiss);

} // namespace
