// The SQLI detector on arbitrary bytes: no crash, no read past the length
// (the value sits at the very end of an exactly sized heap block), and the
// verdict depends only on the bytes given, not on what follows them. The one pass over a
// value (64 bytes at a time) answers as the byte-by-byte pre-check, and a value either calls
// plain is never an injection. The pass with AVX2 (where the CPU has it) answers as the
// portable one.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "detect/detect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char *exact = static_cast<char *>(malloc(size ? size : 1));
    if (size) memcpy(exact, data, size);
    bool a = detect_sqli(exact, size);
    // Same bytes followed by more: the extra bytes must not matter.
    char *longer = static_cast<char *>(malloc(size + 16));
    if (size) memcpy(longer, data, size);
    memcpy(longer + size, "' or 1=1--<svg/>", 16);
    bool b = detect_sqli(longer, size);
    if (a != b) abort();
    if (detect_sqli(exact, size) != a) abort(); // deterministic
    const detect_pass p = detect_one_pass(exact, size);
    if (size <= DETECT_PLUS_READING_MAX && p.sqli_plain != detect_sqli_plain(exact, size)) abort();
    if (p.sqli_plain && detect_sqli_judged(exact, size)) abort();
    const detect_pass q = detect_one_pass_portable(exact, size);
    if (p.sqli_plain != q.sqli_plain || p.markup_known != q.markup_known || p.markup != q.markup ||
        p.utf7 != q.utf7 || p.ascii != q.ascii || memcmp(p.punct, q.punct, sizeof p.punct) != 0 ||
        memcmp(p.dot_after, q.dot_after, sizeof p.dot_after) != 0)
        abort();
    free(longer);
    free(exact);
    return 0;
}
