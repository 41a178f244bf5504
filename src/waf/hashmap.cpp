// String hash map: one heap block per entry (next, value pointer, key bytes, value bytes).
#include "waf/hashmap.h"

#include <stdlib.h>
#include <string.h>

#include "util/check.h"

// Stores copies of keys and values in chained buckets whose count is picked from a fixed ladder of
// sizes ending in a 0. Opening allocates the buckets, and put and get then reach a chain through
// the hash modulo the current size, so both must see the same size index. Puts move the map up the
// ladder as it fills. Entries leave only when the map is closed, which frees them along with the
// buckets.
const uint32_t table_size[] = {
    7,         13,        31,        61,         127,        251,      509,      1021,
    2039,      4093,      8191,      16381,      32749,      65521,    131071,   262143,
    524287,    1048575,   2097151,   4194303,    8388607,    16777211, 33554431, 67108863,
    134217727, 268435455, 536870911, 1073741823, 2147483647, 0,
};

namespace {

constexpr size_t kLadder = sizeof(table_size) / sizeof(table_size[0]) - 1; // without the 0

// A null end means NUL-terminated text, and the NUL counts: "ab" has length 3. An explicit end
// counts just the bytes before it, so the two forms match only if the range includes the NUL.
size_t text_len(const char *s, const char *end) {
    return end != nullptr ? static_cast<size_t>(end - s) : strlen(s) + 1;
}

inline uint32_t hash_step(uint32_t h, signed char c) {
    h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(c));
    uint32_t g = h & 0xf0000000u;
    if (g != 0) {
        // Folds the top four bits into bits 4-7 before clearing them, which keeps the result below
        // 2^28 and lets the next shift by 4 lose nothing.
        h ^= g >> 24;
        h &= 0x0fffffffu;
    }
    return h;
}

char *entry_key(hashmap_entry *e) {
    return reinterpret_cast<char *>(e + 1);
}

// The key length is not stored; it follows from the value starting right after the key, so that
// layout must hold.
size_t entry_key_len(hashmap_entry *e) {
    return static_cast<size_t>(e->value - entry_key(e));
}

hashmap_entry **alloc_buckets(uint32_t n) {
    hashmap_entry **b = static_cast<hashmap_entry **>(calloc(n, sizeof(hashmap_entry *)));
    KAS_ASSERTX(b);
    return b;
}

void grow(hashmap *m) {
    if (m->size_index + 1u >= kLadder) return; // largest size: chains just lengthen
    uint32_t old_n = table_size[m->size_index];
    uint32_t new_n = table_size[m->size_index + 1];
    hashmap_entry **nb = alloc_buckets(new_n);
    for (uint32_t i = 0; i < old_n; i++) {
        hashmap_entry *e = m->buckets[i];
        while (e != nullptr) {
            hashmap_entry *next = e->next;
            const char *k = entry_key(e);
            // The stored key includes any NUL it was put with, so hashing it as a range gives the
            // same hash as at insertion.
            uint32_t b = hash(k, k + entry_key_len(e)) % new_n;
            // Entries are relinked, not copied, so value pointers handed out earlier survive
            // growth.
            e->next = nb[b];
            nb[b] = e;
            e = next;
        }
    }
    free(m->buckets);
    m->buckets = nb;
    m->size_index++;
}

void put(hashmap *m, const char *key, const char *key_end, const char *value, size_t vlen) {
    size_t klen = text_len(key, key_end);
    // Such an entry would trip the integrity check of every later lookup in its bucket.
    if (klen == 0 || klen >= 1000000) return;
    // Grows once more than half full: with 7 buckets, the fifth put finds 4 entries (8 > 7) and
    // moves to 13. This must precede the bucket computation, which depends on the size.
    if (2 * static_cast<uint64_t>(m->count) > table_size[m->size_index]) grow(m);
    uint32_t b = hash(key, key_end) % table_size[m->size_index];
    hashmap_entry *n = static_cast<hashmap_entry *>(malloc(sizeof(hashmap_entry) + klen + vlen));
    KAS_ASSERTX(n);
    char *k = entry_key(n);
    memcpy(k, key, klen);
    n->value = k + klen;
    if (vlen != 0) memcpy(n->value, value, vlen);
    n->next = m->buckets[b];
    m->buckets[b] = n;
    m->count++;
}

} // namespace

uint32_t hash(const char *key, const char *key_end) {
    uint32_t h = 0;
    if (key_end != nullptr) {
        for (const char *p = key; p < key_end; p++)
            h = hash_step(h, static_cast<signed char>(*p));
        return h;
    }
    const char *p = key;
    for (; *p != '\0'; p++)
        h = hash_step(h, static_cast<signed char>(*p));
    return hash_step(h, 0); // the NUL is part of the key
}

namespace {

uint16_t size_index_for(uint32_t size) {
    size_t i = 0;
    // Picks the first size not below the request, so 100 gives 127; larger requests than the
    // ladder holds get its last size.
    while (i + 1 < kLadder && table_size[i] < size)
        i++;
    return static_cast<uint16_t>(i);
}

} // namespace

uint32_t hashmap_pick_size(uint32_t size) {
    return table_size[size_index_for(size)];
}

void hashmap_open(hashmap *m, uint32_t size) {
    m->count = 0;
    size_t i = size_index_for(size);
    m->size_index = static_cast<uint16_t>(i);
    m->buckets = alloc_buckets(table_size[i]);
}

void hashmap_close(hashmap *m) {
    if (m->buckets == nullptr) return;
    uint32_t n = table_size[m->size_index];
    for (uint32_t i = 0; i < n; i++) {
        hashmap_entry *e = m->buckets[i];
        while (e != nullptr) {
            hashmap_entry *next = e->next;
            free(e);
            e = next;
        }
    }
    free(m->buckets);
    // The null makes a repeated close return early; the map must be opened again before other use.
    m->buckets = nullptr;
    m->count = 0;
}

// The returned pointer lies inside the entry and stays valid until the map is closed. The value's
// length is not reported.
char *hashmap_get(hashmap *m, const char *key, const char *key_end) {
    size_t klen = text_len(key, key_end);
    uint32_t b = hash(key, key_end) % table_size[m->size_index];
    for (hashmap_entry *e = m->buckets[b]; e != nullptr; e = e->next) {
        size_t oldkeysize = entry_key_len(e);
        KAS_ASSERTX(oldkeysize > 0 && oldkeysize < 1000000);
        if (oldkeysize == klen && memcmp(entry_key(e), key, klen) == 0) return e->value;
    }
    return nullptr;
}

void hashmap_put(hashmap *m, const char *key, const char *key_end, const char *value,
                 const char *value_end) {
    put(m, key, key_end, value, text_len(value, value_end));
}

void hashmap_put_cckey(hashmap *m, const char *key, const char *key_end, const char *value,
                       const char *value_end) {
    // Without an end the value is taken as exactly 16 bytes, not as text, so zero bytes inside it
    // are copied too.
    put(m, key, key_end, value, value_end != nullptr ? static_cast<size_t>(value_end - value) : 16);
}

uint32_t hashmap_buckets(const hashmap *m) {
    return table_size[m->size_index];
}
