// CC/DDoS limiter: counts, per client address and DDOS rule, the requests that hit a
// rate-limited path within a time slice; a client over the rule's threshold is reported
// with the firewall's action mode and, in drop mode, banned for the rule's block time.
// Banned clients are refused right after accept.
//
// The entries live in shared memory mapped before the workers fork: every worker counts and
// bans in the same entries, under one process-shared lock.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

struct http_msg;

// Value record of every entry (16 bytes): a counter entry (address, DDOS rule id) holds the
// request count of the current slice and the slice start; a ban entry (address) holds the
// moment of the last trigger and the ban length.
struct cc_ddos_entry {
    int32_t count;
    int32_t block_timeout; // seconds
    int64_t since;         // seconds since the epoch
};
static_assert(sizeof(cc_ddos_entry) == 16, "map values are 16-byte records");

constexpr uint32_t CC_DDOS_MAP_SIZE = 65521;          // requested bucket count
constexpr uint32_t CC_DDOS_MAX_ENTRIES = 1000000;     // above this the map starts afresh
constexpr int32_t CC_DDOS_TRIGGERED = -10000;         // count after a trigger
constexpr size_t CC_DDOS_ADDR_MAX = INET6_ADDRSTRLEN; // address text incl. NUL (IPv6 fits)

// Maps (or maps again, empty) the shared table. Called once during rule-set loading, before
// any worker is forked; processes forked after it share the table. 0, or -1 (after printing
// why) when the table cannot be mapped: the firewall must not start half-armed.
int init_cc_ddos();
// Unmaps the table in this process (tests, benchmarks); init_cc_ddos must run again before
// further use.
void close_cc_ddos();
// Entries now held (counters and bans).
uint32_t cc_ddos_entries();

// Counts one request of msg that hit a DDOS rule (ddos_hit set; the caller clears it).
// client_ip: the client's numeric address text (dotted quad or IPv6 text); with a checked
// PROXY line that is the address the line names. Returns 0 (let through) or the action
// mode (NX_ACTION_DROP or NX_ACTION_ALERT, equal to HTTP_DROP and HTTP_ALERT) on a trigger.
int process_cc_ddos(http_msg *msg, const char *client_ip);
int process_cc_ddos(http_msg *msg, const struct sockaddr_storage *client);

// Starts loading the table line where client_ip's entries are, when DDOS rules are loaded:
// called as a request of client_ip starts, the counting after its inspection then finds the
// line in the cache instead of waiting for memory.
void cc_ddos_prefetch(const char *client_ip);
void cc_ddos_prefetch(const struct sockaddr_storage *client);

// The action mode while client_ip is banned, else 0.
int if_block_connect(const char *client_ip);
int if_block_connect(const struct sockaddr_storage *client);

// The counting step on plain numbers (what process_cc_ddos does with msg's fields).
int cc_ddos_count(const char *client_ip, int32_t rule_id, int64_t burst_time_slice,
                  int32_t counter_threshold, int64_t block_timeout);

// Writes the numeric text of an IPv4 or IPv6 address into out (CC_DDOS_ADDR_MAX bytes);
// an IPv4-mapped IPv6 address gives its dotted quad. Returns false for other families.
bool cc_ddos_addr_text(const struct sockaddr *sa, char *out, size_t out_len);

// Clock in whole seconds since the epoch; replaceable for tests (null: the real clock).
using cc_ddos_clock_fn = int64_t (*)();
void cc_ddos_set_clock(cc_ddos_clock_fn fn);

// The action mode is the firewall's `gvar.action` (NX_ACTION_DROP or NX_ACTION_ALERT).
