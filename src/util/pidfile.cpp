// Locked pid file.
#include "util/pidfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "util/flopen.h"

namespace {

// Reads the pid another holder wrote; the holder may not have written it yet, so an empty
// file is retried a few times.
int read_pid(const char *path, pid_t *pidptr) {
    // Five tries with a 5 ms sleep after each empty read, so a file that stays empty costs about
    // 25 ms before EAGAIN.
    for (int attempt = 0; attempt < 5; attempt++) {
        int fd = open(path, O_RDONLY);
        if (fd == -1) return errno;
        char buf[16];
        ssize_t n = read(fd, buf, sizeof(buf) - 1);
        // Saved before close, which may set errno itself.
        int e = errno;
        close(fd);
        if (n == -1) return e;
        if (n > 0) {
            buf[n] = '\0';
            char *end = nullptr;
            long v = strtol(buf, &end, 10);
            // strtol stops at the first byte that is no digit, so "123" with a newline after it
            // gives 123. Text without a leading number, zero and negative values are refused, and
            // *pidptr stays untouched.
            if (end == buf || v <= 0) return EINVAL;
            *pidptr = static_cast<pid_t>(v);
            return 0;
        }
        struct timespec ts = {0, 5 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return EAGAIN;
}

// Returns 0 or an error number, without setting errno; the public functions turn it into their
// result through result_of. Comparing device and inode with those recorded at open catches a
// descriptor number that was closed elsewhere and now belongs to another file.
int verify(const KPF *pfh) {
    if (pfh == nullptr || pfh->pf_fd == -1) return EINVAL;
    struct stat sb;
    if (fstat(pfh->pf_fd, &sb) == -1) return errno;
    if (sb.st_dev != pfh->pf_dev || sb.st_ino != pfh->pf_ino) return EINVAL;
    return 0;
}

// The public functions' result for error number e: 0 when e is 0, else -1 with errno = e.
int result_of(int e) {
    if (e == 0) return 0;
    errno = e;
    return -1;
}

// Unlinks and closes; the record stays allocated with no descriptor.
int remove_file(KPF *pfh) {
    // The first error wins, but the descriptor is closed even when unlink fails.
    int e = 0;
    if (unlink(pfh->pf_path) == -1) e = errno;
    if (close(pfh->pf_fd) == -1 && e == 0) e = errno;
    // Tells KPF_Remove and KPF_Close that only the record is left to free.
    pfh->pf_fd = -1;
    return e;
}

} // namespace

KPF *KPF_Open(const char *path, mode_t mode, pid_t *pidptr) {
    if (path == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // pf_path has one byte more than KPF_PATH_MAX, so a path of exactly 4096 characters still fits
    // with its NUL.
    if (strlen(path) > KPF_PATH_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    int fd = flopen(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, mode);
    if (fd == -1) {
        if ((errno == EWOULDBLOCK || errno == EAGAIN || errno == EACCES) && pidptr != nullptr) {
            int e = read_pid(path, pidptr);
            // EEXIST promises that *pidptr was filled; otherwise the caller gets the reason the
            // pid could not be read, such as EAGAIN for a file still empty.
            errno = e == 0 ? EEXIST : e;
        }
        return nullptr;
    }
    struct stat sb;
    KPF *pfh = nullptr;
    if (fstat(fd, &sb) == -1 || (pfh = static_cast<KPF *>(calloc(1, sizeof(KPF)))) == nullptr) {
        int e = errno;
        unlink(path);
        close(fd);
        errno = e;
        return nullptr;
    }
    memcpy(pfh->pf_path, path, strlen(path) + 1);
    pfh->pf_fd = fd;
    pfh->pf_dev = sb.st_dev;
    pfh->pf_ino = sb.st_ino;
    pfh->pf_owner = getpid();
    return pfh;
}

int KPF_Write(KPF *pfh) {
    int e = verify(pfh);
    if (e != 0) return result_of(e);
    char buf[24];
    int len = snprintf(buf, sizeof(buf), "%u", static_cast<unsigned>(getpid()));
    // Truncating first keeps old digits out: 99 written over 12345 would otherwise read as 99345.
    if (ftruncate(pfh->pf_fd, 0) == -1 ||
        pwrite(pfh->pf_fd, buf, static_cast<size_t>(len), 0) != len) {
        e = errno != 0 ? errno : EIO;
        // The record itself is not freed here, so the caller must still pass it to KPF_Remove or
        // KPF_Close.
        remove_file(pfh);
        return result_of(e);
    }
    return 0;
}

int KPF_Remove(KPF *pfh) {
    if (pfh == nullptr) return result_of(EINVAL);
    // A forked child has another pid and stops here with the record intact; it can let go of its
    // copy with KPF_Close.
    if (pfh->pf_owner != getpid()) return result_of(EPERM);
    if (pfh->pf_fd == -1) { // already removed by a failed write
        free(pfh);
        return 0;
    }
    int e = verify(pfh);
    if (e != 0) return result_of(e);
    e = remove_file(pfh);
    free(pfh);
    return result_of(e);
}

int KPF_Close(KPF *pfh) {
    if (pfh == nullptr) return result_of(EINVAL);
    int e = 0;
    if (pfh->pf_fd != -1 && close(pfh->pf_fd) == -1) e = errno;
    free(pfh);
    return result_of(e);
}
