// Diagnostic log: line format, connection prefix, TLS error lines, rotation re-open and
// loss of the log directory, fail().
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/daemon.h"
#include "util/logging.h"

namespace {

// Stands in for the connection record: the fields the connection messages read.
struct fake_conn {
    unsigned magic;
    struct sockaddr_storage remote_ip;
    int backend_local_port;
    int fd_up;
    int fd_down;
};

fake_conn make_conn(int family, const char *ip, int port, int backend_port, int fd_up,
                    int fd_down) {
    fake_conn ps;
    memset(&ps, 0, sizeof(ps));
    ps.magic = 0xcf877ed9u;
    ps.backend_local_port = backend_port;
    ps.fd_up = fd_up;
    ps.fd_down = fd_down;
    if (family == AF_INET) {
        auto *a = reinterpret_cast<struct sockaddr_in *>(&ps.remote_ip);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        inet_pton(AF_INET, ip, &a->sin_addr);
    } else if (family == AF_INET6) {
        auto *a = reinterpret_cast<struct sockaddr_in6 *>(&ps.remote_ip);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        inet_pton(AF_INET6, ip, &a->sin6_addr);
    }
    return ps;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The part of a line after "time stamp [pid] ".
std::string strip_prefix(const std::string &line) {
    static const std::regex prefix("^[0-9]{8}T[0-9]{6}\\.[0-9]{6} \\[ *[0-9]+\\] ");
    return std::regex_replace(line, prefix, "");
}

class Logging : public ::testing::Test {
  protected:
    void SetUp() override {
        // Death tests here check files the fixture set up: the child must be a plain fork of
        // this process (a re-executed child would set up its own temporary directory).
        GTEST_FLAG_SET(death_test_style, "fast");
        ASSERT_FALSE(tmp_.path.empty());
        dir_ = tmp_.path;
        path_ = dir_ + "/quorvex.log";
        saved_settings_ = log_cfg;
        log_configure(2, 0, path_.c_str());
        open_log();
    }
    void TearDown() override {
        if (logfile != nullptr && logfile != stderr && logfile != stdout) fclose(logfile);
        logfile = nullptr;
        log_cfg = saved_settings_;
        ERR_clear_error();
    }
    // As the start-up does: open for appending, unbuffered, remember the file.
    void open_log() {
        logfile = fopen(path_.c_str(), "a");
        ASSERT_NE(logfile, nullptr);
        setvbuf(logfile, nullptr, _IONBF, 0);
        ASSERT_EQ(fstat(fileno(logfile), &logf_st), 0);
        logf_check_t = time(nullptr);
    }
    qtest::TempDir tmp_{"quorvex-log"};
    std::string dir_, path_;
    log_settings saved_settings_;
};

TEST_F(Logging, LineFormat) {
    WLOG(LOG_INFO, "{core} Process %d online\n", 0);
    WLOG(LOG_ERR, "no newline %s", "here");
    std::string text = slurp(path_);
    char pid[16];
    snprintf(pid, sizeof(pid), "%5d", static_cast<int>(getpid()));
    std::regex line("^[0-9]{8}T[0-9]{6}\\.[0-9]{6} \\[" + std::string(pid) +
                    "\\] \\{core\\} Process 0 online\n[0-9]{8}T[0-9]{6}\\.[0-9]{6} \\[" + pid +
                    "\\] no newline here$");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    // The time stamp is local time of about now.
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char day[16];
    strftime(day, sizeof(day), "%Y%m%d", &tm);
    EXPECT_EQ(text.substr(0, 8), day);
}

TEST_F(Logging, ConnectionPrefix) {
    struct {
        int family;
        const char *ip;
        int port;
        int backend_port, fd_up, fd_down;
        const char *expect;
    } cases[] = {
        {AF_INET, "192.0.2.7", 51234, 40112, 9, 10,
         "192.0.2.7:51234 :40112 9:10 backend connected\n"},
        {AF_INET6, "2001:db8::1", 443, 0, 5, -1, "[2001:db8::1]:443 :0 5:-1 backend connected\n"},
        {AF_UNSPEC, nullptr, 0, 0, 7, 8, "[n/a]:n/a :0 7:8 backend connected\n"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(ftruncate(fileno(logfile), 0), 0);
        fake_conn ps = make_conn(c.family, c.ip, c.port, c.backend_port, c.fd_up, c.fd_down);
        logproxy(LOG_INFO, &ps, "backend %s\n", "connected");
        EXPECT_EQ(strip_prefix(slurp(path_)), c.expect);
    }
}

TEST_F(Logging, PercentInRenderedAddressStaysLiteral) {
    fake_conn ps = make_conn(AF_INET6, "fe80::1", 8443, 0, 0, 0);
    auto *a = reinterpret_cast<struct sockaddr_in6 *>(&ps.remote_ip);
    a->sin6_scope_id = if_nametoindex("lo");
    if (a->sin6_scope_id == 0) GTEST_SKIP() << "no loopback interface";
    logproxy(LOG_INFO, &ps, "value %d\n", 42);
    std::string line = strip_prefix(slurp(path_));
    EXPECT_NE(line.find("%lo]:8443 :0 0:0 value 42\n"), std::string::npos) << line;
}

TEST_F(Logging, SslErrorQueue) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // An empty queue writes nothing.
    ERR_clear_error();
    log_ssl_error(nullptr, "Handshake failure");
    EXPECT_EQ(slurp(path_), "");

    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    ERR_raise(ERR_LIB_SSL, SSL_R_WRONG_VERSION_NUMBER);
    log_ssl_error(nullptr, "SSL_read error %d", 5);
    std::string text = slurp(path_);
    std::istringstream lines(text);
    std::string l1, l2, l3;
    std::getline(lines, l1);
    std::getline(lines, l2);
    EXPECT_FALSE(std::getline(lines, l3));
    EXPECT_TRUE(std::regex_match(
        strip_prefix(l1), std::regex("SSL_read error 5: error:[0-9A-F]+:SSL routines::bad length")))
        << l1;
    EXPECT_TRUE(std::regex_match(
        strip_prefix(l2),
        std::regex("SSL_read error 5: error:[0-9A-F]+:SSL routines::wrong version number")))
        << l2;
    EXPECT_EQ(ERR_peek_error(), 0u);

    // Through a connection: the connection prefix; below the error gate: nothing, queue drained.
    ASSERT_EQ(ftruncate(fileno(logfile), 0), 0);
    fake_conn ps = make_conn(AF_INET, "127.0.0.1", 1000, 0, 3, 4);
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    log_ssl_error(&ps, "SSL_write error");
    EXPECT_TRUE(std::regex_match(strip_prefix(slurp(path_)),
                                 std::regex("127\\.0\\.0\\.1:1000 :0 3:4 SSL_write error: "
                                            "error:[0-9A-F]+:SSL routines::bad length\n")))
        << slurp(path_);
    ASSERT_EQ(ftruncate(fileno(logfile), 0), 0);
    log_cfg.level = 0;
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    log_ssl_error(&ps, "quiet");
    log_ssl_error(nullptr, "quiet");
    EXPECT_EQ(slurp(path_), "");
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(Logging, MovedFileIsReopenedAfterTheCheckInterval) {
    WLOG(LOG_INFO, "one\n");
    std::string moved = path_ + ".1";
    ASSERT_EQ(rename(path_.c_str(), moved.c_str()), 0);
    // Within the interval the old stream is kept.
    WLOG(LOG_INFO, "two\n");
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
    // Once the interval has passed the next message re-opens the configured name.
    logf_check_t -= 61;
    WLOG(LOG_INFO, "three\n");
    EXPECT_EQ(strip_prefix(slurp(path_)), "three\n");
    std::string old = slurp(moved);
    EXPECT_NE(old.find("one\n"), std::string::npos);
    EXPECT_NE(old.find("two\n"), std::string::npos);
    EXPECT_EQ(old.find("three"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, logf_st.st_ino);
    EXPECT_GE(logf_check_t, time(nullptr) - 1);
    // The same file after another interval is not re-opened: messages keep appending.
    logf_check_t -= 61;
    WLOG(LOG_INFO, "four\n");
    EXPECT_NE(slurp(path_).find("four\n"), std::string::npos);
}

TEST_F(Logging, DeletedDirectoryStopsFileLogging) {
    WLOG(LOG_INFO, "before\n");
    ASSERT_EQ(unlink(path_.c_str()), 0);
    ASSERT_EQ(rmdir(dir_.c_str()), 0);
    logf_check_t -= 61;
    WLOG(LOG_INFO, "lost\n");
    EXPECT_EQ(logfile, nullptr);
    EXPECT_EQ(logf_st.st_ino, 0u);
    EXPECT_EQ(logf_st.st_dev, 0u);
    WLOG(LOG_ERR, "still no crash %d\n", 1);
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0); // as the fixture made it
}

TEST_F(Logging, StandardStreamsAreNotRotated) {
    fclose(logfile);
    logfile = stderr;
    logf_check_t = 1;
    testing::internal::CaptureStderr();
    WLOG(LOG_INFO, "to stderr\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(strip_prefix(err), "to stderr\n");
    EXPECT_EQ(logf_check_t, 1);
    EXPECT_EQ(logfile, stderr);
    logfile = nullptr;
    WLOG(LOG_INFO, "nowhere\n"); // no stream, no syslog: nothing, no crash
}

TEST_F(Logging, FailLogsTheErrorAndReturnsTheFailure) {
    errno = ENOENT;
    EXPECT_EQ(fail("chroot"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(strip_prefix(slurp(path_)), "chroot: No such file or directory\n");
    ASSERT_EQ(ftruncate(fileno(logfile), 0), 0);
    log_cfg.level = 0;
    errno = EPERM;
    EXPECT_EQ(fail("setuid"), -1);
    EXPECT_EQ(slurp(path_), "");
}

TEST_F(Logging, BadConnectionRecordIsFatal) {
    fake_conn ps;
    memset(&ps, 0, sizeof(ps));
    ps.magic = 0x1234;
    EXPECT_DEATH(logproxy(LOG_ERR, &ps, "x\n"),
                 "Condition\\(\\(ps\\)->magic == LOGPROXY_PROXYSTATE_MAGIC\\) not true");
    const fake_conn *none = nullptr;
    EXPECT_DEATH(logproxy(LOG_ERR, none, "x\n"), "Condition\\(\\(ps\\) != NULL\\) not true");
}

// Syslog gets the caller's text unchanged (no time stamp), with or without a log stream.
// LOG_PERROR mirrors what syslog sends onto stderr, where the test reads it. Skipped where a
// system log socket exists, so the test never writes into a real system log.
TEST_F(Logging, SyslogReceivesMessagesWithoutTimeStamp) {
    if (access("/dev/log", F_OK) == 0) GTEST_SKIP() << "a system log is present";
    EXPECT_EXIT(
        {
            openlog("quorvex", LOG_PERROR | LOG_PID, LOG_DAEMON);
            log_cfg.syslog = 1;
            fclose(logfile);
            logfile = nullptr;
            WLOG(LOG_ERR, "{core} only syslog %d\n", 7);
            fake_conn ps = make_conn(AF_INET, "192.0.2.7", 51234, 40112, 9, 10);
            if (!log_has_destination()) exit(3);
            logproxy(LOG_INFO, &ps, "backend connected\n");
            closelog();
            exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^quorvex\\[[0-9]+\\]: \\{core\\} only syslog 7\n"
        "quorvex\\[[0-9]+\\]: 192\\.0\\.2\\.7:51234 :40112 9:10 backend connected\n$");
    EXPECT_EQ(slurp(path_), ""); // nothing reached the file
}

TEST(LoggingClock, TimeNowIsTheRealTimeClock) {
    double before = static_cast<double>(time(nullptr));
    double t = Time_now();
    double after = static_cast<double>(time(nullptr));
    EXPECT_GE(t, before);
    EXPECT_LT(t, after + 1.0);
}

} // namespace
