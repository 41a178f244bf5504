// Configuration reload as an operator meets it: the daemon runs from a configuration file,
// the file is edited, SIGHUP is sent, and the daemon serves the new configuration with a new
// generation of workers while the old ones finish what they were serving.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/site.h"

using namespace std::chrono_literals;
using qtest::BackendMode;
using qtest::BackendServer;
using qtest::TlsClient;

namespace {

using qtest::count_of;

std::string port_text(int port) {
    return "[127.0.0.1]:" + std::to_string(port);
}

using qtest::online_pids;

bool alive(pid_t p) {
    return p > 0 && kill(p, 0) == 0;
}

// A daemon that reads everything from one configuration file in its home.
struct Site {
    qtest::FirewallHome home;
    qtest::Daemon d;
    std::string cfg_path = home.path("quorvex.cfg");
    std::string pem = home.path("server.pem");
    int port = qtest::free_port();
    std::string backend;
    int log_level = 2;

    Site() { EXPECT_TRUE(qtest::write_self_signed_pem(pem, "first.test")); }
    // The sanitized build of the daemon reports what it found (leaks at exit included).
    ~Site() {
        d.stop();
        std::string all = d.all();
        for (const char *bad : {"ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer"})
            EXPECT_EQ(all.find(bad), std::string::npos) << all;
    }

    // The usual lines (backend, logging, no OCSP process, the user when root) and body.
    std::string config(const std::string &body) const {
        std::string c = "backend = \"" + backend + "\"\nlog-level = " + std::to_string(log_level) +
                        "\nlog-filename = \"" + home.path("quorvex.log") + "\"\nocsp-dir = \"" +
                        home.path("no-ocsp/") + "\"\n";
        std::string u = qtest::unprivileged_user();
        if (!u.empty()) c += "user = \"" + u + "\"\n";
        return c + body;
    }
    // One frontend on port with the default certificate.
    std::string simple(const std::string &extra = "") const {
        return "frontend = \"" + port_text(port) + "\"\npem-file = \"" + pem + "\"\n" + extra;
    }
    bool write(const std::string &body) { return qtest::write_file(cfg_path, config(body)); }

    // Writes the file body() and starts the daemon with it. body() is made again on a new
    // `port` (and may draw its other ports again) when a port was taken before the daemon
    // could bind it.
    bool start(const std::function<std::string()> &body) {
        d.log_path = home.path("quorvex.log");
        return qtest::start_on_free_port(d, home, &port, [&](int p, std::vector<std::string> *a) {
            port = p;
            *a = {"--config=" + cfg_path};
            return write(body());
        });
    }
    // start(), then the pid of its one worker in *worker.
    bool start_one(const std::function<std::string()> &body, pid_t *worker) {
        if (!start(body) || !workers_become(1)) return false;
        *worker = workers()[0];
        return true;
    }
    // SIGHUP, then the outcome: true when the reload was applied, false when it was refused
    // (or nothing was logged in time).
    bool reload() {
        std::string log = d.log();
        size_t ok = count_of(log, "Starting new child processes."),
               bad = count_of(log, "Config reload failed");
        d.signal(SIGHUP);
        bool done = qtest::wait_until(
            [&] {
                std::string l = d.log();
                return count_of(l, "Starting new child processes.") > ok ||
                       count_of(l, "Config reload failed") > bad;
            },
            10s);
        return done && count_of(d.log(), "Starting new child processes.") > ok;
    }
    // The workers running now (children that logged that they are online).
    std::vector<pid_t> workers() {
        std::set<pid_t> online;
        for (pid_t p : online_pids(d.log()))
            online.insert(p);
        std::vector<pid_t> out;
        for (pid_t p : qtest::child_pids(d.pid))
            if (online.count(p) != 0) out.push_back(p);
        return out;
    }
    bool workers_become(size_t n) {
        return qtest::wait_until([&] { return workers().size() == n; }, 10s);
    }
    // Opens c and has one line carried to an echo backend and back.
    bool open_echo(TlsClient &c, const std::string &line) {
        return c.connect("127.0.0.1", port) && c.send_all(line) && c.recv_until(line, 5000) == line;
    }
    // A TLS connection that carries one line to an echo backend and back.
    bool echo(int on_port, const std::string &line = "ping\n",
              const qtest::TlsClientOptions &o = {}) {
        TlsClient c;
        if (!c.connect("127.0.0.1", on_port, o)) return false;
        if (!c.send_all(line)) return false;
        return c.recv_until(line, 5000) == line;
    }
};

struct EchoBackend {
    BackendServer be;
    EchoBackend() {
        qtest::BackendOptions o;
        o.mode = BackendMode::Echo;
        EXPECT_TRUE(be.start(o));
    }
};

} // namespace

// An unchanged configuration: nothing is rebuilt, a new generation serves, and the old worker
// announces EXITING once and leaves only when its last connection has ended.
TEST(Reload, UnchangedConfigurationStartsANewGenerationAndTheOldOneDrains) {
    EchoBackend be;
    Site s;
    s.backend = be.be.address();
    pid_t old = 0;
    ASSERT_TRUE(s.start_one([&] { return s.simple(); }, &old)) << s.d.all();

    TlsClient held;
    ASSERT_TRUE(s.open_echo(held, "before\n")) << held.error;

    ASSERT_TRUE(s.reload()) << s.d.all();
    ASSERT_TRUE(s.d.wait_for("Worker 0 (gen: 0): State EXITING")) << s.d.all();
    ASSERT_TRUE(s.workers_become(2)) << s.d.all();
    std::string log = s.d.log();
    EXPECT_EQ(count_of(log, "State EXITING"), 1u);
    EXPECT_EQ(count_of(log, "{core} Reload:"), 0u) << "nothing changed, nothing rebuilt\n" << log;
    EXPECT_TRUE(alive(old));

    // New connections reach the new worker; the held one still works through the old.
    EXPECT_TRUE(s.echo(s.port));
    ASSERT_TRUE(held.send_all("after\n"));
    EXPECT_EQ(held.recv_until("after\n"), "after\n");

    held.close_notify();
    ASSERT_TRUE(s.d.wait_for("Worker 0 (gen: 0) in state EXITING is now exiting.")) << s.d.all();
    ASSERT_TRUE(s.d.wait_for("{core} Child " + std::to_string(old) + " exited with status 0."));
    ASSERT_TRUE(s.workers_become(1));
    EXPECT_NE(s.workers()[0], old) << "an old-generation worker is not restarted";
    EXPECT_TRUE(s.echo(s.port));
}

// Touching one certificate file rebuilds that context only, and the frontend's default
// context becomes the rebuilt one.
TEST(Reload, ATouchedCertificateIsTheOnlyOneRebuilt) {
    EchoBackend be;
    Site s;
    s.backend = be.be.address();
    std::string other = s.home.path("other.pem"), own = s.home.path("own.pem");
    ASSERT_TRUE(qtest::write_self_signed_pem(other, "other.test"));
    ASSERT_TRUE(qtest::write_self_signed_pem(own, "own.test"));
    int fport = 0;
    ASSERT_TRUE(s.start([&] {
        fport = qtest::free_port();
        return s.simple("pem-file = \"" + other +
                        "\"\nfrontend = {\n host = \"127.0.0.1\"\n port = \"" +
                        std::to_string(fport) + "\"\n pem-file = \"" + own + "\"\n}\n");
    })) << s.d.all();
    {
        TlsClient c;
        ASSERT_TRUE(c.connect("127.0.0.1", fport)) << c.error;
        EXPECT_EQ(c.peer_cn(), "own.test");
    }

    // A new certificate in the same file, with a later modification time.
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(qtest::write_self_signed_pem(own, "renewed.test"));
    ASSERT_TRUE(s.reload()) << s.d.all();
    std::string log = s.d.log();
    EXPECT_EQ(
        count_of(log, "{core} Reload: certificate " + own + " dropped for " + port_text(fport)), 1u)
        << log;
    EXPECT_EQ(
        count_of(log, "{core} Reload: certificate " + own + " loaded for " + port_text(fport)), 1u)
        << log;
    EXPECT_EQ(count_of(log, "{core} Reload:"), 2u) << "only the touched context is rebuilt\n"
                                                   << log;

    ASSERT_TRUE(s.d.wait_for("State EXITING"));
    ASSERT_TRUE(s.workers_become(1));
    TlsClient c;
    ASSERT_TRUE(c.connect("127.0.0.1", fport)) << c.error;
    EXPECT_EQ(c.peer_cn(), "renewed.test");
    TlsClient g;
    ASSERT_TRUE(g.connect("127.0.0.1", s.port)) << g.error;
    EXPECT_EQ(g.peer_cn(), "other.test")
        << "the global default (the last global certificate) is untouched";
}

// Changes that cannot be applied leave everything as it was: no new generation, the same
// worker keeps serving, and a later good reload still works.
TEST(Reload, ARefusedReloadChangesNothing) {
    EchoBackend be;
    int busy_port = qtest::free_port();
    const int busy = qtest::listen_loopback(busy_port);
    ASSERT_GE(busy, 0);

    Site s;
    s.backend = be.be.address();
    ASSERT_TRUE(s.start([&] { return s.simple(); })) << s.d.all();
    std::string spare = s.home.path("spare.pem"), garbage = s.home.path("garbage.pem");
    ASSERT_TRUE(qtest::write_self_signed_pem(spare, "spare.test"));
    ASSERT_TRUE(qtest::write_file(garbage, "not a certificate\n"));
    int fresh_port = qtest::free_port();
    const bool root = geteuid() == 0;
    std::string without_user = s.config(s.simple());
    size_t u = without_user.find("user = ");
    if (u != std::string::npos) without_user.erase(u, without_user.find('\n', u) + 1 - u);
    struct Case {
        const char *name;
        std::string file; // the whole configuration file
        const char *says; // the reason logged
    } cases[] = {
        {"a frontend on a port in use, beside a new certificate",
         s.config(s.simple("pem-file = \"" + spare +
                           "\"\nfrontend = {\n host = \"127.0.0.1\"\n port = \"" +
                           std::to_string(busy_port) + "\"\n pem-file = \"" + spare + "\"\n}\n")),
         "Address already in use"},
        {"a new frontend beside a certificate that cannot be loaded",
         s.config(s.simple("frontend = \"" + port_text(fresh_port) + "\"\npem-file = \"" + garbage +
                           "\"\n")),
         "Error loading certificate file"},
        {"a broken file", s.config(s.simple("frontend = {\n host = \n")), "Config reload failed: "},
        {"a certificate that does not exist",
         s.config(s.simple("pem-file = \"" + s.home.path("none.pem") + "\"\n")),
         "Config reload failed: "},
        {"no workers", s.config(s.simple("workers = 0\n")), "At least one worker is needed."},
        // As root: workers without a user; otherwise: a chroot, which needs root.
        {"the start-up privilege checks",
         root ? without_user : s.config(s.simple("chroot = \"/\"\n")),
         root ? "Refusing to run workers as root"
              : "chroot requires quorvex to be started as root"},
    };
    pid_t w = s.workers().at(0);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(qtest::write_file(s.cfg_path, k.file));
        EXPECT_FALSE(s.reload()) << s.d.all();
        EXPECT_NE(s.d.log().find(k.says), std::string::npos) << s.d.log();
        EXPECT_EQ(count_of(s.d.log(), "State EXITING"), 0u);
        EXPECT_EQ(s.workers(), std::vector<pid_t>{w});
        EXPECT_TRUE(s.echo(s.port));
        int fd = qtest::tcp_connect("127.0.0.1", fresh_port, 500);
        EXPECT_LT(fd, 0) << "a frontend prepared by a failed reload still listens";
        if (fd >= 0) close(fd);
    }
    EXPECT_EQ(count_of(s.d.log(), "{core} Reload:"), 0u)
        << "prepared changes were rolled back, not applied";
    EXPECT_EQ(count_of(s.d.log(), "Config reload failed"), std::size(cases));

    ASSERT_TRUE(s.write(s.simple()));
    EXPECT_TRUE(s.reload()) << s.d.all();
    EXPECT_TRUE(s.d.wait_for("Worker 0 (gen: 0): State EXITING"));
    EXPECT_TRUE(s.echo(s.port));
    close(busy);
}

// One frontend added and one removed: the new one serves, the removed one no longer listens
// once the old worker has stopped accepting.
TEST(Reload, AFrontendAddedAndOneRemoved) {
    EchoBackend be;
    Site s;
    s.backend = be.be.address();
    int second = 0, third = qtest::free_port();
    auto two = [&](int a, int b) {
        return "frontend = \"" + port_text(a) + "\"\nfrontend = \"" + port_text(b) +
               "\"\npem-file = \"" + s.pem + "\"\n";
    };
    ASSERT_TRUE(s.start([&] {
        second = qtest::free_port();
        return two(s.port, second);
    })) << s.d.all();
    EXPECT_TRUE(s.echo(second));
    EXPECT_LT(qtest::tcp_connect("127.0.0.1", third, 500), 0);

    ASSERT_TRUE(s.write(two(s.port, third)));
    ASSERT_TRUE(s.reload()) << s.d.all();
    std::string log = s.d.log();
    EXPECT_EQ(count_of(log, "{core} Reload: frontend " + port_text(second) + " removed"), 1u)
        << log;
    EXPECT_EQ(count_of(log, "{core} Reload: frontend " + port_text(third) + " added"), 1u) << log;
    ASSERT_TRUE(s.d.wait_for("State EXITING"));
    ASSERT_TRUE(s.workers_become(1));
    EXPECT_TRUE(s.echo(third));
    EXPECT_TRUE(s.echo(s.port));
    int fd = qtest::tcp_connect("127.0.0.1", second, 500);
    EXPECT_LT(fd, 0) << "the removed frontend still accepts";
    if (fd >= 0) close(fd);
}

// `workers` takes effect on reload, up and down.
TEST(Reload, WorkersFollowTheConfiguration) {
    EchoBackend be;
    Site s;
    s.backend = be.be.address();
    ASSERT_TRUE(s.start([&] { return s.simple("workers = 1\n"); })) << s.d.all();
    ASSERT_TRUE(s.workers_become(1)) << "as many workers at start-up as `workers` says";
    for (int n : {3, 2}) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(s.write(s.simple("workers = " + std::to_string(n) + "\n")));
        ASSERT_TRUE(s.reload()) << s.d.all();
        EXPECT_TRUE(s.workers_become(size_t(n))) << s.d.all();
        EXPECT_TRUE(s.echo(s.port));
    }
    EXPECT_EQ(count_of(s.d.log(), "in state EXITING is now exiting."), 4u) << s.d.log();
}

// A changed backend: connections opened after the reload go to the new one, an established
// connection keeps the backend it was opened with.
TEST(Reload, ANewBackendIsUsedByNewConnectionsOnly) {
    BackendServer a, b;
    qtest::BackendOptions o;
    o.mode = BackendMode::Record;
    ASSERT_TRUE(a.start(o));
    ASSERT_TRUE(b.start(o));
    Site s;
    s.backend = a.address();
    ASSERT_TRUE(s.start([&] { return s.simple(); })) << s.d.all();
    TlsClient held;
    ASSERT_TRUE(held.connect("127.0.0.1", s.port)) << held.error;
    ASSERT_TRUE(held.send_all("one"));
    ASSERT_TRUE(a.wait_bytes(0, 3, 5s));

    s.backend = b.address();
    ASSERT_TRUE(s.write(s.simple()));
    ASSERT_TRUE(s.reload()) << s.d.all();
    ASSERT_TRUE(s.d.wait_for("State EXITING"));
    TlsClient fresh;
    ASSERT_TRUE(fresh.connect("127.0.0.1", s.port)) << fresh.error;
    ASSERT_TRUE(fresh.send_all("two"));
    ASSERT_TRUE(b.wait_bytes(0, 3, 5s));
    EXPECT_EQ(b.received(0), "two");
    ASSERT_TRUE(held.send_all("three"));
    ASSERT_TRUE(a.wait_bytes(0, 8, 5s));
    EXPECT_EQ(a.received(0), "onethree");
    EXPECT_EQ(a.connections(), 1u);
}

// A long download started before a reload arrives whole, byte for byte.
TEST(Reload, ALongDownloadCompletesAcrossReloads) {
    std::string body(24u << 20, '\0');
    for (size_t i = 0; i < body.size(); i++)
        body[i] = char((i * 2654435761u) >> 11);
    std::string response =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    BackendServer be;
    qtest::BackendOptions o;
    o.mode = BackendMode::Fixed;
    o.response = response;
    ASSERT_TRUE(be.start(o));
    Site s;
    s.backend = be.address();
    ASSERT_TRUE(s.start([&] { return s.simple(); })) << s.d.all();

    TlsClient c;
    ASSERT_TRUE(c.connect("127.0.0.1", s.port)) << c.error;
    ASSERT_TRUE(c.send_all("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got;
    ASSERT_TRUE(c.recv_exact(1 << 20, got, 10000));
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(s.reload()) << s.d.all();
    std::string rest;
    ASSERT_TRUE(c.recv_exact(response.size() - got.size(), rest, 60000)) << rest.size();
    EXPECT_EQ(qtest::sha256_hex(got + rest), qtest::sha256_hex(response));
    c.close_notify();
    // Both older generations leave once the download is over.
    EXPECT_TRUE(s.workers_become(1)) << s.d.all();
    EXPECT_EQ(count_of(s.d.log(), "WARNING"), 0u) << "a draining worker was written to\n"
                                                  << s.d.log();
}

// The manager dies: its worker stops accepting, finishes the connection it has and leaves.
TEST(Reload, AWorkerWhoseManagerDiedFinishesItsConnections) {
    EchoBackend be;
    Site s;
    s.backend = be.be.address();
    pid_t w = 0;
    ASSERT_TRUE(s.start_one([&] { return s.simple(); }, &w)) << s.d.all();
    TlsClient held;
    ASSERT_TRUE(s.open_echo(held, "x\n")) << held.error;

    s.d.signal(SIGKILL);
    ASSERT_TRUE(s.d.wait_exit(5s));
    ASSERT_TRUE(s.d.wait_for("detected parent death, closing listener sockets.")) << s.d.all();
    EXPECT_TRUE(alive(w));
    ASSERT_TRUE(held.send_all("y\n"));
    EXPECT_EQ(held.recv_until("y\n"), "y\n");
    held.close_notify();
    bool gone = qtest::wait_until([&] { return !alive(w); }, 10s);
    if (!gone) kill(w, SIGKILL);
    EXPECT_TRUE(gone) << s.d.all();
    EXPECT_TRUE(s.d.wait_for("Worker 0 (gen: 0) in state EXITING is now exiting."));
}

// Daemon mode changes to "/": relative names given at start-up still mean the files in the
// directory the daemon was started from, for the pid file, the log and every reload.
TEST(Reload, DaemonModeKeepsRelativePathsWhereTheOperatorNamedThem) {
    EchoBackend be;
    Site s;
    s.backend = be.be.address();
    std::string body = "backend = \"" + s.backend +
                       "\"\nlog-level = 2\nlog-filename = \"logs/q.log\"\n"
                       "ocsp-dir = \"no-ocsp/\"\ndaemon = on\n"
                       "frontend = \"" +
                       port_text(s.port) + "\"\npem-file = \"server.pem\"\n";
    std::string u = qtest::unprivileged_user();
    if (!u.empty()) body += "user = \"" + u + "\"\n";
    ASSERT_TRUE(qtest::write_file(s.home.path("quorvex.cfg"), body));
    ASSERT_EQ(mkdir(s.home.path("logs").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(s.home.path("run").c_str(), 0755), 0);
    s.d.log_path = s.home.path("logs/q.log");
    ASSERT_TRUE(s.d.start(s.home, {"--config=quorvex.cfg", "--pidfile=run/q.pid"}));
    ASSERT_TRUE(s.d.wait_exit(10s));
    EXPECT_TRUE(s.d.exited_with(0)) << s.d.all();
    pid_t daemon = 0;
    ASSERT_TRUE(qtest::wait_until(
        [&] {
            daemon = pid_t(atol(qtest::read_file(s.home.path("run/q.pid")).c_str()));
            return daemon > 0;
        },
        5s));
    struct Stop {
        pid_t p;
        ~Stop() {
            if (p > 0) kill(p, SIGTERM);
        }
    } stop{daemon};
    ASSERT_TRUE(s.d.wait_for("{core} Process 0 online")) << s.d.all();
    EXPECT_TRUE(s.echo(s.port));

    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(qtest::write_self_signed_pem(s.home.path("server.pem"), "second.test"));
    kill(daemon, SIGHUP);
    ASSERT_TRUE(s.d.wait_for("Starting new child processes.")) << s.d.all();
    ASSERT_TRUE(s.d.wait_for("State EXITING"));
    ASSERT_TRUE(qtest::wait_until(
        [&] {
            TlsClient c;
            return c.connect("127.0.0.1", s.port) && c.peer_cn() == "second.test";
        },
        5s))
        << s.d.all();

    kill(daemon, SIGTERM);
    stop.p = 0;
    EXPECT_TRUE(qtest::wait_until([&] { return !alive(daemon); }, 10s));
    EXPECT_TRUE(
        qtest::wait_until([&] { return access(s.home.path("run/q.pid").c_str(), F_OK) != 0; }, 5s))
        << "the pid file is removed where it was written";
}

// The first global certificate a reload brings becomes the default context (a frontend without
// certificates of its own is then served with it); a file named twice gets one context.
TEST(Reload, TheFirstGlobalCertificateComesWithAReload) {
    EchoBackend be;
    Site s;
    s.backend = be.be.address();
    std::string own = s.home.path("own.pem"), global = s.home.path("global.pem");
    ASSERT_TRUE(qtest::write_self_signed_pem(own, "own.test"));
    ASSERT_TRUE(qtest::write_self_signed_pem(global, "global.test"));
    std::string fr;
    ASSERT_TRUE(s.start([&] {
        fr = "frontend = {\n host = \"127.0.0.1\"\n port = \"" + std::to_string(s.port) +
             "\"\n pem-file = \"" + own + "\"\n}\n";
        return fr;
    })) << s.d.all();
    EXPECT_TRUE(s.echo(s.port));

    int plain = qtest::free_port();
    ASSERT_TRUE(s.write(fr + "frontend = \"" + port_text(plain) + "\"\npem-file = \"" + global +
                        "\"\npem-file = \"" + global + "\"\n"));
    ASSERT_TRUE(s.reload()) << s.d.all();
    std::string log = s.d.log();
    EXPECT_EQ(count_of(log, "{core} Reload: default certificate " + global + " loaded"), 1u) << log;
    EXPECT_EQ(count_of(log, "{core} Reload: certificate " + global), 0u) << "one context per file\n"
                                                                         << log;
    TlsClient c;
    ASSERT_TRUE(c.connect("127.0.0.1", plain)) << c.error;
    EXPECT_EQ(c.peer_cn(), "global.test");
    TlsClient o;
    ASSERT_TRUE(o.connect("127.0.0.1", s.port)) << o.error;
    EXPECT_EQ(o.peer_cn(), "own.test");
}

// The reload's own lines are written whatever the log level.
TEST(Reload, ReloadLinesAreLoggedAtLogLevelZero) {
    EchoBackend be;
    Site s;
    s.backend = be.be.address();
    s.log_level = 0;
    ASSERT_TRUE(s.start([&] { return s.simple(); })) << s.d.all();
    ASSERT_TRUE(s.reload()) << s.d.all();
    EXPECT_TRUE(s.d.wait_for("Worker 0 (gen: 0): State EXITING"));
    ASSERT_TRUE(qtest::write_file(s.cfg_path, "frontend = {\n"));
    EXPECT_FALSE(s.reload());
    std::string log = s.d.log();
    EXPECT_EQ(count_of(log, "Received SIGHUP: Initiating configuration reload."), 2u) << log;
    EXPECT_EQ(count_of(log, "Config reloaded in "), 1u) << log;
    EXPECT_EQ(count_of(log, "Config reload failed: "), 1u) << log;
    EXPECT_TRUE(s.echo(s.port));
}

// A worker that cannot start (here: it would run as root) is not forked over and over: each
// quick death doubles the pause before the next start.
TEST(Restart, AWorkerThatCannotStartIsRestartedAfterAGrowingPause) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: a worker left running as root refuses to start";
    EchoBackend be;
    Site s;
    s.backend = be.be.address();
    ASSERT_TRUE(s.write(s.simple("user = \"root\"\n"))); // the last `user` counts
    s.d.log_path = s.home.path("quorvex.log");
    ASSERT_TRUE(s.d.start(s.home, {"--config=" + s.cfg_path}));
    ASSERT_TRUE(s.d.wait_for("restarting it in 4 seconds.", 20s)) << s.d.all();
    std::string log = s.d.log();
    static const std::regex event(
        R"(Refusing to run workers as root|restarting it in [0-9]+ seconds)");
    std::vector<std::string> seen;
    for (std::sregex_iterator it(log.begin(), log.end(), event), end; it != end; ++it)
        seen.push_back(it->str());
    const std::vector<std::string> want = {
        "Refusing to run workers as root", "restarting it in 1 seconds",
        "Refusing to run workers as root", "restarting it in 2 seconds",
        "Refusing to run workers as root", "restarting it in 4 seconds"};
    ASSERT_GE(seen.size(), want.size()) << log;
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + want.size()), want) << log;
    // The pauses are really taken: the third attempt starts at least 1 + 2 seconds after the
    // first (time stamps of the refusals, "...T%H%M%S.%06d").
    static const std::regex stamp(
        R"(T([0-9]{2})([0-9]{2})([0-9]{2})\.([0-9]{6}) \[ *[0-9]+\] \{core\} ERROR: Refusing)");
    std::vector<double> at;
    for (std::sregex_iterator it(log.begin(), log.end(), stamp), end; it != end; ++it)
        at.push_back(std::stoi((*it)[1]) * 3600.0 + std::stoi((*it)[2]) * 60.0 +
                     std::stoi((*it)[3]) + std::stoi((*it)[4]) / 1e6);
    ASSERT_GE(at.size(), 3u) << log;
    double waited = at[2] - at[0];
    if (waited < 0) waited += 86400; // across midnight
    EXPECT_GE(waited, 2.9) << log;
    EXPECT_TRUE(s.d.running());
}
