// ASN.1 GeneralizedTime to seconds since the epoch.
#pragma once

#include <openssl/asn1.h>

// Seconds since the epoch (UTC), or -1 when t is absent or malformed.
double asn1_gentime_parse(const ASN1_GENERALIZEDTIME *t);
// The same check on raw text (for tests and callers that hold the bytes).
double asn1_gentime_parse_text(const char *s, size_t len);
