// Per-connection HTTP request inspection: request assembly over the client's
// decrypted chunks, head parsing, argument / URI / body extraction, verdict.
//
// Everything works in place in the request buffer lent by the connection
// (the spare buffer of its TLS->cleartext ring); nothing is allocated per
// request.
#pragma once

#include <cstddef>
#include <cstdint>

struct url_node; // learning module's URL record (opaque here)

// Request data held in the buffer (one more byte for the trailing NUL).
constexpr uint32_t HTTP_BUF_MAX = 20480;
constexpr uint32_t HTTP_BUF_MIN_SIZE = HTTP_BUF_MAX + 1;

// Assembly states.
enum : uint32_t {
    HTTP_ST_FRESH = 0,  // record created, next byte starts a request
    HTTP_ST_HEAD = 2,   // head incomplete, held from its first byte
    HTTP_ST_BODY = 5,   // head complete, body still arriving (held)
    HTTP_ST_DONE = 6,   // request complete, next byte starts a request
    HTTP_ST_STREAM = 7, // body beyond its inspected part, passed on as it arrives
    HTTP_ST_PASS = 8,   // alert mode, after a request that could not be read: passed on as is
    HTTP_ST_CLOSED = 9, // refused or dropped: nothing more is read
};

// Method codes (first word of the request line).
enum : uint32_t {
    HTTP_OPTIONS = 0,
    HTTP_GET = 1,
    HTTP_HEAD = 2,
    HTTP_POST = 3,
    HTTP_PUT = 4,
    HTTP_DELETE = 5,
    HTTP_TRACE = 6,
    HTTP_CONNECT = 7,
    HTTP_PATCH = 8,
    HTTP_LINK = 9,
    HTTP_UNLINK = 10,
    HTTP_PROPFIND = 11,
    HTTP_MKCOL = 12,
    HTTP_COPY = 13,
    HTTP_MOVE = 14,
    HTTP_LOCK = 15,
    HTTP_UNLOCK = 16,
    HTTP_POLL = 17,
    HTTP_BCOPY = 18,
    HTTP_BMOVE = 19,
    HTTP_SEARCH = 20,
    HTTP_BDELETE = 21,
    HTTP_PROPPATCH = 22,
    HTTP_BPROPFIND = 23,
    HTTP_BPROPPATCH = 24,
    HTTP_LABEL = 25,
    HTTP_MERGE = 26,
    HTTP_REPORT = 27,
    HTTP_UPDATE = 28,
    HTTP_CHECKIN = 29,
    HTTP_CHECKOUT = 30,
    HTTP_UNCHECKOUT = 31,
    HTTP_MKACTIVITY = 32,
    HTTP_MKWORKSPACE = 33,
    HTTP_VERSION_CONTROL = 34,
    HTTP_BASELINE_CONTROL = 35,
    HTTP_NOTIFY = 36,
    HTTP_SUBSCRIBE = 37,
    HTTP_UNSUBSCRIBE = 38,
    HTTP_UNKNOWN = 40,
};

// Body kinds (from Content-Type).
enum : uint32_t { HTTP_BODY_FORM = 0, HTTP_BODY_MULTIPART = 1, HTTP_BODY_JSON = 2 };

// Verdicts of process_http. HTTP_REFUSE (drop mode): the request cannot be read
// unambiguously or is over a limit; the connection answers with http_refusal_page and
// closes. In alert mode such a request is reported with HTTP_ALERT as a protocol error and
// the rest of the connection is passed on uninspected (its framing is unknown).
enum : int { HTTP_PASS = 0, HTTP_DROP = 1, HTTP_ALERT = 2, HTTP_REFUSE = 4, HTTP_NEW_HEAD = 8 };

// Fixed detection ids.
constexpr int HTTP_ID_PROTO_ERR = 3;    // protocol error under "ErrIsAttack"
constexpr int HTTP_ID_ATTACK_MIN = 101; // ids above 100 are attacks
// A finding with an id above this ends the request's evaluation: no further value is looked at.
constexpr int HTTP_ID_STOP = 200;
// Requests with a finding of this id or above are not captured for learning.
constexpr int HTTP_ID_NOT_LEARNED = 100;
// More arguments than "SecRequestArgsLimit"; above HTTP_ID_STOP, so evaluation stops there.
constexpr int HTTP_ID_ARGS_LIMIT = 220;
static_assert(HTTP_ID_ARGS_LIMIT > HTTP_ID_STOP);

// Chunked transfer-coding decoder states (private to http_inspect.cpp).
enum : uint32_t {
    HTTP_CK_SIZE = 0, // reading the hex chunk size
    HTTP_CK_EXT,      // chunk extension, up to the line feed
    HTTP_CK_DATA,     // chunk data, ck_left bytes to go
    HTTP_CK_DATA_END, // CR LF after chunk data
    HTTP_CK_TRAILER,  // trailer lines after the last chunk
};

struct http_msg {
    uint32_t state;     // HTTP_ST_*
    uint32_t method;    // HTTP_GET, HTTP_POST, ... ; 0 after a reset
    uint32_t body_kind; // HTTP_BODY_*
    uint32_t body_done; // buffered part of the body already inspected
    char *buf;          // request buffer, lent by the connection
    uint32_t buf_len;   // bytes held in buf; buf[buf_len] is always NUL
    char *uri_file;     // last path segment
    char *uri_dir;      // path before its last "/"
    char *boundary;     // multipart boundary, points into the head
    int32_t new_head;   // a head completed, verdict 8 not yet returned
    int32_t ddos_hit;   // a DDOS rule matched the path
    uint32_t white_hit;
    uint32_t black_hit;
    int32_t rule_id; // detection id of the latest finding, 0 = none
    uint32_t logged; // attack entry of this request written
    int32_t proto_err;
    const char *log_msg;   // message of the finding (lives as long as the rules)
    const char *match_str; // value the finding was made in (points into buf)
    int32_t ddos_burst_time_slice;
    int32_t ddos_counter_threshold;
    uint32_t ddos_block_timeout;
    uint32_t head_len; // head length including the line feed of the blank line
    char *body;        // buf + head_len
    uint64_t body_len; // body bytes held in buf
    uint64_t content_length;
    uint64_t rx_count; // bytes seen on this connection
    int32_t boundary_len;

    // --- stream position and owned buffers ---
    uint32_t buf_size; // capacity of buf in bytes (lent or owned)
    char *own_buf;     // buf once grown beyond the lent one; freed by http_msg_release
    char *lent_buf;    // the buffer lent by the connection, and its size
    uint32_t lent_size;
    char *raw; // client bytes not yet passed on (owned)
    size_t raw_cap;
    size_t raw_len;
    size_t out_start; // hold mode: raw[out_start, out_end) passed, waiting to be forwarded
    size_t out_end;
    size_t cur;                // start of the current request in raw
    size_t scan;               // parse position in raw
    size_t body_start;         // first body byte of the current request in raw
    uint32_t head_scan;        // resume offset of the head-end search (0 = from the start)
    uint32_t hold;             // drop mode: nothing of a request is forwarded before its verdict
    uint32_t more;             // bytes after a verdict wait to be parsed: call again with no chunk
    int32_t refuse_status;     // 400, 413 or 431 with HTTP_REFUSE
    const char *refuse_reason; // short text of the refusal (for the attack log)
    uint32_t chunked;          // body uses the chunked transfer-coding
    uint32_t partial;          // body over the limit, only its first part inspected
    uint64_t body_left;        // body bytes (Content-Length framing) still to come
    uint32_t ck_state;         // HTTP_CK_*
    uint32_t ck_digits;        // hex digits read of the current chunk size
    uint64_t ck_left;          // chunk data bytes still to come / size being read
    uint32_t ck_line;          // bytes of the current trailer line
    uint32_t ck_cr;            // a CR was read where a line end is due
    uint32_t http09;           // request line without a version (GET only): no headers follow
    char *scratch;             // owned work space (decoded copies, JSON names)
    size_t scratch_cap;
    uint64_t args_seen; // arguments of the current request so far (query, body, parts)
    void *sr_txn;       // rule-engine transaction of the request in flight, or null
};

// Lend a request buffer of size bytes (>= HTTP_BUF_MIN_SIZE, or none: null, 0) to a zeroed
// record. Larger requests, or every request without a lent buffer, use a buffer the record
// owns. hold is taken from the action mode (drop).
void http_msg_attach(http_msg *msg, char *buf, size_t size);
// Frees what the record owns (not the lent buffer); the record can be attached again.
void http_msg_release(http_msg *msg);
// Between requests, with nothing held: gives back every buffer the record owns (an idle
// connection keeps none); the next request grows them again.
void http_msg_trim(http_msg *msg);

// Inspects the next bytes of the client's stream. Every request is inspected once, whole,
// when its head and body (up to the body limit) are there; clean ones are passed one after
// the other (verdict 8 when any head was completed). An attack ends the call with its
// verdict; when bytes behind it wait, msg->more is set and the caller calls again with no
// chunk (null, 0) after reporting it. In hold mode the bytes are kept until their request
// passed; http_output hands out what may be forwarded.
int process_http(const char *chunk, size_t n, http_msg *msg);
// One complete request (head, and a body framed by Content-Length) inspected on a fresh
// record: the verdict of its last byte. For callers that assemble requests themselves.
int http_inspect_request(const char *req, size_t n, http_msg *msg);
// The connection left HTTP/1 (the backend answered 101 Switching Protocols): everything
// from here on is passed on as it is, uninspected.
void http_msg_pass_on(http_msg *msg);
// Hold mode: bytes that passed and may be forwarded now (none: 0).
size_t http_output(const http_msg *msg, const char **data);
// The caller forwarded (queued) k bytes of what http_output returned.
void http_output_done(http_msg *msg, size_t k);
// The response sent for a refusal (status line with Connection: close).
const char *http_refusal_page(int status, size_t *len);
// Limits in force (from ml.cfg, with defaults when unset).
size_t http_header_limit();
size_t http_body_limit();
void init_http_msg(http_msg *msg);
void init_http_status(http_msg *msg);
void process_header(http_msg *msg);
void process_body(http_msg *msg);
int check_action(http_msg *msg);

uint32_t http_req_method(const char *buf);
const char *http_head_end(const char *buf, size_t len);
int check_null_header(http_msg *msg);
void decode_header(http_msg *msg);
void decode_uri(char *text, http_msg *msg);
void decode_cookie(char *value, http_msg *msg);
void decode_user_agent(char *value, http_msg *msg);
void decode_content_len(char *value, http_msg *msg);
void decode_content_type(char *value, http_msg *msg);
uint64_t ngx_atoof(const char *text, size_t len);

void split_args(char *text, http_msg *msg, url_node *node);
void multipart_parse(char *body, http_msg *msg);
int nx_content_disposition_parse(const char *text, const char *end, const char **name_start,
                                 const char **name_end, const char **file_start,
                                 const char **file_end);
