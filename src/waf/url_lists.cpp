// White and black URL lists.
#include "waf/url_lists.h"

#include <cstdio>
#include <cstring>

#include "waf/hashmap.h"
#include "waf/http_inspect.h"

namespace {

// Keeps two global tables of request paths and answers whether a path is in either. Control runs
// from read_www_files, which opens the tables, through the loaders, which fill them, to the find
// functions, which record a hit in the message. That order matters: while a table has no buckets,
// loading and lookup quietly do nothing.
hashmap hash_white_url;
hashmap hash_black_url;

char black_url_msg[512] = "Black URL";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void read_url_list(hashmap *m, const char *dir, const char *file) {
    if (!m->buckets || !dir) return;
    char path[4096];
    // snprintf returns the length it needed, so a result of 4096 or more means the path was cut
    // and must not be opened.
    if (snprintf(path, sizeof path, "%s/%s", dir, file) >= int(sizeof path)) return;
    FILE *f = fopen(path, "r");
    if (!f) return;
    char line[255];
    // Bounded by the file's size: every pass consumes at least one byte.
    while (fgets(line, sizeof line, f)) {
        char *lf = strchr(line, '\n');
        if (lf) *lf = 0;
        char *cr = strrchr(line, '\r');
        if (cr) *cr = 0;
        char *p = line;
        while (*p && is_space(*p))
            p++;
        if (*p == 0 || *p == '#') continue;
        // Lookups pass lower-cased paths, so "/Admin" has to be stored as "/admin" to match.
        for (char *q = p; *q; q++)
            if (*q >= 'A' && *q <= 'Z') *q = char(*q + 32);
        // The value only marks presence: in_list tests it for non-null.
        hashmap_put(m, p, nullptr, p, nullptr);
    }
    fclose(f);
}

bool in_list(hashmap *m, const char *path) {
    return m->buckets && path && hashmap_get(m, path, nullptr) != nullptr;
}

} // namespace

void read_www_files(const char * /*www_dir*/) {
    // Closes tables left from an earlier call before they are reopened.
    free_www_files();
    hashmap_open(&hash_white_url, 509);
    hashmap_open(&hash_black_url, 509);
}

void read_white_url(const char *rule_dir) {
    read_url_list(&hash_white_url, rule_dir, "white_url.data");
}
void read_black_url(const char *rule_dir) {
    read_url_list(&hash_black_url, rule_dir, "black_url.data");
}

int find_white_url(const char *path, http_msg *msg) {
    if (!in_list(&hash_white_url, path)) return 0;
    msg->white_hit = 1;
    return 1;
}

int find_black_url(const char *path, http_msg *msg) {
    if (!in_list(&hash_black_url, path)) return 0;
    msg->black_hit = 1;
    msg->rule_id = 101;
    msg->log_msg = black_url_msg;
    return 1;
}

int find_www_file(const char *path, http_msg *msg) {
    // A white hit returns before the black lookup, leaving black_hit, rule_id and log_msg
    // untouched.
    if (find_white_url(path, msg)) return 1;
    return find_black_url(path, msg);
}

void free_www_files() {
    if (hash_white_url.buckets) hashmap_close(&hash_white_url);
    if (hash_black_url.buckets) hashmap_close(&hash_black_url);
    // Clearing the structs makes later lookups miss and a repeated call skip the close.
    hash_white_url = hashmap{};
    hash_black_url = hashmap{};
}
