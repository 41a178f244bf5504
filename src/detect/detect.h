// SQL-injection and cross-site-scripting detectors for one request value.
//
// Both take the value's bytes (already URL-decoded by the caller) and never
// read past len. They allocate nothing, write no global state and give the
// same answer for the same bytes, so any number of threads may call them.
#pragma once

#include <cstddef>
#include <cstdint>

// A value holding '+' is also judged with every '+' read as a blank, as form decoding does;
// that reading covers at most this many leading bytes (a request value never holds more).
#define DETECT_PLUS_READING_MAX 20480

// True when the value reads as an SQL injection in at least one of the
// contexts it can land in: as is (numeric), after a single quote, after a
// double quote.
bool detect_sqli(const char *s, size_t len);
// True when the value's bytes and words alone show that no reading of it can be an SQL
// injection; detect_sqli answers such values without lexing them.
bool detect_sqli_plain(const char *s, size_t len);
// detect_sqli without that shortcut (the reference it is tested against).
bool detect_sqli_judged(const char *s, size_t len);

// True when the value, reflected into an HTML page (text, inside a tag, or
// inside an unquoted, single- or double-quoted attribute value), would run
// script or load active content.
bool detect_xss(const char *s, size_t len);
// detect_xss without its shortcut for values holding none of the bytes markup needs (the
// reference it is tested against).
bool detect_xss_judged(const char *s, size_t len);
// detect_xss for a value that holds none of the bytes markup needs (: & \ < = ( ).
bool detect_xss_without_markup(const char *s, size_t len);

// One pass over a value for both detectors and the rule evaluation, for values within the
// '+' reading's bound (markup_known false and everything else unset for longer ones):
// sqli_plain as detect_sqli_plain; markup whether it holds any of the bytes above; utf7
// whether it holds "+ADw-"; ascii whether every byte is below 0x80; punct the ASCII bytes it
// holds other than letters, digits, '_', '$', blank and '+' (bit c of punct[c >> 6]);
// dot_after the bytes right before a '.' (letters lowered; bit b of dot_after[b >> 6]).
struct detect_pass {
    bool sqli_plain;
    bool markup_known;
    bool markup;
    bool utf7;
    bool ascii;
    uint64_t punct[2];
    uint64_t dot_after[4];
};
detect_pass detect_one_pass(const char *s, size_t len);
// detect_one_pass without the AVX2 and BMI instructions it uses where the CPU has them (the
// same answer; for tests on such CPUs).
detect_pass detect_one_pass_portable(const char *s, size_t len);
