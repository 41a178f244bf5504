// JSON reader for request inspection (RFC 8259).
#include "waf/json_body.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace {

// Two passes over one buffer: json_validate checks the text without changing it, then json_walk
// goes over it again, decodes strings in place and hands them to the visitor. The scan functions
// return the position after a token, and 0 for failure, which no token can end at. Both passes
// keep open containers on a fixed stack instead of recursing, so nesting cannot exhaust the call
// stack. The walk and decode_string rely on what validation proved, so the order is fixed, and
// decoding overwrites the text, so it is no longer the JSON that was validated.
inline bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

size_t skip_blanks(const char *t, size_t len, size_t i) {
    while (i < len && blank(t[i]))
        i++;
    return i;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Past the closing quote of the string whose opening quote is at i, or 0 when malformed.
size_t scan_string(const char *t, size_t len, size_t i) {
    i++;
    while (i < len) {
        // Unsigned, so that bytes from 0x80 up are not taken for negative values and refused as
        // control characters below.
        unsigned char c = static_cast<unsigned char>(t[i]);
        if (c == '"') return i + 1;
        if (c < 0x20) return 0;
        if (c != '\\') {
            i++;
            continue;
        }
        if (i + 1 >= len) return 0;
        char e = t[i + 1];
        if (e == 'u') {
            // The backslash is at i and the four digits at i + 2 to i + 5, so i + 5 must still lie
            // inside the text.
            if (i + 5 >= len) return 0;
            for (size_t k = 2; k < 6; k++)
                if (hexval(t[i + k]) < 0) return 0;
            i += 6;
        } else if (strchr("\"\\/bfnrt", e) && e != 0) {
            // strchr also finds the terminating NUL of its list, hence the separate test that e is
            // not 0.
            i += 2;
        } else {
            return 0;
        }
    }
    return 0;
}

// Stops at the first character that does not fit and leaves it to the caller: "01" ends after the
// 0, and json_validate then fails on the 1.
size_t scan_number(const char *t, size_t len, size_t i) {
    size_t s = i;
    if (i < len && t[i] == '-') i++;
    if (i >= len) return 0;
    if (t[i] == '0') {
        i++;
    } else if (t[i] >= '1' && t[i] <= '9') {
        while (i < len && t[i] >= '0' && t[i] <= '9')
            i++;
    } else {
        return 0;
    }
    if (i < len && t[i] == '.') {
        i++;
        size_t d = i;
        while (i < len && t[i] >= '0' && t[i] <= '9')
            i++;
        if (i == d) return 0;
    }
    if (i < len && (t[i] == 'e' || t[i] == 'E')) {
        i++;
        if (i < len && (t[i] == '+' || t[i] == '-')) i++;
        size_t d = i;
        while (i < len && t[i] >= '0' && t[i] <= '9')
            i++;
        if (i == d) return 0;
    }
    return i > s ? i : 0;
}

size_t scan_literal(const char *t, size_t len, size_t i) {
    for (const char *w : {"true", "false", "null"}) {
        size_t n = strlen(w);
        if (len - i >= n && memcmp(t + i, w, n) == 0) return i + n;
    }
    return 0;
}

// Scalar at i (string, number, literal): position after it, or 0.
size_t scan_scalar(const char *t, size_t len, size_t i) {
    if (t[i] == '"') return scan_string(t, len, i);
    if (t[i] == '-' || (t[i] >= '0' && t[i] <= '9')) return scan_number(t, len, i);
    return scan_literal(t, len, i);
}

// Writes at most 3 bytes for a six-character escape and 4 for a twelve-character pair, so in-place
// output cannot overtake the input. 0xe9 becomes 0xc3 0xa9.
void put_utf8(char **w, uint32_t cp) {
    char *o = *w;
    if (cp < 0x80) {
        *o++ = char(cp);
    } else if (cp < 0x800) {
        *o++ = char(0xc0 | (cp >> 6));
        *o++ = char(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        *o++ = char(0xe0 | (cp >> 12));
        *o++ = char(0x80 | ((cp >> 6) & 0x3f));
        *o++ = char(0x80 | (cp & 0x3f));
    } else {
        *o++ = char(0xf0 | (cp >> 18));
        *o++ = char(0x80 | ((cp >> 12) & 0x3f));
        *o++ = char(0x80 | ((cp >> 6) & 0x3f));
        *o++ = char(0x80 | (cp & 0x3f));
    }
    *w = o;
}

// Does not check the digits: a -1 from hexval would spoil the result, so scan_string must have
// passed them.
uint32_t hex4(const char *p) {
    return uint32_t(hexval(p[0]) << 12 | hexval(p[1]) << 8 | hexval(p[2]) << 4 | hexval(p[3]));
}

// Decodes the (validated) string whose opening quote is at i in place; *out is its start,
// *out_len its decoded length, NUL-terminated. Returns the position after the closing quote.
// A lone surrogate is kept as its three-byte form, which the UTF-8 gate then rejects; a NUL
// becomes '0' so that it cannot hide what follows.
size_t decode_string(char *t, size_t i, char **out, size_t *out_len) {
    char *start = t + i + 1;
    char *w = start;
    size_t r = i + 1;
    // No length test: only the closing quote ends the loop, and validation has proved that there
    // is one.
    for (;;) {
        char c = t[r];
        if (c == '"') break;
        if (c != '\\') {
            *w++ = c;
            r++;
            continue;
        }
        char e = t[r + 1];
        r += 2;
        switch (e) {
        case 'b':
            *w++ = '\b';
            break;
        case 'f':
            *w++ = '\f';
            break;
        case 'n':
            *w++ = '\n';
            break;
        case 'r':
            *w++ = '\r';
            break;
        case 't':
            *w++ = '\t';
            break;
        case 'u': {
            uint32_t cp = hex4(t + r);
            r += 4;
            if (cp >= 0xd800 && cp < 0xdc00 && t[r] == '\\' && t[r + 1] == 'u') {
                uint32_t lo = hex4(t + r + 2);
                // Without a low half r stays put, so the second escape is decoded by itself in the
                // next round.
                if (lo >= 0xdc00 && lo < 0xe000) {
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                    r += 6;
                }
            }
            if (cp == 0) cp = '0';
            put_utf8(&w, cp);
            break;
        }
        default:
            *w++ = e;
            break; // \" \\ \/
        }
    }
    // Without escapes w equals r and the NUL replaces the closing quote; otherwise it falls
    // earlier. Text after the string stays intact.
    size_t after = r + 1;
    *w = 0;
    *out = start;
    *out_len = size_t(w - start);
    return after;
}

// Dotted name in a borrowed buffer. json_walk sets len back to the container's length to drop a
// sibling's part before pushing the next.
struct name_buf {
    char *p;
    size_t cap;
    size_t len = 0;

    // Appends "." (unless empty) and the part; cut at the capacity.
    void push(const char *part, size_t n) {
        if (cap == 0) return;
        if (len > 0 && len + 1 < cap) p[len++] = '.';
        // One byte is kept for the NUL. With cap 8 and "user", pushing "address" adds the dot,
        // leaves room for 2 and gives "user.ad".
        size_t room = cap - 1 - len;
        if (n > room) n = room;
        memcpy(p + len, part, n);
        len += n;
        p[len] = 0;
    }
};

} // namespace

int json_validate(const char *t, size_t len) {
    if (!t) return -1;
    // Containers open: 1 object, 2 array. State: expecting a value / a key / "," or end.
    unsigned char stack[JSON_MAX_DEPTH];
    size_t depth = 0;
    size_t i = skip_blanks(t, len, 0);
    enum { VALUE, KEY_OR_END, VALUE_OR_END, COMMA_OR_END } st = VALUE;
    while (true) {
        // A complete value returns at the bottom of the loop, so running out here means empty or
        // unfinished text.
        if (i >= len) return -1;
        char c = t[i];
        if (st == VALUE || st == VALUE_OR_END) {
            // This state exists only right after "[", so "[]" passes while "[1,]" fails.
            if (st == VALUE_OR_END && c == ']') {
                depth--;
                i++;
                st = COMMA_OR_END;
            } else if (c == '{' || c == '[') {
                if (depth >= JSON_MAX_DEPTH) return -1;
                stack[depth++] = c == '{' ? 1 : 2;
                i++;
                st = c == '{' ? KEY_OR_END : VALUE_OR_END;
            } else {
                size_t e = scan_scalar(t, len, i);
                if (e == 0) return -1;
                i = e;
                st = COMMA_OR_END;
            }
        } else if (st == KEY_OR_END) {
            if (c == '}') {
                depth--;
                i++;
                st = COMMA_OR_END;
            } else {
                if (c != '"') return -1;
                size_t e = scan_string(t, len, i);
                if (e == 0) return -1;
                i = skip_blanks(t, len, e);
                if (i >= len || t[i] != ':') return -1;
                i++;
                st = VALUE;
            }
        } else { // COMMA_OR_END
            if (depth == 0) return skip_blanks(t, len, i) == len ? 0 : -1;
            unsigned char top = stack[depth - 1];
            if (c == ',') {
                i++;
                if (top == 1) {
                    i = skip_blanks(t, len, i);
                    // KEY_OR_END would accept "}", so the quote is demanded here to refuse a comma
                    // before the closing brace.
                    if (i >= len || t[i] != '"') return -1;
                    st = KEY_OR_END;
                } else {
                    st = VALUE;
                }
            } else if ((c == '}' && top == 1) || (c == ']' && top == 2)) {
                // The state stays COMMA_OR_END, since the closed container is itself a finished
                // value of its parent.
                depth--;
                i++;
            } else {
                return -1;
            }
        }
        i = skip_blanks(t, len, i);
        if (st == COMMA_OR_END && depth == 0) return i == len ? 0 : -1;
    }
}

size_t json_walk(char *t, size_t len, char *names, size_t names_cap, json_visit_fn fn, void *ctx) {
    if (!t || !fn) return 0;
    struct frame {
        unsigned char kind; // 1 object, 2 array
        // For {"tags":["a"]} the array's frame holds 4, the length of "tags", and its element is
        // named "tags.0".
        size_t name_len;    // dotted name of the container
        size_t index;       // next array index
    };
    frame stack[JSON_MAX_DEPTH];
    size_t depth = 0;
    name_buf nb{names, names_cap};
    if (names_cap) names[0] = 0;
    size_t visited = 0;
    size_t i = skip_blanks(t, len, 0);
    while (i < len) {
        char c = t[i];
        // Separators can be skipped blindly because json_validate has already checked their order.
        if (c == ',' || c == ':' || blank(c)) {
            i++;
            continue;
        }
        if (c == '}' || c == ']') {
            if (depth) depth--;
            i++;
            continue;
        }
        // A value begins here; inside an object its key comes first.
        if (depth && stack[depth - 1].kind == 1) {
            frame &f = stack[depth - 1];
            nb.len = f.name_len;
            if (names_cap) names[nb.len] = 0;
            char *key;
            size_t key_len;
            i = decode_string(t, i, &key, &key_len);
            // Called before the push, so the name is still the parent's. The buffer is reused, so
            // a visitor must copy a name it wants to keep.
            fn(ctx, names, nb.len, key, key_len, true);
            visited++;
            // Reads the key after the visitor had it, so a change made there shows up in the names
            // below.
            nb.push(key, key_len);
            i = skip_blanks(t, len, i);
            if (i < len && t[i] == ':') i++;
            i = skip_blanks(t, len, i);
            if (i >= len) break;
            // c still holds the key's quote; the tests below need the first character of the
            // value.
            c = t[i];
        } else if (depth) {
            frame &f = stack[depth - 1];
            nb.len = f.name_len;
            if (names_cap) names[nb.len] = 0;
            char num[24];
            size_t n = 0;
            // Counts elements of every kind, visited or not: in ["a",1,"b"] the strings are named
            // 0 and 2.
            size_t v = f.index++;
            char rev[24];
            // Digits come out lowest first and are reversed below; do-while makes index 0 yield
            // "0".
            do {
                rev[n++] = char('0' + v % 10);
                v /= 10;
            } while (v && n < sizeof rev);
            for (size_t k = 0; k < n; k++)
                num[k] = rev[n - 1 - k];
            nb.push(num, n);
        }
        if (c == '{' || c == '[') {
            if (depth >= JSON_MAX_DEPTH) break;
            stack[depth++] = frame{static_cast<unsigned char>(c == '{' ? 1 : 2), nb.len, 0};
            i++;
            continue;
        }
        if (c == '"') {
            char *val;
            size_t val_len;
            i = decode_string(t, i, &val, &val_len);
            fn(ctx, names, nb.len, val, val_len, false);
            visited++;
            continue;
        }
        // Numbers and literals are stepped over without a visit.
        size_t e = scan_scalar(t, len, i);
        if (e == 0) break; // not reached on validated text
        i = e;
    }
    return visited;
}
