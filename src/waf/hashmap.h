// Chained hash map from byte-string keys to byte-string values; one heap block per entry,
// bucket counts along a fixed ladder, growth when the load passes one half.
// A key given without an end pointer is a NUL-terminated text including its NUL.
#pragma once

#include <stdint.h>

struct hashmap_entry {
    hashmap_entry *next;
    char *value; // inside the same block, right after the key bytes
    // key bytes, then value bytes
};

struct hashmap {
    hashmap_entry **buckets;
    uint32_t count;
    uint16_t size_index; // into table_size
};

// Bucket counts, ending with 0.
extern const uint32_t table_size[];

// Opens with the first ladder size >= size (the largest when size exceeds them all).
void hashmap_open(hashmap *m, uint32_t size);
void hashmap_close(hashmap *m);
// The newest stored value of an equal key, or none. The value may be modified in place;
// it directly follows the key bytes and is therefore not aligned (copy records in and out).
char *hashmap_get(hashmap *m, const char *key, const char *key_end);
// Adds a copy of key and value (no check for an existing key); a key of length 0 or of a
// million bytes and more is not stored. value_end none: the value is
// a NUL-terminated text including its NUL.
void hashmap_put(hashmap *m, const char *key, const char *key_end, const char *value,
                 const char *value_end);
// As hashmap_put, but a value without end pointer is a 16-byte record.
void hashmap_put_cckey(hashmap *m, const char *key, const char *key_end, const char *value,
                       const char *value_end);
// ELF-style hash over signed bytes; a NUL-terminated key includes its NUL.
uint32_t hash(const char *key, const char *key_end);
// The bucket count hashmap_open picks for a requested size.
uint32_t hashmap_pick_size(uint32_t size);
// Current number of buckets.
uint32_t hashmap_buckets(const hashmap *m);
