// Process supervision: the manager's start-up sequence and loop, worker and OCSP processes,
// signals, daemon mode and privileges, and the worker's own start-up.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

struct ev_loop;
struct ev_timer;
struct frontend;
struct backend;
struct KPF;

// Manager-side record of one started worker process.
struct worker_proc {
    uint32_t magic;
#define WORKER_PROC_MAGIC 0xbc7fe9e6u
    int pfd;        // manager's write end of the worker's management pipe
    pid_t pid;
    int generation; // worker_gen when started
    int core_id;
};

enum { WORKER_ACTIVE = 0, WORKER_EXITING = 1 };

#define QUORVEX_BANNER "quorvex 2.0.0"

extern std::vector<frontend *> frontends;      // all frontends, in configuration order
extern backend *backaddr;                      // the current backend address
extern std::vector<worker_proc *> worker_procs; // manager only, in start order
extern int worker_gen;
extern int core_id;
extern pid_t master_pid;
extern pid_t ocsp_proc_pid;
extern volatile sig_atomic_t n_sighup;
extern volatile sig_atomic_t n_sigchld;
extern volatile sig_atomic_t create_workers;
extern volatile sig_atomic_t n_sigterm; // termination signal for the manager loop, 0: none
extern KPF *pfh;
extern int worker_state;
extern uint64_t n_conns;
extern struct ev_loop *loop;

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
void sleep_and_refresh(const struct __config *cfg);
[[noreturn]] void handle_connections(int mgt_fd);
void check_ppid(struct ev_loop *loop, ev_timer *w, int revents);
void check_exit_state();
// Worker: stops every accept watcher and closes the listening sockets.
void stop_listeners(struct ev_loop *loop);
