/*
 * Collects events in a static array and writes them out when it fills or at normal exit. Until
 * lat_trace_start has opened the output, lat_trace does nothing. Afterwards a prepare watcher
 * marks each pass through that same function, so passes and events share one sequence.
 */
#include "proxy/lat_trace.h"

#ifdef QUORVEX_LAT_TRACE

#include <ev.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

struct lat_record {
    double t;      // wall time of the event
    double pass;   // ev_now: when the pass's wait for events returned
    uint32_t iter; // the pass number
    int32_t fd;
    int32_t what;
    int32_t bytes;
};
// Two doubles and four 32-bit fields: 16 + 16 bytes, no padding in the file.
static_assert(sizeof(lat_record) == 32);

constexpr int LAT_BUF = 8192;
lat_record buf[LAT_BUF];
int used = 0;
int out_fd = -1;
struct ev_loop *lat_loop = nullptr;
ev_prepare pass_watcher;

void flush_records() {
    if (used == 0) return;
    const char *p = reinterpret_cast<const char *>(buf);
    size_t left = sizeof(lat_record) * (size_t)used;
    while (left > 0) {
        ssize_t k = write(out_fd, p, left);
        if (k <= 0) break;
        p += k;
        left -= (size_t)k;
    }
    used = 0;
}

void on_pass(struct ev_loop *l, ev_prepare *w, int revents) {
    (void)l;
    (void)w;
    (void)revents;
    lat_trace(LAT_PASS, -1, 0);
}

} // namespace

void lat_trace_start(struct ev_loop *l) {
    const char *base = getenv("QUORVEX_LAT_TRACE");
    if (base == nullptr || *base == 0) return;
    char path[512];
    // The pid keeps processes apart only if this runs after the fork.
    snprintf(path, sizeof path, "%s.%d", base, (int)getpid());
    out_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0) return;
    lat_loop = l;
    atexit(flush_records);
    ev_prepare_init(&pass_watcher, on_pass);
    ev_prepare_start(l, &pass_watcher);
    // The watcher alone must not keep the loop running.
    ev_unref(l);
}

void lat_trace(enum lat_event what, int client_fd, long bytes) {
    if (out_fd < 0) return;
    lat_record &r = buf[used++];
    r.t = ev_time();
    r.pass = ev_now(lat_loop);
    r.iter = ev_iteration(lat_loop);
    r.fd = client_fd;
    r.what = what;
    r.bytes = (int32_t)bytes;
    // Flushing at 8192 resets used, so the next index stays inside buf.
    if (used == LAT_BUF) flush_records();
}

#endif
