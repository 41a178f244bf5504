// HTTP/2 side of the connection's firewall hook.
//
// Holding: the client's bytes are read into the ring's free slot and committed only up to
// the first byte the reader says must wait (a stream whose verdict is not known). The rest
// stays at the start of the slot, the next read appends to it, so nothing is copied aside.
// When the slot is full of held bytes, the waiting streams are decided on what they sent so
// far; so holding never needs more than one slot and never waits on the client's flow
// control window (a slot is smaller than the 65535-byte default window).
//
// Blocking: the proxy's own frames must not land inside one of the backend's frames, so
// the frame boundaries of what was written to the client are tracked; a frame the backend
// has begun is finished from the ring first. After the block page and GOAWAY the
// connection closes, so the backend's later frames never reach the client.
#include "proxy/h2_guard.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <string.h>

#include "config/configuration.h"
#include "proxy/alpn.h"
#include "proxy/connection.h"
#include "util/logging.h"
#include "waf/atklog.h"
#include "waf/cc_ddos.h"
#include "waf/http_inspect.h"
#include "waf/rules.h"
#include "waf/secrule.h"

namespace {

void conn_info(proxystate *ps, const char *what, const char *why) {
    CONN_INFO(ps, "{client} HTTP/2 %s: %s\n", what, why);
}

// One stream's request through the same inspection as an HTTP/1 request, on the
// connection's inspection record (which HTTP/2 connections use for nothing else).
int on_request(void *ctx, uint32_t sid, const char *req, size_t len, int flags) {
    (void)flags;
    proxystate *ps = static_cast<proxystate *>(ctx);
    http_msg *m = ps->msg;
    secrule_release(m); // a stream whose request never completed
    int v = http_inspect_request(req, len, m);
    if (v == HTTP_DROP || v == HTTP_ALERT || v == HTTP_REFUSE)
        log_http_to_file(m, v == HTTP_REFUSE ? HTTP_DROP : v, req, len, ps->remote_ip_text,
                         ps->remote_port);
    else
        req_stat(1, 0, ps->remote_ip_text);
    if (v == HTTP_DROP || v == HTTP_REFUSE) {
        // A refused request (over a limit, unreadable) gets its status instead of the page.
        ps->h2->block_sid = sid;
        ps->h2->refuse_status = v == HTTP_REFUSE ? m->refuse_status : 0;
        return 1;
    }
    if (m->ddos_hit == 1) {
        m->ddos_hit = 0;
        int c = process_cc_ddos(m, &ps->remote_ip);
        if (c == HTTP_DROP || c == HTTP_ALERT) {
            log_http_to_file(m, c, req, len, ps->remote_ip_text, ps->remote_port);
            ps->h2->block_sid = sid;
            ps->h2->refuse_status = 0;
            return 1;
        }
    }
    return 0;
}

// Bytes of the backend still queued for the client that finish the frame it has begun;
// -1 when they are not all there.
long bytes_to_boundary(proxystate *ps) {
    h2_out_track c = ps->h2->out;
    if (h2_out_at_boundary(&c)) return 0;
    const ringbuffer *rb = &ps->ring_clear2ssl;
    const bufent *e = rb->head;
    long need = 0;
    for (int i = 0; i < rb->used; i++, e = e->next) {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(e->ptr);
        size_t n = size_t(e->left);
        size_t k = h2_out_to_boundary(&c, p, n);
        if (k != SIZE_MAX) return need + long(k);
        h2_out_feed(&c, p, n);
        need += long(n);
    }
    return -1;
}

// Writes the rest of the backend's current frame, then the proxy's frames, in one write
// (its result is not checked: the connection closes right after, as on HTTP/1).
void write_frames(proxystate *ps, const uint8_t *frames, size_t n) {
    long need = bytes_to_boundary(ps);
    if (need < 0 || need > (1L << 20)) return; // no clean place for them: just close
    uint8_t *out = static_cast<uint8_t *>(malloc(size_t(need) + n));
    if (out == nullptr) return;
    size_t o = 0;
    const bufent *e = ps->ring_clear2ssl.head;
    while (o < size_t(need)) {
        size_t take = std::min<size_t>(size_t(e->left), size_t(need) - o);
        memcpy(out + o, e->ptr, take);
        o += take;
        e = e->next;
    }
    memcpy(out + o, frames, n);
    (void)SSL_write(ps->ssl, out, int(o + n));
    ERR_clear_error();
    free(out);
}

uint32_t goaway_code(int status) {
    switch (status) {
    case H2_ERR_HPACK:
        return H2_COMPRESSION_ERROR;
    case H2_ERR_LIMIT:
        return H2_ENHANCE_YOUR_CALM;
    default:
        return H2_PROTOCOL_ERROR;
    }
}

// The reader stopped: block page on the stream and GOAWAY, or GOAWAY for an error; then
// the connection ends.
void finish(proxystate *ps, int status) {
    h2_guard *g = ps->h2;
    uint32_t last = h2_reader_last_passed(g->reader);
    bool settings_first = g->out.total == 0;
    size_t refusal_len = 0;
    if (g->refuse_status != 0) (void)http_refusal_page(g->refuse_status, &refusal_len);
    size_t cap = std::max(gvar.block_page_len, refusal_len) + 2048 +
                 H2_FRAME_HEADER_LEN * (gvar.block_page_len / H2_DEFAULT_MAX_FRAME_SIZE + 1);
    uint8_t *f = static_cast<uint8_t *>(malloc(cap));
    if (f != nullptr) {
        size_t n = settings_first ? h2_settings_frame(f, cap) : 0;
        if (status == H2_STOPPED) {
            const char *page = gvar.block_page;
            size_t page_len = gvar.block_page_len;
            if (g->refuse_status != 0) page = http_refusal_page(g->refuse_status, &page_len);
            size_t k = h2_block_frames(f + n, cap - n - 17, g->block_sid, page, page_len);
            if (k == 0) k = h2_rst_frame(f + n, cap - n - 17, g->block_sid, H2_ENHANCE_YOUR_CALM);
            n += k;
            n += h2_goaway_frame(f + n, cap - n, std::max(last, g->block_sid), H2_NO_ERROR);
        } else {
            conn_info(ps, "error", h2_reader_error(g->reader));
            n += h2_goaway_frame(f + n, cap - n, last, goaway_code(status));
        }
        write_frames(ps, f, n);
        free(f);
    }
    shutdown_proxy(ps, SHUTDOWN_HARD);
}

bool is_h2_alpn(proxystate *ps) {
    const unsigned char *p = nullptr;
    unsigned n = 0;
    get_alpn(ps, &p, &n);
    return n == 2 && memcmp(p, "h2", 2) == 0;
}

} // namespace

h2_route h2_guard_route(proxystate *ps, const char *buf, int len) {
    if (ps->proto_known) return ps->h2 != nullptr ? H2_ROUTE_H2 : H2_ROUTE_HTTP1;
    bool h2 = is_h2_alpn(ps);
    if (!h2) {
        size_t n = std::min<size_t>(size_t(len), H2_PREFACE_LEN);
        if (memcmp(buf, H2_PREFACE, n) != 0) {
            ps->proto_known = 1;
            return H2_ROUTE_HTTP1;
        }
        // Could still be either: wait for more, unless the slot cannot hold the preface.
        if (n < H2_PREFACE_LEN && len < ps->ring_ssl2clear.data_len) return H2_ROUTE_WAIT;
        if (n < H2_PREFACE_LEN) {
            ps->proto_known = 1;
            return H2_ROUTE_HTTP1;
        }
    }
    ps->proto_known = 1;
    ps->h2 = static_cast<h2_guard *>(calloc(1, sizeof(h2_guard)));
    if (ps->h2 != nullptr) ps->h2->reader = h2_reader_new(h2_default_limits(), on_request, ps);
    if (ps->h2 == nullptr || ps->h2->reader == nullptr) {
        // Without memory for the reader the connection cannot be inspected: refuse it.
        free(ps->h2);
        ps->h2 = nullptr;
        return H2_ROUTE_H2;
    }
    // The bytes held so far were not fed yet: count them as new.
    ps->h2->block_sid = 0;
    return H2_ROUTE_H2;
}

int h2_guard_chunk(proxystate *ps, char *buf, int held, int t, int *keep) {
    h2_guard *g = ps->h2;
    *keep = 0;
    if (g == nullptr) {
        shutdown_proxy(ps, SHUTDOWN_HARD);
        return -1;
    }
    bytes_stat(uint64_t(t), 0, ps->remote_ip_text);
    secrule_set_remote_addr(ps->remote_ip_text);
    cc_ddos_prefetch(&ps->remote_ip); // loads while the chunk is inspected
    int total = held + t;
    // Bytes held before the route was known were never fed.
    uint64_t fed = h2_reader_fed(g->reader);
    int from = int(std::min<uint64_t>(uint64_t(total), fed == 0 ? 0 : uint64_t(held)));
    int rc = h2_reader_feed(g->reader, reinterpret_cast<const uint8_t *>(buf + from),
                            size_t(total - from));
    if (rc != H2_OK) {
        finish(ps, rc);
        return -1;
    }
    uint64_t slot_start = h2_reader_fed(g->reader) - uint64_t(total);
    const ringbuffer *rb = &ps->ring_ssl2clear;
    for (int round = 0;; round++) {
        uint64_t hold = h2_reader_hold_from(g->reader);
        int r =
            hold == UINT64_MAX
                ? total
                : int(hold <= slot_start ? 0
                                         : std::min<uint64_t>(hold - slot_start, uint64_t(total)));
        if (r >= total) return total;
        // Part can go: only when a second slot is free to take the held rest.
        if (r > 0 && rb->used + 1 < rb->num_slots) {
            *keep = total - r;
            return r;
        }
        if (total < rb->data_len) {
            *keep = total;
            return 0;
        }
        if (round > 0)
            return total; // what is still held is an unfinished frame: it cannot be acted on
        rc = h2_reader_force(g->reader);
        if (rc != H2_OK) {
            finish(ps, rc);
            return -1;
        }
    }
}

void h2_guard_sent(proxystate *ps, const char *p, int n) {
    if (ps->h2 != nullptr && n > 0)
        h2_out_feed(&ps->h2->out, reinterpret_cast<const uint8_t *>(p), size_t(n));
}

void h2_guard_free(proxystate *ps) {
    if (ps->h2 == nullptr) return;
    h2_reader_free(ps->h2->reader);
    free(ps->h2);
    ps->h2 = nullptr;
}
