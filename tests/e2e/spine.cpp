// The manager and its worker as a user meets them: start-up, worker restart, shutdown, the pid
// file and the refusal to run workers as root.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "support/site.h"

using namespace std::chrono_literals;
using qtest::Daemon;
using qtest::FirewallHome;

namespace {

struct Instance {
    FirewallHome home;
    std::string pem;
    int port;
    Instance() : pem(home.path("server.pem")), port(qtest::free_port()) {
        EXPECT_TRUE(qtest::write_self_signed_pem(pem));
    }
    // The usual command line: one frontend on loopback, a backend that need not exist.
    std::vector<std::string> args(std::vector<std::string> extra = {}, bool with_user = true) {
        return qtest::daemon_args("[127.0.0.1]:" + std::to_string(port),
                                  "[127.0.0.1]:" + std::to_string(qtest::free_port()), pem, extra,
                                  with_user);
    }
    // Starts d with args(extra) and waits until its first worker is online (on a new port when
    // something else took the port first).
    bool serve(Daemon &d, const std::vector<std::string> &extra = {}) {
        return qtest::start_on_free_port(d, home, &port, [&](int, std::vector<std::string> *a) {
            *a = args(extra);
            return true;
        });
    }
};

} // namespace

TEST(Spine, StartsTheConfiguredWorkersAndLogsTheBanners) {
    Instance s;
    Daemon d;
    ASSERT_TRUE(s.serve(d, {"--workers=4"})) << d.all();
    ASSERT_TRUE(d.wait_for("initialization complete", 15s)) << d.all();
    for (int i = 0; i < 4; i++)
        ASSERT_TRUE(d.wait_for("{core} Process " + std::to_string(i) + " online", 10s)) << d.all();
    std::string all = d.all();
    EXPECT_NE(all.find("{core} quorvex 2.0.0 starting"), std::string::npos) << all;
    EXPECT_NE(all.find("{core} Loading certificate pem files (1)"), std::string::npos) << all;
    // Log lines carry the time stamp, microseconds and the pid.
    EXPECT_TRUE(std::regex_search(all, std::regex(R"(\d{8}T\d{6}\.\d{6} \[ *\d+\] \{core\})")))
        << all;
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(qtest::child_pids(d.pid).size(), 4u);
    EXPECT_EQ(qtest::count_of(d.all(), "{core} Process 4 online"), 0);
    d.stop();
}

// A frontend port that another process took first ends the start with "Address already in
// use" and status 1; the harness then starts the daemon again on a new port.
TEST(Spine, AStartOnATakenPortEndsAndTheHarnessMovesToAnotherPort) {
    const int taken = qtest::free_port();
    const int holder = qtest::listen_loopback(taken);
    ASSERT_GE(holder, 0);

    Instance s;
    s.port = taken;
    Daemon refused;
    ASSERT_TRUE(refused.start(s.home, s.args()));
    ASSERT_TRUE(refused.wait_exit(15s)) << refused.all();
    EXPECT_TRUE(refused.exited_with(1)) << refused.exit_status;
    EXPECT_NE(refused.all().find("{bind-socket}: Address already in use"), std::string::npos)
        << refused.all();

    std::vector<int> tried;
    Daemon d;
    int port = 0;
    ASSERT_TRUE(qtest::start_on_free_port(d, s.home, &port,
                                          [&](int p, std::vector<std::string> *a) {
                                              s.port = tried.empty() ? taken : p;
                                              tried.push_back(s.port);
                                              *a = s.args();
                                              return true;
                                          }))
        << d.all();
    ASSERT_EQ(tried.size(), 2u);
    EXPECT_EQ(tried[0], taken);
    EXPECT_EQ(port, tried[1]);
    EXPECT_NE(port, taken);
    qtest::TlsClient c;
    EXPECT_TRUE(c.connect("127.0.0.1", port, qtest::fresh_client())) << c.error;
    d.stop();
    close(holder);
}

TEST(Spine, KilledWorkerIsLoggedAndReplacedWithTheSameCoreId) {
    Instance s;
    Daemon d;
    ASSERT_TRUE(s.serve(d)) << d.all();
    std::vector<pid_t> kids;
    ASSERT_TRUE(
        qtest::wait_until([&] { return (kids = qtest::child_pids(d.pid)).size() == 1; }, 5s));
    pid_t first = kids[0];
    ASSERT_EQ(kill(first, SIGKILL), 0);
    std::string msg = "{core} Child " + std::to_string(first) + " was terminated by signal 9.";
    ASSERT_TRUE(d.wait_for(msg, 10s)) << d.all();
    ASSERT_TRUE(qtest::wait_until(
        [&] { return qtest::count_of(d.all(), "{core} Process 0 online") == 2; }, 10s))
        << d.all();
    ASSERT_TRUE(qtest::wait_until(
        [&] {
            kids = qtest::child_pids(d.pid);
            return kids.size() == 1 && kids[0] != first;
        },
        5s));
    EXPECT_TRUE(d.running());
    d.stop();
}

TEST(Spine, SigtermEndsManagerAndWorkerAndRemovesThePidFile) {
    Instance s;
    std::string pidfile = s.home.path("run/quorvex.pid");
    ASSERT_EQ(mkdir(s.home.path("run").c_str(), 0755), 0);
    Daemon d;
    ASSERT_TRUE(s.serve(d, {"--pidfile=" + pidfile})) << d.all();
    EXPECT_EQ(qtest::read_file(pidfile), std::to_string(d.pid));
    std::vector<pid_t> kids;
    ASSERT_TRUE(
        qtest::wait_until([&] { return (kids = qtest::child_pids(d.pid)).size() == 1; }, 5s));
    pid_t worker = kids[0];
    pid_t manager = d.pid;
    d.signal(SIGTERM);
    ASSERT_TRUE(d.wait_exit(10s));
    EXPECT_TRUE(d.exited_with(0)) << d.exit_status;
    EXPECT_NE(d.all().find("{core} Received signal 15, shutting down."), std::string::npos)
        << d.all();
    EXPECT_NE(access(pidfile.c_str(), F_OK), 0) << "pid file left behind";
    // The worker is gone too (it was our grandchild; once reaped by init it vanishes).
    EXPECT_TRUE(qtest::wait_until([&] { return kill(worker, 0) != 0; }, 5s));
    (void)manager;
}

TEST(Spine, LockedPidFileMakesASecondStartFail) {
    Instance s;
    std::string pidfile = s.home.path("quorvex.pid");
    Daemon first;
    ASSERT_TRUE(first.start(s.home, s.args({"--pidfile=" + pidfile, "--log-level=1"})));
    ASSERT_TRUE(qtest::wait_until(
        [&] { return qtest::read_file(pidfile) == std::to_string(first.pid); }, 15s))
        << first.all();

    Instance other; // another frontend port, same pid file
    Daemon second;
    ASSERT_TRUE(second.start(other.home, other.args({"--pidfile=" + pidfile, "--log-level=1"})));
    ASSERT_TRUE(second.wait_exit(15s)) << second.all();
    EXPECT_TRUE(second.exited_with(1)) << second.exit_status;
    std::string want = "FATAL: Could not open pid (-p) file (" + pidfile + "): ";
    EXPECT_NE(second.all().find(want), std::string::npos) << second.all();
    // The first instance still holds its pid file.
    EXPECT_EQ(qtest::read_file(pidfile), std::to_string(first.pid));
    EXPECT_TRUE(first.running());
    first.stop();
}

TEST(Spine, RootWithoutUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    Instance s;
    Daemon d;
    ASSERT_TRUE(d.start(s.home, s.args({"--group=nogroup"}, /*with_user=*/false)));
    ASSERT_TRUE(d.wait_exit(15s)) << d.all();
    EXPECT_TRUE(d.exited_with(1)) << d.exit_status;
    EXPECT_NE(d.all().find("{core} ERROR: Refusing to run workers as root."), std::string::npos)
        << d.all();
    EXPECT_EQ(d.all().find("online"), std::string::npos) << "a worker was started";
}

TEST(Spine, TestModeChecksCertificatesAndExits) {
    Instance s;
    auto r = qtest::run_binary(
        s.home.bin,
        [&] {
            auto a = s.args({"--test"});
            return a;
        }(),
        s.home.dir.path);
    EXPECT_TRUE(r.exited_with(0)) << r.status << r.err;
    EXPECT_NE(r.err.find("Trying to initialize SSL contexts with your certificates\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("quorvex configuration looks ok.\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("online"), std::string::npos);
}

TEST(Spine, UnwritableLogFileEndsWithStatusTwo) {
    Instance s;
    auto r = qtest::run_binary(
        s.home.bin, s.args({"--log-level=1", "--log-filename=" + s.home.path("no/such/dir/x.log")}),
        s.home.dir.path);
    EXPECT_TRUE(r.exited_with(2)) << r.status << r.err;
    EXPECT_NE(r.err.find("FATAL: Unable to open log file: "), std::string::npos) << r.err;
}

TEST(Spine, TestModeWithABrokenCertificateSaysWhyAndFails) {
    Instance s;
    ASSERT_TRUE(qtest::write_file(s.pem, "-----BEGIN CERTIFICATE-----\ngarbage\n"));
    auto r = qtest::run_binary(s.home.bin, s.args({"--test", "--log-level=1"}), s.home.dir.path);
    EXPECT_TRUE(r.exited_with(1)) << r.status << r.err;
    EXPECT_NE(r.err.find("Trying to initialize SSL contexts with your certificates\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("Error loading certificate file " + s.pem), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("configuration looks ok"), std::string::npos) << r.err;
}

// Start-up steps report their failure and the start-up sequence ends the manager with status 1
// before any worker exists.
TEST(Spine, FailedStartUpStepsEndWithStatusOne) {
    struct Case {
        const char *what;
        std::vector<std::string> extra;
        std::string backend; // empty: a loopback one
        const char *logged;
    } cases[] = {
        {"unknown engine", {"-e", "no-such-engine"}, "", "{core} ENGINE initialization failed"},
        {"unresolvable backend", {}, "[no-such-host.invalid]:80", "{getaddrinfo-backend}: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Instance s;
        std::vector<std::string> extra = c.extra;
        std::vector<std::string> a = s.args(extra);
        if (!c.backend.empty())
            for (std::string &arg : a)
                if (arg.rfind("--backend=", 0) == 0) arg = "--backend=" + c.backend;
        auto r = qtest::run_binary(s.home.bin, a, s.home.dir.path);
        EXPECT_TRUE(r.exited_with(1)) << r.status << r.err;
        EXPECT_NE((r.out + r.err).find(c.logged), std::string::npos) << r.out << r.err;
        EXPECT_EQ((r.out + r.err).find("online"), std::string::npos) << r.err;
    }
}

// The log file is handed to the worker user before the workers start; where that is refused
// (no right to give files away: not root, or root without CAP_CHOWN) the start fails with the
// log file's status and says why on standard error.
TEST(Spine, LogFileThatCannotBeHandedToTheUserEndsWithStatusTwo) {
    if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
    if (geteuid() == getpwnam("nobody")->pw_uid) GTEST_SKIP() << "running as nobody";
    Instance s;
    std::string log = s.home.path("quorvex.log");
    auto r = qtest::run_binary(
        s.home.bin,
        s.args({"--log-level=1", "--log-filename=" + log, "--user=nobody"}, /*with_user=*/false),
        s.home.dir.path, 20s, [] {
            // Root keeps every other right; only giving files away is taken.
            if (geteuid() == 0 && prctl(PR_CAPBSET_DROP, CAP_CHOWN, 0, 0, 0) != 0) _exit(126);
        });
    ASSERT_FALSE(r.exited_with(126)) << "cannot drop CAP_CHOWN here";
    EXPECT_TRUE(r.exited_with(2)) << r.status << r.err;
    EXPECT_NE(r.err.find("FATAL: Unable to hand log file " + log +
                         " to the worker user: Operation not permitted"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("online"), std::string::npos) << r.err;
}

// A worker that cannot take the configured identity says which call failed and ends before it
// serves; the manager goes on and restarts it. Root without CAP_SETGID makes setgroups fail.
TEST(Spine, WorkerThatCannotDropPrivilegesSaysWhyAndEndsWithStatusOne) {
    if (geteuid() != 0 || qtest::unprivileged_user().empty()) GTEST_SKIP() << "needs root";
    Instance s;
    // The manager never ends by itself here: the run is cut once the manager has reported the
    // worker's end (or after twenty seconds on a machine too loaded to get there).
    const std::regex child_ended(R"(\{core\} Child \d+ exited with status 1\.)");
    auto r = qtest::run_binary(
        s.home.bin, s.args(), s.home.dir.path, 20s,
        [] {
            if (prctl(PR_CAPBSET_DROP, CAP_SETGID, 0, 0, 0) != 0) _exit(126);
        },
        [&](const std::string &err) { return std::regex_search(err, child_ended); });
    ASSERT_FALSE(r.exited_with(126)) << "cannot drop CAP_SETGID here";
    EXPECT_NE(r.err.find("setgroups: Operation not permitted"), std::string::npos) << r.err;
    EXPECT_TRUE(std::regex_search(r.err, child_ended)) << r.err;
    EXPECT_EQ(r.err.find("online"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Assert error"), std::string::npos) << r.err;
}
