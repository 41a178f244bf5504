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

int quorvex_main(int argc, char **argv);
void init_globals();
void start_workers(int first, int count);
void start_ocsp_proc();
void do_wait();
void replace_child_with_pid(pid_t pid);
void init_signals();
void sigchld_handler(int signum);
void sighup_handler(int signum);
void sigh_terminate(int signum);
void daemonize();
void remove_pfh();
void change_root();
void drop_privileges();
void sleep_and_refresh(const struct quorvex_cfg *cfg);
// The start-up privilege checks against cfg (chroot needs root; root needs `user`); false,
// logged, when they fail.
bool privileges_allow(const struct quorvex_cfg *cfg);
