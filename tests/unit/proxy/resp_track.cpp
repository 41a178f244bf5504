// Response framing of the backend stream: where responses end, whether a request still waits
// for its answer, and whether a backend close now would cut a response short. Every case is
// also fed one byte at a time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/resp_track.h"

namespace {

struct Case {
    const char *name;
    std::vector<bool> requests; // request heads sent before the bytes (true: HEAD)
    std::string bytes;
    uint32_t done; // responses completed
    bool awaiting;
    bool cut; // a close now would cut a response
    resp_state state;
};

} // namespace

TEST(RespTrack, FramingTable) {
    const Case cases[] = {
        {"length body complete",
         {false},
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
         1,
         false,
         false,
         RT_LINE},
        {"length body short",
         {false},
         "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nhello",
         0,
         true,
         true,
         RT_BODY_LEN},
        {"header names in any case",
         {false},
         "HTTP/1.1 200 OK\r\ncOnTeNt-LeNgTh:   3\r\n\r\nabc",
         1,
         false,
         false,
         RT_LINE},
        {"head cut", {false}, "HTTP/1.1 200 OK\r\nContent-Le", 0, true, true, RT_HEAD},
        {"status line cut", {false}, "HTTP/1.", 0, true, true, RT_LINE},
        {"nothing yet", {false}, "", 0, true, false, RT_LINE},
        {"no request, nothing", {}, "", 0, false, false, RT_LINE},
        {"chunked complete with trailer",
         {false},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, "
         "chunked\r\n\r\n5;ext=1\r\nhello\r\nA\r\n0123456789\r\n0\r\nX: y\r\n\r\n",
         1,
         false,
         false,
         RT_LINE},
        {"chunked cut in data",
         {false},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
         0,
         true,
         true,
         RT_CHUNK_DATA},
        {"chunked before the last chunk",
         {false},
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
         0,
         true,
         true,
         RT_CHUNK_SIZE},
        {"chunked wins over length",
         {false},
         "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         1,
         false,
         false,
         RT_LINE},
        {"no length: until close",
         {false},
         "HTTP/1.0 200 OK\r\n\r\nbody",
         0,
         true,
         false,
         RT_UNTIL_CLOSE},
        {"204 and 304 have no body",
         {false, false},
         "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\nHTTP/1.1 304 Not Modified\r\n\r\n",
         2,
         false,
         false,
         RT_LINE},
        {"HEAD response has no body",
         {true, false},
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
         "2\r\n\r\nok",
         2,
         false,
         false,
         RT_LINE},
        {"interim response then the final one",
         {false},
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
         1,
         false,
         false,
         RT_LINE},
        {"interim alone answers nothing",
         {false},
         "HTTP/1.1 100 Continue\r\n\r\n",
         0,
         true,
         false,
         RT_LINE},
        {"pipelined: one of two answered",
         {false, false},
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
         1,
         true,
         false,
         RT_LINE},
        {"switching protocols ends the tracking",
         {false},
         "HTTP/1.1 101 Switching\r\n\r\n\x81\x05hello",
         1,
         false,
         false,
         RT_OFF},
        {"not HTTP/1 at all",
         {false},
         std::string("\x00\x00\x12\x04\x00\x00\x00\x00\x00", 9),
         0,
         false,
         false,
         RT_OFF},
        {"garbage status", {false}, "HTTP/1.1 2x0 OK\r\n\r\n", 0, false, false, RT_OFF},
        {"length that is not a number is not relied on",
         {false},
         "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nab",
         0,
         true,
         false,
         RT_UNTIL_CLOSE},
        {"huge length",
         {false},
         "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nab",
         0,
         true,
         false,
         RT_UNTIL_CLOSE},
    };
    for (const Case &c : cases) {
        for (int bytewise = 0; bytewise < 2; bytewise++) {
            SCOPED_TRACE(std::string(c.name) + (bytewise ? " (byte by byte)" : ""));
            resp_track t;
            for (bool h : c.requests)
                resp_track_request(&t, h);
            uint32_t done = 0;
            if (bytewise) {
                for (char ch : c.bytes)
                    done += resp_track_feed(&t, &ch, 1);
            } else {
                done = resp_track_feed(&t, c.bytes.data(), c.bytes.size());
            }
            EXPECT_EQ(done, c.done);
            EXPECT_EQ(resp_track_awaiting(&t), c.awaiting);
            EXPECT_EQ(resp_track_cut_by_close(&t), c.cut);
            EXPECT_EQ(t.state, c.state);
        }
    }
}
