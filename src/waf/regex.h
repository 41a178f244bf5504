// Regular expressions of the rules (PCRE2): compiled once at load time into the rule-set
// pool, executed at request time on match state kept per thread.
#pragma once

#include <stdint.h>

#include "waf/pool.h"

#define NX_REGEX_CASELESS 0x1                                     // case-insensitive
#define NX_REGEX_MULTILINE 0x2                                    // ^ and $ at every line
#define NX_REGEX_OPTIONS (NX_REGEX_CASELESS | NX_REGEX_MULTILINE) // what the rule lists use
#define NX_REGEX_DOTALL 0x4                                       // "." matches a line feed too
#define NX_REGEX_DOLLAR_ENDONLY 0x8                               // "$" only at the very end

#define NX_REGEX_NOTBOL 0x10 // exec flag: the subject does not start a line
#define NX_REGEX_MAX_CAPTURES 10

// Bounds of every execution (PCRE2's match and depth limits). An execution that reaches one
// counts as a match and is reported once per expression on the diagnostic log.
#define NX_REGEX_MATCH_LIMIT 100000u
#define NX_REGEX_DEPTH_LIMIT 100000u
// 0 restores a default. Read from "SecPcreMatchLimit" / "SecPcreMatchLimitRecursion".
void nx_regex_set_limits(uint32_t match, uint32_t depth);
uint32_t nx_regex_match_limit();
uint32_t nx_regex_depth_limit();
// Executions that reached a limit so far (this process).
uint64_t nx_regex_limit_hits();

// Compiled handle (16 bytes, from the pool).
struct nx_regex_compiled {
    void *code;  // pcre2_code *
    void *extra; // pre-checks read from the pattern at compile time (pool memory), or none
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
void nx_regex_free(nx_regex_compiled *re);
// 1 when re matches the NUL-terminated subject, else 0 (no match or execution error).
// Fills n_captures (at most 10 are used) pairs.
int ngx_regex_exec_match(const nx_regex_compiled *re, const u_char *subject,
                         nx_regex_capture *captures, int n_captures, int flags);

// One subject prepared for many expressions: its text up to the first NUL (the same text
// ngx_regex_exec_match sees) and which bytes and byte pairs it holds, measured once. Lives
// on the caller's stack.
struct nx_regex_subject {
    const u_char *data;
    size_t len;
    uint64_t bytes[4];  // bytes present
    uint64_t folded[4]; // bytes present, ASCII letters lower-cased
    uint64_t pairs[64]; // hashed pairs of adjacent bytes (letters lower-cased) present
};

// A 6-bit code per byte: letters (either case), digits, the blank and most punctuation
// each have their own; controls, bytes from 0x80 and a few rare marks share some.
extern const unsigned char nx_pair_code[256];
// Slot of an adjacent byte pair in nx_regex_subject::pairs (letter case does not matter).
inline unsigned nx_regex_pair_hash(unsigned char a, unsigned char b) {
    return (static_cast<unsigned>(nx_pair_code[a]) << 6) | nx_pair_code[b];
}

// Measures data (NUL-terminated) for nx_regex_match_subject.
void nx_regex_subject_init(nx_regex_subject *s, const u_char *data);
// Same for data of len bytes, which may hold NUL bytes (all of them are the subject).
void nx_regex_subject_init_len(nx_regex_subject *s, const u_char *data, size_t len);
// The verdict of nx_regex_match_subject, filling n_captures pairs (at most 10) on a match.
int nx_regex_match_subject_captures(const nx_regex_compiled *re, const nx_regex_subject *s,
                                    nx_regex_capture *captures, int n_captures);
// The verdict of ngx_regex_exec_match(re, s->data, captures, 0, 0) without capture slots:
// subjects that provably cannot match (too short, lacking a byte or every literal a match
// must contain) are answered without running the expression.
int nx_regex_match_subject(const nx_regex_compiled *re, const nx_regex_subject *s);
// Turns those pre-checks off (0) or on (default): the slow path serves as the reference
// in equivalence tests.
void nx_regex_set_prechecks(int on);
// Whether those pre-checks are on (read inline: the rule engine asks on every value).
extern bool nx_regex_prechecks_on;
inline int nx_regex_prechecks() {
    return nx_regex_prechecks_on ? 1 : 0;
}
// The literals of re in groups (at most 4): every match contains a literal of each group
// (lower case; a literal may hold a NUL, which no subject does). Their number (0: none
// known), the number of groups, and each literal by position with its length and group.
// For searching many expressions at once.
uint32_t nx_regex_literal_count(const nx_regex_compiled *re);
uint32_t nx_regex_literal_groups(const nx_regex_compiled *re);
const u_char *nx_regex_literal(const nx_regex_compiled *re, uint32_t i, size_t *len,
                               uint32_t *group);
// What the pre-checks know every match needs of its subject: at least min_len bytes, the
// bytes first_unit and last_unit (either letter case; -1: none known) and, when has_bitmap,
// a byte of bitmap (every match starts with one). For testing many subjects at once by the
// bytes they hold together. 0 when nothing is known.
struct nx_regex_needs {
    uint32_t min_len;
    int first_unit;
    int last_unit;
    bool has_bitmap;
    uint64_t bitmap[4];
};
int nx_regex_needs_of(const nx_regex_compiled *re, nx_regex_needs *out);

// nx_regex_match_subject for a caller that searched the literals itself: literal_found
// tells whether a literal of every group occurs in the subject.
int nx_regex_match_subject_found(const nx_regex_compiled *re, const nx_regex_subject *s,
                                 int literal_found);
