// Shared set-up of the inspection tests: a small rule set, a request buffer
// the size of a connection's spare ring buffer, and a driver that feeds
// chunk sequences to process_http.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/daemon.h"
#include "waf/http_inspect.h"
#include "waf/pool.h"
#include "waf/rules.h"
#include "waf/url_lists.h"
#include "util/ringbuffer.h"

namespace inspect_test {

// Rule ids of the test rule set.
enum : int {
    ID_ARG = 1100,    // "evil" in an argument value or the path
    ID_AGENT = 1200,  // "badbot" in the User-Agent
    ID_PATH = 1300,   // "/forbidden" in the path only
    ID_LOW = 50,      // "lowrisk": recorded, not an attack
    ID_COOKIE = 1400, // "cookiebad" in the Cookie header
    ID_FILE = 1500,   // ".php" in a multipart file name
    ID_DDOS = 20,     // "/login" for the limiter
};

inline void write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// Places a substring rule straight into one list (zones the naxsi dialect
// cannot name: cookies, file names, DDOS).
inline void push_str_rule(nx_array **list, int id, const char *text, const char *msg,
                          int64_t slice = 0, int64_t threshold = 0, int64_t timeout = 0) {
    auto *br = static_cast<nx_basic_rule *>(ngx_pcalloc(cf_pool, sizeof(nx_basic_rule)));
    ASSERT_NE(br, nullptr);
    br->match_type = MATCH_STR;
    br->str = nx_pool_str(text, strlen(text), true);
    nx_rule r{};
    r.id = id;
    r.log_msg = nx_pool_str(msg, strlen(msg), false);
    r.ddos_burst_time_slice = slice;
    r.ddos_counter_threshold = threshold;
    r.ddos_block_timeout = timeout;
    r.br = br;
    ASSERT_EQ(nx_rule_list_push(list, &r), 0);
}

class Inspect : public ::testing::Test {
  protected:
    static constexpr size_t kBufSize = RINGBUFFER_DEFAULT_DATA_LEN + 1;

    void SetUp() override {
        ASSERT_EQ(init_pools(), 1);
        ASSERT_FALSE(tmp_.path.empty());
        dir_ = tmp_.path + "/";
        write_file(
            dir_ + "t.rule",
            "MainRule \"str:evil\" \"msg:evil arg\" \"mz:ARGS\" id:1100;\n"
            "MainRule \"str:badbot\" \"msg:bad agent\" \"mz:HEADERS\" id:1200;\n"
            "MainRule \"str:/forbidden\" \"msg:forbidden path\" \"mz:$ARGS_VAR:x\" id:1300;\n"
            "MainRule \"str:lowrisk\" \"msg:low\" \"mz:ARGS\" id:50;\n");
        read_naxsi_config_file(dir_.c_str(), "t.rule");
        push_str_rule(&main_cf->cookie_rules, ID_COOKIE, "cookiebad", "bad cookie");
        push_str_rule(&main_cf->file_rules, ID_FILE, ".php", "php upload");
        push_str_rule(&main_cf->ddos_rules, ID_DDOS, "/login", "login flood", 10, 5, 60);
        write_file(dir_ + "white_url.data", "  /white.php\n");
        write_file(dir_ + "black_url.data", "/Black.PHP\n");
        read_www_files(nullptr);
        read_white_url(dir_.c_str());
        read_black_url(dir_.c_str());
        gvar.action = NX_ACTION_DROP;
        reset();
    }

    void TearDown() override {
        http_msg_release(&msg_);
        free_www_files();
    }

    void reset() {
        http_msg_release(&msg_);
        buf_.assign(kBufSize, 'Z');
        msg_ = http_msg{};
        http_msg_attach(&msg_, buf_.data(), buf_.size());
    }

    int feed(const std::string &chunk) { return process_http(chunk.data(), chunk.size(), &msg_); }

    std::vector<int> feed_all(const std::vector<std::string> &chunks) {
        std::vector<int> v;
        for (const auto &c : chunks)
            v.push_back(feed(c));
        return v;
    }

    // Splits text into pieces of at most n bytes.
    static std::vector<std::string> pieces(const std::string &text, size_t n) {
        std::vector<std::string> out;
        for (size_t i = 0; i < text.size(); i += n)
            out.push_back(text.substr(i, n));
        return out;
    }

    qtest::TempDir tmp_{"quorvex-inspect"};
    std::string dir_;
    std::vector<char> buf_;
    http_msg msg_{};
};

inline std::string get(const std::string &target, const std::string &extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: a\r\n" + extra + "\r\n";
}

inline std::string post(const std::string &target, const std::string &body,
                        const std::string &extra = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: a\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace inspect_test
