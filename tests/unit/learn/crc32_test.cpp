// CRC-32: known values, agreement of the byte and half-byte tables with a bitwise reference.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

#include "learn/ngx_crc32.h"

namespace {

// Reflected CRC-32 taken one bit at a time, with no table. The register starts as all ones and is
// inverted at the end, so zero bytes give ~0xffffffff = 0, the value expected for "".
uint32_t crc_bitwise(const unsigned char *p, size_t n) {
    uint32_t c = 0xffffffffu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xedb88320u : c >> 1;
    }
    return ~c;
}

const unsigned char *u(const char *s) {
    return reinterpret_cast<const unsigned char *>(s);
}

TEST(Crc32, KnownValues) {
    const struct {
        const char *text;
        uint32_t crc;
    } cases[] = {
        {"123456789", 0xcbf43926u}, {"", 0u},
        {"a", 0xe8b7be43u},         {"The quick brown fox jumps over the lazy dog", 0x414fa339u},
        {"hello", 0x3610a686u},
    };
    for (const auto &c : cases) {
        size_t n = strlen(c.text);
        EXPECT_EQ(ngx_crc32_long(u(c.text), n), c.crc) << c.text;
        EXPECT_EQ(ngx_crc32_short(u(c.text), n), c.crc) << c.text;
        EXPECT_EQ(crc_bitwise(u(c.text), n), c.crc) << c.text;
    }
}

TEST(Crc32, TablesAgreeWithBitwiseReference) {
    ASSERT_EQ(ngx_crc32_table_init(), 0);
    // The short table is reached through a pointer that init may move to a copy on a 64-byte
    // boundary, so both the alignment and the copied contents are checked.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ngx_crc32_table_short) % 64, 0u);
    EXPECT_EQ(memcmp(ngx_crc32_table_short, ngx_crc32_table16, sizeof(ngx_crc32_table16)), 0);
    EXPECT_EQ(ngx_crc32_table_init(), 0); // a second call keeps the aligned table
    // A fixed seed gives the same bytes on every run, so a failing length can be reproduced.
    std::mt19937 rng(7);
    std::vector<unsigned char> buf(4096);
    for (auto &b : buf)
        b = static_cast<unsigned char>(rng());
    for (size_t n : {1u, 2u, 3u, 15u, 16u, 255u, 256u, 1000u, 4096u}) {
        uint32_t want = crc_bitwise(buf.data(), n);
        EXPECT_EQ(ngx_crc32_long(buf.data(), n), want) << n;
        EXPECT_EQ(ngx_crc32_short(buf.data(), n), want) << n;
    }
    // With the register at all ones, a byte b selects entry 0xff ^ b of a byte-indexed table, so
    // the 256 one-byte inputs reach each entry once.
    for (int i = 0; i < 256; i++) {
        unsigned char b = static_cast<unsigned char>(i);
        EXPECT_EQ(ngx_crc32_long(&b, 1), crc_bitwise(&b, 1)) << i;
    }
}

} // namespace
