// The server_name extension body of a client hello, as the early context switch reads it:
// any bytes give a refusal or a NUL-terminated host name that fits and holds no NUL.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "proxy/sni.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The first byte chooses the room given for the name.
    if (size == 0) return 0;
    size_t room = data[0] + 1u;
    char *out = static_cast<char *>(malloc(room));
    if (out == nullptr) return 0;
    if (sni_host_name(data + 1, size - 1, out, room)) {
        size_t n = strnlen(out, room);
        if (n == 0 || n >= room || n + 5 > size - 1) abort();
    }
    free(out);
    return 0;
}
