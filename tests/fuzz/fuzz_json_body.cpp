// The JSON body reader: any bytes through the check, and what it accepts through the
// in-place walk. Every visited key and string must lie inside the input and be
// NUL-terminated at its length; names inside the names space.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "waf/json_body.h"

namespace {

struct span {
    const char *begin, *end;
    const char *names;
    size_t names_cap;
};

void visit(void *ctx, const char *name, size_t name_len, char *value, size_t value_len, bool) {
    const span *s = static_cast<const span *>(ctx);
    if (value < s->begin || value + value_len >= s->end || value[value_len] != 0) abort();
    if (name != s->names || name_len >= s->names_cap || name[name_len] != 0) abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A heap copy of exactly the input (plus the NUL the caller provides), so that any
    // read past it is caught.
    std::vector<char> text(data, data + size);
    text.push_back(0);
    if (json_validate(text.data(), size) != 0) return 0;
    // A small names space, so that long dotted names are cut.
    std::vector<char> names(64);
    span s{text.data(), text.data() + text.size(), names.data(), names.size()};
    json_walk(text.data(), size, names.data(), names.size(), visit, &s);
    return 0;
}
