// Required literals of a regular expression: a few sets of lower-case strings such that
// every string the expression matches contains at least one string of each set (letters
// compared without regard to case). A subject lacking every string of one set cannot
// match, so the expression need not run. The reading is conservative: any construct it
// does not know gives no sets at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// False when nothing useful could be derived (the expression must always run); otherwise
// out holds at most four sets, the most narrowing first (no string empty, letters
// lower-cased, bytes below 0x80).
bool nx_rx_required_literals(const char *pattern, std::vector<std::vector<std::string>> *out);

// One-pass search for the required literals of many expressions at once (Aho-Corasick
// over a complete byte-class table). Each literal carries the slot of its expression.
struct nx_literal_index;

// Null when there is nothing to index or the table would be too large.
nx_literal_index *nx_literal_index_build(const std::vector<std::pair<std::string, uint32_t>> &lits);
void nx_literal_index_free(nx_literal_index *idx);
// Sets bit slot of seen (an array of 64-bit words, room for every slot) for each literal
// that occurs in text[0, len) (letters compared without regard to case).
void nx_literal_index_scan(const nx_literal_index *idx, const unsigned char *text, size_t len,
                           uint64_t *seen);

// How common the pair slot (nx_regex_pair_hash of two lower-cased bytes, waf/regex.h) is in
// ordinary request text (prose, form fields, paths, browser headers, analytics cookies,
// JSON): an estimate from the shares of its bytes and a counted sample, in hundredths of a
// unit where all slots together make about 15,000 units.
uint32_t nx_pair_commonness(unsigned slot);
// The byte of text (lower-cased, not empty) that ordinary request text holds least often.
unsigned char nx_rarest_byte(const std::string &text);
// One key pair slot per string (lower-cased; 0 for strings under two bytes): a text holding
// a string holds its key pair. Chosen for the whole set, so that the keys are few and
// ordinary text rarely holds one.
std::vector<uint16_t> nx_key_pairs(const std::vector<std::string> &strings);

// When the expression (compiled caseless; "." matching any byte) matches exactly the texts
// that hold word, letter case aside (at their start when *at_start): "^" or not, a run of
// letters, digits, "_" and "-", and at most one closing item that may match nothing ("x*",
// "x?", ".*", ".?"). Such expressions, as the rule sets use to pick variables by name, need
// no engine run. Otherwise false.
bool nx_rx_plain_word(const char *pattern, std::string *word, bool *at_start);
