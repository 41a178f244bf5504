// Scanner of the configuration-file language: longest match at each point, and on a tie
// the earlier of newline, blanks, comment, punctuation, number, keyword, boolean, quoted
// string, bare word; every other byte is skipped.
#include "config/cfg_lex.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

struct bool_word {
    const char *w;
    int v;
};
// Matched over the whole length and without regard to case: "ON" gives 1, while "onward" matches
// nothing and stays a string.
const bool_word bool_words[] = {{"on", 1},  {"yes", 1}, {"y", 1}, {"true", 1},  {"t", 1},
                                {"off", 0}, {"no", 0},  {"n", 0}, {"false", 0}, {"f", 0}};

// Dots, slashes and underscores are not included, so such a byte ends a bare word; values
// containing them have to be quoted.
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

// pos must be the index of a newline. next() calls this once for each newline it passes, in input
// order, which keeps line_ and input_line_ in step for error messages.
void cfg_scanner::newline_at(size_t pos) {
    line_++;
    size_t start = pos + 1;
    size_t end = in_.find('\n', start);
    if (end == std::string::npos) end = in_.size();
    size_t n = end - start;
    // The copy is for messages only: at most 511 bytes, then cut at the first NUL.
    if (n > 511) n = 511;
    input_line_.assign(in_, start, n);
    size_t nul = input_line_.find('\0');
    if (nul != std::string::npos) input_line_.resize(nul);
}

// Each turn of the loop either moves pos_ forward and goes on, or returns a token with pos_ just
// past it, so the scan always ends.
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
            // Stops on the newline rather than after it, so the next turn counts the line.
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
                // A backslash hides the next byte, so \" does not close the string. Nothing is
                // decoded: the backslash stays in the token's text.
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
            // Only the quote is dropped; the bytes after it are scanned again as ordinary tokens.
            if (!closed) { // a lone double quote
                pos_++;
                continue;
            }
            std::string body(s + pos_ + 1, i - pos_ - 1);
            // Newlines are counted only once the closing quote is found; counting them earlier
            // would count them twice when an unclosed string is rescanned.
            for (size_t k = pos_ + 1; k < i; k++)
                if (s[k] == '\n') newline_at(k);
            pos_ = i + 1;
            // Quoting does not protect a boolean word: "yes" in quotes is still CT_BOOL with num
            // 1.
            int b = bool_value(body.data(), body.size());
            if (b >= 0) {
                t.kind = CT_BOOL;
                t.num = b;
                return t;
            }
            t.kind = CT_STRING;
            // Must be read before the move below empties body.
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
            // The digits must fill the whole word: 60 is a number, but 60s has nlen 2 and wlen 3
            // and becomes a bare word, as does a lone "-".
            if (nlen > d && nlen == wlen) {
                t.kind = c == '-' ? CT_NEGNUM : CT_NUMBER;
                t.num = to_int(std::string(s + pos_, nlen));
                pos_ += nlen;
                return t;
            }
        }
        // Keywords: the names of the key table and the protocol names; the longest wins.
        size_t klen = 0;
        const cfg_key *key = nullptr;
        int proto = -1;
        // Case-sensitive, unlike the booleans. The strict comparison keeps the earlier name on a
        // tie, and klen carries over from the key table to the protocol names.
        auto consider = [&](const char *word) {
            size_t n = strlen(word);
            bool hit = n > klen && pos_ + n <= len && memcmp(s + pos_, word, n) == 0;
            if (hit) klen = n;
            return hit;
        };
        for (size_t k = 0; k < cfg_key_count; k++) {
            if (cfg_keys[k].name != nullptr && consider(cfg_keys[k].name)) {
                key = &cfg_keys[k];
                proto = -1;
            }
        }
        for (size_t k = 0; k < cfg_proto_name_count; k++) {
            if (consider(cfg_proto_names[k].name)) {
                key = nullptr;
                proto = cfg_proto_names[k].bit;
            }
        }
        // A name that is only the start of a longer word loses: "hostname" has wlen 8 against 4
        // for "host", so it is a bare word.
        if (klen > 0 && klen >= wlen) {
            if (key != nullptr) {
                t.kind = CT_KEYWORD;
                t.key = key;
            } else {
                t.kind = CT_PROTO;
                t.num = proto;
            }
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
    // A default token is CT_EOF; pos_ stays at the end, so further calls return it again.
    return cfg_token{};
}
