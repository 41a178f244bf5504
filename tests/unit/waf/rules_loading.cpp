// Rule-set loading against a temporary firewall home.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "rules_fixture.h"

namespace {

using rtest::ids_of;
using rtest::lists_of;

// Compared as a prefix of the printed output: at the very start after a good load, and right
// behind "ngx_conf_log_error" in the fatal case. The blank before the newline is part of the
// comparison.
const char CRS_FIRST[] =
    "The OWASP ModSecurity Core Rule Set (CRS) is a set of generic attack detection rules for use "
    "with ModSecurity or compatible web application firewalls. \n";

// Runs the whole start-up load on a throwaway home directory, unlike rtest::RuleSet, which hands
// single files to the naxsi reader.
class RulesLoading : public ::testing::Test {
  protected:
    qtest::TempDir home{"quorvex-home"};
    // Built from home, so it must stay declared after it: members are initialised in declaration
    // order. The trailing slash is needed because "rules/" is appended directly.
    std::string exe_dir = home.path + "/";
    void SetUp() override {
        ASSERT_EQ(init_pools(), 1);
        nx_set_pid_path((home / "quorvex.pid").c_str());
    }
    // Runs before the members are destroyed, so home still exists while the loaded state is
    // dropped.
    void TearDown() override { rtest::drop_loaded_home(); }
    // A failed ASSERT here leaves put() but not the calling test, which goes on without the file.
    void put(const std::string &rel, const std::string &content) {
        ASSERT_TRUE(qtest::write_file(home / rel, content));
    }
    // The output goes through a pointer because the return value is the loader's result. Capturing
    // ends before the return, as googletest allows one stdout capture at a time.
    int run(std::string *out) {
        testing::internal::CaptureStdout();
        int rc = init_rules_from(exe_dir.c_str());
        *out = testing::internal::GetCapturedStdout();
        return rc;
    }
};

TEST_F(RulesLoading, ReadsMainConfigThenRuleFilesByName) {
    // Each file carries its own id, so a name wrongly read or skipped shows up as that id in
    // lists_of().
    put("ml.cfg", "ruleEngine drop\n"
                  "MainRule \"str:fromml\" \"mz:ARGS\" id:1001;\n");
    put("rules/a.rule", "MainRule \"str:fromrule\" \"mz:ARGS\" id:1002;\n");
    put("rules/b.rules", "MainRule \"str:fromrules\" \"mz:ARGS\" id:1003;\n");
    put("rules/c.rule.bak", "MainRule \"str:bak\" \"mz:ARGS\" id:1004;\n");
    put("rules/crs.conf.bak", "SecRule ARGS \"@rx bak\" \"id:1005,msg:'bak'\"\n");
    put("rules/d.conf", "SecRule ARGS \"@rx evil\" \"id:1006,msg:'evil arg'\"\n");
    put("rules/e.txt", "MainRule \"str:txt\" \"mz:ARGS\" id:1007;\n");
    // Read by both readers: the naxsi reader takes the MainRule, the other the SecRule.
    put("rules/x.rule.conf", "MainRule \"str:both\" \"mz:HEADERS\" id:1008;\n"
                             "SecRule ARGS \"@rx both\" \"id:1009,msg:'both'\"\n");
    ASSERT_EQ(mkdir((home / "rules/sub.rule").c_str(), 0755), 0); // not a regular file
    put("elsewhere.rule", "MainRule \"str:link\" \"mz:ARGS\" id:1010;\n");
    // The target is a well-formed rule and the link's name ends in ".rule", so the absence of 1010
    // shows that links are not followed.
    ASSERT_EQ(symlink((home / "elsewhere.rule").c_str(), (home / "rules/link.rule").c_str()), 0);

    std::string out;
    ASSERT_EQ(run(&out), 0);
    EXPECT_EQ(gvar.action, NX_ACTION_DROP);

    auto ids = ids_of(main_cf->arg_rules);
    ASSERT_FALSE(ids.empty());
    // Just the front is compared; the order among the files of rules/ is not asserted here.
    EXPECT_EQ(ids.front(), 1001); // "ml.cfg" comes first
    const struct {
        int64_t id;
        unsigned lists;
    } expect[] = {
        {1001, rtest::IN_PATH | rtest::IN_ARG},
        {1002, rtest::IN_PATH | rtest::IN_ARG},
        {1003, rtest::IN_PATH | rtest::IN_ARG},
        {1004, 0},
        {1005, 0},
        {1006, rtest::IN_ARG}, // SecRule args: arguments only
        {1007, 0},
        {1008, rtest::IN_HEADER},
        {1009, rtest::IN_ARG},
        {1010, 0},
    };
    // The whole bit set is compared, so a rule in one list too many fails as well: 1002 must give
    // exactly 2 | 4 = 6.
    for (const auto &e : expect)
        EXPECT_EQ(lists_of(e.id), e.lists) << e.id;

    // rfind() with position 0 tests for a prefix, since no later match can count.
    EXPECT_EQ(out.rfind(CRS_FIRST, 0), 0u) << out;
    EXPECT_NE(out.find("The OWASP ModSecurity Core Rule Set is distributed under Apache Software "
                       "License (ASL) version 2. For More Rules Please visit "),
              std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 3), "/\n\n");
    EXPECT_STREQ(nx_rules_dir(), (exe_dir + "rules/").c_str());
}

TEST_F(RulesLoading, EmptyHomeWithRulesDirectoryStarts) {
    ASSERT_EQ(mkdir((home / "rules").c_str(), 0755), 0);
    std::string out;
    EXPECT_EQ(run(&out), 0); // no "ml.cfg" is no error
    // The list stays null rather than empty until a rule is placed in it, which is why ids_of()
    // and find_rule() accept null.
    EXPECT_EQ(main_cf->arg_rules, nullptr);
    EXPECT_EQ(gvar.action, NX_ACTION_ALERT);
}

TEST_F(RulesLoading, MissingRulesDirectoryIsFatal) {
    put("ml.cfg", "SecRulesEnabled\n");
    std::string out;
    EXPECT_EQ(run(&out), -1);
    // "ngx_conf_log_error" comes from "ml.cfg", which enables rules without a denied URL. Its
    // place before the banner shows that the main config is read before the missing directory is
    // noticed.
    EXPECT_EQ(out.rfind(std::string("ngx_conf_log_error") + CRS_FIRST, 0), 0u) << out;
    EXPECT_NE(out.find("Not found any rules,Please visit "), std::string::npos);
    EXPECT_NE(out.find(" to download the OWASP ModSecurity Core Rule...\n\n"), std::string::npos);
}

TEST_F(RulesLoading, InitRulesFailsWithoutRules) {
    // The test binary's own directory is the home; it has no rules directory. Run apart:
    // the failed load leaves the process's firewall state half built.
    char dir[512], name[512];
    ASSERT_GT(get_executable_path(dir, name, sizeof(dir)), 0);
    struct stat st;
    if (stat((std::string(dir) + "rules").c_str(), &st) == 0) GTEST_SKIP() << "rules/ exists";
    // EXPECT_EXIT runs the statement in a child process and matches the text against its stderr.
    // Code 3 stands for the expected -1, so an ordinary exit with 0 or 1 cannot pass for it.
    EXPECT_EXIT(exit(init_rules() == -1 ? 3 : 0), testing::ExitedWithCode(3),
                "Open rule dir error...");
}

TEST_F(RulesLoading, PidFileAndExecutablePath) {
    get_pid();
    // The file holds the bare decimal number, with no newline after it.
    EXPECT_EQ(qtest::read_file(home / "quorvex.pid"), std::to_string(getpid()));
    nx_set_pid_path((home / "no/such/dir/quorvex.pid").c_str());
    get_pid(); // silently nothing
    EXPECT_EQ(access((home / "no/such/dir/quorvex.pid").c_str(), F_OK), -1);

    char dir[512], name[512];
    int n = get_executable_path(dir, name, sizeof(dir));
    ASSERT_GT(n, 0);
    EXPECT_EQ(dir[n - 1], '/');
    // The result is the length of the directory part including its final slash, so dir and name
    // can be joined as they are.
    EXPECT_EQ(static_cast<size_t>(n), strlen(dir));
    char target[1024];
    ssize_t t = readlink("/proc/self/exe", target, sizeof(target) - 1);
    ASSERT_GT(t, 0);
    // readlink() does not terminate its result; the size passed above leaves room for this byte.
    target[t] = '\0';
    EXPECT_EQ(std::string(dir) + name, target);
    EXPECT_EQ(get_executable_path(dir, name, 2), -1); // too small
}

TEST_F(RulesLoading, InitPoolsRestoresDefaults) {
    gvar.action = NX_ACTION_DROP;
    gvar.request_args_limit = 1;
    // Gives the block page a value of its own first, so the pointer comparison below proves that
    // the default was put back.
    ASSERT_EQ(nx_set_denied_url("/x", 2), 0);
    ASSERT_EQ(init_pools(), 1);
    EXPECT_EQ(gvar.action, NX_ACTION_ALERT);
    EXPECT_EQ(gvar.request_args_limit, 128);
    EXPECT_EQ(gvar.block_page, nx_default_block_page);
    ASSERT_NE(main_cf, nullptr);
    ASSERT_NE(main_cf->locations, nullptr);
    EXPECT_EQ(main_cf->locations->nelts, 0u);
    // The location array is allocated up front with room for ten, while the rule lists start as
    // null.
    EXPECT_EQ(main_cf->locations->nalloc, 10u);
    EXPECT_EQ(main_cf->path_rules, nullptr);
    EXPECT_EQ(conf->enabled, 0u);
    EXPECT_EQ(cf->pool, cf_pool);
}

} // namespace
