// The OCSP refresh process: for every certificate that names an OCSP responder it fetches a
// fresh response before the current staple runs out, checks it, and writes it atomically
// into the staple cache directory, where the workers' file watchers pick it up.
//
// Manager side: start_ocsp_proc forks the process (manager.cpp), stop_ocsp_proc ends it,
// reload_ocsp_proc replaces it after a configuration reload, ocsp_proc_reaped restarts it
// when it ended while "ocsp-dir" is still set (with a growing delay when it keeps dying at
// once).
#pragma once

#include <sys/types.h>

#include <ev.h>
#include <openssl/ocsp.h>

struct sslctx;

#define OCSP_TASK_MAGIC 0xb91c4eb1u

// One certificate being refreshed; created on its first scheduling and reused.
struct ocsp_task {
    unsigned magic; // OCSP_TASK_MAGIC
    ev_timer timer; // one-shot; data = the task
    sslctx *sctx;
    double delay; // seconds of the last scheduling (for the log and for tests)
};

// Refresh a staple this long before its next-update.
#define QOCSP_REFRESH_AHEAD 600.0
// Retry floors: after success and local set-up failures, after network/protocol/install/write
// failures, after an exchange that ended without a response.
#define QOCSP_FLOOR_OK 60.0
#define QOCSP_FLOOR_FAIL 300.0
#define QOCSP_FLOOR_NORESP 600.0
// Clock skew allowed when checking this-update/next-update of a fetched response.
#define QOCSP_CLOCK_SKEW 300L

// The loop the tasks' timers run on (the refresh process's default loop; tests set their own).
extern struct ev_loop *qocsp_loop;
// The real-time clock used for scheduling (Time_now; tests inject their own).
extern double (*qocsp_clock)(void);

// The body of the refresh process; never returns (status 0 when its loop ends or on SIGTERM).
[[noreturn]] void handle_ocsp_task();
// Seconds until the next refresh: `nextupd` of the staple (none: no staple, -1: none, else
// seconds since the epoch) at time now, at least floor (-1: no floor).
double qocsp_refresh_delay(bool has_staple, double nextupd, double now, double floor, int interval);
// Schedules the next refresh of sc (task none: a new task); floor -1: none. Returns the task,
// or none when the certificate is not refreshed (no responder address, no certificate).
ocsp_task *QOCSP_mktask(sslctx *sc, ocsp_task *task, double floor);
// Timer callback of a task: one refresh, then the next scheduling.
void qocsp_query_responder(struct ev_loop *loop, ev_timer *w, int revents);
// A new OCSP request for the task's certificate, or none (logged).
OCSP_REQUEST *qocsp_mkreq(ocsp_task *task);
// 0 when sc's staple was written to its cache file, 1 otherwise (logged).
int qocsp_proc_persist(sslctx *sc);
// Frees a task (timer stopped); none accepted.
void qocsp_task_free(ocsp_task *task);

// A response fetched from a responder is installed only if it is signed by the issuer of sc's
// certificate (or by a responder the issuer delegated to), answers for that certificate and
// is fresh. 0 when it passes, 1 otherwise (logged).
int qocsp_check_fetched(sslctx *sc, OCSP_RESPONSE *resp);

// Manager side.
// In the new child, first: closes the inherited listening sockets, arranges to be told of
// the manager's death and waits out the restart delay.
void ocsp_proc_prologue();
// Records the forked process (ocsp_proc_pid).
void ocsp_proc_forked(pid_t pid);
// The process was reaped: restart it when "ocsp-dir" is still set, else forget it. 0, or
// -1 when the restart cannot be forked.
int ocsp_proc_reaped();
// Ends the running process (SIGTERM); the reap restarts it when "ocsp-dir" is still set.
void stop_ocsp_proc();
// After a reload: the running process is replaced (stopped; the reap starts the new one with
// the new configuration), or one is started when none runs and "ocsp-dir" is now set. 0, or
// -1 when that start cannot be forked.
int reload_ocsp_proc();
// Restart delay the next start will wait (seconds; 0 for an immediate start).
double ocsp_proc_restart_delay();
