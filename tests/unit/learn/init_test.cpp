// Start-up of the learning module in a firewall home: "train/" created 0700,
// the GAN file loaded and opened for appending, and learning off (said once)
// when either cannot be had.
#include <sys/stat.h>

#include "learn_fixture.h"

using namespace learn_test;

namespace {

struct Home {
    qtest::TempDir tmp{"quorvex-learn-home"};
    std::string dir = tmp.path.empty() ? "" : tmp.path + "/";
};

std::string start(const Home &h) {
    testing::internal::CaptureStdout();
    ai_file_train_init(h.dir.c_str());
    return testing::internal::GetCapturedStdout();
}

void finish() {
    learn_reset();
    learn_use_dirs(-1, -1);
}

} // namespace

TEST(LearnInit, CreatesTrainingDirectoryAndLoadsFrozenUrls) {
    Home h;
    ASSERT_EQ(mkdir((h.dir + "rules").c_str(), 0755), 0);
    // One frozen URL in the GAN file, as a worker of an earlier run wrote it.
    {
        learn_use_dirs(-1, -1);
        learn_reset();
        url_node *n = ngx_insert_file("/a/b.php", crc_of("/a/b.php"), false);
        n->mean = 2.0;
        n->sigma = 1.0;
        n->sample_num = 900;
        std::vector<unsigned char> buf(GAN_BUF);
        size_t r = gan_build_record(n, buf.data());
        FILE *f = fopen((h.dir + "rules/gan.rule").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(buf.data(), 1, r, f);
        fclose(f);
        learn_reset();
    }
    std::string out = start(h);
    EXPECT_TRUE(learn_enabled()) << out;
    EXPECT_EQ(std::string(TRAIN_LOG_DIR), h.dir + "train/");
    EXPECT_EQ(std::string(GAN_FILE), h.dir + "rules/gan.rule");
    struct stat st;
    ASSERT_EQ(stat((h.dir + "train").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    url_node *n = learn_lookup("/a/b.php");
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(n->gan_ready);
    EXPECT_EQ(g_count_file, 0u);
    EXPECT_NE(out.find("GAN rules: 1 frozen URLs loaded"), std::string::npos) << out;
    ai_train_set_owner(-1, -1);
    EXPECT_TRUE(learn_enabled());
    finish();
}

TEST(LearnInit, LearningOffSaysWhyOnce) {
    struct Case {
        const char *what;
        bool rules_dir;
        bool train_is_file;
    } cases[] = {
        {"train is a file", true, true},
        {"no rules directory for the GAN file", false, false},
    };
    for (const Case &c : cases) {
        Home h;
        if (c.rules_dir) {
            ASSERT_EQ(mkdir((h.dir + "rules").c_str(), 0755), 0);
        }
        if (c.train_is_file) {
            FILE *f = fopen((h.dir + "train").c_str(), "w");
            ASSERT_NE(f, nullptr);
            fclose(f);
        }
        std::string out = start(h);
        EXPECT_FALSE(learn_enabled()) << c.what;
        EXPECT_EQ(out.rfind("learning off: ", 0), 0u) << c.what << ": " << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.what << ": " << out;
        // Nothing is registered or captured while learning is off.
        EXPECT_EQ(save_train_http_data("/x", "a=1", 3, LEARN_GET), nullptr);
        EXPECT_EQ(learn_lookup("/x"), nullptr) << c.what;
        finish();
    }
}
