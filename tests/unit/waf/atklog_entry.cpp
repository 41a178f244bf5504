// Attack-log entries byte for byte (fixed clock), once per request, the log
// file, and the per-address counters.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/daemon.h"
#include "waf/atklog.h"
#include "waf/http_inspect.h"

namespace {

// Checks attack-log entries against exact bytes, and follows them to the stdout stream, the log
// file and the statlog counters. The fixture installs this fixed clock and a temporary stdout
// stream and zeroes statlog before each test, because that state outlives a single test. Layout
// and escaping tests call atk_format_entry directly, while delivery tests go through
// log_http_to_file and read back what arrived. A slower reference formatter built on snprintf
// supplies the expected text for a sweep of field lengths around the size bound.
void fixed_clock(struct tm *out) {
    *out = tm{};
    out->tm_year = 2024 - 1900;
    // Months count from 0, so 2 is March and the stamp reads 2024-03-07.
    out->tm_mon = 2;
    out->tm_mday = 7;
    out->tm_hour = 14;
    out->tm_min = 5;
    out->tm_sec = 9;
}

// Returns the whole stream from its start. The flush and rewind are needed because stdio requires
// one of them between writing and reading on the same stream.
std::string slurp(FILE *f) {
    fflush(f);
    rewind(f);
    std::string s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0)
        s.append(b, n);
    return s;
}

uint64_t count_lines(const std::string &text, const std::string &line) {
    uint64_t n = 0;
    // The search resumes after the whole match, so matches do not overlap; line must not be empty,
    // or the position would never advance.
    for (size_t p = text.find(line); p != std::string::npos; p = text.find(line, p + line.size()))
        n++;
    return n;
}

class AtkLog : public ::testing::Test {
  protected:
    void SetUp() override {
        atk_log_set_clock(fixed_clock);
        out_ = tmpfile();
        ASSERT_NE(out_, nullptr);
        atk_log_set_stdout(out_);
        memset(statlog, 0, sizeof statlog);
    }
    void TearDown() override {
        // The logger is taken off out_ before fclose, so it is not left holding a closed stream.
        atk_log_set_clock(nullptr);
        atk_log_set_stdout(nullptr);
        close_atk_log();
        fclose(out_);
    }
    FILE *out_ = nullptr;
};

// One row of the layout table. A null dir, file, match or log means the field is absent, which
// prints differently from an empty string; entry is the complete expected text.
struct EntryCase {
    const char *name;
    int verdict;
    uint32_t method;
    int rule_id;
    const char *dir, *file, *match, *log;
    const char *ip;
    int port;
    const char *entry;
};

} // namespace

TEST_F(AtkLog, EntryLayout) {
    // The closing bracket belongs to the file piece and the line feed to the message piece, so a
    // null file or message takes them away too. Verdict 1 prints DROP, 2 prints ALERT and 3 prints
    // no tag. The tag ends in a blank and the rule id starts with one, hence two blanks between
    // them. An address containing a colon is bracketed to keep the port apart.
    const EntryCase cases[] = {
        {"drop get", 1, HTTP_GET, 1000, "/shop", "item.php", "union select", "SQL injection",
         "203.0.113.9", 51744,
         "2024-03-07 14:05:09  203.0.113.9:51744 [*DROP*]  [1000] [GET /shop/item.php] STR:\"union "
         "select\" "
         "Matched, SQL injection \n"},
        {"alert post ipv6, no match text", 2, HTTP_POST, 101, "", "black.php", nullptr, "Black URL",
         "2001:db8::1", 443,
         "2024-03-07 14:05:09  [2001:db8::1]:443 [*ALERT*]  [101] [POST /black.php] Black URL \n"},
        {"no file: no closing bracket", 1, HTTP_GET, 1100, "/a", nullptr, "x", "m", "127.0.0.1", 1,
         "2024-03-07 14:05:09  127.0.0.1:1 [*DROP*]  [1100] [GET /a STR:\"x\" Matched, m \n"},
        {"no message: no line feed", 2, HTTP_GET, 200, "", "i.php", "\xc0", nullptr, "127.0.0.1", 2,
         "2024-03-07 14:05:09  127.0.0.1:2 [*ALERT*]  [200] [GET /i.php] STR:\"\xc0\" Matched,"},
        {"other method, other verdict", 3, HTTP_PUT, 888, nullptr, nullptr, nullptr, nullptr,
         "10.1.2.3", 80, "2024-03-07 14:05:09  10.1.2.3:80 [888] ["},
    };
    for (const auto &c : cases) {
        http_msg m{};
        m.method = c.method;
        m.rule_id = c.rule_id;
        // The URI fields are non-const pointers, but literals lie behind them here, so the
        // formatter must not write through them.
        m.uri_dir = const_cast<char *>(c.dir);
        m.uri_file = const_cast<char *>(c.file);
        m.match_str = c.match;
        m.log_msg = c.log;
        char buf[ATK_ENTRY_BUF];
        size_t n = atk_format_entry(buf, &m, c.verdict, c.ip, c.port);
        EXPECT_EQ(std::string(buf, n), c.entry) << c.name;
    }
}

TEST_F(AtkLog, LongMatchIsCutAt2039) {
    std::string match(3000, 'm');
    http_msg m{};
    m.method = HTTP_GET;
    m.rule_id = 1000;
    char dir[] = "/d", file[] = "f";
    m.uri_dir = dir;
    m.uri_file = file;
    m.match_str = match.c_str();
    m.log_msg = "message";
    char buf[ATK_ENTRY_BUF];
    size_t n = atk_format_entry(buf, &m, 1, "127.0.0.1", 9);
    EXPECT_EQ(n, ATK_ENTRY_MAX);
    // The cut falls inside the match text, so the message and its line feed are lost with the
    // rest.
    EXPECT_EQ(std::string(buf, n).find("message"), std::string::npos);
    EXPECT_EQ(buf[n - 1], 'm');

    // A long path alone also stays within the bound.
    std::string longdir(2100, 'd');
    // At 2100 characters the directory passes the bound of 2039 by itself, before the file or
    // match is reached.
    m.uri_dir = longdir.data();
    n = atk_format_entry(buf, &m, 1, "127.0.0.1", 9);
    EXPECT_EQ(n, ATK_ENTRY_MAX);
}

TEST_F(AtkLog, OncePerRequestToStdoutAndFile) {
    char path[] = "/tmp/quorvex-atklog-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    init_atk_log_path(path, true);
    ASSERT_GE(atk_log_fd, 0);

    http_msg m{};
    m.method = HTTP_GET;
    m.rule_id = 1100;
    m.log_msg = "evil arg";
    log_http_to_file(&m, 2, "chunk", 5, "127.0.0.1", 4000);
    // The mark lives in the request record, so the second call with the same m adds nothing to
    // either output.
    EXPECT_EQ(m.logged, 1u);
    log_http_to_file(&m, 2, "chunk", 5, "127.0.0.1", 4000); // same request: nothing
    // With no directory or file, the blank after GET meets the blank before the message and no
    // bracket closes. The "chunk" argument does not appear in the entry.
    const std::string entry =
        "2024-03-07 14:05:09  127.0.0.1:4000 [*ALERT*]  [1100] [GET  evil arg \n";
    EXPECT_EQ(slurp(out_), entry);
    // The log is closed and then read through a separate handle, so the check sees what really
    // reached the file.
    close_atk_log();
    FILE *f = fopen(path, "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(slurp(f), entry);
    fclose(f);
    unlink(path);
}

TEST_F(AtkLog, WithoutLogToFileNoFile) {
    char path[] = "/tmp/quorvex-atklog-none-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // mkstemp supplied a unique name; removing the file means that finding it later would show the
    // logger had created it.
    unlink(path);
    init_atk_log_path(path, false);
    EXPECT_LT(atk_log_fd, 0);
    http_msg m{};
    m.rule_id = 1100;
    log_http_to_file(&m, 1, nullptr, 0, "127.0.0.1", 1);
    EXPECT_NE(slurp(out_).size(), 0u);
    EXPECT_NE(access(path, F_OK), 0);
}

TEST_F(AtkLog, RequestCounters) {
    in_addr a;
    inet_pton(AF_INET, "10.0.0.5", &a);
    // Slots 3 and 5 are filled with empty ones before and between them, so the lookup must not
    // stop at the first free slot. The address is kept in network byte order, as inet_pton gives
    // it.
    statlog[3].addr = a.s_addr;
    inet_pton(AF_INET, "10.0.0.6", &a);
    statlog[5].addr = a.s_addr;

    // The first argument adds requests and the second adds attacks: 1 + 2 gives 3 requests and 0 +
    // 1 gives 1 attack.
    req_stat(1, 0, "10.0.0.5");
    req_stat(2, 1, "10.0.0.5");
    req_stat(1, 1, "10.0.0.7"); // in no slot
    req_stat(1, 1, "::1");      // not IPv4
    req_stat(1, 1, nullptr);
    EXPECT_EQ(statlog[3].requests, 3u);
    EXPECT_EQ(statlog[3].attacks, 1u);
    EXPECT_EQ(statlog[5].requests, 0u);

    http_msg m{};
    m.rule_id = 1100;
    // Logging an entry also counts one request and one attack for its address, without a separate
    // req_stat call.
    log_http_to_file(&m, 1, nullptr, 0, "10.0.0.6", 1);
    EXPECT_EQ(statlog[5].requests, 1u);
    EXPECT_EQ(statlog[5].attacks, 1u);
    bytes_stat(10, 0, "10.0.0.6"); // no effect
    EXPECT_EQ(statlog[5].requests, 1u);
}

TEST_F(AtkLog, OutsideValuesAreEscaped) {
    // Expected texts start at "[GET ", since the time and address before it are the same in all
    // rows. The "%0a" in the first row is three ordinary characters and passes unchanged.
    struct Case {
        const char *name, *dir, *file, *match, *expect_tail;
    } cases[] = {
        {"line feed and carriage return forge nothing", "/a%0a",
         "x\n2024-01-01 00:00:00  1.2.3.4:1 [*DROP*]", "\r\n",
         "[GET /a%0a/x\\n2024-01-01 00:00:00  1.2.3.4:1 [*DROP*]] STR:\"\\r\\n\" Matched, m \n"},
        {"quote and backslash", "", "q\"b\\", "\"", "[GET /q\\\"b\\\\] STR:\"\\\"\" Matched, m \n"},
        {"escape sequence and DEL", "", "\x1b[2J\x7f", "\t",
         "[GET /\\x1b[2J\\x7f] STR:\"\\t\" Matched, m \n"},
        {"high bytes stay as sent", "", "caf\xc3\xa9", "\xc0",
         "[GET /caf\xc3\xa9] STR:\"\xc0\" Matched, m \n"},
    };
    for (const auto &c : cases) {
        http_msg m{};
        m.method = HTTP_GET;
        m.rule_id = 1000;
        // The copies give writable storage for the non-const URI pointers and live until the end
        // of the pass.
        std::string dir = c.dir, file = c.file;
        m.uri_dir = dir.data();
        m.uri_file = file.data();
        m.match_str = c.match;
        m.log_msg = "m";
        char buf[ATK_ENTRY_BUF];
        size_t n = atk_format_entry(buf, &m, 1, "127.0.0.1", 9);
        std::string e(buf, n);
        EXPECT_EQ(e.substr(e.find("[GET ")), c.expect_tail) << c.name;
        // The first line feed found must be the last character: one entry stays one line, whatever
        // the request contained.
        EXPECT_EQ(e.find('\n'), e.size() - 1) << c.name;
        EXPECT_EQ(e.find('\r'), std::string::npos) << c.name;
    }
    // Escaping that meets the bound still cuts the entry at 2039 characters.
    std::string nl(3000, '\n');
    http_msg m{};
    m.match_str = nl.c_str();
    m.log_msg = "m";
    char buf[ATK_ENTRY_BUF];
    EXPECT_EQ(atk_format_entry(buf, &m, 1, "127.0.0.1", 9), ATK_ENTRY_MAX);
    // Built without a length, so this relies on the NUL after the cut. Even the closing line feed
    // is gone, as it comes after the value that was cut.
    EXPECT_EQ(std::string(buf).find('\n'), std::string::npos);
}

namespace {

// The entry as a bounded formatted print per piece builds it, with the escaping done byte by
// byte: what the log path's copies must give, byte for byte, cut included.
std::string ref_escape(char *out, size_t room, const char *value, size_t *need_out) {
    static const char hex[] = "0123456789abcdef";
    size_t need = 0;
    // Counts each byte even when it no longer fits, as snprintf does, and keeps one place for the
    // NUL. With room 4, "a", line feed, "b" needs 4 bytes: "a\n" in its escaped form fills three,
    // the NUL takes the fourth and "b" is dropped. An escape may be cut in its middle.
    auto put = [&](char c) {
        if (need + 1 < room) out[need] = c;
        need++;
    };
    // Read as unsigned, so bytes from 0x80 up do not turn negative and fall into the control
    // range; they pass through as sent.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; p++) {
        unsigned char c = *p;
        if (c == '\n' || c == '\r' || c == '\t' || c == '"' || c == '\\') {
            put('\\');
            put(c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : char(c));
        } else if (c < 0x20 || c == 0x7f) {
            put('\\');
            put('x');
            // The high half comes first: 0x1b gives '1' and then 'b'.
            put(hex[c >> 4]);
            put(hex[c & 15]);
        } else {
            put(char(c));
        }
    }
    // With no room at all nothing may be written, not even the NUL.
    if (room > 0) out[need < room ? need : room - 1] = 0;
    *need_out = need;
    return room > 0 ? std::string(out) : std::string();
}

std::string ref_entry(const http_msg &m, int verdict, const char *ip, int port) {
    char out[ATK_ENTRY_BUF];
    // Holds the length wanted so far, not the length stored, so it can run past max once the text
    // is cut.
    long used = 0;
    const long max = long(ATK_ENTRY_MAX);
    // Past the bound the write position stays at max, where the final NUL sits, so later pieces
    // cannot disturb the stored text.
    auto at = [&] { return used < max ? used : max; };
    auto room = [&] { return max + 1 - used < 0 ? 0L : max + 1 - used; };
    auto piece = [&](const char *fmt, auto... args) {
        // snprintf returns the full length of the piece even when it was cut, and with a size of 0
        // it writes nothing.
        int r = snprintf(out + at(), size_t(room()), fmt, args...);
        if (r > 0) used += r;
    };
    auto value = [&](const char *pre, const char *v, const char *post) {
        piece("%s", pre);
        // The position is at most max, so the escaper gets at least one byte for its NUL.
        long a = at();
        size_t need = 0;
        ref_escape(out + a, size_t(max + 1 - a), v, &need);
        used += long(need);
        piece("%s", post);
    };
    out[0] = 0;
    piece("%s", "2024-03-07 14:05:09  ");
    const char *addr = ip ? ip : "";
    piece(strchr(addr, ':') ? "[%s]:%d" : "%s:%d", addr, port);
    if (verdict == HTTP_ALERT) piece("%s", " [*ALERT*] ");
    if (verdict == HTTP_DROP) piece("%s", " [*DROP*] ");
    piece(" [%d] [", m.rule_id);
    if (m.method == HTTP_GET) piece("%s", "GET ");
    if (m.method == HTTP_POST) piece("%s", "POST ");
    if (m.uri_dir) value("", m.uri_dir, "");
    // After each of these pieces, a negative room skips the rest.
    auto left = [&] { return max + 1 - used >= 0; };
    // The check still passes at a wanted length of 2040, where the room is 0, and fails from 2041.
    // The text is already full by then, so skipping a piece changes no stored byte.
    if (left() && m.uri_file) value("/", m.uri_file, "]");
    if (left() && m.match_str) value(" STR:\"", m.match_str, "\" Matched,");
    if (left() && m.log_msg) value(" ", m.log_msg, " \n");
    return std::string(out, strlen(out));
}

// A value of n bytes: letters, with a byte that needs escaping every `every` bytes (0: none).
std::string text_of(size_t n, size_t every, unsigned seed) {
    // Holds no zero byte, so a text built from it is as long to strlen as to std::string. The last
    // two bytes are high ones that must stay unescaped.
    static const unsigned char odd[] = {'\n', '\r', '\t', '"', '\\', 0x01, 0x1b, 0x7f, 0xc3, 0xff};
    std::string s(n, 'a');
    for (size_t i = 0; i < n; i++) {
        s[i] = char('a' + (i * 7 + seed) % 26);
        // A spacing of 1 replaces every letter and walks through all ten odd bytes. A spacing of 5
        // meets just the indexes 4 and 9, the backslash and 0xff.
        if (every && (i + seed) % every == every - 1) s[i] = char(odd[(i + seed) % sizeof odd]);
    }
    return s;
}

} // namespace

TEST_F(AtkLog, EntriesEqualTheBoundedPrintAtEveryCut) {
    // Lengths around the 2039-character bound for each field alone and shared between fields.
    const size_t lens[] = {0, 1, 37, 1900, 1925, 1938, 1939, 1940, 1990, 2039, 2100};
    const size_t everies[] = {0, 1, 5, 61};
    const int ids[] = {949110, 0, -1, INT_MIN, INT_MAX};
    const int ports[] = {51744, 0, 65535, -7};
    const char *ips[] = {"203.0.113.9", "2001:db8::1", "", nullptr};
    unsigned seed = 1;
    int compared = 0;
    for (int field = 0; field < 4; field++) {
        for (size_t len : lens) {
            for (size_t every : everies) {
                // Unsigned arithmetic wraps, and the start value is fixed, so each run makes the
                // same choices and a failure can be repeated from the field, length and spacing it
                // prints.
                seed = seed * 1103515245u + 12345u;
                // The other fields stay short, below 40, 17, 90 and 30 bytes, so the field under
                // test decides where the cut falls.
                std::string vals[4] = {text_of(seed % 40, 0, seed), text_of(seed % 17, 3, seed),
                                       text_of(seed % 90, 7, seed), text_of(seed % 30, 0, seed)};
                vals[field] = text_of(len, every, seed);
                http_msg m{};
                const uint32_t methods[] = {HTTP_GET, HTTP_POST, 0};
                m.method = methods[(seed >> 4) % 3];
                m.rule_id = ids[(seed >> 8) % 5];
                // Some fields absent: a null field is skipped, an empty one is printed.
                m.uri_dir = (seed >> 12) % 5 == 0 && field != 0 ? nullptr : vals[0].data();
                // The field under test is exempt from being made null; otherwise some of the
                // chosen lengths would silently go untested.
                m.uri_file = (seed >> 13) % 5 == 0 && field != 1 ? nullptr : vals[1].data();
                m.match_str = (seed >> 14) % 5 == 0 && field != 2 ? nullptr : vals[2].c_str();
                m.log_msg = (seed >> 15) % 5 == 0 && field != 3 ? nullptr : vals[3].c_str();
                const int verdict = 1 + int((seed >> 16) % 3);
                const char *ip = ips[(seed >> 18) % 4];
                const int port = ports[(seed >> 20) % 4];
                char buf[ATK_ENTRY_BUF];
                // The filler is not zero, so a missing NUL at buf[n] cannot pass by luck.
                memset(buf, 'Z', sizeof buf);
                size_t n = atk_format_entry(buf, &m, verdict, ip, port);
                const std::string want = ref_entry(m, verdict, ip, port);
                ASSERT_EQ(std::string(buf, n), want)
                    << "field " << field << " len " << len << " every " << every;
                ASSERT_EQ(buf[n], 0);
                compared++;
            }
        }
    }
    // Four fields, 11 lengths and 4 spacings make 176 comparisons; a change to the tables must be
    // matched here.
    EXPECT_EQ(compared, 4 * 11 * 4);

    // The escaping alone, in every room from none to more than enough.
    const std::string v = text_of(40, 3, 5);
    // The escaped text takes 59 bytes: 26 letters plus 33 for the 14 odd bytes. Rooms up to 59
    // therefore cut it, and from 60 on it fits with its NUL.
    for (size_t room = 0; room < 80; room++) {
        char got[96], want[96];
        memset(got, 'Z', sizeof got);
        memset(want, 'Z', sizeof want);
        size_t need_want = 0;
        ref_escape(want, room, v.c_str(), &need_want);
        EXPECT_EQ(atk_escape_value(got, room, v.c_str()), need_want) << room;
        // Compares the whole arrays, filler included, so a byte written beyond the given room
        // shows up as a difference.
        EXPECT_EQ(std::string(got, sizeof got), std::string(want, sizeof want)) << room;
    }
}

TEST_F(AtkLog, FileOpenedOnlyAsAPlainFileOfItsOwn) {
    const qtest::TempDir dir("quorvex-atkdir");
    ASSERT_FALSE(dir.path.empty());
    const std::string &base = dir.path;
    const std::string victim = base + "/victim", link = base + "/link.log",
                      hard = base + "/hard.log", fresh = base + "/fresh.log";
    FILE *v = fopen(victim.c_str(), "w");
    ASSERT_NE(v, nullptr);
    fputs("secret\n", v);
    fclose(v);
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    // Unlike the symbolic link, this name is a regular file in its own right; what gives it away
    // is a link count of 2.
    ASSERT_EQ(::link(victim.c_str(), hard.c_str()), 0);

    http_msg m{};
    m.rule_id = 1100;
    m.log_msg = "x";
    for (const std::string &p : {link, hard}) {
        init_atk_log_path(p.c_str(), true);
        EXPECT_LT(atk_log_fd, 0) << p;
        // Cleared so that the second pass really tries to log instead of stopping at the
        // once-per-request mark.
        m.logged = 0;
        log_http_to_file(&m, 1, nullptr, 0, "127.0.0.1", 1);
        close_atk_log();
    }
    FILE *f = fopen(victim.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // The entries logged after the refused opens must not have reached the target through either
    // name.
    EXPECT_EQ(slurp(f), "secret\n");
    fclose(f);

    init_atk_log_path(fresh.c_str(), true);
    ASSERT_GE(atk_log_fd, 0);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    // The new file is readable by its group and closed to others; a common umask of 022 takes
    // nothing from 0640.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    close_atk_log();
}

TEST_F(AtkLog, UndrainedPipeDropsAndCountsThenReports) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    FILE *w = fdopen(p[1], "w");
    ASSERT_NE(w, nullptr);
    atk_log_set_stdout(w);
    http_msg m{};
    m.rule_id = 1100;
    m.log_msg = "flood";
    // Far more than the pipe and the queue hold together; every call returns at once.
    const int total = 20000;
    for (int i = 0; i < total; i++) {
        // The same record is reused, so its mark must be cleared or just the first call would log.
        m.logged = 0;
        log_http_to_file(&m, 2, nullptr, 0, "127.0.0.1", 1);
    }
    // Nobody reads the pipe during the loop, so once it and the queue are full, further entries
    // are counted as dropped rather than making the caller wait.
    const uint64_t dropped = atk_log_dropped_stdout();
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, uint64_t(total));

    // Drain: everything queued arrives, then one line with the count.
    int fl = fcntl(p[0], F_GETFL);
    // The write end stays open in this process, so a blocking read on the empty pipe would wait
    // for ever instead of seeing the end.
    fcntl(p[0], F_SETFL, fl | O_NONBLOCK);
    std::string got;
    char buf[65536];
    // Each round empties the pipe, which makes space for the flush to move more of the queue. The
    // limit of 1000 keeps a stuck queue from hanging the test.
    for (int round = 0; round < 1000; round++) {
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0)
            got.append(buf, size_t(n));
        int sfd = -1;
        atk_log_pending_fds(&sfd, nullptr);
        // An empty queue is not enough to stop: the loss report must have arrived as well.
        if (sfd < 0 && got.find("[*LOST*]") != std::string::npos) break;
        atk_log_flush();
    }
    const std::string entry = "2024-03-07 14:05:09  127.0.0.1:1 [*ALERT*]  [1100] [ flood \n";
    const std::string lost = "2024-03-07 14:05:09  [*LOST*] " + std::to_string(dropped) +
                             " attack-log entries dropped\n";
    // Delivered and dropped entries must add up to 20000, so none vanished without being counted.
    EXPECT_EQ(count_lines(got, entry), uint64_t(total) - dropped);
    EXPECT_EQ(got.substr(got.size() - lost.size()), lost);
    atk_log_set_stdout(out_);
    // Closing the stream also closes p[1], which fdopen took over, so just the read end is left to
    // close.
    fclose(w);
    close(p[0]);
}

TEST_F(AtkLog, ReopenAfterTheFileWasMovedAway) {
    const qtest::TempDir dir("quorvex-atkreopen");
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir / "a.log", moved = path + ".1";
    init_atk_log_path(path.c_str(), true);
    ASSERT_GE(atk_log_fd, 0);
    http_msg m{};
    m.rule_id = 1100;
    m.log_msg = "first";
    log_http_to_file(&m, 1, nullptr, 0, "127.0.0.1", 1);
    // A rename does not affect an open descriptor, so until the reopen the logger would go on
    // writing to the moved file.
    ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
    ASSERT_EQ(atk_log_open(), 0); // what SIGUSR1 does in a worker
    // A fresh record clears the logged mark; with the old one, "second" would never be written.
    m = http_msg{};
    m.rule_id = 1100;
    m.log_msg = "second";
    log_http_to_file(&m, 1, nullptr, 0, "127.0.0.1", 1);
    close_atk_log();
    auto read = [](const std::string &p) {
        FILE *f = fopen(p.c_str(), "r");
        // A file that is missing reads as empty, so the checks below fail normally instead of
        // passing a null stream on.
        std::string s = f ? slurp(f) : "";
        if (f) fclose(f);
        return s;
    };
    EXPECT_NE(read(moved).find("first"), std::string::npos);
    EXPECT_EQ(read(moved).find("second"), std::string::npos);
    EXPECT_NE(read(path).find("second"), std::string::npos);
    EXPECT_EQ(read(path).find("first"), std::string::npos);
}
