// Training data capture: the URL tree, the capture slots, training records
// and files, and the learning cycle of one URL (register, learn at 0/500/1000
// samples, freeze after 1000, then check only).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "learn/learn.h"
#include "learn/learn_internal.h"
#include "learn/ngx_crc32.h"
#include "waf/rules.h"
#include "waf/normalise.h"

ngx_rbtree_t *cache = nullptr;
uint32_t g_count_file = 0;
int g_http_mt = 0;
time_t (*learn_now)(time_t *) = time;

namespace {

// Slot 0 is never used. In BSS: pages are touched only by the URLs captured.
char g_save_train[LEARN_SLOTS][LEARN_SLOT_SIZE];

bool fname_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// A value as the record keeps it: decoded as the firewall decodes it, then
// every digit "0" and every other byte "x" (length and classes, not the text).
size_t mask_value(const char *v, size_t n, char *out) {
    size_t len = n;
    if (memchr(v, '%', n)) {
        memcpy(out, v, n);
        nx_str s;
        s.len = n;
        s.data = reinterpret_cast<decltype(s.data)>(out);
        naxsi_unescape(&s);
        len = size_t(s.len);
        v = out;
    }
    for (size_t i = 0; i < len; i++)
        out[i] = (v[i] >= '0' && v[i] <= '9') ? '0' : 'x';
    return len;
}

} // namespace

const char *learn_slot(const url_node *node) {
    return node && node->slot_id ? g_save_train[node->slot_id] : nullptr;
}

url_node *learn_lookup(const char *url) {
    if (!cache || !url) return nullptr;
    uint32_t crc = ngx_crc32_long(reinterpret_cast<const unsigned char *>(url), strlen(url));
    return reinterpret_cast<url_node *>(ngx_rbtree_text_lookup(cache, url, crc));
}

url_node *ngx_insert_file(const char *url, uint32_t crc, bool from_gan) {
    if (!cache) return nullptr;
    url_node *n = static_cast<url_node *>(calloc(1, sizeof(url_node)));
    if (!n) return nullptr;
    n->url = strdup(url);
    if (!n->url) {
        free(n);
        return nullptr;
    }
    n->node.key = crc;
    // Frozen URLs from the GAN file are never captured: they take no slot and
    // leave the capture's URL budget alone.
    if (from_gan) {
        n->from_gan = 1;
    } else {
        g_count_file++;
        if (g_count_file <= LEARN_MAX_URLS) n->slot_id = g_count_file;
    }
    ngx_rbtree_insert(cache, &n->node);
    return n;
}

bool train_file_name(const char *url, uint32_t crc, bool post, char *out, size_t size) {
    const char *slash = strrchr(url, '/');
    if (!slash) return false;
    // Only safe bytes of the last segment reach the file system; the CRC keeps
    // names of different URLs apart.
    char seg[LEARN_FILE_SEG_MAX + 1];
    size_t n = 0;
    for (const char *p = slash + 1; *p && n < LEARN_FILE_SEG_MAX; p++, n++)
        seg[n] = fname_byte(static_cast<unsigned char>(*p)) ? *p : '_';
    seg[n] = 0;
    int r = post ? snprintf(out, size, "%u%s%s.txt", crc, "_POST_", seg)
                 : snprintf(out, size, "%u_%s%s.txt", crc, "_GET_", seg);
    return r > 0 && size_t(r) < size;
}

size_t train_build_record(const char *payload, size_t len, char *out) {
    // Payload first (after the header), so N is known when the header is written.
    char *p = out + LEARN_HDR;
    each_token(
        payload, len,
        [&](const char *name, size_t nlen, const char *val, size_t vlen, bool eq) {
            if (eq) {
                memcpy(p, name, nlen); // names are kept as sent
                p += nlen;
                *p++ = '=';
            }
            p += mask_value(val, vlen, p);
            return true;
        },
        [&] { *p++ = '&'; });
    *p = 0;
    size_t plen = size_t(p - (out + LEARN_HDR));
    memset(out, ' ', LEARN_HDR);
    out[14] = '\r';
    out[15] = '\n';
    snprintf(out, 14, "\r\nHI%d", int(plen + 1));
    return LEARN_HDR + plen + 1;
}

void save_train_http_file(url_node *node) {
    if (!node || node->buf_len <= 15 || !node->slot_id) return;
    node->last_save = learn_now(nullptr);
    // A full training file is never read further: it stops growing.
    if (node->file_full || !learn_enabled()) return;
    char name[1024];
    if (!train_file_name(node->url, uint32_t(node->node.key), node->url[0] == 'P', name,
                         sizeof name))
        return;
    int fd = learn_open_train(name, O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0) return;
    // One write on an append descriptor: records of several workers never interleave.
    ssize_t w = write(fd, g_save_train[node->slot_id], node->buf_len);
    (void)w;
    close(fd);
}

url_node *save_train_http_data(const char *url, const char *payload, size_t len, int method) {
    if (len < 1 || len > LEARN_PAYLOAD_MAX || !cache || !url || !payload) return nullptr;
    if (!learn_enabled() && !learn_have_frozen()) return nullptr;
    g_http_mt = method == LEARN_POST ? LEARN_POST : 0;
    size_t ulen = strlen(url);
    uint32_t crc = ngx_crc32_long(reinterpret_cast<const unsigned char *>(url), ulen);
    url_node *node = reinterpret_cast<url_node *>(ngx_rbtree_text_lookup(cache, url, crc));
    if (!node) {
        // The request that registers a URL is not recorded.
        if (learn_enabled() && g_count_file <= LEARN_MAX_URLS && ulen <= LEARN_URL_MAX)
            ngx_insert_file(url, crc, false);
        return nullptr;
    }
    if (node->gan_ready) return node;
    if (!learn_enabled()) return nullptr;
    if (node->samples > LEARN_FREEZE) {
        ai_gen_adv_net(node);
        if (node->gan_ready) return node;
        // Not frozen (no model, or the GAN file cannot be written): train on and
        // try again after the next full cycle, not at every request.
        node->samples = 1;
    }
    if (node->slot_id == 0 || node->slot_id > LEARN_MAX_URLS) return nullptr;

    // Raw NULs end the text for the analysis; the record keeps what it sees.
    len = strnlen(payload, len);
    // Only a request that will be recorded may reach a learning point: others
    // would repeat the same learning step, request after request.
    uint64_t count = analyse_train_param(payload, payload + len, LEARN_MODE_COUNT);
    if (count < 1 || count > LEARN_MAX_PARAMS) return nullptr;
    time_t now = learn_now(nullptr);
    if (now - node->last_save > LEARN_FLUSH_SECS) {
        save_train_http_file(node);
        node->last_save = now;
        node->buf_len = 0;
    }
    if (len + node->buf_len + 20 > LEARN_SLOT_LIMIT) {
        save_train_http_file(node);
        node->buf_len = 0;
        if (len + 20 > LEARN_SLOT_LIMIT) return nullptr;
    }
    if (node->samples % LEARN_STEP == 0) {
        save_train_http_file(node);
        node->buf_len = 0;
        read_train_http_file(node->url, crc, node);
    }
    if (!node->file_full)
        node->buf_len +=
            uint32_t(train_build_record(payload, len, g_save_train[node->slot_id] + node->buf_len));
    node->samples++;
    return nullptr;
}

url_node *save_train_http_post_data(const char *uri_dir, const char *uri_file, const char *body,
                                    size_t len, http_msg * /*msg*/) {
    if (!uri_dir || !uri_file) return nullptr;
    if (!learn_enabled() && !learn_have_frozen()) return nullptr;
    char key[LEARN_URL_MAX + 1];
    int r = snprintf(key, sizeof key, "P%s/%s", uri_dir, uri_file);
    if (r < 0) return nullptr;
    return save_train_http_data(key, body, len, LEARN_POST);
}

void learn_free_rules(url_node *node) {
    for (uint32_t i = 0; i < node->n_rules; i++)
        free(node->args_rules[i].name);
    free(node->args_rules);
    free(node->rule_order);
    node->args_rules = nullptr;
    node->rule_order = nullptr;
    node->n_rules = 0;
}

namespace {
void free_subtree(ngx_rbtree_node_t *n, ngx_rbtree_node_t *sentinel) {
    // Bounded by the tree's height per level of recursion (balanced tree).
    if (n == sentinel) return;
    free_subtree(n->left, sentinel);
    free_subtree(n->right, sentinel);
    url_node *u = reinterpret_cast<url_node *>(n);
    learn_free_rules(u);
    free(u->url);
    free(u);
}
} // namespace

void learn_reset() {
    if (cache) {
        free_subtree(cache->root, cache->sentinel);
        ngx_rbtree_init(cache, cache->sentinel, ngx_open_file_cache_rbtree_insert_value);
    }
    g_count_file = 0;
    learn_frozen_reset();
}
