#include "proxy/manager.h"

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <ev.h>

#include "config/configuration.h"
#include "learn/learn.h"
#include "proxy/backend.h"
#include "proxy/frontend.h"
#include "proxy/mgt.h"
#include "proxy/ocsp.h"
#include "proxy/ocsp_refresh.h"
#include "proxy/proc_hygiene.h"
#include "proxy/reload.h"
#include "proxy/sni.h"
#include "proxy/tls_setup.h"
#include "proxy/worker.h"
#include "util/check.h"
#include "util/pidfile.h"
#include "util/logging.h"
#include "waf/rules.h"

namespace {

// The signal mask the manager waits with; the loop itself runs with the manager's signals
// blocked so that none arrives between its checks and the wait. Children start with it.
sigset_t wait_mask;
char **saved_argv = nullptr;
int saved_argc = 0;

const char *base_name(const char *path) {
    const char *s = strrchr(path, '/');
    return s != nullptr ? s + 1 : path;
}

bool log_is_terminal() {
    return logfile == stdout || logfile == stderr;
}

// A log file that cannot be used is reported on standard error.
int log_file_unusable(FILE *f, const char *fmt, int e) {
    fclose(f);
    logfile = stderr;
    if (log_error_on()) WLOG(LOG_ERR, fmt, CONFIG->LOG_FILENAME, strerror(e));
    return -1;
}

// The configured log file, or standard error without one: 0, or -1 (logged on standard
// error) when the file cannot be opened, handed to the configured owner or examined;
// start-up then ends with status 2.
int open_log_destination() {
    if (CONFIG->LOG_FILENAME == nullptr) {
        logfile = stderr;
        return 0;
    }
    FILE *f = fopen(CONFIG->LOG_FILENAME, "a");
    if (f == nullptr) {
        int e = errno;
        logfile = stderr;
        if (log_error_on())
            WLOG(LOG_ERR, "FATAL: Unable to open log file: %s: %s\n", CONFIG->LOG_FILENAME,
                 strerror(e));
        return -1;
    }
    // The workers write to it after they have dropped root.
    if ((CONFIG->UID >= 0 || CONFIG->GID >= 0) && fchown(fileno(f), CONFIG->UID, CONFIG->GID) != 0)
        return log_file_unusable(f, "FATAL: Unable to hand log file %s to the worker user: %s\n",
                                 errno);
    struct stat st;
    if (fstat(fileno(f), &st) != 0)
        return log_file_unusable(f, "FATAL: Unable to examine log file %s: %s\n", errno);
    logfile = f;
    logf_st = st;
    logf_check_t = time(nullptr);
    return 0;
}

} // namespace

int init_globals() {
    frontends.clear();
    worker_procs.clear();
    if (backaddr_init() < 0) return -1;
    if (CONFIG->SYSLOG)
        openlog("quorvex", LOG_CONS | LOG_NDELAY | LOG_PID, CONFIG->SYSLOG_FACILITY);
    return 0;
}

int change_root() {
    if (chroot(CONFIG->CHROOT) != 0) return fail("chroot");
    if (chdir("/") != 0) return fail("chdir");
    return 0;
}

int drop_privileges() {
    if (geteuid() == 0) {
        if (CONFIG->UID >= 0 && setgroups(0, nullptr) != 0) return fail("setgroups");
        if (CONFIG->GID >= 0 && setgid(CONFIG->GID) != 0) return fail("setgid");
        if (CONFIG->UID >= 0 && setuid(CONFIG->UID) != 0) return fail("setuid");
    } else if (log_info_on()) {
        WLOG(LOG_INFO, "{core} Not running as root, no priv-sep\n");
    }
    set_dumpable_after_drop();
    return 0;
}

namespace {

// In a new child: the manager's records of its other children are not the child's.
void forget_worker_procs() {
    for (worker_proc *w : worker_procs) {
        if (w->pfd >= 0) close(w->pfd);
        free(w);
    }
    worker_procs.clear();
}

// Whether the child reaped last ended with status 0 (its own orderly exit, a termination
// signal included) rather than by a crash, a signal or a failure status.
bool reaped_clean = false;

// The forked worker's own top: the pause after quick deaths, the attack log, chroot and
// identity, then the event loop. A worker that cannot get there ends here, before it serves.
[[noreturn]] void run_worker_child(int mgt_fd, double delay) {
    // Before anything that may fail again: the pause is what keeps a worker that cannot
    // start from being forked over and over.
    // A worker restarted after a quick death waits before it serves (a termination signal
    // still ends it at once).
    if (delay > 0) sleep_out(delay, 1000, nullptr);
    if (prepare_worker_logs() != 0) _exit(1);
    if (CONFIG->CHROOT != nullptr && CONFIG->CHROOT[0] != '\0' && change_root() != 0) exit(1);
    // A worker that could not take the configured identity does not serve.
    if ((CONFIG->UID >= 0 || CONFIG->GID >= 0) && drop_privileges() != 0) _exit(1);
    if (geteuid() == 0) {
        if (log_error_on()) WLOG(LOG_ERR, "{core} ERROR: Refusing to run workers as root.\n");
        _exit(1);
    }
    handle_connections(mgt_fd);
}

// The forked OCSP refresh process's own top: identity (no chroot), then its loop.
[[noreturn]] void run_ocsp_child() {
    ocsp_proc_prologue();
    if ((CONFIG->UID >= 0 || CONFIG->GID >= 0) && drop_privileges() != 0) _exit(1);
    if (geteuid() == 0) {
        if (log_error_on()) WLOG(LOG_ERR, "{core} ERROR: Refusing to run workers as root.\n");
        _exit(1);
    }
    handle_ocsp_task();
}

// Quick deaths double the wait before the next start, up to this.
constexpr double QUICK_DEATH = 1.0;
constexpr double MAX_RESTART_DELAY = 30.0;

} // namespace

bool privileges_allow(const quorvex_cfg *cfg) {
    if (cfg->CHROOT != nullptr && cfg->CHROOT[0] != '\0' && geteuid() != 0) {
        WLOG_ERR("{core} ERROR: chroot requires quorvex to be started as root.\n");
        return false;
    }
    if (geteuid() == 0 && cfg->UID < 0) {
        WLOG_ERR("{core} ERROR: Refusing to run workers as root.\n");
        return false;
    }
    return true;
}

int start_workers(int first, int count) {
    if (!create_workers) return 0;
    for (core_id = first; core_id < first + count; core_id++) {
        worker_proc *c = static_cast<worker_proc *>(calloc(1, sizeof *c));
        KAS_ASSERTX(c != nullptr);
        c->magic = WORKER_PROC_MAGIC;
        int pfd[2];
        if (pipe(pfd) != 0) {
            free(c);
            return fail("pipe");
        }
        c->pfd = pfd[1];
        c->generation = worker_gen;
        c->started = mono_now();
        double delay = the_manager.next_start_delay;
        pid_t pid = fork();
        c->pid = pid;
        c->core_id = core_id;
        if (pid == -1) {
            int e = errno;
            close(pfd[0]);
            close(pfd[1]);
            free(c);
            if (log_error_on())
                WLOG(LOG_ERR, "{core} fork() failed: %s; Goodbye cruel world!\n", strerror(e));
            return -1;
        }
        if (pid == 0) {
            close(pfd[1]);
            free(c);
            forget_worker_procs();
            sigprocmask(SIG_SETMASK, &wait_mask, nullptr);
            run_worker_child(pfd[0], delay);
        }
        close(pfd[0]);
        // A worker that does not read its pipe must never stall the manager.
        int r = fcntl(c->pfd, F_SETFL, fcntl(c->pfd, F_GETFL) | O_NONBLOCK);
        KAS_ASSERTX(r == 0);
        c->started += delay;
        worker_procs.push_back(c);
    }
    return 0;
}

int start_ocsp_proc() {
    pid_t pid = fork();
    if (pid == -1) {
        if (log_error_on()) WLOG(LOG_ERR, "{core}: fork() failed: %s: Exiting.\n", strerror(errno));
        return -1;
    }
    if (pid == 0) {
        create_workers = 0;
        sigprocmask(SIG_SETMASK, &wait_mask, nullptr);
        forget_worker_procs();
        run_ocsp_child();
    }
    ocsp_proc_forked(pid);
    return 0;
}

int replace_child_with_pid(pid_t pid) {
    for (auto it = worker_procs.begin(); it != worker_procs.end(); ++it) {
        worker_proc *c = *it;
        KAS_ASSERTX(c != nullptr && c->magic == WORKER_PROC_MAGIC);
        if (c->pid != pid) continue;
        worker_procs.erase(it);
        if (c->generation == worker_gen) {
            double &delay = the_manager.restart_delay[c->core_id];
            double lived = mono_now() - c->started;
            if (lived >= QUICK_DEATH || reaped_clean) {
                delay = 0;
            } else {
                delay = delay <= 0 ? 1 : delay * 2;
                if (delay > MAX_RESTART_DELAY) delay = MAX_RESTART_DELAY;
                WLOG_ERR("{core} Worker %d ended %.1f seconds after its start; restarting it in "
                         "%.0f seconds.\n",
                         c->core_id, lived < 0 ? 0 : lived, delay);
            }
            the_manager.next_start_delay = delay;
            int started = start_workers(c->core_id, 1);
            the_manager.next_start_delay = 0;
            if (started != 0) {
                c->magic = 0;
                free(c);
                return -1;
            }
        }
        c->magic = 0;
        free(c);
        return 0;
    }
    if (log_error_on()) WLOG(LOG_ERR, "Cannot find index for child pid %d", pid);
    return 0;
}

namespace {

// Reaps one child without blocking: 1 when it exited or was killed, 0 otherwise, -1 when
// waiting failed for another reason than a signal (logged).
int reap(pid_t pid) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG | WUNTRACED | WCONTINUED);
    if (r == 0) return 0;
    if (r == -1) {
        if (errno == EINTR) {
            if (log_error_on()) WLOG(LOG_ERR, "{core} Interrupted waitpid\n");
            return 0;
        }
        return fail("waitpid");
    }
    reaped_clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (WIFEXITED(status)) {
        if (log_error_on())
            WLOG(LOG_ERR, "{core} Child %d exited with status %d.\n", pid, WEXITSTATUS(status));
        return 1;
    }
    if (WIFSIGNALED(status)) {
        if (log_error_on())
            WLOG(LOG_ERR, "{core} Child %d was terminated by signal %d.\n", pid, WTERMSIG(status));
        return 1;
    }
    return 0;
}

} // namespace

int do_wait() {
    // Restarting appends to worker_procs; work on a snapshot of the pids.
    std::vector<pid_t> pids;
    for (worker_proc *c : worker_procs)
        pids.push_back(c->pid);
    for (pid_t pid : pids) {
        int r = reap(pid);
        if (r < 0 || (r == 1 && replace_child_with_pid(pid) != 0)) return -1;
    }
    if (ocsp_proc_pid == 0) return 0;
    int r = reap(ocsp_proc_pid);
    if (r < 0 || (r == 1 && ocsp_proc_reaped() != 0)) return -1;
    return 0;
}

void sigchld_handler(int signum) {
    KAS_ASSERTX(signum == SIGCHLD);
    n_sigchld = n_sigchld + 1;
}

void sighup_handler(int signum) {
    KAS_ASSERTX(signum == SIGHUP);
    n_sighup = n_sighup + 1;
}

namespace {

// Termination of the manager, run from its loop: logging, exit hooks and destructors are
// not safe inside a signal handler that may have interrupted malloc or stdio. The loop then
// ends the manager with status 0.
void terminate_manager(int signum) {
    WLOG(LOG_INFO, "{core} Received signal %d, shutting down.\n", signum);
    for (worker_proc *c : worker_procs) {
        if (c->pid > 1 && kill(c->pid, SIGTERM) != 0 && log_error_on())
            WLOG(LOG_ERR, "{core} Unable to send SIGTERM to worker pid %d: %s\n", c->pid,
                 strerror(errno));
    }
    if (ocsp_proc_pid != 0) kill(ocsp_proc_pid, SIGTERM);
    // The records go with the manager (the run-time record itself is destroyed at exit).
    for (worker_proc *c : worker_procs) {
        if (c->pfd >= 0) close(c->pfd);
        c->magic = 0;
        free(c);
    }
    worker_procs.clear();
}

// Orderly exits release the frontends (listening sockets, TLS contexts, name tables).
void release_frontends() {
    for (frontend *fr : frontends)
        destroy_frontend(fr);
    frontends.clear();
}

} // namespace

void sigh_terminate(int signum) {
    create_workers = 0;
    if (getpid() == master_pid) {
        n_sigterm = signum; // the manager loop shuts down
        return;
    }
    // A child that has not reached its own event loop yet.
    exit(0);
}

int init_signals() {
    struct sigaction act;
    memset(&act, 0, sizeof act);
    sigemptyset(&act.sa_mask);
    act.sa_flags = 0;
    act.sa_handler = SIG_IGN;
    if (sigaction(SIGPIPE, &act, nullptr) < 0) return fail("sigaction - sigpipe");

    act.sa_flags = SA_NOCLDSTOP;
    act.sa_handler = sigchld_handler;
    if (sigaction(SIGCHLD, &act, nullptr) < 0) return fail("sigaction - sigchld");

    if (register_handler(SIGINT, "SIGINT", sigh_terminate) != 0 ||
        register_handler(SIGTERM, "SIGTERM", sigh_terminate) != 0 ||
        register_handler(SIGHUP, "SIGHUP", sighup_handler) != 0 || init_hygiene_signals() != 0)
        return -1;
    sigprocmask(SIG_SETMASK, nullptr, &wait_mask);
    return 0;
}

int daemonize() {
    if (log_is_terminal()) logfile = nullptr;
    if (chdir("/") != 0) {
        if (log_error_on()) WLOG(LOG_ERR, "Unable change directory to /: %s\n", strerror(errno));
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        if (log_error_on())
            WLOG(LOG_ERR, "Unable to daemonize: fork failed: %s\n", strerror(errno));
        return -1;
    }
    if (pid != 0) {
        WLOG(LOG_INFO, "{core} Daemonized as pid %d.\n", pid);
        return 1;
    }
    static const char devnull[] = "/dev/null";
    const struct {
        const char *name, *mode;
        FILE *stream;
    } std_streams[] = {{"stdin", "r", stdin}, {"stdout", "w", stdout}, {"stderr", "w", stderr}};
    for (const auto &s : std_streams) {
        if (freopen(devnull, s.mode, s.stream) == nullptr) {
            if (log_error_on())
                WLOG(LOG_ERR, "Unable to reopen %s to %s: %s\n", s.name, devnull, strerror(errno));
            return -1;
        }
    }
    pid_t s = setsid();
    if (s < 0) {
        if (log_error_on())
            WLOG(LOG_ERR, "Unable to create new session, setsid(2) failed: %s :: %d\n",
                 strerror(errno), s);
        return -1;
    }
    if (log_info_on()) WLOG(LOG_INFO, "Successfully daemonized as pid %d.\n", getpid());
    return 0;
}

void remove_pfh() {
    if (pfh != nullptr && getpid() == master_pid) {
        KPF_Remove(pfh);
        pfh = nullptr;
    }
}

void sleep_and_refresh(const quorvex_cfg *cfg) {
    if (cfg->BACKEND_REFRESH <= 0) {
        sigsuspend(&wait_mask);
        return;
    }
    for (;;) {
        // The interval is requested in microseconds in 32 bits; longer ones are clamped.
        unsigned long long us = (unsigned long long)cfg->BACKEND_REFRESH * 1000000ULL;
        if (us > 4294967295ULL) us = 4294967295ULL;
        struct timespec ts = {time_t(us / 1000000ULL), long(us % 1000000ULL) * 1000L};
        if (ppoll(nullptr, 0, &ts, &wait_mask) != 0) return; // cut short by a signal
        // Only start-up ends on a resolver failure: here the current address stays in use
        // and the next interval tries again (the failure is logged).
        backend *nb = backend_resolve(cfg);
        if (nb != nullptr && backend_install(nb) == 1) notify_backend_change();
    }
}

int quorvex_main(int argc, char **argv) {
    saved_argc = argc;
    saved_argv = argv;

    // Connections give their rings and request buffers back whenever they go idle and take
    // them again with the next request, so these blocks (up to a few hundred KiB) must come
    // from the heap's free lists: mapped on their own, every request would map, fault in and
    // unmap them. The top of the heap is not trimmed after each such free either; after a
    // flood the workers trim it themselves.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);

    // 1. The firewall rule set, before anything else, so that every process inherits it.
    if (init_rules() != 0) return 1;

    // 2. Command line and configuration files.
    CONFIG = config_new();
    the_manager.cur.config = CONFIG;
    if (config_parse_cli(argc, argv, CONFIG) != 0) {
        fprintf(stderr, "%s\n", config_error_get());
        return 1;
    }
    log_configure(CONFIG->LOG_LEVEL, CONFIG->SYSLOG, CONFIG->LOG_FILENAME);
    // Daemon mode leaves the working directory and reloads parse again: relative names are
    // pinned to where the daemon was started.
    if (char *cwd = getcwd(nullptr, 0)) {
        the_manager.start_dir = cwd;
        free(cwd);
        config_absolute_paths(CONFIG, the_manager.start_dir.c_str());
        log_configure(CONFIG->LOG_LEVEL, CONFIG->SYSLOG, CONFIG->LOG_FILENAME);
    }

    // 3. Test mode.
    if (CONFIG->TEST) {
        fprintf(stderr, "Trying to initialize SSL contexts with your certificates\n");
        // The log file is not opened in test mode; let the reasons of a failure reach the
        // operator on standard error (subject to log-level as always).
        logfile = stderr;
        if (init_globals() != 0 || init_openssl() != 0 || init_certs() != 0) return 1;
        fprintf(stderr, "%s configuration looks ok.\n", base_name(argv[0]));
        return 0;
    }

    // 4-5. Log destination.
    if (open_log_destination() != 0) return 2;
    // setvbuf refuses only an unknown mode: a failure here is a bug, not a condition.
    KAS_AZ(setvbuf(logfile, nullptr, _IONBF, 0));
    if (CONFIG->DAEMON && log_is_terminal()) logfile = nullptr;

    // 6.
    WLOG(LOG_INFO, "{core} %s starting\n", QUORVEX_BANNER);

    raise_nofile_limit();

    // 7.
    create_workers = 1;
    openssl_check_version();
    if (init_signals() != 0 || init_globals() != 0 || init_openssl() != 0) return 1;

    // 8. Frontends with their listening sockets and TLS contexts.
    for (front_arg *fa : CONFIG->FRONT_ARGS) {
        frontend *fr = create_frontend(fa);
        if (fr == nullptr) return 1;
        frontends.push_back(fr);
    }
    atexit(release_frontends);

    // 9. Global certificates.
    WLOG(LOG_INFO, "{core} Loading certificate pem files (%d)\n",
         int(CONFIG->PEM_FILES.size()) + 1);
    if (init_certs() != 0) return 1;

    // 10-11. Privilege checks.
    if (!privileges_allow(CONFIG)) return 1;

    // 12-14. Daemon mode and pid file.
    if (CONFIG->DAEMON) {
        int d = daemonize();
        if (d != 0) return d < 0 ? 1 : 0; // the parent's work is done
    }
    master_pid = getpid();
    if (CONFIG->PIDFILE != nullptr) {
        pfh = KPF_Open(CONFIG->PIDFILE, 0644, nullptr);
        if (pfh == nullptr) {
            if (log_error_on())
                WLOG(LOG_ERR, "FATAL: Could not open pid (-p) file (%s): %s\n", CONFIG->PIDFILE,
                     strerror(errno));
            return 1;
        }
        int w = KPF_Write(pfh);
        int e = errno;
        atexit(remove_pfh); // also releases the record of a file a failed write removed
        if (w != 0) {
            if (log_error_on())
                WLOG(LOG_ERR, "FATAL: Could not write pid (-p) file (%s): %s\n", CONFIG->PIDFILE,
                     strerror(e));
            return 1;
        }
    }

    // The worker user is known only now: the learning directory becomes its own.
    ai_train_set_owner(CONFIG->UID, CONFIG->GID);

    // 15. The configured number of workers. The limiter's counters and bans live in shared
    // memory, so every worker applies the same limits from the first request on.
    if (start_workers(0, int(CONFIG->WORKERS)) != 0) return 1;

    // 16.
    if (CONFIG->OCSP_DIR != nullptr && start_ocsp_proc() != 0) return 1;

    // 17.
    WLOG(LOG_INFO, "{core} %s initialization complete\n", QUORVEX_BANNER);

    // 18. The manager loop. Its signals are blocked except while it waits.
    sigset_t loop_mask = wait_mask;
    sigaddset(&loop_mask, SIGHUP);
    sigaddset(&loop_mask, SIGCHLD);
    sigaddset(&loop_mask, SIGTERM);
    sigaddset(&loop_mask, SIGINT);
    add_hygiene_signals(&loop_mask);
    sigprocmask(SIG_SETMASK, &loop_mask, nullptr);
    // A child that cannot be forked or reaped ends the manager with status 1.
    for (;;) {
        // A signal handled before the loop blocked them (a worker that ended during start-up,
        // a SIGHUP or SIGTERM meanwhile) is acted on at once: a sleep would wait for the next.
        if (n_sigterm == 0 && n_sighup == 0 && n_sigchld == 0 && n_sigusr1 == 0)
            sleep_and_refresh(CONFIG);
        if (n_sigterm != 0) {
            terminate_manager(n_sigterm);
            return 0;
        }
        while (n_sighup != 0) {
            n_sighup = 0;
            if (reconfigure(saved_argc, saved_argv) != 0) return 1;
        }
        while (n_sigchld != 0) {
            n_sigchld = 0;
            if (do_wait() != 0) return 1;
        }
        if (n_sigusr1 != 0) handle_reopen_request();
    }
}
