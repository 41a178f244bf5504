// Default assertion-failure reporter.
#include "util/check.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

// Reports a failed check and ends the process; the check macros arrive here through KAS_Fail, and
// errno is saved on entry because the fprintf calls may change it.
void KAS_Fail_default(const char *func, const char *file, int line, const char *cond, int kind) {
    int err = errno;
    switch (kind) {
    case KAS_WRONG:
        fprintf(stderr, "Wrong turn in %s(), %s line %d: %s\n", func, file, line, cond);
        break;
    case KAS_MISSING:
        fprintf(stderr,
                "Missing error handling code in %s(), %s line %d:\n  Condition(%s) not true.\n",
                func, file, line, cond);
        break;
    case KAS_INCOMPLETE:
        fprintf(stderr, "Incomplete code in %s(), %s line %d:\n", func, file, line);
        break;
    // KAS_ASSERT lands here, as does any kind outside the enum.
    default:
        fprintf(stderr, "Assert error in %s(), %s line %d:\n  Condition(%s) not true.\n", func,
                file, line, cond);
        break;
    }
    // errno may be left over from an earlier call, unrelated to the failed condition.
    if (err != 0) fprintf(stderr, "  errno = %d (%s)\n", err, strerror(err));
    abort();
}

// Initialised with a constant address, so checks made by static constructors before main already
// have a reporter.
kas_fail_f *KAS_Fail = KAS_Fail_default;
