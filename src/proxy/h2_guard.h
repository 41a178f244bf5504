// The firewall on HTTP/2 client connections: tells HTTP/2 from HTTP/1 (ALPN or the client
// preface), reads the client's frames through the HTTP/2 inspection, holds back what a
// stream without a verdict sent, and answers a blocked stream with the block page.
#pragma once

#include <stddef.h>

#include "waf/h2_inspect.h"

struct proxystate;

enum h2_route { H2_ROUTE_HTTP1 = 0, H2_ROUTE_H2 = 1, H2_ROUTE_WAIT = 2 };

struct h2_guard {
    h2_reader *reader;
    h2_out_track out; // what the backend has sent to the client so far
    uint32_t block_sid;
    int refuse_status; // the blocked stream was refused (400, 413, 431), not an attack
};

// How the len bytes at the start of the connection's held chunk are to be read; WAIT while
// they could still be the beginning of the HTTP/2 preface.
h2_route h2_guard_route(proxystate *ps, const char *buf, int len);
// Inspects t new bytes after held ones kept at the start of buf. Returns how many bytes of
// buf may be queued to the backend now (*keep: the bytes after them that stay held), or -1
// when the connection was closed (block or error).
int h2_guard_chunk(proxystate *ps, char *buf, int held, int t, int *keep);
// Bytes of the backend just written to the client.
void h2_guard_sent(proxystate *ps, const char *p, int n);
void h2_guard_free(proxystate *ps);
