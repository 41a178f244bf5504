// Parameter statistics: the parameter analysis, the training-file reader and
// one learning step (the URL's parameter-count statistics and one rule per
// frequent parameter name, from value lengths between two percentiles).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "learn/learn.h"
#include "learn/learn_internal.h"
#include "waf/normalise.h"

namespace {

constexpr size_t TRAIN_READ_MAX = LEARN_RECORDS_READ * (LEARN_HDR + LEARN_PAYLOAD_MAX + 1);
constexpr size_t TRAIN_TXT_MAX = 4u << 20;

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A POST body framed as a JSON object is not analysed.
bool json_object(const char *s, size_t n) {
    if (n <= 3) return false;
    size_t a = 0, b = n;
    while (a < b && is_ws(s[a]))
        a++;
    while (b > a && is_ws(s[b - 1]))
        b--;
    return b - a >= 2 && s[a] == '{' && s[b - 1] == '}';
}

// Calls pair(name, nlen, value, vlen) for each parameter; false when a name or
// value is too long (the whole text then has no parameter).
template <class F> bool each_param(const char *text, size_t n, F pair) {
    return each_token(
        text, n,
        [&](const char *name, size_t nlen, const char *val, size_t vlen, bool) {
            if (nlen > LEARN_NAME_MAX || vlen > LEARN_VALUE_MAX) return false;
            pair(name, nlen, val, vlen);
            return true;
        },
        [] {});
}

// Decodes as the firewall does (into out when there is anything to decode).
// Without a "%" the text is its own decoding (recorded values never hold one).
std::string_view decode_into(const char *s, size_t n, char *out) {
    if (!memchr(s, '%', n)) return std::string_view(s, n);
    memcpy(out, s, n);
    unsigned char *d = reinterpret_cast<unsigned char *>(out);
    unsigned char *src = d;
    naxsi_unescape_uri(&d, &src, n);
    return std::string_view(out, size_t(d - reinterpret_cast<unsigned char *>(out)));
}

struct name_stats {
    std::string name;
    std::vector<uint16_t> lens; // decoded value lengths, in order
    bool digits = true;         // every one of the first 1000 values is digits only
    int64_t num = 0;
};

struct window {
    bool computed = false;
    double mean = 0, sigma = 0;
    uint64_t k = 0;
    uint32_t low = 0, high = 0;
};

// Statistics of the values lying between the percentile bounds of the first
// `bounds_n` of them (high = element n*93/100-1, low = element n*3/100+1 of
// the sorted ones), computed when at least LEARN_MIN_WINDOW values lie there.
template <class T> window window_stats(const T *vals, size_t n_all, size_t bounds_n) {
    window w;
    std::vector<T> sorted(vals, vals + bounds_n);
    std::sort(sorted.begin(), sorted.end());
    w.high = uint32_t(sorted[bounds_n * 93 / 100 - 1]);
    w.low = uint32_t(sorted[bounds_n * 3 / 100 + 1]);
    uint64_t sum = 0;
    for (size_t i = 0; i < n_all; i++)
        if (vals[i] >= w.low && vals[i] <= w.high) {
            w.k++;
            sum += vals[i];
        }
    if (w.k < LEARN_MIN_WINDOW) return w;
    w.mean = double(sum) / double(w.k);
    double sq = 0;
    for (size_t i = 0; i < n_all; i++)
        if (vals[i] >= w.low && vals[i] <= w.high) {
            double d = double(vals[i]) - w.mean;
            sq += d * d;
        }
    w.sigma = std::sqrt(sq / double(w.k));
    if (w.sigma < 1.0) w.sigma = 1.0;
    w.computed = true;
    return w;
}

// The training list of one learning step: per name, in order of first
// appearance, the decoded value lengths and the digits-only flag; and the
// names of each learned request for "train.txt".
struct train_list {
    std::vector<name_stats> list;
    std::unordered_map<std::string_view, size_t> index;
    std::string txt;
    char nbuf[LEARN_NAME_MAX + 1], vbuf[LEARN_VALUE_MAX + 1];

    train_list() { list.reserve(LEARN_MAX_NAMES); } // never moves: the index keys point into it

    void add(const char *nm, size_t nl, const char *v, size_t vl);
};

train_list *g_train_list = nullptr; // during a learning step only

void train_list::add(const char *nm, size_t nl, const char *v, size_t vl) {
    std::string_view key = decode_into(nm, nl, nbuf);
    // Names with control bytes, quotes or NUL are never learned: they would
    // reach the GAN file and the line-oriented "train.txt".
    if (!learn_name_ok(key.data(), key.size())) return;
    std::string_view val = decode_into(v, vl, vbuf);
    auto it = index.find(key);
    size_t e;
    if (it == index.end()) {
        if (list.size() >= LEARN_MAX_NAMES) return;
        e = list.size();
        list.push_back(name_stats{std::string(key), {}, true, 0});
        index.emplace(std::string_view(list[e].name), e);
    } else {
        e = it->second;
    }
    name_stats &ns = list[e];
    if (ns.lens.size() < LEARN_RECORDS_READ && ns.digits) {
        for (char c : val)
            if (c < '0' || c > '9') {
                ns.digits = false;
                break;
            }
    }
    ns.lens.push_back(uint16_t(val.size()));
    ns.num++;
    if (txt.size() < TRAIN_TXT_MAX) {
        txt.append(key);
        txt.push_back(' ');
    }
}

} // namespace

bool learn_name_ok(const char *name, size_t len) {
    if (len == 0 || len > 65535) return false;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\'') return false;
    }
    return true;
}

uint64_t analyse_train_param(const char *text, const char *end, int mode) {
    if (!text || !end || end < text) return 0;
    size_t n = strnlen(text, size_t(end - text));
    if (g_http_mt == LEARN_POST) {
        if (n <= 2) return 0;
        if (json_object(text, n)) return 0;
    }
    if (n == 0) return 0;
    if (mode == LEARN_MODE_LEARN) {
        train_list *tl = g_train_list;
        if (!tl) return 0;
        each_param(text, n, [&](const char *nm, size_t nl, const char *v, size_t vl) {
            if (nl && vl) tl->add(nm, nl, v, vl);
        });
        if (tl->txt.size() < TRAIN_TXT_MAX) tl->txt.push_back('\n');
        return 0;
    }
    uint64_t count = 0;
    bool ok = each_param(text, n, [&](const char *, size_t nl, const char *, size_t vl) {
        if (nl && vl) count++;
    });
    return ok ? count : 0;
}

size_t train_walk(const char *data, size_t len, train_rec *out, size_t max, bool *damaged) {
    *damaged = false;
    size_t off = 0, n = 0;
    while (off < len && n < max) {
        if (len - off < LEARN_HDR) break; // cut short (still being appended)
        const char *p = data + off;
        if (memcmp(p, "\r\nHI", 4) != 0 || p[14] != '\r' || p[15] != '\n') {
            *damaged = true;
            break;
        }
        size_t i = 4, N = 0;
        while (i < 10 && p[i] >= '0' && p[i] <= '9')
            N = N * 10 + size_t(p[i++] - '0');
        bool ok = i > 4 && p[i] == 0 && N >= 1 && N <= LEARN_PAYLOAD_MAX + 1;
        for (size_t j = i + 1; ok && j < 14; j++)
            ok = p[j] == ' ' || p[j] == '#';
        if (!ok) {
            *damaged = true;
            break;
        }
        if (N > len - off - LEARN_HDR) break; // cut short
        const char *pl = p + LEARN_HDR;
        if (pl[N - 1] != 0 || memchr(pl, 0, N - 1) != nullptr) {
            *damaged = true;
            break;
        }
        out[n].off = off + LEARN_HDR;
        out[n].len = N - 1;
        n++;
        off += LEARN_HDR + N;
    }
    return n;
}

int learn_from_train_data(url_node *node, char *data, size_t len) {
    if (!node || !data) return -1;
    g_http_mt = node->url && node->url[0] == 'P' ? LEARN_POST : 0;
    std::vector<train_rec> recs(LEARN_RECORDS_READ);
    bool damaged = false;
    size_t n = train_walk(data, len, recs.data(), recs.size(), &damaged);
    if (damaged)
        printf("learn %s: damaged training record after %zu records, rest not read\n",
               node->url ? node->url : "", n);
    if (n <= 5) return -1;

    std::vector<uint32_t> counts(n);
    for (size_t i = 0; i < n; i++) {
        const char *pl = data + recs[i].off;
        counts[i] = uint32_t(analyse_train_param(pl, pl + recs[i].len, LEARN_MODE_COUNT));
    }
    window uw = window_stats(counts.data(), n, n);
    // Records without parameters (never written by capture) make no model.
    const bool url_model = uw.computed && uw.mean > 0;
    if (url_model) {
        node->mean = uw.mean;
        node->sigma = uw.sigma;
        node->sample_num = int64_t(uw.k);
    }
    node->samples = uint32_t(n);
    if (n >= LEARN_RECORDS_READ) node->file_full = 1;

    // Decode pass over the records inside the window.
    train_list tl;
    g_train_list = &tl;
    size_t skipped = 0;
    for (size_t i = 0; i < n; i++) {
        if (counts[i] == 0 || counts[i] < uw.low || counts[i] > uw.high) {
            skipped++;
            continue;
        }
        const char *pl = data + recs[i].off;
        analyse_train_param(pl, pl + recs[i].len, LEARN_MODE_LEARN);
    }
    g_train_list = nullptr;
    learn_write_train_txt(tl.txt.data(), tl.txt.size());

    learn_free_rules(node);
    std::vector<arg_rule> rules;
    for (const name_stats &ns : tl.list) {
        if (ns.num <= int64_t(LEARN_STEP) || ns.lens.size() < LEARN_MIN_WINDOW) continue;
        window vw = window_stats(ns.lens.data(), ns.lens.size(),
                                 std::min(ns.lens.size(), LEARN_RECORDS_READ));
        // A rule without statistics would flag every value of the name.
        if (!vw.computed) continue;
        arg_rule r{};
        r.name = strdup(ns.name.c_str());
        if (!r.name) continue;
        r.name_len = ns.name.size();
        r.mean = vw.mean;
        r.sigma = vw.sigma;
        r.num = ns.num;
        r.is_number = ns.digits ? 1 : 0;
        rules.push_back(r);
    }
    if (!rules.empty()) {
        node->args_rules = static_cast<arg_rule *>(malloc(rules.size() * sizeof(arg_rule)));
        if (node->args_rules) {
            memcpy(node->args_rules, rules.data(), rules.size() * sizeof(arg_rule));
            node->n_rules = uint32_t(rules.size());
        } else {
            for (arg_rule &r : rules)
                free(r.name);
        }
    }
    learn_index_rules(node);
    printf("learn %s: %zu records, %llu in window [%u,%u], params mean %.2f sigma %.2f%s, "
           "%u parameter rules, %zu records skipped\n",
           node->url ? node->url : "", n, static_cast<unsigned long long>(uw.k), uw.low, uw.high,
           node->mean, node->sigma, url_model ? "" : " (kept)", node->n_rules, skipped);
    fflush(stdout);
    return 0;
}

int read_train_http_file(const char *url, uint32_t crc, url_node *node) {
    if (!url || !node) return -1;
    char name[1024];
    if (!train_file_name(url, crc, url[0] == 'P', name, sizeof name)) return -1;
    int fd = learn_open_train(name, O_RDONLY);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        close(fd);
        return -1;
    }
    // Only the first records are read; later ones are never needed.
    size_t want = std::min(size_t(st.st_size), TRAIN_READ_MAX);
    char *buf = static_cast<char *>(malloc(want + 1));
    if (!buf) {
        close(fd);
        return -1;
    }
    size_t got = 0;
    while (got < want) {
        ssize_t r = read(fd, buf + got, want - got);
        if (r <= 0) break;
        got += size_t(r);
    }
    close(fd);
    buf[got] = 0;
    int rc = learn_from_train_data(node, buf, got);
    free(buf);
    return rc;
}
