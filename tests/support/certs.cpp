/*
 * Builds certificates and OCSP answers in memory with OpenSSL and turns them into PEM, DER or
 * index text. make_cert() comes first: its result feeds the PEM writers and the OCSP functions,
 * and can be passed back as the issuer of another certificate, so a chain is made from the root
 * down. The serial number ties a certificate to its OCSP answer and its index line. OpenSSL
 * objects are either held by shared pointers or freed in the function that made them.
 */
#include "support/certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <fstream>

namespace qtest {
namespace {

std::shared_ptr<EVP_PKEY> new_key(KeyType t) {
    EVP_PKEY *k = nullptr;
    // The key size is a variadic argument that OpenSSL reads as size_t, so the cast is needed; a
    // plain int would have the wrong type. A failed generation leaves k null, which make_cert()
    // tests for.
    if (t == KeyType::RSA)
        k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", (size_t)2048);
    else
        k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

bool add_ext(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context gives the extension code both certificates: "hash" is computed from the
    // subject's public key and "keyid" is copied from the issuer. The public key must therefore be
    // set before extensions are added.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ex = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ex == nullptr) return false;
    int ok = X509_add_ext(cert, ex, -1);
    // X509_add_ext() stored a copy, so this one is freed whether or not it succeeded.
    X509_EXTENSION_free(ex);
    return ok == 1;
}

// Takes over the BIO and frees it. The text is copied first because p points into the BIO's own
// memory.
std::string bio_string(BIO *b) {
    char *p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    std::string s(p ? p : "", n > 0 ? (size_t)n : 0);
    BIO_free(b);
    return s;
}

} // namespace

TestCert make_cert(const CertSpec &want, const TestCert *issuer) {
    TestCert out;
    auto key = new_key(want.key);
    if (!key) return out;
    std::shared_ptr<X509> cert(X509_new(), X509_free);
    X509 *x = cert.get();
    if (x == nullptr) return out;
    // Versions count from zero, so 2 means X.509 v3, the one that allows extensions.
    X509_set_version(x, 2);
    long serial = want.serial;
    if (serial == 0) {
        unsigned char r[4];
        RAND_bytes(r, sizeof r);
        // Three random bytes give 1 to 0x800000, never 0 and never negative. For example 0x12,
        // 0x34, 0x56 give 0x123456, which the mask leaves alone, and then 0x123457.
        serial = 1 + (((long)r[0] << 16 | (long)r[1] << 8 | r[2]) & 0x7fffff);
    }
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    // Counted from now, not from the start of validity: 30 days are 2592000 seconds ahead. A
    // negative number of days gives a certificate that has already expired.
    X509_gmtime_adj(X509_getm_notAfter(x), (long)want.days * 86400);
    X509_set_pubkey(x, key.get());
    X509_NAME *name = X509_get_subject_name(x);
    // Without a common name an organisation is set instead, so the subject, and the issuer name of
    // anything signed by it, is not empty.
    if (!want.cn.empty())
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   (const unsigned char *)want.cn.c_str(), -1, -1, 0);
    else
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, (const unsigned char *)"quorvex tests",
                                   -1, -1, 0);
    // A self-signed certificate is its own issuer, so its subject name has to be complete before
    // it is copied as the issuer name.
    X509 *iss = issuer ? issuer->x509() : x;
    X509_set_issuer_name(x, X509_get_subject_name(iss));

    if (want.ca) {
        if (!add_ext(x, iss, NID_basic_constraints, "critical,CA:TRUE")) return out;
        if (!add_ext(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"))
            return out;
    } else {
        if (!add_ext(x, iss, NID_basic_constraints, "CA:FALSE")) return out;
    }
    if (!add_ext(x, iss, NID_subject_key_identifier, "hash")) return out;
    // "keyid:always" fails if the issuer has no subject key identifier; certificates made here get
    // theirs in the step above.
    if (issuer && !add_ext(x, iss, NID_authority_key_identifier, "keyid:always")) return out;
    // The entries become one comma-separated value: the names a.test and b.test give
    // "DNS:a.test,DNS:b.test".
    std::string san;
    for (const auto &d : want.dns)
        san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto &i : want.ips)
        san += (san.empty() ? "" : ",") + std::string("IP:") + i;
    if (!san.empty() && !add_ext(x, iss, NID_subject_alt_name, san)) return out;
    if (!want.ocsp_url.empty() && !add_ext(x, iss, NID_info_access, "OCSP;URI:" + want.ocsp_url))
        return out;
    if (want.ocsp_signing && !add_ext(x, iss, NID_ext_key_usage, "OCSPSigning")) return out;

    // Signing comes last because the signature covers all fields and extensions. out is filled
    // only after it, so each earlier return hands back an empty TestCert.
    EVP_PKEY *signkey = issuer ? issuer->pkey() : key.get();
    if (X509_sign(x, signkey, EVP_sha256()) <= 0) return out;
    out.cert = cert;
    out.key = key;
    return out;
}

std::string cert_pem(const TestCert &c) {
    if (!c.cert) return "";
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, c.x509());
    return bio_string(b);
}

std::string key_pem(const TestCert &c) {
    if (!c.key) return "";
    BIO *b = BIO_new(BIO_s_mem());
    // The null cipher writes the key unencrypted, so a program loading the file is not asked for a
    // passphrase.
    PEM_write_bio_PrivateKey(b, c.pkey(), nullptr, nullptr, 0, nullptr, nullptr);
    return bio_string(b);
}

std::string dh_params_pem() {
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    if (pctx == nullptr) return "";
    EVP_PKEY *params = nullptr;
    OSSL_PARAM p[2];
    // A writable array, because the parameter constructor takes a non-const pointer; the size 0
    // below tells it to measure the string itself.
    char group[] = "ffdhe2048";
    p[0] = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    p[1] = OSSL_PARAM_construct_end();
    std::string s;
    if (EVP_PKEY_fromdata_init(pctx) == 1 &&
        EVP_PKEY_fromdata(pctx, &params, EVP_PKEY_KEY_PARAMETERS, p) == 1) {
        BIO *b = BIO_new(BIO_s_mem());
        PEM_write_bio_Parameters(b, params);
        s = bio_string(b);
    }
    EVP_PKEY_free(params);
    EVP_PKEY_CTX_free(pctx);
    return s;
}

std::string pem_bundle(const TestCert &leaf, const PemParts &parts) {
    std::string s = cert_pem(leaf);
    if (parts.with_key) s += key_pem(leaf);
    // Null chain entries are skipped. Order matters to readers of the file: the first certificate
    // is taken as the server's own, the later ones as its chain.
    for (const TestCert *c : parts.chain)
        if (c) s += cert_pem(*c);
    if (parts.with_dh) s += dh_params_pem();
    return s;
}

bool write_bytes(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(bytes.data(), (std::streamsize)bytes.size());
    return (bool)f;
}

bool write_pem(const std::string &path, const TestCert &leaf, const PemParts &parts) {
    // Tested before the file is opened, so a failed make_cert() does not truncate an existing
    // file.
    if (!leaf) return false;
    return write_bytes(path, pem_bundle(leaf, parts));
}

std::string make_ocsp_response(const TestCert &leaf, const TestCert &issuer, const OcspSpec &want) {
    std::string out;
    if (!leaf || !issuer) return out;
    // The id holds hashes of the issuer's name and key plus the leaf's serial, so the issuer must
    // be the one that really signed the leaf for a client to match it.
    OCSP_CERTID *id = OCSP_cert_to_id(EVP_sha1(), leaf.x509(), issuer.x509());
    OCSP_BASICRESP *bs = OCSP_BASICRESP_new();
    ASN1_TIME *thisupd = X509_gmtime_adj(nullptr, want.this_update);
    ASN1_TIME *nextupd =
        want.has_next_update ? X509_gmtime_adj(nullptr, want.next_update) : nullptr;
    // Two hours ago, which is earlier than the default this_update of one hour ago. It is passed
    // on only for a revoked status.
    ASN1_TIME *revtime = X509_gmtime_adj(nullptr, -7200);
    int st = want.status == OcspStatus::Good      ? V_OCSP_CERTSTATUS_GOOD
             : want.status == OcspStatus::Revoked ? V_OCSP_CERTSTATUS_REVOKED
                                                  : V_OCSP_CERTSTATUS_UNKNOWN;
    const TestCert &signer = want.signer ? *want.signer : issuer;
    OCSP_RESPONSE *resp = nullptr;
    // The status is added before signing because the signature covers it. A reason of -1 means
    // that none is written. When a step fails the rest is skipped and resp stays null.
    if (id && bs && thisupd &&
        OCSP_basic_add1_status(
            bs, id, st, st == V_OCSP_CERTSTATUS_REVOKED ? want.revocation_reason : -1,
            st == V_OCSP_CERTSTATUS_REVOKED ? revtime : nullptr, thisupd, nextupd) &&
        OCSP_basic_sign(bs, signer.x509(), signer.pkey(), EVP_sha256(), nullptr, 0) == 1)
        resp = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, bs);
    if (resp) {
        // Starting from null makes i2d allocate the buffer, which then has to be released with
        // OPENSSL_free().
        unsigned char *der = nullptr;
        int n = i2d_OCSP_RESPONSE(resp, &der);
        if (n > 0) out.assign((const char *)der, (size_t)n);
        OPENSSL_free(der);
    }
    // These free functions accept null, so success and failure share one clean-up path.
    OCSP_RESPONSE_free(resp);
    ASN1_TIME_free(thisupd);
    ASN1_TIME_free(nextupd);
    ASN1_TIME_free(revtime);
    OCSP_BASICRESP_free(bs);
    OCSP_CERTID_free(id);
    return out;
}

std::string serial_hex(const TestCert &c) {
    if (!c) return "";
    BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(c.x509()), nullptr);
    char *h = bn ? BN_bn2hex(bn) : nullptr;
    std::string s = h ? h : "";
    OPENSSL_free(h);
    BN_free(bn);
    // The index file holds an even number of digits.
    if (s.size() % 2) s = "0" + s;
    return s;
}

std::string ocsp_index(const std::vector<OcspIndexEntry> &entries) {
    std::string out;
    for (const OcspIndexEntry &e : entries) {
        // A serial missing from the index is what makes the responder answer "unknown", so such an
        // entry gets no line.
        if (e.cert == nullptr || e.status == OcspStatus::Unknown) continue;
        char *subj = X509_NAME_oneline(X509_get_subject_name(e.cert->x509()), nullptr, 0);
        // Expiry and revocation times in the index's UTCTime form; only their presence matters
        // to the responder.
        out += e.status == OcspStatus::Revoked ? "R\t491231235959Z\t240101000000Z,keyCompromise\t"
                                               : "V\t491231235959Z\t\t";
        // A line has six tab-separated fields: status, expiry, revocation, serial, file name and
        // subject. A valid entry keeps its empty revocation field, hence the two tabs in a row
        // above.
        out += serial_hex(*e.cert) + "\tunknown\t" + (subj ? subj : "") + "\n";
        OPENSSL_free(subj);
    }
    return out;
}

std::string make_ocsp_error_response(int status) {
    std::string out;
    // An unsuccessful response carries only its status, with no signed body, so null is passed and
    // neither certificate nor key is needed.
    OCSP_RESPONSE *resp = OCSP_response_create(status, nullptr);
    if (resp == nullptr) return out;
    unsigned char *der = nullptr;
    int n = i2d_OCSP_RESPONSE(resp, &der);
    if (n > 0) out.assign((const char *)der, (size_t)n);
    OPENSSL_free(der);
    OCSP_RESPONSE_free(resp);
    return out;
}

} // namespace qtest
