// Case-blind multi-phrase search (Aho-Corasick) over the phrase list of a "@pmFromFile"
// rule: one pass over the value instead of one substring search per phrase. It gives the
// same answer as trying every phrase in turn: a phrase (lower case, non-empty) occurs in
// the text, ASCII letters compared without regard to case.
#pragma once

#include <cstddef>
#include <cstdint>

struct nx_pool;
struct nx_array;

struct mod_phrase_index;

// Builds the index of list (an array of nx_str, each already lower-cased) in pool memory;
// it lives as long as the pool. Null when the list is empty or memory is short.
mod_phrase_index *mod_phrase_index_build(nx_pool *pool, const nx_array *list);
// True when a phrase occurs in text[0, len).
bool mod_phrase_index_find(const mod_phrase_index *idx, const char *text, size_t len);
// A quick necessary condition: false when no phrase can occur in a text whose adjacent
// byte pairs and bytes (letters lower-cased) are recorded in pairs and folded, as
// nx_regex_subject records them (waf/regex.h).
bool mod_phrase_index_may_occur(const mod_phrase_index *idx, const uint64_t *pairs,
                                const uint64_t *folded);
