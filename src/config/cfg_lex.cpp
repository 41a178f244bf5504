// Scanner of the configuration-file language: longest match at each point, and on a tie
// the earlier of newline, blanks, comment, punctuation, number, keyword, boolean, quoted
// string, bare word; every other byte is skipped.
#include "config/cfg_lex.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

const char *const keywords[KW_COUNT] = {
    "frontend",
    "backend",
    "quiet",
    "ssl",
    "tls",
    "tls-protos",
    "SSLv3",
    "TLSv1.0",
    "TLSv1.1",
    "TLSv1.2",
    "TLSv1.3",
    "ciphers",
    "ssl-engine",
    "prefer-server-ciphers",
    "workers",
    "backlog",
    "keepalive",
    "chroot",
    "user",
    "group",
    "syslog",
    "syslog-facility",
    "daemon",
    "write-ip",
    "write-proxy",
    "write-proxy-v1",
    "write-proxy-v2",
    "proxy-tlv",
    "pem-file",
    "proxy-proxy",
    "alpn-protos",
    "backend-connect-timeout",
    "ssl-handshake-timeout",
    "recv-bufsize",
    "send-bufsize",
    "log-filename",
    "log-level",
    "ring-slots",
    "ring-data-len",
    "pidfile",
    "sni-nomatch-abort",
    "host",
    "port",
    "match-global-certs",
    "cert",
    "ocsp-resp-file",
    "ocsp-verify-staple",
    "ocsp-resp-tmo",
    "ocsp-connect-tmo",
    "ocsp-refresh-interval",
    "ocsp-dir",
    "pem-dir",
    "pem-dir-glob",
    "session-cache",
    "shared-cache-listen",
    "shared-cache-peer",
    "shared-cache-if",
    "private-key",
    "backend-refresh",
    "client-header-timeout",
    "client-idle-timeout",
    "backend-read-timeout",
    "max-conns-per-client",
    "core-dumps",
};

struct bool_word {
    const char *w;
    int v;
};
const bool_word bool_words[] = {{"on", 1},  {"yes", 1}, {"y", 1}, {"true", 1},  {"t", 1},
                                {"off", 0}, {"no", 0},  {"n", 0}, {"false", 0}, {"f", 0}};

bool is_word_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// Value of a boolean word of exactly n bytes at s, or -1.
int bool_value(const char *s, size_t n) {
    for (const bool_word &b : bool_words)
        if (strlen(b.w) == n && strncasecmp(s, b.w, n) == 0) return b.v;
    return -1;
}

// Like the C library's atoi, without undefined behaviour on overflow.
int to_int(const std::string &digits) {
    return (int)strtol(digits.c_str(), nullptr, 10);
}

} // namespace

const char *cfg_keyword_text(cfg_keyword kw) {
    return kw < KW_COUNT ? keywords[kw] : "";
}

void cfg_scanner::newline_at(size_t pos) {
    line_++;
    size_t start = pos + 1;
    size_t end = in_.find('\n', start);
    if (end == std::string::npos) end = in_.size();
    size_t n = end - start;
    if (n > 511) n = 511;
    input_line_.assign(in_, start, n);
    size_t nul = input_line_.find('\0');
    if (nul != std::string::npos) input_line_.resize(nul);
}

cfg_token cfg_scanner::next() {
    const size_t len = in_.size();
    const char *s = in_.data();
    while (pos_ < len) {
        const unsigned char c = (unsigned char)s[pos_];
        if (c == '\n') {
            newline_at(pos_);
            pos_++;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            pos_++;
            continue;
        }
        if (c == '#') {
            // A comment needs its newline; a "#" without one is skipped on its own.
            size_t nl = in_.find('\n', pos_);
            pos_ = nl == std::string::npos ? pos_ + 1 : nl;
            continue;
        }
        cfg_token t;
        if (c == '{' || c == '}' || c == '=') {
            t.kind = c == '{' ? CT_LBRACE : c == '}' ? CT_RBRACE : CT_EQ;
            pos_++;
            return t;
        }
        if (c == '"') {
            size_t i = pos_ + 1;
            bool closed = false;
            while (i < len) {
                if (s[i] == '\\') {
                    if (i + 1 >= len) break;
                    i += 2;
                    continue;
                }
                if (s[i] == '"') {
                    closed = true;
                    break;
                }
                i++;
            }
            if (!closed) { // a lone double quote
                pos_++;
                continue;
            }
            std::string body(s + pos_ + 1, i - pos_ - 1);
            for (size_t k = pos_ + 1; k < i; k++)
                if (s[k] == '\n') newline_at(k);
            pos_ = i + 1;
            int b = bool_value(body.data(), body.size());
            if (b >= 0) {
                t.kind = CT_BOOL;
                t.num = b;
                return t;
            }
            t.kind = CT_STRING;
            t.has_value = !body.empty();
            t.text = std::move(body);
            return t;
        }
        size_t wlen = 0; // bare-word run
        while (pos_ + wlen < len && is_word_char((unsigned char)s[pos_ + wlen]))
            wlen++;
        if (is_digit(c) || c == '-') {
            size_t d = c == '-' ? 1 : 0;
            size_t nlen = d;
            while (pos_ + nlen < len && is_digit((unsigned char)s[pos_ + nlen]))
                nlen++;
            if (nlen > d && nlen == wlen) {
                t.kind = c == '-' ? CT_NEGNUM : CT_NUMBER;
                t.num = to_int(std::string(s + pos_, nlen));
                pos_ += nlen;
                return t;
            }
        }
        size_t klen = 0;
        int kw = -1;
        for (int k = 0; k < KW_COUNT; k++) {
            size_t n = strlen(keywords[k]);
            if (n > klen && pos_ + n <= len && memcmp(s + pos_, keywords[k], n) == 0) {
                klen = n;
                kw = k;
            }
        }
        if (kw >= 0 && klen >= wlen) {
            t.kind = CT_KEYWORD;
            t.kw = (cfg_keyword)kw;
            pos_ += klen;
            return t;
        }
        if (wlen > 0) {
            int b = bool_value(s + pos_, wlen);
            if (b >= 0) {
                t.kind = CT_BOOL;
                t.num = b;
            } else {
                t.kind = CT_STRING;
                t.has_value = true;
                t.text.assign(s + pos_, wlen);
            }
            pos_ += wlen;
            return t;
        }
        pos_++; // any other byte is skipped
    }
    return cfg_token{};
}
