// Where the checks look: argument names, every header by its name, the decoded path,
// each cookie, form values with '+' read as a blank, JSON keys and strings; and what the
// values handed to the observer look like.
#include <string>
#include <vector>

#include "inspect_fixture.h"
#include "waf/http_items.h"
#include "waf/json_body.h"

using namespace inspect_test;

namespace {

enum : int {
    ID_NAME = 1600,    // "evilname" in an argument name
    ID_API_HDR = 1700, // "hdrbad" in the X-Api header only
    ID_ANY_HDR = 1701, // "anyhdr" in any header
    ID_URL = 1800,     // "/secret/" in the decoded path
    ID_BLANK = 1900,   // "union select" (a blank between the words)
};

class Zones : public Inspect {
  protected:
    void SetUp() override {
        Inspect::SetUp();
        write_file(
            dir_ + "z.rule",
            "MainRule \"str:evilname\" \"msg:bad name\" \"mz:ARGS|NAME\" id:1600;\n"
            "MainRule \"str:hdrbad\" \"msg:bad api header\" \"mz:$HEADERS_VAR:X-Api\" id:1700;\n"
            "MainRule \"str:anyhdr\" \"msg:bad header\" \"mz:HEADERS\" id:1701;\n"
            "MainRule \"str:/secret/\" \"msg:secret path\" \"mz:URL\" id:1800;\n"
            "MainRule \"str:union select\" \"msg:blank\" \"mz:ARGS\" id:1900;\n");
        read_naxsi_config_file(dir_.c_str(), "z.rule");
        reset();
    }
};

struct Row {
    const char *name;
    std::string request;
    int rule_id; // 0: passes
};

std::string json_post(const std::string &body, const std::string &type = "application/json") {
    return post("/api", body, "Content-Type: " + type + "\r\n");
}

} // namespace

TEST_F(Zones, EveryValueIsLookedAt) {
    const Row rows[] = {
        // Argument names, in the query, a form, a multipart part and JSON keys.
        {"name in the query", get("/p?evilname=1"), ID_NAME},
        {"encoded name in the query", get("/p?%65vilname=1"), ID_NAME},
        {"name of a form field", post("/p", "a=1&evilname=2"), ID_NAME},
        {"name of a multipart field",
         post("/p",
              "--B1\r\nContent-Disposition: form-data; name=\"evilname\"\r\n\r\n1\r\n--B1--\r\n",
              "Content-Type: multipart/form-data; boundary=B1\r\n"),
         ID_NAME},
        {"JSON key", json_post("{\"a\":{\"evilname\":1}}"), ID_NAME},
        {"benign name", get("/p?goodname=1"), 0},
        // Headers by name.
        {"named header", get("/", "X-Api: hdrbad\r\n"), ID_API_HDR},
        {"named header in odd case", get("/", "x-API: HdrBad\r\n"), ID_API_HDR},
        {"same text in another header", get("/", "X-Other: hdrbad\r\n"), 0},
        {"any header", get("/", "Referer: anyhdr\r\n"), ID_ANY_HDR},
        {"any header, even the host", "GET / HTTP/1.1\r\nHost: anyhdr\r\n\r\n", ID_ANY_HDR},
        {"a cookie is a header too", get("/", "Cookie: a=anyhdr\r\n"), ID_ANY_HDR},
        {"HEADERS rules look at User-Agent", get("/", "User-Agent: badbot\r\n"), ID_AGENT},
        {"and at every other header", get("/", "X-Agent: badbot\r\n"), ID_AGENT},
        // The path as the application decodes it.
        {"decoded path", get("/a/%73ecret/x"), ID_URL},
        {"plain path", get("/a/secret/x"), ID_URL},
        {"path without it", get("/a/secrets"), 0},
        // Each cookie, decoded.
        {"cookie value decoded", get("/", "Cookie: a=1; s=cookie%62ad\r\n"), ID_COOKIE},
        {"cookie value quoted", get("/", "Cookie: s=\"cookiebad\"\r\n"), ID_COOKIE},
        // Form values with '+' as a blank, as the application reads them.
        {"plus as a blank", get("/p?q=1+union+select+2"), ID_BLANK},
        {"encoded plus stays a plus", get("/p?q=1%2Bunion%2Bselect"), 0},
        {"form body plus", post("/p", "q=union+select"), ID_BLANK},
        // JSON strings, escapes decoded, with their dotted names.
        {"JSON string", json_post("{\"id\":\"evil\"}"), ID_ARG},
        {"JSON escapes", json_post("{\"id\":\"\\u0065vil\"}"), ID_ARG},
        {"JSON in an array", json_post("[1,{\"a\":[\"x\",\"evil\"]}]"), ID_ARG},
        {"+json type", json_post("{\"q\":\"evil\"}", "application/vnd.api+json"), ID_ARG},
        {"JSON under a form type",
         json_post("{\"q\":\"evil\"}", "application/x-www-form-urlencoded"), ID_ARG},
        {"benign JSON", json_post("{\"id\":\"1\",\"n\":[1,2.5e3,true,null]}"), 0},
        // A document that cannot be read is checked as it is.
        {"broken JSON", json_post("{\"id\":\"evil\""), ID_ARG},
    };
    for (const Row &r : rows) {
        reset();
        int v = feed(r.request);
        EXPECT_EQ(msg_.rule_id, r.rule_id) << r.name;
        EXPECT_EQ(v, r.rule_id > 100 ? HTTP_DROP : HTTP_NEW_HEAD) << r.name;
    }
}

TEST_F(Zones, UnreadableBodiesAreProtocolErrors) {
    const Row rows[] = {
        {"broken JSON", json_post("{\"a\":"), 0},
        {"JSON with a raw control byte", json_post("{\"a\":\"x\ty\"}"), 0},
        {"JSON nested too deep",
         json_post(std::string(JSON_MAX_DEPTH + 1, '[') + std::string(JSON_MAX_DEPTH + 1, ']')), 0},
        {"multipart without its end",
         post("/p", "--B1\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1",
              "Content-Type: multipart/form-data; boundary=B1\r\n"),
         0},
    };
    for (const Row &r : rows) {
        reset();
        gvar.err_is_attack = 0;
        EXPECT_EQ(feed(r.request), HTTP_NEW_HEAD) << r.name;
        EXPECT_EQ(msg_.proto_err, 1) << r.name;
        // With ErrIsAttack on, the same request is blocked and reported.
        reset();
        gvar.err_is_attack = 1;
        EXPECT_EQ(feed(r.request), HTTP_DROP) << r.name;
        EXPECT_EQ(msg_.rule_id, HTTP_ID_PROTO_ERR) << r.name;
        gvar.err_is_attack = 0;
    }
    // Deep but within the bound is read.
    reset();
    EXPECT_EQ(feed(json_post(std::string(100, '[') + "\"evil\"" + std::string(100, ']'))),
              HTTP_DROP);
    EXPECT_EQ(msg_.proto_err, 0);
}

namespace {

std::vector<std::string> seen;

void record(http_msg *, const http_item *it) {
    if (!it) {
        seen.push_back("end");
        return;
    }
    std::string name = it->name ? std::string(it->name, it->name_len) : "-";
    std::string value = it->value ? std::string(it->value, it->value_len) : "-";
    seen.push_back(std::to_string(it->kind) + ":" + std::to_string(it->source) + ":" + name + "=" +
                   value);
}

} // namespace

TEST_F(Zones, ObserverSeesEachValueOnceWithItsName) {
    seen.clear();
    http_observer = record;
    const std::string body = "{\"u\":{\"n\":\"\\u00e9t\\u00e9\"},\"l\":[\"z\"]}";
    feed(post("/a/%62.php?x=1", body, "Cookie: c=%41; d=2\r\nContent-Type: application/json\r\n"));
    http_observer = nullptr;
    const auto I = [](uint32_t k, uint32_t s, const std::string &rest) {
        return std::to_string(k) + ":" + std::to_string(s) + ":" + rest;
    };
    const std::vector<std::string> want = {
        I(HTTP_ITEM_PATH, HTTP_SRC_NONE, "-=/a/%62.php"),
        I(HTTP_ITEM_URL, HTTP_SRC_NONE, "-=/a/b.php"),
        I(HTTP_ITEM_ARG, HTTP_SRC_QUERY, "x=1"),
        I(HTTP_ITEM_HEADER, HTTP_SRC_NONE, "host=a"),
        I(HTTP_ITEM_HEADER, HTTP_SRC_NONE, "cookie=c=%41; d=2"),
        I(HTTP_ITEM_COOKIE, HTTP_SRC_NONE, "c=A"),
        I(HTTP_ITEM_COOKIE, HTTP_SRC_NONE, "d=2"),
        I(HTTP_ITEM_HEADER, HTTP_SRC_NONE, "content-type=application/json"),
        I(HTTP_ITEM_HEADER, HTTP_SRC_NONE, "content-length=" + std::to_string(body.size())),
        I(HTTP_ITEM_ARG, HTTP_SRC_JSON, "u=-"),
        I(HTTP_ITEM_ARG, HTTP_SRC_JSON, "n=-"),
        I(HTTP_ITEM_ARG, HTTP_SRC_JSON, "u.n=\xc3\xa9t\xc3\xa9"),
        I(HTTP_ITEM_ARG, HTTP_SRC_JSON, "l=-"),
        I(HTTP_ITEM_ARG, HTTP_SRC_JSON, "l.0=z"),
        "end",
    };
    EXPECT_EQ(seen, want);
}

TEST_F(Zones, AlertModeReportsWhatCannotBeReadAndPassesTheRest) {
    gvar.action = NX_ACTION_ALERT;
    reset();
    EXPECT_EQ(feed("POST /f HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"),
              HTTP_ALERT);
    EXPECT_EQ(msg_.rule_id, HTTP_ID_PROTO_ERR);
    EXPECT_STREQ(msg_.match_str, "Content-Length with Transfer-Encoding");
    // The framing is unknown from here: the rest passes uninspected.
    EXPECT_EQ(feed(get("/?q=evil")), HTTP_PASS);
    // A body over the limit is inspected in part.
    gvar.request_body_limit = 100;
    reset();
    testing::internal::CaptureStdout();
    EXPECT_EQ(feed(post("/f", "q=evil&" + std::string(200, 'x'))), HTTP_ALERT);
    testing::internal::GetCapturedStdout();
}

TEST_F(Zones, HoldModeHandsOutOnlyWhatPassed) {
    ASSERT_EQ(msg_.hold, 1u); // drop mode
    const std::string clean = post("/f", "a=1");
    const std::string attack = get("/?q=evil");
    const char *out = nullptr;
    // Nothing of an incomplete request.
    EXPECT_EQ(feed(clean.substr(0, clean.size() - 1)), HTTP_PASS);
    EXPECT_EQ(http_output(&msg_, &out), 0u);
    // The whole request once it passed, byte for byte as sent.
    EXPECT_EQ(feed(clean.substr(clean.size() - 1) + attack.substr(0, 5)), HTTP_NEW_HEAD);
    size_t k = http_output(&msg_, &out);
    EXPECT_EQ(std::string(out, k), clean);
    // Taken in two steps.
    http_output_done(&msg_, 4);
    k = http_output(&msg_, &out);
    EXPECT_EQ(std::string(out, k), clean.substr(4));
    http_output_done(&msg_, clean.size() - 4);
    // Nothing of the attack, before or after its verdict.
    EXPECT_EQ(http_output(&msg_, &out), 0u);
    EXPECT_EQ(feed(attack.substr(5)), HTTP_DROP);
    EXPECT_EQ(http_output(&msg_, &out), 0u);
}

TEST_F(Zones, CompleteRequestsInspectedOneByOne) {
    // As a caller that assembles requests itself uses it: one record, many requests.
    const std::string reqs[] = {get("/ok?a=1"), get("/?q=evil"), post("/f", "q=evil"), get("/ok")};
    const int want[] = {HTTP_NEW_HEAD, HTTP_DROP, HTTP_DROP, HTTP_NEW_HEAD};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(http_inspect_request(reqs[i].data(), reqs[i].size(), &msg_), want[i]) << i;
        EXPECT_EQ(http_output(&msg_, nullptr), 0u) << i;
    }
    // A request whose body is shorter than announced is refused.
    const std::string cut = "POST /f HTTP/1.1\r\nContent-Length: 9\r\n\r\nq=1";
    EXPECT_EQ(http_inspect_request(cut.data(), cut.size(), &msg_), HTTP_REFUSE);
    EXPECT_EQ(msg_.refuse_status, 400);
}
