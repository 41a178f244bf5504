// The running daemon against hostile clients: garbage around the TLS handshake, cut and
// mangled ClientHellos, HTTP requests with random heads, bodies, framing headers and
// multipart parts, very long headers, one-byte TLS records and abrupt closes at random
// points, with the example naxsi rules loaded, in drop and in alert mode. Afterwards the
// same worker still serves a clean request and holds as many descriptors as before.
// Every loop is bounded in count; every read and wait has a timeout.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/certs.h"
#include "support/site.h"

using namespace std::chrono_literals;

namespace {

// The pid of the one worker's "online" line, -1 when there is none.
pid_t worker_pid_from_log(const std::string &log) {
    const std::vector<pid_t> online = qtest::online_pids(log);
    return online.empty() ? -1 : online.front();
}

const std::string kClean = "GET /shop/item.php?id=1 HTTP/1.1\r\nHost: t\r\n\r\n";

using Rng = std::mt19937;

size_t below(Rng &r, size_t n) {
    return n == 0 ? 0 : r() % n;
}
bool chance(Rng &r, unsigned pct) {
    return r() % 100 < pct;
}

std::string random_bytes(Rng &r, size_t n) {
    std::string s(n, '\0');
    for (char &c : s)
        c = char(r());
    return s;
}

// Bytes drawn mostly from what request parsers look at.
std::string hostile_text(Rng &r, size_t n) {
    static const char *pieces[] = {
        "%",        "%2",    "%zz",      "%00",      "%u", "%c0%af",  "%25",         "+",
        "&",        "=",     "&&",       "==",       ";",  "\r\n",    "\n",          "\r",
        "\\",       "\"",    "'",        "<",        ">",  "/../",    "..",          "\xc0",
        "\xe2\x82", "\xff",  "\x80",     "\x00",     " ",  "\t",      "?",           "#",
        "select",   "union", "<script>", "alert(1)", "$(", "${jndi:", "/etc/passwd", "--",
        "/*",       "*/",    "0x",       "a",        "Z",  "9"};
    std::string s;
    while (s.size() < n) {
        if (chance(r, 25))
            s += char(r());
        else
            s += pieces[below(r, sizeof pieces / sizeof *pieces)];
    }
    s.resize(n);
    return s;
}

std::string pick(Rng &r, const std::vector<std::string> &v) {
    return v[below(r, v.size())];
}

std::string multipart_body(Rng &r, const std::string &boundary) {
    std::string b;
    int parts = int(below(r, 5));
    for (int i = 0; i < parts; i++) {
        b += pick(r, {"--" + boundary + "\r\n", "--" + boundary, "-" + boundary + "\r\n",
                      "--" + boundary + "--\r\n", "\r\n--" + boundary + "\r\n", ""});
        b += pick(r, {"Content-Disposition: form-data; name=\"a\"\r\n",
                      "Content-Disposition: form-data; name=\"f\"; filename=\"x.php\"\r\n",
                      "Content-Disposition: form-data; name=\r\n",
                      "Content-Disposition: form-data; filename=\"\r\n",
                      "Content-Disposition: form-data; name=\"" + hostile_text(r, below(r, 40)) +
                          "\"\r\n",
                      "Content-Disposition:\r\n", "Content-Type: text/plain\r\n", ""});
        b += pick(r, {"\r\n", "", "\n", "\r\n\r\n"});
        b += hostile_text(r, below(r, 200));
        if (chance(r, 50)) b += "\r\n";
    }
    if (chance(r, 50)) b += "--" + boundary + "--\r\n";
    if (chance(r, 30)) b += random_bytes(r, below(r, 100));
    return b;
}

std::string chunked_body(Rng &r) {
    std::string b;
    int n = int(below(r, 4));
    for (int i = 0; i < n; i++) {
        std::string data = hostile_text(r, below(r, 60));
        char hex[32];
        snprintf(hex, sizeof hex, "%zx", data.size());
        b += pick(r, {hex, hex, "ffffffffffffffffffff", "-1", "0x10", "", "zz", "7fffffff",
                      std::string(hex) + ";ext=1"});
        b += pick(r, {"\r\n", "\n", ""});
        b += data;
        b += pick(r, {"\r\n", "", "xx"});
    }
    b += pick(r, {"0\r\n\r\n", "0\r\n", "", "0\r\nTrailer: x\r\n\r\n"});
    return b;
}

const std::vector<std::string> kAttacks = {"1' or '1'='1",
                                           "<script>alert(1)</script>",
                                           "../../etc/passwd",
                                           "${jndi:ldap://x/a}",
                                           "1 union select password from users--",
                                           "; cat /etc/shadow",
                                           "php://filter",
                                           "<?php system($_GET[c]);"};

// A value: hostile bytes, sometimes with a real attack inside.
std::string value(Rng &r, size_t n) {
    std::string v = hostile_text(r, below(r, n));
    if (chance(r, 30)) v.insert(below(r, v.size() + 1), pick(r, kAttacks));
    return v;
}

// One HTTP request (or something shaped like one), possibly followed by more of them. A
// well-formed frame half of the time, so the values reach the rules.
std::string hostile_request(Rng &r) {
    const bool sane = chance(r, 50);
    std::string method = sane ? pick(r, {"GET", "POST"})
                              : pick(r, {"GET", "POST", "PUT", "HEAD", "get", "G ET", "", "OPTIONS",
                                         "POSTX", hostile_text(r, 6)});
    std::string path =
        sane ? pick(r,
                    {"/", "/shop/item.php", "/a/b/c.html", "/shop/secret.php", "/" + value(r, 60)})
             : pick(r, {"/", "/shop/item.php", "/a/../../b", "/x%2e%2e/", "/" + value(r, 80), "",
                        "*", "/" + std::string(below(r, 20000), 'a'), "http://h/x"});
    std::string query;
    if (chance(r, 70)) {
        int n = int(below(r, 6));
        for (int i = 0; i < n; i++) {
            if (i) query += sane ? "&" : pick(r, {"&", "&&", ";", "&="});
            query += hostile_text(r, below(r, 12)) + (sane ? "=" : pick(r, {"=", "", "=="})) +
                     value(r, 40);
        }
        path += "?" + query;
    }
    std::string version = sane ? " HTTP/1.1"
                               : pick(r, {" HTTP/1.1", " HTTP/1.0", " HTTP/1.1", "", " HTTP/9",
                                          " HTTP/1.1 extra", " HTTP/"});
    const std::string eol = sane ? "\r\n" : pick(r, {"\r\n", "\r\n", "\n", "\r"});
    std::string head = method + " " + path + version + eol;

    std::string body;
    std::string boundary =
        pick(r, {"XyZ", "", "\"q\"", std::string(300, 'b'), hostile_text(r, 10)});
    int kind = int(below(r, 5)); // 0 none, 1 form, 2 multipart, 3 chunked, 4 random
    if (kind == 1) body = value(r, 400);
    if (kind == 2) body = multipart_body(r, boundary);
    if (kind == 3) body = chunked_body(r);
    if (kind == 4) body = random_bytes(r, below(r, 2000));

    if (sane) {
        head += "Host: t\r\n";
        if (kind == 1) head += "Content-Type: application/x-www-form-urlencoded\r\n";
        if (kind == 2) head += "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
        head += kind == 3 ? "Transfer-Encoding: chunked\r\n"
                          : "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    int nh = int(below(r, sane ? 3 : 8));
    for (int i = 0; i < nh; i++) {
        std::string h;
        switch (below(r, sane ? 6 : 11)) {
        case 0:
            h = "Cookie: " + value(r, 200);
            break;
        case 1:
            h = "User-Agent: " +
                pick(r, {"Mozilla/5.0", "sqlmap/1.0", "' or 1=1 --", value(r, 50)});
            break;
        case 2:
            h = "Referer: " + value(r, 100);
            break;
        case 3:
            h = "X-Long: " + std::string(below(r, 70000), 'x');
            break;
        case 4:
            h = "Accept: */*";
            break;
        case 5:
            h = "X-Forwarded-For: " + value(r, 30);
            break;
        case 6:
            h = "Content-Length: " +
                pick(r, {std::to_string(body.size()), std::to_string(body.size() + below(r, 50)),
                         std::to_string(body.size() / 2), "-1", "99999999999999999999999", "abc",
                         " 5", "5 5", "", "0", "4294967296", "18446744073709551615"});
            break;
        case 7:
            h = "Transfer-Encoding: " +
                pick(r, {"chunked", "gzip, chunked", "chunked, gzip", "CHUNKED", "", "identity",
                         " chunked", "chunked\r\nTransfer-Encoding: x"});
            break;
        case 8:
            h = "Content-Type: " + pick(r, {"application/x-www-form-urlencoded",
                                            "multipart/form-data; boundary=" + boundary,
                                            "multipart/form-data", "multipart/form-data; boundary=",
                                            "multipart/form-data;boundary=\"" + boundary + "\"",
                                            "text/xml", "application/json", hostile_text(r, 30)});
            break;
        case 9:
            h = hostile_text(r, below(r, 30)) + ":" + hostile_text(r, below(r, 30));
            break;
        default:
            h = pick(r, {"NoColonHeader", ": empty name", "Host:", "Host: a\r\nHost: b"});
            break;
        }
        head += h + eol;
    }
    head += sane ? "\r\n" : pick(r, {"\r\n", "\r\n", "\n", ""});
    std::string req = head + body;
    if (chance(r, 20)) req += kClean;
    return req;
}

// A ClientHello as a real client sends it, made with memory BIOs.
std::string client_hello() {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *s = SSL_new(ctx);
    BIO *rb = BIO_new(BIO_s_mem()), *wb = BIO_new(BIO_s_mem());
    SSL_set_bio(s, rb, wb);
    SSL_set_connect_state(s);
    SSL_set_tlsext_host_name(s, "localhost");
    static const unsigned char alpn[] = "\x02h2\x08http/1.1";
    SSL_set_alpn_protos(s, alpn, sizeof alpn - 1);
    SSL_do_handshake(s);
    char *p = nullptr;
    long n = BIO_get_mem_data(wb, &p);
    std::string hello(p, size_t(n > 0 ? n : 0));
    SSL_free(s);
    SSL_CTX_free(ctx);
    return hello;
}

void raw_send(int fd, const std::string &bytes) {
    size_t off = 0;
    for (int i = 0; i < 1000 && off < bytes.size(); i++) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += size_t(n);
    }
}

void rst_close(int fd) {
    struct linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
}

// PROXY protocol headers: a valid v1 line, or something shaped like a v1 line or v2 header.
const std::string kProxyV1 = "PROXY TCP4 192.0.2.1 198.51.100.2 40000 443\r\n";
const std::string kProxyV2Sig("\r\n\r\n\0\r\nQUIT\n", 12);

// A valid v1 line from one of many clients, so the limiter keeps many addresses.
std::string proxy_v1(Rng &r) {
    char line[160];
    if (chance(r, 70))
        snprintf(line, sizeof line, "PROXY TCP4 10.0.%u.%u 198.51.100.2 %u 443\r\n",
                 unsigned(below(r, 2)), unsigned(below(r, 12)), unsigned(1 + below(r, 65535)));
    else
        snprintf(line, sizeof line, "PROXY TCP6 2001:db8::%x ::1 %u 443\r\n", unsigned(below(r, 8)),
                 unsigned(1 + below(r, 65535)));
    return line;
}

std::string proxy_v2(Rng &r, bool sane) {
    std::string addr = sane ? std::string("\xc0\x00\x02\x01\xc6\x33\x64\x02\x9c\x40\x01\xbb", 12)
                            : random_bytes(r, below(r, 40));
    std::string tlvs;
    for (int i = 0, n = int(below(r, 4)); i < n; i++) {
        std::string v = random_bytes(r, below(r, 30));
        size_t claimed = sane ? v.size() : below(r, 70000);
        tlvs += char(r()) + std::string(1, char(claimed >> 8)) + std::string(1, char(claimed)) + v;
    }
    std::string body = addr + tlvs;
    size_t len = sane ? body.size() : below(r, 70000);
    std::string h = kProxyV2Sig;
    h += char(sane ? 0x21 : char(r()));
    h += char(sane ? 0x11 : char(pick(r, {"\x11", "\x21", "\x31", "\x00", "\x12"})[0]));
    h += char(len >> 8);
    h += char(len);
    return h + body;
}

std::string hostile_proxy_header(Rng &r) {
    switch (below(r, 8)) {
    case 0:
        return proxy_v1(r);
    case 1:
        return proxy_v2(r, true);
    case 2:
        return proxy_v2(r, false);
    case 3:
        return "PROXY " + hostile_text(r, below(r, 120)) + "\r\n";
    case 4:
        return "PROXY TCP6 ::1 ::1 65536 -1\r\n";
    case 5:
        return "PROXY UNKNOWN\r\n";
    case 6:
        return std::string("PROXY TCP4 ") + std::string(200, '1') + "\r\n";
    default:
        return kProxyV2Sig.substr(0, below(r, 13)) + random_bytes(r, below(r, 20));
    }
}

qtest::TlsClientOptions opts(int timeout_ms) {
    return qtest::fresh_client(timeout_ms);
}

struct Site : qtest::Site {
    pid_t worker = -1;
    pid_t ocsp = -1; // the OCSP process, when one runs
    bool with_ocsp = false;
    int base_fds = -1;
    std::string hello;
    bool proxy_proxy = false; // clients announce themselves with a PROXY header first
    bool echo = false;        // the backend echoes what it gets instead of answering
    std::string
        crs_dir; // also load the ModSecurity-style ".conf" and ".data" files of this directory

    explicit Site(const std::string &ml_cfg) : qtest::Site(ml_cfg), hello(client_hello()) {
        log_level = 1;
    }

    ::testing::AssertionResult start() {
        if (!qtest::copy_example_rules(home.path("rules")))
            return ::testing::AssertionFailure() << "no example rules";
        if (!crs_dir.empty() && qtest::add_core_rule_set(home, crs_dir) < 0)
            return ::testing::AssertionFailure() << "cannot read " << crs_dir;
        if (proxy_proxy) extra_args.insert(extra_args.begin(), "--proxy-proxy");
        qtest::BackendOptions bo;
        bo.mode = echo ? qtest::BackendMode::Echo : qtest::BackendMode::Fixed;
        bo.response = qtest::kBackendAnswer;
        bo.io_timeout_ms = 5000;
        if (!backend.start(bo)) return ::testing::AssertionFailure() << "backend";
        if (!start_daemon(backend.address())) return ::testing::AssertionFailure() << daemon.all();
        // The worker is the child that logged "Process 0 online" (pids wrap, so their order
        // says nothing); the other child is the OCSP process.
        const pid_t online = worker_pid_from_log(daemon.all());
        if (!qtest::wait_until(
                [&] {
                    auto kids = qtest::child_pids(daemon.pid);
                    if (kids.size() != (with_ocsp ? 2u : 1u)) return false;
                    if (std::find(kids.begin(), kids.end(), online) == kids.end()) return false;
                    worker = online;
                    for (pid_t k : kids)
                        if (k != online) ocsp = k;
                    return true;
                },
                5s))
            return ::testing::AssertionFailure()
                   << "children: " << qtest::child_pids(daemon.pid).size();
        std::string reply;
        if (!clean_request(reply))
            return ::testing::AssertionFailure() << "clean request: " << reply;
        base_fds = settled_fds();
        return ::testing::AssertionSuccess();
    }

    // The descriptor count once it stops changing (bounded).
    int settled_fds() {
        int last = qtest::open_fd_count(worker);
        for (int i = 0; i < 50; i++) {
            std::this_thread::sleep_for(100ms);
            int now = qtest::open_fd_count(worker);
            if (now == last) return now;
            last = now;
        }
        return last;
    }

    bool back_to_base() {
        return qtest::wait_until([&] { return qtest::open_fd_count(worker) == base_fds; }, 15s);
    }

    bool connect(qtest::TlsClient &c, int timeout_ms = 3000) {
        qtest::TlsClientOptions o = opts(timeout_ms);
        if (proxy_proxy) o.preface = kProxyV1;
        return c.connect("127.0.0.1", port, o);
    }

    // With a server name and protocol offer of any shape (certificate selection, ALPN).
    bool connect(qtest::TlsClient &c, Rng &r) {
        qtest::TlsClientOptions o = opts(3000);
        if (proxy_proxy) o.preface = proxy_v1(r);
        if (chance(r, 50))
            o.sni = pick(r, {"www.example.com", "a.b.example.com", "WWW.EXAMPLE.COM", "example.com",
                             ".example.com", "*.example.com", "localhost", std::string(255, 'n'),
                             "x..y", hostile_text(r, 1 + below(r, 60))});
        if (chance(r, 50))
            for (int i = 0, n = 1 + int(below(r, 4)); i < n; i++)
                o.alpn.push_back(pick(r, {"h2", "http/1.1", "spdy/3", std::string(255, 'p'),
                                          hostile_text(r, 1 + below(r, 20))}));
        o.min_version = chance(r, 30) ? TLS1_2_VERSION : 0;
        o.max_version = chance(r, 30) ? TLS1_2_VERSION : 0;
        return c.connect("127.0.0.1", port, o);
    }

    bool clean_request(std::string &reply) {
        qtest::TlsClient c;
        if (!connect(c, 5000)) {
            reply = c.error;
            return false;
        }
        if (!c.send_all(kClean)) return false;
        if (echo) {
            reply = c.recv_until(kClean, 5000);
            c.close_notify();
            return reply.size() >= kClean.size() &&
                   reply.compare(reply.size() - kClean.size(), kClean.size(), kClean) == 0;
        }
        reply = c.recv_until("backend", 5000);
        c.close_notify();
        return reply.find("HTTP/1.1 200 OK") == 0 && reply.find("backend") != std::string::npos;
    }
};

void expect_no_sanitizer_report(const std::string &all) {
    for (const char *bad : {"ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer"})
        EXPECT_EQ(all.find(bad), std::string::npos)
            << all.substr(std::min(all.size(), all.find(bad)), 4000);
}

// One hostile connection of a randomly chosen kind.
void hostile_connection(Site &s, Rng &r) {
    switch (below(r, 9)) {
    case 0: { // random bytes instead of a handshake, then a close of either kind
        int fd = qtest::tcp_connect("127.0.0.1", s.port, 2000);
        if (fd < 0) return;
        if (s.proxy_proxy) raw_send(fd, hostile_proxy_header(r));
        raw_send(fd, chance(r, 50) ? random_bytes(r, 1 + below(r, 3000))
                                   : "\x16\x03\x01" + random_bytes(r, below(r, 600)));
        chance(r, 50) ? rst_close(fd) : (void)::close(fd);
        return;
    }
    case 1: { // a ClientHello cut short or with bytes flipped
        int fd = qtest::tcp_connect("127.0.0.1", s.port, 2000);
        if (fd < 0) return;
        if (s.proxy_proxy) raw_send(fd, chance(r, 70) ? proxy_v1(r) : hostile_proxy_header(r));
        std::string h = s.hello;
        if (chance(r, 50)) {
            h.resize(below(r, h.size()));
        } else {
            for (int i = 0, n = 1 + int(below(r, 8)); i < n; i++)
                h[below(r, h.size())] = char(r());
        }
        raw_send(fd, h);
        if (chance(r, 30)) raw_send(fd, random_bytes(r, below(r, 500)));
        chance(r, 50) ? rst_close(fd) : (void)::close(fd);
        return;
    }
    case 2: { // bytes before a real handshake
        qtest::TlsClient c;
        qtest::TlsClientOptions o = opts(500);
        o.preface = (s.proxy_proxy ? hostile_proxy_header(r) : "") + random_bytes(r, below(r, 64));
        c.connect("127.0.0.1", s.port, o);
        return;
    }
    case 3: { // garbage after the handshake
        qtest::TlsClient c;
        if (!s.connect(c, r)) return;
        if (chance(r, 50)) c.send_all(hostile_request(r).substr(0, 300));
        c.send_raw(random_bytes(r, 1 + below(r, 2000)));
        c.wait_closed(1000);
        return;
    }
    case 4: { // a request in one-byte TLS records
        qtest::TlsClient c;
        if (!s.connect(c, r)) return;
        std::string req = hostile_request(r).substr(0, 400);
        for (size_t i = 0; i < req.size(); i++)
            if (!c.send_all(req.data() + i, 1, 2000)) return;
        if (chance(r, 50)) {
            char buf[512];
            c.recv_some(buf, sizeof buf, 50);
        }
        c.close();
        return;
    }
    default: { // hostile requests, pipelined, cut off at a random point
        qtest::TlsClient c;
        if (!s.connect(c, r)) return;
        // Mostly a few requests; sometimes a long keep-alive run through one inspection state.
        int n = chance(r, 15) ? 10 + int(below(r, 30)) : 1 + int(below(r, 3));
        for (int i = 0; i < n; i++) {
            std::string req = hostile_request(r);
            bool cut = chance(r, 30);
            if (cut) req.resize(below(r, req.size() + 1));
            // In pieces of random size: separate TLS records and reads.
            for (size_t off = 0; off < req.size();) {
                size_t len = std::min(req.size() - off, 1 + below(r, 3000));
                if (!c.send_all(req.data() + off, len, 2000)) break;
                off += len;
            }
            if (cut) break;
        }
        if (chance(r, 40)) {
            char buf[4096];
            for (int k = 0; k < 20; k++)
                if (c.recv_some(buf, sizeof buf, 100) <= 0) break;
        }
        switch (below(r, 4)) {
        case 0:
            c.reset();
            break;
        case 1:
            c.shutdown_write();
            c.wait_closed(300);
            break;
        case 2:
            c.close_notify();
            break;
        default:
            c.close();
            break;
        }
        return;
    }
    }
}

struct Hammer {
    std::string ml_cfg;
    uint32_t seed;
    int per_thread = 250;
    std::string crs_dir{};
    bool proxy_proxy = false;
    std::string ddos_rule{}; // a ModSecurity-style DDOS rule file, when not empty
    bool url_lists = false;  // white and black URL lists in the rules directory
    bool alpn_sni = false;   // ALPN with PROXY v2 to the backend, a second (wildcard) certificate
    bool echo = false;       // an echoing backend: client garbage comes back, rings fill up
};

void hammer(const Hammer &h) {
    const uint32_t seed = h.seed;
    SCOPED_TRACE("seed " + std::to_string(seed));
    signal(SIGPIPE, SIG_IGN); // writes to connections the daemon has already closed
    Site s(h.ml_cfg);
    s.crs_dir = h.crs_dir;
    s.proxy_proxy = h.proxy_proxy;
    s.echo = h.echo;
    if (h.alpn_sni) {
        const std::string extra = s.home.path("wild.pem");
        auto cert = qtest::make_cert({.cn = "www.example.com",
                                      .dns = {"www.example.com", "*.example.com"},
                                      .key = qtest::KeyType::ECDSA});
        ASSERT_TRUE(cert);
        ASSERT_TRUE(qtest::write_pem(extra, cert));
        s.extra_args = {"--alpn-protos=h2,http/1.1", "--write-proxy-v2", extra};
    }
    if (!h.ddos_rule.empty()) s.home.add_rule_file("ddos.conf", h.ddos_rule);
    if (h.url_lists) {
        s.home.add_rule_file("white_url.data", "# trusted\n/a/b/c.html\n/\n\n   /x%2e%2e/\r\n" +
                                                   std::string(600, 'w') + "\n");
        s.home.add_rule_file("black_url.data",
                             "/shop/secret.php\n/A/../../B\n*\n" + std::string(300, '/') + "\n");
    }
    ASSERT_FALSE(s.hello.empty());
    ASSERT_TRUE(s.start());
    // HOSTILE_SCALE=N runs N times as many clients (for exploring, not for the suite).
    const char *scale = getenv("HOSTILE_SCALE");
    const int threads = scale ? 6 : 3;
    const int per_thread = h.per_thread * (scale ? std::max(1, atoi(scale)) : 1);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&s, seed, t, per_thread] {
            Rng r(seed + uint32_t(t));
            for (int i = 0; i < per_thread; i++)
                hostile_connection(s, r);
        });
    for (auto &t : ts)
        t.join();

    // A long header and a long URL on their own, whole.
    for (size_t len : {size_t(8192), size_t(65536), size_t(200000)}) {
        qtest::TlsClient c;
        ASSERT_TRUE(s.connect(c, 5000)) << c.error;
        c.send_all("GET /" + std::string(len, 'u') + "?a=" + std::string(len, 'v') +
                       " HTTP/1.1\r\nX-L: " + std::string(len, 'h') + "\r\n\r\n",
                   s.echo ? 1500 : 5000); // an echo that is not read stalls the sender
        char buf[512];
        c.recv_some(buf, sizeof buf, 200);
        c.close();
    }

    EXPECT_EQ(qtest::child_pids(s.daemon.pid), std::vector<pid_t>{s.worker})
        << "the worker was replaced";
    std::string reply;
    EXPECT_TRUE(s.clean_request(reply)) << reply;
    EXPECT_TRUE(s.back_to_base()) << qtest::open_fd_count(s.worker) << " descriptors vs "
                                  << s.base_fds;
    // The worker exits too; a leak checker in it reports what the connections left behind.
    s.daemon.stop();
    EXPECT_TRUE(s.daemon.exited_with(0)) << s.daemon.exit_status;
    EXPECT_TRUE(qtest::wait_until([&] { return kill(s.worker, 0) != 0; }, 10s))
        << "the worker outlived the manager";
    const std::string all = s.daemon.all();
    expect_no_sanitizer_report(all);
    // The firewall saw the traffic: some of it was reported.
    size_t reports = 0;
    for (size_t p = all.find("*]  ["); p != std::string::npos; p = all.find("*]  [", p + 1))
        ++reports;
    EXPECT_GT(reports, 0u) << all.substr(0, 4000);
    printf("%zu firewall reports\n", reports);
    if (getenv("HOSTILE_DUMP")) printf("%s\n", all.c_str());
}

} // namespace

// HOSTILE_SEED=N explores other inputs; the default keeps runs repeatable.
uint32_t seed(uint32_t dflt) {
    const char *e = getenv("HOSTILE_SEED");
    return e ? uint32_t(strtoul(e, nullptr, 10)) + dflt : dflt;
}

TEST(Hostile, DropModeSurvivesAndStillServes) {
    hammer(
        {.ml_cfg = "ruleAction drop\n", .seed = seed(1000), .url_lists = true, .alpn_sni = true});
}

// Alert mode, behind a load balancer: every client first sends a PROXY header (some of
// them broken), which the daemon passes on to an echoing backend, so that large and
// unread replies fill the rings towards the clients.
TEST(Hostile, AlertModeWithProxyHeadersSurvivesAndStillServes) {
    // The limiter counts one page too (alert mode: no ban, only answers).
    hammer({.ml_cfg = "ruleAction alert\n",
            .seed = seed(2000),
            .proxy_proxy = true,
            .ddos_rule =
                "SecRule DDOS \"@rx ^/a/b/\" \"id:50,msg:'page flood',ddos_burst_time_slice=60,"
                "ddos_counter_threshold=1,ddos_block_timeout=60\"\n",
            .echo = true});
}

// The same with Debian's Core Rule Set beside the naxsi rules, when it is installed, and
// malformed requests counted as attacks.
TEST(Hostile, CoreRuleSetDropModeSurvivesAndStillServes) {
    const char *crs = "/usr/share/modsecurity-crs/rules";
    if (access(crs, R_OK) != 0) GTEST_SKIP() << "modsecurity-crs is not installed";
    hammer({.ml_cfg = "ruleAction drop\nErrIsAttack on\n",
            .seed = seed(4000),
            .per_thread = 200,
            .crs_dir = crs});
}

// Termination signals arrive while connections are being served: every worker that gets
// one ends with status 0 and is replaced, and the manager's own shutdown ends it, its
// worker and its OCSP process with status 0, releasing what they hold.
TEST(Hostile, TerminationSignalsDuringTrafficEndEveryProcessCleanly) {
    signal(SIGPIPE, SIG_IGN);
    Site s("ruleAction drop\n");
    ASSERT_TRUE(qtest::write_file(s.home.path("ocsp/.keep"), ""));
    s.extra_args = {"--ocsp-dir=" + s.home.path("ocsp"), "--pidfile=" + s.home.path("quorvex.pid")};
    s.with_ocsp = true;
    ASSERT_TRUE(s.start());

    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < 2; t++)
        ts.emplace_back([&s, &stop, t] {
            Rng r(3000 + uint32_t(t));
            for (int i = 0; i < 3000 && !stop; i++)
                hostile_connection(s, r);
        });
    auto children = [&] { return qtest::child_pids(s.daemon.pid); };
    for (int round = 0; round < 6; round++) {
        pid_t w = s.worker;
        ASSERT_EQ(kill(w, SIGTERM), 0);
        const std::string line = "{core} Child " + std::to_string(w) + " exited with status ";
        ASSERT_TRUE(s.daemon.wait_for(line, 10s)) << "worker " << w << " did not end\n"
                                                  << s.daemon.all();
        EXPECT_TRUE(s.daemon.wait_for(line + "0.", 1s)) << s.daemon.all();
        // Its replacement is the child that was not there before.
        ASSERT_TRUE(qtest::wait_until(
            [&] {
                for (pid_t p : children())
                    if (p != w && p != s.ocsp) s.worker = p;
                return s.worker != w && children().size() == 2;
            },
            10s));
    }
    stop = true;
    for (auto &t : ts)
        t.join();
    std::string reply;
    EXPECT_TRUE(s.clean_request(reply)) << reply;

    const std::vector<pid_t> last = children();
    s.daemon.signal(SIGTERM);
    ASSERT_TRUE(s.daemon.wait_exit(15s));
    EXPECT_TRUE(s.daemon.exited_with(0)) << s.daemon.exit_status << "\n" << s.daemon.all();
    EXPECT_TRUE(qtest::wait_until(
        [&] {
            for (pid_t p : last)
                if (kill(p, 0) == 0) return false;
            return true;
        },
        10s))
        << "a child outlived the manager";
    EXPECT_NE(access(s.home.path("quorvex.pid").c_str(), F_OK), 0)
        << "the pid file was left behind";
    expect_no_sanitizer_report(s.daemon.all());
}
