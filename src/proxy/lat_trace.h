// A per-event time line of the relay for latency work, compiled in only with
// QUORVEX_LAT_TRACE (cmake -DQUORVEX_LAT_TRACE=ON): each worker appends fixed-size binary
// records (wall time, the loop pass's start, the pass number, the client descriptor, what
// happened, bytes) to "$QUORVEX_LAT_TRACE.<pid>". bench/daemon/lat_trace.py reads them.
#pragma once

struct ev_loop;

enum lat_event {
    LAT_PASS = 0,        // the loop is about to wait for events
    LAT_CLIENT_IN = 1,   // decrypted bytes from the client
    LAT_BACKEND_OUT = 2, // bytes sent to the backend
    LAT_BACKEND_IN = 3,  // bytes from the backend
    LAT_CLIENT_OUT = 4,  // records sent to the client, nothing left to send
    LAT_CLIENT_NONE = 5, // a client read event that gave no bytes
};

#ifdef QUORVEX_LAT_TRACE
void lat_trace_start(struct ev_loop *l);
void lat_trace(enum lat_event what, int client_fd, long bytes);
#define LAT_TRACE(what, fd, bytes) lat_trace((what), (fd), (bytes))
#else
inline void lat_trace_start(struct ev_loop *) {}
#define LAT_TRACE(what, fd, bytes) ((void)0)
#endif
