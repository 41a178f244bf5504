// A self-signed certificate for key (CN bench.local, valid from an hour ago for a day), for
// the benchmarks that shake hands in one process. Null on failure.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

inline X509 *tls_self_signed(EVP_PKEY *key) {
    X509 *x = X509_new();
    if (x == nullptr) return nullptr;
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME *n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("bench.local"), -1, -1, 0);
    X509_set_issuer_name(x, n);
    if (X509_sign(x, key, EVP_sha256()) == 0) {
        X509_free(x);
        return nullptr;
    }
    return x;
}
