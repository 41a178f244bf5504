// HTTP/2 frame reader, header-block decoding and request assembly for inspection, and the
// few frames the proxy writes to an HTTP/2 client itself.
#include "waf/h2_inspect.h"

#include <nghttp2/nghttp2.h>

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The type octet of a frame header, numbered as in the HTTP/2 standard; frame_begin lets other
// values through and their payload is skipped.
enum : uint8_t {
    F_DATA = 0x0,
    F_HEADERS = 0x1,
    F_PRIORITY = 0x2,
    F_RST_STREAM = 0x3,
    F_SETTINGS = 0x4,
    F_PUSH_PROMISE = 0x5,
    F_PING = 0x6,
    F_GOAWAY = 0x7,
    F_WINDOW_UPDATE = 0x8,
    F_CONTINUATION = 0x9,
};

// END_STREAM and ACK share bit 0x1, so a flag has a meaning only together with the frame type:
// frame_begin reads ACK on SETTINGS alone.
enum : uint8_t {
    FL_END_STREAM = 0x1,
    FL_ACK = 0x1,
    FL_END_HEADERS = 0x4,
    FL_PADDED = 0x8,
    FL_PRIORITY = 0x20,
};

// S_FREE has to stay 0, because calloc in h2_reader_new and memset in drop_stream are what make a
// slot free.
enum : uint8_t {
    S_FREE = 0, // slot unused
    S_BODY,     // head complete, body arriving, verdict not known: held
    S_OPEN,     // verdict known (or no body to wait for), client side still open
};

// Pseudo-header fields of a request, in the order of `pseudo_names`.
enum { PS_METHOD, PS_SCHEME, PS_AUTHORITY, PS_PATH, PS_PROTOCOL, PS_COUNT };
// The index of a name is also its bit in pseudo_seen and its place in the pseudo array, so this
// list and the PS_ enum must change together.
const char *const pseudo_names[PS_COUNT] = {":method", ":scheme", ":authority", ":path",
                                            ":protocol"};

// Holds a method cut to 32 bytes, a blank, as much of the target as fits, and " HTTP/1.1\r\n".
constexpr size_t LINE_KEEP = 96;       // request line kept per stream for its trailers
// The longest such text is 16 + 20 digits + 4 = 40 bytes, 41 with the NUL that snprintf writes.
constexpr uint32_t CL_RESERVE = 48;    // room for "content-length: N\r\n\r\n"
constexpr size_t FREE_BUFS = 4;        // request buffers kept for reuse
constexpr uint32_t SEG_OVERLAP = 1024; // tail of a judged body part judged again with the next

// Slot of one tracked stream. While it is S_BODY it owns buf, and head_len <= len <= req_max -
// CL_RESERVE holds, so decide can add the length line without running out of room.
struct h2_stream {
    uint32_t id;
    uint8_t phase;
    uint8_t has_cl;
    uint8_t tunnel; // CONNECT: DATA carries a tunnel, not a body
    uint64_t cl;    // declared content-length
    // DATA bytes without padding, counted on after the verdict too, so that the length check at
    // END_STREAM still works.
    uint64_t data_seen;
    // UINT64_MAX means that everything in buf has been judged already and only the overlap tail is
    // kept.
    uint64_t hold_from;   // first byte of the stream's HEADERS frame
    uint64_t age;         // order of opening, for eviction
    char *buf;            // head lines and held body while S_BODY
    uint32_t head_len;    // head lines in buf (no blank line)
    uint32_t len;         // bytes in buf
    char line[LINE_KEEP]; // request line, for trailers
    uint32_t line_len;
};

// Offsets into fbuf rather than pointers, with no terminator: values lie directly one after
// another.
struct span {
    uint32_t off, len;
};

} // namespace

// State of one client connection. Input may be cut anywhere between calls, so each partly read
// item (preface, frame header, payload, header block) has its own progress counter here.
struct h2_reader {
    h2_limits lim;
    h2_request_fn fn;
    void *ctx;
    nghttp2_hd_inflater *inflater;

    int status; // H2_OK until something ends reading
    const char *why;
    // Bytes taken in since the connection began, preface included; frame_start and the hold
    // offsets are on this scale.
    uint64_t fed;

    // preface and frame header
    uint32_t preface_seen;
    uint8_t hdr[H2_FRAME_HEADER_LEN];
    uint32_t hdr_fill;
    uint64_t frame_start;

    // current frame
    uint32_t f_len;
    uint8_t f_type;
    uint8_t f_flags;
    uint32_t f_sid;
    // The payload is laid out as f_prefix bytes, the content, then f_pad bytes; f_pos moves
    // through all three.
    uint32_t f_pos;    // payload bytes consumed
    uint32_t f_prefix; // pad length byte and priority fields
    uint32_t f_pad;
    bool in_payload;

    // header block in progress (HEADERS and its CONTINUATION frames)
    uint32_t blk_sid; // 0: none
    bool blk_trailers;
    bool blk_end_stream;
    uint64_t blk_hold_from;
    uint32_t blk_conts;
    uint32_t blk_bytes;
    // Points into streams. It stays valid through the CONTINUATION frames because no frame that
    // could drop or reuse a slot is accepted in between.
    h2_stream *blk_stream; // stream the block belongs to (none for trailers of an unknown stream)
    // decoded fields: the pseudo-header values, then regular "name: value\r\n" lines
    char *fbuf;
    // End of the bytes used in fbuf, never above req_max, which front_put relies on when it
    // subtracts.
    uint32_t f_front;
    uint32_t lines_off; // first regular line
    span pseudo[PS_COUNT];
    uint32_t pseudo_seen;
    bool regular_seen;
    span host; // into fbuf, the value of a host field
    bool has_host;
    uint32_t n_cookies;
    bool has_cl;
    uint64_t cl;

    char *scratch; // assembled request handed to the callback (shared, see scratch_buf)

    // Ids above this one are idle. A HEADERS frame with an id at or below it is taken as trailers.
    uint32_t last_sid;    // highest stream id the client opened
    uint32_t last_passed; // highest stream id whose request passed
    uint64_t age;
    h2_stream *streams;
    // Must change whenever a stream enters or leaves S_BODY; it decides when buffers are reclaimed
    // and whether h2_reader_hold_from scans the slots.
    uint32_t held; // streams in S_BODY
    char *free_bufs[FREE_BUFS];
    uint32_t n_free;
};

namespace {

// The request handed to the callback is assembled and consumed within one call, so all
// readers of a (single-threaded) worker share one buffer.
char *scratch_buf(size_t size) {
    // Growing may move the storage, for instance when another reader has a larger req_max. That is
    // why h2_reader_feed and h2_reader_force fetch the pointer anew on entry instead of trusting
    // the one from an earlier call.
    thread_local std::vector<char> buf;
    if (buf.size() < size) buf.resize(size);
    return buf.data();
}

} // namespace

// With these values the held streams of a reader take at most 32 buffers of 20481 bytes, 655392
// bytes in all, and up to 4 idle buffers come on top. req_max must stay well above CL_RESERVE,
// since the room left is computed by unsigned subtraction.
h2_limits h2_default_limits() {
    h2_limits l{};
    l.max_block = 65536;
    l.max_continuations = 32;
    l.max_streams = 64;
    l.max_held = 32;
    l.req_max = 20480;
    return l;
}

namespace {

// The first failure sticks: later calls change neither status nor reason and return the first
// status. Callers can therefore return its result directly, and the loops stop on r->status.
int fail(h2_reader *r, int status, const char *why) {
    if (r->status == H2_OK) {
        r->status = status;
        r->why = why;
    }
    return r->status;
}

// Hands the buffer over to the caller, with one byte beyond req_max. The result is null when
// malloc fails.
char *get_buf(h2_reader *r) {
    if (r->n_free > 0) return r->free_bufs[--r->n_free];
    return static_cast<char *>(malloc(size_t(r->lim.req_max) + 1));
}

// Takes the buffer back. Null is accepted because a stream that is S_OPEN has none when
// drop_stream calls this.
void put_buf(h2_reader *r, char *b) {
    if (b == nullptr) return;
    if (r->n_free < FREE_BUFS)
        r->free_bufs[r->n_free++] = b;
    else
        free(b);
}

// A null result is normal: the stream has ended, or new_stream gave its slot to another one.
// Callers then ignore its DATA and treat its trailers as those of an unknown stream.
h2_stream *find_stream(h2_reader *r, uint32_t sid) {
    for (uint32_t i = 0; i < r->lim.max_streams; i++)
        if (r->streams[i].phase != S_FREE && r->streams[i].id == sid) return &r->streams[i];
    return nullptr;
}

// The phase must be looked at before the memset wipes it, or held would drift. The zeroed slot is
// what new_stream expects, as it sets no more than id, phase and age.
void drop_stream(h2_reader *r, h2_stream *s) {
    if (s->phase == S_BODY) r->held--;
    put_buf(r, s->buf);
    memset(s, 0, sizeof(*s));
}

// Upper case is refused because HTTP/2 field names are lower case; validate_request allows A-Z for
// the method on its own. strchr also finds the terminating NUL of its string, hence the test for c
// != 0.
bool token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if (c >= 'a' && c <= 'z') return true;
    return strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Request-target bytes: no blanks or control characters (bytes above 0x7e are left to
// the inspection's UTF-8 check).
bool target_ok(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i] <= 0x20 || p[i] == 0x7f) return false;
    return true;
}

// A line break inside a value would become a line of its own in the HTTP/1 text built later, and
// head_lines finds the end of a line by its '\n'. An empty value is accepted.
bool value_ok(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (p[i] == 0 || p[i] == '\r' || p[i] == '\n') return false;
    if (n > 0 && (p[0] == ' ' || p[0] == '\t' || p[n - 1] == ' ' || p[n - 1] == '\t')) return false;
    return true;
}

// An exact, case-sensitive comparison is enough, since token_char refuses upper case in regular
// names.
bool name_is(const uint8_t *p, size_t n, const char *s) {
    return n == strlen(s) && memcmp(p, s, n) == 0;
}

// 1*DIGIT, no overflow past 2^53.
bool parse_length(const uint8_t *p, size_t n, uint64_t *out) {
    // 15 digits give at most 999999999999999, below 2^53 = 9007199254740992, so the sum below
    // cannot overflow. Leading zeros count as digits.
    if (n == 0 || n > 15) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + (p[i] - '0');
    }
    *out = v;
    return true;
}

// Writes all n bytes or none. A field line is put in four pieces and may stay half written on
// failure, which does no harm because the caller then fails the whole reader.
bool front_put(h2_reader *r, const void *p, size_t n) {
    if (n > r->lim.req_max - r->f_front) return false;
    memcpy(r->fbuf + r->f_front, p, n);
    r->f_front += uint32_t(n);
    return true;
}

// Resets everything on_field collects. fbuf is reused from its start, so the fields of the request
// are gone when its trailers arrive; that is why a stream keeps its own request line.
void block_begin(h2_reader *r, uint32_t sid, bool trailers, bool end_stream, h2_stream *s) {
    r->blk_sid = sid;
    r->blk_trailers = trailers;
    r->blk_end_stream = end_stream;
    // The frame being read is the HEADERS frame here; its start stays the hold point while
    // CONTINUATION frames follow.
    r->blk_hold_from = r->frame_start;
    r->blk_conts = 0;
    r->blk_bytes = 0;
    r->blk_stream = s;
    r->f_front = 0;
    r->lines_off = 0;
    r->n_cookies = 0;
    memset(r->pseudo, 0, sizeof(r->pseudo));
    r->pseudo_seen = 0;
    r->regular_seen = false;
    r->host = span{0, 0};
    r->has_host = false;
    r->has_cl = false;
    r->cl = 0;
}

// One decoded field of the block in progress.
int on_field(h2_reader *r, const nghttp2_nv &nv) {
    const uint8_t *n = nv.name, *v = nv.value;
    size_t nl = nv.namelen, vl = nv.valuelen;
    // Checked first, since the next steps read n[0].
    if (nl == 0) return fail(r, H2_ERR_MALFORMED, "empty field name");
    if (!value_ok(v, vl))
        return fail(r, H2_ERR_MALFORMED, "field value with CR, LF, NUL or edge blanks");
    // A pseudo-header stores its bare value in fbuf, without name or line end; head_lines puts the
    // values in place later.
    if (n[0] == ':') {
        if (r->blk_trailers) return fail(r, H2_ERR_MALFORMED, "pseudo-header in trailers");
        if (r->regular_seen)
            return fail(r, H2_ERR_MALFORMED, "pseudo-header after a regular field");
        int k = -1;
        for (int i = 0; i < PS_COUNT; i++)
            if (name_is(n, nl, pseudo_names[i])) k = i;
        if (k < 0) return fail(r, H2_ERR_MALFORMED, "unknown pseudo-header");
        if (r->pseudo_seen & (1u << k)) return fail(r, H2_ERR_MALFORMED, "repeated pseudo-header");
        r->pseudo_seen |= 1u << k;
        // Taken before front_put moves f_front, so the span starts where the value is about to go.
        r->pseudo[k] = span{r->f_front, uint32_t(vl)};
        if (!front_put(r, v, vl)) return fail(r, H2_ERR_LIMIT, "header list too large");
        return H2_OK;
    }
    // The first regular field marks the end of the pseudo values. After GET, https and /a in fbuf,
    // which are 3 + 5 + 2 bytes, lines_off becomes 10.
    if (!r->regular_seen) r->lines_off = r->f_front;
    r->regular_seen = true;
    for (size_t i = 0; i < nl; i++)
        if (!token_char(n[i])) return fail(r, H2_ERR_MALFORMED, "bad field name");
    // HTTP/2 forbids these fields. A transfer-encoding line would also contradict the
    // content-length that is written into the assembled request.
    if (name_is(n, nl, "connection") || name_is(n, nl, "keep-alive") ||
        name_is(n, nl, "proxy-connection") || name_is(n, nl, "transfer-encoding") ||
        name_is(n, nl, "upgrade"))
        return fail(r, H2_ERR_MALFORMED, "connection-specific field");
    if (name_is(n, nl, "te") && !(vl == 8 && memcmp(v, "trailers", 8) == 0))
        return fail(r, H2_ERR_MALFORMED, "te other than trailers");
    if (name_is(n, nl, "cookie")) r->n_cookies++;
    // Checked and remembered but not stored as a line: decide writes a length that fits the body
    // part it hands over. Repeated fields are accepted when their values are equal.
    if (name_is(n, nl, "content-length")) {
        uint64_t c;
        if (!parse_length(v, vl, &c)) return fail(r, H2_ERR_MALFORMED, "bad content-length");
        if (r->has_cl && c != r->cl) return fail(r, H2_ERR_MALFORMED, "differing content-length");
        r->has_cl = true;
        r->cl = c;
        return H2_OK;
    }
    if (name_is(n, nl, "host") && !r->blk_trailers) {
        if (r->has_host) return fail(r, H2_ERR_MALFORMED, "repeated host");
        r->has_host = true;
        // The line "host: value" is about to be written at f_front, and its value starts 6 bytes
        // in, after "host" and ": ".
        r->host = span{uint32_t(r->f_front + 6), uint32_t(vl)};
    }
    if (!front_put(r, n, nl) || !front_put(r, ": ", 2) || !front_put(r, v, vl) ||
        !front_put(r, "\r\n", 2))
        return fail(r, H2_ERR_LIMIT, "header list too large");
    return H2_OK;
}

// Feeds header-block bytes to the inflater; final at the block's last byte.
int inflate_some(h2_reader *r, const uint8_t *p, size_t n, bool final) {
    static const uint8_t none = 0;
    // Gives the library a real address even when there are no bytes, as in the closing call from
    // frame_end.
    if (p == nullptr) p = &none;
    // Each call yields at most one field, so the loop goes on until the input is used up. Blocks
    // of forgotten streams are decoded as well, because the HPACK table is shared by the whole
    // connection and would otherwise go out of step.
    for (;;) {
        nghttp2_nv nv;
        int flags = 0;
        ssize_t rv = nghttp2_hd_inflate_hd2(r->inflater, &nv, &flags, p, n, final ? 1 : 0);
        if (rv < 0) return fail(r, H2_ERR_HPACK, "header block cannot be decoded");
        p += rv;
        n -= size_t(rv);
        // The name and value belong to the inflater and last until its next call, so on_field
        // copies what it needs.
        if (flags & NGHTTP2_HD_INFLATE_EMIT) {
            if (on_field(r, nv) != H2_OK) return r->status;
        }
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
            // Readies the inflater for the next header block; its dynamic table is kept.
            nghttp2_hd_inflate_end_headers(r->inflater);
            if (n != 0) return fail(r, H2_ERR_HPACK, "header block cannot be decoded");
            return H2_OK;
        }
        // After an emitted field the loop calls again even with no input left, since the final
        // flag comes in a later call. With no field and no input, more bytes must come from the
        // next frame or feed.
        if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && n == 0) {
            if (final) return fail(r, H2_ERR_HPACK, "header block ends inside a field");
            return H2_OK;
        }
    }
}

// Appends all or nothing. *len must not be above cap, or the subtraction would wrap.
bool out_put(char *out, uint32_t cap, uint32_t *len, const void *p, size_t n) {
    if (n > cap - *len) return false;
    memcpy(out + *len, p, n);
    *len += uint32_t(n);
    return true;
}

// Request line, Host, fields and one Cookie line (the crumbs joined by "; ", as an
// HTTP/1 server would get them) of the finished block into out; no blank line.
bool head_lines(h2_reader *r, char *out, uint32_t cap, uint32_t *len, const char *line,
                size_t line_len) {
    const char *f = r->fbuf;
    bool authority = !r->blk_trailers && (r->pseudo_seen & (1u << PS_AUTHORITY)) != 0;
    // Given for trailers: the request line kept by the stream, a plain one, or "" to get field
    // lines alone.
    if (line != nullptr) {
        if (!out_put(out, cap, len, line, line_len)) return false;
    } else {
        const span &m = r->pseudo[PS_METHOD];
        // A plain CONNECT has no :path, so its target is the authority, as in "CONNECT host:443
        // HTTP/1.1".
        const span &t =
            (r->pseudo_seen & (1u << PS_PATH)) ? r->pseudo[PS_PATH] : r->pseudo[PS_AUTHORITY];
        if (!out_put(out, cap, len, f + m.off, m.len) || !out_put(out, cap, len, " ", 1) ||
            !out_put(out, cap, len, f + t.off, t.len) ||
            !out_put(out, cap, len, " HTTP/1.1\r\n", 11))
            return false;
    }
    // The authority becomes the host line, and pass 0 below leaves out a host field. Nothing is
    // lost, as validate_request has required both to be equal.
    if (authority) {
        const span &a = r->pseudo[PS_AUTHORITY];
        if (!out_put(out, cap, len, "host: ", 6) || !out_put(out, cap, len, f + a.off, a.len) ||
            !out_put(out, cap, len, "\r\n", 2))
            return false;
    }
    // Without a regular field lines_off is still 0, which would make the loop read pseudo values
    // as lines. Starting at f_front makes it do nothing.
    uint32_t start = r->regular_seen ? r->lines_off : r->f_front;
    for (int pass = 0; pass < 2; pass++) {
        // pass 0: every line but cookies (and host when :authority gave it); pass 1: cookies
        uint32_t crumbs = 0;
        for (uint32_t i = start; i < r->f_front;) {
            const char *ln = f + i;
            // A line end is found for each line: on_field closes lines with "\r\n" and value_ok
            // keeps '\n' out of values.
            const char *e = static_cast<const char *>(memchr(ln, '\n', r->f_front - i));
            uint32_t ll = uint32_t(e - ln + 1);
            bool cookie = ll >= 8 && memcmp(ln, "cookie: ", 8) == 0;
            bool host = ll >= 6 && memcmp(ln, "host: ", 6) == 0;
            if (pass == 0 && !cookie && !(host && authority)) {
                if (!out_put(out, cap, len, ln, ll)) return false;
            } else if (pass == 1 && cookie) {
                bool first = crumbs++ == 0;
                // The crumbs a=1 and b=2 become "cookie: a=1; b=2". The line "cookie: a=1\r\n" has
                // 13 bytes; without the 8 in front and the 2 of the line end, 3 are copied.
                if (!out_put(out, cap, len, first ? "cookie: " : "; ", first ? 8 : 2) ||
                    !out_put(out, cap, len, ln + 8, ll - 10))
                    return false;
            }
            i += ll;
        }
        if (pass == 1 && crumbs > 0 && !out_put(out, cap, len, "\r\n", 2)) return false;
    }
    return true;
}

// req has to be the scratch buffer, because the terminating NUL is written there; len may be as
// large as req_max thanks to its extra byte. A nonzero answer from the callback ends reading for
// the whole connection, not just for this stream.
int hand_over(h2_reader *r, uint32_t sid, const char *req, uint32_t len, int flags) {
    r->scratch[len] = 0;
    if (r->fn(r->ctx, sid, req, len, flags) != 0) {
        r->last_passed = std::max(r->last_passed, sid);
        return fail(r, H2_STOPPED, "blocked");
    }
    r->last_passed = std::max(r->last_passed, sid);
    return H2_OK;
}

// Head and held body of s, with the body's length, to the callback.
// last: no further segments (the rest of the body passes).
int decide(h2_reader *r, h2_stream *s, int flags, bool last = false) {
    uint32_t len = 0;
    char *out = r->scratch;
    // The results of out_put need no check here: buf holds at most req_max - CL_RESERVE bytes, and
    // the length line takes at most 40.
    out_put(out, r->lim.req_max, &len, s->buf, s->head_len);
    // The length written is that of the part being judged, overlap included, not the length the
    // client declared.
    uint32_t body = s->len - s->head_len;
    char cl[CL_RESERVE];
    int k = snprintf(cl, sizeof cl, "content-length: %llu\r\n\r\n", (unsigned long long)body);
    out_put(out, r->lim.req_max, &len, cl, size_t(k));
    out_put(out, r->lim.req_max, &len, s->buf + s->head_len, body);
    // A body cut at the buffer goes on in segments: each later part is judged under the
    // same head, after the tail of the part before (so a value across the cut is seen whole
    // when it is shorter than that tail). Heads too large for that let the rest pass.
    uint32_t avail = r->lim.req_max - CL_RESERVE - s->head_len;
    // With req_max 20480 and a head of 400 bytes, avail is 20480 - 48 - 400 = 20032 and the
    // overlap min(1024, 5008, body), mostly 1024. That leaves 19008 bytes for new data in the next
    // segment.
    uint32_t overlap = std::min<uint32_t>({SEG_OVERLAP, avail / 4, body});
    if ((flags & H2_REQ_COMPLETE) == 0 && !last && !s->tunnel && avail >= 64) {
        // Source and target may overlap, hence memmove. The text to be judged was copied to
        // scratch above, so buf can be rearranged before the callback runs.
        memmove(s->buf + s->head_len, s->buf + s->len - overlap, overlap);
        s->len = s->head_len + overlap;
        s->hold_from = UINT64_MAX; // nothing new to hold until more DATA comes
    } else {
        // The stream stops collecting: on_data copies nothing unless the phase is S_BODY. Clearing
        // buf keeps a later drop_stream from giving the same buffer back twice.
        put_buf(r, s->buf);
        s->buf = nullptr;
        s->phase = S_OPEN;
        r->held--;
    }
    return hand_over(r, s->id, out, len, flags);
}

// A held stream has body bytes not yet judged.
bool has_new(const h2_stream *s) {
    // Right after its head was stored, a stream has hold_from at its HEADERS frame, so a request
    // whose body turns out empty still counts as new and gets judged.
    return s->phase == S_BODY && s->hold_from != UINT64_MAX;
}

// Judges every held stream on what it sent so far. last: under stream pressure the held
// streams give up their buffers and the rest of their bodies passes.
int force_all(h2_reader *r, bool last) {
    // Stops at the first verdict that ends reading, leaving the remaining streams as they are.
    for (uint32_t i = 0; i < r->lim.max_streams && r->status == H2_OK; i++) {
        h2_stream *s = &r->streams[i];
        if (has_new(s)) {
            decide(r, s, 0, last);
        } else if (last && s->phase == S_BODY) {
            // Only the overlap is left in this buffer and it was judged before, so it is released
            // without calling the callback.
            put_buf(r, s->buf);
            s->buf = nullptr;
            s->phase = S_OPEN;
            r->held--;
        }
    }
    return r->status;
}

// Uses the first free slot, else the S_OPEN stream with the smallest age. Returns null when all
// slots are S_BODY; the caller then has to make room with force_all.
h2_stream *new_stream(h2_reader *r, uint32_t sid) {
    h2_stream *slot = nullptr, *oldest = nullptr;
    for (uint32_t i = 0; i < r->lim.max_streams; i++) {
        h2_stream *s = &r->streams[i];
        if (s->phase == S_FREE) {
            slot = s;
            break;
        }
        if (s->phase == S_OPEN && (oldest == nullptr || s->age < oldest->age)) oldest = s;
    }
    if (slot == nullptr) {
        // The oldest stream whose verdict is known is forgotten; trailers it may still send
        // are inspected under a plain request line.
        if (oldest == nullptr) return nullptr;
        drop_stream(r, oldest);
        slot = oldest;
    }
    // The remaining fields are zero already, from calloc or drop_stream.
    slot->id = sid;
    slot->phase = S_OPEN;
    slot->age = ++r->age;
    return slot;
}

// Runs once the whole block is decoded, since which pseudo-headers are missing is known only then.
// on_field has already dealt with unknown, repeated and late ones.
int validate_request(h2_reader *r) {
    uint32_t ps = r->pseudo_seen;
    auto has = [ps](int k) { return (ps & (1u << k)) != 0; };
    if (!has(PS_METHOD)) return fail(r, H2_ERR_MALFORMED, "no :method");
    const span &m = r->pseudo[PS_METHOD];
    const uint8_t *f = reinterpret_cast<const uint8_t *>(r->fbuf);
    if (m.len == 0) return fail(r, H2_ERR_MALFORMED, "empty :method");
    for (uint32_t i = 0; i < m.len; i++)
        if (!token_char(f[m.off + i]) && !(f[m.off + i] >= 'A' && f[m.off + i] <= 'Z'))
            return fail(r, H2_ERR_MALFORMED, "bad :method");
    bool connect = m.len == 7 && memcmp(f + m.off, "CONNECT", 7) == 0;
    if (has(PS_PROTOCOL) && !connect) return fail(r, H2_ERR_MALFORMED, ":protocol without CONNECT");
    // A plain CONNECT names an authority and nothing else. With :protocol (extended CONNECT) it
    // needs :scheme and :path like other requests and takes the else branch.
    if (connect && !has(PS_PROTOCOL)) {
        if (!has(PS_AUTHORITY) || has(PS_SCHEME) || has(PS_PATH))
            return fail(r, H2_ERR_MALFORMED, "bad CONNECT pseudo-headers");
    } else {
        if (!has(PS_SCHEME) || !has(PS_PATH))
            return fail(r, H2_ERR_MALFORMED, "no :scheme or :path");
        const span &p = r->pseudo[PS_PATH];
        if (p.len == 0) return fail(r, H2_ERR_MALFORMED, "empty :path");
        // "*" alone is the one target accepted that does not start with '/'.
        bool star = p.len == 1 && f[p.off] == '*';
        if (f[p.off] != '/' && !star) return fail(r, H2_ERR_MALFORMED, ":path not origin-form");
        // A blank in the target would shift the parts of the request line that head_lines writes.
        if (!target_ok(f + p.off, p.len)) return fail(r, H2_ERR_MALFORMED, "bad :path bytes");
    }
    if (has(PS_AUTHORITY)) {
        const span &a = r->pseudo[PS_AUTHORITY];
        if (!target_ok(f + a.off, a.len)) return fail(r, H2_ERR_MALFORMED, "bad :authority bytes");
        // Compared byte for byte, so a difference in letter case or an added port is refused too.
        if (r->has_host && (r->host.len != a.len || memcmp(f + r->host.off, f + a.off, a.len) != 0))
            return fail(r, H2_ERR_MALFORMED, "host differs from :authority");
    }
    return H2_OK;
}

// The block's last byte was decoded.
int block_end(h2_reader *r) {
    uint32_t sid = r->blk_sid;
    // Cleared first: frame_begin accepts other frames again, and this block no longer holds back
    // bytes in h2_reader_hold_from.
    r->blk_sid = 0;
    h2_stream *s = r->blk_stream;
    if (r->blk_trailers) {
        // Trailer fields under the stream's request line (or a plain one when the stream
        // was forgotten); a held stream gets them added to its head.
        if (s != nullptr && s->phase == S_BODY) {
            uint32_t body = s->len - s->head_len;
            uint32_t tl = 0;
            // The empty line makes head_lines write the trailer fields alone, which can then be
            // appended to the stored head.
            if (!head_lines(r, r->scratch, r->lim.req_max, &tl, "", 0))
                return fail(r, H2_ERR_LIMIT, "header list too large");
            if (tl > r->lim.req_max - CL_RESERVE - s->len && has_new(s)) {
                // No room beside the body held: that part is judged first.
                if (decide(r, s, 0) != H2_OK) return r->status;
                // decide has shortened buf to the head and its overlap and has overwritten
                // scratch, so the body length and the trailer lines are made again; the fields are
                // still in fbuf.
                body = s->len - s->head_len;
                tl = 0;
                head_lines(r, r->scratch, r->lim.req_max, &tl, "", 0);
            }
            // decide may have given up the buffer, so the phase is tested before len is used.
            if (s->phase != S_BODY || tl > r->lim.req_max - CL_RESERVE - s->len)
                return fail(r, H2_ERR_LIMIT, "header list too large");
            // The body moves up first, then the trailer lines fill the gap. With a head of 300, a
            // body of 500 and trailers of 40, the body goes from 300 to 340, head_len becomes 340
            // and len 840.
            memmove(s->buf + s->head_len + tl, s->buf + s->head_len, body);
            memcpy(s->buf + s->head_len, r->scratch, tl);
            s->head_len += tl;
            s->len += tl;
            if (s->has_cl && s->cl != s->data_seen)
                return fail(r, H2_ERR_MALFORMED, "body length differs from content-length");
            // Called even if the whole body was judged before, because the trailer fields are new.
            int rc = decide(r, s, H2_REQ_COMPLETE);
            if (rc == H2_OK) drop_stream(r, s);
            return rc;
        }
        static const char plain[] = "GET / HTTP/1.1\r\n";
        const char *line = plain;
        size_t line_len = sizeof(plain) - 1;
        if (s != nullptr) {
            line = s->line;
            line_len = s->line_len;
        }
        uint32_t len = 0;
        // The smaller cap keeps room for the blank line added next.
        if (!head_lines(r, r->scratch, r->lim.req_max - 3, &len, line, line_len))
            return fail(r, H2_ERR_LIMIT, "header list too large");
        out_put(r->scratch, r->lim.req_max, &len, "\r\n", 2);
        // The slot can go before the callback, as its request line is already copied into scratch.
        if (s != nullptr) drop_stream(r, s);
        return hand_over(r, sid, r->scratch, len, H2_REQ_TRAILERS | H2_REQ_COMPLETE);
    }

    if (validate_request(r) != H2_OK) return r->status;
    s->has_cl = r->has_cl;
    s->cl = r->cl;
    // After validate_request only a plain CONNECT lacks :path. An extended CONNECT has one, so its
    // DATA is held and judged like a body.
    s->tunnel = (r->pseudo_seen & (1u << PS_PATH)) == 0;
    // keep the request line for trailers
    {
        uint32_t ll = 0;
        const span &m = r->pseudo[PS_METHOD];
        const span &p = s->tunnel ? r->pseudo[PS_AUTHORITY] : r->pseudo[PS_PATH];
        // The 12 are the blank and the 11 bytes of " HTTP/1.1\r\n". For GET, 96 - 12 - 3 leaves 81
        // bytes of the target, and the line fills exactly 96.
        uint32_t room = LINE_KEEP - 12 - std::min<uint32_t>(m.len, 32);
        out_put(s->line, LINE_KEEP, &ll, r->fbuf + m.off, std::min<uint32_t>(m.len, 32));
        out_put(s->line, LINE_KEEP, &ll, " ", 1);
        out_put(s->line, LINE_KEEP, &ll, r->fbuf + p.off, std::min(p.len, room));
        out_put(s->line, LINE_KEEP, &ll, " HTTP/1.1\r\n", 11);
        s->line_len = ll;
    }
    if (r->blk_end_stream || s->tunnel) {
        // Nothing to wait for: the head alone is the request (a tunnel's DATA is not a body).
        if (r->blk_end_stream && s->has_cl && s->cl != 0)
            return fail(r, H2_ERR_MALFORMED, "body length differs from content-length");
        uint32_t len = 0;
        if (!head_lines(r, r->scratch, r->lim.req_max - CL_RESERVE, &len, nullptr, 0))
            return fail(r, H2_ERR_LIMIT, "header list too large");
        // Just a tunnel gets here without END_STREAM. on_field kept the length out of the lines,
        // so the declared one is added back.
        if (s->has_cl && !r->blk_end_stream) {
            char cl[CL_RESERVE];
            int k = snprintf(cl, sizeof cl, "content-length: %llu\r\n", (unsigned long long)s->cl);
            out_put(r->scratch, r->lim.req_max, &len, cl, size_t(k));
        }
        out_put(r->scratch, r->lim.req_max, &len, "\r\n", 2);
        // A tunnel keeps its slot as S_OPEN, so its later DATA and END_STREAM still find it.
        if (r->blk_end_stream) drop_stream(r, s);
        return hand_over(r, sid, r->scratch, len, H2_REQ_COMPLETE);
    }
    // A body follows: hold the stream until it has ended or filled its buffer.
    if (r->held >= r->lim.max_held && force_all(r, true) != H2_OK) return r->status;
    // force_all left this stream alone, as it is still S_OPEN, and did not touch fbuf. From here
    // the stream owns the buffer; if the head does not fit, h2_reader_free releases it.
    s->buf = get_buf(r);
    if (s->buf == nullptr) return fail(r, H2_ERR_LIMIT, "out of memory");
    uint32_t len = 0;
    if (!head_lines(r, s->buf, r->lim.req_max - CL_RESERVE, &len, nullptr, 0))
        return fail(r, H2_ERR_LIMIT, "header list too large");
    s->head_len = s->len = len;
    s->phase = S_BODY;
    // Holding starts at the HEADERS frame, so the head waits for the verdict together with the
    // body.
    s->hold_from = r->blk_hold_from;
    r->held++;
    return H2_OK;
}

// The payload bytes of a DATA frame (padding excluded).
// The payload bytes of a DATA frame (padding excluded); at: their offset in the stream.
int on_data(h2_reader *r, h2_stream *s, const uint8_t *p, size_t n, uint64_t at) {
    // DATA of a stream that has ended or lost its slot is ignored.
    if (s == nullptr) return H2_OK;
    s->data_seen += n;
    if (s->has_cl && s->data_seen > s->cl && !s->tunnel)
        return fail(r, H2_ERR_MALFORMED, "body longer than content-length");
    // Bounded: every round takes at least a quarter of the buffer or ends the segments.
    for (int round = 0; s->phase == S_BODY && n > 0 && round <= int(n); round++) {
        if (s->hold_from == UINT64_MAX) s->hold_from = at; // held from its first new byte
        // Can be 0 when the last piece filled the buffer exactly. Then nothing is copied, and as n
        // is above 0 the full buffer is judged before the new bytes go in.
        uint32_t room = r->lim.req_max - CL_RESERVE - s->len;
        size_t take = n < room ? n : room;
        memcpy(s->buf + s->len, p, take);
        s->len += uint32_t(take);
        p += take;
        n -= take;
        at += take;
        // The buffer is full: judged on what it holds; the rest goes on in a new segment.
        if (n > 0 && decide(r, s, 0) != H2_OK) return r->status;
    }
    return H2_OK;
}

// Checks of a frame header before its payload is read.
int frame_begin(h2_reader *r) {
    const uint8_t *h = r->hdr;
    // A 24-bit length, high byte first: 00 40 00 is 16384.
    r->f_len = (uint32_t(h[0]) << 16) | (uint32_t(h[1]) << 8) | h[2];
    r->f_type = h[3];
    r->f_flags = h[4];
    // The top bit is reserved and must be ignored on receipt.
    r->f_sid = ((uint32_t(h[5]) << 24) | (uint32_t(h[6]) << 16) | (uint32_t(h[7]) << 8) | h[8]) &
               H2_STREAM_ID_MASK;
    r->f_pos = 0;
    r->f_pad = 0;
    r->f_prefix = 0;
    r->in_payload = true;
    uint32_t len = r->f_len, sid = r->f_sid;
    uint8_t fl = r->f_flags;

    // Between HEADERS and END_HEADERS, frames of other streams are refused as well. The single
    // blk_ state and fbuf depend on this.
    if (r->blk_sid != 0 && (r->f_type != F_CONTINUATION || sid != r->blk_sid))
        return fail(r, H2_ERR_FRAME, "header block interrupted");
    switch (r->f_type) {
    case F_DATA:
        if (sid == 0) return fail(r, H2_ERR_FRAME, "DATA on stream 0");
        if (sid > r->last_sid) return fail(r, H2_ERR_FRAME, "DATA on an idle stream");
        if (fl & FL_PADDED) r->f_prefix = 1;
        break;
    case F_HEADERS: {
        // Streams opened by a client have odd ids.
        if (sid == 0 || (sid & 1) == 0)
            return fail(r, H2_ERR_FRAME, "HEADERS on a stream the client cannot open");
        // Up to 6 bytes come before the header block: 1 for the pad length and 5 for the priority
        // fields.
        if (fl & FL_PADDED) r->f_prefix += 1;
        if (fl & FL_PRIORITY) r->f_prefix += 5;
        bool end_stream = (fl & FL_END_STREAM) != 0;
        if (sid > r->last_sid) {
            r->last_sid = sid;
            h2_stream *s = new_stream(r, sid);
            // When all slots hold bodies, force_all judges them and turns them into S_OPEN, so the
            // second try can take over the oldest.
            if (s == nullptr && force_all(r, true) == H2_OK) s = new_stream(r, sid);
            if (s == nullptr) return fail(r, H2_ERR_LIMIT, "too many streams");
            block_begin(r, sid, false, end_stream, s);
        } else {
            if (!end_stream) return fail(r, H2_ERR_MALFORMED, "trailers without END_STREAM");
            // The stream may be null here; the block is still decoded and its trailers judged
            // under a plain request line.
            block_begin(r, sid, true, true, find_stream(r, sid));
        }
        break;
    }
    case F_PRIORITY:
        if (sid == 0) return fail(r, H2_ERR_FRAME, "PRIORITY on stream 0");
        if (len != 5) return fail(r, H2_ERR_FRAME, "PRIORITY size");
        break;
    case F_RST_STREAM:
        if (sid == 0) return fail(r, H2_ERR_FRAME, "RST_STREAM on stream 0");
        if (sid > r->last_sid) return fail(r, H2_ERR_FRAME, "RST_STREAM on an idle stream");
        if (len != 4) return fail(r, H2_ERR_FRAME, "RST_STREAM size");
        break;
    case F_SETTINGS:
        if (sid != 0) return fail(r, H2_ERR_FRAME, "SETTINGS on a stream");
        // An ACK is empty; otherwise each setting takes 6 bytes, so two settings make 12.
        if ((fl & FL_ACK) ? len != 0 : len % 6 != 0) return fail(r, H2_ERR_FRAME, "SETTINGS size");
        break;
    case F_PUSH_PROMISE:
        return fail(r, H2_ERR_FRAME, "PUSH_PROMISE from a client");
    case F_PING:
        if (sid != 0) return fail(r, H2_ERR_FRAME, "PING on a stream");
        if (len != 8) return fail(r, H2_ERR_FRAME, "PING size");
        break;
    case F_GOAWAY:
        if (sid != 0) return fail(r, H2_ERR_FRAME, "GOAWAY on a stream");
        if (len < 8) return fail(r, H2_ERR_FRAME, "GOAWAY size");
        break;
    case F_WINDOW_UPDATE:
        if (len != 4) return fail(r, H2_ERR_FRAME, "WINDOW_UPDATE size");
        break;
    case F_CONTINUATION:
        if (r->blk_sid == 0) return fail(r, H2_ERR_FRAME, "CONTINUATION without HEADERS");
        // With a limit of 32 the 33rd frame fails, even an empty one, which the byte limit below
        // would not catch.
        if (++r->blk_conts > r->lim.max_continuations)
            return fail(r, H2_ERR_LIMIT, "too many CONTINUATION frames");
        break;
    default:
        break; // unknown types are ignored
    }
    if (r->f_type == F_HEADERS || r->f_type == F_CONTINUATION) {
        // Tested on the announced length, before any payload is read. Padding and priority bytes
        // count too. blk_bytes never passes max_block, so the subtraction cannot wrap.
        if (len > r->lim.max_block - r->blk_bytes)
            return fail(r, H2_ERR_LIMIT, "header block too large");
        r->blk_bytes += len;
    }
    // Ensures that f_len - f_prefix in frame_bytes cannot wrap.
    if (r->f_prefix > len)
        return fail(r, H2_ERR_FRAME, "frame shorter than its padding and priority fields");
    return H2_OK;
}

// The whole payload of the current frame has been read.
int frame_end(h2_reader *r) {
    r->in_payload = false;
    uint8_t fl = r->f_flags;
    switch (r->f_type) {
    case F_HEADERS:
    case F_CONTINUATION:
        // END_HEADERS may come on a CONTINUATION frame, whose flags say nothing about END_STREAM;
        // that one was saved in blk_end_stream.
        if (fl & FL_END_HEADERS) {
            // The content was decoded as it arrived, so the end of the block is signalled by a
            // call without bytes.
            if (inflate_some(r, nullptr, 0, true) != H2_OK) return r->status;
            return block_end(r);
        }
        return H2_OK;
    case F_DATA:
        if (fl & FL_END_STREAM) {
            h2_stream *s = find_stream(r, r->f_sid);
            if (s == nullptr) return H2_OK;
            if (s->has_cl && !s->tunnel && s->cl != s->data_seen)
                return fail(r, H2_ERR_MALFORMED, "body length differs from content-length");
            // If each byte was judged in earlier segments, the stream ends without another
            // callback.
            int rc = has_new(s) ? decide(r, s, H2_REQ_COMPLETE) : H2_OK;
            if (rc == H2_OK) drop_stream(r, s);
            return rc;
        }
        return H2_OK;
    case F_RST_STREAM: {
        // A cancelled stream is decided on what it sent, then forgotten.
        h2_stream *s = find_stream(r, r->f_sid);
        if (s == nullptr) return H2_OK;
        // A cancelled body may be shorter than declared, so no length check here. decide may keep
        // the buffer for a next segment; drop_stream then takes it back.
        int rc = has_new(s) ? decide(r, s, 0) : H2_OK;
        if (rc == H2_OK) drop_stream(r, s);
        return rc;
    }
    default:
        return H2_OK;
    }
}

// Payload bytes of the current frame: prefix fields, content, padding.
int frame_bytes(h2_reader *r, const uint8_t *p, size_t n) {
    while (n > 0 && r->status == H2_OK) {
        uint32_t pos = r->f_pos;
        // The prefix is stepped over byte by byte, since it may be split between two feeds.
        if (pos < r->f_prefix) {
            if (pos == 0 && (r->f_flags & FL_PADDED) &&
                (r->f_type == F_DATA || r->f_type == F_HEADERS)) {
                r->f_pad = p[0];
                // Keeps content_end at or above f_prefix. In a frame of 20 bytes with a prefix of
                // 6 and a pad of 4, payload bytes 6 to 15 are content.
                if (r->f_pad > r->f_len - r->f_prefix)
                    return fail(r, H2_ERR_FRAME, "padding longer than the frame");
            }
            r->f_pos++;
            p++;
            n--;
            continue;
        }
        uint32_t content_end = r->f_len - r->f_pad;
        if (pos < content_end) {
            size_t take = std::min<size_t>(n, content_end - pos);
            // Content goes on piece by piece without waiting for the whole frame. For types other
            // than these and DATA it is just counted.
            if (r->f_type == F_HEADERS || r->f_type == F_CONTINUATION) {
                if (inflate_some(r, p, take, false) != H2_OK) return r->status;
            } else if (r->f_type == F_DATA) {
                // Looked up for each piece; the last argument is the offset of this piece in the
                // connection, which becomes hold_from if the stream has nothing new so far.
                if (on_data(r, find_stream(r, r->f_sid), p, take,
                            r->frame_start + H2_FRAME_HEADER_LEN + pos) != H2_OK)
                    return r->status;
            }
            r->f_pos += uint32_t(take);
            p += take;
            n -= take;
            continue;
        }
        size_t take = std::min<size_t>(n, r->f_len - pos); // padding
        r->f_pos += uint32_t(take);
        p += take;
        n -= take;
        if (r->f_pos == r->f_len) break;
    }
    return r->status;
}

} // namespace

// Copies the limits and keeps ctx as given. The caller releases the reader with h2_reader_free.
// Null when memory or the inflater cannot be had.
h2_reader *h2_reader_new(const h2_limits &lim, h2_request_fn fn, void *ctx) {
    h2_reader *r = static_cast<h2_reader *>(calloc(1, sizeof(h2_reader)));
    if (r == nullptr) return nullptr;
    r->lim = lim;
    r->fn = fn;
    r->ctx = ctx;
    r->streams = static_cast<h2_stream *>(calloc(lim.max_streams, sizeof(h2_stream)));
    r->fbuf = static_cast<char *>(malloc(size_t(lim.req_max) + 1));
    if (r->streams == nullptr || r->fbuf == nullptr || nghttp2_hd_inflate_new(&r->inflater) != 0) {
        // Works on a half-built reader, since calloc left the members not yet made null.
        h2_reader_free(r);
        return nullptr;
    }
    return r;
}

// Accepts null. The scratch buffer is not freed here because it belongs to the thread, not to the
// reader.
void h2_reader_free(h2_reader *r) {
    if (r == nullptr) return;
    if (r->inflater != nullptr) nghttp2_hd_inflate_del(r->inflater);
    if (r->streams != nullptr)
        for (uint32_t i = 0; i < r->lim.max_streams; i++)
            free(r->streams[i].buf);
    for (uint32_t i = 0; i < r->n_free; i++)
        free(r->free_bufs[i]);
    free(r->streams);
    free(r->fbuf);
    free(r);
}

// Takes input cut at any point and returns the current status. Once that is not H2_OK, further
// input is neither read nor counted.
int h2_reader_feed(h2_reader *r, const uint8_t *p, size_t n) {
    r->scratch = scratch_buf(size_t(r->lim.req_max) + 1);
    while (n > 0 && r->status == H2_OK) {
        if (r->preface_seen < H2_PREFACE_LEN) {
            // The preface may come in pieces; each is compared with the part of the text it should
            // match.
            size_t take = std::min(n, H2_PREFACE_LEN - r->preface_seen);
            if (memcmp(p, H2_PREFACE + r->preface_seen, take) != 0)
                return fail(r, H2_ERR_PREFACE, "no connection preface");
            r->preface_seen += uint32_t(take);
            r->fed += take;
            p += take;
            n -= take;
            continue;
        }
        if (!r->in_payload) {
            // Set at the first byte of the header, so a header split over two feeds keeps its true
            // start.
            if (r->hdr_fill == 0) r->frame_start = r->fed;
            size_t take = std::min<size_t>(n, H2_FRAME_HEADER_LEN - r->hdr_fill);
            memcpy(r->hdr + r->hdr_fill, p, take);
            r->hdr_fill += uint32_t(take);
            r->fed += take;
            p += take;
            n -= take;
            if (r->hdr_fill < H2_FRAME_HEADER_LEN) break;
            r->hdr_fill = 0;
            if (frame_begin(r) != H2_OK) break;
            // An empty frame ends at once: the payload branch below needs at least one byte, which
            // may belong to the next frame or not have come yet. An empty DATA frame with
            // END_STREAM depends on this.
            if (r->f_len == 0 && frame_end(r) != H2_OK) break;
            continue;
        }
        size_t take = std::min<size_t>(n, r->f_len - r->f_pos);
        // The result is not used, as the status is tested below before frame_end may run.
        frame_bytes(r, p, take);
        r->fed += take;
        p += take;
        n -= take;
        if (r->status == H2_OK && r->f_pos == r->f_len) frame_end(r);
    }
    return r->status;
}

// Judges what the held streams have so far but, with last false, lets them keep their overlap and
// go on with later DATA. A reader that has stopped just returns its status.
int h2_reader_force(h2_reader *r) {
    if (r->status != H2_OK) return r->status;
    r->scratch = scratch_buf(size_t(r->lim.req_max) + 1);
    return force_all(r, false);
}

// The lowest offset not yet covered by a verdict, or UINT64_MAX when nothing waits. With streams
// held from 300 and 450 and part of a frame header at 880, the result is 300. After an error other
// than H2_STOPPED it is 0, the start of the connection.
uint64_t h2_reader_hold_from(const h2_reader *r) {
    uint64_t h = UINT64_MAX;
    if (r->status != H2_OK && r->status != H2_STOPPED) return 0;
    if (r->blk_sid != 0) h = std::min(h, r->blk_hold_from);
    if (r->hdr_fill > 0) h = std::min(h, r->frame_start); // a frame header not yet whole
    if (r->in_payload && r->f_type == F_HEADERS) h = std::min(h, r->frame_start);
    if (r->preface_seen < H2_PREFACE_LEN) h = 0;
    // Streams whose bytes are all judged have UINT64_MAX here and do not lower the result.
    if (r->held > 0)
        for (uint32_t i = 0; i < r->lim.max_streams; i++)
            if (r->streams[i].phase == S_BODY) h = std::min(h, r->streams[i].hold_from);
    return h;
}

uint64_t h2_reader_fed(const h2_reader *r) {
    return r->fed;
}
uint32_t h2_reader_last_passed(const h2_reader *r) {
    return r->last_passed;
}
// Gives "" rather than null while nothing has failed.
const char *h2_reader_error(const h2_reader *r) {
    return r->why != nullptr ? r->why : "";
}

// Follows frame boundaries in a byte stream by reading just the length of each header and counting
// off the payload. There is no preface to skip: a server starts directly with a SETTINGS frame.
void h2_out_feed(h2_out_track *t, const uint8_t *p, size_t n) {
    t->total += n;
    while (n > 0) {
        if (t->payload_left > 0) {
            size_t take = n < t->payload_left ? n : size_t(t->payload_left);
            t->payload_left -= take;
            p += take;
            n -= take;
            continue;
        }
        size_t take = std::min<size_t>(n, H2_FRAME_HEADER_LEN - t->hdr_fill);
        memcpy(t->hdr + t->hdr_fill, p, take);
        t->hdr_fill += uint32_t(take);
        p += take;
        n -= take;
        if (t->hdr_fill == H2_FRAME_HEADER_LEN) {
            // An empty frame leaves this at 0, so the next byte starts a new header.
            t->payload_left = (uint32_t(t->hdr[0]) << 16) | (uint32_t(t->hdr[1]) << 8) | t->hdr[2];
            t->hdr_fill = 0;
        }
    }
}

// Counts how many of the n bytes are needed to reach the next frame boundary: 0 when already
// there, SIZE_MAX when the bytes end before it.
size_t h2_out_to_boundary(const h2_out_track *t, const uint8_t *p, size_t n) {
    if (h2_out_at_boundary(t)) return 0;
    // Works on a copy, so the caller still has to feed the bytes to t itself.
    h2_out_track c = *t;
    size_t used = 0;
    while (used < n) {
        // Header bytes go one at a time, so that the boundary after an empty frame is not overrun.
        // With 3 header bytes seen and a length of 5, six single steps end the header and one step
        // of 5 takes the payload.
        size_t step = 1;
        if (c.payload_left > 0) step = std::min<size_t>(n - used, size_t(c.payload_left));
        h2_out_feed(&c, p + used, step);
        used += step;
        if (h2_out_at_boundary(&c)) return used;
    }
    return SIZE_MAX;
}

namespace {

// Writes 9 bytes in network order; the caller has checked the room. The length must fit in 24
// bits, and the reserved top bit of the id is sent as 0.
void put_frame_header(uint8_t *o, uint32_t len, uint8_t type, uint8_t flags, uint32_t sid) {
    o[0] = uint8_t(len >> 16);
    o[1] = uint8_t(len >> 8);
    o[2] = uint8_t(len);
    o[3] = type;
    o[4] = flags;
    o[5] = uint8_t((sid >> 24) & 0x7f);
    o[6] = uint8_t(sid >> 16);
    o[7] = uint8_t(sid >> 8);
    o[8] = uint8_t(sid);
}

void put32(uint8_t *o, uint32_t v) {
    o[0] = uint8_t(v >> 24);
    o[1] = uint8_t(v >> 16);
    o[2] = uint8_t(v >> 8);
    o[3] = uint8_t(v);
}

// Ignores case, unlike the check in on_field, because the page is HTTP/1 text where names may be
// written in either case.
bool conn_specific(const char *n, size_t l) {
    static const char *const names[] = {"connection", "keep-alive", "proxy-connection",
                                        "transfer-encoding", "upgrade"};
    for (const char *s : names)
        if (l == strlen(s) && strncasecmp(n, s, l) == 0) return true;
    return false;
}

} // namespace

// Turns an HTTP/1 response text into one HEADERS frame and as many DATA frames as the body needs.
// Returns the bytes written, or 0 on failure, when out may already hold some frames that must not
// be sent.
size_t h2_block_frames(uint8_t *out, size_t cap, uint32_t stream_id, const char *page,
                       size_t page_len) {
    // Status from the status line; fields up to the blank line; the rest is the body.
    if (page == nullptr || page_len == 0) return 0;
    const char *end = page + page_len;
    const char *eol = static_cast<const char *>(memchr(page, '\n', page_len));
    if (eol == nullptr) return 0;
    const char *sp = static_cast<const char *>(memchr(page, ' ', size_t(eol - page)));
    char status[4] = "200";
    // Wants three bytes before the line end and a first digit of 1 to 5: "HTTP/1.1 403 Forbidden"
    // gives 403. Otherwise 200 stays.
    if (sp != nullptr && eol - sp > 3 && sp[1] >= '1' && sp[1] <= '5') memcpy(status, sp + 1, 3);
    enum { MAX_FIELDS = 32 };
    char names[MAX_FIELDS][64];
    // :status takes entry 0 and the loop stops filling at 32 entries, so at most 31 page fields
    // are taken and the added content-length still has a place.
    nghttp2_nv nva[MAX_FIELDS + 2];
    size_t nv = 0;
    // HTTP/2 wants pseudo-headers before regular fields, so this goes in first.
    nva[nv++] = nghttp2_nv{(uint8_t *)":status", (uint8_t *)status, 7, 3, NGHTTP2_NV_FLAG_NO_INDEX};
    const char *line = eol + 1;
    bool have_length = false;
    while (line < end) {
        const char *le = static_cast<const char *>(memchr(line, '\n', size_t(end - line)));
        // A last line without a line end runs to the end of the page.
        if (le == nullptr) le = end;
        const char *ve = (le > line && le[-1] == '\r') ? le - 1 : le;
        if (ve == line) { // blank line: the body follows
            line = le < end ? le + 1 : end;
            break;
        }
        const char *colon = static_cast<const char *>(memchr(line, ':', size_t(ve - line)));
        // Lines without a colon, with an empty name or one of 64 bytes or more, and
        // connection-specific fields are left out.
        if (colon != nullptr && colon > line && size_t(colon - line) < sizeof(names[0]) &&
            nv < MAX_FIELDS && !conn_specific(line, size_t(colon - line))) {
            size_t nl = size_t(colon - line);
            // The name needs a copy to be put in lower case, as HTTP/2 requires. Values stay in
            // page, which is read by the deflater before this function returns.
            char *nm = names[nv];
            for (size_t i = 0; i < nl; i++)
                nm[i] = char(tolower((unsigned char)line[i]));
            const char *v = colon + 1;
            while (v < ve && (*v == ' ' || *v == '\t'))
                v++;
            // A length given by the page is passed on unchanged, so it must match the body that
            // follows the blank line.
            if (nl == 14 && memcmp(nm, "content-length", 14) == 0) have_length = true;
            nva[nv++] = nghttp2_nv{(uint8_t *)nm, (uint8_t *)v, nl, size_t(ve - v),
                                   NGHTTP2_NV_FLAG_NO_INDEX};
        }
        line = le < end ? le + 1 : end;
    }
    const char *body = line;
    size_t body_len = size_t(end - body);
    char lenbuf[24];
    if (!have_length) {
        int k = snprintf(lenbuf, sizeof lenbuf, "%zu", body_len);
        nva[nv++] = nghttp2_nv{(uint8_t *)"content-length", (uint8_t *)lenbuf, 14, size_t(k),
                               NGHTTP2_NV_FLAG_NO_INDEX};
    }

    size_t o = 0;
    // A fresh deflater with no dynamic table: every field is a literal that is never indexed,
    // so the client's decoder table (the backend's) stays as it was.
    nghttp2_hd_deflater *d = nullptr;
    if (nghttp2_hd_deflate_new(&d, 4096) != 0) return 0;
    if (cap - o < H2_FRAME_HEADER_LEN) {
        nghttp2_hd_deflate_del(d);
        return 0;
    }
    // The output is limited to a single frame of the default size, so no CONTINUATION is needed; a
    // longer block makes the call fail and the function return 0.
    ssize_t hl = nghttp2_hd_deflate_hd(
        d, out + o + H2_FRAME_HEADER_LEN,
        std::min<size_t>(cap - o - H2_FRAME_HEADER_LEN, H2_DEFAULT_MAX_FRAME_SIZE), nva, nv);
    // Deleted before the result is tested, so the error return does not leak it.
    nghttp2_hd_deflate_del(d);
    if (hl < 0) return 0;
    // Without a body no DATA frame follows, so END_STREAM has to be on the HEADERS frame.
    put_frame_header(out + o, uint32_t(hl), F_HEADERS,
                     body_len == 0 ? (FL_END_HEADERS | FL_END_STREAM) : FL_END_HEADERS, stream_id);
    o += H2_FRAME_HEADER_LEN + size_t(hl);
    size_t done = 0;
    while (done < body_len) {
        // With the standard limit of 16384 bytes, a body of 40000 goes out as 16384, 16384 and
        // 7232, the last one carrying END_STREAM.
        size_t piece = std::min<size_t>(body_len - done, H2_DEFAULT_MAX_FRAME_SIZE);
        if (cap - o < H2_FRAME_HEADER_LEN + piece) return 0;
        bool last = done + piece == body_len;
        put_frame_header(out + o, uint32_t(piece), F_DATA, last ? FL_END_STREAM : 0, stream_id);
        memcpy(out + o + H2_FRAME_HEADER_LEN, body + done, piece);
        o += H2_FRAME_HEADER_LEN + piece;
        done += piece;
    }
    return o;
}

// An empty SETTINGS frame is valid and leaves all settings at their defaults; it is what a server
// must send first.
size_t h2_settings_frame(uint8_t *out, size_t cap) {
    if (cap < H2_FRAME_HEADER_LEN) return 0;
    put_frame_header(out, 0, F_SETTINGS, 0, 0);
    return H2_FRAME_HEADER_LEN;
}

// 17 bytes: the 9-byte header, the last stream id and, at offset 13, the error code. No debug data
// is added.
size_t h2_goaway_frame(uint8_t *out, size_t cap, uint32_t last_stream_id, uint32_t code) {
    if (cap < 17) return 0;
    put_frame_header(out, 8, F_GOAWAY, 0, 0);
    put32(out + H2_FRAME_HEADER_LEN, last_stream_id & H2_STREAM_ID_MASK);
    put32(out + 13, code);
    return 17;
}

// 13 bytes: the 9-byte header and a 4-byte error code. Like the other writers it returns 0 and
// writes nothing when cap is too small.
size_t h2_rst_frame(uint8_t *out, size_t cap, uint32_t stream_id, uint32_t code) {
    if (cap < 13) return 0;
    put_frame_header(out, 4, F_RST_STREAM, 0, stream_id);
    put32(out + H2_FRAME_HEADER_LEN, code);
    return 13;
}
