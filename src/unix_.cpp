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

/* ------------------------------------------------------------------------------------ */
/* Attribute mapping                                                                     */
/* ------------------------------------------------------------------------------------ */

int mapattr() {
    EntryInfo* e = G.current_entry;
    uint32_t a = G.central_entry.external_attributes;
    uint32_t mode;
    if (e->host == 2 || e->host == 3) {
        e->file_mode = a >> 16;
        return 0;
    }
    if (e->host == 1) {
        uint32_t t = (a >> 17) & 7;
        mode = t * 0100 + t * 010 + t;
    } else {
        uint32_t t = ((a & 0x01) ? 0 : 2) + ((a & 0x10) ? 1 : 0);
        mode = 0444 | (t * 0100 + t * 010 + t);
    }
    mode_t mask = umask(0);
    umask(mask);
    e->file_mode = mode & ~(uint32_t)mask;
    return 0;
}

/* ------------------------------------------------------------------------------------ */
/* Path mapping and directory creation                                                   */
/* ------------------------------------------------------------------------------------ */

static char* work_path = nullptr;
static char* work_end = nullptr;
static int made_dir = 0;

static void release_work_path() {
    free(work_path);
    work_path = nullptr;
    work_end = nullptr;
}

static int add_dir(const char* component) {
    size_t len = strlen(component);
    memcpy(work_end, component, len + 1);
    work_end += len;
    int too_long = strlen(work_path) > 1021;
    if (stat(work_path, &G.stat_buf) != 0) {
        if (!G.may_create_dirs) {
            release_work_path();
            return MAP_SKIP;
        }
        if (too_long) {
            vx_printf(MSG_STDERR, "checkdir error:  path too long: %s\n", FilterName(work_path));
            release_work_path();
            return MAP_TOO_LONG;
        }
        if (mkdir(work_path, 0777) != 0) {
            vx_printf(MSG_STDERR, "checkdir error:  can't create %s\n                 unable to process %s.\n",
                      FilterName(work_path), FilterName2(G.entry_name));
            release_work_path();
            return MAP_ERROR;
        }
        made_dir = 1;
    } else if (!S_ISDIR(G.stat_buf.st_mode)) {
        vx_printf(MSG_STDERR, "checkdir error:  %s exists but is not directory\n                 unable to process %s.\n",
                  FilterName(work_path), FilterName2(G.entry_name));
        release_work_path();
        return MAP_ERROR;
    } else if (too_long) {
        vx_printf(MSG_STDERR, "checkdir error:  path too long: %s\n", FilterName(work_path));
        release_work_path();
        return MAP_TOO_LONG;
    }
    *work_end++ = '/';
    *work_end = '\0';
    return MAP_OK;
}

int checkdir(char* path, int code) {
    switch (code & 7) {
    case CD_BEGIN:
        release_work_path();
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

    char comp[NAME_MAX_LEN + 1];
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
                int r = checkdir(comp, CD_ADD_DIR);
                if (r > 1) return r;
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
    if (strcmp(comp, "..") == 0) comp[0] = '\0';
    if (!G.keep_versions && last_semi >= 0 && comp[0]) {
        const char* q = comp + last_semi + 1;
        while (*q >= '0' && *q <= '9') ++q;
        if (*q == '\0') comp[last_semi] = '\0';
    }

    size_t len = strlen(name);
    if (len > 0 && name[len - 1] == '/') {
        checkdir(G.entry_name, CD_TAKE_PATH);
        if (made_dir) {
            if (G.quiet == 0) vx_printf(0, "   creating: %s\n", FilterName(G.entry_name));
            if (chmod(G.entry_name, (G.current_entry->file_mode & 0xFFFF) | 0700) != 0)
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
    return MAP_OK;
}

/* ------------------------------------------------------------------------------------ */
/* Symbolic links made at the end of the run                                             */
/* ------------------------------------------------------------------------------------ */

// A link entry is written as an ordinary placeholder file holding its target; the link
// itself is only made once every other entry has been written. An archive could
// otherwise create "lnk" -> "/etc" and then write "lnk/x" through it.
struct PendingLink {
    char* path;
    char* target;
    dev_t dev;
    ino_t ino;
    int live;
};

static PendingLink* pending = nullptr;
static size_t pending_count = 0, pending_room = 0;

static int add_pending_link(const char* path, char* target, dev_t dev, ino_t ino) {
    if (pending_count == pending_room) {
        size_t room = pending_room ? pending_room * 2 : 16;
        PendingLink* p = (PendingLink*)realloc(pending, room * sizeof *p);
        if (!p) return 0;
        pending = p;
        pending_room = room;
    }
    char* copy = strdup(path);
    if (!copy) return 0;
    pending[pending_count++] = PendingLink{copy, target, dev, ino, 1};
    return 1;
}

void forget_pending_link(dev_t dev, ino_t ino) {
    for (size_t i = 0; i < pending_count; ++i)
        if (pending[i].live && pending[i].dev == dev && pending[i].ino == ino) pending[i].live = 0;
}

int create_deferred_links() {
    for (size_t i = 0; i < pending_count; ++i) {
        PendingLink& l = pending[i];
        struct stat st;
        // Only the placeholder this run wrote is replaced; anything else that now stands
        // under the name is left alone.
        if (l.live && lstat(l.path, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == l.dev && st.st_ino == l.ino) {
            if (unlink(l.path) != 0 || symlink(l.target, l.path) != 0) perror("symlink error");
        }
        free(l.path);
        free(l.target);
    }
    free(pending);
    pending = nullptr;
    pending_count = pending_room = 0;
    return RC_OK;
}

/* ------------------------------------------------------------------------------------ */
/* Closing files and restoring metadata                                                  */
/* ------------------------------------------------------------------------------------ */

static void close_link() {
    uint32_t size = G.local_header.uncompressed_size;
    struct stat st;
    int ok = fstat(fileno(G.out_file), &st) == 0;
    // A file shorter than the recorded size cannot give the whole target; knowing that
    // from its status spares allocating a buffer of whatever size the header claims.
    char* target = ok && st.st_size >= (off_t)size ? (char*)malloc((size_t)size + 1) : nullptr;
    fclose(G.out_file);
    G.out_file = target ? fopen(G.entry_name, "rb") : nullptr;
    if (!target || !G.out_file || fread(target, 1, size, G.out_file) != size) {
        vx_printf(MSG_STDERR | MSG_WARNING, "warning:  symbolic link (%s) failed\n", FilterName(G.entry_name));
        free(target);
        if (G.out_file) fclose(G.out_file);
        G.out_file = nullptr;
        return;
    }
    fclose(G.out_file);
    G.out_file = nullptr;
    target[size] = '\0';
    vx_printf(0, "-> %s ", FilterName(target));
    if (!add_pending_link(G.entry_name, target, st.st_dev, st.st_ino)) {
        // Without room to remember the link, the placeholder stays a regular file.
        vx_printf(MSG_STDERR | MSG_WARNING, "warning:  symbolic link (%s) failed\n", FilterName(G.entry_name));
        free(target);
    }
}

void close_outfile() {
    if (G.make_symlink) {
        close_link();
        return;
    }
    ExtraTimes t;
    memset(&t, 0, sizeof t);
    uint16_t ids[2] = {0, 0};
    unsigned f = G.extra_field ? ef_scan_for_qvux(G.extra_field, G.local_header.extra_length, 0, &t, ids) : 0;
    time_t mtime = (f & UT_MTIME) ? (time_t)t.mtime : dos_to_unix_time(G.local_header.mod_date, G.local_header.mod_time);
    time_t atime = (f & UT_ATIME) ? (time_t)t.atime : mtime;

    // Owner, times and mode are set on the open descriptor, so that they reach the file
    // that was written even if its name were swapped meanwhile; the mode comes last.
    int fd = fileno(G.out_file);
    fflush(G.out_file);
    if (G.restore_owner > 0 && (f & UX_IDS) && fchown(fd, ids[0], ids[1]) != 0) {
        if (G.quiet > 0)
            vx_printf(MSG_STDERR | MSG_WARNING, "warning:  can't set UID %d and/or GID %d for %s\n", (int)ids[0],
                      (int)ids[1], FilterName(G.entry_name));
        else
            vx_printf(MSG_STDERR | MSG_WARNING, " (warning) can't set UID %d and/or GID %d", (int)ids[0], (int)ids[1]);
    }
    struct timespec ts[2];
    ts[0].tv_sec = atime;
    ts[0].tv_nsec = 0;
    ts[1].tv_sec = mtime;
    ts[1].tv_nsec = 0;
    if (futimens(fd, ts) != 0) {
        if (G.quiet > 0)
            vx_printf(MSG_STDERR | MSG_WARNING, "warning:  can't set times for %s\n", FilterName(G.entry_name));
        else
            vx_printf(MSG_STDERR | MSG_WARNING, " (warning) can't set times");
    }
    if (fchmod(fd, G.current_entry->file_mode & 0xFFFF & 07777) != 0) perror("chmod (file attributes) error");
    fclose(G.out_file);
    G.out_file = nullptr;
}
