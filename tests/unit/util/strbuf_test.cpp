// String buffer: growth rule, fixed buffers, finish/data contract and record checks.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "util/strbuf.h"

namespace {

// Drives KSB buffers through growth, overflow, indentation and misuse, reading some record fields
// directly to see what the calls did. The usual path is KSB_new, appends, KSB_finish, KSB_data,
// then KSB_delete; the death tests show that reading before the finish or appending after it
// aborts. A failed append is remembered in s_error and comes back as the result of KSB_finish.
TEST(Ksb, ExtendSizeLadder) {
    // Sizes double from 16 up to 4096 and then go up in steps of 4096, so 10000 gives 12288 and
    // not 16384.
    const struct {
        int want;
        int size;
    } cases[] = {{0, 16},      {1, 16},      {16, 16},     {17, 32},
                 {33, 64},     {1000, 1024}, {2049, 4096}, {4095, 4096},
                 {4096, 4096}, {4097, 8192}, {8192, 8192}, {10000, 12288}};
    for (const auto &c : cases)
        EXPECT_EQ(KSB_extendsize(c.want), c.size) << c.want;
}

TEST(Ksb, PrintfGrowsAlongTheLadder) {
    KSB *sb = KSB_new(nullptr, nullptr, 0, KSB_AUTOEXTEND);
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(sb->s_size, 16);
    std::string expect;
    // Sizes seen as the text grows one 10-byte piece at a time.
    std::vector<ssize_t> sizes;
    for (int i = 0; i < 700; i++) {
        ASSERT_EQ(KSB_printf(sb, "%09d|", i), 0);
        char piece[16];
        snprintf(piece, sizeof(piece), "%09d|", i);
        expect += piece;
        if (sizes.empty() || sizes.back() != sb->s_size) sizes.push_back(sb->s_size);
    }
    // The 700 pieces of 10 bytes make 7000 characters plus the NUL, which 4096 cannot hold, so
    // growth ends at 8192.
    const std::vector<ssize_t> want = {16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192};
    EXPECT_EQ(sizes, want);
    ASSERT_EQ(KSB_finish(sb), 0);
    EXPECT_EQ(std::string(KSB_data(sb)), expect);
    EXPECT_EQ(KSB_len(sb), static_cast<ssize_t>(expect.size()));
    KSB_delete(sb);
}

TEST(Ksb, FixedBufferCutsAndReportsError) {
    char buf[8];
    KSB rec;
    KSB *sb = KSB_new(&rec, buf, sizeof(buf), KSB_FIXEDLEN);
    ASSERT_EQ(sb, &rec);
    // Of the 20 letters, 7 fit beside the NUL; they are kept even though the call fails.
    EXPECT_EQ(KSB_printf(sb, "%s", "abcdefghijklmnopqrst"), -1);
    EXPECT_EQ(sb->s_error, ENOMEM);
    EXPECT_EQ(KSB_cat(sb, "more"), -1); // once failed, appends do nothing
    // Cleared so that the ENOMEM checked below can come from KSB_finish alone.
    errno = 0;
    EXPECT_EQ(KSB_finish(sb), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_STREQ(KSB_data(sb), "abcdefg");
    KSB_delete(sb);
    EXPECT_EQ(rec.magic, 0u); // caller's record is cleared, not freed
}

TEST(Ksb, CatAndPutcFillFixedBufferExactly) {
    char buf[6];
    KSB *sb = KSB_new(nullptr, buf, sizeof(buf), 0);
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(KSB_cat(sb, "ab"), 0);
    EXPECT_EQ(KSB_putc(sb, 'c'), 0);
    EXPECT_EQ(KSB_cat(sb, "de"), 0);  // 5 bytes + NUL fill the buffer
    EXPECT_EQ(KSB_putc(sb, 'f'), -1); // no room left
    // The refused 'f' makes the finish fail, yet the five characters stored before it stay
    // readable.
    EXPECT_EQ(KSB_finish(sb), -1);
    EXPECT_STREQ(KSB_data(sb), "abcde");
    KSB_delete(sb);
}

TEST(Ksb, CallerBufferIsCopiedWhenGrowing) {
    char buf[4] = {'x', 'x', 'x', 'x'};
    KSB *sb = KSB_new(nullptr, buf, sizeof(buf), KSB_AUTOEXTEND);
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(KSB_cat(sb, "hello, world"), 0);
    // Twelve characters and a NUL cannot fit in the caller's 4 bytes, so the text has to move to
    // other storage.
    EXPECT_NE(sb->s_buf, buf);
    EXPECT_TRUE(sb->s_flags & KSB_DYNAMIC);
    EXPECT_EQ(KSB_finish(sb), 0);
    EXPECT_STREQ(KSB_data(sb), "hello, world");
    KSB_delete(sb);
}

TEST(Ksb, IndentStartsEveryLine) {
    KSB *sb = KSB_new(nullptr, nullptr, 0, KSB_AUTOEXTEND);
    sb->s_indent = 2;
    EXPECT_EQ(KSB_cat(sb, "a\nb\n"), 0);
    EXPECT_EQ(KSB_printf(sb, "%d\n", 7), 0);
    EXPECT_EQ(KSB_finish(sb), 0);
    // The indent goes in before the first character of a line, not after a line feed, so the text
    // ends without trailing blanks.
    EXPECT_STREQ(KSB_data(sb), "  a\n  b\n  7\n");
    KSB_delete(sb);
}

TEST(KsbDeathTest, ContractViolations) {
    char buf[16];
    EXPECT_DEATH(KSB_new(nullptr, nullptr, -1, 0), "Condition\\(length >= 0\\) not true");
    EXPECT_DEATH(KSB_new(nullptr, nullptr, 16, 0x10000),
                 "Condition\\(\\(flags & ~KSB_USRFLAGMSK\\) == 0\\)");
    // One byte would hold just the NUL, so a size of 1 is refused.
    EXPECT_DEATH(KSB_new(nullptr, buf, 1, 0), "Condition\\(s->s_size > 1\\) not true");
    // Here the whole message is pinned except the line number, which is a pattern so that edits to
    // strbuf.cpp do not break the test.
    EXPECT_DEATH(
        {
            KSB *sb = KSB_new(nullptr, buf, sizeof(buf), 0);
            KSB_data(sb);
        },
        "Assert error in KSB_data\\(\\), strbuf\\.cpp line [0-9]+:\n  "
        "Condition\\(KSB_ISFINISHED\\(s\\)\\) not true");
    EXPECT_DEATH(
        {
            KSB *sb = KSB_new(nullptr, buf, sizeof(buf), 0);
            KSB_finish(sb);
            KSB_cat(sb, "x");
        },
        "Condition\\(!KSB_ISFINISHED\\(s\\)\\) not true");
    EXPECT_DEATH(
        {
            KSB rec;
            memset(&rec, 0, sizeof(rec));
            KSB_putc(&rec, 'x');
        },
        "Condition\\(\\(s\\)->magic == KSB_MAGIC\\) not true");
    EXPECT_DEATH(KSB_cat(nullptr, "x"), "Condition\\(\\(s\\) != NULL\\) not true");
}

} // namespace
