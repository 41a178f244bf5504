/*
 * Decodes percent-escaped request values in place and provides the bounded checks and searches
 * that run on them. naxsi_unescape wraps the naxsi_unescape_uri state machine, then removes NUL
 * bytes, which matters because ngx_utf8_check and the search helpers stop at the first NUL.
 * strfaststr measures the text up to that NUL and hands it to nx_search_nul_free, which does the
 * matching. Nothing here allocates or keeps state between calls, and the pointers returned by the
 * checks and searches point into the caller's text.
 */
#include "waf/ssl_utils.h"

#include <cstdint>
#include <cstring>

namespace {

// Folds ASCII letters only, independent of locale, so bytes from 0x80 up pass through unchanged.
inline unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c | 0x20 : c; }

inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// Consumes exactly size input bytes and advances both pointers, so the caller gets the output
// length from how far *dst moved. The result counts malformed escapes, which are copied through
// literally: "%41" becomes "A" and adds nothing, while "%4z" stays "%4z" and adds one.
int naxsi_unescape_uri(unsigned char **dst, unsigned char **src, size_t size) {
    enum { usual, first_digit, second_digit } state = usual;
    unsigned char *d = *dst;
    unsigned char *s = *src;
    unsigned char first = 0;
    int bad = 0;

    // The output never runs ahead of the input, so d == s is safe.
    while (size--) {
        unsigned char ch = *s++;
        switch (state) {
            case usual:
                if (ch == '%')
                    state = first_digit;
                else
                    *d++ = ch;
                break;
            case first_digit:
                if (hex_value(ch) >= 0) {
                    // Keeps the raw character rather than its value, because a bad second digit
                    // means it must be written back as it came.
                    first = ch;
                    state = second_digit;
                } else {
                    *d++ = '%';
                    *d++ = ch;
                    bad++;
                    state = usual;
                }
                break;
            case second_digit:
                if (hex_value(ch) >= 0) {
                    *d++ = static_cast<unsigned char>((hex_value(first) << 4) | hex_value(ch));
                } else {
                    *d++ = '%';
                    *d++ = first;
                    *d++ = ch;
                    bad++;
                }
                state = usual;
                break;
        }
    }
    // A pending "%" or "%X" at the end is dropped.
    *dst = d;
    *src = s;
    return bad;
}

// Rewrites the buffer and shrinks len without writing a terminator, so callers must go by len.
// "a%00b" (5 bytes) becomes "a0b" with len 3 and a result of 1, since each NUL, decoded or
// literal, also counts as bad.
int naxsi_unescape(nx_str *str) {
    if (!str || !str->data) return 0;
    unsigned char *d = reinterpret_cast<unsigned char *>(str->data);
    unsigned char *s = d;
    int bad = naxsi_unescape_uri(&d, &s, str->len);
    str->len = static_cast<uint64_t>(d - reinterpret_cast<unsigned char *>(str->data));
    // A decoded %00 must not cut the value short for the checks that follow.
    for (uint64_t i = 0; i < str->len; i++) {
        if (str->data[i] == '\0') {
            str->data[i] = '0';
            bad++;
        }
    }
    return bad;
}

// Returns the first byte of the first invalid sequence, or nullptr when none is found before len
// or a NUL.
const unsigned char *ngx_utf8_check(const nx_str *str) {
    if (!str || !str->data) return nullptr;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(str->data);
    const unsigned char *end = p + str->len;
    while (p < end && *p) {
        unsigned char c = *p;
        size_t need;
        if (c < 0x80) {
            p++;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            if (c < 0xC2) return p;  // C0, C1: overlong
            need = 1;
        } else if ((c & 0xF0) == 0xE0) {
            need = 2;
        } else if ((c & 0xF8) == 0xF0) {
            if (c > 0xF4) return p;
            need = 3;
        } else {
            return p;
        }
        // Must precede the continuation loop, which would otherwise read past the end: a final
        // lone 0xC3 needs two bytes but has one left. The range checks on p[1] and p[2] below rely
        // on both steps.
        if (static_cast<size_t>(end - p) < need + 1) return p;
        for (size_t i = 1; i <= need; i++)
            if ((p[i] & 0xC0) != 0x80) return p;
        if (c == 0xE0 && p[1] < 0xA0) return p;                     // overlong
        if (c == 0xED && p[1] >= 0xA0) return p;                    // surrogates
        if (c == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) return p;  // U+FFFE/F
        if (c == 0xF0 && p[1] < 0x90) return p;                     // overlong
        if (c == 0xF4 && p[1] >= 0x90) return p;                    // above U+10FFFF
        p += need + 1;
    }
    return nullptr;
}

// Only the text is folded, so c must be given in lowercase to match a letter. Searching for NUL
// yields nullptr, as the loop ends there.
const char *strncasechr(const char *text, int c, size_t len) {
    if (!text) return nullptr;
    const unsigned char want = static_cast<unsigned char>(c);
    for (size_t i = 0; i < len && text[i]; i++)
        if (lower(static_cast<unsigned char>(text[i])) == want) return text + i;
    return nullptr;
}

const char *strnchr(const char *text, int c, size_t len) {
    if (!text) return nullptr;
    const char want = static_cast<char>(c);
    for (size_t i = 0; i < len && text[i]; i++)
        if (text[i] == want) return text + i;
    return nullptr;
}

// The pattern must already be lowercase, since only text bytes are folded in the comparison. For
// "xAba" and "ab", last is offset 2, the lowercase scan finds nothing up to there, the uppercase
// scan stops at offset 1, and that position is returned.
const char *nx_search_nul_free(const char *text, size_t n, const char *pattern, size_t plen) {
    if (!text || !pattern || plen == 0 || n < plen) return nullptr;
    // Each candidate position is found once with memchr for both letter cases
    // of the first byte: linear in the text.
    const unsigned char first = static_cast<unsigned char>(pattern[0]);
    const unsigned char other = (first >= 'a' && first <= 'z') ? first - 0x20 : first;
    const bool two = other != first;
    const char *end = text + n;
    const char *last = end - plen;  // last possible start
    const char *lo = nullptr, *up = nullptr;
    const char *pos = text;
    while (pos <= last) {
        const size_t left = static_cast<size_t>(last - pos) + 1;
        // A cached position stays valid until pos moves beyond it. Rescanning for both cases at
        // every candidate would repeatedly walk the same stretch when one case is rare.
        if (!lo || lo < pos) {
            lo = static_cast<const char *>(memchr(pos, first, left));
            if (!lo) lo = end;  // none left: park past the range
        }
        if (two && (!up || up < pos)) {
            up = static_cast<const char *>(memchr(pos, other, left));
            if (!up) up = end;
        }
        const char *hit = (two && up < lo) ? up : lo;
        if (hit > last) return nullptr;
        size_t i = 1;
        while (i < plen &&
               lower(static_cast<unsigned char>(hit[i])) == static_cast<unsigned char>(pattern[i]))
            i++;
        if (i == plen) return hit;
        pos = hit + 1;
    }
    return nullptr;
}

const char *strfaststr(const char *text, size_t tlen, const char *pattern, size_t plen) {
    if (!text || !pattern || plen == 0 || tlen == 0 || tlen < plen) return nullptr;
    // The pattern holds no NUL, so no occurrence reaches past the first NUL.
    return nx_search_nul_free(text, strnlen(text, tlen), pattern, plen);
}

int64_t nx_atoi(const char *text) {
    if (!text) return 0;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) text++;
    bool neg = false;
    if (*text == '+' || *text == '-') neg = *text++ == '-';
    // Saturate at what atoi could hold instead of overflowing.
    constexpr int64_t limit = int64_t{INT32_MAX} + 1;
    // Accumulation stops once v reaches the limit, so the largest intermediate is about ten times
    // 2^31 and fits in 64 bits. The limit is one above INT32_MAX so that "-2147483648" is kept
    // exactly, while "2147483648" yields 2147483647.
    int64_t v = 0;
    for (; *text >= '0' && *text <= '9'; text++)
        if (v < limit) v = v * 10 + (*text - '0');
    if (v > limit) v = limit;
    if (neg) return -v;
    return v == limit ? INT32_MAX : v;
}
