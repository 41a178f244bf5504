// Socket-address records: accepted families and lengths, byte-wise comparison.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "util/sockaddr.h"

namespace {

// Builds IPv4, IPv6, Unix and packet-family addresses, then checks which ones a KSA record
// accepts, what it hands back and how two records compare. The v4 and v6 helpers zero the struct
// before filling it, because the tests compare contents byte for byte and stray padding would make
// equal addresses differ. Records made by KSA_Malloc are released with plain free.
struct sockaddr_in v4(const char *ip, int port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

struct sockaddr_in6 v6(const char *ip, int port) {
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof(a));
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a.sin6_addr);
    return a;
}

TEST(Ksa, AcceptsOnlyMatchingFamilyAndLength) {
    struct sockaddr_in a4 = v4("127.0.0.1", 443);
    struct sockaddr_in6 a6 = v6("::1", 443);
    struct sockaddr_un au;
    memset(&au, 0, sizeof(au));
    au.sun_family = AF_UNIX;
    strcpy(au.sun_path, "/tmp/x.sock");
    struct sockaddr_storage other;
    memset(&other, 0, sizeof(other));
    other.ss_family = AF_PACKET;
    // Lengths are the Linux struct sizes: 16 for IPv4, 28 for IPv6, 110 for Unix. A length that is
    // right for another family is still refused, as with a4 at 28.
    const struct {
        const void *sa;
        unsigned len;
        bool ok;
    } cases[] = {
        {&a4, 16, true},     {&a4, 28, false},     {&a4, 15, false}, {&a6, 28, true},
        {&a6, 16, false},    {&a6, 110, false},    {&au, 110, true}, {&au, 28, false},
        {&other, 16, false}, {&other, 128, false},
    };
    for (const auto &c : cases) {
        KSA *k = KSA_Malloc(c.sa, c.len);
        EXPECT_EQ(k != nullptr, c.ok)
            << "family " << reinterpret_cast<const sockaddr *>(c.sa)->sa_family << " len " << c.len;
        if (k != nullptr) {
            socklen_t sl = 0;
            const struct sockaddr *sa = KSA_Get_Sockaddr(k, &sl);
            ASSERT_NE(sa, nullptr);
            EXPECT_EQ(sl, c.len);
            EXPECT_EQ(memcmp(sa, c.sa, c.len), 0);
            EXPECT_TRUE(KSA_Sane(k));
        }
        // free accepts null, so the refused cases need no branch of their own.
        free(k);
    }
    EXPECT_EQ(KSA_Malloc(nullptr, 16), nullptr);
}

TEST(Ksa, CompareIsByteWiseOverWholeRecord) {
    struct sockaddr_in6 a = v6("2001:db8::7", 8443);
    struct sockaddr_in6 b = v6("2001:db8::8", 8443);
    KSA *k1 = KSA_Malloc(&a, sizeof(a));
    KSA *k2 = KSA_Malloc(&a, sizeof(a));
    // k3 differs from k1 in the last address byte alone, 7 against 8; k4 differs in family and
    // length too.
    KSA *k3 = KSA_Malloc(&b, sizeof(b));
    struct sockaddr_in c4 = v4("192.0.2.7", 80);
    KSA *k4 = KSA_Malloc(&c4, sizeof(c4));
    ASSERT_TRUE(k1 && k2 && k3 && k4);
    EXPECT_EQ(KSA_Compare(k1, k2), 0);
    EXPECT_NE(KSA_Compare(k1, k3), 0);
    EXPECT_NE(KSA_Compare(k1, k4), 0);
    free(k1);
    free(k2);
    free(k3);
    free(k4);
}

TEST(KsaDeathTest, RecordChecks) {
    KSA bad;
    memset(&bad, 0, sizeof(bad));
    EXPECT_DEATH(KSA_Sane(&bad), "Condition\\(\\(ksa\\)->magic == KSA_MAGIC\\) not true");
    EXPECT_DEATH(KSA_Get_Sockaddr(nullptr, nullptr), "Condition\\(\\(ksa\\) != NULL\\) not true");
}

TEST(Ksa, UnknownFamilyInRecordIsNotSane) {
    struct sockaddr_in a = v4("127.0.0.1", 1);
    KSA *k = KSA_Malloc(&a, sizeof(a));
    ASSERT_NE(k, nullptr);
    // The magic stays intact, so KSA_Sane answers false here instead of aborting as it does for
    // the zeroed record.
    k->u.sa.sa_family = AF_PACKET;
    EXPECT_FALSE(KSA_Sane(k));
    socklen_t sl = 99;
    EXPECT_EQ(KSA_Get_Sockaddr(k, &sl), nullptr);
    free(k);
}

} // namespace
