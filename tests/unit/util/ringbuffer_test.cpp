// Ring buffer: defaults, FIFO order across wrap-around, partial consumption, and the
// assertions on misuse.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "util/ringbuffer.h"

namespace {

void put(ringbuffer *rb, const std::string &s) {
    ASSERT_FALSE(ringbuffer_is_full(rb));
    char *p = ringbuffer_write_ptr(rb);
    memcpy(p, s.data(), s.size());
    ringbuffer_write_append(rb, static_cast<int>(s.size()));
}

std::string take(ringbuffer *rb) {
    int len = -1;
    char *p = ringbuffer_read_next(rb, &len);
    std::string s(p, static_cast<size_t>(len));
    ringbuffer_read_pop(rb);
    return s;
}

TEST(Ringbuffer, DefaultsAndSpareBuffer) {
    ringbuffer rb;
    ringbuffer_init(&rb, 0, 0);
    EXPECT_EQ(ringbuffer_capacity(&rb), 3);
    EXPECT_EQ(rb.data_len, 32768);
    EXPECT_TRUE(ringbuffer_is_empty(&rb));
    // The spare buffer holds data length + 1 bytes and is separate from every slot.
    char *spare = ringbuffer_spare(&rb);
    EXPECT_EQ(ringbuffer_spare(&rb), spare);
    memset(spare, 'x', 32769);
    for (int i = 0; i < 3; i++) {
        char *p = ringbuffer_write_ptr(&rb);
        EXPECT_TRUE(p + 32768 <= spare || p >= spare + 32769);
        memset(p, 'a' + i, 32768);
        ringbuffer_write_append(&rb, 32768);
    }
    EXPECT_TRUE(ringbuffer_is_full(&rb));
    EXPECT_EQ(spare[32768], 'x');
    ringbuffer_cleanup(&rb);
}

TEST(Ringbuffer, OneSlotRing) {
    ringbuffer rb;
    ringbuffer_init(&rb, 1, 16);
    put(&rb, "abc");
    EXPECT_TRUE(ringbuffer_is_full(&rb));
    EXPECT_EQ(ringbuffer_size(&rb), 1);
    EXPECT_EQ(take(&rb), "abc");
    EXPECT_TRUE(ringbuffer_is_empty(&rb));
    put(&rb, "de");
    EXPECT_EQ(take(&rb), "de");
    ringbuffer_cleanup(&rb);
}

TEST(Ringbuffer, WrapAroundKeepsFifoOrderAndReusesSlots) {
    ringbuffer rb;
    ringbuffer_init(&rb, 3, 8);
    char *first = ringbuffer_write_ptr(&rb);
    put(&rb, "c0");
    put(&rb, "c1");
    put(&rb, "c2");
    EXPECT_TRUE(ringbuffer_is_full(&rb));
    EXPECT_EQ(take(&rb), "c0");
    EXPECT_EQ(ringbuffer_write_ptr(&rb), first); // the freed first slot is next
    put(&rb, "c3");
    // Many more rounds: order is kept and the ring never holds more than its slots.
    int next_in = 4, next_out = 1;
    for (int round = 0; round < 50; round++) {
        EXPECT_EQ(take(&rb), "c" + std::to_string(next_out++));
        put(&rb, "c" + std::to_string(next_in++));
        EXPECT_EQ(ringbuffer_size(&rb), 3);
    }
    while (!ringbuffer_is_empty(&rb))
        EXPECT_EQ(take(&rb), "c" + std::to_string(next_out++));
    EXPECT_EQ(next_out, next_in);
    ringbuffer_cleanup(&rb);
}

TEST(Ringbuffer, SkipConsumesPartOfTheHeadChunk) {
    ringbuffer rb;
    ringbuffer_init(&rb, 2, 32);
    put(&rb, "hello world");
    put(&rb, "next");
    int len = 0;
    char *p = ringbuffer_read_next(&rb, &len);
    EXPECT_EQ(len, 11);
    ringbuffer_read_skip(&rb, 6);
    char *q = ringbuffer_read_next(&rb, &len);
    EXPECT_EQ(q, p + 6);
    EXPECT_EQ(std::string(q, len), "world");
    ringbuffer_read_skip(&rb, 5);
    ringbuffer_read_next(&rb, &len);
    EXPECT_EQ(len, 0);
    ringbuffer_read_pop(&rb);
    EXPECT_EQ(take(&rb), "next");
    ringbuffer_cleanup(&rb);
}

TEST(Ringbuffer, OneReadCanFillTheFreeSlotsInOrder) {
    ringbuffer rb;
    ringbuffer_init(&rb, 3, 4);
    put(&rb, "x");
    // From the write position on, wrapping around, only the free slots, at most max.
    struct iovec iov[8];
    EXPECT_EQ(ringbuffer_write_iov(&rb, iov, 1), 1);
    ASSERT_EQ(ringbuffer_write_iov(&rb, iov, 8), 2);
    EXPECT_EQ(iov[0].iov_base, ringbuffer_write_ptr(&rb));
    EXPECT_EQ(iov[0].iov_len, 4u);
    EXPECT_EQ(iov[1].iov_len, 4u);
    EXPECT_NE(iov[0].iov_base, iov[1].iov_base);
    // "abcdef" read across both: committed slot by slot, they come out in order.
    memcpy(iov[0].iov_base, "abcd", 4);
    memcpy(iov[1].iov_base, "ef", 2);
    ringbuffer_write_append(&rb, 4);
    ringbuffer_write_append(&rb, 2);
    EXPECT_TRUE(ringbuffer_is_full(&rb));
    EXPECT_EQ(take(&rb), "x");
    EXPECT_EQ(take(&rb), "abcd");
    // The freed slots follow the tail, the first slot again first (wrap-around).
    ASSERT_EQ(ringbuffer_write_iov(&rb, iov, 8), 2);
    EXPECT_EQ(iov[0].iov_base, ringbuffer_write_ptr(&rb));
    memcpy(iov[0].iov_base, "gh", 2);
    ringbuffer_write_append(&rb, 2);
    EXPECT_EQ(take(&rb), "ef");
    EXPECT_EQ(take(&rb), "gh");
    // On a ring whose storage was given back, the slots are taken first.
    EXPECT_TRUE(ringbuffer_release(&rb));
    ASSERT_EQ(ringbuffer_write_iov(&rb, iov, 8), 3);
    EXPECT_TRUE(ringbuffer_has_storage(&rb));
    ringbuffer_cleanup(&rb);
}

TEST(Ringbuffer, StorageIsTakenWithTheFirstChunkAndGivenBackOnlyWhenEmpty) {
    ringbuffer rb;
    ringbuffer_init(&rb, 2, 16);
    EXPECT_FALSE(ringbuffer_has_storage(&rb));
    EXPECT_FALSE(ringbuffer_release(&rb)); // nothing to give back
    put(&rb, "a1");
    put(&rb, "a2");
    EXPECT_TRUE(ringbuffer_has_storage(&rb));
    EXPECT_EQ(take(&rb), "a1");
    EXPECT_FALSE(ringbuffer_release(&rb)); // a chunk is still queued
    EXPECT_EQ(take(&rb), "a2");
    EXPECT_TRUE(ringbuffer_release(&rb));
    EXPECT_FALSE(ringbuffer_has_storage(&rb));
    // Afterwards the ring works as new, FIFO and wrap-around included.
    for (int i = 0; i < 5; i++) {
        put(&rb, "b" + std::to_string(i));
        put(&rb, "c" + std::to_string(i));
        EXPECT_TRUE(ringbuffer_is_full(&rb));
        EXPECT_EQ(take(&rb), "b" + std::to_string(i));
        EXPECT_EQ(take(&rb), "c" + std::to_string(i));
        if (i % 2) {
            EXPECT_TRUE(ringbuffer_release(&rb));
        }
    }
    // Torn down with chunks queued: everything is freed (the sanitizer build checks).
    put(&rb, "left");
    ringbuffer_cleanup(&rb);
}

TEST(RingbufferDeathTest, MisuseIsFatal) {
    const char *full = "Assert error in ringbuffer_write_ptr\\(\\), ringbuffer\\.cpp line [0-9]+:\n"
                       "  Condition\\(rb->used < rb->num_slots\\) not true\\.";
    EXPECT_DEATH(
        {
            ringbuffer rb;
            ringbuffer_init(&rb, 1, 4);
            ringbuffer_write_append(&rb, 1);
            ringbuffer_write_ptr(&rb);
        },
        full);
    EXPECT_DEATH(
        {
            ringbuffer rb;
            ringbuffer_init(&rb, 1, 4);
            ringbuffer_write_append(&rb, 1);
            ringbuffer_write_append(&rb, 1);
        },
        "ringbuffer_write_append\\(\\).*\n  Condition\\(rb->used < rb->num_slots\\) not true");
    const struct {
        const char *fn;
        void (*op)(ringbuffer *);
    } empty_ops[] = {
        {"ringbuffer_read_next",
         [](ringbuffer *rb) {
             int l;
             ringbuffer_read_next(rb, &l);
         }},
        {"ringbuffer_read_skip", [](ringbuffer *rb) { ringbuffer_read_skip(rb, 0); }},
        {"ringbuffer_read_pop", [](ringbuffer *rb) { ringbuffer_read_pop(rb); }},
    };
    for (const auto &c : empty_ops) {
        std::string re =
            std::string("Assert error in ") + c.fn +
            "\\(\\), ringbuffer\\.cpp line [0-9]+:\n  Condition\\(rb->used\\) not true\\.";
        EXPECT_DEATH(
            {
                ringbuffer rb;
                ringbuffer_init(&rb, 2, 4);
                c.op(&rb);
            },
            re);
    }
}

} // namespace
