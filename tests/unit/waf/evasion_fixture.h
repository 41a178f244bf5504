// Evasion tests: the example firewall home (examples/ml.cfg and
// examples/rules/) loaded as the daemon loads it, plus a few rules for the
// zones the naxsi dialect cannot name, and helpers that frame one attack
// value in the ways a client can send it.
#pragma once

#include <dirent.h>

#include <string>
#include <vector>

#include "inspect_fixture.h"
#include "rules_fixture.h"
#include "util/ringbuffer.h"

namespace evasion_test {

// Rule ids of the example rule set that the tests expect.
enum : int {
    ID_SQLI = 1001,
    ID_XSS = 1002,
    ID_SQLI_AGENT = 1003,
    ID_SQLI_HEADER = 1005, // the detectors on every header and each cookie
    ID_SCANNER = 1201,
    ID_SENSITIVE = 1301,
    ID_TRAVERSAL = 1101,
    ID_ENC_TRAVERSAL = 1102,
    ID_UTF8 = 200,
    ID_BLACK = 101,
    // Added by the fixture.
    ID_COOKIE = 1400,
    ID_FILE = 1500,
    ID_MARK = 50, // marks a request, no attack
};

// The attack values, as they travel in a query string or form body.
constexpr const char *kSqli = "1'%20or%201=1--";
constexpr const char *kXss = "%3Cscript%3Ealert(1)%3C/script%3E";
constexpr const char *kTraversal = "../../etc/passwd";

// Percent-encodes every byte; case 0 upper-case hex, 1 lower-case, 2 mixed.
inline std::string encode_all(const std::string &raw, int hex_case) {
    static const char up[] = "0123456789ABCDEF", lo[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < raw.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        const char *digits = hex_case == 0 ? up : hex_case == 1 ? lo : ((i % 2) ? up : lo);
        out += '%';
        out += digits[c >> 4];
        out += (hex_case == 2) ? ((i % 2) ? lo : up)[c & 15] : digits[c & 15];
    }
    return out;
}

inline std::string chunked(const std::vector<std::string> &parts,
                           const std::string &size_prefix = "") {
    std::string s;
    char hex[32];
    for (const auto &p : parts) {
        snprintf(hex, sizeof hex, "%zx", p.size());
        s += size_prefix + hex + "\r\n" + p + "\r\n";
    }
    return s + "0\r\n\r\n";
}

inline std::string chunked_post(const std::string &target, const std::vector<std::string> &parts,
                                const std::string &size_prefix = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked(parts, size_prefix);
}

// One multipart/form-data body with a field and, if file is given, a file part.
inline std::string multipart_post(const std::string &field_value, const std::string &file = "",
                                  const std::string &boundary = "XyZ123") {
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\n" +
                       field_value + "\r\n";
    if (!file.empty())
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"up\"; filename=\"" +
                file + "\"\r\nContent-Type: application/octet-stream\r\n\r\nDATA\r\n";
    body += "--" + boundary + "--\r\n";
    return inspect_test::post("/upload.php", body,
                              "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n");
}

class Evasion : public ::testing::Test {
  protected:
    static constexpr size_t kBufSize =
        RINGBUFFER_DEFAULT_DATA_LEN + 1; // a connection's spare ring buffer
    qtest::TempDir home{"quorvex-evasion"};

    void SetUp() override {
        ASSERT_TRUE(qtest::write_file(home / "ml.cfg", qtest::example_ml_cfg()));
        ASSERT_TRUE(qtest::copy_example_rules(home / "rules"));
        ASSERT_TRUE(qtest::write_file(home / "rules/black_url.data", "/wp-login.php\n"));
        ASSERT_EQ(init_pools(), 1);
        nx_set_pid_path((home / "quorvex.pid").c_str());
        testing::internal::CaptureStdout();
        ASSERT_EQ(init_rules_from((home.path + "/").c_str()), 0);
        testing::internal::GetCapturedStdout();
        inspect_test::push_str_rule(&main_cf->cookie_rules, ID_COOKIE, "union select",
                                    "cookie sqli");
        inspect_test::push_str_rule(&main_cf->file_rules, ID_FILE, ".php", "php upload");
        inspect_test::push_str_rule(&main_cf->arg_rules, ID_MARK, "trackme", "marked");
        ASSERT_EQ(gvar.action, NX_ACTION_DROP);
        reset();
    }

    void TearDown() override {
        http_msg_release(&msg_);
        rtest::drop_loaded_home();
    }

    void reset() {
        http_msg_release(&msg_);
        buf_.assign(kBufSize, 'Z');
        msg_ = http_msg{};
        http_msg_attach(&msg_, buf_.data(), buf_.size());
    }

    // Feeds the chunks on a fresh connection; returns the id of the attack
    // that dropped it, minus the status of a refusal (-400, -413, -431), or 0 when every
    // chunk passed. Stdout of the inspection is swallowed.
    int dropped_by(const std::vector<std::string> &chunks) {
        reset();
        testing::internal::CaptureStdout();
        int id = 0;
        for (const auto &c : chunks) {
            int v = process_http(c.data(), c.size(), &msg_);
            if (v == HTTP_DROP) {
                id = msg_.rule_id;
                break;
            }
            if (v == HTTP_REFUSE) {
                id = -msg_.refuse_status;
                break;
            }
        }
        testing::internal::GetCapturedStdout();
        return id;
    }
    int dropped_by(const std::string &one) { return dropped_by(std::vector<std::string>{one}); }

    std::vector<char> buf_;
    http_msg msg_{};
};

} // namespace evasion_test
