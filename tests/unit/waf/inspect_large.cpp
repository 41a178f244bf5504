// Requests larger than the connection's buffer: bodies up to the body limit are inspected
// whole, bodies and heads over the limits are refused (or, by choice, bodies inspected in
// part), and inspection keeps its place in the stream throughout.
#include <string>
#include <vector>

#include "inspect_fixture.h"

using namespace inspect_test;

namespace {

const std::string kAttack = get("/p.php?q=evil");
const std::string kClean = get("/p.php?q=1");

std::string form_body(size_t n, size_t evil_at) {
    std::string b = "a=";
    b += std::string(n - 2, 'x');
    if (evil_at != std::string::npos) {
        b.replace(evil_at, 7, "&q=evil");
        b[evil_at + 7] = '&';
    }
    return b;
}

std::string chunked_post(const std::string &body, size_t piece) {
    std::string s = "POST /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[32];
    for (size_t i = 0; i < body.size(); i += piece) {
        std::string part = body.substr(i, piece);
        snprintf(size, sizeof size, "%zx\r\n", part.size());
        s += size + part + "\r\n";
    }
    return s + "0\r\n\r\n";
}

// The verdict that decided: the last one that was not a plain pass.
int decisive(const std::vector<int> &v) {
    for (size_t i = v.size(); i-- > 0;)
        if (v[i] != 0) return v[i];
    return 0;
}

} // namespace

TEST_F(Inspect, BodyUpToTheLimitIsInspectedWhole) {
    gvar.request_body_limit = 120000;
    struct Case {
        const char *name;
        size_t body, evil_at, chunk;
        bool chunked;
    } cases[] = {
        {"attack near the start", 30000, 100, 8000, false},
        {"attack at the end of a large body", 100000, 99980, 8000, false},
        {"attack in the middle, odd chunks", 70000, 35001, 3333, false},
        {"body of exactly the limit", 120000, 119980, 16384, false},
        {"chunked, attack at the end", 100000, 99980, 8000, true},
    };
    for (const auto &c : cases) {
        reset();
        std::string body = form_body(c.body, c.evil_at);
        std::string req = c.chunked ? chunked_post(body, 4000) : post("/f", body);
        std::vector<int> v = feed_all(pieces(req, c.chunk));
        // Nothing is decided before the last byte; then the whole body was seen.
        for (size_t i = 0; i + 1 < v.size(); i++)
            EXPECT_EQ(v[i], 0) << c.name << " chunk " << i;
        EXPECT_EQ(v.back(), 1) << c.name;
        EXPECT_EQ(msg_.rule_id, ID_ARG) << c.name;
    }
}

TEST_F(Inspect, BodyOverTheLimitIsRefused) {
    gvar.request_body_limit = 50000;
    // Content-Length says so in the head: refused at once.
    reset();
    EXPECT_EQ(feed("POST /f HTTP/1.1\r\nContent-Length: 50001\r\n\r\n"), HTTP_REFUSE);
    EXPECT_EQ(msg_.refuse_status, 413);
    EXPECT_EQ(msg_.state, uint32_t(HTTP_ST_CLOSED));
    EXPECT_EQ(feed(kAttack), 0); // nothing more is read
    // A chunked body: refused once its data passes the limit.
    reset();
    std::vector<int> v =
        feed_all(pieces(chunked_post(form_body(60000, std::string::npos), 1000), 4096));
    EXPECT_EQ(decisive(v), HTTP_REFUSE);
    EXPECT_EQ(msg_.refuse_status, 413);
    // Exactly the limit passes.
    reset();
    EXPECT_EQ(feed_all(pieces(post("/f", form_body(50000, std::string::npos)), 9000)).back(), 8);
    EXPECT_EQ(msg_.state, uint32_t(HTTP_ST_DONE));
}

TEST_F(Inspect, BodyOverTheLimitInspectedInPartByChoice) {
    gvar.request_body_limit = 20000;
    gvar.request_body_partial = 1;
    struct Case {
        const char *name;
        size_t body, evil_at;
        bool chunked;
        std::string after;
        int last;
    } cases[] = {
        {"attack in the inspected part", 30000, 100, false, "", 1},
        {"attack beyond the limit passes", 30000, 25000, false, "", 8},
        {"the request after the body is found", 30000, std::string::npos, false, kAttack, 1},
        {"clean request after the body", 30000, std::string::npos, false, kClean, 8},
        {"chunked: attack in the inspected part", 30000, 100, true, "", 1},
        {"chunked: the request after the body is found", 30000, std::string::npos, true, kAttack,
         1},
    };
    for (const auto &c : cases) {
        reset();
        std::string body = form_body(c.body, c.evil_at);
        std::string req = (c.chunked ? chunked_post(body, 3000) : post("/f", body)) + c.after;
        std::vector<int> v = feed_all(pieces(req, 7000));
        EXPECT_EQ(decisive(v), c.last) << c.name;
    }
    // Request text in the uninspected tail of a body is body, not a request.
    testing::internal::CaptureStdout();
    reset();
    std::string body = form_body(30000, std::string::npos);
    body.replace(25000, kAttack.size(), kAttack);
    std::vector<int> v = feed_all(pieces(post("/f", body) + kClean, 5000));
    for (size_t i = 0; i + 1 < v.size(); i++)
        EXPECT_NE(v[i], 1) << i;
    EXPECT_EQ(v.back(), 8);
    EXPECT_EQ(msg_.rule_id, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("only its first 20000 bytes were inspected"), std::string::npos) << out;
}

TEST_F(Inspect, HeadPlusBodyLargerThanTheBuffer) {
    // Head of 15000 bytes, body of 30000: together more than the lent buffer holds.
    std::string req =
        post("/f", form_body(30000, 29000), "X-Pad: " + std::string(15000, 'p') + "\r\n");
    std::vector<int> v = feed_all(pieces(req, 6000));
    EXPECT_EQ(v.back(), 1);
    EXPECT_EQ(msg_.rule_id, ID_ARG);
}

TEST_F(Inspect, HeadOverTheLimitIsRefused) {
    struct Case {
        const char *name;
        int64_t limit; // SecRequestHeaderLimit (0: unset, 20480)
        std::string request;
        size_t chunk;
        int last;
    } cases[] = {
        {"long header", 0, get("/", "X-Pad: " + std::string(25000, 'p') + "\r\n"), 5000,
         HTTP_REFUSE},
        {"long request line", 0, get("/?q=" + std::string(25000, 'p')), 3000, HTTP_REFUSE},
        {"long head in one chunk", 0, get("/", "X-Pad: " + std::string(40000, 'p') + "\r\n"), 50000,
         HTTP_REFUSE},
        {"head never ends", 0, "GET / HTTP/1.1\r\nX-Pad: " + std::string(30000, 'p'), 4000,
         HTTP_REFUSE},
        {"over a limit of 8192", 8192, get("/", "X-Pad: " + std::string(8200, 'p') + "\r\n"), 1000,
         HTTP_REFUSE},
        {"under a limit of 8192", 8192, get("/", "X-Pad: " + std::string(8000, 'p') + "\r\n"), 1000,
         8},
    };
    for (const auto &c : cases) {
        gvar.request_header_limit = c.limit;
        reset();
        std::vector<int> v = feed_all(pieces(c.request, c.chunk));
        EXPECT_EQ(decisive(v), c.last) << c.name;
        if (c.last == HTTP_REFUSE) {
            EXPECT_EQ(msg_.refuse_status, 431) << c.name;
        }
    }
}

TEST_F(Inspect, ByteByByte) {
    std::string stream = kClean + post("/f", "a=1&b=2") + kAttack;
    std::vector<int> v = feed_all(pieces(stream, 1));
    int heads = 0;
    for (size_t i = 0; i + 1 < v.size(); i++) {
        EXPECT_NE(v[i], 1) << i;
        heads += v[i] == 8;
    }
    EXPECT_EQ(heads, 2);
    EXPECT_EQ(v.back(), 1);
}

TEST_F(Inspect, TinyBufferIsNeverOverrun) {
    // A record given the smallest allowed buffer and requests larger than it.
    http_msg_release(&msg_);
    std::vector<char> small(HTTP_BUF_MIN_SIZE, 'Z');
    msg_ = http_msg{};
    http_msg_attach(&msg_, small.data(), small.size());
    std::string stream =
        post("/f", form_body(60000, 59000), "X-Pad: " + std::string(18000, 'p') + "\r\n");
    EXPECT_EQ(feed(stream), 1);
    EXPECT_EQ(std::string(small.end() - 4, small.end()), "ZZZZ");
}

TEST_F(Inspect, BuffersOfALargeRequestAreGivenBackAfterIt) {
    gvar.request_body_limit = 200000;
    std::vector<int> v = feed_all(pieces(post("/f", form_body(150000, 149000)), 70000));
    EXPECT_EQ(decisive(v), 1);
    reset();
    v = feed_all(pieces(post("/f", form_body(150000, std::string::npos)), 70000));
    EXPECT_EQ(v.back(), 8);
    EXPECT_NE(msg_.own_buf, nullptr);
    http_output_done(&msg_, http_output(&msg_, nullptr)); // the connection forwarded it
    // The next request finds the lent buffer again, and works as before.
    EXPECT_EQ(feed(kAttack), 1);
    EXPECT_EQ(msg_.own_buf, nullptr);
    EXPECT_EQ(msg_.buf, buf_.data());
    EXPECT_LE(msg_.raw_cap, size_t(65536));
    EXPECT_EQ(msg_.rule_id, ID_ARG);
}
