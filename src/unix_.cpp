// Unix file system: host attributes to a Unix mode, stored names to local paths with
// the creation of missing directories (walked beneath the start directory), and the
// closing of output files with their link, times, owner and mode. Owns may_create_dirs,
// the path builder's working buffer and the list of symbolic links that are made at the
// end of the run.
#include "unix_.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "beneath.h"
#include "fileio.h"
#include "globals.h"
#include "records.h"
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
        r = walk_link();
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
    int in_kept = is_kept_dir(dirs);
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
            if (walk_made_dir((G.current_entry->file_mode & 0xFFFF & 07777) | 0700, &G.stat_buf) != 0)
                perror("chmod (directory attributes) error");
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
    // The walk stands in the directory that holds the file, unless nothing was walked:
    // then the file goes to the kept directory.
    if (!in_kept) walk_mapped(G.entry_name);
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

char link_text[LINK_MAX_LEN + 1];  // the target read back from a placeholder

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
    // over it. A link that cannot be made takes the placeholder away, which was just
    // found to be this run's, as the rename would have replaced it.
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
    } else {
        struct timespec ts[2] = {{l.atime, 0}, {l.mtime, 0}};
        if (utimensat(dir, tmp, ts, AT_SYMLINK_NOFOLLOW) != 0) {
            vx_printf(MSG_STDERR | MSG_WARNING, "warning:  can't set times for %s\n", FilterName(l.path));
            result = RC_WARNING;
        }
        if (renameat(dir, tmp, dir, leaf) != 0) {
            perror("symlink error");
            unlinkat(dir, tmp, 0);
            made = 0;
        }
    }
    if (!made) {
        unlinkat(dir, leaf, 0);
        result = RC_WARNING;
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

// A link is made only of data that checked out: what decoding them gave (decoded; above a
// warning they are bad), their declared size and their CRC, as the caller then judges
// them too and says what was wrong. A link that will not be made leaves no file holding
// its target: the placeholder goes, as long as the name still holds it (the removal of a
// file that an entry refused at its data does the same).
int close_link(int decoded) {
    PendingLink l;
    memset(&l, 0, sizeof l);
    uint16_t ids[2] = {0, 0};
    entry_times(l.atime, l.mtime, ids);
    int fd = G.out_fd;
    struct stat st;
    int ok = fstat(fd, &st) == 0;
    int result = RC_OK, made = 0;
    if (decoded > RC_WARNING || G.write_failed || G.output_over || G.output_left != 0 ||
        G.running_crc != G.local_header.crc) {
        // The caller says what was wrong.
    } else if (ok && st.st_size > LINK_MAX_LEN) {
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
        made = add_pending_link(l);
        if (!made) {
            vx_printf(MSG_STDERR | MSG_WARNING, LinkFailed, FilterName(G.entry_name));
            result = RC_WARNING;
        }
    }
    if (!made) unlink_output(fd);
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

int close_outfile(int decoded) {
    if (G.make_symlink) return close_link(decoded);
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
