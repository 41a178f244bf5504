// Configuration reload: parse the same command line again, work out the changes of frontends
// and certificates, apply them as one transaction, then replace the workers by a new
// generation that serves the new configuration while the old one drains.
#include "proxy/reload.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "config/configuration.h"
#include "proxy/backend.h"
#include "proxy/frontend.h"
#include "proxy/manager.h"
#include "proxy/mgt.h"
#include "proxy/ocsp.h"
#include "proxy/ocsp_refresh.h"
#include "proxy/runtime.h"
#include "proxy/sni.h"
#include "proxy/tls_setup.h"
#include "util/check.h"
#include "util/logging.h"

cfg_change *make_cfg_obj(int kind, int state, void *object, frontend *fr,
                         void (*rollback)(cfg_change *), void (*commit)(cfg_change *)) {
    cfg_change *c = new (std::nothrow) cfg_change();
    KAS_ASSERTX(c != nullptr);
    c->magic = CFG_CHANGE_MAGIC;
    c->kind = kind;
    c->state = state;
    c->object = object;
    c->fr = fr;
    c->rollback = rollback;
    c->commit = commit;
    c->rt = nullptr;
    c->match_global_certs = -1;
    c->sni_nomatch_abort = -1;
    return c;
}

namespace {

void free_change(cfg_change *c) {
    KAS_ASSERTX(c != nullptr && c->magic == CFG_CHANGE_MAGIC);
    c->magic = 0;
    delete c;
}

bool same_text(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return a == b;
    return strcmp(a, b) == 0;
}

const front_arg *find_front_arg(const quorvex_cfg *cfg, const char *key_text) {
    for (front_arg *fa : cfg->FRONT_ARGS) {
        KAS_ASSERTX(fa->magic == FRONT_ARG_MAGIC);
        if (same_text(fa->key_text, key_text)) return fa;
    }
    return nullptr;
}

const cfg_cert_file *find_cert_file(const cfg_cert_table &files, const char *name) {
    for (cfg_cert_file *cf : files)
        if (same_text(cf->filename, name)) return cf;
    return nullptr;
}

// A context survives the reload when nothing it was built from changed.
bool ctx_unchanged(const sslctx *sc, const cfg_cert_file *cf, const quorvex_cfg *cfg,
                   const front_arg *fa) {
    return cf->mtim <= sc->mtim && !ocsp_cfg_changed(cf, sc) &&
           sc->tls_settings == ctx_tls_settings(cfg, fa, cf);
}

// The contexts of table against the files that should have one (step 1 of both queries), then
// the contexts to build (step 2 / 3). A file named more than once gets one context.
int table_query(const sslctx_table *table, const cfg_cert_table &files, frontend *fr,
                const quorvex_cfg *cfg, const front_arg *fa, cfg_change_list &list,
                const char *taken = nullptr) {
    for (cfg_cert_file *cf : files)
        cf->mark = 0;
    std::set<std::string> have;
    if (taken != nullptr) have.insert(taken); // the default certificate's file
    if (table != nullptr) {
        for (sslctx *sc : table->entries) {
            KAS_ASSERTX(sc->magic == SSLCTX_MAGIC);
            cfg_cert_file *cf = const_cast<cfg_cert_file *>(find_cert_file(files, sc->filename));
            if (cf != nullptr && !cf->mark && have.count(sc->filename) == 0 &&
                ctx_unchanged(sc, cf, cfg, fa)) {
                cf->mark = 1;
                have.insert(sc->filename);
            } else {
                list.push_back(
                    make_cfg_obj(CHANGE_CERT, CHANGE_REMOVED, sc, fr, cert_rollback, cert_commit));
            }
        }
    }
    for (cfg_cert_file *cf : files) {
        if (cf->mark || have.count(cf->filename) != 0) continue;
        sslctx *sc = fr != nullptr ? make_ctx_fr(cf, fr, fa) : make_ctx(cf);
        if (sc == nullptr) return -1;
        have.insert(cf->filename);
        list.push_back(make_cfg_obj(CHANGE_CERT, CHANGE_NEW, sc, fr, cert_rollback, cert_commit));
    }
    return 0;
}

sslctx_table **table_of(cfg_change *c) {
    return c->fr != nullptr ? &c->fr->ssl_ctxs : &c->rt->ssl_ctxs;
}

sni_table **names_of(cfg_change *c) {
    return c->fr != nullptr ? &c->fr->sni_names : &c->rt->sni_names;
}

} // namespace

bool ocsp_cfg_changed(const cfg_cert_file *cf, const sslctx *sc) {
    // A staple from the ocsp-dir cache is kept fresh by the refresh process and re-read by the
    // workers; it says nothing about the configured staple file.
    bool ctx_has = sc->staple != nullptr && !sc->staple_cached;
    bool cf_has = cf->ocsp_resp_file != nullptr;
    if (sc->staple_cached) return false;
    if (ctx_has != cf_has) return true;
    if (!ctx_has) return false;
    return !same_text(sc->staple_fn, cf->ocsp_resp_file) || sc->staple->mtim < cf->ocsp_mtim;
}

int cert_fr_query(frontend *fr, const quorvex_cfg *cfg, const front_arg *fa,
                  cfg_change_list &list) {
    KAS_ASSERTX(fr != nullptr && fr->magic == FRONTEND_MAGIC);
    return table_query(fr->ssl_ctxs, fa->certs, fr, cfg, fa, list);
}

int cert_query(const quorvex_cfg *cfg, cfg_change_list &list) {
    // Global certificates other than the default one.
    const cfg_cert_file *dcf = cfg->DEFAULT_PEM_FILE;
    if (table_query(ssl_ctxs, cfg->PEM_FILES, nullptr, cfg, nullptr, list,
                    dcf != nullptr ? dcf->filename : nullptr) != 0)
        return -1;

    // The default certificate. The first one a reload brings has nothing to replace; one the
    // new configuration no longer names is dropped.
    const cfg_cert_file *cf = cfg->DEFAULT_PEM_FILE;
    if (cf == nullptr) {
        if (default_ctx != nullptr)
            list.push_back(make_cfg_obj(CHANGE_CERT, CHANGE_REMOVED, default_ctx, nullptr,
                                        dcert_rollback, dcert_commit));
        return 0;
    }
    if (default_ctx != nullptr) KAS_ASSERTX(default_ctx->magic == SSLCTX_MAGIC);
    if (default_ctx == nullptr || !same_text(cf->filename, default_ctx->filename) ||
        !ctx_unchanged(default_ctx, cf, cfg, nullptr)) {
        sslctx *sc = make_ctx(cf);
        if (sc == nullptr) return -1;
        list.push_back(
            make_cfg_obj(CHANGE_CERT, CHANGE_NEW, sc, nullptr, dcert_rollback, dcert_commit));
    }
    return 0;
}

int frontend_query(const quorvex_cfg *cfg, cfg_change_list &list) {
    for (front_arg *fa : cfg->FRONT_ARGS)
        fa->mark = 0;
    for (frontend *fr : frontends) {
        KAS_ASSERTX(fr->magic == FRONTEND_MAGIC);
        front_arg *fa = const_cast<front_arg *>(find_front_arg(cfg, fr->key_text));
        if (fa == nullptr) {
            list.push_back(make_cfg_obj(CHANGE_FRONTEND, CHANGE_REMOVED, fr, nullptr,
                                        frontend_rollback, frontend_commit));
            continue;
        }
        fa->mark = 1;
        cfg_change *c = make_cfg_obj(CHANGE_FRONTEND, CHANGE_KEPT, fr, nullptr, frontend_rollback,
                                     frontend_commit);
        c->match_global_certs = fa->match_global_certs;
        c->sni_nomatch_abort = fa->sni_nomatch_abort;
        if (cert_fr_query(fr, cfg, fa, list) != 0) {
            free_change(c);
            return -1;
        }
        list.push_back(c);
    }
    for (front_arg *fa : cfg->FRONT_ARGS) {
        if (fa->mark) continue;
        frontend *fr = create_frontend(fa);
        if (fr == nullptr) return -1;
        list.push_back(make_cfg_obj(CHANGE_FRONTEND, CHANGE_NEW, fr, nullptr, frontend_rollback,
                                    frontend_commit));
    }
    return 0;
}

void frontend_commit(cfg_change *c) {
    frontend *fr = static_cast<frontend *>(c->object);
    KAS_ASSERTX(fr != nullptr && fr->magic == FRONTEND_MAGIC);
    std::vector<frontend *> &list = c->rt->frontends;
    switch (c->state) {
    case CHANGE_NEW:
        WLOG_INFO("{core} Reload: frontend %s added\n", fr->key_text);
        list.push_back(fr);
        break;
    case CHANGE_REMOVED:
        WLOG_INFO("{core} Reload: frontend %s removed\n", fr->key_text);
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it == fr) {
                list.erase(it);
                break;
            }
        }
        destroy_frontend(fr);
        break;
    case CHANGE_KEPT:
        // The name-lookup settings are read at every handshake; they change in place.
        fr->match_global_certs = c->match_global_certs;
        fr->sni_nomatch_abort = c->sni_nomatch_abort;
        break;
    default:
        KAS_WRONG_TURN("unreachable");
    }
}

void frontend_rollback(cfg_change *c) {
    if (c->state == CHANGE_NEW) destroy_frontend(static_cast<frontend *>(c->object));
}

void cert_commit(cfg_change *c) {
    sslctx *sc = static_cast<sslctx *>(c->object);
    KAS_ASSERTX(sc != nullptr && sc->magic == SSLCTX_MAGIC);
    sslctx_table **table = table_of(c);
    WLOG_INFO("{core} Reload: certificate %s %s%s%s\n", sc->filename,
              c->state == CHANGE_NEW ? "loaded" : "dropped", c->fr != nullptr ? " for " : "",
              c->fr != nullptr ? c->fr->key_text : "");
    switch (c->state) {
    case CHANGE_NEW:
        if (*table == nullptr) *table = new sslctx_table();
        (*table)->add(sc);
        insert_sni_names(sc, names_of(c));
        break;
    case CHANGE_REMOVED: {
        bool found = *table != nullptr && (*table)->remove(sc);
        KAS_ASSERTX(found);
        (void)found;
        sctx_free(sc, names_of(c));
        if ((*table)->empty()) {
            delete *table;
            *table = nullptr;
        }
        break;
    }
    default:
        KAS_WRONG_TURN("unreachable");
    }
}

void cert_rollback(cfg_change *c) {
    if (c->state == CHANGE_NEW) sctx_free(static_cast<sslctx *>(c->object), nullptr);
}

void dcert_commit(cfg_change *c) {
    sslctx *sc = static_cast<sslctx *>(c->object);
    KAS_ASSERTX(sc != nullptr && sc->magic == SSLCTX_MAGIC);
    proxy_rt *rt = c->rt;
    WLOG_INFO("{core} Reload: default certificate %s %s\n", sc->filename,
              c->state == CHANGE_NEW ? "loaded" : "dropped");
    if (rt->default_ctx != nullptr) {
        if (rt->sni_names != nullptr) KAS_ASSERTX(rt->sni_names->magic == SNI_NAME_MAGIC);
        sctx_free(rt->default_ctx, &rt->sni_names);
        rt->default_ctx = nullptr;
    }
    switch (c->state) {
    case CHANGE_NEW:
        rt->default_ctx = sc;
        insert_sni_names(sc, &rt->sni_names);
        break;
    case CHANGE_REMOVED:
        KAS_ASSERTX(sc == c->object); // already freed above as the old default
        break;
    default:
        KAS_WRONG_TURN("unreachable");
    }
}

void dcert_rollback(cfg_change *c) {
    if (c->state == CHANGE_NEW) sctx_free(static_cast<sslctx *>(c->object), nullptr);
}

namespace {

// The command line parsed again, in the directory the daemon was started from, so that the
// relative names it gives mean what they meant at start-up. None on failure (reason in the
// configuration's error buffer).
quorvex_cfg *parse_again(int argc, char **argv) {
    quorvex_cfg *cfg = config_new();
    int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string &dir = the_manager.start_dir;
    bool moved = here >= 0 && !dir.empty() && chdir(dir.c_str()) == 0;
    int r = config_parse_cli(argc, argv, cfg);
    if (moved && fchdir(here) != 0)
        WLOG_ERR("{core} Unable to return to the working directory: %s\n", strerror(errno));
    if (here >= 0) close(here);
    if (r != 0) {
        config_destroy(cfg);
        return nullptr;
    }
    config_absolute_paths(cfg, dir.c_str());
    return cfg;
}

// Step 6: a frontend's default context is the one of its last certificate file.
void repoint_defaults(proxy_rt &rt) {
    for (frontend *fr : rt.frontends) {
        if (fr->ssl_ctxs == nullptr || fr->ssl_ctxs->empty()) {
            fr->default_ctx = nullptr;
            continue;
        }
        const front_arg *fa = find_front_arg(rt.config, fr->key_text);
        KAS_ASSERTX(fa != nullptr);
        const cfg_cert_file *cf = fa->certs.last();
        KAS_ASSERTX(cf != nullptr && cf->magic == CFG_CERT_FILE_MAGIC);
        sslctx *sc = fr->ssl_ctxs->find(cf->filename);
        KAS_ASSERTX(sc != nullptr);
        fr->default_ctx = sc;
    }
}

int reload_failed(quorvex_cfg *cfg) {
    config_destroy(cfg);
    WLOG(LOG_ERR, "{core} Config reload failed.\n");
    return 0;
}

} // namespace

int reconfigure(int argc, char **argv) {
    WLOG(LOG_INFO, "Received SIGHUP: Initiating configuration reload.\n");
    double t0 = Time_now();

    quorvex_cfg *cfg = parse_again(argc, argv);
    if (cfg == nullptr) {
        WLOG(LOG_ERR, "Config reload failed: %s\n", config_error_get());
        return 0;
    }
    if (!privileges_allow(cfg)) return reload_failed(cfg);
    backend *nb = backend_resolve(cfg);
    if (nb == nullptr) return reload_failed(cfg);

    // Whatever the queries build is built from the new configuration.
    quorvex_cfg *old_cfg = CONFIG;
    CONFIG = cfg;
    cfg_change_list list;
    int r = frontend_query(cfg, list);
    if (r == 0) r = cert_query(cfg, list);
    CONFIG = old_cfg;

    if (r != 0) {
        for (cfg_change *c : list) {
            KAS_ASSERTX(c->magic == CFG_CHANGE_MAGIC && c->rollback != nullptr);
            c->rollback(c);
            free_change(c);
        }
        backend_deref(&nb);
        return reload_failed(cfg);
    }

    proxy_rt next = the_manager.cur;
    next.config = cfg;
    for (cfg_change *c : list) {
        KAS_ASSERTX(c->magic == CFG_CHANGE_MAGIC && c->commit != nullptr);
        c->rt = &next;
        c->commit(c);
        free_change(c);
    }
    list.clear();
    repoint_defaults(next);

    WLOG(LOG_INFO, "{core} Config reloaded in %.2lf seconds. Starting new child processes.\n",
         Time_now() - t0);

    proxy_rt_swap(next);
    config_destroy(next.config); // the previous configuration

    // The old workers accept until they hear of the new generation; the new address is theirs
    // too for that moment. The new workers inherit it.
    if (backend_install(nb) == 1) notify_backend_change();

    worker_gen++;
    if (start_workers(0, int(CONFIG->WORKERS)) != 0) return -1;
    notify_new_generation(worker_gen);

    // The refresh process works from the contexts and settings it was forked with: a new
    // one starts from the new configuration (when it names an ocsp-dir).
    return reload_ocsp_proc();
}
