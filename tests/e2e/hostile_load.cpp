// Hostile clients, flaky backends and careless operators against the real daemon: the
// request-head, idle and backend timeouts under a low descriptor limit while a normal client
// keeps being served; closing the longest-idle connections near the limit; the per-client
// cap; responses cut by the backend seen by the client as cut; an attack log nobody reads;
// log values that try to forge lines; SIGUSR1 and the other signals; a worker's memory out
// of reach of its own user; CPU pinning within the inherited mask; a catastrophic rule.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>

#include "conn_fixture.h"

using namespace conn_e2e;
using qtest::BackendMode;
using qtest::BackendServer;
using qtest::TlsClient;

namespace {

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string kGet = "GET /z HTTP/1.1\r\nHost: t\r\n\r\n";
const char kDropCfg[] = "ruleEngine drop\n";
const char kRules[] = "MainRule \"str:evil\" \"msg:evil arg\" \"mz:ARGS\" id:1100;\n"
                      "MainRule \"rx:(a+)+$\" \"msg:catastrophic\" \"mz:ARGS\" id:1300;\n";

// One request, its whole response (a Content-Length body), on an open connection.
bool served(TlsClient &c, const std::string &expect = kOk) {
    if (!c.send_all(kGet)) return false;
    std::string got;
    return c.recv_exact(expect.size(), got, 10000) && got == expect;
}

bool fresh_client_served(Proxy &p) {
    TlsClient c;
    if (!p.connect(c, tmo(5000))) return false;
    bool ok = served(c);
    c.close_notify();
    return ok;
}

// Reads until the daemon ends the connection; true when it did so within the time.
bool ended(TlsClient &c, int timeout_ms) {
    char b[4096];
    for (int i = 0; i < 1000; i++) {
        long r = c.recv_some(b, sizeof b, timeout_ms);
        if (r == -2) return false;
        if (r <= 0) return true;
    }
    return false;
}

// A sanitized daemon (./run sanitize) reports what it found on standard error.
bool no_sanitizer_report(const Proxy &p) {
    const std::string e = p.d.err() + p.log();
    return e.find("ERROR: AddressSanitizer") == std::string::npos &&
           e.find("runtime error:") == std::string::npos &&
           e.find("LeakSanitizer") == std::string::npos;
}

} // namespace

TEST(HostileLoad, TimeoutsCloseSlowHeadsIdleClientsAndSilentBackendsWhileServing) {
    BackendServer be;
    ASSERT_TRUE(be.start(be_opts(BackendMode::Fixed, kOk)));
    BackendServer silent;
    ASSERT_TRUE(silent.start(be_opts(BackendMode::Silent)));
    const std::vector<std::string> fast = {"--client-header-timeout=1", "--client-idle-timeout=2",
                                           "--backend-read-timeout=1"};
    Proxy p;
    p.nofile = 256;
    ASSERT_TRUE(p.start(be.address(), "", fast)) << p.d.all();

    // Slow heads: the first bytes of a head and then nothing.
    std::vector<std::unique_ptr<TlsClient>> slow;
    for (int i = 0; i < 8; i++) {
        slow.push_back(std::make_unique<TlsClient>());
        ASSERT_TRUE(p.connect(*slow.back(), tmo(5000))) << slow.back()->error;
        ASSERT_TRUE(slow.back()->send_all("GET /slow HTTP/1.1\r\nHost: t\r\nX-A: "));
    }
    // Idle keep-alive clients: one request served, then silence.
    std::vector<std::unique_ptr<TlsClient>> idle;
    for (int i = 0; i < 4; i++) {
        idle.push_back(std::make_unique<TlsClient>());
        ASSERT_TRUE(p.connect(*idle.back(), tmo(5000)));
        ASSERT_TRUE(served(*idle.back()));
    }
    // A client that never sends anything after its handshake.
    TlsClient mute;
    ASSERT_TRUE(p.connect(mute, tmo(5000)));
    // Meanwhile a normal client keeps being served, request after request, while the others
    // are closed one by one (each round takes well under its idle time).
    std::vector<TlsClient *> doomed{&mute};
    for (auto &c : slow)
        doomed.push_back(c.get());
    for (auto &c : idle)
        doomed.push_back(c.get());
    std::vector<bool> gone(doomed.size(), false);
    TlsClient normal;
    ASSERT_TRUE(p.connect(normal, tmo(5000)));
    size_t n_gone = 0;
    for (int round = 0; round < 60 && n_gone < doomed.size(); round++) {
        ASSERT_TRUE(served(normal)) << round;
        for (size_t i = 0; i < doomed.size(); i++) {
            if (!gone[i] && ended(*doomed[i], 30)) {
                gone[i] = true;
                n_gone++;
            }
        }
    }
    EXPECT_EQ(n_gone, doomed.size());
    EXPECT_TRUE(served(normal));
    EXPECT_GE(count_of(p.log(), "client header timeout"), 9u) << p.log();
    EXPECT_GE(count_of(p.log(), "client idle timeout"), 4u);
    EXPECT_TRUE(fresh_client_served(p));
    normal.close_notify();
    EXPECT_TRUE(p.settled());

    // A backend that accepts and never answers: the client's connection ends, without
    // close_notify, and the daemon goes on serving.
    Proxy q;
    ASSERT_TRUE(q.start(silent.address(), "", fast)) << q.d.all();
    TlsClient waiting;
    ASSERT_TRUE(q.connect(waiting, tmo(5000)));
    ASSERT_TRUE(waiting.send_all(kGet));
    EXPECT_TRUE(ended(waiting, 8000));
    EXPECT_FALSE(waiting.close_notify_seen());
    EXPECT_TRUE(q.d.wait_for("backend read timeout", 5s)) << q.log();
    EXPECT_TRUE(q.d.running());
    EXPECT_TRUE(no_sanitizer_report(p) && no_sanitizer_report(q));
}

TEST(HostileLoad, NearTheDescriptorLimitTheLongestIdleGoFirst) {
    Proxy p;
    ASSERT_TRUE(p.start(be_opts(BackendMode::Fixed, kOk))) << p.d.all();
    BackendServer &be = p.backend;
    const int base = p.base_fds;
    p.d.stop();
    // Room for a handful of connections above the reserve, and far more clients than that.
    Proxy q;
    q.nofile = (rlim_t)base + 48;
    ASSERT_TRUE(q.start(be.address())) << q.d.all();
    EXPECT_TRUE(q.d.wait_for("{core} Descriptor limit " + std::to_string(base + 48), 2s))
        << q.log();
    std::vector<std::unique_ptr<TlsClient>> held;
    for (int i = 0; i < 30; i++) {
        held.push_back(std::make_unique<TlsClient>());
        // Every new client gets in, and is served: older idle ones make room.
        ASSERT_TRUE(q.connect(*held.back(), tmo(5000))) << i << " " << held.back()->error;
        ASSERT_TRUE(served(*held.back())) << i;
    }
    EXPECT_TRUE(ended(*held.front(), 5000)); // the longest idle went first
    EXPECT_GE(count_of(q.log(), "descriptor limit near: closing the longest-idle connection"), 10u);
    EXPECT_EQ(count_of(q.log(), "{backend-socket}: Too many open files"), 0u);
    EXPECT_TRUE(served(*held.back())); // the newest is still there
    held.clear();
    EXPECT_TRUE(q.settled());
}

TEST(HostileLoad, ConnectionsPerClientAddressAreCapped) {
    Proxy p;
    ASSERT_TRUE(p.start(be_opts(BackendMode::Fixed, kOk), "", {"--max-conns-per-client=2"}))
        << p.d.all();
    TlsClient a, b;
    ASSERT_TRUE(p.connect(a, tmo(5000)));
    ASSERT_TRUE(p.connect(b, tmo(5000)));
    {
        TlsClient third;
        EXPECT_FALSE(p.connect(third, tmo(3000))); // closed at accept, no handshake
    }
    EXPECT_TRUE(served(a));
    a.close_notify();
    // A slot is free again once one of them has gone.
    EXPECT_TRUE(qtest::wait_until([&] { return fresh_client_served(p); }, 5s));
    b.close_notify();
    EXPECT_TRUE(p.settled());
}

TEST(HostileLoad, ResponsesCutByTheBackendReachTheClientAsCut) {
    struct Case {
        const char *name;
        std::string response;
        bool reset;
        bool clean; // close_notify expected
    } cases[] = {
        {"close before the announced length",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", false, false},
        {"reset in the middle of the body",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true, false},
        {"close inside a chunked body",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n", false, false},
        {"close in the middle of the head", "HTTP/1.1 200 OK\r\nContent-Le", false, false},
        {"complete response, then close", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789",
         false, true},
        {"complete chunked response, then close",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n", false,
         true},
        {"body delimited by the close", "HTTP/1.1 200 OK\r\n\r\n0123456789", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BackendServer be;
        qtest::BackendOptions o = be_opts(BackendMode::Fixed, c.response);
        o.close_after_response = true;
        o.reset_on_close = c.reset;
        ASSERT_TRUE(be.start(o));
        Proxy p;
        ASSERT_TRUE(p.start(be.address())) << p.d.all();
        TlsClient cl;
        ASSERT_TRUE(p.connect(cl, tmo(5000)));
        ASSERT_TRUE(cl.send_all(kGet));
        std::string got = cl.recv_until_close(1 << 16, 8000);
        EXPECT_TRUE(cl.closed());
        EXPECT_EQ(got, c.response); // everything the backend sent arrives
        EXPECT_EQ(cl.close_notify_seen(), c.clean) << p.log();
        EXPECT_TRUE(no_sanitizer_report(p));
    }
}

TEST(HostileLoad, AttackLogNobodyReadsNeverStallsService) {
    BackendServer be;
    ASSERT_TRUE(be.start(be_opts(BackendMode::Fixed, kOk)));
    Proxy p(""); // alert mode: attacks are logged and passed
    p.home.add_rule_file("test.rule", kRules);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    p.d.stdout_fd = out[1];
    ASSERT_TRUE(p.start(be.address())) << p.d.all();
    close(out[1]);
    // Far more entries than the pipe and the worker's queue hold; nothing reads the pipe.
    TlsClient c;
    ASSERT_TRUE(p.connect(c, tmo(5000)));
    const std::string attack =
        "GET /z?q=evil" + std::string(1500, 'x') + " HTTP/1.1\r\nHost: t\r\n\r\n";
    for (int i = 0; i < 600; i++) {
        ASSERT_TRUE(c.send_all(attack)) << i;
        std::string got;
        ASSERT_TRUE(c.recv_exact(kOk.size(), got, 10000)) << i;
    }
    EXPECT_TRUE(fresh_client_served(p));
    // Drained now: the entries the queue kept arrive, then the count of the lost ones.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::string text;
    char buf[65536];
    bool lost_line = qtest::wait_until(
        [&] {
            ssize_t n;
            while ((n = read(out[0], buf, sizeof buf)) > 0)
                text.append(buf, (size_t)n);
            return text.find("[*LOST*]") != std::string::npos;
        },
        10s);
    EXPECT_TRUE(lost_line);
    size_t kept = count_of(text, "[*ALERT*]");
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 600u);
    const size_t at = text.find("[*LOST*] ");
    ASSERT_NE(at, std::string::npos);
    const unsigned long lost = strtoul(text.c_str() + at + 9, nullptr, 10);
    EXPECT_EQ(kept + lost, 600u) << text.substr(at, 80);
    EXPECT_TRUE(p.d.wait_for("attack-log entries dropped (stdout)", 5s));
    EXPECT_TRUE(no_sanitizer_report(p));
    close(out[0]);
}

TEST(HostileLoad, LoggedValuesCannotForgeLines) {
    BackendServer be;
    ASSERT_TRUE(be.start(be_opts(BackendMode::Fixed, kOk)));
    Proxy p(kDropCfg);
    p.home.add_rule_file("test.rule", kRules);
    ASSERT_TRUE(p.start(be.address())) << p.d.all();
    TlsClient c;
    ASSERT_TRUE(p.connect(c, tmo(5000)));
    ASSERT_TRUE(c.send_all(
        "GET /x%0d%0a2024-01-01%2000:00:00%20%201.2.3.4:1%20[*DROP*]/?q=evil%0aforged%22%5c"
        " HTTP/1.1\r\nHost: t\r\n\r\n"));
    (void)c.recv_until_close(1 << 16, 5000);
    ASSERT_TRUE(qtest::wait_until(
        [&] { return p.d.out().find("[*DROP*]  [1100]") != std::string::npos; }, 5s))
        << p.d.out();
    std::string out = p.d.out();
    std::string entry = out.substr(out.find("[*DROP*]  [1100]"));
    entry = entry.substr(0, entry.find('\n'));
    EXPECT_NE(entry.find("evil\\nforged\\\"\\\\"), std::string::npos) << entry;
    EXPECT_NE(entry.find("evil arg"), std::string::npos) << entry; // the message ends the same line
    EXPECT_EQ(count_of(out, "[*DROP*]"), 1u) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos);
}

TEST(HostileLoad, CatastrophicExpressionIsBoundedAndFailsClosed) {
    BackendServer be;
    ASSERT_TRUE(be.start(be_opts(BackendMode::Record)));
    Proxy p(kDropCfg);
    p.home.add_rule_file("test.rule", kRules);
    ASSERT_TRUE(p.start(be.address())) << p.d.all();
    TlsClient c;
    ASSERT_TRUE(p.connect(c, tmo(5000)));
    ASSERT_TRUE(c.send_all("GET /z?q=" + std::string(6600, 'a') + "! HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::string reply = c.recv_until_close(1 << 16, 20000);
    EXPECT_NE(reply.find("QUORVEX"), std::string::npos) << reply.substr(0, 200); // the block page
    EXPECT_TRUE(p.d.wait_for("expression reached its match limit, counted as a match: (a+)+$", 5s))
        << p.d.out() << p.d.err();
    EXPECT_EQ(be.received(0), "");
    // A second hit of the same rule blocks as well and is not reported again.
    TlsClient c2;
    ASSERT_TRUE(p.connect(c2, tmo(5000)));
    ASSERT_TRUE(
        c2.send_all("GET /y?q=" + std::string(7000, 'a') + "! HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_NE(c2.recv_until_close(1 << 16, 20000).find("QUORVEX"), std::string::npos);
    EXPECT_EQ(count_of(p.log(), "expression reached its match limit"), 1u);
    EXPECT_TRUE(p.d.running());
}

TEST(HostileLoad, SignalsReopenLogsAndNoneEndsTheManager) {
    Proxy p;
    ASSERT_TRUE(p.start(be_opts(BackendMode::Fixed, kOk))) << p.d.all();
    const std::string log = p.home.path("quorvex.log");
    const std::string moved = log + ".1";
    ASSERT_EQ(rename(log.c_str(), moved.c_str()), 0);
    p.d.signal(SIGUSR1);
    ASSERT_TRUE(qtest::wait_until(
        [&] {
            return qtest::read_file(log).find("{core} Reopening log files") != std::string::npos;
        },
        5s));
    // The worker writes to the new file too.
    EXPECT_TRUE(qtest::wait_until(
        [&] {
            return fresh_client_served(p) &&
                   qtest::read_file(log).find("proxy connect") != std::string::npos;
        },
        5s))
        << qtest::read_file(log);
    const size_t old_size = qtest::read_file(moved).size();
    EXPECT_TRUE(fresh_client_served(p));
    EXPECT_EQ(qtest::read_file(moved).size(), old_size);
    // Signals nobody documented for stopping the service do not stop it.
    pid_t w = p.worker();
    for (int s : {SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGQUIT, SIGRTMIN + 3}) {
        p.d.signal(s);
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(p.d.running()) << s;
    }
    EXPECT_EQ(p.worker(), w);
    EXPECT_TRUE(fresh_client_served(p));
}

TEST(HostileLoad, WorkerMemoryIsOutOfReachOfItsOwnUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start the daemon with user=nobody";
    struct passwd *pw = getpwnam(qtest::unprivileged_user().c_str());
    ASSERT_NE(pw, nullptr);
    // From a process of the worker's user: can /proc/<worker>/mem be opened?
    auto readable_by_user = [&](pid_t worker) {
        pid_t k = fork();
        if (k == 0) {
            if (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(3);
            std::string path = "/proc/" + std::to_string(worker) + "/mem";
            int fd = open(path.c_str(), O_RDONLY);
            _exit(fd >= 0 ? 0 : 1);
        }
        int st = 0;
        waitpid(k, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 4;
    };
    const std::string yama = qtest::read_file("/proc/sys/kernel/yama/ptrace_scope");
    const bool yama_restricts = !yama.empty() && yama[0] != '0';
    BackendServer be;
    ASSERT_TRUE(be.start(be_opts(BackendMode::Fixed, kOk)));
    for (bool dumps : {false, true}) {
        SCOPED_TRACE(dumps ? "core-dumps on" : "default");
        Proxy p;
        std::vector<std::string> extra;
        if (dumps) extra.push_back("--core-dumps");
        ASSERT_TRUE(p.start(be.address(), "", extra)) << p.d.all();
        int r = readable_by_user(p.worker());
        ASSERT_NE(r, 3) << "could not become the worker's user";
        // With core-dumps the same open works: the check above really reaches the worker
        // (unless Yama restricts ptrace to descendants, which refuses it either way).
        if (dumps && yama_restricts) continue;
        EXPECT_EQ(r, dumps ? 0 : 1);
    }
}

TEST(HostileLoad, CpuPinningStaysWithinTheInheritedMask) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    int last = -1;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &mine)) last = c;
    ASSERT_GE(last, 0);
    if (last == 0) GTEST_SKIP() << "only CPU 0 available";
    BackendServer be;
    ASSERT_TRUE(be.start(be_opts(BackendMode::Fixed, kOk)));
    Proxy p;
    p.d.cpu = last; // as under "taskset -c <last>"
    ASSERT_TRUE(p.start(be.address())) << p.d.all();
    EXPECT_TRUE(p.d.wait_for("{core} Successfully attached to CPU #" + std::to_string(last), 3s))
        << p.log();
    std::ifstream st("/proc/" + std::to_string(p.worker()) + "/status");
    std::string line, allowed;
    while (std::getline(st, line))
        if (line.rfind("Cpus_allowed_list:", 0) == 0) allowed = line.substr(line.find(':') + 1);
    EXPECT_EQ(allowed.substr(allowed.find_first_not_of(" \t")), std::to_string(last));
    EXPECT_TRUE(fresh_client_served(p));
}
