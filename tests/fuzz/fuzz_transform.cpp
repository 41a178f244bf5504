// The transformations on arbitrary bytes: the first byte picks the kind, the rest is the
// value. Each must stay within the room it asks for and never read past the value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "waf/secrule_transform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const int kind = 1 + data[0] % (SRT_COUNT - 1);
    // An exact-size copy, so that reading past the value is caught.
    std::vector<char> in(data + 1, data + size);
    const size_t room = sr_transform_room(kind, in.size());
    std::vector<char> out(room);
    const long n = sr_transform_apply(kind, in.data(), in.size(), out.data());
    if (n > long(room)) abort();
    // Chained as rules chain them: the output is the next step's input.
    if (n >= 0) {
        const int next = 1 + (kind * 7) % (SRT_COUNT - 1);
        std::vector<char> again(sr_transform_room(next, size_t(n)));
        const long m = sr_transform_apply(next, out.data(), size_t(n), again.data());
        if (m > long(again.size())) abort();
    }
    return 0;
}
