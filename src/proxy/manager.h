// Process supervision: the manager's start-up sequence and loop, worker and OCSP processes,
// signals, daemon mode and privileges. The worker's own loop is in worker.h.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "proxy/runtime.h"

struct ev_loop;
struct ev_timer;
struct frontend;
struct backend;
struct KPF;

#define QUORVEX_BANNER "quorvex 2.0.0"

// The start-up sequence and the manager loop. The only place the manager decides to end:
// the functions below return their failure (logged) and this returns the exit status.
int quorvex_main(int argc, char **argv);
// 0, or -1 when the backend cannot be resolved.
int init_globals();
// Forks count workers; 0, or -1 when fork fails (logged). Nothing is done while
// create_workers is 0.
int start_workers(int first, int count);
// Forks the OCSP refresh process; 0, or -1 when fork fails (logged).
int start_ocsp_proc();
// Reaps the children that ended and restarts them: 0, or -1 when a child cannot be reaped
// or restarted (logged).
int do_wait();
// 0, or -1 when the replacement worker cannot be forked.
int replace_child_with_pid(pid_t pid);
// 0, or -1 when a disposition cannot be installed (logged).
int init_signals();
void sigchld_handler(int signum);
void sighup_handler(int signum);
void sigh_terminate(int signum);
// Detaches from the terminal: 0 in the detached process, 1 in the parent (which ends with
// status 0), -1 on failure (logged).
int daemonize();
void remove_pfh();
// 0, or -1 when chroot or chdir fails (logged).
int change_root();
// 0, or -1 when a group or user change fails (logged): the process must not go on.
int drop_privileges();
void sleep_and_refresh(const struct quorvex_cfg *cfg);
// The start-up privilege checks against cfg (chroot needs root; root needs `user`); false,
// logged, when they fail.
bool privileges_allow(const struct quorvex_cfg *cfg);
