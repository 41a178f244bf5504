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

// The limiter's tables live in shared anonymous mappings made before the workers fork, so
// every worker counts and bans in the same entries: a client spread over N workers is held
// to the same threshold as one served by a single worker.
//
// Clients with an IPv4 address (the usual case; the text is its dotted quad) are kept in a
// compact table: buckets of one cache line with three 20-byte entries (address, rule id,
// count or ban length, slice start or ban moment), so the million entries the table may
// hold fit in 32 MiB and a lookup reads one line. Every other address text (IPv6, odd
// texts) is kept whole in a wide table of one-line slots. A text goes to exactly one of
// the two, so each key still has one entry.
//
// Both are open-addressed (linear probing) and hash a client's entries (its ban and one
// counter per rule) by the address alone, so they sit side by side. Entries are never
// removed one by one; emptying the tables (the bound was passed) only advances the
// generation, and a bucket or slot of an older generation counts as free.
//
// Both tables are cut into 256 stripes by the top bits of the hash, and a probe stays in
// its stripe; each stripe has a process-shared robust mutex of its own, so workers counting
// different clients seldom meet on one lock (with a single lock, four workers spent most
// of the limiter's time waiting for each other). A stripe's share of the entries is far
// below its room: the hash is seeded, so clients cannot crowd one. Emptying the tables
// takes every stripe's lock. The critical sections are a lookup long, and a worker killed
// inside one does not wedge the others.
constexpr uint32_t ENTRIES = CC_DDOS_MAX_ENTRIES + 2; // the one over the bound, and its ban
constexpr uint32_t GEN_BITS = 26;                     // generations fit a bucket's meta word
constexpr uint32_t GEN_MAX = (1u << GEN_BITS) - 1;    // tables are wiped before it wraps

constexpr uint32_t STRIPE_BITS = 8;
constexpr uint32_t STRIPES = 1u << STRIPE_BITS;

// The compact (IPv4) table.
constexpr uint32_t V4_BUCKETS = 1u << 19;
constexpr uint32_t V4_CELLS = 3;
constexpr uint32_t V4_STRIPE = V4_BUCKETS / STRIPES; // buckets
static_assert(V4_BUCKETS * V4_CELLS >= 3 * ENTRIES / 2, "probe sequences must stay short");
constexpr uint32_t CELL_FREE = 0, CELL_COUNTER = 1, CELL_BAN = 2; // 2 bits per cell

struct v4_cell {
    uint32_t addr; // network order
    int32_t rule_id;
    int32_t value;     // counter: the count; ban: the ban length in seconds
    uint32_t since[2]; // seconds since the epoch, as an int64 in two halves (4-byte aligned)
};
static_assert(sizeof(v4_cell) == 20);

struct alignas(64) v4_bucket {
    // generation << 6 | the kinds of the three cells; cells fill in order and are never
    // freed one by one, so a free cell ends every probe that reaches it.
    uint32_t meta;
    v4_cell cells[V4_CELLS];
};
static_assert(sizeof(v4_bucket) == 64, "a bucket is one cache line");

// The wide table.
constexpr uint32_t SLOTS = 1u << 21;
constexpr uint32_t WIDE_STRIPE = SLOTS / STRIPES; // slots
static_assert(SLOTS >= 2 * ENTRIES, "probe sequences must stay short");

constexpr size_t ADDR_INLINE = 39; // every canonical IPv6 text fits in the slot
constexpr size_t ADDR_TAIL = CC_DDOS_ADDR_MAX - 1 - ADDR_INLINE;
constexpr uint8_t KIND_BAN = 0x80; // in `len`: a ban entry (no rule id), else a counter
constexpr uint8_t LEN_MASK = 0x7f;
constexpr uint8_t LEN_V6 = 0x7e; // in `len`: the 16 bytes of an IPv6 address, not a text
static_assert(CC_DDOS_ADDR_MAX - 1 < LEN_V6 && LEN_V6 <= LEN_MASK,
              "address lengths fit their bits");
constexpr uint32_t BAN_BITS_LOG = 23; // 1 MiB of bits: few false hits even with 10^5 bans

struct alignas(64) slot {
    uint32_t gen; // table generation that made it; 0 never, and older ones are free
    int32_t rule_id;
    cc_ddos_entry e;
    uint8_t len; // address text length or LEN_V6 | KIND_BAN
    char addr[ADDR_INLINE];
};
static_assert(sizeof(slot) == 64, "a slot is one cache line");

struct alignas(64) stripe_lock {
    pthread_mutex_t m;
};

// What every request may touch: the locks, the compact table and the ban bits, in one
// mapping that may sit on huge pages.
struct alignas(64) table {
    uint64_t seed;
    uint32_t gen;   // 1 .. GEN_MAX; changed only under every stripe's lock
    uint32_t count; // entries in both tables (atomic)
    stripe_lock locks[STRIPES];
    v4_bucket buckets[V4_BUCKETS];
    // One bit per address hash (its top bits): set when a ban entry of an address hashing
    // there is made, cleared when the tables are emptied. A client whose bit is clear was
    // not banned, and the check at accept reads this small array (it stays cached) instead
    // of an entry.
    uint64_t ban_bits[(1u << BAN_BITS_LOG) / 64];
};

struct alignas(64) wide_table {
    slot slots[SLOTS];
    char tails[SLOTS][ADDR_TAIL]; // address text past ADDR_INLINE (only odd, long texts)
};

table *tab = nullptr;
wide_table *wide = nullptr;
size_t tab_len = 0; // the mapping's length (whole huge pages when it sits on them)
cc_ddos_clock_fn clock_fn = nullptr;

int64_t now_seconds() {
    return clock_fn ? clock_fn() : static_cast<int64_t>(time(nullptr));
}

// The mode is what the attack log and the connection take as the verdict.
static_assert(int(NX_ACTION_DROP) == HTTP_DROP && int(NX_ACTION_ALERT) == HTTP_ALERT);

int action_mode() {
    return static_cast<int>(gvar.action);
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void lock_stripe(uint32_t s) {
    pthread_mutex_t *m = &tab->locks[s].m;
    // A holder keeps a stripe for a lookup's time: waiting a little beats going to sleep
    // in the kernel and being woken.
    int rc = EBUSY;
    for (int tries = 0; tries < 100 && rc == EBUSY; ++tries) {
        rc = pthread_mutex_trylock(m);
        if (rc == EBUSY) cpu_relax();
    }
    if (rc == EBUSY) rc = pthread_mutex_lock(m);
    // A holder that died left the tables as they were between two stores; an entry is
    // published by its bucket's meta word or its slot's generation last, so what it left
    // is consistent.
    if (rc == EOWNERDEAD) pthread_mutex_consistent(m);
}

void unlock_stripe(uint32_t s) {
    pthread_mutex_unlock(&tab->locks[s].m);
}

uint32_t entries_now() {
    return __atomic_load_n(&tab->count, __ATOMIC_RELAXED);
}

// A client's key: the IPv4 address when the text is a dotted quad exactly as it is
// written for one (so the address gives back the same text), the IPv6 address when it is
// an IPv6 text exactly as inet_ntop writes it, else the text itself; the last two
// zero-padded to whole words (hashing and comparing by word).
struct client_key {
    bool v4;
    uint32_t addr; // v4: network order
    uint64_t hash;
    uint64_t w[(CC_DDOS_ADDR_MAX + 7) / 8];
    size_t len; // text length, or LEN_V6
    const char *text() const { return reinterpret_cast<const char *>(w); }
    size_t bytes() const { return len == LEN_V6 ? 16 : len; }
};

// The address of a dotted quad with no leading zeros (the text inet_ntop gives), taken
// whole: n bytes of t, nothing else.
bool dotted_quad_addr(const char *t, size_t n, uint32_t *out) {
    if (n < 7 || n > 15) return false;
    uint8_t a[4];
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= n || t[i] != '.') return false;
            i++;
        }
        const size_t start = i;
        unsigned v = 0;
        while (i < n && i - start < 3 && t[i] >= '0' && t[i] <= '9')
            v = v * 10 + unsigned(t[i++] - '0');
        const size_t digits = i - start;
        if (digits == 0 || v > 255 || (digits > 1 && t[start] == '0')) return false;
        a[part] = static_cast<uint8_t>(v);
    }
    if (i != n) return false;
    memcpy(out, a, 4);
    return true;
}

// Seeded per start, so clients cannot aim their addresses at one probe sequence.
uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

void make_v4_key(client_key &k, uint32_t addr) {
    k.v4 = true;
    k.addr = addr;
    k.hash = mix(tab->seed ^ addr);
}

// A wide-table key of n bytes, len being n or LEN_V6.
void make_wide_key(client_key &k, const void *bytes, size_t n, size_t len) {
    k.v4 = false;
    k.len = len;
    memset(k.w, 0, sizeof k.w);
    memcpy(k.w, bytes, n);
    uint64_t h = tab->seed ^ (len * 0x9e3779b97f4a7c15ull);
    for (size_t i = 0; i < (n + 7) / 8; ++i) {
        h ^= k.w[i];
        h *= 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    k.hash = mix(h);
}

// Takes at most CC_DDOS_ADDR_MAX - 1 bytes of text (cut like a bounded printf of it would).
void make_key(client_key &k, const char *text) {
    const size_t len = strnlen(text, CC_DDOS_ADDR_MAX - 1);
    uint32_t addr;
    if (dotted_quad_addr(text, len, &addr)) {
        make_v4_key(k, addr);
        return;
    }
    if (memchr(text, ':', len) != nullptr) {
        char t[CC_DDOS_ADDR_MAX], back[CC_DDOS_ADDR_MAX];
        memcpy(t, text, len);
        t[len] = '\0';
        in6_addr a;
        if (inet_pton(AF_INET6, t, &a) == 1 && inet_ntop(AF_INET6, &a, back, sizeof back) &&
            strcmp(back, t) == 0) {
            make_wide_key(k, &a, sizeof a, LEN_V6);
            return;
        }
    }
    make_wide_key(k, text, len, len);
}

uint32_t stripe_of(const client_key &k) {
    return static_cast<uint32_t>(k.hash >> (64 - STRIPE_BITS));
}

uint32_t v4_home(const client_key &k) {
    return stripe_of(k) * V4_STRIPE + (static_cast<uint32_t>(k.hash) & (V4_STRIPE - 1));
}

uint32_t wide_home(const client_key &k) {
    return stripe_of(k) * WIDE_STRIPE + (static_cast<uint32_t>(k.hash) & (WIDE_STRIPE - 1));
}

uint32_t cell_kind(uint32_t meta, uint32_t c) {
    return (meta >> (2 * c)) & 3;
}

int64_t cell_since(const v4_cell &c) {
    int64_t v;
    memcpy(&v, c.since, sizeof v);
    return v;
}

void set_cell_since(v4_cell &c, int64_t v) {
    memcpy(c.since, &v, sizeof v);
}

// One entry of either table, as the counting step sees it.
struct entry_ref {
    v4_cell *cell; // compact table, or
    slot *s;       // wide table
    cc_ddos_entry get() const {
        if (s) return s->e;
        return cc_ddos_entry{cell->value, cell->value, cell_since(*cell)};
    }
    void set_counter(const cc_ddos_entry &e) const {
        if (s) {
            s->e = e;
            return;
        }
        cell->value = e.count;
        set_cell_since(*cell, e.since);
    }
    // A counter target keeps the block time too, though nothing reads it there; a
    // compact counter has no room for what is never read.
    void set_block(int64_t since, int32_t block_timeout) const {
        if (s) {
            s->e.since = since;
            s->e.block_timeout = block_timeout;
            return;
        }
        set_cell_since(*cell, since);
        if (is_ban) cell->value = block_timeout;
    }
    bool is_ban;
};

// The compact table's entry for (kind, rule, address); with make, made empty when it was
// not there. Null when missing (and not made), or when the table has no room.
v4_cell *v4_find(const client_key &k, uint32_t kind, int32_t rule_id, bool make, bool *made) {
    *made = false;
    if (kind == CELL_BAN) rule_id = 0;
    const uint32_t gen = tab->gen;
    const uint32_t home = v4_home(k), first = home & ~(V4_STRIPE - 1);
    for (uint32_t probes = 0; probes < V4_STRIPE; probes++) {
        v4_bucket &bk = tab->buckets[first + ((home + probes) & (V4_STRIPE - 1))];
        const uint32_t meta = bk.meta;
        uint32_t c = 0;
        if ((meta >> 6) == gen) {
            for (; c < V4_CELLS; ++c) {
                const uint32_t kc = cell_kind(meta, c);
                if (kc == CELL_FREE) break;
                const v4_cell &cell = bk.cells[c];
                if (kc == kind && cell.addr == k.addr && cell.rule_id == rule_id)
                    return &bk.cells[c];
            }
            if (c == V4_CELLS) continue; // full: the probe goes on
        }
        if (!make || entries_now() >= ENTRIES) return nullptr;
        v4_cell &cell = bk.cells[c];
        cell.addr = k.addr;
        cell.rule_id = rule_id;
        cell.value = 0;
        set_cell_since(cell, 0);
        // Published by the meta word last.
        const uint32_t base = c == 0 ? gen << 6 : meta;
        bk.meta = base | (kind << (2 * c));
        __atomic_fetch_add(&tab->count, 1, __ATOMIC_RELAXED);
        *made = true;
        return &cell;
    }
    return nullptr;
}

bool same_key(uint32_t i, uint8_t len, int32_t rule_id, const client_key &k) {
    const slot &s = wide->slots[i];
    if (s.len != len || s.rule_id != rule_id) return false;
    const size_t n = k.bytes();
    if (n <= ADDR_INLINE) return memcmp(s.addr, k.text(), n) == 0;
    return memcmp(s.addr, k.text(), ADDR_INLINE) == 0 &&
           memcmp(wide->tails[i], k.text() + ADDR_INLINE, n - ADDR_INLINE) == 0;
}

// The wide table's entry for (kind, rule, address); with make, made empty when it was
// not there. Null when missing (and not made), or when the table has no room.
slot *wide_find(const client_key &k, bool ban, int32_t rule_id, bool make, bool *made) {
    *made = false;
    const uint8_t len = static_cast<uint8_t>(k.len | (ban ? KIND_BAN : 0));
    if (ban) rule_id = 0;
    const uint32_t home = wide_home(k), first = home & ~(WIDE_STRIPE - 1);
    for (uint32_t probes = 0; probes < WIDE_STRIPE; probes++) {
        const uint32_t i = first + ((home + probes) & (WIDE_STRIPE - 1));
        slot *s = &wide->slots[i];
        if (s->gen == tab->gen) {
            if (same_key(i, len, rule_id, k)) return s;
            continue;
        }
        if (!make || entries_now() >= ENTRIES) return nullptr;
        s->rule_id = rule_id;
        s->e = cc_ddos_entry{};
        s->len = len;
        memcpy(s->addr, k.text(), ADDR_INLINE);
        if (k.bytes() > ADDR_INLINE) memcpy(wide->tails[i], k.text() + ADDR_INLINE, ADDR_TAIL);
        s->gen = tab->gen; // published last
        __atomic_fetch_add(&tab->count, 1, __ATOMIC_RELAXED);
        *made = true;
        return s;
    }
    return nullptr;
}

void mark_banned(const client_key &k) {
    const uint32_t b = static_cast<uint32_t>(k.hash >> (64 - BAN_BITS_LOG));
    __atomic_fetch_or(&tab->ban_bits[b / 64], uint64_t(1) << (b % 64), __ATOMIC_RELEASE);
}

bool maybe_banned(const client_key &k) {
    const uint32_t b = static_cast<uint32_t>(k.hash >> (64 - BAN_BITS_LOG));
    return (__atomic_load_n(&tab->ban_bits[b / 64], __ATOMIC_ACQUIRE) >> (b % 64)) & 1;
}

// The entry for (kind, rule, client) in its table.
bool find_entry(const client_key &k, bool ban, int32_t rule_id, bool make, bool *made,
                entry_ref *out) {
    out->is_ban = ban;
    if (k.v4) {
        out->s = nullptr;
        out->cell = v4_find(k, ban ? CELL_BAN : CELL_COUNTER, rule_id, make, made);
        return out->cell != nullptr;
    }
    out->cell = nullptr;
    out->s = wide_find(k, ban, rule_id, make, made);
    return out->s != nullptr;
}

// Empties both tables, unless another worker did since generation seen.
void empty_tables(uint32_t seen) {
    for (uint32_t s = 0; s < STRIPES; ++s)
        lock_stripe(s);
    if (tab->gen == seen) {
        if (tab->gen == GEN_MAX) {
            // Before the generation wraps, no bucket or slot may keep one it could be taken for.
            memset(tab->buckets, 0, sizeof tab->buckets);
            memset(wide->slots, 0, sizeof wide->slots);
            tab->gen = 0;
        }
        tab->gen++;
        __atomic_store_n(&tab->count, 0, __ATOMIC_RELAXED);
        for (uint64_t &w : tab->ban_bits)
            __atomic_store_n(&w, 0, __ATOMIC_RELAXED);
    }
    for (uint32_t s = STRIPES; s-- > 0;)
        unlock_stripe(s);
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

// The key of a socket address, as of its text (cc_ddos_addr_text), without writing it.
bool key_of(const struct sockaddr_storage *client, client_key &k) {
    const auto *sa = reinterpret_cast<const sockaddr *>(client);
    if (!sa) return false;
    if (sa->sa_family == AF_INET) {
        uint32_t a;
        memcpy(&a, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, 4);
        make_v4_key(k, a);
        return true;
    }
    if (sa->sa_family == AF_INET6 &&
        IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr)) {
        uint32_t a;
        memcpy(&a, reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr.s6_addr + 12, 4);
        make_v4_key(k, a);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
        make_wide_key(k, &a, sizeof a, LEN_V6);
        return true;
    }
    return false;
}

bool armed() {
    return tab != nullptr;
}

// count_key's step under the client's stripe lock; -1 when the entry it added took the
// tables over the bound.
int count_locked(const client_key &k, int32_t rule_id, int64_t burst_time_slice,
                 int32_t counter_threshold, int64_t block_timeout, int mode) {
    bool made = false;
    entry_ref v;
    if (!find_entry(k, false, rule_id, true, &made, &v)) return 0;
    if (made && entries_now() > CC_DDOS_MAX_ENTRIES) return -1;

    const int64_t now = now_seconds();
    cc_ddos_entry e = v.get();
    if (e.since == 0) e.since = now;
    e.count += 1;
    if (now - e.since > burst_time_slice) {
        // A new slice; the current request is not counted in it.
        e.since = now;
        e.count = 0;
        v.set_counter(e);
        return 0;
    }
    if (!(e.count > counter_threshold)) {
        v.set_counter(e);
        return 0;
    }
    // Trigger: further triggers in this slice need ten thousand more requests.
    e.since = now;
    e.count = CC_DDOS_TRIGGERED;
    v.set_counter(e);

    entry_ref target = v;
    if (mode == NX_ACTION_DROP) {
        if (!find_entry(k, true, 0, true, &made, &target)) return 0;
        if (made) mark_banned(k);
    }
    target.set_block(now, static_cast<int32_t>(block_timeout));
    return mode;
}

int count_key(const client_key &k, int32_t rule_id, int64_t burst_time_slice,
              int32_t counter_threshold, int64_t block_timeout) {
    const int mode = action_mode();
    const uint32_t stripe = stripe_of(k);
    lock_stripe(stripe);
    const int rc =
        count_locked(k, rule_id, burst_time_slice, counter_threshold, block_timeout, mode);
    const uint32_t gen = tab->gen;
    unlock_stripe(stripe);
    if (rc < 0) {
        // Bounded memory under a flood of distinct addresses: start afresh (every
        // counter and ban goes), and this request is not counted.
        empty_tables(gen);
        return 0;
    }
    return rc;
}

int block_check_key(const client_key &k) {
    // Racing a ban being made in another worker is no different from arriving just before.
    if (!maybe_banned(k)) return 0;
    bool made = false;
    entry_ref v;
    const uint32_t stripe = stripe_of(k);
    lock_stripe(stripe);
    const bool found = find_entry(k, true, 0, false, &made, &v);
    const cc_ddos_entry e = found ? v.get() : cc_ddos_entry{};
    unlock_stripe(stripe);
    if (!found) return 0;
    if (now_seconds() - e.since < static_cast<int64_t>(e.block_timeout)) return action_mode();
    return 0;
}

bool ddos_rules_loaded() {
    return main_cf != nullptr && main_cf->ddos_rules != nullptr && main_cf->ddos_rules->nelts > 0;
}

// The first line of k's entries. (The caller prefetches it: a helper that only prefetched
// would be taken for one without effect and its calls dropped.)
const void *home_line(const client_key &k) {
    if (k.v4) return &tab->buckets[v4_home(k)];
    return &wide->slots[wide_home(k)];
}

} // namespace

int init_cc_ddos() {
    close_cc_ddos();
    // The table every request touches goes on reserved huge pages when the system has
    // enough of them set aside (one address translation covers 2 MiB of it), else on
    // ordinary pages; the wide table (IPv6 and odd texts) always on ordinary ones.
    // Without MAP_NORESERVE the huge pages are taken now, or the call fails: a table on
    // huge pages never meets a missing page later.
    constexpr size_t huge = size_t(2) << 20;
    tab_len = (sizeof(table) + huge - 1) / huge * huge;
    void *m = mmap(nullptr, tab_len, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
    const bool on_huge = m != MAP_FAILED;
    if (!on_huge) {
        tab_len = sizeof(table);
        m = mmap(nullptr, tab_len, PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    void *w = mmap(nullptr, sizeof(wide_table), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED || w == MAP_FAILED) {
        fprintf(stderr, "cc_ddos: cannot map the limiter table: %s\n", strerror(errno));
        if (m != MAP_FAILED) munmap(m, tab_len);
        if (w != MAP_FAILED) munmap(w, sizeof(wide_table));
        return -1;
    }
    static bool told = false;
    if (!told) {
        printf("cc_ddos: limiter table of %zu MiB on %s pages\n", sizeof(table) >> 20,
               on_huge ? "2 MiB huge" : "4 KiB");
        told = true;
    }
    tab = static_cast<table *>(m);
    wide = static_cast<wide_table *>(w);
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    for (stripe_lock &l : tab->locks)
        pthread_mutex_init(&l.m, &a);
    pthread_mutexattr_destroy(&a);
    std::random_device rd;
    tab->seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    tab->gen = 1;
    tab->count = 0;
    // Entries are probed at random: where the kernel gives shared memory transparent huge
    // pages, they spare the processor's address translations.
    if (!on_huge) madvise(tab, sizeof(table), MADV_HUGEPAGE);
    madvise(wide, sizeof(wide_table), MADV_HUGEPAGE);
    return 0;
}

void close_cc_ddos() {
    if (tab == nullptr) return;
    for (stripe_lock &l : tab->locks)
        pthread_mutex_destroy(&l.m);
    munmap(tab, tab_len);
    munmap(wide, sizeof(wide_table));
    tab = nullptr;
    wide = nullptr;
}

uint32_t cc_ddos_entries() {
    if (tab == nullptr) return 0;
    return entries_now();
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
    if (!armed() || !client_ip || !*client_ip) return 0;
    client_key k;
    make_key(k, client_ip);
    return count_key(k, rule_id, burst_time_slice, counter_threshold, block_timeout);
}

void cc_ddos_prefetch(const char *client_ip) {
    if (!armed() || !client_ip || !*client_ip || !ddos_rules_loaded()) return;
    client_key k;
    make_key(k, client_ip);
    const char *line = static_cast<const char *>(home_line(k));
    __builtin_prefetch(line, 1);
    // A text's probe goes on to the next slot more often than an address's does.
    if (!k.v4) __builtin_prefetch(line + sizeof(slot), 1);
    __builtin_prefetch(&tab->locks[stripe_of(k)], 1);
}

void cc_ddos_prefetch(const struct sockaddr_storage *client) {
    client_key k;
    if (!armed() || !ddos_rules_loaded() || !key_of(client, k)) return;
    const char *line = static_cast<const char *>(home_line(k));
    __builtin_prefetch(line, 1);
    if (!k.v4) __builtin_prefetch(line + sizeof(slot), 1);
    // The stripe's lock was last taken by whichever worker counted there before.
    __builtin_prefetch(&tab->locks[stripe_of(k)], 1);
}

int process_cc_ddos(http_msg *msg, const char *client_ip) {
    if (!msg) return 0;
    return cc_ddos_count(client_ip, msg->rule_id, msg->ddos_burst_time_slice,
                         msg->ddos_counter_threshold, msg->ddos_block_timeout);
}

int process_cc_ddos(http_msg *msg, const struct sockaddr_storage *client) {
    client_key k;
    if (!msg || !armed() || !key_of(client, k)) return 0;
    return count_key(k, msg->rule_id, msg->ddos_burst_time_slice, msg->ddos_counter_threshold,
                     msg->ddos_block_timeout);
}

int if_block_connect(const char *client_ip) {
    if (!armed() || !client_ip || !*client_ip) return 0;
    client_key k;
    make_key(k, client_ip);
    return block_check_key(k);
}

int if_block_connect(const struct sockaddr_storage *client) {
    client_key k;
    if (!armed() || !key_of(client, k)) return 0;
    return block_check_key(k);
}
