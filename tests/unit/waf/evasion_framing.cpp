// An attack that the example rules catch in its plain form is caught in
// every encoding and framing that the backend reads as the same request.
#include <string>
#include <vector>

#include "evasion_fixture.h"

using namespace evasion_test;
using inspect_test::get;
using inspect_test::post;

namespace {

// One table entry, made by encoding_rows, body_rows and stream_rows and replayed by the tests
// through dropped_by. That helper resets the message before it feeds a row, so rows do not depend
// on each other's parse state or order within a table.
struct Row {
    const char *name;
    // Each element goes to its own process_http call, in order, on one connection. These pieces
    // are reads from the stream and have nothing to do with HTTP chunked coding: a chunked post
    // still sits in a single element.
    std::vector<std::string> chunks;
    // A negative value is the refusal status with its sign turned, so -400 means process_http
    // returned HTTP_REFUSE with refuse_status 400. The number must match exactly, so a row that is
    // dropped by another rule than the one named fails too.
    int id; // attack id expected to drop the connection; 0 = passes
};

// Must pass every loaded rule: besides being a row of its own, it stands in front of the attack in
// the pipelined and keep-alive rows. If it were dropped itself, dropped_by would stop there and
// the attack behind it would go untested.
const std::string kClean = get("/shop/item.php?id=1&page=2");

// Each row holds one complete request, so SplitAtEveryPosition can cut all of them. The ids pin
// which rule reports. In the double-encoded row, %252e decodes once to %2e and not to a dot, hence
// ID_ENC_TRAVERSAL instead of ID_TRAVERSAL. The cookie rows expect ID_SQLI_HEADER from the example
// rules, although the fixture also pushes ID_COOKIE for the same text.
std::vector<Row> encoding_rows() {
    // The decoded form of kSqli. encode_all needs raw text: given kSqli, it would turn the % of
    // %20 into %25 and so encode the value twice. From this string, case 0 gives %31%27%20%6F%72
    // and so on, while case 1 writes %6f for the same letter.
    const std::string sqli_raw = "1' or 1=1--";
    // The decoded form of kXss. With mixed case the digits depend on the position: the < at index
    // 0 becomes %3C, the > at index 7 becomes %3e.
    const std::string xss_raw = "<script>alert(1)</script>";
    return {
        // Plain forms (the baseline the others are measured against).
        {"clean request", {kClean}, 0},
        {"sqli in query", {get("/p.php?q=" + std::string(kSqli))}, ID_SQLI},
        {"xss in query", {get("/p.php?q=" + std::string(kXss))}, ID_XSS},
        {"traversal in query", {get("/p.php?f=" + std::string(kTraversal))}, ID_TRAVERSAL},
        {"sensitive file in path", {get("/app/.git/config")}, ID_SENSITIVE},
        {"scanner user agent", {get("/", "User-Agent: sqlmap/1.7\r\n")}, ID_SCANNER},
        {"sqli in user agent", {get("/", "User-Agent: mozilla' or 1=1--\r\n")}, ID_SQLI_AGENT},
        // Percent-encoding of every byte, in each letter case.
        {"sqli upper hex", {get("/p.php?q=" + encode_all(sqli_raw, 0))}, ID_SQLI},
        {"sqli lower hex", {get("/p.php?q=" + encode_all(sqli_raw, 1))}, ID_SQLI},
        {"xss mixed hex", {get("/p.php?q=" + encode_all(xss_raw, 2))}, ID_XSS},
        {"traversal upper hex", {get("/p.php?f=" + encode_all(kTraversal, 0))}, ID_TRAVERSAL},
        {"traversal mixed hex", {get("/p.php?f=" + encode_all(kTraversal, 2))}, ID_TRAVERSAL},
        // Double encoding: decoded once, as the backend decodes it.
        {"double-encoded traversal",
         {get("/p.php?f=%252e%252e%252fetc%252fpasswd")},
         ID_ENC_TRAVERSAL},
        {"overlong utf-8 dots", {get("/p.php?f=%c0%ae%c0%ae%c0%afetc")}, ID_UTF8},
        {"encoded NUL cannot cut a value",
         {get("/p.php?f=%00" + std::string(kTraversal))},
         ID_TRAVERSAL},
        // Odd letter case in the request: the head is lower-cased first.
        {"path in upper case", {get("/APP/.GIT/config")}, ID_SENSITIVE},
        {"header name in odd case", {get("/", "uSeR-aGeNt: SQLMap/1.7\r\n")}, ID_SCANNER},
        {"no blank after the colon", {get("/", "User-Agent:sqlmap/1.7\r\n")}, ID_SCANNER},
        {"tab after the colon", {get("/", "User-Agent:\t sqlmap/1.7\r\n")}, ID_SCANNER},
        {"cookie without blank", {get("/", "Cookie:s=1 union select pw\r\n")}, ID_SQLI_HEADER},
        {"multipart type without blank",
         {inspect_test::post("/up.php",
                             "--Qb7\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\n" +
                                 std::string(kTraversal) + "\r\n--Qb7--\r\n",
                             "Content-Type:multipart/form-data;boundary=Qb7\r\n")},
         ID_TRAVERSAL},
        {"xss in upper case", {get("/p.php?q=%3CSCRIPT%3EALERT(1)%3C/SCRIPT%3E")}, ID_XSS},
        // Request targets the backend serves by their path.
        {"absolute-form target",
         {get("http://shop.example/p.php?q=" + std::string(kSqli))},
         ID_SQLI},
        {"absolute-form target in upper case",
         {get("HTTP://SHOP.EXAMPLE:443/APP/.GIT/config")},
         ID_SENSITIVE},
        {"absolute-form target without a path",
         {get("https://shop.example?q=" + std::string(kSqli))},
         ID_SQLI},
        {"extra blanks before the target", {get("  /p.php?q=" + std::string(kSqli))}, ID_SQLI},
        {"authority that looks like a path", {get("http://x/.git/?a=1")}, ID_SENSITIVE},
        {"black-listed path", {get("/WP-Login.php?a=1")}, ID_BLACK},
        {"black-listed path, absolute form", {get("http://blog.example/wp-login.php")}, ID_BLACK},
        {"black-listed path after blanks", {get("   /wp-login.php")}, ID_BLACK},
        // Cookie and multipart (rules of the fixture for those zones).
        {"cookie", {get("/", "Cookie: s=1 union select pw\r\n")}, ID_SQLI_HEADER},
        {"cookie header in upper case",
         {get("/", "COOKIE: s=1 UNION SELECT pw\r\n")},
         ID_SQLI_HEADER},
        {"second cookie header",
         {get("/", "Cookie: a=1\r\nCookie: s=1 union select pw\r\n")},
         ID_SQLI_HEADER},
        // A value that only marks the request does not wipe out an attack
        // found before it (ids above 200 end the checks anyway).
        {"marking value after invalid utf-8", {get("/p.php?f=%c0%ae&t=trackme")}, ID_UTF8},
        {"marking value before the attack",
         {get("/p.php?t=trackme&q=" + std::string(kSqli))},
         ID_SQLI},
    };
}

// Rows whose attack sits in a request body, each sent as one piece. Strings with a raw NUL are
// built with an explicit length, because a plain literal would end at the NUL: "a=x\0y&q=" with
// length 8 keeps the byte and all that follows it, and the file name "a.jpg\0.php" needs 10.
std::vector<Row> body_rows() {
    // 21 bytes, so as a single HTTP chunk its size line reads 15 in hex. The row that splits the
    // value sends 10, 7 and 4 of these bytes and cuts %20 between the 2 and the 0, so the escape
    // is whole only once the chunk data has been joined.
    const std::string form = "a=1&q=" + std::string(kSqli);
    return {
        {"form body", {post("/login.php", form)}, ID_SQLI},
        {"form body, raw NUL before the attack",
         {post("/login.php", std::string("a=x\0y&q=", 8) + kSqli)},
         ID_SQLI},
        {"chunked form body", {chunked_post("/login.php", {form})}, ID_SQLI},
        {"chunked, value split over chunks",
         {chunked_post("/login.php", {"a=1&q=1'%2", "0or%201", "=1--"})},
         ID_SQLI},
        {"chunked, one-byte chunks",
         {chunked_post("/login.php",
                       [&] {
                           // Gives 21 HTTP chunks of one byte, each framed as 1, CRLF, the byte,
                           // CRLF. The lambda is called on the spot, while form is still alive, so
                           // capturing it by reference is sound.
                           std::vector<std::string> v;
                           for (char c : form)
                               v.push_back(std::string(1, c));
                           return v;
                       }())},
         ID_SQLI},
        {"chunked, sizes with leading zeros",
         {chunked_post("/login.php", {form}, "00000000000000000")},
         ID_SQLI},
        {"chunked, upper-case coding and odd header case",
         {"POST /login.php HTTP/1.1\r\ntRaNsFeR-eNcOdInG: CHUNKED\r\n\r\n" + chunked({form})},
         ID_SQLI},
        {"length and chunked together are refused",
         {"POST /login.php HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" +
          chunked({form})},
         -400},
        {"length header in odd case",
         {"POST /login.php HTTP/1.1\r\ncOnTeNt-LeNgTh: " + std::to_string(form.size()) +
          "\r\n\r\n" + form},
         ID_SQLI},
        {"multipart field", {multipart_post(std::string(kTraversal))}, ID_TRAVERSAL},
        {"multipart field, raw NUL before the attack",
         {multipart_post(std::string("x\0", 2) + kTraversal)},
         ID_TRAVERSAL},
        {"multipart file name", {multipart_post("ok", "shell.php")}, ID_FILE},
        {"multipart file name, raw NUL before the extension",
         {multipart_post("ok", std::string("a.jpg\0.php", 10))},
         ID_FILE},
        {"multipart content holding a longer boundary-like line",
         {inspect_test::post(
             "/up.php",
             "--Qb7\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--Qb7X\r\n\r\n"
             "--Qb7\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\n" +
                 std::string(kTraversal) + "\r\n--Qb7--\r\n",
             "Content-Type: multipart/form-data; boundary=Qb7\r\n")},
         ID_TRAVERSAL},
        {"multipart part headers after a longer boundary-like line",
         {inspect_test::post(
             "/up.php",
             "--Qb7\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--Qb7X\r\n"
             "Content-Disposition: form-data; name=\"q\"\r\n\r\n" +
                 std::string(kTraversal) + "\r\n--Qb7--\r\n",
             "Content-Type: multipart/form-data; boundary=Qb7\r\n")},
         ID_TRAVERSAL},
        {"multipart boundary quoted",
         {inspect_test::post("/up.php",
                             "--Qb7\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\n" +
                                 std::string(kTraversal) + "\r\n--Qb7--\r\n",
                             "Content-Type: multipart/form-data; boundary=\"Qb7\"\r\n")},
         ID_TRAVERSAL},
        {"multipart boundary with a parameter after it",
         {inspect_test::post("/up.php",
                             "--Qb7\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\n" +
                                 std::string(kTraversal) + "\r\n--Qb7--\r\n",
                             "Content-Type: multipart/form-data; boundary=Qb7; charset=utf-8\r\n")},
         ID_TRAVERSAL},
        {"multipart boundary in upper case",
         {multipart_post(std::string(kTraversal), "", "ABCdef")},
         ID_TRAVERSAL},
    };
}

// Rows about where one request ends and the next begins. An attack placed behind another request
// is found only if the head and body before it are measured correctly. Where the framing has no
// single reading, the expected result is a refusal, and dropped_by feeds nothing after it.
std::vector<Row> stream_rows() {
    const std::string attack = get("/p.php?q=" + std::string(kSqli));
    // The declared length of 3 covers exactly abc, so the attack appended to it starts a new
    // request. One byte more or less would shift that start.
    const std::string put_with_fake = "PUT /u HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
    // 25030 bytes in all: 19 for the request line, 7 for the header name and blank, 25000 of
    // padding and 4 for the closing line ends.
    std::string long_head = "GET /big HTTP/1.1\r\nX-Pad: " + std::string(25000, 'a') + "\r\n\r\n";
    std::vector<std::string> long_then_attack;
    // Cuts the head into pieces of 16384 and 8646 bytes; substr shortens the last one by itself.
    for (size_t i = 0; i < long_head.size(); i += 16384)
        long_then_attack.push_back(long_head.substr(i, 16384));
    // The attack shares the last piece with the end of the head. The row expects -431 and not
    // ID_SQLI, so the refusal has to come before the request behind the head is reported.
    long_then_attack.back() += attack;
    const std::string form = "a=1&q=" + std::string(kSqli);
    // The line holding only X ends in a bare LF and stands before Content-Length. A parser that
    // took it for the end of the head would miss the length and place the body and the next
    // request wrongly.
    const std::string one_byte_put = "PUT /u HTTP/1.1\r\nX\nContent-Length: 3\r\n\r\nabc";
    // The same one-byte line behind 25000 bytes of padding, split 16000 and 9000 over two pieces.
    // Here the expected status is 431 and no longer 400.
    std::vector<std::string> long_one_byte_put = {
        "PUT /u HTTP/1.1\r\nX-Pad: " + std::string(16000, 'a'),
        std::string(9000, 'a') + "\r\nX\nContent-Length: 3\r\n\r\nabc" + attack};
    return {
        // A line of one byte is no end of the head: a line without a colon (or a
        // continuation line) has no single reading, so the request is refused.
        {"one-byte line before the length",
         {"POST /login.php HTTP/1.1\r\nX\nContent-Length: " + std::to_string(form.size()) +
          "\r\n\r\n" + form},
         -400},
        {"blank one-byte line before the user agent",
         {"GET / HTTP/1.1\r\n \nUser-Agent: sqlmap\r\n\r\n"},
         -400},
        {"one-byte line in a put head, attack behind its body", {one_byte_put + attack}, -400},
        {"one-byte line in an over-long head, attack behind its body", long_one_byte_put, -431},
        // A GET line without a version is a whole (HTTP/0.9) request.
        {"versionless request line", {"GET /s.php?id=" + std::string(kSqli) + "\r\n"}, ID_SQLI},
        {"versionless line, then a clean request",
         {"GET /s.php?a=1\r\n", "GET /s.php?id=" + std::string(kSqli) + "\n"},
         ID_SQLI},
        {"blanks after the version: headers follow",
         {"GET / HTTP/1.1 \t\r\nUser-Agent: sqlmap\r\n\r\n"},
         ID_SCANNER},
        {"lower-case version: headers follow",
         {"GET / http/1.1\r\nUser-Agent: sqlmap\r\n\r\n"},
         ID_SCANNER},
        {"tab before the version: headers follow",
         {"GET /\tHTTP/1.1\r\nUser-Agent: sqlmap\r\n\r\n"},
         ID_SCANNER},
        {"pipelined behind a clean request", {kClean + attack}, ID_SQLI},
        {"pipelined third", {kClean + kClean + attack}, ID_SQLI},
        {"pipelined behind a form post", {post("/f", "a=1") + attack}, ID_SQLI},
        {"pipelined behind a chunked post", {chunked_post("/f", {"a=1"}) + attack}, ID_SQLI},
        {"pipelined behind a put body", {put_with_fake + attack}, ID_SQLI},
        {"blank lines before the request", {"\r\n\r\n\n" + attack}, ID_SQLI},
        {"keep-alive sequence", {kClean, kClean, attack}, ID_SQLI},
        {"two differing lengths are refused",
         {"PUT /u HTTP/1.1\r\nContent-Length: 500\r\nContent-Length: 3\r\n\r\nabc" + attack},
         -400},
        {"two equal lengths frame",
         {"PUT /u HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc" + attack},
         ID_SQLI},
        {"NUL byte in the head",
         {get("/p.php?q=" + std::string(kSqli), std::string("X-A: a\0b\r\n", 10))},
         ID_SQLI},
        {"over-long head is refused", long_then_attack, -431},
    };
}

} // namespace

// Works only inside a test of the Evasion fixture, since dropped_by is its member. The argument is
// evaluated once, and a vector returned by value lives until the loop ends. EXPECT_EQ lets the
// remaining rows run after a failure, and the row's name tells which one failed. The caller
// supplies the closing semicolon.
#define EXPECT_ROWS(rows)                                                                          \
    for (const Row &r : rows)                                                                      \
    EXPECT_EQ(dropped_by(r.chunks), r.id) << r.name

TEST_F(Evasion, EncodingsOfAnAttack) {
    EXPECT_ROWS(encoding_rows());
}

TEST_F(Evasion, BodiesCarryingAnAttack) {
    EXPECT_ROWS(body_rows());
}

// Unlike the other two tables, this one has rows of several pieces, so it also checks that parser
// state carries over from one process_http call to the next.
TEST_F(Evasion, StreamPositionOfAnAttack) {
    EXPECT_ROWS(stream_rows());
}

// Every request of the tables, cut into two records at every byte, and
// byte by byte: the cut never changes the finding.
TEST_F(Evasion, SplitAtEveryPosition) {
    std::vector<Row> rows = encoding_rows();
    for (const Row &r : body_rows())
        rows.push_back(r);
    // Rows of several pieces are left out because their own division is part of the case, as in
    // the keep-alive sequence and the two over-long heads.
    for (const Row &r : stream_rows())
        if (r.chunks.size() == 1) rows.push_back(r);
    for (const Row &r : rows) {
        // Protects the chunks[0] below. The encoding and body rows are added unfiltered; all of
        // them have one piece now, but a longer one added later would otherwise be tested only in
        // part.
        if (r.chunks.size() != 1) continue;
        const std::string &whole = r.chunks[0];
        // Runs from 1 to size - 1 so that neither piece is empty. The versionless request line row
        // is 31 bytes long and gets 30 cuts, each on a fresh message. Since every cut feeds the
        // whole request again, the work grows with the square of its length.
        for (size_t cut = 1; cut < whole.size(); cut++) {
            // ASSERT_EQ ends the whole test at the first wrong cut, because one parser mistake
            // would tend to fail at many neighbouring cuts. Later rows are then not run.
            ASSERT_EQ(dropped_by({whole.substr(0, cut), whole.substr(cut)}), r.id)
                << r.name << " cut at " << cut;
        }
        std::vector<std::string> bytes;
        // Builds each piece by count and character, so a NUL in the request stays a piece of size
        // 1 and is fed like any other byte.
        for (char c : whole)
            bytes.push_back(std::string(1, c));
        EXPECT_EQ(dropped_by(bytes), r.id) << r.name << " byte by byte";
    }
}

// The absolute form is a well-formed target: its path is the request's path; any run of
// blanks separates the target; a target without its leading "/" is a protocol error, but
// it is checked as the path.
TEST_F(Evasion, TargetFormsGiveThePath) {
    struct Case {
        std::string target;
        // An empty string means the part is set but empty; a null pointer in the message does not
        // match it.
        const char *dir, *file;
        int proto_err;
    } cases[] = {
        {"/a/b.php?x=1", "/a", "b.php", 0},
        {"http://h.example/a/b.php?x=1", "/a", "b.php", 0},
        {"http://h.example:8443/b.php", "", "b.php", 0},
        {"http://h.example?x=1", "", "", 0},
        {"  /a/b.php", "/a", "b.php", 0},
        {"\t/a/b.php", "/a", "b.php", 0},
        {"h.example/a/b.php", "h.example/a", "b.php", 1},
    };
    for (const Case &c : cases) {
        // Has to come first: it parses the request and leaves the result in msg_, which is reset
        // only at the next dropped_by call. The expected 0 also holds for the last case, so a
        // protocol error alone does not drop the connection.
        EXPECT_EQ(dropped_by(get(c.target)), 0) << c.target;
        // A null pointer is shown as "(none)", which no case expects, so a part that was never set
        // fails with a readable message.
        EXPECT_STREQ(msg_.uri_dir ? msg_.uri_dir : "(none)", c.dir) << c.target;
        EXPECT_STREQ(msg_.uri_file ? msg_.uri_file : "(none)", c.file) << c.target;
        EXPECT_EQ(msg_.proto_err, c.proto_err) << c.target;
    }
}
