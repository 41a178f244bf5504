// Test harness for running the real quorvex binary.
//
// A FirewallHome is a fresh temporary directory holding a copy of the built binary with its
// firewall files beside it ("ml.cfg", "rules/", "train/"), because the daemon reads them from the
// directory of its own executable. A Daemon starts that copy with arguments, captures standard
// output and standard error into files, waits for text with timeouts, sends signals and collects
// the exit status. Everything started is stopped by its PID when the record goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qtest {

// A temporary directory removed with its contents on destruction.
struct TempDir {
    std::string path;
    explicit TempDir(const std::string &prefix = "quorvex-test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string operator/(const std::string &rel) const { return path + "/" + rel; }
};

// Writes a whole file (creating parent directories); returns false on failure.
bool write_file(const std::string &path, const std::string &content, mode_t mode = 0644);
// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string &path);
// How many times needle occurs in text (e.g. a line in a log).
size_t count_of(const std::string &text, const std::string &needle);
// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();
// A TCP socket listening on 127.0.0.1:port (0: a port the kernel picks), e.g. to hold a port
// taken; -1 on failure. *bound gets the port when not null.
int listen_loopback(int port, int backlog = 1, int *bound = nullptr);
// The user name the daemon should switch to when the tests run as root ("nobody"), or "".
std::string unprivileged_user();

// The example firewall settings of examples/ml.cfg.
std::string example_ml_cfg();
// Copies the example rule files (examples/rules/*.rule) into rules_dir; false if one failed
// or there were none.
bool copy_example_rules(const std::string &rules_dir);

struct FirewallHome {
    TempDir dir;
    std::string bin; // the copied daemon binary inside dir

    // ml_cfg: contents of "ml.cfg" (none written when empty); rules_dir: create "rules/".
    explicit FirewallHome(const std::string &ml_cfg = "", bool rules_dir = true);
    // Adds a file below "rules/".
    void add_rule_file(const std::string &name, const std::string &content);
    std::string path(const std::string &rel) const { return dir / rel; }
};

struct Daemon {
    pid_t pid = -1;
    std::string out_path; // captured standard output
    std::string err_path; // captured standard error
    std::string log_path; // diagnostic log file, if the test configured one
    int exit_status = -1; // as from waitpid, once reaped
    // Descriptor limit of the daemon (soft and hard, so that it cannot raise it); 0: inherited.
    unsigned long nofile = 0;
    // Standard output of the daemon goes here instead of out_path when >= 0 (e.g. a pipe).
    int stdout_fd = -1;
    // The daemon starts pinned to this CPU (as under taskset) when >= 0.
    int cpu = -1;

    Daemon() = default;
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    // Starts home.bin with args (argv[0] is added), in working directory home.dir.
    // extra_env entries are "NAME=value" (replacing NAME if set). Returns false if fork/exec
    // setup failed.
    bool start(const FirewallHome &home, const std::vector<std::string> &args,
               const std::vector<std::string> &extra_env = {});
    // start(), then waits until the worker is online.
    bool start_serving(const FirewallHome &home, const std::vector<std::string> &args,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Everything written so far to standard output, standard error and the log file.
    std::string out() const;
    std::string err() const;
    std::string log() const;
    std::string all() const { return out() + err() + log(); }
    // Waits until needle appears in out()+err()+log() or the timeout passes.
    bool wait_for(const std::string &needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits for the process to end; returns true and sets exit_status when it did.
    bool wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool exited_with(int code) const;
    bool killed_by(int sig) const;
    bool running();
    void signal(int sig) const;
    // SIGTERM, then SIGKILL after the grace time; reaps the process.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
};

// The usual command line of a test daemon: one frontend ("[host]:port"), the backend, log-level
// 2, the unprivileged user when the tests run as root (unless with_user is false), extra, and
// the certificate file last.
std::vector<std::string> daemon_args(const std::string &frontend, const std::string &backend,
                                     const std::string &pem,
                                     const std::vector<std::string> &extra = {},
                                     bool with_user = true);

// Runs home.bin (or any binary) to completion with a timeout, capturing its output;
// before_exec, if given, runs in the child just before the binary is started.
struct RunResult {
    int status = -1; // waitpid status, -1 on timeout (the child is then killed)
    std::string out, err;
    bool exited_with(int code) const;
};
RunResult run_binary(const std::string &bin, const std::vector<std::string> &args,
                     const std::string &cwd = "",
                     std::chrono::milliseconds timeout = std::chrono::seconds(20),
                     void (*before_exec)() = nullptr,
                     const std::function<bool(const std::string &err)> &enough = {});

// Writes a self-signed certificate with its private key (one PEM file) for name; a quick
// ECDSA P-256 key, so start-up tests need no fixture files.
bool write_self_signed_pem(const std::string &path, const std::string &name = "localhost");

// The pids of the "[ PID] {core} Process N online" lines of a log, in order: the workers as
// they came online (process ids wrap, so their order among the children says nothing).
std::vector<pid_t> online_pids(const std::string &log);
// Pids of the direct children of a process (from /proc), e.g. the workers of a manager.
std::vector<pid_t> child_pids(pid_t parent);
// Number of open descriptors of a process (from /proc/PID/fd), -1 if unreadable.
int open_fd_count(pid_t pid);
// Waits until pred() holds or the timeout passes; polls every 20 ms.
template <class Pred> bool wait_until(Pred pred, std::chrono::milliseconds timeout);

} // namespace qtest

#include <thread>
template <class Pred> bool qtest::wait_until(Pred pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
