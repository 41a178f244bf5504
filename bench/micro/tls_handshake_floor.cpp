// The TLS library's own cost of one handshake on this machine: client and server in one
// thread over a memory BIO pair, no sockets, no event loop. The daemon's handshake figures
// are read against this floor (items/s here = the most handshakes/s one core can do).
#include <benchmark/benchmark.h>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "../tls_self_signed.h"

namespace {

enum Kind : int64_t { KEY_RSA = 0, KEY_EC = 1 };

EVP_PKEY *make_key(Kind kind) {
    if (kind == KEY_RSA) return EVP_RSA_gen(2048);
    return EVP_EC_gen("P-256");
}

// One server and one client context per key kind and protocol version, built once.
struct Pair {
    SSL_CTX *server = nullptr;
    SSL_CTX *client = nullptr;
};

Pair make_pair(Kind kind, int version) {
    Pair p;
    EVP_PKEY *key = make_key(kind);
    X509 *cert = key != nullptr ? tls_self_signed(key) : nullptr;
    if (cert == nullptr) {
        EVP_PKEY_free(key);
        return p;
    }
    p.server = SSL_CTX_new(TLS_server_method());
    p.client = SSL_CTX_new(TLS_client_method());
    for (SSL_CTX *c : {p.server, p.client}) {
        SSL_CTX_set_min_proto_version(c, version);
        SSL_CTX_set_max_proto_version(c, version);
        SSL_CTX_set1_groups_list(c, "P-256:X25519");
    }
    SSL_CTX_use_certificate(p.server, cert);
    SSL_CTX_use_PrivateKey(p.server, key);
    // Session cache on the server as the daemon runs it; the client keeps sessions itself.
    SSL_CTX_set_session_cache_mode(p.server, SSL_SESS_CACHE_SERVER);
    SSL_CTX_set_session_cache_mode(p.client, SSL_SESS_CACHE_CLIENT);
    X509_free(cert);
    EVP_PKEY_free(key);
    return p;
}

// Drives both ends until both report the handshake complete. Returns false on failure or
// when the bounded number of rounds runs out.
bool handshake(SSL *c, SSL *s) {
    bool cdone = false, sdone = false;
    for (int round = 0; round < 64 && !(cdone && sdone); round++) {
        if (!cdone) {
            int r = SSL_do_handshake(c);
            if (r == 1)
                cdone = true;
            else if (SSL_get_error(c, r) != SSL_ERROR_WANT_READ)
                return false;
        }
        if (!sdone) {
            int r = SSL_do_handshake(s);
            if (r == 1)
                sdone = true;
            else if (SSL_get_error(s, r) != SSL_ERROR_WANT_READ)
                return false;
        }
    }
    return cdone && sdone;
}

// One connection over a fresh BIO pair. With `session`, the client offers it; the session
// the client ends up with is returned through `out` when asked.
bool one_handshake(const Pair &p, SSL_SESSION *session, SSL_SESSION **out, bool *resumed) {
    SSL *c = SSL_new(p.client);
    SSL *s = SSL_new(p.server);
    BIO *cb = nullptr, *sb = nullptr;
    BIO_new_bio_pair(&cb, 17 * 1024, &sb, 17 * 1024);
    SSL_set_bio(c, cb, cb);
    SSL_set_bio(s, sb, sb);
    SSL_set_connect_state(c);
    SSL_set_accept_state(s);
    if (session != nullptr) SSL_set_session(c, session);
    bool ok = handshake(c, s);
    if (ok && out != nullptr) {
        // TLS 1.3 tickets arrive after the handshake: let the client read them.
        char buf[16];
        SSL_write(s, "x", 1);
        SSL_read(c, buf, sizeof buf);
        *out = SSL_get1_session(c);
    }
    if (resumed != nullptr) *resumed = ok && SSL_session_reused(c) == 1;
    // A connection freed without a shutdown marks its session unusable; count both ends
    // as closed cleanly, as a client that says goodbye would.
    SSL_set_shutdown(c, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_set_shutdown(s, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(c);
    SSL_free(s);
    return ok;
}

void BM_FullHandshake(benchmark::State &state) {
    const Kind kind = static_cast<Kind>(state.range(0));
    const int version = state.range(1) == 13 ? TLS1_3_VERSION : TLS1_2_VERSION;
    Pair p = make_pair(kind, version);
    if (p.server == nullptr) {
        state.SkipWithError("context set-up failed");
        return;
    }
    for (auto _ : state) {
        if (!one_handshake(p, nullptr, nullptr, nullptr)) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::string(kind == KEY_RSA ? "rsa2048" : "p256") +
                   (version == TLS1_3_VERSION ? " tls1.3" : " tls1.2"));
    SSL_CTX_free(p.server);
    SSL_CTX_free(p.client);
}

void BM_ResumedHandshake(benchmark::State &state) {
    const Kind kind = static_cast<Kind>(state.range(0));
    const int version = state.range(1) == 13 ? TLS1_3_VERSION : TLS1_2_VERSION;
    Pair p = make_pair(kind, version);
    SSL_SESSION *sess = nullptr;
    if (p.server == nullptr || !one_handshake(p, nullptr, &sess, nullptr) || sess == nullptr) {
        state.SkipWithError("first handshake failed");
        return;
    }
    for (auto _ : state) {
        bool resumed = false;
        if (!one_handshake(p, sess, nullptr, &resumed) || !resumed) {
            state.SkipWithError("resumption failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::string(kind == KEY_RSA ? "rsa2048" : "p256") +
                   (version == TLS1_3_VERSION ? " tls1.3" : " tls1.2"));
    SSL_SESSION_free(sess);
    SSL_CTX_free(p.server);
    SSL_CTX_free(p.client);
}

} // namespace

BENCHMARK(BM_FullHandshake)
    ->Args({KEY_RSA, 12})
    ->Args({KEY_RSA, 13})
    ->Args({KEY_EC, 12})
    ->Args({KEY_EC, 13})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResumedHandshake)
    ->Args({KEY_RSA, 12})
    ->Args({KEY_EC, 12})
    ->Unit(benchmark::kMicrosecond);
