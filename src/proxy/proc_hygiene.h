// Process hygiene of the manager and its children: the descriptor limit, signals that must
// not end the service, log re-opening on SIGUSR1, the dumpable flag after the identity
// change, CPU pinning within the inherited affinity, and the attack-log writer of a worker.
#pragma once

#include <signal.h>
#include <sys/types.h>

struct ev_loop;

// Seconds on the monotonic clock.
double mono_now();
// Sleeps out seconds in at most rounds sleeps (a signal cuts one short). After each round
// stop, when given, may end the wait: then false is returned, else true.
bool sleep_out(double seconds, int rounds, bool (*stop)());
// Raises the soft RLIMIT_NOFILE to the hard limit and logs the figure (start-up).
void raise_nofile_limit();
// The soft descriptor limit now in force.
unsigned long nofile_limit();
// Manager: SIGUSR1 asks to reopen the log files, SIGUSR2 and the other asynchronous signals
// that would end a process by default are ignored (children inherit this).
// 0, or -1 when SIGUSR1 cannot be set up (logged).
int init_hygiene_signals();
// Installs handler for sig with an empty mask and no flags: 0, or -1 after logging
// "Unable to register NAME signal handler: WHY".
int register_handler(int sig, const char *name, void (*handler)(int));
extern volatile sig_atomic_t n_sigusr1;
// Signals the manager loop waits for besides its own.
void add_hygiene_signals(sigset_t *set);
// Manager loop: reopens the diagnostic log and passes SIGUSR1 on to every worker.
void handle_reopen_request();
// Reopens the diagnostic log file by name (after a move by log rotation).
void log_reopen();
// After the identity change of a child: not dumpable (the process holds private keys, and
// a dumpable process is open to ptrace and /proc/<pid>/mem by its user), unless core-dumps.
void set_dumpable_after_drop();
// Worker: pins itself to one CPU of the affinity mask it inherited, chosen by its index.
void pin_worker_cpu(int core_id);
// Worker child before chroot and identity change: prepares standard output for attack-log
// writes that never block, and opens the attack-log file as the worker's user (the file is
// then created with that owner and never through a symbolic link).
// 0, or -1 when the identity cannot be switched back (the worker must not go on).
int prepare_worker_logs();
// Worker loop: writes queued attack-log entries whenever their destination can take them,
// and reopens the log files on SIGUSR1.
void start_log_watchers(struct ev_loop *loop);
