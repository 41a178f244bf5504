#include "waf/phrase_index.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "waf/pool.h"
#include "waf/regex.h"
#include "waf/rx_prefilter.h"

// Nodes in breadth-first order; node 0 is the root. The root has a full 256-entry table
// (most bytes of a value never leave it); other nodes keep sorted child edges.
struct mod_phrase_index {
    uint32_t nodes;
    uint32_t root_next[256];
    const uint32_t *edge_start; // nodes + 1 offsets into the edge arrays
    const uint8_t *edge_byte;
    const uint32_t *edge_to;
    const uint32_t *fail;
    const uint8_t *hit; // a phrase ends here (or at a suffix of this node's text)
    // Complete transition table over byte classes (bytes that occur in no phrase share
    // class 0), when it is small enough: one lookup per byte instead of edge scans and
    // failure links. Null otherwise.
    // The table numbers nodes afresh: those where a phrase ends come last, from hit_bound.
    uint32_t classes;
    uint32_t hit_bound;
    uint8_t byte_class[256];
    const uint16_t *dfa; // nodes * classes entries (automata of up to 65535 nodes)
    // A pair of every phrase (chosen for the list, so that ordinary text rarely holds one) and
    // the one-byte phrases: a text holding none of them holds no phrase. key_words lists the
    // words of key_pairs that have a bit set.
    uint64_t key_pairs[64];
    uint64_t key_bytes[4];
    uint32_t n_key_words;
    bool has_key_bytes;
    uint8_t key_words[64];
};

namespace {

inline uint8_t fold(uint8_t c) {
    return (c >= 'A' && c <= 'Z') ? c | 0x20 : c;
}

struct build_node {
    std::vector<std::pair<uint8_t, uint32_t>> kids; // sorted by byte
    uint32_t fail = 0;
    bool hit = false;
};

uint32_t child(const std::vector<build_node> &t, uint32_t n, uint8_t c) {
    for (auto &k : t[n].kids)
        if (k.first == c) return k.second;
    return 0;
}

uint32_t step(const mod_phrase_index *idx, uint32_t n, uint8_t c);

constexpr size_t DFA_MAX_BYTES = 4u << 20;

// Fills the complete table from the automaton; nodes are in breadth-first order, so each
// node's failure target is filled before the node itself.
void build_dfa(nx_pool *pool, mod_phrase_index *idx) {
    uint32_t classes = 1;
    uint8_t first_class[256] = {};
    for (uint32_t e = 0; e < idx->edge_start[idx->nodes]; ++e) {
        const uint8_t c = idx->edge_byte[e];
        if (!first_class[c]) first_class[c] = static_cast<uint8_t>(classes++);
        if (classes > 255) return;
    }
    for (unsigned c = 0; c < 256; ++c)
        if (idx->root_next[c] && !first_class[c]) {
            first_class[c] = static_cast<uint8_t>(classes++);
            if (classes > 255) return;
        }
    if (idx->nodes > 65535 ||
        static_cast<size_t>(idx->nodes) * classes * sizeof(uint16_t) > DFA_MAX_BYTES)
        return;
    uint8_t rep[256] = {}; // one byte of each class
    for (unsigned c = 0; c < 256; ++c)
        rep[first_class[c]] = static_cast<uint8_t>(c);
    auto *t = static_cast<uint16_t *>(
        ngx_palloc(pool, static_cast<size_t>(idx->nodes) * classes * sizeof(uint16_t)));
    if (!t) return;
    // Nodes without a hit first (the root, which has none, stays 0), so that one comparison
    // tells a hit.
    std::vector<uint32_t> renum(idx->nodes);
    uint32_t quiet = 0;
    for (uint32_t n = 0; n < idx->nodes; ++n)
        if (!idx->hit[n]) renum[n] = quiet++;
    uint32_t loud = quiet;
    for (uint32_t n = 0; n < idx->nodes; ++n)
        if (idx->hit[n]) renum[n] = loud++;
    for (uint32_t n = 0; n < idx->nodes; ++n)
        for (uint32_t k = 0; k < classes; ++k)
            t[static_cast<size_t>(renum[n]) * classes + k] =
                static_cast<uint16_t>(k ? renum[step(idx, n, rep[k])] : 0);
    idx->hit_bound = quiet;
    // Upper-case letters take the class of their lower-case form (the search folds first).
    for (unsigned c = 0; c < 256; ++c)
        idx->byte_class[c] = first_class[fold(static_cast<uint8_t>(c))];
    idx->classes = classes;
    idx->dfa = t;
}

inline void set_bit(uint64_t *set, unsigned i) {
    set[i >> 6] |= uint64_t{1} << (i & 63);
}

template <class T> T *copy_to_pool(nx_pool *pool, const std::vector<T> &v) {
    auto *p = static_cast<T *>(ngx_palloc(pool, v.size() * sizeof(T) + 1));
    if (p && !v.empty()) memcpy(p, v.data(), v.size() * sizeof(T));
    return p;
}

} // namespace

mod_phrase_index *mod_phrase_index_build(nx_pool *pool, const nx_array *list) {
    if (!pool || !list || list->nelts == 0) return nullptr;
    std::vector<build_node> t(1);
    const auto *items = static_cast<const nx_str *>(list->elts);
    bool any = false;
    for (uintptr_t i = 0; i < list->nelts; ++i) {
        if (items[i].len == 0 || !items[i].data) continue; // an empty phrase never matches
        uint32_t n = 0;
        for (uint64_t j = 0; j < items[i].len; ++j) {
            const uint8_t c = fold(items[i].data[j]);
            if (c == 0) break; // text is searched up to its first NUL only
            uint32_t next = child(t, n, c);
            if (!next) {
                next = static_cast<uint32_t>(t.size());
                t.emplace_back();
                auto &kids = t[n].kids;
                auto pos = kids.begin();
                while (pos != kids.end() && pos->first < c)
                    ++pos;
                kids.insert(pos, {c, next});
            }
            n = next;
        }
        // A phrase with a NUL inside can never occur; only whole phrases mark a hit.
        bool whole = true;
        for (uint64_t j = 0; j < items[i].len; ++j)
            whole &= items[i].data[j] != 0;
        if (whole) {
            t[n].hit = true;
            any = true;
        }
    }
    if (!any) return nullptr;

    // Breadth-first renumbering, so that failure links always point backwards.
    std::vector<uint32_t> order{0}, rank(t.size(), 0);
    for (size_t q = 0; q < order.size(); ++q)
        for (auto &k : t[order[q]].kids) {
            rank[k.second] = static_cast<uint32_t>(order.size());
            order.push_back(k.second);
        }
    // The root's children fail to the root (the default); deeper nodes as usual.
    for (size_t q = 1; q < order.size(); ++q) {
        const uint32_t n = order[q];
        for (auto &k : t[n].kids) {
            uint32_t f = t[n].fail;
            uint32_t g = child(t, f, k.first);
            while (f != 0 && g == 0) {
                f = t[f].fail;
                g = child(t, f, k.first);
            }
            t[k.second].fail = g;
            t[k.second].hit = t[k.second].hit || t[t[k.second].fail].hit;
        }
    }

    std::vector<uint32_t> edge_start, edge_to, fail;
    std::vector<uint8_t> edge_byte, hit;
    for (uint32_t n : order) {
        edge_start.push_back(static_cast<uint32_t>(edge_to.size()));
        for (auto &k : t[n].kids) {
            edge_byte.push_back(k.first);
            edge_to.push_back(rank[k.second]);
        }
        fail.push_back(rank[t[n].fail]);
        hit.push_back(t[n].hit ? 1 : 0);
    }
    edge_start.push_back(static_cast<uint32_t>(edge_to.size()));

    auto *idx = static_cast<mod_phrase_index *>(ngx_pcalloc(pool, sizeof(mod_phrase_index)));
    if (!idx) return nullptr;
    idx->nodes = static_cast<uint32_t>(order.size());
    for (auto &k : t[0].kids)
        idx->root_next[k.first] = rank[k.second];
    idx->edge_start = copy_to_pool(pool, edge_start);
    idx->edge_byte = copy_to_pool(pool, edge_byte);
    idx->edge_to = copy_to_pool(pool, edge_to);
    idx->fail = copy_to_pool(pool, fail);
    idx->hit = copy_to_pool(pool, hit);
    if (!idx->edge_start || !idx->edge_byte || !idx->edge_to || !idx->fail || !idx->hit)
        return nullptr;
    build_dfa(pool, idx);
    std::vector<std::string> longer;
    for (uintptr_t i = 0; i < list->nelts; ++i) {
        if (items[i].len == 0 || !items[i].data) continue;
        std::string folded;
        bool whole = true;
        for (uint64_t j = 0; j < items[i].len; ++j) {
            whole &= items[i].data[j] != 0;
            folded.push_back(static_cast<char>(fold(items[i].data[j])));
        }
        if (!whole) continue;
        if (folded.size() == 1)
            set_bit(idx->key_bytes, static_cast<uint8_t>(folded[0]));
        else
            longer.push_back(std::move(folded));
    }
    for (uint16_t key : nx_key_pairs(longer))
        set_bit(idx->key_pairs, key);
    for (unsigned w = 0; w < 64; ++w)
        if (idx->key_pairs[w]) idx->key_words[idx->n_key_words++] = static_cast<uint8_t>(w);
    idx->has_key_bytes =
        (idx->key_bytes[0] | idx->key_bytes[1] | idx->key_bytes[2] | idx->key_bytes[3]) != 0;
    return idx;
}

namespace {

uint32_t step(const mod_phrase_index *idx, uint32_t n, uint8_t c) {
    for (;;) {
        if (n == 0) return idx->root_next[c];
        const uint32_t lo = idx->edge_start[n], hi = idx->edge_start[n + 1];
        for (uint32_t e = lo; e < hi; ++e) {
            if (idx->edge_byte[e] == c) return idx->edge_to[e];
            if (idx->edge_byte[e] > c) break;
        }
        n = idx->fail[n];
    }
}

} // namespace

bool mod_phrase_index_find(const mod_phrase_index *idx, const char *text, size_t len) {
    if (!idx || !text) return false;
    uint32_t n = 0;
    if (idx->dfa) {
        if (const void *nul = memchr(text, 0, len))
            len = size_t(static_cast<const char *>(nul) - text);
        const auto *p = reinterpret_cast<const uint8_t *>(text);
        const uint16_t *dfa = idx->dfa;
        const uint8_t *cls = idx->byte_class;
        const size_t k = idx->classes;
        const uint32_t bound = idx->hit_bound;
        size_t i = 0;
        // Four bytes per test: the or of four nodes reaches the bound when one of them does
        // (and now and then when none does; they are then looked at one by one).
        for (; i + 4 <= len; i += 4) {
            const uint32_t a = dfa[n * k + cls[p[i]]];
            const uint32_t b = dfa[a * k + cls[p[i + 1]]];
            const uint32_t c = dfa[b * k + cls[p[i + 2]]];
            n = dfa[c * k + cls[p[i + 3]]];
            if ((a | b | c | n) >= bound && (a >= bound || b >= bound || c >= bound || n >= bound))
                return true;
        }
        for (; i < len; ++i) {
            n = dfa[n * k + cls[p[i]]];
            if (n >= bound) return true;
        }
        return false;
    }
    for (size_t i = 0; i < len; ++i) {
        const uint8_t c = fold(static_cast<uint8_t>(text[i]));
        if (c == 0) return false;
        n = step(idx, n, c);
        if (idx->hit[n]) return true;
    }
    return false;
}

bool mod_phrase_index_may_occur(const mod_phrase_index *idx, const uint64_t *pairs,
                                const uint64_t *folded) {
    if (!idx || !pairs || !folded) return true;
    uint64_t any = 0;
    for (uint32_t k = 0; k < idx->n_key_words; ++k) {
        const unsigned w = idx->key_words[k];
        any |= pairs[w] & idx->key_pairs[w];
    }
    if (idx->has_key_bytes)
        for (int i = 0; i < 4; ++i)
            any |= folded[i] & idx->key_bytes[i];
    return any != 0;
}
