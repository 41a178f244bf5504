// Shared helpers of the rule-engine tests: a fresh rule set per test, rule
// files in a temporary directory, and lookups in the rule lists.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "waf/http_inspect.h"
#include "waf/pool.h"
#include "waf/cc_ddos.h"
#include "waf/rules.h"
#include "waf/url_lists.h"

namespace rtest {

inline std::vector<nx_rule> rules_of(const nx_array *list) {
    std::vector<nx_rule> out;
    if (!list) return out;
    const auto *r = static_cast<const nx_rule *>(list->elts);
    out.assign(r, r + list->nelts);
    return out;
}

inline std::vector<int64_t> ids_of(const nx_array *list) {
    std::vector<int64_t> out;
    for (const nx_rule &r : rules_of(list))
        out.push_back(r.id);
    return out;
}

inline std::string text(const nx_str *s) {
    return s ? std::string(reinterpret_cast<const char *>(s->data), s->len) : std::string();
}

// Which lists hold a rule of this id (bits by inspection point).
enum : unsigned {
    IN_HEADER = 1,
    IN_PATH = 2,
    IN_ARG = 4,
    IN_FILE = 8,
    IN_COOKIE = 16,
    IN_DDOS = 32,
    IN_NAME = 64
};
inline unsigned lists_of(int64_t id) {
    const std::pair<nx_array *, unsigned> lists[] = {
        {main_cf->header_rules, IN_HEADER}, {main_cf->path_rules, IN_PATH},
        {main_cf->arg_rules, IN_ARG},       {main_cf->file_rules, IN_FILE},
        {main_cf->cookie_rules, IN_COOKIE}, {main_cf->ddos_rules, IN_DDOS},
        {main_cf->name_rules, IN_NAME}};
    unsigned bits = 0;
    for (auto [list, bit] : lists)
        for (int64_t got : ids_of(list))
            if (got == id) bits |= bit;
    return bits;
}

// First rule of this id in any list, or null.
inline const nx_rule *find_rule(int64_t id) {
    nx_array *lists[] = {main_cf->header_rules, main_cf->path_rules,   main_cf->arg_rules,
                         main_cf->file_rules,   main_cf->cookie_rules, main_cf->ddos_rules,
                         main_cf->name_rules};
    for (nx_array *list : lists) {
        if (!list) continue;
        const auto *r = static_cast<const nx_rule *>(list->elts);
        for (uintptr_t i = 0; i < list->nelts; i++)
            if (r[i].id == id) return &r[i];
    }
    return nullptr;
}

// A value as the parsers hand it over: NUL-terminated at its length.
struct value {
    std::string buf;
    nx_str str;
    explicit value(std::string s) : buf(std::move(s)) {
        buf.push_back('\0');
        str = nx_str{buf.size() - 1, reinterpret_cast<u_char *>(buf.data())};
    }
};

// Undoes what a test's rule-set loading started beside the rules.
inline void drop_loaded_home() {
    nx_set_pid_path(nullptr);
    free_www_files();
    close_cc_ddos();
    nx_set_exe_dir(nullptr);
}

// Checks one value at a point with a fresh record; returns the record.
inline http_msg check(const std::string &v, int zone, int *rc = nullptr) {
    http_msg msg{};
    value val(v);
    int r = chk_all_rules(&val.str, zone, &msg);
    if (rc) *rc = r;
    msg.match_str = nullptr; // points into val, gone after return
    return msg;
}

class RuleSet : public ::testing::Test {
  protected:
    qtest::TempDir dir{"quorvex-rules"};
    std::string dir_slash = dir.path + "/";
    void SetUp() override { ASSERT_EQ(init_pools(), 1); }
    // Reads text as a naxsi-dialect file; returns what the reader printed.
    std::string load(const std::string &content, const std::string &name = "t.rule") {
        EXPECT_TRUE(qtest::write_file(dir_slash + name, content));
        testing::internal::CaptureStdout();
        read_naxsi_config_file(dir_slash.c_str(), name.c_str());
        return testing::internal::GetCapturedStdout();
    }
    static http_msg check(const std::string &v, int zone, int *rc = nullptr) {
        return rtest::check(v, zone, rc);
    }
};

} // namespace rtest
