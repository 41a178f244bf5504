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
constexpr size_t ATK_ENTRY_MAX = 2039; // characters; 2040 bytes with the NUL

// One counter slot per client address (IPv4, network byte order).
struct atk_stat {
    uint32_t addr;
    uint64_t requests;
    uint64_t attacks;
};
constexpr int ATK_STAT_SLOTS = 8;
extern atk_stat statlog[ATK_STAT_SLOTS];

// Descriptor of the open attack-log file, or -1.
extern int atk_log_fd;

// Fills the local wall-clock time of an entry; replaceable for tests.
using atk_clock_fn = void (*)(struct tm *out);
void atk_log_set_clock(atk_clock_fn fn); // null restores the real clock
// Stream that receives every entry (standard output unless replaced).
void atk_log_set_stdout(FILE *out); // null restores stdout

// Names the attack-log file "/var/log/YYYY-MM-DD.log" after the local date now when the
// "LogToFile" setting is on. The file itself is opened later by atk_log_open, in the
// process (and as the user) that writes it.
void init_atk_log();
// Same, with an explicit file name, opened at once (tests, tools).
void init_atk_log_path(const char *path, bool log_to_file);
// Opens (or, after a rotation, reopens) the named attack-log file: never through a
// symbolic link, only a plain file with one name, appending, created with mode 0640.
// A failure leaves atk_log_fd at -1 and returns -1 (errno set); entries still go to
// standard output.
int atk_log_open();
// Closes the attack-log file (tests).
void close_atk_log();

// Entries wait in a bounded queue per destination and are written without ever blocking:
// when a destination cannot take them (an undrained pipe, a full disk) new entries are
// dropped and counted, and once it catches up a line reports how many were lost.
constexpr size_t ATK_QUEUE_BYTES = 256 * 1024;
constexpr size_t ATK_QUEUE_ENTRIES = 2048;
// Prepares standard output for writes that never block (a private non-blocking handle on
// a pipe or terminal). Called once standard output is final (after daemonising).
void atk_log_prepare_stdout();
// Writes what is queued, as far as the destinations take it without blocking.
void atk_log_flush();
// Descriptors that hold queued entries (-1 for none): the event loop waits for them to
// become writable and calls atk_log_flush.
void atk_log_pending_fds(int *stdout_fd, int *file_fd);
// Entries dropped so far, by destination (for tests and the closing report).
uint64_t atk_log_dropped_stdout();
uint64_t atk_log_dropped_file();

// Appends value to out (room bytes, NUL included) with control bytes, the double quote and
// the backslash escaped (\n \r \t \" \\ and \xHH), so that a value can neither end
// an entry nor forge another one. Returns the length the whole escaped value needs.
size_t atk_escape_value(char *out, size_t room, const char *value);

// Writes the entry for the request held in msg, once per request.
// verdict: HTTP_DROP or HTTP_ALERT. chunk: the data that triggered it.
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
