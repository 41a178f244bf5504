// String hash map: size ladder, growth rule, NUL-inclusive keys, signed-byte hash,
// duplicates, stable value pointers and the integrity assertion.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "waf/hashmap.h"

namespace {

// Checks the string hash map through its public calls and, where needed, its fields. Most tests
// hold a map in a guard that opens it at a requested size and closes it at scope end, even when an
// ASSERT returns early. They put keys, read them back with the same key extent, and compare the
// entry count and bucket count. The death tests open a bare map instead, because the child process
// is expected to abort before any cleanup.
struct map_guard {
    hashmap m;
    explicit map_guard(uint32_t size) { hashmap_open(&m, size); }
    ~map_guard() { hashmap_close(&m); }
};

TEST(Hashmap, OpenPicksFromTheLadder) {
    // Each request yields the smallest ladder size that is not below it: 509 stays 509, while 510
    // moves up to 1021. Requests above the last size are clamped to 2147483647.
    const struct {
        uint32_t req, size;
    } cases[] = {{0, 7},
                 {7, 7},
                 {8, 13},
                 {509, 509},
                 {510, 1021},
                 {600, 1021},
                 {65521, 65521},
                 {65522, 131071},
                 {2147483647u, 2147483647u},
                 {2147483648u, 2147483647u},
                 {4000000000u, 2147483647u},
                 {0xffffffffu, 2147483647u}};
    for (const auto &c : cases)
        EXPECT_EQ(hashmap_pick_size(c.req), c.size) << c.req;
    // Only small requests are really opened; the top size would mean over two billion buckets.
    for (uint32_t req : {0u, 509u, 600u}) {
        map_guard g(req);
        EXPECT_EQ(hashmap_buckets(&g.m), hashmap_pick_size(req));
        EXPECT_EQ(g.m.count, 0u);
    }
    // The ladder itself: ascending, ending with 0.
    int n = 0;
    for (; table_size[n] != 0; n++) {
        if (n > 0) {
            EXPECT_GT(table_size[n], table_size[n - 1]);
        }
    }
    // Counts the sizes without the closing 0, so adding or removing a ladder size means changing
    // this number.
    EXPECT_EQ(n, 29);
}

// Growth happens when the count before an insert exceeds buckets / 2, rounded down. With 7 buckets
// the limit is 3: the fourth put sees 3 and stays, the fifth sees 4 and moves to 13.
TEST(Hashmap, GrowsWhenLoadPassesOneHalf) {
    map_guard g(0);
    // (puts done, buckets after): the check runs before each insert with the count so far.
    const struct {
        int puts;
        uint32_t buckets;
    } steps[] = {{1, 7}, {4, 7}, {5, 13}, {7, 13}, {8, 31}, {16, 31}, {17, 61}};
    int done = 0;
    for (const auto &s : steps) {
        // The counter carries over between steps, so puts is a running total and no key is
        // inserted twice.
        for (; done < s.puts; done++) {
            std::string k = "key" + std::to_string(done);
            hashmap_put(&g.m, k.c_str(), nullptr, "v", nullptr);
        }
        EXPECT_EQ(hashmap_buckets(&g.m), s.buckets) << s.puts;
        EXPECT_EQ(g.m.count, static_cast<uint32_t>(s.puts));
    }
}

TEST(Hashmap, ManyKeysSurviveGrowthAndKeepTheirAddresses) {
    map_guard g(7);
    std::vector<char *> first_values;
    const int n = 20000;
    for (int i = 0; i < n; i++) {
        std::string k = "/path/" + std::to_string(i);
        std::string v = "value-" + std::to_string(i * 3);
        hashmap_put(&g.m, k.c_str(), nullptr, v.c_str(), nullptr);
        // Taken while the table is still small, so these pointers must outlive the later growths.
        if (i < 10) first_values.push_back(hashmap_get(&g.m, k.c_str(), nullptr));
    }
    EXPECT_EQ(g.m.count, static_cast<uint32_t>(n));
    // The last put saw 19999 entries and left them within half the buckets, which needs at least
    // 39998, or 39999 for an odd size.
    EXPECT_GE(hashmap_buckets(&g.m), 2u * n - 1);
    for (int i = 0; i < n; i++) {
        std::string k = "/path/" + std::to_string(i);
        char *v = hashmap_get(&g.m, k.c_str(), nullptr);
        ASSERT_NE(v, nullptr) << k;
        EXPECT_STREQ(v, ("value-" + std::to_string(i * 3)).c_str());
        if (i < 10) {
            // Compares addresses, not text: growth may relink entries but must not move them,
            // since callers keep value pointers.
            EXPECT_EQ(v, first_values[static_cast<size_t>(i)]);
        }
    }
    EXPECT_EQ(hashmap_get(&g.m, "/path/20000", nullptr), nullptr);
}

TEST(Hashmap, KeyExtentRules) {
    map_guard g(509);
    const char text[] = "abc";
    hashmap_put(&g.m, text, nullptr, "with-nul", nullptr); // 4-byte key "abc\0"
    hashmap_put(&g.m, text, text + 3, "without", nullptr); // 3-byte key "abc"
    EXPECT_STREQ(hashmap_get(&g.m, "abc", nullptr), "with-nul");
    EXPECT_STREQ(hashmap_get(&g.m, text, text + 3), "without");
    EXPECT_STREQ(hashmap_get(&g.m, text, text + 4),
                 "with-nul"); // explicit end that includes the NUL
    // The two-byte key "ab" is only a prefix of the stored ones; the length has to agree too.
    EXPECT_EQ(hashmap_get(&g.m, text, text + 2), nullptr);
    EXPECT_EQ(hashmap_get(&g.m, "abcd", nullptr), nullptr);
    // Binary keys with embedded NULs and high bytes.
    const char bin[] = {'\x80', '\0', '\xff', 'a'};
    hashmap_put(&g.m, bin, bin + 4, "bin", nullptr);
    EXPECT_STREQ(hashmap_get(&g.m, bin, bin + 4), "bin");
    EXPECT_EQ(hashmap_get(&g.m, bin, bin + 3), nullptr);
    // An empty key is never stored (it would break later lookups).
    uint32_t before = g.m.count;
    hashmap_put(&g.m, text, text, "empty", nullptr);
    EXPECT_EQ(g.m.count, before);
    EXPECT_EQ(hashmap_get(&g.m, text, text), nullptr);
}

TEST(Hashmap, DuplicatesAreAddedAndTheNewestWins) {
    map_guard g(7);
    hashmap_put(&g.m, "k", nullptr, "v1", nullptr);
    hashmap_put(&g.m, "k", nullptr, "v2", nullptr);
    EXPECT_EQ(g.m.count, 2u);
    // Put does not replace: both entries count towards growth, and the older one is merely hidden.
    EXPECT_STREQ(hashmap_get(&g.m, "k", nullptr), "v2");
}

TEST(Hashmap, CcRecordsAreSixteenBytesAndWritableInPlace) {
    map_guard g(65521);
    struct rec {
        uint32_t a, b, c, d;
    };
    rec r = {1, 0, 0, 4}; // zero bytes inside: not a text
    // With no value end, this call copies 16 bytes instead of stopping at a NUL, which would cut
    // the record at its first zero byte.
    hashmap_put_cckey(&g.m, "192.0.2.7", nullptr, reinterpret_cast<const char *>(&r), nullptr);
    // Values follow the key bytes, so they are not aligned: records are copied in and out.
    char *stored = hashmap_get(&g.m, "192.0.2.7", nullptr);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(memcmp(stored, &r, 16), 0);
    rec upd = r;
    upd.b = 99;
    memcpy(stored, &upd, sizeof(upd));
    rec back;
    memcpy(&back, hashmap_get(&g.m, "192.0.2.7", nullptr), sizeof(back));
    EXPECT_EQ(back.b, 99u);
    const char v[] = "xyz";
    // An explicit end overrides the 16-byte default. The range leaves out the NUL, so the check
    // compares two bytes rather than a string.
    hashmap_put_cckey(&g.m, "k2", nullptr, v, v + 2);
    EXPECT_EQ(memcmp(hashmap_get(&g.m, "k2", nullptr), "xy", 2), 0);
}

TEST(Hashmap, HashTakesBytesAsSigned) {
    const char hi[] = {'\x80'};
    // 0 * 16 + (-128) = 0xffffff80; top bits folded: (x ^ 0xf0) & 0x0fffffff.
    EXPECT_EQ(hash(hi, hi + 1), 0x0fffff70u);
    const char lo[] = {'a'};
    EXPECT_EQ(hash(lo, lo + 1), 97u);
    // The terminator adds nothing but still shifts the state by four bits, so "a" with its NUL
    // hashes differently from the lone byte.
    EXPECT_EQ(hash("a", nullptr), 97u * 16); // the NUL step
    EXPECT_EQ(hash("", nullptr), 0u);
    EXPECT_EQ(hash(lo, lo), 0u);
    // ELF-style folding keeps the state within 28 bits.
    std::string longkey(1000, '\xfe');
    EXPECT_LT(hash(longkey.data(), longkey.data() + longkey.size()), 0x10000000u);
    // Reference: state = state * 16 + signed byte, fold the top four bits.
    const char mix[] = "A\xe9z\x7f\x81";
    uint32_t h = 0;
    for (size_t i = 0; i < 5; i++) {
        // The casts sign-extend first: 'A' gives 65, then 0xe9 counts as -23, so the state becomes
        // 65 * 16 - 23 = 1017.
        h = (h << 4) +
            static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(mix[i])));
        uint32_t top = h & 0xf0000000u;
        if (top) h = (h ^ (top >> 24)) & 0x0fffffffu;
    }
    EXPECT_EQ(hash(mix, mix + 5), h);
}

// The key length is the distance from the end of the entry header to the value. Pointing the value
// right behind the header makes it 0, and the next lookup that walks the bucket must abort.
TEST(HashmapDeathTest, CorruptedEntryStopsTheProcess) {
    EXPECT_DEATH(
        {
            hashmap m;
            hashmap_open(&m, 7);
            hashmap_put(&m, "key", nullptr, "value", nullptr);
            uint32_t b = hash("key", nullptr) % hashmap_buckets(&m);
            hashmap_entry *e = m.buckets[b];
            e->value = reinterpret_cast<char *>(e + 1); // key length 0
            hashmap_get(&m, "key", nullptr);
        },
        "Condition\\(oldkeysize > 0 && oldkeysize < 1000000\\) not true");
}

// The end pointer lies 2^62 bytes past the value, a size no allocator can supply, so the put must
// abort before copying anything.
TEST(HashmapDeathTest, EntryAllocationFailureStopsTheProcess) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator reports the huge request itself";
#else
    EXPECT_DEATH(
        {
            hashmap m;
            hashmap_open(&m, 7);
            const char *v = "v";
            const char *huge =
                reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(v) + (1ull << 62));
            hashmap_put_cckey(&m, "key", nullptr, v, huge);
        },
        "Condition\\(n\\) not true");
#endif
}

} // namespace
