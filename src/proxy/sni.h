// TLS context records (one per certificate file), their SNI names and the name tables
// consulted by the server-name callback during every handshake.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "proxy/runtime.h"

struct ev_stat;
struct staple; // ocsp.h
struct frontend;

#define SSLCTX_MAGIC 0xcd1ce5ffu
#define SNI_NAME_MAGIC 0xb0626581u

struct sslctx;

// One name of one certificate.
struct sni_name {
    unsigned magic;  // SNI_NAME_MAGIC
    char *name;      // as written in the certificate, UTF-8
    sslctx *sctx;    // owner
    int wildcard;    // name begins with "*."
    const char *key; // table key: name, or name + 1 for a wildcard ("*.a.b" -> ".a.b")
};

// Table of SNI names: insertion-ordered, equal keys allowed; a lookup of a key held more
// than once finds the entry added last. Refers to names owned by their contexts.
struct sni_table {
    unsigned magic; // SNI_NAME_MAGIC (the table stands for its entries)
    std::vector<sni_name *> order;
    std::unordered_map<std::string_view, std::vector<sni_name *>> by_key;

    sni_name *find(std::string_view key) const;
    void add(sni_name *sn);
    bool remove(sni_name *sn);
    size_t size() const { return order.size(); }
};

// One loaded certificate file.
struct sslctx {
    unsigned magic; // SSLCTX_MAGIC
    char *filename;
    SSL_CTX *ctx;
    double mtim;
    struct staple *staple;
    int ocsp_verify_staple; // 1 verify, 0 do not, -1 use OCSP_VERIFY_STAPLE
    char *staple_fn;
    X509 *x509;
    ev_stat *ev_staple;
    std::vector<sni_name *> sni_list; // in the order read from the certificate
    std::string tls_settings;         // what it was built with (ctx_tls_settings)
    bool staple_cached = false;       // the staple came from the ocsp-dir cache file
};

// Table of contexts keyed by filename, insertion-ordered.
struct sslctx_table {
    std::vector<sslctx *> entries;

    sslctx *find(const char *filename) const;
    void add(sslctx *sc) { entries.push_back(sc); }
    bool remove(sslctx *sc);
    size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
};

// The global certificates default_ctx, ssl_ctxs and sni_names are part of the run-time
// record (runtime.h).

// Reads the certificate's names into sc->sni_list (and the leaf into sc->x509).
// 0 on success, 1 on failure (logged).
int load_cert_ctx(sslctx *sc);
// Registers every name of sc in *table, creating the table when it is none.
void insert_sni_names(sslctx *sc, sni_table **table);
// Context for servername in table (exact bytes, or one-label wildcard), or none.
sslctx *sni_lookup(const char *servername, const sni_table *table);
bool sni_match(const sni_name *sn, const char *servername);
// Server-name callback installed on every server context; arg is the frontend or none.
int sni_switch_ctx(SSL *ssl, int *al, void *arg);
// Client-hello callback of every server context (arg as above): switches to the context
// of the server name before the library looks at an offered session, so that a session
// made for another certificate is not resumed. Whether the name is acknowledged or refused
// is still sni_switch_ctx's to decide.
int sni_early_switch(SSL *ssl, int *al, void *arg);
// The host name of a server_name extension body (RFC 6066), copied with a NUL into out
// (outlen bytes of room); false when the body is malformed, names no host, or the name
// holds a NUL or does not fit.
bool sni_host_name(const unsigned char *p, size_t len, char *out, size_t outlen);
// Context of filename in ssl_ctxs, or none.
sslctx *find_ctx(const char *filename);
// Loads DEFAULT_PEM_FILE and PEM_FILES: 0, or -1 when a context cannot be built (logged);
// start-up then ends with status 1.
int init_certs(void);
// Frees sc with its names, removing them from *table when table is given. When the
// table becomes empty it is freed and *table set to none. Removing sc from a context
// table is the caller's job.
void sctx_free(sslctx *sc, sni_table **table);
// Frees every context of ssl_ctxs (and the table) and default_ctx; used on shutdown/tests.
void free_global_certs(void);
// First certificate of stack that issued subj, or none.
X509 *Find_issuer(X509 *subj, STACK_OF(X509) * stack);
