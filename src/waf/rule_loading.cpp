// Rule-set loading at start-up: the firewall's records, its files beside the
// executable ("ml.cfg", "rules/"), and the start of the other firewall parts.
// Runs once in the manager before any worker exists, so every worker inherits
// the result.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

#include "learn/learn.h"
#include "waf/atklog.h"
#include "waf/cc_ddos.h"
#include "waf/modsecurity.h"
#include "waf/rules.h"
#include "waf/secrule.h"
#include "waf/regex.h"
#include "waf/normalise.h"
#include "waf/url_lists.h"

namespace {

constexpr size_t NX_PATH_MAX = 270;
constexpr const char *DEFAULT_PID_PATH = "/quorvex/pid/quorvex.pid";
constexpr const char *CRS_SITE = "https://coreruleset.org";

char pid_path[NX_PATH_MAX + 1];

bool contains(const char *name, const char *part) {
    return strstr(name, part) != nullptr;
}

} // namespace

// ---- pid file -----------------------------------------------------------------

void nx_set_pid_path(const char *path) {
    snprintf(pid_path, sizeof(pid_path), "%s", path ? path : "");
}

void get_pid() {
    FILE *fp = fopen(pid_path[0] ? pid_path : DEFAULT_PID_PATH, "w+");
    if (!fp) return;
    fprintf(fp, "%d", static_cast<int>(getpid()));
    fclose(fp);
}

// ---- start-up ---------------------------------------------------------------

int init_rules_from(const char *dir) {
    nx_set_exe_dir(dir);
    const char *exe_dir = nx_exe_dir();
    const char *rules_dir = nx_rules_dir();
    if (!main_cf) init_pools();

    read_naxsi_config_file(exe_dir, "ml.cfg");
    printf("The OWASP ModSecurity Core Rule Set (CRS) is a set of generic attack detection "
           "rules for use with ModSecurity or compatible web application firewalls. \n");

    DIR *d = opendir(rules_dir);
    if (!d) {
        perror("Open rule dir error...");
        printf("Not found any rules,Please visit %s to download the OWASP ModSecurity Core "
               "Rule...\n\n",
               CRS_SITE);
        fflush(stdout);
        return -1;
    }
    // Rule order is load order, so files are read in a fixed order: "crs-setup.conf" first
    // (the Core Rule Set's settings must precede its rules, as its include order has it),
    // then every other file by name, byte by byte.
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        const char *name = e->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        if (e->d_type != DT_UNKNOWN && e->d_type != DT_REG) continue;
        if (contains(name, ".bak")) continue;
        // The learned rules are binary records written from request data: never rule text.
        if (strcmp(name, "gan.rule") == 0) continue;
        names.emplace_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
        const bool sa = a == "crs-setup.conf", sb = b == "crs-setup.conf";
        if (sa != sb) return sa;
        return a < b;
    });
    for (const std::string &n : names) {
        const char *name = n.c_str();
        if (contains(name, ".conf")) read_modsecurity_config_file(rules_dir, name);
        if (contains(name, ".rule")) read_naxsi_config_file(rules_dir, name);
    }
    secrule_finish_load();
    printf("The OWASP ModSecurity Core Rule Set is distributed under Apache Software License "
           "(ASL) version 2. For More Rules Please visit %s/\n\n",
           CRS_SITE);
    fflush(stdout);
    chk_prepare_rules();

    if (init_cc_ddos() != 0) return -1;
    read_www_files(gvar.www_dir);
    read_white_url(rules_dir);
    read_black_url(rules_dir);
    init_atk_log();
    open_log_socket();
    return ai_file_train_init(exe_dir);
}

int init_rules() {
    init_pools();
    get_pid();
    char dir[NX_PATH_MAX + 1];
    char name[NX_PATH_MAX + 1];
    if (get_executable_path(dir, name, sizeof(dir)) < 0) {
        printf("get_executable_path:err!\n");
        fflush(stdout);
        return -1;
    }
    return init_rules_from(dir);
}
