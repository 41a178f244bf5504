// Request assembly, framing, head parsing and argument/body extraction.
//
// The connection hands every decrypted chunk to process_http. Bytes are kept in the
// record's stream buffer until the request they belong to is complete: its head (up to the
// header limit) and its body (up to the body limit). The request is then read once, the way
// an HTTP/1.1 server reads it: a head whose framing could be read in more than one way is
// refused, and the request is inspected in a working copy (head lower-cased, values decoded
// in place), so that what is passed on stays exactly as the client sent it. In hold mode
// (drop) nothing of a request is handed out for forwarding before it passed.
#include "waf/http_inspect.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "learn/learn.h"
#include "waf/http_items.h"
#include "waf/json_body.h"
#include "waf/multipart.h"
#include "waf/rules.h"
#include "waf/secrule.h"
#include "waf/normalise.h"
#include "waf/url_lists.h"

namespace {

constexpr size_t DEFAULT_HEADER_LIMIT = 20480;
constexpr size_t DEFAULT_BODY_LIMIT = 131072;
constexpr size_t MAX_LIMIT = size_t(1) << 30;

char proto_err_msg[512] = "HTTP PROTOCOL ERROR ,Perhaps  Attack.";

bool action_is_drop() {
    return gvar.action == NX_ACTION_DROP;
}
bool err_is_attack() {
    return gvar.err_is_attack != 0;
}

char args_limit_msg[512] = "Too many arguments";

// One more argument of the request (query, form field, multipart part, JSON member).
// Beyond "SecRequestArgsLimit" the request is refused and the rest of it is not
// inspected, so a request's cost stays bounded by limit x rules. true: stop reading
// arguments.
bool over_args_limit(http_msg *msg) {
    if (gvar.request_args_limit <= 0) return false;
    if (++msg->args_seen <= uint64_t(gvar.request_args_limit)) return false;
    if (msg->rule_id < HTTP_ID_ATTACK_MIN) {
        msg->rule_id = HTTP_ID_ARGS_LIMIT;
        msg->log_msg = args_limit_msg;
        msg->match_str = nullptr;
    }
    return true;
}

inline bool blank(char c) {
    return c == ' ' || c == '\t';
}

// Chunked framing costs bytes beyond the data it carries; a request whose framing alone
// goes beyond this is refused as too large.
size_t chunked_raw_limit() {
    return http_header_limit() + 4 * http_body_limit() + 65536;
}

// ---- learning hooks ---------------------------------------------------------

url_node *learn_capture_get(const char *path, const char *query, size_t len) {
    return save_train_http_data(path, query, len, LEARN_GET);
}

url_node *learn_capture_post(const char *dir, const char *file, const char *body, size_t len,
                             http_msg *msg) {
    // A multipart body is no list of name=value pairs: learning does not see it.
    if (msg->body_kind == HTTP_BODY_MULTIPART) return nullptr;
    return save_train_http_post_data(dir, file, body, len, msg);
}

bool is_attack(const http_msg *msg) {
    return !msg->white_hit && (msg->rule_id >= HTTP_ID_ATTACK_MIN || msg->black_hit ||
                               (err_is_attack() && msg->proto_err));
}

// Values are checked up to their first NUL; a raw NUL must not hide what
// follows it from the rules (the backend's parser reads past it).
void nul_to_zero(char *s, size_t len) {
    char *end = s + len;
    for (char *p = s; p < end && (p = static_cast<char *>(memchr(p, 0, size_t(end - p))));)
        *p++ = '0';
}

// ---- buffers ------------------------------------------------------------------

bool grow(char **p, size_t *cap, size_t need) {
    if (need <= *cap && *p) return true;
    size_t n = *cap ? *cap : 4096;
    while (n < need)
        n *= 2;
    char *q = static_cast<char *>(realloc(*p, n));
    if (!q) return false;
    *p = q;
    *cap = n;
    return true;
}

// Room for need bytes in the working copy (buf), keeping the head and body held so far.
bool work_reserve(http_msg *msg, size_t need) {
    if (msg->buf && need <= msg->buf_size) return true;
    size_t keep = size_t(msg->head_len) + size_t(msg->body_len);
    char *own = msg->own_buf;
    size_t cap = own ? msg->buf_size : 0;
    if (!grow(&own, &cap, need)) return false;
    if (!msg->own_buf && msg->buf && keep) memcpy(own, msg->buf, keep);
    msg->own_buf = own;
    msg->buf = own;
    msg->buf_size = uint32_t(cap);
    msg->body = own + msg->head_len;
    return true;
}

char *scratch(http_msg *msg, size_t need) {
    return grow(&msg->scratch, &msg->scratch_cap, need) ? msg->scratch : nullptr;
}

// A finding made in the scratch copy points at the value's text in the request instead
// (the scratch is reused for the next value).
void keep_match(http_msg *msg, const char *in_buf) {
    if (msg->match_str && msg->scratch && msg->match_str >= msg->scratch &&
        msg->match_str < msg->scratch + msg->scratch_cap)
        msg->match_str = in_buf;
}

// Drops what was forwarded (or, without holding, passed) from the front of the stream.
void raw_compact(http_msg *msg) {
    size_t drop = msg->out_start;
    if (drop == 0) return;
    memmove(msg->raw, msg->raw + drop, msg->raw_len - drop + 1);
    msg->raw_len -= drop;
    msg->out_start = 0;
    msg->out_end -= drop;
    msg->cur -= drop;
    msg->scan -= drop;
    msg->body_start = msg->body_start >= drop ? msg->body_start - drop : 0;
}

// Between requests, buffers grown for a large request are given back, so that an idle
// connection keeps only what an ordinary request needs.
constexpr size_t KEEP_BYTES = 65536;

// Back to the lent buffer (or none), with no request held.
void drop_own_buf(http_msg *msg) {
    free(msg->own_buf);
    msg->own_buf = nullptr;
    msg->buf = msg->lent_buf;
    msg->buf_size = msg->lent_size;
    msg->buf_len = msg->head_len = 0;
    msg->body_len = 0;
    msg->body = msg->buf;
    if (msg->buf) msg->buf[0] = 0;
}

void give_back(http_msg *msg) {
    if (msg->state != HTTP_ST_DONE && msg->state != HTTP_ST_FRESH) return;
    if (msg->raw && msg->raw_len == 0 && msg->raw_cap > KEEP_BYTES) {
        free(msg->raw);
        msg->raw = nullptr;
        msg->raw_cap = 0;
    }
    if (msg->own_buf && msg->buf_size > KEEP_BYTES && msg->lent_buf) drop_own_buf(msg);
    if (msg->scratch && msg->scratch_cap > KEEP_BYTES) {
        free(msg->scratch);
        msg->scratch = nullptr;
        msg->scratch_cap = 0;
    }
}

} // namespace

void http_msg_trim(http_msg *msg) {
    if (!msg || (msg->state != HTTP_ST_DONE && msg->state != HTTP_ST_FRESH)) return;
    raw_compact(msg);
    if (msg->raw_len != 0) return;
    free(msg->raw);
    msg->raw = nullptr;
    msg->raw_cap = 0;
    msg->cur = msg->scan = msg->out_start = msg->out_end = msg->body_start = 0;
    free(msg->scratch);
    msg->scratch = nullptr;
    msg->scratch_cap = 0;
    if (msg->own_buf) drop_own_buf(msg);
}

namespace {

bool raw_append(http_msg *msg, const char *p, size_t n) {
    if (!grow(&msg->raw, &msg->raw_cap, msg->raw_len + n + 1)) return false;
    memcpy(msg->raw + msg->raw_len, p, n);
    msg->raw_len += n;
    msg->raw[msg->raw_len] = 0;
    return true;
}

// The stream up to end passed: forwarded by the connection (hold mode) or already gone.
void release_to(http_msg *msg, size_t end) {
    if (end < msg->out_end) return;
    msg->out_end = end;
    if (!msg->hold) msg->out_start = end;
}

// ---- framing: one reading of the head ------------------------------------------

struct tchar_table {
    bool is[256];
};
constexpr tchar_table kTchar = [] {
    tchar_table t{};
    for (int c = 0; c < 256; c++)
        t.is[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    for (const char *p = "!#$%&'*+-.^_`|~"; *p; p++)
        t.is[static_cast<unsigned char>(*p)] = true;
    return t;
}();

// A byte of a token (method, header name).
bool tchar(unsigned char c) {
    return kTchar.is[c];
}

struct framing {
    bool has_length;
    uint64_t length;
    bool chunked;
    bool http09;
};

// A request line ends with its protocol version ("HTTP/1.1"), blanks after it aside.
// Case is ignored and any white space separates the words.
bool line_has_version(const char *line, size_t len) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    };
    while (len && space(line[len - 1]))
        len--;
    size_t word = len;
    while (word && !space(line[word - 1]))
        word--;
    return word > 0 && len - word >= 5 && strncasecmp(line + word, "HTTP/", 5) == 0;
}

// The line [s, e) without a CR right before its line feed; bare CR elsewhere is refused.
bool line_body(const char *s, const char *e, const char **end) {
    if (e <= s) {
        *end = s;
        return true;
    }
    if (e[-1] == '\r') e--;
    if (memchr(s, '\r', size_t(e - s))) return false;
    *end = e;
    return true;
}

// Reads the framing of a complete head [h, h + len) (len includes the line feed of the
// blank line) as RFC 9112 has it. Null when it has one reading, else why not.
const char *read_framing(const char *h, size_t len, framing *fr) {
    *fr = framing{};
    const char *end = h + len;
    const char *lf = static_cast<const char *>(memchr(h, '\n', len));
    if (!lf) return "request line";
    const char *le;
    if (!line_body(h, lf, &le)) return "bare CR";
    // Method: a token, then any run of blanks or tabs.
    const char *p = h;
    while (p < le && tchar(static_cast<unsigned char>(*p)))
        p++;
    if (p == h || p == le || !blank(*p)) return "request line";
    while (p < le && blank(*p))
        p++;
    if (p == le) return "request line";
    bool versioned = line_has_version(h, size_t(le - h));
    bool http10 = false;
    if (versioned) {
        const char *v = le;
        while (v > h && blank(v[-1]))
            v--;
        const char *w = v;
        while (w > h && !blank(w[-1]))
            w--;
        // HTTP/d.d: the major version 1 is what this reader reads.
        if (v - w != 8 || w[6] != '.' || w[5] != '1' || w[7] < '0' || w[7] > '9')
            return "protocol version";
        http10 = w[7] == '0';
        if (w <= p) return "request line";
    } else {
        if (size_t(p - h) < 3 || strncmp(h, "GET", 3) != 0 || !blank(h[3])) return "request line";
        fr->http09 = true;
        return nullptr;
    }
    int te_codings = 0;
    bool te_chunked_last = false;
    const char *q = lf + 1;
    while (q < end) {
        const char *nl = static_cast<const char *>(memchr(q, '\n', size_t(end - q)));
        if (!nl) return "head";
        const char *e;
        if (!line_body(q, nl, &e)) return "bare CR";
        if (e == q) break; // the blank line
        if (blank(*q)) return "obs-fold";
        const char *c = q;
        while (c < e && *c != ':') {
            if (blank(*c)) return "blank before colon";
            if (!tchar(static_cast<unsigned char>(*c))) return "header name";
            c++;
        }
        if (c == e) return "header without colon";
        if (c == q) return "header name";
        size_t nlen = size_t(c - q);
        const char *v = c + 1;
        while (v < e && blank(*v))
            v++;
        const char *ve = e;
        while (ve > v && blank(ve[-1]))
            ve--;
        if (nlen == 14 && strncasecmp(q, "content-length", 14) == 0) {
            if (v == ve || ve - v > 18) return "malformed Content-Length";
            uint64_t n = 0;
            for (const char *d = v; d < ve; d++) {
                if (*d < '0' || *d > '9') return "malformed Content-Length";
                n = n * 10 + uint64_t(*d - '0');
            }
            if (fr->has_length && fr->length != n) return "differing Content-Length";
            fr->has_length = true;
            fr->length = n;
        } else if (nlen == 17 && strncasecmp(q, "transfer-encoding", 17) == 0) {
            // A list of codings, over any number of lines; empty members are allowed.
            const char *s = v;
            while (s <= ve) {
                const char *comma = static_cast<const char *>(memchr(s, ',', size_t(ve - s)));
                const char *m_end = comma ? comma : ve;
                const char *a = s, *b = m_end;
                while (a < b && blank(*a))
                    a++;
                while (b > a && blank(b[-1]))
                    b--;
                if (b > a) {
                    te_codings++;
                    te_chunked_last = (b - a == 7 && strncasecmp(a, "chunked", 7) == 0);
                }
                if (!comma) break;
                s = comma + 1;
            }
            if (te_codings == 0) return "Transfer-Encoding";
        }
        q = nl + 1;
    }
    if (te_codings) {
        // Only chunked alone is read: a coding under it would hide the body from inspection.
        if (te_codings != 1 || !te_chunked_last) return "Transfer-Encoding";
        if (fr->has_length) return "Content-Length with Transfer-Encoding";
        if (http10) return "Transfer-Encoding in HTTP/1.0";
        fr->chunked = true;
    }
    return nullptr;
}

// The blank line that ends a head is empty or a lone CR.
bool is_blank_line(const char *line, size_t len) {
    return len == 0 || (len == 1 && line[0] == '\r');
}

// Lines from pos (just after a line feed): the line feed that ends a blank
// line ends the head. Otherwise null, *resume = unfinished line.
const char *blank_line_from(const char *b, size_t len, size_t pos, size_t *resume) {
    while (pos < len) {
        const char *lf = static_cast<const char *>(memchr(b + pos, '\n', len - pos));
        if (!lf) break;
        if (is_blank_line(b + pos, size_t(lf - (b + pos)))) return lf;
        pos = size_t(lf - b) + 1;
    }
    *resume = pos;
    return nullptr;
}

// Resumable search for the end of the head at b (avail bytes; the request line itself is
// never the blank line). Offset of its last line feed, or -1.
long find_head_end(http_msg *msg, const char *b, size_t avail) {
    size_t pos = msg->head_scan;
    if (pos == 0) {
        const char *lf = static_cast<const char *>(memchr(b, '\n', avail));
        if (!lf) return -1;
        // A GET line without a version is a whole HTTP/0.9 request: servers answer it at
        // its line feed, headers or not.
        if (avail >= 4 && memcmp(b, "GET", 3) == 0 && blank(b[3]) &&
            !line_has_version(b, size_t(lf - b)))
            return long(lf - b);
        pos = size_t(lf - b) + 1;
    }
    size_t resume = pos;
    const char *end = blank_line_from(b, avail, pos, &resume);
    msg->head_scan = uint32_t(resume);
    return end ? long(end - b) : -1;
}

// ---- chunked transfer-coding ----------------------------------------------------

// Decodes chunked framing from in[0..len); data is appended to the held body while
// store_to (highest body length) allows, else *over is set and the data is left unread.
// Returns the bytes read; *done at the end of the body, *bad on broken framing.
size_t chunked_feed(http_msg *msg, const char *in, size_t len, bool store, size_t store_to,
                    bool *done, bool *bad, bool *over) {
    size_t i = 0;
    *done = *bad = *over = false;
    while (i < len) {
        char c = in[i];
        switch (msg->ck_state) {
        case HTTP_CK_SIZE: {
            int d = -1;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            if (d >= 0 && !msg->ck_cr) {
                // Leading zeros are no digits of the size: servers take any number of them.
                if (msg->ck_left >= (uint64_t(1) << 56)) {
                    *bad = true;
                    return i;
                }
                msg->ck_left = msg->ck_left * 16 + uint64_t(d);
                msg->ck_digits++;
                i++;
                break;
            }
            if (msg->ck_digits == 0) {
                *bad = true;
                return i;
            }
            if (blank(c) || c == ';' || c == '\r' || c == '\n') {
                msg->ck_state = HTTP_CK_EXT;
                msg->ck_cr = 0;
                msg->ck_line = 0; // in the extension state: 1 once ";" was read
                break;            // the extension state takes this byte
            }
            *bad = true;
            return i;
        }
        case HTTP_CK_EXT:
            if (msg->ck_cr && c != '\n') {
                *bad = true;
                return i;
            }
            // After the size only blanks, then an extension or the line end: "5 3" has no
            // single reading.
            if (!msg->ck_line && !blank(c) && c != ';' && c != '\r' && c != '\n') {
                *bad = true;
                return i;
            }
            if (c == ';') msg->ck_line = 1;
            i++;
            if (c == '\r') {
                msg->ck_cr = 1;
            } else if (c == '\n') {
                msg->ck_cr = 0;
                msg->ck_digits = 0;
                msg->ck_line = 0;
                msg->ck_state = msg->ck_left == 0 ? HTTP_CK_TRAILER : HTTP_CK_DATA;
            }
            break;
        case HTTP_CK_DATA: {
            size_t k = len - i;
            if (k > msg->ck_left) k = size_t(msg->ck_left);
            if (store) {
                if (msg->body_len + k > store_to) {
                    size_t room = store_to > msg->body_len ? size_t(store_to - msg->body_len) : 0;
                    if (room < k) {
                        *over = true;
                        k = room;
                    }
                }
                if (k && !work_reserve(msg, msg->head_len + msg->body_len + k + 1)) {
                    *over = true;
                    return i;
                }
                memcpy(msg->body + msg->body_len, in + i, k);
                msg->body_len += k;
                msg->buf_len = uint32_t(msg->head_len + msg->body_len);
                msg->buf[msg->buf_len] = 0;
            }
            i += k;
            msg->ck_left -= k;
            if (msg->ck_left == 0) msg->ck_state = HTTP_CK_DATA_END;
            if (*over) return i;
            break;
        }
        case HTTP_CK_DATA_END:
            if (c == '\r' && !msg->ck_cr) {
                msg->ck_cr = 1;
                i++;
            } else if (c == '\n') {
                i++;
                msg->ck_cr = 0;
                msg->ck_state = HTTP_CK_SIZE;
                msg->ck_left = 0;
                msg->ck_digits = 0;
            } else {
                *bad = true;
                return i;
            }
            break;
        case HTTP_CK_TRAILER:
        default:
            if (msg->ck_cr && c != '\n') {
                *bad = true;
                return i;
            }
            i++;
            if (c == '\n') {
                msg->ck_cr = 0;
                if (msg->ck_line == 0) {
                    *done = true;
                    return i;
                }
                msg->ck_line = 0;
            } else if (c == '\r') {
                msg->ck_cr = 1;
            } else {
                if (msg->ck_line == 0 && blank(c)) {
                    *bad = true; // obs-fold in the trailer
                    return i;
                }
                msg->ck_line++;
            }
            break;
        }
    }
    return i;
}

void start_chunked(http_msg *msg) {
    msg->ck_state = HTTP_CK_SIZE;
    msg->ck_left = 0;
    msg->ck_digits = 0;
    msg->ck_cr = 0;
    msg->ck_line = 0;
}

// ---- the stream, request by request --------------------------------------------------

enum step { S_NEED, S_MOVED, S_VERDICT, S_REFUSED };

void inspect_request(http_msg *msg);

step refuse(http_msg *msg, int status, const char *why) {
    init_http_msg(msg);
    msg->refuse_status = status;
    msg->refuse_reason = why;
    msg->proto_err = 1;
    msg->rule_id = HTTP_ID_PROTO_ERR;
    msg->log_msg = proto_err_msg;
    msg->match_str = why;
    msg->more = 0;
    if (!action_is_drop()) {
        // Reported, and passed on as it is: alert mode stops nothing.
        msg->state = HTTP_ST_PASS;
        release_to(msg, msg->raw_len);
        return S_REFUSED;
    }
    msg->state = HTTP_ST_CLOSED;
    return S_REFUSED;
}

// The request ends at end (stream offset): inspect it and pass or stop there.
step finish(http_msg *msg, size_t end) {
    inspect_request(msg);
    if (is_attack(msg) && action_is_drop()) {
        msg->state = HTTP_ST_CLOSED;
        return S_VERDICT;
    }
    if (msg->partial) {
        msg->state = HTTP_ST_STREAM;
        release_to(msg, msg->scan);
        return S_VERDICT;
    }
    msg->cur = msg->scan = end;
    release_to(msg, end);
    msg->state = HTTP_ST_DONE;
    return S_VERDICT;
}

// A body over the limit is refused in drop mode unless the operator asked for it to be
// inspected in part; alert mode refuses nothing.
bool refuse_over_limit() {
    return action_is_drop() && !gvar.request_body_partial;
}

void warn_partial(const http_msg *msg) {
    printf("HTTP body over SecRequestBodyLimit: only its first %llu bytes were inspected\n",
           static_cast<unsigned long long>(msg->body_len));
    fflush(stdout);
}

step step_head(http_msg *msg) {
    if (msg->state == HTTP_ST_FRESH || msg->state == HTTP_ST_DONE) {
        // Blank lines between requests are ignored by servers; they pass with them.
        while (msg->cur < msg->raw_len &&
               (msg->raw[msg->cur] == '\r' || msg->raw[msg->cur] == '\n'))
            msg->cur++;
        msg->scan = msg->cur;
        release_to(msg, msg->cur);
        if (msg->cur == msg->raw_len) return S_NEED;
        msg->state = HTTP_ST_HEAD;
        msg->head_scan = 0;
        msg->partial = 0;
        msg->chunked = 0;
        msg->head_len = 0;
        msg->body_len = 0;
    }
    const char *b = msg->raw + msg->cur;
    size_t avail = msg->raw_len - msg->cur;
    size_t limit = http_header_limit();
    long e = find_head_end(msg, b, avail);
    if (e < 0) {
        if (avail > limit) return refuse(msg, 431, "head over the header limit");
        return S_NEED;
    }
    size_t head_len = size_t(e) + 1;
    if (head_len > limit) return refuse(msg, 431, "head over the header limit");
    framing fr;
    if (const char *why = read_framing(b, head_len, &fr)) return refuse(msg, 400, why);
    msg->head_len = 0;
    msg->body_len = 0;
    if (!work_reserve(msg, head_len + 1)) return refuse(msg, 431, "head over the header limit");
    memcpy(msg->buf, b, head_len);
    msg->head_len = uint32_t(head_len);
    msg->body = msg->buf + head_len;
    msg->buf[head_len] = 0;
    msg->buf_len = uint32_t(head_len);
    msg->http09 = fr.http09;
    msg->chunked = fr.chunked;
    msg->body_start = msg->cur + head_len;
    msg->scan = msg->body_start;
    msg->content_length = fr.chunked ? 0 : fr.length;
    if (fr.chunked) {
        start_chunked(msg);
        msg->state = HTTP_ST_BODY;
        return S_MOVED;
    }
    if (msg->content_length == 0) return finish(msg, msg->body_start);
    if (msg->content_length > http_body_limit() && refuse_over_limit())
        return refuse(msg, 413, "body over the body limit");
    // The inspected part of the body is collected in raw: room for all of it at once, rather
    // than growing (and copying) as the chunks come.
    size_t want = size_t(std::min<uint64_t>(msg->content_length, http_body_limit()));
    (void)grow(&msg->raw, &msg->raw_cap, msg->body_start + want + 1);
    msg->state = HTTP_ST_BODY;
    return S_MOVED;
}

step step_body(http_msg *msg) {
    size_t limit = http_body_limit();
    if (!msg->chunked) {
        uint64_t want = msg->content_length < limit ? msg->content_length : limit;
        size_t have = msg->raw_len - msg->body_start;
        if (have < want) return S_NEED;
        if (!work_reserve(msg, msg->head_len + size_t(want) + 1))
            return refuse(msg, 413, "body over the body limit");
        memcpy(msg->body, msg->raw + msg->body_start, size_t(want));
        msg->body_len = want;
        msg->scan = msg->body_start + size_t(want);
        if (want < msg->content_length) {
            msg->partial = 1;
            msg->body_left = msg->content_length - want;
            warn_partial(msg);
        }
        return finish(msg, msg->body_start + size_t(msg->content_length));
    }
    bool done, bad, over;
    size_t used = chunked_feed(msg, msg->raw + msg->scan, msg->raw_len - msg->scan, true, limit,
                               &done, &bad, &over);
    msg->scan += used;
    if (bad) return refuse(msg, 400, "chunked framing");
    if (over) {
        if (refuse_over_limit()) return refuse(msg, 413, "body over the body limit");
        msg->partial = 1;
        warn_partial(msg);
        return finish(msg, msg->scan);
    }
    if (msg->scan - msg->cur > chunked_raw_limit())
        return refuse(msg, 413, "body over the body limit");
    if (done) return finish(msg, msg->scan);
    return S_NEED;
}

// The rest of a body beyond its inspected part: passed on as it arrives.
step step_stream(http_msg *msg) {
    size_t avail = msg->raw_len - msg->scan;
    if (avail == 0) return S_NEED;
    if (!msg->chunked) {
        size_t k = avail < msg->body_left ? avail : size_t(msg->body_left);
        msg->scan += k;
        msg->body_left -= k;
        release_to(msg, msg->scan);
        if (msg->body_left == 0) {
            msg->cur = msg->scan;
            msg->state = HTTP_ST_DONE;
            return S_MOVED;
        }
        return S_NEED;
    }
    bool done, bad, over;
    size_t used = chunked_feed(msg, msg->raw + msg->scan, avail, false, 0, &done, &bad, &over);
    msg->scan += used;
    if (bad) return refuse(msg, 400, "chunked framing");
    release_to(msg, msg->scan);
    if (done) {
        msg->cur = msg->scan;
        msg->state = HTTP_ST_DONE;
        return S_MOVED;
    }
    return S_NEED;
}

step step_once(http_msg *msg) {
    switch (msg->state) {
    case HTTP_ST_FRESH:
    case HTTP_ST_DONE:
    case HTTP_ST_HEAD:
        return step_head(msg);
    case HTTP_ST_BODY:
        return step_body(msg);
    case HTTP_ST_STREAM:
        return step_stream(msg);
    default:
        return S_NEED;
    }
}

bool unparsed(const http_msg *msg) {
    if (msg->state == HTTP_ST_CLOSED) return false;
    return msg->scan < msg->raw_len || msg->cur < msg->raw_len;
}

} // namespace

// ---- public entry points ------------------------------------------------------

size_t http_header_limit() {
    int64_t v = gvar.request_header_limit;
    return v > 0 ? (size_t(v) < MAX_LIMIT ? size_t(v) : MAX_LIMIT) : DEFAULT_HEADER_LIMIT;
}

size_t http_body_limit() {
    int64_t v = gvar.request_body_limit;
    return v > 0 ? (size_t(v) < MAX_LIMIT ? size_t(v) : MAX_LIMIT) : DEFAULT_BODY_LIMIT;
}

void http_msg_attach(http_msg *msg, char *buf, size_t size) {
    msg->buf = buf;
    msg->buf_size = uint32_t(size);
    msg->lent_buf = buf;
    msg->lent_size = uint32_t(size);
    msg->buf_len = 0;
    msg->hold = action_is_drop() ? 1 : 0;
    if (buf && size) buf[0] = 0;
}

void http_msg_release(http_msg *msg) {
    if (!msg) return;
    if (msg->own_buf) {
        if (msg->buf == msg->own_buf) {
            msg->buf = nullptr;
            msg->buf_size = 0;
        }
        free(msg->own_buf);
    }
    free(msg->raw);
    free(msg->scratch);
    msg->own_buf = msg->raw = msg->scratch = nullptr;
    msg->raw_cap = msg->raw_len = msg->scratch_cap = 0;
    msg->out_start = msg->out_end = msg->cur = msg->scan = msg->body_start = 0;
    msg->head_len = 0;
    msg->body_len = 0;
}

void init_http_msg(http_msg *msg) {
    msg->ddos_hit = 0;
    msg->rule_id = 0;
    msg->white_hit = 0;
    msg->black_hit = 0;
    msg->logged = 0;
    msg->proto_err = 0;
    msg->uri_file = nullptr;
    msg->uri_dir = nullptr;
    msg->log_msg = nullptr;
    msg->match_str = nullptr;
    msg->method = 0;
    msg->args_seen = 0;
}

void init_http_status(http_msg *msg) {
    msg->content_length = 0;
    msg->body_kind = 0;
    msg->boundary_len = 0;
    msg->boundary = nullptr;
    msg->body_done = 0;
    msg->log_msg = nullptr;
}

int process_http(const char *chunk, size_t n, http_msg *msg) {
    if (!msg) return HTTP_PASS;
    msg->more = 0;
    if (msg->state == HTTP_ST_CLOSED) return HTTP_PASS;
    raw_compact(msg);
    give_back(msg);
    if (msg->state == HTTP_ST_PASS) {
        if (!msg->hold) {
            msg->raw_len = msg->cur = msg->scan = msg->out_start = msg->out_end = 0;
        } else if (chunk && n && raw_append(msg, chunk, n)) {
            msg->cur = msg->scan = msg->raw_len;
            release_to(msg, msg->raw_len);
        }
        return HTTP_PASS;
    }
    // Body bytes beyond the inspected part, with nothing held before them, are only counted:
    // they need no copy (what follows them in the chunk is read as usual).
    if (chunk && n && msg->state == HTTP_ST_STREAM && !msg->chunked && !msg->hold &&
        msg->scan == msg->raw_len) {
        size_t k = n < msg->body_left ? n : size_t(msg->body_left);
        msg->body_left -= k;
        msg->rx_count += k;
        chunk += k;
        n -= k;
        if (msg->body_left == 0) {
            msg->cur = msg->scan;
            msg->state = HTTP_ST_DONE;
        }
        if (n == 0) return HTTP_PASS;
    }
    if (chunk && n) {
        if (!raw_append(msg, chunk, n)) {
            refuse(msg, 413, "out of memory");
            return HTTP_REFUSE;
        }
        msg->rx_count += n;
    }
    // Clean requests are passed one after the other; an attack ends the call with its
    // verdict, so that the caller reports it before the requests behind it are read
    // (msg->more). Bounded: every step consumes bytes, changes state or returns.
    int clean = HTTP_PASS;
    for (size_t guard = 0; guard < 2 * msg->raw_len + 16; guard++) {
        switch (step_once(msg)) {
        case S_NEED:
            return clean;
        case S_REFUSED:
            return msg->state == HTTP_ST_PASS ? HTTP_ALERT : HTTP_REFUSE;
        case S_VERDICT: {
            int v = check_action(msg);
            if (v == HTTP_NEW_HEAD) clean = HTTP_NEW_HEAD;
            // A DDOS match is the caller's to count before the next request is read.
            if ((v == HTTP_PASS || v == HTTP_NEW_HEAD) && !msg->ddos_hit) break;
            if (v == HTTP_PASS) v = clean;
            msg->more = unparsed(msg) ? 1 : 0;
            return v;
        }
        case S_MOVED:
            break;
        }
    }
    return clean;
}

int http_inspect_request(const char *req, size_t n, http_msg *msg) {
    if (!msg) return HTTP_PASS;
    msg->state = HTTP_ST_FRESH;
    msg->raw_len = msg->out_start = msg->out_end = msg->cur = msg->scan = msg->body_start = 0;
    msg->more = 0;
    int v = process_http(req, n, msg);
    // The caller forwards the request itself: nothing is handed out.
    msg->out_start = msg->out_end = msg->raw_len;
    msg->more = 0;
    if (v == HTTP_PASS && msg->state != HTTP_ST_DONE && msg->state != HTTP_ST_CLOSED &&
        msg->state != HTTP_ST_PASS) {
        refuse(msg, 400, "incomplete request");
        msg->out_start = msg->out_end = msg->raw_len;
        return action_is_drop() ? HTTP_REFUSE : HTTP_ALERT;
    }
    return v;
}

void http_msg_pass_on(http_msg *msg) {
    if (!msg || msg->state == HTTP_ST_CLOSED || msg->state == HTTP_ST_PASS) return;
    msg->state = HTTP_ST_PASS;
    msg->more = 0;
    msg->cur = msg->scan = msg->raw_len;
    release_to(msg, msg->raw_len);
}

size_t http_output(const http_msg *msg, const char **data) {
    if (!msg || !msg->raw || msg->out_end <= msg->out_start) {
        if (data) *data = nullptr;
        return 0;
    }
    if (data) *data = msg->raw + msg->out_start;
    return msg->out_end - msg->out_start;
}

void http_output_done(http_msg *msg, size_t k) {
    if (!msg) return;
    size_t left = msg->out_end - msg->out_start;
    msg->out_start += k < left ? k : left;
}

const char *http_refusal_page(int status, size_t *len) {
    static const char r400[] =
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    static const char r413[] =
        "HTTP/1.1 413 Content Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    static const char r431[] = "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: "
                               "0\r\nConnection: close\r\n\r\n";
    const char *p = status == 413 ? r413 : status == 431 ? r431 : r400;
    size_t n = status == 413 ? sizeof r413 - 1 : status == 431 ? sizeof r431 - 1 : sizeof r400 - 1;
    if (len) *len = n;
    return p;
}

void process_header(http_msg *msg) {
    // The head held in buf (buf_len bytes) as one request of its own.
    if (!msg || !msg->buf) return;
    const char *end = http_head_end(msg->buf, msg->buf_len);
    if (!end) {
        msg->state = HTTP_ST_HEAD;
        return;
    }
    msg->head_len = uint32_t(end + 1 - msg->buf);
    msg->body = msg->buf + msg->head_len;
    msg->body_len = msg->buf_len - msg->head_len;
    inspect_request(msg);
    msg->state = HTTP_ST_DONE;
}

int check_action(http_msg *msg) {
    if (msg->white_hit) return HTTP_PASS;
    // A protocol error is recorded, but never hides an attack already found.
    bool perr = err_is_attack() && msg->proto_err;
    if (perr && msg->rule_id < HTTP_ID_ATTACK_MIN) {
        msg->log_msg = proto_err_msg;
        msg->rule_id = HTTP_ID_PROTO_ERR;
    }
    if (msg->rule_id >= HTTP_ID_ATTACK_MIN || msg->black_hit || perr)
        return action_is_drop() ? HTTP_DROP : HTTP_ALERT;
    if (msg->new_head == 1) {
        msg->new_head = 0;
        return HTTP_NEW_HEAD;
    }
    return HTTP_PASS;
}

// ---- head parsing -------------------------------------------------------------

namespace {

struct method_name {
    const char *name;
    uint32_t code;
};

const method_name m_b[] = {
    {"BCOPY", HTTP_BCOPY},           {"BMOVE", HTTP_BMOVE},
    {"BDELETE", HTTP_BDELETE},       {"BPROPFIND", HTTP_BPROPFIND},
    {"BPROPPATCH", HTTP_BPROPPATCH}, {"BASELINE-CONTROL", HTTP_BASELINE_CONTROL},
    {nullptr, HTTP_UNKNOWN}};
const method_name m_c[] = {{"COPY", HTTP_COPY},
                           {"CONNECT", HTTP_CONNECT},
                           {"CHECKIN", HTTP_CHECKIN},
                           {"CHECKOUT", HTTP_CHECKOUT},
                           {nullptr, HTTP_UNKNOWN}};
const method_name m_d[] = {{"DELETE", HTTP_DELETE}, {nullptr, HTTP_UNKNOWN}};
const method_name m_g[] = {{"GET", HTTP_GET}, {nullptr, HTTP_UNKNOWN}};
const method_name m_h[] = {{"HEAD", HTTP_HEAD}, {nullptr, HTTP_UNKNOWN}};
const method_name m_l[] = {
    {"LOCK", HTTP_LOCK}, {"LINK", HTTP_LINK}, {"LABEL", HTTP_LABEL}, {nullptr, HTTP_UNKNOWN}};
const method_name m_m[] = {{"MOVE", HTTP_MOVE},
                           {"MKCOL", HTTP_MKCOL},
                           {"MERGE", HTTP_MERGE},
                           {"MKACTIVITY", HTTP_MKACTIVITY},
                           {"MKWORKSPACE", HTTP_MKWORKSPACE},
                           {nullptr, HTTP_UNKNOWN}};
const method_name m_n[] = {{"NOTIFY", HTTP_NOTIFY}, {nullptr, HTTP_UNKNOWN}};
const method_name m_o[] = {{"OPTIONS", HTTP_OPTIONS}, {nullptr, HTTP_UNKNOWN}};
const method_name m_r[] = {{"REPORT", HTTP_REPORT}, {nullptr, HTTP_UNKNOWN}};
const method_name m_t[] = {{"TRACE", HTTP_TRACE}, {nullptr, HTTP_UNKNOWN}};
const method_name m_v[] = {{"VERSION-CONTROL", HTTP_VERSION_CONTROL}, {nullptr, HTTP_UNKNOWN}};
const method_name m_p[] = {{"POST", HTTP_POST},           {"PUT", HTTP_PUT},
                           {"POLL", HTTP_POLL},           {"PROPFIND", HTTP_PROPFIND},
                           {"PROPPATCH", HTTP_PROPPATCH}, {"PATCH", HTTP_PATCH},
                           {nullptr, HTTP_UNKNOWN}};
const method_name m_s[] = {
    {"SEARCH", HTTP_SEARCH}, {"SUBSCRIBE", HTTP_SUBSCRIBE}, {nullptr, HTTP_UNKNOWN}};
const method_name m_u[] = {{"UNLOCK", HTTP_UNLOCK},           {"UNLINK", HTTP_UNLINK},
                           {"UPDATE", HTTP_UPDATE},           {"UNCHECKOUT", HTTP_UNCHECKOUT},
                           {"UNSUBSCRIBE", HTTP_UNSUBSCRIBE}, {nullptr, HTTP_UNKNOWN}};

const method_name *methods_for(char c) {
    switch (c) {
    case 'B':
        return m_b;
    case 'C':
        return m_c;
    case 'D':
        return m_d;
    case 'G':
        return m_g;
    case 'H':
        return m_h;
    case 'L':
        return m_l;
    case 'M':
        return m_m;
    case 'N':
        return m_n;
    case 'O':
        return m_o;
    case 'R':
        return m_r;
    case 'T':
        return m_t;
    case 'V':
        return m_v;
    case 'P':
        return m_p;
    case 'S':
        return m_s;
    case 'U':
        return m_u;
    default:
        return nullptr;
    }
}

// Case-insensitive search of a lower-case ASCII needle in a NUL-terminated text.
const char *find_nocase(const char *text, const char *needle) {
    return nx_search_nul_free(text, strlen(text), needle, strlen(needle));
}

void visit(http_msg *msg, uint32_t kind, uint32_t source, const char *name, size_t name_len,
           const char *value, size_t value_len, const char *plus = nullptr, size_t plus_len = 0,
           bool plus_blanked = false) {
    http_item it{kind, source, name, name_len, value, value_len, plus, plus_len, plus_blanked};
    http_visit(msg, &it);
}

// URL-decodes s (len bytes) in place; returns the new length.
size_t unescape(char *s, size_t len) {
    nx_str v;
    v.len = len;
    v.data = reinterpret_cast<decltype(v.data)>(s);
    naxsi_unescape(&v);
    return v.len;
}

// A copy of s (no NUL in it) with '+' read as a blank and then URL-decoded, in the scratch
// space; null when s holds no '+'.
char *plus_decoded(http_msg *msg, const char *s, size_t len, size_t *out_len) {
    if (!memchr(s, '+', len)) return nullptr;
    char *c = scratch(msg, len + 1);
    if (!c) return nullptr;
    for (size_t i = 0; i < len; i++)
        c[i] = s[i] == '+' ? ' ' : s[i];
    *out_len = nx_form_decode(c, len, nullptr);
    c[*out_len] = 0;
    return c;
}

// Whether anything looks at the arguments: rules on their names or values, the observer,
// or the learned checks of this URL (node). When nothing does, arguments are still split
// and counted against the limit, but not decoded.
bool args_looked_at(const url_node *node) {
    if (node || http_observer) return true;
    for (int zone : {ZONE_ARG_VALUE, ZONE_ARG_NAME}) {
        const nx_array *list = nx_zone_rules(zone);
        if (list && list->nelts) return true;
    }
    return false;
}

// Start of the path in a request target (the text up to the version). Servers serve the
// absolute form (scheme://authority/path?query) by its path: it is looked at like the
// origin form, so its path and arguments do not go unchecked.
char *target_path(char *t) {
    if (*t < 'a' || *t > 'z') return t;
    char *p = t;
    while ((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '+' || *p == '-' ||
           *p == '.')
        p++;
    if (strncmp(p, "://", 3) != 0) return t;
    p += 3;
    while (*p && *p != '/' && *p != '?')
        p++;
    // An empty path is "/": the byte before it (end of the authority, or
    // the last "/" of "://") becomes the path's slash.
    if (*p != '/') *--p = '/';
    return p;
}

void decode_header_line(char *line, http_msg *msg) {
    char *colon = strchr(line, ':');
    if (!colon || colon == line) {
        msg->proto_err = 1;
        return;
    }
    size_t name_len = size_t(colon - line);
    *colon = 0;
    char *v = colon + 1;
    while (blank(*v))
        v++;
    size_t vlen = strlen(v);
    while (vlen && blank(v[vlen - 1]))
        v[--vlen] = 0;
    visit(msg, HTTP_ITEM_HEADER, HTTP_SRC_NONE, line, name_len, v, vlen);
    if (msg->rule_id > HTTP_ID_STOP) return;
    if (name_len == 6 && memcmp(line, "cookie", 6) == 0)
        decode_cookie(v, msg);
    else if (name_len == 12 && memcmp(line, "content-type", 12) == 0)
        decode_content_type(v, msg);
    else if (name_len == 14 && memcmp(line, "content-length", 14) == 0)
        decode_content_len(v, msg);
}

void decode_request_line(char *line, http_msg *msg) {
    char *p = line;
    while (*p && !blank(*p))
        p++;
    if (!*p) {
        msg->proto_err = 1;
        return;
    }
    while (blank(*p))
        p++;
    decode_uri(p, msg);
}

void split_args_from(char *text, http_msg *msg, url_node *node, uint32_t source) {
    if (!text) return;
    char *p = text;
    int count = 0;
    // The first learned finding ends the learned checks, not the rule checks of
    // the arguments behind it; it is reported unless a rule finds an attack.
    const char *learned = nullptr, *learned_at = nullptr;
    const bool looked_at = args_looked_at(node);
    while (*p) {
        if (*p == '&') {
            p++;
            continue;
        }
        char *amp = strchr(p, '&');
        char *end = amp ? amp : p + strlen(p);
        char *eq = static_cast<char *>(memchr(p, '=', size_t(end - p)));
        char *name = p, *name_end = p, *val = p, *val_end = end;
        if (eq) {
            name_end = eq;
            val = eq + 1;
        }
        char *next = amp ? amp + 1 : end;
        if (over_args_limit(msg)) break;
        *val_end = 0;
        if (eq) *name_end = 0;
        if (!looked_at) {
            if (msg->rule_id > HTTP_ID_STOP) break;
            p = next;
            continue;
        }
        // Form decoding reads '+' as a blank: the names and values are also judged so. One
        // pass decodes the value and writes that reading beside it.
        const size_t raw_len = size_t(val_end - val);
        char *plus = memchr(val, '+', raw_len) ? scratch(msg, raw_len + 1) : nullptr;
        bool blanked = false;
        size_t vn = nx_form_decode(val, raw_len, plus, &blanked);
        val[vn] = 0;
        if (plus) plus[vn] = 0;
        const size_t plus_len = vn;
        size_t nn = nx_form_decode(name, size_t(name_end - name), nullptr);
        if (eq) name[nn] = 0;
        // Learned from decoded names and values: checked the same way.
        if (node && !learned && nn && vn) {
            learned = gan_arg_finding(node, name, nn, val, vn, ++count);
            learned_at = val;
        }
        visit(msg, HTTP_ITEM_ARG, source, nn ? name : nullptr, nn, val, vn, plus,
              plus ? plus_len : 0, plus && blanked);
        keep_match(msg, val);
        if (nn && memchr(name, '+', nn)) {
            size_t pn = 0;
            char *pname = plus_decoded(msg, name, nn, &pn);
            if (pname) {
                visit(msg, HTTP_ITEM_ARG, source, pname, pn, nullptr, 0);
                keep_match(msg, name);
            }
        }
        if (msg->rule_id > HTTP_ID_STOP) break;
        p = next;
    }
    if (learned && msg->rule_id < HTTP_ID_ATTACK_MIN) {
        msg->rule_id = GAN_RULE_ID;
        msg->log_msg = learned;
        msg->match_str = learned_at;
    }
}

// ---- bodies ---------------------------------------------------------------------------

struct body_ctx {
    http_msg *msg;
    uint32_t source;
};

void json_item(void *ctx, const char *name, size_t name_len, char *value, size_t value_len,
               bool is_key) {
    http_msg *msg = static_cast<body_ctx *>(ctx)->msg;
    if (msg->rule_id > HTTP_ID_STOP) return;
    nul_to_zero(value, value_len);
    if (is_key) {
        if (over_args_limit(msg)) return;
        visit(msg, HTTP_ITEM_ARG, HTTP_SRC_JSON, value, value_len, nullptr, 0);
    } else {
        visit(msg, HTTP_ITEM_ARG, HTTP_SRC_JSON, name_len ? name : nullptr, name_len, value,
              value_len);
    }
    keep_match(msg, value);
}

void multipart_item(void *ctx, const mp_part *part) {
    http_msg *msg = static_cast<body_ctx *>(ctx)->msg;
    if (msg->rule_id > HTTP_ID_STOP) return;
    if ((part->name || part->file) && over_args_limit(msg)) return;
    if (part->name) nul_to_zero(part->name, part->name_len);
    if (part->file) {
        nul_to_zero(part->file, part->file_len);
        // A file's content is the application's to handle; its name is checked.
        visit(msg, HTTP_ITEM_FILE, HTTP_SRC_MULTIPART, part->name, part->name_len, part->file,
              part->file_len);
        return;
    }
    nul_to_zero(part->content, part->content_len);
    visit(msg, HTTP_ITEM_ARG, HTTP_SRC_MULTIPART, part->name, part->name_len, part->content,
          part->content_len);
}

// What could not be read is checked as one value, so that it is never passed unchecked.
void check_raw(http_msg *msg, char *s, size_t len) {
    msg->proto_err = 1;
    if (len == 0) return;
    s[len] = 0;
    nul_to_zero(s, len);
    visit(msg, HTTP_ITEM_ARG, HTTP_SRC_RAW, nullptr, 0, s, len);
}

bool json_body(http_msg *msg, char *body, size_t len) {
    if (json_validate(body, len) != 0) return false;
    char *names = scratch(msg, 4096);
    body_ctx ctx{msg, HTTP_SRC_JSON};
    json_walk(body, len, names, names ? 4096 : 0, json_item, &ctx);
    return true;
}

bool looks_like_json(const char *s, size_t len) {
    size_t i = 0;
    while (i < len && (blank(s[i]) || s[i] == '\r' || s[i] == '\n'))
        i++;
    return i < len && (s[i] == '{' || s[i] == '[');
}

} // namespace

uint32_t http_req_method(const char *buf) {
    if (!buf) return HTTP_UNKNOWN;
    size_t len = 0;
    while (buf[len] && buf[len] != ' ' && buf[len] != '\t')
        len++;
    const method_name *list = methods_for(buf[0]);
    if (!list || len == 0) return HTTP_UNKNOWN;
    for (; list->name; list++) {
        // The word may be the whole name or a beginning of it.
        if (len <= strlen(list->name) && memcmp(buf, list->name, len) == 0) return list->code;
    }
    return HTTP_UNKNOWN;
}

const char *http_head_end(const char *buf, size_t len) {
    if (!buf) return nullptr;
    const char *lf = static_cast<const char *>(memchr(buf, '\n', len));
    if (!lf) return nullptr;
    size_t resume;
    return blank_line_from(buf, len, size_t(lf - buf) + 1, &resume);
}

int check_null_header(http_msg *msg) {
    if (msg->head_len == 0) return 0;
    // The head's last byte (the line feed that ends it) is left alone.
    const size_t count = nx_head_prepare(msg->buf, msg->head_len - 1, false);
    if (count) msg->proto_err = 1;
    return int(count);
}

void decode_header(http_msg *msg) {
    // NULs replaced and letters lowered, as check_null_header does, and lines cut at every
    // CR and LF, in one pass.
    const size_t n = msg->head_len ? msg->head_len - 1 : 0;
    if (nx_head_prepare(msg->buf, n, true) > 0) {
        printf("error null headers\n");
        msg->proto_err = 1;
    }
    char *p = msg->buf;
    char *end = msg->buf + n;
    bool first = true;
    while (p < end) {
        if (*p == 0) {
            p++;
            continue;
        }
        char *line = p;
        p += strlen(p);
        if (first) {
            first = false;
            decode_request_line(line, msg);
        } else {
            decode_header_line(line, msg);
        }
        if (msg->rule_id > HTTP_ID_STOP) return;
    }
}

uint64_t ngx_atoof(const char *text, size_t len) {
    if (!text || len == 0) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < len; i++) {
        char c = text[i];
        if (c < '0' || c > '9') return 0;
        if (v > 4294836225ull) return 0;
        v = v * 10 + uint64_t(c - '0');
    }
    return v;
}

void decode_content_len(char *value, http_msg *msg) {
    msg->content_length = ngx_atoof(value, strlen(value));
}

void decode_content_type(char *value, http_msg *msg) {
    // JSON: application/json and every "+json" type; CSP reports are JSON too.
    const char *semi = strchr(value, ';');
    size_t type_len = semi ? size_t(semi - value) : strlen(value);
    while (type_len && blank(value[type_len - 1]))
        type_len--;
    if (find_nocase(value, "application/json") || find_nocase(value, "application/csp-report") ||
        (type_len >= 5 && strncasecmp(value + type_len - 5, "+json", 5) == 0)) {
        msg->body_kind = HTTP_BODY_JSON;
        return;
    }
    if (find_nocase(value, "multipart/form-data")) {
        const char *b = find_nocase(value, "boundary=");
        if (!b) {
            msg->proto_err = 1;
            return;
        }
        char *start = value + (b - value) + 9;
        size_t len;
        const char *close = *start == '"' ? strchr(start + 1, '"') : nullptr;
        if (close) {
            // A quoted boundary (as some clients send it) is the text inside
            // the quotes, which is what the parts are delimited by.
            start++;
            len = size_t(close - start);
        } else if (*start == '"') {
            len = strlen(start);
        } else {
            // Parameters after an unquoted boundary are not part of it.
            len = strcspn(start, "; \t");
        }
        if (len < 1 || len > 70) {
            msg->proto_err = 1;
            return;
        }
        msg->boundary = start;
        msg->boundary_len = int32_t(len);
        msg->body_kind = HTTP_BODY_MULTIPART;
        return;
    }
    msg->body_kind = HTTP_BODY_FORM;
}

void decode_uri(char *text, http_msg *msg) {
    size_t n = strlen(text);
    while (n && blank(text[n - 1]))
        text[--n] = 0;
    char *last_blank = nullptr;
    for (char *q = text; *q; q++)
        if (blank(*q)) last_blank = q;
    if (last_blank && strncmp(last_blank + 1, "http/", 5) == 0) {
        // Any run of blanks or tabs before the version.
        while (last_blank > text && blank(last_blank[-1]))
            last_blank--;
        *last_blank = 0;
    } else {
        // No version (an HTTP/0.9 request): the target runs to the end of
        // the line, and servers serve it so.
        msg->proto_err = 1;
    }
    char *path = target_path(text);
    if (!*path) {
        msg->proto_err = 1;
        return;
    }
    // A target without its leading "/" is served by some servers all the same: checked.
    if (path[0] != '/' && strcmp(path, "*") != 0) msg->proto_err = 1;
    char *query = strchr(path, '?');
    if (query) *query++ = 0;

    size_t path_len = strlen(path);
    find_www_file(path, msg);
    visit(msg, HTTP_ITEM_PATH, HTTP_SRC_NONE, nullptr, 0, path, path_len);
    // The path as the application sees it, percent-decoded.
    if (memchr(path, '%', path_len)) {
        char *d = scratch(msg, path_len + 1);
        if (d) {
            memcpy(d, path, path_len + 1);
            size_t dn = unescape(d, path_len);
            d[dn] = 0;
            uint32_t white = msg->white_hit;
            if (!white) find_www_file(d, msg); // a listed path stays listed when escaped
            msg->white_hit = white;
            visit(msg, HTTP_ITEM_URL, HTTP_SRC_NONE, nullptr, 0, d, dn);
            keep_match(msg, path);
        }
    }

    url_node *node = nullptr;
    if (query && msg->method == HTTP_GET && msg->rule_id < HTTP_ID_NOT_LEARNED)
        node = learn_capture_get(path, query, strlen(query));

    char *slash = strrchr(path, '/');
    if (slash) {
        *slash = 0;
        msg->uri_dir = path;
        msg->uri_file = slash + 1;
    }
    if (query) split_args_from(query, msg, node, HTTP_SRC_QUERY);
}

void decode_cookie(char *value, http_msg *msg) {
    nx_str v;
    v.len = strlen(value);
    v.data = reinterpret_cast<decltype(v.data)>(value);
    chk_all_rules(&v, ZONE_COOKIE, msg);
    if (msg->rule_id > HTTP_ID_STOP) return;
    // Each cookie as the application reads it: name=value pairs split at ';', the value
    // percent-decoded and without its quotes.
    char *p = value;
    while (*p) {
        char *semi = strchr(p, ';');
        char *end = semi ? semi : p + strlen(p);
        char *next = semi ? semi + 1 : end;
        *end = 0;
        while (blank(*p))
            p++;
        char *eq = strchr(p, '=');
        char *name = p, *val = eq ? eq + 1 : p;
        size_t name_len = eq ? size_t(eq - p) : 0;
        if (eq) *eq = 0;
        while (name_len && blank(name[name_len - 1]))
            name[--name_len] = 0;
        while (blank(*val))
            val++;
        size_t vn = strlen(val);
        while (vn && blank(val[vn - 1]))
            val[--vn] = 0;
        if (vn >= 2 && val[0] == '"' && val[vn - 1] == '"') {
            val[--vn] = 0;
            val++;
            vn--;
        }
        vn = unescape(val, vn);
        val[vn] = 0;
        visit(msg, HTTP_ITEM_COOKIE, HTTP_SRC_NONE, name_len ? name : nullptr, name_len, val, vn);
        if (msg->rule_id > HTTP_ID_STOP) return;
        p = next;
    }
}

void decode_user_agent(char *value, http_msg *msg) {
    visit(msg, HTTP_ITEM_HEADER, HTTP_SRC_NONE, "user-agent", 10, value, strlen(value));
}

void split_args(char *text, http_msg *msg, url_node *node) {
    split_args_from(text, msg, node, HTTP_SRC_FORM);
}

int nx_content_disposition_parse(const char *text, const char *end, const char **name_start,
                                 const char **name_end, const char **file_start,
                                 const char **file_end) {
    const char *ns = nullptr, *ne = nullptr, *fs = nullptr, *fe = nullptr;
    const char *p = text;
    auto blanks = [&]() {
        while (p < end && (*p == ' ' || *p == '\t'))
            p++;
    };
    // Closing quote: the first '"' not preceded by a backslash, before end.
    auto closing = [&](const char *v) -> const char * {
        for (const char *q = v; q < end; q++)
            if (*q == '"' && (q == v || q[-1] != '\\')) return q;
        return nullptr;
    };
    while (p < end) {
        blanks();
        if (p < end && *p == ';') p++;
        blanks();
        if (p >= end || *p == 0) break;
        if (end - p >= 6 && memcmp(p, "name=\"", 6) == 0) {
            if (ns) return -1;
            const char *q = closing(p + 6);
            if (!q) return -1;
            ns = p + 6;
            ne = q;
            p = q + 1;
        } else if (end - p >= 10 && memcmp(p, "filename=\"", 10) == 0) {
            if (fs) return -1;
            const char *q = closing(p + 10);
            if (!q) return -1;
            fs = p + 10;
            fe = q;
            p = q + 1;
        } else {
            if (p + 1 == end) break;
            return -1;
        }
    }
    if (name_start) *name_start = ns;
    if (name_end) *name_end = ne;
    if (file_start) *file_start = fs;
    if (file_end) *file_end = fe;
    return 0;
}

void multipart_parse(char *body, http_msg *msg) {
    size_t n = size_t(msg->body_len);
    if (!body || !msg->boundary || msg->boundary_len <= 0) {
        check_raw(msg, body, n);
        return;
    }
    // Delimiters are compared as the client wrote the boundary (the head copy is lowered).
    const char *bd = msg->boundary;
    if (msg->raw && msg->boundary >= msg->buf && msg->boundary < msg->buf + msg->head_len)
        bd = msg->raw + msg->cur + (msg->boundary - msg->buf);
    body_ctx ctx{msg, HTTP_SRC_MULTIPART};
    size_t rest = 0;
    if (mp_walk(body, n, bd, size_t(msg->boundary_len), multipart_item, &ctx, &rest) != 0 &&
        msg->rule_id <= HTTP_ID_STOP)
        check_raw(msg, body + rest, n - rest);
}

void process_body(http_msg *msg) {
    if (msg->body_done) return;
    url_node *node = nullptr;
    if (msg->method == HTTP_POST && msg->rule_id < HTTP_ID_NOT_LEARNED)
        node =
            learn_capture_post(msg->uri_dir, msg->uri_file, msg->body, size_t(msg->body_len), msg);
    size_t n = size_t(msg->body_len);
    msg->body[n] = 0;
    if (msg->body_kind == HTTP_BODY_MULTIPART) {
        multipart_parse(msg->body, msg);
        return;
    }
    if (msg->body_kind == HTTP_BODY_JSON) {
        // A document that cannot be read is checked as it is, and is a protocol error.
        if (!json_body(msg, msg->body, n)) check_raw(msg, msg->body, n);
        return;
    }
    // A JSON document sent under another type is read as JSON (applications that parse
    // bodies by their look do so); anything else is a form.
    if (looks_like_json(msg->body, n) && json_body(msg, msg->body, n)) return;
    // The split stops at a NUL; a raw NUL in a form body must not hide the
    // arguments behind it (the backend's parser reads past it).
    nul_to_zero(msg->body, n);
    split_args_from(msg->body, msg, node, HTTP_SRC_FORM);
}

namespace {

void inspect_request(http_msg *msg) {
    init_http_msg(msg);
    init_http_status(msg);
    msg->new_head = 1;
    msg->buf_len = uint32_t(msg->head_len + msg->body_len);
    msg->buf[msg->buf_len] = 0;
    msg->method = http_req_method(msg->buf);
    // The rule engine reads the head and the body as sent, before the decoders change them.
    secrule_on_head(msg);
    if (msg->body_len > 0) secrule_on_body(msg);
    if (msg->head_len) msg->buf[msg->head_len - 1] = 0;
    decode_header(msg);
    if (msg->body_len > 0 && msg->rule_id <= HTTP_ID_STOP) process_body(msg);
    secrule_on_end(msg);
    if (http_observer) http_observer(msg, nullptr);
}

} // namespace
