// Shared set-up of the learning tests: a temporary "train/" directory and GAN
// file handed to the module as descriptors, an empty URL tree, and builders of
// training files and GAN records.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "learn/learn.h"
#include "support/daemon.h"
#include "learn/learn_internal.h"
#include "learn/ngx_crc32.h"

namespace learn_test {

// Hash that goes with a URL key into the tree and into the training file name. It must be taken
// over the same string, with the leading 'P' of a POST key included.
inline uint32_t crc_of(const std::string &s) {
    return ngx_crc32_long(reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

// One training record as capture writes it.
inline std::string record(const std::string &payload) {
    // Header, payload and final NUL are the upper limit: decoding can only shorten a value. The
    // result is cut to the returned size, as "q=Hello%20W" keeps 9 of its 11 bytes.
    std::vector<char> out(LEARN_HDR + payload.size() + 1);
    size_t n = train_build_record(payload.data(), payload.size(), out.data());
    return std::string(out.data(), n);
}

inline std::string records(const std::vector<std::string> &payloads) {
    std::string s;
    for (const auto &p : payloads)
        s += record(p);
    return s;
}

// A missing file reads as "", the same as an empty one, so a test that cares must check existence
// separately.
inline std::string read_all(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "";
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

class Learn : public ::testing::Test {
  protected:
    // The module keeps its state in globals, so each test starts by giving it new descriptors, an
    // empty tree and a fixed clock. After a failed assertion here the test body is skipped, but
    // TearDown still runs.
    void SetUp() override {
        ASSERT_EQ(ngx_crc32_table_init(), 0);
        ASSERT_FALSE(tmp_.path.empty());
        dir_ = tmp_.path;
        train_ = dir_ + "/train/";
        ASSERT_EQ(mkdir(train_.c_str(), 0700), 0);
        gan_path_ = dir_ + "/gan.rule";
        train_fd_ = open(train_.c_str(), O_RDONLY | O_DIRECTORY);
        // Write-only and appending: tests read the file back through its path, not through this
        // descriptor.
        gan_fd_ = open(gan_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        ASSERT_GE(train_fd_, 0);
        ASSERT_GE(gan_fd_, 0);
        learn_use_dirs(train_fd_, gan_fd_);
        learn_reset();
        learn_now = fixed_now;
        now_ = 1000000;
    }

    // The module lets go of the descriptors before they are closed, so it is not left holding
    // closed numbers. The real clock is put back for tests outside this fixture.
    void TearDown() override {
        learn_reset();
        learn_use_dirs(-1, -1);
        close(train_fd_);
        close(gan_fd_);
        learn_now = time;
    }

    // Has the signature of time(), which it replaces. A test moves the clock by changing now_.
    static time_t fixed_now(time_t *t) {
        if (t) *t = now_;
        return now_;
    }

    // A known URL returns its node with the statistics it already has. Call learn_reset() first
    // where a fresh node is needed.
    url_node *node(const std::string &url) {
        url_node *n = learn_lookup(url.c_str());
        return n ? n : ngx_insert_file(url.c_str(), crc_of(url), false);
    }

    std::string train_file(const std::string &url) {
        char name[1024];
        // The first character decides the method: keys of POST URLs start with 'P', those of GET
        // URLs with '/'.
        if (!train_file_name(url.c_str(), crc_of(url), url[0] == 'P', name, sizeof name)) return "";
        return train_ + name;
    }

    void write_train(const std::string &url, const std::string &bytes) {
        FILE *f = fopen(train_file(url).c_str(), "wb");
        // Leaves only this helper on failure; the calling test goes on with the failure recorded.
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }

    // Learns the node of url from bytes as its training file.
    int learn_bytes(url_node *n, std::string bytes) {
        // bytes is a copy, so the learner gets a writable buffer and the caller's string stays as
        // it was.
        return learn_from_train_data(n, bytes.data(), bytes.size());
    }

    const arg_rule *rule(const url_node *n, const std::string &name) {
        for (uint32_t i = 0; i < n->n_rules; i++)
            if (name == n->args_rules[i].name) return &n->args_rules[i];
        return nullptr;
    }

    qtest::TempDir tmp_{"quorvex-learn"};
    std::string dir_, train_, gan_path_;
    int train_fd_ = -1, gan_fd_ = -1;
    static inline time_t now_ = 0;
};

} // namespace learn_test
