// GAN rules: the frozen model of a URL as one binary record of "rules/gan.rule",
// written when the URL freezes and loaded into the URL tree at start-up.
//
// Record: 14 "-", length R (16-bit big-endian, multiple of 16), URL text + NUL,
// 19 zero bytes, mean and sigma (host doubles), then per parameter: entry
// length n + 52 (16-bit big-endian), name + NUL, 19 zero bytes, mean, sigma,
// is_number (host int32), 12 zero bytes; zero padding of 1 to 16 bytes.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "learn/learn.h"
#include "learn/learn_internal.h"
#include "learn/ngx_crc32.h"

namespace {

// A learned url_node is turned into a binary record and such records back into frozen nodes. When
// freezing, ai_gen_adv_net builds the record, appends it and only then marks the node frozen. At
// start-up read_gan_rule reads the file into memory and gan_load_buffer checks each record before
// it inserts a node with its rules. Writer and loader compute the same offsets separately, so a
// change of layout must be made in both.
constexpr size_t GAN_READ_MAX = 64u << 20;
constexpr size_t GAN_HEAD = 16;
constexpr size_t GAN_MARK = 14;

size_t entry_size(size_t name_len) {
    // 2 length bytes, the name, its NUL, 19 zeros, two doubles, 4 bytes of is_number and 12 zeros.
    // The stored length leaves out its own two bytes, hence n + 52 there and n + 54 here.
    return name_len + 54;
}

void put16(unsigned char *p, size_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
size_t get16(const unsigned char *p) {
    return (size_t(p[0]) << 8) | p[1];
}

// Statistics a check can rely on: finite, a deviation of at least 1 (learning
// never yields less), a positive mean.
bool stats_ok(double mean, double sigma) {
    return std::isfinite(mean) && std::isfinite(sigma) && mean > 0 && sigma >= 1.0;
}

double get_double(const unsigned char *p) {
    // Copied because the doubles follow texts of variable length and are not aligned in the
    // record.
    double d;
    memcpy(&d, p, sizeof d);
    return d;
}

} // namespace

size_t gan_build_record(const url_node *node, unsigned char *out) {
    if (!node || !node->url) return 0;
    // Only a computed model is frozen: zero statistics would flag every request.
    if (node->sample_num <= 0 || !stats_ok(node->mean, node->sigma)) return 0;
    size_t L = strlen(node->url);
    // Comes to 52 + L, the offset at which the loader expects the first entry.
    size_t head = GAN_HEAD + L + 1 + 19 + 16;
    if (head >= GAN_USABLE) return 0;

    // Parameters that do not fit are dropped, least frequent first; the others
    // keep their learned order.
    std::vector<uint32_t> by_num(node->n_rules);
    std::iota(by_num.begin(), by_num.end(), 0u);
    std::stable_sort(by_num.begin(), by_num.end(), [&](uint32_t a, uint32_t b) {
        return node->args_rules[a].num > node->args_rules[b].num;
    });
    std::vector<bool> keep(node->n_rules, false);
    size_t used = head;
    for (uint32_t i : by_num) {
        const arg_rule &r = node->args_rules[i];
        // n + 52 has to fit the 16-bit length field.
        if (r.name_len == 0 || r.name_len > 65535 - 52) continue;
        // Goes on instead of stopping: a shorter, less frequent name may still fit. Staying below
        // GAN_USABLE also keeps the padded record within 16128 bytes, so it fits both the buffer
        // and the 16-bit length.
        if (used + entry_size(r.name_len) >= GAN_USABLE) continue;
        used += entry_size(r.name_len);
        keep[i] = true;
    }

    // The NULs, the zero gaps and the final padding are never written separately; they come from
    // this clearing.
    memset(out, 0, GAN_BUF);
    memset(out, '-', GAN_MARK);
    memcpy(out + GAN_HEAD, node->url, L);
    size_t off = GAN_HEAD + L + 1 + 19;
    memcpy(out + off, &node->mean, 8);
    memcpy(out + off + 8, &node->sigma, 8);
    off += 16;
    for (uint32_t i = 0; i < node->n_rules; i++) {
        if (!keep[i]) continue;
        const arg_rule &r = node->args_rules[i];
        size_t n = r.name_len;
        put16(out + off, n + 52);
        memcpy(out + off + 2, r.name, n);
        memcpy(out + off + 22 + n, &r.mean, 8);
        memcpy(out + off + 30 + n, &r.sigma, 8);
        int32_t isn = r.is_number;
        memcpy(out + off + 38 + n, &isn, 4);
        off += entry_size(n);
    }
    // An offset already on a multiple of 16 still gets a full block: 160 becomes 176, and so does
    // 175.
    size_t R = (off / 16 + 1) * 16; // 1 to 16 bytes of padding
    put16(out + GAN_MARK, R);
    return R;
}

// A node that is already frozen is refused, so its record is not appended twice. On failure the
// node is left as it was, with gan_ready still 0.
int ai_gen_adv_net(url_node *node) {
    if (!node || !node->url || node->gan_ready) return -1;
    int fd = learn_gan_fd();
    if (fd < 0) return -1;
    unsigned char *buf = static_cast<unsigned char *>(malloc(GAN_BUF));
    if (!buf) return -1;
    size_t R = gan_build_record(node, buf);
    int rc = -1;
    // One write on the append descriptor: records of several workers never interleave.
    if (R && write(fd, buf, R) == ssize_t(R)) {
        printf("GAN----------------------------------------GAN---------------------%s------"
               "---------%d bytes----------OK......................\n",
               node->url, int(R));
        fflush(stdout);
        node->gan_ready = 1;
        learn_index_rules(node);
        learn_note_frozen();
        rc = 0;
    }
    free(buf);
    return rc;
}

// Appends one rule without looking for duplicates and without touching rule_order; the caller runs
// learn_index_rules once after its last insertion. The count goes up last, so a failed name copy
// leaves the existing rules valid.
int ai_insert_gan_rule(url_node *node, const char *name, int is_number, double mean, double sigma) {
    if (!node || !name) return -1;
    size_t n = strlen(name);
    if (n < 1 || n > 65535) return -1;
    arg_rule *grown =
        static_cast<arg_rule *>(realloc(node->args_rules, (node->n_rules + 1) * sizeof(arg_rule)));
    if (!grown) return -1;
    // Stored before anything else can fail, because realloc may have released the old array.
    node->args_rules = grown;
    arg_rule &r = node->args_rules[node->n_rules];
    r.name = strdup(name);
    if (!r.name) return -1;
    r.name_len = n;
    r.mean = mean;
    r.sigma = sigma;
    // The record holds no frequency, so loaded rules start at 0.
    r.num = 0;
    r.is_number = is_number ? 1 : 0;
    node->n_rules++;
    return 0;
}

// Damage ends the walk, since the next record can only be found through the length of this one;
// URLs loaded before it stay. The data must outlive the call only, as rule names are copied on
// insertion.
size_t gan_load_buffer(const unsigned char *data, size_t len) {
    if (!cache || !data) return 0;
    size_t off = 0, loaded = 0;
    auto damaged = [&]() { printf("gan rules error at offset %zu\n", off); };
    while (off < len) {
        const unsigned char *rec = data + off;
        size_t avail = len - off;
        if (avail < GAN_HEAD || memcmp(rec, "--------------", GAN_MARK) != 0) {
            damaged();
            break;
        }
        size_t R = get16(rec + GAN_MARK);
        // 64 is the smallest record the writer can produce: a one-byte URL without parameters ends
        // at 53 and is padded to 64.
        if (R < 64 || R % 16 != 0 || R > avail) {
            damaged();
            break;
        }
        const unsigned char *nul =
            static_cast<const unsigned char *>(memchr(rec + GAN_HEAD, 0, R - GAN_HEAD));
        size_t L = nul ? size_t(nul - (rec + GAN_HEAD)) : R;
        // The last test makes sure that both URL statistics, which end at 52 + L, lie inside the
        // record before they are read.
        if (!nul || L == 0 || L > LEARN_URL_MAX || GAN_HEAD + L + 36 > R) {
            damaged();
            break;
        }
        const char *url = reinterpret_cast<const char *>(rec + GAN_HEAD);
        double mean = get_double(rec + 36 + L), sigma = get_double(rec + 44 + L);

        // Entries first, so that a damaged one leaves nothing half-loaded.
        struct entry {
            const char *name;
            double mean, sigma;
            int32_t isn;
        };
        std::vector<entry> entries;
        bool bad = false;
        size_t E = 52 + L;
        // An entry takes at least 55 bytes, so a rest shorter than 32 can only be padding.
        while (E + 32 <= R) {
            size_t elen = get16(rec + E);
            if (elen <= 52 || elen >= R) {
                // Padding (zero length) ends the entries; anything else is damage.
                bad = elen != 0;
                break;
            }
            size_t n = elen - 52;
            // The name must fill exactly n bytes up to its NUL, because ai_insert_gan_rule
            // measures it again with strlen.
            if (E + entry_size(n) > R || rec[E + 2 + n] != 0 ||
                memchr(rec + E + 2, 0, n) != nullptr) {
                bad = true;
                break;
            }
            entry e{reinterpret_cast<const char *>(rec + E + 2), get_double(rec + E + 22 + n),
                    get_double(rec + E + 30 + n), 0};
            memcpy(&e.isn, rec + E + 38 + n, 4);
            if (!learn_name_ok(e.name, n) || !stats_ok(e.mean, e.sigma) ||
                (e.isn != 0 && e.isn != 1)) {
                bad = true;
                break;
            }
            entries.push_back(e);
            E += entry_size(n);
        }
        if (bad) {
            damaged();
            break;
        }
        // Moved on before the remaining checks, so that each continue below skips just this
        // record. Until here off is the start of the current record, which damaged() prints.
        off += R;
        if (!stats_ok(mean, sigma)) {
            printf("   GAN RULE %s without statistics .......ignore it\n", url);
            continue;
        }
        // The first record of a URL wins; later ones are ignored.
        if (learn_lookup(url)) {
            printf("   GAN RULE repeat %s .......ignore it\n", url);
            continue;
        }
        uint32_t crc = ngx_crc32_long(reinterpret_cast<const unsigned char *>(url), L);
        url_node *node = ngx_insert_file(url, crc, true);
        if (!node) {
            printf("read gan error .......\n");
            continue;
        }
        node->gan_ready = 1;
        node->samples = LEARN_FREEZE;
        node->mean = mean;
        node->sigma = sigma;
        for (const entry &e : entries)
            ai_insert_gan_rule(node, e.name, e.isn, e.mean, e.sigma);
        // Sorted once after all insertions; the index is needed for the binary search in the
        // request checks.
        learn_index_rules(node);
        learn_note_frozen();
        loaded++;
    }
    fflush(stdout);
    return loaded;
}

void read_gan_rule() {
    FILE *f = fopen(GAN_FILE, "rb");
    if (!f) return;
    std::vector<unsigned char> data;
    unsigned char chunk[65536];
    size_t n;
    // Reading stops at GAN_READ_MAX and the last chunk is clipped to it; a record cut there is
    // reported as damaged by the loader.
    while (data.size() < GAN_READ_MAX && (n = fread(chunk, 1, sizeof chunk, f)) > 0)
        data.insert(data.end(), chunk, chunk + std::min(n, GAN_READ_MAX - data.size()));
    fclose(f);
    // Less than one 16-byte record head is treated like an empty file, without a message.
    if (data.size() <= 15) return;
    size_t loaded = gan_load_buffer(data.data(), data.size());
    if (loaded) printf("GAN rules: %zu frozen URLs loaded from %s\n", loaded, GAN_FILE);
    fflush(stdout);
}
