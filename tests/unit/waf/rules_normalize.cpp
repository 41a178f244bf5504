// Text normalisation: URL decoding, the UTF-8 gate, bounded case-blind search.
#include <gtest/gtest.h>

#include <string>

#include "waf/ssl_utils.h"

namespace {

nx_str view(std::string &s) { return nx_str{s.size(), reinterpret_cast<u_char *>(s.data())}; }

struct unescape_case {
    const char *in;
    std::string out;
    int bad;  // malformed escapes + NULs replaced
};

TEST(RulesUnescape, DecodesInPlaceAndCountsFaults) {
    const unescape_case cases[] = {
        {"a%41b", "aAb", 0},
        {"%4", "", 0},          // pending "%" plus one digit dropped
        {"abc%", "abc", 0},     // pending "%" dropped
        {"%zz", "%zz", 1},
        {"%2G", "%2G", 1},
        {"%%41", "%%41", 1},    // second "%" is not a digit: both kept as they are
        {"a%00b", "a0b", 1},    // decoded NUL can no longer cut the value
        {"%00%00", "00", 2},
        {"a+b", "a+b", 0},      // plus sign stays
        {"%e9%E9", "\xe9\xe9", 0},
        {"%C0%AF", "\xc0\xaf", 0},
        {"", "", 0},
        {"plain", "plain", 0},
    };
    for (const auto &c : cases) {
        std::string buf = c.in;
        buf.push_back('\0');  // values arrive NUL-terminated
        nx_str v{std::string(c.in).size(), reinterpret_cast<u_char *>(buf.data())};
        int bad = naxsi_unescape(&v);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(v.data), v.len), c.out) << c.in;
        EXPECT_EQ(bad, c.bad) << c.in;
    }
}

TEST(RulesUnescape, RawNulInsideValueBecomesZero) {
    std::string buf("a\0b", 3);
    nx_str v = view(buf);
    EXPECT_EQ(naxsi_unescape(&v), 1);
    EXPECT_EQ(buf, "a0b");
}

TEST(RulesUnescape, UriLoopStopsAtGivenLength) {
    std::string buf = "%41%42%43";
    unsigned char *d = reinterpret_cast<unsigned char *>(buf.data());
    unsigned char *s = d;
    EXPECT_EQ(naxsi_unescape_uri(&d, &s, 6), 0);  // only "%41%42"
    EXPECT_EQ(d - reinterpret_cast<unsigned char *>(buf.data()), 2);
    EXPECT_EQ(s - reinterpret_cast<unsigned char *>(buf.data()), 6);
    EXPECT_EQ(buf.substr(0, 2), "AB");
    EXPECT_EQ(buf.substr(6), "%43");  // untouched beyond the length
}

struct utf8_case {
    std::string bytes;
    long bad_at;  // -1 valid
};

TEST(RulesUtf8, Table) {
    const utf8_case cases[] = {
        {"plain ascii", -1},
        {"", -1},
        {"\xc3\xa9", -1},                 // é
        {"ab\xc0\xaf", 2},                // overlong "/"
        {"\xc1\xbf", 0},                  // overlong
        {"\xc2\x80", -1},                 // smallest two-byte
        {"\xc3", 0},                      // truncated
        {"\xc3\x41", 0},                  // bad continuation
        {"\xe0\x80\x80", 0},              // overlong three-byte
        {"\xe0\xa0\x80", -1},             // U+0800
        {"\xed\xa0\x80", 0},              // surrogate
        {"\xed\x9f\xbf", -1},             // U+D7FF
        {"\xef\xbf\xbe", 0},              // U+FFFE
        {"\xef\xbf\xbf", 0},              // U+FFFF
        {"\xef\xbf\xbd", -1},             // U+FFFD
        {"\xe2\x82", 0},                  // truncated
        {"\xf0\x90\x80\x80", -1},         // U+10000
        {"\xf0\x8f\xbf\xbf", 0},          // overlong four-byte
        {"\xf4\x8f\xbf\xbf", -1},         // U+10FFFF
        {"\xf4\x90\x80\x80", 0},          // above U+10FFFF
        {"\xf5\x80\x80\x80", 0},          // first byte above F4
        {"\xf8\x88\x80\x80\x80", 0},      // five-byte form
        {"\x80", 0},                      // lone continuation
        {"x\xff", 1},
        {std::string("\xc3\xa9\0\xff", 4), -1},  // walk ends at the NUL
        {std::string("\xc3\0", 2), 0},           // NUL is no continuation byte
    };
    for (const auto &c : cases) {
        std::string b = c.bytes;
        nx_str v = view(b);
        const unsigned char *at = ngx_utf8_check(&v);
        long got = at ? at - reinterpret_cast<const unsigned char *>(b.data()) : -1;
        EXPECT_EQ(got, c.bad_at) << testing::PrintToString(c.bytes);
    }
}

TEST(RulesUtf8, SequenceCutByLengthIsInvalid) {
    std::string b = "\xe2\x82\xac";  // € but the value is only two bytes long
    nx_str v{2, reinterpret_cast<u_char *>(b.data())};
    EXPECT_NE(ngx_utf8_check(&v), nullptr);
    v.len = 3;
    EXPECT_EQ(ngx_utf8_check(&v), nullptr);
}

struct search_case {
    std::string text;
    size_t tlen;
    const char *pattern;
    long at;
};

TEST(RulesSearch, StrfaststrTable) {
    const search_case cases[] = {
        {"SeLeCt * from", 13, "select", 0},
        {"xx UNION yy", 11, "union", 3},
        {"abc", 3, "abcd", -1},            // longer than the text
        {"ababac", 6, "abac", 2},          // restart after a partial match
        {"aaab", 4, "ab", 2},
        {"select", 5, "select", -1},       // length bound cuts the match
        {std::string("se\0select", 9), 9, "select", -1},  // a NUL ends the search
        {"Q", 1, "q", 0},
        {"", 0, "a", -1},
        {"abc", 3, "", -1},
        {"end", 3, "d", 2},
    };
    for (const auto &c : cases) {
        const char *p = strfaststr(c.text.data(), c.tlen, c.pattern, strlen(c.pattern));
        long got = p ? p - c.text.data() : -1;
        EXPECT_EQ(got, c.at) << c.pattern << " in " << testing::PrintToString(c.text);
    }
    EXPECT_EQ(strfaststr(nullptr, 3, "a", 1), nullptr);
    EXPECT_EQ(strfaststr("abc", 3, nullptr, 1), nullptr);
}

TEST(RulesSearch, CharSearchesHonourLengthNulAndCase) {
    const char text[] = "abCd\0E";
    EXPECT_EQ(strncasechr(text, 'c', 6), text + 2);
    EXPECT_EQ(strnchr(text, 'c', 6), nullptr);
    EXPECT_EQ(strnchr(text, 'C', 6), text + 2);
    EXPECT_EQ(strncasechr(text, 'c', 2), nullptr);   // beyond the length
    EXPECT_EQ(strncasechr(text, 'e', 6), nullptr);   // beyond the NUL
    EXPECT_EQ(strnchr(text, 'E', 6), nullptr);
}

TEST(RulesAtoi, ReadsLikeAtoiWithoutOverflow) {
    const struct {
        const char *in;
        int64_t out;
    } cases[] = {
        {"131072", 131072}, {"  42x", 42}, {"-7", -7}, {"+5", 5}, {"x1", 0}, {"", 0},
        {"99999999999999999999999", INT32_MAX}, {"-99999999999999999999", INT32_MIN},
    };
    for (const auto &c : cases) EXPECT_EQ(nx_atoi(c.in), c.out) << c.in;
}

}  // namespace
