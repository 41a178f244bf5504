// Transformations of the ModSecurity rule language ("t:" actions): each turns one value into
// the form an operator sees. They never allocate: the caller gives an output buffer of at
// least sr_transform_room(kind, n) bytes.
#pragma once

#include <cstddef>
#include <cstdint>

enum sr_transform_kind : uint8_t {
    SRT_NONE = 0, // "none": not a step, it clears the steps before it
    SRT_LOWERCASE,
    SRT_URLDECODE,
    SRT_URLDECODEUNI,
    SRT_HTMLENTITYDECODE,
    SRT_JSDECODE,
    SRT_CSSDECODE,
    SRT_UTF8TOUNICODE,
    SRT_REMOVENULLS,
    SRT_REMOVEWHITESPACE,
    SRT_COMPRESSWHITESPACE,
    SRT_REPLACECOMMENTS,
    SRT_REMOVECOMMENTS,
    SRT_CMDLINE,
    SRT_NORMALIZEPATH,
    SRT_NORMALIZEPATHWIN,
    SRT_BASE64DECODE,
    SRT_HEXENCODE,
    SRT_HEXDECODE,
    SRT_LENGTH,
    SRT_SHA1,
    SRT_MD5,
    SRT_TRIM,
    SRT_TRIMLEFT,
    SRT_TRIMRIGHT,
    SRT_URLENCODE,
    SRT_UPPERCASE,
    SRT_REPLACENULLS,
    SRT_COUNT
};

// The kind named by a "t:" value (case-insensitive, both spellings of normalise), or -1.
int sr_transform_lookup(const char *name, size_t len);
// Name of a kind (for listings and tests).
const char *sr_transform_name(int kind);
// Output room a kind needs for an input of n bytes.
size_t sr_transform_room(int kind, size_t n);
// Applies one kind to in[0, n) into out; returns the output length, or -1 when the value
// would come out unchanged (nothing was written then).
long sr_transform_apply(int kind, const char *in, size_t n, char *out);
