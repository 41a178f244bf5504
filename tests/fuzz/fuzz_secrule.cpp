// The SecRule reader on arbitrary bytes: the input is split at the first byte 0x00 into a
// rule file and a phrase file ("p.data", which rules may name). Any bytes must give
// dropped rules, never a crash, a hang or a leak.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "waf/modsecurity.h"
#include "waf/ngx_array.h"
#include "waf/rules.h"
#include "waf/ssl_regex.h"

#include "../unit/waf/modsec_release.h"

namespace {

std::string dir;

void put(const std::string &name, const uint8_t *data, size_t len) {
    FILE *f = fopen((dir + name).c_str(), "wb");
    if (!f) abort();
    if (len && fwrite(data, 1, len, f) != len) abort();
    fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char tmpl[] = "/tmp/fuzz-secrule-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    dir = std::string(tmpl) + "/";
    // The listing lines of accepted rules would flood the output.
    if (!freopen("/dev/null", "w", stdout)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const uint8_t *sep = static_cast<const uint8_t *>(memchr(data, 0, size));
    const size_t conf_len = sep ? static_cast<size_t>(sep - data) : size;
    put("f.conf", data, conf_len);
    if (sep)
        put("p.data", sep + 1, size - conf_len - 1);
    else
        unlink((dir + "p.data").c_str());

    if (init_pools() != 1) abort();
    read_modsecurity_config_file(dir.c_str(), "f.conf");
    modsec_release_rule_set();
    return 0;
}
