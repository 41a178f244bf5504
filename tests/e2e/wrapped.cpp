// Wrapped attacks as an attacker sends them through the real daemon with the example
// firewall home (drop mode, examples/rules): in JSON and multipart bodies, in the query and
// body of every method, behind long heads and bodies, in odd request lines, in argument
// names, headers, cookies and the decoded path, and as smuggled framing. Each attack is
// blocked (block page) or refused (its status) and nothing of it reaches the backend; its
// benign twin, wrapped the same way, passes and reaches the backend as sent. The table runs
// against a recording backend and against nginx (a black box started on loopback).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/site.h"

extern char **environ;

using namespace std::chrono_literals;

namespace {

const char kResponse[] = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nbackend";

// Attack values the example rules catch in their plain form.
const std::string kSqli = "1' or '1'='1";
const std::string kSqliQ = "1%27%20or%20%271%27%3D%271";
const std::string kXssQ = "%3Cscript%3Ealert(1)%3C%2Fscript%3E";

std::string head(const std::string &line, const std::string &extra = "") {
    return line + "\r\nHost: t\r\nConnection: close\r\n" + extra + "\r\n";
}

std::string with_body(const std::string &line, const std::string &body,
                      const std::string &extra = "") {
    return head(line, extra + "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

std::string json(const std::string &line, const std::string &body,
                 const std::string &type = "application/json") {
    return with_body(line, body, "Content-Type: " + type + "\r\n");
}

std::string multipart(const std::string &line, const std::string &body) {
    return with_body(line, body, "Content-Type: multipart/form-data; boundary=Wb7\r\n");
}

std::string chunked(const std::string &line, const std::string &te, const std::string &body) {
    char size[32];
    snprintf(size, sizeof size, "%zx", body.size());
    return head(line, te) + size + "\r\n" + body + "\r\n0\r\n\r\n";
}

enum Outcome { BLOCK, REFUSE };

struct Row {
    const char *name;
    std::string attack;
    Outcome outcome;
    std::string benign; // the twin, wrapped the same way
};

// Every row's requests carry the marker "/wN/" (attack) or "/bN/" (twin) in their target.
std::vector<Row> rows() {
    std::vector<Row> v;
    auto add = [&](const char *name, Outcome o, auto make) {
        const std::string n = std::to_string(v.size());
        v.push_back({name, make("w" + n, true), o, make("b" + n, false)});
    };
    auto val = [](bool bad, const std::string &attack, const std::string &good) {
        return bad ? attack : good;
    };
    // JSON bodies.
    add("JSON string", BLOCK, [&](const std::string &m, bool bad) {
        return json("POST /" + m + "/api HTTP/1.1", "{\"id\":\"" + val(bad, kSqli, "17") + "\"}");
    });
    add("JSON with \\u escapes", BLOCK, [&](const std::string &m, bool bad) {
        return json("POST /" + m + "/api HTTP/1.1",
                    "{\"q\":{\"id\":\"" +
                        val(bad, "1\\u0027 or \\u00271\\u0027=\\u00271", "\\u0031\\u0037") +
                        "\"}}");
    });
    add("JSON key", BLOCK, [&](const std::string &m, bool bad) {
        return json("POST /" + m + "/api HTTP/1.1",
                    "{\"" + val(bad, "<script>alert(1)</script>", "name") + "\":1}",
                    "application/problem+json");
    });
    // Multipart bodies read as frameworks read them.
    add("multipart with preamble and transport padding", BLOCK,
        [&](const std::string &m, bool bad) {
            return multipart(
                "POST /" + m + "/up HTTP/1.1",
                "preamble\r\n--Wb7 \t\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n" +
                    val(bad, kSqli, "17") + "\r\n--Wb7--\r\n");
        });
    add("multipart part header first, NAME unquoted, extra parameter, no blank", BLOCK,
        [&](const std::string &m, bool bad) {
            return multipart("POST /" + m + "/up HTTP/1.1",
                             "--Wb7\r\nContent-Type: "
                             "text/plain\r\nContent-Disposition:form-data;x=1;NAME=id\r\n\r\n" +
                                 val(bad, kSqli, "17") + "\r\n--Wb7--\r\n");
        });
    add("multipart with LF line ends", BLOCK, [&](const std::string &m, bool bad) {
        return multipart("POST /" + m + "/up HTTP/1.1",
                         "--Wb7\nContent-Disposition: form-data; name=\"id\"\n\n" +
                             val(bad, kSqli, "17") + "\n--Wb7--\n");
    });
    add("multipart second part after an odd first one", BLOCK, [&](const std::string &m, bool bad) {
        return multipart(
            "POST /" + m + "/up HTTP/1.1",
            "--Wb7\r\nContent-Disposition: form-data; name=a; filename=x.txt\r\n\r\nfile\r\n"
            "--Wb7\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n" +
                val(bad, kSqli, "17") + "\r\n--Wb7--\r\n");
    });
    // The query and body of every method.
    add("query of a POST", BLOCK, [&](const std::string &m, bool bad) {
        return with_body("POST /" + m + "/login?next=" + val(bad, kSqliQ, "home") + " HTTP/1.1",
                         "user=alice", "Content-Type: application/x-www-form-urlencoded\r\n");
    });
    add("body of a PUT", BLOCK, [&](const std::string &m, bool bad) {
        return with_body("PUT /" + m + "/item HTTP/1.1", "id=" + val(bad, kSqliQ, "17"));
    });
    add("JSON body of a PATCH", BLOCK, [&](const std::string &m, bool bad) {
        return json("PATCH /" + m + "/item HTTP/1.1", "{\"id\":\"" + val(bad, kSqli, "17") + "\"}");
    });
    add("query of a DELETE", BLOCK, [&](const std::string &m, bool bad) {
        return head("DELETE /" + m + "/item?id=" + val(bad, kSqliQ, "17") + " HTTP/1.1");
    });
    add("query of a HEAD", BLOCK, [&](const std::string &m, bool bad) {
        return head("HEAD /" + m + "/item?q=" + val(bad, kXssQ, "hello") + " HTTP/1.1");
    });
    add("query of an OPTIONS", BLOCK, [&](const std::string &m, bool bad) {
        return head("OPTIONS /" + m + "/item?q=" + val(bad, kXssQ, "hello") + " HTTP/1.1");
    });
    // Long heads and long bodies.
    add("head over the header limit", REFUSE, [&](const std::string &m, bool bad) {
        return head("GET /" + m + "/p?id=1 HTTP/1.1",
                    "X-Pad: " + std::string(bad ? 9000 : 7000, 'p') + "\r\n");
    });
    add("attack at the end of a long body", BLOCK, [&](const std::string &m, bool bad) {
        return with_body("POST /" + m + "/f HTTP/1.1",
                         "a=" + std::string(60000, 'x') + "&id=" + val(bad, kSqliQ, "17"),
                         "Content-Type: application/x-www-form-urlencoded\r\n");
    });
    // Request lines as lenient servers read them.
    add("tabs between the words", BLOCK, [&](const std::string &m, bool bad) {
        return head("GET\t/" + m + "/p?id=" + val(bad, kSqliQ, "17") + "\tHTTP/1.1");
    });
    add("target without its leading slash", BLOCK, [&](const std::string &m, bool bad) {
        return head("GET " + m + "/p?id=" + val(bad, kSqliQ, "17") + " HTTP/1.1");
    });
    // Where the checks look.
    add("argument name", BLOCK, [&](const std::string &m, bool bad) {
        return head("GET /" + m + "/p?" + val(bad, kXssQ, "name") + "=1 HTTP/1.1");
    });
    add("header other than Cookie and User-Agent", BLOCK, [&](const std::string &m, bool bad) {
        return head("GET /" + m + "/p HTTP/1.1",
                    "X-Forwarded-For: " + val(bad, kSqli, "203.0.113.9") + "\r\n");
    });
    add("referer", BLOCK, [&](const std::string &m, bool bad) {
        return head(
            "GET /" + m + "/p HTTP/1.1",
            "Referer: " + val(bad, "<script>alert(1)</script>", "https://shop.example/a?b=c") +
                "\r\n");
    });
    add("one cookie among several", BLOCK, [&](const std::string &m, bool bad) {
        return head("GET /" + m + "/p HTTP/1.1",
                    "Cookie: lang=en; id=" + val(bad, kSqliQ, "17") + "; t=1\r\n");
    });
    add("percent-decoded path", BLOCK, [&](const std::string &m, bool bad) {
        return head("GET /" + m + "/" +
                    val(bad, "%2e%2e%2f%2e%2e%2fetc%2fpasswd", "docs%2Findex.html") + " HTTP/1.1");
    });
    add("form value with '+' for blanks", BLOCK, [&](const std::string &m, bool bad) {
        return head("GET /" + m + "/p?id=" +
                    val(bad, "1+union+select+password+from+users--", "red+shoes+size+9") +
                    " HTTP/1.1");
    });
    // Framing with more than one reading is refused; its one-reading twin passes.
    add("two differing lengths", REFUSE, [&](const std::string &m, bool bad) {
        return head("POST /" + m + "/f HTTP/1.1",
                    std::string("Content-Length: 4\r\n") + (bad ? "Content-Length: 40\r\n" : "")) +
               "a=17";
    });
    add("length and chunked together", REFUSE, [&](const std::string &m, bool bad) {
        return chunked("POST /" + m + "/f HTTP/1.1",
                       std::string(bad ? "Content-Length: 4\r\n" : "") +
                           "Transfer-Encoding: chunked\r\n",
                       "a=17");
    });
    add("a coding other than chunked", REFUSE, [&](const std::string &m, bool bad) {
        return chunked("POST /" + m + "/f HTTP/1.1",
                       std::string("Transfer-Encoding: ") + (bad ? "xchunked" : "chunked") + "\r\n",
                       "a=17");
    });
    add("chunked, identity", REFUSE, [&](const std::string &m, bool bad) {
        return chunked("POST /" + m + "/f HTTP/1.1",
                       std::string("Transfer-Encoding: ") +
                           (bad ? "chunked, identity" : "chunked") + "\r\n",
                       "a=17");
    });
    add("blank before the colon", REFUSE, [&](const std::string &m, bool bad) {
        return chunked("POST /" + m + "/f HTTP/1.1",
                       std::string("Transfer-Encoding") + (bad ? " " : "") + ": chunked\r\n",
                       "a=17");
    });
    add("obs-fold continuation", REFUSE, [&](const std::string &m, bool bad) {
        return chunked("POST /" + m + "/f HTTP/1.1",
                       std::string("X-A: 1\r\n") + (bad ? " " : "") +
                           "Transfer-Encoding: chunked\r\n",
                       "a=17");
    });
    return v;
}

bool port_open(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// nginx as a black box: one worker process in the foreground, on loopback, with its own
// files in a temporary directory, stopped by its pid.
struct Nginx {
    qtest::TempDir dir{"quorvex-nginx"};
    pid_t pid = -1;
    int port = 0;

    bool start() {
        if (access("/usr/sbin/nginx", X_OK) != 0) return false;
        port = qtest::free_port();
        const std::string d = dir.path;
        const std::string conf =
            "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d +
            "/nginx.pid;\nerror_log " + d +
            "/error.log;\nevents { worker_connections 64; }\n"
            "http {\n access_log " +
            d + "/access.log;\n client_body_temp_path " + d + "/body;\n proxy_temp_path " + d +
            "/proxy;\n fastcgi_temp_path " + d + "/fcgi;\n uwsgi_temp_path " + d +
            "/uwsgi;\n scgi_temp_path " + d +
            "/scgi;\n client_max_body_size 1m;\n server {\n  listen 127.0.0.1:" +
            std::to_string(port) + ";\n  location / { return 200 \"nginx-ok\\n\"; }\n }\n}\n";
        if (!qtest::write_file(d + "/nginx.conf", conf)) return false;
        const std::string c = d + "/nginx.conf", e = d + "/error.log";
        const char *argv[] = {"/usr/sbin/nginx", "-p", d.c_str(), "-e",
                              e.c_str(),         "-c", c.c_str(), nullptr};
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
            return false;
        return qtest::wait_until([&] { return port_open(port); }, 10s);
    }

    std::string access_log() const { return qtest::read_file(dir.path + "/access.log"); }

    ~Nginx() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int st;
            waitpid(pid, &st, 0);
        }
    }
};

// The example firewall home, in front of a backend of the test's own.
struct Site : qtest::Site {
    explicit Site(const std::string &ml_cfg = qtest::example_ml_cfg()) : qtest::Site(ml_cfg) {
        qtest::copy_example_rules(home.path("rules"));
    }

    bool start(const std::string &backend) { return start_daemon(backend); }

    // Sends the request (in records of at most 16 KiB) and returns the reply: all of it
    // until the connection closes, or up to `until` when that arrives first.
    std::string exchange(const std::string &req, const std::string &until = "") {
        qtest::TlsClient c;
        if (!connect(c)) return "connect: " + c.error;
        for (size_t i = 0; i < req.size(); i += 16384)
            if (!c.send_all(req.substr(i, 16384))) break; // the daemon may close first
        std::string reply;
        char buf[4096];
        // Bounded: each read waits at most 5 s, and 256 reads cover any reply here.
        for (int i = 0; i < 256; i++) {
            long n = c.recv_some(buf, sizeof buf, 5000);
            if (n <= 0) break;
            reply.append(buf, size_t(n));
            if (!until.empty() && reply.find(until) != std::string::npos) break;
        }
        return reply;
    }
};

void expect_stopped(const Row &r, const std::string &reply) {
    if (r.outcome == BLOCK)
        EXPECT_TRUE(qtest::is_block_page(reply)) << r.name << ": " << reply.substr(0, 300);
    else
        EXPECT_TRUE(reply.rfind("HTTP/1.1 4", 0) == 0 &&
                    reply.find("Connection: close") != std::string::npos)
            << r.name << ": " << reply.substr(0, 300);
}

} // namespace

TEST(Wrapped, AttacksStoppedTwinsPassRecordingBackend) {
    qtest::BackendServer be;
    qtest::BackendOptions bo;
    bo.mode = qtest::BackendMode::Fixed;
    bo.response = kResponse;
    ASSERT_TRUE(be.start(bo));
    Site s;
    ASSERT_TRUE(s.start(be.address())) << s.daemon.all();
    size_t conns = 0;
    for (const Row &r : rows()) {
        // The attack: stopped, and the backend connection (if one was opened) got nothing.
        std::string reply = s.exchange(r.attack);
        expect_stopped(r, reply);
        ++conns;
        if (be.wait_connections(conns, 2s)) {
            be.wait_closed(conns - 1, 5s);
            EXPECT_EQ(be.received(conns - 1), "") << r.name;
        }
        // The twin: passed on byte for byte, and answered by the backend.
        reply = s.exchange(r.benign, "\r\n\r\nbackend");
        EXPECT_NE(reply.find("backend"), std::string::npos)
            << r.name << " (twin): " << reply.substr(0, 300);
        ++conns;
        ASSERT_TRUE(be.wait_connections(conns, 2s)) << r.name;
        be.wait_bytes(conns - 1, r.benign.size(), 5s);
        be.wait_closed(conns - 1, 5s);
        EXPECT_TRUE(be.received(conns - 1) == r.benign)
            << r.name << " (twin): " << be.received(conns - 1).size() << " bytes of "
            << r.benign.size();
    }
    s.daemon.stop();
}

TEST(Wrapped, AttacksStoppedTwinsPassNginx) {
    Nginx ng;
    if (!ng.start()) {
        if (getenv("CI") != nullptr) FAIL() << "nginx could not be started";
        GTEST_SKIP() << "nginx is not installed";
    }
    Site s;
    ASSERT_TRUE(s.start("[127.0.0.1]:" + std::to_string(ng.port))) << s.daemon.all();
    const std::vector<Row> table = rows();
    for (size_t i = 0; i < table.size(); i++) {
        const Row &r = table[i];
        expect_stopped(r, s.exchange(r.attack));
        // The twin reaches nginx (which answers it as it sees fit).
        std::string reply = s.exchange(r.benign);
        EXPECT_NE(reply.find("Server: nginx"), std::string::npos)
            << r.name << " (twin): " << reply.substr(0, 300);
    }
    // nginx logged the twins, and never an attack.
    const std::string log = ng.access_log();
    size_t twins = 0;
    for (size_t i = 0; i < table.size(); i++) {
        EXPECT_EQ(log.find("w" + std::to_string(i) + "/"), std::string::npos)
            << table[i].name << "\n"
            << log;
        twins += log.find("b" + std::to_string(i) + "/") != std::string::npos;
    }
    // (The twins with a header over nginx's own buffers or without a leading "/" may be
    // refused by nginx before it logs a request line.)
    EXPECT_GE(twins, table.size() - 3) << log;
    s.daemon.stop();
}

// The part of a body that arrived before the verdict is not relayed: a backend that reads
// a body cut short by the client's close never sees the attack.
TEST(Wrapped, BodyCutShortByTheClientReachesNothing) {
    qtest::BackendServer be;
    qtest::BackendOptions bo;
    bo.mode = qtest::BackendMode::Fixed;
    bo.response = kResponse;
    ASSERT_TRUE(be.start(bo));
    Site s;
    ASSERT_TRUE(s.start(be.address())) << s.daemon.all();
    const std::string body = "id=" + kSqliQ + "&pad=" + std::string(5000, 'x');
    const std::string req = with_body("POST /cut HTTP/1.1", body + "&more=1");
    qtest::TlsClient c;
    qtest::TlsClientOptions o;
    o.timeout_ms = 3000;
    ASSERT_TRUE(c.connect("127.0.0.1", s.port, o)) << c.error;
    ASSERT_TRUE(c.send_all(req.substr(0, req.size() - 7)));
    c.close_notify();
    ASSERT_TRUE(be.wait_connections(1, 2s));
    be.wait_closed(0, 5s);
    EXPECT_EQ(be.received(0), "");
    s.daemon.stop();
}

// With "ErrIsAttack on" a request that cannot be read is blocked and reported.
TEST(Wrapped, ProtocolErrorsAreAttacksWithErrIsAttack) {
    qtest::BackendServer be;
    qtest::BackendOptions bo;
    bo.mode = qtest::BackendMode::Fixed;
    bo.response = kResponse;
    bo.close_after_response = true;
    ASSERT_TRUE(be.start(bo));
    Site s(qtest::example_ml_cfg() + "ErrIsAttack on\n");
    ASSERT_TRUE(s.start(be.address())) << s.daemon.all();
    const std::string broken = json("POST /e/api HTTP/1.1", "{\"id\":\"17\"");
    EXPECT_TRUE(qtest::is_block_page(s.exchange(broken)));
    EXPECT_TRUE(s.daemon.wait_for("[*DROP*]  [3]", 5s)) << s.daemon.out();
    EXPECT_TRUE(s.daemon.wait_for("HTTP PROTOCOL ERROR ,Perhaps  Attack.", 5s)) << s.daemon.out();
    // The same document well formed passes.
    EXPECT_NE(s.exchange(json("POST /e/api HTTP/1.1", "{\"id\":\"17\"}")).find("backend"),
              std::string::npos);
    s.daemon.stop();
}

// Once the backend switched protocols (101, a WebSocket), the client's bytes are frames of
// another protocol and are passed on; an upgrade the backend declines changes nothing.
TEST(Wrapped, SwitchedProtocolsArePassedOnDeclinedUpgradesAreNot) {
    const std::string upgrade =
        head("GET /ws HTTP/1.1", "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
    const std::string frames = std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11) +
                               "GET /?id=" + kSqliQ + std::string(" x\n\x00\xff\n\n", 7);
    struct Case {
        const char *name;
        const char *response;
        bool passed;
    } cases[] = {
        {"switched",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
         true},
        {"declined", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno", false},
    };
    for (const Case &k : cases) {
        qtest::BackendServer be;
        qtest::BackendOptions bo;
        bo.mode = qtest::BackendMode::Fixed;
        bo.response = k.response;
        ASSERT_TRUE(be.start(bo));
        Site s;
        ASSERT_TRUE(s.start(be.address())) << s.daemon.all();
        qtest::TlsClient c;
        qtest::TlsClientOptions o;
        o.timeout_ms = 3000;
        ASSERT_TRUE(c.connect("127.0.0.1", s.port, o)) << c.error;
        ASSERT_TRUE(c.send_all(upgrade));
        std::string reply;
        char buf[1024];
        for (int i = 0; i < 20 && reply.find("\r\n\r\n") == std::string::npos; i++) {
            long n = c.recv_some(buf, sizeof buf, 3000);
            if (n <= 0) break;
            reply.append(buf, size_t(n));
        }
        ASSERT_EQ(reply.rfind(std::string(k.response).substr(0, 12), 0), 0u)
            << k.name << ": " << reply;
        c.send_all(frames);
        if (k.passed) {
            EXPECT_TRUE(be.wait_bytes(0, upgrade.size() + frames.size(), 5s)) << k.name;
            EXPECT_EQ(be.received(0), upgrade + frames) << k.name;
        } else {
            // Still HTTP/1 to the firewall: the bytes are refused, nothing of them passes.
            std::string rest = c.recv_until_close(1 << 16, 5000);
            EXPECT_NE(rest.find("HTTP/1.1 400 Bad Request"), std::string::npos)
                << k.name << ": " << rest;
            be.wait_closed(0, 5s);
            EXPECT_EQ(be.received(0), upgrade) << k.name;
        }
        c.close();
        s.daemon.stop();
    }
}
