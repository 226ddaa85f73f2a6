// Unix file system: host attributes to a Unix mode, stored names to local paths with
// the creation of missing directories, and the closing of output files with their link,
// times, owner and mode. Owns may_create_dirs, the path builder's working buffer and the
// list of symbolic links that are made at the end of the run.
#include "unix_.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio.h"
#include "globals.h"
#include "process_.h"
#include "zipformat.h"

/* ------------------------------------------------------------------------------------ */
/* Attribute mapping                                                                     */
/* ------------------------------------------------------------------------------------ */

int mapattr() {
    EntryInfo* e = G.current_entry;
    uint32_t a = G.central_entry.external_attributes;
    uint32_t mode;
    if (e->host == HOST_VMS || e->host == HOST_UNIX) {
        e->file_mode = a >> 16;
        return 0;
    }
    if (e->host == HOST_AMIGA) {
        uint32_t t = (a >> 17) & 7;
        mode = t * 0100 + t * 010 + t;
    } else {
        uint32_t t = ((a & DOS_ATTR_READONLY) ? 0 : 2) + ((a & DOS_ATTR_DIR) ? 1 : 0);
        mode = 0444 | (t * 0100 + t * 010 + t);
    }
    e->file_mode = mode & ~(uint32_t)current_umask();
    return 0;
}

/* ------------------------------------------------------------------------------------ */
/* Paths beneath the start directory                                                     */
/* ------------------------------------------------------------------------------------ */

// Every path that a run writes or changes is looked up here, one component at a time
// from the directory the extraction started in, never by the kernel's lookup of the
// whole path. Each step opens the next directory with O_NOFOLLOW; a symbolic link on the
// way is read and its text walked the same way; a ".." at the start directory is refused.
// An absolute link text is walked from the root, and counts as inside only once the walk
// reaches the start directory itself (so a run in "/" follows "/bin" -> "usr/bin").
// While inside, the walk keeps the device and inode of each directory from the start down,
// and a ".." must lead back to the one it came from: a directory moved elsewhere
// meanwhile is refused, not followed.

namespace {

enum { WALK_OK, WALK_MISSING, WALK_NOT_DIR, WALK_ESCAPE, WALK_FAIL, WALK_LINK };

}  // namespace

#ifdef O_PATH
namespace {

const int DIR_OPEN = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace
#else
namespace {

const int DIR_OPEN = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace
#endif
namespace {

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
char link_text[LINK_MAX_LEN + 2];
// The path that path mapping has just walked to its last directory, where the walk still
// stands: creating its file needs no second walk.
char walked[NAME_MAX_LEN + 1];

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

// The umask can only be read by setting it; within a run nothing changes it, so it is
// read once.
void drop_kept();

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
}

namespace {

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

// Makes the directory open in fd the position; up says it was reached by "..".
int walk_enter(int fd, int up) {
    if (fstat(fd, &G.stat_buf) != 0 || !S_ISDIR(G.stat_buf.st_mode)) {
        close(fd);
        return WALK_FAIL;
    }
    if (walk.inside) {
        if (up) {
            if (!is_id(G.stat_buf, chain[--walk.depth])) {
                close(fd);
                return WALK_ESCAPE;
            }
        } else {
            if (walk.depth == WALK_MAX_DEPTH) {
                close(fd);
                return WALK_FAIL;
            }
            chain[++walk.depth] = DirId{G.stat_buf.st_dev, G.stat_buf.st_ino};
        }
    } else if (is_id(G.stat_buf, start_id)) {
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

// One component. A symbolic link leaves its text in link_text and gives WALK_LINK; with
// create, a missing directory is made (and *created set).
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
        if (!create) return WALK_MISSING;
        if (mkdirat(walk.fd, name, 0777) != 0) return WALK_FAIL;
        *created = 1;
        fd = openat(walk.fd, name, DIR_OPEN);
        return fd < 0 ? WALK_FAIL : walk_enter(fd, 0);
    }
    if (S_ISLNK(st.st_mode)) {
        ssize_t n = readlinkat(walk.fd, name, link_text, LINK_MAX_LEN + 1);
        if (n < 0 || n > LINK_MAX_LEN) return WALK_FAIL;
        link_text[n] = '\0';
        return WALK_LINK;
    }
    return S_ISDIR(st.st_mode) ? WALK_FAIL : WALK_NOT_DIR;
}

// Walks the first len bytes of path from the position, following the links on it;
// nothing is created. Ends with WALK_ESCAPE unless the position is then inside.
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
            if (++walk.links > WALK_MAX_LINKS || tl + rl + 1 > sizeof rest) return WALK_FAIL;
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

}  // namespace

int open_beneath(const char* path, const char** leaf) {
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/') --len;
    size_t cut = len;
    while (cut > 0 && path[cut - 1] != '/') --cut;
    *leaf = path + cut;
    int mapped = walk.fd >= 0 && walked[0] && strcmp(walked, path) == 0;
    if (!mapped && (walk_begin() != WALK_OK || walk_path(path, cut) != WALK_OK)) return -1;
    walked[0] = '\0';
    int fd = walk.fd == start_fd ? fcntl(start_fd, F_DUPFD_CLOEXEC, 0) : walk.fd;
    walk.fd = -1;
    return fd;
}

namespace {

// The directory that the last file was made in stays open, so that the files after it
// in the same directory need no walk at all. It is keyed by the mapped path of the
// directory, and dropped whenever the tree may have changed beneath it by the run's own
// doing or by someone else's while the run waited: before a question, before the links
// are made, at the end of the run. The run itself never removes or replaces a
// directory.
// Both records start as all zeros, so that they take no room in the program's file:
// the descriptor is kept plus one (0 when none), the remembered status likewise.
struct {
    int fd1;                      // the descriptor plus one; 0 when nothing is kept
    char path[NAME_MAX_LEN + 2];  // ends in "/"; empty for the start directory
} kept;

inline int kept_fd() { return kept.fd1 - 1; }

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
    kept.path[0] = '\0';
    statted.found1 = 0;
}

}  // namespace

void forget_mapped_dir() {
    walked[0] = '\0';
    drop_kept();
}

int borrow_beneath(const char* path, const char** leaf) {
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/') --len;
    size_t cut = len;
    while (cut > 0 && path[cut - 1] != '/') --cut;
    *leaf = path + cut;
    // Outside a run (a caller that maps a single name) "." may be another directory
    // each time, so nothing kept is used.
    if (start_for_run && kept_fd() >= 0 && !(walked[0] && strcmp(walked, path) == 0) &&
        strncmp(kept.path, path, cut) == 0 && kept.path[cut] == '\0')
        return kept_fd();
    if (cut > NAME_MAX_LEN) return -1;
    int fd = open_beneath(path, leaf);
    if (fd < 0) return -1;
    drop_kept();
    kept.fd1 = fd + 1;
    memcpy(kept.path, path, cut);
    kept.path[cut] = '\0';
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

/* ------------------------------------------------------------------------------------ */
/* Path mapping and directory creation                                                   */
/* ------------------------------------------------------------------------------------ */

namespace {

char* work_path = nullptr;
char* work_end = nullptr;
int made_dir = 0;

void release_work_path() {
    free(work_path);
    work_path = nullptr;
    work_end = nullptr;
}

int dir_error(const char* fmt, int code) {
    vx_printf(MSG_STDERR, fmt, FilterName(work_path), FilterName2(G.entry_name));
    release_work_path();
    return code;
}

const char CantCreate[] = "checkdir error:  can't create %s\n                 unable to process %s.\n";
const char NotDir[] = "checkdir error:  %s exists but is not directory\n                 unable to process %s.\n";
const char Outside[] =
    "checkdir error:  %s leads outside the extraction directory\n                 unable to process %s.\n";

int add_dir(const char* component) {
    size_t len = strlen(component);
    int first = work_end == work_path;
    memcpy(work_end, component, len + 1);
    work_end += len;
    int too_long = strlen(work_path) > DIR_PATH_MAX_LEN;
    // An empty first component (a name that begins with "/") is the empty path, which
    // neither exists nor can be made.
    int created = 0;
    int r = first && len == 0 ? WALK_MISSING : walk_step(component, G.may_create_dirs && !too_long, &created);
    if (r == WALK_LINK) {
        r = walk_path(link_text, strlen(link_text));
        // A link to nothing: the name is taken, so nothing can be made under it. Where
        // nothing may be made anyway (-f), the entry is skipped as for any missing one.
        if (r == WALK_MISSING && G.may_create_dirs) r = WALK_FAIL;
    }
    if (r == WALK_MISSING) {
        if (!G.may_create_dirs) {
            release_work_path();
            return MAP_SKIP;
        }
        if (!too_long) return dir_error(CantCreate, MAP_ERROR);
    } else if (r == WALK_NOT_DIR) {
        return dir_error(NotDir, MAP_ERROR);
    } else if (r == WALK_ESCAPE) {
        return dir_error(Outside, MAP_ERROR);
    } else if (r != WALK_OK) {
        return dir_error(CantCreate, MAP_ERROR);
    }
    if (too_long) {
        vx_printf(MSG_STDERR, "checkdir error:  path too long: %s\n", FilterName(work_path));
        release_work_path();
        return MAP_TOO_LONG;
    }
    if (created) made_dir = 1;
    *work_end++ = '/';
    *work_end = '\0';
    return MAP_OK;
}

}  // namespace

int checkdir(char* path, int code) {
    switch (code & 7) {
    case CD_BEGIN:
        release_work_path();
        walk_begin();
        work_path = (char*)malloc(strlen(G.entry_name) + 1);
        if (!work_path) return MAP_NO_MEMORY;
        work_path[0] = '\0';
        work_end = work_path;
        return MAP_OK;
    case CD_ADD_DIR: return add_dir(path);
    case CD_ADD_NAME: {
        size_t len = strlen(path);
        memcpy(work_end, path, len + 1);
        work_end += len;
        return MAP_OK;
    }
    case CD_TAKE_PATH:
        strcpy(path, work_path);
        // A file's path: the walk stands in the directory that holds it.
        if (work_end > work_path && work_end[-1] != '/') strcpy(walked, work_path);
        release_work_path();
        return MAP_OK;
    case CD_FINISH:
        // Nothing is held across entries; a buffer left by an interrupted mapping goes.
        release_work_path();
        close_start_dir();
        return MAP_OK;
    default: return CD_BAD_CODE;
    }
}

int mapname(int renamed) {
    if (G.current_entry->volume_label) return MAP_VOLUME_LABEL;
    G.may_create_dirs = (!G.freshen || renamed) ? 1 : 0;
    made_dir = 0;
    if (checkdir(nullptr, CD_BEGIN) == MAP_NO_MEMORY) return MAP_NO_MEMORY;

    const char* name = G.entry_name;
    const char* p = name;
    if (G.junk_paths) {
        const char* slash = strrchr(name, '/');
        if (slash) p = slash + 1;
    }

    // The directory components are gathered first, each followed by "/": when they
    // name the kept directory, nothing needs to be walked; otherwise they are walked
    // (and made) one by one as they come.
    char comp[NAME_MAX_LEN + 1];
    char dirs[NAME_MAX_LEN + 2];
    size_t dirs_len = 0;
    size_t n = 0;
    int quote = 0;
    long last_semi = -1;
    for (; *p; ++p) {
        unsigned char c = (unsigned char)*p;
        if (quote && c != '/') {
            quote = 0;
            comp[n++] = (char)c;
            continue;
        }
        quote = 0;
        if (c == 0x16) {
            quote = 1;
        } else if (c == '/') {
            comp[n] = '\0';
            if (strcmp(comp, "..") != 0) {
                memcpy(dirs + dirs_len, comp, n);
                dirs_len += n;
                dirs[dirs_len++] = '/';
            }
            n = 0;
            last_semi = -1;
        } else if (c == ';') {
            last_semi = (long)n;
            comp[n++] = (char)c;
        } else if ((c >= 0x20 && c <= 0x7E) || (c >= 0x80 && c <= 0xFE)) {
            comp[n++] = (char)c;
        }
    }
    comp[n] = '\0';
    dirs[dirs_len] = '\0';
    int in_kept = start_for_run && kept_fd() >= 0 && dirs[0] != '/' && dirs_len <= 1022 && strcmp(dirs, kept.path) == 0;
    if (in_kept) {
        memcpy(work_path, dirs, dirs_len + 1);
        work_end = work_path + dirs_len;
    } else {
        for (char* d = dirs; *d;) {
            char* slash = strchr(d, '/');
            *slash = '\0';
            int r = checkdir(d, CD_ADD_DIR);
            if (r > 1) return r;
            d = slash + 1;
        }
    }
    // The version suffix goes first, so that "..;1" cannot become ".." after the check.
    if (!G.keep_versions && last_semi >= 0 && comp[0]) {
        const char* q = comp + last_semi + 1;
        while (*q >= '0' && *q <= '9') ++q;
        if (*q == '\0') comp[last_semi] = '\0';
    }
    if (strcmp(comp, "..") == 0) comp[0] = '\0';

    size_t len = strlen(name);
    if (len > 0 && name[len - 1] == '/') {
        checkdir(G.entry_name, CD_TAKE_PATH);
        if (made_dir) {
            if (G.quiet == 0) vx_printf(0, "   creating: %s\n", FilterName(G.entry_name));
            // The walk stands in the new directory; its status stays in stat_buf for the
            // deferred attributes, which check that it is still the same directory.
            struct stat made = G.stat_buf;
            int fd = openat(walk.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 || fchmod(fd, (G.current_entry->file_mode & 0xFFFF & 07777) | 0700) != 0)
                perror("chmod (directory attributes) error");
            if (fd >= 0) close(fd);
            G.stat_buf = made;
            return MAP_DIR_CREATED;
        }
        return MAP_SKIP;
    }
    if (comp[0] == '\0') {
        vx_printf(MSG_STDERR, "mapname:  conversion of %s failed\n", FilterName(G.entry_name));
        release_work_path();
        return MAP_ERROR;
    }
    checkdir(comp, CD_ADD_NAME);
    checkdir(G.entry_name, CD_TAKE_PATH);
    // Nothing was walked: the file goes to the kept directory, not to where the walk
    // stands.
    if (in_kept) walked[0] = '\0';
    return MAP_OK;
}

/* ------------------------------------------------------------------------------------ */
/* Symbolic links made at the end of the run                                             */
/* ------------------------------------------------------------------------------------ */

namespace {

// A link entry is written as an ordinary placeholder file holding its target; the link
// itself is only made once every other entry has been written. An archive could
// otherwise create "lnk" -> "/etc" and then write "lnk/x" through it. The target is not
// kept meanwhile: it is read back from the placeholder when the link is made.
struct PendingLink {
    char* path;
    dev_t dev;
    ino_t ino;
    time_t atime;
    time_t mtime;
    uint32_t size;
    int live;
};

PendingLink* pending = nullptr;
size_t pending_count = 0, pending_room = 0;

int add_pending_link(const PendingLink& link) {
    if (pending_count == pending_room) {
        size_t room = pending_room ? pending_room * 2 : 16;
        PendingLink* p = (PendingLink*)realloc(pending, room * sizeof *p);
        if (!p) return 0;
        pending = p;
        pending_room = room;
    }
    PendingLink& l = pending[pending_count] = link;
    l.path = strdup(link.path);
    if (!l.path) return 0;
    ++pending_count;
    return 1;
}

}  // namespace

void forget_pending_link(dev_t dev, ino_t ino) {
    for (size_t i = 0; i < pending_count; ++i)
        if (pending[i].live && pending[i].dev == dev && pending[i].ino == ino) pending[i].live = 0;
}

namespace {

const char LinkFailed[] = "warning:  symbolic link (%s) failed\n";

// Reads the placeholder's text through fd into link_text: at most LINK_MAX_LEN bytes,
// and only the whole of a regular file of exactly size bytes. Returns 1 when it did.
int read_target(int fd, uint32_t size, const PendingLink* expect) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != (off_t)size || size > (uint32_t)LINK_MAX_LEN)
        return 0;
    if (expect && (st.st_dev != expect->dev || st.st_ino != expect->ino)) return 0;
    size_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, link_text + got, size - got, (off_t)got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        got += (size_t)n;
    }
    link_text[size] = '\0';
    return 1;
}

int make_link(const PendingLink& l) {
    const char* leaf;
    int dir = open_beneath(l.path, &leaf);
    int fd = dir >= 0 ? openat(dir, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
    int ok = fd >= 0 && read_target(fd, l.size, &l);
    if (fd >= 0) close(fd);
    if (!ok) {
        // Whatever stands under the name now is not the placeholder this run wrote.
        vx_printf(MSG_STDERR | MSG_WARNING, LinkFailed, FilterName(l.path));
        if (dir >= 0) close(dir);
        return RC_WARNING;
    }
    // The link is made under a name of its own beside the placeholder and then renamed
    // over it, so that a link that cannot be made leaves the placeholder in place.
    static unsigned serial = 0;
    char tmp[48];
    int made = 0;
    for (int tries = 0; tries < 100 && !made; ++tries) {
        snprintf(tmp, sizeof tmp, ".vxlnk%ld.%u", (long)getpid(), serial++);
        made = symlinkat(link_text, dir, tmp) == 0;
        if (!made && errno != EEXIST) break;
    }
    int result = RC_OK;
    if (!made) {
        perror("symlink error");
        result = RC_WARNING;
    } else {
        struct timespec ts[2] = {{l.atime, 0}, {l.mtime, 0}};
        if (utimensat(dir, tmp, ts, AT_SYMLINK_NOFOLLOW) != 0) {
            vx_printf(MSG_STDERR | MSG_WARNING, "warning:  can't set times for %s\n", FilterName(l.path));
            result = RC_WARNING;
        }
        if (renameat(dir, tmp, dir, leaf) != 0) {
            perror("symlink error");
            unlinkat(dir, tmp, 0);
            result = RC_WARNING;
        }
    }
    close(dir);
    return result;
}

}  // namespace

int create_deferred_links() {
    int result = RC_OK;
    if (pending_count > 0) forget_mapped_dir();
    for (size_t i = 0; i < pending_count; ++i) {
        PendingLink& l = pending[i];
        if (l.live) {
            int r = make_link(l);
            if (r > result) result = r;
        }
        free(l.path);
    }
    free(pending);
    pending = nullptr;
    pending_count = pending_room = 0;
    return result;
}

/* ------------------------------------------------------------------------------------ */
/* Closing files and restoring metadata                                                  */
/* ------------------------------------------------------------------------------------ */

namespace {

// The entry's access and modification times, from its extra field or its DOS time;
// returns the extra field's bits (UX_IDS says ids holds the owner).
unsigned entry_times(time_t& atime, time_t& mtime, uint16_t ids[2]) {
    ExtraTimes t;
    memset(&t, 0, sizeof t);
    unsigned f = G.extra_field ? ef_scan_for_qvux(G.extra_field, G.local_header.extra_length, 0, &t, ids) : 0;
    mtime = (f & UT_MTIME) ? (time_t)t.mtime : dos_to_unix_time(G.local_header.mod_date, G.local_header.mod_time);
    atime = (f & UT_ATIME) ? (time_t)t.atime : mtime;
    return f;
}

// Closes the output stream; a failed close may have lost data, as a failed write does.
int close_stream() {
    int bad = close(G.out_fd) != 0;
    G.out_fd = -1;
    G.out_mode = (mode_t)-1;
    if (!bad) return RC_OK;
    vx_printf(MSG_STDERR, "error:  can't close %s\n", FilterName(G.entry_name));
    return RC_DISK_FULL;
}

int close_link() {
    PendingLink l;
    memset(&l, 0, sizeof l);
    uint16_t ids[2] = {0, 0};
    entry_times(l.atime, l.mtime, ids);
    int fd = G.out_fd;
    struct stat st;
    int ok = fstat(fd, &st) == 0;
    int result = RC_OK;
    if (ok && st.st_size > LINK_MAX_LEN) {
        vx_printf(MSG_STDERR | MSG_WARNING, "warning:  symbolic link (%s) failed: target longer than %d bytes\n",
                  FilterName(G.entry_name), LINK_MAX_LEN);
        result = RC_WARNING;
    } else if (!ok || !read_target(fd, (uint32_t)st.st_size, nullptr)) {
        vx_printf(MSG_STDERR | MSG_WARNING, LinkFailed, FilterName(G.entry_name));
        result = RC_WARNING;
    } else {
        // The target belongs to the progress line, which -q suppresses.
        if (G.quiet == 0) vx_printf(0, "-> %s ", FilterName(link_text));
        l.path = G.entry_name;
        l.dev = st.st_dev;
        l.ino = st.st_ino;
        l.size = (uint32_t)st.st_size;
        l.live = 1;
        if (!add_pending_link(l)) {
            // Without room to remember the link, the placeholder stays a regular file.
            vx_printf(MSG_STDERR | MSG_WARNING, LinkFailed, FilterName(G.entry_name));
            result = RC_WARNING;
        }
    }
    int c = close_stream();
    return c > result ? c : result;
}

// A metadata change of the current file failed: quiet, a line of its own; otherwise the
// end of its progress line.
int attr_warning(const char* what) {
    if (G.quiet > 0)
        vx_printf(MSG_STDERR | MSG_WARNING, "warning:  can't set %s for %s\n", what, FilterName(G.entry_name));
    else
        vx_printf(MSG_STDERR | MSG_WARNING, " (warning) can't set %s", what);
    return RC_WARNING;
}

}  // namespace

int close_outfile() {
    if (G.make_symlink) return close_link();
    uint16_t ids[2] = {0, 0};
    time_t atime, mtime;
    unsigned f = entry_times(atime, mtime, ids);
    int result = RC_OK;

    // Owner, times and mode are set on the open descriptor, so that they reach the file
    // that was written even if its name were swapped meanwhile; the mode comes last.
    int fd = G.out_fd;
    int owned = G.restore_owner > 0 && (f & UX_IDS);
    if (owned && fchown(fd, ids[0], ids[1]) != 0) {
        if (G.quiet > 0)
            vx_printf(MSG_STDERR | MSG_WARNING, "warning:  can't set UID %d and/or GID %d for %s\n", (int)ids[0],
                      (int)ids[1], FilterName(G.entry_name));
        else
            vx_printf(MSG_STDERR | MSG_WARNING, " (warning) can't set UID %d and/or GID %d", (int)ids[0], (int)ids[1]);
        result = RC_WARNING;
    }
    struct timespec ts[2] = {{atime, 0}, {mtime, 0}};
    if (futimens(fd, ts) != 0) result = attr_warning("times");
    // A file created with its final mode needs no change of it, unless its owner was
    // changed, which may clear bits.
    mode_t final_mode = G.current_entry->file_mode & 0xFFFF & 07777;
    if ((owned || final_mode != G.out_mode) && fchmod(fd, final_mode) != 0) result = attr_warning("permissions");
    int c = close_stream();
    return c > result ? c : result;
}
