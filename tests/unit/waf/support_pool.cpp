// Pool and arrays: block layout, alignment, chaining and the failure count, large
// allocations, array growth in place and by copy.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include "waf/pool.h"

namespace {

struct pool_guard {
    nx_pool *p;
    explicit pool_guard(size_t size) : p(ngx_create_pool(size)) {}
    ~pool_guard() { ngx_destroy_pool(p); }
};

u_char *base(nx_pool *p) {
    return reinterpret_cast<u_char *>(p);
}

TEST(Pool, CreateLayout) {
    pool_guard g(1024);
    nx_pool *p = g.p;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(sizeof(nx_pool), 56u);
    EXPECT_EQ(sizeof(nx_pool_data), 32u);
    EXPECT_EQ(sizeof(nx_pool_large), 16u);
    EXPECT_EQ(p->d.last, base(p) + 56);
    EXPECT_EQ(p->d.end, base(p) + 1024);
    EXPECT_EQ(p->d.next, nullptr);
    EXPECT_EQ(p->d.failed, 0u);
    size_t page = static_cast<size_t>(getpagesize());
    EXPECT_EQ(p->max, page >= 1024 ? 968u : page - 1);
    EXPECT_EQ(p->current, p);
    EXPECT_EQ(p->large, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    // A pool larger than a page serves at most a page minus one from blocks.
    pool_guard big(3 * page);
    EXPECT_EQ(big.p->max, page - 1);
}

TEST(Pool, SmallAllocationsAreAlignedAndChained) {
    pool_guard g(1024);
    nx_pool *p = g.p;
    u_char *prev = nullptr;
    for (size_t sz : {1u, 3u, 8u, 13u, 100u}) {
        u_char *m = static_cast<u_char *>(ngx_palloc(p, sz));
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % 8, 0u) << sz;
        EXPECT_TRUE(m >= base(p) + 56 && m + sz <= p->d.end);
        if (prev != nullptr) {
            EXPECT_GT(m, prev);
        }
        memset(m, 0xab, sz);
        prev = m;
    }
    // What no longer fits goes to a new block of the same size, just after its 32-byte header.
    u_char *m = static_cast<u_char *>(ngx_palloc(p, 900));
    ASSERT_NE(p->d.next, nullptr);
    nx_pool *b1 = p->d.next;
    EXPECT_EQ(m, base(b1) + 32);
    EXPECT_EQ(b1->d.last, m + 900);
    EXPECT_EQ(b1->d.end, base(b1) + 1024);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b1) % 16, 0u);
    // Later small requests still find room in the first block.
    u_char *small = static_cast<u_char *>(ngx_palloc(p, 16));
    EXPECT_TRUE(small > base(p) && small < p->d.end);
}

TEST(Pool, BlocksThatFailOftenStopBeingSearched) {
    pool_guard g(1024);
    nx_pool *p = g.p;
    ASSERT_NE(ngx_palloc(p, 968), nullptr); // fills the first block exactly
    EXPECT_EQ(p->d.last, p->d.end);
    for (int newblocks = 1; newblocks <= 7; newblocks++) {
        ASSERT_NE(ngx_palloc(p, 968), nullptr);
        // The first block fails once per new block after the second; past four it is skipped.
        if (newblocks < 7) {
            EXPECT_EQ(p->current, p) << newblocks;
        } else {
            EXPECT_EQ(p->current, p->d.next) << newblocks;
        }
    }
    EXPECT_EQ(p->d.failed, 6u);
}

TEST(Pool, LargeAllocationsAndZeroFill) {
    pool_guard g(1024);
    nx_pool *p = g.p;
    void *a = ngx_palloc(p, 969);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(p->large, nullptr);
    EXPECT_EQ(p->large->alloc, a);
    EXPECT_FALSE(static_cast<u_char *>(a) >= base(p) && static_cast<u_char *>(a) < p->d.end);
    u_char *z = static_cast<u_char *>(ngx_pcalloc(p, 5000));
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(p->large->alloc, z); // newest first
    EXPECT_EQ(p->large->next->alloc, a);
    for (int i = 0; i < 5000; i++)
        ASSERT_EQ(z[i], 0) << i;
    u_char *zs = static_cast<u_char *>(ngx_pcalloc(p, 64));
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(zs[i], 0);
    EXPECT_EQ(ngx_create_pool(8), nullptr); // smaller than its own header
}

TEST(Array, GrowsInPlaceThenByCopy) {
    pool_guard g(1024);
    nx_pool *p = g.p;
    nx_array *a = ngx_array_create(p, 2, sizeof(int));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->nelts, 0u);
    EXPECT_EQ(a->nalloc, 2u);
    void *elts = a->elts;
    for (int i = 0; i < 2; i++)
        *static_cast<int *>(ngx_array_push(a)) = i;
    // The elements end at the first block's free room: one more slot in place.
    *static_cast<int *>(ngx_array_push(a)) = 2;
    EXPECT_EQ(a->elts, elts);
    EXPECT_EQ(a->nalloc, 3u);
    // Once something else follows them, the elements move to twice the room.
    ASSERT_NE(ngx_palloc(p, 8), nullptr);
    *static_cast<int *>(ngx_array_push(a)) = 3;
    EXPECT_NE(a->elts, elts);
    EXPECT_EQ(a->nalloc, 6u);
    // Many more: through new blocks and large allocations, contents preserved.
    for (int i = 4; i < 2000; i++) {
        int *e = static_cast<int *>(ngx_array_push(a));
        ASSERT_NE(e, nullptr);
        *e = i;
    }
    ASSERT_EQ(a->nelts, 2000u);
    const int *v = static_cast<const int *>(a->elts);
    for (int i = 0; i < 2000; i++)
        ASSERT_EQ(v[i], i);
}

TEST(Array, InitAndZeroSlots) {
    pool_guard g(1024);
    nx_array arr;
    ASSERT_EQ(ngx_array_init(&arr, g.p, 0, sizeof(nx_str)), 0);
    for (int i = 0; i < 10; i++) {
        nx_str *s = static_cast<nx_str *>(ngx_array_push(&arr));
        ASSERT_NE(s, nullptr);
        s->len = static_cast<uint64_t>(i);
        s->data = nullptr;
    }
    EXPECT_EQ(arr.nelts, 10u);
    for (uintptr_t i = 0; i < arr.nelts; i++)
        EXPECT_EQ(static_cast<nx_str *>(arr.elts)[i].len, i);
}

TEST(Strncasecmp, Cases) {
    const struct {
        const char *a, *b;
        size_t n;
        int sign;
    } cases[] = {
        {"ABC", "abc", 3, 0},    {"SecRule", "secrule", 7, 0},
        {"abc", "abd", 3, -1},   {"abd", "abc", 3, 1},
        {"abc", "abd", 2, 0},    {"ab\0x", "ab\0y", 5, 0},
        {"ab", "abc", 3, -1},    {"[", "{", 1, -1},
        {"@", "`", 1, -1},       {"Z", "z", 1, 0},
        {"\xc4", "\xe4", 1, -1}, {"", "", 0, 0},
        {"x", "y", 0, 0},
    };
    for (const auto &c : cases) {
        intptr_t r = ngx_strncasecmp(reinterpret_cast<const u_char *>(c.a),
                                     reinterpret_cast<const u_char *>(c.b), c.n);
        int sign = r < 0 ? -1 : (r > 0 ? 1 : 0);
        EXPECT_EQ(sign, c.sign) << c.a << " vs " << c.b << " n=" << c.n;
    }
}

} // namespace
