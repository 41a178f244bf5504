// XSS detector: tables of payloads by technique and of harmless values with
// angle brackets, equals signs and scheme-like words.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "detect/detect.h"
#include "unit/detect/detect_tables.h"

namespace {

// Passes the length along with the pointer, so a NUL byte inside v is part of the value judged. A
// plain literal handed to this helper is first turned into a std::string and so ends at its first
// NUL.
bool xss(const std::string &v) {
    return detect_xss(v.data(), v.size());
}

// Each value must be reported when judged by itself. The one with a NUL inside the tag name gives
// its length, 9, because building the string from the bare literal would stop at the NUL and leave
// only "<scr".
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

// A handler has to be found without a complete tag around it: one value never closes its bracket,
// and the second group has no "<" at all, only a quote or blank ahead of the name. The event name
// need not be a real one either, as onxxx shows, while onion=3 among the benign values must stay
// quiet.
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

// The length 31 keeps the NUL between "java" and "script" in the value: 13 bytes up to "java", the
// NUL, then 17 more. The "\\x0B" value is different, since it holds the four characters of the
// escape as text and not the byte itself. Of the data: URLs, the HTML and SVG ones are expected
// here, and a PNG one sits in the benign table.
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

// References must be decoded before a scheme or call is looked for, with or without the closing
// semicolon. In "&#0000106avascript" the letter a ends the decimal digits, so the number is 106,
// which is "j", and the word reads javascript. CSS escapes count too: "\65 " is hexadecimal for
// "e", giving expression.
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

// Many of these are near twins of values the other tables expect to be found, so loosening a rule
// tends to show up here. A bare alert(1) is reported but "alert(1) was shown" is not, and an
// escaped script tag counts inside srcdoc but not as plain text.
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
    // The first 8 bytes are exactly "<b>x</b>". The script tag behind them is readable memory, so
    // reading past the given length would show up as a wrong answer and not as a crash. The minus
    // one drops the literal's terminating NUL.
    const char buf[] = "<b>x</b><script>";
    EXPECT_FALSE(detect_xss(buf, 8));
    EXPECT_TRUE(detect_xss(buf, sizeof buf - 1));
    const char attr[] = "x onerror=alert(1)";
    EXPECT_FALSE(detect_xss(attr, 9)); // "x onerror" without '='
    // An empty value may come with a null pointer. The three calls after it end right where a tag
    // name or a reference would have to continue, so looking ahead must stop at the length.
    EXPECT_FALSE(detect_xss(nullptr, 0));
    EXPECT_FALSE(detect_xss("<", 1));
    EXPECT_FALSE(detect_xss("&", 1));
    EXPECT_FALSE(detect_xss("&#", 2));
}

TEST(DetectXss, HostileBytesTerminate) {
    // These three inputs are 15000 to 16000 bytes of openings that never lead anywhere: attributes
    // without a handler, tags that break off, and aliases of alert that are never called. The
    // expected answer is therefore false for each. No time is measured, so a slow reading would
    // only show as a slow test.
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
    // The last entry must stay last: it is the only one whose answer is checked, and the loop
    // below leaves it out.
    std::vector<std::string> odd = {std::string(20000, '<'),
                                    std::string(20000, '='),
                                    "<a " + std::string(20000, 'a'),
                                    std::string(5000, '&') + "#x",
                                    "<p style=\"" + std::string(20000, '\\'),
                                    "alert(" + std::string(9000, '('),
                                    "<a href=\"" + std::string(9000, '\t') +
                                        "javascript:alert(1)\">"};
    // Only returning matters for these values, so the answer is dropped. The bound i + 1 stops
    // before the last entry.
    for (size_t i = 0; i + 1 < odd.size(); i++)
        (void)xss(odd[i]);
    // The 9000 tabs ahead of the scheme must be skipped however many there are, without giving up
    // on the value.
    EXPECT_TRUE(xss(odd.back()));
}

} // namespace

// Values holding none of : & \ < = ( are answered by a UTF-7 tag search alone. Pairs of a
// value that takes that path and one that must not be swallowed by it.
TEST(DetectXssShortcut, BoundaryPairs) {
    // Each quiet value holds none of the six markup bytes. So do the found values of the first two
    // rows, which means the shortcut itself has to report them; the other found values hold such a
    // byte and need the full reading.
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
        // Agreement with the full reading is not enough, since both could be wrong in the same
        // way. The fixed answers are therefore checked as well.
        EXPECT_EQ(xss(p.quiet), detect_xss_judged(p.quiet, strlen(p.quiet))) << p.quiet;
        EXPECT_EQ(xss(p.found), detect_xss_judged(p.found, strlen(p.found))) << p.found;
        EXPECT_FALSE(xss(p.quiet)) << p.quiet;
        EXPECT_TRUE(xss(p.found)) << p.found;
    }
}

// Soup of UTF-7 starts, tag names, sinks, calls and punctuation: where it takes the
// shortcut, the shortcut answers exactly as the full reading does.
TEST(DetectXssShortcut, AgreesWithFullReading) {
    // "(1)" is the only piece with a markup byte, so values without it can take the shortcut. The
    // separator itself can't be a piece.
    const std::vector<std::string> vocab = pieces_of(
        "+ADw-|+ADw-script|+ADw-/script|script|/script|alert|prompt|eval|,|;|+|-| |svg|iframe|)|`|"
        "'|\"|>|x|/|ADw|+AD4-|\t|SCRIPT|top|[|]|on|load|1|(1)");
    // A fixed seed gives the same values on every run, so a failure can be repeated.
    Picks next{29};
    int found = 0;
    for (int i = 0; i < 40000; i++) {
        std::string v;
        for (uint32_t k = 0, n = 1 + next(8); k < n; k++)
            v += vocab[next(vocab.size())];
        const bool full = detect_xss_judged(v.data(), v.size());
        ASSERT_EQ(xss(v), full) << "[" << v << "]";
        // The shortcut may be asked directly only when the pass knows about markup and saw none.
        // An unknown answer must not be taken as "no markup".
        const detect_pass pass = detect_one_pass(v.data(), v.size());
        if (pass.markup_known && !pass.markup) {
            ASSERT_EQ(detect_xss_without_markup(v.data(), v.size()), full) << "[" << v << "]";
        }
        found += full;
    }
    EXPECT_GT(found, 1000); // the soup reaches the UTF-7 reading, not only clean values
}

// The one pass over a value reads all of it (up to the '+' reading's bound), whatever ends
// the SQL judgement early, and tells markup, a UTF-7 "<", bytes from 0x80 up and punctuation.
TEST(DetectOnePass, ReadsTheWholeValue) {
    // The utf7 flag needs the closing '-' of "+ADw-", so "+ADw" alone leaves it false. Besides
    // blank and '+', neither '_' nor '$' is reported in punct. The literal with \xa0 is split in
    // two because the following b would otherwise be read as a further hex digit of the escape.
    const struct {
        const char *value;
        bool markup, utf7, ascii;
        const char *punct; // the punctuation it must report (blank and '+' never)
    } cases[] = {
        {"plain words, and more", false, false, true, ","},
        {"a>b|c!d", false, false, true, ">|!"}, // comparisons and pipes are no markup
        {"a:b", true, false, true, ":"},
        {"a&b", true, false, true, "&"},
        {"a<b", true, false, true, "<"},
        {"a=b", true, false, true, "="},
        {"f(x)", true, false, true, "()"},      // '(' ends the SQL pass, not this one
        {"a\\b:c", true, false, true, "\\:"},   // nor does a backslash
        {"select x:y", true, false, true, ":"}, // or a word that opens an SQL shape
        {"x;y.z", false, false, true, ";."},
        {"1--/", false, false, true, "-/"},
        {"x+ADw-script+AD4-", false, true, true, "-"},
        {"+ADw", false, false, true, ""},
        {"caf\xc3\xa9 au lait", false, false, false, ""},
        {"a\xa0"
         "b",
         false, false, false, ""},
        {"$x_y+z w", false, false, true, ""},
    };
    for (const auto &c : cases) {
        const detect_pass p = detect_one_pass(c.value, strlen(c.value));
        EXPECT_TRUE(p.markup_known) << c.value;
        EXPECT_EQ(p.markup, c.markup) << c.value;
        EXPECT_EQ(p.utf7, c.utf7) << c.value;
        EXPECT_EQ(p.ascii, c.ascii) << c.value;
        uint64_t punct[2] = {0, 0};
        // Builds the expected set as 128 bits in two words, where the upper bits of the character
        // pick the word and the low six the bit. For example ',' is 44 and goes to word 0, bit 44,
        // while '|' is 124 and goes to word 1, bit 60. Comparing whole words also catches
        // punctuation reported by mistake.
        for (const char *q = c.punct; *q; q++)
            punct[*q >> 6] |= uint64_t{1} << (*q & 63);
        EXPECT_EQ(p.punct[0], punct[0]) << c.value;
        EXPECT_EQ(p.punct[1], punct[1]) << c.value;
    }
    // The bytes before each dot, letters lowered.
    const char *dotted = ".a.B.x..?";
    // The first dot has no byte before it and adds nothing, B is recorded as b, and the second of
    // the two adjacent dots records a dot. The '?' is followed by no dot, so it must be absent.
    const detect_pass d = detect_one_pass(dotted, strlen(dotted));
    // Four words are needed because the byte before a dot can have any value up to 255.
    uint64_t dot_after[4] = {0, 0, 0, 0};
    for (unsigned char b : {'a', 'b', 'x', '.'})
        dot_after[b >> 6] |= uint64_t{1} << (b & 63);
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(d.dot_after[k], dot_after[k]) << k;
    // One byte over the bound is enough for the pass to leave markup undecided.
    const std::string long_value(DETECT_PLUS_READING_MAX + 1, 'a');
    EXPECT_FALSE(detect_one_pass(long_value.data(), long_value.size()).markup_known);
}

// The pass reads 64 bytes at a time: over values of every length around those blocks, with
// words, digit runs, pairs and UTF-7 starts on every seam, each answer is the byte-by-byte one
// (sqli_plain that of detect_sqli_plain, the SQL detector's own byte-by-byte pass).
TEST(DetectOnePass, AgreesAcrossBlockSeams) {
    const std::vector<std::string> vocab = pieces_of(
        "a|Z|0|9|_|$|\xa0|\xc3\xa9|\xff|\x80| |+|-|--|/|/*|@|@@|'|\"|(|)|;|#|\\|<|=|>|!|&|:|.|,|%|"
        "\t|select|union|or|and|like|is|null|order|by|limit|1|0x1f|1e5union|+ADw-|+A|ADw-|where|"
        "update|set|if|unknown|wordwordwordwordwordwordwordwordwordwordwordwordwordword|"
        "12345678901234567890123456789012345678901234567890123456789012345");
    Picks next{41};
    int plain = 0;
    for (int i = 0; i < 60000; i++) {
        // Filler of 0 to 139 letters moves the pieces to changing offsets, so they land on both
        // sides of the seams at 64 and 128.
        std::string v(next(140), 'q');
        for (uint32_t k = 0, n = next(12); k < n; k++)
            v += vocab[next(vocab.size())];
        // About one value in eight gets a NUL with a byte after it, so stopping at the NUL would
        // be noticed. The NUL is built by count because a "\0" literal would append nothing.
        if (next(8) == 0) v += std::string(1, '\0') + "x";
        const detect_pass p = detect_one_pass(v.data(), v.size());
        // The wide pass (where the CPU has it) and the portable one answer alike.
        const detect_pass q = detect_one_pass_portable(v.data(), v.size());
        ASSERT_EQ(p.sqli_plain, q.sqli_plain) << "[" << v << "]";
        ASSERT_EQ(p.markup_known, q.markup_known) << "[" << v << "]";
        ASSERT_EQ(p.markup, q.markup) << "[" << v << "]";
        ASSERT_EQ(p.utf7, q.utf7) << "[" << v << "]";
        ASSERT_EQ(p.ascii, q.ascii) << "[" << v << "]";
        ASSERT_EQ(0, memcmp(p.punct, q.punct, sizeof p.punct)) << "[" << v << "]";
        ASSERT_EQ(0, memcmp(p.dot_after, q.dot_after, sizeof p.dot_after)) << "[" << v << "]";
        // From here the expected answers are worked out one byte at a time from the value alone,
        // independently of both passes.
        bool markup = false, ascii = true;
        uint64_t punct[2] = {0, 0}, dot_after[4] = {0, 0, 0, 0};
        // Starts at 1 because a dot at the front has no byte before it.
        for (size_t j = 1; j < v.size(); j++)
            if (v[j] == '.') {
                const auto b =
                    static_cast<unsigned char>(tolower(static_cast<unsigned char>(v[j - 1])));
                dot_after[b >> 6] |= uint64_t{1} << (b & 63);
            }
        for (unsigned char c : v) {
            // The test for c comes first because strchr also finds the terminating NUL of its
            // list, which would make a NUL byte count as markup.
            markup = markup || (c && strchr(":&\\<=(", c));
            ascii = ascii && c < 0x80;
            // Whatever ASCII byte is not a letter, digit or one of the four listed counts as
            // punctuation, control bytes included: a tab sets bit 9 and a NUL sets bit 0.
            if (c < 0x80 && !isalnum(c) && !(c && strchr("_$ +", c)))
                punct[c >> 6] |= uint64_t{1} << (c & 63);
        }
        ASSERT_EQ(p.sqli_plain, detect_sqli_plain(v.data(), v.size())) << "[" << v << "]";
        ASSERT_EQ(p.markup, markup) << "[" << v << "]";
        ASSERT_EQ(p.ascii, ascii) << "[" << v << "]";
        // The start may also be formed by two neighbouring pieces, "+" and "ADw-".
        ASSERT_EQ(p.utf7, v.find("+ADw-") != std::string::npos) << "[" << v << "]";
        ASSERT_EQ(p.punct[0], punct[0]) << "[" << v << "]";
        ASSERT_EQ(p.punct[1], punct[1]) << "[" << v << "]";
        for (int k = 0; k < 4; k++)
            ASSERT_EQ(p.dot_after[k], dot_after[k]) << "[" << v << "]";
        plain += p.sqli_plain;
    }
    EXPECT_GT(plain, 5000); // both answers are exercised
    EXPECT_LT(plain, 55000);
    // Words with flags right after a seam, after words that run across it (only the words
    // whose first letters may start a flagged word are looked at).
    for (const char *tail : {"select", "Union", "1 or 2 like 3", "x=1 and 2 like 3",
                             "order by 1 limit 2", "a is null or b like c", "is not null like"}) {
        // Moves the start of the tail through offsets 100 to 199, which takes it across the seams
        // at 128 and 192. Starting at 100 also leaves room for the longest lead.
        for (size_t at = 100; at < 200; at++) {
            for (const char *lead : {"q", "qselect", "4", "x ", "_", "\xc3\xa9"}) {
                std::string v(at, 'q');
                // Overwrites the last filler bytes, keeping the length, so the tail still starts
                // exactly at this offset. With at = 128, "qselect" fills 121 to 127 and the tail
                // opens the next block.
                v.replace(at - strlen(lead), strlen(lead), lead);
                v += tail;
                // The variants add a following word, glue a digit to the last word, and shift
                // everything by one byte with a leading blank.
                for (const std::string &u : {v, v + " is", v + "2", std::string(" ") + v}) {
                    const detect_pass p = detect_one_pass(u.data(), u.size());
                    ASSERT_EQ(p.sqli_plain, detect_sqli_plain(u.data(), u.size()))
                        << "[" << u << "]";
                    ASSERT_EQ(p.sqli_plain, detect_one_pass_portable(u.data(), u.size()).sqli_plain)
                        << "[" << u << "]";
                }
            }
        }
    }
}
