// Arbitrary client bytes through the HTTP/2 frame reader.
//
// Input: byte 0 picks the chunk size (1..16, or all at once) and whether the waiting
// streams are forced after each chunk; byte 1 the limits (small or default); the rest is
// the client's stream. The preface is put in front when byte 0 is even, so most inputs
// reach the frame layer. Each assembled request is checked to end in a NUL within its
// length; the hold point must never lie past what was fed. The same bytes also go through
// the backend-side frame-border tracker.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "waf/h2_inspect.h"

namespace {

int on_request(void *ctx, uint32_t, const char *req, size_t len, int) {
    size_t *total = static_cast<size_t *>(ctx);
    if (req[len] != '\0') abort();
    // Touch every byte, so reads past the assembled request are caught.
    for (size_t i = 0; i < len; i++)
        *total += static_cast<unsigned char>(req[i]) & 1;
    return (len % 97) == 3; // stop now and then, as a block would
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    uint8_t mode = data[0], lim_sel = data[1];
    data += 2;
    size -= 2;
    std::vector<uint8_t> in;
    if ((mode & 1) == 0) in.assign(H2_PREFACE, H2_PREFACE + H2_PREFACE_LEN);
    in.insert(in.end(), data, data + size);

    h2_limits lim = h2_default_limits();
    if (lim_sel & 1) {
        lim.max_block = 64 + (lim_sel >> 1);
        lim.max_continuations = 2;
        lim.max_streams = 3;
        lim.max_held = 2;
        lim.req_max = 200 + lim_sel;
    }
    size_t total = 0;
    h2_reader *r = h2_reader_new(lim, on_request, &total);
    if (r == nullptr) return 0;
    size_t step = (mode >> 1) & 15;
    if (step == 0) step = in.size();
    bool force = (mode & 0x40) != 0;
    int rc = H2_OK;
    for (size_t i = 0; i < in.size() && rc == H2_OK; i += step) {
        rc = h2_reader_feed(r, in.data() + i, std::min(step, in.size() - i));
        uint64_t hold = h2_reader_hold_from(r);
        if (hold != UINT64_MAX && hold > h2_reader_fed(r)) abort();
        if (force && rc == H2_OK) rc = h2_reader_force(r);
    }
    h2_reader_free(r);

    h2_out_track t{};
    h2_out_feed(&t, in.data(), in.size() / 2);
    size_t k = h2_out_to_boundary(&t, in.data() + in.size() / 2, in.size() - in.size() / 2);
    if (k != SIZE_MAX && k > in.size()) abort();

    // The block-page frames for a page made of the same bytes.
    std::vector<uint8_t> out(in.size() + 4096);
    (void)h2_block_frames(out.data(), out.size(), 1, reinterpret_cast<const char *>(in.data()),
                          in.size());
    return 0;
}
