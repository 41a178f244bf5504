// Request assembly, head parsing and argument/body extraction.
//
// The connection hands every decrypted chunk to process_http. The chunk is
// walked from its first to its last byte: each byte belongs to exactly one
// request (head, body, or the CR/LF between requests), so several pipelined
// requests in one chunk are all seen, and a request that cannot be held
// (too-long head, large body) is still followed by its framing, so the next
// request is found exactly where it begins.
#include "waf/httpx.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "learn/learn.h"
#include "waf/rules.h"
#include "waf/secrule.h"
#include "waf/ssl_utils.h"
#include "waf/wwwfiles.h"

namespace {

// ---- rule engine glue -------------------------------------------------------

int check_value(char *s, size_t len, int zone, http_msg *msg)
{
    nx_str v;
    v.len = len;
    v.data = reinterpret_cast<decltype(v.data)>(s);
    return chk_all_rules(&v, zone, msg);
}

// URL-decodes s (len bytes) in place; returns the new length.
size_t unescape(char *s, size_t len)
{
    nx_str v;
    v.len = len;
    v.data = reinterpret_cast<decltype(v.data)>(s);
    naxsi_unescape(&v);
    return v.len;
}

// Values are checked up to their first NUL; a raw NUL must not hide what
// follows it from the rules (the backend's parser reads past it).
void nul_to_zero(char *s, size_t len)
{
    for (size_t i = 0; i < len; i++)
        if (s[i] == 0) s[i] = '0';
}

bool action_is_drop() { return gvar.action == NX_ACTION_DROP; }
bool err_is_attack() { return gvar.err_is_attack != 0; }

char args_limit_msg[512] = "Too many arguments";

// One more argument of the request (query, form field or multipart part). Beyond
// "SecRequestArgsLimit" the request is refused and the rest of it is not inspected, so a
// request's cost stays bounded by limit x rules. true: stop reading arguments.
bool over_args_limit(http_msg *msg)
{
    if (gvar.request_args_limit <= 0) return false;
    if (++msg->args_seen <= uint64_t(gvar.request_args_limit)) return false;
    if (msg->rule_id < HTTP_ID_ATTACK_MIN) {
        msg->rule_id = HTTP_ID_ARGS_LIMIT;
        msg->log_msg = args_limit_msg;
        msg->match_str = nullptr;
    }
    return true;
}

// ---- learning hooks ---------------------------------------------------------

url_node *learn_capture_get(const char *path, const char *query, size_t len)
{
    return save_train_http_data(path, query, len, LEARN_GET);
}

url_node *learn_capture_post(const char *dir, const char *file, const char *body, size_t len,
                             http_msg *msg)
{
    // A multipart body is no list of name=value pairs: learning does not see it.
    if (msg->body_kind == HTTP_BODY_MULTIPART) return nullptr;
    return save_train_http_post_data(dir, file, body, len, msg);
}

// ---- fixed texts --------------------------------------------------------------

char proto_err_msg[512] = "HTTP PROTOCOL ERROR ,Perhaps  Attack.";

bool is_attack(const http_msg *msg)
{
    return !msg->white_hit && (msg->rule_id >= HTTP_ID_ATTACK_MIN || msg->black_hit);
}

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

size_t buf_cap(const http_msg *msg)
{
    return (msg->buf_size ? msg->buf_size : HTTP_BUF_MIN_SIZE) - 1;
}

// Keep buf_len and the trailing NUL in step with head + held body.
void set_held(http_msg *msg)
{
    msg->buf_len = uint32_t(msg->head_len + msg->body_len);
    msg->buf[msg->buf_len] = 0;
}

bool inspected_method(const http_msg *msg)
{
    return msg->method == HTTP_GET || msg->method == HTTP_POST;
}

// ---- framing scan of a head ---------------------------------------------------
// Follows a head byte by byte: finds its end (same rule as http_head_end) and
// reads Content-Length and Transfer-Encoding as the backend will, whether or
// not the head is held in the buffer.

void frame_line_clear(http_msg *msg)
{
    msg->fr_line_len = 0;
    msg->fr_fill = 0;
    msg->fr_mode = 0;
    msg->fr_bad = 0;
    msg->fr_digits = 0;
    msg->fr_match = 0;
    msg->fr_acc = 0;
}

void frame_reset(http_msg *msg)
{
    frame_line_clear(msg);
    msg->fr_lf_seen = 0;
    msg->fr_length = 0;
    msg->chunked = 0;
}

void frame_line_end(http_msg *msg)
{
    if (msg->fr_mode == 1 || msg->fr_mode == 4) {
        // Later lines win, as in decode_content_len.
        msg->fr_length = (msg->fr_bad || msg->fr_digits == 0) ? 0 : msg->fr_acc;
    } else if (msg->fr_mode == 2 && msg->fr_match == 7) {
        msg->chunked = 1;
    }
    frame_line_clear(msg);
}

// Returns true when c is the line feed that ends the head. A header counts
// for framing only in its exact form: the name at the start of the line,
// the colon right after it, blanks only around the value. A continuation
// line (starting with a blank) is no header of its own.
bool frame_byte(http_msg *msg, char c)
{
    static const char chunked_word[] = "chunked";
    if (c == '\n') {
        if (!msg->fr_lf_seen) {
            msg->fr_lf_seen = 1;
        } else if (msg->fr_line_len == 0 || (msg->fr_line_len == 1 && msg->fr_lead_cr)) {
            return true;
        }
        frame_line_end(msg);
        return false;
    }
    if (msg->fr_line_len < 0xffffffffu) msg->fr_line_len++;
    if (msg->fr_line_len == 1) msg->fr_lead_cr = c == '\r';
    if (!msg->fr_lf_seen) return false;
    const bool blank = c == ' ' || c == '\t' || c == '\r';
    switch (msg->fr_mode) {
    case 0:
        if (msg->fr_line_len == 1 && blank) {
            msg->fr_mode = 3;
            break;
        }
        msg->fr_line[msg->fr_fill++] = lower(c);
        if (msg->fr_fill == 15 && memcmp(msg->fr_line, "content-length:", 15) == 0)
            msg->fr_mode = 1;
        else if (msg->fr_fill == 18 && memcmp(msg->fr_line, "transfer-encoding:", 18) == 0)
            msg->fr_mode = 2;
        else if (msg->fr_fill >= 18)
            msg->fr_mode = 3;
        break;
    case 1:  // length value: blanks, digits, blanks
    case 4:  // blanks after the digits
        if (blank) {
            if (msg->fr_digits) msg->fr_mode = 4;
        } else if (msg->fr_mode == 4 || c < '0' || c > '9' || msg->fr_acc > 4294836225ull) {
            msg->fr_bad = 1;
        } else {
            msg->fr_acc = msg->fr_acc * 10 + uint64_t(c - '0');
            msg->fr_digits++;
        }
        break;
    case 2:
        if (!blank && msg->fr_match < 7) {
            c = lower(c);
            if (c == chunked_word[msg->fr_match])
                msg->fr_match++;
            else
                msg->fr_match = (c == 'c') ? 1 : 0;
        }
        break;
    default:
        break;
    }
    return false;
}

// ---- chunked transfer-coding ----------------------------------------------
// Decodes the chunked body from in[0..len) and appends the data to the held
// body while it fits (limit = highest buf_len allowed). Returns the bytes of
// input consumed; sets *done at the end of the body, *bad on broken framing
// (the offending byte is not consumed, so the stream resynchronises there).
size_t chunked_feed(http_msg *msg, const char *in, size_t len, size_t limit, bool *done, bool *bad)
{
    size_t i = 0;
    *done = false;
    *bad = false;
    while (i < len) {
        char c = in[i];
        switch (msg->ck_state) {
        case HTTP_CK_SIZE: {
            int d = -1;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            if (d >= 0) {
                // Leading zeros are no digits of the size: servers take any
                // number of them, so they must not break the framing here.
                if (msg->ck_left >= (uint64_t(1) << 56)) {
                    *bad = true;
                    return i;
                }
                msg->ck_left = msg->ck_left * 16 + uint64_t(d);
                msg->ck_digits++;
                i++;
                break;
            }
            if (msg->ck_digits == 0 || (c != ';' && c != ' ' && c != '\t' && c != '\r' && c != '\n')) {
                *bad = true;
                return i;
            }
            msg->ck_state = HTTP_CK_EXT;
            break;  // the extension state takes this byte
        }
        case HTTP_CK_EXT:
            i++;
            if (c == '\n') {
                msg->ck_digits = 0;
                if (msg->ck_left == 0) {
                    msg->ck_state = HTTP_CK_TRAILER;
                    msg->fr_line_len = 0;
                } else {
                    msg->ck_state = HTTP_CK_DATA;
                }
            }
            break;
        case HTTP_CK_DATA: {
            size_t k = len - i;
            if (k > msg->ck_left) k = size_t(msg->ck_left);
            if (!msg->body_done) {
                if (msg->head_len + msg->body_len + k > limit) {
                    set_held(msg);
                    process_body(msg);
                    msg->body_done = 1;
                } else {
                    memmove(msg->body + msg->body_len, in + i, k);
                    msg->body_len += k;
                }
            }
            i += k;
            msg->ck_left -= k;
            if (msg->ck_left == 0) msg->ck_state = HTTP_CK_DATA_END;
            break;
        }
        case HTTP_CK_DATA_END:
            if (c == '\r') {
                i++;
            } else if (c == '\n') {
                i++;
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
            i++;
            if (c == '\n') {
                if (msg->fr_line_len == 0) {
                    *done = true;
                    return i;
                }
                msg->fr_line_len = 0;
            } else if (c != '\r') {
                msg->fr_line_len++;
            }
            break;
        }
    }
    return i;
}

// ---- body framing after a completed head ------------------------------------

void finish_request(http_msg *msg, bool inspect)
{
    msg->state = HTTP_ST_DONE;
    if (inspect && !msg->body_done && msg->body_len > 0) {
        set_held(msg);
        process_body(msg);
    }
    secrule_on_end(msg);
}

void start_chunked(http_msg *msg)
{
    msg->ck_state = HTTP_CK_SIZE;
    msg->ck_left = 0;
    msg->ck_digits = 0;
}

// Feeds body bytes of the current request from in[0..len). Returns the bytes
// consumed; the rest (if any) belongs to the next request.
size_t feed_body(http_msg *msg, const char *in, size_t len, size_t limit, bool inspect)
{
    if (msg->chunked) {
        bool done, bad;
        size_t used = chunked_feed(msg, in, len, limit, &done, &bad);
        if (!msg->body_done) set_held(msg);
        if (bad) {
            msg->proto_err = 1;
            finish_request(msg, inspect);
        } else if (done) {
            finish_request(msg, inspect);
        }
        return used;
    }
    size_t k = len;
    if (k > msg->body_left) k = size_t(msg->body_left);
    if (!msg->body_done && k > 0) {
        if (msg->head_len + msg->body_len + k > limit) {
            // Inspect what is held; the rest of the body passes uninspected.
            set_held(msg);
            if (inspect) process_body(msg);
            msg->body_done = 1;
        } else {
            memcpy(msg->body + msg->body_len, in, k);
            msg->body_len += k;
            set_held(msg);
        }
    }
    msg->body_left -= k;
    if (msg->body_left == 0) finish_request(msg, inspect);
    return k;
}

// The head is complete in buf; the body bytes held after it are still raw.
// Returns how many raw bytes after the head belong to this request.
size_t frame_held_body(http_msg *msg, bool inspect)
{
    size_t raw = msg->buf_len - msg->head_len;
    msg->body_len = 0;
    if (msg->chunked) {
        start_chunked(msg);
        msg->state = HTTP_ST_BODY;
        // In place: decoded output never runs ahead of the input.
        return feed_body(msg, msg->body, raw, buf_cap(msg), inspect);
    }
    msg->body_left = msg->content_length;
    if (msg->body_left == 0) {
        set_held(msg);
        msg->state = HTTP_ST_DONE;
        secrule_on_end(msg);
        return 0;
    }
    size_t k = raw < msg->body_left ? raw : size_t(msg->body_left);
    msg->body_len = k;
    msg->body_left -= k;
    set_held(msg);
    if (msg->body_left == 0) {
        finish_request(msg, inspect);
    } else {
        msg->state = HTTP_ST_BODY;
    }
    return k;
}

// A head that cannot be held (or must not be touched): follow it byte by
// byte to its end, then follow its body without holding it.
size_t feed_head_skip(http_msg *msg, const char *in, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        if (!frame_byte(msg, in[i])) continue;
        msg->body_done = 1;
        msg->body_len = 0;
        if (msg->chunked) {
            start_chunked(msg);
            msg->state = HTTP_ST_BODY;
        } else if (msg->fr_length > 0) {
            msg->body_left = msg->fr_length;
            msg->state = HTTP_ST_BODY;
        } else {
            msg->state = HTTP_ST_DONE;
        }
        return i + 1;
    }
    return len;
}

void enter_head_skip(http_msg *msg)
{
    frame_reset(msg);
    for (uint32_t i = 0; i < msg->buf_len; i++) frame_byte(msg, msg->buf[i]);
    msg->state = HTTP_ST_HEAD_SKIP;
}

// Appends head bytes and tries to complete the head. Returns bytes consumed.
size_t feed_head(http_msg *msg, const char *in, size_t len, size_t limit)
{
    size_t held = msg->buf_len;
    if (held >= limit) {
        enter_head_skip(msg);
        return 0;
    }
    size_t k = len < limit - held ? len : limit - held;
    memcpy(msg->buf + held, in, k);
    msg->buf_len = uint32_t(held + k);
    msg->buf[msg->buf_len] = 0;
    process_header(msg);
    if (msg->state == HTTP_ST_HEAD) {
        if (msg->buf_len >= limit) enter_head_skip(msg);
        return k;
    }
    // Bodies of requests that are not inspected are followed, not held.
    if (!inspected_method(msg)) msg->body_done = 1;
    size_t body_used = frame_held_body(msg, inspected_method(msg));
    return msg->head_len + body_used - held;
}

void start_request(http_msg *msg)
{
    msg->buf_len = 0;
    msg->buf[0] = 0;
    msg->head_scan = 0;
    msg->head_len = 0;
    msg->body = msg->buf;
    msg->body_len = 0;
    msg->body_left = 0;
    msg->body_done = 0;
    msg->chunked = 0;
    msg->state = HTTP_ST_HEAD;
}

// The blank line that ends a head is empty or a lone CR. A line of one other
// byte is no end: servers read it as a header line (or reject it), so taking
// it as the end would hide the headers and the body behind it.
bool is_blank_line(const char *line, size_t len)
{
    return len == 0 || (len == 1 && line[0] == '\r');
}

// Lines from pos (just after a line feed): the line feed that ends a blank
// line ends the head. Otherwise null, *resume = unfinished line.
const char *blank_line_from(const char *b, size_t len, size_t pos, size_t *resume)
{
    while (pos < len) {
        const char *lf = static_cast<const char *>(memchr(b + pos, '\n', len - pos));
        if (!lf) break;
        if (is_blank_line(b + pos, size_t(lf - (b + pos)))) return lf;
        pos = size_t(lf - b) + 1;
    }
    *resume = pos;
    return nullptr;
}

// A request line ends with its protocol version ("HTTP/1.1"), blanks after
// it aside. Case is ignored and any white space separates the words, so no
// line that a lenient server could take for a versioned one counts as a
// versionless one.
bool line_has_version(const char *line, size_t len)
{
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    while (len && space(line[len - 1])) len--;
    size_t word = len;
    while (word && !space(line[word - 1])) word--;
    return word > 0 && len - word >= 5 && strncasecmp(line + word, "HTTP/", 5) == 0;
}

// Resumable search for the end of the head held in buf (the request line
// itself is never the blank line).
char *find_head_end(http_msg *msg)
{
    size_t pos = msg->head_scan;
    if (pos == 0) {
        char *lf = static_cast<char *>(memchr(msg->buf, '\n', msg->buf_len));
        if (!lf) return nullptr;
        // A GET line without a version is a whole HTTP/0.9 request: servers
        // answer it at its line feed, headers or not.
        if (msg->method == HTTP_GET && !line_has_version(msg->buf, size_t(lf - msg->buf))) return lf;
        pos = size_t(lf - msg->buf) + 1;
    }
    size_t resume = pos;
    const char *end = blank_line_from(msg->buf, msg->buf_len, pos, &resume);
    msg->head_scan = uint32_t(resume);
    return end ? msg->buf + (end - msg->buf) : nullptr;
}

}  // namespace

// ---- public entry points ------------------------------------------------------

void http_msg_attach(http_msg *msg, char *buf, size_t size)
{
    msg->buf = buf;
    msg->buf_size = uint32_t(size);
    msg->buf_len = 0;
    if (buf && size) buf[0] = 0;
}

void init_http_msg(http_msg *msg)
{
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

void init_http_status(http_msg *msg)
{
    msg->content_length = 0;
    msg->body_kind = 0;
    msg->boundary_len = 0;
    msg->boundary = nullptr;
    msg->body_done = 0;
    msg->log_msg = nullptr;
}

int process_http(const char *chunk, size_t n, http_msg *msg)
{
    if (!msg || !msg->buf) return HTTP_PASS;
    if (msg->reset_pending) {
        // The caller has logged the attack of the previous chunk by now.
        init_http_msg(msg);
        msg->reset_pending = 0;
    }
    msg->rx_count += n;
    // An attack carried in from an earlier chunk has had its verdict (and its
    // log entry); only one found in this chunk must outlive the next request.
    bool carried = is_attack(msg);
    size_t off = 0;
    // Bounded: every pass consumes at least one byte or moves a head into
    // the skipping state, which always consumes.
    while (off < n) {
        const char *p = chunk + off;
        size_t left = n - off;
        size_t used = 0;
        switch (msg->state) {
        case HTTP_ST_FRESH:
        case HTTP_ST_DONE:
            // Blank lines between requests are ignored by servers: skip them
            // so the request behind them is seen as a request.
            while (used < left && (p[used] == '\r' || p[used] == '\n')) used++;
            if (used) break;
            if (is_attack(msg) && !msg->logged && !carried) {
                // Keep the findings (and the buffer they point into) for the
                // caller's log entry; follow this request's framing only.
                msg->reset_pending = 1;
                msg->body_left = 0;
                frame_reset(msg);
                msg->state = HTTP_ST_HEAD_SKIP;
                break;
            }
            start_request(msg);
            {
                // A DDOS match of an earlier request in this chunk still counts.
                int32_t ddos = msg->ddos_hit;
                int32_t slice = msg->ddos_burst_time_slice;
                int32_t thr = msg->ddos_counter_threshold;
                uint32_t tmo = msg->ddos_block_timeout;
                init_http_msg(msg);
                carried = false;
                if (ddos) {
                    msg->ddos_hit = ddos;
                    msg->ddos_burst_time_slice = slice;
                    msg->ddos_counter_threshold = thr;
                    msg->ddos_block_timeout = tmo;
                }
            }
            used = feed_head(msg, p, left, buf_cap(msg));
            break;
        case HTTP_ST_HEAD:
            used = feed_head(msg, p, left, HTTP_BUF_MAX < buf_cap(msg) ? HTTP_BUF_MAX : buf_cap(msg));
            break;
        case HTTP_ST_HEAD_SKIP:
            used = feed_head_skip(msg, p, left);
            break;
        case HTTP_ST_BODY:
            used = feed_body(msg, p, left, HTTP_BUF_MAX < buf_cap(msg) ? HTTP_BUF_MAX : buf_cap(msg),
                             inspected_method(msg) && !msg->reset_pending);
            break;
        default:
            msg->state = HTTP_ST_DONE;
            break;
        }
        off += used;
        // In drop mode the connection ends with this chunk: nothing after it matters.
        if (is_attack(msg) && action_is_drop()) break;
    }
    return check_action(msg);
}

void process_header(http_msg *msg)
{
    msg->method = http_req_method(msg->buf);
    char *end = find_head_end(msg);
    if (!end) {
        msg->state = HTTP_ST_HEAD;
        return;
    }
    msg->body = end + 1;
    msg->head_len = uint32_t(msg->body - msg->buf);
    msg->body_len = msg->buf_len - msg->head_len;
    init_http_status(msg);

    // Framing first, from the raw head: it decides where this request ends,
    // whatever the decoders below make of the head.
    frame_reset(msg);
    for (uint32_t i = 0; i < msg->head_len; i++) frame_byte(msg, msg->buf[i]);

    // The rule engine reads the head as sent, before the decoders below change it.
    secrule_on_head(msg);
    if (inspected_method(msg)) {
        *end = 0;
        msg->new_head = 1;
        decode_header(msg);
    }
    msg->content_length = msg->chunked ? 0 : msg->fr_length;
    if (msg->chunked || msg->body_len < msg->content_length) {
        msg->state = HTTP_ST_BODY;
    } else {
        msg->state = HTTP_ST_DONE;
    }
}

void process_body(http_msg *msg)
{
    if (msg->body_done) return;
    secrule_on_body(msg);  // before the decoders below change the body in place
    url_node *node = nullptr;
    if (msg->method == HTTP_POST && msg->rule_id < 100)
        node = learn_capture_post(msg->uri_dir, msg->uri_file, msg->body, size_t(msg->body_len), msg);
    if (msg->body_kind == HTTP_BODY_MULTIPART) {
        multipart_parse(msg->body, msg);
        return;
    }
    // The split stops at a NUL; a raw NUL in a form body must not hide the
    // arguments behind it (the backend's parser reads past it).
    nul_to_zero(msg->body, size_t(msg->body_len));
    split_args(msg->body, msg, node);
}

int check_action(http_msg *msg)
{
    if (msg->white_hit) return HTTP_PASS;
    // A protocol error is recorded, but never hides an attack already found.
    if (err_is_attack() && msg->proto_err && msg->rule_id < HTTP_ID_ATTACK_MIN) {
        msg->log_msg = proto_err_msg;
        msg->rule_id = HTTP_ID_PROTO_ERR;
    }
    if (msg->rule_id >= HTTP_ID_ATTACK_MIN || msg->black_hit)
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

const method_name m_b[] = {{"BCOPY", 18}, {"BMOVE", 19}, {"BDELETE", 21}, {"BPROPFIND", 23},
                           {"BPROPPATCH", 24}, {"BASELINE-CONTROL", 35}, {nullptr, 0}};
const method_name m_c[] = {{"COPY", 13}, {"CONNECT", 7}, {"CHECKIN", 29}, {"CHECKOUT", 30}, {nullptr, 0}};
const method_name m_d[] = {{"DELETE", 5}, {nullptr, 0}};
const method_name m_g[] = {{"GET", 1}, {nullptr, 0}};
const method_name m_h[] = {{"HEAD", 2}, {nullptr, 0}};
const method_name m_l[] = {{"LOCK", 15}, {"LINK", 9}, {"LABEL", 25}, {nullptr, 0}};
const method_name m_m[] = {{"MOVE", 14}, {"MKCOL", 12}, {"MERGE", 26}, {"MKACTIVITY", 32},
                           {"MKWORKSPACE", 33}, {nullptr, 0}};
const method_name m_n[] = {{"NOTIFY", 36}, {nullptr, 0}};
const method_name m_o[] = {{"OPTIONS", 0}, {nullptr, 0}};
const method_name m_r[] = {{"REPORT", 27}, {nullptr, 0}};
const method_name m_t[] = {{"TRACE", 6}, {nullptr, 0}};
const method_name m_v[] = {{"VERSION-CONTROL", 34}, {nullptr, 0}};
const method_name m_p[] = {{"POST", 3}, {"PUT", 4}, {"POLL", 17}, {"PROPFIND", 11},
                           {"PROPPATCH", 22}, {"PATCH", 8}, {nullptr, 0}};
const method_name m_s[] = {{"SEARCH", 20}, {"SUBSCRIBE", 37}, {nullptr, 0}};
const method_name m_u[] = {{"UNLOCK", 16}, {"UNLINK", 10}, {"UPDATE", 28}, {"UNCHECKOUT", 31},
                           {"UNSUBSCRIBE", 38}, {nullptr, 0}};

const method_name *methods_for(char c)
{
    switch (c) {
    case 'B': return m_b;
    case 'C': return m_c;
    case 'D': return m_d;
    case 'G': return m_g;
    case 'H': return m_h;
    case 'L': return m_l;
    case 'M': return m_m;
    case 'N': return m_n;
    case 'O': return m_o;
    case 'R': return m_r;
    case 'T': return m_t;
    case 'V': return m_v;
    case 'P': return m_p;
    case 'S': return m_s;
    case 'U': return m_u;
    default: return nullptr;
    }
}

using decoder_fn = void (*)(char *, http_msg *);
struct header_decoder {
    const char *prefix;
    size_t len;
    decoder_fn fn;
};

const header_decoder httpx_parser[] = {
    {"GET ", 4, decode_uri},
    {"POST ", 5, decode_uri},
    {"Cookie: ", 8, decode_cookie},
    {"User-Agent: ", 12, decode_user_agent},
    {"Content-Length: ", 16, decode_content_len},
    {"Content-Type: ", 14, decode_content_type},
};

// Case-insensitive search of an ASCII needle in a NUL-terminated text.
const char *find_nocase(const char *text, const char *needle)
{
    size_t m = strlen(needle);
    for (const char *p = text; *p; p++)
        if (strncasecmp(p, needle, m) == 0) return p;
    return nullptr;
}

}  // namespace

uint32_t http_req_method(const char *buf)
{
    if (!buf) return HTTP_UNKNOWN;
    size_t len = 0;
    while (buf[len] && buf[len] != ' ') len++;
    const method_name *list = methods_for(buf[0]);
    if (!list || len == 0) return HTTP_UNKNOWN;
    for (; list->name; list++) {
        // The word may be the whole name or a beginning of it.
        if (len <= strlen(list->name) && memcmp(buf, list->name, len) == 0) return list->code;
    }
    return HTTP_UNKNOWN;
}

const char *http_head_end(const char *buf, size_t len)
{
    if (!buf) return nullptr;
    const char *lf = static_cast<const char *>(memchr(buf, '\n', len));
    if (!lf) return nullptr;
    size_t resume;
    return blank_line_from(buf, len, size_t(lf - buf) + 1, &resume);
}

int check_null_header(http_msg *msg)
{
    int count = 0;
    if (msg->head_len == 0) return 0;
    for (uint32_t i = 0; i + 1 < msg->head_len; i++) {
        char &c = msg->buf[i];
        if (c == 0) {
            c = '0';
            msg->proto_err = 1;
            count++;
        }
        c = lower(c);
    }
    return count;
}

void decode_header(http_msg *msg)
{
    if (check_null_header(msg) > 0) {
        printf("error null headers\n");
        msg->proto_err = 1;
    }
    char *p = msg->buf;
    char *end = msg->buf + (msg->head_len ? msg->head_len - 1 : 0);
    for (char *q = p; q < end; q++)
        if (*q == '\r' || *q == '\n') *q = 0;
    while (p < end) {
        if (*p == 0) {
            p++;
            continue;
        }
        char *line = p;
        p += strlen(p);
        for (const header_decoder &d : httpx_parser) {
            // Without the blank that ends each prefix: "GET" and "POST" need
            // it, but blanks after a header's colon are optional for servers.
            if (strncasecmp(line, d.prefix, d.len - 1) == 0) {
                char *v = line + d.len - 1;
                if (d.prefix[d.len - 2] == ':') {
                    while (*v == ' ' || *v == '\t') v++;
                    d.fn(v, msg);
                } else if (*v == ' ') {
                    d.fn(v + 1, msg);
                }
            }
            if (msg->rule_id > 200) return;
        }
    }
}

uint64_t ngx_atoof(const char *text, size_t len)
{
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

void decode_content_len(char *value, http_msg *msg)
{
    msg->content_length = ngx_atoof(value, strlen(value));
}

void decode_content_type(char *value, http_msg *msg)
{
    if (find_nocase(value, "application/json") || find_nocase(value, "application/csp-report")) {
        msg->body_kind = HTTP_BODY_JSON;
        return;
    }
    if (find_nocase(value, "multipart/form-data")) {
        const char *b = find_nocase(value, "boundary=");
        if (!b) return;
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
        if (len < 3 || len > 70) {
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

// ---- request line, headers, arguments, bodies --------------------------------------

namespace {

// Start of the path in a request target (the text up to the version).
// Servers serve the absolute form (scheme://authority/path?query) by its
// path, and some take extra blanks before the target: both are looked at
// like the origin form, so their path and arguments do not go unchecked.
char *target_path(char *t, http_msg *msg)
{
    if (*t == ' ') {
        msg->proto_err = 1;
        while (*t == ' ') t++;
    }
    if (*t < 'a' || *t > 'z') return t;
    char *p = t;
    while ((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '+' || *p == '-' || *p == '.')
        p++;
    if (strncmp(p, "://", 3) != 0) return t;
    p += 3;
    while (*p && *p != '/' && *p != '?') p++;
    // An empty path is "/": the byte before it (end of the authority, or
    // the last "/" of "://") becomes the path's slash.
    if (*p != '/') *--p = '/';
    return p;
}

}  // namespace

void decode_uri(char *text, http_msg *msg)
{
    size_t n = strlen(text);
    while (n && (text[n - 1] == ' ' || text[n - 1] == '\t')) text[--n] = 0;
    char *last_blank = strrchr(text, ' ');
    if (last_blank && strncmp(last_blank + 1, "http/", 5) == 0) {
        *last_blank = 0;
    } else {
        // No version (an HTTP/0.9 request): the target runs to the end of
        // the line, and servers serve it so.
        msg->proto_err = 1;
    }
    char *path = target_path(text, msg);
    if (path[0] != '/') {
        msg->proto_err = 1;
        return;
    }
    char *query = strchr(path, '?');
    if (query) *query++ = 0;

    find_www_file(path, msg);
    size_t path_len = strlen(path);
    if (check_value(path, path_len, ZONE_DDOS, msg) == 1) msg->ddos_hit = 1;
    check_value(path, path_len, ZONE_PATH, msg);

    url_node *node = nullptr;
    if (query && msg->method == HTTP_GET && msg->rule_id < 100)
        node = learn_capture_get(path, query, strlen(query));

    char *slash = strrchr(path, '/');
    if (slash) {
        *slash = 0;
        msg->uri_dir = path;
        msg->uri_file = slash + 1;
    }
    if (query && msg->method == HTTP_GET) split_args(query, msg, node);
}

void decode_cookie(char *value, http_msg *msg)
{
    check_value(value, strlen(value), ZONE_COOKIE, msg);
}

void decode_user_agent(char *value, http_msg *msg)
{
    check_value(value, strlen(value), ZONE_USER_AGENT, msg);
}

void split_args(char *text, http_msg *msg, url_node *node)
{
    if (!text) return;
    char *p = text;
    int count = 0;
    // The first learned finding ends the learned checks, not the rule checks of
    // the arguments behind it; it is reported unless a rule finds an attack.
    const char *learned = nullptr, *learned_at = nullptr;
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
        size_t nlen = 0, vlen = 0;
        if (name_end > name) {
            nlen = unescape(name, size_t(name_end - name));
            name[nlen] = 0;
        }
        if (val_end > val) {
            vlen = unescape(val, size_t(val_end - val));
            val[vlen] = 0;
        }
        // Learned from decoded names and values: checked the same way.
        if (node && !learned && name_end > name && val_end > val) {
            learned = gan_arg_finding(node, name, nlen, val, vlen, ++count);
            learned_at = val;
        }
        if (val_end > val) check_value(val, vlen, ZONE_ARG_VALUE, msg);
        p = next;
    }
    if (learned && msg->rule_id < HTTP_ID_ATTACK_MIN) {
        msg->rule_id = GAN_RULE_ID;
        msg->log_msg = learned;
        msg->match_str = learned_at;
    }
}

int nx_content_disposition_parse(const char *text, const char *end, const char **name_start,
                                 const char **name_end, const char **file_start,
                                 const char **file_end)
{
    const char *ns = nullptr, *ne = nullptr, *fs = nullptr, *fe = nullptr;
    const char *p = text;
    auto blanks = [&]() {
        while (p < end && (*p == ' ' || *p == '\t')) p++;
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

namespace {

// "--" boundary at body[p]; the boundary is compared without regard to case,
// because the head (where it was read) has been lower-cased.
bool delim_at(const char *body, size_t n, size_t p, const char *b, size_t l)
{
    return p + 2 + l <= n && body[p] == '-' && body[p + 1] == '-' &&
           strncasecmp(body + p + 2, b, l) == 0;
}

// A proper delimiter: the boundary followed by the end of its line
// (transport blanks allowed) or by "--".
bool delim_ends(const char *body, size_t n, size_t k)
{
    if (k >= n) return true;
    const char c = body[k];
    return c == '\r' || c == '\n' || c == ' ' || c == '\t' || (c == '-' && k + 1 < n && body[k + 1] == '-');
}

// Position of the CR of the next CR LF "--" B that is a proper delimiter,
// from k on; n when there is none.
size_t next_proper_delim(const char *body, size_t n, size_t k, const char *b, size_t l)
{
    while (k + 4 + l <= n) {
        const char *cr = static_cast<const char *>(memchr(body + k, '\r', n - k));
        if (!cr) break;
        k = size_t(cr - body);
        if (k + 4 + l > n) break;
        if (body[k + 1] == '\n' && delim_at(body, n, k + 2, b, l) && delim_ends(body, n, k + 4 + l)) return k;
        k++;
    }
    return n;
}

}  // namespace

void multipart_parse(char *body, http_msg *msg)
{
    const char *b = msg->boundary;
    size_t l = msg->boundary_len > 0 ? size_t(msg->boundary_len) : 0;
    size_t n = size_t(msg->body_len);
    if (!b || l <= 2 || !body) return;
    size_t p = 0;
    while (p < n) {
        if (p + l + 6 == n || p + l + 4 == n) {
            if (!(delim_at(body, n, p, b, l) && body[p + 2 + l] == '-' && body[p + 3 + l] == '-'))
                msg->proto_err = 1;
            return;
        }
        if (!(p + l + 4 < n && delim_at(body, n, p, b, l) && body[p + 2 + l] == '\r' &&
              body[p + 3 + l] == '\n')) {
            msg->proto_err = 1;
            // "--" B with more text after it ends a part for some servers,
            // which take what follows for the next part, and is content for
            // others, which read on to the next proper delimiter: check that
            // text as a value and walk on from that delimiter.
            size_t next = p > 0 && delim_at(body, n, p, b, l) ? next_proper_delim(body, n, p + 2 + l, b, l) : n;
            if (next == n) return;
            body[next] = 0;
            nul_to_zero(body + p, next - p);
            check_value(body + p, next - p, ZONE_ARG_VALUE, msg);
            p = next + 2;
            continue;
        }
        p += l + 4;
        if (n - p < 31 || strncasecmp(body + p, "content-disposition: form-data;", 31) != 0) {
            msg->proto_err = 1;
            return;
        }
        p += 31;
        char *lf = static_cast<char *>(memchr(body + p, '\n', n - p));
        if (!lf) {
            msg->proto_err = 1;
            return;
        }
        const char *ns, *ne, *fs, *fe;
        if (nx_content_disposition_parse(body + p, lf, &ns, &ne, &fs, &fe) != 0 || !ns || ne == ns) {
            msg->proto_err = 1;
            return;
        }
        size_t q = size_t(lf - body) + 1;
        if (fs) {
            char *lf2 = static_cast<char *>(memchr(body + q, '\n', n - q));
            if (!lf2) {
                msg->proto_err = 1;
                return;
            }
            q = size_t(lf2 - body) + 1;
        }
        if (n - q < 2 || body[q] != '\r' || body[q + 1] != '\n') {
            msg->proto_err = 1;
            return;
        }
        char *name_end = body + (ne - body);
        if (over_args_limit(msg)) return;
        if (fs) {
            char *file = body + (fs - body);
            char *file_end = body + (fe - body);
            *name_end = 0;
            *file_end = 0;
            nul_to_zero(file, size_t(file_end - file));
            check_value(file, size_t(file_end - file), ZONE_FILE_NAME, msg);
        }
        size_t content = q + 2;
        // End of the content: CR LF "--" boundary; content may hold NUL bytes.
        size_t i = content;
        bool saw_dash = false;
        size_t found = 0;
        bool ok = false;
        while (i + 4 <= n) {
            const char *cr = static_cast<const char *>(memchr(body + i, '\r', n - i));
            if (!cr) break;
            i = size_t(cr - body);
            if (i + 4 > n) break;
            if (body[i + 1] == '\n' && body[i + 2] == '-' && body[i + 3] == '-') {
                saw_dash = true;
                if (delim_at(body, n, i + 2, b, l)) {
                    found = i;
                    ok = true;
                    break;
                }
            }
            i++;
        }
        if (!ok) {
            if (!saw_dash)
                printf("POST data : malformed content-disposition line,perhaps file transfer \n");
            else
                printf("POST data : malformed line\n");
            return;
        }
        if (!fs) {
            *name_end = 0;
            body[found] = 0;
            nul_to_zero(body + content, found - content);
            check_value(body + content, found - content, ZONE_ARG_VALUE, msg);
        }
        p = found + 2;
    }
}
