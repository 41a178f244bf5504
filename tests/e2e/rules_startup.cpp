// The real binary's firewall start-up: the rule set is loaded from beside the
// executable before anything else, and a missing rules directory ends the
// process before the proxy configuration is even read.
#include <gtest/gtest.h>

#include <string>

#include "support/daemon.h"

namespace {

const char CRS_FIRST[] =
    "The OWASP ModSecurity Core Rule Set (CRS) is a set of generic attack detection rules for use "
    "with ModSecurity or compatible web application firewalls. \n";
const char CRS_LAST[] =
    "The OWASP ModSecurity Core Rule Set is distributed under Apache Software License (ASL) "
    "version 2. For More Rules Please visit ";

TEST(RulesStartup, MissingRulesDirectoryEndsWithStatusOneBeforeConfiguration) {
    qtest::FirewallHome home("ruleEngine drop\n", /*rules_dir=*/false);
    // An option the configuration would reject: it is never looked at.
    qtest::RunResult r = qtest::run_binary(home.bin, {"--no-such-option"}, home.dir.path);
    ASSERT_NE(r.status, -1) << "timed out";
    EXPECT_TRUE(r.exited_with(1)) << r.out << r.err;
    EXPECT_EQ(r.out.rfind(CRS_FIRST, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Not found any rules,Please visit "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Open rule dir error...: "), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(CRS_LAST), std::string::npos);
}

TEST(RulesStartup, RulesComeFromBesideTheExecutableNotTheWorkingDirectory) {
    qtest::FirewallHome home("SecRulesEnabled\n");
    home.add_rule_file("a.rule", "MainRule \"str:x\" \"mz:ARGS\" id:1001;\n");
    home.add_rule_file("b.rule.bak", "SecRulesEnabled\n");
    qtest::TempDir elsewhere{"quorvex-cwd"}; // holds no firewall files at all
    qtest::RunResult r = qtest::run_binary(home.bin, {"--help"}, elsewhere.path);
    ASSERT_NE(r.status, -1) << "timed out";
    // The location check runs after "ml.cfg" and again after the one ".rule" file.
    const std::string warn = "ngx_conf_log_error";
    ASSERT_EQ(r.out.rfind(warn + CRS_FIRST, 0), 0u) << r.out;
    size_t second = r.out.find(warn, warn.size());
    ASSERT_NE(second, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(warn, second + warn.size()), std::string::npos) << r.out; // .bak unread
    size_t last = r.out.find(CRS_LAST);
    ASSERT_NE(last, std::string::npos) << r.out;
    EXPECT_LT(second, last);
    EXPECT_EQ(r.out.find("Not found any rules"), std::string::npos);
}

} // namespace
