/*
 * Holds the storage for the manager and worker records and binds the plain global names to their
 * fields, so exchanging field values in proxy_rt_swap changes what names such as frontends and
 * backaddr show without rebinding a reference.
 */
#include "proxy/runtime.h"

#include <utility>

#include "config/configuration.h"
#include "util/logging.h"

manager_rt the_manager;
worker_rt the_worker;

std::vector<frontend *> &frontends = the_manager.cur.frontends;
backend *&backaddr = the_manager.cur.backaddr;
sslctx *&default_ctx = the_manager.cur.default_ctx;
sslctx_table *&ssl_ctxs = the_manager.cur.ssl_ctxs;
sni_table *&sni_names = the_manager.cur.sni_names;
std::vector<worker_proc *> &worker_procs = the_manager.worker_procs;
int &worker_gen = the_manager.generation;
KPF *&pfh = the_manager.pfh;
pid_t &master_pid = the_manager.master_pid;
pid_t &ocsp_proc_pid = the_manager.ocsp_proc_pid;
struct ev_loop *&loop = the_worker.loop;
uint64_t &n_conns = the_worker.n_conns;
int &worker_state = the_worker.state;
int &core_id = the_worker.core_id;
SSL_SESSION *&client_session = the_worker.client_session;

volatile sig_atomic_t n_sighup = 0;
volatile sig_atomic_t n_sigchld = 0;
volatile sig_atomic_t create_workers = 0;
volatile sig_atomic_t n_sigterm = 0;

void proxy_rt_swap(proxy_rt &next) {
    std::swap(the_manager.cur, next);
    // CONFIG is a separate pointer that the swap does not touch; it has to move before the next
    // line reads the new log settings through it.
    CONFIG = the_manager.cur.config;
    log_configure(CONFIG->LOG_LEVEL, CONFIG->SYSLOG, CONFIG->LOG_FILENAME);
}
