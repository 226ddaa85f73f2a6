// Paths beneath the start directory: the walk that looks every path a run writes or
// changes up one component at a time from the directory the extraction started in, the
// opens, status look-ups and creations made through it, and the directory kept open
// between entries. Owns the start directory's descriptor and the run's umask; uses no
// field of G.
//
// The rule: nothing the run writes, makes or changes lies outside the start directory,
// whatever the archive names and whatever stands in the tree, links included.
//
// How it is kept:
// - No path is handed to the kernel's lookup whole. Each step opens the next directory
//   with O_NOFOLLOW relative to the one before; a symbolic link on the way is read and
//   its text walked the same way, at most WALK_MAX_LINKS links in one walk, as the
//   kernel allows.
// - An absolute link text is walked from the root, and counts as inside only once the
//   walk reaches the start directory itself (so a run in "/" follows "/bin" -> "usr/bin").
//   A name that is missing outside is as much a way out as one found there.
// - While inside, the walk keeps the device and inode of each directory from the start
//   down (chain). A ".." at the start directory is refused, and any other ".." must lead
//   back to the directory the walk came from: a directory moved elsewhere meanwhile is
//   refused, not followed.
// - The start directory is opened once per run and never by name again; a run that
//   holds no start directory (a caller that maps a single name) takes "." afresh for
//   each walk and keeps nothing.
// - What a descriptor proves: that the directory it names was beneath the start
//   directory when the walk entered it, and nothing later: someone who can write the
//   tree may move that directory anywhere meanwhile, and the descriptor follows it. So a
//   walk's position serves only the path just walked, and the directory kept between
//   entries is confirmed again for each entry, when path mapping asks for it
//   (is_kept_dir), before it serves that entry: as many levels of ".." above it as the
//   walk came down must lead to the start directory (its device and inode). What fails
//   the check is dropped and the path walked afresh. The kept directory is also dropped whenever the run waited (before a
//   question), before the links are made, and at the end of the run.
// - What the check leaves open: a directory moved within the tree keeps serving (it is
//   still beneath), and a move between the check and the entry's creation is seen no
//   more than it is by a fresh walk: the window is that of one entry's mapping, as it is
//   for a walk. No wait falls into it (a question drops the kept directory).
#include "beneath.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crc32.h"
#include "vxconsts.h"

namespace {

#ifdef O_PATH
const int DIR_OPEN = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
const int DIR_OPEN = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

const unsigned WALK_MAX_DEPTH = 1024;  // directories below the start directory
const unsigned WALK_MAX_LINKS = 40;    // links followed in one walk, as the kernel allows

struct DirId {
    dev_t dev;
    ino_t ino;
};

int start_fd = -1;
int start_for_run = 0;  // start_fd was opened for the whole run by open_start_dir
DirId start_id;

struct {
    int fd;          // the current directory; start_fd is never closed through it
    int inside;      // the position is the start directory or beneath it
    unsigned depth;  // directories below the start directory, while inside
    unsigned links;  // links followed so far
} walk = {-1, 0, 0, 0};
DirId chain[WALK_MAX_DEPTH + 1];  // chain[0] is the start directory
struct stat walk_st;              // the status of the directory the walk entered last
char link_text[LINK_MAX_LEN + 2];
// The path that path mapping has just walked to its last directory, where the walk still
// stands: creating its file needs no second walk.
char walked[NAME_MAX_LEN + 1];

// The directory that the last file was made in stays open, so that the files after it
// in the same directory need no walk, only the check (one status look-up) that it is
// still in place. It is keyed by the mapped path of the directory, and dropped whenever
// the tree may have changed beneath it by the run's own doing or by someone else's while
// the run waited: before a question, before the links are made, at the end of the run.
// The run itself never removes or replaces a directory.
// Both records start as all zeros, so that they take no room in the program's file:
// the descriptor is kept plus one (0 when none), the remembered status likewise.
struct {
    int fd1;                      // the descriptor plus one; 0 when nothing is kept
    char path[NAME_MAX_LEN + 2];  // ends in "/"; empty for the start directory
    unsigned depth;               // directories below the start, as the walk found it
    DirId id;                     // the directory's own device and inode
} kept;

inline int kept_fd() { return kept.fd1 - 1; }

int is_id(const struct stat& st, const DirId& id) { return st.st_dev == id.dev && st.st_ino == id.ino; }

void walk_move(int fd) {
    if (walk.fd >= 0 && walk.fd != start_fd) close(walk.fd);
    walk.fd = fd;
}

int open_dot() {
    int fd = open(".", DIR_OPEN);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) != 0) {
        close(fd);
        fd = -1;
    }
    if (fd >= 0) start_id = DirId{st.st_dev, st.st_ino};
    return fd;
}

void drop_kept();

// What the run has made in the directories it made itself: those directories, and the
// names made in them (files and directories). The run never removes a directory, nor a
// name it made (but a refused entry's file), before the links at the end, so in such a
// directory a name not made yet is free without a look-up. One open-addressed table of
// MADE_SLOTS holds both, a directory under the hash of its device and inode and a name
// under the hash of those and the name: two names may share a hash, and a name then
// looks made and is looked up as any other. The table is taken at the first directory
// made and holds at most half its slots: beyond that no more directories count as made
// by the run, and no name as known to be free.
struct MadeSlot {
    uint64_t key;  // 0 for an empty slot
    dev_t dev;
    ino_t ino;
};
constexpr size_t MADE_SLOTS = (size_t)1 << 16;
MadeSlot* made;
size_t made_count;

MadeSlot& made_slot(uint64_t key, dev_t dev, ino_t ino) {
    for (size_t i = key;; ++i) {
        MadeSlot& s = made[i % MADE_SLOTS];
        if (s.key == 0 || (s.key == key && s.dev == dev && s.ino == ino)) return s;
    }
}

int made_has(dev_t dev, ino_t ino, const char* leaf) {
    return made && made_slot(name_key(dev, ino, leaf), dev, ino).key != 0;
}

void made_add(dev_t dev, ino_t ino, const char* leaf) {
    if (!made) made = (MadeSlot*)calloc(MADE_SLOTS, sizeof *made);
    if (!made || made_count >= MADE_SLOTS / 2) return;
    const uint64_t key = name_key(dev, ino, leaf);
    MadeSlot& s = made_slot(key, dev, ino);
    if (s.key == 0) ++made_count;
    s = MadeSlot{key, dev, ino};
}

// The umask can only be read by setting it; within a run nothing changes it, so it is
// read once.
mode_t run_umask;
int run_umask_known = 0;

}  // namespace

mode_t current_umask() {
    if (start_for_run && run_umask_known) return run_umask;
    mode_t mask = umask(0);
    umask(mask);
    if (start_for_run) {
        run_umask = mask;
        run_umask_known = 1;
    }
    return mask;
}

uint64_t name_key(dev_t dev, ino_t ino, const char* leaf) {
    // The directory's hash above, the name's below, where the tables take their slots.
    const uint64_t id[2] = {(uint64_t)dev, (uint64_t)ino};
    const uint32_t of_dir = crc32(0, (const unsigned char*)id, sizeof id);
    const uint32_t of_name = leaf ? crc32(of_dir, (const unsigned char*)leaf, strlen(leaf)) : of_dir;
    return ((uint64_t)of_dir << 32 | of_name) | 1;
}

int known_free(dev_t dev, ino_t ino, const char* leaf) {
    // "." and ".." stand in every directory, the ones the run made too.
    if (leaf[0] == '.' && (leaf[1] == '\0' || (leaf[1] == '.' && leaf[2] == '\0'))) return 0;
    return start_for_run && made_count < MADE_SLOTS / 2 && made_has(dev, ino, nullptr) && !made_has(dev, ino, leaf);
}

void note_made(dev_t dev, ino_t ino, const char* leaf) {
    if (start_for_run && made_has(dev, ino, nullptr)) made_add(dev, ino, leaf);
}

int open_start_dir() {
    close_start_dir();
    start_fd = open_dot();
    start_for_run = start_fd >= 0;
    return start_for_run;
}

void close_start_dir() {
    drop_kept();
    walk_move(-1);
    if (start_fd >= 0) close(start_fd);
    start_fd = -1;
    start_for_run = 0;
    run_umask_known = 0;
    free(made);
    made = nullptr;
    made_count = 0;
}

int walk_begin() {
    walk_move(-1);
    walked[0] = '\0';
    // Outside a run (a caller that maps a single name), "." is taken afresh each time.
    if (!start_for_run) {
        if (start_fd >= 0) close(start_fd);
        start_fd = open_dot();
    }
    walk.inside = 1;
    walk.depth = 0;
    walk.links = 0;
    if (start_fd < 0) return WALK_FAIL;
    chain[0] = start_id;
    walk.fd = start_fd;
    return WALK_OK;
}

namespace {

// Makes the directory open in fd the position; up says it was reached by "..".
int walk_enter(int fd, int up) {
    if (fstat(fd, &walk_st) != 0 || !S_ISDIR(walk_st.st_mode)) {
        close(fd);
        return WALK_FAIL;
    }
    if (walk.inside) {
        if (up) {
            if (!is_id(walk_st, chain[--walk.depth])) {
                close(fd);
                return WALK_ESCAPE;
            }
        } else {
            if (walk.depth == WALK_MAX_DEPTH) {
                close(fd);
                return WALK_FAIL;
            }
            chain[++walk.depth] = DirId{walk_st.st_dev, walk_st.st_ino};
        }
    } else if (is_id(walk_st, start_id)) {
        walk.inside = 1;
        walk.depth = 0;
    }
    walk_move(fd);
    return WALK_OK;
}

int walk_root() {
    int fd = open("/", DIR_OPEN);
    if (fd < 0) return WALK_FAIL;
    walk.inside = 0;
    return walk_enter(fd, 0);
}

}  // namespace

int (*waits_for_name)(dev_t dev, ino_t ino, const char* name) = nullptr;

int walk_step(const char* name, int create, int* created) {
    if (!name[0] || strcmp(name, ".") == 0) return WALK_OK;
    if (strcmp(name, "..") == 0) {
        if (walk.inside && walk.depth == 0) return WALK_ESCAPE;
        int fd = openat(walk.fd, "..", DIR_OPEN);
        return fd < 0 ? WALK_FAIL : walk_enter(fd, 1);
    }
    int fd = openat(walk.fd, name, DIR_OPEN);
    if (fd >= 0) return walk_enter(fd, 0);
    struct stat st;
    if (fstatat(walk.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return WALK_FAIL;
        // A name that an entry in flight is about to make is looked up again once it is
        // made: a directory must not be made in its place meanwhile.
        if (walk.inside && waits_for_name) {
            int w = waits_for_name(chain[walk.depth].dev, chain[walk.depth].ino, name);
            if (w < 0) return WALK_FAIL;
            if (w > 0) return walk_step(name, create, created);
        }
        if (!create) return WALK_MISSING;
        if (mkdirat(walk.fd, name, 0777) != 0) return WALK_FAIL;
        *created = 1;
        const int inside = walk.inside;
        const DirId parent = chain[walk.depth];
        fd = openat(walk.fd, name, DIR_OPEN);
        int r = fd < 0 ? WALK_FAIL : walk_enter(fd, 0);
        if (inside) {
            note_made(parent.dev, parent.ino, name);
            if (r == WALK_OK && start_for_run) made_add(walk_st.st_dev, walk_st.st_ino, nullptr);
        }
        return r;
    }
    if (S_ISLNK(st.st_mode)) {
        if (++walk.links > WALK_MAX_LINKS) return WALK_FAIL;
        ssize_t n = readlinkat(walk.fd, name, link_text, LINK_MAX_LEN + 1);
        if (n < 0 || n > LINK_MAX_LEN) return WALK_FAIL;
        link_text[n] = '\0';
        return WALK_LINK;
    }
    return S_ISDIR(st.st_mode) ? WALK_FAIL : WALK_NOT_DIR;
}

int walk_path(const char* path, size_t len) {
    // What remains to be walked; a link's text takes the place of its name.
    static char rest[2 * LINK_MAX_LEN + 4];
    if (len >= sizeof rest) return WALK_FAIL;
    memmove(rest, path, len);
    rest[len] = '\0';
    if (rest[0] == '/' && walk_root() != WALK_OK) return WALK_FAIL;
    size_t at = 0;
    for (;;) {
        while (rest[at] == '/') ++at;
        if (!rest[at]) return walk.inside ? WALK_OK : WALK_ESCAPE;
        size_t end = at;
        while (rest[end] && rest[end] != '/') ++end;
        char save = rest[end];
        rest[end] = '\0';
        int created = 0;
        int r = walk_step(rest + at, 0, &created);
        rest[end] = save;
        if (r == WALK_LINK) {
            size_t tl = strlen(link_text), rl = strlen(rest + end);
            if (tl + rl + 1 > sizeof rest) return WALK_FAIL;
            memmove(rest + tl, rest + end, rl + 1);
            memcpy(rest, link_text, tl);
            at = 0;
            if (rest[0] == '/' && walk_root() != WALK_OK) return WALK_FAIL;
            continue;
        }
        // A name missing outside the tree is as much a way out of it as one found there.
        if (r == WALK_MISSING && !walk.inside) return WALK_ESCAPE;
        if (r != WALK_OK) return r;
        at = end;
    }
}

int walk_link() { return walk_path(link_text, strlen(link_text)); }

int walk_made_dir(mode_t mode, struct stat* st) {
    *st = walk_st;
    return fchmodat(walk.fd, ".", mode, 0);
}

void walk_mapped(const char* path) { strcpy(walked, path); }

namespace {

// Points *leaf at the last component of path (trailing slashes aside); returns its offset,
// the length of the directories before it.
size_t leaf_of(const char* path, const char** leaf) {
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/') --len;
    size_t cut = len;
    while (cut > 0 && path[cut - 1] != '/') --cut;
    *leaf = path + cut;
    return cut;
}

}  // namespace

int open_beneath(const char* path, const char** leaf) {
    size_t cut = leaf_of(path, leaf);
    int mapped = walk.fd >= 0 && walked[0] && strcmp(walked, path) == 0;
    if (!mapped && (walk_begin() != WALK_OK || walk_path(path, cut) != WALK_OK)) return -1;
    walked[0] = '\0';
    int fd = walk.fd == start_fd ? fcntl(start_fd, F_DUPFD_CLOEXEC, 0) : walk.fd;
    walk.fd = -1;
    return fd;
}

namespace {

// The status of the name that check_for_newer looked at last, which open_outfile needs
// again; forgotten with the kept directory.
struct {
    char path[NAME_MAX_LEN + 1];
    int found1;  // 0 nothing remembered, 1 no such name, 2 st holds its status
    struct stat st;
} statted;

void drop_kept() {
    if (kept_fd() >= 0 && kept_fd() != start_fd) close(kept_fd());
    kept.fd1 = 0;
    statted.found1 = 0;
}

// Confirms that the kept directory is still where the walk found it: as many directories
// above it as the walk came down ("..", "../..", ...: no link can stand on such a path),
// there is the start directory. A directory has one parent, so it is then beneath. The
// start directory itself is looked up as ".", for one rule.
int kept_in_place() { return dir_in_place(kept_fd(), kept.depth); }

}  // namespace

int dir_in_place(int fd, unsigned depth) {
    static char up[3 * WALK_MAX_DEPTH + 2];
    if (depth > WALK_MAX_DEPTH) return 0;
    unsigned i = 0;
    for (; i < depth; ++i) memcpy(up + 3 * i, "../", 3);
    memcpy(up + 3 * i, ".", 2);
    struct stat st;
    return fstatat(fd, up, &st, AT_SYMLINK_NOFOLLOW) == 0 && is_id(st, start_id);
}

unsigned kept_depth() { return kept.depth; }

int is_kept_dir(const char* dirs) {
    // The kept path is never longer than a mapped directory part may be (1,022 bytes
    // with its "/"), so a name that equals it is not too long either.
    if (!start_for_run || kept_fd() < 0 || dirs[0] == '/' || strcmp(dirs, kept.path) != 0) return 0;
    if (kept_in_place()) return 1;
    drop_kept();
    return 0;
}

void forget_mapped_dir() {
    walked[0] = '\0';
    drop_kept();
}

int borrow_beneath(const char* path, const char** leaf) {
    size_t cut = leaf_of(path, leaf);
    // Outside a run (a caller that maps a single name) "." may be another directory
    // each time, so nothing kept is used.
    if (start_for_run && kept_fd() >= 0 && !(walked[0] && strcmp(walked, path) == 0) &&
        strncmp(kept.path, path, cut) == 0 && kept.path[cut] == '\0')
        return kept_fd();
    if (cut >= NAME_MAX_LEN) return -1;
    int fd = open_beneath(path, leaf);
    if (fd < 0) return -1;
    drop_kept();
    // Where the walk found it, for the checks before it serves again.
    kept.fd1 = fd + 1;
    memcpy(kept.path, path, cut);
    kept.path[cut] = '\0';
    kept.depth = walk.depth;
    kept.id = chain[walk.depth];
    return fd;
}

int borrow_beneath_id(const char* path, const char** leaf, dev_t* dev, ino_t* ino) {
    int fd = borrow_beneath(path, leaf);
    if (fd >= 0) {
        *dev = kept.id.dev;
        *ino = kept.id.ino;
    }
    return fd;
}

int stat_beneath(const char* path, struct stat* st) {
    const char* leaf;
    int dir = borrow_beneath(path, &leaf);
    int found = dir >= 0 ? fstatat(dir, leaf, st, AT_SYMLINK_NOFOLLOW) == 0 : lstat(path, st) == 0;
    statted.found1 = 0;
    if (dir >= 0 && strlen(path) <= NAME_MAX_LEN && (found || errno == ENOENT)) {
        strcpy(statted.path, path);
        statted.found1 = found + 1;
        if (found) statted.st = *st;
    }
    return found ? 0 : -1;
}

int take_stat_beneath(const char* path, struct stat* st) {
    int found = start_for_run && statted.found1 > 0 && strcmp(statted.path, path) == 0 ? statted.found1 - 1 : -1;
    statted.found1 = 0;
    if (found == 1) *st = statted.st;
    return found;
}

int open_created_dir(const char* path, dev_t dev, ino_t ino) {
    // The leaf is looked up without its trailing "/", so that a link there is not followed.
    static char name[NAME_MAX_LEN + 1];
    const char* leaf;
    int dir = open_beneath(path, &leaf);
    if (dir < 0) return -1;
    size_t n = strcspn(leaf, "/");
    if (n > NAME_MAX_LEN) n = NAME_MAX_LEN;
    memcpy(name, leaf, n);
    name[n] = '\0';
    int fd = openat(dir, n ? name : ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_dev != dev || st.st_ino != ino)) {
        close(fd);
        fd = -1;
    }
    return fd;
}
