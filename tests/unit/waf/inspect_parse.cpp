// Head parsing helpers: method words, end of head, Content-Length and
// Content-Type values, Content-Disposition attributes.
#include <cstring>
#include <string>

#include "inspect_fixture.h"

using namespace inspect_test;

// A word matches when it is a prefix of a known method, in upper case and from the first byte.
// Where several methods share the prefix, the expected code is fixed by the table: P gives POST
// rather than PUT or PATCH, and CHECK gives CHECKIN rather than CHECKOUT. A longer word such as
// GETS matches nothing.
TEST(InspectMethod, WordsAndPrefixes) {
    struct Case {
        const char *text;
        uint32_t code;
    } cases[] = {
        {"GET / HTTP/1.1", HTTP_GET},
        {"G /", HTTP_GET},
        {"GE /", HTTP_GET},
        {"GETS /", HTTP_UNKNOWN},
        {"get /", HTTP_UNKNOWN},
        {"POST /", HTTP_POST},
        {"P /", HTTP_POST},
        {"PUT /", HTTP_PUT},
        {"PROPPATCH /", HTTP_PROPPATCH},
        {"PATCH /", HTTP_PATCH},
        {"CHECK /", HTTP_CHECKIN},
        {"CHECKOUT /", HTTP_CHECKOUT},
        {"BASELINE-CONTROL /", HTTP_BASELINE_CONTROL},
        {"UNSUBSCRIBE /", HTTP_UNSUBSCRIBE},
        {"OPTIONS *", HTTP_OPTIONS},
        {"X /", HTTP_UNKNOWN},
        {" GET /", HTTP_UNKNOWN},
        {"", HTTP_UNKNOWN},
        {"GET", HTTP_GET},
    };
    for (const auto &c : cases)
        EXPECT_EQ(http_req_method(c.text), c.code) << '"' << c.text << '"';
}

TEST(InspectHeadEnd, BlankLineRules) {
    struct Case {
        const char *text;
        long end; // offset of the line feed ending the head, -1 none
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 26},
        {"GET / HTTP/1.1\nHost: a\n\n", 23},
        // A line of one byte other than CR is a (bad) header line, no end.
        {"GET / HTTP/1.1\r\nX\nHost: a\r\n\r\n", 28},
        {"GET / HTTP/1.1\r\n \nHost: a\n\n", 26},
        {"GET / HTTP/1.1\r\nHost: a\r\n", -1},
        {"GET / HTTP/1.1", -1},
        {"\n\n", 1}, // the request line itself is never the blank line
        {"\n", -1},
        {"", -1},
    };
    for (const auto &c : cases) {
        const char *e = http_head_end(c.text, strlen(c.text));
        // Turns the returned pointer into an offset; a null pointer, meaning the head is still
        // incomplete, becomes -1.
        long got = e ? long(e - c.text) : -1;
        EXPECT_EQ(got, c.end) << '"' << c.text << '"';
    }
}

// Malformed text and a real zero both give 0, so a caller can't tell them apart. The bound applies
// to the value before another digit is added: 4294836225 may still grow to 42948362250, but that
// result is past the bound, so a twelfth digit gives 0.
TEST(InspectAtoof, PlainDecimalOnly) {
    struct Case {
        const char *text;
        uint64_t value;
    } cases[] = {
        {"0", 0},
        {"10", 10},
        {"0010", 10},
        {"", 0},
        {"10 ", 0},
        {" 10", 0},
        {"-1", 0},
        {"+1", 0},
        {"1a", 0},
        {"4294836225", 4294836225ull},
        {"42948362250", 42948362250ull},
        {"42948362260", 0}, // 4294836226 already past the bound
        {"429483622500", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ngx_atoof(c.text, strlen(c.text)), c.value) << c.text;
}

TEST(InspectContentType, KindsAndBoundaries) {
    struct Case {
        const char *value;
        uint32_t kind;
        // Counts the bytes between the quotes, not the quotes themselves: "a;b c" gives 5, and its
        // semicolon does not end the value. 0 means no usable boundary.
        int boundary_len;
        int proto_err;
    } cases[] = {
        {"application/x-www-form-urlencoded", HTTP_BODY_FORM, 0, 0},
        {"application/json; charset=utf-8", HTTP_BODY_JSON, 0, 0},
        {"Application/CSP-Report", HTTP_BODY_JSON, 0, 0},
        {"multipart/form-data; boundary=abcdef", HTTP_BODY_MULTIPART, 6, 0},
        // Boundaries of 1 to 70 bytes, as multipart allows.
        {"multipart/form-data; boundary=ab", HTTP_BODY_MULTIPART, 2, 0},
        {"multipart/form-data; boundary=", HTTP_BODY_FORM, 0, 1},
        {"application/vnd.api+json", HTTP_BODY_JSON, 0, 0},
        {"application/problem+json; charset=utf-8", HTTP_BODY_JSON, 0, 0},
        {"text/json-ish", HTTP_BODY_FORM, 0, 0},
        {"multipart/form-data; boundary=\"quoted\"", HTTP_BODY_MULTIPART, 6, 0},
        {"multipart/form-data; boundary=abcdef; charset=utf-8", HTTP_BODY_MULTIPART, 6, 0},
        {"multipart/form-data; boundary=\"a;b c\"; x=y", HTTP_BODY_MULTIPART, 5, 0},
        {"multipart/form-data; boundary=\"ab\"", HTTP_BODY_MULTIPART, 2, 0},
        // Multipart without a boundary cannot be read.
        {"multipart/form-data", HTTP_BODY_FORM, 0, 1},
    };
    for (const auto &c : cases) {
        // A new record for each row, or an error flag set by one value would show up in the next.
        http_msg m{};
        std::string v = c.value;
        decode_content_type(v.data(), &m);
        // Multipart with a missing or empty boundary falls back to the form kind and sets
        // proto_err, so the body still has a kind to be read by.
        EXPECT_EQ(m.body_kind, c.kind) << c.value;
        EXPECT_EQ(m.boundary_len, c.boundary_len) << c.value;
        EXPECT_EQ(m.proto_err, c.proto_err) << c.value;
    }
    // 71 bytes is too long.
    http_msg m{};
    // One byte over the longest boundary allowed. It is rejected, not cut to 70, so the pointer
    // stays null.
    std::string v = "multipart/form-data; boundary=" + std::string(71, 'x');
    decode_content_type(v.data(), &m);
    EXPECT_EQ(m.proto_err, 1);
    EXPECT_EQ(m.boundary, nullptr);
}

// Both calls share one record, as two Content-Length lines in one head would. The second value
// replaces the first even though it is malformed: the trailing blank makes it 0, and the earlier
// 10 is lost.
TEST(InspectContentLength, LaterLineWinsAndBlankMakesZero) {
    http_msg m{};
    std::string a = "10";
    decode_content_len(a.data(), &m);
    EXPECT_EQ(m.content_length, 10u);
    std::string b = "10 ";
    decode_content_len(b.data(), &m);
    EXPECT_EQ(m.content_length, 0u);
}

// This parser is strict: upper-case NAME, a repeated name, a missing closing quote or stray text
// gives -1. Whole requests are read more loosely, since the multipart table accepts NAME without
// an error.
TEST(InspectContentDisposition, Attributes) {
    struct Case {
        const char *line; // up to the CR that ends it
        int rc;
        // Null means the attribute is absent, which differs from present but empty: filename=""
        // must give a non-null pointer and an empty range.
        const char *name; // expected name or null
        const char *file; // expected file name or null
    } cases[] = {
        {" name=\"a\"\r", 0, "a", nullptr},
        {" name=\"a\"; filename=\"x.php\"\r", 0, "a", "x.php"},
        {"\tname=\"a b\" ;filename=\"\"\r", 0, "a b", ""},
        {" name=\"a\\\"b\"\r", 0, "a\\\"b", nullptr},
        {" NAME=\"a\"\r", -1, nullptr, nullptr},
        {" name=\"a\"; name=\"b\"\r", -1, nullptr, nullptr},
        {" name=\"unterminated\r", -1, nullptr, nullptr},
        {" name=\"a\" junk\r", -1, nullptr, nullptr},
        {" filename=\"f\"\r", 0, nullptr, "f"},
        {"\r", 0, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        std::string s = c.line;
        // The end pointer marks the CR itself, so the text to parse stops one byte before it.
        const char *end = s.data() + s.size() - 1; // the CR
        const char *ns = nullptr, *ne = nullptr, *fs = nullptr, *fe = nullptr;
        int rc = nx_content_disposition_parse(s.data(), end, &ns, &ne, &fs, &fe);
        EXPECT_EQ(rc, c.rc) << c.line;
        // On failure the four pointers are not checked, so nothing may be relied on there.
        if (rc != 0) continue;
        if (c.name) {
            ASSERT_NE(ns, nullptr) << c.line;
            // Start and end form a half-open range without the quotes. An escaped quote keeps its
            // backslash, so the value in the fourth row is four bytes long.
            EXPECT_EQ(std::string(ns, ne), c.name) << c.line;
        } else {
            EXPECT_EQ(ns, nullptr) << c.line;
        }
        if (c.file) {
            ASSERT_NE(fs, nullptr) << c.line;
            EXPECT_EQ(std::string(fs, fe), c.file) << c.line;
        } else {
            EXPECT_EQ(fs, nullptr) << c.line;
        }
    }
}

TEST(InspectNullHeader, ReplacedAndLowered) {
    // The explicit length of 26 keeps the text behind the embedded NUL; without it the string
    // would stop after "GET /A". The appended NUL makes head_len 27.
    std::string head = std::string("GET /A\0B HTTP/1.1\r\nHost: X", 26) + '\0';
    http_msg m{};
    // The record borrows the string's storage and the rewrite happens in place, so the result is
    // read back from head.
    m.buf = head.data();
    m.head_len = uint32_t(head.size());
    EXPECT_EQ(check_null_header(&m), 1);
    EXPECT_EQ(m.proto_err, 1);
    // The NUL inside the path becomes the digit 0 and letters become lower case, so the length
    // stays the same. The comparison leaves out the last byte, the appended NUL.
    EXPECT_EQ(head.substr(0, 26), "get /a0b http/1.1\r\nhost: x");
}
