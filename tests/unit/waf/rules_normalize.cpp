// Text normalisation: URL decoding, the UTF-8 gate, bounded case-blind search.
#include <gtest/gtest.h>

#include <string>

#include "waf/normalise.h"
#include "waf/pool.h"

namespace {

nx_str view(std::string &s) {
    return nx_str{s.size(), reinterpret_cast<u_char *>(s.data())};
}

struct unescape_case {
    const char *in;
    std::string out;
    int bad; // malformed escapes + NULs replaced
};

TEST(RulesUnescape, DecodesInPlaceAndCountsFaults) {
    const unescape_case cases[] = {
        {"a%41b", "aAb", 0},
        {"%4", "", 0},      // pending "%" plus one digit dropped
        {"abc%", "abc", 0}, // pending "%" dropped
        {"%zz", "%zz", 1},
        {"%2G", "%2G", 1},
        {"%%41", "%%41", 1}, // second "%" is not a digit: both kept as they are
        {"a%00b", "a0b", 1}, // decoded NUL can no longer cut the value
        {"%00%00", "00", 2},
        {"a+b", "a+b", 0}, // plus sign stays
        {"%e9%E9", "\xe9\xe9", 0},
        {"%C0%AF", "\xc0\xaf", 0},
        {"", "", 0},
        {"plain", "plain", 0},
    };
    for (const auto &c : cases) {
        std::string buf = c.in;
        buf.push_back('\0'); // values arrive NUL-terminated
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
    EXPECT_EQ(naxsi_unescape_uri(&d, &s, 6), 0); // only "%41%42"
    EXPECT_EQ(d - reinterpret_cast<unsigned char *>(buf.data()), 2);
    EXPECT_EQ(s - reinterpret_cast<unsigned char *>(buf.data()), 6);
    EXPECT_EQ(buf.substr(0, 2), "AB");
    EXPECT_EQ(buf.substr(6), "%43"); // untouched beyond the length
}

// The decoder moves runs without '%' as blocks: it must still equal the byte-at-a-time
// reading of escapes on every mix of runs, escapes, bad escapes, NULs and cut endings.
std::string unescape_one_byte_at_a_time(const std::string &in, int *bad) {
    auto hex = [](unsigned char c) {
        return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
    };
    auto val = [](unsigned char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string out;
    *bad = 0;
    for (size_t i = 0; i < in.size();) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c != '%') {
            out += static_cast<char>(c);
            i++;
        } else if (i + 1 >= in.size()) {
            i++; // pending "%"
        } else if (!hex(static_cast<unsigned char>(in[i + 1]))) {
            out += in.substr(i, 2);
            ++*bad;
            i += 2;
        } else if (i + 2 >= in.size()) {
            i += 2; // pending "%X"
        } else if (!hex(static_cast<unsigned char>(in[i + 2]))) {
            out += in.substr(i, 3);
            ++*bad;
            i += 3;
        } else {
            out += static_cast<char>(val(static_cast<unsigned char>(in[i + 1])) * 16 +
                                     val(static_cast<unsigned char>(in[i + 2])));
            i += 3;
        }
    }
    for (char &ch : out)
        if (ch == '\0') {
            ch = '0';
            ++*bad;
        }
    return out;
}

TEST(RulesUnescape, EqualsByteAtATimeDecodingOnGeneratedValues) {
    const char *const pieces[] = {"%", "%4",  "%41", "%2b", "%zz", "%%", "%00", "abc",
                                  "+", "%e9", "x",   "",    "%G1", "%4g"}; // "" stands for a NUL
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffff; };
    for (int round = 0; round < 5000; round++) {
        std::string in;
        const unsigned n = next() % 12;
        for (unsigned k = 0; k < n; k++) {
            const unsigned pick = next() % 14;
            in += pick == 11 ? std::string("\0", 1) : std::string(pieces[pick]);
        }
        int want_bad = 0;
        const std::string want = unescape_one_byte_at_a_time(in, &want_bad);
        std::string buf = in;
        buf.push_back('\0');
        nx_str v{in.size(), reinterpret_cast<u_char *>(buf.data())};
        const int bad = naxsi_unescape(&v);
        ASSERT_EQ(std::string(reinterpret_cast<char *>(v.data), v.len), want)
            << testing::PrintToString(in);
        ASSERT_EQ(bad, want_bad) << testing::PrintToString(in);
    }
}

// The one-pass form decoding: the value as naxsi_unescape decodes it, and the reading of
// the value with its '+' as blanks, decoded the same way.
std::string unescaped(std::string in) {
    in.push_back('\0');
    nx_str v{in.size() - 1, reinterpret_cast<u_char *>(in.data())};
    naxsi_unescape(&v);
    return std::string(reinterpret_cast<char *>(v.data), v.len);
}

std::string plus_as_blank(std::string s) {
    for (char &c : s)
        if (c == '+') c = ' ';
    return s;
}

struct form_case {
    const char *in;
    const char *value;
    const char *plus;
};

TEST(RulesFormDecode, ValueAndPlusReadingInOnePass) {
    const form_case cases[] = {
        {"a+b", "a+b", "a b"},
        {"%2B+%2b", "+++", "+ +"},         // an encoded '+' stays one in both readings
        {"%252B+x", "%2B+x", "%2B x"},     // decoded once: the double encoding stays
        {"%+41", "%+41", "% 41"},          // '+' after '%' ends the escape, as ' ' would
        {"%4+1", "%4+1", "%4 1"},          // and after its first digit
        {"a+%", "a+", "a "},               // "%" cut at the end
        {"a+%4", "a+", "a "},              // "%X" cut at the end
        {"+%00+", "+0+", " 0 "},           // a decoded NUL is a '0' in both
        {"%zz+%g1", "%zz+%g1", "%zz %g1"}, // invalid escapes kept
        {"++++++++++++++++++", "++++++++++++++++++", "                  "},
        {"x%20y+z%2", "x y+z", "x y z"},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        std::string buf = c.in, plus(buf.size(), '\xff');
        const size_t n = nx_form_decode(buf.data(), buf.size(), plus.data());
        EXPECT_EQ(buf.substr(0, n), c.value) << c.in;
        EXPECT_EQ(plus.substr(0, n), c.plus) << c.in;
        std::string alone = c.in;
        const size_t m = nx_form_decode(alone.data(), alone.size(), nullptr);
        EXPECT_EQ(alone.substr(0, m), c.value) << c.in;
    }
}

TEST(RulesFormDecode, EqualsTwoSeparateDecodingsOnGeneratedValues) {
    const char *const pieces[] = {"%",     "%4",
                                  "%41",   "%2b",
                                  "%2B",   "%zz",
                                  "%%",    "%00",
                                  "abc",   "+",
                                  "%e9",   "x",
                                  "%G1",   "%4g",
                                  "%+",    "%4+",
                                  "%25",   "++",
                                  " ",     "0123456789abcdef",
                                  "a+b+c", "The+quick+brown+fox+jumps+over"};
    constexpr unsigned kinds = sizeof pieces / sizeof *pieces;
    uint32_t seed = 777;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffff; };
    for (int round = 0; round < 20000; round++) {
        std::string in;
        const unsigned n = next() % 16;
        for (unsigned k = 0; k < n; k++)
            in += pieces[next() % kinds];
        std::string buf = in, plus(in.size(), '\xff');
        bool blanked = false;
        const size_t got = nx_form_decode(buf.data(), buf.size(), plus.data(), &blanked);
        ASSERT_EQ(buf.substr(0, got), unescaped(in)) << testing::PrintToString(in);
        ASSERT_EQ(plus.substr(0, got), unescaped(plus_as_blank(in))) << testing::PrintToString(in);
        // Told exactly when the reading is the decoded value with its '+' as blanks.
        ASSERT_EQ(blanked, plus.substr(0, got) == plus_as_blank(buf.substr(0, got)))
            << testing::PrintToString(in);
    }
}

// The head pass works in blocks: every length and position of the bytes it changes (and of
// their neighbours it must not change: '@', '[', 'z' + 1, bytes above 0x7f) reads alike.
TEST(RulesHeadPrepare, EqualsByteAtATimeOnEveryLength) {
    const unsigned char bytes[] = {'A',  'Z', '@', '[', 'a',  'z',  '{',  '\0', '\r',
                                   '\n', ' ', ':', '0', 0x80, 0xc1, 0xda, 0xff, 'M'};
    uint32_t seed = 99;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) & 0xffff; };
    for (size_t len = 0; len <= 70; len++)
        for (int round = 0; round < 40; round++)
            for (bool cut : {false, true}) {
                std::string in(len, 'x');
                for (char &c : in)
                    c = static_cast<char>(bytes[next() % sizeof bytes]);
                std::string want = in;
                size_t want_nuls = 0;
                for (char &c : want) {
                    if (c == '\0') {
                        c = '0';
                        want_nuls++;
                    }
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
                    if (cut && (c == '\r' || c == '\n')) c = '\0';
                }
                std::string got = in + "END";
                ASSERT_EQ(nx_head_prepare(got.data(), len, cut), want_nuls);
                ASSERT_EQ(got, want + "END") << testing::PrintToString(in) << " " << cut;
            }
}

struct utf8_case {
    std::string bytes;
    long bad_at; // -1 valid
};

TEST(RulesUtf8, Table) {
    const utf8_case cases[] = {
        {"plain ascii", -1},
        {"", -1},
        {"\xc3\xa9", -1},            // é
        {"ab\xc0\xaf", 2},           // overlong "/"
        {"\xc1\xbf", 0},             // overlong
        {"\xc2\x80", -1},            // smallest two-byte
        {"\xc3", 0},                 // truncated
        {"\xc3\x41", 0},             // bad continuation
        {"\xe0\x80\x80", 0},         // overlong three-byte
        {"\xe0\xa0\x80", -1},        // U+0800
        {"\xed\xa0\x80", 0},         // surrogate
        {"\xed\x9f\xbf", -1},        // U+D7FF
        {"\xef\xbf\xbe", 0},         // U+FFFE
        {"\xef\xbf\xbf", 0},         // U+FFFF
        {"\xef\xbf\xbd", -1},        // U+FFFD
        {"\xe2\x82", 0},             // truncated
        {"\xf0\x90\x80\x80", -1},    // U+10000
        {"\xf0\x8f\xbf\xbf", 0},     // overlong four-byte
        {"\xf4\x8f\xbf\xbf", -1},    // U+10FFFF
        {"\xf4\x90\x80\x80", 0},     // above U+10FFFF
        {"\xf5\x80\x80\x80", 0},     // first byte above F4
        {"\xf8\x88\x80\x80\x80", 0}, // five-byte form
        {"\x80", 0},                 // lone continuation
        {"x\xff", 1},
        {std::string("\xc3\xa9\0\xff", 4), -1}, // walk ends at the NUL
        {std::string("\xc3\0", 2), 0},          // NUL is no continuation byte
    };
    for (const auto &c : cases) {
        std::string b = c.bytes;
        nx_str v = view(b);
        const unsigned char *at = ngx_utf8_check(&v);
        long got = at ? at - reinterpret_cast<const unsigned char *>(b.data()) : -1;
        EXPECT_EQ(got, c.bad_at) << testing::PrintToString(c.bytes);
    }
}

// ASCII is skipped eight bytes at a time: a bad byte or a NUL at any offset of a long
// ASCII run must still be found (or end the walk) exactly there.
TEST(RulesUtf8, BadByteOrNulAtEveryOffsetOfAsciiRun) {
    for (size_t len = 1; len <= 40; len++)
        for (size_t at = 0; at < len; at++) {
            std::string b(len, 'a');
            b[at] = '\xff';
            nx_str v = view(b);
            const unsigned char *got = ngx_utf8_check(&v);
            ASSERT_EQ(got, reinterpret_cast<const unsigned char *>(b.data()) + at)
                << len << " " << at;
            b[at] = '\0';
            if (at + 1 < len) b[at + 1] = '\xff'; // beyond the NUL: not looked at
            ASSERT_EQ(ngx_utf8_check(&v), nullptr) << len << " " << at;
            std::string c(len, 'a');
            c[at] = '\xc3'; // a two-byte sequence cut by the value's end or by 'a'
            nx_str w = view(c);
            ASSERT_EQ(ngx_utf8_check(&w), reinterpret_cast<const unsigned char *>(c.data()) + at);
        }
}

TEST(RulesUtf8, SequenceCutByLengthIsInvalid) {
    std::string b = "\xe2\x82\xac"; // € but the value is only two bytes long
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
        {"abc", 3, "abcd", -1},   // longer than the text
        {"ababac", 6, "abac", 2}, // restart after a partial match
        {"aaab", 4, "ab", 2},
        {"select", 5, "select", -1},                     // length bound cuts the match
        {std::string("se\0select", 9), 9, "select", -1}, // a NUL ends the search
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
    EXPECT_EQ(strncasechr(text, 'c', 2), nullptr); // beyond the length
    EXPECT_EQ(strncasechr(text, 'e', 6), nullptr); // beyond the NUL
    EXPECT_EQ(strnchr(text, 'E', 6), nullptr);
}

TEST(RulesAtoi, ReadsLikeAtoiWithoutOverflow) {
    const struct {
        const char *in;
        int64_t out;
    } cases[] = {
        {"131072", 131072},
        {"  42x", 42},
        {"-7", -7},
        {"+5", 5},
        {"x1", 0},
        {"", 0},
        {"99999999999999999999999", INT32_MAX},
        {"-99999999999999999999", INT32_MIN},
    };
    for (const auto &c : cases)
        EXPECT_EQ(nx_atoi(c.in), c.out) << c.in;
}

} // namespace
