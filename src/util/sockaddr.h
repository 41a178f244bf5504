// Socket-address record: holds an IPv4, IPv6 or UNIX address; records are zeroed so two
// records of the same address compare equal byte for byte.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#define KSA_MAGIC 0x4b1e9335u

struct KSA {
    unsigned magic; // KSA_MAGIC
    union {
        struct sockaddr sa;
        struct sockaddr_in sa4;
        struct sockaddr_in6 sa6;
        struct sockaddr_un sau;
    } u;
};

// A copy of the address; only IPv4 with length 16, IPv6 with 28, UNIX with 110.
// Returns none otherwise. Release with free().
KSA *KSA_Malloc(const void *sa, unsigned len);
// The embedded address and its length, or none for another family.
const struct sockaddr *KSA_Get_Sockaddr(const KSA *ksa, socklen_t *len);
int KSA_Sane(const KSA *ksa);                // 1 when the family is UNIX, IPv4 or IPv6
int KSA_Compare(const KSA *a, const KSA *b); // 0 when equal
