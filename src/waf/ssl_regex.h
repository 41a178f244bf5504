// Regular expressions of the rules (PCRE2): compiled once at load time into the rule-set
// pool, executed at request time with per-call match state.
#pragma once

#include <stdint.h>

#include "waf/ngx_array.h"

#define NX_REGEX_CASELESS 0x1                                     // case-insensitive
#define NX_REGEX_MULTILINE 0x2                                    // ^ and $ at every line
#define NX_REGEX_OPTIONS (NX_REGEX_CASELESS | NX_REGEX_MULTILINE) // what all callers use

#define NX_REGEX_NOTBOL 0x10 // exec flag: the subject does not start a line
#define NX_REGEX_MAX_CAPTURES 10

// Compiled handle (16 bytes, from the pool).
struct nx_regex_compiled {
    void *code;  // pcre2_code *
    void *extra; // unused (always none)
};

// Compile record, allocated zeroed from the pool by the caller.
struct nx_regex {
    nx_str pattern; // NUL-terminated text; the length is not used for compiling
    nx_pool *pool;
    int options;              // NX_REGEX_* compile options
    nx_regex_compiled *regex; // none until compiled
};

// One (start, end) pair of byte offsets; (-1, -1) for an unset capture.
struct nx_regex_capture {
    int32_t start;
    int32_t end;
};

// 0, or -1 when the pattern does not compile or the handle cannot be allocated.
int ngx_regex_compile(nx_regex *rc);
// Releases the compiled code (the handle itself stays in the pool). The rule set never does;
// tests and tools that destroy a pool holding expressions call it first.
void ngx_regex_free(nx_regex_compiled *re);
// 1 when re matches the NUL-terminated subject, else 0 (no match or execution error).
// Fills n_captures (at most 10 are used) pairs.
int ngx_regex_exec_match(const nx_regex_compiled *re, const u_char *subject,
                         nx_regex_capture *captures, int n_captures, int flags);
