// multipart/form-data reader for request inspection.
#include "waf/multipart.h"

#include <cstring>
#include <strings.h>

namespace {

inline bool pad(char c) {
    return c == ' ' || c == '\t';
}

// Whether a delimiter "--" B starts at i (i at a line start); *after is the position after
// its line end, *close whether it is the closing one ("--" B "--"). Transport padding may
// follow the boundary.
bool delimiter_at(const char *b, size_t n, size_t i, const char *bd, size_t bl, size_t *after,
                  bool *close) {
    if (i + 2 + bl > n || b[i] != '-' || b[i + 1] != '-' || memcmp(b + i + 2, bd, bl) != 0)
        return false;
    size_t k = i + 2 + bl;
    *close = false;
    if (k + 1 < n && b[k] == '-' && b[k + 1] == '-') {
        *close = true;
        k += 2;
    }
    while (k < n && pad(b[k]))
        k++;
    if (k == n) {
        // The last line of the body needs no line end.
        *after = n;
        return true;
    }
    if (b[k] == '\n') {
        *after = k + 1;
        return true;
    }
    if (b[k] == '\r' && k + 1 < n && b[k + 1] == '\n') {
        *after = k + 2;
        return true;
    }
    // The closing delimiter may be followed by anything (the epilogue).
    if (*close) {
        *after = k;
        return true;
    }
    return false;
}

// Next delimiter line at or after from that starts a line: returns the position of the line
// end before it (its CR, or LF when alone) so that the content ends there, and the
// delimiter position in *delim. n when there is none.
size_t next_delimiter(const char *b, size_t n, size_t from, const char *bd, size_t bl,
                      size_t *delim) {
    size_t i = from;
    while (i < n) {
        const char *lf = static_cast<const char *>(memchr(b + i, '\n', n - i));
        if (!lf) return n;
        size_t d = size_t(lf - b) + 1;
        size_t after;
        bool close;
        if (delimiter_at(b, n, d, bd, bl, &after, &close)) {
            size_t end = size_t(lf - b);
            if (end > from && b[end - 1] == '\r') end--;
            *delim = d;
            return end;
        }
        i = d;
    }
    return n;
}

// A header parameter value at p (quoted with backslash escapes, or a token up to ';' or
// blank); decoded in place, NUL-terminated. Returns the position after it.
char *param_value(char *p, char *end, char **out, size_t *out_len) {
    if (p < end && *p == '"') {
        char *w = ++p;
        *out = w;
        while (p < end && *p != '"') {
            if (*p == '\\' && p + 1 < end) p++;
            *w++ = *p++;
        }
        if (p < end) p++;
        *out_len = size_t(w - *out);
        *w = 0; // w <= the closing quote
        return p;
    }
    *out = p;
    while (p < end && *p != ';' && !pad(*p))
        p++;
    *out_len = size_t(p - *out);
    return p;
}

// Reads a Content-Disposition value (after the colon) of [p, end).
void content_disposition(char *p, char *end, mp_part *part) {
    while (p < end && pad(*p))
        p++;
    // The disposition type (form-data, normally); its parameters follow.
    while (p < end && *p != ';')
        p++;
    while (p < end) {
        if (*p == ';' || pad(*p)) {
            p++;
            continue;
        }
        char *name = p;
        while (p < end && *p != '=' && *p != ';' && !pad(*p))
            p++;
        size_t nlen = size_t(p - name);
        while (p < end && pad(*p))
            p++;
        if (p >= end || *p != '=') continue;
        p++;
        while (p < end && pad(*p))
            p++;
        char *v;
        size_t vlen;
        char *next = param_value(p, end, &v, &vlen);
        if (nlen == 4 && strncasecmp(name, "name", 4) == 0) {
            part->name = v;
            part->name_len = vlen;
        } else if ((nlen == 8 && strncasecmp(name, "filename", 8) == 0) ||
                   (nlen == 9 && strncasecmp(name, "filename*", 9) == 0)) {
            part->file = v;
            part->file_len = vlen;
        }
        p = next;
    }
}

// Text outside the parts, when it holds more than line ends.
void text_part(char *s, size_t n, mp_visit_fn fn, void *ctx) {
    size_t i = 0;
    while (i < n && (s[i] == '\r' || s[i] == '\n' || pad(s[i])))
        i++;
    if (i == n) return;
    mp_part part{};
    part.content = s;
    part.content_len = n;
    char keep = s[n];
    s[n] = 0;
    fn(ctx, &part);
    s[n] = keep;
}

} // namespace

int mp_walk(char *b, size_t n, const char *bd, size_t bl, mp_visit_fn fn, void *ctx, size_t *rest) {
    if (rest) *rest = 0;
    if (!b || !bd || bl == 0 || !fn) return -1;
    // The first delimiter: at the start, or at a line start after the preamble.
    size_t pos = 0, after = 0;
    bool close = false;
    if (!delimiter_at(b, n, 0, bd, bl, &after, &close)) {
        size_t d;
        size_t pre_end = next_delimiter(b, n, 0, bd, bl, &d);
        if (pre_end == n) return -1;
        delimiter_at(b, n, d, bd, bl, &after, &close);
        pos = d;
        text_part(b, pre_end, fn, ctx);
    }
    while (!close) {
        size_t part_start = pos;
        size_t p = after;
        mp_part part{};
        // Part headers up to an empty line.
        bool ended = false;
        while (p < n) {
            char *lf = static_cast<char *>(memchr(b + p, '\n', n - p));
            if (!lf) break;
            size_t e = size_t(lf - b);
            size_t line_end = (e > p && b[e - 1] == '\r') ? e - 1 : e;
            if (line_end == p) {
                p = e + 1;
                ended = true;
                break;
            }
            char *line = b + p;
            char *colon = static_cast<char *>(memchr(line, ':', line_end - p));
            char *name_end = colon;
            while (name_end && name_end > line && pad(name_end[-1]))
                name_end--;
            if (colon && size_t(name_end - line) == 19 &&
                strncasecmp(line, "content-disposition", 19) == 0)
                content_disposition(colon + 1, b + line_end, &part);
            p = e + 1;
        }
        if (!ended) {
            if (rest) *rest = part_start;
            return -1;
        }
        size_t d;
        size_t cend = next_delimiter(b, n, p >= 1 ? p - 1 : p, bd, bl, &d);
        if (cend == n) {
            if (rest) *rest = part_start;
            return -1;
        }
        static char empty[1] = {0};
        if (cend > p) {
            part.content = b + p;
            part.content_len = cend - p;
            b[cend] = 0; // the line end before the delimiter
        } else {
            // Empty content: the delimiter follows the blank line at once.
            part.content = empty;
            part.content_len = 0;
        }
        if (part.name) part.name[part.name_len] = 0;
        if (part.file) part.file[part.file_len] = 0;
        fn(ctx, &part);
        delimiter_at(b, n, d, bd, bl, &after, &close);
        pos = d;
    }
    text_part(b + after, n - after, fn, ctx);
    return 0;
}
