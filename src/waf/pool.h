// Region allocator (pool) and growable arrays of the rule set. Nothing is freed
// individually; the rule-set pool lives as long as the process.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

typedef unsigned char u_char;

// A text of known length. Texts built by the loaders are also NUL-terminated.
struct nx_str {
    uint64_t len;
    u_char *data;
};

struct nx_pool;

struct nx_pool_large {
    nx_pool_large *next;
    void *alloc;
};

// Block header (32 bytes).
struct nx_pool_data {
    u_char *last; // next free byte
    u_char *end;  // end of the block
    nx_pool *next;
    uintptr_t failed;
};

// The first block of a pool (56-byte header); later blocks carry only nx_pool_data.
struct nx_pool {
    nx_pool_data d;
    size_t max;       // largest size served from blocks
    nx_pool *current; // where searches start
    nx_pool_large *large;
};

struct nx_array {
    void *elts;
    uintptr_t nelts;
    size_t size;
    uintptr_t nalloc;
    nx_pool *pool;
};

#define NX_ALIGNMENT 8
#define NX_POOL_ALIGNMENT 16

nx_pool *ngx_create_pool(size_t size);
// Frees every block and large allocation (the rule set never does; tests and tools do).
void ngx_destroy_pool(nx_pool *pool);
void *ngx_palloc(nx_pool *pool, size_t size);
void *ngx_pcalloc(nx_pool *pool, size_t size);

nx_array *ngx_array_create(nx_pool *p, uintptr_t n, size_t size);
int ngx_array_init(nx_array *array, nx_pool *pool, uintptr_t n, size_t size);
void *ngx_array_push(nx_array *a);

// Compares at most n bytes ignoring ASCII case, stopping after a NUL.
intptr_t ngx_strncasecmp(const u_char *s1, const u_char *s2, size_t n);
