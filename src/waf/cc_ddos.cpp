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
// The table is open-addressed (linear probing, about twice the entry bound) with whole
// entries in the slots: one slot is one cache line holding the key and its numbers, so a
// lookup of a table of any size costs one line of memory (the next one when the probe
// goes on). A client's entries (its ban and one counter per rule) hash by the address
// alone, so they sit side by side. Entries are never removed one by one; emptying the
// table (the bound was passed) only advances the generation, and a slot of an older
// generation counts as free. One process-shared robust mutex guards it: the critical
// sections are a lookup long, and a worker killed inside one does not wedge the others.
constexpr uint32_t SLOTS = 1u << 21;
constexpr uint32_t ENTRIES = CC_DDOS_MAX_ENTRIES + 2; // the one over the bound, and its ban
static_assert(SLOTS >= 2 * ENTRIES, "probe sequences must stay short");

constexpr size_t ADDR_INLINE = 39; // every IPv4 and canonical IPv6 text fits in the slot
constexpr size_t ADDR_TAIL = CC_DDOS_ADDR_MAX - 1 - ADDR_INLINE;
constexpr uint8_t KIND_BAN = 0x80; // in `len`: a ban entry (no rule id), else a counter
constexpr uint8_t LEN_MASK = 0x7f;
static_assert(CC_DDOS_ADDR_MAX - 1 <= LEN_MASK, "address lengths fit their bits");
constexpr uint32_t BAN_BITS_LOG = 23; // 1 MiB of bits: few false hits even with 10^5 bans

struct alignas(64) slot {
    uint32_t gen; // table generation that made it; 0 never, and older ones are free
    int32_t rule_id;
    cc_ddos_entry e;
    uint8_t len; // address text length | KIND_BAN
    char addr[ADDR_INLINE];
};
static_assert(sizeof(slot) == 64, "a slot is one cache line");

struct alignas(64) table {
    pthread_mutex_t lock;
    uint64_t seed;
    uint32_t gen; // 1 .. 2^32 - 1; the slots are wiped before it wraps
    uint32_t count;
    slot slots[SLOTS];
    // One bit per address hash (its top bits): set when a ban entry of an address hashing
    // there is made, cleared when the table is emptied. A client whose bit is clear was
    // not banned, and the check at accept reads this small array (it stays cached) instead
    // of a slot.
    uint64_t ban_bits[(1u << BAN_BITS_LOG) / 64];
    char tails[SLOTS][ADDR_TAIL]; // address text past ADDR_INLINE (only odd, long texts)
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
        // A holder that died left the table as it was between two stores; a slot is
        // published by its generation last, so what it left is consistent.
        if (pthread_mutex_lock(&tab->lock) == EOWNERDEAD) pthread_mutex_consistent(&tab->lock);
    }
    ~table_lock() { pthread_mutex_unlock(&tab->lock); }
    table_lock(const table_lock &) = delete;
    table_lock &operator=(const table_lock &) = delete;
};

// A client's address text, zero-padded to whole words (hashing and comparing by word).
struct addr_key {
    uint64_t w[(CC_DDOS_ADDR_MAX + 7) / 8];
    size_t len;
    const char *text() const { return reinterpret_cast<const char *>(w); }
};

// Copies at most CC_DDOS_ADDR_MAX - 1 bytes of text (cut like a bounded printf of it
// would), then hashes it, seeded per start so clients cannot aim their addresses at one
// probe sequence.
uint32_t make_key(addr_key &k, const char *text) {
    memset(k.w, 0, sizeof k.w);
    k.len = strnlen(text, CC_DDOS_ADDR_MAX - 1);
    memcpy(k.w, text, k.len);
    uint64_t h = tab->seed ^ (k.len * 0x9e3779b97f4a7c15ull);
    for (size_t i = 0; i < (k.len + 7) / 8; ++i) {
        h ^= k.w[i];
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return static_cast<uint32_t>(h);
}

bool same_key(uint32_t i, uint8_t len, int32_t rule_id, const addr_key &k) {
    const slot &s = tab->slots[i];
    if (s.len != len || s.rule_id != rule_id) return false;
    const size_t n = k.len;
    if (n <= ADDR_INLINE) return memcmp(s.addr, k.text(), n) == 0;
    return memcmp(s.addr, k.text(), ADDR_INLINE) == 0 &&
           memcmp(tab->tails[i], k.text() + ADDR_INLINE, n - ADDR_INLINE) == 0;
}

// The live slot holding (kind, rule, address), or the free slot where its probe ended
// (*found false); null when the probe met no free slot at all.
slot *find(const addr_key &k, uint32_t hash, bool ban, int32_t rule_id, bool *found) {
    const uint8_t len = static_cast<uint8_t>(k.len | (ban ? KIND_BAN : 0));
    if (ban) rule_id = 0;
    for (uint32_t i = hash & (SLOTS - 1), probes = 0; probes < SLOTS;
         i = (i + 1) & (SLOTS - 1), probes++) {
        slot *s = &tab->slots[i];
        if (s->gen != tab->gen) {
            *found = false;
            return s;
        }
        if (same_key(i, len, rule_id, k)) {
            *found = true;
            return s;
        }
    }
    *found = false;
    return nullptr;
}

// The entry for (kind, rule, address), made empty when it was not there; null when the
// table has no room.
slot *find_or_make(const addr_key &k, uint32_t hash, bool ban, int32_t rule_id, bool *made) {
    bool found = false;
    slot *s = find(k, hash, ban, rule_id, &found);
    *made = false;
    if (found || s == nullptr) return s;
    if (tab->count >= ENTRIES) return nullptr;
    const uint32_t i = static_cast<uint32_t>(s - tab->slots);
    s->rule_id = ban ? 0 : rule_id;
    s->e = cc_ddos_entry{};
    s->len = static_cast<uint8_t>(k.len | (ban ? KIND_BAN : 0));
    memcpy(s->addr, k.text(), ADDR_INLINE);
    if (k.len > ADDR_INLINE) memcpy(tab->tails[i], k.text() + ADDR_INLINE, ADDR_TAIL);
    s->gen = tab->gen;
    tab->count++;
    *made = true;
    if (ban) {
        const uint32_t b = hash >> (32 - BAN_BITS_LOG);
        __atomic_fetch_or(&tab->ban_bits[b / 64], uint64_t(1) << (b % 64), __ATOMIC_RELEASE);
    }
    return s;
}

bool maybe_banned(uint32_t hash) {
    const uint32_t b = hash >> (32 - BAN_BITS_LOG);
    return (__atomic_load_n(&tab->ban_bits[b / 64], __ATOMIC_ACQUIRE) >> (b % 64)) & 1;
}

void empty_table() {
    if (tab->gen == UINT32_MAX) {
        // Before the generation wraps, no slot may keep one it could be taken for.
        memset(tab->slots, 0, sizeof tab->slots);
        tab->gen = 0;
    }
    tab->gen++;
    tab->count = 0;
    for (uint64_t &w : tab->ban_bits)
        __atomic_store_n(&w, 0, __ATOMIC_RELAXED);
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
    // Slots are probed at random: where the kernel gives shared memory transparent huge
    // pages, they spare the processor's address translations.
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
    addr_key k;
    const uint32_t h = make_key(k, client_ip);
    const int mode = action_mode();

    table_lock g;
    bool made = false;
    slot *v = find_or_make(k, h, false, rule_id, &made);
    if (v == nullptr) return 0;
    if (made && tab->count > CC_DDOS_MAX_ENTRIES) {
        // Bounded memory under a flood of distinct addresses: start afresh (every
        // counter and ban goes), and this request is not counted.
        empty_table();
        return 0;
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

    slot *target = v;
    if (mode == NX_ACTION_DROP) {
        target = find_or_make(k, h, true, 0, &made);
        if (target == nullptr) return 0;
    }
    target->e.since = now;
    target->e.block_timeout = static_cast<int32_t>(block_timeout);
    return mode;
}

void cc_ddos_prefetch(const char *client_ip) {
    if (tab == nullptr || !client_ip || !*client_ip || main_cf == nullptr ||
        main_cf->ddos_rules == nullptr || main_cf->ddos_rules->nelts == 0)
        return;
    addr_key k;
    const uint32_t i = make_key(k, client_ip) & (SLOTS - 1);
    __builtin_prefetch(&tab->slots[i], 1);
    __builtin_prefetch(&tab->slots[(i + 1) & (SLOTS - 1)], 1);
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
    addr_key k;
    const uint32_t h = make_key(k, client_ip);
    // Racing a ban being made in another worker is no different from arriving just before.
    if (!maybe_banned(h)) return 0;
    cc_ddos_entry e;
    {
        table_lock g;
        bool found = false;
        const slot *v = find(k, h, true, 0, &found);
        if (!found) return 0;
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
