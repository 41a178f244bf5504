// The multipart reader: byte 0 gives the boundary length (1 to 16), the boundary follows,
// then the body. Every part visited must lie inside the body, its texts NUL-terminated
// at their lengths; an unread remainder must start inside the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "waf/multipart.h"

namespace {

struct span {
    const char *begin, *end;
};

void inside(const span *s, const char *p, size_t n) {
    if (!p) return;
    if (n == 0 && p[0] == 0) return; // an empty text may be a shared ""
    if (p < s->begin || p + n >= s->end || p[n] != 0) abort();
}

void visit(void *ctx, const mp_part *part) {
    const span *s = static_cast<const span *>(ctx);
    inside(s, part->name, part->name_len);
    inside(s, part->file, part->file_len);
    if (!part->content) abort();
    inside(s, part->content, part->content_len);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    size_t bl = 1 + data[0] % 16;
    if (size < 1 + bl) return 0;
    std::string boundary(reinterpret_cast<const char *>(data + 1), bl);
    std::vector<char> body(data + 1 + bl, data + size);
    size_t n = body.size();
    body.push_back(0);
    span s{body.data(), body.data() + body.size()};
    size_t rest = 0;
    if (mp_walk(body.data(), n, boundary.data(), bl, visit, &s, &rest) != 0 && rest > n) abort();
    return 0;
}
