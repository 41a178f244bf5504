// Rule expressions on PCRE2. Patterns compile once (with the JIT where the library has it);
// every execution builds its match state in a buffer on its own stack, so executions share
// nothing and the common case allocates nothing.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "waf/ssl_regex.h"

#include <pcre2.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Per-execution arena for PCRE2's general context and match data. Requests that do not fit
// (large backtracking frame vectors) fall back to the heap.
struct exec_arena {
    alignas(16) unsigned char mem[1024];
    size_t used;
};

void *arena_malloc(size_t size, void *data) {
    exec_arena *a = static_cast<exec_arena *>(data);
    size_t start = (a->used + 15) & ~static_cast<size_t>(15);
    if (start <= sizeof(a->mem) && sizeof(a->mem) - start >= size) {
        a->used = start + size;
        return a->mem + start;
    }
    return malloc(size);
}

void arena_free(void *p, void *data) {
    exec_arena *a = static_cast<exec_arena *>(data);
    unsigned char *c = static_cast<unsigned char *>(p);
    if (c >= a->mem && c < a->mem + sizeof(a->mem)) return;
    free(p);
}

uint32_t pcre2_options(int options) {
    uint32_t o = 0;
    if (options & NX_REGEX_CASELESS) o |= PCRE2_CASELESS;
    if (options & NX_REGEX_MULTILINE) o |= PCRE2_MULTILINE;
    return o;
}

} // namespace

int ngx_regex_compile(nx_regex *rc) {
    if (rc == nullptr || rc->pattern.data == nullptr || rc->pool == nullptr) return -1;
    int errcode = 0;
    PCRE2_SIZE erroff = 0;
    pcre2_code *code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rc->pattern.data), PCRE2_ZERO_TERMINATED,
                      pcre2_options(rc->options), &errcode, &erroff, nullptr);
    if (code == nullptr) return -1;
    // Without JIT support (or on failure) the interpreter runs the same code.
    (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    nx_regex_compiled *re =
        static_cast<nx_regex_compiled *>(ngx_pcalloc(rc->pool, sizeof(nx_regex_compiled)));
    if (re == nullptr) {
        pcre2_code_free(code);
        return -1;
    }
    re->code = code;
    re->extra = nullptr;
    rc->regex = re;
    return 0;
}

int ngx_regex_exec_match(const nx_regex_compiled *re, const u_char *subject,
                         nx_regex_capture *captures, int n_captures, int flags) {
    if (re == nullptr || re->code == nullptr || subject == nullptr) return 0;
    int n = n_captures < 0 ? 0 : n_captures;
    if (n > NX_REGEX_MAX_CAPTURES) n = NX_REGEX_MAX_CAPTURES;
    uint32_t opts = (flags & NX_REGEX_NOTBOL) ? PCRE2_NOTBOL : 0;

    exec_arena arena;
    arena.used = 0;
    pcre2_general_context *gc = pcre2_general_context_create(arena_malloc, arena_free, &arena);
    if (gc == nullptr) return 0;
    // Room for at least one pair so a match with no capture slots is still reported.
    pcre2_match_data *md = pcre2_match_data_create(static_cast<uint32_t>(n > 0 ? n : 1), gc);
    if (md == nullptr) {
        pcre2_general_context_free(gc);
        return 0;
    }
    const pcre2_code *code = static_cast<const pcre2_code *>(re->code);
    PCRE2_SIZE len = strlen(reinterpret_cast<const char *>(subject));
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject), len, 0, opts, md, nullptr);
    // A long or deeply backtracking value must not slip past a rule because the JIT ran out
    // of its machine stack: the interpreter keeps its frames on the heap.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
        rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject), len, 0, opts | PCRE2_NO_JIT,
                         md, nullptr);
    int matched = 0;
    if (rc >= 0) {
        if (rc == 0) rc = n; // vector too small: every slot is filled
        PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
        uint32_t pairs = pcre2_get_ovector_count(md);
        for (int i = 0; i < n; i++) {
            if (i < rc && static_cast<uint32_t>(i) < pairs && ov[2 * i] != PCRE2_UNSET) {
                captures[i].start = static_cast<int32_t>(ov[2 * i]);
                captures[i].end = static_cast<int32_t>(ov[2 * i + 1]);
            } else {
                captures[i].start = -1;
                captures[i].end = -1;
            }
        }
        matched = 1;
    }
    pcre2_match_data_free(md);
    pcre2_general_context_free(gc);
    return matched;
}

void ngx_regex_free(nx_regex_compiled *re) {
    if (re == nullptr || re->code == nullptr) return;
    pcre2_code_free(static_cast<pcre2_code *>(re->code));
    re->code = nullptr;
}
