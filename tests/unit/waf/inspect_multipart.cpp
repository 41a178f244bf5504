// Multipart bodies: values and file names checked, file content skipped,
// malformed parts flagged.
#include <string>

#include "inspect_fixture.h"

using namespace inspect_test;

namespace {

const char *kCT = "Content-Type: multipart/form-data; boundary=XyZ12ab\r\n";

std::string part(const std::string &disposition, const std::string &content,
                 const std::string &extra = "")
{
    return "--XyZ12ab\r\nContent-Disposition: form-data; " + disposition + "\r\n" + extra + "\r\n" +
           content + "\r\n";
}

const std::string kEnd = "--XyZ12ab--\r\n";

}  // namespace

TEST_F(Inspect, MultipartTable)
{
    struct Case {
        const char *name;
        std::string body;
        int rule_id;
        int proto_err;
    } cases[] = {
        {"value checked", part("name=\"a\"", "1") + part("name=\"b\"", "evil") + kEnd, ID_ARG, 0},
        {"value not url-decoded", part("name=\"a\"", "%65vil") + kEnd, 0, 0},
        {"clean parts", part("name=\"a\"", "1") + part("name=\"b\"", "2") + kEnd, 0, 0},
        {"file name checked", part("name=\"f\"; filename=\"a.php\"", "x", "Content-Type: text/plain\r\n") + kEnd,
         ID_FILE, 0},
        {"file content skipped", part("name=\"f\"; filename=\"a.txt\"", "evil", "Content-Type: text/plain\r\n") + kEnd,
         0, 0},
        {"content with NUL bytes", part("name=\"f\"; filename=\"a.txt\"", std::string("a\0\r\n-b", 6),
                                        "Content-Type: x\r\n") +
                                       part("name=\"v\"", "evil") + kEnd,
         ID_ARG, 0},
        {"upper-case disposition accepted",
         "--XyZ12ab\r\nCONTENT-DISPOSITION: FORM-DATA; name=\"a\"\r\n\r\nevil\r\n" + kEnd, ID_ARG, 0},
        {"closing delimiter without line end", part("name=\"a\"", "evil") + "--XyZ12ab--", ID_ARG, 0},
        {"delimiter without CR LF", "--XyZ12abContent-Disposition: form-data; name=\"a\"\r\n\r\nevil\r\n" + kEnd,
         0, 1},
        {"upper-case attribute is an error", part("NAME=\"a\"", "evil") + kEnd, 0, 1},
        {"part without a name", part("filename=\"x\"", "evil", "Content-Type: x\r\n") + kEnd, 0, 1},
        {"empty name", part("name=\"\"", "evil") + kEnd, 0, 1},
        {"not form-data", "--XyZ12ab\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nevil\r\n" + kEnd, 0, 1},
        {"no blank line after part header", "--XyZ12ab\r\nContent-Disposition: form-data; name=\"a\"\r\nevil\r\n" + kEnd,
         0, 1},
        {"bad closing delimiter", part("name=\"a\"", "1") + "--XyZ12ab-x", 0, 1},
        {"content without end", "--XyZ12ab\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nevil", 0, 0},
        {"content end without boundary",
         "--XyZ12ab\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nevil\r\n--other--\r\n", 0, 0},
    };
    for (const auto &c : cases) {
        reset();
        int v = feed(post("/up", c.body, kCT));
        EXPECT_EQ(msg_.rule_id, c.rule_id) << c.name;
        EXPECT_EQ(msg_.proto_err, c.proto_err) << c.name;
        EXPECT_EQ(v, c.rule_id > 100 ? 1 : 8) << c.name;
    }
}

TEST_F(Inspect, MultipartBoundaryCaseFromBrowsers)
{
    // The head is lower-cased before the boundary is read; a browser's
    // mixed-case boundary must still find the parts.
    std::string body = "------WebKitFormBoundaryQ3xZ\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\n"
                       "evil\r\n------WebKitFormBoundaryQ3xZ--\r\n";
    EXPECT_EQ(feed(post("/up", body,
                        "Content-Type: multipart/form-data; boundary=----WebKitFormBoundaryQ3xZ\r\n")),
              1);
    EXPECT_EQ(msg_.rule_id, ID_ARG);
    EXPECT_EQ(msg_.proto_err, 0);
}

TEST_F(Inspect, BadBoundaryLengthSplitsBodyAsForm)
{
    EXPECT_EQ(feed(post("/up", "q=evil", "Content-Type: multipart/form-data; boundary=ab\r\n")), 1);
    EXPECT_EQ(msg_.proto_err, 1);
    EXPECT_EQ(msg_.rule_id, ID_ARG);
}

TEST_F(Inspect, MultipartOverChunksThenNextRequest)
{
    std::string stream = post("/up", part("name=\"a\"", "1") + part("name=\"b\"", "evil") + kEnd, kCT);
    std::vector<int> v = feed_all(pieces(stream, 13));
    EXPECT_EQ(v.back(), 1);
    reset();
    stream = post("/up", part("name=\"a\"", "1") + kEnd, kCT) + get("/?q=evil");
    v = feed_all(pieces(stream, 50));
    EXPECT_EQ(v.back(), 1);
}
