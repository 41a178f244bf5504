// TLS library start-up and the construction of one TLS context per certificate file.
#include "proxy/tls_setup.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

// Engines are deprecated in OpenSSL 3 but remain the way to name a hardware engine.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/engine.h>
#pragma GCC diagnostic pop
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "config/configuration.h"
#include "proxy/alpn.h"
#include "proxy/connection.h"
#include "proxy/frontend.h"
#include "proxy/ocsp.h"
#include "proxy/qssl_locks.h"
#include "proxy/sni.h"
#include "proxy/tls_log.h"
#include "util/check.h"

int init_openssl(void) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                         OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_ADD_ALL_CIPHERS,
                     nullptr);
    if (CONFIG == nullptr || CONFIG->SSL_ENGINE == nullptr) return 0;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    ENGINE_load_builtin_engines();
    QSSL_Locks_Init();
    if (strcmp(CONFIG->SSL_ENGINE, "auto") == 0) {
        ENGINE_register_all_complete();
        return 0;
    }
    ENGINE *e = ENGINE_by_id(CONFIG->SSL_ENGINE);
    bool ok = false;
    if (e != nullptr) {
        if (ENGINE_init(e)) {
            ok = ENGINE_set_default(e, ENGINE_METHOD_ALL) != 0;
            if (ok) TLS_INFOLOG("{core} will use OpenSSL engine %s.\n", ENGINE_get_id(e));
            ENGINE_finish(e);
        }
        ENGINE_free(e);
    }
#pragma GCC diagnostic pop
    if (ok) return 0;
    log_ssl_error(nullptr, "{core} ENGINE initialization failed");
    return -1;
}

void openssl_check_version(void) {
    unsigned long run = OpenSSL_version_num();
    unsigned long built = (unsigned long)OPENSSL_VERSION_NUMBER;
    if ((run ^ built) & ~0xff0UL)
        TLS_ERRLOG("WARNING: {core} OpenSSL version mismatch; quorvex was compiled with %lx, now "
                   "using %lx.\n",
                   built, run);
    TLS_INFOLOG("{core} Using OpenSSL version %lx.\n", run);
}

long ssl_options_for_protos(int protos) {
    long opts = SSL_OP_ALL | SSL_OP_NO_SSLv2 | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION |
                SSL_OP_NO_COMPRESSION | SSL_OP_SINGLE_DH_USE | SSL_OP_SINGLE_ECDH_USE;
    if (!(protos & QV_PROTO_SSLV3)) opts |= SSL_OP_NO_SSLv3;
    if (!(protos & QV_PROTO_TLSV1_0)) opts |= SSL_OP_NO_TLSv1;
    if (!(protos & QV_PROTO_TLSV1_1)) opts |= SSL_OP_NO_TLSv1_1;
    if (!(protos & QV_PROTO_TLSV1_2)) opts |= SSL_OP_NO_TLSv1_2;
    if (!(protos & QV_PROTO_TLSV1_3)) opts |= SSL_OP_NO_TLSv1_3;
    return opts;
}

EVP_PKEY *load_privatekey(SSL_CTX *ctx, const char *file) {
    BIO *bio = BIO_new_file(file, "r");
    if (bio == nullptr) {
        log_ssl_error(nullptr, "{core} BIO_new_file");
        return nullptr;
    }
    EVP_PKEY *pkey = PEM_read_bio_PrivateKey(bio, nullptr, SSL_CTX_get_default_passwd_cb(ctx),
                                             SSL_CTX_get_default_passwd_cb_userdata(ctx));
    BIO_free(bio);
    if (pkey == nullptr) {
        log_ssl_error(nullptr, "{core} PEM_read_bio_PrivateKey");
        return nullptr;
    }
    return pkey;
}

int init_dh(SSL_CTX *ctx, const char *cert) {
    KAS_ASSERTX(cert != 0);
    BIO *bio = BIO_new_file(cert, "r");
    if (bio == nullptr) {
        log_ssl_error(nullptr, "{core} BIO_new_file");
        return -1;
    }
    // Reads the first parameter block of the file; other PEM blocks are skipped.
    EVP_PKEY *dh = PEM_read_bio_Parameters(bio, nullptr);
    BIO_free(bio);
    ERR_clear_error();
    if (dh != nullptr && !EVP_PKEY_is_a(dh, "DH")) {
        EVP_PKEY_free(dh);
        dh = nullptr;
    }
    if (dh == nullptr) {
        TLS_INFOLOG("{core} Note: no DH parameters found in %s\n", cert);
        return -1;
    }
    TLS_INFOLOG("{core} Using DH parameters from %s\n", cert);
    int bits = EVP_PKEY_get_bits(dh);
    if (!SSL_CTX_set0_tmp_dh_pkey(ctx, dh)) {
        EVP_PKEY_free(dh);
        log_ssl_error(nullptr, "{core} Error setting temp DH params");
        return -1;
    }
    TLS_INFOLOG("{core} DH initialized with %d bit key\n", bits);
    return 0;
}

int init_ecdh(SSL_CTX *ctx) {
    // P-256 first for the ephemeral ECDH key; X25519 is accepted as well so that TLSv1.3
    // clients whose first key share is X25519 (most of them) need no HelloRetryRequest.
    SSL_CTX_set1_groups_list(ctx, "P-256:X25519");
    TLS_INFOLOG("{core} ECDH Initialized with NIST P-256\n");
    return 0;
}

void info_callback(const SSL *ssl, int where, int ret) {
    (void)ret;
    if (!(where & SSL_CB_HANDSHAKE_START)) return;
    // TLS 1.3 has no renegotiation; its post-handshake messages (tickets, key updates)
    // pass through here too and must not be taken for one.
    if (SSL_version(ssl) == TLS1_3_VERSION) return;
    proxystate *ps = (proxystate *)SSL_get_app_data(ssl);
    KAS_ASSERTX(ps != nullptr);
    KAS_ASSERTX(ps->magic == PROXYSTATE_MAGIC);
    if (ps->tls_ready) {
        ps->reneg_seen = 1;
        TLS_INFOLOG("{core} SSL renegotiation asked by client\n");
    }
}

std::string ctx_tls_settings(const quorvex_cfg *cfg, const front_arg *fa, const cfg_cert_file *cf) {
    int protos = cfg->TLS_PROTOS;
    const char *ciphers = cfg->CIPHERS;
    int pref = cfg->PREFER_SERVER_CIPHERS;
    if (fa != nullptr) {
        if (fa->tls_protos != 0) protos = fa->tls_protos;
        if (fa->ciphers != nullptr) ciphers = fa->ciphers;
        if (fa->prefer_server_ciphers != -1) pref = fa->prefer_server_ciphers;
    }
    int verify = cf->ocsp_verify_staple >= 0 ? cf->ocsp_verify_staple : cfg->OCSP_VERIFY_STAPLE;
    auto text = [](const char *s) {
        return s != nullptr ? std::string("+") + s : std::string("-");
    };
    // Fields end with a NUL, which none of them can hold.
    std::string t;
    for (const std::string &f :
         {std::to_string(protos), text(ciphers), std::to_string(pref), text(cfg->ALPN_PROTOS),
          std::to_string(cfg->CLIENT), std::to_string(verify), text(cfg->OCSP_DIR),
          text(cf->private_key)}) {
        t += f;
        t += '\0';
    }
    return t;
}

namespace {

// Sessions made with one certificate resume only with a context of the same certificate:
// the session context is the certificate's SHA-256, the same in every worker and across
// reloads. Without it a session made for one server name would resume under another.
int bind_sessions_to_certificate(sslctx *sc) {
    X509 *cert = SSL_CTX_get0_certificate(sc->ctx);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (cert == nullptr || !X509_digest(cert, EVP_sha256(), md, &n) || n > SSL_MAX_SID_CTX_LENGTH ||
        !SSL_CTX_set_session_id_context(sc->ctx, md, n)) {
        log_ssl_error(nullptr, "Error setting the session context of %s\n", sc->filename);
        return -1;
    }
    return 0;
}

struct pkey_free {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};

// The server side of a new context: certificate chain and key, key exchange, the SNI
// callback, the certificate's names and the staple. 0, or -1 (logged); the caller frees sc.
int load_server_side(sslctx *sc, const cfg_cert_file *cf, frontend *fr) {
    SSL_CTX *ctx = sc->ctx;
    if (SSL_CTX_use_certificate_chain_file(ctx, sc->filename) <= 0) {
        log_ssl_error(nullptr, "Error loading certificate file %s\n", sc->filename);
        return -1;
    }
    const char *keyfile = cf->private_key ? cf->private_key : sc->filename;
    std::unique_ptr<EVP_PKEY, pkey_free> pkey(load_privatekey(ctx, keyfile));
    if (pkey == nullptr) {
        TLS_ERRLOG("Error loading private key (%s)\n", keyfile);
        return -1;
    }
    // A key of another type than the certificate is accepted by the first call and only
    // found out by the check: both mean the key does not belong to the certificate.
    if (!SSL_CTX_use_PrivateKey(ctx, pkey.get()) || !SSL_CTX_check_private_key(ctx)) {
        log_ssl_error(nullptr, "SSL_CTX_use_PrivateKey: %s", sc->filename);
        return -1;
    }
    init_dh(ctx, sc->filename);
    init_ecdh(ctx);

    if (!SSL_CTX_set_tlsext_servername_callback(ctx, sni_switch_ctx))
        TLS_ERRLOG("Error setting up SNI support.\n");
    if (fr != nullptr) KAS_ASSERTX(fr->magic == FRONTEND_MAGIC);
    if (!SSL_CTX_set_tlsext_servername_arg(ctx, fr))
        TLS_ERRLOG("Error setting SNI servername arg.\n");
    SSL_CTX_set_client_hello_cb(ctx, sni_early_switch, fr);

    if (load_cert_ctx(sc) != 0) return -1;
    if (bind_sessions_to_certificate(sc) != 0) return -1;

    if (CONFIG->OCSP_DIR != nullptr) {
        char *fn = QOCSP_fn(sc->filename);
        if (fn != nullptr && QOCSP_init_file(fn, sc, 1) == 0) {
            TLS_INFOLOG("{core} Loaded cached OCSP staple for cert '%s'\n", sc->filename);
            sc->staple_fn = fn;
            sc->staple_cached = true;
        } else {
            free(fn);
        }
    }
    if (sc->staple == nullptr && cf->ocsp_resp_file != nullptr) {
        if (QOCSP_init_file(cf->ocsp_resp_file, sc, 0) != 0) {
            TLS_ERRLOG("Error loading OCSP response %s for stapling.\n", cf->ocsp_resp_file);
            return -1;
        }
        TLS_INFOLOG("{core} Loaded OCSP staple '%s'\n", cf->ocsp_resp_file);
        free(sc->staple_fn);
        sc->staple_fn = strdup(cf->ocsp_resp_file);
        sc->staple->mtim = cf->ocsp_mtim;
    }
    if (CONFIG->OCSP_DIR != nullptr) QOCSP_ev_stat(sc);
    return 0;
}

} // namespace

sslctx *make_ctx_fr(const cfg_cert_file *cf, frontend *fr, const front_arg *fa) {
    int protos = CONFIG->TLS_PROTOS;
    const char *ciphers = CONFIG->CIPHERS;
    int pref_srv_ciphers = CONFIG->PREFER_SERVER_CIPHERS;
    if (fa != nullptr) {
        KAS_ASSERTX(fa->magic == FRONT_ARG_MAGIC);
        if (fa->tls_protos != 0) protos = fa->tls_protos;
        if (fa->ciphers != nullptr) ciphers = fa->ciphers;
        if (fa->prefer_server_ciphers != -1) pref_srv_ciphers = fa->prefer_server_ciphers;
    }
    long ssloptions = ssl_options_for_protos(protos);

    SSL_CTX *ctx = SSL_CTX_new(CONFIG->CLIENT ? TLS_client_method() : TLS_server_method());
    if (ctx == nullptr) {
        log_ssl_error(nullptr, "{core} SSL_CTX_new");
        return nullptr;
    }
    SSL_CTX_set_options(ctx, ssloptions);
    // The library puts versions below TLSv1.2 out of reach at its default security level.
    if (protos & (QV_PROTO_TLSV1_0 | QV_PROTO_TLSV1_1)) SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_info_callback(ctx, info_callback);
    // A server context issues no TLSv1.3 ticket by itself: queue_session_ticket asks for
    // one for the first reply.
    if (!CONFIG->CLIENT) SSL_CTX_set_num_tickets(ctx, 0);
    if (CONFIG->ALPN_PROTOS != nullptr) {
        SSL_CTX_set_alpn_select_cb(ctx, alpn_select_cb, nullptr);
        SSL_CTX_set_next_protos_advertised_cb(ctx, npn_select_cb, nullptr);
    }
    if (ciphers != nullptr && SSL_CTX_set_cipher_list(ctx, ciphers) != 1) {
        log_ssl_error(nullptr, "{core} SSL_CTX_set_cipher_list");
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (pref_srv_ciphers) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);

    sslctx *sc = new (std::nothrow) sslctx();
    KAS_ASSERTX(sc != 0);
    sc->magic = SSLCTX_MAGIC;
    sc->filename = strdup(cf->filename ? cf->filename : "");
    KAS_ASSERTX(sc->filename != nullptr);
    sc->mtim = cf->mtim;
    sc->ctx = ctx;
    sc->ocsp_verify_staple = cf->ocsp_verify_staple;
    sc->tls_settings = ctx_tls_settings(CONFIG, fa, cf);

    if ((cf->ocsp_verify_staple > 0 ||
         (cf->ocsp_verify_staple < 0 && CONFIG->OCSP_VERIFY_STAPLE)) &&
        SSL_CTX_set_default_verify_paths(ctx) != 1) {
        log_ssl_error(nullptr, "{core} SSL_CTX_set_default_verify_paths");
        sctx_free(sc, nullptr);
        return nullptr;
    }
    if (CONFIG->CLIENT) return sc;
    if (load_server_side(sc, cf, fr) != 0) {
        sctx_free(sc, nullptr);
        return nullptr;
    }
    return sc;
}

sslctx *make_ctx(const cfg_cert_file *cf) {
    return make_ctx_fr(cf, nullptr, nullptr);
}

void queue_session_ticket(SSL *ssl) {
    if (SSL_version(ssl) != TLS1_3_VERSION) return;
    if (SSL_new_session_ticket(ssl) != 1) ERR_clear_error();
}

bool client_spoke_last(const SSL *ssl) {
    return SSL_version(ssl) >= TLS1_3_VERSION || SSL_session_reused(ssl) == 1;
}
