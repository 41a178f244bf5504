// Request-time side of the ModSecurity-language engine: the transaction record (one per
// request in flight, from a worker-wide free list), the request's collections, transaction
// variables, macros, operators, the phase programs with chains, skips and ctl exclusions,
// and the verdict.
#include <arpa/inet.h>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "detect/detect.h"
#include "waf/http_inspect.h"
#include "waf/phrase_index.h"
#include "waf/rx_prefilter.h"
#include "waf/rules.h"
#include "waf/secrule.h"
#include "waf/secrule_model.h"
#include "waf/secrule_transform.h"
#include "waf/regex.h"

namespace secrule {

namespace {

constexpr uint32_t ITEMS_MAX = 1024;
constexpr uint32_t STR_MAX = 96 * 1024;
constexpr uint32_t MATCHES_MAX = 32;
constexpr uint32_t RM_MAX = 64;
constexpr uint32_t CONTRIB_MAX = 16;
constexpr uint32_t DYN_MAX = 64;

struct item {
    const char *name;
    const char *val;
    uint32_t nlen, vlen;
    int32_t next;
    uint8_t coll;
};

// A transaction variable: 16 bytes, so that the few a request sets share cache lines; the
// text of numbers set by arithmetic lives in a table of its own after the slots.
struct slot_val {
    uint32_t gen;
    uint32_t len;
    const char *p;
};
constexpr size_t NUM_ROOM = 24;

struct match_rec {
    uint8_t var;
    const char *name;
    uint32_t nlen;
    const char *val; // as the operator saw it
    uint32_t vlen;
    const char *raw; // before the transformations
    uint32_t rlen;
    // TX.0 and TX.1 as this match captured them (the actions run for each match see its own).
    const char *cap[2];
    uint32_t cap_len[2];
    bool captured;
};

struct target_rm {
    int64_t lo, hi;
    const std::string *tag; // or null: by id
    const target *tgt;
};

struct txn {
    uint64_t serial; // distinct for every transaction
    uint32_t gen;
    int phase_done; // last phase run (0 none)
    bool stop;
    bool in_use;
    bool overflow; // a value did not fit: the request cannot be inspected whole
    uint32_t head_len;
    uint64_t started_us;
    uint32_t n_items;
    int32_t first[C_COUNT], last[C_COUNT];
    uint32_t count[C_COUNT];
    const char *scalar[SCALAR_COUNT];
    uint32_t scalar_len[SCALAR_COUNT];
    uint32_t str_used;
    uint32_t n_rm, n_trm;
    int64_t rm_lo[RM_MAX], rm_hi[RM_MAX];
    const std::string *rm_tag[RM_MAX];
    target_rm trm[RM_MAX];
    // Transaction variables whose names are made at run time (setvar:'tx.x_%{MATCHED_VAR_NAME}=1').
    uint32_t n_dyn;
    const char *dyn_name[DYN_MAX];
    uint32_t dyn_nlen[DYN_MAX];
    const char *dyn_val[DYN_MAX];
    uint32_t dyn_vlen[DYN_MAX];
    uint32_t n_contrib;
    int64_t contrib[CONTRIB_MAX];
    char first_match[256];
    match_rec matches[2][MATCHES_MAX];
    uint32_t n_matches[2];
    int cur; // matches[cur] is being filled; matches[cur ^ 1] are the previous link's
    const match_rec *last_match;
    item items[ITEMS_MAX];
    char head[HTTP_BUF_MAX + 1];
    char str[STR_MAX];
    slot_val tx[1]; // as many as the rule set has slots
};

std::vector<txn *> g_all;
std::vector<txn *> g_free;
size_t g_slots_alloc = 0; // slots the records of g_all were made for
uint64_t g_unique = 0;

// The process id that leads every transaction's unique id, taken once per process rather than
// by a system call per request; a forked child forgets its parent's.
unsigned g_pid = 0;

void forget_pid() {
    g_pid = 0;
}

unsigned own_pid() {
    static const bool hooked = pthread_atfork(nullptr, nullptr, forget_pid) == 0;
    if (!hooked) return unsigned(getpid());
    if (g_pid == 0) g_pid = unsigned(getpid());
    return g_pid;
}
char g_remote[64];

// Worker-wide scratch: transformed values (cached per value and chain for one phase run),
// macro expansions and the finding texts http_msg points at.
struct cache_ent {
    uint32_t gen;
    uint32_t len;
    const char *p;
    nx_regex_subject *subj;
};
cache_ent *g_cache;
size_t g_lower_row = 0; // g_cache's row of lower-cased values
struct raw_ent {
    uint32_t gen;
    uint32_t known, same; // (1 << kind): steps looked at, and those that leave the value as it is
    nx_regex_subject *subj;
};
raw_ent *g_raw;
size_t g_cache_keys = 0;
// Cached entries of request items stay valid for the transaction (items never change once
// collected); entries of scalars only for the phase (the body fills some of them).
uint32_t g_gen_counter = 1;
uint32_t g_item_gen = 1, g_scalar_gen = 1;
uint64_t g_serial = 0, g_cache_serial = 0;
// Cache keys: item values, then item names, then the scalars.
inline uint32_t gen_for(int key) {
    return key < int(2 * ITEMS_MAX) ? g_item_gen : g_scalar_gen;
}
uint32_t next_gen() {
    if (++g_gen_counter == 0) g_gen_counter = 1;
    return g_gen_counter;
}
char *g_tbuf;
size_t g_tbuf_size = 0, g_tbuf_used = 0;
nx_regex_subject *g_subj;
size_t g_subj_size = 0, g_subj_used = 0;
char *g_scratch[2];
size_t g_scratch_size = 0;
// Required literals of every expression, searched in one pass over a raw value: a value
// that no chain step would change and that lacks a literal group of a rule's expression
// cannot match that rule, which is then passed over without transforming anything.
nx_literal_index *g_lits;
size_t g_lit_words = 0;
uint64_t *g_lit_bits;   // per cache key: g_lit_words words
uint32_t *g_lit_gen;    // per cache key
uint64_t *g_union_lits; // per collection, values and names: g_lit_words words
struct chain_info {
    uint32_t kinds;              // (1 << kind) of its steps
    uint64_t trig[4];            // bytes some step of the chain would act on
    bool opaque;                 // a step makes a new text (hash, encoding, length)
    bool raises_case;            // a step turns lower-case letters into capitals
    std::vector<uint16_t> pairs; // byte pairs some step would act on
};
std::vector<chain_info> g_chain_info;

void release_scratch() {
    nx_literal_index_free(g_lits);
    g_lits = nullptr;
    free(g_lit_bits);
    free(g_lit_gen);
    g_lit_bits = nullptr;
    g_lit_gen = nullptr;
    g_lit_words = 0;
    free(g_union_lits);
    g_union_lits = nullptr;
    free(g_cache);
    free(g_raw);
    g_raw = nullptr;
    free(g_tbuf);
    free(g_subj);
    for (auto &s : g_scratch) {
        free(s);
        s = nullptr;
    }
    g_cache = nullptr;
    g_tbuf = nullptr;
    g_subj = nullptr;
    g_tbuf_size = g_subj_size = g_scratch_size = 0;
}
char g_mbuf[2][8192];
char g_log_msg[512];
char g_match_str[512];
secrule_outcome g_outcome;

const char *var_label(uint8_t v) {
    switch (v) {
    case V_ARGS:
        return "ARGS";
    case V_ARGS_GET:
        return "ARGS_GET";
    case V_ARGS_POST:
        return "ARGS_POST";
    case V_ARGS_NAMES:
        return "ARGS_NAMES";
    case V_ARGS_GET_NAMES:
        return "ARGS_GET_NAMES";
    case V_ARGS_POST_NAMES:
        return "ARGS_POST_NAMES";
    case V_REQUEST_COOKIES:
        return "REQUEST_COOKIES";
    case V_REQUEST_COOKIES_NAMES:
        return "REQUEST_COOKIES_NAMES";
    case V_REQUEST_HEADERS:
        return "REQUEST_HEADERS";
    case V_REQUEST_HEADERS_NAMES:
        return "REQUEST_HEADERS_NAMES";
    case V_FILES:
        return "FILES";
    case V_FILES_NAMES:
        return "FILES_NAMES";
    case V_MULTIPART_PART_HEADERS:
        return "MULTIPART_PART_HEADERS";
    case V_TX:
        return "TX";
    case V_IP:
        return "IP";
    case V_GLOBAL:
        return "GLOBAL";
    case V_REQUEST_URI:
        return "REQUEST_URI";
    case V_REQUEST_URI_RAW:
        return "REQUEST_URI_RAW";
    case V_REQUEST_FILENAME:
        return "REQUEST_FILENAME";
    case V_REQUEST_BASENAME:
        return "REQUEST_BASENAME";
    case V_REQUEST_LINE:
        return "REQUEST_LINE";
    case V_REQUEST_METHOD:
        return "REQUEST_METHOD";
    case V_REQUEST_PROTOCOL:
        return "REQUEST_PROTOCOL";
    case V_QUERY_STRING:
        return "QUERY_STRING";
    case V_REQUEST_BODY:
        return "REQUEST_BODY";
    default:
        return "VAR";
    }
}

uint64_t now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

// ---- transaction records ---------------------------------------------------------

txn *acquire() {
    const rule_set &rs = rules();
    const size_t slots = rs.slot_names.size() + 1;
    if (slots > g_slots_alloc) {
        // A larger rule set than the records were made for: start a fresh list.
        for (txn *t : g_all)
            free(t);
        g_all.clear();
        g_free.clear();
        g_slots_alloc = slots;
    }
    txn *t;
    if (!g_free.empty()) {
        t = g_free.back();
        g_free.pop_back();
    } else {
        t = static_cast<txn *>(calloc(
            1, sizeof(txn) + g_slots_alloc * (sizeof(slot_val) + NUM_ROOM + sizeof(long long))));
        if (!t) return nullptr;
        g_all.push_back(t);
    }
    t->in_use = true;
    t->serial = ++g_serial;
    t->gen++;
    if (t->gen == 0) {
        for (size_t i = 0; i < g_slots_alloc; i++)
            t->tx[i].gen = 0;
        t->gen = 1;
    }
    t->phase_done = 0;
    t->stop = false;
    t->overflow = false;
    t->n_items = 0;
    for (int c = 0; c < C_COUNT; c++) {
        t->first[c] = t->last[c] = -1;
        t->count[c] = 0;
    }
    for (int s = 0; s < SCALAR_COUNT; s++) {
        t->scalar[s] = "";
        t->scalar_len[s] = 0;
    }
    t->str_used = 0;
    t->n_rm = t->n_trm = 0;
    t->n_contrib = 0;
    t->n_dyn = 0;
    t->first_match[0] = 0;
    t->n_matches[0] = t->n_matches[1] = 0;
    t->cur = 0;
    t->last_match = nullptr;
    t->started_us = now_us();
    return t;
}

void release(txn *t) {
    if (!t || !t->in_use) return;
    t->in_use = false;
    g_free.push_back(t);
}

// ---- collections ------------------------------------------------------------------

const char *keep(txn *t, const char *s, size_t n) {
    if (t->str_used + n + 1 > STR_MAX) {
        t->overflow = true;
        return nullptr;
    }
    char *d = t->str + t->str_used;
    memcpy(d, s, n);
    d[n] = 0;
    t->str_used += uint32_t(n + 1);
    return d;
}

char *room(txn *t, size_t n) {
    if (t->str_used + n + 1 > STR_MAX) {
        t->overflow = true;
        return nullptr;
    }
    char *d = t->str + t->str_used;
    return d;
}

void commit(txn *t, size_t n) {
    t->str[t->str_used + n] = 0;
    t->str_used += uint32_t(n + 1);
}

void add_item(txn *t, int coll, const char *name, size_t nlen, const char *val, size_t vlen) {
    if (!name || !val) return;
    if (t->n_items >= ITEMS_MAX) {
        t->overflow = true;
        return;
    }
    const int32_t i = int32_t(t->n_items++);
    item &it = t->items[i];
    it.name = name;
    it.nlen = uint32_t(nlen);
    it.val = val;
    it.vlen = uint32_t(vlen);
    it.next = -1;
    it.coll = uint8_t(coll);
    if (t->last[coll] >= 0)
        t->items[t->last[coll]].next = i;
    else
        t->first[coll] = i;
    t->last[coll] = i;
    t->count[coll]++;
}

void set_scalar(txn *t, int v, const char *p, size_t n) {
    t->scalar[v - SCALAR_FIRST] = p ? p : "";
    t->scalar_len[v - SCALAR_FIRST] = p ? uint32_t(n) : 0;
}

// Decimal text of n into b (room for 21 bytes); returns its length. Scores and sizes are
// written many times per request, and snprintf costs more than the rest of a setvar.
int decimal(long long n, char *b) {
    char rev[24];
    int k = 0;
    unsigned long long u =
        n < 0 ? 0ull - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
    do
        rev[k++] = char('0' + u % 10);
    while ((u /= 10) && k < 22);
    int o = 0;
    if (n < 0) b[o++] = '-';
    while (k)
        b[o++] = rev[--k];
    b[o] = 0;
    return o;
}

void set_scalar_num(txn *t, int v, uint64_t n) {
    char b[24];
    const int k = decimal(static_cast<long long>(n), b);
    const char *p = keep(t, b, size_t(k));
    set_scalar(t, v, p, p ? size_t(k) : 0);
}

inline int hexv(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding into the transaction's strings ('+' a blank when plus is set).
const char *decode(txn *t, const char *s, size_t n, bool plus, size_t *out_len) {
    char *d = room(t, n);
    if (!d) return nullptr;
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] == '%' && i + 2 < n && hexv(s[i + 1]) >= 0 && hexv(s[i + 2]) >= 0) {
            d[o++] = char(hexv(s[i + 1]) << 4 | hexv(s[i + 2]));
            i += 2;
        } else if (plus && s[i] == '+') {
            d[o++] = ' ';
        } else {
            d[o++] = s[i];
        }
    }
    commit(t, o);
    *out_len = o;
    return d;
}

// Splits name=value pairs at '&' into a collection, both decoded as a form decoder does.
void split_pairs(txn *t, int coll, const char *s, size_t n) {
    size_t i = 0;
    while (i < n) {
        const char *amp = static_cast<const char *>(memchr(s + i, '&', n - i));
        const size_t end = amp ? size_t(amp - s) : n;
        if (end > i) {
            const char *eq = static_cast<const char *>(memchr(s + i, '=', end - i));
            const size_t ne = eq ? size_t(eq - s) : end;
            size_t nl = 0, vl = 0;
            const char *name = decode(t, s + i, ne - i, true, &nl);
            const char *val = eq ? decode(t, s + ne + 1, end - ne - 1, true, &vl) : keep(t, "", 0);
            add_item(t, coll, name, nl, val, vl);
        }
        i = end + 1;
    }
}

const item *find_header(const txn *t, const char *name) {
    const size_t n = strlen(name);
    for (int32_t i = t->first[C_HEADERS]; i >= 0; i = t->items[i].next) {
        const item &it = t->items[i];
        if (it.nlen == n && strncasecmp(it.name, name, n) == 0) return &it;
    }
    return nullptr;
}

void collect_head(txn *t, const char *buf, size_t head_len) {
    if (head_len > HTTP_BUF_MAX) head_len = HTTP_BUF_MAX;
    memcpy(t->head, buf, head_len);
    t->head[head_len] = 0;
    t->head_len = uint32_t(head_len);
    const char *h = t->head;
    const char *end = h + head_len;
    const char *lf = static_cast<const char *>(memchr(h, '\n', head_len));
    const char *line_end = lf ? lf : end;
    size_t ll = size_t(line_end - h);
    if (ll && h[ll - 1] == '\r') ll--;
    while (ll && (h[ll - 1] == ' ' || h[ll - 1] == '\t'))
        ll--;
    set_scalar(t, V_REQUEST_LINE, h, ll);
    // METHOD SP target [SP protocol]
    size_t sp = 0;
    while (sp < ll && h[sp] != ' ')
        sp++;
    set_scalar(t, V_REQUEST_METHOD, h, sp);
    size_t ts = sp;
    while (ts < ll && h[ts] == ' ')
        ts++;
    size_t te = ll;
    size_t last_sp = ll;
    while (last_sp > ts && h[last_sp - 1] != ' ')
        last_sp--;
    if (last_sp > ts && ll - last_sp >= 5 && strncasecmp(h + last_sp, "HTTP/", 5) == 0) {
        set_scalar(t, V_REQUEST_PROTOCOL, h + last_sp, ll - last_sp);
        te = last_sp;
        while (te > ts && h[te - 1] == ' ')
            te--;
    }
    const char *target_p = h + ts;
    size_t target_n = te - ts;
    set_scalar(t, V_REQUEST_URI_RAW, target_p, target_n);
    // The absolute form is served by its path.
    const char *uri = target_p;
    size_t uri_n = target_n;
    const char *scheme_end = static_cast<const char *>(memmem(target_p, target_n, "://", 3));
    if (scheme_end && target_n && target_p[0] != '/') {
        const char *auth = scheme_end + 3;
        const char *p = auth;
        while (p < target_p + target_n && *p != '/' && *p != '?')
            p++;
        uri = p;
        uri_n = size_t(target_p + target_n - p);
    }
    set_scalar(t, V_REQUEST_URI, uri, uri_n);
    const char *q = static_cast<const char *>(memchr(uri, '?', uri_n));
    const size_t path_n = q ? size_t(q - uri) : uri_n;
    if (q) set_scalar(t, V_QUERY_STRING, q + 1, uri_n - path_n - 1);
    size_t fl = 0;
    const char *fname = decode(t, uri, path_n, false, &fl);
    set_scalar(t, V_REQUEST_FILENAME, fname, fl);
    if (fname) {
        size_t b = fl;
        while (b > 0 && fname[b - 1] != '/')
            b--;
        set_scalar(t, V_REQUEST_BASENAME, fname + b, fl - b);
    }
    // Headers.
    const char *p = lf ? lf + 1 : end;
    while (p < end) {
        const char *e = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
        if (!e) e = end;
        size_t n = size_t(e - p);
        if (n && p[n - 1] == '\r') n--;
        if (n == 0) break;
        const char *colon = static_cast<const char *>(memchr(p, ':', n));
        if (colon && p[0] != ' ' && p[0] != '\t') {
            size_t nn = size_t(colon - p);
            while (nn && (p[nn - 1] == ' ' || p[nn - 1] == '\t'))
                nn--;
            const char *v = colon + 1;
            const char *ve = p + n;
            while (v < ve && (*v == ' ' || *v == '\t'))
                v++;
            while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t'))
                ve--;
            add_item(t, C_HEADERS, p, nn, v, size_t(ve - v));
        }
        p = e + 1;
    }
    // Cookies: "a=b; c=d", values as sent.
    for (int32_t i = t->first[C_HEADERS]; i >= 0; i = t->items[i].next) {
        const item &it = t->items[i];
        if (it.nlen != 6 || strncasecmp(it.name, "cookie", 6) != 0) continue;
        const char *c = it.val;
        const char *ce = it.val + it.vlen;
        while (c < ce) {
            const char *semi = static_cast<const char *>(memchr(c, ';', size_t(ce - c)));
            const char *pe = semi ? semi : ce;
            const char *a = c;
            while (a < pe && (*a == ' ' || *a == '\t'))
                a++;
            if (a < pe) {
                const char *eq = static_cast<const char *>(memchr(a, '=', size_t(pe - a)));
                const char *ne = eq ? eq : pe;
                const char *ne2 = ne;
                while (ne2 > a && ne2[-1] == ' ')
                    ne2--;
                const char *v = eq ? eq + 1 : pe;
                const char *ve = pe;
                while (ve > v && ve[-1] == ' ')
                    ve--;
                add_item(t, C_COOKIES, a, size_t(ne2 - a), v, size_t(ve - v));
            }
            c = pe + 1;
        }
    }
    if (q) split_pairs(t, C_ARGS_GET, q + 1, uri_n - path_n - 1);
    set_scalar(t, V_REMOTE_ADDR, g_remote, strlen(g_remote));
    char uid[40];
    // Process id and a counter in hex, 8 and 16 digits.
    const unsigned pid = own_pid();
    const unsigned long long serial = ++g_unique;
    for (int i = 0; i < 8; i++)
        uid[i] = "0123456789abcdef"[(pid >> (28 - 4 * i)) & 15];
    for (int i = 0; i < 16; i++)
        uid[8 + i] = "0123456789abcdef"[(serial >> (60 - 4 * i)) & 15];
    const int k = 24;
    uid[k] = 0;
    const char *u = keep(t, uid, size_t(k));
    set_scalar(t, V_UNIQUE_ID, u, u ? size_t(k) : 0);
    set_scalar(t, V_REQBODY_ERROR, "0", 1);
    set_scalar(t, V_MULTIPART_STRICT_ERROR, "0", 1);
    set_scalar(t, V_MULTIPART_UNMATCHED_BOUNDARY, "0", 1);
    // The body processor follows from the content type, as ModSecurity picks it.
    if (const item *ct = find_header(t, "content-type")) {
        auto has = [&](const char *w) {
            return memmem(ct->val, ct->vlen, w, strlen(w)) != nullptr;
        };
        char low[256];
        size_t n = ct->vlen < sizeof low - 1 ? ct->vlen : sizeof low - 1;
        for (size_t i = 0; i < n; i++)
            low[i] = char(tolower(static_cast<unsigned char>(ct->val[i])));
        low[n] = 0;
        (void)has;
        const char *proc = "";
        if (strncmp(low, "application/x-www-form-urlencoded", 33) == 0)
            proc = "URLENCODED";
        else if (strncmp(low, "multipart/form-data", 19) == 0)
            proc = "MULTIPART";
        else if (strstr(low, "json"))
            proc = "JSON";
        else if (strstr(low, "xml"))
            proc = "XML";
        set_scalar(t, V_REQBODY_PROCESSOR, proc, strlen(proc));
    }
}

// ---- request bodies -----------------------------------------------------------------

void parse_multipart(txn *t, const char *body, size_t n) {
    const item *ct = find_header(t, "content-type");
    if (!ct) return;
    const char *b = nullptr;
    for (size_t i = 0; i + 9 <= ct->vlen; i++)
        if (strncasecmp(ct->val + i, "boundary=", 9) == 0) {
            b = ct->val + i + 9;
            break;
        }
    if (!b) {
        set_scalar(t, V_MULTIPART_STRICT_ERROR, "1", 1);
        return;
    }
    const char *ce = ct->val + ct->vlen;
    size_t bl;
    if (*b == '"') {
        b++;
        const char *close = static_cast<const char *>(memchr(b, '"', size_t(ce - b)));
        bl = close ? size_t(close - b) : size_t(ce - b);
    } else {
        bl = 0;
        while (b + bl < ce && b[bl] != ';' && b[bl] != ' ' && b[bl] != ',')
            bl++;
    }
    if (bl == 0 || bl > 200) {
        set_scalar(t, V_MULTIPART_STRICT_ERROR, "1", 1);
        return;
    }
    char delim[208];
    delim[0] = '-';
    delim[1] = '-';
    memcpy(delim + 2, b, bl);
    const size_t dl = bl + 2;
    const char *p = static_cast<const char *>(memmem(body, n, delim, dl));
    const char *end = body + n;
    uint64_t files_size = 0;
    bool strict_error = false;
    while (p) {
        p += dl;
        if (end - p >= 2 && p[0] == '-' && p[1] == '-') break; // closing delimiter
        const char *eol = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
        if (!eol) {
            strict_error = true;
            break;
        }
        const char *hp = eol + 1;
        const char *name = nullptr, *file = nullptr;
        size_t name_n = 0, file_n = 0;
        const int32_t hdr_first = int32_t(t->n_items);
        // Part headers up to the empty line.
        const char *content = nullptr;
        int32_t mph[16];
        int n_mph = 0;
        while (hp < end) {
            const char *le = static_cast<const char *>(memchr(hp, '\n', size_t(end - hp)));
            if (!le) break;
            size_t ln = size_t(le - hp);
            if (ln && hp[ln - 1] == '\r') ln--;
            if (ln == 0) {
                content = le + 1;
                break;
            }
            if (n_mph < 16) {
                if (t->n_items < ITEMS_MAX) mph[n_mph++] = int32_t(t->n_items);
                add_item(t, C_MPH, "", 0, hp, ln);
            }
            if (ln > 20 && strncasecmp(hp, "content-disposition:", 20) == 0) {
                auto param = [&](const char *key, const char **out, size_t *out_n) {
                    const size_t kl = strlen(key);
                    for (size_t i = 20; i + kl < ln; i++) {
                        if (strncasecmp(hp + i, key, kl) != 0) continue;
                        if (i > 0 && hp[i - 1] != ' ' && hp[i - 1] != ';' && hp[i - 1] != '\t')
                            continue;
                        const char *v = hp + i + kl;
                        const char *ve = hp + ln;
                        if (*v == '"') {
                            v++;
                            const char *c = v;
                            while (c < ve && *c != '"')
                                c += (*c == '\\' && c + 1 < ve) ? 2 : 1;
                            *out = v;
                            *out_n = size_t((c < ve ? c : ve) - v);
                        } else {
                            const char *c = v;
                            while (c < ve && *c != ';' && *c != ' ')
                                c++;
                            *out = v;
                            *out_n = size_t(c - v);
                        }
                        return;
                    }
                };
                param("name=", &name, &name_n);
                param("filename=", &file, &file_n);
            }
            hp = le + 1;
        }
        (void)hdr_first;
        if (!content) {
            strict_error = true;
            break;
        }
        // The part's headers are named after the part.
        for (int k = 0; k < n_mph; k++) {
            t->items[mph[k]].name = name ? name : "";
            t->items[mph[k]].nlen = uint32_t(name ? name_n : 0);
        }
        const char *next =
            static_cast<const char *>(memmem(content, size_t(end - content), delim, dl));
        const char *cend = next ? next : end;
        if (next) {
            if (cend > content && cend[-1] == '\n') cend--;
            if (cend > content && cend[-1] == '\r') cend--;
        } else {
            strict_error = true;
        }
        if (file) {
            add_item(t, C_FILES, name ? name : "", name ? name_n : 0, file, file_n);
            files_size += uint64_t(cend - content);
        } else {
            add_item(t, C_ARGS_POST, name ? name : "", name ? name_n : 0, content,
                     size_t(cend - content));
        }
        p = next;
    }
    if (strict_error) {
        set_scalar(t, V_MULTIPART_STRICT_ERROR, "1", 1);
        set_scalar(t, V_REQBODY_ERROR, "1", 1);
    }
    set_scalar_num(t, V_FILES_COMBINED_SIZE, files_size);
}

// JSON bodies become arguments named as ModSecurity's JSON processor names them:
// "json.a.b" for members, "json.a.array_0" for array elements.
struct json_reader {
    txn *t;
    const char *p, *end;
    bool bad = false;
    char path[1024];
    size_t plen = 0;

    void ws() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            p++;
    }
    // Reads a string (at the quote) into the transaction's strings.
    const char *str(size_t *n) {
        if (p >= end || *p != '"') {
            bad = true;
            return nullptr;
        }
        p++;
        char *d = room(t, size_t(end - p) * 2 + 4);
        if (!d) {
            bad = true;
            return nullptr;
        }
        size_t o = 0;
        while (p < end && *p != '"') {
            if (*p == '\\' && p + 1 < end) {
                const char c = p[1];
                p += 2;
                switch (c) {
                case 'n':
                    d[o++] = '\n';
                    break;
                case 't':
                    d[o++] = '\t';
                    break;
                case 'r':
                    d[o++] = '\r';
                    break;
                case 'b':
                    d[o++] = '\b';
                    break;
                case 'f':
                    d[o++] = '\f';
                    break;
                case 'u': {
                    unsigned cp = 0;
                    int k = 0;
                    for (; k < 4 && p < end && hexv(*p) >= 0; k++, p++)
                        cp = cp << 4 | unsigned(hexv(*p));
                    if (cp < 0x80) {
                        d[o++] = char(cp);
                    } else if (cp < 0x800) {
                        d[o++] = char(0xc0 | (cp >> 6));
                        d[o++] = char(0x80 | (cp & 0x3f));
                    } else {
                        d[o++] = char(0xe0 | (cp >> 12));
                        d[o++] = char(0x80 | ((cp >> 6) & 0x3f));
                        d[o++] = char(0x80 | (cp & 0x3f));
                    }
                    break;
                }
                default:
                    d[o++] = c;
                    break;
                }
            } else {
                d[o++] = *p++;
            }
        }
        if (p >= end) {
            bad = true;
            return nullptr;
        }
        p++;
        commit(t, o);
        *n = o;
        return d;
    }
    void leaf(const char *v, size_t n) {
        const char *name = keep(t, path, plen);
        add_item(t, C_ARGS_POST, name, plen, v, n);
    }
    bool push(const char *seg, size_t n) {
        if (plen + 1 + n >= sizeof path) {
            t->overflow = true; // names too long to hold: not inspectable whole
            return false;
        }
        path[plen++] = '.';
        memcpy(path + plen, seg, n);
        plen += n;
        return true;
    }
    // After a member or element: true at the closing bracket (consumed) or on an error,
    // false after a comma.
    bool member_end(char close) {
        ws();
        if (p < end && *p == ',') {
            p++;
            return false;
        }
        if (p < end && *p == close) {
            p++;
            return true;
        }
        bad = true;
        return true;
    }
    void value(int depth) {
        ws();
        if (depth > 64) t->overflow = true;
        if (p >= end || depth > 64) {
            bad = true;
            return;
        }
        if (*p == '{') {
            p++;
            ws();
            if (p < end && *p == '}') {
                p++;
                return;
            }
            while (!bad) {
                ws();
                size_t kn = 0;
                const char *k = str(&kn);
                if (bad) return;
                ws();
                if (p >= end || *p != ':') {
                    bad = true;
                    return;
                }
                p++;
                const size_t saved = plen;
                if (!push(k, kn)) {
                    bad = true;
                    return;
                }
                value(depth + 1);
                plen = saved;
                if (member_end('}')) return;
            }
        } else if (*p == '[') {
            p++;
            ws();
            if (p < end && *p == ']') {
                p++;
                return;
            }
            for (unsigned idx = 0; !bad; idx++) {
                char seg[24];
                const int sl = snprintf(seg, sizeof seg, "array_%u", idx);
                const size_t saved = plen;
                if (!push(seg, size_t(sl))) {
                    bad = true;
                    return;
                }
                value(depth + 1);
                plen = saved;
                if (member_end(']')) return;
            }
        } else if (*p == '"') {
            size_t n = 0;
            const char *v = str(&n);
            if (!bad) leaf(v, n);
        } else {
            const char *s = p;
            while (p < end && *p != ',' && *p != '}' && *p != ']' && *p != ' ' && *p != '\t' &&
                   *p != '\r' && *p != '\n')
                p++;
            if (p == s) {
                bad = true;
                return;
            }
            if (size_t(p - s) == 4 && memcmp(s, "null", 4) == 0)
                leaf("", 0);
            else
                leaf(s, size_t(p - s));
        }
    }
};

void parse_json(txn *t, const char *body, size_t n) {
    json_reader j;
    j.t = t;
    j.p = body;
    j.end = body + n;
    memcpy(j.path, "json", 4);
    j.plen = 4;
    j.value(0);
    j.ws();
    if (j.bad || j.p != j.end) {
        // A body that is not JSON is still inspected: whole, as one argument.
        set_scalar(t, V_REQBODY_ERROR, "1", 1);
        add_item(t, C_ARGS_POST, "json", 4, body, n);
    }
}

void collect_body(txn *t, const char *body, size_t n) {
    const char *proc = t->scalar[V_REQBODY_PROCESSOR - SCALAR_FIRST];
    // The body as sent, whatever processor reads it (as ModSecurity gives it).
    set_scalar(t, V_REQUEST_BODY, body, n);
    if (strcmp(proc, "URLENCODED") == 0)
        split_pairs(t, C_ARGS_POST, body, n);
    else if (strcmp(proc, "MULTIPART") == 0)
        parse_multipart(t, body, n);
    else if (strcmp(proc, "JSON") == 0)
        parse_json(t, body, n);
    set_scalar_num(t, V_REQUEST_BODY_LENGTH, n);
    set_scalar_num(t, V_FULL_REQUEST_LENGTH, t->head_len + n);
}

void finish_collections(txn *t) {
    uint64_t size = 0;
    for (int c : {C_ARGS_GET, C_ARGS_POST})
        for (int32_t i = t->first[c]; i >= 0; i = t->items[i].next)
            size += t->items[i].nlen + t->items[i].vlen;
    set_scalar_num(t, V_ARGS_COMBINED_SIZE, size);
    set_scalar_num(t, V_DURATION, now_us() - t->started_us);
}

// ---- transaction variables -----------------------------------------------------------

inline bool slot_set(const txn *t, int s) {
    return s >= 0 && t->tx[s].gen == t->gen;
}

long long to_num(const char *p, size_t n) {
    size_t i = 0;
    while (i < n && (p[i] == ' ' || p[i] == '\t'))
        i++;
    bool neg = false;
    if (i < n && (p[i] == '-' || p[i] == '+')) neg = p[i++] == '-';
    long long v = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; i++)
        if (v < (1LL << 50)) v = v * 10 + (p[i] - '0');
    return neg ? -v : v;
}

// The numeric comparison operators on numbers already read.
bool num_compare(int op, long long v, long long c) {
    switch (op) {
    case OP_EQ:
        return v == c;
    case OP_GE:
        return v >= c;
    case OP_GT:
        return v > c;
    case OP_LE:
        return v <= c;
    default:
        return v < c;
    }
}

// Each variable's value read as a number (to_num of its text), kept as it is set: gates and
// scores read the same few variables hundreds of times per request.
inline long long *slot_nums(const txn *t) {
    return reinterpret_cast<long long *>(
        const_cast<char *>(reinterpret_cast<const char *>(t->tx + g_slots_alloc)) +
        g_slots_alloc * NUM_ROOM);
}

// to_num of a set variable's text.
inline long long slot_num(const txn *t, int s) {
    return slot_nums(t)[s];
}

// Sets variable s to text p of n bytes, whose number (to_num) is num.
void slot_put_text(txn *t, int s, const char *p, size_t n, long long num) {
    if (s < 0) return;
    slot_val &v = t->tx[s];
    v.gen = t->gen;
    v.p = p;
    v.len = uint32_t(n);
    slot_nums(t)[s] = num;
}

void slot_put(txn *t, int s, const char *p, size_t n) {
    if (!p) n = 0;
    slot_put_text(t, s, p ? p : "", n, p ? to_num(p, n) : 0);
}

// A setvar's constant value.
void slot_put_const(txn *t, int s, const macro &m) {
    slot_put_text(t, s, m.text.data(), m.text.size(), m.num);
}

void slot_put_num(txn *t, int s, long long n) {
    if (s < 0) return;
    slot_val &v = t->tx[s];
    v.gen = t->gen;
    char *num = reinterpret_cast<char *>(t->tx + g_slots_alloc) + size_t(s) * NUM_ROOM;
    const int k = decimal(n, num);
    v.p = num;
    v.len = uint32_t(k);
    // to_num gives back every number of this size exactly.
    constexpr long long exact = 1LL << 50;
    slot_nums(t)[s] = n > -exact && n < exact ? n : to_num(num, size_t(k));
}

// to_num of the macro's expansion.
long long macro_num(txn *t, const macro &m, int64_t rule_id, int b);

// ---- macros ---------------------------------------------------------------------------

void scalar_of(const txn *t, uint8_t v, const char **p, size_t *n) {
    if (v >= SCALAR_FIRST && v < V_SCALAR_END) {
        *p = t->scalar[v - SCALAR_FIRST];
        *n = t->scalar_len[v - SCALAR_FIRST];
        return;
    }
    *p = "";
    *n = 0;
}

// Appends the first n bytes of s (up to a NUL) at *k, as snprintf(b + *k, cap - *k, "%.*s")
// does, and adds their number to *k (past cap when they were cut). Messages are written on
// every blocked or alerted request; snprintf costs several times the copy.
void put_text(char *b, size_t cap, size_t *k, const char *s, size_t n) {
    n = strnlen(s, n);
    if (*k < cap) {
        const size_t c = n < cap - *k - 1 ? n : cap - *k - 1;
        memcpy(b + *k, s, c);
        b[*k + c] = 0;
    }
    *k += n;
}

void put_str(char *b, size_t cap, size_t *k, const char *s) {
    put_text(b, cap, k, s, strlen(s));
}

size_t matched_name(const txn *t, const match_rec *m, char *out, size_t cap) {
    if (!m) return 0;
    size_t k = 0;
    put_str(out, cap, &k, var_label(m->var));
    if (m->nlen) {
        put_text(out, cap, &k, ":", 1);
        put_text(out, cap, &k, m->name, m->nlen);
    }
    (void)t;
    return k < cap ? k : cap - 1;
}

// "name=value" of a match (the value before the transformations, at most 200 bytes).
void put_match(char *b, size_t cap, const txn *t, const match_rec *m) {
    char nb[300];
    const size_t nk = matched_name(t, m, nb, sizeof nb);
    size_t k = 0;
    b[0] = 0;
    put_text(b, cap, &k, nb, nk);
    put_text(b, cap, &k, "=", 1);
    put_text(b, cap, &k, m->raw, m->rlen > 200 ? 200 : m->rlen);
}

// Expands m into buffer b (of g_mbuf); returns the text.
const char *expand(txn *t, const macro &m, int64_t rule_id, int b, size_t *n) {
    if (!m.dynamic) {
        *n = m.text.size();
        return m.text.c_str();
    }
    char *out = g_mbuf[b];
    const size_t cap = sizeof g_mbuf[b] - 1;
    size_t o = 0;
    auto put = [&](const char *p, size_t k) {
        if (o + k > cap) k = cap - o;
        memcpy(out + o, p, k);
        o += k;
    };
    for (const macro_part &part : m.parts) {
        if (part.literal) {
            put(part.text.data(), part.text.size());
        } else if (part.var == V_TX || part.var == V_IP || part.var == V_GLOBAL) {
            if (slot_set(t, part.slot)) put(t->tx[part.slot].p, t->tx[part.slot].len);
        } else if (part.var == V_MATCHED_VAR) {
            if (t->last_match) put(t->last_match->val, t->last_match->vlen);
        } else if (part.var == V_MATCHED_VAR_NAME) {
            char nb[300];
            const size_t k = matched_name(t, t->last_match, nb, sizeof nb);
            put(nb, k);
        } else if (part.var < V_TX && !part.text.empty()) {
            int coll = -1;
            switch (part.var) {
            case V_REQUEST_HEADERS:
                coll = C_HEADERS;
                break;
            case V_REQUEST_COOKIES:
                coll = C_COOKIES;
                break;
            case V_ARGS_GET:
                coll = C_ARGS_GET;
                break;
            case V_ARGS_POST:
                coll = C_ARGS_POST;
                break;
            case V_ARGS:
                coll = t->first[C_ARGS_GET] >= 0 ? C_ARGS_GET : C_ARGS_POST;
                break;
            default:
                break;
            }
            for (int32_t i = coll >= 0 ? t->first[coll] : -1; i >= 0; i = t->items[i].next) {
                const item &it = t->items[i];
                if (it.nlen == part.text.size() &&
                    strncasecmp(it.name, part.text.data(), it.nlen) == 0) {
                    put(it.val, it.vlen);
                    break;
                }
            }
        } else if (part.var == 0xff) {
            char nb[24];
            const int k = snprintf(nb, sizeof nb, "%lld", static_cast<long long>(rule_id));
            put(nb, size_t(k));
        } else {
            const char *p;
            size_t k;
            scalar_of(t, part.var, &p, &k);
            put(p, k);
        }
    }
    out[o] = 0;
    *n = o;
    return out;
}

long long macro_num(txn *t, const macro &m, int64_t rule_id, int b) {
    if (!m.dynamic) return m.num;
    if (m.num_slot >= 0) {
        // expand() keeps at most the room of its buffer.
        if (!slot_set(t, m.num_slot)) return 0;
        if (t->tx[m.num_slot].len < sizeof g_mbuf[b]) return slot_num(t, m.num_slot);
    }
    size_t n = 0;
    const char *p = expand(t, m, rule_id, b, &n);
    return to_num(p, n);
}

// ---- transformations with a per-phase cache ------------------------------------------------

struct value_view {
    const char *p;
    size_t n;
    nx_regex_subject *subj; // cached measurement, or null
    int key;                // cache key of the raw value, or -1
    int chain;
};

inline bool has(const uint64_t *bytes, unsigned char c) {
    return (bytes[c >> 6] >> (c & 63)) & 1;
}

// What follows "&" where htmlEntityDecode decodes (letters lower case, as pairs are kept).
constexpr char entity_starts[] = {'#', 'q', 'a', 'l', 'g', 'n'};

// For each step, the bytes and byte pairs whose presence may make it change a value: a
// value holding none of them comes out of the step as it went in.
struct step_trigger {
    uint64_t bytes[4];
    uint16_t pairs[8];
    uint8_t n_pairs;
    bool always; // the step makes a new text whatever the value holds
};

struct step_triggers {
    step_trigger k[SRT_COUNT];
    step_triggers() {
        auto put = [](step_trigger &t, const char *set) {
            for (const char *c = set; *c; c++)
                t.bytes[uint8_t(*c) >> 6] |= uint64_t{1} << (uint8_t(*c) & 63);
        };
        auto pair = [](step_trigger &t, char a, char b) {
            t.pairs[t.n_pairs++] = uint16_t(nx_regex_pair_hash(uint8_t(a), uint8_t(b)));
        };
        const char *upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
        const char *space = "\t\n\r\f\v\xa0";
        for (int i = 0; i < SRT_COUNT; i++)
            k[i] = step_trigger{{0, 0, 0, 0}, {}, 0, true};
        for (int i :
             {SRT_LOWERCASE, SRT_URLDECODE, SRT_URLDECODEUNI, SRT_HTMLENTITYDECODE, SRT_JSDECODE,
              SRT_CSSDECODE, SRT_UTF8TOUNICODE, SRT_REMOVENULLS, SRT_REPLACENULLS,
              SRT_REMOVEWHITESPACE, SRT_COMPRESSWHITESPACE, SRT_REPLACECOMMENTS, SRT_REMOVECOMMENTS,
              SRT_CMDLINE, SRT_NORMALIZEPATH, SRT_NORMALIZEPATHWIN})
            k[i].always = false;
        put(k[SRT_LOWERCASE], upper);
        put(k[SRT_URLDECODE], "%+");
        put(k[SRT_URLDECODEUNI], "%+");
        // Only "&#" and the names it knows ("&quot", "&amp", "&lt", "&gt", "&nbsp", in
        // either case) make a change.
        for (const char c : entity_starts)
            pair(k[SRT_HTMLENTITYDECODE], '&', c);
        put(k[SRT_JSDECODE], "\\");
        put(k[SRT_CSSDECODE], "\\");
        k[SRT_UTF8TOUNICODE].bytes[2] = k[SRT_UTF8TOUNICODE].bytes[3] = ~uint64_t{0};
        k[SRT_REMOVENULLS].bytes[0] = k[SRT_REPLACENULLS].bytes[0] = 1;
        put(k[SRT_REMOVEWHITESPACE], space);
        put(k[SRT_REMOVEWHITESPACE], " ");
        put(k[SRT_COMPRESSWHITESPACE], space);
        pair(k[SRT_COMPRESSWHITESPACE], ' ', ' ');
        put(k[SRT_REPLACECOMMENTS], "*");
        put(k[SRT_REMOVECOMMENTS], "*-#");
        put(k[SRT_CMDLINE], upper);
        put(k[SRT_CMDLINE], space);
        // Single blanks stay as they are: only runs, and blanks before "/" and "(".
        put(k[SRT_CMDLINE], "\\\"'^,;");
        pair(k[SRT_CMDLINE], ' ', ' ');
        pair(k[SRT_CMDLINE], ' ', '/');
        pair(k[SRT_CMDLINE], ' ', '(');
        put(k[SRT_NORMALIZEPATH], ".");
        pair(k[SRT_NORMALIZEPATH], '/', '/');
        put(k[SRT_NORMALIZEPATHWIN], ".\\");
        pair(k[SRT_NORMALIZEPATHWIN], '/', '/');
    }
};
const step_triggers g_steps;

// True when the bytes a value holds show that the step leaves it unchanged.
bool step_is_identity(int kind, const nx_regex_subject *s) {
    const step_trigger &t = g_steps.k[kind];
    if (t.always) return false;
    if ((s->bytes[0] & t.bytes[0]) | (s->bytes[1] & t.bytes[1]) | (s->bytes[2] & t.bytes[2]) |
        (s->bytes[3] & t.bytes[3]))
        return false;
    for (int i = 0; i < t.n_pairs; i++)
        if ((s->pairs[t.pairs[i] >> 6] >> (t.pairs[i] & 63)) & 1) return false;
    return true;
}

// The measured subject of a raw value (shared by every chain that leaves it unchanged);
// null when the subjects are used up. The steps that would leave it as it is are worked
// out as chains ask (known: the steps looked at so far).
raw_ent *raw_entry(const char *p, size_t n, int key) {
    raw_ent &e = g_raw[size_t(key)];
    const uint32_t gen = gen_for(key);
    if (e.gen == gen) return &e;
    if (g_subj_used >= g_subj_size) return nullptr;
    nx_regex_subject *s = &g_subj[g_subj_used++];
    nx_regex_subject_init_len(s, reinterpret_cast<const u_char *>(p), n);
    e.gen = gen;
    e.subj = s;
    e.known = e.same = 1; // "none" is never a step
    return &e;
}

// Whether every step of kinds leaves the raw value as it is.
bool steps_leave(raw_ent *e, uint32_t kinds) {
    uint32_t todo = kinds & ~e->known;
    while (todo) {
        const int k = __builtin_ctz(todo);
        todo &= todo - 1;
        if (step_is_identity(k, e->subj)) e->same |= uint32_t{1} << k;
    }
    e->known |= kinds;
    return (kinds & ~e->same) == 0;
}

nx_regex_subject *raw_subject(const char *p, size_t n, int key) {
    const raw_ent *e = raw_entry(p, n, key);
    return e ? e->subj : nullptr;
}

// True when the value lacks a literal group of the rule's expression (searched once per
// value for all rules).
bool lacks_literals(const rule &r, const char *p, size_t n, int key) {
    uint64_t *bits = g_lit_bits + size_t(key) * g_lit_words;
    const uint32_t gen = gen_for(key);
    if (g_lit_gen[key] != gen) {
        memset(bits, 0, g_lit_words * sizeof(uint64_t));
        nx_literal_index_scan(g_lits, reinterpret_cast<const unsigned char *>(p), n, bits);
        g_lit_gen[key] = gen;
    }
    for (uint32_t g = 0; g < r.lit_groups; g++) {
        const uint32_t slot = uint32_t(r.lit_base) + g;
        if (!((bits[slot >> 6] >> (slot & 63)) & 1)) return true;
    }
    return false;
}

// True when the rule's expression provably cannot match the raw value through its chain;
// *screened is set when its phrase pairs were found present.
bool literals_rule_out(const rule &r, const char *p, size_t n, int key, bool *screened) {
    const bool phrases = r.phrases && r.oper.pm;
    if ((r.lit_base < 0 && !phrases) || key < 0 || !nx_regex_prechecks()) return false;
    if (!phrases && !g_lits) return false;
    const chain_info &ci = g_chain_info[size_t(r.chain_id)];
    if (ci.opaque) return false;
    const nx_regex_subject *raw = raw_subject(p, n, key);
    if (!raw) return false;
    if ((raw->bytes[0] & ci.trig[0]) | (raw->bytes[1] & ci.trig[1]) | (raw->bytes[2] & ci.trig[2]) |
        (raw->bytes[3] & ci.trig[3]))
        return false;
    for (uint16_t pr : ci.pairs)
        if ((raw->pairs[pr >> 6] >> (pr & 63)) & 1) return false;
    // The chain leaves the text as it is (letter case aside): what the raw value lacks,
    // the transformed one lacks too.
    if (phrases) {
        if (!mod_phrase_index_may_occur(r.oper.pm, raw->pairs, raw->folded)) return true;
        *screened = true;
        return false;
    }
    return lacks_literals(r, p, n, key);
}

// ---- one test per rule for all the values of a collection ----------------------------

// What the raw values of one collection (values or names) hold together: bytes, pairs and
// required literals. A rule whose chain leaves every one of them as it is (no value holds
// a byte a step acts on) and whose literals or phrases the union lacks cannot match any.
constexpr size_t CHAINS_NOTED = 128;
struct coll_union {
    uint32_t gen;
    bool ok; // every value was measured
    uint32_t max_len;
    uint64_t bytes[4], folded[4], pairs[64];
    uint64_t *lits;
    // Per transformation chain (the first CHAINS_NOTED): whether it was looked at, and
    // whether it leaves every value as it is (letter case aside); many rules share a chain.
    uint64_t chain_known[CHAINS_NOTED / 64], chain_same[CHAINS_NOTED / 64];
};
coll_union g_union[C_COUNT][2];

void measure_literals(const char *p, size_t n, int key) {
    uint64_t *bits = g_lit_bits + size_t(key) * g_lit_words;
    if (g_lit_gen[key] == gen_for(key)) return;
    memset(bits, 0, g_lit_words * sizeof(uint64_t));
    nx_literal_index_scan(g_lits, reinterpret_cast<const unsigned char *>(p), n, bits);
    g_lit_gen[key] = gen_for(key);
}

coll_union &union_of(const txn *t, int coll, int names) {
    coll_union &u = g_union[coll][names];
    if (u.gen == g_scalar_gen) return u;
    u.gen = g_scalar_gen;
    u.ok = true;
    u.max_len = 0;
    memset(u.chain_known, 0, sizeof u.chain_known);
    memset(u.chain_same, 0, sizeof u.chain_same);
    memset(u.bytes, 0, sizeof u.bytes);
    memset(u.folded, 0, sizeof u.folded);
    memset(u.pairs, 0, sizeof u.pairs);
    memset(u.lits, 0, g_lit_words * sizeof(uint64_t));
    for (int32_t i = t->first[coll]; i >= 0; i = t->items[i].next) {
        const item &it = t->items[i];
        const char *p = names ? it.name : it.val;
        const size_t n = names ? it.nlen : it.vlen;
        const int key = names ? i + int(ITEMS_MAX) : i;
        const raw_ent *e = raw_entry(p, n, key);
        if (!e) {
            u.ok = false;
            return u;
        }
        if (n > u.max_len) u.max_len = uint32_t(n);
        for (int w = 0; w < 4; w++) {
            u.bytes[w] |= e->subj->bytes[w];
            u.folded[w] |= e->subj->folded[w];
        }
        for (int w = 0; w < 64; w++)
            u.pairs[w] |= e->subj->pairs[w];
        measure_literals(p, n, key);
        const uint64_t *bits = g_lit_bits + size_t(key) * g_lit_words;
        for (size_t w = 0; w < g_lit_words; w++)
            u.lits[w] |= bits[w];
    }
    return u;
}

// What each rule's expression needs of a subject (length, bytes), by rule index.
std::vector<nx_regex_needs> g_needs;
const rule *g_needs_base = nullptr; // the rule g_needs[0] belongs to

bool holds_either_case(const uint64_t *bytes, int unit) {
    const unsigned char c = static_cast<unsigned char>(unit);
    if (has(bytes, c)) return true;
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z' && has(bytes, c ^ 0x20);
}

// True when no value of at most max_len bytes holding only bytes (folded: the same, letters
// lower-cased) can match the rule's expression after a chain that leaves values as they are
// but for letter case and cut ends.
bool needs_rule_out(const rule &r, const chain_info &ci, const uint64_t *bytes,
                    const uint64_t *folded, uint32_t max_len) {
    if (!r.has_needs) return false;
    if (max_len < r.need_len) return true;
    if (r.need_first >= 0 && !holds_either_case(bytes, r.need_first)) return true;
    if (r.need_last >= 0 && !holds_either_case(bytes, r.need_last)) return true;
    if (!r.need_bitmap || ci.raises_case) return false;
    const nx_regex_needs &nd = g_needs[size_t(&r - g_needs_base)];
    return !(((bytes[0] | folded[0]) & nd.bitmap[0]) | ((bytes[1] | folded[1]) & nd.bitmap[1]) |
             ((bytes[2] | folded[2]) & nd.bitmap[2]) | ((bytes[3] | folded[3]) & nd.bitmap[3]));
}

// True when no step of the chain acts on a value holding only bytes and pairs.
bool chain_leaves(const chain_info &ci, const uint64_t *bytes, const uint64_t *pairs) {
    if ((bytes[0] & ci.trig[0]) | (bytes[1] & ci.trig[1]) | (bytes[2] & ci.trig[2]) |
        (bytes[3] & ci.trig[3]))
        return false;
    for (uint16_t pr : ci.pairs)
        if ((pairs[pr >> 6] >> (pr & 63)) & 1) return false;
    return true;
}

// chain_leaves for the values of a collection, noted per chain.
bool chain_leaves_union(coll_union &u, int chain) {
    const chain_info &ci = g_chain_info[size_t(chain)];
    if (size_t(chain) >= CHAINS_NOTED) return chain_leaves(ci, u.bytes, u.pairs);
    const uint64_t bit = uint64_t{1} << (chain & 63);
    const int w = chain >> 6;
    if (!(u.chain_known[w] & bit)) {
        u.chain_known[w] |= bit;
        if (chain_leaves(ci, u.bytes, u.pairs)) u.chain_same[w] |= bit;
    }
    return u.chain_same[w] & bit;
}

// With the chain known to leave the values as they are (letter case aside): true when the
// rule cannot match any value that bytes, pairs, literals and length describe.
bool lacks_what_rule_needs(const rule &r, const uint64_t *bytes, const uint64_t *folded,
                           const uint64_t *pairs, const uint64_t *lits, uint32_t max_len) {
    const chain_info &ci = g_chain_info[size_t(r.chain_id)];
    if (needs_rule_out(r, ci, bytes, folded, max_len)) return true;
    if (r.phrases) return !mod_phrase_index_may_occur(r.oper.pm, pairs, folded);
    for (uint32_t g = 0; g < r.lit_groups; g++) {
        const uint32_t slot = uint32_t(r.lit_base) + g;
        if (!((lits[slot >> 6] >> (slot & 63)) & 1)) return true;
    }
    return false;
}

// The collections (bit 2 * coll_id, + 1 for their names) whose values a collection variable
// yields; 0 for scalars and the rest.
uint32_t unions_of(uint8_t var) {
    constexpr uint32_t get = 1u << (2 * C_ARGS_GET), post = 1u << (2 * C_ARGS_POST);
    switch (var) {
    case V_ARGS:
        return get | post;
    case V_ARGS_NAMES:
        return (get | post) << 1;
    case V_ARGS_GET:
        return get;
    case V_ARGS_GET_NAMES:
        return get << 1;
    case V_ARGS_POST:
        return post;
    case V_ARGS_POST_NAMES:
        return post << 1;
    case V_REQUEST_COOKIES:
    case V_REQUEST_COOKIES_NAMES:
        return 1u << (2 * C_COOKIES + (var == V_REQUEST_COOKIES_NAMES));
    case V_REQUEST_HEADERS:
    case V_REQUEST_HEADERS_NAMES:
        return 1u << (2 * C_HEADERS + (var == V_REQUEST_HEADERS_NAMES));
    case V_FILES:
    case V_FILES_NAMES:
        return 1u << (2 * C_FILES + (var == V_FILES_NAMES));
    case V_MULTIPART_PART_HEADERS:
        return 1u << (2 * C_MPH);
    default:
        return 0;
    }
}

// The collections of this phase's request that hold values (bits as unions_of gives them).
uint32_t g_unions_present = 0;

// True when no value the rule's targets yield can match it.
bool rule_ruled_out(const txn *t, const rule &r) {
    if (!r.pretest || !nx_regex_prechecks() || !g_union_lits) return false;
    for (int pi = 0; pi < r.pre_n; pi++) {
        // A scalar: its own value.
        const int s = r.pre_var[pi] - SCALAR_FIRST;
        const int key = int(2 * ITEMS_MAX) + s;
        const raw_ent *e = raw_entry(t->scalar[s], t->scalar_len[s], key);
        if (!e) return false;
        measure_literals(t->scalar[s], t->scalar_len[s], key);
        if (!chain_leaves(g_chain_info[size_t(r.chain_id)], e->subj->bytes, e->subj->pairs) ||
            !lacks_what_rule_needs(r, e->subj->bytes, e->subj->folded, e->subj->pairs,
                                   g_lit_bits + size_t(key) * g_lit_words, t->scalar_len[s]))
            return false;
    }
    for (uint32_t m = r.pre_unions & g_unions_present; m; m &= m - 1) {
        const int b = __builtin_ctz(m);
        coll_union &u = union_of(t, b >> 1, b & 1);
        if (!u.ok || !chain_leaves_union(u, r.chain_id) ||
            !lacks_what_rule_needs(r, u.bytes, u.folded, u.pairs, u.lits, u.max_len))
            return false;
    }
    return true;
}

// The raw value of key lower-cased, made once per value (g_cache's last row); false when
// there is no room for it.
bool lower_cased(const char *p, size_t n, int key, value_view *out) {
    cache_ent &e = g_cache[g_lower_row * g_cache_keys + size_t(key)];
    if (e.gen != gen_for(key)) {
        if (g_tbuf_used + n > g_tbuf_size) return false;
        char *d = g_tbuf + g_tbuf_used;
        if (sr_transform_apply(SRT_LOWERCASE, p, n, d) != long(n)) return false;
        g_tbuf_used += n;
        e.gen = gen_for(key);
        e.p = d;
        e.len = uint32_t(n);
        e.subj = nullptr;
    }
    out->p = e.p;
    out->n = e.len;
    out->subj = e.subj;
    out->chain = int(g_lower_row);
    return true;
}

// The value after the rule's transformation chain.
value_view transformed(const rule &r, const char *p, size_t n, int key) {
    value_view out{p, n, nullptr, key, r.chain_id};
    const std::vector<uint8_t> &chain = rules().chains[size_t(r.chain_id)];
    cache_ent *ce = nullptr;
    raw_ent *re = nullptr;
    if (key >= 0 && size_t(key) < g_cache_keys) {
        // Most values come through most chains as they are: known from the raw value alone.
        re = raw_entry(p, n, key);
        if (!nx_regex_prechecks()) re = nullptr; // the reference path: every step is run
        const uint32_t kinds = g_chain_info[size_t(r.chain_id)].kinds;
        if (re && steps_leave(re, kinds)) {
            out.subj = re->subj;
            return out;
        }
        // When lowercase is the only step that changes the value, the chain gives the
        // lower-cased value whatever its other steps and their order (none of them acts on
        // a byte or pair lowercase makes): one copy, measured once, serves all such chains.
        constexpr uint32_t lower = uint32_t{1} << SRT_LOWERCASE;
        if (re && (kinds & lower) && steps_leave(re, kinds & ~lower) &&
            lower_cased(p, n, key, &out))
            return out;
        ce = &g_cache[size_t(r.chain_id) * g_cache_keys + size_t(key)];
        if (ce->gen == gen_for(key)) {
            out.p = ce->p;
            out.n = ce->len;
            out.subj = ce->subj;
            return out;
        }
    }
    nx_regex_subject *raw = re ? re->subj : nullptr;
    if (!raw && key >= 0 && size_t(key) < g_cache_keys) raw = raw_subject(p, n, key);
    const char *cur = p;
    size_t len = n;
    int scratch = 0;
    bool cacheable = ce != nullptr;
    for (uint8_t k : chain) {
        if (cur == p && re && steps_leave(re, uint32_t{1} << k)) continue;
        const size_t need = sr_transform_room(k, len);
        char *dst;
        if (cacheable && g_tbuf_used + need <= g_tbuf_size) {
            dst = g_tbuf + g_tbuf_used;
        } else {
            cacheable = false;
            if (need > g_scratch_size) continue; // beyond any request value
            dst = g_scratch[scratch];
        }
        const long r2 = sr_transform_apply(k, cur, len, dst);
        if (r2 < 0) continue;
        if (dst == g_tbuf + g_tbuf_used)
            g_tbuf_used += size_t(r2);
        else
            scratch ^= 1;
        cur = dst;
        len = size_t(r2);
    }
    out.p = cur;
    out.n = len;
    if (cur == p) out.subj = raw;
    if (ce && cacheable) {
        ce->gen = gen_for(key);
        ce->p = cur;
        ce->len = uint32_t(len);
        ce->subj = out.subj;
    } else if (ce) {
        ce->gen = 0;
    }
    return out;
}

// The value's measured subject, made once per value and chain.
nx_regex_subject *subject_of(value_view &v, nx_regex_subject *local) {
    if (v.subj) return v.subj;
    nx_regex_subject *s = local;
    if (v.key >= 0 && g_subj_used < g_subj_size) {
        s = &g_subj[g_subj_used++];
        cache_ent &ce = g_cache[size_t(v.chain) * g_cache_keys + size_t(v.key)];
        if (ce.gen == gen_for(v.key) && ce.p == v.p) ce.subj = s;
    }
    nx_regex_subject_init_len(s, reinterpret_cast<const u_char *>(v.p), v.n);
    v.subj = s;
    return s;
}

// ---- rules that found nothing in a header text on earlier requests --------------------------

// A client sends the same headers (User-Agent, Accept, ...) on every request of its
// connection, and browsers of one kind send the same texts: for each header name and value
// text seen lately, the rules whose operator, after their chain, found no match in it. The
// answer depends on the text alone (rules whose parameter holds a variable are not noted),
// so it is reused only for the same bytes; a table of few entries bounds the memory.
constexpr size_t MEMO_ENTRIES = 256;
constexpr size_t MEMO_TEXT = 512;
struct memo_ent {
    uint64_t hash;
    uint32_t len;
    uint32_t version; // changes when the entry is given to another text
    char text[MEMO_TEXT];
};
struct memo_ref {
    uint32_t gen;
    int32_t ent; // or -1: not noted (too long)
    uint32_t version;
};
memo_ent *g_memo;
uint64_t *g_memo_bits; // per entry, g_memo_words words: rules that did not match
size_t g_memo_words = 0;
memo_ref *g_memo_ref;           // per item key (values, then names)
std::vector<uint8_t> g_memo_ok; // per rule: its verdict on a value depends on the value alone

void release_memo() {
    free(g_memo);
    free(g_memo_bits);
    free(g_memo_ref);
    g_memo = nullptr;
    g_memo_bits = nullptr;
    g_memo_ref = nullptr;
    g_memo_words = 0;
}

// The no-match bits of the header text of item key, or null.
uint64_t *memo_bits(const char *p, size_t n, int key) {
    memo_ref &ref = g_memo_ref[size_t(key)];
    if (ref.gen != g_item_gen) {
        ref.gen = g_item_gen;
        ref.ent = -1;
        if (n > MEMO_TEXT) return nullptr;
        uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
        for (size_t i = 0; i < n; i++)
            h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ull;
        const size_t i = size_t(h ^ (h >> 29)) % MEMO_ENTRIES;
        memo_ent &e = g_memo[i];
        if (!(e.hash == h && e.len == n && memcmp(e.text, p, n) == 0)) {
            e.hash = h;
            e.len = uint32_t(n);
            e.version++;
            memcpy(e.text, p, n);
            memset(g_memo_bits + i * g_memo_words, 0, g_memo_words * sizeof(uint64_t));
        }
        ref.ent = int32_t(i);
        ref.version = e.version;
    }
    if (ref.ent < 0 || g_memo[ref.ent].version != ref.version) return nullptr;
    return g_memo_bits + size_t(ref.ent) * g_memo_words;
}

// ---- operators --------------------------------------------------------------------------

bool utf8_invalid(const unsigned char *s, size_t n) {
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t len;
        unsigned cp;
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return true;
        }
        if (i + len > n) return true;
        for (size_t k = 1; k < len; k++) {
            if ((s[i + k] & 0xc0) != 0x80) return true;
            cp = cp << 6 | (s[i + k] & 0x3f);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return true;
        i += len;
    }
    return false;
}

bool ip_in(const op &o, const char *p, size_t n) {
    char buf[64];
    if (n >= sizeof buf) return false;
    memcpy(buf, p, n);
    buf[n] = 0;
    uint8_t a[16] = {0};
    int fam = 0;
    if (inet_pton(AF_INET, buf, a) == 1)
        fam = 4;
    else if (inet_pton(AF_INET6, buf, a) == 1)
        fam = 6;
    if (!fam) return false;
    for (const ip_net &net : o.nets) {
        if (net.family != fam) continue;
        int bits = net.prefix;
        size_t k = 0;
        bool ok = true;
        for (; bits >= 8; bits -= 8, k++)
            if (a[k] != net.addr[k]) ok = false;
        if (ok && bits > 0) {
            const uint8_t mask = uint8_t(0xff << (8 - bits));
            if ((a[k] & mask) != (net.addr[k] & mask)) ok = false;
        }
        if (ok) return true;
    }
    return false;
}

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True when the operator (before negation) matches the value; captures go to TX.0-9.
// screened: the value's phrase pairs were found present already (letter case aside).
bool run_op(txn *t, const rule &r, value_view &v, const char *arg, size_t arg_n,
            bool screened = false) {
    const op &o = r.oper;
    switch (o.kind) {
    case OP_RX: {
        if (o.any) {
            if (r.capture) {
                const char *c = keep(t, v.p, v.n);
                slot_put(t, rules().capture_slot[0], c, c ? v.n : 0);
            }
            return true;
        }
        // Too short for any match: answered before the value is measured (transformed
        // values, a base64 decoding most of all, are measured only for the expressions).
        if (!v.subj && nx_regex_prechecks() && v.n < r.need_len) return false;
        nx_regex_subject local;
        nx_regex_subject *s = subject_of(v, &local);
        if (!r.capture) return nx_regex_match_subject(o.rx->regex, s) == 1;
        nx_regex_capture caps[NX_REGEX_MAX_CAPTURES];
        if (nx_regex_match_subject_captures(o.rx->regex, s, caps, NX_REGEX_MAX_CAPTURES) != 1)
            return false;
        const rule_set &rs = rules();
        for (int i = 0; i < NX_REGEX_MAX_CAPTURES; i++) {
            if (caps[i].start < 0) continue;
            const char *c = keep(t, v.p + caps[i].start, size_t(caps[i].end - caps[i].start));
            slot_put(t, rs.capture_slot[i], c, c ? size_t(caps[i].end - caps[i].start) : 0);
        }
        return true;
    }
    case OP_PM: {
        if (!o.pm) return false;
        if (!screened && v.subj && !mod_phrase_index_may_occur(o.pm, v.subj->pairs, v.subj->folded))
            return false;
        return mod_phrase_index_find(o.pm, v.p, v.n);
    }
    case OP_STREQ:
        return v.n == arg_n && memcmp(v.p, arg, arg_n) == 0;
    case OP_CONTAINS:
        return arg_n == 0 || memmem(v.p, v.n, arg, arg_n) != nullptr;
    case OP_CONTAINS_WORD: {
        if (arg_n == 0) return true;
        for (const char *s = v.p;
             (s = static_cast<const char *>(memmem(s, size_t(v.p + v.n - s), arg, arg_n))); s++) {
            const bool before = s == v.p || !word_char(s[-1]);
            const bool after = s + arg_n == v.p + v.n || !word_char(s[arg_n]);
            if (before && after) return true;
        }
        return false;
    }
    case OP_BEGINS:
        return v.n >= arg_n && memcmp(v.p, arg, arg_n) == 0;
    case OP_ENDS:
        return v.n >= arg_n && memcmp(v.p + v.n - arg_n, arg, arg_n) == 0;
    case OP_WITHIN:
        return v.n == 0 || memmem(arg, arg_n, v.p, v.n) != nullptr;
    case OP_EQ:
        return to_num(v.p, v.n) == to_num(arg, arg_n);
    case OP_GE:
        return to_num(v.p, v.n) >= to_num(arg, arg_n);
    case OP_GT:
        return to_num(v.p, v.n) > to_num(arg, arg_n);
    case OP_LE:
        return to_num(v.p, v.n) <= to_num(arg, arg_n);
    case OP_LT:
        return to_num(v.p, v.n) < to_num(arg, arg_n);
    case OP_BYTE_RANGE:
        if (v.subj && nx_regex_prechecks())
            return (v.subj->bytes[0] & ~o.bytes[0]) | (v.subj->bytes[1] & ~o.bytes[1]) |
                   (v.subj->bytes[2] & ~o.bytes[2]) | (v.subj->bytes[3] & ~o.bytes[3]);
        for (size_t i = 0; i < v.n; i++) {
            const unsigned char c = static_cast<unsigned char>(v.p[i]);
            if (!((o.bytes[c >> 6] >> (c & 63)) & 1)) return true;
        }
        return false;
    case OP_URL_ENCODING:
        for (size_t i = 0; i < v.n; i++)
            if (v.p[i] == '%' && (i + 2 >= v.n || hexv(v.p[i + 1]) < 0 || hexv(v.p[i + 2]) < 0))
                return true;
        return false;
    case OP_UTF8_ENCODING:
        return utf8_invalid(reinterpret_cast<const unsigned char *>(v.p), v.n);
    case OP_IPMATCH:
        return ip_in(o, v.p, v.n);
    case OP_SQLI:
        return detect_sqli(v.p, v.n);
    case OP_XSS:
        return detect_xss(v.p, v.n);
    case OP_UNCONDITIONAL:
        return true;
    default:
        return false;
    }
}

// ---- targets ------------------------------------------------------------------------------

// Answers of /regex/ selectors for the names of this transaction (names never change while
// it runs), so that a selector repeated over many rules runs once per name.
struct sel_ent {
    uint32_t gen;
    bool hit;
    const nx_regex *rx;
    const char *name;
    size_t n;
};
sel_ent g_sel_cache[1024];
char g_name_buf[HTTP_BUF_MAX + 1];

// ASCII letters compared without regard to case (names are compared many times per request;
// the library's locale-aware compare costs more than the comparison itself).
inline bool same_text_icase(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const unsigned char x = static_cast<unsigned char>(a[i]),
                            y = static_cast<unsigned char>(b[i]);
        if (x != y && ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z'))
            return false;
    }
    return true;
}

bool name_is(const target &x, const char *name, size_t n) {
    if (x.sel_kind == 0) return true;
    if (x.sel_kind == 1) return x.sel.size() == n && same_text_icase(x.sel.data(), name, n);
    if (x.sel_plain) {
        const size_t w = x.sel_word.size();
        if (w > n) return false;
        const size_t last = x.sel_plain == 2 ? 0 : n - w;
        // The expression sees the name up to a NUL byte.
        for (size_t at = 0; at <= last; at++)
            if (same_text_icase(name + at, x.sel_word.data(), w)) return !memchr(name, 0, at);
        return false;
    }
    const uintptr_t h =
        (reinterpret_cast<uintptr_t>(x.sel_rx) >> 4) * 31 + reinterpret_cast<uintptr_t>(name) + n;
    sel_ent &e = g_sel_cache[(h ^ (h >> 10)) & 1023];
    if (e.gen == g_item_gen && e.rx == x.sel_rx && e.name == name && e.n == n) return e.hit;
    const size_t k = n < HTTP_BUF_MAX ? n : HTTP_BUF_MAX;
    memcpy(g_name_buf, name, k);
    g_name_buf[k] = 0;
    const bool hit =
        ngx_regex_exec_match(x.sel_rx->regex, reinterpret_cast<const u_char *>(g_name_buf), nullptr,
                             0, 0) == 1;
    e = sel_ent{g_item_gen, hit, x.sel_rx, name, n};
    return hit;
}

bool same_var(uint8_t excl, uint8_t var) {
    if (excl == var) return true;
    if (excl == V_ARGS) return var == V_ARGS_GET || var == V_ARGS_POST;
    if (excl == V_ARGS_NAMES) return var == V_ARGS_GET_NAMES || var == V_ARGS_POST_NAMES;
    return false;
}

bool rule_has_tag(const rule &r, const std::string &tag) {
    for (const std::string &t : r.tags)
        if (t == tag) return true;
    return false;
}

bool excluded(const txn *t, const rule &starter, const rule &r, uint8_t var, const char *name,
              size_t n) {
    const bool own = (r.excl_vars >> var) & 1;
    if (!own && t->n_trm == 0) return false;
    if (own)
        for (const target *x = r.tbegin; x != r.tend; x++)
            if (x->exclude && same_var(x->var, var) && name_is(*x, name, n)) return true;
    for (uint32_t i = 0; i < t->n_trm; i++) {
        const target_rm &e = t->trm[i];
        const bool hit =
            e.tag ? rule_has_tag(starter, *e.tag) : (starter.id >= e.lo && starter.id <= e.hi);
        if (hit && same_var(e.tgt->var, var) && name_is(*e.tgt, name, n)) return true;
    }
    return false;
}

// Calls fn(name, nlen, value, vlen, key) for each value the target yields; fn returns
// true to stop. Returns true when stopped.
// What a value walk reads of every target, side by side for all rules (8 bytes each):
// the target record itself is read only for a selector or a transaction variable.
struct hot_target {
    uint8_t var;
    bool count;
    bool exclude;
    uint8_t sel_kind;
    uint32_t sel_len; // of an exact name: names of another length are not it
};
std::vector<hot_target> g_hot_targets;
const target *g_packed = nullptr; // the rule set's packed targets, g_hot_targets' twins

inline const hot_target *hot_of(const target *x) {
    return g_hot_targets.data() + (x - g_packed);
}

template <typename F>
bool each_value(txn *t, const rule &starter, const rule &r, const target &x, const hot_target &h,
                F &&fn) {
    const uint8_t v = h.var;
    // Whether a "!" target or a ctl can leave values of this variable out (most rules: no).
    const bool may_exclude = ((r.excl_vars >> v) & 1) || t->n_trm != 0;
    auto walk = [&](int coll, bool names) -> bool {
        for (int32_t i = t->first[coll]; i >= 0; i = t->items[i].next) {
            const item &it = t->items[i];
            if (h.sel_kind &&
                ((h.sel_kind == 1 && h.sel_len != it.nlen) || !name_is(x, it.name, it.nlen)))
                continue;
            if (may_exclude && excluded(t, starter, r, v, it.name, it.nlen)) continue;
            const bool stop = names ? fn(it.name, it.nlen, it.name, it.nlen, int(i), true)
                                    : fn(it.name, it.nlen, it.val, it.vlen, int(i), false);
            if (stop) return true;
        }
        return false;
    };
    switch (v) {
    case V_ARGS:
        return walk(C_ARGS_GET, false) || walk(C_ARGS_POST, false);
    case V_ARGS_GET:
        return walk(C_ARGS_GET, false);
    case V_ARGS_POST:
        return walk(C_ARGS_POST, false);
    case V_ARGS_NAMES:
        return walk(C_ARGS_GET, true) || walk(C_ARGS_POST, true);
    case V_ARGS_GET_NAMES:
        return walk(C_ARGS_GET, true);
    case V_ARGS_POST_NAMES:
        return walk(C_ARGS_POST, true);
    case V_REQUEST_COOKIES:
        return walk(C_COOKIES, false);
    case V_REQUEST_COOKIES_NAMES:
        return walk(C_COOKIES, true);
    case V_REQUEST_HEADERS:
        return walk(C_HEADERS, false);
    case V_REQUEST_HEADERS_NAMES:
        return walk(C_HEADERS, true);
    case V_FILES:
        return walk(C_FILES, false);
    case V_FILES_NAMES:
        return walk(C_FILES, true);
    case V_MULTIPART_PART_HEADERS:
        return walk(C_MPH, false);
    case V_TX:
    case V_IP:
    case V_GLOBAL: {
        const rule_set &rs = rules();
        if (x.slot >= 0) {
            if (!slot_set(t, x.slot)) return false;
            const std::string &nm = rs.slot_names[size_t(x.slot)];
            const size_t dot = nm.find('.') + 1;
            return fn(nm.data() + dot, nm.size() - dot, t->tx[x.slot].p, t->tx[x.slot].len, -1,
                      false);
        }
        const char *prefix = v == V_TX ? "tx." : (v == V_IP ? "ip." : "global.");
        const size_t pl = strlen(prefix);
        for (const int s : x.slot_list) {
            if (!slot_set(t, s)) continue;
            const std::string &nm = rs.slot_names[size_t(s)];
            if (may_exclude && excluded(t, starter, r, v, nm.data() + pl, nm.size() - pl)) continue;
            if (fn(nm.data() + pl, nm.size() - pl, t->tx[s].p, t->tx[s].len, -1, false))
                return true;
        }
        for (uint32_t d = 0; d < t->n_dyn; d++) {
            if (t->dyn_nlen[d] <= pl || memcmp(t->dyn_name[d], prefix, pl) != 0) continue;
            const char *nm = t->dyn_name[d] + pl;
            const size_t nl = t->dyn_nlen[d] - pl;
            if (!name_is(x, nm, nl) || (may_exclude && excluded(t, starter, r, v, nm, nl)))
                continue;
            if (fn(nm, nl, t->dyn_val[d], t->dyn_vlen[d], -1, false)) return true;
        }
        return false;
    }
    case V_MATCHED_VAR:
        return t->last_match && fn("", 0, t->last_match->val, t->last_match->vlen, -1, false);
    case V_MATCHED_VAR_NAME: {
        if (!t->last_match) return false;
        char nb[300];
        const size_t k = matched_name(t, t->last_match, nb, sizeof nb);
        const char *c = keep(t, nb, k);
        return c && fn("", 0, c, k, -1, false);
    }
    case V_MATCHED_VARS:
    case V_MATCHED_VARS_NAMES: {
        const int prev = t->cur ^ 1;
        for (uint32_t i = 0; i < t->n_matches[prev]; i++) {
            const match_rec &m = t->matches[prev][i];
            if (v == V_MATCHED_VARS) {
                if (fn(m.name, m.nlen, m.val, m.vlen, -1, false)) return true;
            } else {
                char nb[300];
                const size_t k = matched_name(t, &m, nb, sizeof nb);
                const char *c = keep(t, nb, k);
                if (c && fn("", 0, c, k, -1, false)) return true;
            }
        }
        return false;
    }
    default:
        if (v >= SCALAR_FIRST && v < V_SCALAR_END) {
            const int s = v - SCALAR_FIRST;
            return fn("", 0, t->scalar[s], t->scalar_len[s], int(2 * ITEMS_MAX) + s, false);
        }
        return false;
    }
}

void record_match(txn *t, uint8_t var, const char *name, size_t nlen, const value_view &v,
                  const char *raw, size_t rlen) {
    uint32_t &n = t->n_matches[t->cur];
    match_rec *m;
    if (n < MATCHES_MAX)
        m = &t->matches[t->cur][n++];
    else
        m = &t->matches[t->cur][MATCHES_MAX - 1];
    // Values in scratch that later rules reuse (or on the caller's stack) are copied into
    // the transaction; the request's own values and cached transformations stay put.
    auto stable = [&](const char *p) {
        return (p >= t->head && p < t->head + sizeof t->head) ||
               (p >= t->str && p < t->str + STR_MAX) || (p >= g_tbuf && p < g_tbuf + g_tbuf_size);
    };
    const char *val = v.p;
    size_t vlen = v.n;
    if (!stable(val)) {
        const char *c = keep(t, v.p, v.n);
        val = c ? c : "";
        vlen = c ? v.n : 0;
    }
    if (!stable(raw)) {
        const char *c = keep(t, raw, rlen);
        raw = c ? c : "";
        rlen = c ? rlen : 0;
    }
    m->var = var;
    m->name = name;
    m->nlen = uint32_t(nlen);
    m->val = val;
    m->vlen = uint32_t(vlen);
    m->raw = raw;
    m->rlen = uint32_t(rlen);
    m->captured = false;
    t->last_match = m;
}

// Notes the captures the match just made, for its own actions.
void record_captures(txn *t) {
    match_rec *m = const_cast<match_rec *>(t->last_match);
    const rule_set &rs = rules();
    if (!m) return;
    m->captured = true;
    for (int i = 0; i < 2; i++) {
        const int s = rs.capture_slot[i];
        const bool set = slot_set(t, s);
        m->cap[i] = set ? t->tx[s].p : nullptr;
        m->cap_len[i] = set ? t->tx[s].len : 0;
    }
}

// Before a match's actions: its captures back in TX.0 and TX.1.
void restore_captures(txn *t, const match_rec &m) {
    if (!m.captured) return;
    const rule_set &rs = rules();
    for (int i = 0; i < 2; i++)
        if (m.cap[i]) slot_put(t, rs.capture_slot[i], m.cap[i], m.cap_len[i]);
}

// multiMatch: the operator sees the value before the chain and after every step that
// changes it; true at the first that matches (v is then that form of the value).
bool run_op_each_step(txn *t, const rule &r, const char *val, size_t vlen, int key, const char *arg,
                      size_t arg_n, value_view *v) {
    *v = value_view{val, vlen, nullptr, key, r.chain_id};
    raw_ent *re = key >= 0 && size_t(key) < g_cache_keys ? raw_entry(val, vlen, key) : nullptr;
    if (re) v->subj = re->subj;
    const bool shortcuts = nx_regex_prechecks();
    if (!shortcuts) re = nullptr;
    if (run_op(t, r, *v, arg, arg_n) != r.oper.neg) return true;
    const char *cur = val;
    size_t len = vlen;
    int scratch = 0;
    // A step that leaves the value as it is gives the operator nothing new to see.
    for (uint8_t k : rules().chains[size_t(r.chain_id)]) {
        if (cur == val && re && steps_leave(re, uint32_t{1} << k)) continue;
        const size_t need = sr_transform_room(k, len);
        if (need > g_scratch_size) continue; // beyond any request value
        char *dst = g_scratch[scratch];
        const long n = sr_transform_apply(k, cur, len, dst);
        if (n < 0 || (shortcuts && size_t(n) == len && memcmp(dst, cur, len) == 0)) continue;
        cur = dst;
        len = size_t(n);
        scratch ^= 1;
        *v = value_view{cur, len, nullptr, -1, r.chain_id};
        if (run_op(t, r, *v, arg, arg_n) != r.oper.neg) return true;
    }
    return false;
}

// A transaction variable (or its count) against a constant: what the general walk would
// find, without it.
bool tx_number_matches(txn *t, const rule &r) {
    const int slot = r.number_slot;
    const bool set = slot_set(t, slot);
    if (!set && !r.number_count) return false; // no value to look at
    char b[24];
    const char *p;
    size_t n;
    long long v;
    if (r.number_count) {
        v = set ? 1 : 0;
        n = size_t(decimal(v, b));
        p = b;
    } else {
        p = t->tx[slot].p;
        n = t->tx[slot].len;
        v = slot_num(t, slot);
    }
    const long long c = r.number;
    const bool hit = num_compare(r.oper.kind, v, c);
    if (hit == r.oper.neg) return false;
    if (r.match_unread) return true;
    const value_view vv{p, n, nullptr, -1, r.chain_id};
    const target &x = *r.tbegin;
    if (x.count) {
        record_match(t, x.var, "", 0, vv, p, n);
    } else {
        const std::string &nm = rules().slot_names[size_t(x.slot)];
        const size_t dot = nm.find('.') + 1;
        record_match(t, x.var, nm.data() + dot, nm.size() - dot, vv, p, n);
    }
    return true;
}

// Evaluates one link; true when some value matched.
bool eval_link(txn *t, const rule &starter, const rule &r) {
    t->cur ^= 1;
    t->n_matches[t->cur] = 0;
    if (r.tbegin == r.tend) {
        // SecAction: no variables, always a match.
        return r.oper.kind == OP_UNCONDITIONAL;
    }
    if (r.tx_number) return tx_number_matches(t, r);
    if (rule_ruled_out(t, r)) return false;
    // The parameter, for the operators that compare with it.
    size_t arg_n = 0;
    const char *arg = "";
    if (r.compares_arg) arg = expand(t, r.oper.arg, starter.id, 1, &arg_n);
    bool matched = false;
    const bool all = r.collect_all;
    const hot_target *h = hot_of(r.tbegin);
    const size_t ri = size_t(&r - rules().rules.data());
    const bool memo_rule = g_memo && ri < g_memo_ok.size() && g_memo_ok[ri] && nx_regex_prechecks();
    for (const target *xp = r.tbegin; xp != r.tend; xp++, h++) {
        const target &x = *xp;
        if (h->exclude) continue;
        if (h->count) {
            size_t c = 0;
            each_value(t, starter, r, x, *h,
                       [&](const char *, size_t, const char *, size_t, int, bool) {
                           c++;
                           return false;
                       });
            char b[24];
            int k = 0;
            char rev[24];
            do
                rev[k++] = char('0' + c % 10);
            while ((c /= 10) && k < 23);
            for (int i = 0; i < k; i++)
                b[i] = rev[k - 1 - i];
            b[k] = 0;
            value_view v = transformed(r, b, size_t(k), -1);
            const bool hit = run_op(t, r, v, arg, arg_n) != r.oper.neg;
            if (hit) {
                record_match(t, h->var, "", 0, v, b, size_t(k));
                matched = true;
                if (!all) return true;
            }
            continue;
        }
        const bool stop = each_value(
            t, starter, r, x, *h,
            [&](const char *name, size_t nlen, const char *val, size_t vlen, int key, bool names) {
                const int ckey = key < 0 ? -1 : (names ? key + int(ITEMS_MAX) : key);
                uint64_t *memo = nullptr;
                if (memo_rule && key >= 0 && key < int(ITEMS_MAX) &&
                    t->items[key].coll == C_HEADERS) {
                    memo = memo_bits(val, vlen, ckey);
                    if (memo && ((memo[ri >> 6] >> (ri & 63)) & 1)) return false;
                }
                bool screened = false;
                if (!r.oper.neg && literals_rule_out(r, val, vlen, ckey, &screened)) {
                    if (memo) memo[ri >> 6] |= uint64_t{1} << (ri & 63);
                    return false;
                }
                value_view v;
                bool hit;
                if (r.multi_match) {
                    hit = run_op_each_step(t, r, val, vlen, ckey, arg, arg_n, &v);
                } else {
                    v = transformed(r, val, vlen, ckey);
                    hit = run_op(t, r, v, arg, arg_n, screened) != r.oper.neg;
                }
                if (!hit) {
                    if (memo) memo[ri >> 6] |= uint64_t{1} << (ri & 63);
                    return false;
                }
                record_match(t, h->var, name, nlen, v, val, vlen);
                if (r.capture) record_captures(t);
                matched = true;
                return !all;
            });
        if (stop) return true;
    }
    return matched;
}

bool removed_now(const txn *t, const rule &r) {
    if (r.removed) return true;
    for (uint32_t i = 0; i < t->n_rm; i++) {
        if (t->rm_tag[i]) {
            if (rule_has_tag(r, *t->rm_tag[i])) return true;
        } else if (r.id >= t->rm_lo[i] && r.id <= t->rm_hi[i]) {
            return true;
        }
    }
    return false;
}

// A setvar whose name no rule names as text: kept by name for this transaction.
void set_dynamic(txn *t, const rule &starter, const setvar &sv, const std::string &key) {
    uint32_t i = 0;
    while (i < t->n_dyn &&
           !(t->dyn_nlen[i] == key.size() && memcmp(t->dyn_name[i], key.data(), key.size()) == 0))
        i++;
    if (sv.kind == SV_UNSET) {
        if (i < t->n_dyn) t->dyn_vlen[i] = 0, t->dyn_name[i] = "", t->dyn_nlen[i] = 0;
        return;
    }
    if (i == t->n_dyn) {
        if (t->n_dyn >= DYN_MAX) {
            t->overflow = true;
            return;
        }
        const char *nm = keep(t, key.data(), key.size());
        if (!nm) return;
        t->dyn_name[i] = nm;
        t->dyn_nlen[i] = uint32_t(key.size());
        t->dyn_val[i] = "";
        t->dyn_vlen[i] = 0;
        t->n_dyn++;
    }
    size_t vn = 0;
    const char *val = expand(t, sv.value, starter.id, 0, &vn);
    if (sv.kind != SV_SET) {
        char b[24];
        const long long cur = to_num(t->dyn_val[i], t->dyn_vlen[i]);
        const long long d = to_num(val, vn);
        vn = size_t(snprintf(b, sizeof b, "%lld", sv.kind == SV_ADD ? cur + d : cur - d));
        val = b;
        const char *c = keep(t, val, vn);
        t->dyn_val[i] = c ? c : "";
        t->dyn_vlen[i] = c ? uint32_t(vn) : 0;
        return;
    }
    const char *c = keep(t, val, vn);
    t->dyn_val[i] = c ? c : "";
    t->dyn_vlen[i] = c ? uint32_t(vn) : 0;
}

void run_actions(txn *t, const rule &starter, const rule &link) {
    for (const setvar &sv : link.setvars) {
        int s = sv.slot;
        if (s < 0) {
            size_t nn = 0;
            const char *nm = expand(t, sv.name, starter.id, 0, &nn);
            // Names made at run time are looked up by text; the key keeps its room from one
            // request to the next.
            static std::string key;
            key.assign(nm, nn);
            for (char &c : key)
                if (c >= 'A' && c <= 'Z') c = char(c | 0x20);
            auto it = rules().slots.find(key);
            if (it == rules().slots.end()) {
                set_dynamic(t, starter, sv, key);
                continue;
            }
            s = it->second;
        }
        if (sv.kind == SV_UNSET) {
            t->tx[s].gen = 0;
            continue;
        }
        if (sv.kind == SV_SET) {
            if (sv.value.dynamic) {
                size_t vn = 0;
                const char *val = expand(t, sv.value, starter.id, 0, &vn);
                const char *c = keep(t, val, vn);
                slot_put(t, s, c, c ? vn : 0);
            } else {
                slot_put_const(t, s, sv.value);
            }
            continue;
        }
        const long long cur = slot_set(t, s) ? slot_num(t, s) : 0;
        const long long d = macro_num(t, sv.value, starter.id, 0);
        slot_put_num(t, s, sv.kind == SV_ADD ? cur + d : cur - d);
        if (sv.score && d > 0 && t->n_contrib < CONTRIB_MAX) {
            bool seen = false;
            for (uint32_t i = 0; i < t->n_contrib; i++)
                seen |= t->contrib[i] == starter.id;
            if (!seen) {
                if (t->n_contrib == 0 && t->last_match)
                    put_match(t->first_match, sizeof t->first_match, t, t->last_match);
                t->contrib[t->n_contrib++] = starter.id;
            }
        }
    }
    for (const ctl &c : link.ctls) {
        switch (c.kind) {
        case CTL_REMOVE_ID:
            if (t->n_rm < RM_MAX) {
                t->rm_lo[t->n_rm] = c.lo;
                t->rm_hi[t->n_rm] = c.hi;
                t->rm_tag[t->n_rm++] = nullptr;
            }
            break;
        case CTL_REMOVE_TAG:
            if (t->n_rm < RM_MAX) t->rm_tag[t->n_rm++] = &c.tag;
            break;
        case CTL_REMOVE_TARGET_ID:
        case CTL_REMOVE_TARGET_TAG:
            if (t->n_trm < RM_MAX)
                t->trm[t->n_trm++] = {c.lo, c.hi,
                                      c.kind == CTL_REMOVE_TARGET_TAG ? &c.tag : nullptr, &c.tgt};
            break;
        case CTL_ENGINE_OFF:
            t->stop = true;
            break;
        default:
            break;
        }
    }
}

void verdict(txn *t, const rule &starter, http_msg *msg) {
    size_t n = 0;
    const char *text = expand(t, starter.msg, starter.id, 0, &n);
    const size_t cap = sizeof g_log_msg;
    size_t k = 0;
    g_log_msg[0] = 0;
    put_text(g_log_msg, cap, &k, text, n);
    // A score-based block names its contributors.
    bool others = false;
    for (uint32_t i = 0; i < t->n_contrib; i++)
        others |= t->contrib[i] != starter.id;
    if (others && k > 0 && k < cap - 2) {
        put_str(g_log_msg, cap, &k, " (rules:");
        for (uint32_t i = 0; i < t->n_contrib && k < cap - 16; i++) {
            char d[24];
            put_text(g_log_msg, cap, &k, " ", 1);
            put_text(g_log_msg, cap, &k, d, size_t(decimal(t->contrib[i], d)));
        }
        if (k < cap - 2) put_text(g_log_msg, cap, &k, ")", 1);
    }
    size_t m = 0;
    g_match_str[0] = 0;
    if (t->first_match[0])
        put_str(g_match_str, sizeof g_match_str, &m, t->first_match);
    else if (t->last_match)
        put_match(g_match_str, sizeof g_match_str, t, t->last_match);
    g_outcome.disrupted = 1;
    g_outcome.rule_id = long(starter.id);
    size_t o = 0;
    g_outcome.message[0] = 0;
    put_str(g_outcome.message, sizeof g_outcome.message, &o, g_log_msg);
    if (msg && msg->rule_id < HTTP_ID_ATTACK_MIN) {
        msg->rule_id = int32_t(starter.id > 0x7fffffff ? 0x7fffffff : starter.id);
        if (msg->rule_id < HTTP_ID_ATTACK_MIN) msg->rule_id = HTTP_ID_ATTACK_MIN;
        msg->log_msg = g_log_msg;
        msg->match_str = g_match_str;
    }
}

char overflow_msg[512] = "Too many values to inspect";

// What eval_link finds for a step that is judged from its record: true when a target's
// value (or count) compares as the operator asks.
bool quick_matches(const txn *t, const program_step &st) {
    const long long c = st.number;
    for (int i = 0; i < st.quick; i++) {
        const int s = st.slot[i];
        const bool set = slot_set(t, s);
        if (!set && !((st.count >> i) & 1)) continue; // no value to look at
        const long long v = (st.count >> i) & 1 ? (set ? 1 : 0) : slot_num(t, s);
        const bool hit = num_compare(st.op, v, c);
        if (hit != st.neg) return true;
    }
    return false;
}

// Whether the rule is judged from its step (as quick_matches does), and what that reads.
void quick_step(const rule &r, program_step *st) {
    const uint8_t k = r.oper.kind;
    const size_t n = size_t(r.tend - r.tbegin);
    // Setting a constant reads nothing of the match, and setting it again changes nothing.
    bool sets_only =
        r.starter && r.next < 0 && r.ctls.empty() && (r.disrupt == DA_NONE || r.disrupt == DA_PASS);
    for (const setvar &sv : r.setvars)
        sets_only &= sv.kind == SV_SET && sv.slot >= 0 && !sv.value.dynamic;
    if (r.multi_match || r.capture || r.oper.arg.dynamic || n == 0 || n > 2 ||
        !rules().chains[size_t(r.chain_id)].empty() ||
        !(k == OP_EQ || k == OP_GE || k == OP_GT || k == OP_LE || k == OP_LT))
        return;
    for (size_t i = 0; i < n; i++) {
        const target &x = r.tbegin[i];
        if (x.exclude || x.slot < 0 || x.slot > 0x7fff ||
            !(x.var == V_TX || x.var == V_IP || x.var == V_GLOBAL))
            return;
    }
    for (size_t i = 0; i < n; i++) {
        st->slot[i] = int16_t(r.tbegin[i].slot);
        if (r.tbegin[i].count) st->count |= uint8_t(1u << i);
    }
    st->quick = uint8_t(n);
    if ((r.match_unread || sets_only) && r.skip_n <= 0x7fff)
        st->on_match = r.setvars.empty() ? 1 : 2;
    st->op = k;
    st->neg = r.oper.neg;
    st->number = to_num(r.oper.arg.text.data(), r.oper.arg.text.size());
}

// After a rule matched: its skipAfter or skip.
void skip_on(const program_step &st, int skip_n, const program_step *steps, size_t n_steps,
             size_t *pc) {
    if (st.skips_after) {
        *pc = st.jump < 0 ? n_steps : size_t(st.jump);
    } else if (skip_n > 0) {
        int left = skip_n;
        while (left > 0 && *pc + 1 < n_steps) {
            ++*pc;
            if (steps[*pc].entry >= 0) left--;
        }
    }
}

void run_phase(txn *t, int phase, http_msg *msg) {
    rule_set &rs = rules();
    if (t->overflow) {
        // Values left out could hide an attack: refuse the request, as for too many arguments.
        if (msg && msg->rule_id < HTTP_ID_ATTACK_MIN) {
            msg->rule_id = HTTP_ID_ARGS_LIMIT;
            msg->log_msg = overflow_msg;
            msg->match_str = nullptr;
        }
        g_outcome.disrupted = 1;
        g_outcome.rule_id = HTTP_ID_ARGS_LIMIT;
        t->stop = true;
        t->phase_done = phase;
        return;
    }
    if (g_cache_serial != t->serial) {
        // Another transaction's values: start the caches afresh.
        g_cache_serial = t->serial;
        g_item_gen = next_gen();
        g_tbuf_used = 0;
        g_subj_used = 0;
    }
    g_scalar_gen = next_gen();
    if (g_gen_counter < 4) {
        for (size_t i = 0; i < (g_lower_row + 1) * g_cache_keys; i++)
            g_cache[i].gen = 0;
        for (size_t i = 0; i < g_cache_keys; i++)
            g_raw[i].gen = 0;
        if (g_lit_gen)
            for (size_t i = 0; i < g_cache_keys; i++)
                g_lit_gen[i] = 0;
        for (sel_ent &e : g_sel_cache)
            e.gen = 0;
        if (g_memo_ref)
            for (size_t i = 0; i < 2 * ITEMS_MAX; i++)
                g_memo_ref[i].gen = 0;
        for (auto &per_coll : g_union)
            for (coll_union &u : per_coll)
                u.gen = 0;
        g_item_gen = next_gen();
        g_scalar_gen = next_gen();
    }
    // Off with the other shortcuts, so that the equivalence test compares it with eval_link.
    const bool quick_ok = nx_regex_prechecks();
    const program_step *steps = rs.steps[phase].data();
    const size_t n_steps = rs.steps[phase].size();
    uint32_t present = 1u << 31; // bit 31: rules that always look
    g_unions_present = 0;
    for (int c = 0; c < C_COUNT; c++)
        if (t->count[c]) {
            present |= 1u << c;
            g_unions_present |= 3u << (2 * c);
        }
    for (size_t pc = 0; pc < n_steps && !t->stop; pc++) {
        const program_step &st = steps[pc];
        if (!(st.gate & present)) continue; // a marker, a removed rule, or nothing it reads is here
        if (st.quick && quick_ok && t->n_rm == 0) {
            const bool hit = quick_matches(t, st);
            if (!hit || st.on_match) {
                // As eval_link and run_actions would leave it: no match recorded (nothing
                // reads it), no verdict.
                t->last_match = nullptr;
                t->n_matches[0] = t->n_matches[1] = 0;
                t->cur ^= 1;
                if (!hit) continue;
                if (st.on_match == 2)
                    for (const setvar &sv : rs.rules[size_t(st.entry)].setvars)
                        slot_put_const(t, sv.slot, sv.value);
                skip_on(st, st.skip_n, steps, n_steps, &pc);
                continue;
            }
            // A match with more to do (a chain, actions, a verdict): the general path below
            // judges the rule again, from the same state.
        }
        const rule &r = rs.rules[size_t(st.entry)];
        if (removed_now(t, r)) continue;
        t->last_match = nullptr;
        t->n_matches[0] = t->n_matches[1] = 0;
        // Each link's actions run as soon as it matches (a link may read what the one
        // before it set, as ModSecurity allows); the disruptive action needs the whole chain.
        bool ok = eval_link(t, r, r);
        if (ok && t->n_matches[t->cur] > 1) {
            // The actions of a rule's first link run once for every value that matched
            // (each adds to the score, or sets a variable the next link reads), with that
            // value as MATCHED_VAR and its own captures.
            for (uint32_t i = 0; i < t->n_matches[t->cur]; i++) {
                t->last_match = &t->matches[t->cur][i];
                restore_captures(t, *t->last_match);
                run_actions(t, r, r);
            }
        } else if (ok) {
            run_actions(t, r, r);
        }
        for (int l = r.next; ok && l >= 0; l = rs.rules[size_t(l)].next) {
            ok = eval_link(t, r, rs.rules[size_t(l)]);
            if (ok) run_actions(t, r, rs.rules[size_t(l)]);
        }
        if (!ok) continue;
        uint8_t d = r.disrupt;
        if (d == DA_BLOCK)
            d = rs.defaults[phase].disrupt == DA_BLOCK ? uint8_t(DA_PASS)
                                                       : rs.defaults[phase].disrupt;
        if (d == DA_DENY || d == DA_DROP || d == DA_REDIRECT) {
            verdict(t, r, msg);
            t->stop = true;
            break;
        }
        if (d == DA_ALLOW) {
            t->stop = true;
            break;
        }
        skip_on(st, r.skip_n, steps, n_steps, &pc);
    }
    const int as = rs.anomaly_slot;
    g_outcome.anomaly_score = slot_set(t, as) ? long(slot_num(t, as)) : -1;
    t->phase_done = phase;
}

txn *txn_of(http_msg *msg) {
    return msg ? static_cast<txn *>(msg->sr_txn) : nullptr;
}

} // namespace

} // namespace secrule

using namespace secrule;

namespace {

// Which collections a link reads, so that a rule on collections a request lacks is passed
// over without looking at it.
void note_reads(rule &r) {
    r.reads = 0;
    r.reads_other = r.targets.empty();
    for (const target &x : r.targets) {
        if (x.exclude) continue;
        if (x.count) {
            r.reads_other = true;
            continue;
        }
        switch (x.var) {
        case V_ARGS:
        case V_ARGS_NAMES:
            r.reads |= 1u << C_ARGS_GET | 1u << C_ARGS_POST;
            break;
        case V_ARGS_GET:
        case V_ARGS_GET_NAMES:
            r.reads |= 1u << C_ARGS_GET;
            break;
        case V_ARGS_POST:
        case V_ARGS_POST_NAMES:
            r.reads |= 1u << C_ARGS_POST;
            break;
        case V_REQUEST_COOKIES:
        case V_REQUEST_COOKIES_NAMES:
            r.reads |= 1u << C_COOKIES;
            break;
        case V_REQUEST_HEADERS:
        case V_REQUEST_HEADERS_NAMES:
            r.reads |= 1u << C_HEADERS;
            break;
        case V_FILES:
        case V_FILES_NAMES:
            r.reads |= 1u << C_FILES;
            break;
        case V_MULTIPART_PART_HEADERS:
            r.reads |= 1u << C_MPH;
            break;
        case V_EMPTY:
            break;
        default:
            r.reads_other = true;
            break;
        }
    }
}

void set_bytes(uint64_t *set, const char *bytes) {
    for (const char *c = bytes; *c; c++)
        set[uint8_t(*c) >> 6] |= uint64_t{1} << (uint8_t(*c) & 63);
}

void build_literal_index(rule_set &rs) {
    g_chain_info.assign(rs.chains.size(), chain_info{0, {0, 0, 0, 0}, false, false, {}});
    for (size_t c = 0; c < rs.chains.size(); c++) {
        chain_info &ci = g_chain_info[c];
        for (uint8_t k : rs.chains[c]) {
            ci.kinds |= uint32_t{1} << k;
            switch (k) {
            case SRT_UPPERCASE:
                ci.raises_case = true;
                break; // literals are compared without regard to case
            case SRT_LOWERCASE:
                break;
            case SRT_URLDECODE:
            case SRT_URLDECODEUNI:
                set_bytes(ci.trig, "%+");
                break;
            case SRT_HTMLENTITYDECODE:
                for (const char c : entity_starts)
                    ci.pairs.push_back(uint16_t(nx_regex_pair_hash('&', uint8_t(c))));
                break;
            case SRT_JSDECODE:
            case SRT_CSSDECODE:
                set_bytes(ci.trig, "\\");
                break;
            case SRT_UTF8TOUNICODE:
                ci.trig[2] = ci.trig[3] = ~uint64_t{0};
                break;
            case SRT_REMOVENULLS:
            case SRT_REPLACENULLS:
                ci.trig[0] |= 1;
                break;
            case SRT_TRIM:
            case SRT_TRIMLEFT:
            case SRT_TRIMRIGHT:
                break; // cutting the ends makes no new piece of text
            case SRT_REMOVEWHITESPACE:
                set_bytes(ci.trig, " \t\n\r\f\v");
                ci.trig[2] |= uint64_t{1} << (0xa0 - 128);
                break;
            case SRT_COMPRESSWHITESPACE:
                // Single blanks stay as they are: only other white space, or two in a row.
                set_bytes(ci.trig, "\t\n\r\f\v");
                ci.trig[2] |= uint64_t{1} << (0xa0 - 128);
                ci.pairs.push_back(uint16_t(nx_regex_pair_hash(' ', ' ')));
                break;
            case SRT_REPLACECOMMENTS:
            case SRT_REMOVECOMMENTS:
                set_bytes(ci.trig, "/*-#<");
                break;
            case SRT_CMDLINE:
                // Blanks change only in runs or before "/" and "(".
                set_bytes(ci.trig, "\t\n\r\f\v\\\"'^,;");
                ci.pairs.push_back(uint16_t(nx_regex_pair_hash(' ', ' ')));
                ci.pairs.push_back(uint16_t(nx_regex_pair_hash(' ', '/')));
                ci.pairs.push_back(uint16_t(nx_regex_pair_hash(' ', '(')));
                break;
            case SRT_NORMALIZEPATH:
                set_bytes(ci.trig, "/.");
                break;
            case SRT_NORMALIZEPATHWIN:
                set_bytes(ci.trig, "/.\\");
                break;
            default:
                ci.opaque = true;
                break;
            }
        }
    }
    std::vector<std::pair<std::string, uint32_t>> lits;
    uint32_t next_slot = 0;
    for (rule &r : rs.rules) {
        r.lit_base = -1;
        r.lit_groups = 0;
        if (r.oper.kind != OP_RX || !r.oper.rx || !r.oper.rx->regex) continue;
        const nx_regex_compiled *re = r.oper.rx->regex;
        const uint32_t n = nx_regex_literal_count(re), groups = nx_regex_literal_groups(re);
        if (!n || !groups) continue;
        // Groups holding a literal shorter than three bytes would make the search report
        // nearly every position; leaving a group out only weakens the test.
        std::vector<bool> keep_group(groups, true);
        for (uint32_t i = 0; i < n; i++) {
            size_t len = 0;
            uint32_t group = 0;
            nx_regex_literal(re, i, &len, &group);
            if (len < 3 && group < groups) keep_group[group] = false;
        }
        std::vector<uint32_t> slot_of_group(groups, 0);
        uint32_t kept = 0;
        for (uint32_t g = 0; g < groups; g++)
            if (keep_group[g]) slot_of_group[g] = next_slot + kept++;
        if (!kept) continue;
        for (uint32_t i = 0; i < n; i++) {
            size_t len = 0;
            uint32_t group = 0;
            const u_char *l = nx_regex_literal(re, i, &len, &group);
            if (group >= groups || !keep_group[group]) continue;
            lits.emplace_back(std::string(reinterpret_cast<const char *>(l), len),
                              slot_of_group[group]);
        }
        r.lit_base = int(next_slot);
        r.lit_groups = kept;
        next_slot += kept;
    }
    g_lits = nx_literal_index_build(lits);
    if (!g_lits) {
        for (rule &r : rs.rules)
            r.lit_base = -1;
        return;
    }
    g_lit_words = (next_slot + 63) / 64;
    g_lit_bits = static_cast<uint64_t *>(calloc(g_cache_keys * g_lit_words + 1, sizeof(uint64_t)));
    g_lit_gen = static_cast<uint32_t *>(calloc(g_cache_keys + 1, sizeof(uint32_t)));
    if (!g_lit_bits || !g_lit_gen) {
        nx_literal_index_free(g_lits);
        g_lits = nullptr;
        for (rule &r : rs.rules)
            r.lit_base = -1;
    }
}

// Which rules the union test may pass over, and room for the unions.
void decide_pretests(rule_set &rs) {
    g_needs.assign(rs.rules.size(), nx_regex_needs{0, -1, -1, false, {0, 0, 0, 0}});
    g_needs_base = rs.rules.data();
    for (size_t i = 0; i < rs.rules.size(); i++) {
        const rule &r = rs.rules[i];
        if (r.oper.kind == OP_RX && r.oper.rx && r.oper.rx->regex && !r.oper.any)
            nx_regex_needs_of(r.oper.rx->regex, &g_needs[i]);
    }
    // The rule record keeps what the test reads first, beside its other first-glance fields.
    for (size_t i = 0; i < rs.rules.size(); i++) {
        rule &r = rs.rules[i];
        const nx_regex_needs &nd = g_needs[i];
        r.need_len = nd.min_len;
        r.need_first = int16_t(nd.first_unit >= 0 && nd.first_unit < 256 ? nd.first_unit : -1);
        r.need_last = int16_t(nd.last_unit >= 0 && nd.last_unit < 256 ? nd.last_unit : -1);
        r.need_bitmap = nd.has_bitmap;
    }
    for (rule &r : rs.rules) {
        r.pretest = false;
        r.has_needs = false;
        if (r.oper.neg || !g_lits) continue;
        const bool phrases = r.oper.kind == OP_PM && r.oper.pm;
        const size_t i = size_t(&r - rs.rules.data());
        const nx_regex_needs &nd = g_needs[i];
        const bool needs =
            nd.min_len > 0 || nd.first_unit >= 0 || nd.last_unit >= 0 || nd.has_bitmap;
        r.has_needs = needs && r.oper.kind == OP_RX;
        if (!phrases && (r.oper.kind != OP_RX || (r.lit_base < 0 && !needs))) continue;
        if (g_chain_info[size_t(r.chain_id)].opaque) continue;
        bool ok = r.tbegin != r.tend;
        r.pre_n = 0;
        r.pre_unions = 0;
        for (const target *x = r.tbegin; x != r.tend && ok; x++) {
            if (x->exclude || x->var == V_EMPTY) continue;
            if (x->count)
                ok = false;
            else if (unions_of(x->var))
                r.pre_unions |= uint16_t(unions_of(x->var));
            else if (x->var >= V_TX && (x->var < SCALAR_FIRST || x->var >= V_SCALAR_END))
                ok = false;
            else if (r.pre_n == sizeof r.pre_var)
                ok = false;
            else
                r.pre_var[r.pre_n++] = x->var;
        }
        r.pretest = ok;
    }
    free(g_union_lits);
    g_union_lits = nullptr;
    if (!g_lits) return;
    g_union_lits = static_cast<uint64_t *>(calloc(size_t(C_COUNT) * 2 * g_lit_words + 1, 8));
    if (!g_union_lits) return;
    for (int c = 0; c < C_COUNT; c++)
        for (int k = 0; k < 2; k++) {
            g_union[c][k].gen = 0;
            g_union[c][k].lits = g_union_lits + (size_t(c) * 2 + size_t(k)) * g_lit_words;
        }
}

} // namespace

void secrule_finish_load() {
    rule_set &rs = rules();
    for (rule &r : rs.rules)
        note_reads(r);
    // Targets side by side in evaluation order, so that walking the rules walks memory.
    size_t total = 0;
    for (const rule &r : rs.rules)
        total += r.targets.size();
    rs.packed_targets.clear();
    rs.packed_targets.reserve(total);
    for (const rule &r : rs.rules)
        for (const target &x : r.targets)
            rs.packed_targets.push_back(x);
    g_packed = rs.packed_targets.data();
    g_hot_targets.clear();
    g_hot_targets.reserve(total);
    for (const target &x : rs.packed_targets)
        g_hot_targets.push_back(
            hot_target{x.var, x.count, x.exclude, x.sel_kind, uint32_t(x.sel.size())});
    size_t at = 0;
    for (rule &r : rs.rules) {
        r.tbegin = rs.packed_targets.data() + at;
        at += r.targets.size();
        r.tend = rs.packed_targets.data() + at;
    }
    for (rule &r : rs.rules) {
        r.excl_vars = 0;
        for (const target &x : r.targets)
            if (x.exclude)
                for (int v = 0; v < 64; v++)
                    if (same_var(x.var, uint8_t(v))) r.excl_vars |= uint64_t{1} << v;
    }
    for (rule &r : rs.rules) {
        r.collect_all = r.needs_all_matches || r.multi_match || (r.starter && !r.setvars.empty());
        r.skips_after = !r.skip_after.empty();
        const target *x = r.tbegin;
        const uint8_t k = r.oper.kind;
        r.tx_number = r.tend == x + 1 && !x->exclude && x->slot >= 0 &&
                      (x->var == V_TX || x->var == V_IP || x->var == V_GLOBAL) &&
                      (k == OP_EQ || k == OP_GE || k == OP_GT || k == OP_LE || k == OP_LT) &&
                      !r.oper.arg.dynamic && rs.chains[size_t(r.chain_id)].empty();
        r.match_unread = r.starter && r.next < 0 && r.setvars.empty() && r.ctls.empty() &&
                         (r.disrupt == DA_NONE || r.disrupt == DA_PASS);
        for (setvar &sv : r.setvars) {
            macro &m = sv.value;
            m.num = m.dynamic ? 0 : to_num(m.text.data(), m.text.size());
            m.num_slot = -1;
            if (m.dynamic && m.parts.size() == 1 && !m.parts[0].literal &&
                (m.parts[0].var == V_TX || m.parts[0].var == V_IP || m.parts[0].var == V_GLOBAL))
                m.num_slot = m.parts[0].slot;
        }
        if (r.tx_number) {
            r.number = to_num(r.oper.arg.text.data(), r.oper.arg.text.size());
            r.number_slot = x->slot;
            r.number_count = x->count;
        }
    }
    for (rule &r : rs.rules) {
        r.phrases = r.oper.kind == OP_PM;
        switch (r.oper.kind) {
        case OP_RX:
        case OP_PM:
        case OP_SQLI:
        case OP_XSS:
        case OP_BYTE_RANGE:
        case OP_URL_ENCODING:
        case OP_UTF8_ENCODING:
        case OP_IPMATCH:
        case OP_UNCONDITIONAL:
        case OP_NOMATCH:
            r.compares_arg = false;
            break;
        default:
            r.compares_arg = true;
            break;
        }
        const nx_regex *rx = r.oper.rx;
        r.oper.any = r.oper.kind == OP_RX && rx && rx->pattern.len == 4 &&
                     memcmp(rx->pattern.data, "^.*$", 4) == 0 && (rx->options & NX_REGEX_DOTALL) &&
                     (rx->options & NX_REGEX_DOLLAR_ENDONLY);
    }
    for (target &x : rs.packed_targets) {
        x.sel_plain = 0;
        x.sel_word.clear();
        bool start = false;
        if (x.sel_kind == 2 && nx_rx_plain_word(x.sel.c_str(), &x.sel_word, &start))
            x.sel_plain = start ? 2 : 1;
    }
    for (target &x : rs.packed_targets) {
        x.slot_list.clear();
        if ((x.var != V_TX && x.var != V_IP && x.var != V_GLOBAL) || x.slot >= 0) continue;
        const char *prefix = x.var == V_TX ? "tx." : (x.var == V_IP ? "ip." : "global.");
        const size_t pl = strlen(prefix);
        for (size_t s = 0; s < rs.slot_names.size(); s++) {
            const std::string &nm = rs.slot_names[s];
            if (nm.compare(0, pl, prefix) != 0) continue;
            if (x.sel_kind == 1 && !(x.sel.size() == nm.size() - pl &&
                                     strncasecmp(x.sel.data(), nm.data() + pl, x.sel.size()) == 0))
                continue;
            if (x.sel_kind == 2 && (!x.sel_rx || !x.sel_rx->regex)) continue;
            if (x.sel_kind == 2 &&
                ngx_regex_exec_match(x.sel_rx->regex,
                                     reinterpret_cast<const u_char *>(nm.c_str() + pl), nullptr, 0,
                                     0) != 1)
                continue;
            x.slot_list.push_back(int(s));
        }
    }
    for (int i = 0; i < 10; i++)
        rs.capture_slot[i] = slot_of("tx." + std::to_string(i));
    rs.anomaly_slot = slot_of("tx.anomaly_score");
    for (int p = 1; p <= 2; p++) {
        const std::vector<int> &prog = rs.phases[p].entries;
        std::vector<program_step> &steps = rs.steps[p];
        steps.assign(prog.size(), program_step{});
        for (size_t pc = 0; pc < prog.size(); pc++) {
            program_step &st = steps[pc];
            st.entry = prog[pc];
            if (prog[pc] < 0) continue;
            const rule &r = rs.rules[size_t(prog[pc])];
            st.skips_after = r.skips_after;
            st.skip_n = int16_t(r.skip_n > 0x7fff ? 0 : r.skip_n);
            if (!r.skip_after.empty())
                for (size_t k = pc + 1; k < prog.size(); k++)
                    if (prog[k] < 0 && rs.markers[size_t(-1 - prog[k])] == r.skip_after) {
                        st.jump = int(k);
                        break;
                    }
            if (r.removed) continue;
            st.gate = r.reads_other ? ~0u : r.reads;
            quick_step(r, &st);
        }
    }
    g_cache_keys = 2 * ITEMS_MAX + SCALAR_COUNT;
    // Zeroed by the allocator, touched only as requests use them.
    release_scratch();
    // One row per chain, and one for the values lowercase alone changes.
    g_lower_row = rs.chains.size();
    g_cache = static_cast<cache_ent *>(
        calloc((rs.chains.size() + 1) * g_cache_keys + 1, sizeof(cache_ent)));
    g_raw = static_cast<raw_ent *>(calloc(g_cache_keys, sizeof(raw_ent)));
    g_tbuf_size = size_t(1) << 21;
    g_tbuf = static_cast<char *>(calloc(g_tbuf_size, 1));
    g_subj_size = 4096;
    g_subj = static_cast<nx_regex_subject *>(calloc(g_subj_size, sizeof(nx_regex_subject)));
    g_scratch_size = 4 * size_t(STR_MAX) + 64;
    for (auto &s : g_scratch)
        s = static_cast<char *>(calloc(g_scratch_size, 1));
    build_literal_index(rs);
    decide_pretests(rs);
    if (!g_cache || !g_raw || !g_tbuf || !g_subj || !g_scratch[0] || !g_scratch[1]) {
        printf("{modsecurity} out of memory: the rule engine is off\n");
        release_scratch();
    }
    release_memo();
    g_memo_ok.assign(rs.rules.size(), 0);
    for (size_t i = 0; i < rs.rules.size(); i++) {
        const op &o = rs.rules[i].oper;
        g_memo_ok[i] = !o.arg.dynamic && !o.any && o.kind != OP_UNCONDITIONAL &&
                       o.kind != OP_NOMATCH && o.kind != OP_UNSUPPORTED;
    }
    g_memo_words = (rs.rules.size() + 63) / 64;
    g_memo = static_cast<memo_ent *>(calloc(MEMO_ENTRIES, sizeof(memo_ent)));
    g_memo_bits = static_cast<uint64_t *>(calloc(MEMO_ENTRIES * g_memo_words + 1, 8));
    g_memo_ref = static_cast<memo_ref *>(calloc(2 * ITEMS_MAX, sizeof(memo_ref)));
    if (!g_memo || !g_memo_bits || !g_memo_ref) release_memo();
    if (rs.starters > 0) {
        printf("{modsecurity} %zu rules run on requests (phases 1 and 2)", secrule_rule_count());
        if (rs.response_rules)
            printf("; %zu response-side rules (phases 3 to 5) are read and not run",
                   rs.response_rules);
        if (rs.unsupported_ops)
            printf("; %zu rules use operators this firewall does not run", rs.unsupported_ops);
        if (rs.refused) printf("; %zu rules refused", rs.refused);
        printf("\n");
        fflush(stdout);
    }
}

void secrule_reset() {
    rule_set &rs = rules();
    for (nx_regex *rx : rs.compiled)
        if (rx->regex) nx_regex_free(rx->regex);
    if (rs.pool) ngx_destroy_pool(rs.pool);
    rs = rule_set{};
    for (txn *t : g_all)
        free(t);
    g_all.clear();
    g_free.clear();
    g_slots_alloc = 0;
    release_scratch();
    release_memo();
}

void secrule_on_head(http_msg *msg) {
    const rule_set &rs = rules();
    g_outcome = secrule_outcome{-1, 0, 0, {0}};
    if (!msg || rs.starters == 0 || !g_cache) return;
    secrule_release(msg);
    txn *t = acquire();
    if (!t) return;
    msg->sr_txn = t;
    g_outcome = secrule_outcome{-1, 0, 0, {0}};
    collect_head(t, msg->buf, msg->head_len);
    finish_collections(t);
    run_phase(t, 1, msg);
}

void secrule_on_body(http_msg *msg) {
    txn *t = txn_of(msg);
    if (!t || t->phase_done != 1) return;
    if (!t->stop && msg->body && msg->body_len)
        collect_body(t, msg->body, size_t(msg->body_len));
    else
        collect_body(t, "", 0);
    finish_collections(t);
    if (!t->stop) run_phase(t, 2, msg);
    t->phase_done = 2;
}

void secrule_on_end(http_msg *msg) {
    txn *t = txn_of(msg);
    if (!t) return;
    if (t->phase_done == 1) secrule_on_body(msg);
    secrule_release(msg);
}

void secrule_release(http_msg *msg) {
    txn *t = txn_of(msg);
    if (!t) return;
    release(t);
    msg->sr_txn = nullptr;
}

const secrule_outcome *secrule_last_outcome() {
    return &g_outcome;
}

void secrule_set_remote_addr(const char *addr) {
    // Called for every client chunk: the bounded copy without a formatted print.
    size_t n = addr ? strnlen(addr, sizeof g_remote - 1) : 0;
    if (n) memcpy(g_remote, addr, n);
    g_remote[n] = 0;
}
