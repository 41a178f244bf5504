// The rule model's records: the firewall settings, the rule-set pool with its
// parse context, main configuration and location record, and the building
// blocks both rule-file readers share.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "waf/rules.h"
#include "waf/secrule.h"
#include "waf/regex.h"

// Everything a rule set allocates here comes from one pool, so init_pools must succeed before
// strings, expressions, rules or a redirect page can be built; without a pool those helpers return
// null or -1. A later init_pools call frees the compiled expressions, destroys the pool and
// restores the default settings, which ends the life of every pointer handed out before. The path
// helpers stand apart: they use static buffers that survive such a reset.
#define NX_READY_PAGE                                                                              \
    "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nConnection: close\r\n"                          \
    "Content-Type: text/html\r\n\r\n"                                                              \
    "<html><head><title>200 OK</title></head><body>\n<h1>200 OK</h1>\n"                            \
    "<p>QUORVEX is ready.</p>\n</body></html>\n"

const char nx_default_block_page[] = NX_READY_PAGE;
// The terminating NUL is left out, so the length covers just the bytes to send.
const size_t nx_default_block_page_len = sizeof(NX_READY_PAGE) - 1;

namespace {

constexpr size_t NX_PATH_MAX = 270;
constexpr size_t NX_POOL_SIZE = 1024;
constexpr uintptr_t NX_LOCATIONS_SLOTS = 10;

constexpr nx_gvar gvar_defaults() {
    nx_gvar g{};
    g.block_page_len = nx_default_block_page_len;
    g.block_page = nx_default_block_page;
    g.request_args_limit = 128;
    g.action = NX_ACTION_ALERT;
    return g;
}

char exe_dir[NX_PATH_MAX + 1];
char rules_dir[NX_PATH_MAX + 1];

// Every expression compiled into the current pool: its code lives outside
// the pool, so dropping a rule set (tests, tools) must release it first.
struct rx_node {
    rx_node *next;
    nx_regex *rx;
};
rx_node *compiled_rx = nullptr;

// Walks nodes that are themselves pool memory, so it has to run before the pool is destroyed.
void release_compiled() {
    for (rx_node *n = compiled_rx; n; n = n->next) {
        if (n->rx->regex) nx_regex_free(n->rx->regex);
        n->rx->regex = nullptr;
    }
    compiled_rx = nullptr;
}

} // namespace

// Initialised at compile time, so the defaults hold even for code that runs before init_pools.
constinit nx_gvar gvar = gvar_defaults();
// Goes up on every init_pools call, including one that then fails to allocate.
uint64_t nx_rule_set_generation = 0;
nx_pool *cf_pool = nullptr;
nx_conf *cf = nullptr;
nx_main_conf *main_cf = nullptr;
nx_loc_conf *conf = nullptr;

// ---- shared building blocks -------------------------------------------------

nx_str *nx_pool_str(const char *text, size_t len, bool lower) {
    if (!cf_pool || !text) return nullptr;
    auto *s = static_cast<nx_str *>(ngx_palloc(cf_pool, sizeof(nx_str)));
    if (!s) return nullptr;
    auto *d = static_cast<u_char *>(ngx_palloc(cf_pool, len + 1));
    if (!d) return nullptr;
    for (size_t i = 0; i < len; i++) {
        u_char c = static_cast<u_char>(text[i]);
        d[i] = (lower && c >= 'A' && c <= 'Z') ? c | 0x20 : c;
    }
    d[len] = '\0';
    s->len = len;
    s->data = d;
    return s;
}

// Returns null both when memory runs out and when the pattern does not compile. The pattern is
// copied into the pool first, so the caller's text may go away afterwards.
nx_regex *nx_compile_rx(const char *text) {
    if (!cf_pool || !text) return nullptr;
    auto *rc = static_cast<nx_regex *>(ngx_pcalloc(cf_pool, sizeof(nx_regex)));
    if (!rc) return nullptr;
    nx_str *pat = nx_pool_str(text, strlen(text), false);
    if (!pat) return nullptr;
    rc->pattern = *pat;
    rc->pool = cf_pool;
    rc->options = NX_REGEX_OPTIONS;
    if (ngx_regex_compile(rc) != 0) return nullptr;
    if (auto *n = static_cast<rx_node *>(ngx_palloc(cf_pool, sizeof(rx_node)))) {
        n->next = compiled_rx;
        n->rx = rc;
        compiled_rx = n;
    }
    return rc;
}

// The array is created on the first push, so a null *list means no rules yet. The rule is copied
// member by member, so whatever its pointers refer to must live as long as the list.
int nx_rule_list_push(nx_array **list, const nx_rule *rule) {
    if (!list || !rule || !cf_pool) return -1;
    if (!*list) {
        *list = ngx_array_create(cf_pool, 2, sizeof(nx_rule));
        if (!*list) return -1;
    }
    auto *slot = static_cast<nx_rule *>(ngx_array_push(*list));
    if (!slot) return -1;
    *slot = *rule;
    return 0;
}

int nx_set_denied_url(const char *url, size_t len) {
    static const char head[] =
        "HTTP/1.1 302 Found\r\nCache-Control: no-cache\r\nContent-length: 0\r\nLocation: ";
    static const char tail[] = "\r\n\r\n";
    if (!cf_pool || !url) return -1;
    const size_t hl = sizeof(head) - 1, tl = sizeof(tail) - 1;
    auto *page = static_cast<char *>(ngx_palloc(cf_pool, hl + len + tl + 1));
    if (!page) return -1;
    memcpy(page, head, hl);
    memcpy(page + hl, url, len);
    // tl + 1 also copies the tail's NUL, which block_page_len leaves out.
    memcpy(page + hl + len, tail, tl + 1);
    // The page is pool memory; init_pools points gvar back at the static default page before
    // destroying the pool, so the setting does not dangle.
    gvar.block_page = page;
    gvar.block_page_len = hl + len + tl;
    return 0;
}

// Returns 1 on success and 0 on failure, unlike the 0 and -1 used by the helpers above.
int init_pools() {
    gvar = gvar_defaults();
    nx_rule_set_generation++;
    // The previous rule set (tests and tools build several) is dropped whole.
    release_compiled();
    secrule_reset();
    if (cf_pool) ngx_destroy_pool(cf_pool);
    cf = nullptr;
    main_cf = nullptr;
    conf = nullptr;
    cf_pool = ngx_create_pool(NX_POOL_SIZE);
    if (!cf_pool) return 0;
    cf = static_cast<nx_conf *>(ngx_pcalloc(cf_pool, sizeof(nx_conf)));
    main_cf = static_cast<nx_main_conf *>(ngx_pcalloc(cf_pool, sizeof(nx_main_conf)));
    conf = static_cast<nx_loc_conf *>(ngx_pcalloc(cf_pool, sizeof(nx_loc_conf)));
    if (!cf || !main_cf || !conf) {
        cf = nullptr;
        main_cf = nullptr;
        conf = nullptr;
        return 0;
    }
    cf->pool = cf_pool;
    main_cf->locations = ngx_array_create(cf_pool, NX_LOCATIONS_SLOTS, sizeof(nx_loc_conf *));
    return main_cf->locations ? 1 : 0;
}

// ---- paths ------------------------------------------------------------------

int get_executable_path(char *buf, char *name, size_t size) {
    if (!buf || size < 2) return -1;
    char target[4096];
    ssize_t n = readlink("/proc/self/exe", target, sizeof(target) - 1);
    if (n <= 0) return -1;
    // readlink does not terminate its result, hence the byte kept free above.
    target[n] = '\0';
    char *slash = strrchr(target, '/');
    if (!slash) return -1;
    size_t dir_len = static_cast<size_t>(slash - target) + 1;
    if (dir_len >= size) return -1;
    memcpy(buf, target, dir_len);
    buf[dir_len] = '\0';
    if (name) snprintf(name, size, "%s", slash + 1);
    return static_cast<int>(dir_len);
}

const char *nx_exe_dir() {
    // Looked up on first use only; a directory set earlier wins, and a failed lookup leaves the
    // string empty and is tried again on the next call.
    if (!exe_dir[0]) {
        char dir[NX_PATH_MAX + 1];
        char name[NX_PATH_MAX + 1];
        if (get_executable_path(dir, name, sizeof(dir)) > 0) nx_set_exe_dir(dir);
    }
    return exe_dir;
}

const char *nx_rules_dir() {
    // Called for its side effect: it fills rules_dir along with exe_dir.
    nx_exe_dir();
    return rules_dir;
}

// dir should end in a slash, since "rules/" is appended directly: "/opt/q/" gives "/opt/q/rules/".
// Null or empty gives the relative path "rules/".
void nx_set_exe_dir(const char *dir) {
    snprintf(exe_dir, sizeof(exe_dir), "%s", dir ? dir : "");
    // The rules directory is cut to the same bound as every other path.
    size_t n = strlen(exe_dir);
    // At most 264 bytes are kept, so with the 7 bytes of "rules/" and its NUL the result just
    // fills the 271-byte buffer.
    if (n > NX_PATH_MAX - 6) n = NX_PATH_MAX - 6;
    memcpy(rules_dir, exe_dir, n);
    memcpy(rules_dir + n, "rules/", 7);
}
