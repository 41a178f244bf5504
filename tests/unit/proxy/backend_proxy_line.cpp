// The client's own PROXY line: which lines are accepted, the source address they give,
// and assembly from pieces with the 127-byte bound.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "proxy/backend.h"

namespace {

// Checks the PROXY line a client sends ahead of its own data, in two stages. proxy_line_feed
// gathers bytes into a fixed buffer until a newline arrives or the line grows too long, and
// proxy_line_check then judges a finished line and extracts the source address. The tests run each
// stage alone and also pass an assembled line to the checker. Both stages share one bound: a line
// of 127 bytes is accepted and one of 128 is refused.
struct LineCase {
    std::string line;
    bool ok;
    int family; // of the source when ok
    const char *addr;
    int port;
};

std::string addr_text(const sockaddr_storage &ss) {
    // Stays empty for a family other than the two handled below.
    char buf[64] = "";
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &((const sockaddr_in *)&ss)->sin_addr, buf, sizeof buf);
    if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &((const sockaddr_in6 *)&ss)->sin6_addr, buf, sizeof buf);
    return buf;
}

int port_of(const sockaddr_storage &ss) {
    if (ss.ss_family == AF_INET) return ntohs(((const sockaddr_in *)&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(((const sockaddr_in6 *)&ss)->sin6_port);
    return -1;
}

TEST(ProxyLineCheck, AcceptsOnlyWellFormedLines) {
    // Each rejected group spoils one part of an otherwise plausible line. The last row gives its
    // length explicitly, since a C string would end at the embedded zero and be refused for its
    // missing line end instead.
    const LineCase cases[] = {
        {"PROXY TCP4 192.0.2.7 10.0.0.1 51234 443\r\n", true, AF_INET, "192.0.2.7", 51234},
        {"PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n", true, AF_INET, "0.0.0.0", 0},
        {"PROXY TCP6 2001:db8::7 ::1 1 2\r\n", true, AF_INET6, "2001:db8::7", 1},
        {"PROXY TCP6 ::ffff:192.0.2.1 ::1 80 80\r\n", true, AF_INET6, "::ffff:192.0.2.1", 80},
        {"PROXY UNKNOWN\r\n", true, AF_UNSPEC, "", -1},
        {"PROXY UNKNOWN ffff:f...f:ffff ffff:f...f:ffff 65535 65535\r\n", true, AF_UNSPEC, "", -1},
        // line end
        {"PROXY TCP4 192.0.2.7 10.0.0.1 51234 443\n", false, 0, "", 0},
        {"PROXY TCP4 192.0.2.7 10.0.0.1 51234 443\r\r\n", false, 0, "", 0},
        {"PROXY TCP4 192.0.2.7 10.0.0.1 51234 443", false, 0, "", 0},
        {"PROXY TCP4 192.0.2.7\r 10.0.0.1 51234 443\r\n", false, 0, "", 0},
        // keyword and protocol
        {"proxy TCP4 192.0.2.7 10.0.0.1 51234 443\r\n", false, 0, "", 0},
        {"PROXY TCP5 192.0.2.7 10.0.0.1 51234 443\r\n", false, 0, "", 0},
        {"PROXY UNKNOWNX\r\n", false, 0, "", 0},
        {"PROXY  TCP4 192.0.2.7 10.0.0.1 51234 443\r\n", false, 0, "", 0},
        {"GET / HTTP/1.1\r\n", false, 0, "", 0},
        {"\r\n", false, 0, "", 0},
        // addresses
        {"PROXY TCP4 ::1 10.0.0.1 1 2\r\n", false, 0, "", 0},
        {"PROXY TCP6 192.0.2.7 ::1 1 2\r\n", false, 0, "", 0},
        {"PROXY TCP4 192.0.2.256 10.0.0.1 1 2\r\n", false, 0, "", 0},
        {"PROXY TCP4 192.0.2 10.0.0.1 1 2\r\n", false, 0, "", 0},
        {"PROXY TCP4 localhost 10.0.0.1 1 2\r\n", false, 0, "", 0},
        {"PROXY TCP6 2001:db8:::7 ::1 1 2\r\n", false, 0, "", 0},
        // ports
        {"PROXY TCP4 192.0.2.7 10.0.0.1 65536 443\r\n", false, 0, "", 0},
        {"PROXY TCP4 192.0.2.7 10.0.0.1 -1 443\r\n", false, 0, "", 0},
        {"PROXY TCP4 192.0.2.7 10.0.0.1 080 443\r\n", false, 0, "", 0},
        {"PROXY TCP4 192.0.2.7 10.0.0.1 8O 443\r\n", false, 0, "", 0},
        {"PROXY TCP4 192.0.2.7 10.0.0.1 80\r\n", false, 0, "", 0},
        {"PROXY TCP4 192.0.2.7 10.0.0.1 80 443 9\r\n", false, 0, "", 0},
        {"PROXY TCP4 192.0.2.7 10.0.0.1 80 443 \r\n", false, 0, "", 0},
        {"PROXY TCP4 192.0.2.7 10.0.0.1 1000000 443\r\n", false, 0, "", 0},
        {std::string("PROXY TCP4 192.0.2.7\0 10.0.0.1 1 2\r\n", 36), false, 0, "", 0},
    };
    for (const LineCase &c : cases) {
        sockaddr_storage src;
        // Filling the result with junk proves that the function sets the family itself; for
        // UNKNOWN lines a leftover value would not equal AF_UNSPEC.
        memset(&src, 0x5a, sizeof src);
        int r = proxy_line_check(c.line.data(), c.line.size(), &src);
        EXPECT_EQ(r == 0, c.ok) << c.line;
        if (r == 0) {
            EXPECT_EQ(src.ss_family, c.family) << c.line;
            // An UNKNOWN line is accepted but names no source, so there is no address or port to
            // compare.
            if (c.family != AF_UNSPEC) {
                EXPECT_EQ(addr_text(src), c.addr) << c.line;
                EXPECT_EQ(port_of(src), c.port) << c.line;
            }
        }
    }
}

TEST(ProxyLineCheck, LengthBound) {
    // "PROXY UNKNOWN " + padding + CRLF: 127 bytes is the longest acceptable line.
    std::string head = "PROXY UNKNOWN ";
    // The head is 14 bytes and the line end 2, which leaves 111 bytes of padding for 127 and 112
    // for 128.
    std::string l127 = head + std::string(127 - head.size() - 2, 'x') + "\r\n";
    std::string l128 = head + std::string(128 - head.size() - 2, 'x') + "\r\n";
    ASSERT_EQ(l127.size(), 127u);
    // A null result pointer is allowed when the caller wants just the verdict.
    EXPECT_EQ(proxy_line_check(l127.data(), l127.size(), nullptr), 0);
    EXPECT_EQ(proxy_line_check(l128.data(), l128.size(), nullptr), -1);
}

// Feeds s in pieces of the given sizes (cycled); returns the final state and the line.
proxy_line_state feed_pieces(const std::string &s, const std::vector<size_t> &pieces,
                             std::string *line, size_t *used) {
    char buf[PROXY_LINE_MAX];
    // len is how much of the line is in buf and carries over between calls; pos is how much of s
    // has been consumed, and k picks the next piece size.
    size_t len = 0, pos = 0, k = 0;
    proxy_line_state st = PROXY_LINE_MORE;
    // The guard ends the loop if a call consumes nothing and still asks for more. The longest
    // input, 500 bytes fed singly, stays well below it.
    for (int guard = 0; guard < 1000 && pos < s.size() && st == PROXY_LINE_MORE; guard++) {
        // Sizes repeat in turn, so {2, 3} feeds 2, 3, 2, 3 and so on, with the last piece cut to
        // what remains.
        size_t n = std::min(pieces[k++ % pieces.size()], s.size() - pos);
        size_t c = 0;
        st = proxy_line_feed(buf, &len, s.data() + pos, n, &c);
        EXPECT_LE(c, n);
        EXPECT_LE(len, (size_t)PROXY_LINE_MAX);
        // Advances by what was consumed and not by what was offered, because a line may end in the
        // middle of a piece.
        pos += c;
    }
    *line = std::string(buf, len);
    *used = pos;
    // Still PROXY_LINE_MORE when the input ran out before a newline.
    return st;
}

TEST(ProxyLineFeed, AssemblesAcrossPiecesAndStopsAtTheLineEnd) {
    const std::string line = "PROXY TCP4 192.0.2.7 10.0.0.1 51234 443\r\n";
    const std::string hello = "\x16\x03\x01\x02\x00"; // what follows must stay unread
    // The line is 41 bytes long, so 40 stops just before the newline, 41 ends exactly on it, and
    // 1000 offers the line and the bytes after it in one call.
    const std::vector<std::vector<size_t>> splits = {{1},  {2, 3}, {7},       {40},
                                                     {41}, {1000}, {5, 1, 30}};
    for (const auto &sp : splits) {
        std::string got;
        size_t used = 0;
        EXPECT_EQ(feed_pieces(line + hello, sp, &got, &used), PROXY_LINE_DONE);
        EXPECT_EQ(got, line);
        // Bytes after the newline belong to the TLS handshake, so consuming even one of them would
        // break it.
        EXPECT_EQ(used, line.size());
        EXPECT_EQ(proxy_line_check(got.data(), got.size(), nullptr), 0);
    }
}

TEST(ProxyLineFeed, At128BytesTheLineIsTooLongEvenWithANewlineLast) {
    // The 128-byte row with a trailing newline matters most: a complete line is still refused, in
    // agreement with the checker's limit. The 50-byte row ends without a newline and is simply
    // unfinished.
    struct Case {
        size_t len;
        bool newline_last;
        proxy_line_state want;
    } cases[] = {
        {127, true, PROXY_LINE_DONE},      {128, true, PROXY_LINE_TOO_LONG},
        {128, false, PROXY_LINE_TOO_LONG}, {500, false, PROXY_LINE_TOO_LONG},
        {50, false, PROXY_LINE_MORE},
    };
    for (const Case &c : cases) {
        std::string s(c.len, 'A');
        if (c.newline_last) s.back() = '\n';
        // The verdict must not depend on how the bytes were split, so each row runs bytewise, in
        // small pieces and in one call.
        for (size_t piece : {(size_t)1, (size_t)13, (size_t)1000}) {
            std::string got;
            size_t used = 0;
            EXPECT_EQ(feed_pieces(s, {piece}, &got, &used), c.want) << c.len << " " << piece;
            EXPECT_LE(got.size(), (size_t)PROXY_LINE_MAX);
        }
    }
}

} // namespace
