// The GAN rule reader on arbitrary bytes, then the learned checks against
// whatever it loaded: never a crash, an over-read or a hang.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "learn/learn.h"
#include "learn/ngx_crc32.h"

namespace {

void check_all(ngx_rbtree_node_t *n, ngx_rbtree_node_t *sentinel, int depth) {
    if (n == sentinel || depth > 64) return;
    const url_node *u = reinterpret_cast<const url_node *>(n);
    static const char *const values[] = {"1", "12a", "0012", "", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"};
    for (uint32_t i = 0; i < u->n_rules; i++)
        for (const char *v : values)
            gan_arg_finding(u, u->args_rules[i].name, u->args_rules[i].name_len, v, strlen(v),
                            int(i + 1));
    gan_arg_finding(u, "none", 4, "1", 1, 300);
    check_all(n->left, sentinel, depth + 1);
    check_all(n->right, sentinel, depth + 1);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!freopen("/dev/null", "w", stdout)) abort();
    if (ngx_crc32_table_init() != 0) abort();
    learn_use_dirs(-1, -1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    learn_reset();
    gan_load_buffer(data, size);
    check_all(cache->root, cache->sentinel, 0);
    learn_reset();
    return 0;
}
