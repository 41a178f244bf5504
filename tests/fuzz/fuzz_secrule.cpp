// The SecRule reader on arbitrary bytes: the input is split at the first byte 0x00 into a
// rule file and a phrase file ("p.data", which rules may name). Any bytes must give
// dropped rules, never a crash, a hang or a leak. Phrase lists that were read are also
// searched both ways (phrase by phrase and through the one-pass index), on values taken
// from the input, and must agree.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "waf/modsecurity.h"
#include "waf/pool.h"
#include "waf/phrase_index.h"
#include "waf/rules.h"
#include "waf/regex.h"

#include "../unit/waf/modsec_release.h"

namespace {

std::string dir;

void put(const std::string &name, const uint8_t *data, size_t len) {
    FILE *f = fopen((dir + name).c_str(), "wb");
    if (!f) abort();
    if (len && fwrite(data, 1, len, f) != len) abort();
    fclose(f);
}

void cross_check_lists(const uint8_t *data, size_t size) {
    nx_array *lists[] = {main_cf->header_rules, main_cf->arg_rules, main_cf->file_rules,
                         main_cf->cookie_rules};
    for (nx_array *a : lists) {
        if (!a) continue;
        auto *r = static_cast<nx_rule *>(a->elts);
        for (uintptr_t i = 0; i < a->nelts; ++i) {
            if (r[i].br->match_type != MATCH_LIST) continue;
            mod_phrase_index *idx = mod_phrase_index_build(cf_pool, r[i].br->list);
            // Values: the tail of the input from a few offsets, NUL-terminated.
            for (size_t off = 0; off < size; off += 1 + size / 4) {
                std::string v(reinterpret_cast<const char *>(data) + off, size - off);
                nx_str value{v.size(), reinterpret_cast<u_char *>(v.data())};
                const size_t text_len = strnlen(v.c_str(), v.size());
                const bool slow = chk_basic_rule(&value, &r[i]) == 1;
                const bool fast = idx && mod_phrase_index_find(idx, v.data(), text_len);
                if (slow != fast) abort();
            }
        }
    }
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
    cross_check_lists(data, size);
    modsec_release_rule_set();
    return 0;
}
