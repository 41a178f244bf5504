// Capture: record layout, masked values, parameter counting, training file
// names, and the cycle of one URL from registration to frozen.
#include <sys/stat.h>

#include <algorithm>

#include "learn_fixture.h"

using namespace learn_test;

TEST(LearnRecord, LayoutAndMaskedValues) {
    struct Case {
        const char *payload;
        const char *kept; // payload as the record keeps it
    } cases[] = {
        {"a=1&b=22", "a=0&b=00"},
        {"q=Hello%20W", "q=xxxxxxx"}, // decoded, then classes: 7 bytes
        {"x=%31%32", "x=00"},         // encoded digits stay digits
        {"debug", "xxxxx"},           // no name: the whole token is a value
        {"n=&m=1", "n=&m=0"},
        {"pw=s3cr%00t&&id=42", "pw=x0xx0x&&id=00"},
        {"%6eame=Bob", "%6eame=xxx"}, // names are kept as sent
    };
    for (const Case &c : cases) {
        std::string r = record(c.payload);
        size_t N = strlen(c.kept) + 1;
        ASSERT_EQ(r.size(), 16 + N) << c.payload;
        std::string header = "\r\nHI" + std::to_string(N);
        header.push_back('\0');
        header.resize(14, ' ');
        header += "\r\n";
        EXPECT_EQ(r.substr(0, 16), header) << c.payload;
        EXPECT_EQ(r.substr(16, N - 1), c.kept) << c.payload;
        EXPECT_EQ(r.back(), '\0');
    }
    // The worked example: 8 bytes of payload occupy 25 bytes with N = 9.
    EXPECT_EQ(record("a=1&b=22").size(), 25u);
    EXPECT_EQ(record("a=1&b=22").substr(0, 6), std::string("\r\nHI9\0", 6));
}

TEST(LearnRecord, ParameterCount) {
    struct Case {
        int mt; // 0 GET, 8 POST
        std::string text;
        uint64_t count;
    } cases[] = {
        {0, "a=1&b&=3", 1},
        {0, "a=1&b=2", 2},
        {0, "", 0},
        {0, "&&&", 0},
        {8, "{\"a\":1}", 0},
        {8, "  {\"a\":\"b=c\"}\r\n", 0},
        {8, "a=1&b=2", 2},
        {8, "ab", 0},
        {0, std::string(128, 'n') + "=1&b=2", 2},
        {0, std::string(129, 'n') + "=1&b=2", 0}, // one long name: nothing counts
        {0, "a=" + std::string(1024, 'v') + "&b=2", 2},
        {0, "a=" + std::string(1025, 'v') + "&b=2", 0},
        {0, std::string("a=1\0b=2", 7), 1}, // the text ends at a NUL
    };
    for (const Case &c : cases) {
        g_http_mt = c.mt;
        EXPECT_EQ(
            analyse_train_param(c.text.data(), c.text.data() + c.text.size(), LEARN_MODE_COUNT),
            c.count)
            << c.text.substr(0, 40);
    }
    g_http_mt = 0;
}

TEST(LearnRecord, TrainingFileNames) {
    struct Case {
        const char *url;
        bool post;
        const char *suffix; // after the CRC
    } cases[] = {
        {"/shop/item.php", false, "__GET_item.php.txt"},
        {"P/shop/item.php", true, "_POST_item.php.txt"},
        {"/a/x y%2f..\n", false, "__GET_x_y_2f.._.txt"},
        {"/dir/", false, "__GET_.txt"},
        {"/UPPER", false, "__GET______.txt"},
    };
    for (const Case &c : cases) {
        char name[1024];
        ASSERT_TRUE(train_file_name(c.url, crc_of(c.url), c.post, name, sizeof name)) << c.url;
        EXPECT_EQ(std::string(name), std::to_string(crc_of(c.url)) + c.suffix) << c.url;
    }
    char name[1024];
    std::string longseg = "/" + std::string(300, 'a');
    ASSERT_TRUE(train_file_name(longseg.c_str(), 7, false, name, sizeof name));
    EXPECT_EQ(std::string(name), "7__GET_" + std::string(LEARN_FILE_SEG_MAX, 'a') + ".txt");
    EXPECT_FALSE(train_file_name("noslash", 1, false, name, sizeof name));
}

class Capture : public Learn {};

TEST_F(Capture, FirstRequestRegistersSecondIsRecorded) {
    const char *q = "id=12&name=bob";
    EXPECT_EQ(save_train_http_data("/a/b.php", q, strlen(q), LEARN_GET), nullptr);
    url_node *n = learn_lookup("/a/b.php");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->samples, 0u);
    EXPECT_EQ(n->buf_len, 0u);
    EXPECT_EQ(n->slot_id, 1u);
    EXPECT_EQ(g_count_file, 1u);
    EXPECT_EQ(save_train_http_data("/a/b.php", q, strlen(q), LEARN_GET), nullptr);
    EXPECT_EQ(n->samples, 1u);
    EXPECT_EQ(std::string(learn_slot(n), n->buf_len), record(q));
    // Not candidates: empty, too long, nothing counted, too many parameters.
    std::string many;
    for (int i = 0; i < 257; i++)
        many += "p" + std::to_string(i) + "=1&";
    for (const std::string &p :
         {std::string("b"), std::string(8193, 'a'), std::string("=1&x"), many})
        save_train_http_data("/a/b.php", p.data(), p.size(), LEARN_GET);
    EXPECT_EQ(n->samples, 1u);
}

TEST_F(Capture, PostKeyAndJsonBodies) {
    const char *body = "user=ann&age=31";
    EXPECT_EQ(save_train_http_post_data("/shop", "buy.php", body, strlen(body), nullptr), nullptr);
    url_node *n = learn_lookup("P/shop/buy.php");
    ASSERT_NE(n, nullptr);
    save_train_http_post_data("/shop", "buy.php", body, strlen(body), nullptr);
    EXPECT_EQ(n->samples, 1u);
    const char *json = "{\"user\":\"ann\"}";
    save_train_http_post_data("/shop", "buy.php", json, strlen(json), nullptr);
    EXPECT_EQ(n->samples, 1u);
    EXPECT_EQ(save_train_http_post_data(nullptr, "x", body, strlen(body), nullptr), nullptr);
}

TEST_F(Capture, CycleFreezesAfterThousandSamples) {
    const std::string url = "/shop/item.php";
    url_node *frozen = nullptr;
    int requests = 0;
    for (int i = 0; i < 1100 && !frozen; i++, requests++) {
        std::string q = "id=" + std::to_string(100 + i % 900) + "&name=n" + std::to_string(i % 7) +
                        "&page=" + std::to_string(i % 10);
        frozen = save_train_http_data(url.c_str(), q.data(), q.size(), LEARN_GET);
    }
    ASSERT_NE(frozen, nullptr);
    // Registration, learning at 0 (no file yet), 500 and 1000, then one more sample
    // and the freezing request.
    EXPECT_EQ(requests, 1003);
    EXPECT_TRUE(frozen->gan_ready);
    EXPECT_EQ(frozen->sample_num, 1000);
    EXPECT_DOUBLE_EQ(frozen->mean, 3.0);
    EXPECT_DOUBLE_EQ(frozen->sigma, 1.0);
    ASSERT_EQ(frozen->n_rules, 3u);
    EXPECT_NE(rule(frozen, "id"), nullptr);
    EXPECT_EQ(rule(frozen, "id")->is_number, 1);
    EXPECT_DOUBLE_EQ(rule(frozen, "id")->mean, 3.0);
    EXPECT_EQ(rule(frozen, "name")->is_number, 0);

    // The training file holds exactly the records learning reads, mode 0600.
    struct stat st;
    ASSERT_EQ(stat(train_file(url).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string file = read_all(train_file(url));
    EXPECT_NE(file.find("\r\nHI"), std::string::npos);
    EXPECT_EQ(file.find("name=n"), std::string::npos); // values are not kept in the clear
    std::vector<train_rec> recs(2000);
    bool damaged = true;
    std::vector<char> copy(file.begin(), file.end());
    EXPECT_EQ(train_walk(copy.data(), copy.size(), recs.data(), recs.size(), &damaged), 1000u);
    EXPECT_FALSE(damaged);

    // The GAN file got one record, and the URL is no longer captured.
    std::string gan = read_all(gan_path_);
    ASSERT_GE(gan.size(), 16u);
    EXPECT_EQ(gan.substr(0, 14), std::string(14, '-'));
    EXPECT_EQ(size_t((uint8_t(gan[14]) << 8) | uint8_t(gan[15])), gan.size());
    std::string q = "id=1&name=a&page=1";
    EXPECT_EQ(save_train_http_data(url.c_str(), q.data(), q.size(), LEARN_GET), frozen);
    EXPECT_EQ(read_all(train_file(url)).size(), file.size());
    // "train.txt": one line of names per learned request.
    std::string txt = read_all(train_ + "train.txt");
    EXPECT_EQ(txt.substr(0, 14), "id name page \n");
}

TEST_F(Capture, NoFreezeWithoutModel) {
    // Samples counted but never reaching the file (no training directory): the
    // URL must not be frozen with zero statistics.
    learn_use_dirs(-1, gan_fd_);
    url_node *n = node("/x/y.php");
    n->samples = 1001;
    EXPECT_EQ(ai_gen_adv_net(n), -1);
    EXPECT_FALSE(n->gan_ready);
    unsigned char buf[GAN_BUF];
    EXPECT_EQ(gan_build_record(n, buf), 0u);
    EXPECT_EQ(read_all(gan_path_), "");
}

TEST_F(Capture, UrlBudget) {
    for (uint32_t i = 0; i < LEARN_MAX_URLS + 5; i++) {
        std::string url = "/u" + std::to_string(i);
        save_train_http_data(url.c_str(), "a=1", 3, LEARN_GET);
    }
    EXPECT_EQ(g_count_file, LEARN_MAX_URLS + 1);
    EXPECT_EQ(learn_lookup("/u0")->slot_id, 1u);
    EXPECT_EQ(learn_lookup("/u2046")->slot_id, 2047u);
    EXPECT_EQ(learn_lookup("/u2047")->slot_id, 0u);
    EXPECT_EQ(learn_lookup("/u2048"), nullptr);
}

TEST_F(Capture, SlotFlushesWhenFullAndAfterFiveMinutes) {
    const std::string url = "/f/g";
    save_train_http_data(url.c_str(), "a=1", 3, LEARN_GET);
    url_node *n = learn_lookup(url.c_str());
    std::string q = "a=" + std::string(1000, '7') + "&b=1";
    save_train_http_data(url.c_str(), q.data(), q.size(), LEARN_GET); // learning at 0, recorded
    EXPECT_EQ(read_all(train_file(url)), "");
    for (int i = 0; i < 8; i++)
        save_train_http_data(url.c_str(), q.data(), q.size(), LEARN_GET);
    // 9 records of 1023 bytes do not fit 8191: the first 8 were flushed.
    EXPECT_EQ(read_all(train_file(url)).size(), 8u * (16 + q.size() + 1));
    EXPECT_EQ(n->buf_len, 16 + q.size() + 1);
    now_ += 301;
    save_train_http_data(url.c_str(), q.data(), q.size(), LEARN_GET);
    EXPECT_EQ(read_all(train_file(url)).size(), 9u * (16 + q.size() + 1));
}

TEST_F(Capture, LearningPointsAreReachedOnlyByRecordedRequests) {
    const std::string url = "/l/p.php";
    std::string file;
    for (int i = 0; i < 600; i++)
        file += record("a=1&b=2");
    write_train(url, file);
    url_node *n = node(url);
    n->samples = 500;
    testing::internal::CaptureStdout();
    // Requests that are not recorded never run the learning step.
    for (int i = 0; i < 50; i++)
        save_train_http_data(url.c_str(), "junk", 4, LEARN_GET);
    EXPECT_EQ(n->samples, 500u);
    save_train_http_data(url.c_str(), "a=1&b=2", 7, LEARN_GET);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_EQ(n->samples, 601u);

    // A freeze that cannot be written is retried after another cycle, not at once.
    int ro = open(gan_path_.c_str(), O_RDONLY);
    learn_use_dirs(train_fd_, ro);
    n->samples = 1001;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 20; i++)
        save_train_http_data(url.c_str(), "a=1&b=2", 7, LEARN_GET);
    out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(n->gan_ready);
    EXPECT_EQ(n->samples, 21u);
    EXPECT_EQ(out, "");
    learn_use_dirs(train_fd_, gan_fd_);
    close(ro);
}
