// The anomaly-scoring rule engine on arbitrary bytes: the input is split at the first byte
// 0x00 into a rule file and a request. Any rule text must be read or refused, and any
// request inspected by what was read, never a crash, a hang or a leak.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "waf/http_inspect.h"
#include "waf/rules.h"
#include "waf/secrule.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Listing lines and refusal messages would flood the output.
    if (!freopen("/dev/null", "w", stdout)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *sep = static_cast<const uint8_t *>(memchr(data, 0, size));
    const size_t rules_len = sep ? static_cast<size_t>(sep - data) : size;
    if (init_pools() != 1) abort();
    gvar.action = NX_ACTION_ALERT;
    secrule_read_text("/nonexistent/", "f.conf", reinterpret_cast<const char *>(data), rules_len);
    secrule_finish_load();
    if (sep) {
        std::vector<char> buf(HTTP_BUF_MIN_SIZE + 1);
        http_msg msg{};
        http_msg_attach(&msg, buf.data(), buf.size());
        const char *req = reinterpret_cast<const char *>(sep + 1);
        const size_t n = size - rules_len - 1;
        // In two chunks, so that a transaction spans two calls.
        process_http(req, n / 2, &msg);
        process_http(req + n / 2, n - n / 2, &msg);
        secrule_release(&msg);
        http_msg_release(&msg);
    }
    init_pools();
    return 0;
}
