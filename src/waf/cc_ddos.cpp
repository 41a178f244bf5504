#include "waf/cc_ddos.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "waf/http_inspect.h"
#include "waf/rules.h"

namespace {

// The limiter's table lives in one shared anonymous mapping made before the workers fork,
// so every worker counts and bans in the same entries: a client spread over N workers is
// held to the same threshold as one served by a single worker.
//
// Entries are appended to a dense array in the order they are made; an open-addressing index
// (linear probing, twice the entry bound, 8 bytes a slot) finds them. A lookup touches one
// index slot and one entry, and a small table stays in a few pages. Entries are never removed
// one by one; emptying the table (the bound was passed) only advances the generation, and an
// index slot of an older generation counts as free. One process-shared robust mutex guards
// it: the critical sections are a lookup long, and a worker killed inside one does not
// wedge the others.
constexpr size_t KEY_MAX = 64; // "ip=" + 45 address characters + ":" + 11 digits + NUL
constexpr uint32_t SLOTS = 1u << 21;
constexpr uint32_t ENTRIES = CC_DDOS_MAX_ENTRIES + 2; // the one over the bound, and its ban
constexpr uint32_t IDX_BITS = 21;                     // entry number within a slot word
constexpr uint32_t IDX_MASK = (1u << IDX_BITS) - 1;
static_assert(SLOTS >= 2 * ENTRIES, "probe sequences must stay short");
static_assert(ENTRIES <= IDX_MASK, "entry numbers fit their bits");

struct index_slot {
    uint32_t hash;
    uint32_t ref; // generation (upper 11 bits, never 0 when used) | entry number
};

struct entry {
    char key[KEY_MAX];
    cc_ddos_entry e;
};

struct table {
    pthread_mutex_t lock;
    uint64_t seed;
    uint32_t gen; // 1 .. 2^11 - 1, then round again
    uint32_t count;
    index_slot index[SLOTS];
    entry entries[ENTRIES];
};

table *tab = nullptr;
cc_ddos_clock_fn clock_fn = nullptr;

int64_t now_seconds() {
    return clock_fn ? clock_fn() : static_cast<int64_t>(time(nullptr));
}

// The mode is what the attack log and the connection take as the verdict.
static_assert(int(NX_ACTION_DROP) == HTTP_DROP && int(NX_ACTION_ALERT) == HTTP_ALERT);

int action_mode() {
    return static_cast<int>(gvar.action);
}

struct table_lock {
    table_lock() {
        // A holder that died left the table as it was between two stores; an entry is
        // published by its index slot last, so what it left is consistent.
        if (pthread_mutex_lock(&tab->lock) == EOWNERDEAD) pthread_mutex_consistent(&tab->lock);
    }
    ~table_lock() { pthread_mutex_unlock(&tab->lock); }
    table_lock(const table_lock &) = delete;
    table_lock &operator=(const table_lock &) = delete;
};

// Seeded per start, so clients cannot aim their addresses at one probe sequence.
uint32_t key_hash(const char *key, size_t n) {
    uint64_t h = tab->seed ^ 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; i++) {
        h ^= static_cast<unsigned char>(key[i]);
        h *= 0x100000001b3ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
}

bool live(const index_slot &s) {
    return (s.ref >> IDX_BITS) == tab->gen && (s.ref & IDX_MASK) < tab->count;
}

// The entry holding key, or null; *free_at is the index slot where the probe ended.
entry *find(const char *key, uint32_t hash, index_slot **free_at) {
    const size_t n = strlen(key);
    for (uint32_t i = hash & (SLOTS - 1), probes = 0; probes < SLOTS;
         i = (i + 1) & (SLOTS - 1), probes++) {
        index_slot *s = &tab->index[i];
        if (!live(*s)) {
            if (free_at) *free_at = s;
            return nullptr;
        }
        if (s->hash == hash) {
            entry *e = &tab->entries[s->ref & IDX_MASK];
            if (memcmp(e->key, key, n + 1) == 0) return e;
        }
    }
    if (free_at) *free_at = nullptr;
    return nullptr;
}

entry *insert_at(index_slot *s, const char *key, uint32_t hash) {
    if (tab->count >= ENTRIES) return nullptr;
    const uint32_t n = tab->count;
    entry *e = &tab->entries[n];
    memset(e->key, 0, sizeof e->key);
    memcpy(e->key, key, strnlen(key, KEY_MAX - 1));
    e->e = cc_ddos_entry{};
    s->hash = hash;
    s->ref = (tab->gen << IDX_BITS) | n;
    tab->count = n + 1;
    return e;
}

void empty_table() {
    tab->gen = tab->gen + 1 < (1u << (32 - IDX_BITS)) ? tab->gen + 1 : 1;
    tab->count = 0;
}

// Copies at most size - 1 bytes of text (cut like a bounded printf of it would).
void copy_text(char *out, size_t size, const char *text) {
    const size_t n = strnlen(text, size - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

// "ip=" + address + ":" + decimal rule id; the address is at most CC_DDOS_ADDR_MAX - 1
// characters and the id at most 11, so the key always fits. Written by hand: this runs for
// every request that hits a DDOS rule.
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

int init_cc_ddos() {
    close_cc_ddos();
    void *m = mmap(nullptr, sizeof(table), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
        fprintf(stderr, "cc_ddos: cannot map the limiter table: %s\n", strerror(errno));
        return -1;
    }
    tab = static_cast<table *>(m);
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&tab->lock, &a);
    pthread_mutexattr_destroy(&a);
    std::random_device rd;
    tab->seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    tab->gen = 1;
    tab->count = 0;
    // The index is probed at random: large pages spare the TLB where the kernel allows them.
    madvise(tab, sizeof(table), MADV_HUGEPAGE);
    return 0;
}

void close_cc_ddos() {
    if (tab == nullptr) return;
    pthread_mutex_destroy(&tab->lock);
    munmap(tab, sizeof(table));
    tab = nullptr;
}

uint32_t cc_ddos_entries() {
    if (tab == nullptr) return 0;
    table_lock g;
    return tab->count;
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
    if (tab == nullptr || !client_ip || !*client_ip) return 0;
    char ip[CC_DDOS_ADDR_MAX];
    copy_text(ip, sizeof ip, client_ip);
    char key[KEY_MAX];
    counter_key(key, ip, rule_id);
    const uint32_t kh = key_hash(key, strlen(key));
    const int mode = action_mode();

    table_lock g;
    index_slot *free_at = nullptr;
    entry *v = find(key, kh, &free_at);
    if (!v) {
        if (!free_at || (v = insert_at(free_at, key, kh)) == nullptr) return 0;
        if (tab->count > CC_DDOS_MAX_ENTRIES) {
            // Bounded memory under a flood of distinct addresses: start afresh (every
            // counter and ban goes), and this request is not counted.
            empty_table();
            return 0;
        }
    }

    const int64_t now = now_seconds();
    cc_ddos_entry e = v->e;
    if (e.since == 0) e.since = now;
    e.count += 1;
    if (now - e.since > burst_time_slice) {
        // A new slice; the current request is not counted in it.
        e.since = now;
        e.count = 0;
        v->e = e;
        return 0;
    }
    if (!(e.count > counter_threshold)) {
        v->e = e;
        return 0;
    }
    // Trigger: further triggers in this slice need ten thousand more requests.
    e.since = now;
    e.count = CC_DDOS_TRIGGERED;
    v->e = e;

    entry *target = v;
    if (mode == NX_ACTION_DROP) {
        const uint32_t ih = key_hash(ip, strlen(ip));
        target = find(ip, ih, &free_at);
        if (!target && (!free_at || (target = insert_at(free_at, ip, ih)) == nullptr)) return 0;
    }
    target->e.since = now;
    target->e.block_timeout = static_cast<int32_t>(block_timeout);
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
    if (tab == nullptr || !client_ip || !*client_ip) return 0;
    char ip[CC_DDOS_ADDR_MAX];
    copy_text(ip, sizeof ip, client_ip);
    const uint32_t h = key_hash(ip, strlen(ip));
    cc_ddos_entry e;
    {
        table_lock g;
        const entry *v = find(ip, h, nullptr);
        if (!v) return 0;
        e = v->e;
    }
    if (now_seconds() - e.since < static_cast<int64_t>(e.block_timeout)) return action_mode();
    return 0;
}

int if_block_connect(const struct sockaddr_storage *client) {
    char ip[CC_DDOS_ADDR_MAX];
    if (!cc_ddos_addr_text(reinterpret_cast<const sockaddr *>(client), ip, sizeof ip)) return 0;
    return if_block_connect(ip);
}
