// Ring buffer: one produce/consume cycle per chunk, as a relay does it.
#include <benchmark/benchmark.h>
#include <string.h>

#include "util/ringbuffer.h"

namespace {

// Times the ring buffer with payload, filling every slot and draining it, and then with
// bookkeeping calls alone. Each run keeps one buffer for all iterations and leaves it empty after
// each, so every iteration starts from the same fill level.
void BM_RingbufferCycle(benchmark::State &state) {
    const int chunk = static_cast<int>(state.range(0));
    ringbuffer rb;
    ringbuffer_init(&rb, 3, 32768);
    for (auto _ : state) {
        // Fill all slots, then drain each in two writes (partial then the rest).
        while (!ringbuffer_is_full(&rb)) {
            char *p = ringbuffer_write_ptr(&rb);
            memset(p, 'x', static_cast<size_t>(chunk));
            ringbuffer_write_append(&rb, chunk);
        }
        while (!ringbuffer_is_empty(&rb)) {
            int len = 0;
            char *p = ringbuffer_read_next(&rb, &len);
            benchmark::DoNotOptimize(p);
            // A chunk of 1460 is skipped by 730, leaving 730 for the second read; a chunk of 1
            // skips 0.
            ringbuffer_read_skip(&rb, len / 2);
            p = ringbuffer_read_next(&rb, &len);
            benchmark::DoNotOptimize(p);
            ringbuffer_read_pop(&rb);
        }
    }
    // The 3 repeats the slot count given to ringbuffer_init, so change both together; 1460-byte
    // chunks count 4380 bytes per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 3 * chunk);
    ringbuffer_cleanup(&rb);
}
BENCHMARK(BM_RingbufferCycle)->Arg(1)->Arg(1460)->Arg(16384);

void BM_RingbufferBookkeeping(benchmark::State &state) {
    ringbuffer rb;
    ringbuffer_init(&rb, 3, 32768);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ringbuffer_write_ptr(&rb));
        // Records 100 bytes as written without touching the slot's memory.
        ringbuffer_write_append(&rb, 100);
        int len = 0;
        benchmark::DoNotOptimize(ringbuffer_read_next(&rb, &len));
        ringbuffer_read_pop(&rb);
    }
    ringbuffer_cleanup(&rb);
}
BENCHMARK(BM_RingbufferBookkeeping);

} // namespace
