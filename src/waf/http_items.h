// The values of a request as the rules see them. Request parsing hands every value it
// extracts (path, argument, header, cookie, file name) to http_visit, one call per value,
// with its kind, where it came from and its name; http_visit runs the rule lists of the
// value's inspection points and then the observer, if one is set, so that another rule
// engine sees exactly the same values.
#pragma once

#include <cstddef>
#include <cstdint>

struct http_msg;

enum : uint32_t {
    HTTP_ITEM_PATH = 0, // request path as sent (lower-cased head, not decoded); no name
    HTTP_ITEM_URL,      // the path percent-decoded (only when that changes it); no name
    HTTP_ITEM_ARG,      // an argument: name and value, both decoded
    HTTP_ITEM_HEADER,   // a header: lower-case name, value as sent (lower-cased head)
    HTTP_ITEM_COOKIE,   // one cookie of a Cookie header: name and percent-decoded value
    HTTP_ITEM_FILE,     // a multipart file part: field name and file name
};

// Where an argument came from.
enum : uint32_t {
    HTTP_SRC_NONE = 0,
    HTTP_SRC_QUERY,     // the query of the request target
    HTTP_SRC_FORM,      // an application/x-www-form-urlencoded (or untyped) body
    HTTP_SRC_MULTIPART, // a multipart/form-data part
    HTTP_SRC_JSON,      // a key or string of a JSON body (name: dotted path)
    HTTP_SRC_RAW,       // a body (or its rest) that could not be read, checked as one value
};

struct http_item {
    uint32_t kind;    // HTTP_ITEM_*
    uint32_t source;  // HTTP_SRC_* (arguments)
    const char *name; // NUL-terminated, or null
    size_t name_len;
    const char *value; // NUL-terminated at value_len
    size_t value_len;
    // Form arguments holding '+': the value with '+' read as a blank (as applications
    // decode forms), also checked; null otherwise.
    const char *plus_value;
    size_t plus_value_len;
    // plus_value is value with each '+' a blank, byte for byte (no escape decoded to '+').
    bool plus_blanked;
};

// Checks one value; returns nothing, findings land in msg.
void http_visit(http_msg *msg, const http_item *item);

// Called after the built-in rules for every value, and once per inspected request when its
// values are all visited (item null). Null: none.
using http_item_observer = void (*)(http_msg *msg, const http_item *item);
extern http_item_observer http_observer;
