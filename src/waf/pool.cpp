// Pool and arrays: pointer-bump allocation from a chain of equally sized blocks, large
// requests from the heap.
#include "waf/pool.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// Adding a - 1 and clearing the low bits rounds up, which holds only when a is a power of two:
// with a = 8, 0x1005 becomes 0x100c, then 0x1008; an aligned address stays as it is.
u_char *align_ptr(u_char *p, uintptr_t a) {
    return reinterpret_cast<u_char *>((reinterpret_cast<uintptr_t>(p) + (a - 1)) & ~(a - 1));
}

void *aligned_block(size_t size) {
    void *p = nullptr;
    if (posix_memalign(&p, NX_POOL_ALIGNMENT, size) != 0) return nullptr;
    return p;
}

// A new block of the pool's block size; serves size bytes from it.
void *palloc_block(nx_pool *pool, size_t size) {
    // Only the first block carries the nx_pool header, so its span gives the block size and pool
    // must point to that block.
    size_t psize = static_cast<size_t>(pool->d.end - reinterpret_cast<u_char *>(pool));
    u_char *m = static_cast<u_char *>(aligned_block(psize));
    if (m == nullptr) return nullptr;
    nx_pool *nb = reinterpret_cast<nx_pool *>(m);
    nb->d.end = m + psize;
    nb->d.next = nullptr;
    nb->d.failed = 0;
    m += sizeof(nx_pool_data);
    m = align_ptr(m, NX_ALIGNMENT);
    // No room check is needed for a request of at most pool->max: that bound was taken after the
    // larger first-block header.
    nb->d.last = m + size;

    // The walk both finds the tail to link to and charges a failure to each block passed. The old
    // count is tested, so a block is dropped from searches on its sixth failure; the tail is not
    // charged.
    nx_pool *p = pool->current;
    for (; p->d.next != nullptr; p = p->d.next) {
        // A block that failed often stops being searched.
        if (p->d.failed++ > 4) pool->current = p->d.next;
    }
    p->d.next = nb;
    return m;
}

void *palloc_small(nx_pool *pool, size_t size) {
    for (nx_pool *p = pool->current; p != nullptr; p = p->d.next) {
        u_char *m = align_ptr(p->d.last, NX_ALIGNMENT);
        // Alignment can carry m past the end; without the first test the negative difference would
        // turn into a huge size_t.
        if (m <= p->d.end && static_cast<size_t>(p->d.end - m) >= size) {
            p->d.last = m + size;
            return m;
        }
    }
    return palloc_block(pool, size);
}

void *palloc_large(nx_pool *pool, size_t size) {
    void *p = malloc(size);
    if (p == nullptr) return nullptr;
    unsigned n = 0;
    for (nx_pool_large *large = pool->large; large != nullptr; large = large->next) {
        if (large->alloc == nullptr) {
            large->alloc = p;
            return p;
        }
        // Looks at no more than the five newest records, so the cost stays bounded however long
        // the list grows.
        if (n++ > 3) break;
    }
    // The record itself comes from the blocks, so it needs no free of its own.
    nx_pool_large *large = static_cast<nx_pool_large *>(palloc_small(pool, sizeof(nx_pool_large)));
    if (large == nullptr) {
        free(p);
        return nullptr;
    }
    large->alloc = p;
    large->next = pool->large;
    pool->large = large;
    return p;
}

} // namespace

nx_pool *ngx_create_pool(size_t size) {
    // Also keeps the subtraction for room below from wrapping.
    if (size < sizeof(nx_pool)) return nullptr;
    nx_pool *p = static_cast<nx_pool *>(aligned_block(size));
    if (p == nullptr) return nullptr;
    p->d.last = reinterpret_cast<u_char *>(p) + sizeof(nx_pool);
    p->d.end = reinterpret_cast<u_char *>(p) + size;
    p->d.next = nullptr;
    p->d.failed = 0;
    size_t room = size - sizeof(nx_pool);
    size_t page_max = static_cast<size_t>(getpagesize()) - 1;
    // With 4096-byte pages, a 16384-byte pool has 16328 bytes of room but max is 4095; larger
    // requests go to malloc.
    p->max = room < page_max ? room : page_max;
    p->current = p;
    p->large = nullptr;
    return p;
}

void ngx_destroy_pool(nx_pool *pool) {
    if (pool == nullptr) return;
    // Large allocations go first, because their records lie inside the blocks freed next.
    for (nx_pool_large *l = pool->large; l != nullptr; l = l->next)
        free(l->alloc);
    nx_pool *p = pool;
    while (p != nullptr) {
        nx_pool *n = p->d.next;
        free(p);
        p = n;
    }
}

void *ngx_palloc(nx_pool *pool, size_t size) {
    if (size <= pool->max) return palloc_small(pool, size);
    return palloc_large(pool, size);
}

void *ngx_pcalloc(nx_pool *pool, size_t size) {
    void *p = ngx_palloc(pool, size);
    if (p != nullptr) memset(p, 0, size);
    return p;
}

int ngx_array_init(nx_array *array, nx_pool *pool, uintptr_t n, size_t size) {
    array->nelts = 0;
    array->size = size;
    array->nalloc = n;
    array->pool = pool;
    // Rejects a count whose byte size would wrap and yield too small an allocation.
    if (size != 0 && n > SIZE_MAX / size) return -1;
    array->elts = ngx_palloc(pool, n * size);
    return array->elts == nullptr ? -1 : 0;
}

nx_array *ngx_array_create(nx_pool *p, uintptr_t n, size_t size) {
    nx_array *a = static_cast<nx_array *>(ngx_palloc(p, sizeof(nx_array)));
    if (a == nullptr) return nullptr;
    if (ngx_array_init(a, p, n, size) != 0) return nullptr;
    return a;
}

// Returns an uninitialised slot for the caller to fill. Growth may move the elements, so earlier
// element pointers can then refer to the old copy. On null the array is unchanged.
void *ngx_array_push(nx_array *a) {
    if (a->nelts == a->nalloc) {
        size_t size = a->size * a->nalloc;
        nx_pool *p = a->pool;
        if (static_cast<u_char *>(a->elts) + size == p->d.last && p->d.last + a->size <= p->d.end) {
            // The array ends where the first block's free room starts: grow in place.
            p->d.last += a->size;
            a->nalloc++;
        } else {
            // Doubling: four full 16-byte slots (64 bytes) move to 128 bytes and nalloc becomes 8.
            // The old storage stays in the pool.
            size_t grown = 2 * (size == 0 ? a->size : size);
            void *n = ngx_palloc(p, grown);
            if (n == nullptr) return nullptr;
            if (size != 0) memcpy(n, a->elts, size);
            a->elts = n;
            a->nalloc = a->nalloc == 0 ? 1 : 2 * a->nalloc;
        }
    }
    void *elt = static_cast<u_char *>(a->elts) + a->size * a->nelts;
    a->nelts++;
    return elt;
}

intptr_t ngx_strncasecmp(const u_char *s1, const u_char *s2, size_t n) {
    while (n) {
        uintptr_t c1 = *s1++;
        uintptr_t c2 = *s2++;
        c1 = (c1 >= 'A' && c1 <= 'Z') ? (c1 | 0x20) : c1;
        c2 = (c2 >= 'A' && c2 <= 'Z') ? (c2 | 0x20) : c2;
        if (c1 == c2) {
            if (c1) {
                n--;
                continue;
            }
            return 0;
        }
        // The sign gives the order of the folded bytes: "Ab" against "aC" yields 'b' - 'c' = -1.
        return static_cast<intptr_t>(c1) - static_cast<intptr_t>(c2);
    }
    return 0;
}
