// SQL-injection detector: tables of injections by technique and of benign
// values that share words or punctuation with them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "detect/detect.h"
#include "unit/detect/detect_tables.h"

namespace {

// Checks the SQL-injection detector on attack and benign tables, on length limits and on hostile
// bytes, and both detectors on values written with plus signs. Tables go through expect_all with
// the expected verdict as the last argument, while the other tests call the detectors directly.
// The DetectSqliPlain tests tie three entry points together: where detect_sqli_plain answers true,
// detect_sqli and detect_sqli_judged must find nothing. This helper passes pointer and length, so
// a value with an embedded NUL arrives whole.
bool sqli(const std::string &v) {
    return detect_sqli(v.data(), v.size());
}

// The unbalanced quotes are deliberate. In "' or '1'='1" the first quote closes the string of the
// surrounding query and the last literal is left open for the query's own quote to close. The
// suffix group starts at the operator, as if the value before it were missing, and the glued group
// has a digit run straight into the keyword, so "1or" must be read as 1 and or.
TEST(DetectSqli, Tautologies) {
    expect_all(
        detect_sqli,
        {
            {"after a closed string",
             {"' or '", "' || '", "'or'1=1", "\\'; drop table users; --",
              "') or sleep(__TIME__)=", "' or '1", "' or '1'='1", "admin' or 1=1--", "x' OR 'a'='a",
              "') or ('x'='x", "\" or \"\"=\"", "' or ''='", "1' and 'a'='a", "' or 1 --",
              "' || '1'='1", "aa' or column=+!1 #1", "' or true--", "\") or (\"a\"=\"a"}},
            {"after a number",
             {"1 or 1=1", "1 OR 3409=3409", "1) or (1=1", "1)) and ((1=1", "-1 or 2>1",
              "1 and 1083=1083 and (1427=1427", "1 && 2=2", "1 or 1=1 --", "1 or true",
              "1 xor 1=1"}},
            {"suffix without a value", {" OR 1=1-- ", " AND 1=1#", " OR x=x#", " OR x=y#"}},
            {"glued to the value", {"1or 1=1", "1and 1=1--", ".1or 1=1"}},
            {"comparison operators",
             {"1 or 2 between 1 and 3", "1 or 'a' like 'a", "1 or 1 in (1,2)", "1 or null is null",
              "1 or 2 <> 1", "1 or 2 != 1", "1 or 'a' regexp 'a"}},
        },
        true);
}

TEST(DetectSqli, Unions) {
    expect_all(
        detect_sqli,
        {
            {"union select",
             {"1 union select 1,2,3--", "-1 UNION ALL SELECT null,null,version()",
              "' union select username, password from users--", "1 union distinct select 1",
              "1 UNION SELECT * FROM users", "-1 union select user,password from user limit 0,1/*",
              "' union (select 1)", "1 union select 1,2,", "x' union select @@version#"}},
            {"inline comments and odd spacing",
             {"1/**/union/**/select/**/1,2", "1 /*!union*/ /*!select*/ 1",
              "1 /*!50000union select*/ 1", "1\tunion\nselect\r1", "1 UnIoN SeLeCt 1"}},
        },
        true);
}

// A ';' ends the query's statement and lets the value start another. "'; --" and "1; --" are
// attacks even though no second statement follows. The last group has no value in front at all:
// the input is a statement from its first word.
TEST(DetectSqli, StackedStatements) {
    expect_all(detect_sqli,
               {
                   {"after a string or value",
                    {"'; drop table users--", "1; drop table users", "1; delete from users",
                     "'; insert into users values (1)", "1; update users set admin=1 where 1=1",
                     "'; exec xp_cmdshell 'dir'--", "1; shutdown--", "'; declare @x int",
                     "1;select * from users", "1; waitfor delay '0:0:5'--", "'; --", "1; --"}},
                   {"control flow",
                    {"'; while 1=1 shutdown-- -a", "1';declare @# int;shutdown;--",
                     "1; if exists (select 1)"}},
                   {"statement of its own",
                    {"declare @s varchar(200) select @s = 0x73", "exec master..xp_cmdshell 'dir'",
                     "drop table users;", "select * from users where id=1--"}},
               },
               true);
}

// These probes learn from a delay, an error text or a true/false difference instead of returned
// rows, so many contain neither a union nor a tautology. Several have close benign neighbours
// further down: "sleep(5)#" must be found and "sleep(8 hours)" must not, and " ORDER BY 3-- "
// differs from "order by phone" by its column number and comment mark.
TEST(DetectSqli, BlindProbes) {
    expect_all(
        detect_sqli,
        {
            {"time based",
             {"1 and sleep(5)", "' or sleep(5)#", "1; waitfor delay '0:0:5'",
              "' waitfor delay '0:0:5'--", "1 or benchmark(10000000,md5(1))", "1 and pg_sleep(5)--",
              "sleep(5)#", "1sleep(5)", "' and dbms_pipe.receive_message('a',5)--"}},
            {"error based",
             {"1 and extractvalue(1,concat(0x7e,version()))",
              "' and updatexml(1,concat(0x7e,user()),1)--", "1 and exp(~(select * from users))",
              "' or 1=convert(int,@@version)--"}},
            {"case and if",
             {"1 and if(1=1,sleep(5),0)", "' and (select case when 1=1 then 1 else 0 end)=1--",
              "1 rlike (select (case when (1=1) then 1 else 0x28 end))",
              "1 and ascii(substring(version(),1,1))>51", "case when 1=1 then 1 end"}},
            {"clause probes",
             {" ORDER BY 3-- ", "1 order by 10#", "' group by 1,2--", " HAVING 1=1",
              "1' having 1=1--", " group by userid having 1=1--", " AS x WHERE 1=1 AND 1=1",
              "1 limit 1--", "1 procedure analyse()", "1 into outfile '/tmp/x'"}},
            {"server information",
             {"ascii(substring(version() from 1 for 1))", "length(version())",
              "1 or 1=@@version--"}},
            {"subqueries",
             {"1 - (select 1)", "' (select count(*) from users) '",
              "(select top 1 name from users)", "1 and (select 1 from dual)=1"}},
        },
        true);
}

// A comment mark cuts off the rest of the query, so after "admin'--" a password check that follows
// on the same line would no longer run. "1 --" is enough for a finding, while "-- see below" in
// the benign table has nothing before the mark and must pass.
TEST(DetectSqli, CommentsTruncate) {
    expect_all(detect_sqli,
               {
                   {"after a closed string",
                    {"admin'--", "admin' #", "admin'/*", "admin')--", "x\")#", "admin' -- -"}},
                   {"expression then comment",
                    {"( 'a' OR 1 )  --", "( (SELECT @a) )  --", "1 --", "1 /*"}},
               },
               true);
}

// The same tautology is spelled with prefixed strings, hexadecimal and exponent numbers, and
// backtick or bracket quoting, so a lexer that misreads one form loses the comparison. In "aa' or
// intcolumn && '1" the last string stays open for the query's quote. The NUL value needs its
// explicit length of 8, since a string built from the bare literal would end after the "1".
TEST(DetectSqli, EncodingsAndLexing) {
    expect_all(
        detect_sqli,
        {
            {"string forms",
             {"1 or N'a'=N'a'", "1 or X'41'=X'41'", "1 or 0x41=0x41", "1 or 1e0=1e0",
              "1 or `a`=`a`", "1 or [a]=[a]", "' or 'it''s'='it''s"}},
            {"variables", {"1 or @@version=1--", "1 or @a=@a", "theme=1 or 1=@@version"}},
            {"expressions the query's quote completes",
             {"1' * id - '0", "aa'|!'aa", "aa' or intcolumn && '1", "1'*column is \\N or '1"}},
            {"postgres casts", {"1 and 1=version()::int"}},
            {"line breaks and NUL", {std::string("1 or 1=1\n--"), std::string("1\0or 1=1", 8)}},
        },
        true);
}

// These values borrow words and marks from the attack tables without the structure that makes them
// work: "1 or 2 items" compares nothing, and the quote in "O'Brien" is an apostrophe inside a
// name. When a rule is widened to catch a new attack, this table shows which ordinary text it
// starts to flag.
TEST(DetectSqli, BenignLookAlikes) {
    expect_all(
        detect_sqli,
        {
            {"prose with SQL words",
             {"select the best option",
              "union station",
              "1 or 2 items",
              "Tried 6 or 19 times",
              "between 10 and 20 dollars",
              "order by phone",
              "mysql order by date desc",
              "don't insert the light bulbs",
              "drop table if exists syntax",
              "exec summary",
              "truncate the report to one page",
              "if x > 5",
              "union select committee",
              "Please select one (or more) from the list",
              "sleep(8 hours)",
              "insert coin; select game",
              "50% off; select items",
              "true or false",
              "case when needed",
              "Update: still working after 9 months",
              "waitfor the bus"}},
            {"names and quotes",
             {"O'Brien", "Janet O'Sullivan", "Coeur d'Alene, ID", "rock 'n' roll",
              "the 'and' operator", "'and' is a keyword", "I'm 5'11\" or so",
              "women's baby stroller 10'", "He said 'yes' or 'no'", "\"quoted\" or not",
              "Land O'Lakes knife set"}},
            {"comments and punctuation",
             {"-- see below", "#12 hoodie", "C#", "(optional) -- not needed", "x<10 && y>2", "R&D",
              "Tom & Jerry", "1; 2; 3", "price > 5 and qty < 3", "a=1&b=2"}},
            {"sentences around SQL words",
             {"2nd and 5% off -- thanks", "\"pizza\" or \"pasta\" -- thanks",
              "I'd group by 1 order or 2", "best and color like items #1",
              "O'Hara order by box -- thanks", "Having option = 1 order.",
              "\"a drop\" and \"color\";", "10 or 5% shipping #1"}},
            {"technical prose",
             {"Sleep (Windows)", "mlock (228) and mlockall (230)",
              "compile_regex() and match_regex()", "fix '*' placement", "use \"--version\" output",
              "filenames with '&' in them", "Original Author,\" or \"Screenplay based on",
              "success; if ioctl() failed then warn", "exec (Closes: #1021821)",
              "Accepts files where File.isFile() is true",
              "Enhance the table to handle \"ORDER BY term\"", "0x01 and 0x177 in case lists",
              "Use asprintf(3) instead of strlcat(3) and strlcpy(3)", "version (CVE-2026-1)",
              "\t\"--with-builtin-regex\"", "behaves like '+' in creating And expressions, but '-'",
              "sleep().  A comment", "set X and Y accordingly;  use $X",
              "nettle-benchmark.c (time_cmac): New function."}},
            {"data",
             {"{\"q\":\"order by date\"}", "https://example.com/?id=1&sort=asc#top", "2024-01-05",
              "$1,299.00", "C:\\Users\\Noel\\Jennifer's notes.heic",
              "found in \"/usr/share/common-licenses/LGPL-2.1\".", "m.o'brien@news.info"}},
        },
        false);
}

TEST(DetectSqli, ReadsOnlyWithinLength) {
    // The bytes after len must not change the verdict.
    const char buf[] = "1 or 1=1";
    EXPECT_FALSE(detect_sqli(buf, 4)); // "1 or"
    EXPECT_TRUE(detect_sqli(buf, 8));
    const char tail[] = "admin' garbage--";
    EXPECT_FALSE(detect_sqli(tail, 6)); // "admin'"
    // A null pointer is allowed together with length 0, so the length has to be looked at before
    // the first byte.
    EXPECT_FALSE(detect_sqli(nullptr, 0));
    EXPECT_FALSE(detect_sqli("", 0));
}

TEST(DetectSqli, LongValuesAreJudgedWhole) {
    // Padding beyond the lexer's token window must not hide an injection.
    std::string pad;
    // Makes 2000 bytes in 400 words, so the attack starts far behind the beginning of the value.
    for (int i = 0; i < 400; i++)
        pad += "word ";
    EXPECT_TRUE(sqli(pad + "' or 1=1--"));
    // Here the length sits in one number of 3000 digits, so the value has many bytes but few
    // tokens. The list of 300 "1," pairs below is the opposite case, with hundreds of short tokens
    // between the keywords and the end.
    EXPECT_TRUE(sqli("1 union select " + std::string(3000, '1') + ",2--"));
    EXPECT_FALSE(sqli(pad));
    // A cut inside long prose is not the start of a value.
    EXPECT_FALSE(sqli(pad + "order by name"));
    // "drop table users;" is an attack in StackedStatements, where it opens the value. Behind
    // prose it must not count, so a window starting in the middle may not be treated as the start
    // of a statement.
    EXPECT_FALSE(sqli(pad + "drop table users;"));
    EXPECT_FALSE(sqli(pad + "union select committee"));
    std::string many;
    for (int i = 0; i < 300; i++)
        many += "1,";
    EXPECT_TRUE(sqli("-1 union select " + many + "1--"));
}

TEST(DetectSqli, HostileBytesTerminate) {
    // Unterminated strings, comments and deep nesting: bounded work, no crash.
    std::vector<std::string> odd = {std::string(10000, '('),
                                    std::string(10000, '\''),
                                    "/*!" + std::string(5000, '/'),
                                    std::string(5000, '@'),
                                    std::string("\xff\xfe\x00\x01", 4),
                                    "`" + std::string(9000, 'a'),
                                    "[" + std::string(9000, ']')};
    // The verdicts are dropped because either is acceptable for such input. The test passes by
    // reaching its end.
    for (const std::string &v : odd)
        (void)sqli(v);
    SUCCEED();
}

} // namespace

// Form decoding turns '+' into a blank; the detectors judge that reading too.
TEST(DetectPlusAsBlank, AttacksWrittenWithPlusSigns) {
    // Read literally, '+' is an arithmetic operator and "1'+or+1=1--" has no separate keyword.
    // Read as a blank it becomes "1' or 1=1--".
    expect_all(detect_sqli,
               {{"plus for blanks",
                 {"1+union+select+password+from+users", "1'+or+1=1--", "1'+or+'1'='1",
                  "1;drop+table+users--", "1+and+sleep(5)"}}},
               true);
    // In HTML a '+' does not end a tag name, so "<svg+onload=alert(1)>" has an event handler only
    // in the blank reading.
    expect_all(detect_xss,
               {{"plus for blanks", {"<img+src=x+onerror=alert(1)>", "<svg+onload=alert(1)>"}}},
               true);
    // The second reading must not create findings of its own: "1+1=2" turns into "1 1=2", and
    // "tea+with+milk" contains an SQL word once split.
    expect_all(detect_sqli,
               {{"plus in ordinary values",
                 {"C++ and Java", "1+1=2", "a+b", "+49 30 1234567", "tea+with+milk",
                  "2+2 is 4, or so they say"}}},
               false);
    // The plus reading stops after its bound; a long benign value is still judged whole.
    std::string long_value(DETECT_PLUS_READING_MAX + 100, 'a');
    // The '+' near the start gives the value a blank reading, while its length exceeds the bound
    // by 100 bytes.
    long_value[10] = '+';
    EXPECT_FALSE(detect_sqli(long_value.data(), long_value.size()));
    EXPECT_FALSE(detect_xss(long_value.data(), long_value.size()));
}

namespace {

// True means that no injection is possible and the lexer can be skipped. False is not a finding,
// it only hands the value on to the judgement.
bool plain(const std::string &v) {
    return detect_sqli_plain(v.data(), v.size());
}

} // namespace

// Values whose bytes and words alone rule out every judgement skip the lexer. Each pair
// is a value the shortcut answers and the nearest value it must leave to the judgement.
TEST(DetectSqliPlain, BoundaryPairs) {
    struct Pair {
        const char *plain;
        const char *judged; // an injection the shortcut must not swallow
    };
    const Pair pairs[] = {
        {"order of the group", "order by 3"},
        {"speed limit", "5 limit 3"},
        {"I like cats", "1 and 1 like 1"},
        {"x=5", "1 or 2>1"},
        {"it is null", "1 or x is null"},
        {"x is unknown", "1 or x is unknown"},
        {"1 or 1", "1 or true"},
        {"a&b", "1 && 2=2"},
        {"1-2", "1--"},
        {"a/b", "1/*"},
        {"mail@x", "1 or @@version"},
        {"5-1unio", "5-1union"},    // a keyword split off after digits
        {"5-1unio", "5-1e5union"},  // ... after an exponent
        {"5-1unio", "5-0x1funion"}, // ... after hexadecimal digits
        {"update the set", "update t set x=1"},
        {"where x", "1 where 1=1"},
        {"having x", "1 having 1=1"},
        {"if x", "if x=1 drop table t"},
        {"drop table users", "shutdown"},
        {"2024-01-31", "1 procedure analyse"},
        {"+49 30 1234567", "1+union+select+1"},
        {"john.smith@example.com", "1 or x like x"},
    };
    // The four checks hold the shortcut from both sides. One that always declined would fail the
    // first, one that always answered would fail the third, and the calls to sqli() confirm that
    // the full detector agrees with both halves of the pair.
    for (const Pair &p : pairs) {
        EXPECT_TRUE(plain(p.plain)) << p.plain;
        EXPECT_FALSE(sqli(p.plain)) << p.plain;
        EXPECT_FALSE(plain(p.judged)) << p.judged;
        EXPECT_TRUE(sqli(p.judged)) << p.judged;
    }
    // Any quote, parenthesis, ';', '#' or backslash leaves the value to the judgement.
    for (const char *v : {"it's", "say \"hi\"", "a`b", "f(x)", "a;b", "#1", "a\\b"})
        EXPECT_FALSE(plain(v)) << v;
    // Long values: words, digit runs and pairs at every distance from the start.
    for (size_t k = 50; k < 140; k++) {
        const std::string pad(k, 'x');
        // Refusal is required here whether or not the full value is an attack, since declining
        // costs time but never a finding.
        for (const char *tail :
             {" select 1", "-1union", " 1--", " a/*b", " @@version", " order by"})
            EXPECT_FALSE(plain(pad + tail)) << k << tail;
        // Near misses of the tails above: "selected" merely starts with a keyword, "unio" lacks a
        // letter, and single marks replace the pairs. They must be answered, or the shortcut would
        // be lost on long text.
        for (const char *tail : {" selected 1", "-1unio", " 1-2", " a/b", " @version", " order"})
            EXPECT_TRUE(plain(pad + tail)) << k << tail;
        EXPECT_TRUE(plain(pad + std::string(k, 'y') + " by")); // one word across two seams
        // Puts the keyword at offset 0, where no byte precedes it.
        EXPECT_FALSE(plain("select " + pad));
    }
    // So does a value longer than the '+' reading, which may cut a word short.
    std::string long_value(DETECT_PLUS_READING_MAX + 1, 'a');
    // One byte over the bound is refused although the value is a single harmless word. Dropping
    // that byte gives exactly the bound, which is still answered.
    EXPECT_FALSE(plain(long_value));
    EXPECT_TRUE(plain(long_value.substr(1)));
}

// Word and punctuation soup drawn from what the shortcut lets through: whatever it
// answers, the full judgement must find nothing in either.
TEST(DetectSqliPlain, NeverHidesAJudgedValue) {
    const std::vector<std::string> words = pieces_of(
        "all|alter|as|asc|begin|binary|by|collate|create|desc|div|drop|else|end|from|glob|grant|"
        "group|having|if|ilike|in|index|into|is|join|like|limit|mod|not|null|offset|order|"
        "procedure|regexp|rlike|set|similar|sounds|table|then|time|to|truncate|update|user|values|"
        "waitfor|when|where|with|and|or|xor|unknown|load|use|copy|while|master|version|char|count|"
        "x|name|the|1|0|42|3.5|.5|1e5|0x1f|5pm|1or|1like|1is|1null|1order|@x|$x");
    // This list is split at ';' because "||" is one of its pieces, so ';' itself cannot be drawn.
    // The ")" pieces lead to refusals, which the loop skips.
    const std::vector<std::string> punct =
        pieces_of("=;<;>;!;!=;<>;<=>;&&;||;&;|;+;-;*;/;%;^;~;,;.;:;::;:=;);];[;\t", ';');
    // The empty separator glues pieces together: "-" and "-" become a comment mark, and "1" and
    // "or" become "1or". The '+' exercises the blank reading.
    const char *seps[] = {" ", "+", ""};
    Picks next{17};
    int answered = 0;
    for (int i = 0; i < 40000; i++) {
        std::string v;
        // next(n) serves as an index here and below, so its results have to stay under n.
        const char *sep = seps[next(3)];
        const uint32_t n = 1 + next(8);
        for (uint32_t k = 0; k < n; k++) {
            if (k) v += sep;
            // Six picks in ten are words, the rest punctuation.
            v += next(10) < 6 ? words[next(words.size())] : punct[next(punct.size())];
        }
        if (!plain(v)) continue;
        answered++;
        // Calls the judgement directly, because detect_sqli could let the shortcut's own answer
        // stand as its proof. The brackets in the message make blanks at either end visible.
        ASSERT_FALSE(detect_sqli_judged(v.data(), v.size())) << "[" << v << "]";
    }
    // The soup must exercise the shortcut, not only its refusals.
    EXPECT_GT(answered, 10000);
}
