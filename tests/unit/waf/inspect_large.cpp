// Requests that do not fit the buffer: large bodies, long heads, chunked
// bodies, byte-by-byte delivery. Inspection must keep its place in the stream.
#include <string>
#include <vector>

#include "inspect_fixture.h"

using namespace inspect_test;

namespace {

const std::string kAttack = get("/p.php?q=evil");
const std::string kClean = get("/p.php?q=1");

std::string form_body(size_t n, size_t evil_at)
{
    std::string b = "a=";
    b += std::string(n - 2, 'x');
    if (evil_at != std::string::npos) {
        b.replace(evil_at, 7, "&q=evil");
        b[evil_at + 7] = '&';
    }
    return b;
}

}  // namespace

TEST_F(Inspect, LargeBodyHeldPartInspectedOnce)
{
    std::string req = post("/f", form_body(30000, 100));
    auto chunks = pieces(req, 8000);
    ASSERT_EQ(chunks.size(), 4u);
    // The third chunk overflows the buffer: what is held is inspected then.
    EXPECT_EQ(feed_all(chunks), (std::vector<int>{8, 0, 1, 1}));
    EXPECT_EQ(msg_.rule_id, ID_ARG);
}

TEST_F(Inspect, LargeBodyTailUninspectedButNextRequestFound)
{
    struct Case {
        const char *name;
        size_t body;
        size_t chunk;
        std::string after;
        int last;
    } cases[] = {
        {"attack right after the body", 30000, 8000, kAttack, 1},
        {"attack after a body of exactly the limit", 20480, 4096, kAttack, 1},
        {"attack after a body one below the limit", 20479, 4096, kAttack, 1},
        {"clean after the body counts", 30000, 7000, kClean, 8},
        {"body in one large chunk", 25000, 32768, kAttack, 1},
    };
    for (const auto &c : cases) {
        reset();
        std::string stream = post("/f", form_body(c.body, std::string::npos)) + c.after;
        std::vector<int> v = feed_all(pieces(stream, c.chunk));
        EXPECT_EQ(v.back(), c.last) << c.name;
        EXPECT_EQ(msg_.state, uint32_t(HTTP_ST_DONE)) << c.name;
    }
}

TEST_F(Inspect, RequestTextInsideALargeBodyIsNotARequest)
{
    // A GET line inside the uninspected tail of a body must not be taken as a
    // request start (it is body to the backend), and the real request behind
    // the body must be.
    std::string body = form_body(30000, std::string::npos);
    body.replace(25000, kAttack.size(), kAttack);
    std::string stream = post("/f", body) + kClean;
    std::vector<int> v = feed_all(pieces(stream, 5000));
    for (size_t i = 0; i + 1 < v.size(); i++) EXPECT_NE(v[i], 1) << i;
    EXPECT_EQ(v.back(), 8);
    EXPECT_EQ(msg_.rule_id, 0);
}

TEST_F(Inspect, HeadPlusBodyOverflowingTheBuffer)
{
    // Head of 15000 bytes, body of 10000: together more than the buffer holds.
    std::string req = post("/f", form_body(10000, std::string::npos),
                           "X-Pad: " + std::string(15000, 'p') + "\r\n");
    std::vector<int> v = feed_all(pieces(req + kAttack, 6000));
    EXPECT_EQ(v.back(), 1);
    EXPECT_EQ(msg_.rule_id, ID_ARG);
}

TEST_F(Inspect, TooLongHeadIsFollowedToItsEnd)
{
    struct Case {
        const char *name;
        std::string request;  // the uninspectable request
        size_t chunk;
    } cases[] = {
        {"long header, no body", get("/", "X-Pad: " + std::string(25000, 'p') + "\r\n"), 5000},
        {"long request line", get("/?q=" + std::string(25000, 'p')), 3000},
        {"long head with a body that looks like an attack",
         "PUT /u HTTP/1.1\r\nX-Pad: " + std::string(22000, 'p') + "\r\nContent-Length: " +
             std::to_string(kAttack.size()) + "\r\n\r\n" + kAttack,
         4000},
        {"long head with chunked body",
         "POST /u HTTP/1.1\r\nX-Pad: " + std::string(22000, 'p') +
             "\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nq=ev\r\n0\r\n\r\n",
         4000},
        {"long head in one chunk larger than the buffer",
         get("/", "X-Pad: " + std::string(40000, 'p') + "\r\n"), 50000},
    };
    for (const auto &c : cases) {
        reset();
        std::vector<int> v = feed_all(pieces(c.request, c.chunk));
        for (int x : v) EXPECT_EQ(x, 0) << c.name;
        EXPECT_EQ(msg_.state, uint32_t(HTTP_ST_DONE)) << c.name;
        EXPECT_EQ(feed(kAttack), 1) << c.name;
    }
}

TEST_F(Inspect, ChunkedBodyLargerThanTheBuffer)
{
    std::string s = "POST /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 3; i++) s += "2710\r\n" + std::string(10000, 'x') + "\r\n";
    s += "0\r\n\r\n";
    // The held part is inspected once the buffer is full; the tail is framed.
    std::string first = s;
    first.replace(s.find("xxxx"), 7, "q=evil&");
    std::vector<int> v = feed_all(pieces(first, 9000));
    EXPECT_EQ(v.back(), 1);

    reset();
    v = feed_all(pieces(s + kAttack, 9000));
    EXPECT_EQ(v.back(), 1);
    EXPECT_EQ(msg_.rule_id, ID_ARG);
}

TEST_F(Inspect, ByteByByte)
{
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

TEST_F(Inspect, TinyBufferIsNeverOverrun)
{
    // A record given the smallest allowed buffer and chunks larger than it.
    std::vector<char> small(HTTP_BUF_MIN_SIZE, 'Z');
    msg_ = http_msg{};
    http_msg_attach(&msg_, small.data(), small.size());
    std::string stream = get("/", "X-Pad: " + std::string(30000, 'p') + "\r\n") + kAttack;
    EXPECT_EQ(feed(stream), 1);
}
