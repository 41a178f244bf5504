// Certificates, keys, DH parameters and OCSP responses made at test time with the
// OpenSSL API, and PEM/DER files written from them.
//
// Typical use:
//   auto ca   = qtest::make_cert({.cn = "Test CA", .ca = true});
//   auto leaf = qtest::make_cert({.cn = "www.example.com", .dns = {"www.example.com",
//   "*.example.org"},
//                                 .ocsp_url = "http://127.0.0.1:1/"}, &ca);
//   qtest::write_pem(dir / "leaf.pem", leaf, {.chain = {&ca}});
//   std::string der = qtest::make_ocsp_response(leaf, ca, {.status = qtest::OcspStatus::Good});
//
// Every function returns an empty object / false / empty string on failure (no exceptions),
// and tests should ASSERT on that.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace qtest {

enum class KeyType { RSA, ECDSA }; // RSA 2048 bits; ECDSA on P-256

struct CertSpec {
    std::string cn{};               // subject common name; empty: no CN at all
    std::vector<std::string> dns{}; // subjectAltName DNS entries (wildcards allowed)
    std::vector<std::string> ips{}; // subjectAltName IP entries ("127.0.0.1", "::1")
    KeyType key = KeyType::RSA;
    bool ca = false;           // basicConstraints CA:TRUE, keyCertSign
    std::string ocsp_url{};    // authorityInfoAccess OCSP responder; empty: none
    int days = 30;             // validity from one hour ago
    long serial = 0;           // 0: random
    bool ocsp_signing = false; // extendedKeyUsage OCSPSigning (a delegated OCSP responder)
};

// A certificate with its private key. Copyable (shared ownership of the OpenSSL objects).
struct TestCert {
    std::shared_ptr<X509> cert;
    std::shared_ptr<EVP_PKEY> key;
    explicit operator bool() const { return cert && key; }
    X509 *x509() const { return cert.get(); }
    EVP_PKEY *pkey() const { return key.get(); }
};

// Signed by issuer, or self-signed when issuer is none.
TestCert make_cert(const CertSpec &want, const TestCert *issuer = nullptr);

std::string cert_pem(const TestCert &c);
std::string key_pem(const TestCert &c);
// Fixed 2048-bit DH parameters (the RFC 7919 ffdhe2048 group) as a "DH PARAMETERS" block.
std::string dh_params_pem();

struct PemParts {
    bool with_key = true;                  // the key after the certificate
    std::vector<const TestCert *> chain{}; // certificates appended after the leaf (and key)
    bool with_dh = false;                  // a DH PARAMETERS block at the end
};
// leaf certificate, then key, chain certificates and DH parameters as asked.
std::string pem_bundle(const TestCert &leaf, const PemParts &parts = {});
bool write_pem(const std::string &path, const TestCert &leaf, const PemParts &parts = {});
// Writes any bytes (DER responses, garbage) to a file.
bool write_bytes(const std::string &path, const std::string &bytes);

enum class OcspStatus { Good, Revoked, Unknown };

struct OcspSpec {
    OcspStatus status = OcspStatus::Good;
    long this_update = -3600;         // seconds relative to now
    long next_update = 86400;         // seconds relative to now
    bool has_next_update = true;      // false: the response carries no next-update
    int revocation_reason = 1;        // keyCompromise (for Revoked)
    const TestCert *signer = nullptr; // none: the issuer signs
};
// DER of a successful OCSP response about leaf issued by issuer; empty on failure.
std::string make_ocsp_response(const TestCert &leaf, const TestCert &issuer,
                               const OcspSpec &want = {});
// Files for an `openssl ocsp` responder: an index line per certificate (index.txt format).
struct OcspIndexEntry {
    const TestCert *cert = nullptr;
    OcspStatus status = OcspStatus::Good; // Unknown: no line at all
};
std::string ocsp_index(const std::vector<OcspIndexEntry> &entries);
// Serial number of a certificate in upper-case hexadecimal, as the index file writes it.
std::string serial_hex(const TestCert &c);

// DER of an unsuccessful response (for example OCSP_RESPONSE_STATUS_TRYLATER).
std::string make_ocsp_error_response(int status);

} // namespace qtest
