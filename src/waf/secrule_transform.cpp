// Transformations of the ModSecurity rule language, with the semantics rule authors expect
// from ModSecurity: what each decodes, what it leaves alone when a sequence is malformed.
#include "waf/secrule_transform.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Rewrites a value by a transformation picked by kind, from URL decoding to hashing. A name is
// turned into a kind by sr_transform_lookup, sr_transform_room then gives the output size needed
// for that kind and input length, and sr_transform_apply hands the value to one worker function,
// so the calls go in that order. Workers read exactly n bytes, NULs included, write to a separate
// buffer and return the new length, where 0 is a valid empty result. A return of -1 means the
// value stands as it was and the output is not to be used. The only state kept between calls is a
// per-thread copy of the last short SHA-1 input with its digest.
struct named_kind {
    const char *name;
    int kind;
};

// Order matters where two names share a kind: sr_transform_name returns the first match, so
// SRT_NORMALIZEPATH is reported as "normalisePath" whichever spelling was looked up.
const named_kind kinds[] = {
    {"none", SRT_NONE},
    {"lowercase", SRT_LOWERCASE},
    {"urlDecode", SRT_URLDECODE},
    {"urlDecodeUni", SRT_URLDECODEUNI},
    {"htmlEntityDecode", SRT_HTMLENTITYDECODE},
    {"jsDecode", SRT_JSDECODE},
    {"cssDecode", SRT_CSSDECODE},
    {"utf8toUnicode", SRT_UTF8TOUNICODE},
    {"removeNulls", SRT_REMOVENULLS},
    {"removeWhitespace", SRT_REMOVEWHITESPACE},
    {"compressWhitespace", SRT_COMPRESSWHITESPACE},
    {"replaceComments", SRT_REPLACECOMMENTS},
    {"removeComments", SRT_REMOVECOMMENTS},
    {"cmdLine", SRT_CMDLINE},
    {"normalisePath", SRT_NORMALIZEPATH},
    {"normalizePath", SRT_NORMALIZEPATH},
    {"normalisePathWin", SRT_NORMALIZEPATHWIN},
    {"normalizePathWin", SRT_NORMALIZEPATHWIN},
    {"base64Decode", SRT_BASE64DECODE},
    {"hexEncode", SRT_HEXENCODE},
    {"hexDecode", SRT_HEXDECODE},
    {"length", SRT_LENGTH},
    {"sha1", SRT_SHA1},
    {"md5", SRT_MD5},
    {"trim", SRT_TRIM},
    {"trimLeft", SRT_TRIMLEFT},
    {"trimRight", SRT_TRIMRIGHT},
    {"urlEncode", SRT_URLENCODE},
    {"uppercase", SRT_UPPERCASE},
    {"replaceNulls", SRT_REPLACENULLS},
};

// Gives 0 to 15 for a hex digit of either case and -1 for other bytes. The decoders combine the
// results with shifts, so they check is_hex or the sign first.
inline int hexval(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
inline bool is_hex(unsigned char c) {
    return hexval(c) >= 0;
}
inline bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// White space as the whitespace transformations see it: the ASCII blanks and the
// no-break space byte.
inline bool is_wspace(unsigned char c) {
    // The parameter has to be unsigned: as a signed char the byte 0xa0 would be -96 and never
    // equal 0xa0.
    return is_space(c) || c == 0xa0;
}

// A code point of a %u / \u escape as one byte: full-width ASCII forms become their ASCII
// letter, anything else keeps its low byte.
inline char uni_byte(unsigned code) {
    // The two ranges lie a fixed distance apart: 0xff1c - 0xfee0 = 0x3c, which is '<'.
    if (code >= 0xff01 && code <= 0xff5e) return static_cast<char>(code - 0xfee0);
    return static_cast<char>(code & 0xff);
}

// Serves both directions: upper selects which letter range is searched for and flipped. Only ASCII
// letters change, whatever the locale.
long lowercase(const char *in, size_t n, char *out, bool upper) {
    size_t i = 0;
    const char lo = upper ? 'a' : 'A', hi = upper ? 'z' : 'Z';
    // Looking for a first letter to change lets a value that is already in the wanted case return
    // -1 without a write to out.
    while (i < n && !(in[i] >= lo && in[i] <= hi))
        i++;
    if (i == n) return -1;
    for (size_t k = 0; k < n; k++) {
        char c = in[k];
        // ASCII cases differ only in bit 0x20, so one XOR works both ways: 'A' 0x41 becomes 0x61
        // and back.
        out[k] = (c >= lo && c <= hi) ? static_cast<char>(c ^ 0x20) : c;
    }
    return static_cast<long>(n);
}

// Decodes '+' and %XX, and with uni also %uXXXX. Each step reads at least one byte and writes
// exactly one, so the result never outgrows the input. Decoding is a single pass: "%2541" gives
// "%41", not "A".
long url_decode(const char *in, size_t n, char *out, bool uni) {
    if (!memchr(in, '%', n) && !memchr(in, '+', n)) return -1;
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '+') {
            out[o++] = ' ';
            // The bound i + 5 < n makes sure that all four digits exist before they are read.
            // Without uni, "%u0041" fails the %XX test too, as 'u' is no hex digit, and is copied
            // unchanged.
            i++;
        } else if (c == '%' && uni && i + 5 < n && (in[i + 1] == 'u' || in[i + 1] == 'U') &&
                   is_hex(in[i + 2]) && is_hex(in[i + 3]) && is_hex(in[i + 4]) &&
                   is_hex(in[i + 5])) {
            unsigned code = unsigned(hexval(in[i + 2]) << 12 | hexval(in[i + 3]) << 8 |
                                     hexval(in[i + 4]) << 4 | hexval(in[i + 5]));
            out[o++] = uni_byte(code);
            i += 6;
        } else if (c == '%' && i + 2 < n && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out[o++] = static_cast<char>(hexval(in[i + 1]) << 4 | hexval(in[i + 2]));
            i += 3;
        } else {
            // A malformed escape loses nothing: only its '%' is copied here, and the bytes after
            // it are examined afresh, so "%%41" gives "%A".
            out[o++] = static_cast<char>(c);
            i++;
        }
    }
    return static_cast<long>(o);
}

// Decodes decimal, hex and five named entities, each to a single byte. The closing ';' is optional
// and is swallowed when present. Anything that does not parse keeps its '&' and goes on from the
// next byte.
long html_entity_decode(const char *in, size_t n, char *out) {
    if (!memchr(in, '&', n)) return -1;
    size_t o = 0;
    size_t i = 0;
    while (i < n) {
        if (in[i] != '&' || i + 1 >= n) {
            out[o++] = in[i++];
            continue;
        }
        size_t j = i + 1;
        if (in[j] == '#') {
            j++;
            bool hex = j < n && (in[j] == 'x' || in[j] == 'X');
            if (hex) j++;
            size_t start = j;
            unsigned code = 0;
            while (j < n && (hex ? is_hex(in[j]) : (in[j] >= '0' && in[j] <= '9'))) {
                code =
                    hex ? (code << 4 | unsigned(hexval(in[j]))) : code * 10 + unsigned(in[j] - '0');
                // Keeps a long run of digits from overflowing. The result is unaffected, since
                // only the low byte is written and it survives both the mask and further
                // multiplication.
                code &= 0xffffff;
                j++;
            }
            // No digit followed "&#" or "&#x", so only the '&' is copied and the rest is read as
            // plain text.
            if (j == start) {
                out[o++] = in[i++];
                continue;
            }
            // Only the low byte is kept: "&#1084;" is 0x43c and comes out as 0x3c, '<'. Unlike
            // uni_byte, full-width forms are not mapped here.
            out[o++] = static_cast<char>(code & 0xff);
            if (j < n && in[j] == ';') j++;
            i = j;
            continue;
        }
        static const struct {
            const char *name;
            size_t len;
            char value;
        } named[] = {{"quot", 4, '"'},
                     {"amp", 3, '&'},
                     {"lt", 2, '<'},
                     {"gt", 2, '>'},
                     {"nbsp", 4, static_cast<char>(0xa0)}};
        bool done = false;
        for (const auto &e : named) {
            // The length test keeps the comparison inside the input, which need not be terminated.
            // A name matches in any case and as a prefix of what follows, so "&LTb" gives "<b". No
            // name in the table begins another, so their order has no effect.
            if (n - j >= e.len && strncasecmp(in + j, e.name, e.len) == 0) {
                out[o++] = e.value;
                j += e.len;
                if (j < n && in[j] == ';') j++;
                i = j;
                done = true;
                break;
            }
        }
        if (!done) out[o++] = in[i++];
    }
    return static_cast<long>(o);
}

long js_decode(const char *in, size_t n, char *out) {
    if (!memchr(in, '\\', n)) return -1;
    size_t o = 0;
    size_t i = 0;
    while (i < n) {
        if (in[i] != '\\' || i + 1 >= n) {
            out[o++] = in[i++];
            continue;
        }
        const char c = in[i + 1];
        if ((c == 'u' || c == 'U') && i + 5 < n && is_hex(in[i + 2]) && is_hex(in[i + 3]) &&
            is_hex(in[i + 4]) && is_hex(in[i + 5])) {
            unsigned code = unsigned(hexval(in[i + 2]) << 12 | hexval(in[i + 3]) << 8 |
                                     hexval(in[i + 4]) << 4 | hexval(in[i + 5]));
            out[o++] = uni_byte(code);
            i += 6;
        } else if ((c == 'x' || c == 'X') && i + 3 < n && is_hex(in[i + 2]) && is_hex(in[i + 3])) {
            out[o++] = static_cast<char>(hexval(in[i + 2]) << 4 | hexval(in[i + 3]));
            i += 4;
        } else if (c >= '0' && c <= '7') {
            unsigned v = 0;
            size_t j = i + 1;
            // Takes up to three octal digits but stops before the value passes 0377 (255). "\101"
            // gives 65, 'A'; in "\777" the third digit would make 511, so 077, '?', is written and
            // the last '7' stays as text. The first digit is accepted in all cases, so j moves on.
            while (j < n && j < i + 4 && in[j] >= '0' && in[j] <= '7' &&
                   (v * 8 + unsigned(in[j] - '0')) <= 0377) {
                v = v * 8 + unsigned(in[j] - '0');
                j++;
            }
            out[o++] = static_cast<char>(v);
            i = j;
        } else {
            char r;
            switch (c) {
            case 'a':
                r = '\a';
                break;
            case 'b':
                r = '\b';
                break;
            case 'f':
                r = '\f';
                break;
            case 'n':
                r = '\n';
                break;
            case 'r':
                r = '\r';
                break;
            case 't':
                r = '\t';
                break;
            case 'v':
                r = '\v';
                break;
            default:
                r = c;
                break;
            }
            out[o++] = r;
            i += 2;
        }
    }
    return static_cast<long>(o);
}

// Decodes CSS escapes: one to six hex digits, an escaped line feed, or a backslash before another
// character, which is then kept without the backslash.
long css_decode(const char *in, size_t n, char *out) {
    if (!memchr(in, '\\', n)) return -1;
    size_t o = 0;
    size_t i = 0;
    while (i < n) {
        if (in[i] != '\\') {
            out[o++] = in[i++];
            continue;
        }
        if (i + 1 >= n) { // a lone backslash at the end is dropped
            i++;
            continue;
        }
        size_t j = i + 1;
        unsigned code = 0;
        // The limit i + 7 allows six digits after the backslash, so code stays within 24 bits. In
        // "\00003cd" the digits end after "00003c", which gives '<', and the 'd' is ordinary text.
        while (j < n && j < i + 7 && is_hex(in[j]))
            code = code << 4 | unsigned(hexval(in[j++]));
        if (j > i + 1) {
            // Through uni_byte a full-width escape gives its ASCII form: "\ff1c" becomes '<', not
            // the low byte 0x1c.
            out[o++] = uni_byte(code);
            // One white-space character after the escape belongs to it.
            if (j < n && is_space(static_cast<unsigned char>(in[j]))) j++;
            i = j;
        } else if (in[i + 1] == '\n') {
            i += 2; // an escaped line feed continues the line
        } else {
            out[o++] = in[i + 1];
            i += 2;
        }
    }
    return static_cast<long>(o);
}

// Replaces each multi-byte UTF-8 sequence with %u and hex digits and copies ASCII as it is. For
// example c3 a9 gives 3 << 6 | 0x29 = 0xe9, written as "%u00e9".
long utf8_to_unicode(const char *in, size_t n, char *out) {
    size_t i = 0;
    while (i < n && static_cast<unsigned char>(in[i]) < 0x80)
        i++;
    if (i == n) return -1;
    static const char hex[] = "0123456789abcdef";
    size_t o = 0;
    i = 0;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        unsigned code = 0;
        size_t len = 0;
        // The first byte sets the sequence length and supplies the top bits of the code point.
        // 0xc0 and 0xc1 are left out because they could only begin overlong forms of ASCII. ASCII
        // and stray continuation bytes leave len at 0.
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            code = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            code = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            code = c & 0x07;
        }
        // The length check comes before the loop reads ahead, so a sequence cut off by the end of
        // the value is never read past n.
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; k++) {
            const unsigned char d = static_cast<unsigned char>(in[i + k]);
            if ((d & 0xc0) != 0x80) ok = false;
            code = code << 6 | (d & 0x3f);
        }
        // Only the first byte is copied, then decoding resumes at the next one, so a valid
        // sequence right after a broken one is still found.
        if (!ok) {
            out[o++] = static_cast<char>(c);
            i++;
            continue;
        }
        out[o++] = '%';
        out[o++] = 'u';
        // At least four digits, and five or six only for code points above 0xffff, so a sequence
        // grows to at most eight characters.
        int digits = code > 0xffff ? (code > 0xfffff ? 6 : 5) : 4;
        for (int d = digits - 1; d >= 0; d--)
            out[o++] = hex[(code >> (4 * d)) & 0xf];
        i += len;
    }
    return static_cast<long>(o);
}

// With replace each NUL becomes a blank and the length stays the same; without it the NULs are
// dropped and the text closes up.
long remove_nulls(const char *in, size_t n, char *out, bool replace) {
    if (!memchr(in, 0, n)) return -1;
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        if (in[i])
            out[o++] = in[i];
        else if (replace)
            out[o++] = ' ';
    }
    return static_cast<long>(o);
}

long remove_whitespace(const char *in, size_t n, char *out) {
    size_t i = 0;
    while (i < n && !is_wspace(static_cast<unsigned char>(in[i])))
        i++;
    if (i == n) return -1;
    size_t o = 0;
    for (size_t k = 0; k < n; k++)
        if (!is_wspace(static_cast<unsigned char>(in[k]))) out[o++] = in[k];
    return static_cast<long>(o);
}

long compress_whitespace(const char *in, size_t n, char *out) {
    // A lone ' ' is already in final form. Work is needed only for another white-space byte or for
    // a blank followed by more white space: "a b" returns -1, while "a\tb" gives "a b".
    bool need = false;
    for (size_t i = 0; i < n && !need; i++) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (is_wspace(c) &&
            (c != ' ' || (i + 1 < n && is_wspace(static_cast<unsigned char>(in[i + 1])))))
            need = true;
    }
    if (!need) return -1;
    size_t o = 0;
    bool in_space = false;
    for (size_t i = 0; i < n; i++) {
        if (is_wspace(static_cast<unsigned char>(in[i]))) {
            if (!in_space) out[o++] = ' ';
            in_space = true;
        } else {
            out[o++] = in[i];
            in_space = false;
        }
    }
    return static_cast<long>(o);
}

long replace_comments(const char *in, size_t n, char *out) {
    bool any = false;
    for (size_t i = 0; i + 1 < n; i++)
        if (in[i] == '/' && in[i + 1] == '*') any = true;
    if (!any) return -1;
    size_t o = 0;
    size_t i = 0;
    while (i < n) {
        if (i + 1 < n && in[i] == '/' && in[i + 1] == '*') {
            size_t j = i + 2;
            while (j + 1 < n && !(in[j] == '*' && in[j + 1] == '/'))
                j++;
            out[o++] = ' ';
            i = (j + 1 < n) ? j + 2 : n; // an unterminated comment runs to the end
        } else {
            out[o++] = in[i++];
        }
    }
    return static_cast<long>(o);
}

long remove_comments(const char *in, size_t n, char *out) {
    size_t o = 0;
    size_t i = 0;
    bool changed = false;
    while (i < n) {
        if (i + 1 < n && in[i] == '/' && in[i + 1] == '*') {
            size_t j = i + 2;
            while (j + 1 < n && !(in[j] == '*' && in[j + 1] == '/'))
                j++;
            i = (j + 1 < n) ? j + 2 : n;
            // "<!--" has to be consumed as a whole: if '<' and '!' were copied one by one, the
            // "--" after them would cut off the rest of the value, including text after "-->".
            changed = true;
        } else if (i + 3 < n && in[i] == '<' && in[i + 1] == '!' && in[i + 2] == '-' &&
                   in[i + 3] == '-') {
            size_t j = i + 4;
            while (j + 2 < n && !(in[j] == '-' && in[j + 1] == '-' && in[j + 2] == '>'))
                j++;
            i = (j + 2 < n) ? j + 3 : n;
            changed = true;
        } else if ((i + 1 < n && in[i] == '-' && in[i + 1] == '-') || in[i] == '#') {
            i = n; // to the end of the value
            changed = true;
        } else {
            out[o++] = in[i++];
        }
    }
    return changed ? static_cast<long>(o) : -1;
}

// Brings a command line to one form: quotes, backslashes and carets go, commas, semicolons and
// white space become single blanks, and ASCII letters become lower case. "C^MD.exe  /c" gives
// "cmd.exe/c".
long cmd_line(const char *in, size_t n, char *out) {
    size_t o = 0;
    bool space = false;
    for (size_t i = 0; i < n; i++) {
        char c = in[i];
        switch (c) {
        case '\\':
        case '"':
        case '\'':
        case '^':
            // Continues the for loop, not the switch, and leaves space as it was, so a dropped
            // quote between two blanks does not split the run into two.
            continue;
        case ',':
        case ';':
            c = ' ';
            break;
        default:
            if (is_space(static_cast<unsigned char>(c))) c = ' ';
            break;
        }
        if (c == ' ') {
            if (space) continue;
            space = true;
            out[o++] = ' ';
            continue;
        }
        // Here space means that the last byte written is a blank, so stepping o back removes just
        // that blank.
        if ((c == '/' || c == '(') && space && o > 0) o--; // no blank before / or (
        space = false;
        out[o++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
    }
    // Dropping, merging and changing characters are all covered by one comparison with the input,
    // which works only because in and out are separate buffers.
    if (static_cast<size_t>(o) == n && memcmp(in, out, n) == 0) return -1;
    return static_cast<long>(o);
}

// Resolves empty, "." and ".." segments by the text alone, without consulting a file system. With
// win a backslash is a separator too and is written as '/'. Each kept segment is written with a
// '/' after it, and the last one is taken off again if the input did not end as a directory. A
// path such as "." becomes empty.
long normalize_path(const char *in, size_t n, char *out, bool win) {
    auto sep = [&](char c) { return c == '/' || (win && c == '\\'); };
    bool need = false;
    for (size_t i = 0; i < n && !need; i++) {
        if (win && in[i] == '\\') need = true;
        if (sep(in[i]) && i + 1 < n && sep(in[i + 1])) need = true;
        // A dot counts only as a whole segment, "." or "..", between separators or the ends of the
        // value; names such as ".htaccess" or "a..b" do not call for work.
        if (in[i] == '.' && (i == 0 || sep(in[i - 1])) &&
            (i + 1 == n || sep(in[i + 1]) || (in[i + 1] == '.' && (i + 2 == n || sep(in[i + 2])))))
            need = true;
    }
    if (!need) return -1;
    const bool absolute = n > 0 && sep(in[0]);
    size_t o = 0;
    if (absolute) out[o++] = '/';
    // Output below this offset, the leading '/' of an absolute path, is never removed.
    const size_t root = o;
    size_t dotdots = 0; // leading ".." segments kept in a relative path
    bool dir = false;   // the result ends with a separator
    size_t i = absolute ? 1 : 0;
    while (i < n) {
        size_t j = i;
        while (j < n && !sep(in[j]))
            j++;
        const size_t len = j - i;
        const bool more = j < n;
        if (len == 0 || (len == 1 && in[i] == '.')) {
            dir = true;
        } else if (len == 2 && in[i] == '.' && in[i + 1] == '.') {
            // Drop the segment before it; never above the root of an absolute path.
            if (o > root + 3 * dotdots) {
                size_t k = o - 1; // out[o - 1] is the separator after that segment
                // Walks back to the separator before the segment, or to root: "/a/b/" with o = 5
                // stops at k = 3, leaving "/a/".
                while (k > root && out[k - 1] != '/')
                    k--;
                o = k;
            } else if (!absolute) {
                memcpy(out + o, "../", 3);
                o += 3;
                dotdots++;
            }
            dir = true;
        } else {
            memcpy(out + o, in + i, len);
            o += len;
            out[o++] = '/';
            // A final name stays without a slash unless the input had one, whereas a final "." or
            // ".." leaves a directory: "/a/b/.." gives "/a/".
            dir = more;
        }
        i = j + 1;
    }
    if (!dir && o > root && out[o - 1] == '/') o--;
    return static_cast<long>(o);
}

// Accepts the standard and the URL-safe alphabet together and ends at the first '='. It never
// returns -1; a value with no usable characters gives an empty result.
long base64_decode(const char *in, size_t n, char *out) {
    auto val = [](unsigned char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+' || c == '-') return 62;
        if (c == '/' || c == '_') return 63;
        return -1;
    };
    size_t o = 0;
    unsigned acc = 0;
    int bits = 0;
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '=') break;
        const int v = val(c);
        if (v < 0) continue; // characters outside the alphabet are skipped
        // acc is never cleared: old bits move out at the top, and the mask below picks just the
        // eight wanted. For "TWE=", T and W give 19 << 6 | 22 = 1238, and 1238 >> 4 = 77 is 'M'; E
        // completes 'a', and the two bits left over are discarded.
        acc = (acc << 6) | unsigned(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[o++] = static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return static_cast<long>(o);
}

// Doubles the length, so it needs the larger buffer that sr_transform_room gives for this kind.
// The digits are lower case.
long hex_encode(const char *in, size_t n, char *out) {
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        out[2 * i] = hex[c >> 4];
        out[2 * i + 1] = hex[c & 15];
    }
    return static_cast<long>(2 * n);
}

// Decodes pairs up to the first one that is not hex and returns what it has so far. An odd last
// digit is ignored: "4a6" gives "J".
long hex_decode(const char *in, size_t n, char *out) {
    size_t o = 0;
    for (size_t i = 0; i + 1 < n; i += 2) {
        const int a = hexval(in[i]), b = hexval(in[i + 1]);
        if (a < 0 || b < 0) break;
        out[o++] = static_cast<char>(a << 4 | b);
    }
    return static_cast<long>(o);
}

// SHA-1 of a value, computed here: the rule set hashes a header of every request, and a
// digest through the crypto library's providers costs more than the rest of the request.
void sha1(const char *in, size_t n, unsigned char out[20]) {
    uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    auto rol = [](uint32_t x, int k) { return (x << k) | (x >> (32 - k)); };
    // Folds one 64-byte block into h, which it captures by reference, so blocks must be fed in
    // input order.
    auto block = [&](const unsigned char *p) {
        uint32_t w[80];
        // Words are assembled byte by byte as big-endian, which gives the same digest on any host
        // and needs no alignment of p.
        for (int i = 0; i < 16; i++)
            w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 |
                   uint32_t(p[4 * i + 2]) << 8 | uint32_t(p[4 * i + 3]);
        for (int i = 16; i < 80; i++)
            w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; i++) {
            uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5a827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ed9eba1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8f1bbcdc;
            } else {
                f = b ^ c ^ d;
                k = 0xca62c1d6;
            }
            const uint32_t t = rol(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rol(b, 30);
            b = a;
            a = t;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    };
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
    size_t left = n;
    for (; left >= 64; p += 64, left -= 64)
        block(p);
    unsigned char tail[128] = {0};
    memcpy(tail, p, left);
    tail[left] = 0x80;
    // The padding needs nine bytes, the 0x80 mark and an eight-byte length. Up to 55 leftover
    // bytes fit in one block (55 + 9 = 64); from 56 on a second block is required.
    const size_t tl = left + 9 <= 64 ? 64 : 128;
    const uint64_t bits = uint64_t(n) * 8;
    for (int i = 0; i < 8; i++)
        tail[tl - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    block(tail);
    if (tl == 128) block(tail + 64);
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 4; j++)
            out[4 * i + j] = static_cast<unsigned char>(h[i] >> (24 - 8 * j));
}

// The rule set hashes the User-Agent of every request, and a client sends the same one on
// every request of its connection: the last short input and its digest are kept.
struct last_digest {
    // Marks the entry as empty: no real value has this length, so the first lookup cannot match
    // the uninitialised buffers.
    size_t n = SIZE_MAX;
    char in[512];
    unsigned char out[20];
};
// One entry per thread, so it is read and replaced without a lock.
thread_local last_digest g_last_sha1;

// Writes the raw digest bytes, 20 for SHA-1 and 16 for MD5, not hex text; a rule that wants text
// applies hexEncode afterwards. If EVP_Digest fails, the length is 0.
long digest(const char *in, size_t n, char *out, int kind) {
    if (kind == SRT_SHA1) {
        last_digest &l = g_last_sha1;
        // The length has to be compared first: l.n is set only for inputs that fit l.in, so equal
        // lengths keep memcmp inside the buffer.
        if (l.n == n && memcmp(l.in, in, n) == 0) {
            memcpy(out, l.out, 20);
            return 20;
        }
        sha1(in, n, reinterpret_cast<unsigned char *>(out));
        // A longer input is hashed but not stored, and the previous entry stays valid because n,
        // in and out are only replaced together.
        if (n <= sizeof l.in) {
            memcpy(l.in, in, n);
            memcpy(l.out, out, 20);
            l.n = n;
        }
        return 20;
    }
    unsigned int len = 0;
    unsigned char d[EVP_MAX_MD_SIZE];
    if (!EVP_Digest(in, n, d, &len, EVP_md5(), nullptr)) return 0;
    memcpy(out, d, len);
    return static_cast<long>(len);
}

// Strips blanks from the chosen ends. It uses is_space, so the byte 0xa0 stays, unlike in the
// whitespace transformations.
long trim(const char *in, size_t n, char *out, bool left, bool right) {
    size_t a = 0, b = n;
    if (left)
        while (a < b && is_space(static_cast<unsigned char>(in[a])))
            a++;
    if (right)
        while (b > a && is_space(static_cast<unsigned char>(in[b - 1])))
            b--;
    if (a == 0 && b == n) return -1;
    memcpy(out, in + a, b - a);
    return static_cast<long>(b - a);
}

// Keeps ASCII letters, digits and ". - _ *", writes a blank as '+' and other bytes as %xx with
// lower-case digits: "a b/" gives "a+b%2f".
long url_encode(const char *in, size_t n, char *out) {
    static const char hex[] = "0123456789abcdef";
    size_t o = 0;
    bool changed = false;
    for (size_t i = 0; i < n; i++) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '-' || c == '_' || c == '*') {
            out[o++] = static_cast<char>(c);
        } else if (c == ' ') {
            out[o++] = '+';
            changed = true;
        } else {
            out[o++] = '%';
            out[o++] = hex[c >> 4];
            out[o++] = hex[c & 15];
            changed = true;
        }
    }
    return changed ? static_cast<long>(o) : -1;
}

} // namespace

// Matches without regard to case and returns -1 for an unknown name. The name needs no terminator,
// as len bounds it, and comparing lengths first stops "trim" from matching "trimLeft".
int sr_transform_lookup(const char *name, size_t len) {
    for (const named_kind &k : kinds)
        if (strlen(k.name) == len && strncasecmp(k.name, name, len) == 0) return k.kind;
    return -1;
}

const char *sr_transform_name(int kind) {
    for (const named_kind &k : kinds)
        if (k.kind == kind) return k.name;
    return "?";
}

// Gives the number of bytes out must have before sr_transform_apply is called with the same kind
// and n. The default suits workers that write no more than they read.
size_t sr_transform_room(int kind, size_t n) {
    switch (kind) {
    case SRT_UTF8TOUNICODE:
        return 4 * n + 8; // 2 bytes become 6, 4 bytes 8
    case SRT_HEXENCODE:
        return 2 * n + 1;
    case SRT_URLENCODE:
        return 3 * n + 1;
    case SRT_LENGTH:
        // Covers the 20 digits of the largest 64-bit size and the terminator that snprintf adds;
        // it must not be smaller than the limit passed to snprintf in sr_transform_apply.
        return 24;
    case SRT_SHA1:
    case SRT_MD5:
        return EVP_MAX_MD_SIZE;
    case SRT_NORMALIZEPATH:
    case SRT_NORMALIZEPATHWIN:
        // Normalising can lengthen a path: ".." becomes "../", and a last name is briefly followed
        // by a separator before that is trimmed.
        return n + n / 2 + 8;
    default:
        return n + 1;
    }
}

// The buffers must not overlap, since workers copy with memcpy and may write ahead of the read
// position. Results are not terminated, so the returned length is the only end mark.
long sr_transform_apply(int kind, const char *in, size_t n, char *out) {
    static const char empty[1] = {0};
    if (!in) { // an empty value may come without storage
        in = empty;
        n = 0;
    }
    switch (kind) {
    case SRT_LOWERCASE:
        return lowercase(in, n, out, false);
    case SRT_UPPERCASE:
        return lowercase(in, n, out, true);
    case SRT_URLDECODE:
        return url_decode(in, n, out, false);
    case SRT_URLDECODEUNI:
        return url_decode(in, n, out, true);
    case SRT_HTMLENTITYDECODE:
        return html_entity_decode(in, n, out);
    case SRT_JSDECODE:
        return js_decode(in, n, out);
    case SRT_CSSDECODE:
        return css_decode(in, n, out);
    case SRT_UTF8TOUNICODE:
        return utf8_to_unicode(in, n, out);
    case SRT_REMOVENULLS:
        return remove_nulls(in, n, out, false);
    case SRT_REPLACENULLS:
        return remove_nulls(in, n, out, true);
    case SRT_REMOVEWHITESPACE:
        return remove_whitespace(in, n, out);
    case SRT_COMPRESSWHITESPACE:
        return compress_whitespace(in, n, out);
    case SRT_REPLACECOMMENTS:
        return replace_comments(in, n, out);
    case SRT_REMOVECOMMENTS:
        return remove_comments(in, n, out);
    case SRT_CMDLINE:
        return cmd_line(in, n, out);
    case SRT_NORMALIZEPATH:
        return normalize_path(in, n, out, false);
    case SRT_NORMALIZEPATHWIN:
        return normalize_path(in, n, out, true);
    case SRT_BASE64DECODE:
        return base64_decode(in, n, out);
    case SRT_HEXENCODE:
        return hex_encode(in, n, out);
    case SRT_HEXDECODE:
        return hex_decode(in, n, out);
    case SRT_LENGTH:
        // Returns the count of digits without the terminator: an input of 12 bytes gives "12" and
        // the result 2.
        return snprintf(out, 24, "%zu", n);
    case SRT_SHA1:
        return digest(in, n, out, SRT_SHA1);
    case SRT_MD5:
        return digest(in, n, out, SRT_MD5);
    case SRT_TRIM:
        return trim(in, n, out, true, true);
    case SRT_TRIMLEFT:
        return trim(in, n, out, true, false);
    case SRT_TRIMRIGHT:
        return trim(in, n, out, false, true);
    case SRT_URLENCODE:
        return url_encode(in, n, out);
    // SRT_NONE ends up here along with unknown kinds, and both leave the value as it is.
    default:
        return -1;
    }
}
