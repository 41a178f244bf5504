// Detector throughput on typical form values (benign prose, names, URLs),
// on attack payloads, and on long values; items/s is values per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "detect/detect.h"

namespace {

const std::vector<std::string> &benign_values() {
    static const std::vector<std::string> v = {
        "Janet O'Sullivan",
        "3998 Ridge Ave, Apt 19, Lake O'Hara 63273",
        "https://www.shop.example/products?id=1234&sort=asc#reviews",
        "select the best option for your family",
        "Tried 6 or 19 times, finally works",
        "d'souza.stephanie@outlook.example",
        "<b>blender</b> on sale",
        "I <3 this tent",
        "{\"city\":\"Lake O'Hara\",\"zip\":\"63273\"}",
        "2024-05-17",
        "The remainder of the application is included in the perl packages.",
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N",
    };
    return v;
}

const std::vector<std::string> &attack_values() {
    static const std::vector<std::string> v = {
        "1' or '1'='1",
        "-1 union select 1,2,concat(user(),0x3a,version()),4--",
        "1; waitfor delay '0:0:5'--",
        "admin'/*",
        "1 and extractvalue(1,concat(0x7e,(select @@version)))",
        "<script>alert(1)</script>",
        "\"><img src=x onerror=alert(1)>",
        "<a href=\"&#106;avascript&colon;alert(1)\">x</a>",
        "<div style=\"width:expression(alert(1))\">",
    };
    return v;
}

void run(benchmark::State &state, bool (*fn)(const char *, size_t),
         const std::vector<std::string> &vals) {
    size_t bytes = 0;
    for (const std::string &s : vals)
        bytes += s.size();
    for (auto _ : state)
        for (const std::string &s : vals)
            benchmark::DoNotOptimize(fn(s.data(), s.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * vals.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_SqliBenign(benchmark::State &state) {
    run(state, detect_sqli, benign_values());
}
void BM_SqliAttack(benchmark::State &state) {
    run(state, detect_sqli, attack_values());
}
void BM_XssBenign(benchmark::State &state) {
    run(state, detect_xss, benign_values());
}
void BM_XssAttack(benchmark::State &state) {
    run(state, detect_xss, attack_values());
}
BENCHMARK(BM_SqliBenign);
BENCHMARK(BM_SqliAttack);
BENCHMARK(BM_XssBenign);
BENCHMARK(BM_XssAttack);

// Long values: a text body of N bytes of prose with quotes and brackets.
std::string long_value(size_t n) {
    std::string s;
    const std::string piece = "It's a <b>fine</b> day, 5 < 7 and O'Neil said \"ok\" (really); ";
    while (s.size() < n)
        s += piece;
    s.resize(n);
    return s;
}

void BM_SqliLong(benchmark::State &state) {
    std::vector<std::string> v = {long_value(static_cast<size_t>(state.range(0)))};
    run(state, detect_sqli, v);
}
void BM_XssLong(benchmark::State &state) {
    std::vector<std::string> v = {long_value(static_cast<size_t>(state.range(0)))};
    run(state, detect_xss, v);
}
BENCHMARK(BM_SqliLong)->Arg(1024)->Arg(16384);
BENCHMARK(BM_XssLong)->Arg(1024)->Arg(16384);

} // namespace
