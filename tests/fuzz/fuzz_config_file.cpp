// Fuzz target: the configuration-file scanner and parser, then the ALPN encoding of
// whatever list the file set. Any bytes must end in success or an error text, never a
// crash, a hang or a leak. (Some failures are reported on standard error; run with
// -close_fd_mask=2 to keep the fuzzer's own output readable.)
#include <stddef.h>
#include <stdint.h>

#include "config/configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    quorvex_cfg *cfg = config_new();
    if (config_text_parse(reinterpret_cast<const char *>(data), size, "fuzz.cfg", cfg) == 0 &&
        cfg->ALPN_PROTOS != nullptr) {
        char *reason = nullptr;
        create_alpn_callback_data(cfg, &reason);
    }
    config_destroy(cfg);
    return 0;
}
