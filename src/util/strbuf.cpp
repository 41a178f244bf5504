// Growable string buffer. The text is always NUL-terminable: s_len < s_size.
#include "util/strbuf.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "util/check.h"

namespace {

bool is_finished(const KSB *s) {
    return (s->s_flags & KSB_FINISHED) != 0;
}
bool can_extend(const KSB *s) {
    return (s->s_flags & KSB_AUTOEXTEND) != 0;
}

// The strict length test keeps one byte free for the NUL that KSB_finish stores at s_buf[s_len].
void ksb_integrity(const KSB *s) {
    KAS_CHECK_OBJ_NOTNULL(s, KSB_MAGIC);
    KAS_ASSERT_TEXT(s->s_buf != NULL, "s->s_buf != NULL");
    KAS_ASSERT_TEXT(s->s_len < s->s_size, "s->s_len < s->s_size");
}

void ksb_not_finished(const KSB *s) {
    KAS_ASSERT_TEXT(!is_finished(s), "!KSB_ISFINISHED(s)");
}

// Grows the buffer by at least addlen bytes; -1 when not allowed or out of memory.
int ksb_extend(KSB *s, ssize_t addlen) {
    if (!can_extend(s)) return -1;
    // Tested by subtraction, so that the sum below cannot overflow an int.
    if (s->s_size > INT_MAX - addlen) return -1;
    int newsize = KSB_extendsize(static_cast<int>(s->s_size + addlen));
    if (newsize < 0) return -1;
    char *nb;
    // An owned buffer is resized in place or moved, and stays valid when realloc fails. A caller's
    // buffer cannot be resized: its text is copied to a new block, and KSB_DYNAMIC then makes
    // KSB_delete free that block and not the caller's.
    if (s->s_flags & KSB_DYNAMIC) {
        nb = static_cast<char *>(realloc(s->s_buf, static_cast<size_t>(newsize)));
        if (nb == nullptr) return -1;
    } else {
        nb = static_cast<char *>(malloc(static_cast<size_t>(newsize)));
        if (nb == nullptr) return -1;
        memcpy(nb, s->s_buf, static_cast<size_t>(s->s_len));
        s->s_flags |= KSB_DYNAMIC;
    }
    s->s_buf = nb;
    s->s_size = newsize;
    return 0;
}

// Appends one byte (no indentation); sets the error when there is no room.
int ksb_put_raw(KSB *s, char c) {
    if (s->s_error != 0) return -1;
    // The last byte is kept for the NUL: with s_size 16 and 15 bytes held, 15 + 1 >= 16 asks for
    // more room, and the size goes from 16 to 32.
    if (s->s_len + 1 >= s->s_size && ksb_extend(s, 1) < 0) {
        // A full fixed-length buffer gives ENOMEM too. The error stays, so later appends do
        // nothing.
        s->s_error = ENOMEM;
        return -1;
    }
    s->s_buf[s->s_len++] = c;
    return 0;
}

bool at_line_start(const KSB *s) {
    return s->s_len == 0 || s->s_buf[s->s_len - 1] == '\n';
}

int ksb_put(KSB *s, char c) {
    // Empty lines get no blanks. The blanks go through ksb_put_raw, since ksb_put would see the
    // line start again and recurse.
    if (s->s_indent > 0 && at_line_start(s) && c != '\n') {
        for (int i = 0; i < s->s_indent; i++)
            if (ksb_put_raw(s, ' ') < 0) return -1;
    }
    return ksb_put_raw(s, c);
}

} // namespace

int KSB_extendsize(int size) {
    // The upper limit leaves room for the rounding below to add 4095 without overflow.
    if (size < 0 || size > INT_MAX - (KSB_MAXEXTEND - 1)) return -1;
    // The mask works because 4096 is a power of two: 5000 + 4095 = 9095, which is cut down to
    // 8192.
    if (size >= KSB_MAXEXTEND) return (size + KSB_MAXEXTEND - 1) & ~(KSB_MAXEXTEND - 1);
    int newsize = KSB_MINEXTEND;
    // A size of 100 goes through 16, 32 and 64 to 128.
    while (newsize < size)
        newsize *= 2;
    return newsize;
}

KSB *KSB_new(KSB *s, char *buf, int length, int flags) {
    KAS_ASSERTX(length >= 0);
    KAS_ASSERT_TEXT((flags & ~KSB_USRFLAGMSK) == 0, "(flags & ~KSB_USRFLAGMSK) == 0");
    flags &= KSB_USRFLAGMSK;
    bool own_struct = false;
    if (s == nullptr) {
        s = static_cast<KSB *>(calloc(1, sizeof(KSB)));
        if (s == nullptr) return nullptr;
        own_struct = true;
    } else {
        memset(s, 0, sizeof(*s));
    }
    s->magic = KSB_MAGIC;
    s->s_flags = flags;
    s->s_size = length;
    s->s_buf = buf;
    // A fixed buffer needs room for at least one character and the NUL.
    if ((flags & KSB_AUTOEXTEND) == 0) KAS_ASSERT_TEXT(s->s_size > 1, "s->s_size > 1");
    if (s->s_buf == nullptr) {
        // A length of 0 is allowed here and becomes 16.
        if (flags & KSB_AUTOEXTEND) s->s_size = KSB_extendsize(static_cast<int>(s->s_size));
        s->s_buf =
            s->s_size > 0 ? static_cast<char *>(malloc(static_cast<size_t>(s->s_size))) : nullptr;
        if (s->s_buf == nullptr) {
            if (own_struct)
                free(s);
            else
                memset(s, 0, sizeof(*s));
            return nullptr;
        }
        s->s_flags |= KSB_DYNAMIC;
    }
    if (own_struct) s->s_flags |= KSB_DYNSTRUCT;
    return s;
}

int KSB_vprintf(KSB *s, const char *fmt, va_list ap) {
    ksb_integrity(s);
    ksb_not_finished(s);
    KAS_ASSERT_TEXT(fmt != NULL, "fmt != NULL");
    if (s->s_error != 0) return -1;
    // This path hands the whole text to KSB_cat, so that each line within it is indented, not just
    // the first.
    if (s->s_indent > 0) {
        // Indentation is applied byte by byte; format into a temporary text first.
        char *tmp = nullptr;
        if (vasprintf(&tmp, fmt, ap) < 0) {
            s->s_error = ENOMEM;
            return -1;
        }
        int r = KSB_cat(s, tmp);
        free(tmp);
        return r;
    }
    // Two attempts at most: the second has all the room the text needs (or the first cut it).
    for (int attempt = 0; attempt < 2; attempt++) {
        // vsnprintf uses up its argument list, so each attempt needs a fresh copy.
        va_list ap2;
        va_copy(ap2, ap);
        ssize_t room = s->s_size - s->s_len;
        int len = vsnprintf(s->s_buf + s->s_len, static_cast<size_t>(room), fmt, ap2);
        va_end(ap2);
        if (len < 0) {
            s->s_error = errno != 0 ? errno : EINVAL;
            return -1;
        }
        if (len < room) {
            s->s_len += len;
            return 0;
        }
        // len leaves out the NUL, hence the + 1: with room 10 and len 12, 3 more bytes are needed,
        // giving at least 13.
        if (attempt == 0 && ksb_extend(s, len - room + 1) == 0) continue;
        break;
    }
    // No room: keep what fits.
    s->s_len = s->s_size - 1;
    // The cut text remains readable after KSB_finish, which reports this error.
    s->s_error = ENOMEM;
    return -1;
}

int KSB_printf(KSB *s, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = KSB_vprintf(s, fmt, ap);
    va_end(ap);
    return r;
}

int KSB_cat(KSB *s, const char *str) {
    ksb_integrity(s);
    ksb_not_finished(s);
    if (s->s_error != 0) return -1;
    // A failure part way leaves the bytes already appended in place.
    for (; *str != '\0'; str++)
        if (ksb_put(s, *str) < 0) return -1;
    return 0;
}

int KSB_putc(KSB *s, int c) {
    ksb_integrity(s);
    ksb_not_finished(s);
    if (s->s_error != 0) return -1;
    return ksb_put(s, static_cast<char>(c));
}

int KSB_finish(KSB *s) {
    ksb_integrity(s);
    ksb_not_finished(s);
    // Done even after an earlier error, so KSB_data can return the partial text.
    s->s_buf[s->s_len] = '\0';
    s->s_flags |= KSB_FINISHED;
    // Set on success as well, where it becomes 0.
    errno = s->s_error;
    return s->s_error != 0 ? -1 : 0;
}

char *KSB_data(const KSB *s) {
    ksb_integrity(s);
    KAS_ASSERT_TEXT(is_finished(s), "KSB_ISFINISHED(s)");
    return s->s_buf;
}

ssize_t KSB_len(const KSB *s) {
    ksb_integrity(s);
    // After an error the length is withheld, although KSB_data still gives the text.
    if (s->s_error != 0) return -1;
    return s->s_len;
}

void KSB_delete(KSB *s) {
    ksb_integrity(s);
    if (s->s_flags & KSB_DYNAMIC) free(s->s_buf);
    // Read before the memset wipes the flags. The wipe also clears the magic, so a caller's own
    // record must go through KSB_new again before reuse.
    bool own_struct = (s->s_flags & KSB_DYNSTRUCT) != 0;
    memset(s, 0, sizeof(*s));
    if (own_struct) free(s);
}
