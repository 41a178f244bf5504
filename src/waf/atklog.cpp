// Attack log entries, per-address counters and the collector hooks.
#include "waf/atklog.h"

#include <arpa/inet.h>
#include <cstring>
#include <sys/time.h>

#include "waf/httpx.h"
#include "waf/rules.h"

atk_stat statlog[ATK_STAT_SLOTS];
FILE *atk_log_file = nullptr;

namespace {

void real_clock(struct tm *out)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t t = tv.tv_sec;
    localtime_r(&t, out);
}

atk_clock_fn g_clock = real_clock;
FILE *g_out = nullptr;  // null: stdout

// Appends one formatted piece; used grows by the untruncated length.
template <typename... A>
void piece(char *out, long *used, const char *fmt, A... args)
{
    long room = long(ATK_ENTRY_MAX + 1) - *used;
    if (room < 0) room = 0;
    int r = snprintf(out + (*used < long(ATK_ENTRY_MAX) ? *used : long(ATK_ENTRY_MAX)),
                     size_t(room), fmt, args...);
    if (r > 0) *used += r;
}

bool room_left(long used) { return long(ATK_ENTRY_MAX + 1) - used >= 0; }

}  // namespace

void atk_log_set_clock(atk_clock_fn fn) { g_clock = fn ? fn : real_clock; }
void atk_log_set_stdout(FILE *out) { g_out = out; }

void init_atk_log_path(const char *path, bool log_to_file)
{
    if (!log_to_file || !path) return;
    atk_log_file = fopen(path, "a");
}

void init_atk_log()
{
    if (!gvar.log_to_file) return;
    struct tm tm;
    g_clock(&tm);
    char name[64];
    snprintf(name, sizeof name, "/var/log/%.2d-%.2d-%.2d.log", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday);
    init_atk_log_path(name, true);
}

void close_atk_log()
{
    if (atk_log_file) fclose(atk_log_file);
    atk_log_file = nullptr;
}

size_t atk_format_entry(char *out, const http_msg *msg, int verdict, const char *client_ip,
                        int client_port)
{
    long used = 0;
    out[0] = 0;
    struct tm tm;
    g_clock(&tm);
    char when[64];
    if (strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S  ", &tm) == 0) when[0] = 0;
    piece(out, &used, "%s", when);
    const char *ip = client_ip ? client_ip : "";
    // An IPv6 address is bracketed so that the port stays apart from it.
    piece(out, &used, strchr(ip, ':') ? "[%s]:%d" : "%s:%d", ip, client_port);
    if (verdict == HTTP_ALERT) piece(out, &used, "%s", " [*ALERT*] ");
    if (verdict == HTTP_DROP) piece(out, &used, "%s", " [*DROP*] ");
    piece(out, &used, " [%d] [", msg->rule_id);
    if (msg->method == HTTP_GET) piece(out, &used, "%s", "GET ");
    if (msg->method == HTTP_POST) piece(out, &used, "%s", "POST ");
    if (msg->uri_dir) piece(out, &used, "%s", msg->uri_dir);
    if (room_left(used) && msg->uri_file) piece(out, &used, "/%s]", msg->uri_file);
    if (room_left(used) && msg->match_str) piece(out, &used, " STR:\"%s\" Matched,", msg->match_str);
    if (room_left(used) && msg->log_msg) piece(out, &used, " %s \n", msg->log_msg);
    return strlen(out);
}

void log_http_to_file(http_msg *msg, int verdict, const char *chunk, size_t chunk_len,
                      const char *client_ip, int client_port)
{
    if (!msg || msg->logged) return;
    req_stat(1, 0, client_ip);
    req_stat(0, 1, client_ip);
    char entry[ATK_ENTRY_BUF];
    size_t len = atk_format_entry(entry, msg, verdict, client_ip, client_port);
    FILE *out = g_out ? g_out : stdout;
    fprintf(out, "%s", entry);
    fflush(out);
    send_to_logcenter(msg, entry, chunk, chunk_len);
    msg->logged = 1;
    if (atk_log_file) {
        fwrite(entry, 1, len, atk_log_file);
        fflush(atk_log_file);
    }
}

void req_stat(int32_t requests, int32_t attacks, const char *client_ip)
{
    struct in_addr a;
    if (!client_ip || inet_pton(AF_INET, client_ip, &a) != 1) return;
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
