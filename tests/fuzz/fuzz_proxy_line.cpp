// The client's PROXY line: assembly from arbitrary pieces and the well-formedness check.
// The first input byte chooses the piece sizes; the rest is what the client sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "proxy/backend.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    unsigned seed = data[0];
    const char *in = (const char *)data + 1;
    size_t n = size - 1;

    // Whole input as one line candidate.
    struct sockaddr_storage src;
    if (proxy_line_check(in, n, &src) == 0) {
        if (n < 8 || n >= PROXY_LINE_MAX || memcmp(in, "PROXY ", 6) != 0 || in[n - 2] != '\r' ||
            in[n - 1] != '\n')
            abort();
        if (src.ss_family != AF_INET && src.ss_family != AF_INET6 && src.ss_family != AF_UNSPEC)
            abort();
    }

    // Assembly in pieces of 1..8 bytes (from the seed byte), as readable events deliver them.
    char buf[PROXY_LINE_MAX];
    size_t len = 0, pos = 0, k = 0;
    enum proxy_line_state st = PROXY_LINE_MORE;
    while (pos < n && st == PROXY_LINE_MORE) {
        size_t piece = 1 + ((seed >> (k++ % 6)) & 7);
        if (piece > n - pos) piece = n - pos;
        size_t used = 0;
        st = proxy_line_feed(buf, &len, in + pos, piece, &used);
        if (used > piece || len > PROXY_LINE_MAX) abort();
        if (used == 0 && st == PROXY_LINE_MORE) abort(); // no progress
        pos += used;
    }
    if (st == PROXY_LINE_DONE) {
        if (len == 0 || buf[len - 1] != '\n' || len >= PROXY_LINE_MAX) abort();
        if (memchr(buf, '\n', len - 1) != nullptr) abort();
        // The assembled line is exactly the start of the stream.
        if (memcmp(buf, in, len) != 0) abort();
        struct sockaddr_storage s2;
        int r = proxy_line_check(buf, len, &s2);
        if (r == 0 && len == n && memcmp(&s2, &src, sizeof s2) != 0) abort();
    }
    if (st == PROXY_LINE_TOO_LONG && len != PROXY_LINE_MAX) abort();
    return 0;
}
