// Start-up of the learning module and its files: "rules/gan.rule" (appended
// through one descriptor opened before the workers exist) and "train/" (a
// directory descriptor, so that chroot and a changed user do not lose it).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "learn/learn.h"
#include "learn/learn_internal.h"
#include "learn/ngx_crc32.h"

// Holds the per-process state of learning: the two paths, the tree's storage, the directory and
// GAN file descriptors, the on/off switch and the count of frozen URLs. ai_file_train_init sets up
// the tree, loads the saved rules and then opens the files; ai_train_set_owner comes later and may
// still turn learning off. Training files are reached relative to train_fd, not by path.
char GAN_FILE[256];
char TRAIN_LOG_DIR[256];

namespace {

ngx_rbtree_t cache_tree;
ngx_rbtree_node_t cache_sentinel;
int train_fd = -1;
int gan_fd = -1;
bool learning_on = false;
bool told_off = false;
uint32_t frozen_nodes = 0;

// The switch is cleared before the told_off test, so every failure takes effect but only the first
// reason is printed. An err of 0 prints "unusable", for failures without an errno.
void learning_off(const char *what, const char *path, int err) {
    learning_on = false;
    if (told_off) return;
    told_off = true;
    printf("learning off: %s %s: %s\n", what, path, err ? strerror(err) : "unusable");
    fflush(stdout);
}

// Opens both descriptors or keeps neither: if the GAN file fails, train_fd is closed again and
// learn_open_train then returns -1. An existing directory is reused.
void open_files() {
    if (mkdir(TRAIN_LOG_DIR, 0700) != 0 && errno != EEXIST) {
        learning_off("cannot create", TRAIN_LOG_DIR, errno);
        return;
    }
    train_fd = open(TRAIN_LOG_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (train_fd < 0) {
        learning_off("cannot open", TRAIN_LOG_DIR, errno);
        return;
    }
    // O_APPEND places each write at the current end of the file, also when several workers share
    // the descriptor.
    gan_fd = open(GAN_FILE, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (gan_fd < 0) {
        learning_off("cannot open", GAN_FILE, errno);
        close(train_fd);
        train_fd = -1;
        return;
    }
    learning_on = true;
}

} // namespace

bool learn_enabled() {
    return learning_on;
}
int learn_gan_fd() {
    return gan_fd;
}
bool learn_have_frozen() {
    return frozen_nodes != 0;
}
void learn_note_frozen() {
    frozen_nodes++;
}
void learn_frozen_reset() {
    frozen_nodes = 0;
}

// Earlier descriptors are replaced without being closed, so they remain the caller's concern. A
// negative one turns learning off.
void learn_use_dirs(int train_dir_fd, int gan_file_fd) {
    train_fd = train_dir_fd;
    gan_fd = gan_file_fd;
    learning_on = train_fd >= 0 && gan_fd >= 0;
    if (!cache) {
        ngx_rbtree_init(&cache_tree, &cache_sentinel, ngx_open_file_cache_rbtree_insert_value);
        cache = &cache_tree;
    }
}

int learn_open_train(const char *name, int flags) {
    if (train_fd < 0) return -1;
    return openat(train_fd, name, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void learn_write_train_txt(const char *data, size_t len) {
    if (train_fd < 0) return;
    // Per worker: a temporary file renamed over "train.txt", never a mix of two.
    char tmp[64];
    snprintf(tmp, sizeof tmp, ".train.txt.%d", int(getpid()));
    int fd = learn_open_train(tmp, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return;
    size_t off = 0;
    while (off < len) {
        ssize_t w = write(fd, data + off, len - off);
        if (w <= 0) break;
        off += size_t(w);
    }
    bool ok = off == len;
    // close can report a late write error, so its result is checked before the rename.
    if (close(fd) != 0) ok = false;
    if (!ok || renameat(train_fd, tmp, train_fd, "train.txt") != 0) unlinkat(train_fd, tmp, 0);
}

int ai_file_train_init(const char *exe_dir) {
    // Must precede ngx_rbtree_init below, which reuses the same static tree and would lose the old
    // nodes.
    if (cache) learn_reset();
    if (train_fd >= 0) close(train_fd);
    if (gan_fd >= 0) close(gan_fd);
    train_fd = gan_fd = -1;
    learning_on = false;
    told_off = false;
    // No separator is added, so exe_dir must end in "/": "/opt/x/" gives "/opt/x/rules/gan.rule".
    int a = snprintf(GAN_FILE, sizeof GAN_FILE, "%srules/gan.rule", exe_dir);
    int b = snprintf(TRAIN_LOG_DIR, sizeof TRAIN_LOG_DIR, "%strain/", exe_dir);
    // The learning module cannot work without its tree: a failed start.
    if (ngx_crc32_table_init() != 0) {
        printf("cache memory error exit ...\n");
        fflush(stdout);
        return -1;
    }
    ngx_rbtree_init(&cache_tree, &cache_sentinel, ngx_open_file_cache_rbtree_insert_value);
    cache = &cache_tree;
    // snprintf returns the length it needed, so 256 or more means a truncated path. The start
    // still succeeds, with an empty tree.
    if (a < 0 || size_t(a) >= sizeof GAN_FILE || b < 0 || size_t(b) >= sizeof TRAIN_LOG_DIR) {
        GAN_FILE[0] = TRAIN_LOG_DIR[0] = 0;
        learning_off("path too long:", exe_dir, ENAMETOOLONG);
        return 0;
    }
    // Loading does not depend on open_files, so saved rules apply even when learning is turned
    // off.
    read_gan_rule();
    open_files();
    return 0;
}

void ai_train_set_owner(int uid, int gid) {
    if (train_fd < 0) return;
    // Ownership is changed only when running as root; a gid of -1 leaves the group as it is.
    if (geteuid() == 0 && uid >= 0 &&
        fchown(train_fd, uid_t(uid), gid >= 0 ? gid_t(gid) : gid_t(-1)) != 0) {
        learning_off("cannot give to the worker user", TRAIN_LOG_DIR, errno);
        return;
    }
    if (fchmod(train_fd, 0700) != 0) {
        learning_off("cannot set mode 0700 of", TRAIN_LOG_DIR, errno);
        return;
    }
    // Learning needs to write there as the worker user.
    struct stat st;
    // Without root or a configured uid, the directory must belong to the current effective user.
    uid_t worker = (geteuid() == 0 && uid >= 0) ? uid_t(uid) : geteuid();
    if (fstat(train_fd, &st) != 0 || st.st_uid != worker)
        learning_off("not owned by the worker user:", TRAIN_LOG_DIR, 0);
}
