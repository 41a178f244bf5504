// JSON request bodies: a strict well-formedness check, then an in-place walk that decodes
// every key and string (escapes, \u sequences as UTF-8) and hands each to a visitor with
// its dotted name ("user.address.street", array elements by index: "tags.0").
#pragma once

#include <cstddef>

constexpr size_t JSON_MAX_DEPTH = 512;

// 0 when text[0..len) is exactly one JSON value (blanks around it allowed), else -1.
// Nesting deeper than JSON_MAX_DEPTH counts as unreadable.
int json_validate(const char *text, size_t len);

// A key (is_key: value is the decoded key, name its parent's dotted name) or a string value
// (name: its dotted name). value is NUL-terminated at value_len, name at name_len.
using json_visit_fn = void (*)(void *ctx, const char *name, size_t name_len, char *value,
                               size_t value_len, bool is_key);

// Walks a text that json_validate accepted, decoding strings in place. names is work space
// for the dotted names (longer names are cut). Returns the number of strings visited.
size_t json_walk(char *text, size_t len, char *names, size_t names_cap, json_visit_fn fn,
                 void *ctx);
