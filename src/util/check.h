// Assertion-failure reporter of the utility modules. KAS_Fail is a replaceable function
// pointer; the default prints one of four texts to standard error and aborts.
#pragma once

#include <stdlib.h>

enum {
    KAS_WRONG = 0,      // a branch that must not be reached
    KAS_MISSING = 1,    // missing error handling
    KAS_ASSERT = 2,     // failed assertion
    KAS_INCOMPLETE = 3, // incomplete code
};

typedef void kas_fail_f(const char *func, const char *file, int line, const char *cond, int kind);

// Current reporter. A replacement must not return either: the checks below abort when it does.
extern kas_fail_f *KAS_Fail;

// The default reporter (writes to stderr, then aborts).
[[noreturn]] void KAS_Fail_default(const char *func, const char *file, int line, const char *cond,
                                   int kind);

#define KAS_REPORT(cond_text, kind)                                                                \
    do {                                                                                           \
        KAS_Fail(__func__, __FILE_NAME__, __LINE__, (cond_text), (kind));                          \
        abort();                                                                                   \
    } while (0)

// Checks with the condition's own text: KAS_ASSERTX(x < y) reports "x < y".
#define KAS_ASSERTX(e)                                                                             \
    do {                                                                                           \
        if (!(e)) KAS_REPORT(#e, KAS_ASSERT);                                                      \
    } while (0)
// Same with a given text.
#define KAS_ASSERT_TEXT(e, text)                                                                   \
    do {                                                                                           \
        if (!(e)) KAS_REPORT((text), KAS_ASSERT);                                                  \
    } while (0)
// "(x) != 0"
#define KAS_AN(x) KAS_ASSERT_TEXT((x) != 0, "(" #x ") != 0")
// "(x) == 0"
#define KAS_AZ(x) KAS_ASSERT_TEXT((x) == 0, "(" #x ") == 0")
// Missing error handling: "Condition(e) not true."
#define KAS_XXXAN(e)                                                                               \
    do {                                                                                           \
        if (!(e)) KAS_REPORT("(" #e ") != 0", KAS_MISSING);                                        \
    } while (0)
#define KAS_WRONG_TURN(text) KAS_REPORT((text), KAS_WRONG)
#define KAS_INCOMPLETE_CODE() KAS_REPORT("", KAS_INCOMPLETE)
// "(p) != NULL" then "(p)->magic == M".
#define KAS_CHECK_OBJ_NOTNULL(p, m)                                                                \
    do {                                                                                           \
        KAS_ASSERT_TEXT((p) != NULL, "(" #p ") != NULL");                                          \
        KAS_ASSERT_TEXT((p)->magic == (m), "(" #p ")->magic == " #m);                              \
    } while (0)
