// Responses as a responder (or anyone on the path to it) may send them: any bytes are parsed,
// checked against the certificate's issuer and, when they pass, installed as the staple.
// Nothing may crash, hang or leak. The seeds are answers for the certificate below (good
// with and without next-update, revoked, signed by a stranger, try-later).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "config/configuration.h"
#include "proxy/ocsp.h"
#include "proxy/ocsp_refresh.h"
#include "proxy/sni.h"

namespace {

const char ca_pem[] = R"(-----BEGIN CERTIFICATE-----
MIIBizCCATGgAwIBAgIUaGI3tUZI26feaYlDyfYOkmWoIJIwCgYIKoZIzj0EAwIw
EjEQMA4GA1UEAwwHRnV6eiBDQTAgFw0yNjEyMjUwOTMwNDhaGA8yMTI2MTIwMTA5
MzA0OFowEjEQMA4GA1UEAwwHRnV6eiBDQTBZMBMGByqGSM49AgEGCCqGSM49AwEH
A0IABOV5W2LpfYYNGW9Fz3sKIbmDCv72dS5Um/ISsi91uzp2Tra71Z7Lem9VeLAx
XY5l+KkmA1N0DWWC1zPIb8sXU2ijYzBhMB0GA1UdDgQWBBQ6Wuo0z1HjX8b3puy1
EMzstinrYDAfBgNVHSMEGDAWgBQ6Wuo0z1HjX8b3puy1EMzstinrYDAPBgNVHRMB
Af8EBTADAQH/MA4GA1UdDwEB/wQEAwIBhjAKBggqhkjOPQQDAgNIADBFAiBYfm2R
I1jb1edz67rMNCXRk+ooJbSSlK4ozkHC/F5mdgIhALidF8NdtbuMEOV34O8LWAgd
ZmhVrqaY8n7RSt0V+neq
-----END CERTIFICATE-----
)";
const char leaf_pem[] = R"(-----BEGIN CERTIFICATE-----
MIIBnDCCAUOgAwIBAgICEAEwCgYIKoZIzj0EAwIwEjEQMA4GA1UEAwwHRnV6eiBD
QTAgFw0yNjEyMjUwOTMwNDhaGA8yMTI2MTIwMTA5MzA0OFowGzEZMBcGA1UEAwwQ
ZnV6ei5leGFtcGxlLmNvbTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABCnp51yj
ce/LY6iizhiSuZg5YE64AYwn835GUd9DUMAxrLiutXmvyUF4Qb36hCLgwsHIRoIY
pPl5Gk3GyL3ADFujfjB8MC8GCCsGAQUFBwEBBCMwITAfBggrBgEFBQcwAYYTaHR0
cDovLzEyNy4wLjAuMTo5LzAJBgNVHRMEAjAAMB0GA1UdDgQWBBSUu5RCzZ/KyDNI
lNoq/1eiPMOZHzAfBgNVHSMEGDAWgBQ6Wuo0z1HjX8b3puy1EMzstinrYDAKBggq
hkjOPQQDAgNHADBEAiAZJ7S6EbJsnJyhgTobcYGbh2Lovkb8+laKP4rlx7dpbQIg
HVsHT8XLeUtKqvv22wq7rEHzJiusQsCjNTt+Wyyje04=
-----END CERTIFICATE-----
)";

X509 *read_cert(const char *pem) {
    BIO *b = BIO_new_mem_buf(pem, -1);
    X509 *x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return x;
}

sslctx *context() {
    static sslctx *sc = nullptr;
    if (sc != nullptr) return sc;
    if (CONFIG == nullptr) CONFIG = config_new();
    free(CONFIG->OCSP_DIR);
    CONFIG->OCSP_DIR = nullptr;
    sc = new sslctx();
    sc->magic = SSLCTX_MAGIC;
    sc->filename = strdup("fuzz.pem");
    sc->ocsp_verify_staple = -1;
    sc->ctx = SSL_CTX_new(TLS_server_method());
    sc->x509 = read_cert(leaf_pem);
    X509 *ca = read_cert(ca_pem);
    if (sc->ctx == nullptr || sc->x509 == nullptr || ca == nullptr ||
        SSL_CTX_use_certificate(sc->ctx, sc->x509) != 1 ||
        SSL_CTX_add0_chain_cert(sc->ctx, ca) != 1)
        abort();
    return sc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    sslctx *sc = context();
    const unsigned char *p = data;
    OCSP_RESPONSE *resp = d2i_OCSP_RESPONSE(nullptr, &p, (long)size);
    if (resp == nullptr) return 0;
    if (qocsp_check_fetched(sc, resp) == 0 && QOCSP_init_resp(sc, resp) == 0 &&
        (sc->staple == nullptr || sc->staple->magic != STAPLE_MAGIC))
        abort();
    OCSP_RESPONSE_free(resp);
    // Each input starts without a staple (and leaves nothing the leak check has to scan for).
    QOCSP_free(&sc->staple);
    SSL_CTX_set_tlsext_status_arg(sc->ctx, nullptr);
    return 0;
}
