// multipart/form-data bodies read the way application frameworks read them (RFC 7578 on
// RFC 2046): a preamble before the first delimiter and an epilogue after the last are
// ignored, delimiter lines may carry transport padding and end in CR LF or LF alone, part
// headers come in any order and in any case, Content-Disposition parameters are matched
// without regard to case and their values may be quoted or not.
#pragma once

#include <cstddef>

// One part: its field name (may be null), file name (null for a plain field; a file part
// may have an empty one) and content. Names and content are NUL-terminated in place.
struct mp_part {
    char *name;
    size_t name_len;
    char *file;
    size_t file_len;
    char *content;
    size_t content_len;
};

using mp_visit_fn = void (*)(void *ctx, const mp_part *part);

// Walks body[0..len) delimited by boundary (case-sensitive, as sent). Returns 0 when the
// body was read to its closing delimiter; otherwise -1 and *rest (if given) is the offset
// of the first byte that could not be read as part of a part (the caller checks that
// remainder as it is). Parts read before the failure have been visited. A preamble or
// epilogue (text applications never see) is visited as a part with no name and no
// headers (name and file null) when it holds more than line ends.
int mp_walk(char *body, size_t len, const char *boundary, size_t boundary_len, mp_visit_fn fn,
            void *ctx, size_t *rest);
