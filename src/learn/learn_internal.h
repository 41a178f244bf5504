// Shared between the learning module's files only.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// Opens name inside "train/" (flags as for open; files are created 0600); -1 on failure.
int learn_open_train(const char *name, int flags);
// Replaces "train.txt" with the bytes given (temporary file, then rename).
void learn_write_train_txt(const char *data, size_t len);
// The GAN file's append descriptor, or -1.
int learn_gan_fd();
// Frozen URLs in this process (so capture can skip its work when there are none).
bool learn_have_frozen();
void learn_note_frozen();
void learn_frozen_reset();

// One record of a training file: payload position and length (without its NUL).
struct train_rec {
    size_t off;
    size_t len;
};
// Walks the records of a training file: at most max records; returns their number.
// *damaged is set when a record is malformed (the walk ends there; the records
// before it stand); a record cut short at the end of the data ends it silently.
size_t train_walk(const char *data, size_t len, train_rec *out, size_t max, bool *damaged);

// Walks a query or form text of n bytes: amp() for each "&", token(name, name
// length, value, value length, has "=") for each token between them (a token
// without "=" is a value without name). Stops early when token returns false.
template <class Tok, class Amp> bool each_token(const char *text, size_t n, Tok token, Amp amp) {
    size_t i = 0;
    while (i < n) {
        if (text[i] == '&') {
            amp();
            i++;
            continue;
        }
        const char *tok = text + i;
        const char *a = static_cast<const char *>(memchr(tok, '&', n - i));
        size_t tlen = a ? size_t(a - tok) : n - i;
        const char *eq = static_cast<const char *>(memchr(tok, '=', tlen));
        size_t nlen = eq ? size_t(eq - tok) : 0;
        if (!token(tok, nlen, eq ? eq + 1 : tok, eq ? tlen - nlen - 1 : tlen, eq != nullptr))
            return false;
        i += tlen;
    }
    return true;
}
