// Request-time rule evaluation: one value against the rule list of its
// inspection point; the first matching rule is the finding.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "detect/detect.h"
#include "util/ascii.h"
#include "waf/http_inspect.h"
#include "waf/phrase_index.h"
#include "waf/rules.h"
#include "waf/rx_prefilter.h"
#include "waf/regex.h"
#include "waf/normalise.h"

namespace {

// Fixed finding text; http_msg points at it.
char utf8_msg[512] = "UTF8 ERROR,Perhaps  Attack.";

constexpr int32_t ID_UTF8 = 200;
// Ids up to this mark a request without making it an attack.
constexpr int32_t ID_ATTACK_MAX_MARK = 100;

inline const char *text_of(const nx_str *s) {
    return reinterpret_cast<const char *>(s->data);
}

// Substring search with the verdict of a (possibly negative) pattern; text_len
// is the value's length up to its first NUL.
int match_text(const nx_str *value, size_t text_len, const nx_str *pattern, bool negative) {
    bool found = pattern->len && nx_search_nul_free(text_of(value), text_len, text_of(pattern),
                                                    pattern->len) != nullptr;
    return found != negative ? 1 : 0;
}

// The value as the expressions see it (its text up to the first NUL, which may lie past the
// value's length), measured once for all of them on first use.
struct rx_value {
    rx_value(const nx_str *v, size_t text_len) : value(v), text_len(text_len) {}
    const nx_str *value;
    size_t text_len; // up to the first NUL within the value's length
    // The detectors' answers for this value once known (-1 not yet): rule lists name the
    // same detector more than once (for a header and for all headers).
    int8_t sqli = -1, xss = -1;
    bool passed = false; // pass holds the detectors' one pass over the value
    detect_pass pass{};
    bool ready = false;
    nx_regex_subject subject; // written whole by get() (most values never need it)

    size_t subject_len() const {
        if (text_len < value->len) return text_len;
        return text_len + strlen(text_of(value) + text_len);
    }
    const nx_regex_subject *get() {
        if (!ready) {
            nx_regex_subject_init_len(&subject, value->data, subject_len());
            ready = true;
        }
        return &subject;
    }
};

// The required literals of every expression of a rule list and the substrings of its
// substring rules, searched in one pass per value instead of rule by rule. Built on first
// use (in each worker, which runs one thread), rebuilt for a new rule set.
// A rule has up to 4 literal groups: group g of rule i is slot 4 * i + g.
constexpr uintptr_t LITERAL_RULES_MAX = 1024;
constexpr uintptr_t GROUPS_PER_RULE = 4;
constexpr unsigned KEY_WORDS = 6;

struct list_literals {
    const nx_array *list = nullptr;
    uintptr_t nelts = 0;
    uint64_t generation = 0;
    nx_literal_index *index = nullptr;
    std::vector<uint8_t> indexed; // per rule: number of its literal groups in index (0: none)
    // Slots with a literal holding a blank or '+', which a value and its '+'-as-blank reading
    // may not share: each with its bytes when all its literals are single bytes, the others
    // searched with blank_index.
    std::vector<std::pair<uint32_t, std::string>> blank_slots;
    nx_literal_index *blank_index = nullptr;
    bool derivable = false; // a reading's search follows from the value's
    // Items (key_items: ASCII bytes other than letters, digits, '_', '$', blank and '+', or a
    // '.' after a byte other than blank and '+', so that a '+'-as-blank reading holds them
    // where its value does) such that every rule with literals has a group whose literals
    // all hold one of them: a value without any has none of those groups, so none of its
    // rules can match by its literals. Bit i of key[i >> 6]; the words are those of the
    // value's pass (punct, then dot_after).
    bool keyed = false;
    uint64_t key[KEY_WORDS] = {};
    // Every rule is a detector or one its literals can rule out (none negative).
    bool detectors_and_literals = false;
    // Per word of the search's bits (16 rules): the bits the rules that their literals can
    // rule out need (a negative rule would match), the low bit of each such rule's four, and
    // the low bit of every rule's four.
    std::vector<uint64_t> want, skippable, present;
};
list_literals literal_cache[8];

const list_literals *literals_of_slow(const nx_array *list);

// What every value asks of its list: its literal entry (or the lack of one) and whether it
// names a detector. Remembered per list.
struct list_memo {
    const nx_array *list;
    uintptr_t nelts;
    uint64_t generation;
    const list_literals *entry;
    bool detectors;
};

const list_memo &memo_of(const nx_array *list) {
    static list_memo seen[8];
    list_memo &m = seen[(reinterpret_cast<uintptr_t>(list) >> 4) & 7];
    // The entry itself must still describe the list (entries are reused across rule sets).
    if (m.list == list && m.nelts == list->nelts && m.generation == nx_rule_set_generation &&
        (!m.entry || m.entry->list == list))
        return m;
    bool detectors = false;
    const auto *rules = static_cast<const nx_rule *>(list->elts);
    for (uintptr_t i = 0; i < list->nelts; i++)
        if (rules[i].br &&
            (rules[i].br->match_type == MATCH_SQLI || rules[i].br->match_type == MATCH_XSS))
            detectors = true;
    m = list_memo{list, list->nelts, nx_rule_set_generation, literals_of_slow(list), detectors};
    return m;
}

const list_literals *literals_of(const nx_array *list) {
    return memo_of(list).entry;
}

// A byte a key may hold, and how often such bytes occur in ordinary values (0 rarely).
bool key_byte(unsigned char c) {
    return c < 0x80 && !(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'z') &&
           !(c >= 'A' && c <= 'Z') && c != '_' && c != '$' && c != ' ' && c != '+';
}
int key_rank(unsigned char c) {
    static const char common[] = "?&=%@,:/-."; // the most common last
    const char *at = static_cast<const char *>(memchr(common, c, sizeof common - 1));
    return at ? static_cast<int>(at - common) + 1 : 0;
}

// A key item: a byte (0..127) a key may hold, or 128 + b for a '.' right after b (letters
// lowered). Dots are common in ordinary values (addresses, sentences, file names), so a
// literal with a dot is keyed by the byte before it rather than by the dot.
constexpr unsigned KEY_DOT = 128;
// The items a literal holds, each with its rank (0 rarely in ordinary values).
std::vector<std::pair<unsigned, int>> key_items(const std::string &text) {
    std::vector<std::pair<unsigned, int>> items;
    for (size_t j = 0; j < text.size(); j++) {
        const auto c = static_cast<unsigned char>(text[j]);
        if (key_byte(c)) items.emplace_back(c, key_rank(c));
        // A '+' reading may hold a blank where its value has '+': neither comes before.
        const auto b = j ? ascii_lower(static_cast<unsigned char>(text[j - 1])) : 0;
        if (c == '.' && j && b != ' ' && b != '+') items.emplace_back(KEY_DOT + b, 1);
    }
    return items;
}

// The key of a list's literals (literal_cache's key): for each rule with literals, a group
// whose literals the key covers, preferring rare items. False when some rule has no group
// that any key could cover (a literal of letters only in each).
bool key_bytes_of(const std::vector<std::pair<std::string, uint32_t>> &lits,
                  const std::vector<uint8_t> &indexed, uint64_t key[KEY_WORDS]) {
    for (unsigned k = 0; k < KEY_WORDS; k++)
        key[k] = 0;
    auto has = [&](unsigned item) { return (key[item >> 6] >> (item & 63)) & 1; };
    std::vector<std::vector<const std::string *>> groups(indexed.size() * GROUPS_PER_RULE);
    for (const auto &[text, at] : lits)
        groups[at].push_back(&text);
    for (size_t i = 0; i < indexed.size(); i++) {
        if (!indexed[i]) continue;
        int best_cost = -1;
        std::vector<unsigned> best;
        for (size_t g = 0; g < indexed[i]; g++) {
            std::vector<unsigned> add; // items this group needs beyond the key
            int cost = 0;
            bool coverable = true;
            for (const std::string *text : groups[i * GROUPS_PER_RULE + g]) {
                bool covered = false;
                int pick = -1, pick_rank = 0;
                for (const auto &[item, rank] : key_items(*text)) {
                    if (has(item) || std::find(add.begin(), add.end(), item) != add.end()) {
                        covered = true;
                        break;
                    }
                    if (pick < 0 || rank < pick_rank) {
                        pick = static_cast<int>(item);
                        pick_rank = rank;
                    }
                }
                if (covered) continue;
                if (pick < 0) {
                    coverable = false;
                    break;
                }
                add.push_back(static_cast<unsigned>(pick));
                cost += 1 + pick_rank;
            }
            if (coverable && (best_cost < 0 || cost < best_cost)) {
                best_cost = cost;
                best = add;
            }
        }
        if (best_cost < 0) return false;
        for (unsigned item : best)
            key[item >> 6] |= uint64_t{1} << (item & 63);
    }
    return true;
}

const list_literals *literals_of_slow(const nx_array *list) {
    if (list->nelts > LITERAL_RULES_MAX) return nullptr;
    // The entry of this list, else one left from an earlier rule set (a rule set has at
    // most seven lists, so entries of the current one are never evicted).
    list_literals *slot = nullptr;
    for (list_literals &c : literal_cache) {
        if (c.list == list && c.generation == nx_rule_set_generation) {
            slot = &c;
            break;
        }
        if (!slot && (!c.list || c.generation != nx_rule_set_generation)) slot = &c;
    }
    if (!slot) slot = &literal_cache[0];
    if (slot->list == list && slot->nelts == list->nelts &&
        slot->generation == nx_rule_set_generation)
        return slot->index ? slot : nullptr;
    nx_literal_index_free(slot->index);
    nx_literal_index_free(slot->blank_index);
    slot->index = slot->blank_index = nullptr;
    slot->blank_slots.clear();
    std::vector<std::pair<std::string, uint32_t>> lits;
    slot->indexed.assign(list->nelts, 0);
    const auto *rules = static_cast<const nx_rule *>(list->elts);
    for (uintptr_t i = 0; i < list->nelts; i++) {
        const nx_basic_rule *br = rules[i].br;
        if (br && br->match_type == MATCH_STR && br->str && br->str->len &&
            !memchr(br->str->data, 0, br->str->len)) {
            // A substring rule is its own literal.
            slot->indexed[i] = 1;
            lits.emplace_back(std::string(text_of(br->str), br->str->len),
                              static_cast<uint32_t>(i * GROUPS_PER_RULE));
            continue;
        }
        if (!br || br->match_type != MATCH_RX || !br->rx || !br->rx->regex) continue;
        const uint32_t n = nx_regex_literal_count(br->rx->regex);
        const uint32_t groups = nx_regex_literal_groups(br->rx->regex);
        if (n == 0 || groups == 0 || groups > GROUPS_PER_RULE) continue;
        slot->indexed[i] = static_cast<uint8_t>(groups);
        for (uint32_t k = 0; k < n; k++) {
            size_t len = 0;
            uint32_t g = 0;
            const u_char *t = nx_regex_literal(br->rx->regex, k, &len, &g);
            // A literal holding a NUL never occurs in a value (values end at their first NUL).
            if (!t || len == 0 || memchr(t, 0, len) || g >= groups) continue;
            lits.emplace_back(std::string(reinterpret_cast<const char *>(t), len),
                              static_cast<uint32_t>(i * GROUPS_PER_RULE + g));
        }
    }
    slot->list = list;
    slot->nelts = list->nelts;
    slot->generation = nx_rule_set_generation;
    slot->index = nx_literal_index_build(lits);
    std::vector<uint32_t> blank;
    for (const auto &[text, at] : lits)
        if (text.find_first_of(" +") != std::string::npos) blank.push_back(at);
    std::sort(blank.begin(), blank.end());
    blank.erase(std::unique(blank.begin(), blank.end()), blank.end());
    std::vector<std::pair<std::string, uint32_t>> searched;
    for (uint32_t at : blank) {
        std::string bytes;
        bool single = true;
        for (const auto &[text, t_at] : lits)
            if (t_at == at) {
                single = single && text.size() == 1;
                bytes += text[0];
                // Letters match in either case.
                if (text[0] >= 'a' && text[0] <= 'z') bytes += static_cast<char>(text[0] - 32);
            }
        if (single) {
            // A blank is the byte a '+'-as-blank reading most surely holds: tried first.
            std::stable_partition(bytes.begin(), bytes.end(), [](char c) { return c == ' '; });
            slot->blank_slots.emplace_back(at, bytes);
            continue;
        }
        slot->blank_slots.emplace_back(at, std::string());
        for (const auto &lit : lits)
            if (lit.second == at) searched.push_back(lit);
    }
    if (!searched.empty()) slot->blank_index = nx_literal_index_build(searched);
    const size_t words = (list->nelts * GROUPS_PER_RULE + 63) / 64;
    slot->want.assign(words, 0);
    slot->skippable.assign(words, 0);
    slot->present.assign(words, 0);
    for (uintptr_t i = 0; i < list->nelts; i++) {
        const uint64_t low = uint64_t{1} << ((i * GROUPS_PER_RULE) & 63);
        const size_t w = (i * GROUPS_PER_RULE) >> 6;
        slot->present[w] |= low;
        if (!slot->indexed[i] || rules[i].br->negative) continue;
        slot->want[w] |= ((uint64_t{1} << slot->indexed[i]) - 1) * low;
        slot->skippable[w] |= low;
    }
    slot->keyed = key_bytes_of(lits, slot->indexed, slot->key);
    slot->detectors_and_literals = true;
    for (uintptr_t i = 0; i < list->nelts; i++) {
        const nx_basic_rule *br = rules[i].br;
        const bool detector = br && (br->match_type == MATCH_SQLI || br->match_type == MATCH_XSS);
        if (!detector && !(slot->indexed[i] && !br->negative)) slot->detectors_and_literals = false;
    }
    if (!slot->index || (!searched.empty() && !slot->blank_index)) {
        // Without a complete search of the reading, it is searched whole.
        slot->blank_slots.clear();
        nx_literal_index_free(slot->blank_index);
        slot->blank_index = nullptr;
        slot->derivable = false;
    } else {
        slot->derivable = true;
    }
    return slot->index ? slot : nullptr;
}

// Which rules of the list have a literal in the value (searched on first need).
struct list_scan {
    const list_literals *lits = nullptr;
    bool done = false;
    bool keyed_out = false; // done without a search: the text holds no byte of the key
    uint64_t seen[LITERAL_RULES_MAX * GROUPS_PER_RULE / 64];

    size_t words() const { return (lits->nelts * GROUPS_PER_RULE + 63) / 64; }

    // -1 not known, else whether rule i has a literal of each of its groups in the subject
    // (searched in its text, so that values no literal occurs in are never measured).
    int found(uintptr_t i, const rx_value *v) {
        if (!lits || !lits->indexed[i]) return -1;
        const nx_literal_index *index = lits->index;
        if (!done) {
            memset(seen, 0, words() * sizeof(uint64_t));
            nx_literal_index_scan(index, v->value->data, v->subject_len(), seen);
            done = true;
        }
        const uintptr_t first = i * GROUPS_PER_RULE;
        const uint64_t want = (uint64_t{1} << lits->indexed[i]) - 1;
        // The groups of one rule share a word (4 divides 64).
        return ((seen[first >> 6] >> (first & 63)) & want) == want ? 1 : 0;
    }
};

// The search of a reading from the search of the value it reads (done): they differ only
// where the value has '+' and the reading a blank, so only slots with a literal holding
// either can differ; those are searched again in the reading.
void derive_scan(list_scan *reading, const list_scan &value, const rx_value &text) {
    reading->lits = value.lits;
    reading->done = true;
    memcpy(reading->seen, value.seen, value.words() * sizeof(uint64_t));
    const u_char *d = text.value->data;
    const size_t n = text.subject_len();
    for (const auto &[at, bytes] : value.lits->blank_slots) {
        reading->seen[at >> 6] &= ~(uint64_t{1} << (at & 63));
        for (char b : bytes)
            if (memchr(d, b, n)) {
                reading->seen[at >> 6] |= uint64_t{1} << (at & 63);
                break;
            }
    }
    if (value.lits->blank_index)
        nx_literal_index_scan(value.lits->blank_index, d, n, reading->seen);
}

// The last few values a detector had to judge in full, with the answers known for them: a
// keep-alive client sends the same User-Agent and Accept headers (which hold '(', ';' or
// "/*") with every request. The detectors answer by the bytes alone.
struct judged_memo {
    size_t len = ~size_t{0};
    int8_t sqli = -1, xss = -1;
    char bytes[256];
};
constexpr unsigned JUDGED_KEPT = 4;
thread_local judged_memo last_judged[JUDGED_KEPT];
thread_local unsigned judged_next = 0; // the entry a new value replaces

int8_t judged(const nx_str *value, int8_t judged_memo::*answer,
              bool (*detector)(const char *, size_t)) {
    const size_t n = value->len;
    if (n > sizeof last_judged[0].bytes) return detector(text_of(value), n) ? 1 : 0;
    judged_memo *m = nullptr;
    for (judged_memo &e : last_judged)
        if (e.len == n && memcmp(e.bytes, value->data, n) == 0) {
            m = &e;
            break;
        }
    if (!m) {
        m = &last_judged[judged_next];
        judged_next = (judged_next + 1) % JUDGED_KEPT;
        memcpy(m->bytes, value->data, n);
        m->len = n;
        m->sqli = m->xss = -1;
    }
    if (m->*answer < 0) m->*answer = detector(text_of(value), n) ? 1 : 0;
    return m->*answer;
}

int basic_match(const nx_str *value, size_t text_len, const nx_rule *rule, rx_value *rxv,
                list_scan *scan = nullptr, uintptr_t slot = 0) {
    if (!rule || !rule->br) return -1;
    const nx_basic_rule *br = rule->br;
    switch (br->match_type) {
    case MATCH_RX: {
        if (!br->rx || !br->rx->regex) return 0;
        const int lit = scan ? scan->found(slot, rxv) : -1;
        // None of the literals a match must hold: no match, nothing to run.
        int m = lit < 0    ? nx_regex_match_subject(br->rx->regex, rxv->get())
                : lit == 0 ? 0
                           : nx_regex_match_subject_found(br->rx->regex, rxv->get(), 1);
        return (m == 1) != (br->negative != 0) ? 1 : 0;
    }
    case MATCH_LIST: {
        if (!br->list) return 0;
        if (br->list_index) {
            const auto *idx = static_cast<const mod_phrase_index *>(br->list_index);
            // The value's pair and byte sets rule most lists out without a pass.
            if (nx_regex_prechecks()) {
                const nx_regex_subject *s = rxv->get();
                if (!mod_phrase_index_may_occur(idx, s->pairs, s->folded)) return 0;
            }
            return mod_phrase_index_find(idx, text_of(value), text_len) ? 1 : 0;
        }
        const auto *items = static_cast<const nx_str *>(br->list->elts);
        for (uintptr_t i = 0; i < br->list->nelts; i++)
            if (match_text(value, text_len, &items[i], false)) return 1;
        return 0;
    }
    case MATCH_STR:
        if (!br->str) return 0;
        // Absent from the whole subject (which reaches at least as far as text_len):
        // absent from the value.
        if (scan && scan->found(slot, rxv) == 0) return br->negative ? 1 : 0;
        return match_text(value, text_len, br->str, br->negative != 0);
    case MATCH_XSS:
        if (rxv->xss < 0) {
            // The value's pass, when it ran, tells whether it holds markup or a UTF-7 "<".
            const bool bare = rxv->passed && rxv->pass.markup_known && !rxv->pass.markup;
            if (bare)
                rxv->xss = rxv->pass.utf7 && detect_xss_without_markup(text_of(value), value->len);
            else
                rxv->xss = judged(value, &judged_memo::xss, detect_xss);
        }
        return rxv->xss;
    case MATCH_SQLI:
        if (rxv->sqli < 0) {
            if (!rxv->passed) {
                rxv->pass = detect_one_pass(text_of(value), value->len);
                rxv->passed = true;
            }
            rxv->sqli =
                !rxv->pass.sqli_plain && judged(value, &judged_memo::sqli, detect_sqli_judged);
        }
        return rxv->sqli;
    default:
        return 0;
    }
}

size_t len_to_nul(const nx_str *value) {
    return strnlen(text_of(value), value->len);
}

// Whether a header rule looks at the header of this (lower-case) name: the names of its
// $HEADERS_VAR items, every header for "HEADERS", else User-Agent (rules that name no
// header, as the ModSecurity reader places them).
bool header_rule_applies(const nx_basic_rule *br, const char *name, size_t len) {
    if (!br) return false;
    if (br->header_names && br->header_names->nelts) {
        const auto *names = static_cast<const nx_str *>(br->header_names->elts);
        for (uintptr_t i = 0; i < br->header_names->nelts; i++)
            if (names[i].len == len && memcmp(names[i].data, name, len) == 0) return true;
        return br->all_headers != 0;
    }
    if (br->all_headers) return true;
    return len == 10 && memcmp(name, "user-agent", 10) == 0;
}

} // namespace

nx_array *nx_zone_rules(int zone) {
    if (!main_cf) return nullptr;
    switch (zone) {
    case ZONE_USER_AGENT:
        return main_cf->header_rules;
    case ZONE_PATH:
        return main_cf->path_rules;
    case ZONE_ARG_VALUE:
        return main_cf->arg_rules;
    case ZONE_FILE_NAME:
        return main_cf->file_rules;
    case ZONE_COOKIE:
        return main_cf->cookie_rules;
    case ZONE_DDOS:
        return main_cf->ddos_rules;
    case ZONE_ARG_NAME:
        return main_cf->name_rules;
    case ZONE_HEADER:
        return main_cf->header_rules;
    default:
        return nullptr;
    }
}

int chk_basic_rule(const nx_str *value, const nx_rule *rule) {
    if (!rule || !rule->br) return -1;
    if (!value || !value->data) return 0;
    const size_t text_len = len_to_nul(value);
    rx_value rxv(value, text_len);
    return basic_match(value, text_len, rule, &rxv);
}

void chk_prepare_rules() {
    if (!nx_regex_prechecks()) return;
    for (int zone : {ZONE_USER_AGENT, ZONE_PATH, ZONE_ARG_VALUE, ZONE_FILE_NAME, ZONE_COOKIE,
                     ZONE_DDOS, ZONE_ARG_NAME}) {
        const nx_array *list = nx_zone_rules(zone);
        if (list && list->nelts) literals_of(list);
    }
}

int chk_all_rules(const nx_str *value, int zone, http_msg *msg) {
    if (zone == ZONE_USER_AGENT)
        return chk_all_rules_named(value, ZONE_HEADER, "user-agent", 10, msg);
    return chk_all_rules_named(value, zone, nullptr, 0, msg);
}

namespace {

// plus is the reading the detectors judged inside value: value with every '+' a blank
// (within their bound), holding no '+' of its own, so that they answer it as they did value.
// Compared eight bytes at a time, unless the decoder that wrote both says so (known_blanked).
bool detectors_read_as(const nx_str *plus, const nx_str *value, bool known_blanked) {
    if (!plus->data || !value->data || plus->len != value->len ||
        value->len > DETECT_PLUS_READING_MAX)
        return false;
    if (known_blanked) return true;
    const u_char *p = plus->data, *v = value->data;
    const size_t n = value->len;
    constexpr uint64_t ones = 0x0101010101010101ull, low7 = 0x7f7f7f7f7f7f7f7full;
    uint64_t diff = 0;
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: the value with its '+' flipped to blanks, against the reading.
    __m128i acc = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const __m128i flip =
            _mm_and_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('+')), _mm_set1_epi8('+' ^ ' '));
        acc = _mm_or_si128(acc, _mm_xor_si128(_mm_xor_si128(x, flip), y));
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(acc, _mm_setzero_si128())) != 0xFFFF) return false;
#endif
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        memcpy(&x, v + i, 8);
        memcpy(&y, p + i, 8);
        // High bit of each byte of x that is '+' (exact: no carries between bytes).
        const uint64_t t = x ^ (ones * '+');
        const uint64_t plus_bytes = ~(((t & low7) + low7) | t) & (ones << 7);
        // '+' ^ ' ' == 0x0b: the value with its '+' read as blanks.
        diff |= (x ^ ((plus_bytes >> 7) * 0x0b)) ^ y;
    }
    for (; i < n; i++)
        diff |= static_cast<uint64_t>(p[i] ^ (v[i] == '+' ? ' ' : v[i]));
    return diff == 0; // so plus holds no '+' either
}

// Whether the expressions' subject of a value (its text up to the first NUL, which may lie
// past its length) stays within its length.
bool subject_within(const nx_str *value) {
    const size_t text_len = strnlen(text_of(value), value->len);
    return text_len < value->len || value->data[value->len] == 0;
}

enum check_mode {
    CHECK_VALUE,   // the whole list
    CHECK_READING, // a reading that detectors_read_as a clean value whose search is given
};

struct list_result {
    int rc = 0;
    bool clean = false; // every rule was tried and none matched
    list_scan scan;
};

void check_list(const nx_str *value, int zone, const char *name, size_t name_len, http_msg *msg,
                check_mode mode, list_result *out, const list_result *of_value = nullptr);

} // namespace

int chk_all_rules_named(const nx_str *value, int zone, const char *name, size_t name_len,
                        http_msg *msg) {
    list_result r;
    check_list(value, zone, name, name_len, msg, CHECK_VALUE, &r);
    return r.rc;
}

int chk_all_rules_form(const nx_str *value, const nx_str *plus, int zone, http_msg *msg,
                       bool plus_blanked) {
    list_result v;
    check_list(value, zone, nullptr, 0, msg, CHECK_VALUE, &v);
    if (!plus || !plus->data || plus->len == 0) return v.rc;
    list_result r;
    const bool derived = v.clean && value && detectors_read_as(plus, value, plus_blanked) &&
                         (!v.scan.lits || (v.scan.done && v.scan.lits->derivable));
    // A reading without any byte of the key, of a list where nothing else can match: clean.
    if (derived && v.scan.keyed_out && v.scan.lits->detectors_and_literals && subject_within(plus))
        return v.rc;
    check_list(plus, zone, nullptr, 0, msg, derived ? CHECK_READING : CHECK_VALUE, &r,
               derived ? &v : nullptr);
    return v.rc ? v.rc : r.rc;
}

namespace {

void check_list(const nx_str *value, int zone, const char *name, size_t name_len, http_msg *msg,
                check_mode mode, list_result *out, const list_result *of_value) {
    out->rc = 0;
    nx_array *list = nx_zone_rules(zone);
    if (!list || list->nelts == 0 || !msg || !value || !value->data) return;
    // A finding above 200 (e.g. the learned checks) ends all later scans.
    if (msg->rule_id > ID_UTF8) return;

    rx_value rxv(value, value->len);
    list_scan &scan = out->scan;
    if (mode == CHECK_VALUE) {
        const list_memo &memo = memo_of(list);
        if (nx_regex_prechecks()) scan.lits = memo.entry;
        // One pass over the value answers most of what the detectors, the UTF-8 check and
        // the literal search ask.
        if ((memo.detectors || (scan.lits && scan.lits->keyed)) &&
            value->len <= DETECT_PLUS_READING_MAX) {
            rxv.pass = detect_one_pass(text_of(value), value->len);
            rxv.passed = true;
        }
        // The pass saw every byte: without a NUL the text is the whole value.
        if (!rxv.passed || (rxv.pass.punct[0] & 1)) rxv.text_len = len_to_nul(value);
        // ASCII is valid UTF-8. A reading of a valid value differs from it only by blanks
        // for '+': valid too.
        if (!(rxv.passed && rxv.pass.ascii) && ngx_utf8_check(value)) {
            msg->rule_id = ID_UTF8;
            msg->log_msg = utf8_msg;
            msg->match_str = text_of(value);
            out->rc = ID_UTF8;
            return;
        }
    } else {
        rxv.text_len = len_to_nul(value);
        // The detectors answer the reading as they did the value: no.
        rxv.sqli = rxv.xss = 0;
        const list_scan &vs = of_value->scan;
        if (vs.lits && vs.keyed_out && rxv.subject_len() <= value->len) {
            // The reading holds no byte of the key either.
            scan.lits = vs.lits;
            memset(scan.seen, 0, scan.words() * sizeof(uint64_t));
            scan.done = scan.keyed_out = true;
        } else if (vs.lits && vs.keyed_out) {
            scan.lits = vs.lits; // searched whole below
        } else if (vs.lits) {
            derive_scan(&scan, vs, rxv);
        }
    }
    const size_t text_len = rxv.text_len;
    const auto *rules = static_cast<const nx_rule *>(list->elts);
    const list_literals *lits = scan.lits;
    if (lits && !scan.done) {
        memset(scan.seen, 0, scan.words() * sizeof(uint64_t));
        // Without a byte of the key in the subject, no rule can match by its literals, and
        // an empty search says as much.
        bool keyless =
            lits->keyed && rxv.passed && rxv.pass.markup_known && rxv.subject_len() <= value->len;
        const uint64_t held[KEY_WORDS] = {rxv.pass.punct[0],     rxv.pass.punct[1],
                                          rxv.pass.dot_after[0], rxv.pass.dot_after[1],
                                          rxv.pass.dot_after[2], rxv.pass.dot_after[3]};
        for (unsigned k = 0; keyless && k < KEY_WORDS; k++)
            keyless = !(held[k] & lits->key[k]);
        if (keyless)
            scan.keyed_out = true;
        else
            nx_literal_index_scan(lits->index, value->data, rxv.subject_len(), scan.seen);
        scan.done = true;
    }
    const size_t words = lits ? scan.words() : (list->nelts * GROUPS_PER_RULE + 63) / 64;
    for (size_t w = 0; w < words; w++) {
        // The rules of this word still to try: most are ruled out by their literals alone.
        uint64_t todo;
        if (lits) {
            const uint64_t missing = lits->want[w] & ~scan.seen[w];
            const uint64_t short_of =
                (missing | (missing >> 1) | (missing >> 2) | (missing >> 3)) & lits->skippable[w];
            todo = lits->present[w] & ~short_of;
        } else {
            todo = 0;
            for (uintptr_t i = w * 16; i < list->nelts && i < w * 16 + 16; i++)
                todo |= uint64_t{1} << ((i * GROUPS_PER_RULE) & 63);
        }
        for (; todo; todo &= todo - 1) {
            const uintptr_t i =
                w * 16 + static_cast<uintptr_t>(__builtin_ctzll(todo)) / GROUPS_PER_RULE;
            const nx_rule *r = &rules[i];
            if (zone == ZONE_HEADER && !header_rule_applies(r->br, name ? name : "", name_len))
                continue;
            if (basic_match(value, text_len, r, &rxv, &scan, i) != 1) continue;
            const auto id = static_cast<int32_t>(r->id);
            // A later value that only marks the request (id 100 or less) must not
            // wipe out an attack found earlier in it.
            if (id > ID_ATTACK_MAX_MARK || msg->rule_id <= ID_ATTACK_MAX_MARK) {
                msg->rule_id = id;
                msg->log_msg = r->log_msg ? text_of(r->log_msg) : nullptr;
                msg->match_str = text_of(value);
            }
            if (zone == ZONE_DDOS) {
                msg->ddos_burst_time_slice = static_cast<int32_t>(r->ddos_burst_time_slice);
                msg->ddos_counter_threshold = static_cast<int32_t>(r->ddos_counter_threshold);
                msg->ddos_block_timeout = static_cast<uint32_t>(r->ddos_block_timeout);
            }
            out->rc = 1;
            return;
        }
    }
    out->clean = true;
}

} // namespace
