// Response framing of the backend stream, a line or a body stretch at a time, without buffering.
#include "proxy/resp_track.h"
#include "util/ascii.h"

#include <string.h>

namespace {

constexpr uint64_t LEN_MAX = (uint64_t)1 << 60;

// The kept part of the line begins with prefix (lower case), in any case.
bool starts(const resp_track *t, const char *prefix) {
    size_t n = strlen(prefix);
    if (t->line_len < n) return false;
    for (size_t i = 0; i < n; i++)
        if (ascii_lower((unsigned char)t->line[i]) != prefix[i]) return false;
    return true;
}

int hex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A complete response: the next bytes start the next one.
uint32_t complete(resp_track *t) {
    if (t->pending > 0) t->pending--;
    t->head_q >>= 1;
    t->state = RT_LINE;
    t->line_len = 0;
    return 1;
}

// The status line is in t->line (possibly cut): "http/1.x nnn".
void status_line(resp_track *t) {
    if (!starts(t, "http/1.") || t->line_len < 12 || t->line[8] != ' ') {
        t->state = RT_OFF;
        return;
    }
    int s = 0;
    for (int i = 9; i < 12; i++) {
        if (t->line[i] < '0' || t->line[i] > '9') {
            t->state = RT_OFF;
            return;
        }
        s = s * 10 + (t->line[i] - '0');
    }
    t->status = s;
    t->has_len = false;
    t->chunked = false;
    t->left = 0;
    t->state = RT_HEAD;
}

// One header line in t->line.
void header_line(resp_track *t) {
    if (starts(t, "content-length:")) {
        uint64_t v = 0;
        bool any = false;
        uint32_t end = t->line_len < sizeof t->line ? t->line_len : sizeof t->line;
        for (uint32_t i = 15; i < end; i++) {
            char c = t->line[i];
            if (c == ' ' || c == '\t' || c == '\r') continue;
            if (c < '0' || c > '9' || v > LEN_MAX) {
                any = false;
                break;
            }
            v = v * 10 + uint64_t(c - '0');
            any = true;
        }
        // A length the line cut or that is not a number is not relied on.
        if (any && t->line_len <= sizeof t->line) {
            t->has_len = true;
            t->left = v;
        }
    } else if (starts(t, "transfer-encoding:")) {
        uint32_t end = t->line_len < sizeof t->line ? t->line_len : sizeof t->line;
        for (uint32_t i = 18; i < end; i++)
            t->line[i] = ascii_lower((unsigned char)t->line[i]);
        for (uint32_t i = 18; i + 7 <= end; i++)
            if (memcmp(t->line + i, "chunked", 7) == 0) t->chunked = true;
    }
}

// The blank line after the headers.
uint32_t head_end(resp_track *t) {
    if (t->status == 101) {
        t->state = RT_OFF; // another protocol from here on
        return 1;
    }
    if (t->status >= 100 && t->status < 200) {
        t->state = RT_LINE; // interim response; the final one follows
        t->line_len = 0;
        return 0;
    }
    if (t->status == 204 || t->status == 304 || (t->head_q & 1)) return complete(t);
    if (t->chunked) {
        t->state = RT_CHUNK_SIZE;
        t->digits = 0;
        t->left = 0;
        t->line_len = 0;
        return 0;
    }
    if (t->has_len) {
        if (t->left == 0) return complete(t);
        t->state = RT_BODY_LEN;
        return 0;
    }
    t->state = RT_UNTIL_CLOSE;
    return 0;
}

} // namespace

void resp_track_request(resp_track *t, bool head_method) {
    if (t->pending < 64 && head_method) t->head_q |= uint64_t{1} << t->pending;
    if (t->pending < UINT32_MAX) t->pending++;
}

uint32_t resp_track_feed(resp_track *t, const char *data, size_t n) {
    uint32_t done = 0;
    size_t i = 0;
    while (i < n) {
        unsigned char c = (unsigned char)data[i];
        switch (t->state) {
        case RT_OFF:
        case RT_UNTIL_CLOSE:
            return done;
        case RT_BODY_LEN:
        case RT_CHUNK_DATA: {
            size_t take = n - i;
            if ((uint64_t)take > t->left) take = (size_t)t->left;
            t->left -= take;
            i += take;
            if (t->left == 0) {
                if (t->state == RT_BODY_LEN) {
                    done += complete(t);
                } else {
                    t->state = RT_CHUNK_END;
                    t->line_len = 0;
                }
            }
            continue;
        }
        case RT_CHUNK_SIZE:
            i++;
            if (c == '\n') {
                if (t->digits == 0) {
                    t->state = RT_OFF; // not chunked framing after all
                } else if (t->left == 0) {
                    t->state = RT_TRAILER;
                    t->line_len = 0;
                } else {
                    t->state = RT_CHUNK_DATA;
                }
            } else if (t->line_len == 0 && hex(c) >= 0) {
                if (t->left > LEN_MAX) {
                    t->state = RT_OFF;
                } else {
                    t->left = t->left * 16 + uint64_t(hex(c));
                    t->digits++;
                }
            } else {
                t->line_len = 1; // extension or blanks up to the line feed
            }
            continue;
        case RT_CHUNK_END:
            i++;
            if (c == '\n') {
                t->state = RT_CHUNK_SIZE;
                t->digits = 0;
                t->left = 0;
                t->line_len = 0;
            }
            continue;
        case RT_LINE:
        case RT_HEAD:
        case RT_TRAILER: {
            // A line at a time: the bytes up to the line feed are kept (the first ones of the
            // line) or only counted; the line is read when it is whole.
            const char *nl = static_cast<const char *>(memchr(data + i, '\n', n - i));
            size_t seg = (nl != nullptr ? size_t(nl - data) : n) - i;
            const char *p = data + i;
            size_t k = 0;
            // Anything but a status line at the start of a response: not HTTP/1.
            for (; k < seg && t->state == RT_LINE && t->line_len < 5; k++) {
                c = (unsigned char)p[k];
                t->line[t->line_len++] = ascii_lower(c);
                if (t->line[t->line_len - 1] != "http/"[t->line_len - 1] &&
                    !(t->line_len == 1 && c == '\r')) {
                    t->state = RT_OFF;
                    return done;
                }
            }
            if (k < seg && t->line_len < sizeof t->line) {
                size_t keep = sizeof t->line - t->line_len;
                if (keep > seg - k) keep = seg - k;
                memcpy(t->line + t->line_len, p + k, keep);
            }
            uint64_t len = uint64_t(t->line_len) + (seg - k);
            t->line_len = len < UINT32_MAX ? uint32_t(len) : UINT32_MAX;
            i += seg;
            if (nl == nullptr) continue;
            i++;
            bool blank = t->line_len == 0 || (t->line_len == 1 && t->line[0] == '\r');
            if (t->state == RT_LINE) {
                if (!blank) status_line(t); // blank lines before a status line are skipped
            } else if (t->state == RT_TRAILER) {
                if (blank) done += complete(t);
            } else if (blank) {
                done += head_end(t);
            } else {
                header_line(t);
            }
            t->line_len = 0;
            continue;
        }
        }
    }
    return done;
}

bool resp_track_awaiting(const resp_track *t) {
    if (t->state == RT_OFF) return false;
    if (t->state != RT_LINE) return true;
    return t->pending > 0 || t->line_len > 0;
}

bool resp_track_cut_by_close(const resp_track *t) {
    switch (t->state) {
    case RT_LINE:
        return t->line_len > 0;
    case RT_HEAD:
    case RT_BODY_LEN:
    case RT_CHUNK_SIZE:
    case RT_CHUNK_DATA:
    case RT_CHUNK_END:
    case RT_TRAILER:
        return true;
    case RT_UNTIL_CLOSE:
    case RT_OFF:
        return false;
    }
    return false;
}
