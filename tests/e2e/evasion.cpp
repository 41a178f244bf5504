// Evasion as an attacker tries it against the real daemon with the example
// firewall home (examples/ml.cfg and examples/rules/): the same attack,
// encoded, split over TLS records, pipelined, in chunked and multipart
// bodies, in odd request forms. Each is answered with the block page and the
// backend never receives the attacking request; clean requests in the same
// forms pass unchanged.
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "support/site.h"

using namespace std::chrono_literals;

namespace {

// Attack values the example rules catch in their plain form.
const std::string kSqli = "1'%20or%201=1--";                  // detector rule 1001
const std::string kXss = "%3Cscript%3Ealert(1)%3C/script%3E"; // detector rule 1002

std::string get(const std::string &target, const std::string &extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

std::string post(const std::string &target, const std::string &body,
                 const std::string &extra = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: t\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string chunked_post(const std::string &target, const std::vector<std::string> &parts,
                         const std::string &size_prefix = "") {
    std::string s = "POST " + target + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    char hex[32];
    for (const auto &p : parts) {
        snprintf(hex, sizeof hex, "%zx", p.size());
        s += size_prefix + hex + "\r\n" + p + "\r\n";
    }
    return s + "0\r\n\r\n";
}

std::string multipart_post(const std::string &value) {
    const std::string body = "--QvBnd7\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\n" +
                             value + "\r\n--QvBnd7--\r\n";
    return post("/up.php", body, "Content-Type: multipart/form-data; boundary=QvBnd7\r\n");
}

// The reply ends with the block page (the backend may have answered a head
// that was complete in an earlier record first).
bool is_block_page(const std::string &reply) {
    const size_t at = reply.find("HTTP/1.1 200 OK\r\nCache-Control: no-cache");
    return at != std::string::npos && reply.find("QUORVEX", at) != std::string::npos;
}

// Splits text at the given offsets (ascending, inside the text).
std::vector<std::string> cut(const std::string &text, std::vector<size_t> at) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t a : at) {
        out.push_back(text.substr(from, a - from));
        from = a;
    }
    out.push_back(text.substr(from));
    return out;
}

// The example firewall home in front of a backend that answers every request.
struct Site : qtest::Site {
    Site() { use_example_firewall(); }

    // What the backend connection opened for the latest client received
    // (empty when none was opened), once it has closed.
    std::string backend_got(size_t index) {
        if (!backend.wait_connections(index + 1, 2s)) return "";
        backend.wait_closed(index, 5s);
        return backend.received(index);
    }
};

struct Attack {
    const char *name;
    std::vector<std::string> records; // each one TLS record
    int id;                           // rule id in the attack entry
};

std::vector<Attack> attacks() {
    const std::string sqli_get = get("/shop/item.php?id=" + kSqli);
    const std::string form = "user=a&id=" + kSqli;
    const std::string clean = get("/shop/item.php?id=1");
    const std::string lead_zero =
        chunked_post("/login.php", {"user=a&id=1'%2", "0or%201=1--"}, "000000000000000000");
    return {
        {"plain query", {sqli_get}, 1001},
        {"xss, mixed-case percent-encoding",
         {get("/s.php?q=" + std::string("%3c%53cRiPt%3E") + "alert(1)%3C/script%3e")},
         1002},
        {"query split inside the value", cut(sqli_get, {24, 28}), 1001},
        {"split between CR and LF of the blank line", cut(sqli_get, {sqli_get.size() - 1}), 1001},
        {"head byte by byte over the first 12 bytes",
         cut(sqli_get, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), 1001},
        {"pipelined behind a clean request", {clean + sqli_get}, 1001},
        {"blank lines before the request", {"\r\n\r\n" + sqli_get}, 1001},
        {"form body", {post("/login.php", form)}, 1001},
        {"form body in its own record",
         cut(post("/login.php", form), {post("/login.php", form).size() - form.size()}), 1001},
        {"chunked body, value split over chunks and records",
         cut(chunked_post("/login.php", {"user=a&id=1'%2", "0or%201=1--"}), {70, 90}), 1001},
        {"chunked sizes with leading zeros", {lead_zero}, 1001},
        {"multipart field", {multipart_post("<script>alert(1)</script>")}, 1002},
        {"user agent in odd header case", {get("/", "uSER-aGENT: sqlmap/1.7.2\r\n")}, 1201},
        {"absolute-form target", {get("http://t/shop/item.php?id=" + kSqli)}, 1001},
        {"versionless (HTTP/0.9) request line", {"GET /shop/item.php?id=" + kSqli + "\r\n"}, 1001},
        // A header line without a colon has no single reading: refused (id 3, status 400).
        {"one-byte header line before the length",
         {"POST /login.php HTTP/1.1\r\nHost: t\r\nX\nContent-Length: " +
          std::to_string(form.size()) + "\r\n\r\n" + form},
         3},
        {"NUL byte in a header", {get("/s.php?q=" + kXss, std::string("X-A: a\0b\r\n", 10))}, 1002},
    };
}

} // namespace

TEST(Evasion, EveryFormOfTheAttackIsDropped) {
    Site s;
    ASSERT_TRUE(s.start()) << s.daemon.all();
    size_t conns = 0;
    for (const Attack &a : attacks()) {
        qtest::TlsClient c;
        ASSERT_TRUE(s.connect(c)) << a.name << ": " << c.error;
        ++conns;
        for (const std::string &r : a.records)
            if (!c.send_all(r)) break; // the daemon may close before the last record
        const std::string reply = c.recv_until_close(1 << 16, 5000);
        if (a.id == 3)
            EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u)
                << a.name << ": " << reply;
        else
            EXPECT_TRUE(is_block_page(reply)) << a.name << ": " << reply;
        EXPECT_TRUE(c.closed()) << a.name;
        // The backend got at most a strict beginning of the stream: never
        // the whole attacking request.
        std::string all;
        for (const std::string &r : a.records)
            all += r;
        const std::string got = s.backend_got(conns - 1);
        EXPECT_LT(got.size(), all.size()) << a.name;
        EXPECT_EQ(got, all.substr(0, got.size())) << a.name;
        EXPECT_TRUE(s.daemon.wait_for("[*DROP*]  [" + std::to_string(a.id) + "]", 5s))
            << a.name << ": " << s.daemon.out();
    }
    s.daemon.stop();
}

// A keep-alive connection: clean requests pass, the attack after them is
// dropped, and the backend holds exactly the clean ones.
TEST(Evasion, KeepAliveSequence) {
    Site s;
    ASSERT_TRUE(s.start()) << s.daemon.all();
    qtest::TlsClient c;
    ASSERT_TRUE(s.connect(c)) << c.error;
    const std::vector<std::string> clean = {
        get("/shop/item.php?id=1"),
        get("http://t/shop/list.php?page=2&sort=name"),
        chunked_post("/login.php", {"user=al", "ice&pw=x"}, "000"),
        multipart_post("hello world"),
    };
    std::string sent;
    for (const std::string &r : clean) {
        ASSERT_TRUE(c.send_all(r));
        sent += r;
        EXPECT_NE(c.recv_until("backend", 5000).find("backend"), std::string::npos) << r;
        ASSERT_TRUE(s.backend.wait_bytes(0, sent.size(), 5s)) << r;
    }
    ASSERT_TRUE(c.send_all(get("/shop/item.php?id=" + kSqli)));
    EXPECT_TRUE(is_block_page(c.recv_until_close(1 << 16, 5000)));
    ASSERT_TRUE(s.backend.wait_closed(0, 5s));
    // The clean requests reached the backend unchanged, and nothing else did.
    EXPECT_EQ(s.backend.received(0), sent);
    s.daemon.stop();
}

// The attacking request cut into two TLS records at every byte.
TEST(Evasion, AttackSplitIntoTwoRecordsAtEveryByte) {
    Site s;
    ASSERT_TRUE(s.start()) << s.daemon.all();
    const std::string attack = get("/s.php?id=" + kSqli);
    for (size_t at = 1; at < attack.size(); at++) {
        qtest::TlsClient c;
        ASSERT_TRUE(s.connect(c)) << at << ": " << c.error;
        ASSERT_TRUE(c.send_all(attack.substr(0, at))) << at;
        c.send_all(attack.substr(at));
        ASSERT_TRUE(is_block_page(c.recv_until_close(1 << 16, 5000))) << "cut at " << at;
    }
    s.daemon.stop();
}
