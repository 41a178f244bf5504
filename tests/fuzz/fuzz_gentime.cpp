// GeneralizedTime texts from OCSP responses: any bytes give -1 or an instant within the
// years 1900-9999, and a "Z" time equals the same time written with "+0000".
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "proxy/asn_gentm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *s = (const char *)data;
    double t = asn1_gentime_parse_text(s, size);
    if (t != -1 && (t < -2208988800.0 || t > 253402300799.0)) abort();
    if (t != -1 && size > 0 && s[size - 1] == 'Z') {
        std::string alt(s, size - 1);
        alt += "+0000";
        if (asn1_gentime_parse_text(alt.data(), alt.size()) != t) abort();
    }
    return 0;
}
