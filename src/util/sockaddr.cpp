// Socket-address records.
#include "util/sockaddr.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "util/check.h"

namespace {

// The address length that belongs to a family, 0 for another family.
socklen_t family_len(int family) {
    // The lengths are exact structure sizes. The 0 for other families doubles as the "unsupported"
    // answer that the functions below test for.
    switch (family) {
    case AF_INET:
        return sizeof(struct sockaddr_in);
    case AF_INET6:
        return sizeof(struct sockaddr_in6);
    case AF_UNIX:
        return sizeof(struct sockaddr_un);
    default:
        return 0;
    }
}

} // namespace

KSA *KSA_Malloc(const void *s, unsigned sal) {
    if (s == nullptr || sal < sizeof(sa_family_t)) return nullptr;
    sa_family_t fam;
    // Copied out bytewise because s is untyped and may not be aligned for a socket address.
    memcpy(&fam, static_cast<const char *>(s) + offsetof(struct sockaddr, sa_family), sizeof(fam));
    socklen_t want = family_len(fam);
    // The length must match exactly: an IPv4 address passed with 28 bytes is refused, and so is a
    // UNIX address cut to its path's length.
    if (want == 0 || sal != want) return nullptr;
    // Zeroing matters to KSA_Compare: an IPv4 address fills only 16 bytes of the union, and the
    // rest must be equal in both records.
    KSA *ksa = static_cast<KSA *>(calloc(1, sizeof(KSA)));
    if (ksa == nullptr) return nullptr;
    ksa->magic = KSA_MAGIC;
    memcpy(&ksa->u, s, sal);
    return ksa;
}

const struct sockaddr *KSA_Get_Sockaddr(const KSA *ksa, socklen_t *sl) {
    KAS_CHECK_OBJ_NOTNULL(ksa, KSA_MAGIC);
    socklen_t len = family_len(ksa->u.sa.sa_family);
    if (len == 0) return nullptr;
    if (sl != nullptr) *sl = len;
    return &ksa->u.sa;
}

int KSA_Sane(const KSA *ksa) {
    KAS_CHECK_OBJ_NOTNULL(ksa, KSA_MAGIC);
    return family_len(ksa->u.sa.sa_family) != 0;
}

int KSA_Compare(const KSA *a, const KSA *b) {
    KAS_CHECK_OBJ_NOTNULL(a, KSA_MAGIC);
    KAS_CHECK_OBJ_NOTNULL(b, KSA_MAGIC);
    // Compares whole records, so the port counts as well as the address.
    return memcmp(a, b, sizeof(*a));
}
