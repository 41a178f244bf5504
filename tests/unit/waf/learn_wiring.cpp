// The learned checks inside request inspection: decoded names and values, the
// finding that does not hide a rule's attack behind it, POST bodies, and the
// start-up scan that never reads the learned rule file as rule text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "inspect_fixture.h"
#include "learn/learn.h"
#include "learn/learn_internal.h"
#include "learn/ngx_crc32.h"
#include "rules_fixture.h"

using namespace inspect_test;

namespace {

// A frozen URL as if loaded from the GAN file: 3 arguments, id a number of
// about 3 digits, q a text of about 5 bytes.
url_node *freeze(const std::string &url) {
    uint32_t crc = ngx_crc32_long(reinterpret_cast<const unsigned char *>(url.data()), url.size());
    url_node *n = ngx_insert_file(url.c_str(), crc, true);
    n->gan_ready = 1;
    n->mean = 3.0;
    n->sigma = 1.0;
    ai_insert_gan_rule(n, "id", 1, 3.0, 1.0);
    ai_insert_gan_rule(n, "q", 0, 5.0, 1.0);
    learn_index_rules(n);
    learn_note_frozen();
    return n;
}

class LearnedChecks : public Inspect {
  protected:
    void SetUp() override {
        Inspect::SetUp();
        ASSERT_EQ(ngx_crc32_table_init(), 0);
        learn_use_dirs(-1, -1); // learning off: only frozen URLs are checked
        learn_reset();
        freeze("/shop/item.php");
        freeze("P/shop/buy.php");
    }
    void TearDown() override {
        learn_reset();
        Inspect::TearDown();
    }
};

} // namespace

TEST_F(LearnedChecks, FindingsOnGetAndPost) {
    struct Case {
        std::string request;
        int verdict;
        int rule_id;
        const char *msg;
        const char *match;
    } cases[] = {
        {get("/shop/item.php?id=123&q=hello&x=1"), HTTP_NEW_HEAD, 0, nullptr, nullptr},
        {get("/shop/item.php?id=12a&q=hello"), HTTP_DROP, 888, gan_msg_number, "12a"},
        {get("/shop/item.php?id=123&q=" + std::string(40, 'a')), HTTP_DROP, 888, gan_msg_attack,
         nullptr},
        {get("/shop/item.php?a=1&b=2&c=3&d=4&e=5&f=6&g=7&h=8&i=9"), HTTP_DROP, 888, gan_msg_args,
         "8"},
        // Names and values are decoded before the checks, as during learning.
        {get("/shop/item.php?%69d=12a"), HTTP_DROP, 888, gan_msg_number, "12a"},
        {get("/shop/item.php?id=%31%32%33&q=%68ello"), HTTP_NEW_HEAD, 0, nullptr, nullptr},
        // The learned finding does not hide a rule's attack behind it ...
        {get("/shop/item.php?id=12a&q=evil"), HTTP_DROP, ID_ARG, nullptr, nullptr},
        // ... and outweighs a mark that is no attack.
        {get("/shop/item.php?id=12a&q=lowrisk"), HTTP_DROP, 888, gan_msg_number, "12a"},
        // URLs that are not frozen are not checked; GET and POST models are apart.
        {get("/shop/other.php?id=12a"), HTTP_NEW_HEAD, 0, nullptr, nullptr},
        {post("/shop/item.php", "id=12a"), HTTP_NEW_HEAD, 0, nullptr, nullptr},
        {post("/shop/buy.php", "id=12a&q=hello",
              "Content-Type: application/x-www-form-urlencoded\r\n"),
         HTTP_DROP, 888, gan_msg_number, "12a"},
        {post("/shop/buy.php?id=12a", "id=123"), HTTP_NEW_HEAD, 0, nullptr, nullptr},
        {post("/shop/buy.php",
              "--xyzzy\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n12a\r\n--xyzzy--\r\n",
              "Content-Type: multipart/form-data; boundary=xyzzy\r\n"),
         HTTP_NEW_HEAD, 0, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        reset();
        EXPECT_EQ(feed(c.request), c.verdict) << c.request;
        EXPECT_EQ(msg_.rule_id, c.rule_id) << c.request;
        if (c.msg) {
            EXPECT_EQ(msg_.log_msg, c.msg) << c.request;
        }
        if (c.match) {
            EXPECT_STREQ(msg_.match_str, c.match) << c.request;
        }
    }
}

namespace {

class GanFileNotRuleText : public ::testing::Test {
  protected:
    qtest::TempDir home{"quorvex-home"};
    void SetUp() override { ASSERT_EQ(init_pools(), 1); }
    void TearDown() override {
        learn_reset();
        rtest::drop_loaded_home();
    }
};

} // namespace

TEST_F(GanFileNotRuleText, StartUpScanSkipsIt) {
    nx_set_pid_path((home / "quorvex.pid").c_str());
    ASSERT_TRUE(qtest::write_file(home / "ml.cfg", "ruleAction drop\n"));
    // What a learned name holding line feeds would have planted.
    const std::string planted =
        "\nruleAction alert\nMainRule \"str:planted\" \"mz:ARGS\" id:1011;\n";
    ASSERT_TRUE(qtest::write_file(home / "rules/gan.rule", planted));
    ASSERT_TRUE(qtest::write_file(home / "rules/other.rule", planted));
    testing::internal::CaptureStdout();
    ASSERT_EQ(init_rules_from((home.path + "/").c_str()), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // other.rule is read (so the text would work), gan.rule is not.
    EXPECT_EQ(rtest::lists_of(1011), rtest::IN_PATH | rtest::IN_ARG);
    EXPECT_EQ(gvar.action, NX_ACTION_ALERT);
    ASSERT_EQ(init_pools(), 1);
    unlink((home / "rules/other.rule").c_str());
    testing::internal::CaptureStdout();
    ASSERT_EQ(init_rules_from((home.path + "/").c_str()), 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rtest::lists_of(1011), 0u);
    EXPECT_EQ(gvar.action, NX_ACTION_DROP);
    // The damaged GAN file was reported once, not loaded.
    EXPECT_NE(out.find("gan rules error"), std::string::npos) << out;
    // train/ is created 0700 beside the executable.
    struct stat st;
    ASSERT_EQ(stat((home / "train").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

namespace {

// Capture through inspection, with a real training directory.
class CaptureThroughInspection : public Inspect {
  protected:
    void SetUp() override {
        Inspect::SetUp();
        ASSERT_EQ(ngx_crc32_table_init(), 0);
        train_ = dir_ + "train/";
        ASSERT_EQ(mkdir(train_.c_str(), 0700), 0);
        train_fd_ = open(train_.c_str(), O_RDONLY | O_DIRECTORY);
        gan_fd_ = open((dir_ + "gan.rule").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        ASSERT_GE(train_fd_, 0);
        ASSERT_GE(gan_fd_, 0);
        learn_use_dirs(train_fd_, gan_fd_);
        learn_reset();
    }
    void TearDown() override {
        learn_reset();
        learn_use_dirs(-1, -1);
        close(train_fd_);
        close(gan_fd_);
        Inspect::TearDown();
    }
    uint32_t samples(const char *url) {
        const url_node *n = learn_lookup(url);
        return n ? n->samples : 0;
    }
    std::string train_;
    int train_fd_ = -1, gan_fd_ = -1;
};

} // namespace

TEST_F(CaptureThroughInspection, OnlyCleanGetQueriesAndFormBodies) {
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    const std::string multipart = "Content-Type: multipart/form-data; boundary=xyzzy\r\n";
    const std::string mp_body =
        "--xyzzy\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\n12\r\n--xyzzy--\r\n";
    for (int i = 0; i < 3; i++) {
        reset();
        feed(get("/a/b.php?id=1&q=x"));
        reset();
        feed(get("/a/evil.php?id=1")); // matched a rule with id 1100
        reset();
        feed(get("/a/low.php?id=1&m=lowrisk")); // a mark below 100 only
        reset();
        feed(post("/a/c.php", "id=1&q=x", form));
        reset();
        feed(post("/a/m.php", mp_body, multipart));
        reset();
        feed(post("/a/q.php?id=1", "", form)); // the query of a POST is not learned
    }
    EXPECT_EQ(samples("/a/b.php"), 2u); // the first request registers the URL
    EXPECT_EQ(learn_lookup("/a/evil.php"), nullptr);
    EXPECT_EQ(samples("/a/low.php"), 2u);
    EXPECT_EQ(samples("P/a/c.php"), 2u);
    EXPECT_EQ(learn_lookup("P/a/m.php"), nullptr);
    EXPECT_EQ(learn_lookup("/a/q.php"), nullptr);
    EXPECT_EQ(learn_lookup("P/a/q.php"), nullptr);
}
