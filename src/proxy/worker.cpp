// The worker process: its start-up and event loop, parent-death detection, listener
// shutdown and the exit once draining is over.
#include "proxy/worker.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <ev.h>

#include "config/configuration.h"
#include "proxy/connection.h"
#include "proxy/frontend.h"
#include "proxy/io_order.h"
#include "proxy/lat_trace.h"
#include "proxy/mgt.h"
#include "proxy/ocsp.h"
#include "proxy/proc_hygiene.h"
#include "proxy/runtime.h"
#include "proxy/sni.h"
#include "util/check.h"
#include "util/logging.h"

namespace {

// Set by a termination signal; the loop is left and handle_connections ends the worker.
bool terminate_requested = false;
// Set by worker_leave: the status handle_connections ends the worker with, at once.
int leave_status = -1;

// A worker's termination signal arrives through its event loop, never in the middle of
// the connection code.
void worker_terminate_cb(struct ev_loop *l, ev_signal *w, int revents) {
    (void)w;
    (void)revents;
    terminate_requested = true;
    ev_break(l, EVBREAK_ALL);
}

} // namespace

void worker_leave(int status) {
    if (leave_status < 0) leave_status = status;
    ev_break(loop, EVBREAK_ALL);
}

void check_exit_state() {
    if (worker_state == WORKER_EXITING && n_conns == 0 && leave_status < 0) {
        WLOG(LOG_INFO, "Worker %d (gen: %d) in state EXITING is now exiting.\n", core_id,
             worker_gen);
        worker_leave(0);
    }
}

void check_ppid(struct ev_loop *l, ev_timer *w, int revents) {
    (void)revents;
    (void)w;
    if (getppid() == master_pid) return;
    parent_gone(l);
}

void parent_gone(struct ev_loop *l) {
    if (!ev_is_active(&the_worker.ppid_check)) return; // already done
    WLOG_ERR("{core} Process %d detected parent death, closing listener sockets.\n", core_id);
    ev_timer_stop(l, &the_worker.ppid_check);
    stop_listeners(l);
    // Nobody will start a replacement or send a newer generation: finish what is open, then go.
    worker_state = WORKER_EXITING;
    check_exit_state();
}

void stop_listeners(struct ev_loop *l) {
    for (auto &kv : the_worker.paused)
        ev_timer_stop(l, &kv.second->t);
    for (frontend *fr : frontends) {
        for (listen_sock *ls : fr->socks) {
            ev_io_stop(l, &ls->listener);
            if (ls->sock > 0) close(ls->sock);
            ls->sock = -1;
        }
    }
}

namespace {

void start_staple_watcher(sslctx *sc) {
    if (sc != nullptr && sc->ev_staple != nullptr) QOCSP_ev_stat_start(loop, sc);
}

void start_staple_watchers(sslctx_table *t) {
    if (t == nullptr) return;
    for (sslctx *sc : t->entries)
        start_staple_watcher(sc);
}

} // namespace

void handle_connections(int mgt_fd) {
    worker_state = WORKER_ACTIVE;
    WLOG(LOG_INFO, "{core} Process %d online\n", core_id);
    create_workers = 0;

    struct sigaction act;
    memset(&act, 0, sizeof act);
    sigemptyset(&act.sa_mask);
    act.sa_handler = SIG_IGN;
    int r = sigaction(SIGHUP, &act, nullptr);
    KAS_ASSERTX(r == 0);

    pin_worker_cpu(core_id);

    loop = ev_default_loop(EVFLAG_AUTO);
    io_order_install(loop);
    start_log_watchers(loop);
    lat_trace_start(loop);

    ev_timer_init(&the_worker.ppid_check, check_ppid, 1.0, 1.0);
    ev_timer_start(loop, &the_worker.ppid_check);
    ev_signal_init(&the_worker.sig_term, worker_terminate_cb, SIGTERM);
    ev_signal_start(loop, &the_worker.sig_term);
    ev_signal_init(&the_worker.sig_int, worker_terminate_cb, SIGINT);
    ev_signal_start(loop, &the_worker.sig_int);
    // They do not keep the loop alive: a loop without other watchers still ends.
    ev_unref(loop);
    ev_unref(loop);

    for (frontend *fr : frontends) {
        for (listen_sock *ls : fr->socks) {
            ev_io_init(&ls->listener, CONFIG->CLIENT ? handle_clear_accept : handle_accept,
                       ls->sock, EV_READ);
            ls->listener.data = fr;
            // In a loop pass that has both, new clients are taken off the queue before the
            // handshakes of those taken earlier run.
            ev_set_priority(&ls->listener, EV_MAXPRI);
            ev_io_start(loop, &ls->listener);
        }
    }

    if (CONFIG->OCSP_DIR != nullptr) {
        start_staple_watchers(ssl_ctxs);
        for (frontend *fr : frontends)
            start_staple_watchers(fr->ssl_ctxs);
        start_staple_watcher(default_ctx);
    }

    r = fcntl(mgt_fd, F_SETFL, fcntl(mgt_fd, F_GETFL) | O_NONBLOCK);
    KAS_ASSERTX(r == 0);
    ev_io_init(&the_worker.mgt_rd, handle_mgt_rd, mgt_fd, EV_READ);
    ev_io_start(loop, &the_worker.mgt_rd);

    ev_loop(loop, 0);
    // Records torn down in the loop's last iteration are freed here: the exit below runs the
    // destructors of the worker's own record, which holds the list of them.
    conn_reap_closed();
    // The worker's only way out. A decision to leave ends it at once (no exit hooks), a
    // termination signal in order (exit hooks run, status 0); a loop that ran out of watchers
    // is a failure.
    if (leave_status >= 0) _exit(leave_status);
    if (terminate_requested) exit(0);
    if (log_error_on()) WLOG(LOG_ERR, "Worker %d (gen: %d) exiting.\n", core_id, worker_gen);
    _exit(1);
}
