// Locked pid file.
#pragma once

#include <sys/types.h>

#define KPF_PATH_MAX 4096

struct KPF {
    char pf_path[KPF_PATH_MAX + 1];
    int pf_fd;
    dev_t pf_dev;
    ino_t pf_ino;
    pid_t pf_owner; // process that opened the record; only it may remove the file
};

// Opens (creates with mode, truncates) and locks path. When another process holds the lock
// and pidptr is given, its pid is read into *pidptr and errno is EEXIST.
KPF *KPF_Open(const char *path, mode_t mode, pid_t *pidptr);
// Writes the decimal pid at offset 0 (no newline). On failure removes the file, -1.
int KPF_Write(KPF *pfh);
// Unlinks the path, closes and frees the record. -1 (EPERM) in another process than the opener.
int KPF_Remove(KPF *pfh);
// Closes and frees the record, leaving the file in place.
int KPF_Close(KPF *pfh);
