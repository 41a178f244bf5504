// Certificate names, SNI name tables and the server-name callback.
#include "proxy/sni.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <ev.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "proxy/frontend.h"
#include "proxy/ocsp.h"
#include "config/configuration.h"
#include "proxy/tls_log.h"
#include "proxy/tls_setup.h"
#include "util/check.h"

// The last entry under a key wins, so a name added later hides an earlier equal one until it is
// removed.
sni_name *sni_table::find(std::string_view k) const {
    auto it = by_key.find(k);
    if (it == by_key.end() || it->second.empty()) return nullptr;
    return it->second.back();
}

void sni_table::add(sni_name *sn) {
    order.push_back(sn);
    by_key[std::string_view(sn->key)].push_back(sn);
}

// Matches by pointer, not by text, so among entries with the same key just this one goes. The
// result tells whether order held it.
bool sni_table::remove(sni_name *sn) {
    bool found = false;
    for (auto it = order.begin(); it != order.end(); ++it) {
        if (*it == sn) {
            order.erase(it);
            found = true;
            break;
        }
    }
    auto bk = by_key.find(std::string_view(sn->key));
    if (bk != by_key.end()) {
        auto &v = bk->second;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (*it == sn) {
                v.erase(it);
                break;
            }
        }
        if (v.empty()) by_key.erase(bk);
    }
    return found;
}

// Compares the path text, so two spellings of one file ("a.pem" and "./a.pem") count as different
// contexts.
sslctx *sslctx_table::find(const char *fn) const {
    if (fn == nullptr) return nullptr;
    for (sslctx *sc : entries)
        if (strcmp(sc->filename, fn) == 0) return sc;
    return nullptr;
}

// Only unlinks sc; freeing it stays with the caller, as free_global_certs does through sctx_free.
bool sslctx_table::remove(sslctx *sc) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (*it == sc) {
            entries.erase(it);
            return true;
        }
    }
    return false;
}

namespace {

// Appends one name from an ASN.1 string. Names with embedded NUL bytes are skipped: as
// C text they would read as a different, shorter name.
void add_name(sslctx *sc, const ASN1_STRING *s) {
    unsigned char *utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n < 0) return;
    if (memchr(utf8, '\0', (size_t)n) != nullptr) {
        OPENSSL_free(utf8);
        return;
    }
    // Allocated with calloc and strndup, which is why sctx_free releases the name and its text
    // with free, not delete.
    sni_name *sn = (sni_name *)calloc(1, sizeof *sn);
    KAS_ASSERTX(sn != nullptr);
    sn->magic = SNI_NAME_MAGIC;
    sn->name = strndup((const char *)utf8, (size_t)n);
    KAS_ASSERTX(sn->name != nullptr);
    OPENSSL_free(utf8);
    sn->sctx = sc;
    sn->wildcard = strncmp(sn->name, "*.", 2) == 0;
    sn->key = sn->wildcard ? sn->name + 1 : sn->name;
    sc->sni_list.push_back(sn);
}

} // namespace

// Names come from the subject alternative names if there are entries, else from the common name.
// Success does not promise a name: add_name may skip one, and an extension without DNS entries
// adds none, so sni_list can be empty after 0.
int load_cert_ctx(sslctx *sc) {
    BIO *f = BIO_new_file(sc->filename, "r");
    if (f == nullptr) {
        TLS_ERRLOG("Could not read certificate '%s'\n", sc->filename);
        return 1;
    }
    X509 *x509 = PEM_read_bio_X509_AUX(f, nullptr, nullptr, nullptr);
    BIO_free(f);
    if (x509 == nullptr) {
        TLS_ERRLOG("Could not read certificate '%s'\n", sc->filename);
        return 1;
    }
    // The old leaf is released only after the new one was read, so a failed read leaves sc->x509
    // as it was. From here sc owns the certificate.
    X509_free(sc->x509);
    sc->x509 = x509;

    // The decoded list is a separate allocation. add_name copies what it needs, so the whole list
    // can be freed before returning.
    GENERAL_NAMES *names =
        (GENERAL_NAMES *)X509_get_ext_d2i(x509, NID_subject_alt_name, nullptr, nullptr);
    if (names != nullptr) {
        int n = sk_GENERAL_NAME_num(names);
        for (int i = 0; i < n; i++) {
            const GENERAL_NAME *gn = sk_GENERAL_NAME_value(names, i);
            if (gn->type == GEN_DNS) add_name(sc, gn->d.dNSName);
        }
        sk_GENERAL_NAME_pop_free(names, GENERAL_NAME_free);
        // An extension with entries (even none of them DNS) replaces the common name.
        if (n > 0) return 0;
    }

    X509_NAME *subj = X509_get_subject_name(x509);
    // Starting at -1 searches from the beginning, so the first common name is the one used.
    int i = subj ? X509_NAME_get_index_by_NID(subj, NID_commonName, -1) : -1;
    if (i >= 0) {
        X509_NAME_ENTRY *x509_entry = X509_NAME_get_entry(subj, i);
        KAS_ASSERTX(x509_entry != 0);
        add_name(sc, X509_NAME_ENTRY_get_data(x509_entry));
        return 0;
    }
    TLS_ERRLOG("Could not find Subject Alternative Names or a CN on cert %s\n", sc->filename);
    return 1;
}

// The table is created at the first name, so a context without names leaves *table null, which
// sni_lookup accepts.
void insert_sni_names(sslctx *sc, sni_table **table) {
    KAS_ASSERTX(sc != nullptr);
    KAS_ASSERTX(sc->magic == SSLCTX_MAGIC);
    KAS_ASSERTX(table != nullptr);
    for (sni_name *sn : sc->sni_list) {
        KAS_ASSERTX(sn->magic == SNI_NAME_MAGIC);
        if (*table == nullptr) {
            *table = new (std::nothrow) sni_table();
            KAS_AN(*table);
            (*table)->magic = SNI_NAME_MAGIC;
        }
        // Has to run before add, after which find would return sn itself. The earlier entry stays
        // in the table but is hidden by the new one.
        sni_name *old = (*table)->find(sn->key);
        if (old != nullptr)
            TLS_ERRLOG("Warning: SNI name '%s' from '%s' overridden by '%s'\n", sn->key,
                       old->sctx->filename, sc->filename);
        (*table)->add(sn);
    }
}

// A wildcard stands for exactly one label. With "*.b.c", "a.b.c" is cut to ".b.c" and matches,
// while "x.a.b.c" gives ".a.b.c" and "b.c" gives ".c", which do not.
bool sni_match(const sni_name *sn, const char *srvname) {
    if (!sn->wildcard) return strcasecmp(srvname, sn->name) == 0;
    const char *dot = strchr(srvname, '.');
    return dot != nullptr && strcasecmp(dot, sn->name + 1) == 0;
}

sslctx *sni_lookup(const char *servername, const sni_table *table) {
    if (table == nullptr || servername == nullptr) return nullptr;
    // The full name is tried first, so an exact entry beats a wildcard covering the same host.
    sni_name *sn = table->find(servername);
    if (sn == nullptr) {
        const char *dot = strchr(servername, '.');
        if (dot != nullptr) sn = table->find(dot);
    }
    if (sn == nullptr) return nullptr;
    KAS_ASSERTX(sn->magic == SNI_NAME_MAGIC);
    // The second find can also hit a plain certificate name that starts with a dot. For "a.b.c"
    // and a name ".b.c", sni_match compares the whole strings and turns it down.
    return sni_match(sn, servername) ? sn->sctx : nullptr;
}

namespace {

// The context for servername: the frontend's own names first, then (unless the frontend
// says otherwise) the global ones. *nomatch_abort: whether a name nothing matches ends the
// handshake.
sslctx *ctx_for_name(const char *servername, const frontend *fr, int *nomatch_abort) {
    // Without a frontend the global names are always searched.
    int lookup_global = 1;
    *nomatch_abort = CONFIG ? CONFIG->SNI_NOMATCH_ABORT : 0;
    if (fr != nullptr) {
        KAS_ASSERTX(fr->magic == FRONTEND_MAGIC);
        sslctx *sc = sni_lookup(servername, fr->sni_names);
        if (sc != nullptr) return sc;
        lookup_global = fr->match_global_certs;
        // -1 means the frontend has no setting of its own and the global one stands. The early
        // return above skips this, which does no harm because callers need the flag only when no
        // context was found.
        if (fr->sni_nomatch_abort != -1) *nomatch_abort = fr->sni_nomatch_abort;
    }
    return lookup_global ? sni_lookup(servername, sni_names) : nullptr;
}

// The connection goes on with sc's certificate, and the sessions it resumes or makes are
// sc's: the library moves a connection that still has its first context's session context
// over to the new context's.
void switch_ctx(SSL *ssl, const sslctx *sc) {
    KAS_ASSERTX(sc->magic == SSLCTX_MAGIC);
    // When sni_early_switch has already moved the connection to sc, the later call from
    // sni_switch_ctx ends here.
    if (SSL_get_SSL_CTX(ssl) == sc->ctx) return;
    SSL_set_SSL_CTX(ssl, sc->ctx);
}

} // namespace

// The list must fill the body exactly. For the host "a.b" the body is 00 06 00 00 03 and three
// name bytes: len is 8, the list length 6, n becomes 3 and off 5, leaving exactly 3 bytes.
bool sni_host_name(const unsigned char *p, size_t len, char *out, size_t outlen) {
    // ServerNameList: a 2-byte length, then entries of a 1-byte type and a 2-byte length.
    if (len < 2 || ((size_t)p[0] << 8 | p[1]) != len - 2) return false;
    size_t off = 2;
    while (off + 3 <= len) {
        unsigned type = p[off];
        size_t n = (size_t)p[off + 1] << 8 | p[off + 2];
        off += 3;
        // The loop condition keeps off at or below len, so the subtraction cannot wrap.
        if (n > len - off) return false;
        if (type == TLSEXT_NAMETYPE_host_name) {
            // n must stay below outlen to leave room for the NUL: a 256-byte buffer takes a name
            // of up to 255 bytes.
            if (n == 0 || n >= outlen || memchr(p + off, 0, n) != nullptr) return false;
            memcpy(out, p + off, n);
            out[n] = '\0';
            return true;
        }
        // Entries of other types are stepped over; the first host name decides the result.
        off += n;
    }
    return false;
}

// Returns success in every case: with a missing or malformed extension, or a name nothing matches,
// the connection keeps its context and the handshake goes on.
int sni_early_switch(SSL *ssl, int *al, void *arg) {
    (void)al;
    const unsigned char *p = nullptr;
    size_t len = 0;
    char name[TLSEXT_MAXLEN_host_name + 1];
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 1 &&
        sni_host_name(p, len, name, sizeof name)) {
        int nomatch_abort;
        sslctx *sc = ctx_for_name(name, static_cast<const frontend *>(arg), &nomatch_abort);
        if (sc != nullptr) switch_ctx(ssl, sc);
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

int sni_switch_ctx(SSL *ssl, int *al, void *arg) {
    (void)al;
    const char *servername = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    // A client that sends no name is not refused here, whatever the abort setting says; it goes on
    // with the current context.
    if (servername == nullptr) return SSL_TLSEXT_ERR_NOACK;
    int nomatch_abort;
    sslctx *sc = ctx_for_name(servername, static_cast<const frontend *>(arg), &nomatch_abort);
    if (sc != nullptr) {
        switch_ctx(ssl, sc);
        return SSL_TLSEXT_ERR_OK;
    }
    // The fatal result ends the handshake. The other lets it continue with the current
    // certificate, without acknowledging the name.
    return nomatch_abort ? SSL_TLSEXT_ERR_ALERT_FATAL : SSL_TLSEXT_ERR_NOACK;
}

// Does not look at default_ctx, which is why init_certs compares that filename separately.
sslctx *find_ctx(const char *file) {
    if (ssl_ctxs == nullptr || ssl_ctxs->empty()) return nullptr;
    return ssl_ctxs->find(file);
}

// The default certificate registers its names first, so an equal name from PEM_FILES overrides it.
// On -1 the contexts built so far stay in the globals.
int init_certs(void) {
    if (CONFIG->DEFAULT_PEM_FILE != nullptr) {
        default_ctx = make_ctx(CONFIG->DEFAULT_PEM_FILE);
        if (default_ctx == nullptr) return -1;
        insert_sni_names(default_ctx, &sni_names);
    }
    for (cfg_cert_file *cf : CONFIG->PEM_FILES) {
        // A file named more than once (the default one included) gets one context.
        if (find_ctx(cf->filename) != nullptr) continue;
        if (default_ctx != nullptr && strcmp(default_ctx->filename, cf->filename) == 0) continue;
        sslctx *so = make_ctx(cf);
        if (so == nullptr) return -1;
        if (ssl_ctxs == nullptr) ssl_ctxs = new sslctx_table();
        // Entering the context here lets find_ctx recognise a repeat of the same file later in the
        // loop.
        ssl_ctxs->add(so);
        insert_sni_names(so, &sni_names);
    }
    return 0;
}

// Pass a null sn_tab for a context whose names were never registered, as make_ctx_fr does when
// building fails; the names are then just freed.
void sctx_free(sslctx *sc, sni_table **sn_tab) {
    if (sc == nullptr) return;
    KAS_ASSERTX(sc->magic == SSLCTX_MAGIC);
    if (sn_tab != nullptr && !sc->sni_list.empty()) {
        KAS_ASSERTX(*sn_tab != nullptr);
        KAS_ASSERTX((*sn_tab)->magic == SNI_NAME_MAGIC);
    }
    QOCSP_free(&sc->staple);
    for (sni_name *sn : sc->sni_list) {
        KAS_ASSERTX(sn->magic == SNI_NAME_MAGIC);
        // Must come before the name is freed, because remove looks the entry up by sn->key, which
        // points into sn->name.
        if (sn_tab != nullptr && *sn_tab != nullptr) (*sn_tab)->remove(sn);
        free(sn->name);
        sn->magic = 0;
        free(sn);
    }
    sc->sni_list.clear();
    // Clearing the caller's pointer lets insert_sni_names start a new table later.
    if (sn_tab != nullptr && *sn_tab != nullptr && (*sn_tab)->size() == 0) {
        (*sn_tab)->magic = 0;
        delete *sn_tab;
        *sn_tab = nullptr;
    }
    free(sc->filename);
    free(sc->staple_fn);
    free(sc->ev_staple);
    X509_free(sc->x509);
    // Drops one reference; connections still using this SSL_CTX hold their own and keep it alive.
    SSL_CTX_free(sc->ctx);
    sc->magic = 0;
    delete sc;
}

void free_global_certs(void) {
    if (ssl_ctxs != nullptr) {
        while (!ssl_ctxs->empty()) {
            sslctx *sc = ssl_ctxs->entries.back();
            // Unlinked before it is freed, so ssl_ctxs holds no pointer to a released context.
            ssl_ctxs->remove(sc);
            sctx_free(sc, &sni_names);
        }
        delete ssl_ctxs;
        ssl_ctxs = nullptr;
    }
    if (default_ctx != nullptr) {
        sctx_free(default_ctx, &sni_names);
        default_ctx = nullptr;
    }
    // sctx_free has already deleted the table and cleared sni_names if the last name left with its
    // context; this covers a table that is still there.
    if (sni_names != nullptr) {
        sni_names->magic = 0;
        delete sni_names;
        sni_names = nullptr;
    }
}

// X509_check_issued compares names and extensions but does not verify the signature. The result
// still belongs to chain, with no reference added, and a self-issued subj present in chain can be
// returned as its own issuer.
X509 *Find_issuer(X509 *subj, STACK_OF(X509) * chain) {
    KAS_ASSERTX(subj != 0);
    if (chain == nullptr) return nullptr;
    for (int i = 0; i < sk_X509_num(chain); i++) {
        X509 *x = sk_X509_value(chain, i);
        if (X509_check_issued(x, subj) == X509_V_OK) return x;
    }
    return nullptr;
}
