// Chunk sequences through process_http: verdicts per chunk and the findings
// left in the record.
#include <string>
#include <vector>

#include "inspect_fixture.h"

using namespace inspect_test;

namespace {

// Drives the inspector with hand-built byte streams and checks two things per row: the verdict
// returned for each chunk, and the rule id left in the record at the end. The rows come from
// stream_cases, which cuts and joins requests at chosen bytes with help from pieces_of and
// chunked_post. StreamTable resets the record, sets the action and feeds the chunks in order.
// Unless the stream ended in a drop or a refusal, it then sends one more plain request into the
// same record, which shows whether the parser stopped at the right byte.
struct StreamCase {
    const char *name;
    // Copied to gvar.action before the chunks are fed. The same finding gives 1 under
    // NX_ACTION_DROP and 2 under NX_ACTION_ALERT.
    int64_t action;
    // Where one chunk ends and the next begins is part of the case: a request may span several
    // chunks, and one chunk may hold several requests.
    std::vector<std::string> chunks;
    // One verdict per chunk, in order. Left empty when the number of chunks depends on a piece
    // size; then only the last verdict is checked.
    std::vector<int> verdicts;
    int rule_id; // in the record after the last chunk
};

// Cuts s into pieces of n bytes, the last one shorter if need be: 10 bytes with n = 7 give pieces
// of 7 and 3. n must be above 0 or the loop never advances, and an empty s gives no piece at all.
std::vector<std::string> pieces_of(const std::string &s, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size(); i += n)
        out.push_back(s.substr(i, n));
    return out;
}

// Each part becomes one HTTP chunk, so {"a=1&", "b=ev", "il"} puts "evil" across two chunks and is
// found only if the body is joined before the check. Parts must not be empty: a size of 0 would
// end the body early.
std::string chunked_post(const std::string &target, const std::vector<std::string> &parts) {
    std::string s = "POST " + target + " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
    char hex[32];
    for (const auto &p : parts) {
        // Chunk sizes are hexadecimal on the wire: a part of 27 bytes is announced as 1b.
        snprintf(hex, sizeof hex, "%zx", p.size());
        s += std::string(hex) + "\r\n" + p + "\r\n";
    }
    // The zero-size chunk ends the body, and the empty line after it says that no trailer follows.
    return s + "0\r\n\r\n";
}

// Lengths in these rows are exact and must be recounted when a body changes. "GET /forbidden
// HTTP/1.1" with its two line ends is 27 bytes, the same request with "/?q=evil" is 25, and both
// "a=1&b" and "evil=" are 5. A length off by one would move the start of the next request and test
// something else. The body with the raw NUL is built with its length of 12, because a plain C
// string would stop at the NUL.
std::vector<StreamCase> stream_cases() {
    const std::string clean = get("/index.php?a=1&b=2");
    // The argument q=evil is what ID_ARG reports. Rows append this request behind others to prove
    // that the inspector found where the earlier one ended.
    const std::string attack = get("/shop/item.php?id=1&q=evil");
    // The cuts at 10 and 22 meet without gap or overlap, so the three pieces add up to the whole
    // request. The first two leave the head unfinished and give 0; the third completes it and
    // gives 8.
    const std::string head3 = get("/a/b.php?x=1");
    // A chunk has one verdict however many requests it holds: clean + attack gives {1}, not 8 and
    // 1. If the attack is cut after 15 bytes, the first chunk gives 8 for the finished clean
    // request and the second gives 1. A 0 means that no request was completed, or that the white
    // list let it through. In the last row the word GET stands where a hexadecimal size is due, so
    // the stream is refused before q=evil is looked at.
    std::vector<StreamCase> v = {
        {"clean get counts once", NX_ACTION_DROP, {clean}, {8}, 0},
        {"head split in three",
         NX_ACTION_DROP,
         {head3.substr(0, 10), head3.substr(10, 12), head3.substr(22)},
         {0, 0, 8},
         0},
        {"attack drop", NX_ACTION_DROP, {attack}, {1}, ID_ARG},
        {"attack alert", NX_ACTION_ALERT, {attack}, {2}, ID_ARG},
        {"attack split, every chunk alerts",
         NX_ACTION_ALERT,
         {attack.substr(0, 20), attack.substr(20)},
         {0, 2},
         ID_ARG},
        // Every method is inspected, whatever its word.
        {"lower-case method inspected",
         NX_ACTION_DROP,
         {"get /?q=evil HTTP/1.1\r\n\r\n"},
         {1},
         ID_ARG},
        {"put inspected", NX_ACTION_DROP, {"PUT /?q=evil HTTP/1.1\r\n\r\n"}, {1}, ID_ARG},
        {"unknown method word inspected",
         NX_ACTION_DROP,
         {"G /?q=evil HTTP/1.1\r\n\r\n"},
         {1},
         ID_ARG},
        {"tabs between the words",
         NX_ACTION_DROP,
         {"GET\t/?q=evil\t\tHTTP/1.1\r\n\r\n"},
         {1},
         ID_ARG},
        {"low id recorded, no attack", NX_ACTION_DROP, {get("/?q=lowrisk")}, {8}, ID_LOW},
        {"user agent", NX_ACTION_DROP, {get("/", "User-Agent: BadBot/1.0\r\n")}, {1}, ID_AGENT},
        {"cookie", NX_ACTION_DROP, {get("/", "Cookie: s=CookieBad\r\n")}, {1}, ID_COOKIE},
        {"cookie without blank decoded",
         NX_ACTION_DROP,
         {get("/", "Cookie:s=cookiebad\r\n")},
         {1},
         ID_COOKIE},
        {"path only rule", NX_ACTION_DROP, {get("/forbidden/x.php")}, {1}, ID_PATH},
        {"query decoded before check", NX_ACTION_DROP, {get("/?q=%65vil")}, {1}, ID_ARG},
        {"argument without = checked as value", NX_ACTION_DROP, {get("/?evil")}, {1}, ID_ARG},
        {"query of a post split", NX_ACTION_DROP, {post("/signin?next=evil", "a=1")}, {1}, ID_ARG},
        {"query and body of a delete",
         NX_ACTION_DROP,
         {"DELETE /x?a=1 HTTP/1.1\r\nContent-Length: 6\r\n\r\nq=evil"},
         {1},
         ID_ARG},
        {"post body split", NX_ACTION_DROP, {post("/signin", "u=x&p=evil")}, {1}, ID_ARG},
        {"raw NUL in a form body hides nothing",
         NX_ACTION_DROP,
         {post("/signin", std::string("a=x\0y&b=evil", 12))},
         {1},
         ID_ARG},
        {"post body in two chunks",
         NX_ACTION_DROP,
         {post("/f", "a=1&b=evil").substr(0, post("/f", "a=1&b=evil").size() - 6),
          post("/f", "a=1&b=evil").substr(post("/f", "a=1&b=evil").size() - 6)},
         {0, 1},
         ID_ARG},
        {"white list wins over rules", NX_ACTION_DROP, {get("/white.php?q=evil")}, {0}, ID_ARG},
        {"black list by case", NX_ACTION_ALERT, {get("/BLACK.php")}, {2}, 101},
        {"version with text after it is refused",
         NX_ACTION_DROP,
         {"GET /a HTTP/1.1?q=evil\r\n\r\n"},
         {HTTP_REFUSE},
         HTTP_ID_PROTO_ERR},
        {"versionless line is read whole",
         NX_ACTION_DROP,
         {"GET /a b?q=evil\r\n\r\n"},
         {1},
         ID_ARG},
        {"clean after alert counts", NX_ACTION_ALERT, {attack, clean}, {2, 8}, 0},
        // Pipelining: every request of a chunk is inspected.
        {"attack pipelined behind clean", NX_ACTION_DROP, {clean + attack}, {1}, ID_ARG},
        {"attack third in chunk", NX_ACTION_DROP, {clean + clean + attack}, {1}, ID_ARG},
        {"attack behind post body", NX_ACTION_DROP, {post("/f", "a=1") + attack}, {1}, ID_ARG},
        {"next request split over chunks",
         NX_ACTION_DROP,
         {clean + attack.substr(0, 15), attack.substr(15)},
         {8, 1},
         ID_ARG},
        {"blank lines between requests skipped",
         NX_ACTION_DROP,
         {clean + "\r\n\r\n" + attack},
         {1},
         ID_ARG},
        // Other methods are followed by their framing.
        // (The path-only rule finds "/forbidden" only in a request's path.)
        {"put body is not a request",
         NX_ACTION_DROP,
         {"PUT /u HTTP/1.1\r\nContent-Length: 27\r\n\r\nGET /forbidden HTTP/1.1\r\n\r\n"},
         {8},
         0},
        {"put body is inspected",
         NX_ACTION_DROP,
         {"PUT /u HTTP/1.1\r\nContent-Length: 25\r\n\r\nGET /?q=evil HTTP/1.1\r\n\r\n"},
         {1},
         ID_ARG},
        {"attack behind put body",
         NX_ACTION_DROP,
         {"PUT /u HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" + attack},
         {1},
         ID_ARG},
        {"attack behind put body in next chunk",
         NX_ACTION_DROP,
         {"PUT /u HTTP/1.1\r\nContent-Length: 3\r\n\r\na", "bc" + attack},
         {0, 1},
         ID_ARG},
        {"attack behind chunked put",
         NX_ACTION_DROP,
         {"PUT /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + attack},
         {1},
         ID_ARG},
        // Content-Length forms the backend honours frame the request too.
        {"length without blank frames",
         NX_ACTION_DROP,
         {"POST /f HTTP/1.1\r\nContent-length:5\r\n\r\na=1&bGET /?q=evil HTTP/1.1\r\n\r\n"},
         {1},
         ID_ARG},
        {"length with trailing blank frames",
         NX_ACTION_DROP,
         {"POST /f HTTP/1.1\r\nContent-Length: 5 \r\n\r\nevil=" + attack},
         {1},
         ID_ARG},
        // Framing with more than one reading is refused.
        {"differing lengths",
         NX_ACTION_DROP,
         {"PUT /u HTTP/1.1\r\nContent-Length: 100\r\nContent-Length: 2\r\n\r\nab" + attack},
         {HTTP_REFUSE},
         HTTP_ID_PROTO_ERR},
        {"blank before the colon",
         NX_ACTION_DROP,
         {"PUT /u HTTP/1.1\r\nContent-Length : 25\r\n\r\nGET /?q=evil HTTP/1.1\r\n\r\n"},
         {HTTP_REFUSE},
         HTTP_ID_PROTO_ERR},
        {"continuation line",
         NX_ACTION_DROP,
         {"PUT /u HTTP/1.1\r\nX: a\r\n Content-Length: 25\r\n\r\nGET /?q=evil HTTP/1.1\r\n\r\n"},
         {HTTP_REFUSE},
         HTTP_ID_PROTO_ERR},
        {"blank inside the number",
         NX_ACTION_DROP,
         {"PUT /u HTTP/1.1\r\nContent-Length: 2 5\r\n\r\nGET /?q=evil HTTP/1.1\r\n\r\n"},
         {HTTP_REFUSE},
         HTTP_ID_PROTO_ERR},
        {"tab before the number is a length",
         NX_ACTION_DROP,
         {"PUT /u HTTP/1.1\r\nContent-Length:\t27\r\n\r\nGET /forbidden HTTP/1.1\r\n\r\n"},
         {8},
         0},
        {"upper-case chunked",
         NX_ACTION_DROP,
         {"PUT /u HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n1b\r\nGET /forbidden "
          "HTTP/1.1\r\n\r\n\r\n0\r\n\r\n"},
         {8},
         0},
        // Chunked form bodies are inspected like Content-Length ones.
        {"chunked form body",
         NX_ACTION_DROP,
         {chunked_post("/f", {"a=1&", "b=ev", "il"})},
         {1},
         ID_ARG},
        {"chunked form body over chunks",
         NX_ACTION_DROP,
         pieces_of(chunked_post("/f", {"a=1&", "b=ev", "il"}), 7),
         {},
         ID_ARG},
        {"chunked clean then attack",
         NX_ACTION_DROP,
         {chunked_post("/f", {"a=1"}) + attack},
         {1},
         ID_ARG},
        {"chunk extension and trailer",
         NX_ACTION_DROP,
         {"POST /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6;x=y\r\nq=evil\r\n0\r\nT: "
          "1\r\n\r\n"},
         {1},
         ID_ARG},
        {"broken chunk size is refused",
         NX_ACTION_DROP,
         {"POST /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + attack},
         {HTTP_REFUSE},
         HTTP_ID_PROTO_ERR},
    };
    return v;
}

} // namespace

TEST_F(Inspect, StreamTable) {
    for (const auto &c : stream_cases()) {
        // Without this, a row would start with the stream position and finding of the row before
        // it.
        reset();
        gvar.action = c.action;
        std::vector<int> got = feed_all(c.chunks);
        // Used by the row cut into 7-byte pieces, so that its expected result does not depend on
        // how many pieces there are.
        if (!c.verdicts.empty()) {
            EXPECT_EQ(got, c.verdicts) << c.name;
        } else {
            // Only the last chunk decides; earlier ones pass.
            EXPECT_EQ(got.back(), c.action == NX_ACTION_DROP ? 1 : 2) << c.name;
        }
        // The id is checked apart from the verdict, since the two can differ: the white-listed
        // request passes with 0 yet keeps ID_ARG. A clean request after an alert brings the id
        // back to 0.
        EXPECT_EQ(msg_.rule_id, c.rule_id) << c.name;
        // The stream position is right: a request behind it is seen as one.
        if (got.back() != HTTP_DROP && got.back() != HTTP_REFUSE) {
            msg_.logged = 1;
            // There is no reset before this request. Had the parser stopped short or read too far,
            // these bytes would be taken for body or joined to leftovers, and the verdict would
            // not be 8. After an alert row it also shows that the old finding is not carried over.
            EXPECT_EQ(feed(get("/after?x=1")), 8) << c.name;
            EXPECT_EQ(msg_.rule_id, 0) << c.name;
        }
    }
}
