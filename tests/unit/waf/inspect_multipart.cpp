// Multipart bodies: values and file names checked, file content skipped,
// malformed parts flagged.
#include <string>

#include "inspect_fixture.h"

using namespace inspect_test;

namespace {

// Passed to post as its extra argument, so it must end in CR LF or it would run into the
// Content-Length line. The mixed case matters: one table row expects delimiters written as xyz12ab
// not to be recognised.
const char *kCT = "Content-Type: multipart/form-data; boundary=XyZ12ab\r\n";

// Puts together delimiter line, disposition, further header lines, blank line and content. Lines
// in extra must bring their own CR LF, because the blank line follows directly. The CR LF after
// the content belongs to the next delimiter, so a part needs another part or kEnd behind it;
// standing alone it would be content without an end.
std::string part(const std::string &disposition, const std::string &content,
                 const std::string &extra = "") {
    return "--XyZ12ab\r\nContent-Disposition: form-data; " + disposition + "\r\n" + extra + "\r\n" +
           content + "\r\n";
}

// The two dashes after the boundary close the body; without them the line would open another part.
const std::string kEnd = "--XyZ12ab--\r\n";

} // namespace

// The word evil acts as a probe: as a form value it must give ID_ARG, as the content of a file
// part it must give nothing. A row therefore shows which of the two the parser took the bytes for.
TEST_F(Inspect, MultipartTable) {
    struct Case {
        const char *name;
        std::string body;
        // 0 where no rule may match.
        int rule_id;
        // Independent of rule_id: the bad closing delimiter row expects an error without a match,
        // the rows after it expect both.
        int proto_err;
    } cases[] = {
        {"value checked", part("name=\"a\"", "1") + part("name=\"b\"", "evil") + kEnd, ID_ARG, 0},
        {"value not url-decoded", part("name=\"a\"", "%65vil") + kEnd, 0, 0},
        {"clean parts", part("name=\"a\"", "1") + part("name=\"b\"", "2") + kEnd, 0, 0},
        {"file name checked",
         part("name=\"f\"; filename=\"a.php\"", "x", "Content-Type: text/plain\r\n") + kEnd,
         ID_FILE, 0},
        {"file content skipped",
         part("name=\"f\"; filename=\"a.txt\"", "evil", "Content-Type: text/plain\r\n") + kEnd, 0,
         0},
        {"content with NUL bytes",
         part("name=\"f\"; filename=\"a.txt\"", std::string("a\0\r\n-b", 6),
              "Content-Type: x\r\n") +
             part("name=\"v\"", "evil") + kEnd,
         ID_ARG, 0},
        {"upper-case disposition accepted",
         "--XyZ12ab\r\nCONTENT-DISPOSITION: FORM-DATA; name=\"a\"\r\n\r\nevil\r\n" + kEnd, ID_ARG,
         0},
        {"closing delimiter without line end", part("name=\"a\"", "evil") + "--XyZ12ab--", ID_ARG,
         0},
        // Text before the first delimiter (the preamble) is no part; it is checked as it is.
        {"delimiter without CR LF",
         "--XyZ12abContent-Disposition: form-data; name=\"a\"\r\n\r\nevil\r\n" + kEnd, ID_ARG, 0},
        // Read as frameworks read parts.
        {"upper-case attribute", part("NAME=\"a\"", "evil") + kEnd, ID_ARG, 0},
        {"unquoted name", part("name=a", "evil") + kEnd, ID_ARG, 0},
        {"extra parameter before the name", part("x=\"1\"; name=\"a\"", "evil") + kEnd, ID_ARG, 0},
        {"part header before the disposition",
         "--XyZ12ab\r\nContent-Type: text/plain\r\nContent-Disposition: form-data; "
         "name=\"a\"\r\n\r\nevil\r\n" +
             kEnd,
         ID_ARG, 0},
        {"no blank after the colon",
         "--XyZ12ab\r\nContent-Disposition:form-data;name=a\r\n\r\nevil\r\n" + kEnd, ID_ARG, 0},
        {"LF line ends",
         "--XyZ12ab\nContent-Disposition: form-data; name=\"a\"\n\nevil\n--XyZ12ab--\n", ID_ARG, 0},
        {"transport padding after the delimiter",
         "--XyZ12ab \t\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nevil\r\n--XyZ12ab-- "
         "\r\n",
         ID_ARG, 0},
        {"preamble before the first part",
         "ignore me\r\n" + part("name=\"a\"", "1") + part("name=\"b\"", "evil") + kEnd, ID_ARG, 0},
        {"attack in the preamble", "evil\r\n" + part("name=\"a\"", "1") + kEnd, ID_ARG, 0},
        {"attack in the epilogue", part("name=\"a\"", "1") + kEnd + "evil\r\n", ID_ARG, 0},
        {"file name unquoted, file part skipped",
         part("name=f; FILENAME=a.php", "evil", "Content-Type: text/plain\r\n") + kEnd, ID_FILE, 0},
        {"part without a name is still checked", part("x=1", "evil") + kEnd, ID_ARG, 0},
        {"empty name", part("name=\"\"", "evil") + kEnd, ID_ARG, 0},
        {"not form-data",
         "--XyZ12ab\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nevil\r\n" + kEnd, ID_ARG,
         0},
        // What cannot be read is a protocol error and is checked as it is.
        {"no blank line after part header",
         "--XyZ12ab\r\nContent-Disposition: form-data; name=\"a\"\r\nevil\r\n" + kEnd, ID_ARG, 1},
        {"bad closing delimiter", part("name=\"a\"", "1") + "--XyZ12ab-x", 0, 1},
        {"content without end",
         "--XyZ12ab\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nevil", ID_ARG, 1},
        {"content end without boundary",
         "--XyZ12ab\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nevil\r\n--other--\r\n",
         ID_ARG, 1},
        {"no delimiter at all", "a=1&q=evil", ID_ARG, 1},
        {"boundary in another case is no delimiter",
         "--xyz12ab\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nevil\r\n--xyz12ab--\r\n",
         ID_ARG, 1},
    };
    for (const auto &c : cases) {
        // Rule id and error flag live in msg_, so a fresh record keeps one row's result out of the
        // next.
        reset();
        // The request goes in as one chunk, so a single verdict covers head and body.
        // Content-Length comes from the string's size, which counts the NUL byte in the row that
        // has one.
        int v = feed(post("/up", c.body, kCT));
        EXPECT_EQ(msg_.rule_id, c.rule_id) << c.name;
        EXPECT_EQ(msg_.proto_err, c.proto_err) << c.name;
        // 1 reports an attack, 8 a request that passed. The ids in this table are 0, 1100 and
        // 1500, so comparing with 100 separates match from no match. A protocol error alone leaves
        // the verdict at 8.
        EXPECT_EQ(v, c.rule_id > 100 ? 1 : 8) << c.name;
    }
}

TEST_F(Inspect, MultipartBoundaryCaseFromBrowsers) {
    // The head is lower-cased before the boundary is read; a browser's
    // mixed-case boundary must still find the parts.
    std::string body =
        "------WebKitFormBoundaryQ3xZ\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\n"
        "evil\r\n------WebKitFormBoundaryQ3xZ--\r\n";
    // The header names the boundary with four dashes; a delimiter adds two in front, hence six in
    // the body.
    EXPECT_EQ(
        feed(post("/up", body,
                  "Content-Type: multipart/form-data; boundary=----WebKitFormBoundaryQ3xZ\r\n")),
        1);
    EXPECT_EQ(msg_.rule_id, ID_ARG);
    // This is the check that proves the parts were found. With an unrecognised boundary the body
    // would be checked as it is, and evil would still match, but proto_err would be 1.
    EXPECT_EQ(msg_.proto_err, 0);
}

TEST_F(Inspect, BodyThatIsNoMultipartIsCheckedWhole) {
    // A two-byte boundary is valid, so the error expected below comes from the body, which has no
    // delimiter, and not from the header.
    EXPECT_EQ(feed(post("/up", "q=evil", "Content-Type: multipart/form-data; boundary=ab\r\n")), 1);
    EXPECT_EQ(msg_.proto_err, 1);
    EXPECT_EQ(msg_.rule_id, ID_ARG);
}

TEST_F(Inspect, MultipartOverChunksThenNextRequest) {
    std::string stream =
        post("/up", part("name=\"a\"", "1") + part("name=\"b\"", "evil") + kEnd, kCT);
    // The disposition line is longer than 13 bytes, so it is split across chunks, and the parser
    // has to carry its state from one feed to the next.
    std::vector<int> v = feed_all(pieces(stream, 13));
    EXPECT_EQ(v.back(), 1);
    reset();
    // The multipart request is clean here, so the final 1 can come only from the GET behind it.
    // That requires the body to end exactly where Content-Length says.
    stream = post("/up", part("name=\"a\"", "1") + kEnd, kCT) + get("/?q=evil");
    v = feed_all(pieces(stream, 50));
    EXPECT_EQ(v.back(), 1);
}
