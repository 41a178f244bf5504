// Attack log entries, per-address counters and the collector hooks.
#include "waf/atklog.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "util/logging.h"

#include "waf/http_inspect.h"
#include "waf/rules.h"

atk_stat statlog[ATK_STAT_SLOTS];
int atk_log_fd = -1;

namespace {

// The local time of the last second asked for: localtime_r gives the same fields for the
// same second.
void real_clock(struct tm *out) {
    static time_t last = -1;
    static struct tm last_tm;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t t = tv.tv_sec;
    if (t != last) {
        localtime_r(&t, &last_tm);
        last = t;
    }
    *out = last_tm;
}

atk_clock_fn g_clock = real_clock;
FILE *g_out = nullptr; // null: stdout
char g_path[256];      // the attack-log file's name, empty when none is wanted

// An entry being built with the cut semantics of a bounded formatted print per piece: the
// used count grows by each piece's whole length, while the text stops at ATK_ENTRY_MAX
// characters, NUL-terminated. Plain copies: the entry is written for every reported request,
// and a formatted print per piece cost more than all the rest of the log path.
struct entry_text {
    char *out;
    long used = 0;

    void put(const char *s, size_t n) {
        if (used <= long(ATK_ENTRY_MAX)) {
            size_t k = std::min(n, size_t(long(ATK_ENTRY_MAX) - used));
            memcpy(out + used, s, k);
            out[used + long(k)] = 0;
        }
        used += long(n);
    }
    void put(const char *s) { put(s, strlen(s)); }
    void put_int(long long v) {
        char b[24];
        char *e = b + sizeof b, *p = e;
        unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
        do {
            *--p = char('0' + u % 10);
            u /= 10;
        } while (u);
        if (v < 0) *--p = '-';
        put(p, size_t(e - p));
    }
    // prefix, the escaped value, suffix.
    void put_value(const char *prefix, const char *value, const char *suffix) {
        put(prefix);
        long at = std::min(used, long(ATK_ENTRY_MAX));
        used += long(atk_escape_value(out + at, size_t(long(ATK_ENTRY_MAX + 1) - at), value));
        put(suffix);
    }
};

// The entry's time prefix, "%Y-%m-%d %H:%M:%S  ", made again only when the second changes.
struct time_prefix {
    int key[6] = {-1, -1, -1, -1, -1, -1};
    char text[64] = "";
    size_t len = 0;
};
time_prefix g_when;

const char *when_text(const struct tm &tm, size_t *len) {
    const int key[6] = {tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
    if (memcmp(key, g_when.key, sizeof key) != 0) {
        memcpy(g_when.key, key, sizeof key);
        g_when.len = strftime(g_when.text, sizeof g_when.text, "%Y-%m-%d %H:%M:%S  ", &tm);
        if (g_when.len == 0) g_when.text[0] = 0;
    }
    *len = g_when.len;
    return g_when.text;
}

bool room_left(long used) {
    return long(ATK_ENTRY_MAX + 1) - used >= 0;
}

// How a destination takes bytes without blocking.
enum sink_mode { SINK_WRITE, SINK_SEND, SINK_POLL };

// A bounded queue of whole entries for one destination. Entries are written in batches of
// whole entries up to the pipe's atomic size, so that entries of several workers sharing a
// pipe or a file never mix within a line.
struct atk_sink {
    int fd = -1;
    bool own_fd = false; // a private handle opened for this queue
    sink_mode mode = SINK_WRITE;
    char *data = nullptr; // ATK_QUEUE_BYTES; queued bytes are data[start, end)
    size_t start = 0, end = 0;
    uint16_t lens[ATK_QUEUE_ENTRIES];
    size_t head = 0, count = 0; // entry lengths, oldest at head
    size_t first_done = 0;      // bytes of the oldest entry already written
    uint64_t dropped = 0;
    uint64_t reported = 0;
    const char *name = "";

    void clear() { start = end = head = count = first_done = 0; }
    bool push(const char *e, size_t len) {
        if (len == 0) return true;
        if (!data) data = static_cast<char *>(malloc(ATK_QUEUE_BYTES));
        if (!data || len > ATK_QUEUE_BYTES || count == ATK_QUEUE_ENTRIES) return false;
        if (ATK_QUEUE_BYTES - end < len) {
            memmove(data, data + start, end - start);
            end -= start;
            start = 0;
        }
        if (ATK_QUEUE_BYTES - end < len) return false;
        memcpy(data + end, e, len);
        end += len;
        lens[(head + count) % ATK_QUEUE_ENTRIES] = uint16_t(len);
        count++;
        return true;
    }
    void pop() {
        head = (head + 1) % ATK_QUEUE_ENTRIES;
        count--;
        first_done = 0;
        if (count == 0) start = end = 0;
    }
    ssize_t put(const char *p, size_t n) {
        switch (mode) {
        case SINK_SEND:
            return send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        case SINK_POLL: {
            struct pollfd pf = {fd, POLLOUT, 0};
            if (poll(&pf, 1, 0) != 1 || !(pf.revents & POLLOUT)) {
                errno = EAGAIN;
                return -1;
            }
            return write(fd, p, n);
        }
        case SINK_WRITE:
            break;
        }
        return write(fd, p, n);
    }
    void flush();
};

atk_sink out_sink;  // standard output
atk_sink file_sink; // the attack-log file
bool out_ready = false;

void report_drops(atk_sink *s);

void atk_sink::flush() {
    if (fd < 0) {
        dropped += count;
        clear();
        return;
    }
    for (int rounds = 0; rounds < 2; rounds++) {
        while (count > 0) {
            size_t total = lens[head] - first_done;
            size_t k = 1;
            while (k < count && total + lens[(head + k) % ATK_QUEUE_ENTRIES] <= PIPE_BUF)
                total += lens[(head + k++) % ATK_QUEUE_ENTRIES];
            ssize_t w = put(data + start, total);
            if (w < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                // A destination that fails for good (reader gone, disk full) loses what waits.
                dropped += count;
                clear();
                break;
            }
            start += size_t(w);
            while (w > 0 && count > 0) {
                size_t rem = lens[head] - first_done;
                if (size_t(w) >= rem) {
                    w -= ssize_t(rem);
                    pop();
                } else {
                    first_done += size_t(w);
                    w = 0;
                }
            }
        }
        if (dropped == reported) return;
        report_drops(this);
    }
}

// Once a destination has caught up, one line says how many entries it lost.
void report_drops(atk_sink *s) {
    uint64_t lost = s->dropped - s->reported;
    s->reported = s->dropped;
    struct tm tm;
    g_clock(&tm);
    char when[64];
    if (strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S  ", &tm) == 0) when[0] = 0;
    char line[160];
    int n = snprintf(line, sizeof line, "%s[*LOST*] %llu attack-log entries dropped\n", when,
                     (unsigned long long)lost);
    if (log_error_on())
        WLOG(LOG_ERR, "{waf} %llu attack-log entries dropped (%s)\n", (unsigned long long)lost,
             s->name);
    if (n > 0 && !s->push(line, size_t(n))) s->dropped++;
}

void set_sink_fd(atk_sink *s, int fd, bool own) {
    if (s->own_fd && s->fd >= 0 && s->fd != fd) close(s->fd);
    s->fd = fd;
    s->own_fd = own;
    s->mode = SINK_WRITE;
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
        s->mode = SINK_SEND;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        if (fcntl(fd, F_GETFL) & O_NONBLOCK) return;
        // A handle of our own, so that non-blocking mode does not reach the other users of
        // the same pipe or terminal.
        char proc[64];
        snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        int nb = open(proc, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (nb >= 0) {
            s->fd = nb;
            s->own_fd = true;
            if (own) close(fd);
        } else {
            s->mode = SINK_POLL;
        }
    }
}

void ensure_out_ready() {
    if (out_ready) return;
    out_ready = true;
    out_sink.name = "stdout";
    FILE *out = g_out ? g_out : stdout;
    fflush(out);
    set_sink_fd(&out_sink, fileno(out), false);
}

} // namespace

namespace {

// Bytes that an entry shows as they are: printable ASCII but the quote and the backslash, and
// every byte from 0x80 on.
struct plain_bytes {
    bool as_is[256];
    constexpr plain_bytes() : as_is() {
        for (int c = 0; c < 256; c++)
            as_is[c] = (c >= 0x20 && c != 0x7f && c != '"' && c != '\\');
    }
};
constexpr plain_bytes k_plain;

} // namespace

size_t atk_escape_value(char *out, size_t room, const char *value) {
    static const char hex[] = "0123456789abcdef";
    size_t need = 0;
    // Bytes written: at most room - 1, then the NUL.
    const size_t cap = room > 0 ? room - 1 : 0;
    auto put = [&](const char *s, size_t n) {
        if (need < cap) memcpy(out + need, s, std::min(n, cap - need));
        need += n;
    };
    const unsigned char *p = reinterpret_cast<const unsigned char *>(value);
    while (*p) {
        const unsigned char *run = p;
        while (k_plain.as_is[*p])
            p++;
        if (p > run) put(reinterpret_cast<const char *>(run), size_t(p - run));
        unsigned char c = *p;
        if (!c) break;
        p++;
        char esc[4] = {'\\', 0, 0, 0};
        size_t n = 2;
        switch (c) {
        case '\n':
            esc[1] = 'n';
            break;
        case '\r':
            esc[1] = 'r';
            break;
        case '\t':
            esc[1] = 't';
            break;
        case '"':
        case '\\':
            esc[1] = char(c);
            break;
        default:
            esc[1] = 'x';
            esc[2] = hex[c >> 4];
            esc[3] = hex[c & 15];
            n = 4;
        }
        put(esc, n);
    }
    if (room > 0) out[need < room ? need : room - 1] = 0;
    return need;
}

void atk_log_set_clock(atk_clock_fn fn) {
    g_clock = fn ? fn : real_clock;
}

void atk_log_set_stdout(FILE *out) {
    g_out = out;
    if (out_sink.own_fd && out_sink.fd >= 0) close(out_sink.fd);
    out_sink.fd = -1;
    out_sink.own_fd = false;
    out_sink.clear();
    out_sink.dropped = out_sink.reported = 0;
    out_ready = false;
}

void atk_log_prepare_stdout() {
    out_ready = false;
    ensure_out_ready();
}

int atk_log_open() {
    if (!g_path[0]) {
        errno = 0; // no file wanted: nothing failed
        return -1;
    }
    // Non-blocking so that a FIFO planted at the name cannot hold the open.
    int fd =
        open(g_path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
             0640);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        // Only a plain file of our own: a hard link could point entries into any file.
        close(fd);
        errno = EPERM;
        return -1;
    }
    if (atk_log_fd >= 0) {
        file_sink.flush();
        close(atk_log_fd);
    }
    atk_log_fd = fd;
    file_sink.name = "file";
    file_sink.fd = fd;
    file_sink.own_fd = false;
    return 0;
}

void init_atk_log_path(const char *path, bool log_to_file) {
    if (!log_to_file || !path) return;
    snprintf(g_path, sizeof g_path, "%s", path);
    (void)atk_log_open();
}

void init_atk_log() {
    if (!gvar.log_to_file) return;
    struct tm tm;
    g_clock(&tm);
    snprintf(g_path, sizeof g_path, "/var/log/%.2d-%.2d-%.2d.log", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday);
}

void close_atk_log() {
    file_sink.flush();
    if (atk_log_fd >= 0) close(atk_log_fd);
    atk_log_fd = -1;
    file_sink.fd = -1;
    file_sink.clear();
    file_sink.dropped = file_sink.reported = 0;
    g_path[0] = 0;
}

void atk_log_flush() {
    if (out_sink.count) out_sink.flush();
    if (file_sink.count) file_sink.flush();
}

void atk_log_pending_fds(int *stdout_fd, int *file_fd) {
    if (stdout_fd) *stdout_fd = out_sink.count ? out_sink.fd : -1;
    if (file_fd) *file_fd = file_sink.count ? file_sink.fd : -1;
}

uint64_t atk_log_dropped_stdout() {
    return out_sink.dropped;
}
uint64_t atk_log_dropped_file() {
    return file_sink.dropped;
}

size_t atk_format_entry(char *out, const http_msg *msg, int verdict, const char *client_ip,
                        int client_port) {
    entry_text e{out};
    out[0] = 0;
    struct tm tm;
    g_clock(&tm);
    size_t wl = 0;
    const char *when = when_text(tm, &wl);
    e.put(when, wl);
    const char *ip = client_ip ? client_ip : "";
    // An IPv6 address is bracketed so that the port stays apart from it.
    if (strchr(ip, ':')) {
        e.put("[", 1);
        e.put(ip);
        e.put("]:", 2);
    } else {
        e.put(ip);
        e.put(":", 1);
    }
    e.put_int(client_port);
    if (verdict == HTTP_ALERT) e.put(" [*ALERT*] ");
    if (verdict == HTTP_DROP) e.put(" [*DROP*] ");
    e.put(" [", 2);
    e.put_int(msg->rule_id);
    e.put("] [", 3);
    if (msg->method == HTTP_GET) e.put("GET ", 4);
    if (msg->method == HTTP_POST) e.put("POST ", 5);
    // Decoded values come from the client: escaped, they can neither end the entry early nor
    // forge another one.
    if (msg->uri_dir) e.put_value("", msg->uri_dir, "");
    if (room_left(e.used) && msg->uri_file) e.put_value("/", msg->uri_file, "]");
    if (room_left(e.used) && msg->match_str) e.put_value(" STR:\"", msg->match_str, "\" Matched,");
    if (room_left(e.used) && msg->log_msg) e.put_value(" ", msg->log_msg, " \n");
    return size_t(std::min(e.used, long(ATK_ENTRY_MAX)));
}

void log_http_to_file(http_msg *msg, int verdict, const char *chunk, size_t chunk_len,
                      const char *client_ip, int client_port) {
    if (!msg || msg->logged) return;
    // One request and one attack for the client: the same slot, so one look-up.
    req_stat(1, 1, client_ip);
    char entry[ATK_ENTRY_BUF];
    size_t len = atk_format_entry(entry, msg, verdict, client_ip, client_port);
    ensure_out_ready();
    if (!out_sink.push(entry, len)) out_sink.dropped++;
    out_sink.flush();
    send_to_logcenter(msg, entry, chunk, chunk_len);
    msg->logged = 1;
    if (atk_log_fd >= 0) {
        if (!file_sink.push(entry, len)) file_sink.dropped++;
        file_sink.flush();
    }
}

void req_stat(int32_t requests, int32_t attacks, const char *client_ip) {
    // Called for every request: the last address text read is kept with what it gave.
    static char last_text[64];
    static bool last_v4 = false;
    static struct in_addr last_a;
    if (!client_ip) return;
    size_t n = strnlen(client_ip, sizeof last_text);
    if (n >= sizeof last_text) return; // longer than any address text: not IPv4
    if (memcmp(client_ip, last_text, n + 1) != 0) {
        memcpy(last_text, client_ip, n + 1);
        last_v4 = inet_pton(AF_INET, client_ip, &last_a) == 1;
    }
    if (!last_v4) return;
    const struct in_addr a = last_a;
    for (atk_stat &s : statlog) {
        if (s.addr == a.s_addr) {
            s.requests += uint64_t(int64_t(requests));
            s.attacks += uint64_t(int64_t(attacks));
            return;
        }
    }
}

void bytes_stat(uint64_t, uint64_t, const char *) {}
void send_to_logcenter(http_msg *, const char *, const char *, size_t) {}
void open_log_socket() {}
