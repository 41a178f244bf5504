// ALPN selection, NPN advertisement and the post-handshake acceptance check.
#include "proxy/alpn.h"

#include <string.h>

#include "config/configuration.h"
#include "proxy/connection.h"
#include "util/check.h"
#include "util/logging.h"

namespace {

// Settles which application protocol a connection uses and whether it may go on with the result.
// During the handshake the ALPN callback picks a protocol or the NPN callback hands out the
// configured list; both find the connection through the SSL object's app data and set alpn_tried.
// Afterwards is_alpn_shutdown_needed reads the outcome through get_alpn and checks it against the
// configured list. When nothing was chosen, alpn_tried tells a failed negotiation from one that
// never took place.
proxystate *ps_of(const SSL *ssl) {
    proxystate *ps = static_cast<proxystate *>(SSL_get_app_data(ssl));
    KAS_ASSERTX((ps) != ((void *)0));
    KAS_ASSERTX(((ps))->magic == (0xcf877ed9));
    return ps;
}

} // namespace

int alpn_select_cb(SSL *ssl, const unsigned char **out, unsigned char *outlen,
                   const unsigned char *in, unsigned int inlen, void *arg) {
    (void)arg;
    proxystate *ps = ps_of(ssl);
    ps->alpn_tried = 1;
    unsigned char *sel = nullptr;
    unsigned char sel_len = 0;
    // The configured list goes in as the server's, so its order decides. Without an overlap
    // OpenSSL still sets sel to a fallback, which is why the outputs are written only on success.
    int selected = SSL_select_next_proto(&sel, &sel_len, CONFIG->ALPN_PROTOS_LV,
                                         CONFIG->ALPN_PROTOS_LV_LEN, in, inlen);
    if (selected == OPENSSL_NPN_NEGOTIATED) {
        *out = sel;
        *outlen = sel_len;
        return SSL_TLSEXT_ERR_OK;
    }
    KAS_ASSERTX(selected == 2);
    CONN_INFO(ps, "ALPN: no overlap in protocols.\n");
    // The handshake continues without a protocol; is_alpn_shutdown_needed then reports the failure
    // because alpn_tried is set.
    return SSL_TLSEXT_ERR_NOACK;
}

int npn_select_cb(SSL *ssl, const unsigned char **data, unsigned int *len, void *arg) {
    (void)arg;
    proxystate *ps = ps_of(ssl);
    ps->alpn_tried = 1;
    WLOG_INFO("{npn} Got NPN callback\n");
    *data = CONFIG->ALPN_PROTOS_LV;
    *len = CONFIG->ALPN_PROTOS_LV_LEN;
    return SSL_TLSEXT_ERR_OK;
}

void get_alpn(const proxystate *ps, const unsigned char **out, unsigned *len) {
    *out = nullptr;
    *len = 0;
    SSL_get0_alpn_selected(ps->ssl, out, len);
    if (*len == 0) SSL_get0_next_proto_negotiated(ps->ssl, out, len);
    if (*len == 0) *out = nullptr;
}

bool is_protocol_matching(const unsigned char *data, unsigned len) {
    if (CONFIG == nullptr || CONFIG->ALPN_PROTOS_LV == nullptr) return false;
    const unsigned char *p = CONFIG->ALPN_PROTOS_LV;
    unsigned total = CONFIG->ALPN_PROTOS_LV_LEN;
    unsigned i = 0;
    // Each entry is a length byte followed by the name. For h2 and http/1.1 the entries start at 0
    // and 3 and total is 12; a prefix such as "h" fails the length test.
    while (i < total) {
        unsigned n = p[i];
        if (i + 1 + n > total) break; // malformed tail: nothing there can match
        if (n == len && (len == 0 || memcmp(p + i + 1, data, len) == 0)) return true;
        i += 1 + n;
    }
    return false;
}

bool is_alpn_shutdown_needed(proxystate *ps) {
    // Without a configured list, any outcome is accepted.
    if (CONFIG == nullptr || CONFIG->ALPN_PROTOS_LV == nullptr) return false;
    const unsigned char *proto = nullptr;
    unsigned len = 0;
    get_alpn(ps, &proto, &len);
    if (len > 0) {
        if (is_protocol_matching(proto, len)) {
            // The name has no terminating NUL, so its length bounds the output.
            CONN_INFO(ps, "NPN/ALPN protocol: %.*s\n", (int)len, proto);
            return false;
        }
        CONN_INFO(ps, "NPN: Unknown protocol selected\n");
        return true;
    }
    if (!ps->alpn_tried) {
        CONN_INFO(ps, "No NPN/ALPN negotiation happened.\n");
        return false;
    }
    CONN_INFO(ps, "Unsuccessful NPN/ALPN negotiation\n");
    return true;
}
