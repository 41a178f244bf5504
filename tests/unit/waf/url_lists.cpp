// URL list files and lookups.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/daemon.h"
#include "waf/http_inspect.h"
#include "waf/url_lists.h"

namespace {

// Each test gets its own temporary directory and its own open and free of the lists, so entries
// loaded by one test do not reach the next.
class WwwFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body; with an empty path, write() would
        // target the filesystem root.
        ASSERT_FALSE(tmp_.path.empty());
        dir_ = tmp_.path;
        read_www_files(nullptr);
    }
    void TearDown() override { free_www_files(); }
    void write(const char *name, const std::string &text) {
        FILE *f = fopen((dir_ + "/" + name).c_str(), "w");
        // ASSERT only returns from this helper, so the calling test carries on after a failed
        // open.
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    qtest::TempDir tmp_{"quorvex-www"};
    std::string dir_;
};

} // namespace

TEST_F(WwwFiles, LinesAndLookups) {
    // The last line has 300 x's: 254 form one entry, and the remaining 46 plus "/split.php" form
    // the next, which is why "xx/split.php" finds nothing.
    write("white_url.data", "  /login.php\n"
                            "/Admin.PHP\r\n"
                            "# /comment.php\n"
                            "   # /indented-comment.php\n"
                            "/a.php # not a comment\n"
                            "\n"
                            "\t\n"
                            "/both.php\n"
                            "/trailing.php  \n"
                            "/cr\rtail\n" +
                                std::string(300, 'x') + "/split.php\n");
    write("black_url.data", "/both.php\n/evil.php\n/evil.php\n");
    read_white_url(dir_.c_str());
    read_black_url(dir_.c_str());

    // Matching is on the whole string: a trailing slash or missing trailing blanks is a miss, and
    // "%65" is not decoded to "e".
    struct Case {
        const char *path;
        int found, white, black, rule_id;
    } cases[] = {
        {"/login.php", 1, 1, 0, 0},
        {"/admin.php", 1, 1, 0, 0},
        {"/comment.php", 0, 0, 0, 0},
        {"# /comment.php", 0, 0, 0, 0},
        {"/a.php", 0, 0, 0, 0},
        {"/a.php # not a comment", 1, 1, 0, 0},
        {"/both.php", 1, 1, 0, 0}, // white wins
        {"/trailing.php  ", 1, 1, 0, 0},
        {"/trailing.php", 0, 0, 0, 0},
        {"/cr", 1, 1, 0, 0},
        {"/evil.php", 1, 0, 1, 101},
        {"/evil.php/", 0, 0, 0, 0},
        {"/%65vil.php", 0, 0, 0, 0},
        {"xx/split.php", 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // A fresh zeroed message per case keeps an earlier hit's flags and rule_id out of the next
        // check.
        http_msg m{};
        EXPECT_EQ(find_www_file(c.path, &m), c.found) << c.path;
        EXPECT_EQ(int(m.white_hit), c.white) << c.path;
        EXPECT_EQ(int(m.black_hit), c.black) << c.path;
        EXPECT_EQ(m.rule_id, c.rule_id) << c.path;
        if (c.black) {
            EXPECT_STREQ(m.log_msg, "Black URL");
        }
    }
}

TEST_F(WwwFiles, LongLineIsSplitAt254) {
    // The rest of a long line is read as the next line.
    write("black_url.data", std::string(254, 'x') + "/rest.php\n");
    read_black_url(dir_.c_str());
    http_msg m{};
    EXPECT_EQ(find_black_url("/rest.php", &m), 1);
    EXPECT_EQ(find_black_url(std::string(254, 'x').c_str(), &m), 1);
}

TEST_F(WwwFiles, MissingFilesLeaveListsEmpty) {
    read_white_url(dir_.c_str());
    read_black_url((dir_ + "/nowhere").c_str());
    http_msg m{};
    EXPECT_EQ(find_www_file("/", &m), 0);
    // TearDown frees again after this, so free_www_files() must tolerate a second call.
    free_www_files();
    EXPECT_EQ(find_www_file("/", &m), 0); // lists never opened
}
