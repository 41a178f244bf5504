#include "proxy/mgt.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <ev.h>

#include "config/configuration.h"
#include "proxy/backend.h"
#include "proxy/frontend.h"
#include "proxy/runtime.h"
#include "proxy/worker.h"
#include "util/check.h"
#include "util/sockaddr.h"
#include "util/logging.h"

void mgt_set_backend_addr(mgt_msg *msg, const backend *b) {
    socklen_t len = 0;
    const struct sockaddr *sa = KSA_Get_Sockaddr(b->backaddr, &len);
    KAS_ASSERTX(sa != nullptr && len <= sizeof msg->payload);
    memcpy(msg->payload, sa, len);
}

void notify_workers(const mgt_msg *msg) {
    for (worker_proc *c : worker_procs) {
        KAS_ASSERTX(c != nullptr && c->magic == WORKER_PROC_MAGIC);
        if (msg->type == MGT_NEW_GENERATION) {
            if (c->generation == msg->generation) continue;
        } else if (msg->type != MGT_BACKEND_ADDR) {
            continue;
        }
        // Told of a newer generation already: draining, it accepts nothing new and the
        // descriptor number may belong to something else by now.
        if (c->pfd < 0) continue;
        ssize_t n;
        do {
            n = write(c->pfd, msg, sizeof *msg);
        } while (n < 0 && errno == EINTR);
        if (n != (ssize_t)sizeof *msg) {
            // A full pipe (the write end does not block) or a short write: not delivered.
            if (n >= 0) errno = EAGAIN;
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
        ev_io_stop(l, w);
        worker_leave(1);
        return;
    }
    if (n == 0) {
        // The manager closed its end: after the new-generation message (draining goes on), or
        // because it is gone (then this worker finishes its connections and leaves).
        ev_io_stop(l, w);
        close(w->fd);
        if (worker_state != WORKER_EXITING) parent_gone(l);
        return;
    }
    if (n != (ssize_t)sizeof msg) return; // writes of this size are atomic; ignore anything else

    if (msg.type == MGT_NEW_GENERATION) {
        if (msg.generation == worker_gen || worker_state == WORKER_EXITING) return;
        worker_state = WORKER_EXITING;
        stop_listeners(l);
        // Logged before the check, which leaves at once when no connection is open.
        WLOG(LOG_INFO, "Worker %d (gen: %d): State %s\n", core_id, worker_gen, "EXITING");
        check_exit_state();
    } else if (msg.type == MGT_BACKEND_ADDR) {
        backend *b = backend_create(reinterpret_cast<const struct sockaddr *>(msg.payload));
        backend_deref(&backaddr);
        backaddr = b;
        KAS_ASSERTX(backaddr != nullptr && KSA_Sane(backaddr->backaddr));
    }
}

void notify_backend_change() {
    mgt_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.type = MGT_BACKEND_ADDR;
    mgt_set_backend_addr(&msg, backaddr);
    notify_workers(&msg);
}

void notify_new_generation(int generation) {
    mgt_msg msg;
    memset(&msg, 0, sizeof msg);
    msg.type = MGT_NEW_GENERATION;
    msg.generation = generation;
    notify_workers(&msg);
}
