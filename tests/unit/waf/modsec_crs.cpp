// The OWASP Core Rule Set as Debian packages it, read from a temporary rules directory:
// no crash or hang, a listing line per accepted rule, and classic attacks in query
// arguments found by the subset that was read.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "modsec_release.h"
#include "support/daemon.h"
#include "waf/http_inspect.h"
#include "waf/modsecurity.h"
#include "waf/pool.h"
#include "waf/rules.h"

namespace {

const char *const crs_dirs[] = {"/usr/share/modsecurity-crs/rules/",
                                "/usr/share/owasp-modsecurity-crs/rules/"};

// Returns the first directory that opens, or an empty string if none does. The path keeps its
// trailing slash, because callers append file names to it directly.
std::string crs_dir() {
    for (const char *d : crs_dirs)
        if (DIR *dir = opendir(d)) {
            closedir(dir);
            return d;
        }
    return "";
}

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') out.emplace_back(e->d_name);
    closedir(d);
    // readdir promises no order. Sorting makes the files load in the same sequence on every
    // machine.
    std::sort(out.begin(), out.end());
    return out;
}

// Counts line ends, so a last line without one is not counted: "a\nb" gives 1.
size_t count_lines(const std::string &s) {
    return std::count(s.begin(), s.end(), '\n');
}

// A list that was never created counts as empty, so callers need no null check.
size_t list_size(const nx_array *a) {
    return a ? a->nelts : 0;
}

class Crs : public ::testing::Test {
  protected:
    // Stays null until a rule set has been found, and so also tells SetUp whether there is
    // anything to test.
    static inline qtest::TempDir *home = nullptr;
    static inline std::string listing;
    static inline uint64_t accepted = 0;
    static inline size_t conf_files = 0;

    static void SetUpTestSuite() {
        const std::string src = crs_dir();
        if (src.empty()) return;
        home = new qtest::TempDir("quorvex-crs");
        const std::string rules = home->path + "/rules/";
        // Copies every file, not just the .conf ones, since rules can name data files that lie
        // beside them.
        for (const std::string &n : names_in(src))
            qtest::write_file(rules + n, qtest::read_file(src + n));
        ASSERT_EQ(init_pools(), 1);
        // The counter may already have moved in this process, so only the difference made by this
        // load is kept.
        const uint64_t before = mod_rules_accepted();
        testing::internal::CaptureStdout();
        mod_set_engine_dispatch(0); // the first-match reader on the rule set's files
        // Looks for .conf anywhere in the name, so a file called x.conf.example is read and
        // counted as well.
        for (const std::string &n : names_in(rules))
            if (n.find(".conf") != std::string::npos) {
                read_modsecurity_config_file(rules.c_str(), n.c_str());
                ++conf_files;
            }
        // The switch is not tied to this suite; left at 0 it would also apply to rules read later
        // in the same process.
        mod_set_engine_dispatch(1);
        fflush(stdout);
        listing = testing::internal::GetCapturedStdout();
        accepted = mod_rules_accepted() - before;
    }
    static void TearDownTestSuite() {
        if (home) modsec_release_rule_set();
        delete home;
        home = nullptr;
    }
    void SetUp() override {
        // `./run test` installs the rule set, so in CI its absence is a fault.
        if (!home && getenv("CI") != nullptr) FAIL() << "modsecurity-crs is not installed";
        if (!home) GTEST_SKIP() << "modsecurity-crs is not installed";
    }

    // Inspects one request on a fresh record; returns the verdict and the finding.
    static int inspect(const std::string &req, int32_t *rule_id) {
        // The record works in this buffer, so the buffer must outlive it: the release comes before
        // buf goes out of scope, and the rule id is copied out before the release.
        std::vector<char> buf(HTTP_BUF_MIN_SIZE + 1);
        http_msg msg{};
        http_msg_attach(&msg, buf.data(), buf.size());
        int v = process_http(req.data(), req.size(), &msg);
        *rule_id = msg.rule_id;
        http_msg_release(&msg);
        return v;
    }
};

TEST_F(Crs, LoadsWithOneListingLinePerAcceptedRule) {
    EXPECT_GT(conf_files, 20u);
    printf("CRS: %zu .conf files, %llu rules accepted; lists: header %zu, arg %zu, cookie %zu, "
           "file %zu, ddos %zu\n",
           conf_files, static_cast<unsigned long long>(accepted), list_size(main_cf->header_rules),
           list_size(main_cf->arg_rules), list_size(main_cf->cookie_rules),
           list_size(main_cf->file_rules), list_size(main_cf->ddos_rules));
    // The limits here are floors, not exact numbers, because the installed package decides how
    // many rules there are.
    EXPECT_GT(accepted, 100u);
    // Holds only if an accepted rule prints exactly one line and a rejected one prints nothing.
    EXPECT_EQ(count_lines(listing), accepted);
    // Every line is a listing line: "<id>        severity:'...'        <msg>".
    size_t pos = 0, critical = 0;
    // Walks the listing line by line. The step to end + 1 relies on each line, the last included,
    // ending in a line feed.
    while (pos < listing.size()) {
        const size_t end = listing.find('\n', pos);
        const std::string line = listing.substr(pos, end - pos);
        EXPECT_TRUE(line.find("        severity:'CRITICAL'        ") != std::string::npos ||
                    line.find("        severity:'WARNING'        ") != std::string::npos)
            << line;
        critical += line.find("'CRITICAL'") != std::string::npos;
        pos = end + 1;
    }
    EXPECT_GT(critical, 0u);
    // Rules this firewall cannot evaluate stay out: nothing lands in the DDOS list.
    EXPECT_EQ(list_size(main_cf->ddos_rules), 0u);
    EXPECT_GT(list_size(main_cf->arg_rules), 100u);
    EXPECT_GT(list_size(main_cf->header_rules), 0u);
}

// Most payloads are percent-encoded, so they match only after decoding: 1%27%20OR%20%271%27%3D%271
// becomes 1' OR '1'='1. The scanner row has a harmless query and is found by its User-Agent
// instead.
TEST_F(Crs, ClassicAttacksInQueryArgumentsAreFound) {
    struct {
        const char *what;
        std::string request;
    } attacks[] = {
        {"sql injection", "GET /item?id=1%27%20OR%20%271%27%3D%271 HTTP/1.1\r\nHost: a\r\n\r\n"},
        {"union select", "GET /item?id=1%20UNION%20SELECT%20password%20FROM%20users HTTP/1.1\r\n"
                         "Host: a\r\n\r\n"},
        {"xss", "GET /search?q=%3Cscript%3Ealert(1)%3C%2Fscript%3E HTTP/1.1\r\nHost: a\r\n\r\n"},
        {"xss handler", "GET /search?q=%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E HTTP/1.1\r\n"
                        "Host: a\r\n\r\n"},
        {"scanner agent",
         "GET /?a=1 HTTP/1.1\r\nHost: a\r\nUser-Agent: sqlmap/1.5.2#stable\r\n\r\n"},
        {"path traversal", "GET /?file=..%2F..%2F..%2Fetc%2Fpasswd HTTP/1.1\r\nHost: a\r\n\r\n"},
    };
    for (auto &a : attacks) {
        int32_t id = 0;
        const int v = inspect(a.request, &id);
        EXPECT_EQ(v, HTTP_ALERT) << a.what << " id " << id;
        // Ids up to 100 can be recorded without counting as an attack, so the finding has to lie
        // above that.
        EXPECT_GT(id, 100) << a.what;
    }
}

// Guards against rules that match too much. A low id may remain in the record as long as the
// request passes.
TEST_F(Crs, PlainRequestsPass) {
    const std::string clean[] = {
        "GET / HTTP/1.1\r\nHost: a\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n\r\n",
        "GET /list?page=2&sort=name&order=asc HTTP/1.1\r\nHost: a\r\nUser-Agent: "
        "Mozilla/5.0\r\n\r\n",
    };
    for (auto &req : clean) {
        int32_t id = 0;
        const int v = inspect(req, &id);
        EXPECT_TRUE(v == HTTP_PASS || v == HTTP_NEW_HEAD) << req << " id " << id;
        EXPECT_LE(id, 100) << req;
    }
}

} // namespace
