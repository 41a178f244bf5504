// The training-file reader and one learning step on arbitrary bytes: never a
// crash, an over-read or a hang; whatever model it learns can be frozen into a
// GAN record that the GAN reader loads back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "learn/learn.h"
#include "learn/ngx_crc32.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!freopen("/dev/null", "w", stdout)) abort();
    if (ngx_crc32_table_init() != 0) abort();
    learn_use_dirs(-1, -1); // no files: the step works on the bytes given
    return 0;
}

namespace {

void learn_as(const char *url, const uint8_t *data, size_t size) {
    learn_reset();
    url_node *node = ngx_insert_file(url, 1234, false);
    if (!node) return;
    std::vector<char> copy(data, data + size);
    learn_from_train_data(node, copy.data(), copy.size());
    if (node->mean < 0 || node->sigma < 0) abort();
    std::vector<unsigned char> rec(GAN_BUF);
    size_t r = gan_build_record(node, rec.data());
    if (r) {
        if (r > GAN_USABLE || r % 16) abort();
        learn_reset();
        if (gan_load_buffer(rec.data(), r) != 1) abort();
    }
    learn_reset();
}

} // namespace

// The same bytes as a GET and as a POST training file (JSON bodies are told apart for POST).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    learn_as("/fuzz/item.php", data, size);
    learn_as("P/fuzz/form.php", data, size);
    return 0;
}
