// Required-literal reading of PCRE2 patterns (default syntax, not extended). Every piece
// of the pattern gets either an "exact" set (a superset of all strings the piece can
// match) or a "required" set (every match of the piece contains one of its strings), or
// no constraint (a back reference, say). Supersets are always safe: a class read as wider
// than it is only weakens the filter. Anything unusual (verbs, conditionals, recursion, named back
// references, \Q, the extended option, bytes from 0x80) gives up on the whole pattern.
#include "waf/rx_prefilter.h"

#include "waf/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <bitset>
#include <cstring>

namespace {

constexpr size_t EXACT_MAX = 16;    // strings of an exact set before it is given up
constexpr size_t CLASS_MAX = 10;    // characters of a class kept as an exact set
constexpr size_t REQUIRED_MAX = 48; // strings of a required set before it is given up
constexpr size_t LITERAL_MAX = 16;  // bytes kept of a required string (any part is required)

using strings = std::vector<std::string>;

// A piece of the pattern. Exact: set holds (a superset of) every string it matches.
// Otherwise every match contains a string of each set in ands; no sets: no constraint.
struct lits {
    bool exact = true;
    strings set;               // exact {""} is the empty piece
    std::vector<strings> ands; // !exact
};

constexpr size_t CONJUNCTS_MAX = 4; // sets kept of a conjunction (the most narrowing ones)

lits empty_piece() {
    lits l;
    l.set.push_back("");
    return l;
}
lits unconstrained() {
    lits l;
    l.exact = false;
    return l;
}
bool is_any(const lits &l) {
    return !l.exact && l.ands.empty();
}

void normalise(strings *v) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
}

// How much a required set narrows: its weakest string decides. Frequent letters, digits
// and blanks are common in ordinary values, other letters less so, other bytes rare.
int score(const strings &set) {
    int worst = 1 << 20;
    for (const std::string &s : set) {
        int v = 0;
        for (unsigned char c : s)
            v += (isdigit(c) || c == ' ' || (c && strchr("etaoinsrhldcum", c))) ? 2
                 : isalpha(c)                                                   ? 4
                                                                                : 5;
        worst = std::min(worst, v);
    }
    return worst * 8 - static_cast<int>(set.size());
}

// Keeps the most narrowing sets of a conjunction (dropping a set only weakens it).
void prune(std::vector<strings> *ands) {
    for (strings &s : *ands)
        normalise(&s);
    ands->erase(
        std::remove_if(ands->begin(), ands->end(),
                       [](const strings &s) { return s.empty() || s.size() > REQUIRED_MAX; }),
        ands->end());
    std::sort(ands->begin(), ands->end(), [](const strings &a, const strings &b) {
        const int sa = score(a), sb = score(b);
        return sa != sb ? sa > sb : a < b;
    });
    ands->erase(std::unique(ands->begin(), ands->end()), ands->end());
    if (ands->size() > CONJUNCTS_MAX) ands->resize(CONJUNCTS_MAX);
}

// The required form of a piece.
lits required(const lits &l) {
    if (!l.exact) return l;
    strings set;
    for (const std::string &s : l.set) {
        if (s.empty()) return unconstrained();
        set.push_back(s.size() > LITERAL_MAX ? s.substr(0, LITERAL_MAX) : s);
    }
    lits r = unconstrained();
    if (!set.empty()) r.ands.push_back(std::move(set));
    prune(&r.ands);
    return r;
}

lits concat(const std::vector<lits> &parts) {
    std::vector<lits> cands;
    lits cur = empty_piece();
    bool all_exact = true;
    for (const lits &p : parts) {
        if (p.exact && cur.set.size() * p.set.size() <= EXACT_MAX) {
            lits n;
            for (const std::string &a : cur.set)
                for (const std::string &b : p.set) {
                    std::string ab;
                    ab.reserve(a.size() + b.size());
                    ab.append(a).append(b);
                    n.set.push_back(std::move(ab));
                }
            normalise(&n.set);
            cur = n;
            continue;
        }
        all_exact = false;
        cands.push_back(required(cur));
        if (p.exact) {
            cur = p;
        } else {
            cands.push_back(p);
            cur = empty_piece();
        }
    }
    if (all_exact) return cur;
    cands.push_back(required(cur));
    // Every part's requirement holds at once.
    lits r = unconstrained();
    for (const lits &c : cands)
        r.ands.insert(r.ands.end(), c.ands.begin(), c.ands.end());
    prune(&r.ands);
    return r;
}

lits alternation(const std::vector<lits> &alts) {
    bool all_exact = true;
    size_t total = 0;
    for (const lits &a : alts) {
        all_exact &= a.exact;
        total += a.set.size();
    }
    if (all_exact && total <= EXACT_MAX) {
        lits r;
        for (const lits &a : alts)
            r.set.insert(r.set.end(), a.set.begin(), a.set.end());
        normalise(&r.set);
        return r;
    }
    // (A1 and A2) or B implies (A1 or B) and (A2 or B).
    lits r;
    for (size_t i = 0; i < alts.size(); ++i) {
        lits q = required(alts[i]);
        if (is_any(q)) return unconstrained();
        if (i == 0) {
            r = q;
            continue;
        }
        std::vector<strings> next;
        for (const strings &a : r.ands)
            for (const strings &b : q.ands) {
                strings u = a;
                u.insert(u.end(), b.begin(), b.end());
                next.push_back(std::move(u));
            }
        r.ands = std::move(next);
        prune(&r.ands);
        if (is_any(r)) return unconstrained();
    }
    return r;
}

lits repeat(const lits &l, unsigned min, unsigned max) {
    if (max == 0) return empty_piece();
    if (min == 1 && max == 1) return l;
    if (min == 0) {
        if (max == 1 && l.exact) {
            lits r = l;
            r.set.push_back("");
            normalise(&r.set);
            return r;
        }
        return unconstrained();
    }
    return required(l);
}

using byteset = std::bitset<256>;

lits from_class(const byteset &set) {
    byteset f;
    for (int c = 0; c < 256; ++c) {
        if (!set[c]) continue;
        if (c >= 0x80) return unconstrained(); // high bytes: no claim about their case
        f.set((c >= 'A' && c <= 'Z') ? (c | 0x20) : c);
    }
    if (f.count() == 0 || f.count() > CLASS_MAX) return unconstrained();
    lits r;
    for (int c = 0; c < 256; ++c)
        if (f[c]) r.set.push_back(std::string(1, static_cast<char>(c)));
    return r;
}

byteset all_bytes() {
    byteset b;
    b.set();
    return b;
}

// The bytes a class escape matches, as the library itself answers (its character tables
// decide, not an assumption about them); every byte when it cannot be asked.
byteset library_class(char esc) {
    static const char escapes[] = "dDwWsShHvV";
    static byteset sets[sizeof(escapes) - 1];
    static bool ready[sizeof(escapes) - 1];
    const char *at = strchr(escapes, esc);
    if (!at || !esc) return all_bytes();
    const size_t k = static_cast<size_t>(at - escapes);
    if (ready[k]) return sets[k];
    byteset b;
    const char pattern[] = {'\\', esc, '\0'};
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                     PCRE2_CASELESS | PCRE2_MULTILINE, &err, &off, nullptr);
    pcre2_match_data *md = code ? pcre2_match_data_create(1, nullptr) : nullptr;
    if (!code || !md) {
        b = all_bytes();
    } else {
        for (int c = 0; c < 256; ++c) {
            const unsigned char one = static_cast<unsigned char>(c);
            if (pcre2_match(code, &one, 1, 0, PCRE2_ANCHORED, md, nullptr) >= 0) b.set(c);
        }
    }
    pcre2_match_data_free(md);
    pcre2_code_free(code);
    sets[k] = b;
    ready[k] = true;
    return b;
}

struct reader {
    const char *p;
    bool failed = false;

    bool at(char c) const { return *p == c; }
    void fail() { failed = true; }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // An escape after the backslash; fills set (a superset of what it matches) or, for
    // zero-width escapes, sets *zero. in_class: inside [...] (\b is a backspace there).
    void escape(byteset *set, bool *zero, bool in_class, bool *backref = nullptr) {
        const char c = *p;
        if (c == '\0') {
            fail();
            return;
        }
        ++p;
        *zero = false;
        switch (c) {
        case 'b':
            if (in_class) {
                set->set(0x08);
                return;
            }
            *zero = true;
            return;
        case 'B':
        case 'A':
        case 'z':
        case 'Z':
        case 'G':
            if (in_class) {
                fail();
                return;
            }
            *zero = true;
            return;
        case 'd':
        case 'D':
        case 'w':
        case 'W':
        case 's':
        case 'S':
        case 'h':
        case 'H':
        case 'v':
        case 'V':
            *set |= library_class(c);
            return;
        case 'n':
            set->set('\n');
            return;
        case 'r':
            set->set('\r');
            return;
        case 't':
            set->set('\t');
            return;
        case 'f':
            set->set('\f');
            return;
        case 'e':
            set->set(0x1b);
            return;
        case 'a':
            set->set(0x07);
            return;
        case '0': {
            // \0 and up to two more octal digits
            int v = 0, n = 0;
            while (n < 2 && *p >= '0' && *p <= '7') {
                v = v * 8 + (*p++ - '0');
                ++n;
            }
            set->set(v);
            return;
        }
        case 'x': {
            int v = 0;
            if (*p == '{') {
                ++p;
                int n = 0;
                while (hex(*p) >= 0 && n < 3) {
                    v = v * 16 + hex(*p++);
                    ++n;
                }
                if (*p != '}' || n == 0 || v > 0xff) {
                    fail();
                    return;
                }
                ++p;
            } else {
                for (int n = 0; n < 2 && hex(*p) >= 0; ++n)
                    v = v * 16 + hex(*p++);
            }
            set->set(v);
            return;
        }
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            // A back reference (one digit): it repeats some captured text, possibly none.
            if (in_class || isdigit(static_cast<unsigned char>(*p))) {
                fail();
                return;
            }
            if (!backref) {
                fail();
                return;
            }
            *backref = true;
            return;
        default:
            // Any other letter or digit has a meaning of its own (back references, \p,
            // \Q, \K, \R, \N, \g, \k, \c, \o, ...): not read.
            if (isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) {
                fail();
                return;
            }
            set->set(static_cast<unsigned char>(c));
            return;
        }
    }

    // [...] from after the "[".
    lits char_class() {
        byteset set;
        bool negate = false;
        if (*p == '^') {
            negate = true;
            ++p;
        }
        bool first = true;
        while (!failed) {
            char c = *p;
            if (c == '\0') {
                fail();
                break;
            }
            if (c == ']' && !first) {
                ++p;
                break;
            }
            first = false;
            if (c == '[' && p[1] == ':') {
                // POSIX class "[:name:]": read as every byte. Other forms are not read.
                const char *q = p + 2;
                while (*q >= 'a' && *q <= 'z')
                    ++q;
                if (q == p + 2 || q[0] != ':' || q[1] != ']') {
                    fail();
                    break;
                }
                p = q + 2;
                set |= all_bytes();
                continue;
            }
            // "[=" and "[." that the library accepted are plain "[" members.
            // One member: a byte, or an escape class.
            int lo = -1;
            if (c == '\\') {
                ++p;
                byteset e;
                bool zero = false;
                escape(&e, &zero, true);
                if (failed) break;
                if (e.count() == 1) {
                    for (int i = 0; i < 256; ++i)
                        if (e[i]) lo = i;
                } else {
                    set |= e;
                    continue;
                }
            } else {
                lo = static_cast<unsigned char>(c);
                ++p;
            }
            // A range?
            if (*p == '-' && p[1] != ']' && p[1] != '\0') {
                const char *save = p;
                ++p;
                int hi = -1;
                if (*p == '\\') {
                    ++p;
                    byteset e;
                    bool zero = false;
                    escape(&e, &zero, true);
                    if (failed) break;
                    if (e.count() == 1)
                        for (int i = 0; i < 256; ++i)
                            if (e[i]) hi = i;
                    if (hi < 0) {
                        // "x-\d": a literal "-" and a class.
                        set.set(lo);
                        set.set('-');
                        set |= e;
                        continue;
                    }
                } else if (*p == '[' && p[1] == ':') {
                    p = save; // "x-[:digit:]": the "-" is a literal, read next round
                    set.set(lo);
                    set.set('-');
                    ++p;
                    continue;
                } else {
                    hi = static_cast<unsigned char>(*p++);
                }
                if (hi < lo) {
                    fail();
                    break;
                }
                for (int i = lo; i <= hi; ++i)
                    set.set(i);
                continue;
            }
            set.set(lo);
        }
        if (failed) return unconstrained();
        if (negate) return unconstrained(); // one byte of a wide set
        // Caseless matching reaches the other case of every letter.
        for (int i = 'a'; i <= 'z'; ++i)
            if (set[i] || set[i - 0x20]) {
                set.set(i);
                set.set(i - 0x20);
            }
        return from_class(set);
    }

    // A quantifier after an atom, if any: {min,max}; max UINT_MAX for unbounded.
    bool quantifier(unsigned *min, unsigned *max) {
        char c = *p;
        if (c == '*' || c == '+' || c == '?') {
            ++p;
            *min = c == '+' ? 1 : 0;
            *max = c == '?' ? 1 : ~0u;
        } else if (c == '{') {
            const char *q = p + 1;
            if (*q == ',') {
                fail(); // read differently across library versions
                return false;
            }
            if (!isdigit(static_cast<unsigned char>(*q))) return false; // a literal "{"
            unsigned lo = 0, hi = 0;
            while (isdigit(static_cast<unsigned char>(*q)))
                lo = std::min(lo * 10 + (*q++ - '0'), 100000u);
            if (*q == '}') {
                hi = lo;
            } else if (*q == ',') {
                ++q;
                if (*q == '}') {
                    hi = ~0u;
                } else if (isdigit(static_cast<unsigned char>(*q))) {
                    while (isdigit(static_cast<unsigned char>(*q)))
                        hi = std::min(hi * 10 + (*q++ - '0'), 100000u);
                    if (*q != '}') {
                        fail();
                        return false;
                    }
                } else {
                    fail();
                    return false;
                }
            } else {
                fail();
                return false;
            }
            p = q + 1;
            *min = lo;
            *max = hi;
        } else {
            return false;
        }
        if (*p == '+' || *p == '?') ++p; // possessive or lazy: same strings
        return true;
    }

    // Inline options "(?imsU-...)" or "(?i:": true when read; fails on the extended option.
    bool options() {
        const char *q = p;
        while (*q && strchr("imnsUJ-^", *q))
            ++q;
        if (q == p || (*q != ')' && *q != ':')) return false;
        p = q;
        return true;
    }

    lits group() {
        // p is after "(".
        bool zero_width = false;
        if (*p == '*') {
            fail();
            return unconstrained();
        }
        if (*p == '?') {
            ++p;
            char c = *p;
            if (c == ':' || c == '>' || c == '|') {
                ++p;
            } else if (c == '=' || c == '!') {
                ++p;
                zero_width = true;
            } else if (c == '<' && (p[1] == '=' || p[1] == '!')) {
                p += 2;
                zero_width = true;
            } else if (c == '<' || (c == 'P' && p[1] == '<') || c == '\'') {
                // named group
                const char close = c == '\'' ? '\'' : '>';
                const char *end = strchr(p, close);
                if (!end) {
                    fail();
                    return unconstrained();
                }
                p = end + 1;
            } else if (options()) {
                if (*p == ')') {
                    ++p;
                    return empty_piece();
                }
                ++p; // ':'
            } else {
                fail(); // comments, conditionals, recursion, callouts, back references
                return unconstrained();
            }
        }
        lits body = alternatives();
        if (failed || *p != ')') {
            fail();
            return unconstrained();
        }
        ++p;
        return zero_width ? empty_piece() : body;
    }

    lits sequence() {
        std::vector<lits> parts;
        while (!failed && *p && *p != '|' && *p != ')') {
            lits atom;
            const char c = *p;
            if (c == '(') {
                ++p;
                atom = group();
            } else if (c == '[') {
                ++p;
                atom = char_class();
            } else if (c == '.') {
                ++p;
                atom = unconstrained();
            } else if (c == '^' || c == '$') {
                ++p;
                atom = empty_piece();
            } else if (c == '\\') {
                ++p;
                byteset set;
                bool zero = false, backref = false;
                escape(&set, &zero, false, &backref);
                atom = backref ? unconstrained() : zero ? empty_piece() : from_class(set);
            } else if (static_cast<unsigned char>(c) >= 0x80) {
                fail();
            } else {
                ++p;
                byteset set;
                set.set(static_cast<unsigned char>(c));
                if (isalpha(static_cast<unsigned char>(c))) set.set(c ^ 0x20);
                atom = from_class(set);
            }
            if (failed) break;
            unsigned min = 1, max = 1;
            if (quantifier(&min, &max)) atom = repeat(atom, min, max);
            if (failed) break;
            // "a{2}{3}" and the like: not read
            if (*p == '*' || *p == '+' || *p == '?' ||
                (*p == '{' && isdigit(static_cast<unsigned char>(p[1])))) {
                fail();
                break;
            }
            parts.push_back(atom);
        }
        if (failed) return unconstrained();
        return concat(parts);
    }

    lits alternatives() {
        std::vector<lits> alts;
        alts.push_back(sequence());
        while (!failed && *p == '|') {
            ++p;
            alts.push_back(sequence());
        }
        if (failed) return unconstrained();
        return alts.size() == 1 ? alts[0] : alternation(alts);
    }
};

} // namespace

bool nx_rx_required_literals(const char *pattern, std::vector<std::vector<std::string>> *out) {
    if (!pattern || !out) return false;
    out->clear();
    reader r{pattern};
    lits top = r.alternatives();
    if (r.failed || *r.p != '\0') return false;
    lits req = required(top);
    if (is_any(req)) return false;
    for (const strings &set : req.ands)
        for (const std::string &s : set)
            if (s.empty()) return false;
    *out = req.ands;
    return true;
}
// ---- combined literal search --------------------------------------------------

// States are numbered so that those with outputs come last, and every transition holds its
// target already multiplied by the row width (a power of two): one load and one compare per
// byte, and the outputs are looked up only past that bound.
struct nx_literal_index {
    uint32_t shift = 0; // log2 of the row width (at least the number of byte classes)
    uint8_t byte_class[256] = {};
    std::vector<uint32_t> next;      // (states << shift) entries: target state << shift
    uint32_t out_bound = 0;          // first state with outputs, << shift
    uint32_t max_len = 0;            // longest literal
    std::vector<uint32_t> out_start; // per state with outputs (from out_bound), plus one
    std::vector<uint32_t> out_slot;
};

namespace {

constexpr size_t INDEX_MAX_ENTRIES = 1u << 20;

inline unsigned char fold_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c | 0x20 : c;
}

} // namespace

nx_literal_index *
nx_literal_index_build(const std::vector<std::pair<std::string, uint32_t>> &lits) {
    if (lits.empty()) return nullptr;
    // Trie over folded bytes; children kept in a map per node while building.
    struct node {
        std::vector<std::pair<uint8_t, uint32_t>> kids;
        uint32_t fail = 0;
        std::vector<uint32_t> slots;
    };
    std::vector<node> t(1);
    uint8_t cls[256] = {};
    uint32_t classes = 1;
    uint32_t max_len = 0;
    auto child = [&](uint32_t n, uint8_t c) -> uint32_t {
        for (auto &k : t[n].kids)
            if (k.first == c) return k.second;
        return 0;
    };
    for (const auto &[text, slot] : lits) {
        if (text.empty()) return nullptr; // an empty literal would occur everywhere
        uint32_t n = 0;
        for (unsigned char raw : text) {
            const uint8_t c = fold_byte(raw);
            if (!cls[c]) {
                if (classes == 255) return nullptr;
                cls[c] = static_cast<uint8_t>(classes++);
            }
            uint32_t nx = child(n, c);
            if (!nx) {
                nx = static_cast<uint32_t>(t.size());
                t[n].kids.push_back({c, nx});
                t.emplace_back();
            }
            n = nx;
        }
        t[n].slots.push_back(slot);
        max_len = std::max(max_len, static_cast<uint32_t>(text.size()));
    }
    uint32_t shift = 0;
    while ((1u << shift) < classes)
        shift++;
    if ((t.size() << shift) > INDEX_MAX_ENTRIES) return nullptr;

    // Breadth-first: failure links and the complete table, each node after its failure node.
    std::vector<uint32_t> next(t.size() * classes, 0);
    std::vector<uint32_t> order{0};
    for (auto &k : t[0].kids) {
        next[cls[k.first]] = k.second;
        order.push_back(k.second);
    }
    for (size_t q = 1; q < order.size(); ++q) {
        const uint32_t n = order[q];
        // Outputs include those of the failure node (a suffix of this node's text).
        const auto &fs = t[t[n].fail].slots;
        t[n].slots.insert(t[n].slots.end(), fs.begin(), fs.end());
        for (uint32_t k = 0; k < classes; ++k)
            next[static_cast<size_t>(n) * classes + k] =
                next[static_cast<size_t>(t[n].fail) * classes + k];
        for (auto &k : t[n].kids) {
            t[k.second].fail = next[static_cast<size_t>(t[n].fail) * classes + cls[k.first]];
            next[static_cast<size_t>(n) * classes + cls[k.first]] = k.second;
            order.push_back(k.second);
        }
    }
    // Renumber: states without outputs first (the root, which has none, stays 0).
    std::vector<uint32_t> renum(t.size());
    uint32_t quiet = 0;
    for (size_t n = 0; n < t.size(); ++n)
        if (t[n].slots.empty()) renum[n] = quiet++;
    uint32_t loud = quiet;
    for (size_t n = 0; n < t.size(); ++n)
        if (!t[n].slots.empty()) renum[n] = loud++;

    auto *idx = new nx_literal_index;
    idx->shift = shift;
    idx->max_len = max_len;
    for (unsigned c = 0; c < 256; ++c)
        idx->byte_class[c] = cls[fold_byte(static_cast<uint8_t>(c))];
    idx->next.assign(t.size() << shift, 0);
    for (size_t n = 0; n < t.size(); ++n)
        for (uint32_t k = 0; k < classes; ++k)
            idx->next[(static_cast<size_t>(renum[n]) << shift) + k] = renum[next[n * classes + k]]
                                                                      << shift;
    idx->out_bound = quiet << shift;
    std::vector<uint32_t> by_new(t.size());
    for (size_t n = 0; n < t.size(); ++n)
        by_new[renum[n]] = static_cast<uint32_t>(n);
    for (uint32_t r = quiet; r < loud; ++r) {
        idx->out_start.push_back(static_cast<uint32_t>(idx->out_slot.size()));
        auto &sl = t[by_new[r]].slots;
        std::sort(sl.begin(), sl.end());
        sl.erase(std::unique(sl.begin(), sl.end()), sl.end());
        idx->out_slot.insert(idx->out_slot.end(), sl.begin(), sl.end());
    }
    idx->out_start.push_back(static_cast<uint32_t>(idx->out_slot.size()));
    return idx;
}

void nx_literal_index_free(nx_literal_index *idx) {
    delete idx;
}

namespace {

struct scan_ctx {
    const uint32_t *next;
    const uint8_t *cls;
    uint32_t bound, shift;
    const uint32_t *start, *slots;
    uint64_t *seen;

    void out(uint32_t s) const {
        const uint32_t r = (s - bound) >> shift;
        for (uint32_t o = start[r]; o < start[r + 1]; ++o)
            seen[slots[o] >> 6] |= uint64_t{1} << (slots[o] & 63);
    }
    // From state s over text[b, e); returns the state reached. Four bytes at a time with one
    // test: the or of four states is at least the bound whenever one of them is (and
    // sometimes when none is; each is then tested on its own).
    uint32_t run(uint32_t s, const unsigned char *text, size_t b, size_t e) const {
        size_t i = b;
        for (; i + 4 <= e; i += 4) {
            const uint32_t s1 = next[s + cls[text[i]]];
            const uint32_t s2 = next[s1 + cls[text[i + 1]]];
            const uint32_t s3 = next[s2 + cls[text[i + 2]]];
            s = next[s3 + cls[text[i + 3]]];
            if ((s1 | s2 | s3 | s) >= bound) {
                if (s1 >= bound) out(s1);
                if (s2 >= bound) out(s2);
                if (s3 >= bound) out(s3);
                if (s >= bound) out(s);
            }
        }
        for (; i < e; ++i) {
            s = next[s + cls[text[i]]];
            if (s >= bound) out(s);
        }
        return s;
    }
};

// Below this many bytes per lane one automaton walks the whole text.
constexpr size_t LANE_MIN = 64;

} // namespace

void nx_literal_index_scan(const nx_literal_index *idx, const unsigned char *text, size_t len,
                           uint64_t *seen) {
    if (!idx || !text || !seen) return;
    const scan_ctx c{idx->next.data(),
                     idx->byte_class,
                     idx->out_bound,
                     idx->shift,
                     idx->out_start.data(),
                     idx->out_slot.data(),
                     seen};
    const size_t overlap = idx->max_len > 0 ? idx->max_len - 1 : 0;
    const size_t lane = len / 4;
    if (lane < LANE_MIN || lane < 4 * overlap) {
        c.run(0, text, 0, len);
        return;
    }
    // Four automata over four quarters walk side by side (their loads do not wait on one
    // another). Each goes on past its quarter by the longest literal less one byte, so
    // every occurrence lies whole in the stretch of the quarter it starts in.
    const size_t b1 = lane, b2 = 2 * lane, b3 = 3 * lane;
    const unsigned char *p0 = text, *p1 = text + b1, *p2 = text + b2, *p3 = text + b3;
    const uint32_t *next = c.next;
    const uint8_t *cls = c.cls;
    const uint32_t bound = c.bound;
    uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    size_t i = 0;
    // Two steps of each automaton per test (see scan_ctx::run).
    for (; i + 2 <= lane; i += 2) {
        const uint32_t a0 = next[s0 + cls[p0[i]]], a1 = next[s1 + cls[p1[i]]];
        const uint32_t a2 = next[s2 + cls[p2[i]]], a3 = next[s3 + cls[p3[i]]];
        s0 = next[a0 + cls[p0[i + 1]]];
        s1 = next[a1 + cls[p1[i + 1]]];
        s2 = next[a2 + cls[p2[i + 1]]];
        s3 = next[a3 + cls[p3[i + 1]]];
        if ((a0 | a1 | a2 | a3 | s0 | s1 | s2 | s3) >= bound) {
            if (a0 >= bound) c.out(a0);
            if (a1 >= bound) c.out(a1);
            if (a2 >= bound) c.out(a2);
            if (a3 >= bound) c.out(a3);
            if (s0 >= bound) c.out(s0);
            if (s1 >= bound) c.out(s1);
            if (s2 >= bound) c.out(s2);
            if (s3 >= bound) c.out(s3);
        }
    }
    for (; i < lane; ++i) {
        s0 = next[s0 + cls[p0[i]]];
        s1 = next[s1 + cls[p1[i]]];
        s2 = next[s2 + cls[p2[i]]];
        s3 = next[s3 + cls[p3[i]]];
        if ((s0 | s1 | s2 | s3) >= bound) {
            if (s0 >= bound) c.out(s0);
            if (s1 >= bound) c.out(s1);
            if (s2 >= bound) c.out(s2);
            if (s3 >= bound) c.out(s3);
        }
    }
    c.run(s0, text, b1, b1 + overlap);
    c.run(s1, text, b2, b2 + overlap);
    c.run(s2, text, b3, b3 + overlap);
    c.run(s3, text, b3 + lane, len);
}

// ---- how common byte pairs are in ordinary request text -----------------------------------

namespace {

// Ordinary traffic: prose in a few languages, form fields, paths and query strings, header
// values and cookies of common browsers and analytics tools, JSON. Only which pairs it holds
// and how often matters.
const char pair_sample[] =
    "The quick brown fox jumps over the lazy dog. I'd like to order two of these, but my "
    "card was declined twice; could you check what's wrong? Thanks a lot for your help with "
    "the delivery last week, it arrived on time and everything was in good condition. We "
    "are looking forward to meeting you at the conference in June. Please find attached the "
    "report for the first quarter, including revenue, costs and the forecast for next year. "
    "Hello, my name is John Smith and I live at 42 Baker Street, London. You can reach me "
    "by phone or email between nine and five on weekdays. Our company has been providing "
    "quality products and services to customers around the world since 1998. This message "
    "and any attachments are confidential and intended only for the named recipient. If you "
    "have received it by mistake, please notify the sender and delete it. Sincerely yours, "
    "Mary Johnson, customer support team. What time does the store open on Sunday morning? "
    "Can't wait to see you again! It's been a while since we last talked about the project "
    "and its schedule, budget, requirements, design, testing and deployment. Wir freuen uns "
    "auf Ihren Besuch und danken Ihnen fuer Ihr Vertrauen. Nous vous remercions de votre "
    "commande et vous souhaitons une excellente journee. Gracias por su compra, esperamos "
    "verle pronto. Grazie mille per la vostra pazienza. Obrigado pela sua mensagem. "
    "search=running shoes&page=2&sort=price&order=asc&lang=en&currency=EUR&size=42&color=blue "
    "first_name=Anna&last_name=Miller&email=anna.miller@example.com&phone=+1 555 0100 "
    "&address=Main Street 17&city=Springfield&zip=12345&country=US&comment=Please ring twice "
    "username=jdoe&password=correct horse battery staple&remember=on&submit=Sign in "
    "utm_source=newsletter&utm_medium=email&utm_campaign=spring_sale&utm_content=banner "
    "/index.html /about-us/ /products/category/item-1234.html /static/js/app.min.js "
    "/images/logo.png /api/v1/users/42/orders?limit=20&offset=40 /blog/2023/05/how-to-cook "
    "/wp-content/uploads/2022/11/photo.jpg /favicon.ico /robots.txt /sitemap.xml /cart/checkout "
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36 Edg/120.0 Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) "
    "Version/17.1 Mobile/15E148 Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 "
    "Firefox/121.0 Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) Android 14; Pixel 8 "
    "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8 "
    "gzip, deflate, br en-US,en;q=0.9,de;q=0.8 keep-alive no-cache max-age=0 same-origin "
    "navigate document ?1 \"Not_A Brand\";v=\"8\", \"Chromium\";v=\"120\" \"Windows\" "
    "https://www.example.com/search?q=weather+forecast+tomorrow https://shop.example.org/ "
    "application/x-www-form-urlencoded application/json; charset=utf-8 multipart/form-data; "
    "_ga=GA1.2.1234567890.1700000000; _gid=GA1.2.987654321.1700000000; _fbp=fb.1.17000; "
    "__utma=123456789.987654321.1700000000.1700000000.1700000000.1; __utmz=utmcsr=(direct); "
    "_hjSessionUser_123=eyJpZCI6ImFiYyIsImNyZWF0ZWQiOjE3MDB9; OptanonConsent=isGpcEnabled=0"
    "&datestamp=Mon+Nov+20+2023&version=6.33.0&groups=C0001%3A1%2CC0002%3A0; "
    "ajs_anonymous_id=%22a1b2c3d4-e5f6-7890-abcd-ef0123456789%22; sessionid=8f14e45fceea167a; "
    "csrftoken=Xy7Zq2Lm9Np4Rs6Tu8Vw; PHPSESSID=4b8c9d2e1f0a; JSESSIONID=A1B2C3D4E5F6; lang=en "
    "{\"id\": 42, \"name\": \"Widget\", \"price\": 19.99, \"tags\": [\"new\", \"sale\"], "
    "\"active\": true, \"owner\": {\"email\": \"bob@example.net\", \"created_at\": "
    "\"2024-01-15T10:30:00Z\"}, \"items\": [], \"description\": null} "
    "Bearer eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmN "
    "Mon, 20 Nov 2023 10:15:30 GMT 2023-11-20 10:15:30 $19.99 (555) 010-0199 100% 3/4 #42 ";

// Rough share (in percent) of a byte among the bytes of ordinary values: English letter
// frequencies, blanks, digits, and the punctuation of paths, forms and cookies.
double byte_share(unsigned char c) {
    static const double letters[26] = {8.2,  1.5, 2.8, 4.3, 12.7, 2.2,  2.0, 6.1, 7.0,
                                       0.15, 0.8, 4.0, 2.4, 6.7,  7.5,  1.9, 0.1, 6.0,
                                       6.3,  9.1, 2.8, 1.0, 2.4,  0.15, 2.0, 0.07};
    if (c >= 'a' && c <= 'z') return letters[c - 'a'];
    if (c == ' ') return 18;
    if (c >= '0' && c <= '9') return 3;
    if (c && strchr(".,-_/=&", c)) return 1;
    if (c && strchr(":;+%@'\"()", c)) return 0.4;
    if (c >= 0x20 && c < 0x7f) return 0.1;
    return 0.02;
}

// Per slot, how often ordinary text holds it, in units where all pairs together make about
// 15,000: the pairs sharing the slot as if their bytes were independent, plus the pairs of
// the sample (three units per occurrence, the weight of one pair in 5,000).
struct pair_counts {
    uint32_t n[4096];
    pair_counts() : n{} {
        double est[4096] = {};
        for (unsigned a = 0; a < 256; a++)
            for (unsigned b = 0; b < 256; b++) {
                if ((a >= 'A' && a <= 'Z') || (b >= 'A' && b <= 'Z')) continue;
                est[nx_regex_pair_hash(static_cast<unsigned char>(a),
                                       static_cast<unsigned char>(b))] +=
                    byte_share(static_cast<unsigned char>(a)) *
                    byte_share(static_cast<unsigned char>(b));
            }
        const size_t len = sizeof pair_sample - 1;
        for (size_t i = 1; i < len; i++)
            est[nx_regex_pair_hash(fold_byte(static_cast<unsigned char>(pair_sample[i - 1])),
                                   fold_byte(static_cast<unsigned char>(pair_sample[i])))] += 3;
        // Kept in hundredths of a unit.
        for (unsigned sl = 0; sl < 4096; sl++)
            n[sl] = static_cast<uint32_t>(est[sl] * 100);
    }
};

const pair_counts &counts() {
    static const pair_counts c;
    return c;
}

} // namespace

unsigned char nx_rarest_byte(const std::string &text) {
    unsigned char best = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (byte_share(c) < byte_share(best)) best = c;
    }
    return best;
}

uint32_t nx_pair_commonness(unsigned slot) {
    return counts().n[slot & 4095u];
}

std::vector<uint16_t> nx_key_pairs(const std::vector<std::string> &strings) {
    // Greedy cover: a text holding no chosen slot holds no string, so each slot chosen costs
    // the chance that a harmless text holds it, and one slot shared by many strings costs
    // that chance once. The slot of least cost per
    // string still uncovered is taken until every string is covered.
    const size_t n = strings.size();
    std::vector<uint16_t> key(n, 0);
    std::vector<std::vector<uint16_t>> slots(n);
    std::vector<uint32_t> cover(4096, 0);
    std::vector<std::vector<uint32_t>> holders(4096);
    size_t left = 0;
    for (size_t i = 0; i < n; i++) {
        const std::string &t = strings[i];
        for (size_t j = 0; j + 1 < t.size(); j++)
            slots[i].push_back(static_cast<uint16_t>(
                nx_regex_pair_hash(fold_byte(static_cast<unsigned char>(t[j])),
                                   fold_byte(static_cast<unsigned char>(t[j + 1])))));
        std::sort(slots[i].begin(), slots[i].end());
        slots[i].erase(std::unique(slots[i].begin(), slots[i].end()), slots[i].end());
        for (uint16_t sl : slots[i]) {
            cover[sl]++;
            holders[sl].push_back(static_cast<uint32_t>(i));
        }
        left += !slots[i].empty();
    }
    std::vector<bool> done(n, false);
    while (left > 0) {
        unsigned best = 0;
        double best_cost = 0;
        for (unsigned sl = 0; sl < 4096; sl++) {
            if (!cover[sl]) continue;
            const double cost = (nx_pair_commonness(sl) + 1.0) / cover[sl];
            if (best_cost == 0 || cost < best_cost) {
                best_cost = cost;
                best = sl;
            }
        }
        for (uint32_t i : holders[best]) {
            if (done[i]) continue;
            done[i] = true;
            key[i] = static_cast<uint16_t>(best);
            left--;
            for (uint16_t sl : slots[i])
                cover[sl]--;
        }
    }
    return key;
}

bool nx_rx_plain_word(const char *pattern, std::string *word, bool *at_start) {
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    };
    const char *p = pattern;
    *at_start = *p == '^';
    if (*at_start) p++;
    std::string w;
    while (plain(*p))
        w += *p++;
    // A last item that may match nothing adds no condition: "abc*" holds when "ab" does.
    if (*p == '.' && (p[1] == '*' || p[1] == '?') && p[2] == 0) {
        p += 2;
    } else if ((*p == '*' || *p == '?') && p[1] == 0 && !w.empty()) {
        w.pop_back();
        p++;
    }
    if (*p != 0 || w.empty()) return false;
    *word = w;
    return true;
}
