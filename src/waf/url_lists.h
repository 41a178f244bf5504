// White and black URL lists: "white_url.data" and "black_url.data" in the
// rule directory, one lower-cased path per line, looked up for every
// request path before the rules run.
#pragma once

struct http_msg;

// Opens both lists (empty). www_dir (the "www_dir" setting) has no further effect.
void read_www_files(const char *www_dir);
// Load "%s/white_url.data" / "%s/black_url.data"; a missing file leaves the list empty.
void read_white_url(const char *rule_dir);
void read_black_url(const char *rule_dir);

// Path is the lower-cased request path without the query, NUL-terminated.
int find_white_url(const char *path, http_msg *msg); // sets white_hit
int find_black_url(const char *path, http_msg *msg); // sets black_hit, id 101, "Black URL"
int find_www_file(const char *path, http_msg *msg);  // white first, then black

// Drops both lists (tests).
void free_www_files();
