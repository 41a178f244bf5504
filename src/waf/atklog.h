// Attack log: one text entry per reported request, on standard output and,
// with "LogToFile", appended to a file named after the start-up date.
// Plus the per-address counters and the hooks reserved for a log collector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

struct http_msg;

constexpr size_t ATK_ENTRY_BUF = 2048;
constexpr size_t ATK_ENTRY_MAX = 2039;  // characters; 2040 bytes with the NUL

// One counter slot per client address (IPv4, network byte order).
struct atk_stat {
    uint32_t addr;
    uint64_t requests;
    uint64_t attacks;
};
constexpr int ATK_STAT_SLOTS = 8;
extern atk_stat statlog[ATK_STAT_SLOTS];

// Open attack-log stream, or null.
extern FILE *atk_log_file;

// Fills the local wall-clock time of an entry; replaceable for tests.
using atk_clock_fn = void (*)(struct tm *out);
void atk_log_set_clock(atk_clock_fn fn);  // null restores the real clock
// Stream that receives every entry (standard output unless replaced).
void atk_log_set_stdout(FILE *out);       // null restores stdout

// Opens "/var/log/YYYY-MM-DD.log" (local date now) for appending when the
// "LogToFile" setting is on. A failure leaves atk_log_file null, silently.
void init_atk_log();
// Same, with an explicit file name (tests, tools).
void init_atk_log_path(const char *path, bool log_to_file);
// Closes the attack-log stream (tests).
void close_atk_log();

// Writes the entry for the request held in msg, once per request.
// verdict: 1 drop, 2 alert. chunk: the data that triggered it.
// client_ip: the client's numeric address as text (IPv4 or IPv6), client_port
// its port in host order.
void log_http_to_file(http_msg *msg, int verdict, const char *chunk, size_t chunk_len,
                      const char *client_ip, int client_port);

// Formats the entry into out (ATK_ENTRY_BUF bytes) and returns its length;
// no side effects. Used by log_http_to_file.
size_t atk_format_entry(char *out, const http_msg *msg, int verdict, const char *client_ip,
                        int client_port);

// Adds to the counters of the client's slot (IPv4 only; unknown addresses: no-op).
void req_stat(int32_t requests, int32_t attacks, const char *client_ip);
// Hooks reserved for a remote log collector; no effect.
void bytes_stat(uint64_t received, uint64_t sent, const char *client_ip);
void send_to_logcenter(http_msg *msg, const char *entry, const char *chunk, size_t chunk_len);
void open_log_socket();
