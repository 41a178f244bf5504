// CRC-32 throughput over URL-sized and larger inputs.
#include <benchmark/benchmark.h>

#include <vector>

#include "learn/ngx_crc32.h"

namespace {

// Times two CRC-32 routines on buffers of fixed, repeatable content. Each buffer is filled before
// the timed loop, so only the checksum call is measured.
void BM_Crc32Long(benchmark::State &state) {
    std::vector<unsigned char> buf(static_cast<size_t>(state.range(0)));
    // The cast keeps the low 8 bits: index 8 gives 255, index 9 gives 286, stored as 30.
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = static_cast<unsigned char>(i * 31 + 7);
    for (auto _ : state)
        benchmark::DoNotOptimize(ngx_crc32_long(buf.data(), buf.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_Crc32Long)->Arg(16)->Arg(64)->Arg(1024)->Arg(65536);

void BM_Crc32Short(benchmark::State &state) {
    // Done ahead of the loop, so table set-up stays out of the figure.
    ngx_crc32_table_init();
    std::vector<unsigned char> buf(static_cast<size_t>(state.range(0)));
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = static_cast<unsigned char>(i * 31 + 7);
    for (auto _ : state)
        benchmark::DoNotOptimize(ngx_crc32_short(buf.data(), buf.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_Crc32Short)->Arg(16)->Arg(64);

} // namespace
