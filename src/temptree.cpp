// The temporary directory of a run: its making, its guard while the extraction runs and
// its removal afterwards. Owns the descriptors of TMPDIR and of the directory made, the
// directory's identity and path, and the guard process.
//
// What holds, whatever the archive, the command or another user does:
// - TMPDIR is used only when nobody but its owner (the effective user or root) can rename
//   what lies in it, or its sticky bit keeps others from renaming what is not theirs;
// - the directory is made by this unit under a fresh name with mode 0700, then opened
//   without following a link and checked: a directory of the effective user that no one
//   else may enter, the same inode as the name made. Everything else (the extraction,
//   the command's working directory, the removal) goes through that descriptor;
// - the removal enters only directories opened without following a link from one it
//   holds, and only on the tree's own mount (the same device and mount id): nothing on
//   another mount is entered, changed or removed. It holds at most KEEP_DEPTH directories
//   open; a deeper one is moved into a directory of its own and emptied from there;
// - the directory itself is removed by name from TMPDIR only while the name is still it;
//   what cannot be removed is named in a warning.
#include "temptree.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fileio.h"
#include "globals.h"

namespace {

constexpr unsigned KEEP_DEPTH = 16;        // directories the removal holds open at once
constexpr uint32_t STATX_MOUNT_ID = 0x1000;  // STATX_MNT_ID

// The kernel's statx record, of which the mask and the mount id are read.
struct KernelStatx {
    uint32_t mask;
    uint32_t before_mount[35];
    uint64_t mount;
    uint64_t spare[13];
};
static_assert(sizeof(KernelStatx) == 256, "the kernel's record size");

struct TreeId {
    dev_t dev;
    ino_t ino;
    uint64_t mount;
};

int parent_fd = -1;  // TMPDIR
int tree_fd = -1;    // the directory made
TreeId tree;
char tree_name[16];  // its name in TMPDIR
char tree_path[PATH_MAX];

int hold_fd = -1;  // where the removal moves directories too deep to hold open
char hold_name[16];
unsigned moved;  // directories moved there so far, named by their number
int left;        // something could not be removed
char where[PATH_MAX];  // the directory being emptied, for warnings

pid_t guard_pid = -1;
int guard_fd = -1;  // the guard waits for a byte or the end of this pipe

// The file open at fd: its device and inode, and its mount from statx (Linux 5.8 on) or
// name_to_handle_at (2.6.39 on). 0 when the mount cannot be told.
int identify(int fd, TreeId& id, struct stat& st) {
    if (fstat(fd, &st) != 0) return 0;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    KernelStatx x;
    if (syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_MOUNT_ID, &x) == 0 && (x.mask & STATX_MOUNT_ID)) {
        id.mount = x.mount;
        return 1;
    }
    // Given no room for the handle, the call fails with EOVERFLOW but fills in the mount.
    struct {
        unsigned bytes;
        int type;
    } handle = {0, 0};
    int mount;
    if (name_to_handle_at(fd, "", (struct file_handle*)&handle, &mount, AT_EMPTY_PATH) == 0 || errno == EOVERFLOW) {
        id.mount = (unsigned)mount;
        return 1;
    }
    return 0;
}

// Makes a directory of a fresh name (into leaf) in dir with mode 0700 and opens it: -1
// when none can be made, -2 when what was opened is not the directory made (another
// owner, access for others, another inode than the name's).
int make_dir(int dir, char* leaf, TreeId& id) {
    for (int tries = 0;; ++tries) {
        // Without getrandom (before Linux 3.17) the names need only differ: the checks
        // below and TMPDIR's own keep them from being taken over.
        unsigned char r[6];
        uint64_t v = (uint64_t)getpid() * 2654435761u ^ (uintptr_t)r ^ (uint64_t)tries << 40;
        memcpy(r, &v, sizeof r);
        if (getrandom(r, sizeof r, GRND_NONBLOCK) != (ssize_t)sizeof r) {
        }
        memcpy(leaf, "vexilsfx.", 9);
        for (int i = 0; i < 6; ++i) leaf[9 + i] = (char)('a' + r[i] % 26);
        leaf[15] = '\0';
        if (mkdirat(dir, leaf, 0700) == 0) break;
        if (errno != EEXIST || tries == 99) return -1;
    }
    int fd = openat(dir, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st, named;
    // The mode is set afresh: the umask may have taken bits, and a set-group-ID TMPDIR
    // passes its bit on.
    if (fstatat(dir, leaf, &named, AT_SYMLINK_NOFOLLOW) == 0 && identify(fd, id, st) && S_ISDIR(st.st_mode) &&
        st.st_uid == geteuid() && (st.st_mode & 077) == 0 && st.st_dev == named.st_dev &&
        st.st_ino == named.st_ino && fchmod(fd, 0700) == 0)
        return fd;
    close(fd);
    return -2;
}

/* ------------------------------------------------------------------------------------ */
/* The removal                                                                           */
/* ------------------------------------------------------------------------------------ */

size_t where_enter(const char* leaf) {
    size_t at = strlen(where), n = strlen(leaf);
    if (at + n + 2 <= sizeof where) {
        where[at] = '/';
        memcpy(where + at + 1, leaf, n + 1);
    }
    return at;
}

// A mount point gives EBUSY (to unlink and rmdir) or EXDEV (from open_child).
void warn_left(const char* leaf, int err) {
    left = 1;
    vx_printf(MSG_STDERR, "warning:  can't remove %s%s%s (%s)\n", FilterName(where), leaf ? "/" : "",
              leaf ? FilterName2(leaf) : "", err == EBUSY || err == EXDEV ? "a mount point" : strerror(err));
}

// Opens the directory leaf of dir for reading when it lies on the tree's mount; -1
// otherwise, with errno EXDEV for a directory of another mount.
int open_child(int dir, const char* leaf) {
    int path = openat(dir, leaf, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (path < 0) return -1;
    TreeId id;
    struct stat st;
    int fd = -1;
    if (!identify(path, id, st) || id.dev != tree.dev || id.mount != tree.mount) {
        errno = EXDEV;
    } else {
        // A directory made read-only (by the archive or the command) must not stop the
        // removal. The descriptor opened with O_PATH is changed through its /proc name.
        if ((st.st_mode & 0700) != 0700) {
            char proc[32];
            snprintf(proc, sizeof proc, "/proc/self/fd/%d", path);
            if (fchmodat(AT_FDCWD, proc, 0700, 0) != 0) {
            }
        }
        fd = openat(path, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    int err = errno;
    close(path);
    errno = err;
    return fd;
}

// Moves the directory leaf of dir into the holding directory, made when first needed.
int move_deep(int dir, const char* leaf) {
    TreeId id;
    if (hold_fd < 0 && (hold_fd = make_dir(tree_fd, hold_name, id)) < 0) {
        hold_fd = -1;
        return -1;
    }
    char to[16];
    snprintf(to, sizeof to, "%u", moved);
    if (renameat(dir, leaf, hold_fd, to) != 0) return -1;
    ++moved;
    return 0;
}

void clear(int fd, unsigned depth);

// Removes the directory leaf of dir with what it holds; 0 when leaf is no directory. A
// directory left because of what it keeps is not named itself.
int remove_dir(int dir, const char* leaf, unsigned depth) {
    int sub = open_child(dir, leaf);
    if (sub < 0) {
        if (errno == ENOTDIR) return 0;
        if (errno != ENOENT) warn_left(leaf, errno);
    } else if (depth == KEEP_DEPTH) {
        close(sub);
        if (move_deep(dir, leaf) != 0) warn_left(leaf, errno);
    } else {
        size_t at = where_enter(leaf);
        clear(sub, depth);
        where[at] = '\0';
        if (unlinkat(dir, leaf, AT_REMOVEDIR) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT)
            warn_left(leaf, errno);
    }
    return 1;
}

// Empties the directory open at fd, depth levels below the tree, and closes fd. The
// entries are read with getdents64 into a buffer on the stack: nothing is allocated.
void clear(int fd, unsigned depth) {
    alignas(struct dirent64) char buf[2048];
    ssize_t got;
    while ((got = getdents64(fd, (struct dirent64*)buf, sizeof buf)) > 0) {
        for (ssize_t at = 0; at < got;) {
            struct dirent64* e = (struct dirent64*)(buf + at);
            at += e->d_reclen;
            const char* n = e->d_name;
            if (n[0] == '.' && (!n[1] || (n[1] == '.' && !n[2]))) continue;
            if (depth == 0 && hold_fd >= 0 && strcmp(n, hold_name) == 0) continue;
            if (unlinkat(fd, n, 0) == 0 || errno == ENOENT) continue;
            // A directory gives EISDIR on Linux, EPERM elsewhere; an immutable file EPERM.
            int err = errno;
            if ((err == EISDIR || err == EPERM) &&
                (unlinkat(fd, n, AT_REMOVEDIR) == 0 || remove_dir(fd, n, depth + 1)))
                continue;
            warn_left(n, err);
        }
    }
    if (got < 0) warn_left(nullptr, errno);
    close(fd);
}

}  // namespace

/* ------------------------------------------------------------------------------------ */
/* Making, guarding and removing the tree                                                */
/* ------------------------------------------------------------------------------------ */

int temp_tree_make() {
    const char* base = getenv("TMPDIR");
    if (!base || !*base) base = "/tmp";
    const char* why = nullptr;
    const char* dir = base;
    struct stat st;
    parent_fd = open(base, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0 || fstat(parent_fd, &st) != 0) {
        why = strerror(errno);
    } else if (st.st_uid != 0 && st.st_uid != geteuid()) {
        // Whoever can rename what TMPDIR holds could swap the directory for his own.
        why = "it belongs to another user";
    } else if ((st.st_mode & 022) && !(st.st_mode & S_ISVTX)) {
        why = "others can write to it and it is not sticky";
    } else {
        tree_fd = make_dir(parent_fd, tree_name, tree);
        snprintf(tree_path, sizeof tree_path, "%s/%s", base, tree_name);
        if (tree_fd == -1) {
            why = strerror(errno);
        } else if (tree_fd == -2) {
            dir = tree_path;
            why = "not the directory made";
        }
    }
    if (!why) return tree_fd;
    vx_printf(MSG_STDERR, "error:  can't use directory %s (%s)\n", FilterName(dir), why);
    if (parent_fd >= 0) close(parent_fd);
    parent_fd = tree_fd = -1;
    return -1;
}

const char* temp_tree_path() { return tree_path; }

void temp_tree_locate() {
    if (!getcwd(tree_path, sizeof tree_path)) tree_path[0] = '\0';
}

namespace {

// Safe in a signal handler: the guard removes the tree and ends, and then so does the run.
void fire_guard() {
    if (guard_pid <= 0) return;
    close(guard_fd);
    while (waitpid(guard_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    guard_pid = -1;
}

}  // namespace

void temp_tree_guard() {
    int p[2];
    if (tree_fd < 0 || syscall(SYS_pipe2, p, O_CLOEXEC) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
        // The signals that end the run (sent to its whole process group, a terminal's
        // interrupt) leave the guard to do its work.
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, nullptr);
        close(p[1]);
        char c;
        ssize_t n;
        while ((n = read(p[0], &c, 1)) < 0 && errno == EINTR) {
        }
        if (n <= 0) temp_tree_remove();
        _exit(0);
    }
    close(p[0]);
    if (pid < 0) {
        close(p[1]);
        return;
    }
    guard_pid = pid;
    guard_fd = p[1];
    fatal_cleanup = fire_guard;
}

void temp_tree_unguard() {
    if (guard_pid <= 0) return;
    fatal_cleanup = nullptr;
    // The byte tells the guard that the run goes on and clears up itself.
    if (write(guard_fd, "", 1) != 1) {
    }
    fire_guard();
}

void temp_tree_forget_guard() {
    if (guard_pid <= 0) return;
    close(guard_fd);
    guard_fd = -1;
    guard_pid = -1;
}

int temp_tree_remove() {
    if (tree_fd < 0) return RC_OK;
    left = 0;
    moved = 0;
    hold_fd = -1;
    memcpy(where, tree_path, sizeof where);
    struct stat st;
    if (fstat(tree_fd, &st) == 0 && (st.st_mode & 0700) != 0700) fchmod(tree_fd, 0700);
    int fd = openat(tree_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        warn_left(nullptr, errno);
    else
        clear(fd, 0);
    // The directories moved away grow in number while they are emptied.
    if (hold_fd >= 0) {
        size_t at = where_enter(hold_name);
        for (unsigned k = 0; k < moved; ++k) {
            char leaf[16];
            snprintf(leaf, sizeof leaf, "%u", k);
            remove_dir(hold_fd, leaf, 1);
        }
        where[at] = '\0';
        close(hold_fd);
        unlinkat(tree_fd, hold_name, AT_REMOVEDIR);
    }
    // The name in TMPDIR goes only while it is still the directory made.
    int err = 0;
    if (fstatat(parent_fd, tree_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        err = errno;
    else if (st.st_dev != tree.dev || st.st_ino != tree.ino)
        err = EBUSY;
    if (!err && unlinkat(parent_fd, tree_name, AT_REMOVEDIR) != 0) err = errno;
    if (err) {
        where[strlen(tree_path)] = '\0';
        warn_left(nullptr, err);
    }
    temp_tree_keep();
    return left ? RC_WARNING : RC_OK;
}

void temp_tree_keep() {
    if (tree_fd >= 0) close(tree_fd);
    if (parent_fd >= 0) close(parent_fd);
    tree_fd = parent_fd = -1;
}
