// The backend's response framing: any bytes, in pieces of any size, with request heads
// announced between them. The same bytes in one piece or in pieces give the same verdicts.
#include <stdint.h>
#include <stdlib.h>

#include "proxy/resp_track.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    unsigned seed = data[0];
    const char *in = (const char *)data + 1;
    size_t n = size - 1;

    resp_track whole;
    resp_track_request(&whole, seed & 1);
    resp_track_request(&whole, false);
    uint32_t done_whole = resp_track_feed(&whole, in, n);

    resp_track parts;
    resp_track_request(&parts, seed & 1);
    resp_track_request(&parts, false);
    uint32_t done_parts = 0;
    size_t step = (seed >> 1) % 17 + 1;
    for (size_t i = 0; i < n; i += step)
        done_parts += resp_track_feed(&parts, in + i, i + step <= n ? step : n - i);

    if (done_whole != done_parts) abort();
    if (resp_track_awaiting(&whole) != resp_track_awaiting(&parts)) abort();
    if (resp_track_cut_by_close(&whole) != resp_track_cut_by_close(&parts)) abort();
    if (whole.state != parts.state || whole.pending != parts.pending) abort();
    return 0;
}
