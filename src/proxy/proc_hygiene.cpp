// Descriptor limit, stray signals, log re-opening, the dumpable flag, CPU pinning and the
// worker's attack-log writer.
#include "proxy/proc_hygiene.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <ev.h>

#include "config/configuration.h"
#include "proxy/manager.h"
#include "util/logging.h"
#include "waf/atklog.h"

// Sets a process's descriptor limit, signal dispositions, log files, dumpable flag and CPU
// affinity. The SIGUSR1 handler only counts in n_sigusr1; handle_reopen_request clears the count,
// reopens the diagnostic log and signals the workers, whose loops answer through a libev signal
// watcher instead. In a worker loop a check watcher compares the attack log's pending descriptors
// with two write watchers after an iteration, so queued entries are flushed once their destination
// is writable. prepare_worker_logs must run before the chroot, while the process can still take
// its root ids back.
volatile sig_atomic_t n_sigusr1 = 0;

double mono_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

bool sleep_out(double seconds, int rounds, bool (*stop)()) {
    // The end is fixed once, so a sleep cut short by a signal only makes the next round sleep the
    // remainder. A remainder of 2.5 becomes 2 seconds and 500000000 nanoseconds. When the rounds
    // run out first, the result is still true although time is left.
    double end = mono_now() + seconds;
    for (int i = 0; i < rounds; i++) {
        double left = end - mono_now();
        if (left <= 0) break;
        struct timespec ts = {time_t(left), long((left - double(time_t(left))) * 1e9)};
        nanosleep(&ts, nullptr);
        if (stop != nullptr && stop()) return false;
    }
    return true;
}

namespace {

// Asynchronous signals whose default action ends a process and that no part of the
// service uses. Faults (SIGSEGV, SIGBUS, ...) and SIGABRT keep their default.
const int stray_signals[] = {SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                             SIGIO,   SIGPWR,  SIGSTKFLT, SIGQUIT};

void sigusr1_handler(int signum) {
    (void)signum;
    n_sigusr1 = n_sigusr1 + 1;
}

// The system-wide ceiling for one process, used when the hard limit is unlimited.
rlim_t nr_open() {
    FILE *f = fopen("/proc/sys/fs/nr_open", "r");
    unsigned long long v = 0;
    if (f != nullptr) {
        // A failed parse leaves 0, which selects the built-in 1048576 below, as does a file that
        // cannot be opened.
        if (fscanf(f, "%llu", &v) != 1) v = 0;
        fclose(f);
    }
    return v > 0 ? rlim_t(v) : rlim_t(1048576);
}

// Static storage starts zeroed, so ev_is_active in watch is false before the first ev_io_init.
ev_signal sig_usr1_watcher;
ev_io out_writable, file_writable;
ev_check log_check;

void flush_cb(struct ev_loop *l, ev_io *w, int revents);

// Keeps one writable watcher on a descriptor that holds queued entries.
void watch(struct ev_loop *l, ev_io *w, int fd) {
    if (fd < 0) {
        if (ev_is_active(w)) ev_io_stop(l, w);
        return;
    }
    // A watcher already on this descriptor is left alone. For another descriptor it is stopped
    // first, because libev forbids re-initialising an active watcher.
    if (ev_is_active(w) && w->fd == fd) return;
    if (ev_is_active(w)) ev_io_stop(l, w);
    ev_io_init(w, flush_cb, fd, EV_WRITE);
    ev_io_start(l, w);
}

void rewatch(struct ev_loop *l) {
    // A descriptor left at -1 makes watch stop the matching watcher.
    int out_fd = -1, file_fd = -1;
    atk_log_pending_fds(&out_fd, &file_fd);
    watch(l, &out_writable, out_fd);
    watch(l, &file_writable, file_fd);
}

void flush_cb(struct ev_loop *l, ev_io *w, int revents) {
    (void)w;
    (void)revents;
    // After the flush, rewatch drops the watcher of a drained queue; otherwise a descriptor that
    // stays writable would wake the loop again and again.
    atk_log_flush();
    rewatch(l);
}

// After every loop iteration: entries queued meanwhile get a watcher.
void check_cb(struct ev_loop *l, ev_check *w, int revents) {
    (void)w;
    (void)revents;
    rewatch(l);
}

void worker_usr1_cb(struct ev_loop *l, ev_signal *w, int revents) {
    (void)w;
    (void)revents;
    log_reopen();
    if (atk_log_open() != 0 && errno != 0 && log_error_on())
        WLOG(LOG_ERR, "{waf} Unable to reopen the attack log: %s\n", strerror(errno));
    rewatch(l);
}

} // namespace

void raise_nofile_limit() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    rlim_t was = rl.rlim_cur;
    // With soft 1024 and hard 524288 the soft limit becomes 524288. An unlimited hard value is
    // replaced by a finite figure from nr_open.
    rlim_t want = rl.rlim_max == RLIM_INFINITY ? nr_open() : rl.rlim_max;
    if (want > rl.rlim_cur) {
        rl.rlim_cur = want;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0 && log_error_on())
            WLOG(LOG_ERR, "{core} Unable to raise the descriptor limit to %llu: %s\n",
                 (unsigned long long)want, strerror(errno));
    }
    // nofile_limit asks the kernel again, so the logged figure is right even when the raise
    // failed.
    WLOG(LOG_INFO, "{core} Descriptor limit %lu (was %llu)\n", nofile_limit(),
         (unsigned long long)was);
}

unsigned long nofile_limit() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
    return rl.rlim_cur == RLIM_INFINITY ? 1048576ul : (unsigned long)rl.rlim_cur;
}

int init_hygiene_signals() {
    struct sigaction act;
    memset(&act, 0, sizeof act);
    sigemptyset(&act.sa_mask);
    act.sa_handler = SIG_IGN;
    for (int s : stray_signals)
        sigaction(s, &act, nullptr);
    // The real-time signals also end a process by default. Their bounds are run-time values in
    // glibc, hence a loop and not entries in the table.
    for (int s = SIGRTMIN; s <= SIGRTMAX; s++)
        sigaction(s, &act, nullptr);
    return register_handler(SIGUSR1, "SIGUSR1", sigusr1_handler);
}

int register_handler(int sig, const char *name, void (*handler)(int)) {
    struct sigaction act;
    memset(&act, 0, sizeof act);
    sigemptyset(&act.sa_mask);
    act.sa_handler = handler;
    if (sigaction(sig, &act, nullptr) == 0) return 0;
    if (log_error_on())
        WLOG(LOG_ERR, "Unable to register %s signal handler: %s\n", name, strerror(errno));
    return -1;
}

void add_hygiene_signals(sigset_t *set) {
    sigaddset(set, SIGUSR1);
}

void handle_reopen_request() {
    // Cleared before the work, so a SIGUSR1 arriving during the reopening sets it again and is not
    // lost.
    n_sigusr1 = 0;
    log_reopen();
    if (log_info_on()) WLOG(LOG_INFO, "{core} Reopening log files\n");
    // kill gives pid 0 and -1 a group-wide or system-wide meaning and 1 is init, so only real
    // child pids pass.
    for (worker_proc *c : worker_procs)
        if (c->pid > 1) kill(c->pid, SIGUSR1);
}

void log_reopen() {
    const char *path = log_cfg.filename.empty() ? nullptr : log_cfg.filename.c_str();
    if (path == nullptr || logfile == nullptr || logfile == stdout || logfile == stderr) return;
    // The new file is opened before the old one is given up; on failure logging goes on into the
    // old one.
    FILE *f = fopen(path, "a");
    if (f == nullptr) {
        if (log_error_on())
            WLOG(LOG_ERR, "{core} Unable to reopen log file: %s: %s\n", path, strerror(errno));
        return;
    }
    setvbuf(f, nullptr, _IONBF, 0);
    fcntl(fileno(f), F_SETFD, FD_CLOEXEC);
    // The manager reopens first; the file it creates must be writable by the workers.
    if (geteuid() == 0 && CONFIG != nullptr && (CONFIG->UID >= 0 || CONFIG->GID >= 0) &&
        fchown(fileno(f), CONFIG->UID, CONFIG->GID) != 0 && log_error_on())
        WLOG(LOG_ERR, "{core} Unable to hand the log file to the worker user: %s\n",
             strerror(errno));
    // logfile is switched before the old stream is closed, so it does not point at a closed
    // stream.
    FILE *old = logfile;
    logfile = f;
    fclose(old);
    if (fstat(fileno(f), &logf_st) != 0) memset(&logf_st, 0, sizeof logf_st);
    logf_check_t = time(nullptr);
}

void set_dumpable_after_drop() {
    int on = CONFIG != nullptr && CONFIG->CORE_DUMPS ? 1 : 0;
    // A failure is reported only when core dumps were asked for.
    if (prctl(PR_SET_DUMPABLE, on, 0, 0, 0) < 0 && on && log_info_on())
        WLOG(LOG_INFO, "Could not set dumpable bit.  Core dumps turned off\n");
}

void pin_worker_cpu(int core_id) {
    // The operator's taskset (or a container's cpuset) is the set to choose from.
    cpu_set_t *cpus = CPU_ALLOC(1024);
    size_t csz = CPU_ALLOC_SIZE(1024);
    CPU_ZERO_S(csz, cpus);
    int chosen = -1;
    if (sched_getaffinity(0, csz, cpus) == 0) {
        int n = CPU_COUNT_S(csz, cpus);
        if (n > 0) {
            // The index wraps over the allowed CPUs, not over all CPUs: with a mask of 2, 3, 6, 7
            // and core_id 5, want is 1 and CPU 3 is chosen.
            int want = core_id % n;
            for (int c = 0, seen = 0; c < 1024; c++) {
                if (!CPU_ISSET_S(c, csz, cpus)) continue;
                if (seen++ == want) {
                    chosen = c;
                    break;
                }
            }
        }
    }
    // The same set is reused, now holding just the chosen CPU.
    CPU_ZERO_S(csz, cpus);
    if (chosen >= 0) CPU_SET_S(chosen, csz, cpus);
    if (chosen < 0 || sched_setaffinity(0, csz, cpus) != 0) {
        if (log_error_on())
            WLOG(LOG_ERR,
                 "{core-warning} Unable to attach to CPU #%d; do you have that many cores?\n",
                 chosen >= 0 ? chosen : core_id);
    } else if (log_info_on()) {
        WLOG(LOG_INFO, "{core} Successfully attached to CPU #%d\n", chosen);
    }
    CPU_FREE(cpus);
}

int prepare_worker_logs() {
    atk_log_prepare_stdout();
    // Before the chroot, as the worker's user: the file gets that owner and the same access
    // checks as any file the user opens.
    uid_t ruid = geteuid();
    gid_t rgid = getegid();
    bool switch_id = ruid == 0 && CONFIG != nullptr && CONFIG->UID >= 0;
    if (switch_id) {
        // The group changes first, since without an effective uid of root the process could no
        // longer set it freely. If the user change then fails, the group is put back, and only a
        // failure of that is fatal.
        if (CONFIG->GID >= 0 && setegid(CONFIG->GID) != 0) return 0;
        if (seteuid(CONFIG->UID) != 0) return setegid(rgid) != 0 ? -1 : 0;
    }
    errno = 0;
    (void)atk_log_open();
    // Back to root for the chroot and the final identity change.
    if (switch_id && (seteuid(ruid) != 0 || setegid(rgid) != 0)) return -1;
    return 0;
}

void start_log_watchers(struct ev_loop *l) {
    ev_signal_init(&sig_usr1_watcher, worker_usr1_cb, SIGUSR1);
    ev_signal_start(l, &sig_usr1_watcher);
    // Dropping the reference keeps this watcher from holding the loop alive by itself; the check
    // watcher below gets the same treatment.
    ev_unref(l);
    ev_check_init(&log_check, check_cb);
    ev_check_start(l, &log_check);
    ev_unref(l);
}
