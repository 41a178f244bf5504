// GAN records byte for byte, loading (repeats, damage, bad statistics), the
// request-time checks at their 4-sigma boundaries, and the records that do not fit.
#include <cmath>
#include <limits>

#include "learn_fixture.h"
#include "waf/http_inspect.h"

using namespace learn_test;

namespace {

// Copies the bytes instead of casting the pointer: fields follow a name of variable length, so a
// double can sit at an odd offset such as 87. The value is read in the byte order of the host.
double at_double(const std::string &s, size_t off) {
    double d;
    memcpy(&d, s.data() + off, 8);
    return d;
}
// Reads a 16-bit length, high byte first. The casts to uint8_t keep a byte of 0x80 or more from
// being sign-extended where char is signed.
size_t at16(const std::string &s, size_t off) {
    return (size_t(uint8_t(s[off])) << 8) | uint8_t(s[off + 1]);
}

// One parameter rule to plant in a node. num is how many values the rule was learned from, and it
// decides which rules survive when a record is too large.
struct rule_spec {
    std::string name;
    double mean, sigma;
    int is_number;
    int64_t num;
};

} // namespace

class Gan : public Learn {
  protected:
    // Fills a node as if learning had finished. node() returns an existing node for a known URL,
    // so a second call for the same URL overwrites the statistics but keeps the rules already
    // there.
    url_node *model(const std::string &url, double mean, double sigma,
                    const std::vector<rule_spec> &rules) {
        url_node *n = node(url);
        n->mean = mean;
        n->sigma = sigma;
        n->sample_num = 1000;
        for (const rule_spec &r : rules) {
            ai_insert_gan_rule(n, r.name.c_str(), r.is_number, r.mean, r.sigma);
            // The rule just inserted is the last one. Its num is set here because
            // ai_insert_gan_rule is not given it.
            n->args_rules[n->n_rules - 1].num = r.num;
        }
        return n;
    }
    // Returns the record as a string cut to the length reported by gan_build_record, which is
    // empty when the builder returns 0.
    std::string build(const url_node *n) {
        std::vector<unsigned char> buf(GAN_BUF);
        size_t len = gan_build_record(n, buf.data());
        return std::string(reinterpret_cast<char *>(buf.data()), len);
    }
};

TEST_F(Gan, RecordLayoutByteForByte) {
    const std::string url = "/abc/def.php"; // 12 characters
    ASSERT_EQ(url.size(), 12u);
    url_node *n = model(url, 3.0, 1.5, {{"a", 5.0, 1.0, 1, 900}, {"bb", 7.25, 2.0, 0, 800}});
    std::string r = build(n);
    // 16 + 12 + 1 + 19 + 16 + (1 + 54) + (2 + 54) = 175, padded to 176.
    ASSERT_EQ(r.size(), 176u);
    EXPECT_EQ(r.substr(0, 14), std::string(14, '-'));
    // The length field covers the whole record, with mark, length field and padding included.
    EXPECT_EQ(at16(r, 14), 176u);
    EXPECT_EQ(r.substr(16, 13), url + std::string(1, '\0'));
    EXPECT_EQ(r.substr(29, 19), std::string(19, '\0'));
    EXPECT_EQ(at_double(r, 48), 3.0);
    EXPECT_EQ(at_double(r, 56), 1.5);
    // The first entry starts after the mark and length (16), the URL with its NUL (13), 19 zero
    // bytes and two doubles (16): 64.
    size_t E = 64;
    // An entry's length does not count its own two bytes: "a" takes 55 bytes in all and stores 53.
    EXPECT_EQ(at16(r, E), 53u);
    EXPECT_EQ(r.substr(E + 2, 2), std::string("a\0", 2));
    EXPECT_EQ(r.substr(E + 4, 19), std::string(19, '\0'));
    EXPECT_EQ(at_double(r, E + 23), 5.0);
    EXPECT_EQ(at_double(r, E + 31), 1.0);
    int32_t isn;
    memcpy(&isn, r.data() + E + 39, 4);
    EXPECT_EQ(isn, 1);
    EXPECT_EQ(r.substr(E + 43, 12), std::string(12, '\0'));
    // The second entry starts at 64 + 55 = 119. It takes 56 bytes and ends at 175, which leaves
    // one byte of padding.
    E += 55;
    EXPECT_EQ(at16(r, E), 54u);
    EXPECT_EQ(r.substr(E + 2, 3), std::string("bb\0", 3));
    EXPECT_EQ(at_double(r, E + 24), 7.25);
    EXPECT_EQ(at_double(r, E + 32), 2.0);
    memcpy(&isn, r.data() + E + 40, 4);
    EXPECT_EQ(isn, 0);
    EXPECT_EQ(r.substr(E + 44, 13), std::string(13, '\0')); // 12 zero bytes + padding

    // Content of exactly 160 bytes gets 16 bytes of padding.
    std::string url50 = "/" + std::string(49, 'u');
    // 16 + 50 + 1 + 19 + 16 + (4 + 54) = 160 is already a multiple of 16, yet the record grows to
    // 176: there is at least one byte of padding.
    url_node *m = model(url50, 2.0, 1.0, {{"nnnn", 3.0, 1.0, 0, 600}});
    EXPECT_EQ(build(m).size(), 176u);
}

TEST_F(Gan, AppendAndLoadRoundTrip) {
    url_node *n = model("/x/y.php", 3.0, 1.0, {{"id", 3.0, 1.0, 1, 1000}, {"q", 8.5, 2.5, 0, 700}});
    ASSERT_EQ(ai_gen_adv_net(n), 0);
    EXPECT_TRUE(n->gan_ready);
    url_node *m = model("/x/z.php", 2.0, 1.0, {});
    ASSERT_EQ(ai_gen_adv_net(m), 0);
    std::string file = read_all(gan_path_);
    // Building a record again gives the same size, so the file must hold the two records back to
    // back with nothing between them.
    EXPECT_EQ(file.size(), build(n).size() + build(m).size());

    // Empties the URL tree, so whatever the lookups below find can come only from the loaded
    // bytes.
    learn_reset();
    ASSERT_EQ(gan_load_buffer(reinterpret_cast<const unsigned char *>(file.data()), file.size()),
              2u);
    url_node *l = learn_lookup("/x/y.php");
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(l->gan_ready);
    // The sample count is restored from the stored sample_num, which model() set to 1000.
    EXPECT_EQ(l->samples, 1000u);
    EXPECT_EQ(l->mean, 3.0);
    ASSERT_EQ(l->n_rules, 2u);
    EXPECT_STREQ(l->args_rules[1].name, "q");
    EXPECT_EQ(l->args_rules[1].mean, 8.5);
    EXPECT_EQ(l->args_rules[1].sigma, 2.5);
    EXPECT_EQ(l->args_rules[0].is_number, 1);
    // Loaded URLs take no capture slot and leave the URL budget alone.
    EXPECT_EQ(l->slot_id, 0u);
    EXPECT_EQ(g_count_file, 0u);
    // A loaded URL is checked, never captured.
    EXPECT_EQ(save_train_http_data("/x/y.php", "id=1", 4, LEARN_GET), l);
}

TEST_F(Gan, LoadingStopsAtDamageKeepsWhatCameBefore) {
    std::string a = build(model("/g/a", 3.0, 1.0, {{"id", 3.0, 1.0, 1, 900}}));
    std::string b = build(model("/g/b", 3.0, 1.0, {{"id", 3.0, 1.0, 1, 900}}));
    // Shares its node with a, so the node's mean is 9.0 from here on while the bytes in a still
    // say 3.0. a must therefore be built first. The repeat also carries the "id" rule, since
    // model() does not clear rules.
    std::string dup = build(model("/g/a", 9.0, 1.0, {}));
    // Overwrites bytes in place on a copy of the record, so the size and the later offsets stay
    // valid. A plain literal ends at its first NUL: "\x01\x00" replaces one byte and turns the
    // length 128 into 0x0180 = 384. Patches that need a NUL pass an explicit size.
    auto with = [](std::string r, size_t off, const std::string &bytes) {
        return r.replace(off, bytes.size(), bytes);
    };
    double nan = std::numeric_limits<double>::quiet_NaN(),
           inf = std::numeric_limits<double>::infinity();
    double neg = -1.0, zero = 0.0;
    auto dbl = [](double d) { return std::string(reinterpret_cast<const char *>(&d), 8); };
    // With a URL of 4 characters the URL mean is at 16 + 5 + 19 = 40, written 36 + L, and the
    // first entry starts at 40 + 16 = 56. Inside the entry, "id" and its NUL take E + 2 to E + 4,
    // 19 zero bytes follow, then mean at E + 24, sigma at E + 32 and is_number at E + 40.
    const size_t L = 4, E = 52 + L; // URL "/g/b"
    struct Case {
        const char *what;
        std::string bytes;
        size_t loaded; // URLs loaded
        bool b_loaded;
    } cases[] = {
        {"two good", a + b, 2, true},
        {"repeat of the first URL ignored", a + dup + b, 2, true},
        {"length field 0", a + with(b, 14, std::string(2, '\0')), 1, false},
        {"length beyond the file", a + with(b, 14, "\x01\x00"), 1, false},
        {"length not a multiple of 16", a + with(b, 14, std::string("\0\x41", 2)), 1, false},
        {"bad mark", a + with(b, 3, "+"), 1, false},
        {"URL without NUL", a + with(b, 16, std::string(b.size() - 16, 'x')), 1, false},
        {"entry length too short", a + with(b, E, std::string("\0\x20", 2)), 1, false},
        {"entry name without NUL", a + with(b, E + 4, "z"), 1, false},
        {"entry with a line feed in its name", a + with(b, E + 2, "\n"), 1, false},
        {"entry mean NaN", a + with(b, E + 24, dbl(nan)), 1, false},
        {"entry sigma negative", a + with(b, E + 32, dbl(neg)), 1, false},
        {"entry is_number 7", a + with(b, E + 40, "\x07"), 1, false},
        {"URL mean infinite: record skipped", a + with(b, 36 + L, dbl(inf)) + dup, 1, false},
        {"URL statistics zero: record skipped", with(b, 36 + L, dbl(zero)) + a, 1, false},
        {"cut short", a + b.substr(0, 40), 1, false},
        {"trailing junk", a + b + "junk", 2, true},
    };
    for (const Case &c : cases) {
        // Without a reset, URLs loaded by the previous case would count as repeats and change the
        // result.
        learn_reset();
        EXPECT_EQ(gan_load_buffer(reinterpret_cast<const unsigned char *>(c.bytes.data()),
                                  c.bytes.size()),
                  c.loaded)
            << c.what;
        EXPECT_EQ(learn_lookup("/g/b") != nullptr, c.b_loaded) << c.what;
        // A mean of 3.0 proves that the first record of a URL wins: the repeat says 9.0.
        if (url_node *n = learn_lookup("/g/a")) {
            EXPECT_EQ(n->mean, 3.0) << c.what;
        }
    }
}

TEST_F(Gan, TooLargeRecordDropsLeastFrequentParameters) {
    std::vector<rule_spec> rules;
    // Numbering from 1000 keeps every name at 100 characters, so the entries have equal size. num
    // rises with i, which makes the first rules the ones to drop.
    for (int i = 0; i < 200; i++) // 200 entries of 154 bytes: twice the usable size
        rules.push_back(
            {"p" + std::to_string(1000 + i) + std::string(95, 'n'), 4.0, 1.0, 0, 501 + i});
    url_node *n = model("/big", 3.0, 1.0, rules);
    std::string r = build(n);
    ASSERT_GT(r.size(), 0u);
    EXPECT_LE(r.size(), GAN_USABLE);
    learn_reset();
    ASSERT_EQ(gan_load_buffer(reinterpret_cast<const unsigned char *>(r.data()), r.size()), 1u);
    url_node *l = learn_lookup("/big");
    // The lower bound catches a builder that drops far more than it has to, the upper one a
    // builder that drops nothing.
    ASSERT_GT(l->n_rules, 90u);
    ASSERT_LT(l->n_rules, 200u);
    // The kept ones are the most frequent (the last ones), in learned order.
    size_t dropped = 200 - l->n_rules;
    // If the first dropped rules are gone, kept rule i must be the original rule dropped + i. One
    // gap or swap in the order breaks the match.
    for (uint32_t i = 0; i < l->n_rules; i++)
        EXPECT_EQ(std::string(l->args_rules[i].name), rules[dropped + i].name);
}

TEST_F(Gan, CheckBoundaries) {
    // Both parameters have sigma 1, so their lengths may differ from the mean by 4 at most. For
    // "num", 4 characters are expected and the value must also be digits.
    url_node *n = model("/c", 3.0, 1.0, {{"len", 5.0, 1.0, 0, 900}, {"num", 4.0, 1.0, 1, 900}});
    url_node *wide = model("/w", 3.0, 1.5, {});
    url_node *zero = model("/z", 0.0, 0.0, {});
    // The nodes were built by hand, not frozen or loaded, so the flag has to be set here.
    n->gan_ready = wide->gan_ready = zero->gan_ready = 1;
    // Must follow the last inserted rule, so that the index covers both names. The other two nodes
    // have no rules to index.
    learn_index_rules(n);
    struct Case {
        url_node *node;
        const char *name;
        const char *value;
        // ordinal is compared with the URL's mean parameter count, name and value with the rule of
        // that name. A null msg means that nothing is found.
        int ordinal;
        const char *msg;
    } cases[] = {
        {n, "x", "v", 8, gan_msg_args}, // |3 - 8| = 5 > 4
        {n, "x", "v", 7, nullptr},      // |3 - 7| = 4 is at the bound: passes
        {wide, "x", "v", 7, nullptr},   // |3 - 7| = 4 is not > 6
        {wide, "x", "v", 10, gan_msg_args},
        {zero, "x", "v", 1, gan_msg_args},           // what zero statistics would do
        {n, "len", "0123456789", 1, gan_msg_attack}, // |5 - 10| = 5 > 4
        {n, "len", "012345678", 1, nullptr},         // 4 is not > 4
        {n, "len", "0", 1, nullptr},
        {n, "Len", "0123456789", 1, nullptr}, // names are case-sensitive
        {n, "num", "12a", 1, gan_msg_number},
        {n, "num", "0012", 1, nullptr},
        {n, "num", "123456789", 1, gan_msg_attack}, // length is tested first
        {n, "other", "anything at all, any length", 2, nullptr},
    };
    for (const Case &c : cases) {
        const char *m =
            gan_arg_finding(c.node, c.name, strlen(c.name), c.value, strlen(c.value), c.ordinal);
        EXPECT_EQ(m, c.msg) << c.name << "=" << c.value << " #" << c.ordinal;
    }
    // Reported into the record with id 888 and the value.
    http_msg msg{};
    const char value[] = "12a";
    chk_gan_arg_rules("num", 3, value, 3, &msg, n, 1);
    EXPECT_EQ(msg.rule_id, 888);
    EXPECT_EQ(msg.log_msg, gan_msg_number);
    EXPECT_EQ(msg.match_str, value);
    // A second, zeroed message: rule_id still 0 after the call shows that a passing value writes
    // no finding.
    http_msg clean{};
    chk_gan_arg_rules("num", 3, "0012", 4, &clean, n, 1);
    EXPECT_EQ(clean.rule_id, 0);
}
