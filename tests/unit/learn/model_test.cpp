// Learning steps: the percentile window, URL and parameter statistics, which
// names get rules, and the training-file reader on damaged input.
#include <cmath>

#include "learn_fixture.h"

using namespace learn_test;

namespace {

// A record with the payload exactly as given (files written before values were masked).
std::string raw_record(const std::string &payload) {
    // The length counts the final NUL and is itself followed by a NUL, then blanks up to byte 14
    // and a line end. "a=1&b=2" gives length 8 and a record of 16 + 8 = 24 bytes.
    std::string h = "\r\nHI" + std::to_string(payload.size() + 1);
    h.push_back('\0');
    h.resize(14, ' ');
    return h + "\r\n" + payload + std::string(1, '\0');
}

std::string repeat(const std::string &payload, int n) {
    // The record is built once and appended n times, so the copies are identical.
    std::string s, r = record(payload);
    for (int i = 0; i < n; i++)
        s += r;
    return s;
}

// Learning writes one line to "train.txt" for each request it learns from, so the line count is
// the number of learned records.
size_t lines(const std::string &s) {
    return size_t(std::count(s.begin(), s.end(), '\n'));
}

} // namespace

class Model : public Learn {};

TEST_F(Model, PercentileExampleKeepsStatisticsAndSkipsOutlier) {
    url_node *n = node("/p/q");
    // Values that the file could not produce: if they are still there afterwards, learning left
    // the statistics alone.
    n->mean = 7.5;
    n->sigma = 2.5;
    std::string nine;
    for (int i = 0; i < 9; i++)
        nine += "k" + std::to_string(i) + "=1&";
    // Parameter counts 1, 1, 2, 2, 2 and 9, already in sorted order. The 9 lies above the window's
    // upper end of 2.
    std::string file = records({"a=1", "a=1", "a=1&b=2", "a=1&b=2", "a=1&b=2", nine});
    ASSERT_EQ(learn_bytes(n, file), 0);
    // high = element 4 (2), low = element 1 (1): 5 counts in the window, fewer than 500.
    EXPECT_DOUBLE_EQ(n->mean, 7.5);
    EXPECT_DOUBLE_EQ(n->sigma, 2.5);
    EXPECT_EQ(n->sample_num, 0);
    // samples counts the records read, with the outlier included, while sample_num stays 0 because
    // no statistics were set.
    EXPECT_EQ(n->samples, 6u);
    std::string txt = read_all(train_ + "train.txt");
    EXPECT_EQ(lines(txt), 5u); // the record with 9 parameters is not learned
    EXPECT_EQ(txt.find("k0"), std::string::npos);
}

TEST_F(Model, StatisticsTable) {
    struct Case {
        const char *what;
        std::vector<std::string> payloads;
        double mean, sigma;
        int64_t sample_num;
    };
    // Equal counts have no spread at all, yet the expected sigma is 1.0: that is its lower limit.
    std::vector<std::string> three(1000, "a=1&b=22&c=333");
    // Counts 2 and 4 average 3 and each lies 1 away from it, so sigma is 1.0 by calculation.
    std::vector<std::string> mixed;
    for (int i = 0; i < 1000; i++)
        mixed.push_back(i % 2 ? "a=1&b=2" : "a=1&b=2&c=3&d=4");
    // One record short of the 500 needed, so a fresh node keeps its zeros.
    std::vector<std::string> few(499, "a=1");
    Case cases[] = {
        {"1000 x 3 parameters", three, 3.0, 1.0, 1000},
        {"2 and 4 alternating", mixed, 3.0, 1.0, 1000},
        {"fewer than 500 records", few, 0.0, 0.0, 0},
    };
    for (const Case &c : cases) {
        // Gives each case a new node. Otherwise the last case would still show the statistics of
        // the one before it.
        learn_reset();
        url_node *n = node("/s/t");
        std::string file;
        for (const auto &p : c.payloads)
            file += record(p);
        ASSERT_EQ(learn_bytes(n, file), 0) << c.what;
        EXPECT_DOUBLE_EQ(n->mean, c.mean) << c.what;
        EXPECT_DOUBLE_EQ(n->sigma, c.sigma) << c.what;
        EXPECT_EQ(n->sample_num, c.sample_num) << c.what;
        // The flag is set once the file holds 1000 records, the most that learning reads.
        EXPECT_EQ(n->file_full, c.payloads.size() >= 1000 ? 1u : 0u) << c.what;
    }
}

TEST_F(Model, ParameterRules) {
    url_node *n = node("/r/s");
    std::string file;
    // v: 501 numeric values of lengths 1..5; w: exactly 500 values; x: text, 501 values.
    for (int i = 0; i < 501; i++) {
        // Value lengths run through 1 to 5 and average about 3. The checks on "v" allow 2 to 4, as
        // the window may cut some lengths off.
        std::string p =
            "v=" + std::string(size_t(1 + i % 5), '7') + "&x=ab" + std::to_string(i % 3);
        p += i < 500 ? "&w=1" : "&y=1"; // every record has 3 parameters
        file += record(p);
    }
    ASSERT_EQ(learn_bytes(n, file), 0);
    const arg_rule *v = rule(n, "v");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->is_number, 1);
    EXPECT_EQ(v->num, 501);
    EXPECT_GT(v->mean, 2.0);
    EXPECT_LT(v->mean, 4.0);
    EXPECT_GE(v->sigma, 1.0);
    // 500 values give no rule and 501 do: a parameter needs more than 500.
    EXPECT_EQ(rule(n, "w"), nullptr);
    ASSERT_NE(rule(n, "x"), nullptr);
    EXPECT_EQ(rule(n, "x")->is_number, 0);
    // "ab0", "ab1" and "ab2" are all 3 characters long. Masking changes the characters but not the
    // length.
    EXPECT_DOUBLE_EQ(rule(n, "x")->mean, 3.0);
}

TEST_F(Model, ValueOutliersLeaveTheWindow) {
    url_node *n = node("/o/p");
    std::string file;
    // 20 of the 1000 values are 900 characters long. Counted in, they would lift the mean from 5
    // to (20 * 900 + 980 * 5) / 1000 = 22.9.
    for (int i = 0; i < 1000; i++)
        file += record(i % 50 == 0 ? "t=" + std::string(900, 'z') : "t=hello");
    ASSERT_EQ(learn_bytes(n, file), 0);
    ASSERT_NE(rule(n, "t"), nullptr);
    EXPECT_DOUBLE_EQ(rule(n, "t")->mean, 5.0);
    EXPECT_DOUBLE_EQ(rule(n, "t")->sigma, 1.0);
}

TEST_F(Model, NamesLearnedDecodedAndOnlyClean) {
    url_node *n = node("/n/m");
    // Decoded, the names hold a line feed, a double quote, a tab, a NUL and a single quote. Such a
    // name is left out by itself: the record is still learned, hence the 1000 lines below, and "a"
    // and "ok" get their rules.
    ASSERT_EQ(learn_bytes(n, repeat("%61=1&b%0aMainRule=1&q%22=2&t%09=3&z%00=4&ok=5&it's=6", 1000)),
              0);
    EXPECT_NE(rule(n, "a"), nullptr); // "%61" learned as the name it decodes to
    EXPECT_NE(rule(n, "ok"), nullptr);
    EXPECT_EQ(n->n_rules, 2u);
    std::string txt = read_all(train_ + "train.txt");
    EXPECT_EQ(lines(txt), 1000u);
    EXPECT_EQ(txt.find("MainRule"), std::string::npos);
}

TEST_F(Model, JsonPostFileAndLongNames) {
    // The leading 'P' makes it a POST key, under which a JSON body counts no parameters. The "b=1"
    // inside the string must not be taken for one.
    url_node *post = node("P/j/k");
    std::string file;
    for (int i = 0; i < 1000; i++)
        file += raw_record("{\"a\":\"b=1\"}");
    ASSERT_EQ(learn_bytes(post, file), 0);
    EXPECT_EQ(post->n_rules, 0u);
    EXPECT_EQ(post->sample_num, 0);

    url_node *get = node("/l/m");
    file.clear();
    // Every second record has a name of 129 characters, one over the limit, which makes the whole
    // record count 0.
    for (int i = 0; i < 1000; i++)
        file += raw_record(i % 2 ? "a=1&" + std::string(129, 'n') + "=2" : "a=1&b=2");
    ASSERT_EQ(learn_bytes(get, file), 0);
    // Half the records count 0 parameters and are not learned: 500 values of a
    // and b are not enough for a rule.
    EXPECT_EQ(get->n_rules, 0u);
}

TEST_F(Model, DistinctNamesAreCapped) {
    url_node *n = node("/c/d");
    std::string file;
    // The u and w names differ in every record, 2000 names seen once each, while "a" comes 1000
    // times and is the only one with enough values for a rule.
    for (int i = 0; i < 1000; i++)
        file += record("a=1&u" + std::to_string(i) + "=1&w" + std::to_string(i) + "=2");
    ASSERT_EQ(learn_bytes(n, file), 0);
    ASSERT_EQ(n->n_rules, 1u);
    EXPECT_STREQ(n->args_rules[0].name, "a");
    std::string txt = read_all(train_ + "train.txt");
    // A name is written to "train.txt" when its request is learned, whether or not it later gets a
    // rule.
    EXPECT_NE(txt.find("u0 "), std::string::npos);
}

TEST_F(Model, DamagedFiles) {
    // Ten sound records before the damage. The reader stops at the first bad record, keeps these
    // ten and still returns 0.
    std::string good = repeat("a=1&b=2", 10);
    // Pads a hand-made header to the full 16 bytes, so that the length field is the only thing
    // wrong with it.
    auto hdr = [](std::string h) {
        h.resize(14, ' ');
        return h + "\r\n";
    };
    std::string hdr_bad = good + "\r\nHX5" + std::string(20, ' ');
    // The patched offsets follow the record layout: 4 is the first digit of the length, 10 lies in
    // the blanks, 16 starts the payload and 16 + 7 is the NUL after "a=1&b=2". Five sound records
    // are refused with -1, while the six of the percentile test are accepted.
    struct Case {
        const char *what;
        std::string bytes;
        int rc;
        uint32_t samples;
    } cases[] = {
        {"garbage", "hello world, no records here", -1, 0},
        {"empty", "", -1, 0},
        {"five records", repeat("a=1", 5), -1, 0},
        {"good then bad mark", hdr_bad, 0, 10},
        {"cut short at the end", good + record("a=1&b=2").substr(0, 20), 0, 10},
        {"header cut short", good + "\r\nHI", 0, 10},
        {"length zero", good + raw_record("").replace(4, 1, "0"), 0, 10},
        {"length huge", good + hdr(std::string("\r\nHI99999\0", 10)) + "x", 0, 10},
        {"length not a number", good + hdr(std::string("\r\nHI-5\0", 7)) + "abc", 0, 10},
        {"no NUL after payload", good + raw_record("a=1&b=2").replace(16 + 7, 1, "x"), 0, 10},
        {"NUL inside payload",
         good + raw_record("a=1&b=2").replace(16 + 2, 1, std::string(1, '\0')), 0, 10},
        {"junk in header blanks", good + raw_record("a=1").replace(10, 1, "z"), 0, 10},
    };
    for (const Case &c : cases) {
        // samples belongs to the node, so each case needs a new one to count from 0.
        learn_reset();
        url_node *n = node("/d/e");
        EXPECT_EQ(learn_bytes(n, c.bytes), c.rc) << c.what;
        EXPECT_EQ(n->samples, c.samples) << c.what;
    }
}

TEST_F(Model, OnlyTheFirstThousandRecordsAreRead) {
    url_node *n = node("/t/u");
    // If the second thousand were read, its 5 parameters would raise both the sample count and the
    // mean above the values expected below.
    std::string file = repeat("a=1", 1000) + repeat("a=1&b=2&c=3&d=4&e=5", 1000);
    write_train("/t/u", file);
    ASSERT_EQ(read_train_http_file("/t/u", crc_of("/t/u"), n), 0);
    EXPECT_EQ(n->samples, 1000u);
    EXPECT_DOUBLE_EQ(n->mean, 1.0);
    // A URL without a training file is an error for the caller, not an empty result.
    EXPECT_EQ(read_train_http_file("/missing/x", crc_of("/missing/x"), n), -1);
}
