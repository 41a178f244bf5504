// OCSP staples: loading and verifying responses, the status callback, and the
// cache-file watchers that let workers pick up refreshed staples.
#pragma once

#include <openssl/ocsp.h>
#include <openssl/ssl.h>

struct ev_loop;
struct ev_stat;
struct sslctx;

#define STAPLE_MAGIC 0x20fe53fdu

// The DER bytes of one OCSP response.
struct staple {
    unsigned magic; // STAPLE_MAGIC
    unsigned char *data;
    long len;
    double nextupd; // seconds since the epoch; -1: none
    double mtim;    // mtime of the configured ocsp-resp-file
};

// OCSP_DIR "/" md5hex(filename), newly allocated (free()), or none (logged).
char *QOCSP_fn(const char *certfn);
// 0 when a staple was loaded from path and installed in sc, 1 otherwise.
int QOCSP_init_file(const char *path, sslctx *sc, int quiet);
// 0 when resp was accepted and installed, 1 otherwise.
int QOCSP_init_resp(sslctx *sc, OCSP_RESPONSE *resp);
// 0 when resp says the certificate is good (next-update stored), 1 otherwise.
int QOCSP_verify(sslctx *sc, OCSP_RESPONSE *resp, double *nextupd);
// Status callback; arg is the staple.
int QOCSP_staple_cb(SSL *ssl, void *arg);
// Prepares sc->ev_staple (not started) when the certificate names a responder.
void QOCSP_ev_stat(sslctx *sc);
// Worker: starts sc->ev_staple (if any) on loop and loads a cache file that appeared since
// the context was built.
void QOCSP_ev_stat_start(struct ev_loop *loop, sslctx *sc);
// Callback of ev_staple: reloads the staple from the cache file.
void qocsp_stat_cb(struct ev_loop *loop, struct ev_stat *w, int revents);
// The issuer of sc's certificate (a new reference), from chain (none: the context's chain),
// else from the context's trust store or the system's default trust locations; none if
// not found.
X509 *QOCSP_find_issuer(sslctx *sc, STACK_OF(X509) * chain);
// Frees *sp and sets it to none; none accepted.
void QOCSP_free(staple **sp);
