// Pid file and flopen: locking against a second process, read-back of the holder's pid,
// descriptor verification, and removal only by the opener. Other processes are forked
// children that report through their exit status; every wait is bounded.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "support/daemon.h"
#include "util/flopen.h"
#include "util/pidfile.h"

namespace {

class PidFile : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path.empty());
        dir_ = tmp_.path;
        path_ = dir_ + "/test.pid";
    }
    std::string read_file() const {
        int fd = open(path_.c_str(), O_RDONLY);
        if (fd < 0) return "<missing>";
        char buf[64];
        ssize_t n = read(fd, buf, sizeof(buf));
        close(fd);
        return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
    bool exists() const { return access(path_.c_str(), F_OK) == 0; }
    qtest::TempDir tmp_{"quorvex-pidfile"};
    std::string dir_, path_;
};

// Waits up to 10 s for a child; returns its exit status or -1 (the child is then killed).
int wait_child(pid_t pid) {
    for (int i = 0; i < 1000; i++) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// The holder's record lock belongs to its process and would be dropped by any other close of
// the file there, so everything that reads the file while it is held runs in the child.
TEST_F(PidFile, WritesPidWithoutNewlineAndLocksOutOthers) {
    KPF *pfh = KPF_Open(path_.c_str(), 0644, nullptr);
    ASSERT_NE(pfh, nullptr);
    ASSERT_EQ(KPF_Write(pfh), 0);

    std::string mine = std::to_string(getpid());
    pid_t parent = getpid();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (read_file() != mine) _exit(9); // decimal pid, no newline
        pid_t other = 0;
        errno = 0;
        KPF *second = KPF_Open(path_.c_str(), 0644, &other);
        if (second != nullptr) _exit(10);
        if (errno != EEXIST) _exit(11);
        if (other != parent) _exit(12);
        // Without asking for the holder's pid the error is the lock failure itself.
        errno = 0;
        if (KPF_Open(path_.c_str(), 0644, nullptr) != nullptr) _exit(13);
        if (errno == EEXIST || errno == 0) _exit(14);
        // The failed opens must not have truncated the holder's file.
        if (read_file() != mine) _exit(15);
        _exit(0);
    }
    EXPECT_EQ(wait_child(child), 0);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
    EXPECT_EQ(KPF_Remove(pfh), 0);
    EXPECT_FALSE(exists());
}

// The lock ends with its process: once the holder is gone a new instance gets the file.
TEST_F(PidFile, LockEndsWithTheHolder) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        KPF *pfh = KPF_Open(path_.c_str(), 0644, nullptr);
        _exit(pfh != nullptr && KPF_Write(pfh) == 0 ? 0 : 1);
    }
    ASSERT_EQ(wait_child(child), 0);
    EXPECT_EQ(read_file(), std::to_string(child)); // left behind, unlocked
    KPF *pfh = KPF_Open(path_.c_str(), 0644, nullptr);
    ASSERT_NE(pfh, nullptr);
    ASSERT_EQ(KPF_Write(pfh), 0);
    EXPECT_EQ(KPF_Remove(pfh), 0);
}

TEST_F(PidFile, OnlyTheOpenerRemovesIt) {
    KPF *pfh = KPF_Open(path_.c_str(), 0600, nullptr);
    ASSERT_NE(pfh, nullptr);
    ASSERT_EQ(KPF_Write(pfh), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        errno = 0;
        int r = KPF_Remove(pfh);
        _exit(r == -1 && errno == EPERM && access(path_.c_str(), F_OK) == 0 ? 0 : 1);
    }
    EXPECT_EQ(wait_child(child), 0);
    EXPECT_TRUE(exists());
    EXPECT_EQ(KPF_Remove(pfh), 0);
    EXPECT_FALSE(exists());
}

TEST_F(PidFile, OverlongPathIsRejected) {
    std::string longp(4097, 'a');
    errno = 0;
    EXPECT_EQ(KPF_Open(longp.c_str(), 0644, nullptr), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(PidFile, SwappedDescriptorFailsVerification) {
    KPF *pfh = KPF_Open(path_.c_str(), 0644, nullptr);
    ASSERT_NE(pfh, nullptr);
    std::string other = dir_ + "/other";
    int ofd = open(other.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(ofd, 0);
    ASSERT_GE(dup2(ofd, pfh->pf_fd), 0);
    close(ofd);
    errno = 0;
    EXPECT_EQ(KPF_Write(pfh), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(KPF_Remove(pfh), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(exists());
    struct stat st;
    ASSERT_EQ(stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0); // nothing was written to the wrong file
    EXPECT_EQ(KPF_Close(pfh), 0);
    unlink(other.c_str());
}

TEST_F(PidFile, FlopenLocksBeforeTruncating) {
    {
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "keep", 4), 4);
        close(fd);
    }
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = flopen(path_.c_str(), O_RDWR, 0);
        char c = fd >= 0 ? 'L' : 'E';
        if (write(to_parent[1], &c, 1) != 1) _exit(2);
        // Hold the lock until the parent says so (or the parent goes away).
        if (read(to_child[0], &c, 1) < 0) _exit(3);
        _exit(0);
    }
    close(to_child[0]);
    close(to_parent[1]);
    char c = 0;
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');
    errno = 0;
    EXPECT_EQ(flopen(path_.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK, 0), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EACCES) << errno;
    EXPECT_EQ(read_file(), "keep");
    // A read-only open asks for a shared lock: also refused while the writer lock is held.
    EXPECT_EQ(flopen(path_.c_str(), O_RDONLY | O_NONBLOCK, 0), -1);
    ASSERT_EQ(write(to_child[1], "x", 1), 1);
    EXPECT_EQ(wait_child(child), 0);
    // Blocking open after the holder is gone: gets the lock and truncates.
    int fd = flopen(path_.c_str(), O_WRONLY | O_TRUNC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_file(), "");
    close(fd);
    close(to_child[1]);
    close(to_parent[0]);
}

TEST_F(PidFile, FlopenMissingFileWithoutCreate) {
    errno = 0;
    EXPECT_EQ(flopen(path_.c_str(), O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
