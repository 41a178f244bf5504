// The XSS detector on arbitrary bytes: no crash, no read past the length
// (the value sits at the very end of an exactly sized heap block), and the
// verdict depends only on the bytes given, not on what follows them.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "detect/detect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char *exact = static_cast<char *>(malloc(size ? size : 1));
    if (size) memcpy(exact, data, size);
    bool a = detect_xss(exact, size);
    // Same bytes followed by more: the extra bytes must not matter.
    char *longer = static_cast<char *>(malloc(size + 16));
    if (size) memcpy(longer, data, size);
    memcpy(longer + size, "' or 1=1--<svg/>", 16);
    bool b = detect_xss(longer, size);
    if (a != b) abort();
    if (detect_xss(exact, size) != a) abort(); // deterministic
    free(longer);
    free(exact);
    return 0;
}
