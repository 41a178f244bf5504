#include "waf/cc_ddos.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "waf/hashmap.h"
#include "waf/httpx.h"
#include "waf/rules.h"

namespace {

hashmap hash_cc_ddos;
bool map_open = false;
cc_ddos_clock_fn clock_fn = nullptr;

int64_t now_seconds() {
    return clock_fn ? clock_fn() : static_cast<int64_t>(time(nullptr));
}

int action_mode() {
    return static_cast<int>(gvar.action);
}

// Values live inside the map's entry blocks right after the key, so they are not
// necessarily aligned: always copy them in and out.
cc_ddos_entry load(const void *p) {
    cc_ddos_entry e;
    memcpy(&e, p, sizeof e);
    return e;
}

void store(void *p, const cc_ddos_entry &e) {
    memcpy(p, &e, sizeof e);
}

// Copies at most size - 1 bytes of text (cut like a bounded printf of it would).
void copy_text(char *out, size_t size, const char *text) {
    const size_t n = strnlen(text, size - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

// "ip=" + address + ":" + decimal rule id; the address is at most CC_DDOS_ADDR_MAX - 1
// characters and the id at most 11, so the key always fits its 127 bytes. Written by
// hand: this runs for every request that hits a DDOS rule.
void counter_key(char *key, const char *ip, int32_t rule_id) {
    char *p = key;
    memcpy(p, "ip=", 3);
    p += 3;
    const size_t n = strlen(ip);
    memcpy(p, ip, n);
    p += n;
    *p++ = ':';
    uint32_t v = static_cast<uint32_t>(rule_id);
    if (rule_id < 0) {
        *p++ = '-';
        v = 0u - v;
    }
    char digits[10];
    int d = 0;
    do {
        digits[d++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (d)
        *p++ = digits[--d];
    *p = '\0';
}

// The text inet_ntop gives for an IPv4 address, without its cost (runs per accept).
void dotted_quad(const uint8_t *a, char *out) {
    for (int i = 0; i < 4; ++i) {
        const unsigned v = a[i];
        if (v >= 100) *out++ = static_cast<char>('0' + v / 100);
        if (v >= 10) *out++ = static_cast<char>('0' + v / 10 % 10);
        *out++ = static_cast<char>('0' + v % 10);
        *out++ = i < 3 ? '.' : '\0';
    }
}

} // namespace

void init_cc_ddos() {
    if (map_open) hashmap_close(&hash_cc_ddos);
    hashmap_open(&hash_cc_ddos, CC_DDOS_MAP_SIZE);
    map_open = true;
}

void close_cc_ddos() {
    if (map_open) hashmap_close(&hash_cc_ddos);
    map_open = false;
}

uint32_t cc_ddos_entries() {
    return map_open ? hash_cc_ddos.count : 0;
}

void cc_ddos_set_clock(cc_ddos_clock_fn fn) {
    clock_fn = fn;
}

bool cc_ddos_addr_text(const struct sockaddr *sa, char *out, size_t out_len) {
    if (!sa || !out || out_len < CC_DDOS_ADDR_MAX) return false;
    if (sa->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(sa);
        dotted_quad(reinterpret_cast<const uint8_t *>(&in->sin_addr), out);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d; key them like
        // plain IPv4 clients so one client has one key whichever socket it came in on.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            dotted_quad(in6->sin6_addr.s6_addr + 12, out);
            return true;
        }
        return inet_ntop(AF_INET6, &in6->sin6_addr, out, out_len) != nullptr;
    }
    return false;
}

int cc_ddos_count(const char *client_ip, int32_t rule_id, int64_t burst_time_slice,
                  int32_t counter_threshold, int64_t block_timeout) {
    if (!map_open || !client_ip || !*client_ip) return 0;
    char ip[CC_DDOS_ADDR_MAX];
    copy_text(ip, sizeof ip, client_ip);
    char key[127]; // "ip=%s:%d", at most 126 characters
    counter_key(key, ip, rule_id);

    void *v = hashmap_get(&hash_cc_ddos, key, nullptr);
    if (!v) {
        cc_ddos_entry zero{};
        hashmap_put_cckey(&hash_cc_ddos, key, nullptr, reinterpret_cast<const char *>(&zero),
                          nullptr);
        if (hash_cc_ddos.count > CC_DDOS_MAX_ENTRIES) {
            // Bounded memory under a flood of distinct addresses: start afresh.
            hashmap_close(&hash_cc_ddos);
            hashmap_open(&hash_cc_ddos, CC_DDOS_MAP_SIZE);
        }
        v = hashmap_get(&hash_cc_ddos, key, nullptr);
        if (!v) return 0; // just reset: this request is not counted
    }

    const int64_t now = now_seconds();
    cc_ddos_entry e = load(v);
    if (e.since == 0) e.since = now;
    e.count += 1;
    if (now - e.since > burst_time_slice) {
        // A new slice; the current request is not counted in it.
        e.since = now;
        e.count = 0;
        store(v, e);
        return 0;
    }
    if (!(e.count > counter_threshold)) {
        store(v, e);
        return 0;
    }
    // Trigger: further triggers in this slice need ten thousand more requests.
    e.since = now;
    e.count = CC_DDOS_TRIGGERED;
    store(v, e);

    const int mode = action_mode();
    void *target = v;
    if (mode == 1) {
        target = hashmap_get(&hash_cc_ddos, ip, nullptr);
        if (!target) {
            cc_ddos_entry zero{};
            hashmap_put_cckey(&hash_cc_ddos, ip, nullptr, reinterpret_cast<const char *>(&zero),
                              nullptr);
            target = hashmap_get(&hash_cc_ddos, ip, nullptr);
            if (!target) return 0;
        }
    }
    cc_ddos_entry t = load(target);
    t.since = now;
    t.block_timeout = static_cast<int32_t>(block_timeout);
    store(target, t);
    return mode;
}

int process_cc_ddos(http_msg *msg, const char *client_ip) {
    if (!msg) return 0;
    return cc_ddos_count(client_ip, msg->rule_id, msg->ddos_burst_time_slice,
                         msg->ddos_counter_threshold, msg->ddos_block_timeout);
}

int process_cc_ddos(http_msg *msg, const struct sockaddr_storage *client) {
    char ip[CC_DDOS_ADDR_MAX];
    if (!cc_ddos_addr_text(reinterpret_cast<const sockaddr *>(client), ip, sizeof ip)) return 0;
    return process_cc_ddos(msg, ip);
}

int if_block_connect(const char *client_ip) {
    if (!map_open || !client_ip || !*client_ip) return 0;
    char ip[CC_DDOS_ADDR_MAX];
    copy_text(ip, sizeof ip, client_ip);
    const void *v = hashmap_get(&hash_cc_ddos, ip, nullptr);
    if (!v) return 0;
    const cc_ddos_entry e = load(v);
    if (now_seconds() - e.since < static_cast<int64_t>(e.block_timeout)) return action_mode();
    return 0;
}

int if_block_connect(const struct sockaddr_storage *client) {
    char ip[CC_DDOS_ADDR_MAX];
    if (!cc_ddos_addr_text(reinterpret_cast<const sockaddr *>(client), ip, sizeof ip)) return 0;
    return if_block_connect(ip);
}
