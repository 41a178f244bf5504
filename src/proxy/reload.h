// Configuration reload on SIGHUP: the changes of frontends and certificates found between
// the running state and a freshly parsed configuration, as a list of change records applied
// as one transaction (every record committed, or every record rolled back), then a new
// generation of workers while the old ones drain.
#pragma once

#include <list>

struct cfg_cert_file;
struct front_arg;
struct frontend;
struct quorvex_cfg;
struct sslctx;
struct proxy_rt;

#define CFG_CHANGE_MAGIC 0xd6953e5fu

enum cfg_change_kind { CHANGE_FRONTEND = 0, CHANGE_CERT = 1 };
enum cfg_change_state { CHANGE_KEPT = 0, CHANGE_NEW = 1, CHANGE_REMOVED = 2 };

struct cfg_change {
    unsigned magic; // CFG_CHANGE_MAGIC
    int kind;       // cfg_change_kind
    int state;      // cfg_change_state
    void *object;   // the frontend or the TLS context concerned
    frontend *fr;   // for a certificate of a frontend, that frontend; none otherwise
    void (*rollback)(cfg_change *c);
    void (*commit)(cfg_change *c);
    proxy_rt *rt; // the run-time record the commit applies to
    // Kept frontends: the SNI settings of the new configuration, applied at commit.
    int match_global_certs;
    int sni_nomatch_abort;
};

typedef std::list<cfg_change *> cfg_change_list;

cfg_change *make_cfg_obj(int kind, int state, void *object, frontend *fr,
                         void (*rollback)(cfg_change *), void (*commit)(cfg_change *));

// The whole reload, run by the manager loop after SIGHUP. 0, also when the reload failed
// and changed nothing (logged); -1 when a new worker or refresh process cannot be forked
// (logged): the manager then ends.
int reconfigure(int argc, char **argv);

// The queries compare the running state with cfg (the configuration being loaded, also
// CONFIG while they run, so that whatever they build is built from it) and append change
// records to list. 0, or -1 when something could not be built (logged).
int frontend_query(const quorvex_cfg *cfg, cfg_change_list &list);
int cert_fr_query(frontend *fr, const quorvex_cfg *cfg, const front_arg *fa, cfg_change_list &list);
int cert_query(const quorvex_cfg *cfg, cfg_change_list &list);
// Whether the stapling set-up of the certificate file differs from the context's.
bool ocsp_cfg_changed(const cfg_cert_file *cf, const sslctx *sc);

void frontend_commit(cfg_change *c);
void frontend_rollback(cfg_change *c);
void cert_commit(cfg_change *c);
void cert_rollback(cfg_change *c);
void dcert_commit(cfg_change *c);
void dcert_rollback(cfg_change *c);
