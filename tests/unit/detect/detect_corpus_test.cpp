// Quality bar of the detectors, measured the way operators measure it:
// through the quorvex-detect driver on the shared attack and benign corpora.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"

// Measures detection and false-positive rates by spawning the driver binary on corpus files and
// reading back one "S X" line per value. classify() wraps run_driver() and turns its output file
// into pairs of booleans, which the corpus tests sum into percentages and hold against fixed
// limits. payload_list_lines() selects corpus rows by index, so a plain corpus, its verdicts and
// its source table must stay aligned line for line. Within a test each classify() call rewrites
// the same out.txt and parses it before returning, so calls must not overlap.
extern char **environ;

namespace {

const std::string kCorpus = std::string(QUORVEX_SOURCE_DIR) + "/../shared/detect";

bool exists(const std::string &p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

std::string read_file(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A final newline adds no element, but a blank line inside the data does: "a\n\nb\n" gives "a", ""
// and "b". The corpus tests compare this count with the driver's verdict count, so both must split
// values alike.
std::vector<std::string> lines_of(const std::string &data) {
    std::vector<std::string> out;
    size_t b = 0;
    while (b < data.size()) {
        size_t e = data.find('\n', b);
        if (e == std::string::npos) e = data.size();
        out.push_back(data.substr(b, e - b));
        b = e + 1;
    }
    return out;
}

using qtest::TempDir;

// Runs the driver with stdout into out_path; waits at most 120 s and kills
// it by PID after that. Returns the exit status, -1 on failure or timeout.
int run_driver(const std::vector<std::string> &args, const std::string &out_path) {
    // posix_spawn takes mutable char pointers, so argv points into bin and copy. Both must stay
    // alive and unresized until the spawn call returns.
    std::vector<char *> argv;
    std::string bin = QUORVEX_DETECT_BINARY;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (std::string &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child opens the file as its descriptor 1. O_TRUNC matters because callers reuse the
    // path, and verdicts of a longer earlier run would otherwise remain at the end.
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number itself, and on failure there is no child to wait for.
    if (rc != 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        int st = 0;
        // WNOHANG yields 0 while the child still runs, which lets the loop reach the deadline
        // check and the short sleep.
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        // A child ended by a signal has no exit status, so it is reported as -1.
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        if (r < 0 || std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Verdicts "S X" per value of a file (decoded with -u when asked).
std::vector<std::pair<bool, bool>> classify(const std::string &file, bool decode,
                                            const TempDir &tmp) {
    std::vector<std::string> args;
    if (decode) args.push_back("-u");
    args.push_back(file);
    std::string out = tmp.path + "/out.txt";
    std::vector<std::pair<bool, bool>> v;
    // A failed run gives the same empty vector as a run without output, so callers check the size
    // before they index or divide.
    if (run_driver(args, out) != 0) return v;
    for (const std::string &l : lines_of(read_file(out))) {
        // One malformed line discards the whole result, because dropping just that line would
        // shift every later verdict against its corpus row.
        if (l.size() != 3 || l[1] != ' ') return {};
        v.push_back({l[0] == '1', l[2] == '1'});
    }
    return v;
}

// Line numbers (0-based) of a corpus that come from at least one public
// payload list, not only from the reference library's own test data.
std::set<size_t> payload_list_lines(const std::string &sources) {
    std::set<size_t> out;
    std::vector<std::string> rows = lines_of(read_file(sources));
    // Row 0 is skipped as the header.
    for (size_t r = 1; r < rows.size(); r++) {
        size_t tab = rows[r].find('\t');
        if (tab == std::string::npos) continue;
        size_t line = std::stoul(rows[r].substr(0, tab));
        std::string rest = rows[r].substr(tab + 1);
        bool listed = false;
        size_t b = 0;
        // Splits on " | ": for "client9/a | other/b" the first piece ends at 9 and the next starts
        // at 12. Without a further separator b becomes size + 3, which ends the loop.
        while (b <= rest.size()) {
            size_t e = rest.find(" | ", b);
            if (e == std::string::npos) e = rest.size();
            std::string src = rest.substr(b, e - b);
            while (!src.empty() && src[0] == ' ')
                src.erase(0, 1);
            // rfind with position 0 tests the prefix only. A single source outside client9/ is
            // enough to count the row.
            if (!src.empty() && src.rfind("client9/", 0) != 0) listed = true;
            b = e + 3;
        }
        // The table counts lines from 1, and a 0 would wrap around in the unsigned subtraction.
        if (listed && line > 0) out.insert(line - 1);
    }
    return out;
}

// An empty base gives 0, not NaN. That fails a lower limit but passes an upper one, so tests with
// upper limits need their own check for emptiness.
double pct(size_t a, size_t b) {
    return b ? 100.0 * static_cast<double>(a) / static_cast<double>(b) : 0;
}

class DetectCorpus : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure or a skip in SetUp keeps the test body from running. This applies to the
        // driver tests too, although they write their own input.
        if (!exists(kCorpus + "/sqli.shared.txt")) {
            // CI always has the corpora beside the checkout: a missing one there is a fault,
            // not a reason to pass quietly.
            if (getenv("CI") != nullptr) FAIL() << "shared corpora not found at " << kCorpus;
            GTEST_SKIP() << "shared corpora not found at " << kCorpus;
        }
        ASSERT_TRUE(exists(QUORVEX_DETECT_BINARY)) << "build quorvex-detect first";
        ASSERT_FALSE(tmp.path.empty());
    }
    TempDir tmp{"quorvex-detect-corpus"};
};

TEST_F(DetectCorpus, SqlInjection) {
    auto plain = classify(kCorpus + "/sqli.shared.txt", false, tmp);
    auto enc = classify(kCorpus + "/sqli.enc.shared.txt", true, tmp);
    std::vector<std::string> values = lines_of(read_file(kCorpus + "/sqli.shared.txt"));
    // Verdict i, value i and source index i are matched by position below, so a count mismatch
    // would make the subset rates meaningless.
    ASSERT_EQ(plain.size(), values.size());
    ASSERT_FALSE(enc.empty());
    size_t hit = 0;
    for (auto &v : plain)
        hit += v.first;
    for (auto &v : enc)
        hit += v.first;
    double all = pct(hit, plain.size() + enc.size());

    std::set<size_t> listed = payload_list_lines(kCorpus + "/sqli.shared.sources.tsv");
    ASSERT_FALSE(listed.empty());
    size_t lhit = 0;
    std::string prefixed;
    for (size_t i : listed) {
        ASSERT_LT(i, plain.size());
        lhit += plain[i].first;
        // The prefix moves a payload behind a number: " or 1=1" becomes "1 or 1=1", and a payload
        // without the leading blank is glued to the digit.
        prefixed += "1" + values[i] + "\n";
    }
    { std::ofstream(tmp.path + "/in.txt", std::ios::binary) << prefixed; }
    // The temporary stream above is destroyed, and so flushed, at the end of its statement, before
    // the driver opens the file.
    auto one = classify(tmp.path + "/in.txt", false, tmp);
    ASSERT_EQ(one.size(), listed.size());
    size_t ohit = 0;
    for (auto &v : one)
        ohit += v.first;

    RecordProperty("all", std::to_string(all));
    std::printf("SQLi: all %.2f%%, payload lists %.2f%%, with \"1\" in front %.2f%%\n", all,
                pct(lhit, listed.size()), pct(ohit, listed.size()));
    EXPECT_GE(all, 97.0);
    EXPECT_GE(pct(lhit, listed.size()), 80.0);
    EXPECT_GE(pct(ohit, listed.size()), 92.0);
}

TEST_F(DetectCorpus, CrossSiteScripting) {
    auto plain = classify(kCorpus + "/xss.shared.txt", false, tmp);
    auto enc = classify(kCorpus + "/xss.enc.shared.txt", true, tmp);
    ASSERT_EQ(plain.size(), lines_of(read_file(kCorpus + "/xss.shared.txt")).size());
    ASSERT_FALSE(enc.empty());
    size_t hit = 0;
    for (auto &v : plain)
        hit += v.second;
    for (auto &v : enc)
        hit += v.second;
    std::set<size_t> listed = payload_list_lines(kCorpus + "/xss.shared.sources.tsv");
    ASSERT_FALSE(listed.empty());
    size_t lhit = 0;
    for (size_t i : listed) {
        ASSERT_LT(i, plain.size());
        lhit += plain[i].second;
    }
    double all = pct(hit, plain.size() + enc.size());
    std::printf("XSS: all %.2f%%, payload lists %.2f%%\n", all, pct(lhit, listed.size()));
    EXPECT_GE(all, 96.0);
    EXPECT_GE(pct(lhit, listed.size()), 95.0);
}

TEST_F(DetectCorpus, BenignFalsePositives) {
    auto plain = classify(kCorpus + "/benign.shared.txt", false, tmp);
    auto enc = classify(kCorpus + "/benign.enc.shared.txt", true, tmp);
    ASSERT_EQ(plain.size(), lines_of(read_file(kCorpus + "/benign.shared.txt")).size());
    // Without encoded values the limits below would be judged on the plain corpus alone.
    ASSERT_FALSE(enc.empty());
    size_t s = 0, x = 0;
    for (auto &v : plain)
        s += v.first, x += v.second;
    for (auto &v : enc)
        s += v.first, x += v.second;
    size_t total = plain.size() + enc.size();
    std::printf("benign: SQLi %zu (%.3f%%), XSS %zu (%.3f%%) of %zu\n", s, pct(s, total), x,
                pct(x, total), total);
    // In 10000 values this allows five SQL findings, and the next limit two XSS findings. A value
    // flagged by both detectors counts in both.
    EXPECT_LE(pct(s, total), 0.05);
    EXPECT_LE(pct(x, total), 0.02);
}

TEST_F(DetectCorpus, DriverDecodesAndRejectsBadUsage) {
    // -u decodes %XX in either case; a lone or short '%' stays; '+' stays.
    {
        std::ofstream(tmp.path + "/in.txt", std::ios::binary)
            << "1%20or%201%3d1\n%3Cscript%3E\n100%\n%zz+%2\n";
    }
    auto v = classify(tmp.path + "/in.txt", true, tmp);
    // The values decode to "1 or 1=1", "<script>", "100%" and "%zz+%2", so only the first two may
    // be flagged.
    ASSERT_EQ(v.size(), 4u);
    EXPECT_TRUE(v[0].first);
    EXPECT_TRUE(v[1].second);
    EXPECT_FALSE(v[2].first || v[2].second);
    EXPECT_FALSE(v[3].first || v[3].second);
    // Without -u the same bytes are taken literally.
    auto raw = classify(tmp.path + "/in.txt", false, tmp);
    ASSERT_EQ(raw.size(), 4u);
    EXPECT_FALSE(raw[1].second);

    std::string out = tmp.path + "/out.txt";
    // A call without a file, an unknown -T name and a missing input must each give a nonzero
    // status.
    EXPECT_NE(run_driver({}, out), 0);
    EXPECT_NE(run_driver({"-T", "nope", tmp.path + "/in.txt"}, out), 0);
    EXPECT_NE(run_driver({tmp.path + "/missing.txt"}, out), 0);
}

TEST_F(DetectCorpus, DriverTimingLine) {
    // Format only: one line with both figures (speed is measured by benchmarks).
    { std::ofstream(tmp.path + "/in.txt", std::ios::binary) << "1 or 1=1\nhello\n"; }
    std::string out = tmp.path + "/out.txt";
    ASSERT_EQ(run_driver({"-T", "xss", "-u", tmp.path + "/in.txt"}, out), 0);
    std::vector<std::string> l = lines_of(read_file(out));
    // Two input values still give one line, since timing output replaces the verdicts.
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].rfind("values_per_s=", 0), 0u) << l[0];
    EXPECT_NE(l[0].find(" MB_per_s="), std::string::npos) << l[0];
}

} // namespace
