// OCSP staples: loading from files, verification, the status callback and the cache-file
// watchers through which workers pick up staples refreshed by the OCSP process.
#include "proxy/ocsp.h"

#include <stdlib.h>
#include <string.h>

#include <memory>

#include <ev.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "config/configuration.h"
#include "proxy/asn_gentm.h"
#include "proxy/sni.h"
#include "proxy/tls_log.h"
#include "util/check.h"

// Callers hand over the address of their own pointer, so the pointer is cleared along with the
// memory and a second call on it returns at once. QOCSP_init_resp relies on this when it replaces
// a staple that may be absent.
void QOCSP_free(staple **sp) {
    if (sp == nullptr || *sp == nullptr) return;
    staple *s = *sp;
    KAS_CHECK_OBJ_NOTNULL(s, STAPLE_MAGIC);
    free(s->data);
    s->magic = 0;
    free(s);
    *sp = nullptr;
}

namespace {

struct staple_free {
    // The address taken is that of the by-value parameter, so only this local copy is set to null.
    void operator()(staple *s) const { QOCSP_free(&s); }
};

} // namespace

// The digest covers the file name string, not the certificate, so two spellings of one path give
// two cache names. The refresh process writes to this name and the workers watch it, so both must
// start from the same string.
char *QOCSP_fn(const char *certfn) {
    if (CONFIG == nullptr || CONFIG->OCSP_DIR == nullptr) {
        TLS_ERRLOG("{ocsp} Error: OCSP directory not specified.\n");
        return nullptr;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned mdlen = 0;
    EVP_MD_CTX *mdctx = EVP_MD_CTX_new();
    if (mdctx == nullptr) {
        TLS_ERRLOG("{ocsp} EVP_MD_CTX_create failed\n");
        return nullptr;
    }
    char *res = nullptr;
    if (EVP_DigestInit_ex(mdctx, EVP_md5(), nullptr) != 1) {
        TLS_ERRLOG("{ocsp} EVP_DigestInit_ex in ocsp_fn() failed\n");
    } else if (EVP_DigestUpdate(mdctx, certfn, strlen(certfn)) != 1) {
        TLS_ERRLOG("{ocsp} EVP_DigestUpdate in ocsp_fn() failed\n");
    } else if (EVP_DigestFinal_ex(mdctx, md, &mdlen) != 1) {
        TLS_ERRLOG("{ocsp} EVP_DigestFinal_ex in ocsp_fn() failed\n");
    } else {
        size_t dlen = strlen(CONFIG->OCSP_DIR);
        // Directory, slash, two hex digits per digest byte and the terminator. MD5 gives 16 bytes,
        // so a directory of 10 characters needs 10 + 1 + 32 + 1 = 44 bytes.
        res = (char *)malloc(dlen + 1 + 2 * mdlen + 1);
        KAS_AN(res);
        memcpy(res, CONFIG->OCSP_DIR, dlen);
        res[dlen] = '/';
        static const char hex[] = "0123456789abcdef";
        for (unsigned i = 0; i < mdlen; i++) {
            // The high half of the byte comes first: 0x3a becomes '3' at dlen + 1 + 2 * i and 'a'
            // right after it.
            res[dlen + 1 + 2 * i] = hex[md[i] >> 4];
            res[dlen + 2 + 2 * i] = hex[md[i] & 15];
        }
        res[dlen + 1 + 2 * mdlen] = '\0';
    }
    EVP_MD_CTX_free(mdctx);
    return res;
}

// With quiet set, only a file that can't be opened goes unreported, as is normal before the first
// refresh; a file that doesn't parse is still logged.
int QOCSP_init_file(const char *path, sslctx *sc, int quiet) {
    if (path == nullptr) return 1;
    BIO *bio = BIO_new_file(path, "rb");
    if (bio == nullptr) {
        ERR_clear_error();
        if (!quiet) TLS_ERRLOG("Error loading status file '%s'\n", path);
        return 1;
    }
    OCSP_RESPONSE *resp = d2i_OCSP_RESPONSE_bio(bio, nullptr);
    BIO_free(bio);
    if (resp == nullptr) {
        ERR_clear_error();
        TLS_ERRLOG("Error parsing OCSP staple in '%s'\n", path);
        return 1;
    }
    int r = QOCSP_init_resp(sc, resp);
    // The response can go whatever the result, because QOCSP_init_resp keeps its own DER encoding
    // of it.
    OCSP_RESPONSE_free(resp);
    return r;
}

namespace {

// The system's default trust locations, loaded once per process (in the manager, before the
// workers and the refresh process are forked, so that a chroot does not hide them).
X509_STORE *default_trust() {
    static X509_STORE *st = nullptr;
    static bool tried = false;
    if (!tried) {
        // Set before the attempt, so a failed load is not retried and later calls return null.
        tried = true;
        st = X509_STORE_new();
        if (st != nullptr && X509_STORE_set_default_paths(st) != 1) {
            X509_STORE_free(st);
            st = nullptr;
        }
        ERR_clear_error();
    }
    return st;
}

// Looks the issuer up by way of a temporary verification context; no chain is validated here. The
// result is a new reference the caller must free, or null.
X509 *issuer_in_store(X509_STORE *st, X509 *x) {
    if (st == nullptr) return nullptr;
    X509_STORE_CTX *vctx = X509_STORE_CTX_new();
    if (vctx == nullptr) return nullptr;
    X509 *issuer = nullptr;
    if (X509_STORE_CTX_init(vctx, st, x, nullptr) != 1 ||
        X509_STORE_CTX_get1_issuer(&issuer, vctx, x) != 1)
        issuer = nullptr;
    X509_STORE_CTX_free(vctx);
    // A failed lookup is an ordinary outcome here, and errors left in the queue could be mistaken
    // for those of a later TLS call.
    ERR_clear_error();
    return issuer;
}

} // namespace

X509 *QOCSP_find_issuer(sslctx *sc, STACK_OF(X509) * chain) {
    KAS_CHECK_OBJ_NOTNULL(sc, SSLCTX_MAGIC);
    if (sc->x509 == nullptr) return nullptr;
    if (chain == nullptr && sc->ctx != nullptr) SSL_CTX_get0_chain_certs(sc->ctx, &chain);
    if (chain != nullptr) {
        X509 *issuer = Find_issuer(sc->x509, chain);
        if (issuer != nullptr) {
            // The chain keeps its own reference, so one is added here; the store lookups below
            // already return a new one. The caller can thus free the result whichever way it was
            // found.
            X509_up_ref(issuer);
            return issuer;
        }
    }
    // A certificate file without its chain: the issuer may be a trusted certificate.
    X509 *issuer = sc->ctx ? issuer_in_store(SSL_CTX_get_cert_store(sc->ctx), sc->x509) : nullptr;
    if (issuer == nullptr) issuer = issuer_in_store(default_trust(), sc->x509);
    return issuer;
}

int QOCSP_verify(sslctx *sc, OCSP_RESPONSE *resp, double *nextupd) {
    // A negative per-certificate setting defers to the global one: -1 with a global 1 verifies,
    // while 0 switches verification off for this certificate despite the global 1.
    int verify = sc->ocsp_verify_staple >= 0 ? sc->ocsp_verify_staple : CONFIG->OCSP_VERIFY_STAPLE;
    unsigned long flags = OCSP_TRUSTOTHER;
    // OCSP_NOVERIFY skips validating the signer's certificate chain; OCSP_basic_verify still
    // checks the response signature.
    if (!verify) flags |= OCSP_NOVERIFY;

    X509_STORE *store = SSL_CTX_get_cert_store(sc->ctx);
    KAS_AN(store);
    STACK_OF(X509) *chain = nullptr;
    SSL_CTX_get0_chain_certs(sc->ctx, &chain);
    // A certificate file without intermediates has no chain; the response can then only
    // be checked against the certificates it carries, and the issuer is not known.
    STACK_OF(X509) *empty = nullptr;
    if (chain == nullptr) {
        empty = sk_X509_new_null();
        KAS_AN(empty);
        chain = empty;
    }

    int ret = 1;
    // These are declared before the first goto and start as null, so the cleanup at out can free
    // them from whichever point it is reached.
    OCSP_CERTID *cid = nullptr;
    X509 *issuer = nullptr;
    OCSP_BASICRESP *br = OCSP_response_get1_basic(resp);
    if (br == nullptr) {
        ERR_clear_error();
        TLS_ERRLOG("{core} OCSP_response_get1_basic failed (cert: %s)\n", sc->filename);
        goto out;
    }
    if (OCSP_basic_verify(br, chain, store, flags) <= 0) {
        log_ssl_error(nullptr, "{core} Staple verification failed for cert %s\n", sc->filename);
        goto out;
    }
    {
        issuer = QOCSP_find_issuer(sc, chain);
        if (issuer == nullptr) {
            TLS_ERRLOG("{core} Unable to find issuer for cert %s\n.", sc->filename);
            goto out;
        }
        cid = OCSP_cert_to_id(nullptr, sc->x509, issuer);
        if (cid == nullptr) {
            ERR_clear_error();
            TLS_ERRLOG("{core} OCSP_cert_to_id failed\n");
            goto out;
        }
        int status = 0, reason = 0;
        // The three times will point into br, so they must be read before the cleanup frees it.
        ASN1_GENERALIZEDTIME *rev = nullptr, *thisupd = nullptr, *nextupdate = nullptr;
        if (OCSP_resp_find_status(br, cid, &status, &reason, &rev, &thisupd, &nextupdate) != 1) {
            TLS_ERRLOG("{core} OCSP_resp_find_status failed: Unable to find OCSP response with a "
                       "matching certificate "
                       "id\n");
            goto out;
        }
        // Just this status accepts the staple; revoked and unknown are logged and leave ret at 1.
        // A response without a next-update stores -1, which QOCSP_staple_cb takes as no expiry.
        if (status == V_OCSP_CERTSTATUS_GOOD) {
            *nextupd = nextupdate ? asn1_gentime_parse(nextupdate) : -1;
            ret = 0;
            goto out;
        }
        TLS_ERRLOG("{core} Certificate %s has status %s\n", sc->filename,
                   OCSP_cert_status_str(status));
        if (status == V_OCSP_CERTSTATUS_REVOKED)
            TLS_ERRLOG("{core} Certificate %s revocation reason: %s\n", sc->filename,
                       OCSP_crl_reason_str(reason));
    }
out:
    X509_free(issuer);
    OCSP_CERTID_free(cid);
    OCSP_BASICRESP_free(br);
    // Frees just the placeholder stack. The context's own chain was borrowed and must not be freed
    // here.
    sk_X509_free(empty);
    return ret;
}

// Encodes the response, verifies it and only then touches the context, so a rejected response
// leaves the current staple in service.
int QOCSP_init_resp(sslctx *sc, OCSP_RESPONSE *resp) {
    KAS_CHECK_OBJ_NOTNULL(sc, SSLCTX_MAGIC);
    int st = OCSP_response_status(resp);
    if (st != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
        TLS_ERRLOG("{core} Error: OCSP response for cert %s has status %s\n", sc->filename,
                   OCSP_response_status_str(st));
        return 1;
    }
    // The first call only measures the encoding; the second one writes it.
    int len = i2d_OCSP_RESPONSE(resp, nullptr);
    if (len < 0) {
        log_ssl_error(nullptr, "{core} i2d_OCSP_RESPONSE");
        return 1;
    }
    unsigned char *buf = (unsigned char *)malloc(len > 0 ? (size_t)len : 1);
    KAS_AN(buf);
    // i2d_OCSP_RESPONSE advances the pointer it is given, so a copy is passed and buf keeps the
    // start of the data.
    unsigned char *p = buf;
    KAS_ASSERT_TEXT(i2d_OCSP_RESPONSE(resp, &p) == len, "i2d_OCSP_RESPONSE(resp, &p) == len");

    // Until the context takes it, the new staple goes with any failure.
    std::unique_ptr<staple, staple_free> s((staple *)calloc(1, sizeof(staple)));
    KAS_AN(s);
    s->magic = STAPLE_MAGIC;
    s->data = buf;
    s->len = len;
    s->nextupd = -1;

    if (QOCSP_verify(sc, resp, &s->nextupd) != 0) return 1;
    if (!SSL_CTX_set_tlsext_status_cb(sc->ctx, QOCSP_staple_cb)) {
        TLS_ERRLOG("Error configuring status callback.\n");
        return 1;
    }
    if (!SSL_CTX_set_tlsext_status_arg(sc->ctx, s.get())) {
        TLS_ERRLOG("Error setting status callback argument.\n");
        return 1;
    }
    // The callback argument already points to the new staple, so the old one can be freed. A
    // caller that wants to keep the old staple must take it out of sc->staple beforehand, as the
    // watcher code does.
    QOCSP_free(&sc->staple);
    sc->staple = s.release();
    return 0;
}

// Runs during a handshake when the client asks for a certificate status. SSL_TLSEXT_ERR_NOACK lets
// the handshake go on without a staple.
int QOCSP_staple_cb(SSL *ssl, void *arg) {
    staple *s = (staple *)arg;
    KAS_CHECK_OBJ_NOTNULL(s, STAPLE_MAGIC);
    // With a next-update of 1000 the staple is still sent at 1000 and withheld at 1001; -1
    // disables the check.
    if (s->nextupd != -1 && Time_now() > s->nextupd) return SSL_TLSEXT_ERR_NOACK;
    // On success the SSL object takes over the buffer and releases it with OPENSSL_free, so it
    // needs a separate copy from OpenSSL's allocator for each connection.
    unsigned char *buf = (unsigned char *)OPENSSL_malloc(s->len > 0 ? (size_t)s->len : 1);
    KAS_AN(buf);
    memcpy(buf, s->data, (size_t)s->len);
    if (SSL_set_tlsext_status_ocsp_resp(ssl, buf, s->len) != 1) {
        OPENSSL_free(buf);
        return SSL_TLSEXT_ERR_NOACK;
    }
    return SSL_TLSEXT_ERR_OK;
}

// Builds the watcher without starting it. It frees any earlier watcher and path, so it must not
// run while that watcher is active on a loop.
void QOCSP_ev_stat(sslctx *sc) {
    KAS_CHECK_OBJ_NOTNULL(sc, SSLCTX_MAGIC);
    KAS_AN(sc->x509);
    STACK_OF(OPENSSL_STRING) *sk_uri = X509_get1_ocsp(sc->x509);
    int n = sk_uri ? sk_OPENSSL_STRING_num(sk_uri) : 0;
    X509_email_free(sk_uri);
    if (n <= 0) return;
    char *fn = QOCSP_fn(sc->filename);
    if (fn == nullptr) return;
    // Looked up now, in the manager, so that every child inherits the trust store it needs.
    X509_free(QOCSP_find_issuer(sc, nullptr));
    free(sc->staple_fn);
    sc->staple_fn = fn;
    free(sc->ev_staple);
    sc->ev_staple = (ev_stat *)malloc(sizeof *sc->ev_staple);
    KAS_AN(sc->ev_staple);
    // libev keeps the path pointer rather than a copy, so staple_fn must outlive the watcher. An
    // interval of 0 leaves the polling period to libev.
    ev_stat_init(sc->ev_staple, qocsp_stat_cb, sc->staple_fn, 0.);
    sc->ev_staple->data = sc;
}

void QOCSP_ev_stat_start(struct ev_loop *loop, sslctx *sc) {
    KAS_CHECK_OBJ_NOTNULL(sc, SSLCTX_MAGIC);
    if (sc->ev_staple == nullptr) return;
    ev_stat_start(loop, sc->ev_staple);
    // A file written between the context's construction and this start is the watcher's
    // starting point, not a change it would report: take it now.
    if (sc->ev_staple->attr.st_nlink == 0) return;
    staple *old = sc->staple;
    // Detached so that QOCSP_init_resp does not free the old staple, which is needed for the
    // fallback and the comparison below.
    sc->staple = nullptr;
    if (QOCSP_init_file(sc->staple_fn, sc, 1) != 0) {
        sc->staple = old;
        if (old != nullptr) SSL_CTX_set_tlsext_status_arg(sc->ctx, old);
        return;
    }
    // Equal bytes only suppress the log line; the newly loaded staple replaces the old one either
    // way.
    bool same = old != nullptr && old->len == sc->staple->len &&
                memcmp(old->data, sc->staple->data, (size_t)old->len) == 0;
    QOCSP_free(&old);
    if (!same) TLS_INFOLOG("{core} Loaded cached OCSP staple for cert '%s'\n", sc->filename);
}

void qocsp_stat_cb(struct ev_loop *loop, ev_stat *w, int revents) {
    (void)loop;
    (void)revents;
    sslctx *sc = (sslctx *)w->data;
    KAS_CHECK_OBJ_NOTNULL(sc, SSLCTX_MAGIC);
    // A removed cache file keeps the present staple in service.
    if (w->attr.st_nlink == 0) return;
    staple *old = sc->staple;
    // The same hand-over as in QOCSP_ev_stat_start: the old staple is set aside, put back if the
    // file is rejected and freed once its successor is installed. As the refresh process replaces
    // the file by rename, its half-written data does not appear under this name.
    sc->staple = nullptr;
    if (QOCSP_init_file(sc->staple_fn, sc, 1) != 0) {
        sc->staple = old;
        return;
    }
    QOCSP_free(&old);
    TLS_INFOLOG("{core} Loaded cached OCSP staple for cert '%s'\n", sc->filename);
}
