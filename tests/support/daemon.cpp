/*
 * Runs a built binary as a child process in a throwaway directory and watches it through captured
 * output files, signals, wait statuses and /proc. FirewallHome lays out the directory,
 * Daemon::start forks the copy in it, and the waiting methods poll with wait_until. The methods of
 * Daemon share pid and exit_status: a positive pid means a child not yet reaped, and wait_exit is
 * where it is reaped, which clears pid and fills exit_status. The captured files lie inside the
 * home, so the home must outlive any reading of them. run_binary does the same for a program that
 * is run once, and the other helpers supply ports, certificates and process facts.
 */
#include "support/daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace fs = std::filesystem;

namespace {
// A test talking to a daemon that closes on it must see EPIPE, not die of SIGPIPE.
const bool sigpipe_ignored = [] {
    // An ignored signal stays ignored across fork and execve, so the programs started here also
    // begin with SIGPIPE ignored.
    signal(SIGPIPE, SIG_IGN);
    return true;
}();
} // namespace

namespace qtest {

// mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy of the
// template. On failure path stays empty, which the destructor checks.
TempDir::TempDir(const std::string &prefix) {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) path = buf.data();
    // The daemon's workers run as an unprivileged user when the tests run as root; they only
    // need to traverse the home, never to write it.
    if (!path.empty()) chmod(path.c_str(), 0755);
}

TempDir::~TempDir() {
    if (path.empty()) return;
    // With an error_code, filesystem errors are not thrown out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
}

bool write_file(const std::string &path, const std::string &content, mode_t mode) {
    // The result is not looked at: if the directory is missing, the open below fails and reports
    // it.
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    size_t off = 0;
    while (off < content.size()) {
        // write may take fewer bytes than asked. With 10 bytes to go and 4 taken, off becomes 4
        // and the next round offers the remaining 6.
        ssize_t n = write(fd, content.data() + off, content.size() - off);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too, otherwise the loop could spin without progress.
        if (n <= 0) {
            close(fd);
            return false;
        }
        off += size_t(n);
    }
    // The mode given to open is cut by the umask and ignored for a file that already exists; this
    // sets it exactly.
    fchmod(fd, mode);
    // close can still report a write error, so its result decides.
    return close(fd) == 0;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    // The search resumes one character after the last hit, so overlapping hits count: "aa" occurs
    // 3 times in "aaaa".
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1))
        ++n;
    return n;
}

namespace {

// Probes by really binding, then gives the port back, so the answer holds just for that moment.
// SO_REUSEADDR is not set, which makes the check the stricter one.
bool bindable(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// The kernel's range for ports it hands out itself (bind to port 0, outgoing connections).
void ephemeral_range(int *lo, int *hi) {
    *lo = 32768;
    *hi = 60999;
    // When the file is missing or does not hold two sensible numbers, the defaults set above stay.
    FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (f == nullptr) return;
    int a = 0, b = 0;
    if (fscanf(f, "%d %d", &a, &b) == 2 && a > 0 && b >= a) {
        *lo = a;
        *hi = b;
    }
    fclose(f);
}

} // namespace

// Ports are drawn below the kernel's ephemeral range when there is room: there, the many
// outgoing connections of tests running side by side cannot take the port between this call
// and the daemon's bind, as they can with a port the kernel picked from that range.
int free_port() {
    int lo = 0, hi = 0;
    ephemeral_range(&lo, &hi);
    // The margin leaves at least 2001 ports to draw from. With lo at 32768 the draw covers 10000
    // to 32767.
    if (lo > 12000) {
        // The seed is static, so a later call carries on the sequence instead of trying the same
        // ports again. The pid keeps processes started in the same second apart.
        static unsigned seed =
            static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(time(nullptr));
        for (int tries = 0; tries < 200; tries++) {
            seed = seed * 1103515245u + 12345u;
            // The low bits of such a generator repeat after short cycles, so they are shifted out
            // before the modulo.
            int port = 10000 + static_cast<int>((seed >> 8) % static_cast<unsigned>(lo - 10000));
            if (bindable(port)) return port;
        }
    }
    // Fallback when the range leaves no room or 200 draws were all taken: port 0 lets the kernel
    // choose, and getsockname tells which port it was.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    socklen_t len = sizeof sa;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    close(fd);
    return port;
}

// The caller owns the returned descriptor and must close it.
int listen_loopback(int port, int backlog, int *bound) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof sa;
    // getsockname comes after bind because a requested port 0 has its real number only then. If
    // one of the three calls fails, the socket is closed here.
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        close(fd);
        return -1;
    }
    if (bound != nullptr) *bound = ntohs(sa.sin_port);
    return fd;
}

std::string unprivileged_user() {
    // An empty result covers both a run without root and a system without that account; callers
    // then leave out --user.
    if (geteuid() != 0) return "";
    return getpwnam("nobody") != nullptr ? "nobody" : "";
}

std::string example_ml_cfg() {
    return read_file(std::string(QUORVEX_SOURCE_DIR) + "/examples/ml.cfg");
}

bool copy_example_rules(const std::string &rules_dir) {
    const std::string src = std::string(QUORVEX_SOURCE_DIR) + "/examples/rules/";
    DIR *d = opendir(src.c_str());
    if (d == nullptr) return false;
    bool ok = true;
    int copied = 0;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        // This also drops "." and "..". The text may stand anywhere in the name, so "a.rules" is
        // copied as well.
        if (name.find(".rule") == std::string::npos) continue;
        // write_file stands left of &&, so one failed copy does not keep the remaining files from
        // being tried.
        ok = write_file(rules_dir + "/" + name, read_file(src + name)) && ok;
        copied++;
    }
    closedir(d);
    return ok && copied > 0;
}

FirewallHome::FirewallHome(const std::string &ml_cfg, bool rules_dir) : dir("quorvex-home") {
    bin = dir / "quorvex";
    std::error_code ec;
    // Errors go into ec and are not thrown. If the copy is missing, execve in Daemon::start fails
    // later, which shows as exit code 127.
    fs::copy_file(QUORVEX_BINARY, bin, fs::copy_options::overwrite_existing, ec);
    chmod(bin.c_str(), 0755);
    if (!ml_cfg.empty()) write_file(dir / "ml.cfg", ml_cfg);
    if (rules_dir) fs::create_directories(dir / "rules", ec);
    fs::create_directories(dir / "train", ec);
}

// Works even if the home was made without "rules/", since write_file creates parent directories.
void FirewallHome::add_rule_file(const std::string &name, const std::string &content) {
    write_file(dir / ("rules/" + name), content);
}

Daemon::~Daemon() {
    if (pid > 0) stop(std::chrono::seconds(2));
}

bool Daemon::start(const FirewallHome &home, const std::vector<std::string> &args,
                   const std::vector<std::string> &extra_env) {
    static int seq = 0;
    // The pid and the counter give each start its own files, so text from an earlier run in the
    // same home cannot satisfy a later wait_for.
    std::string tag = std::to_string(getpid()) + "-" + std::to_string(++seq);
    out_path = home.dir / ("stdout-" + tag + ".txt");
    err_path = home.dir / ("stderr-" + tag + ".txt");
    // The files must exist before the fork, because they are opened below without O_CREAT.
    write_file(out_path, "");
    write_file(err_path, "");

    // argv_s and env_s own the strings that argv and envp point into, so they must be complete
    // before the pointers are taken. Building them before fork also keeps memory allocation out of
    // the child, where a lock held by another thread would never be released.
    std::vector<std::string> argv_s{home.bin};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    // extra_env replaces variables of the same name (the first of duplicates is the one read).
    std::vector<std::string> env_s;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string v = *e;
        // The name keeps its "=", so an extra "PATH=/x" replaces "PATH=..." but leaves
        // "PATHEXT=..." alone.
        std::string name = v.substr(0, v.find('=') + 1);
        bool replaced = false;
        for (const std::string &x : extra_env)
            replaced = replaced || x.rfind(name, 0) == 0;
        if (!replaced) env_s.push_back(v);
    }
    env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
    std::vector<char *> envp;
    for (auto &e : env_s)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    // O_CLOEXEC closes these two on execve, while the copies dup2 makes as 1 and 2 lack the flag
    // and stay open.
    int ofd = open(out_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    int efd = open(err_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (ofd < 0 || efd < 0) return false;
    pid_t p = fork();
    if (p < 0) return false;
    if (p == 0) {
        // Own process group, so that stop() reaches the workers too.
        setpgid(0, 0);
        // Standard input reads as end of file at once, so the daemon cannot wait on the terminal
        // of the tests.
        int nullfd = open("/dev/null", O_RDONLY);
        dup2(nullfd, 0);
        dup2(stdout_fd >= 0 ? stdout_fd : ofd, 1);
        dup2(efd, 2);
        // _exit skips the exit handlers and stdio buffers inherited from the test process, which
        // must run and be flushed just once, in the parent.
        if (chdir(home.dir.path.c_str()) != 0) _exit(127);
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            // The CPU mask is kept across execve, as is the descriptor limit set below.
            if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(127);
        }
        if (nofile != 0) {
            struct rlimit rl = {rlim_t(nofile), rlim_t(nofile)};
            if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(127);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(ofd);
    close(efd);
    pid = p;
    // Forgets the status of an earlier run, so exited_with and killed_by cannot answer for the
    // wrong process. Returning true means the fork worked; a failure in the child appears as exit
    // code 127.
    exit_status = -1;
    return true;
}

bool Daemon::start_serving(const FirewallHome &home, const std::vector<std::string> &args,
                           std::chrono::milliseconds timeout) {
    return start(home, args) && wait_for("{core} Process 0 online", timeout);
}

std::vector<std::string> daemon_args(const std::string &frontend, const std::string &backend,
                                     const std::string &pem, const std::vector<std::string> &extra,
                                     bool with_user) {
    std::vector<std::string> a{"--frontend=" + frontend, "--backend=" + backend, "--log-level=2"};
    const std::string u = unprivileged_user();
    if (with_user && !u.empty()) a.push_back("--user=" + u);
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(pem);
    return a;
}

std::string Daemon::out() const {
    return read_file(out_path);
}
std::string Daemon::err() const {
    return read_file(err_path);
}
std::string Daemon::log() const {
    return log_path.empty() ? "" : read_file(log_path);
}

bool Daemon::wait_for(const std::string &needle, std::chrono::milliseconds timeout) const {
    // Reads the files anew at each poll. Text written before the call counts too, so a repeated
    // line has to be told apart by other means, such as count_of.
    return wait_until([&] { return all().find(needle) != std::string::npos; }, timeout);
}

bool Daemon::wait_exit(std::chrono::milliseconds timeout) {
    // Nothing left to reap: true if an earlier call collected a status, false if no child was
    // started.
    if (pid <= 0) return exit_status != -1;
    return wait_until(
        [&] {
            int st = 0;
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                exit_status = st;
                // Once reaped, the number may be given to another process, so it is dropped at
                // once and later signals go nowhere.
                pid = -1;
                return true;
            }
            return false;
        },
        timeout);
}

bool Daemon::exited_with(int code) const {
    // -1 means no status yet and must be ruled out before the macros decode it. On Linux a raw
    // status of 256 is exit code 1, while 9 is death by signal 9.
    return exit_status != -1 && WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == code;
}

bool Daemon::killed_by(int sig) const {
    return exit_status != -1 && WIFSIGNALED(exit_status) && WTERMSIG(exit_status) == sig;
}

bool Daemon::running() {
    if (pid <= 0) return false;
    // A zero timeout still checks once, because wait_until calls its predicate before looking at
    // the clock. The check may reap the child and set exit_status.
    return !wait_exit(std::chrono::milliseconds(0));
}

void Daemon::signal(int sig) const {
    // The guard matters: kill with -1 would signal every process the user may reach.
    if (pid > 0) kill(pid, sig);
}

void Daemon::stop(std::chrono::milliseconds grace) {
    if (pid <= 0) return;
    // wait_exit sets pid to -1, so the group number, equal to the child's pid after its setpgid,
    // is saved first.
    pid_t group = pid;
    kill(pid, SIGTERM);
    if (!wait_exit(grace)) {
        kill(-group, SIGKILL);
        // Reaches the child even if it has not yet run setpgid and the group does not exist.
        kill(pid, SIGKILL);
        wait_exit(std::chrono::seconds(5));
    }
    // Workers that outlived their manager (they notice within a second) are ended too.
    kill(-group, SIGKILL);
}

bool RunResult::exited_with(int code) const {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

RunResult run_binary(const std::string &bin, const std::vector<std::string> &args,
                     const std::string &cwd, std::chrono::milliseconds timeout,
                     void (*before_exec)(),
                     const std::function<bool(const std::string &err)> &enough) {
    RunResult r;
    // Removed on return, so the output is read into the result before that.
    TempDir io("quorvex-run");
    std::string op = io / "out", ep = io / "err";
    write_file(op, "");
    write_file(ep, "");
    std::vector<std::string> argv_s{bin};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t p = fork();
    if (p < 0) return r;
    if (p == 0) {
        setpgid(0, 0);
        int ofd = open(op.c_str(), O_WRONLY | O_APPEND);
        int efd = open(ep.c_str(), O_WRONLY | O_APPEND);
        int nullfd = open("/dev/null", O_RDONLY);
        dup2(nullfd, 0);
        dup2(ofd, 1);
        dup2(efd, 2);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        // Runs after the redirection and chdir, so what it prints to descriptors 1 and 2 is
        // captured too.
        if (before_exec != nullptr) before_exec();
        execv(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    // With enough given, a program that runs on (a manager) is cut as soon as its standard
    // error shows what the caller waits for, rather than after a fixed time.
    bool cut = false;
    bool done = wait_until(
        [&] {
            // The exit is checked before enough, so a program that ended by itself keeps its real
            // status.
            if (waitpid(p, &st, WNOHANG) == p) return true;
            cut = enough && enough(read_file(ep));
            return cut;
        },
        timeout);
    // A cut makes wait_until return true although the program still runs. It is therefore handled
    // like a timeout: killed, reaped, and status left at -1.
    if (cut) done = false;
    if (!done) {
        kill(-p, SIGKILL);
        kill(p, SIGKILL);
        waitpid(p, &st, 0);
    } else {
        r.status = st;
    }
    // Ends children the program left in its group before the output is read.
    kill(-p, SIGKILL);
    r.out = read_file(op);
    r.err = read_file(ep);
    return r;
}

bool write_self_signed_pem(const std::string &path, const std::string &name) {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    if (key == nullptr) return false;
    X509 *x = X509_new();
    bool ok = x != nullptr;
    if (ok) {
        // The field counts from zero, so 2 means version 3, which extensions require.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        // Valid from an hour ago, which tolerates small clock differences, until 365 days from
        // now.
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
        X509_set_pubkey(x, key);
        X509_NAME *n = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(name.c_str()), -1, -1,
                                   0);
        // Issuer equal to subject is what makes the certificate self-signed.
        X509_set_issuer_name(x, n);
        std::string san = "DNS:" + name;
        X509_EXTENSION *ext =
            X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
        if (ext != nullptr) {
            // X509_add_ext stores a copy, so the extension is still freed here.
            X509_add_ext(x, ext, -1);
            X509_EXTENSION_free(ext);
        }
        // Signing comes last because the signature covers the fields set above. Success returns
        // the signature's size, hence the test for more than 0.
        ok = X509_sign(x, key, EVP_sha256()) > 0;
    }
    if (ok) {
        FILE *f = fopen(path.c_str(), "w");
        ok = f != nullptr && PEM_write_X509(f, x) == 1 &&
             PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        // fclose stands first so that it runs even after a failed write; its own flush error
        // counts as failure.
        if (f != nullptr) ok = (fclose(f) == 0) && ok;
        chmod(path.c_str(), 0644);
    }
    X509_free(x);
    EVP_PKEY_free(key);
    return ok;
}

// For "[  42] {core} Process 0 online", at is 5 (the "]"), n is 22 and n_end 23. The pid starts at
// 3 after the blanks, and its digits must end exactly at 5. A line still being written fails the "
// online" test and is passed over.
std::vector<pid_t> online_pids(const std::string &log) {
    auto digits_end = [&](size_t p) {
        while (p < log.size() && log[p] >= '0' && log[p] <= '9')
            p++;
        return p;
    };
    const std::string mid = "] {core} Process ";
    std::vector<pid_t> out;
    for (size_t at = log.find(mid); at != std::string::npos; at = log.find(mid, at + 1)) {
        // "[ PID] {core} Process N online"
        const size_t n = at + mid.size(), n_end = digits_end(n);
        if (n_end == n || log.compare(n_end, 7, " online") != 0) continue;
        const size_t open = log.rfind('[', at);
        if (open == std::string::npos) continue;
        size_t pid = open + 1;
        while (pid < at && log[pid] == ' ')
            pid++;
        if (pid == at || digits_end(pid) != at) continue;
        out.push_back(static_cast<pid_t>(strtol(log.c_str() + pid, nullptr, 10)));
    }
    return out;
}

std::vector<pid_t> child_pids(pid_t parent) {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (d == nullptr) return out;
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long p = strtol(e->d_name, &end, 10);
        // Keeps names that are numbers throughout, such as "42", and skips entries like "self".
        if (*e->d_name == '\0' || *end != '\0') continue;
        std::string st = read_file("/proc/" + std::string(e->d_name) + "/stat");
        // pid (comm) state ppid ...; comm may hold blanks and parentheses, so parse after ')'.
        auto rp = st.rfind(')');
        // The process may end between readdir and this read; the text is then empty and the entry
        // is skipped.
        if (rp == std::string::npos) continue;
        std::istringstream ss(st.substr(rp + 1));
        std::string state;
        long ppid = 0;
        ss >> state >> ppid;
        // State Z is a child that has ended but is not yet reaped, so it does not count.
        if (ppid == parent && state != "Z") out.push_back(pid_t(p));
    }
    closedir(d);
    return out;
}

int open_fd_count(pid_t pid) {
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    int n = 0;
    // Skips "." and "..". For the calling process itself, the descriptor held by opendir is
    // counted too.
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

} // namespace qtest
