// Text normalisation and search helpers used by the request parsers and the
// rule evaluation: URL decoding in place, the UTF-8 gate, and case-blind
// bounded substring search (patterns are lowered once at load).
#pragma once

#include <cstddef>
#include <cstdint>

struct nx_str; // waf/pool.h

// Decodes %XX escapes in place, shortens str->len, and turns every NUL inside
// the result into '0'. Returns malformed escapes plus NULs replaced.
int naxsi_unescape(nx_str *str);
// The decoding loop over exactly size source bytes; dst may equal src.
// Advances both positions; returns the number of malformed escapes.
int naxsi_unescape_uri(unsigned char **dst, unsigned char **src, size_t size);
// One pass over a form value that holds no NUL: decodes it in place as naxsi_unescape does
// and, unless plus is null, writes to plus (room for len bytes) what naxsi_unescape gives
// for the value with every '+' read as a blank. Returns the decoded length, which is also
// the plus reading's. *blanked (when not null) tells whether the plus reading is the decoded
// value with each '+' a blank, byte for byte: so unless an escape decoded to '+' (%2B).
size_t nx_form_decode(char *value, size_t len, char *plus, bool *blanked = nullptr);
// Prepares a request head's working copy for reading, sixteen bytes at a time: every NUL
// becomes '0', letters are lowered and, with cut_lines, every CR and LF becomes a NUL.
// Returns the NULs replaced.
size_t nx_head_prepare(char *text, size_t n, bool cut_lines);
// Null when valid UTF-8 (walk ends at len or at a NUL), else the first bad byte.
const unsigned char *ngx_utf8_check(const nx_str *str);
// First occurrence of pattern (lower case, plen bytes) in text (tlen bytes),
// compared case-blind; null when absent.
const char *strfaststr(const char *text, size_t tlen, const char *pattern, size_t plen);
// strfaststr on a text known to hold no NUL within its n bytes (the caller
// measured it once for many patterns).
const char *nx_search_nul_free(const char *text, size_t n, const char *pattern, size_t plen);
// First position within len and before a NUL whose byte lowered equals c.
const char *strncasechr(const char *text, int c, size_t len);
// The same without lowering.
const char *strnchr(const char *text, int c, size_t len);

// Decimal value read like atoi (leading blanks, optional sign, stops at the
// first non-digit, 0 when there is none), saturating instead of overflowing.
int64_t nx_atoi(const char *text);
