// Open-and-lock with a check that the locked file is still the one the path names.
#include "util/flopen.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int fail_close(int fd) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
}

} // namespace

int flopen(const char *path, int flags, mode_t mode) {
    bool trunc = (flags & O_TRUNC) != 0;
    flags &= ~O_TRUNC;
    bool nonblock = (flags & O_NONBLOCK) != 0;
    // The path can be replaced between open and lock; a bounded number of fresh starts.
    for (int attempt = 0; attempt < 1000; attempt++) {
        int fd = open(path, flags, mode);
        if (fd == -1) return -1;
        struct flock lock;
        memset(&lock, 0, sizeof(lock));
        lock.l_type = (flags & O_ACCMODE) == O_RDONLY ? F_RDLCK : F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0;
        lock.l_len = 0;
        // A per-process record lock: children do not inherit it, so the lock ends with the
        // process that took it. Closing any other descriptor of the file in that process
        // also drops it, so holders never open the file a second time.
        if (fcntl(fd, nonblock ? F_SETLK : F_SETLKW, &lock) == -1) return fail_close(fd);
        struct stat sb, fsb;
        if (stat(path, &sb) == -1) {
            close(fd); // removed after we opened it: start over
            continue;
        }
        if (fstat(fd, &fsb) == -1) return fail_close(fd);
        if (sb.st_dev != fsb.st_dev || sb.st_ino != fsb.st_ino) {
            close(fd); // replaced after we opened it: start over
            continue;
        }
        if (trunc && ftruncate(fd, 0) != 0) return fail_close(fd);
        return fd;
    }
    errno = EAGAIN;
    return -1;
}
