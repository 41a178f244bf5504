// Growable string buffer.
#pragma once

#include <stdarg.h>
#include <sys/types.h>

#define KSB_MAGIC 0x4a82dd8au

#define KSB_FIXEDLEN 0x00000000   // fixed-length buffer (default)
#define KSB_AUTOEXTEND 0x00000001 // grow automatically
#define KSB_USRFLAGMSK 0x0000ffff // flags the caller may pass
#define KSB_DYNAMIC 0x00010000    // s_buf is owned (freed on delete)
#define KSB_FINISHED 0x00020000   // KSB_finish was called
#define KSB_DYNSTRUCT 0x00080000  // the record itself was allocated by KSB_new

#define KSB_MINEXTEND 16
#define KSB_MAXEXTEND 4096

struct KSB {
    unsigned magic; // KSB_MAGIC
    int s_error;    // 0, or the errno of the first failure; then appends do nothing
    char *s_buf;
    ssize_t s_len;  // bytes held, always < s_size
    ssize_t s_size; // bytes allocated
    int s_flags;
    int s_indent; // blanks inserted at the start of each new line
};

// Sets up rec (or a new record when rec is none) over buf (or a new buffer of length bytes).
// Returns none when an allocation fails.
KSB *KSB_new(KSB *rec, char *buf, int length, int flags);
int KSB_printf(KSB *sb, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int KSB_vprintf(KSB *sb, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int KSB_cat(KSB *sb, const char *text);
int KSB_putc(KSB *sb, int c);
// NUL-terminates, marks finished, sets errno to the record's error; -1 if one occurred.
int KSB_finish(KSB *sb);
char *KSB_data(const KSB *sb);  // only after KSB_finish
ssize_t KSB_len(const KSB *sb); // bytes held (after KSB_finish)
void KSB_delete(KSB *sb);
// Growth rule: above 4095 round up to a multiple of 4096, else the next power of two >= 16.
int KSB_extendsize(int size);
