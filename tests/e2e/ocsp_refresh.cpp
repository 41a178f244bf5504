// The OCSP refresh process of the real daemon against a real responder (`openssl ocsp` on a
// loopback port, with an index file made at test time): staples fetched and handed to the
// running worker, failures that keep the old staple, responses that must be refused, and
// the process's end with the manager.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include "support/certs.h"
#include "support/site.h"

namespace {

using namespace std::chrono_literals;

// `openssl ocsp` serving answers from an index file, signed by signer.
struct Responder {
    pid_t pid = -1;
    int port = 0;
    std::string out;
    ~Responder() { stop(); }
    bool start(const qtest::TempDir &dir, const std::string &index, const qtest::TestCert &ca,
               const qtest::TestCert &signer, int port_,
               const std::vector<std::string> &extra = {}) {
        port = port_;
        std::string idx = dir / "index.txt", cap = dir / "ca-only.pem", sp = dir / "rsigner.pem",
                    kp = dir / "rkey.pem";
        out = dir / "responder.out";
        if (!qtest::write_file(idx, index) || !qtest::write_file(idx + ".attr", "") ||
            !qtest::write_bytes(cap, qtest::cert_pem(ca)) ||
            !qtest::write_bytes(sp, qtest::cert_pem(signer)) ||
            !qtest::write_bytes(kp, qtest::key_pem(signer)))
            return false;
        std::vector<std::string> args{"openssl",  "ocsp", "-port", std::to_string(port),
                                      "-index",   idx,    "-CA",   cap,
                                      "-rsigner", sp,     "-rkey", kp};
        args.insert(args.end(), extra.begin(), extra.end());
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            FILE *f = freopen(out.c_str(), "w", stdout);
            (void)f;
            dup2(1, 2);
            std::vector<char *> av;
            for (auto &a : args)
                av.push_back(a.data());
            av.push_back(nullptr);
            execvp("openssl", av.data());
            _exit(127);
        }
        // Ready once it says so. (A probe connection closed without a request would keep
        // this single-connection responder busy for good.)
        return qtest::wait_until(
            [&] {
                return qtest::read_file(out).find("waiting for OCSP client connections") !=
                       std::string::npos;
            },
            10s);
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        bool gone = qtest::wait_until([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 5s);
        if (!gone) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

std::string md5_cache_name(const std::string &dir, const std::string &path) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(path.data(), path.size(), md, &n, EVP_md5(), nullptr);
    return dir + "/" + qtest::hex_string(md, n);
}

// Status of leaf in a DER response ("good", "revoked", ...), or "" when it has none.
std::string status_in(const std::string &der, const qtest::TestCert &leaf,
                      const qtest::TestCert &ca) {
    const unsigned char *p = (const unsigned char *)der.data();
    OCSP_RESPONSE *r = d2i_OCSP_RESPONSE(nullptr, &p, (long)der.size());
    OCSP_BASICRESP *b = r ? OCSP_response_get1_basic(r) : nullptr;
    OCSP_CERTID *id = OCSP_cert_to_id(nullptr, leaf.x509(), ca.x509());
    int st = -1, reason = 0;
    std::string s;
    if (b && id && OCSP_resp_find_status(b, id, &st, &reason, nullptr, nullptr, nullptr) == 1)
        s = OCSP_cert_status_str(st);
    OCSP_CERTID_free(id);
    OCSP_BASICRESP_free(b);
    OCSP_RESPONSE_free(r);
    return s;
}

// A firewall home, a CA and certificates whose responder is 127.0.0.1:rport, the cache
// directory, an echo backend, and the daemon started on them.
struct Refresher : qtest::Site {
    qtest::Daemon &d = daemon;
    qtest::TestCert ca = qtest::make_cert({.cn = "Refresh CA", .ca = true});
    int rport = qtest::free_port();
    std::string url = "http://127.0.0.1:" + std::to_string(rport) + "/";
    std::string dir = home.path("ocsp");
    std::string log = home.path("quorvex.log");

    Refresher() {
        log_file = true;
        extra_args = {"--ocsp-dir=" + dir};
        EXPECT_TRUE(qtest::write_file(dir + "/.keep", ""));
        chmod(dir.c_str(), 0777); // the refresh process runs as the unprivileged user
        qtest::BackendOptions bo;
        bo.mode = qtest::BackendMode::Echo;
        EXPECT_TRUE(backend.start(bo));
    }
    qtest::TestCert leaf(const std::string &cn) {
        return qtest::make_cert({.cn = cn, .dns = {cn}, .ocsp_url = url}, &ca);
    }
    std::string pem(const std::string &name, const qtest::TestCert &c) {
        std::string p = home.path(name);
        EXPECT_TRUE(qtest::write_pem(p, c, {.chain = {&ca}}));
        return p;
    }
    std::string cache(const std::string &pem) { return md5_cache_name(dir, pem); }
    // Has r answer "good" for leaf at the responder address, signed by the CA.
    bool answer_good(Responder &r, const qtest::TestCert &leaf,
                     const std::vector<std::string> &extra = {}) {
        return r.start(home.dir, qtest::ocsp_index({{&leaf, qtest::OcspStatus::Good}}), ca, ca,
                       rport, extra);
    }
    // Short time-outs so that failures show within a second.
    bool start(const std::vector<std::string> &certs, const std::string &more_cfg = "",
               const std::vector<std::string> &more_env = {}) {
        config = "ocsp-resp-tmo = 1\nocsp-connect-tmo = 1\n" + more_cfg;
        pems = certs;
        env = more_env;
        return start_daemon(backend.address());
    }
    // The staple a client asking for one gets now ("<failed>" when the handshake failed).
    std::string staple(const std::string &sni = "", int at = 0) {
        qtest::TlsClient c;
        qtest::TlsClientOptions o;
        o.status_request = true;
        o.sni = sni;
        if (!c.connect("127.0.0.1", at ? at : port, o)) return "<failed>";
        std::string r = c.ocsp_response();
        c.close();
        return r;
    }
    // The worker, as its "online" line names it (process ids wrap, so their order says
    // nothing), or -1.
    pid_t worker() {
        const std::vector<pid_t> online = qtest::online_pids(d.log());
        return online.empty() ? -1 : online.back();
    }
    // The manager's other child: the refresh process, or -1.
    pid_t refresh() {
        pid_t w = worker();
        for (pid_t p : qtest::child_pids(d.pid))
            if (p != w) return p;
        return -1;
    }
    std::string sched(const std::string &pem, int secs) {
        return "{ocsp} Refresh of OCSP staple for " + pem + " scheduled in " +
               std::to_string(secs) + " seconds";
    }
};

// No staple at start: the responder is asked at once; the worker serves the answer without a
// restart, from the cache file named by the MD5 of the certificate file name. A revoked
// certificate gets no staple and is tried again after 300 seconds.
TEST(OcspRefresh, MissingStapleIsFetchedAtOnceAndServedByTheRunningWorker) {
    Refresher s;
    auto good = s.leaf("good.example.com");
    auto revoked = s.leaf("revoked.example.com");
    std::string gp = s.pem("good.pem", good), rp = s.pem("revoked.pem", revoked);
    // A temporary file of an earlier refresh process that was killed while writing.
    std::string stale = s.cache(gp) + ".Ab12Cd";
    ASSERT_TRUE(qtest::write_file(stale, "partial"));
    Responder r;
    ASSERT_TRUE(r.start(s.home.dir,
                        qtest::ocsp_index({{&good, qtest::OcspStatus::Good},
                                           {&revoked, qtest::OcspStatus::Revoked}}),
                        s.ca, s.ca, s.rport))
        << qtest::read_file(r.out);
    // good.pem is a global certificate and the certificate of a second frontend: two contexts,
    // one refresh.
    int port2 = qtest::free_port();
    ASSERT_TRUE(s.start({rp, gp}, "frontend = {\n  host = \"127.0.0.1\"\n  port = \"" +
                                      std::to_string(port2) + "\"\n  pem-file = \"" + gp +
                                      "\"\n}\n"))
        << s.d.all();
    ASSERT_TRUE(s.d.wait_for("{core} Listening on 127.0.0.1:" + std::to_string(port2), 5s))
        << s.d.log();
    pid_t worker = s.worker();

    EXPECT_TRUE(s.d.wait_for(s.sched(gp, 0), 10s)) << s.d.log();
    ASSERT_TRUE(s.d.wait_for("{ocsp} Retrieved new staple for cert " + gp, 15s)) << s.d.log();
    // The responder gives no next-update: the next refresh after the interval.
    EXPECT_TRUE(s.d.wait_for(s.sched(gp, 1800), 5s)) << s.d.log();
    std::string der;
    EXPECT_TRUE(qtest::wait_until(
        [&] {
            der = s.staple("good.example.com");
            return !der.empty() && der != "<failed>";
        },
        20s))
        << s.d.log();
    EXPECT_EQ(status_in(der, good, s.ca), "good");
    EXPECT_TRUE(qtest::wait_until([&] { return s.staple("", port2) == der; }, 20s))
        << "the second frontend's context of the same file";
    EXPECT_EQ(qtest::read_file(s.cache(gp)), der);
    struct stat st;
    ASSERT_EQ(stat(s.cache(gp).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(s.d.log().find("{core} Loaded cached OCSP staple for cert '" + gp + "'"),
              std::string::npos);
    EXPECT_EQ(s.worker(), worker) << "the same worker serves the new staple";
    EXPECT_EQ(qtest::child_pids(s.d.pid).size(), 2u);
    EXPECT_NE(access(stale.c_str(), F_OK), 0) << "stale temporary file removed";

    EXPECT_TRUE(s.d.wait_for("{core} Certificate " + rp + " has status revoked", 10s)) << s.d.log();
    EXPECT_NE(s.d.log().find("{core} Certificate " + rp + " revocation reason: keyCompromise"),
              std::string::npos);
    EXPECT_TRUE(s.d.wait_for(s.sched(rp, 300), 5s)) << s.d.log();
    EXPECT_EQ(s.staple("revoked.example.com"), "");
    EXPECT_NE(access(s.cache(rp).c_str(), F_OK), 0);
    auto count = [&](const std::string &needle) {
        std::string l = s.d.log();
        size_t n = 0;
        for (size_t at = l.find(needle); at != std::string::npos; at = l.find(needle, at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(count(s.sched(gp, 0)), 1u) << s.d.log();
    EXPECT_EQ(count("{ocsp} Retrieved new staple for cert " + gp), 1u) << s.d.log();
    s.d.stop();
}

// A reload that changes a refresh setting replaces the refresh process at once (SIGTERM, status
// 0, no restart delay); the new one works with the new settings and starts from the staple
// the workers serve.
TEST(OcspRefresh, ReloadReplacesTheRefreshProcess) {
    Refresher s;
    auto leaf = s.leaf("www.example.com");
    std::string pem = s.pem("www.pem", leaf);
    Responder r;
    ASSERT_TRUE(s.answer_good(r, leaf));
    ASSERT_TRUE(s.start({pem})) << s.d.all();
    ASSERT_TRUE(s.d.wait_for(s.sched(pem, 1800), 15s)) << s.d.log();
    pid_t old = s.refresh();
    ASSERT_GT(old, 0);

    ASSERT_TRUE(qtest::write_file(s.config_path, "ocsp-resp-tmo = 1\nocsp-connect-tmo = 1\n"
                                                 "ocsp-refresh-interval = 900\n"));
    s.d.signal(SIGHUP);
    EXPECT_TRUE(s.d.wait_for("{core} Child " + std::to_string(old) + " exited with status 0.", 15s))
        << s.d.log();
    EXPECT_TRUE(s.d.wait_for(s.sched(pem, 900), 15s)) << s.d.log();
    // The process that wrote that line (the pid in its "[ pid]" prefix).
    std::string l = s.d.log();
    auto at = l.find(s.sched(pem, 900));
    auto open = at == std::string::npos ? std::string::npos : l.rfind('[', at);
    pid_t now = open == std::string::npos ? -1 : atoi(l.c_str() + open + 1);
    EXPECT_GT(now, 0);
    EXPECT_NE(now, old);
    auto kids = qtest::child_pids(s.d.pid);
    EXPECT_NE(std::find(kids.begin(), kids.end(), now), kids.end());
    EXPECT_EQ(s.d.log().find("restarting it in"), std::string::npos) << s.d.log();
    s.d.stop();
}

// A responder named by an IPv6 address.
TEST(OcspRefresh, ResponderAtAnIpv6Address) {
    Refresher s;
    s.url = "http://[::1]:" + std::to_string(s.rport) + "/";
    auto leaf = s.leaf("www.example.com");
    std::string pem = s.pem("www.pem", leaf);
    Responder r;
    ASSERT_TRUE(s.answer_good(r, leaf));
    ASSERT_TRUE(s.start({pem})) << s.d.all();
    ASSERT_TRUE(s.d.wait_for("{ocsp} Retrieved new staple for cert " + pem, 15s)) << s.d.log();
    EXPECT_TRUE(qtest::wait_until([&] { return status_in(s.staple(), leaf, s.ca) == "good"; }, 20s))
        << s.d.log();
    s.d.stop();
}

// SIGTERM (as a reload sends it) reaches the process while it waits for a responder: it
// leaves at once with status 0, before the reply time-out, and leaves no file behind.
TEST(OcspRefresh, TerminationInterruptsAnExchange) {
    Refresher s;
    qtest::BackendServer silent;
    qtest::BackendOptions bo;
    bo.mode = qtest::BackendMode::Silent;
    ASSERT_TRUE(silent.start(bo));
    s.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
    auto leaf = s.leaf("www.example.com");
    std::string pem = s.pem("www.pem", leaf);
    ASSERT_TRUE(s.start({pem}, "ocsp-resp-tmo = 60\n")) << s.d.all();
    ASSERT_TRUE(silent.wait_connections(1, 10s)) << s.d.log();
    pid_t refresh = s.refresh();
    ASSERT_GT(refresh, 0);
    kill(refresh, SIGTERM);
    EXPECT_TRUE(
        s.d.wait_for("{core} Child " + std::to_string(refresh) + " exited with status 0.", 10s))
        << s.d.log();
    EXPECT_EQ(s.d.log().find("Transmission timeout"), std::string::npos);
    EXPECT_EQ(qtest::run_binary("/bin/ls", {"-A", s.dir}).out, ".keep\n");
    s.d.stop();
}

// Failures keep the staple the workers serve and retry after 300 seconds: a responder that
// accepts and never answers, a refused connection, a cache directory the process cannot write,
// and an answer signed by a key that is not the issuer's.
TEST(OcspRefresh, FailuresKeepTheOldStapleAndRetryLater) {
    struct Case {
        const char *what;
        enum { Silent, Unreachable, Refused, Unwritable, Foreign } kind;
        std::string message; // %p: port of the responder, %d: cache directory
    } cases[] = {
        {"silent responder", Case::Silent,
         "{ocsp} Error: Transmission timeout for 127.0.0.1:%p. Consider increasing parameter "
         "'ocsp-resp-tmo' [current value: 1.000s]"},
        {"connection never completes", Case::Unreachable,
         "{ocsp} Error: Connection to 127.0.0.1:%p timed out. Hit parameter 'ocsp-connect-tmo "
         "[current value: 1.000s]"},
        {"refused connection", Case::Refused, "{ocsp} Error connecting to 127.0.0.1:%p"},
        {"unwritable ocsp-dir", Case::Unwritable,
         "{ocsp} Error: ocsp-dir '%d' is not writable for the configured user"},
        {"foreign signer", Case::Foreign, "{ocsp} Refused OCSP response for cert "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Refresher s;
        auto leaf = s.leaf("www.example.com");
        std::string pem = s.pem("www.pem", leaf);
        // The staple in the cache runs out in 5 minutes, so the process asks at once.
        std::string old = qtest::make_ocsp_response(leaf, s.ca, {.next_update = 300});
        ASSERT_TRUE(qtest::write_bytes(s.cache(pem), old));
        chmod(s.cache(pem).c_str(), 0644);

        qtest::BackendServer silent;
        Responder r;
        int full = -1; // a listener whose queue is full: further SYNs go unanswered
        std::vector<int> queued;
        auto foreign = qtest::make_cert({.cn = "Refresh CA", .ca = true});
        std::string index = qtest::ocsp_index({{&leaf, qtest::OcspStatus::Good}});
        if (c.kind == Case::Silent || c.kind == Case::Unreachable) {
            if (c.kind == Case::Silent) {
                qtest::BackendOptions bo;
                bo.mode = qtest::BackendMode::Silent;
                ASSERT_TRUE(silent.start(bo));
                s.rport = silent.port();
            } else {
                full = qtest::listen_loopback(0, 0, &s.rport);
                ASSERT_GE(full, 0);
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                sa.sin_port = htons(uint16_t(s.rport));
                // Fill the accept queue; the kernel then drops new SYNs.
                for (int i = 0; i < 4; i++) {
                    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                    connect(fd, (sockaddr *)&sa, sizeof sa);
                    queued.push_back(fd);
                }
            }
            // The certificate names this responder.
            s.url = "http://127.0.0.1:" + std::to_string(s.rport) + "/";
            leaf = s.leaf("www.example.com");
            pem = s.pem("www.pem", leaf);
            old = qtest::make_ocsp_response(leaf, s.ca, {.next_update = 300});
            ASSERT_TRUE(qtest::write_bytes(s.cache(pem), old));
        } else if (c.kind == Case::Unwritable) {
            ASSERT_TRUE(r.start(s.home.dir, index, s.ca, s.ca, s.rport));
            chmod(s.dir.c_str(), 0555);
            if (geteuid() == 0 && qtest::unprivileged_user().empty()) GTEST_SKIP();
        } else if (c.kind == Case::Foreign) {
            ASSERT_TRUE(r.start(s.home.dir, index, s.ca, foreign, s.rport));
        }
        std::string msg = c.message;
        for (size_t at; (at = msg.find("%p")) != std::string::npos;)
            msg.replace(at, 2, std::to_string(s.rport));
        for (size_t at; (at = msg.find("%d")) != std::string::npos;)
            msg.replace(at, 2, s.dir);

        ASSERT_TRUE(s.start({pem})) << s.d.all();
        EXPECT_EQ(s.staple(), old);
        EXPECT_TRUE(s.d.wait_for(msg, 15s)) << s.d.log();
        EXPECT_TRUE(s.d.wait_for(s.sched(pem, 300), 5s)) << s.d.log();
        EXPECT_EQ(s.staple(), old);
        EXPECT_EQ(qtest::read_file(s.cache(pem)), old);
        if (c.kind == Case::Unwritable) {
            // The answer itself was good and is held by the refresh process alone.
            EXPECT_NE(s.d.log().find("{ocsp} Retrieved new staple for cert " + pem),
                      std::string::npos);
        } else {
            EXPECT_EQ(s.d.log().find("{ocsp} Retrieved new staple"), std::string::npos);
        }
        if (c.kind == Case::Foreign) {
            EXPECT_NE(s.d.log().find("not signed by the certificate's issuer"), std::string::npos);
        }
        s.d.stop();
        chmod(s.dir.c_str(), 0755);
        for (int fd : queued)
            close(fd);
        if (full >= 0) close(full);
    }
}

// After one success the responder goes away: the cached staple is still served, by the
// running worker and after a restart of the daemon, whose refresh fails and retries later.
TEST(OcspRefresh, CachedStapleOutlivesTheResponder) {
    Refresher s;
    auto leaf = s.leaf("www.example.com");
    std::string pem = s.pem("www.pem", leaf);
    Responder r;
    // Answers valid for 5 minutes: refreshed again after the 60-second floor, not at once.
    ASSERT_TRUE(s.answer_good(r, leaf, {"-nmin", "5"}));
    ASSERT_TRUE(s.start({pem})) << s.d.all();
    ASSERT_TRUE(s.d.wait_for("{ocsp} Retrieved new staple for cert " + pem, 15s)) << s.d.log();
    EXPECT_TRUE(s.d.wait_for(s.sched(pem, 60), 5s)) << s.d.log();
    std::string der;
    ASSERT_TRUE(qtest::wait_until(
        [&] {
            der = s.staple();
            return !der.empty() && der != "<failed>";
        },
        20s));
    r.stop();
    EXPECT_EQ(s.staple(), der);
    s.d.stop();

    unlink(s.log.c_str());
    ASSERT_TRUE(s.start({pem})) << s.d.all();
    EXPECT_NE(s.d.log().find("{core} Loaded cached OCSP staple for cert '" + pem + "'"),
              std::string::npos)
        << s.d.log();
    EXPECT_EQ(s.staple(), der);
    EXPECT_TRUE(
        s.d.wait_for("{ocsp} Error connecting to 127.0.0.1:" + std::to_string(s.rport), 10s))
        << s.d.log();
    EXPECT_TRUE(s.d.wait_for(s.sched(pem, 300), 5s)) << s.d.log();
    EXPECT_EQ(s.staple(), der);
    s.d.stop();
}

// A responder behind TLS: answers every POST with one fixed DER response. Connections are
// served one at a time by a thread; every wait is bounded.
struct TlsResponder {
    int lfd = -1, port = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> served{0};
    std::thread th;
    SSL_CTX *ctx = nullptr;
    std::string der;
    ~TlsResponder() {
        stop_ = true;
        if (th.joinable()) th.join();
        if (lfd >= 0) close(lfd);
        SSL_CTX_free(ctx);
    }
    bool start(const std::string &cert_key_pem, const std::string &response) {
        der = response;
        ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert_key_pem.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, cert_key_pem.c_str(), SSL_FILETYPE_PEM) != 1)
            return false;
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (bind(lfd, (sockaddr *)&sa, sizeof sa) != 0 || listen(lfd, 8) != 0 ||
            getsockname(lfd, (sockaddr *)&sa, &len) != 0)
            return false;
        port = ntohs(sa.sin_port);
        th = std::thread([this] { run(); });
        return true;
    }
    void run() {
        while (!stop_) {
            pollfd p{lfd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            SSL *ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                std::string in;
                char buf[4096];
                // The head, then as many body bytes as it announces.
                for (int i = 0; i < 64; i++) {
                    auto he = in.find("\r\n\r\n");
                    if (he != std::string::npos) {
                        auto cl = in.find("Content-Length: ");
                        size_t n = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
                        if (in.size() >= he + 4 + n) break;
                    }
                    int r = SSL_read(ssl, buf, sizeof buf);
                    if (r <= 0) break;
                    in.append(buf, (size_t)r);
                }
                std::string out = "HTTP/1.0 200 OK\r\nContent-Type: application/ocsp-response\r\n"
                                  "Content-Length: " +
                                  std::to_string(der.size()) + "\r\n\r\n" + der;
                SSL_write(ssl, out.data(), (int)out.size());
                SSL_shutdown(ssl);
                served++;
            }
            SSL_free(ssl);
            close(fd);
            ERR_clear_error();
        }
    }
};

// An https responder address: the responder must prove that address with a certificate the
// system trust store accepts (here the test CA, through SSL_CERT_FILE). The certificate file
// holds no chain, so its issuer is found in that trust store too.
TEST(OcspRefresh, HttpsResponderIsVerified) {
    struct Case {
        const char *what;
        std::string san_ip;
        bool stapled;
    } cases[] = {
        {"certificate for the responder's address", "127.0.0.1", true},
        {"certificate for another address", "127.0.0.2", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Refresher s;
        auto rcert = qtest::make_cert({.cn = "responder", .ips = {c.san_ip}}, &s.ca);
        std::string rpem = s.home.path("responder.pem");
        ASSERT_TRUE(qtest::write_pem(rpem, rcert, {.chain = {&s.ca}}));
        std::string capem = s.home.path("trust.pem");
        ASSERT_TRUE(qtest::write_bytes(capem, qtest::cert_pem(s.ca)));
        // The responder's port is known only once it listens; the certificate names it.
        TlsResponder r;
        ASSERT_TRUE(r.start(rpem, ""));
        s.url = "https://127.0.0.1:" + std::to_string(r.port) + "/ocsp";
        auto leaf = s.leaf("www.example.com");
        r.der = qtest::make_ocsp_response(leaf, s.ca);
        // Without its chain: the issuer comes from the trust store.
        std::string pem = s.home.path("www.pem");
        ASSERT_TRUE(qtest::write_pem(pem, leaf));
        ASSERT_TRUE(s.start({pem}, "", {"SSL_CERT_FILE=" + capem})) << s.d.all();
        if (c.stapled) {
            ASSERT_TRUE(s.d.wait_for("{ocsp} Retrieved new staple for cert " + pem, 15s))
                << s.d.log();
            EXPECT_TRUE(qtest::wait_until([&] { return s.staple() == r.der; }, 20s)) << s.d.log();
        } else {
            EXPECT_TRUE(s.d.wait_for(
                "{ocsp} OCSP_sendreq_nbio failed for 127.0.0.1:" + std::to_string(r.port), 15s))
                << s.d.log();
            EXPECT_TRUE(s.d.wait_for(s.sched(pem, 300), 5s)) << s.d.log();
            EXPECT_EQ(s.staple(), "");
            EXPECT_EQ(r.served.load(), 0);
        }
        s.d.stop();
    }
}

bool port_free(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons((uint16_t)port);
    bool ok = bind(fd, (sockaddr *)&sa, sizeof sa) == 0;
    close(fd);
    return ok;
}

bool gone(pid_t pid) {
    std::string st = qtest::read_file("/proc/" + std::to_string(pid) + "/stat");
    auto rp = st.rfind(')');
    return st.empty() || (rp != std::string::npos && st.size() > rp + 2 && st[rp + 2] == 'Z');
}

// The manager killed outright: its refresh process leaves on its own and holds no port.
TEST(OcspRefresh, RefreshProcessLeavesWithTheManager) {
    Refresher s;
    auto leaf = s.leaf("www.example.com");
    std::string pem = s.pem("www.pem", leaf);
    ASSERT_TRUE(s.start({pem})) << s.d.all();
    ASSERT_TRUE(qtest::wait_until([&] { return s.refresh() > 0; }, 10s));
    pid_t worker = s.worker(), refresh = s.refresh();
    EXPECT_FALSE(port_free(s.port));
    s.d.signal(SIGKILL);
    ASSERT_TRUE(s.d.wait_exit(10s));
    EXPECT_TRUE(qtest::wait_until([&] { return gone(refresh); }, 10s)) << "refresh process stays";
    EXPECT_TRUE(qtest::wait_until([&] { return port_free(s.port); }, 10s)) << "port still bound";
    if (!gone(worker)) kill(worker, SIGKILL);
}

// A refresh process that dies right after its start is restarted, each time after a longer
// delay; one that ran long enough is restarted at once.
TEST(OcspRefresh, QuickDeathsAreRestartedWithGrowingDelay) {
    Refresher s;
    auto leaf = s.leaf("www.example.com");
    std::string pem = s.pem("www.pem", leaf);
    ASSERT_TRUE(s.start({pem})) << s.d.all();
    std::vector<pid_t> seen;
    for (int delay : {1, 2, 4}) {
        pid_t p = -1;
        ASSERT_TRUE(qtest::wait_until(
            [&] {
                p = s.refresh();
                return p > 0 && std::find(seen.begin(), seen.end(), p) == seen.end();
            },
            15s));
        seen.push_back(p);
        kill(p, SIGKILL);
        EXPECT_TRUE(s.d.wait_for("restarting it in " + std::to_string(delay) + " seconds", 10s))
            << s.d.log();
    }
    EXPECT_EQ(s.d.log().find("restarting it in 8 seconds"), std::string::npos);
    s.d.stop();
}

} // namespace
