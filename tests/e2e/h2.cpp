// HTTP/2 through the firewall as a user meets it: the real daemon, a Python h2 client over
// TLS (h2 by ALPN, or the preface without ALPN) and a Python h2 backend that records what
// reached it, each stream's headers and every piece of DATA as they arrive. In drop mode an
// attacking stream gets the block page on its stream and GOAWAY, and the backend sees
// nothing of it; benign streams before it are answered by the backend. In alert mode the
// attack is logged and forwarded. Frame and HPACK errors end the connection with GOAWAY.
// The limiter counts HTTP/2 requests.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/site.h"

extern char **environ;

using namespace std::chrono_literals;

namespace {

const std::string kPeers = std::string(QUORVEX_SOURCE_DIR) + "/tests/e2e/h2_peers/";
const char kPython[] = "/usr/bin/python3";

const char kDdos[] =
    "SecRule DDOS \"@rx ^/login\" \\\n"
    "    \"id:50,msg:'login "
    "flood',ddos_burst_time_slice=60,ddos_counter_threshold=2,ddos_block_timeout=30\"\n";

// The Python h2 backend, stopped by its pid.
struct H2Backend {
    qtest::TempDir dir{"quorvex-h2be"};
    pid_t pid = -1;
    int port = 0;

    bool start() {
        std::string pf = dir / "port", rec = dir / "record";
        std::string script = kPeers + "h2_backend.py";
        const char *argv[] = {kPython, script.c_str(), pf.c_str(), rec.c_str(), nullptr};
        if (posix_spawn(&pid, kPython, nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
            return false;
        if (!qtest::wait_until([&] { return !qtest::read_file(pf).empty(); }, 10s)) return false;
        port = std::stoi(qtest::read_file(pf));
        return port > 0;
    }
    std::string address() const { return "[127.0.0.1]:" + std::to_string(port); }
    std::string record() const { return qtest::read_file(dir / "record"); }
    ~H2Backend() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

struct Site : qtest::Site {
    H2Backend h2_backend;

    explicit Site(const std::string &ml_cfg) : qtest::Site(ml_cfg) {
        home.add_rule_file("test.rule", qtest::kTestRules);
        home.add_rule_file("ddos.conf", kDdos);
    }

    bool start(bool alpn) {
        if (!h2_backend.start()) return false;
        if (alpn) extra_args.push_back("--alpn-protos=h2");
        return start_daemon(h2_backend.address());
    }

    // Runs the client; its JSON summary.
    // Stops the daemon; under the sanitizer build its report would be in the output.
    void stop_clean() {
        daemon.stop();
        std::string all = daemon.all();
        for (const char *bad : {"ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer"})
            EXPECT_EQ(all.find(bad), std::string::npos) << bad;
    }

    std::string client(const std::string &mode, const std::string &requests) {
        qtest::RunResult r = qtest::run_binary(
            kPython, {kPeers + "h2_client.py", "127.0.0.1", std::to_string(port), mode, requests},
            "", 20s);
        EXPECT_TRUE(r.exited_with(0)) << r.err;
        return r.out;
    }
};

const char kBenign[] = R"({"path": "/shop/item.php?id=1", "wait": true})";

// One attacking stream in each form, after a benign stream that must get its answer.
struct Attack {
    const char *name;
    const char *request; // JSON of the attacking request
};
const Attack kAttacks[] = {
    {"query argument", R"({"path": "/shop/item.php?id=1&q=evil"})"},
    {"user agent", R"({"path": "/x", "headers": [["user-agent", "badbot/1.0"]]})"},
    {"form body in two DATA frames", R"({"method": "POST", "path": "/login.php",
        "headers": [["content-type", "application/x-www-form-urlencoded"]], "body": ["user=bob&q=ev", "il"]})"},
};

// Stream 3 as the client saw it: the block page.
const char kBlocked[] =
    R"("3": {"status": "200", "body": "<html><head><title>200 OK</title></head><body>\n<h1>200 OK</h1>\n<p>QUORVEX is ready.</p>)";

} // namespace

TEST(H2, DropModeBlocksTheStreamAndTheBackendSeesNothingOfIt) {
    for (const char *mode : {"alpn", "prior"}) {
        SCOPED_TRACE(mode);
        Site s("ruleAction drop\n");
        ASSERT_TRUE(s.start(std::string(mode) == "alpn")) << s.daemon.all();
        for (const Attack &a : kAttacks) {
            SCOPED_TRACE(a.name);
            std::string out = s.client(mode, std::string("[") + kBenign + "," + a.request + "]");
            EXPECT_NE(out.find(std::string(R"("alpn": )") +
                               (std::string(mode) == "alpn" ? "\"h2\"" : "null")),
                      std::string::npos)
                << out;
            EXPECT_NE(
                out.find(
                    R"("1": {"status": "200", "body": "ok /shop/item.php?id=1", "ended": true})"),
                std::string::npos)
                << out;
            EXPECT_NE(out.find(kBlocked), std::string::npos) << out << s.daemon.all();
            EXPECT_NE(out.find(R"("goaway": {"last_stream_id": 3, "error": 0}, "closed": true)"),
                      std::string::npos)
                << out;
        }
        // Nothing of stream 3 (headers or DATA) ever reached the backend.
        std::string rec = s.h2_backend.record();
        EXPECT_EQ(qtest::count_of(rec, R"("event": "request", "stream": 1,)"), 3u) << rec;
        EXPECT_EQ(rec.find(R"("stream": 3)"), std::string::npos) << rec;
        EXPECT_EQ(rec.find("evil"), std::string::npos) << rec;
        EXPECT_EQ(rec.find("badbot"), std::string::npos) << rec;
        EXPECT_TRUE(s.daemon.wait_for("[*DROP*]  [1100] [GET /shop/item.php]", 5s))
            << s.daemon.out();
        EXPECT_TRUE(s.daemon.wait_for("[*DROP*]  [1200] [GET /x]", 5s)) << s.daemon.out();
        EXPECT_TRUE(s.daemon.wait_for("[*DROP*]  [1100] [POST /login.php]", 5s)) << s.daemon.out();
        s.stop_clean();
    }
}

TEST(H2, BenignStreamsPassWholeAndAlertModeLogsAndForwards) {
    Site s("");
    ASSERT_TRUE(s.start(true)) << s.daemon.all();
    std::string body(30000, 'b'); // longer than one DATA frame and than the inspection buffer
    std::string out = s.client(
        "alpn", std::string("[") + kBenign + "," +
                    R"({"method": "POST", "path": "/up", "body": ["a=)" + body + R"(", "&c=d"]},)" +
                    R"({"path": "/cookies", "headers": [["cookie", "a=1"], ["cookie", "b=2"]]},)" +
                    kAttacks[0].request + "]");
    for (const char *sid : {"1", "3", "5", "7"}) {
        EXPECT_NE(out.find(std::string("\"") + sid + R"(": {"status": "200", "body": "ok /)"),
                  std::string::npos)
            << sid << out;
    }
    EXPECT_NE(out.find(R"("goaway": null)"), std::string::npos) << out;
    ASSERT_TRUE(qtest::wait_until(
        [&] { return qtest::count_of(s.h2_backend.record(), R"("event": "request")") == 4; }, 5s));
    std::string rec = s.h2_backend.record();
    // Bytes relayed unchanged: the body whole, the cookie crumbs as sent, the attack forwarded.
    EXPECT_NE(rec.find(R"("body": "a=)" + body + R"(&c=d")"), std::string::npos);
    // (the backend's library joins the crumbs on receipt)
    EXPECT_NE(rec.find(R"(["cookie", "a=1; b=2"])"), std::string::npos);
    EXPECT_NE(rec.find(R"("path": "/shop/item.php?id=1&q=evil")"), std::string::npos);
    EXPECT_TRUE(s.daemon.wait_for("[*ALERT*]  [1100] [GET /shop/item.php]", 5s)) << s.daemon.out();
    EXPECT_EQ(qtest::count_of(s.daemon.out(), "[*ALERT*]"), 1u) << s.daemon.out();
    s.stop_clean();
}

TEST(H2, FrameAndHpackErrorsEndTheConnectionWithGoaway) {
    struct Case {
        const char *name;
        const char *hex; // after the client's preface and SETTINGS
        const char *goaway;
    } cases[] = {
        {"PING of 7 bytes", "0000070600000000001234567890ab",
         R"("goaway": {"last_stream_id": 0, "error": 1})"},
        {"HPACK index out of range", "000002010500000001bf7f",
         R"("goaway": {"last_stream_id": 0, "error": 9})"},
        {"CONTINUATION without HEADERS", "000000090400000001",
         R"("goaway": {"last_stream_id": 0, "error": 1})"},
    };
    Site s("ruleAction drop\n");
    ASSERT_TRUE(s.start(true)) << s.daemon.all();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = s.client(std::string("raw:") + c.hex, "[]");
        EXPECT_NE(out.find(c.goaway), std::string::npos) << out;
        EXPECT_NE(out.find(R"("closed": true)"), std::string::npos) << out;
    }
    EXPECT_TRUE(s.daemon.wait_for("{client} HTTP/2 error: PING size", 5s)) << s.daemon.all();
    EXPECT_EQ(s.h2_backend.record().find(R"("event": "headers")"), std::string::npos)
        << s.h2_backend.record();
    s.stop_clean();
}

TEST(H2, LimiterCountsHttp2Requests) {
    Site s("ruleAction drop\n");
    ASSERT_TRUE(s.start(true)) << s.daemon.all();
    // Threshold 2: the third request to /login on the same connection is refused.
    std::string login = R"({"path": "/login", "wait": true})";
    std::string out = s.client("alpn", "[" + login + "," + login + "," + login + "]");
    EXPECT_NE(out.find(R"("1": {"status": "200", "body": "ok /login")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("3": {"status": "200", "body": "ok /login")"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("5": {"status": "200", "body": "<html>)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("closed": true)"), std::string::npos) << out;
    EXPECT_EQ(s.h2_backend.record().find(R"("stream": 5)"), std::string::npos)
        << s.h2_backend.record();
    s.stop_clean();
}

namespace {

std::string frame(uint8_t type, uint8_t flags, uint32_t sid, const std::string &payload) {
    size_t n = payload.size();
    std::string f{char(n >> 16),   char(n >> 8),    char(n),        char(type), char(flags),
                  char(sid >> 24), char(sid >> 16), char(sid >> 8), char(sid)};
    return f + payload;
}

std::string hpack(nghttp2_hd_deflater *d,
                  const std::vector<std::pair<std::string, std::string>> &f) {
    std::vector<nghttp2_nv> nv;
    for (auto &p : f)
        nv.push_back({(uint8_t *)p.first.data(), (uint8_t *)p.second.data(), p.first.size(),
                      p.second.size(), NGHTTP2_NV_FLAG_NONE});
    std::string out(nghttp2_hd_deflate_bound(d, nv.data(), nv.size()), '\0');
    ssize_t n = nghttp2_hd_deflate_hd(d, (uint8_t *)out.data(), out.size(), nv.data(), nv.size());
    out.resize(n < 0 ? 0 : size_t(n));
    return out;
}

} // namespace

// Hostile HTTP/2 clients: well-formed connections (some streams attacking, their header
// blocks from a real HPACK encoder, bodies split over DATA frames, padding, CONTINUATION,
// PRIORITY, PING, resets) with random bytes flipped, cut short, and sent in TLS records of
// random sizes. The worker survives all of them, every connection ends, an attacking
// request never reaches the backend in drop mode, and a clean client is served afterwards.
TEST(H2, HostileClientsNeverGetAnAttackThrough) {
    Site s("ruleAction drop\n");
    ASSERT_TRUE(s.start(true)) << s.daemon.all();
    std::vector<pid_t> workers = qtest::child_pids(s.daemon.pid);
    ASSERT_FALSE(workers.empty());
    unsigned seed = 20261225; // QUORVEX_H2_SEED picks another run
    if (const char *e = getenv("QUORVEX_H2_SEED")) seed = unsigned(strtoul(e, nullptr, 10));
    std::mt19937 rng(seed);
    auto pick = [&](unsigned n) { return unsigned(rng() % n); };
    // Attacks in queries (of GET and POST), the User-Agent and form bodies.
    const char *paths[] = {"/a?x=1", "/b?q=evil", "/c?id=2&y=ev%69l", "/d"};
    for (int conn = 0; conn < 80; conn++) {
        SCOPED_TRACE("connection " + std::to_string(conn) + " seed " + std::to_string(seed));
        nghttp2_hd_deflater *d = nullptr;
        ASSERT_EQ(nghttp2_hd_deflate_new(&d, 4096), 0);
        std::string c = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, "");
        for (uint32_t sid = 1; sid < 1 + 2 * (1 + pick(4)); sid += 2) {
            bool post = pick(2) == 0;
            std::vector<std::pair<std::string, std::string>> f = {
                {":method", post ? "POST" : "GET"},
                {":scheme", "https"},
                {":authority", "t"},
                {":path", paths[pick(4)]}};
            if (pick(3) == 0) f.push_back({"user-agent", pick(2) ? "badbot" : "curl"});
            if (pick(3) == 0) f.push_back({"cookie", "s=1"});
            std::string blk = hpack(d, f);
            uint8_t end = post ? 0 : 1;
            switch (pick(3)) {
            case 0:
                c += frame(1, 4 | end, sid, blk);
                break;
            case 1:
                c += frame(1, 4 | end | 8, sid,
                           std::string(1, char(3)) + blk + std::string(3, '\0'));
                break;
            default:
                c += frame(1, end, sid, blk.substr(0, blk.size() / 2)) +
                     frame(9, 4, sid, blk.substr(blk.size() / 2));
            }
            if (pick(4) == 0)
                c += frame(6, 0, 0, "12345678") + frame(2, 0, sid, std::string("\0\0\0\0\x10", 5));
            if (post) {
                std::string body = pick(2) ? "a=1&b=evil&c=3" : "a=1&b=good";
                size_t cut = pick(unsigned(body.size()));
                c += frame(0, 0, sid, body.substr(0, cut));
                if (pick(6) == 0)
                    c += frame(3, 0, sid, std::string("\0\0\0\x08", 4));
                else
                    c += frame(0, 1, sid, body.substr(cut));
            }
        }
        nghttp2_hd_deflate_del(d);
        // Mutations: flip a few bytes after the preface, or cut the stream short.
        switch (pick(4)) {
        case 0:
            for (unsigned k = 0, n = 1 + pick(3); k < n; k++)
                c[24 + pick(unsigned(c.size() - 24))] ^= char(1 + pick(255));
            break;
        case 1:
            c.resize(24 + pick(unsigned(c.size() - 24)));
            break;
        default:
            break;
        }
        qtest::TlsClient t;
        ASSERT_TRUE(t.connect("127.0.0.1", s.port,
                              {.alpn = {"h2"}, .session_cache = false, .timeout_ms = 3000}))
            << t.error;
        for (size_t i = 0; i < c.size();) {
            size_t n = std::min<size_t>(c.size() - i, 1 + pick(pick(2) ? 7 : 200));
            if (!t.send_all(c.substr(i, n), 3000)) break;
            i += n;
        }
        (void)t.recv_until_close(1 << 20, 100);
        t.close();
    }
    // A clean client is still served by the same worker.
    std::string out = s.client("alpn", std::string("[") + kBenign + "]");
    EXPECT_NE(out.find(R"("1": {"status": "200", "body": "ok /shop/item.php?id=1")"),
              std::string::npos)
        << out;
    EXPECT_EQ(qtest::child_pids(s.daemon.pid), workers);
    // No request with an attack reached the backend, however the frames were mangled.
    std::string rec = s.h2_backend.record();
    EXPECT_EQ(rec.find("evil"), std::string::npos) << rec.substr(0, 3000);
    EXPECT_EQ(rec.find("badbot"), std::string::npos);
    EXPECT_NE(rec.find(R"("event": "request")"), std::string::npos);
    s.stop_clean();
}

// Streams whose bodies stay open fill the held slot: they are judged on what they sent and
// let through, so the client is never left waiting for flow-control credit that the backend
// cannot give before it has seen the bytes. An attack in what was held is still caught.
TEST(H2, HeldBodiesThatFillTheSlotAreJudgedAndReleased) {
    for (bool attack : {false, true}) {
        SCOPED_TRACE(attack ? "attack in a held body" : "clean bodies");
        Site s("ruleAction drop\n");
        ASSERT_TRUE(s.start(true)) << s.daemon.all();
        nghttp2_hd_deflater *d = nullptr;
        ASSERT_EQ(nghttp2_hd_deflate_new(&d, 4096), 0);
        std::string c = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, "");
        for (uint32_t sid = 1; sid <= 5; sid += 2)
            c += frame(1, 4, sid,
                       hpack(d, {{":method", "POST"},
                                 {":scheme", "https"},
                                 {":authority", "t"},
                                 {":path", "/up" + std::to_string(sid)}}));
        nghttp2_hd_deflate_del(d);
        for (uint32_t sid = 1; sid <= 5; sid += 2)
            c += frame(0, 0, sid,
                       (attack && sid == 3 ? "q=evil&" : "q=fine&") + std::string(12000, 'a'));
        qtest::TlsClient t;
        ASSERT_TRUE(t.connect("127.0.0.1", s.port,
                              {.alpn = {"h2"}, .session_cache = false, .timeout_ms = 3000}));
        ASSERT_TRUE(t.send_all(c));
        if (attack) {
            std::string reply = t.recv_until_close(1 << 20, 5000);
            EXPECT_NE(reply.find("QUORVEX is ready"), std::string::npos);
            EXPECT_TRUE(t.closed());
            EXPECT_TRUE(s.daemon.wait_for("[*DROP*]  [1100] [POST /up3]", 5s)) << s.daemon.out();
            EXPECT_EQ(s.h2_backend.record().find("evil"), std::string::npos);
        } else {
            // The backend gets the held bytes without the streams having ended.
            EXPECT_TRUE(qtest::wait_until(
                [&] {
                    return qtest::count_of(s.h2_backend.record(), R"("event": "headers")") == 3;
                },
                5s))
                << s.h2_backend.record().substr(0, 2000);
            std::string end;
            for (uint32_t sid = 1; sid <= 5; sid += 2)
                end += frame(0, 1, sid, "&z=1");
            ASSERT_TRUE(t.send_all(end));
            EXPECT_TRUE(qtest::wait_until(
                [&] {
                    return qtest::count_of(s.h2_backend.record(), R"("event": "request")") == 3;
                },
                5s));
            EXPECT_EQ(qtest::count_of(s.h2_backend.record(), std::string(12000, 'a') + "&z=1\""),
                      3u);
        }
        t.close();
        s.stop_clean();
    }
}

// A body longer than the inspection buffer is judged in parts under its head; an attack far
// into it is still found. What reached the backend before is an unfinished stream (no
// END_STREAM), which the backend never completes as a request.
TEST(H2, AttackDeepInALargeBodyIsBlocked) {
    Site s("ruleAction drop\n");
    ASSERT_TRUE(s.start(true)) << s.daemon.all();
    std::string body = "a=" + std::string(26000, 'x') + "&q=evil&z=" + std::string(3000, 'y');
    std::string out =
        s.client("alpn", std::string("[") + kBenign + R"(, {"method": "POST", "path": "/upload",
        "headers": [["content-type", "application/x-www-form-urlencoded"]], "body": [")" +
                             body + R"("]}])");
    EXPECT_NE(out.find(kBlocked), std::string::npos) << out.substr(0, 2000);
    EXPECT_NE(out.find(R"("closed": true)"), std::string::npos);
    EXPECT_TRUE(s.daemon.wait_for("[*DROP*]  [1100] [POST /upload]", 5s)) << s.daemon.out();
    std::string rec = s.h2_backend.record();
    EXPECT_EQ(rec.find("evil"), std::string::npos);
    EXPECT_EQ(rec.find(R"("event": "request", "stream": 3)"), std::string::npos);
    s.stop_clean();
}

// What the HTTP/1 rules refuse (here a head over SecRequestHeaderLimit) is refused on its
// stream with the same status, then GOAWAY; the backend never sees that stream.
TEST(H2, RefusedStreamGetsItsStatus) {
    Site s("ruleAction drop\nSecRequestHeaderLimit 4096\n");
    ASSERT_TRUE(s.start(true)) << s.daemon.all();
    std::string out = s.client("alpn", std::string("[") + kBenign +
                                           R"(, {"path": "/big-head", "headers": [["x-big", ")" +
                                           std::string(6000, 'h') + R"("]]}])");
    EXPECT_NE(out.find(R"("1": {"status": "200", "body": "ok /shop/item.php?id=1")"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(R"("3": {"status": "431", "body": "", "ended": true})"), std::string::npos)
        << out;
    EXPECT_NE(out.find(R"("goaway": {"last_stream_id": 3, "error": 0}, "closed": true)"),
              std::string::npos)
        << out;
    EXPECT_EQ(s.h2_backend.record().find(R"("stream": 3)"), std::string::npos);
    s.stop_clean();
}
