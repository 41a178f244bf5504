#include "proxy/mgt.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include <ev.h>

#include "config/configuration.h"
#include "proxy/backend.h"
#include "proxy/frontend.h"
#include "proxy/runtime.h"
#include "proxy/worker.h"
#include "util/ksa.h"
#include "util/logging.h"

void mgt_set_backend_addr(mgt_msg *msg, const backend *b) {
    socklen_t len = 0;
    const struct sockaddr *sa = KSA_Get_Sockaddr(b->backaddr, &len);
    assert(sa != nullptr && len <= sizeof msg->payload);
    memcpy(msg->payload, sa, len);
}

void notify_workers(const mgt_msg *msg) {
    for (worker_proc *c : worker_procs) {
        assert(c != nullptr && c->magic == WORKER_PROC_MAGIC);
        if (msg->type == MGT_NEW_GENERATION) {
            if (c->generation == msg->generation) continue;
        } else if (msg->type != MGT_BACKEND_ADDR) {
            continue;
        }
        ssize_t n;
        do {
            n = write(c->pfd, msg, sizeof *msg);
        } while (n < 0 && errno == EINTR);
        if (n != (ssize_t)sizeof *msg) {
            if (log_error_on()) {
                if (msg->type == MGT_NEW_GENERATION)
                    WLOG(LOG_ERR, "WARNING: {core} Unable to gracefully reload worker %d (%s).\n",
                         c->pid, strerror(errno));
                else
                    WLOG(LOG_ERR,
                         "WARNING: {core} Unable to notify worker %d with changed backend "
                         "address (%s).\n",
                         c->pid, strerror(errno));
            }
            kill(c->pid, SIGTERM);
        }
        if (msg->type == MGT_NEW_GENERATION) {
            close(c->pfd);
            c->pfd = -1;
        }
    }
}

void handle_mgt_rd(struct ev_loop *l, ev_io *w, int revents) {
    (void)revents;
    mgt_msg msg;
    ssize_t n = read(w->fd, &msg, sizeof msg);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        WLOG(LOG_INFO, "Error in mgt->worker read operation. Restarting process.");
        _exit(1);
    }
    if (n == 0) _exit(1); // the manager is gone
    if (n != (ssize_t)sizeof msg) return; // writes of this size are atomic; ignore anything else

    if (msg.type == MGT_NEW_GENERATION) {
        if (msg.generation == worker_gen || worker_state == WORKER_EXITING) return;
        worker_state = WORKER_EXITING;
        stop_listeners(l);
        check_exit_state();
        WLOG(LOG_INFO, "Worker %d (gen: %d): State %s\n", core_id, worker_gen, "EXITING");
    } else if (msg.type == MGT_BACKEND_ADDR) {
        backend *b = backend_create(reinterpret_cast<const struct sockaddr *>(msg.payload));
        backend_deref(&backaddr);
        backaddr = b;
        assert(backaddr != nullptr && KSA_Sane(backaddr->backaddr));
    }
}

void reconfigure(int argc, char **argv) {
    (void)argc;
    (void)argv;
    // Live reload (new generation of workers with a re-read configuration) is not built yet;
    // the running configuration stays in force.
    if (log_error_on())
        WLOG(LOG_ERR, "{core} Configuration reload is not available; keeping the running "
                      "configuration.\n");
}
