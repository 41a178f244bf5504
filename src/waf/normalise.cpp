#include "waf/normalise.h"
#include "util/ascii.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "waf/pool.h"

namespace {

inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = ascii_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

namespace {

// '+' read as a blank in each byte of a word (exact: no carries between bytes).
inline uint64_t plus_as_blank(uint64_t x) {
    constexpr uint64_t ones = 0x0101010101010101ull, low7 = 0x7f7f7f7f7f7f7f7full;
    const uint64_t t = x ^ (ones * '+');
    const uint64_t plus_bytes = ~(((t & low7) + low7) | t) & (ones << 7);
    return x ^ ((plus_bytes >> 7) * ('+' ^ ' '));
}

// Copies a run of n bytes without '%' from s to d (d == s, or below it) and to p with every
// '+' a blank. In place every block is read before it is written; a short end is done as
// two overlapping blocks, both read before either is written.
void move_run(unsigned char *d, unsigned char *p, const unsigned char *s, size_t n) {
    const bool move = d != s;
    auto words = [&](size_t w) { // 4 <= n < 16, w = 4 or 8, n >= w
        uint64_t a = 0, b = 0;
        memcpy(&a, s, w);
        memcpy(&b, s + n - w, w);
        if (move) {
            memcpy(d, &a, w);
            memcpy(d + n - w, &b, w);
        }
        a = plus_as_blank(a);
        b = plus_as_blank(b);
        memcpy(p, &a, w);
        memcpy(p + n - w, &b, w);
    };
    if (n < 4) {
        for (size_t i = 0; i < n; i++) {
            const unsigned char c = s[i];
            d[i] = c;
            p[i] = c == '+' ? ' ' : c;
        }
        return;
    }
    if (n < 8) return words(4);
#if defined(__SSE2__)
    if (n < 16) return words(8);
    const __m128i plus = _mm_set1_epi8('+'), flip = _mm_set1_epi8('+' ^ ' ');
    auto blank = [&](__m128i x) {
        return _mm_xor_si128(x, _mm_and_si128(_mm_cmpeq_epi8(x, plus), flip));
    };
    const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + n - 16));
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + i), blank(x));
        if (move) _mm_storeu_si128(reinterpret_cast<__m128i *>(d + i), x);
    }
    if (i < n) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + n - 16), blank(last));
        if (move) _mm_storeu_si128(reinterpret_cast<__m128i *>(d + n - 16), last);
    }
#else
    uint64_t last;
    memcpy(&last, s + n - 8, 8);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        memcpy(&x, s + i, 8);
        if (move) memcpy(d + i, &x, 8);
        x = plus_as_blank(x);
        memcpy(p + i, &x, 8);
    }
    if (i < n) {
        if (move) memcpy(d + n - 8, &last, 8);
        last = plus_as_blank(last);
        memcpy(p + n - 8, &last, 8);
    }
#endif
}

// The decoding loop over [*src, e). With a plus output (pl), the same reading is written
// there with every source '+' outside an escape read as a blank: '+' and ' ' are both no
// hex digit, so they end an escape alike and both outputs have one length. zero_nul: a
// decoded NUL is written as '0' and counted.
template <bool with_plus, bool zero_nul>
int decode_loop(unsigned char **dst, unsigned char **src, const unsigned char *e,
                unsigned char **plus, bool *blanked = nullptr) {
    unsigned char *d = *dst;
    unsigned char *s = *src;
    unsigned char *pl = with_plus ? *plus : nullptr;
    int bad = 0;
    auto put = [&](unsigned char c) {
        *d++ = c;
        if constexpr (with_plus) *pl++ = c == '+' ? ' ' : c;
    };

    // Runs without '%' move as one block; the output never runs ahead of the input, so
    // d == s is safe. A byte read after '%' is never the start of another escape.
    while (s < e) {
        const void *pc = memchr(s, '%', static_cast<size_t>(e - s));
        const size_t run =
            static_cast<size_t>((pc ? static_cast<const unsigned char *>(pc) : e) - s);
        if constexpr (with_plus) {
            move_run(d, pl, s, run);
            pl += run;
        } else if (d != s) {
            memmove(d, s, run);
        }
        d += run;
        s += run;
        if (!pc) break;
        // A pending "%" or "%X" at the end is dropped.
        if (++s == e) break;
        const unsigned char a = *s++;
        const int ha = hex_value(a);
        if (ha < 0) {
            put('%');
            put(a);
            bad++;
            continue;
        }
        if (s == e) break;
        const unsigned char b = *s++;
        const int hb = hex_value(b);
        if (hb < 0) {
            put('%');
            put(a);
            put(b);
            bad++;
            continue;
        }
        unsigned char c = static_cast<unsigned char>((ha << 4) | hb);
        if (zero_nul && c == 0) {
            c = '0';
            bad++;
        }
        // A decoded '+' (%2B) is a plus sign in both readings.
        *d++ = c;
        if constexpr (with_plus) {
            *pl++ = c;
            if (c == '+') *blanked = false;
        }
    }
    *dst = d;
    *src = s;
    if constexpr (with_plus) *plus = pl;
    return bad;
}

} // namespace

int naxsi_unescape_uri(unsigned char **dst, unsigned char **src, size_t size) {
    return decode_loop<false, false>(dst, src, *src + size, nullptr);
}

size_t nx_form_decode(char *value, size_t len, char *plus, bool *blanked) {
    unsigned char *d = reinterpret_cast<unsigned char *>(value);
    unsigned char *s = d;
    const unsigned char *e = s + len;
    if (plus) {
        unsigned char *p = reinterpret_cast<unsigned char *>(plus);
        bool same = true;
        decode_loop<true, true>(&d, &s, e, &p, &same);
        if (blanked) *blanked = same;
    } else {
        decode_loop<false, true>(&d, &s, e, nullptr);
        if (blanked) *blanked = false;
    }
    return static_cast<size_t>(d - reinterpret_cast<unsigned char *>(value));
}

int naxsi_unescape(nx_str *str) {
    if (!str || !str->data) return 0;
    unsigned char *d = reinterpret_cast<unsigned char *>(str->data);
    unsigned char *s = d;
    int bad = naxsi_unescape_uri(&d, &s, str->len);
    str->len = static_cast<uint64_t>(d - reinterpret_cast<unsigned char *>(str->data));
    // A decoded %00 must not cut the value short for the checks that follow.
    unsigned char *const b = reinterpret_cast<unsigned char *>(str->data);
    for (void *z = memchr(b, 0, str->len); z;) {
        unsigned char *q = static_cast<unsigned char *>(z);
        *q = '0';
        bad++;
        const size_t rest = str->len - static_cast<size_t>(q + 1 - b);
        z = rest ? memchr(q + 1, 0, rest) : nullptr;
    }
    return bad;
}

size_t nx_head_prepare(char *text, size_t n, bool cut_lines) {
    unsigned char *s = reinterpret_cast<unsigned char *>(text);
    size_t nuls = 0, i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128(), digit0 = _mm_set1_epi8('0');
    const __m128i before_a = _mm_set1_epi8('A' - 1), after_z = _mm_set1_epi8('Z' + 1);
    const __m128i case_bit = _mm_set1_epi8(0x20), cr = _mm_set1_epi8('\r'),
                  lf = _mm_set1_epi8('\n');
    for (; i + 16 <= n; i += 16) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        const __m128i z = _mm_cmpeq_epi8(x, zero);
        if (const int m = _mm_movemask_epi8(z)) // rare: counted bit by bit
            nuls += static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(m)));
        x = _mm_or_si128(x, _mm_and_si128(z, digit0));
        // Signed compares: bytes from 0x80 up are below 'A'.
        const __m128i upper =
            _mm_and_si128(_mm_cmpgt_epi8(x, before_a), _mm_cmplt_epi8(x, after_z));
        x = _mm_or_si128(x, _mm_and_si128(upper, case_bit));
        if (cut_lines)
            x = _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, lf)), x);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(s + i), x);
    }
#endif
    for (; i < n; i++) {
        unsigned char c = s[i];
        if (c == 0) {
            c = '0';
            nuls++;
        }
        c = ascii_lower(c);
        if (cut_lines && (c == '\r' || c == '\n')) c = 0;
        s[i] = c;
    }
    return nuls;
}

const unsigned char *ngx_utf8_check(const nx_str *str) {
    if (!str || !str->data) return nullptr;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(str->data);
    const unsigned char *end = p + str->len;
    while (p < end && *p) {
        // ASCII bytes without a NUL sixteen (or eight) at a time: the common case of a form
        // value. A block stops at its first other byte; the last, short block is read from a
        // zero-padded copy.
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        for (;;) {
            const size_t left = static_cast<size_t>(end - p);
            __m128i x;
            unsigned valid = 0xffff;
            if (left >= 16) {
                x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            } else {
                alignas(16) unsigned char tail[16] = {};
                memcpy(tail, p, left);
                x = _mm_load_si128(reinterpret_cast<const __m128i *>(tail));
                valid = (1u << left) - 1;
            }
            const unsigned m =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(x, _mm_cmpeq_epi8(x, zero)))) &
                valid;
            if (m) {
                p += __builtin_ctz(m);
                break;
            }
            if (left <= 16) return nullptr;
            p += 16;
        }
#else
        while (end - p >= 8) {
            uint64_t w;
            memcpy(&w, p, 8);
            constexpr uint64_t lo = 0x0101010101010101ull, hi = 0x8080808080808080ull;
            if ((w & hi) || ((w - lo) & ~w & hi)) break;
            p += 8;
        }
#endif
        if (p >= end || !*p) break;
        unsigned char c = *p;
        size_t need;
        if (c < 0x80) {
            p++;
            continue;
        }
        if ((c & 0xE0) == 0xC0) {
            if (c < 0xC2) return p; // C0, C1: overlong
            need = 1;
        } else if ((c & 0xF0) == 0xE0) {
            need = 2;
        } else if ((c & 0xF8) == 0xF0) {
            if (c > 0xF4) return p;
            need = 3;
        } else {
            return p;
        }
        if (static_cast<size_t>(end - p) < need + 1) return p;
        for (size_t i = 1; i <= need; i++)
            if ((p[i] & 0xC0) != 0x80) return p;
        if (c == 0xE0 && p[1] < 0xA0) return p;                                    // overlong
        if (c == 0xED && p[1] >= 0xA0) return p;                                   // surrogates
        if (c == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) return p; // U+FFFE/F
        if (c == 0xF0 && p[1] < 0x90) return p;                                    // overlong
        if (c == 0xF4 && p[1] >= 0x90) return p;                                   // above U+10FFFF
        p += need + 1;
    }
    return nullptr;
}

const char *strncasechr(const char *text, int c, size_t len) {
    if (!text) return nullptr;
    const unsigned char want = static_cast<unsigned char>(c);
    for (size_t i = 0; i < len && text[i]; i++)
        if (ascii_lower(static_cast<unsigned char>(text[i])) == want) return text + i;
    return nullptr;
}

const char *strnchr(const char *text, int c, size_t len) {
    if (!text) return nullptr;
    const char want = static_cast<char>(c);
    for (size_t i = 0; i < len && text[i]; i++)
        if (text[i] == want) return text + i;
    return nullptr;
}

const char *nx_search_nul_free(const char *text, size_t n, const char *pattern, size_t plen) {
    if (!text || !pattern || plen == 0 || n < plen) return nullptr;
    // Each candidate position is found once with memchr for both letter cases
    // of the first byte: linear in the text.
    const unsigned char first = static_cast<unsigned char>(pattern[0]);
    const unsigned char other = (first >= 'a' && first <= 'z') ? first - 0x20 : first;
    const bool two = other != first;
    const char *end = text + n;
    const char *last = end - plen; // last possible start
    const char *lo = nullptr, *up = nullptr;
    const char *pos = text;
    while (pos <= last) {
        const size_t left = static_cast<size_t>(last - pos) + 1;
        if (!lo || lo < pos) {
            lo = static_cast<const char *>(memchr(pos, first, left));
            if (!lo) lo = end; // none left: park past the range
        }
        if (two && (!up || up < pos)) {
            up = static_cast<const char *>(memchr(pos, other, left));
            if (!up) up = end;
        }
        const char *hit = (two && up < lo) ? up : lo;
        if (hit > last) return nullptr;
        size_t i = 1;
        while (i < plen && ascii_lower(static_cast<unsigned char>(hit[i])) ==
                               static_cast<unsigned char>(pattern[i]))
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
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        text++;
    bool neg = false;
    if (*text == '+' || *text == '-') neg = *text++ == '-';
    // Saturate at what atoi could hold instead of overflowing.
    constexpr int64_t limit = int64_t{INT32_MAX} + 1;
    int64_t v = 0;
    for (; *text >= '0' && *text <= '9'; text++)
        if (v < limit) v = v * 10 + (*text - '0');
    if (v > limit) v = limit;
    if (neg) return -v;
    return v == limit ? INT32_MAX : v;
}
