// Open and lock a file (whole-file record lock), making sure the lock is on the file the
// path names.
#pragma once

#include <sys/types.h>

// O_NONBLOCK in flags: do not wait for the lock. O_TRUNC is applied after locking.
// Returns the descriptor, or -1 with errno preserved.
int flopen(const char *path, int flags, mode_t mode);
