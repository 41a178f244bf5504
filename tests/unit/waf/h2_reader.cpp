// The HTTP/2 frame reader: connections built frame by frame (header blocks encoded with
// the HPACK library, so the dynamic table is exercised), fed in every split, and what
// comes out: the assembled requests, the hold point, the errors that end the connection.
// Also the frames the proxy writes itself and the tracker of the backend's frame borders.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "waf/h2_inspect.h"

namespace {

using fields = std::vector<std::pair<std::string, std::string>>;

// Frame type codes as HTTP/2 puts them in the fourth byte of a frame header. The enum is unscoped,
// so its names convert to the uint8_t that frame() takes, which also lets a test pass a code
// outside this list.
enum : uint8_t {
    DATA = 0,
    HEADERS = 1,
    PRIORITY = 2,
    RST = 3,
    SETTINGS = 4,
    PUSH = 5,
    PING = 6,
    GOAWAY = 7,
    WINUP = 8,
    CONT = 9
};
// HTTP/2 gives a flag bit its meaning per frame type: bit 1 ends the stream on DATA and HEADERS
// but marks an acknowledgement on SETTINGS, so one test writes a plain 1 there.
enum : uint8_t { END_STREAM = 1, END_HEADERS = 4, PADDED = 8, PRIO = 0x20 };

// Builds the 9-byte frame header by hand: 24-bit payload length, type, flags and 32-bit stream id,
// high byte first. A 300-byte payload gives the length bytes 0, 1, 44. Nothing is checked here, so
// tests can build frames that break the protocol. A payload must stay below 2^24 bytes, or the
// length field loses its upper bits.
std::string frame(uint8_t type, uint8_t flags, uint32_t sid, const std::string &payload) {
    std::string f;
    size_t n = payload.size();
    f += char(n >> 16);
    f += char(n >> 8);
    f += char(n);
    f += char(type);
    f += char(flags);
    f += char(sid >> 24);
    f += char(sid >> 16);
    f += char(sid >> 8);
    f += char(sid);
    return f + payload;
}

// One client's HPACK encoder, kept across the blocks of a connection. Without indexing,
// blocks do not depend on each other (for cases that each start a new connection).
struct Encoder {
    // Owned by this object from constructor to destructor, so an Encoder is used in place and not
    // copied.
    nghttp2_hd_deflater *d = nullptr;
    uint8_t flag;
    explicit Encoder(bool indexing = true)
        : flag(indexing ? NGHTTP2_NV_FLAG_NONE : NGHTTP2_NV_FLAG_NO_INDEX) {
        // 4096 bytes is the dynamic table size HPACK starts with when no setting has changed it,
        // so encoder and reader agree without negotiation.
        nghttp2_hd_deflate_new(&d, 4096);
    }
    ~Encoder() { nghttp2_hd_deflate_del(d); }
    // With indexing on, a block may refer to fields of earlier blocks, so the blocks must reach
    // one reader in the order they were encoded. A failed encoding gives an empty string, which
    // then shows up as a failed expectation in the test.
    std::string block(const fields &f) {
        std::vector<nghttp2_nv> nv;
        for (auto &p : f)
            nv.push_back(nghttp2_nv{(uint8_t *)p.first.data(), (uint8_t *)p.second.data(),
                                    p.first.size(), p.second.size(), flag});
        // The bound is an upper limit for the encoded size; the string is cut to the real length
        // after encoding.
        std::string out(nghttp2_hd_deflate_bound(d, nv.data(), nv.size()), '\0');
        ssize_t n =
            nghttp2_hd_deflate_hd(d, (uint8_t *)out.data(), out.size(), nv.data(), nv.size());
        out.resize(n < 0 ? 0 : size_t(n));
        return out;
    }
};

// The length is passed along with the bytes, so the copy does not depend on a terminating NUL.
const std::string kPreface(H2_PREFACE, H2_PREFACE_LEN);
// A SETTINGS payload is a row of six-byte entries, so six bytes is the shortest one that is not
// empty.
const std::string kSettings = frame(SETTINGS, 0, 0, std::string(6, '\0'));

// The pseudo-headers come first, as HTTP/2 demands, and extra is appended without any check. Error
// cases rely on this: passing {":path", "/b"} gives a repeated pseudo-header.
fields get(const std::string &path, fields extra = {}) {
    fields f = {
        {":method", "GET"}, {":scheme", "https"}, {":authority", "shop.test"}, {":path", path}};
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
}

fields post(const std::string &path, fields extra = {}) {
    fields f = {
        {":method", "POST"}, {":scheme", "https"}, {":authority", "shop.test"}, {":path", path}};
    f.insert(f.end(), extra.begin(), extra.end());
    return f;
}

// One call of the request callback, with the text copied out so that it can be compared after
// feeding has gone on.
struct Seen {
    uint32_t sid;
    std::string req;
    int flags;
};

// Runs one connection and records what the callback receives. The reader keeps the address of this
// object as its callback context, so the object must stay where it was constructed.
struct Reader {
    std::vector<Seen> seen;
    // The default 0 matches no request, because stream 0 belongs to the connection and carries
    // none.
    uint32_t stop_on = 0; // stream id whose request stops reading
    h2_reader *r;
    explicit Reader(h2_limits lim = h2_default_limits()) { r = h2_reader_new(lim, cb, this); }
    ~Reader() { h2_reader_free(r); }
    static int cb(void *ctx, uint32_t sid, const char *req, size_t len, int flags) {
        Reader *self = static_cast<Reader *>(ctx);
        // The byte behind the request must be a NUL that len does not count, so the text can also
        // be read as a C string.
        EXPECT_EQ(req[len], '\0');
        self->seen.push_back({sid, std::string(req, len), flags});
        // A nonzero result tells the reader to stop, and feed() then returns H2_STOPPED.
        return sid == self->stop_on ? 1 : 0;
    }
    // Hands over s in pieces of step bytes and ends at the first status other than H2_OK, leaving
    // the rest unfed. With the default step the first piece is the whole string and i then lies
    // past its end. step must be at least 1; an empty s makes no call and returns H2_OK.
    int feed(const std::string &s, size_t step = SIZE_MAX) {
        int rc = H2_OK;
        for (size_t i = 0; i < s.size() && rc == H2_OK; i += step)
            rc = h2_reader_feed(r, (const uint8_t *)s.data() + i, std::min(step, s.size() - i));
        return rc;
    }
};

TEST(H2Reader, RequestsAssembledAlikeWhateverTheSplit) {
    Encoder e;
    // The payload has NUL bytes inside, so its length is given; built from the bare literal it
    // would end at the first NUL.
    std::string c = kPreface + kSettings + frame(WINUP, 0, 0, std::string("\0\0\x10\0", 4));
    // The cookie comes in two fields with another field between them. HTTP/2 allows this split,
    // and HTTP/1.1 text needs the pieces joined by "; " into one line.
    c += frame(HEADERS, END_HEADERS | END_STREAM, 1,
               e.block(get("/shop/item.php?id=1",
                           {{"cookie", "a=1"}, {"user-agent", "ua"}, {"cookie", "b=2; c=3"}})));
    // The same fields again: now from the dynamic table.
    c += frame(HEADERS, END_HEADERS | END_STREAM, 3,
               e.block(get("/shop/item.php?id=1",
                           {{"cookie", "a=1"}, {"user-agent", "ua"}, {"cookie", "b=2; c=3"}})));
    c += frame(
        HEADERS, END_HEADERS, 5,
        e.block(post("/login?next=x", {{"content-type", "application/x-www-form-urlencoded"}})));
    // The body is spread over two DATA frames and no content-length was sent, so the reader has to
    // count: 8 + 5 = 13 bytes.
    c += frame(DATA, 0, 5, "user=bob");
    c += frame(DATA, END_STREAM, 5, "&pw=x");
    // The joined cookie line stands last, although its first piece came before user-agent, and
    // :authority has become the host line.
    const std::string get_req = "GET /shop/item.php?id=1 HTTP/1.1\r\nhost: "
                                "shop.test\r\nuser-agent: ua\r\ncookie: a=1; b=2; c=3\r\n\r\n";
    const std::string post_req = "POST /login?next=x HTTP/1.1\r\nhost: shop.test\r\ncontent-type: "
                                 "application/x-www-form-urlencoded\r\n"
                                 "content-length: 13\r\n\r\nuser=bob&pw=x";
    // A step of 1 cuts at each possible place, 9 is exactly one frame header, 10 is a header and
    // one byte more, and c.size() feeds everything in one call.
    for (size_t step : {size_t(1), size_t(2), size_t(5), size_t(9), size_t(10), size_t(17),
                        size_t(64), c.size()}) {
        SCOPED_TRACE(step);
        // A new reader for each step, since the HPACK table and the stream ids already used belong
        // to one connection.
        Reader rd;
        ASSERT_EQ(rd.feed(c, step), H2_OK) << h2_reader_error(rd.r);
        ASSERT_EQ(rd.seen.size(), 3u);
        EXPECT_EQ(rd.seen[0].sid, 1u);
        EXPECT_EQ(rd.seen[0].req, get_req);
        EXPECT_EQ(rd.seen[1].req, get_req);
        EXPECT_EQ(rd.seen[2].sid, 5u);
        EXPECT_EQ(rd.seen[2].req, post_req);
        EXPECT_EQ(rd.seen[2].flags, H2_REQ_COMPLETE);
        // UINT64_MAX stands for "nothing held": each stream has its verdict and no partial frame
        // is left.
        EXPECT_EQ(h2_reader_hold_from(rd.r), UINT64_MAX);
        EXPECT_EQ(h2_reader_fed(rd.r), c.size());
    }
}

TEST(H2Reader, PaddingPriorityAndContinuation) {
    // Without indexing the same block can be replayed in many new connections and still mean the
    // same.
    Encoder e(false);
    // The long value keeps the encoded block well over 105 bytes, so the CONTINUATION case can cut
    // it at 5 and at 105.
    std::string blk = e.block(get("/a?q=1", {{"x-long", std::string(300, 'v')}}));
    // Each row wraps the same header block differently, so one expected request serves them all. A
    // pad length byte comes first in the payload and its padding last; the five priority bytes sit
    // between the pad length and the block. In the padded row, 1 length byte and 7 zero bytes
    // surround the block. The PRIORITY frame names stream 3 before stream 1 opens, which must not
    // count as using stream 3.
    struct Case {
        const char *name;
        std::string frames;
    } cases[] = {
        {"padded headers", frame(HEADERS, END_HEADERS | END_STREAM | PADDED, 1,
                                 std::string(1, char(7)) + blk + std::string(7, '\0'))},
        {"priority fields",
         frame(HEADERS, END_HEADERS | END_STREAM | PRIO, 1, std::string("\0\0\0\0\x10", 5) + blk)},
        {"padded and priority", frame(HEADERS, END_HEADERS | END_STREAM | PADDED | PRIO, 1,
                                      std::string(1, char(3)) + std::string("\x80\0\0\x03\x10", 5) +
                                          blk + std::string(3, '\0'))},
        {"continuations", frame(HEADERS, END_STREAM, 1, blk.substr(0, 5)) +
                              frame(CONT, 0, 1, blk.substr(5, 100)) + frame(CONT, 0, 1, "") +
                              frame(CONT, END_HEADERS, 1, blk.substr(105))},
        {"priority frame before", frame(PRIORITY, 0, 3, std::string("\0\0\0\0\x10", 5)) +
                                      frame(HEADERS, END_HEADERS | END_STREAM, 1, blk)},
        {"unknown frame type ignored",
         frame(0x42, 0xff, 7, "whatever") + frame(HEADERS, END_HEADERS | END_STREAM, 1, blk)},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t step : {size_t(1), size_t(3), SIZE_MAX}) {
            Reader rd;
            ASSERT_EQ(rd.feed(kPreface + kSettings + c.frames, step), H2_OK)
                << h2_reader_error(rd.r);
            ASSERT_EQ(rd.seen.size(), 1u);
            EXPECT_EQ(rd.seen[0].req, "GET /a?q=1 HTTP/1.1\r\nhost: shop.test\r\nx-long: " +
                                          std::string(300, 'v') + "\r\n\r\n");
        }
    }
    // Padded DATA: the padding is not part of the body.
    Reader rd;
    std::string c = kPreface + frame(HEADERS, END_HEADERS, 1, e.block(post("/p")));
    // The payload is 1 + 3 + 4 = 8 bytes, of which the 3 in the middle are the body, hence
    // content-length: 3 below.
    c +=
        frame(DATA, PADDED | END_STREAM, 1, std::string(1, char(4)) + "v=1" + std::string(4, '\0'));
    ASSERT_EQ(rd.feed(c, 1), H2_OK) << h2_reader_error(rd.r);
    ASSERT_EQ(rd.seen.size(), 1u);
    EXPECT_EQ(rd.seen[0].req,
              "POST /p HTTP/1.1\r\nhost: shop.test\r\ncontent-length: 3\r\n\r\nv=1");
}

TEST(H2Reader, FrameHpackAndRequestErrorsEndTheConnection) {
    Encoder e(false);
    // A valid block, so that the rows using it fail because of the frame around it and not because
    // of its content.
    std::string ok = e.block(get("/"));
    h2_limits small = h2_default_limits();
    // Low enough that a row with three CONTINUATION frames goes one over it. The frames there are
    // empty, so it is their number that counts and not their size.
    small.max_continuations = 2;
    // Each row should break one rule, and what must be valid before it is put in front: the
    // RST_STREAM row first opens stream 1, so that the wrong length is what fails. The HPACK rows
    // are written as raw bytes: 0xbf asks for index 63 while the static table ends at 61 and the
    // dynamic one is empty, and 3f e1 ff 03 announces a table of 31 + 97 + 127*128 + 3*16384 =
    // 65536 bytes, far above 4096.
    struct Case {
        const char *name;
        std::string frames;
        int status;
    } cases[] = {
        {"no preface", "GET / HTTP/1.1\r\n\r\n", H2_ERR_PREFACE},
        {"PING of 7 bytes", frame(PING, 0, 0, "1234567"), H2_ERR_FRAME},
        {"SETTINGS of 5 bytes", frame(SETTINGS, 0, 0, "12345"), H2_ERR_FRAME},
        {"SETTINGS ACK with payload", frame(SETTINGS, 1, 0, std::string(6, '\0')), H2_ERR_FRAME},
        {"SETTINGS on a stream", frame(SETTINGS, 0, 1, ""), H2_ERR_FRAME},
        {"WINDOW_UPDATE of 3 bytes", frame(WINUP, 0, 0, "123"), H2_ERR_FRAME},
        {"RST_STREAM of 3 bytes", frame(HEADERS, END_HEADERS, 1, ok) + frame(RST, 0, 1, "123"),
         H2_ERR_FRAME},
        {"GOAWAY of 7 bytes", frame(GOAWAY, 0, 0, "1234567"), H2_ERR_FRAME},
        {"PRIORITY of 4 bytes", frame(PRIORITY, 0, 1, "1234"), H2_ERR_FRAME},
        {"DATA on stream 0", frame(DATA, 0, 0, "x"), H2_ERR_FRAME},
        {"DATA on an idle stream", frame(DATA, 0, 9, "x"), H2_ERR_FRAME},
        {"HEADERS on an even stream", frame(HEADERS, END_HEADERS | END_STREAM, 2, ok),
         H2_ERR_FRAME},
        {"PUSH_PROMISE", frame(PUSH, END_HEADERS, 1, std::string(4, '\0')), H2_ERR_FRAME},
        {"padding longer than frame",
         frame(HEADERS, END_HEADERS | PADDED, 1, std::string(1, char(200)) + ok), H2_ERR_FRAME},
        {"frame shorter than priority", frame(HEADERS, END_HEADERS | PRIO, 1, "\0\0"),
         H2_ERR_FRAME},
        {"CONTINUATION without HEADERS", frame(CONT, END_HEADERS, 1, ok), H2_ERR_FRAME},
        {"header block interrupted",
         frame(HEADERS, 0, 1, ok.substr(0, 2)) + frame(PING, 0, 0, "12345678"), H2_ERR_FRAME},
        {"CONTINUATION of another stream",
         frame(HEADERS, 0, 1, ok.substr(0, 2)) + frame(CONT, END_HEADERS, 3, ok.substr(2)),
         H2_ERR_FRAME},
        {"too many CONTINUATION frames",
         frame(HEADERS, 0, 1, "") + frame(CONT, 0, 1, "") + frame(CONT, 0, 1, "") +
             frame(CONT, 0, 1, ""),
         H2_ERR_LIMIT},
        {"HPACK index out of range", frame(HEADERS, END_HEADERS | END_STREAM, 1, "\xbf\x7f"),
         H2_ERR_HPACK},
        {"HPACK garbage",
         frame(HEADERS, END_HEADERS | END_STREAM, 1, "\xff\xff\xff\xff\xff\xff\xff"), H2_ERR_HPACK},
        {"HPACK block ends inside a field",
         frame(HEADERS, END_HEADERS | END_STREAM, 1, "\x40\x05hello\x05wo"), H2_ERR_HPACK},
        {"HPACK table size above the setting",
         frame(HEADERS, END_HEADERS | END_STREAM, 1, "\x3f\xe1\xff\x03" + ok), H2_ERR_HPACK},
        {"no :path",
         frame(HEADERS, END_HEADERS | END_STREAM, 1,
               e.block({{":method", "GET"}, {":scheme", "https"}})),
         H2_ERR_MALFORMED},
        {"upper-case field name",
         frame(HEADERS, END_HEADERS | END_STREAM, 1, e.block(get("/", {{"User-Agent", "x"}}))),
         H2_ERR_MALFORMED},
        {"pseudo-header after a field",
         frame(HEADERS, END_HEADERS | END_STREAM, 1,
               e.block({{":method", "GET"}, {"x", "1"}, {":path", "/"}, {":scheme", "https"}})),
         H2_ERR_MALFORMED},
        {"repeated :path",
         frame(HEADERS, END_HEADERS | END_STREAM, 1, e.block(get("/", {{":path", "/b"}}))),
         H2_ERR_MALFORMED},
        {"connection field",
         frame(HEADERS, END_HEADERS | END_STREAM, 1, e.block(get("/", {{"connection", "close"}}))),
         H2_ERR_MALFORMED},
        {"transfer-encoding field",
         frame(HEADERS, END_HEADERS, 1, e.block(post("/", {{"transfer-encoding", "chunked"}}))),
         H2_ERR_MALFORMED},
        {"te: gzip",
         frame(HEADERS, END_HEADERS | END_STREAM, 1, e.block(get("/", {{"te", "gzip"}}))),
         H2_ERR_MALFORMED},
        {"value with a line feed",
         frame(HEADERS, END_HEADERS | END_STREAM, 1, e.block(get("/", {{"x", "a\nb"}}))),
         H2_ERR_MALFORMED},
        {"value with a leading blank",
         frame(HEADERS, END_HEADERS | END_STREAM, 1, e.block(get("/", {{"x", " a"}}))),
         H2_ERR_MALFORMED},
        {"blank in :path", frame(HEADERS, END_HEADERS | END_STREAM, 1, e.block(get("/a b"))),
         H2_ERR_MALFORMED},
        {":path not starting with /",
         frame(HEADERS, END_HEADERS | END_STREAM, 1, e.block(get("a"))), H2_ERR_MALFORMED},
        {"host differs from :authority",
         frame(HEADERS, END_HEADERS | END_STREAM, 1, e.block(get("/", {{"host", "other"}}))),
         H2_ERR_MALFORMED},
        {"content-length not a number",
         frame(HEADERS, END_HEADERS, 1, e.block(post("/", {{"content-length", "1x"}}))),
         H2_ERR_MALFORMED},
        {"body longer than content-length",
         frame(HEADERS, END_HEADERS, 1, e.block(post("/", {{"content-length", "2"}}))) +
             frame(DATA, END_STREAM, 1, "abc"),
         H2_ERR_MALFORMED},
        {"body shorter than content-length",
         frame(HEADERS, END_HEADERS, 1, e.block(post("/", {{"content-length", "5"}}))) +
             frame(DATA, END_STREAM, 1, "abc"),
         H2_ERR_MALFORMED},
        {"trailers without END_STREAM",
         frame(HEADERS, END_HEADERS, 1, e.block(post("/"))) +
             frame(HEADERS, END_HEADERS, 1, e.block({{"x", "1"}})),
         H2_ERR_MALFORMED},
        {"pseudo-header in trailers",
         frame(HEADERS, END_HEADERS, 1, e.block(post("/"))) +
             frame(HEADERS, END_HEADERS | END_STREAM, 1, e.block({{":path", "/"}})),
         H2_ERR_MALFORMED},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t step : {size_t(1), SIZE_MAX}) {
            Reader rd(small);
            // The preface row must start with its own bytes; the other rows get a valid preface so
            // that reading reaches their frames.
            std::string in = c.status == H2_ERR_PREFACE ? c.frames : kPreface + c.frames;
            int rc = rd.feed(in, step);
            EXPECT_EQ(rc, c.status) << h2_reader_error(rd.r);
            // After an error everything is held and nothing more is read.
            EXPECT_EQ(h2_reader_hold_from(rd.r), 0u);
            // The status sticks: a well-formed SETTINGS frame gets the same error back.
            EXPECT_EQ(h2_reader_feed(rd.r, (const uint8_t *)kSettings.data(), kSettings.size()),
                      c.status);
        }
    }
}

// Follows the hold point while two streams overlap. It is an offset in bytes from the start of the
// connection, and it stays at the first byte of the oldest undecided stream.
TEST(H2Reader, HoldsAStreamUntilItsVerdict) {
    Encoder e;
    std::string head = kPreface + kSettings;
    std::string h1 =
        frame(HEADERS, END_HEADERS, 1, e.block(post("/up", {{"content-length", "6"}})));
    // Encoded after h1 with the same table, so it has to be fed after h1 as well.
    std::string g3 = frame(HEADERS, END_HEADERS | END_STREAM, 3, e.block(get("/next")));
    Reader rd;
    ASSERT_EQ(rd.feed(head), H2_OK);
    EXPECT_EQ(h2_reader_hold_from(rd.r), UINT64_MAX);
    // Half a frame header: it could be anything, held from its first byte.
    ASSERT_EQ(rd.feed(h1.substr(0, 4)), H2_OK);
    EXPECT_EQ(h2_reader_hold_from(rd.r), head.size());
    ASSERT_EQ(rd.feed(h1.substr(4)), H2_OK);
    EXPECT_TRUE(rd.seen.empty());
    EXPECT_EQ(h2_reader_hold_from(rd.r), head.size());
    // Another stream in between is decided at once, but sits behind the held one.
    ASSERT_EQ(rd.feed(frame(DATA, 0, 1, "abc") + g3), H2_OK);
    // Stream 3 ended with its HEADERS frame and is judged first, but the hold point does not move:
    // letting its bytes out would also let out those of stream 1 in front of them.
    ASSERT_EQ(rd.seen.size(), 1u);
    EXPECT_EQ(rd.seen[0].sid, 3u);
    EXPECT_EQ(h2_reader_hold_from(rd.r), head.size());
    // "abc" and "def" make up the announced 6 bytes, so the request is complete and the hold ends.
    ASSERT_EQ(rd.feed(frame(DATA, END_STREAM, 1, "def")), H2_OK);
    ASSERT_EQ(rd.seen.size(), 2u);
    EXPECT_EQ(rd.seen[1].req,
              "POST /up HTTP/1.1\r\nhost: shop.test\r\ncontent-length: 6\r\n\r\nabcdef");
    EXPECT_EQ(h2_reader_hold_from(rd.r), UINT64_MAX);
    // The value is the highest stream id and not the latest verdict: stream 1 was decided last,
    // yet 3 is reported.
    EXPECT_EQ(h2_reader_last_passed(rd.r), 3u);
}

TEST(H2Reader, BodiesCutForcedCancelledAndTrailers) {
    Encoder e(false);
    h2_limits lim = h2_default_limits();
    // The limit covers head and body together, as the size check on each part below shows.
    lim.req_max = 256;
    // A body longer than the buffer: judged in parts under the same head, each part after
    // the tail of the one before, the rest held until its own verdict.
    {
        Reader rd(lim);
        std::string body;
        // Ten pairs of 5 bytes and fifty of 6 make 350 bytes, more than one buffer holds. The
        // running numbers make the pairs distinct, which helps to recognise the text repeated
        // between parts.
        for (int i = 0; i < 60; i++)
            body += "k" + std::to_string(i) + "=v&";
        std::string c = kPreface + frame(HEADERS, END_HEADERS, 1, e.block(post("/big"))) +
                        frame(DATA, 0, 1, body);
        ASSERT_EQ(rd.feed(c, 7), H2_OK);
        ASSERT_GE(rd.seen.size(), 1u);
        // The stream has not ended, so an early part lacks H2_REQ_COMPLETE; the last part gets it
        // once END_STREAM has arrived.
        EXPECT_EQ(rd.seen[0].flags, 0);
        EXPECT_NE(h2_reader_hold_from(rd.r), UINT64_MAX); // the part not judged yet waits
        ASSERT_EQ(rd.feed(frame(DATA, END_STREAM, 1, "tail=1")), H2_OK);
        EXPECT_EQ(h2_reader_hold_from(rd.r), UINT64_MAX);
        ASSERT_GE(rd.seen.size(), 2u);
        EXPECT_EQ(rd.seen.back().flags, H2_REQ_COMPLETE);
        // Each part begins with the tail of the one before; without those tails the parts
        // are the body exactly.
        std::string joined, prev;
        for (auto &s : rd.seen) {
            EXPECT_LE(s.req.size(), 256u);
            // rfind with position 0 tests for a prefix. Each part repeats the request line and
            // host and has its own content-length, whose value differs with the size of the part.
            EXPECT_EQ(s.req.rfind("POST /big HTTP/1.1\r\nhost: shop.test\r\ncontent-length: ", 0),
                      0u)
                << s.req;
            std::string part = s.req.substr(s.req.find("\r\n\r\n") + 4);
            // Looks for the longest end of prev that is also the start of part, from the longest
            // possible length down. With prev "k1=v&k2=v&" and part "k2=v&k3=v&", k stops at 5 and
            // only "k3=v&" is joined.
            size_t k = std::min(prev.size(), part.size());
            while (k > 0 && prev.compare(prev.size() - k, k, part, 0, k) != 0)
                k--;
            // The first part has nothing before it. For later ones some overlap is required, so
            // that text cut at the border of two parts can still be seen in one piece.
            if (!prev.empty()) {
                EXPECT_GT(k, 0u) << part;
            }
            joined += part.substr(k);
            prev = part;
        }
        EXPECT_EQ(joined, body + "tail=1");
        EXPECT_NE(rd.seen.back().req.find("tail=1"), std::string::npos);
    }
    // Forced: decided with what arrived so far.
    {
        Reader rd(lim);
        ASSERT_EQ(rd.feed(kPreface + frame(HEADERS, END_HEADERS, 1, e.block(post("/f"))) +
                          frame(DATA, 0, 1, "q=ev")),
                  H2_OK);
        // No END_STREAM has come, so content-length is taken from the 4 bytes at hand, and the
        // stream no longer holds anything.
        ASSERT_EQ(h2_reader_force(rd.r), H2_OK);
        ASSERT_EQ(rd.seen.size(), 1u);
        EXPECT_EQ(rd.seen[0].req,
                  "POST /f HTTP/1.1\r\nhost: shop.test\r\ncontent-length: 4\r\n\r\nq=ev");
        EXPECT_EQ(h2_reader_hold_from(rd.r), UINT64_MAX);
    }
    // Cancelled by the client: what it sent is still judged.
    {
        // The RST_STREAM payload is a four-byte error code, here 8, which HTTP/2 calls CANCEL. The
        // 3 body bytes are judged although the stream did not end normally.
        Reader rd(lim);
        ASSERT_EQ(rd.feed(kPreface + frame(HEADERS, END_HEADERS, 1, e.block(post("/c"))) +
                          frame(DATA, 0, 1, "x=1") +
                          frame(RST, 0, 1, std::string("\0\0\0\x08", 4))),
                  H2_OK);
        ASSERT_EQ(rd.seen.size(), 1u);
        EXPECT_EQ(rd.seen[0].req,
                  "POST /c HTTP/1.1\r\nhost: shop.test\r\ncontent-length: 3\r\n\r\nx=1");
    }
    // Trailers join the held head; trailers of a decided stream come under its request line.
    {
        Reader rd(lim);
        // A second HEADERS frame on an open stream carries trailers. Its field goes before the
        // content-length line, which is written last in the head once the body size is known.
        std::string c = kPreface + frame(HEADERS, END_HEADERS, 1, e.block(post("/t"))) +
                        frame(DATA, 0, 1, "b=2") +
                        frame(HEADERS, END_HEADERS | END_STREAM, 1, e.block({{"x-check", "sum"}}));
        // A further stream behind the trailers shows that reading goes on normally after them.
        c += frame(HEADERS, END_HEADERS | END_STREAM | 0, 3, e.block(get("/g")));
        ASSERT_EQ(rd.feed(c, 5), H2_OK) << h2_reader_error(rd.r);
        ASSERT_EQ(rd.seen.size(), 2u);
        EXPECT_EQ(
            rd.seen[0].req,
            "POST /t HTTP/1.1\r\nhost: shop.test\r\nx-check: sum\r\ncontent-length: 3\r\n\r\nb=2");
        EXPECT_EQ(rd.seen[0].flags, H2_REQ_COMPLETE);
    }
    {
        Reader rd(lim);
        // 300 body bytes exceed the limit of 256, so a first part is judged before the trailers
        // are read and cannot contain them.
        std::string c = kPreface + frame(HEADERS, END_HEADERS, 1, e.block(post("/t2"))) +
                        frame(DATA, 0, 1, std::string(300, 'z')) +
                        frame(HEADERS, END_HEADERS | END_STREAM, 1, e.block({{"x-late", "v"}}));
        ASSERT_EQ(rd.feed(c), H2_OK) << h2_reader_error(rd.r);
        ASSERT_GE(rd.seen.size(), 2u);
        // the body went on in parts; the trailers joined the head of the last one
        EXPECT_EQ(rd.seen.back().req.rfind(
                      "POST /t2 HTTP/1.1\r\nhost: shop.test\r\nx-late: v\r\ncontent-length: ", 0),
                  0u)
            << rd.seen.back().req;
        EXPECT_EQ(rd.seen.back().flags, H2_REQ_COMPLETE);
    }
}

TEST(H2Reader, StopsAtABlockedStreamAndBoundsStreams) {
    Encoder e(false);
    Reader rd;
    rd.stop_on = 3;
    std::string c = kPreface + frame(HEADERS, END_HEADERS | END_STREAM, 1, e.block(get("/a"))) +
                    frame(HEADERS, END_HEADERS | END_STREAM, 3, e.block(get("/b"))) +
                    frame(HEADERS, END_HEADERS | END_STREAM, 5, e.block(get("/c")));
    // Three requests arrive in one piece, but the third does not reach the callback: reading ends
    // inside the buffer at stream 3.
    EXPECT_EQ(rd.feed(c), H2_STOPPED);
    EXPECT_EQ(rd.seen.size(), 2u);
    // The stream that caused the stop is counted too.
    EXPECT_EQ(h2_reader_last_passed(rd.r), 3u);

    // More streams waiting for bodies than allowed: the waiting ones are decided first.
    h2_limits lim = h2_default_limits();
    // Six POST streams, 1 to 11, are opened and none is ended. Four are decided early with the
    // little they have, which leaves two waiting, as many as max_held permits. Reaching the limit
    // is no error here: feed still returns H2_OK.
    lim.max_held = 2;
    lim.max_streams = 3;
    Reader many(lim);
    std::string m = kPreface;
    for (uint32_t sid = 1; sid <= 11; sid += 2)
        m += frame(HEADERS, END_HEADERS, sid, e.block(post("/s")));
    ASSERT_EQ(many.feed(m), H2_OK) << h2_reader_error(many.r);
    EXPECT_EQ(many.seen.size(), 4u);
    EXPECT_NE(h2_reader_hold_from(many.r), UINT64_MAX);
}

// The block page as an HTTP/2 client decodes it: a fresh decoder state, no table change.
TEST(H2Frames, BlockPageGoawayAndResetAsTheClientReadsThem) {
    // The input is an HTTP/1.1 response. In HTTP/2 its status line becomes :status, names turn to
    // lower case, Connection must go because the protocol forbids it, and content-length is the 9
    // bytes of the body.
    const std::string page = "HTTP/1.1 403 Forbidden\r\nCache-Control: no-cache\r\nConnection: "
                             "close\r\nContent-Type: text/html\r\n\r\n<p>no</p>";
    uint8_t out[4096];
    size_t n = h2_block_frames(out, sizeof out, 7, page.data(), page.size());
    // 18 bytes are the two bare frame headers, HEADERS and DATA, so a real answer must be longer.
    ASSERT_GT(n, 18u);
    std::string s((const char *)out, n);
    // The casts to uint8_t matter: a plain char may be signed, and a byte above 0x7f would then
    // spoil the sum.
    uint32_t hl = (uint8_t(s[0]) << 16) | (uint8_t(s[1]) << 8) | uint8_t(s[2]);
    EXPECT_EQ(s[3], char(HEADERS));
    EXPECT_EQ(s[4], char(END_HEADERS));
    EXPECT_EQ(s.substr(5, 4), std::string("\0\0\0\x07", 4));
    // never-indexed literals only: no size update, no indexed dynamic entries
    uint8_t first = uint8_t(s[9]);
    // Byte 9 is the first one after the frame header. A first byte with the top bits 001 would be
    // a table size update.
    EXPECT_FALSE((first & 0xe0) == 0x20);
    nghttp2_hd_inflater *inf = nullptr;
    ASSERT_EQ(nghttp2_hd_inflate_new(&inf), 0);
    fields got;
    const uint8_t *p = out + 9;
    size_t left = hl;
    // Each call consumes some input and yields at most one field, so p and left move on by the
    // returned count until FINAL is set. The last argument, 1, says that the whole block is
    // present. The bound of 64 keeps the loop finite if FINAL does not come.
    for (int i = 0; i < 64; i++) {
        nghttp2_nv nv;
        int fl = 0;
        ssize_t rv = nghttp2_hd_inflate_hd2(inf, &nv, &fl, p, left, 1);
        ASSERT_GE(rv, 0);
        p += rv;
        left -= size_t(rv);
        // Name and value point into memory of the inflater, so they are copied before the next
        // call.
        if (fl & NGHTTP2_HD_INFLATE_EMIT)
            got.push_back({std::string((char *)nv.name, nv.namelen),
                           std::string((char *)nv.value, nv.valuelen)});
        if (fl & NGHTTP2_HD_INFLATE_FINAL) break;
    }
    nghttp2_hd_inflate_del(inf);
    fields want = {{":status", "403"},
                   {"cache-control", "no-cache"},
                   {"content-type", "text/html"},
                   {"content-length", "9"}};
    EXPECT_EQ(got, want);
    // The DATA frame starts right behind the 9-byte header and the hl bytes of its block;
    // comparing the whole remainder also shows that nothing follows it.
    std::string data = s.substr(9 + hl);
    EXPECT_EQ(data, frame(DATA, END_STREAM, 7, "<p>no</p>"));
    // 20 bytes cannot hold both frames, and the result is 0 instead of a truncated page.
    EXPECT_EQ(h2_block_frames(out, 20, 7, page.data(), page.size()), 0u);

    // GOAWAY goes out on stream 0; its payload is the last stream id, 5, followed by the error
    // code, each four bytes long.
    n = h2_goaway_frame(out, sizeof out, 5, H2_PROTOCOL_ERROR);
    EXPECT_EQ(std::string((char *)out, n),
              frame(GOAWAY, 0, 0, std::string("\0\0\0\x05\0\0\0\x01", 8)));
    n = h2_rst_frame(out, sizeof out, 9, H2_ENHANCE_YOUR_CALM);
    EXPECT_EQ(std::string((char *)out, n), frame(RST, 0, 9, std::string("\0\0\0\x0b", 4)));
    n = h2_settings_frame(out, sizeof out);
    EXPECT_EQ(std::string((char *)out, n), frame(SETTINGS, 0, 0, ""));
}

TEST(H2Frames, BackendFrameBordersTrackedAcrossWrites) {
    std::string srv = frame(SETTINGS, 0, 0, std::string(12, 's')) + frame(HEADERS, 4, 1, "hhh") +
                      frame(DATA, 1, 1, std::string(40, 'd'));
    // Each frame adds its 9-byte header to its payload: 9 + 12 = 21, then 9 + 3 more give 33, then
    // 9 + 40 more give 82.
    size_t borders[] = {21, 33, 82};
    // The cut visits each position including both ends, so it also falls inside frame headers,
    // where the tracker does not yet know the full length.
    for (size_t cut = 0; cut <= srv.size(); cut++) {
        // A zeroed tracker is a valid start: before any byte it stands at a border.
        h2_out_track t{};
        h2_out_feed(&t, (const uint8_t *)srv.data(), cut);
        bool at =
            cut == 0 || std::find(std::begin(borders), std::end(borders), cut) != std::end(borders);
        EXPECT_EQ(h2_out_at_boundary(&t), at) << cut;
        // Asks how many of the following bytes still belong to the frame that was cut. A cut at 23
        // has seen 2 header bytes; the other 7 must be read from the new data to find that 10
        // bytes are left up to 33.
        size_t rest = h2_out_to_boundary(&t, (const uint8_t *)srv.data() + cut, srv.size() - cut);
        size_t next = cut;
        for (size_t b : borders)
            if (b > cut) {
                next = b;
                break;
            }
        EXPECT_EQ(rest, at ? 0 : next - cut) << cut;
        if (!at) {
            // With one byte too few the border is out of reach and SIZE_MAX is the answer: a cut
            // at 25 needs 8 bytes and gets 7. The same tracker is asked again from the same
            // position, so the first question must not have moved it.
            EXPECT_EQ(h2_out_to_boundary(&t, (const uint8_t *)srv.data() + cut, next - cut - 1),
                      SIZE_MAX)
                << cut;
        }
    }
}

} // namespace
