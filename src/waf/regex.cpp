// Rule expressions on PCRE2. Patterns compile once (with the JIT where the library has it);
// executions on one thread share that thread's match data and match context, so the common
// case sets up and allocates nothing.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "waf/regex.h"

#include <pcre2.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "util/logging.h"
#include "waf/rx_prefilter.h"
#include "waf/normalise.h"

namespace {

struct pair_codes {
    unsigned char c[256];
    constexpr pair_codes() : c{} {
        // 0: controls and what is not named below.
        for (unsigned i = 'a'; i <= 'z'; i++)
            c[i] = c[i - 32] = static_cast<unsigned char>(1 + i - 'a');
        for (unsigned i = '0'; i <= '9'; i++)
            c[i] = static_cast<unsigned char>(27 + i - '0');
        c[' '] = 37;
        c['\t'] = c['\n'] = c['\r'] = 38;
        for (unsigned i = 0x80; i < 256; i++)
            c[i] = 39;
        c['@'] = 39;
        const char own[] = "\"$%&'()*+,-./:;<=>?\\_`|{";
        for (unsigned k = 0; own[k]; k++)
            c[static_cast<unsigned char>(own[k])] = static_cast<unsigned char>(40 + k);
        c['#'] = c['*'];
        c['}'] = c['['] = c[']'] = c['{'];
        c['^'] = c['~'] = c['`'];
    }
};
constexpr pair_codes kPairCodes;

} // namespace

const unsigned char nx_pair_code[256] = {
#define ROW(i)                                                                                     \
    kPairCodes.c[i], kPairCodes.c[i + 1], kPairCodes.c[i + 2], kPairCodes.c[i + 3],                \
        kPairCodes.c[i + 4], kPairCodes.c[i + 5], kPairCodes.c[i + 6], kPairCodes.c[i + 7]
    ROW(0),   ROW(8),   ROW(16),  ROW(24),  ROW(32),  ROW(40),  ROW(48),  ROW(56),
    ROW(64),  ROW(72),  ROW(80),  ROW(88),  ROW(96),  ROW(104), ROW(112), ROW(120),
    ROW(128), ROW(136), ROW(144), ROW(152), ROW(160), ROW(168), ROW(176), ROW(184),
    ROW(192), ROW(200), ROW(208), ROW(216), ROW(224), ROW(232), ROW(240), ROW(248),
#undef ROW
};

namespace {

// The bit of each byte's code in a word of the pair set (1 << nx_pair_code[c]).
struct pair_bits {
    uint64_t b[256];
    constexpr pair_bits() : b{} {
        for (unsigned c = 0; c < 256; c++)
            b[c] = uint64_t{1} << kPairCodes.c[c];
    }
};
constexpr pair_bits kPairBits;

struct rx_literal {
    uint32_t len;
    uint32_t key;          // a hashed pair of text, chosen for its group (see rx_group); 0
                           // for a one-byte literal
    const u_char *text;    // lower-cased
    const uint16_t *pairs; // len - 1 hashed adjacent pairs of text
    uint32_t group;        // which of the sets it belongs to
};

// The literals of one group, literals[first, end): the one-byte ones first (their bytes in
// bytes), then the others ordered by key pair. The keys (chosen together, so that they are
// few and ordinary values rarely hold one) as words of the pair set with their bits; the
// literals of the j-th key in slot order are literals[ranges[j], ranges[j + 1]), and base[k]
// is the number of keys in the words before words[k]. A subject holding no key and no byte
// holds no literal of the group.
struct rx_group {
    uint32_t first, end;
    uint32_t n_words;
    const uint8_t *words;
    const uint64_t *masks;
    const uint32_t *base;
    const uint32_t *ranges;
    bool has_bytes;
    uint64_t bytes[4];
};

// What PCRE2 and the pattern text guarantee about every match, read once at compile time.
struct rx_hints {
    uint32_t min_len; // no match in a shorter subject
    int first_unit;   // byte every match starts with (either letter case), or -1
    int last_unit;    // byte every match holds after its start (either case), or -1
    int first_low;    // first_unit and last_unit lower-cased (as the subject's folded set
    int last_low;     // has them), or -1
    bool has_bitmap;  // every match starts with a byte of bitmap
    uint64_t bitmap[4];
    bool jit; // compiled by the JIT: the fast entry point applies
    // For a pattern that starts "(?:^|X)" (X one byte or a short set of them, no multi-line
    // mode): a match starts at offset 0 or at one of those bytes, so a subject holding none
    // of them is answered by the same pattern compiled anchored (and JIT-compiled), which
    // tries offset 0 only. Null otherwise.
    void *anchored;
    uint64_t start_bytes[4];
    // A pattern that is only literal text: "^"?, "(?i)"?, one literal or "(?:a|b|...)", "$"?
    // (see literal_set). Answered by comparing bytes, without the engine. Null otherwise.
    const struct literal_set *plain;
    bool limit_logged; // a match of this expression has hit a limit (reported once)
    const char *shown; // the start of the pattern, for that report
    // Every match contains a literal of each group (0 literals: no such sets). Literals are
    // ordered by group.
    uint32_t n_literals;
    uint32_t n_groups;
    const rx_literal *literals;
    const rx_group *groups;
    // Per group, the rarest byte of each of its literals: a subject whose folded set holds
    // none of them holds no literal of the group (tested before the literals themselves).
    uint64_t group_bytes[4][4];
};

// Bounds of one execution. A value built to make an expression backtrack for seconds must
// not hold the worker; an execution that reaches a bound counts as a match (the request is
// treated as if the rule had matched) rather than letting the value pass unchecked.
uint32_t match_limit = NX_REGEX_MATCH_LIMIT;
uint32_t depth_limit = NX_REGEX_DEPTH_LIMIT;
constexpr uint32_t heap_limit_kib = 8192;
uint64_t limit_hits = 0;

bool limit_error(int rc) {
    return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
           rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_JIT_STACKLIMIT;
}

void report_limit(const void *extra) {
    limit_hits++;
    auto *h = const_cast<rx_hints *>(static_cast<const rx_hints *>(extra));
    if (h == nullptr || h->limit_logged) return;
    h->limit_logged = true;
    if (log_error_on())
        WLOG(LOG_ERR, "{waf} expression reached its match limit, counted as a match: %s\n",
             h->shown ? h->shown : "");
}

inline unsigned pair_hash(unsigned a, unsigned b) {
    return nx_regex_pair_hash(static_cast<unsigned char>(a), static_cast<unsigned char>(b));
}
constexpr unsigned char fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c | 0x20 : c;
}
inline bool bit(const uint64_t *set, unsigned i) {
    return (set[i >> 6] >> (i & 63)) & 1;
}
inline void set_bit(uint64_t *set, unsigned i) {
    set[i >> 6] |= uint64_t{1} << (i & 63);
}

void read_hints(pcre2_code *code, const char *pattern, nx_pool *pool, rx_hints *h) {
    h->first_unit = -1;
    h->last_unit = -1;
    uint32_t v = 0;
    if (pcre2_pattern_info(code, PCRE2_INFO_MINLENGTH, &v) == 0) h->min_len = v;
    uint32_t type = 0, unit = 0;
    if (pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODETYPE, &type) == 0 && type == 1 &&
        pcre2_pattern_info(code, PCRE2_INFO_FIRSTCODEUNIT, &unit) == 0 && unit < 0x80)
        h->first_unit = static_cast<int>(unit);
    if (pcre2_pattern_info(code, PCRE2_INFO_LASTCODETYPE, &type) == 0 && type == 1 &&
        pcre2_pattern_info(code, PCRE2_INFO_LASTCODEUNIT, &unit) == 0 && unit < 0x80)
        h->last_unit = static_cast<int>(unit);
    h->first_low = h->first_unit < 0 ? -1 : fold(static_cast<unsigned char>(h->first_unit));
    h->last_low = h->last_unit < 0 ? -1 : fold(static_cast<unsigned char>(h->last_unit));
    const uint8_t *map = nullptr;
    if (pcre2_pattern_info(code, PCRE2_INFO_FIRSTBITMAP, &map) == 0 && map) {
        h->has_bitmap = true;
        for (unsigned c = 0; c < 256; c++)
            if (map[c / 8] & (1u << (c & 7))) set_bit(h->bitmap, c);
    }
    size_t jit_size = 0;
    h->jit = pcre2_pattern_info(code, PCRE2_INFO_JITSIZE, &jit_size) == 0 && jit_size > 0;

    std::vector<std::vector<std::string>> sets;
    if (!nx_rx_required_literals(pattern, &sets) || sets.empty()) return;
    // Each group's literals in the order the search wants them: the one-byte ones, then the
    // others by their key pair (keys chosen for the group together).
    std::vector<std::string> lits;
    std::vector<uint32_t> group, key;
    for (size_t g = 0; g < sets.size(); g++) {
        std::vector<std::string> longer;
        for (const std::string &l : sets[g])
            if (l.size() == 1) {
                lits.push_back(l);
                group.push_back(static_cast<uint32_t>(g));
                key.push_back(0);
            } else {
                longer.push_back(l);
            }
        const std::vector<uint16_t> chosen = nx_key_pairs(longer);
        std::vector<size_t> order(longer.size());
        for (size_t k = 0; k < order.size(); k++)
            order[k] = k;
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return chosen[a] < chosen[b]; });
        for (size_t k : order) {
            lits.push_back(longer[k]);
            group.push_back(static_cast<uint32_t>(g));
            key.push_back(chosen[k]);
        }
    }
    if (lits.empty()) return;
    auto *arr = static_cast<rx_literal *>(ngx_palloc(pool, lits.size() * sizeof(rx_literal)));
    if (!arr) return;
    for (size_t i = 0; i < lits.size(); i++) {
        auto *t = static_cast<u_char *>(ngx_palloc(pool, lits[i].size() + 1));
        if (!t) return;
        memcpy(t, lits[i].c_str(), lits[i].size() + 1);
        auto *pairs = static_cast<uint16_t *>(ngx_palloc(pool, lits[i].size() * sizeof(uint16_t)));
        if (!pairs) return;
        for (size_t j = 1; j < lits[i].size(); j++)
            pairs[j - 1] = static_cast<uint16_t>(pair_hash(t[j - 1], t[j]));
        arr[i].len = static_cast<uint32_t>(lits[i].size());
        arr[i].key = key[i];
        arr[i].text = t;
        arr[i].pairs = pairs;
        arr[i].group = group[i];
    }
    auto *groups = static_cast<rx_group *>(ngx_pcalloc(pool, sets.size() * sizeof(rx_group)));
    if (!groups) return;
    for (size_t g = 0, i = 0; g < sets.size(); g++) {
        rx_group &gr = groups[g];
        gr.first = static_cast<uint32_t>(i);
        for (; i < lits.size() && group[i] == g && arr[i].len == 1; i++)
            set_bit(gr.bytes, arr[i].text[0]);
        gr.has_bytes = i > gr.first;
        // One range of literals per key, in slot order (the order a walk over the words and
        // their bits meets them).
        std::vector<uint32_t> range;
        uint64_t keys[64] = {};
        for (; i < lits.size() && group[i] == g; i++) {
            if (range.empty() || arr[i].key != arr[i - 1].key)
                range.push_back(static_cast<uint32_t>(i));
            set_bit(keys, arr[i].key);
        }
        range.push_back(static_cast<uint32_t>(i));
        gr.end = static_cast<uint32_t>(i);
        uint32_t n_words = 0;
        for (unsigned w = 0; w < 64; w++)
            n_words += keys[w] != 0;
        auto *words = static_cast<uint8_t *>(ngx_palloc(pool, n_words + 1));
        auto *masks = static_cast<uint64_t *>(ngx_palloc(pool, (n_words + 1) * sizeof(uint64_t)));
        auto *base = static_cast<uint32_t *>(ngx_palloc(pool, (n_words + 1) * sizeof(uint32_t)));
        auto *ranges = static_cast<uint32_t *>(ngx_palloc(pool, range.size() * sizeof(uint32_t)));
        if (!words || !masks || !base || !ranges) return;
        uint32_t seen = 0;
        for (unsigned w = 0; w < 64; w++)
            if (keys[w]) {
                words[gr.n_words] = static_cast<uint8_t>(w);
                base[gr.n_words] = seen;
                seen += static_cast<uint32_t>(__builtin_popcountll(keys[w]));
                masks[gr.n_words++] = keys[w];
            }
        memcpy(ranges, range.data(), range.size() * sizeof(uint32_t));
        gr.words = words;
        gr.masks = masks;
        gr.base = base;
        gr.ranges = ranges;
    }
    for (size_t i = 0; i < lits.size() && group[i] < 4; i++) {
        if (lits[i].find('\0') != std::string::npos)
            memset(h->group_bytes[group[i]], 0xff, sizeof h->group_bytes[group[i]]);
        else
            set_bit(h->group_bytes[group[i]], nx_rarest_byte(lits[i]));
    }
    h->literals = arr;
    h->groups = groups;
    h->n_groups = static_cast<uint32_t>(sets.size());
    h->n_literals = static_cast<uint32_t>(lits.size());
}

// A literal of two bytes or more whose key pair the subject holds: the rest of its pairs,
// then the text itself.
bool occurs_keyed(const rx_literal &l, const nx_regex_subject *s) {
    if (l.len > s->len) return false;
    uint32_t j = 0;
    while (j + 1 < l.len && bit(s->pairs, l.pairs[j]))
        j++;
    return j + 1 == l.len && nx_search_nul_free(reinterpret_cast<const char *>(s->data), s->len,
                                                reinterpret_cast<const char *>(l.text), l.len);
}

// The subject holds the rarest byte of some literal of group g (else no literal of it).
inline bool holds_group_byte(const rx_hints *h, uint32_t g, const nx_regex_subject *s) {
    const uint64_t *f = s->folded, *b = h->group_bytes[g];
    return (f[0] & b[0]) | (f[1] & b[1]) | (f[2] & b[2]) | (f[3] & b[3]);
}

// Some literal of every group occurs. A one-byte literal is a bit of the folded set; the
// others are looked at only when the subject holds their key pair (the group's key words
// and bits, walked in slot order, lead to the literals of each key).

__attribute__((noinline)) bool holds_literals(const rx_hints *h, const nx_regex_subject *s) {
    for (uint32_t g = 0; g < h->n_groups; g++) {
        if (g > 0 && g < 4 && !holds_group_byte(h, g, s)) return false;
        const rx_group &gr = h->groups[g];
        if (gr.has_bytes && ((s->folded[0] & gr.bytes[0]) | (s->folded[1] & gr.bytes[1]) |
                             (s->folded[2] & gr.bytes[2]) | (s->folded[3] & gr.bytes[3])))
            continue;
        bool found = false;
        for (uint32_t k = 0; k < gr.n_words && !found; k++) {
            uint64_t m = s->pairs[gr.words[k]] & gr.masks[k];
            while (m && !found) {
                const uint64_t low = m & (0 - m);
                const uint32_t r = gr.base[k] + static_cast<uint32_t>(
                                                    __builtin_popcountll(gr.masks[k] & (low - 1)));
                for (uint32_t i = gr.ranges[r]; i < gr.ranges[r + 1] && !found; i++)
                    found = occurs_keyed(h->literals[i], s);
                m ^= low;
            }
        }
        if (!found) return false;
    }
    return true;
}

// Inline: most subjects are answered by its first tests, without a call.
inline bool cannot_match(const rx_hints *h, const nx_regex_subject *s, int literals = 1) {
    if (s->len < h->min_len) return true;
    // Either letter case of a byte is in the subject when its lower case is in the folded set.
    if (h->first_low >= 0 && !bit(s->folded, unsigned(h->first_low))) return true;
    if (h->last_low >= 0 && !bit(s->folded, unsigned(h->last_low))) return true;
    if (h->has_bitmap && !((s->bytes[0] & h->bitmap[0]) | (s->bytes[1] & h->bitmap[1]) |
                           (s->bytes[2] & h->bitmap[2]) | (s->bytes[3] & h->bitmap[3])))
        return true;
    if (h->n_literals && literals != 2) {
        if (literals == 0) return true;
        // The first group narrows most: its bytes here, the rest in holds_literals.
        if (!holds_group_byte(h, 0, s) || !holds_literals(h, s)) return true;
    }
    return false;
}

// Match state kept per thread: executions on one thread run one after another, so one match
// data block and one match context serve them all (made at the first execution, not per
// run); each thread has its own.
struct exec_state {
    pcre2_match_data *md = nullptr;
    pcre2_match_context *mc = nullptr;
    uint32_t match = 0, depth = 0; // the bounds mc holds
    exec_state() = default;
    exec_state(const exec_state &) = delete;
    exec_state &operator=(const exec_state &) = delete;
    ~exec_state() { release(); }
    void release() {
        pcre2_match_data_free(md);
        pcre2_match_context_free(mc);
        md = nullptr;
        mc = nullptr;
    }
    // False when the library is out of memory.
    bool ready() {
        if (md == nullptr) md = pcre2_match_data_create(NX_REGEX_MAX_CAPTURES, nullptr);
        if (mc == nullptr) {
            mc = pcre2_match_context_create(nullptr);
            if (mc != nullptr) {
                pcre2_set_heap_limit(mc, heap_limit_kib);
                match = depth = 0;
            }
        }
        if (md == nullptr || mc == nullptr) return false;
        if (match != match_limit) pcre2_set_match_limit(mc, match = match_limit);
        if (depth != depth_limit) pcre2_set_depth_limit(mc, depth = depth_limit);
        return true;
    }
};

thread_local exec_state tl_exec;

uint32_t pcre2_options(int options) {
    uint32_t o = 0;
    if (options & NX_REGEX_CASELESS) o |= PCRE2_CASELESS;
    if (options & NX_REGEX_MULTILINE) o |= PCRE2_MULTILINE;
    if (options & NX_REGEX_DOTALL) o |= PCRE2_DOTALL;
    if (options & NX_REGEX_DOLLAR_ENDONLY) o |= PCRE2_DOLLAR_ENDONLY;
    return o;
}

} // namespace

namespace {

// The bytes X of a pattern that starts "(?:^|X)": one plain byte, an escaped punctuation
// mark, or a bracket of such (letters in both cases). False for anything else.
bool start_alternative(const char *p, uint64_t *set) {
    if (strncmp(p, "(?:^|", 5) != 0) return false;
    p += 5;
    auto add = [set](unsigned char c) {
        set_bit(set, c);
        if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') set_bit(set, c ^ 0x20u);
    };
    auto plain = [](unsigned char c) {
        return c >= 0x20 && c < 0x7f && !strchr("\\[](){}|.*+?^$", c);
    };
    auto escaped = [](unsigned char c) {
        return c >= 0x21 && c < 0x7f && !((c | 0x20) >= 'a' && (c | 0x20) <= 'z') &&
               !(c >= '0' && c <= '9');
    };
    if (*p == '[') {
        p++;
        if (*p == '^' || *p == ']') return false;
        int n = 0;
        while (*p && *p != ']') {
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c == '\\' && escaped(static_cast<unsigned char>(p[1]))) {
                add(static_cast<unsigned char>(p[1]));
                p += 2;
            } else if (plain(c) && c != '-') {
                add(c);
                p++;
            } else {
                return false;
            }
            if (++n > 8) return false;
        }
        if (*p != ']') return false;
        p++;
    } else if (*p == '\\' && escaped(static_cast<unsigned char>(p[1]))) {
        add(static_cast<unsigned char>(p[1]));
        p += 2;
    } else if (plain(static_cast<unsigned char>(*p))) {
        add(static_cast<unsigned char>(*p));
        p++;
    } else {
        return false;
    }
    return *p == ')';
}

} // namespace

namespace {

// Alternatives of literal text, tried as the engine tries them: at each start offset from
// the left (offset 0 only when anchored), each alternative in its order; with "$" a match
// must end at the subject's end (or before a last line feed, unless "$" means the very end).
struct literal_set {
    bool anchored, at_end, end_only, caseless;
    uint32_t n;
    const u_char *const *text;
    const uint32_t *len;
};

// The literal_set of a pattern made of literal text only, or false. Literal text is bytes
// other than the pattern marks, escaped marks and "\xHH".
bool read_literal_set(const char *p, int options, std::vector<std::string> *alts, bool *anchored,
                      bool *at_end, bool *caseless) {
    *anchored = *p == '^';
    if (*anchored) p++;
    *caseless = (options & NX_REGEX_CASELESS) != 0;
    if (strncmp(p, "(?i)", 4) == 0) {
        *caseless = true;
        p += 4;
    }
    const bool group = strncmp(p, "(?:", 3) == 0;
    if (group) p += 3;
    alts->assign(1, std::string());
    auto hex = [](char c) {
        return (c >= '0' && c <= '9')   ? c - '0'
               : (c >= 'a' && c <= 'f') ? c - 'a' + 10
               : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                        : -1;
    };
    for (;;) {
        const char c = *p;
        if (c == 0) {
            if (group) return false;
            break;
        }
        if (c == '\\') {
            const char e = p[1];
            if (e == 'x' && hex(p[2]) >= 0 && hex(p[3]) >= 0) {
                alts->back() += static_cast<char>(hex(p[2]) * 16 + hex(p[3]));
                p += 4;
            } else if (e > 0x20 && e < 0x7f && !((e | 0x20) >= 'a' && (e | 0x20) <= 'z') &&
                       !(e >= '0' && e <= '9')) {
                alts->back() += e;
                p += 2;
            } else {
                return false;
            }
            continue;
        }
        if (c == '|' && group) {
            alts->emplace_back();
            p++;
            continue;
        }
        if (c == ')' && group) {
            p++;
            break;
        }
        if (c == '$' && p[1] == 0 && !group) break;
        if (strchr("^$.|?*+()[]{}", c)) return false;
        alts->back() += c;
        p++;
    }
    *at_end = *p == '$';
    if (*at_end) p++;
    return *p == 0;
}

bool same_bytes(const u_char *a, const u_char *b, size_t n, bool caseless) {
    if (!caseless) return memcmp(a, b, n) == 0;
    for (size_t i = 0; i < n; i++)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// Whether the comparison stands in for the engine on a subject of len bytes: the engine could
// not reach its match limit there (a few units per start offset and alternative).
bool literal_set_applies(const literal_set *l, size_t len, uint32_t limit) {
    const uint64_t offsets = l->anchored ? 1 : uint64_t{len} + 1;
    return uint64_t{limit} >= 1000 + 8 * offsets * (l->n + 1);
}

// The first match as the engine finds it: (start, end), or false.
bool literal_set_match(const literal_set *l, const u_char *s, size_t len, size_t *start,
                       size_t *end) {
    const size_t last = l->anchored ? 0 : len;
    for (size_t at = 0; at <= last && at <= len; at++)
        for (uint32_t i = 0; i < l->n; i++) {
            const size_t k = l->len[i];
            if (at + k > len || !same_bytes(s + at, l->text[i], k, l->caseless)) continue;
            if (l->at_end && at + k != len &&
                (l->end_only || at + k + 1 != len || s[len - 1] != '\n'))
                continue;
            *start = at;
            *end = at + k;
            return true;
        }
    return false;
}

literal_set *make_literal_set(const char *pattern, int options, nx_pool *pool) {
    if (options & NX_REGEX_MULTILINE) return nullptr;
    std::vector<std::string> alts;
    bool anchored = false, at_end = false, caseless = false;
    if (!read_literal_set(pattern, options, &alts, &anchored, &at_end, &caseless)) return nullptr;
    auto *l = static_cast<literal_set *>(ngx_pcalloc(pool, sizeof(literal_set)));
    auto *text = static_cast<const u_char **>(ngx_pcalloc(pool, alts.size() * sizeof(u_char *)));
    auto *len = static_cast<uint32_t *>(ngx_pcalloc(pool, alts.size() * sizeof(uint32_t)));
    if (!l || !text || !len) return nullptr;
    for (size_t i = 0; i < alts.size(); i++) {
        auto *t = static_cast<u_char *>(ngx_palloc(pool, alts[i].size() + 1));
        if (!t) return nullptr;
        memcpy(t, alts[i].c_str(), alts[i].size() + 1);
        text[i] = t;
        len[i] = static_cast<uint32_t>(alts[i].size());
    }
    *l = literal_set{anchored,
                     at_end,
                     (options & NX_REGEX_DOLLAR_ENDONLY) != 0,
                     caseless,
                     static_cast<uint32_t>(alts.size()),
                     text,
                     len};
    return l;
}

} // namespace

int ngx_regex_compile(nx_regex *rc) {
    if (rc == nullptr || rc->pattern.data == nullptr || rc->pool == nullptr) return -1;
    int errcode = 0;
    PCRE2_SIZE erroff = 0;
    pcre2_code *code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rc->pattern.data), PCRE2_ZERO_TERMINATED,
                      pcre2_options(rc->options), &errcode, &erroff, nullptr);
    if (code == nullptr) return -1;
    // Without JIT support (or on failure) the interpreter runs the same code.
    (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    nx_regex_compiled *re =
        static_cast<nx_regex_compiled *>(ngx_pcalloc(rc->pool, sizeof(nx_regex_compiled)));
    if (re == nullptr) {
        pcre2_code_free(code);
        return -1;
    }
    re->code = code;
    re->extra = nullptr;
    if (auto *h = static_cast<rx_hints *>(ngx_pcalloc(rc->pool, sizeof(rx_hints)))) {
        read_hints(code, reinterpret_cast<const char *>(rc->pattern.data), rc->pool, h);
        size_t jit_size = 0;
        if (h->jit && !(rc->options & NX_REGEX_MULTILINE) &&
            start_alternative(reinterpret_cast<const char *>(rc->pattern.data), h->start_bytes))
            if (pcre2_code *a = pcre2_compile(
                    reinterpret_cast<PCRE2_SPTR>(rc->pattern.data), PCRE2_ZERO_TERMINATED,
                    pcre2_options(rc->options) | PCRE2_ANCHORED, &errcode, &erroff, nullptr)) {
                if (pcre2_jit_compile(a, PCRE2_JIT_COMPLETE) == 0 &&
                    pcre2_pattern_info(a, PCRE2_INFO_JITSIZE, &jit_size) == 0 && jit_size > 0)
                    h->anchored = a;
                else
                    pcre2_code_free(a);
            }
        // Kept short and printable: it only names the rule in a diagnostic line.
        const char *pat = reinterpret_cast<const char *>(rc->pattern.data);
        size_t n = strnlen(pat, 120);
        if (char *shown = static_cast<char *>(ngx_palloc(rc->pool, n + 1))) {
            for (size_t i = 0; i < n; i++) {
                unsigned char c = static_cast<unsigned char>(pat[i]);
                shown[i] = (c < 0x20 || c >= 0x7f) ? '?' : char(c);
            }
            shown[n] = 0;
            h->shown = shown;
        }
        h->plain = make_literal_set(reinterpret_cast<const char *>(rc->pattern.data), rc->options,
                                    rc->pool);
        re->extra = h;
    }
    rc->regex = re;
    return 0;
}

namespace {

// One execution on this thread's match state; fills n capture pairs on a match.
// The run of the anchored form (see rx_hints::anchored) on a subject no match can start in
// after offset 0, or PCRE2_ERROR_NOMATCH - 1000 when the full run must decide. The full run
// also tries every later offset, each failing at its first byte; the anchored one runs with
// the match limit lowered by a generous bound on what those tries use, so that whenever it
// stays under that limit the full run would have stayed under the full one, with the same
// answer. Reaching the lowered limit leaves the verdict to the full run.
constexpr int NOT_DECIDED = PCRE2_ERROR_NOMATCH - 1000;

int run_anchored(const rx_hints *h, exec_state &st, PCRE2_SPTR text, size_t len, uint32_t opts) {
    const uint64_t spare = 4 * uint64_t{len} + 64;
    if (match_limit <= spare) return NOT_DECIDED;
    pcre2_set_match_limit(st.mc, static_cast<uint32_t>(match_limit - spare));
    const int rc = pcre2_jit_match(static_cast<const pcre2_code *>(h->anchored), text, len, 0, opts,
                                   st.md, st.mc);
    pcre2_set_match_limit(st.mc, match_limit);
    return (limit_error(rc) || rc < PCRE2_ERROR_NOMATCH) ? NOT_DECIDED : rc;
}

int run_match(const nx_regex_compiled *re, const u_char *subject, size_t len,
              nx_regex_capture *captures, int n, uint32_t opts, bool from_start = false) {
    const auto *hp = static_cast<const rx_hints *>(re->extra);
    if (nx_regex_prechecks_on && hp && hp->plain && opts == 0 &&
        literal_set_applies(hp->plain, len, match_limit)) {
        size_t start = 0, end = 0;
        if (!literal_set_match(hp->plain, subject, len, &start, &end)) return 0;
        for (int i = 0; i < n; i++)
            captures[i].start = captures[i].end = -1;
        if (n > 0) {
            captures[0].start = static_cast<int32_t>(start);
            captures[0].end = static_cast<int32_t>(end);
        }
        return 1;
    }
    exec_state &st = tl_exec;
    if (!st.ready()) return 0;
    pcre2_match_data *md = st.md;
    pcre2_match_context *mc = st.mc;
    const pcre2_code *code = static_cast<const pcre2_code *>(re->code);
    const auto *h = static_cast<const rx_hints *>(re->extra);
    PCRE2_SPTR text = reinterpret_cast<PCRE2_SPTR>(subject);
    int rc = NOT_DECIDED;
    if (from_start && nx_regex_prechecks_on && h && h->anchored)
        rc = run_anchored(h, st, text, len, opts);
    // The JIT's own entry point skips the checks pcre2_match makes before calling it (the
    // reference path keeps pcre2_match).
    if (rc == NOT_DECIDED)
        rc = (nx_regex_prechecks_on && h && h->jit)
                 ? pcre2_jit_match(code, text, len, 0, opts, md, mc)
                 : pcre2_match(code, text, len, 0, opts, md, mc);
    // A long or deeply backtracking value must not slip past a rule because the JIT ran out
    // of its machine stack: the interpreter keeps its frames on the heap.
    bool interpreted = !(nx_regex_prechecks_on && h && h->jit);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
        rc = pcre2_match(code, text, len, 0, opts | PCRE2_NO_JIT, md, mc);
        interpreted = true;
    }
    int matched = 0;
    if (limit_error(rc)) {
        report_limit(re->extra);
        for (int i = 0; i < n; i++)
            captures[i].start = captures[i].end = -1;
        matched = 1;
    } else if (rc >= 0) {
        if (rc == 0) rc = n; // vector too small: every slot is filled
        PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
        uint32_t pairs = pcre2_get_ovector_count(md);
        for (int i = 0; i < n; i++) {
            if (i < rc && static_cast<uint32_t>(i) < pairs && ov[2 * i] != PCRE2_UNSET) {
                captures[i].start = static_cast<int32_t>(ov[2 * i]);
                captures[i].end = static_cast<int32_t>(ov[2 * i + 1]);
            } else {
                captures[i].start = -1;
                captures[i].end = -1;
            }
        }
        matched = 1;
    }
    // The interpreter keeps its backtracking frames in the match data (up to the heap bound):
    // let them go rather than hold them for the thread's life.
    if (interpreted) {
        pcre2_match_data_free(st.md);
        st.md = nullptr;
    }
    return matched;
}

// No match can start in s after offset 0 (it holds none of the bytes that may begin one).
bool only_from_start(const rx_hints *h, const nx_regex_subject *s) {
    return h && h->anchored &&
           !((s->bytes[0] & h->start_bytes[0]) | (s->bytes[1] & h->start_bytes[1]) |
             (s->bytes[2] & h->start_bytes[2]) | (s->bytes[3] & h->start_bytes[3]));
}

} // namespace

int ngx_regex_exec_match(const nx_regex_compiled *re, const u_char *subject,
                         nx_regex_capture *captures, int n_captures, int flags) {
    if (re == nullptr || re->code == nullptr || subject == nullptr) return 0;
    int n = n_captures < 0 ? 0 : n_captures;
    if (n > NX_REGEX_MAX_CAPTURES) n = NX_REGEX_MAX_CAPTURES;
    uint32_t opts = (flags & NX_REGEX_NOTBOL) ? PCRE2_NOTBOL : 0;
    return run_match(re, subject, strlen(reinterpret_cast<const char *>(subject)), captures, n,
                     opts);
}

void nx_regex_subject_init(nx_regex_subject *s, const u_char *data) {
    nx_regex_subject_init_len(s, data, data ? strlen(reinterpret_cast<const char *>(data)) : 0);
}

void nx_regex_subject_init_len(nx_regex_subject *s, const u_char *data, size_t len) {
    memset(s, 0, sizeof(*s));
    s->data = data;
    if (data == nullptr || len == 0) return;
    // The slot of a pair is (code of the first << 6) | code of the second: the first byte's
    // code picks the word, the second's the bit.
    const unsigned char *code = nx_pair_code;
    const uint64_t *bit_of = kPairBits.b;
    uint64_t *pairs = s->pairs;
    unsigned prev = code[data[0]];
    if (len < 64) {
        set_bit(s->bytes, data[0]);
        for (size_t i = 1; i < len; i++) {
            const unsigned char c = data[i];
            pairs[prev] |= bit_of[c];
            prev = code[c];
            set_bit(s->bytes, c);
        }
    } else {
        // Longer values: one plain store per byte for the byte set, packed into bits once
        // (each 0/1 byte of a word lands on its own bit of the product's top byte).
        unsigned char seen[256] = {};
        seen[data[0]] = 1;
        size_t i = 1;
        for (; i + 2 <= len; i += 2) {
            const unsigned char a = data[i], b = data[i + 1];
            seen[a] = 1;
            seen[b] = 1;
            pairs[prev] |= bit_of[a];
            pairs[code[a]] |= bit_of[b];
            prev = code[b];
        }
        if (i < len) {
            seen[data[i]] = 1;
            pairs[prev] |= bit_of[data[i]];
        }
#if defined(__SSE2__)
        // Sixteen bytes at a time: each 0/1 byte moved to its top bit, then gathered.
        for (unsigned w = 0; w < 16; w++) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(seen + 16 * w));
            const uint64_t m = static_cast<unsigned>(_mm_movemask_epi8(_mm_slli_epi16(x, 7)));
            s->bytes[w >> 2] |= m << (16 * (w & 3));
        }
#else
        for (unsigned w = 0; w < 32; w++) {
            uint64_t x;
            memcpy(&x, seen + 8 * w, 8);
            s->bytes[w >> 3] |= ((x * 0x0102040810204080ull) >> 56) << (8 * (w & 7));
        }
#endif
    }
    s->len = len;
    // The lower-cased set from the raw one: "A".."Z" (bits 1..26 of word 1) join
    // "a".."z" (bits 33..58).
    constexpr uint64_t upper = uint64_t{0x3ffffff} << 1;
    s->folded[0] = s->bytes[0];
    s->folded[1] = (s->bytes[1] & ~upper) | ((s->bytes[1] & upper) << 32);
    s->folded[2] = s->bytes[2];
    s->folded[3] = s->bytes[3];
}

int nx_regex_match_subject_captures(const nx_regex_compiled *re, const nx_regex_subject *s,
                                    nx_regex_capture *captures, int n_captures) {
    if (re == nullptr || re->code == nullptr || s == nullptr || s->data == nullptr) return 0;
    const auto *h = static_cast<const rx_hints *>(re->extra);
    if (nx_regex_prechecks_on && h && cannot_match(h, s)) return 0;
    int n = n_captures < 0 ? 0 : n_captures;
    if (n > NX_REGEX_MAX_CAPTURES) n = NX_REGEX_MAX_CAPTURES;
    return run_match(re, s->data, s->len, captures, n, 0, only_from_start(h, s));
}

int nx_regex_match_subject(const nx_regex_compiled *re, const nx_regex_subject *s) {
    if (re == nullptr || re->code == nullptr || s == nullptr || s->data == nullptr) return 0;
    const auto *h = static_cast<const rx_hints *>(re->extra);
    if (nx_regex_prechecks_on && h && cannot_match(h, s)) return 0;
    return run_match(re, s->data, s->len, nullptr, 0, 0, only_from_start(h, s));
}

int nx_regex_match_subject_found(const nx_regex_compiled *re, const nx_regex_subject *s,
                                 int literal_found) {
    if (re == nullptr || re->code == nullptr || s == nullptr || s->data == nullptr) return 0;
    const auto *h = static_cast<const rx_hints *>(re->extra);
    if (nx_regex_prechecks_on && h && cannot_match(h, s, literal_found ? 2 : 0)) return 0;
    return run_match(re, s->data, s->len, nullptr, 0, 0, only_from_start(h, s));
}

bool nx_regex_prechecks_on = true;

void nx_regex_set_prechecks(int on) {
    nx_regex_prechecks_on = on != 0;
}

uint32_t nx_regex_literal_count(const nx_regex_compiled *re) {
    const auto *h = re ? static_cast<const rx_hints *>(re->extra) : nullptr;
    return h ? h->n_literals : 0;
}

uint32_t nx_regex_literal_groups(const nx_regex_compiled *re) {
    const auto *h = re ? static_cast<const rx_hints *>(re->extra) : nullptr;
    return h && h->n_literals ? h->n_groups : 0;
}

const u_char *nx_regex_literal(const nx_regex_compiled *re, uint32_t i, size_t *len,
                               uint32_t *group) {
    if (i >= nx_regex_literal_count(re)) return nullptr;
    const rx_literal &l = static_cast<const rx_hints *>(re->extra)->literals[i];
    if (len) *len = l.len;
    if (group) *group = l.group;
    return l.text;
}

int nx_regex_needs_of(const nx_regex_compiled *re, nx_regex_needs *out) {
    *out = nx_regex_needs{0, -1, -1, false, {0, 0, 0, 0}};
    const auto *h = re ? static_cast<const rx_hints *>(re->extra) : nullptr;
    if (h == nullptr) return 0;
    out->min_len = h->min_len;
    out->first_unit = h->first_unit;
    out->last_unit = h->last_unit;
    out->has_bitmap = h->has_bitmap;
    memcpy(out->bitmap, h->bitmap, sizeof out->bitmap);
    return 1;
}

void nx_regex_free(nx_regex_compiled *re) {
    if (re == nullptr || re->code == nullptr) return;
    pcre2_code_free(static_cast<pcre2_code *>(re->code));
    re->code = nullptr;
    if (auto *h = static_cast<rx_hints *>(re->extra)) {
        pcre2_code_free(static_cast<pcre2_code *>(h->anchored));
        h->anchored = nullptr;
    }
}

void nx_regex_set_limits(uint32_t match, uint32_t depth) {
    match_limit = match ? match : NX_REGEX_MATCH_LIMIT;
    depth_limit = depth ? depth : NX_REGEX_DEPTH_LIMIT;
}

uint32_t nx_regex_match_limit() {
    return match_limit;
}
uint32_t nx_regex_depth_limit() {
    return depth_limit;
}
uint64_t nx_regex_limit_hits() {
    return limit_hits;
}
