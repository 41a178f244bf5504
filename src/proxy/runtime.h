// Run-time state of the proxy, gathered in records: what the manager builds from a
// configuration (and every worker inherits at fork), the manager's process bookkeeping, and
// what a worker owns. A reload builds the next proxy_rt beside the current one and makes it
// current in one place (proxy_rt_swap). The names the rest of the code has always used
// (`frontends`, `backaddr`, `default_ctx`, `loop`, `n_conns`, ...) refer into these records.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <ev.h>

struct quorvex_cfg;
struct frontend;
struct backend;
struct sslctx;
struct sslctx_table;
struct sni_table;
struct KPF;
struct proxystate;
typedef struct ssl_session_st SSL_SESSION;

// Manager-side record of one started worker process.
struct worker_proc {
    uint32_t magic;
#define WORKER_PROC_MAGIC 0xbc7fe9e6u
    int pfd; // manager's write end of the worker's management pipe; -1 once closed
    pid_t pid;
    int generation; // worker_gen when started
    int core_id;
    double started; // when it was forked (Time_now), for the restart back-off
};

enum { WORKER_ACTIVE = 0, WORKER_EXITING = 1 };

// Everything the manager builds from one configuration record.
struct proxy_rt {
    quorvex_cfg *config = nullptr;
    std::vector<frontend *> frontends; // in configuration order
    backend *backaddr = nullptr;       // the current backend address (one reference)
    sslctx *default_ctx = nullptr;     // the default `pem-file`
    sslctx_table *ssl_ctxs = nullptr;  // the other global certificates; none while empty
    sni_table *sni_names = nullptr;    // names of default_ctx and of every context in ssl_ctxs
};

// The manager's process bookkeeping (copied into, and meaningless in, its children).
struct manager_rt {
    proxy_rt cur;                            // in force
    std::vector<worker_proc *> worker_procs; // in start order, until reaped
    int generation = 0;                      // worker_gen: +1 per successful reload
    KPF *pfh = nullptr;                      // the open pid file
    pid_t master_pid = 0;
    pid_t ocsp_proc_pid = 0; // 0: none running
    std::string start_dir;   // working directory at start-up (reloads parse there)
    // Current-generation workers that died soon after their start wait this long (seconds,
    // by core id) before they serve again.
    std::unordered_map<int, double> restart_delay;
    double next_start_delay = 0; // handed to the worker start_workers forks next
};

// A listener paused for a moment because descriptors ran out.
struct accept_pause {
    ev_timer t;
    ev_io *w;
};

// What a worker owns.
struct worker_rt {
    struct ev_loop *loop = nullptr;
    uint64_t n_conns = 0; // live client connections
    int state = WORKER_ACTIVE;
    int core_id = 0; // worker index; in the manager the loop counter of start_workers
    SSL_SESSION *client_session = nullptr;              // client mode: offered for resumption
    std::unordered_map<ev_io *, accept_pause *> paused; // by accept watcher
    ev_timer ppid_check;
    ev_io mgt_rd;
    ev_signal sig_term, sig_int;
    // Connections torn down during this loop iteration, freed once every callback has run.
    std::vector<proxystate *> closed;
    ev_prepare reaper;
    uint64_t ended[16] = {}; // connections ended, by cause (conn_end in connection.h)
};

extern manager_rt the_manager;
extern worker_rt the_worker;

// Makes next the proxy_rt in force (CONFIG and the logging settings follow it) and leaves
// the previous one in next, for the caller to release.
void proxy_rt_swap(proxy_rt &next);

// The names used throughout the proxy.
extern std::vector<frontend *> &frontends;
extern backend *&backaddr;
extern sslctx *&default_ctx;
extern sslctx_table *&ssl_ctxs;
extern sni_table *&sni_names;
extern std::vector<worker_proc *> &worker_procs;
extern int &worker_gen;
extern KPF *&pfh;
extern pid_t &master_pid;
extern pid_t &ocsp_proc_pid;
extern struct ev_loop *&loop;
extern uint64_t &n_conns;
extern int &worker_state;
extern int &core_id;
extern SSL_SESSION *&client_session;

// Signal counters of the manager (set by the handlers, cleared by the manager loop).
extern volatile sig_atomic_t n_sighup;
extern volatile sig_atomic_t n_sigchld;
extern volatile sig_atomic_t create_workers;
extern volatile sig_atomic_t n_sigterm; // termination signal for the manager loop, 0: none
