// XSS detector: tables of payloads by technique and of harmless values with
// angle brackets, equals signs and scheme-like words.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "detect/detect.h"
#include "unit/detect/detect_tables.h"

namespace {

bool xss(const std::string &v) {
    return detect_xss(v.data(), v.size());
}

TEST(DetectXss, Tags) {
    expect_all(
        detect_xss,
        {
            {"script and active content",
             {"<script>alert(1)</script>", "<SCRIPT SRC=//x.example/x.js>", "<iframe src=//x>",
              "<object data=x.swf>", "<embed src=x.swf>", "<applet code=x>", "<base href=//x/>",
              "<link rel=stylesheet href=x.css>", "<meta http-equiv=refresh content=0>",
              "<style>*{}</style>", "<svg/onload=alert(1)>", "<math><mi>", "<frameset>",
              "</script><script>alert(1)</script>", std::string("<scr\0ipt>", 9)}},
            {"nesting and broken markup",
             {"<<SCRIPT>alert(1);//<</SCRIPT>", "<scr<script>ipt>alert(1)</script>",
              "\"><script>alert(1)</script>", "'><svg onload=alert(1)>",
              "<IMG \"\"\"><SCRIPT>alert(1)</SCRIPT>\">"}},
            {"xml and vendor markup",
             {"<x:script>alert(1)</x:script>", "<?xml-stylesheet href=x?>", "<xml id=x>",
              "<![CDATA[<]]>script", "<!--[if gte IE 4]><script>", "<!ENTITY x SYSTEM \"x\">",
              "+ADw-script+AD4-alert(1)+ADw-/script+AD4-"}},
        },
        true);
}

TEST(DetectXss, Handlers) {
    expect_all(
        detect_xss,
        {
            {"in a tag",
             {"<img src=x onerror=alert(1)>", "<body onload=alert(1)>", "<div onmouseover=\"x()\">",
              "<x onxxx=alert(1)", "<a onclick = 'go()'>", "<img src onerror /\" '\"= alt=x>",
              "<BODY onload!#$%&()*~+-_.,:;?@[/|\\]^`=alert(1)>", "<img/src=x/onerror=alert(1)>"}},
            {"after breaking out of an attribute",
             {"\" onmouseover=\"alert(1)", "' onfocus='alert(1)' autofocus='", "x onerror=alert(1)",
              "\"autofocus onfocus=alert(1)//", "x\tonload=alert(1)"}},
            {"glued to odd names",
             {"<img src=x\\x11onerror=alert(1)>", "<img[a]src=x[b]onerror=alert(1)>"}},
        },
        true);
}

TEST(DetectXss, Schemes) {
    expect_all(detect_xss,
               {
                   {"script URLs",
                    {"<a href=javascript:alert(1)>", "<a href=\"JaVaScRiPt:alert(1)\">",
                     "javascript:alert(1)", "<iframe src=vbscript:msgbox(1)>",
                     "<form action=javascript:alert(1)>", "<button formaction=javascript:alert(1)>",
                     "<a href=\" \tjavascript:alert(1)\">",
                     "<object data=\"data:text/html;base64,PHNjcmlwdD4=\">",
                     "<a href=data:text/html,<script>>", "<embed src=data:image/svg+xml,x>",
                     "<a href=\"feed:javascript:alert(1)\">"}},
                   {"ignored characters inside the scheme",
                    {"<a href=\"java\tscript:alert(1)\">", "<a href=\"java\nscript:alert(1)\">",
                     std::string("<a href=\"java\0script:alert(1)\">", 31),
                     "<a href=\"\\x0Bjavascript:alert(1)\">"}},
                   {"elsewhere in the value",
                    {"<IMG SRC=&{javascript:alert(1);};>", "x ev:handler=\"javascript:alert(1)\""}},
               },
               true);
}

TEST(DetectXss, Entities) {
    expect_all(
        detect_xss,
        {
            {"numeric references",
             {"<a href=\"&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;alert(1)\">",
              "<a href=&#x6A&#x61&#x76&#x61&#x73&#x63&#x72&#x69&#x70&#x74&#x3A;alert(1)>",
              "<a href=\"&#0000106avascript:alert(1)\">",
              "<a href=\"jav&#x09;ascript:alert(1)\">"}},
            {"named references",
             {"<a href=\"javascript&colon;alert(1)\">", "<a href=\"java&Tab;script:alert(1)\">",
              "<a href=\"java&NewLine;script&colon;alert(1)\">"}},
            {"style",
             {"<div style=\"width:expression(alert(1))\">",
              "<p style=\"x:expr/**/ession(alert(1))\">",
              "<div style=\"background:url(javascript:alert(1))\">",
              "<div style=\"behavior: url(x.htc)\">", "<div style=\"-moz-binding:url(x.xml#x)\">",
              "<div style=\"\\65 xpression(alert(1))\">",
              "<div style=\"&#101;xpression(alert(1))\">"}},
            {"srcdoc and data binding",
             {"<iframe srcdoc=\"&lt;script&gt;alert(1)&lt;/script&gt;\">",
              "<div datasrc=#x dataformatas=html>"}},
            {"script-string breakouts",
             {"'-alert(1)-'", "\";alert(1)//", "';confirm(1)//", "alert(1)", "alert&#40;1&#41;",
              "top['al'+'ert'](1)", "a=alert,a(1)"}},
        },
        true);
}

TEST(DetectXss, BenignLookAlikes) {
    expect_all(
        detect_xss,
        {
            {"angle brackets",
             {"a < b", "<3", "x > 5", "<john@example.org>", "I <3 this tent", "10<x<3", "<= 10",
              "<-- back", "<<quote>>", "<insert name here>", "price < $50", "2<3>1", "<>",
              "Amy <shirley.carter@university.co.uk>", "see <https://example.com>", "< 5 min"}},
            {"harmless markup",
             {"<b>bold</b>", "<em>from 9 to 5</em>", "<a href=\"https://example.com\">link</a>",
              "<img src=\"cat.png\" alt=\"cat\">", "<p style=\"color:red\">hi</p>", "<br/>",
              "<ul><li>one</li></ul>", "<code>x = 1</code>", "<!-- note -->",
              "<a href='/help'>help</a>", "<img src=\"data:image/png;base64,AAAA\">", "<p onion>",
              "<insert one here>"}},
            {"words and equals signs",
             {"onion=3", "on=1", "javascript: the good parts", "Learn JavaScript:basics",
              "javascript c and", "style=color:red", "href=#top", "formula: x=expression(y)",
              "alert(1) was shown", "prompt (me)", "I said 'alert(me)'", "see eval(x) docs",
              "The regular expression for bare ampersands was too loose.", "a=1&b=2",
              "{\"a\":\"<b>\"}", "see [docs](https://example.com/a(1))", "this [link](x)",
              "&lt;script&gt;", "&#60;"}},
        },
        false);
}

TEST(DetectXss, ReadsOnlyWithinLength) {
    const char buf[] = "<b>x</b><script>";
    EXPECT_FALSE(detect_xss(buf, 8));
    EXPECT_TRUE(detect_xss(buf, sizeof buf - 1));
    const char attr[] = "x onerror=alert(1)";
    EXPECT_FALSE(detect_xss(attr, 9)); // "x onerror" without '='
    EXPECT_FALSE(detect_xss(nullptr, 0));
    EXPECT_FALSE(detect_xss("<", 1));
    EXPECT_FALSE(detect_xss("&", 1));
    EXPECT_FALSE(detect_xss("&#", 2));
}

TEST(DetectXss, HostileBytesTerminate) {
    std::string chain;
    for (int i = 0; i < 3000; i++)
        chain += "href=";
    std::string tags;
    for (int i = 0; i < 3000; i++)
        tags += "<a </";
    std::string alias;
    for (int i = 0; i < 2000; i++)
        alias += "a=alert,";
    // Long chains of attributes and tags are read in linear time.
    for (const std::string &v : {chain, tags, alias})
        EXPECT_FALSE(xss(v));
    std::vector<std::string> odd = {std::string(20000, '<'),
                                    std::string(20000, '='),
                                    "<a " + std::string(20000, 'a'),
                                    std::string(5000, '&') + "#x",
                                    "<p style=\"" + std::string(20000, '\\'),
                                    "alert(" + std::string(9000, '('),
                                    "<a href=\"" + std::string(9000, '\t') +
                                        "javascript:alert(1)\">"};
    for (size_t i = 0; i + 1 < odd.size(); i++)
        (void)xss(odd[i]);
    EXPECT_TRUE(xss(odd.back()));
}

} // namespace

// Values holding none of : & \ < = ( are answered by a UTF-7 tag search alone. Pairs of a
// value that takes that path and one that must not be swallowed by it.
TEST(DetectXssShortcut, BoundaryPairs) {
    struct Pair {
        const char *quiet;
        const char *found;
    };
    const Pair pairs[] = {
        {"+ADw-b+AD4-bold", "+ADw-script+AD4-x"}, // UTF-7 tag without any markup byte
        {"+ADw-scrip", "+ADw-/script"},           // the tag name decides
        {"a,alert,b", "a=alert,a(1)"},            // a sink alias needs a call
        {"javascript rocks", "javascript:alert(1)"},
        {"say hi, then leave", "<svg onload=alert(1)>"},
        {"x+ADw-", "<script>"},
    };
    for (const Pair &p : pairs) {
        EXPECT_EQ(xss(p.quiet), detect_xss_judged(p.quiet, strlen(p.quiet))) << p.quiet;
        EXPECT_EQ(xss(p.found), detect_xss_judged(p.found, strlen(p.found))) << p.found;
        EXPECT_FALSE(xss(p.quiet)) << p.quiet;
        EXPECT_TRUE(xss(p.found)) << p.found;
    }
}

// Soup of UTF-7 starts, tag names, sinks, calls and punctuation: where it takes the
// shortcut, the shortcut answers exactly as the full reading does.
TEST(DetectXssShortcut, AgreesWithFullReading) {
    const std::vector<std::string> vocab = pieces_of(
        "+ADw-|+ADw-script|+ADw-/script|script|/script|alert|prompt|eval|,|;|+|-| |svg|iframe|)|`|"
        "'|\"|>|x|/|ADw|+AD4-|\t|SCRIPT|top|[|]|on|load|1|(1)");
    Picks next{29};
    int found = 0;
    for (int i = 0; i < 40000; i++) {
        std::string v;
        for (uint32_t k = 0, n = 1 + next(8); k < n; k++)
            v += vocab[next(vocab.size())];
        const bool full = detect_xss_judged(v.data(), v.size());
        ASSERT_EQ(xss(v), full) << "[" << v << "]";
        const detect_pass pass = detect_one_pass(v.data(), v.size());
        if (pass.markup_known && !pass.markup) {
            ASSERT_EQ(detect_xss_without_markup(v.data(), v.size()), full) << "[" << v << "]";
        }
        found += full;
    }
    EXPECT_GT(found, 1000); // the soup reaches the UTF-7 reading, not only clean values
}

// The SQL detector's pass tells the XSS detector whether a value holds markup bytes, but only
// when it has read the whole value.
TEST(DetectXssShortcut, OnePassKnowsMarkupOnlyWhenItReadAll) {
    const struct {
        const char *value;
        bool known, markup;
    } cases[] = {
        {"plain words, and more", true, false},
        {"a>b|c!d", true, false}, // comparisons and pipes are no markup
        {"a:b", true, true},
        {"a&b", true, true},
        {"a<b", true, true},
        {"a=b", true, true},
        {"f(x)", false, false},     // '(' ends the pass early
        {"a\\b", false, false},     // so does a backslash
        {"select x", false, false}, // and a word that opens an SQL shape
        {"x;y", false, false},
        {"1--", false, false},
    };
    for (const auto &c : cases) {
        const detect_pass p = detect_one_pass(c.value, strlen(c.value));
        EXPECT_EQ(p.markup_known, c.known) << c.value;
        if (p.markup_known) {
            EXPECT_EQ(p.markup, c.markup) << c.value;
        }
    }
    const std::string long_value(DETECT_PLUS_READING_MAX + 1, 'a');
    EXPECT_FALSE(detect_one_pass(long_value.data(), long_value.size()).markup_known);
}
