// The bundle around its archive: finding the program's own image, the settings record
// that the stub's settings field points to, and the installer's steps around the
// extraction: license, verify-first, target or temporary directory, the command, the
// removal afterwards.
// Owns self_opened (with the entry), out_total and the settings read from the bundle.
#include "settings.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crc32.h"
#include "extract_.h"
#include "fileio.h"
#include "globals.h"
#include "temptree.h"
#include "vxassert.h"
#include "zipformat.h"

extern char** environ;

const char* self_image_path = "/proc/self/exe";

// The marker is spelled here only, so that the packer finds it once in the image.
#define SETTINGS_FIELD_MARKER "VXSFX:settings:1"
static_assert(sizeof SETTINGS_FIELD_MARKER - 1 == SET_FIELD_MARKER_SIZE, "the marker fills its place");
__attribute__((used)) volatile unsigned char settings_field[SET_FIELD_SIZE] = SETTINGS_FIELD_MARKER;

namespace {

struct {
    unsigned char* body;
    char* target;         // default target directory, relative
    int temp;             // extract into a fresh temporary directory
    const char* command;  // NUL-terminated strings inside body
    uint32_t command_length;
    const unsigned char* license;  // inside body
    uint32_t license_length;
    int has_license;
    int verify;
    const unsigned char* label;  // inside body
    uint32_t label_length;
    const unsigned char* help;  // inside body
    uint32_t help_length;
    int needroot;
    int confirm;
    int no_progress;
} S;

char bundle_path[PATH_MAX];  // absolute path of the bundle, for the command
char target_buf[PATH_MAX];   // the target directory as make_target walked it
int created_from = -1;       // where in target_buf the directories made begin
int extracting;              // install_begin let an extraction start
int in_temp;                 // the extraction went into a temporary directory
const int stop_signals[3] = {SIGINT, SIGTERM, SIGHUP};  // see on_stop

// A string for a message: at most the length of a name, rendered by the name filter
// (command arguments and directories may be longer than its buffer takes).
const char* shown(const char* text) {
    static char cut[NAME_MAX_LEN + 1];
    size_t n = strnlen(text, NAME_MAX_LEN);
    memcpy(cut, text, n);
    cut[n] = '\0';
    return FilterName(cut);
}

/* ------------------------------------------------------------------------------------ */
/* The program's own image                                                               */
/* ------------------------------------------------------------------------------------ */

const char* search_path() {
    const char* p = getenv("PATH");
    return p ? p : "/bin:/usr/bin";
}

// The next candidate for name along a PATH value: a directory joined with the name, an
// empty directory standing for the current one. Candidates too long are passed over.
int next_in_path(const char*& p, const char* name, char* out, size_t size) {
    size_t name_length = strlen(name);
    while (p) {
        const char* colon = strchr(p, ':');
        size_t length = colon ? (size_t)(colon - p) : strlen(p);
        const char* dir = p;
        p = colon ? colon + 1 : nullptr;
        if (length == 0) {
            dir = ".";
            length = 1;
        }
        if (length + name_length + 2 > size) continue;
        memcpy(out, dir, length);
        out[length] = '/';
        memcpy(out + length + 1, name, name_length + 1);
        return 1;
    }
    return 0;
}

// Whether the directory of the image link is there (/proc/self, when /proc is mounted).
int self_dir_present() {
    char dir[PATH_MAX];
    const char* slash = strrchr(self_image_path, '/');
    size_t n = slash ? (size_t)(slash - self_image_path) : 0;
    if (n == 0 || n >= sizeof dir) return 1;
    memcpy(dir, self_image_path, n);
    dir[n] = '\0';
    struct stat st;
    return stat(dir, &st) == 0 || errno != ENOENT;
}

void note_bundle_path(const char* path) {
    size_t at = 0;
    if (path[0] != '/') {
        if (!getcwd(bundle_path, sizeof bundle_path)) {
            bundle_path[0] = '\0';
            return;
        }
        at = strlen(bundle_path);
        if (at + 1 < sizeof bundle_path) bundle_path[at++] = '/';
    }
    size_t n = strlen(path);
    if (at + n >= sizeof bundle_path) n = sizeof bundle_path - at - 1;
    memcpy(bundle_path + at, path, n);
    bundle_path[at + n] = '\0';
}

}  // namespace

void open_own_file() {
    const char* argv0 = G.archive_path;
    G.self_opened = 0;
    if (self_image_path) {
        if (open_archive(self_image_path) == 0) {
            G.self_opened = 1;
            ssize_t n = readlink(self_image_path, bundle_path, sizeof bundle_path - 1);
            bundle_path[n > 0 ? n : 0] = '\0';
            return;
        }
        // The running file is found by name only where the image link does not exist
        // at all (no /proc mounted). A link that is there but cannot be opened (a bundle
        // that may be run but not read, mode 0711) leaves no file to take: a file of the
        // same name elsewhere is someone else's archive.
        if (errno != ENOENT || self_dir_present()) {
            vx_printf(MSG_STDERR | MSG_DIAGNOSTIC, "error:  can't open zipfile [ %s ]\n", FilterArchivePath());
            G.self_opened = -1;
            return;
        }
    }
    // A bare name was found along PATH by whoever started the program; it never means a
    // file of the current directory unless PATH says so.
    if (argv0[0] && !strchr(argv0, '/')) {
        char candidate[PATH_MAX];
        const char* p = search_path();
        while (next_in_path(p, argv0, candidate, sizeof candidate)) {
            if (open_archive(candidate) != 0) continue;
            struct stat st;
            // Only what an exec would have started: a regular file with an execute bit.
            if (fstat(G.archive_fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) {
                G.self_opened = 1;
                note_bundle_path(candidate);
                return;
            }
            close_archive();
        }
    }
    note_bundle_path(argv0);
}

/* ------------------------------------------------------------------------------------ */
/* The settings record                                                                   */
/* ------------------------------------------------------------------------------------ */

namespace {

// Whether all n bytes at pos could be read.
int pread_all(off_t pos, void* dest, size_t n) { return pos >= 0 && read_archive_at(pos, dest, n) == (long)n; }

void settings_free() {
    free(S.body);
    free(S.target);
    memset(&S, 0, sizeof S);
}

int bad_settings(const char* why) {
    vx_printf(MSG_STDERR | MSG_DIAGNOSTIC, "error [%s]:  bad bundle settings: %s\n", FilterArchivePath(), why);
    settings_free();
    return RC_SEVERE;
}

// A default target is absolute, or relative and below the directory the bundle runs
// in; it has no ".." component either way.
int target_ok(const unsigned char* v, uint32_t n) {
    if (n == 0 || n > (uint32_t)NAME_MAX_LEN || memchr(v, 0, n)) return 0;
    for (uint32_t i = 0; i < n;) {
        uint32_t j = i;
        while (j < n && v[j] != '/') ++j;
        if (j - i == 2 && v[i] == '.' && v[i + 1] == '.') return 0;
        i = j + 1;
    }
    return 1;
}

}  // namespace

int settings_read() {
    settings_free();
    // Byte by byte through the volatile field: the numbers are the packer's, written
    // into the file after the build, whatever the build put there.
    unsigned char f[SET_FIELD_SIZE];
    for (unsigned i = 0; i < SET_FIELD_SIZE; ++i) f[i] = settings_field[i];
    uint64_t at = makelong64(f + SET_FIELD_OFFSET_AT);
    uint32_t length = makelong(f + SET_FIELD_LENGTH_AT), crc = makelong(f + SET_FIELD_CRC_AT);
    if (at == 0 && length == 0 && crc == 0) return RC_OK;

    if (length == 0 || length > SET_BODY_MAX) return bad_settings("length out of range");
    unsigned char t[SET_TRAILER_SIZE];
    uint64_t size = G.archive_size > 0 ? (uint64_t)G.archive_size : 0;
    if (at > size || size - at < (uint64_t)length + SET_TRAILER_SIZE ||
        !pread_all((off_t)(at + length), t, sizeof t) ||
        memcmp(t + SET_TRAILER_MAGIC_AT, SET_MAGIC, sizeof SET_MAGIC - 1) != 0)
        return bad_settings("record missing");
    if (makeword(t + SET_TRAILER_VERSION_AT) != SET_VERSION) return bad_settings("unknown version");
    if (makeword(t + SET_TRAILER_RESERVED_AT) != 0) return bad_settings("reserved field not zero");
    if (makelong(t) != length || makelong(t + SET_TRAILER_CRC_AT) != crc)
        return bad_settings("record does not match the stub");
    S.body = (unsigned char*)malloc(length + 1);
    if (!S.body) return bad_settings("no memory");
    if (!pread_all((off_t)at, S.body, length)) return bad_settings("record missing");
    S.body[length] = 0;  // the last record's text ends here for whoever scans it
    if (crc32(0, S.body, length) != crc) return bad_settings("CRC mismatch");

    unsigned seen = 0;
    for (uint32_t pos = 0; pos < length;) {
        if (length - pos < SET_RECORD_HEADER_SIZE) return bad_settings("record runs past the end");
        unsigned tag = makeword(S.body + pos);
        uint32_t n = makelong(S.body + pos + 2);
        pos += SET_RECORD_HEADER_SIZE;
        if (n > length - pos) return bad_settings("record runs past the end");
        const unsigned char* v = S.body + pos;
        pos += n;
        if (tag < TAG_TARGET || tag > TAG_LAST) return bad_settings("unknown record");
        if (seen & (1u << tag)) return bad_settings("repeated record");
        seen |= 1u << tag;
        switch (tag) {
        case TAG_TARGET:
            if (!target_ok(v, n)) return bad_settings("bad target directory");
            S.target = strndup((const char*)v, n);
            if (!S.target) return bad_settings("no memory");
            break;
        case TAG_COMMAND:
            if (n == 0 || v[0] == 0 || v[n - 1] != 0) return bad_settings("bad command");
            S.command = (const char*)v;
            S.command_length = n;
            break;
        case TAG_LICENSE:
            S.license = v;
            S.license_length = n;
            S.has_license = 1;
            break;
        case TAG_LABEL:
            if (n == 0 || memchr(v, '\n', n) || memchr(v, 0, n)) return bad_settings("bad label");
            S.label = v;
            S.label_length = n;
            break;
        case TAG_HELP:
            S.help = v;
            S.help_length = n;
            break;
        default:  // the flags carry no value
            if (n != 0) return bad_settings("bad flag record");
            if (tag == TAG_TEMPDIR)
                S.temp = 1;
            else if (tag == TAG_VERIFY)
                S.verify = 1;
            else if (tag == TAG_NEEDROOT)
                S.needroot = 1;
            else if (tag == TAG_CONFIRM)
                S.confirm = 1;
            else
                S.no_progress = 1;
            break;
        }
    }
    if (S.target && S.temp) return bad_settings("both a target and a temporary directory");
    return RC_OK;
}

int settings_have_command() { return S.command != nullptr; }

namespace {

// The label, rendered; "(none)" without one.
void show_label() {
    if (S.label)
        show_text(0, S.label, S.label_length, KEEP_NONE);
    else
        vx_printf(0, "(none)");
}

// The command's arguments, each whole however long (a long one must not hide what
// follows it), rendered, in quotes, each after a space.
void show_command(unsigned flags) {
    for (const char* a = S.command; a < S.command + S.command_length; a += strlen(a) + 1) {
        vx_printf(flags, " '");
        show_text(flags, (const unsigned char*)a, strlen(a), KEEP_NONE);
        vx_printf(flags, "'");
    }
}

}  // namespace

// The lines of the settings that bundles have always had come as they always did; the
// newer ones only where they are set.
void settings_show() {
    if (S.label) {
        vx_printf(0, "label:  ");
        show_label();
        vx_printf(0, "\n");
    }
    if (S.target)
        vx_printf(0, "target directory:  %s\n", shown(S.target));
    else
        vx_printf(0, "target directory:  %s\n", S.temp ? "(a new temporary directory)" : "(the current directory)");
    if (!S.command) {
        vx_printf(0, "command:  (none)\n");
    } else {
        vx_printf(0, "command: ");
        show_command(0);
        vx_printf(0, "\n");
    }
    if (S.has_license)
        vx_printf(0, "license:  %lu bytes\n", (unsigned long)S.license_length);
    else
        vx_printf(0, "license:  (none)\n");
    vx_printf(0, "verify first:  %s\n", S.verify ? "yes" : "no");
    if (S.confirm) vx_printf(0, "asks before the command:  yes\n");
    if (S.needroot) vx_printf(0, "needs root:  yes\n");
}

void settings_help() {
    if (!S.body) return;
    vx_printf(0, "\nWhat this bundle does (as -s shows it):\n");
    settings_show();
    if (!S.help) return;
    vx_printf(0, "\n");
    show_text(0, S.help, S.help_length, KEEP_TAB_NEWLINE);
    if (S.help_length && S.help[S.help_length - 1] != '\n') vx_printf(0, "\n");
}

/* ------------------------------------------------------------------------------------ */
/* The listing (-l) and the description of the bundle (--info)                           */
/* ------------------------------------------------------------------------------------ */

namespace {

// What the listing has counted of the selected entries. The methods seen are kept as a
// set of at most a few numbers; more than that shows as "...".
constexpr int METHODS_KEPT = 8;
struct {
    uint64_t entries, files, directories, links, bytes;
    uint32_t newest;  // DOS date and time, date in the high half
    unsigned methods[METHODS_KEPT];
    int method_count;
    int more_methods;
} L;

const char* arch_name() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__arm__)
    return "armhf";
#elif defined(__i386__)
    return "i386";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    return "ppc64el";
#elif defined(__s390x__)
    return "s390x";
#else
    return "unknown";
#endif
}

// A DOS date and time as the archive holds them, with no time zone applied.
void show_dos_time(unsigned date, unsigned time) {
    vx_printf(0, "%04u-%02u-%02u %02u:%02u", (date >> 9) + 1980, (date >> 5) & 0xF, date & 0x1F, time >> 11,
              (time >> 5) & 0x3F);
}

void note_method(unsigned method) {
    for (int i = 0; i < L.method_count; ++i)
        if (L.methods[i] == method) return;
    if (L.method_count == METHODS_KEPT) {
        L.more_methods = 1;
        return;
    }
    L.methods[L.method_count++] = method;
}

void show_info() {
    vx_printf(0, "label: ");
    show_label();
    vx_printf(0, "\n");
    vx_printf(0, "made: ");
    if (L.entries)
        show_dos_time(L.newest >> 16, L.newest & 0xFFFF);
    else
        vx_printf(0, "(unknown)");
    vx_printf(0, "\nentries: %llu\nfiles: %llu\ndirectories: %llu\nlinks: %llu\n", (unsigned long long)L.entries,
              (unsigned long long)L.files, (unsigned long long)L.directories, (unsigned long long)L.links);
    vx_printf(0, "unpacked bytes: %llu\nbundle bytes: %llu\nmethods:", (unsigned long long)L.bytes,
              (unsigned long long)G.archive_size);
    if (L.method_count == 0) vx_printf(0, " (none)");
    for (int i = 0; i < L.method_count; ++i) {
        unsigned m = L.methods[i];
        if (m == METHOD_STORED)
            vx_printf(0, " stored");
        else if (m == METHOD_DEFLATED)
            vx_printf(0, " deflated");
        else if (m == METHOD_LZMA)
            vx_printf(0, " lzma");
        else
            vx_printf(0, " method-%u", m);
    }
    vx_printf(0, "%s\n", L.more_methods ? " ..." : "");
    if (S.target) {
        vx_printf(0, "target: %s\n", shown(S.target));
    } else {
        vx_printf(0, "target: %s\n", S.temp ? "(temporary directory)" : "(current directory)");
    }
    vx_printf(0, "command:");
    if (S.command)
        show_command(0);
    else
        vx_printf(0, " (none)");
    vx_printf(0, "\n");
    if (S.has_license)
        vx_printf(0, "license: %lu bytes\n", (unsigned long)S.license_length);
    else
        vx_printf(0, "license: (none)\n");
    vx_printf(0, "verify: %s\nneeds root: %s\narchitecture: %s\n", S.verify ? "yes" : "no", S.needroot ? "yes" : "no",
              arch_name());
}

}  // namespace

void list_entry() {
    const CentralEntry& c = G.central_entry;
    size_t n = strlen(G.entry_name);
    int host = c.version_made_by[1];
    unsigned type = (c.external_attributes >> 16) & S_IFMT;
    ++L.entries;
    if (n > 0 && G.entry_name[n - 1] == '/')
        ++L.directories;
    else if (type == S_IFLNK && (host == HOST_UNIX || host == HOST_ATARI || host == HOST_BEOS))
        ++L.links;
    else
        ++L.files;
    L.bytes += c.uncompressed_size;
    uint32_t when = (uint32_t)c.mod_date << 16 | c.mod_time;
    if (L.entries == 1 || when > L.newest) L.newest = when;
    note_method(c.method);
    if (G.list_mode != LIST_ENTRIES) return;
    vx_printf(0, "%12llu  ", (unsigned long long)c.uncompressed_size);
    show_dos_time(c.mod_date, c.mod_time);
    vx_printf(0, "  %s\n", FilterName(G.entry_name));
}

void list_end() {
    if (G.list_mode == LIST_INFO) {
        show_info();
        return;
    }
    vx_printf(0, "%llu entr%s, %llu bytes\n", (unsigned long long)L.entries, L.entries == 1 ? "y" : "ies",
              (unsigned long long)L.bytes);
}

/* ------------------------------------------------------------------------------------ */
/* Before the extraction                                                                 */
/* ------------------------------------------------------------------------------------ */

namespace {

// A q at the pager's --More-- while the license is shown is no answer that accepts it:
// the text stops there and the license is declined, as by an answer of "n".
void license_pause(Globals* pG, const char* prompt, int flag) {
    if (more_prompt(pG, prompt, flag)) pG->pager_quit = 1;
}

int license_not_accepted() {
    vx_printf(MSG_STDERR, "license not accepted; nothing extracted\n");
    return RC_DECLINED;
}

int ask_license() {
    // Rendered as names are, but for line ends and tabs, so that the text cannot drive
    // the terminal.
    PauseFn pause = G.pause_fn;
    G.pause_fn = license_pause;
    show_text(MSG_STDERR, S.license, S.license_length, KEEP_TAB_NEWLINE);
    G.pause_fn = pause;
    if (G.pager_quit) {
        G.pager_quit = 0;
        return license_not_accepted();
    }
    vx_printf(MSG_STDERR | MSG_NEWLINE_BEFORE | MSG_QUERY, "Do you accept the license? [y/n] ");
    if (!read_answer(G.answer_buf, ANSWER_SIZE)) {
        vx_printf(MSG_STDERR, "\nlicense not accepted (end of input); nothing extracted\n");
        return RC_DECLINED;
    }
    if (G.answer_buf[0] == 'y' || G.answer_buf[0] == 'Y') return RC_OK;
    return license_not_accepted();
}

MessageFn outer_sink;

// The test pass's diagnostics go where an extraction's go, to standard error.
int verify_sink(Globals* pG, unsigned char* buf, unsigned long size, unsigned flags) {
    pG->test_only = 0;
    int r = outer_sink(pG, buf, size, flags);
    pG->test_only = 1;
    return r;
}

// Tests every selected entry quietly and returns the input to the central directory.
// The pattern counts are hidden from the pass so that it reports no unmatched pattern;
// the extraction that follows does.
int verify_entries(off_t central_offset) {
    int test_only = G.test_only, quiet = G.quiet, includes = G.include_count, excludes = G.exclude_count;
    G.test_only = 1;
    G.quiet += 2;
    G.include_count = G.exclude_count = 0;
    outer_sink = G.message_fn;
    G.message_fn = verify_sink;
    G.out_total = 0;
    int r = extract_or_test_files();
    G.message_fn = outer_sink;
    G.test_only = test_only;
    G.quiet = quiet;
    G.include_count = includes;
    G.exclude_count = excludes;
    if (r > RC_WARNING && r != RC_NO_MATCH && r != RC_UNSUPPORTED) {
        vx_printf(MSG_STDERR, "error:  the bundle failed its test; nothing extracted\n");
        return r;
    }
    return seek_archive(central_offset);
}

// Opens the directory at path, creating it and its missing parents. With strict set, no
// component may be a link. Notes in created_from the first component made here.
int make_target(const char* path, int strict) {
    size_t n = strlen(path);
    created_from = -1;
    if (n >= sizeof target_buf) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(target_buf, path, n + 1);
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (strict ? O_NOFOLLOW : 0);
    int fd = open(path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (char* p = target_buf; fd >= 0 && *p;) {
        if (*p == '/') {
            ++p;
            continue;
        }
        char* e = p;
        while (*e && *e != '/') ++e;
        char save = *e;
        *e = '\0';
        int next = openat(fd, p, flags);
        if (next < 0 && errno == ENOENT && mkdirat(fd, p, 0777) == 0) {
            if (created_from < 0) created_from = (int)(p - target_buf);
            next = openat(fd, p, flags);
        }
        int err = errno;
        close(fd);
        fd = next;
        errno = err;
        *e = save;
        p = e;
    }
    return fd;
}

// Removes, deepest first, the directories that make_target created.
void unmake_target() {
    if (created_from < 0) return;
    size_t n = strlen(target_buf);
    while (n > (size_t)created_from) {
        target_buf[n] = '\0';
        rmdir(target_buf);
        while (n > (size_t)created_from && target_buf[n - 1] != '/') --n;
        while (n > (size_t)created_from && target_buf[n - 1] == '/') --n;
    }
    created_from = -1;
}

// Free space for the selected entries: their bytes as the test pass counted them, and a
// block and an inode for every entry of the archive.
int check_space(int fd) {
    struct statvfs v;
    if (fstatvfs(fd, &v) != 0) {
        vx_printf(MSG_STDERR, "error:  can't find the free space (%s); nothing extracted\n", strerror(errno));
        return RC_DISK_FULL;
    }
    unsigned long long block = v.f_frsize ? v.f_frsize : v.f_bsize;
    unsigned long long entries = G.end_central.total_entries;
    unsigned long long need = G.out_total + entries * block;
    unsigned long long have = (unsigned long long)v.f_bavail * block;
    if (need > have || (v.f_files != 0 && (unsigned long long)v.f_favail < entries)) {
        vx_printf(MSG_STDERR, "error:  not enough free space: %llu bytes needed, %llu available; nothing extracted\n",
                  need, have);
        return RC_DISK_FULL;
    }
    return RC_OK;
}

}  // namespace

namespace {

// The progress of an installer's extraction on a terminal: one line, rewritten in place,
// instead of a line per entry (which the quiet level raised here hides), then a summary.
struct {
    int on;
    uint64_t done, files, total;
    uint64_t base;  // out_total when the extraction began
    unsigned shown_percent;
    uint64_t shown_done, shown_bytes;
} P;

void show_progress() {
    unsigned percent = P.total ? (unsigned)(P.done * 100 / P.total) : 100;
    uint64_t bytes = G.out_total - P.base;
    vx_printf(0, "\r%llu/%llu entries, %llu bytes, %u%%", (unsigned long long)P.done, (unsigned long long)P.total,
              (unsigned long long)bytes, percent);
    P.shown_percent = percent;
    P.shown_done = P.done;
    P.shown_bytes = bytes;
}

// Installer bundles show the progress line on a terminal unless quiet or paging (-M
// pages the entries' lines), and only when they write files.
void begin_progress() {
    memset(&P, 0, sizeof P);
    if (!S.body || S.no_progress || G.quiet > 0 || G.paging || !isatty(1)) return;
    P.on = 1;
    P.total = G.end_central.total_entries;
    P.base = G.out_total;
    G.progress = 1;
    ++G.quiet;
    show_progress();
}

void end_progress() {
    if (!P.on) return;
    P.on = 0;
    G.progress = 0;
    --G.quiet;
    if (P.shown_done != P.done || P.shown_bytes != G.out_total - P.base) show_progress();
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) strcpy(cwd, ".");
    vx_printf(0, "\nextracted %llu file%s, %llu bytes, into %s\n", (unsigned long long)P.files,
              P.files == 1 ? "" : "s", (unsigned long long)(G.out_total - P.base), shown(cwd));
}

}  // namespace

void progress_step() {
    ++P.done;
    size_t n = strlen(G.entry_name);
    if (n == 0 || G.entry_name[n - 1] != '/') ++P.files;
    unsigned percent = P.total ? (unsigned)(P.done * 100 / P.total) : 100;
    if (percent != P.shown_percent) show_progress();
}

int install_begin(off_t central_offset) {
    extracting = 0;
    if (G.test_only || G.to_stdout || G.list_mode) return RC_OK;
    if (S.needroot && geteuid() != 0) {
        vx_printf(MSG_STDERR, "error:  this bundle installs only as root (run it as root, or test it with -t)\n");
        return RC_NEEDS_ROOT;
    }
    // Answers are read one byte at a time, so that what follows them on standard input
    // is left for the command.
    if (S.command) setvbuf(stdin, nullptr, _IONBF, 0);
    int r;
    if (S.has_license && !G.accept_license && (r = ask_license()) != RC_OK) return r;
    if (S.verify && (r = verify_entries(central_offset)) != RC_OK) return r;

    const char* dir = G.target_dir ? G.target_dir : S.target;
    int fd = -1;
    sigset_t all, old;
    in_temp = 0;
    if (dir) {
        // A directory named on the command line may lead through links; the bundle's
        // own may not.
        fd = make_target(dir, !G.target_dir);
    } else if (S.temp) {
        // A signal that ends the run waits until the temporary directory has its guard.
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &old);
        // Its messages say what was wrong, naming the directory.
        fd = temp_tree_make();
        if (fd < 0) {
            sigprocmask(SIG_SETMASK, &old, nullptr);
            return RC_DISK_FULL;
        }
        in_temp = 1;
        dir = temp_tree_path();
    } else if (S.verify) {
        fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        extracting = 1;
        begin_progress();
        return RC_OK;
    }
    r = RC_DISK_FULL;
    if (fd < 0) {
        vx_printf(MSG_STDERR, "error:  can't use directory %s (%s)\n", shown(dir ? dir : "."), strerror(errno));
    } else {
        r = S.verify ? check_space(fd) : RC_OK;
        if (r == RC_OK && dir && fchdir(fd) != 0) {
            vx_printf(MSG_STDERR, "error:  can't use directory %s (%s)\n", shown(dir), strerror(errno));
            r = RC_DISK_FULL;
        }
        // The temporary directory's descriptor stays with its unit.
        if (!in_temp) close(fd);
    }
    if (r != RC_OK) {
        unmake_target();
        if (in_temp) temp_tree_remove();
    } else if (in_temp) {
        temp_tree_locate();
        temp_tree_guard();
    }
    if (in_temp) sigprocmask(SIG_SETMASK, &old, nullptr);
    in_temp &= r == RC_OK;
    extracting = r == RC_OK;
    if (extracting) begin_progress();
    return r;
}

/* ------------------------------------------------------------------------------------ */
/* After the extraction                                                                  */
/* ------------------------------------------------------------------------------------ */

namespace {

#ifdef VEXILSFX_FUZZ_EXEC
// The fuzz targets start no program: where one defines this, it takes the command's
// place in the child and ends it.
extern "C" void vexilsfx_fuzz_exec(char** argv, char** env) __attribute__((weak));
#endif

// Execs the command as an exec with a PATH search would, but never hands a file that is
// no program to a shell. Returns the error when nothing could be started; a file that is
// there but cannot be started for a missing file (ENOENT) is named in missing.
int exec_command(char** argv, char** env, char* missing, size_t size) {
#ifdef VEXILSFX_FUZZ_EXEC
    if (vexilsfx_fuzz_exec) vexilsfx_fuzz_exec(argv, env);
#endif
    missing[0] = '\0';
    if (strchr(argv[0], '/')) {
        execve(argv[0], argv, env);
        int err = errno;
        if (err == ENOENT && access(argv[0], F_OK) == 0 && strlen(argv[0]) < size) strcpy(missing, argv[0]);
        return err;
    }
    char candidate[PATH_MAX];
    const char* p = search_path();
    int err = ENOENT;
    while (next_in_path(p, argv[0], candidate, sizeof candidate)) {
        execve(candidate, argv, env);
        if (errno == EACCES)
            err = EACCES;
        else if (errno != ENOENT && errno != ENOTDIR)
            return errno;
        else if (errno == ENOENT && !missing[0] && access(candidate, F_OK) == 0 && strlen(candidate) < size)
            strcpy(missing, candidate);
    }
    return err;
}

// The command's file is there, but what it needs to start is not: the interpreter its
// "#!" line names (a script in a tree without that program, as a bare chroot), or for
// a binary the loader it asks for.
void report_missing_interpreter(const char* name, const char* path) {
    char line[256];
    ssize_t n = -1;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        n = read(fd, line, sizeof line - 1);
        close(fd);
    }
    if (n < 2 || line[0] != '#' || line[1] != '!') {
        vx_printf(MSG_STDERR, "error:  can't run %s (a program it needs to start was not found)\n", shown(name));
        return;
    }
    ssize_t i = 2;
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    ssize_t j = i;
    while (j < n && line[j] != ' ' && line[j] != '\t' && line[j] != '\n' && line[j] != '\0') ++j;
    line[j] = '\0';
    vx_printf(MSG_STDERR, "error:  can't run %s (its interpreter %s was not found)\n", shown(name),
              FilterName2(line + i));
}

char* join(const char* a, const char* b) {
    size_t m = strlen(a), n = strlen(b);
    char* s = (char*)malloc(m + n + 1);
    if (s) {
        memcpy(s, a, m);
        memcpy(s + m, b, n + 1);
    }
    return s;
}

// The command's environment: the bundle's own, with the target directory and the bundle
// file given afresh in front. env[0] and env[1] are allocated here.
char** command_env(const char* target) {
    static const char Target[] = "VEXILSFX_TARGET=", Bundle[] = "VEXILSFX_BUNDLE=";
    size_t n = 0;
    while (environ[n]) ++n;
    char** env = (char**)calloc(n + 3, sizeof(char*));
    if (!env) return nullptr;
    env[0] = join(Target, target);
    env[1] = join(Bundle, bundle_path);
    if (!env[0] || !env[1]) {
        free(env[0]);
        free(env[1]);
        free(env);
        return nullptr;
    }
    size_t k = 2;
    for (size_t i = 0; i < n; ++i)
        if (strncmp(environ[i], Target, sizeof Target - 1) != 0 && strncmp(environ[i], Bundle, sizeof Bundle - 1) != 0)
            env[k++] = environ[i];
    return env;
}

// The signals that end a run: while the command runs, the bundle passes them on, waits
// for it, clears up and then ends as the signal says.
struct sigaction saved_stops[3];
volatile sig_atomic_t command_pid;  // the command, while the bundle waits for it
volatile sig_atomic_t stop_signal;  // a stop signal received, which ends the run

void on_stop(int sig, siginfo_t* info, void*) {
    stop_signal = sig;
    // An interrupt typed at the terminal has reached the command's process group already.
    if (command_pid > 0 && !(sig == SIGINT && info->si_code == SI_KERNEL)) kill(command_pid, sig);
}

void catch_stops() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_stop;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    stop_signal = 0;
    for (int i = 0; i < 3; ++i) {
        sigaction(stop_signals[i], nullptr, &saved_stops[i]);
        // One ignored since the start (nohup) stays ignored.
        if (saved_stops[i].sa_handler != SIG_IGN) sigaction(stop_signals[i], &sa, nullptr);
    }
}

void release_stops() {
    for (int i = 0; i < 3; ++i) sigaction(stop_signals[i], &saved_stops[i], nullptr);
}

// Runs the command in the target directory, with the arguments after "--" appended.
// Its exit status is the run's; a command killed by a signal gives 128 plus its number.
int run_command() {
    size_t count = 0, extra = 0;
    for (uint32_t i = 0; i < S.command_length; ++i) count += S.command[i] == '\0';
    if (G.command_args)
        while (G.command_args[extra]) ++extra;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
    char** argv = (char**)calloc(count + extra + 1, sizeof(char*));
    char** env = command_env(cwd);
    if (!argv || !env) {
        free(argv);
        vx_printf(MSG_STDERR, "error:  can't run %s (%s)\n", shown(S.command), strerror(ENOMEM));
        return RC_CANT_RUN;
    }
    size_t k = 0;
    for (const char* a = S.command; a < S.command + S.command_length; a += strlen(a) + 1) argv[k++] = (char*)a;
    for (size_t i = 0; i < extra; ++i) argv[k++] = G.command_args[i];
    fflush(nullptr);
    // As a shell does while it waits: a quit from the terminal goes to the command, and
    // the bundle stays to clean up after it.
    signal(SIGQUIT, SIG_IGN);
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    int r;
    pid_t pid = fork();
    if (pid == 0) {
        // The stop signals caught here are the command's to take as it likes, one that
        // came before the exec included.
        for (int i = 0; i < 3; ++i)
            if (saved_stops[i].sa_handler != SIG_IGN) signal(stop_signals[i], SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        char missing[PATH_MAX];
        int err = exec_command(argv, env, missing, sizeof missing);
        if (missing[0])
            report_missing_interpreter(argv[0], missing);
        else
            vx_printf(MSG_STDERR, "error:  can't run %s (%s)\n", shown(argv[0]), strerror(err));
        _exit(err == ENOENT ? RC_NOT_FOUND : RC_CANT_RUN);
    }
    if (pid > 0) command_pid = pid;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
        vx_printf(MSG_STDERR, "error:  can't run %s (%s)\n", shown(argv[0]), strerror(errno));
        r = RC_CANT_RUN;
    } else {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        r = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    command_pid = 0;
    signal(SIGQUIT, SIG_DFL);
    free(env[0]);
    free(env[1]);
    free(env);
    free(argv);
    return r;
}

// Asks whether to run the command; 1 to run it. Only an answer beginning with y or Y
// runs it; at the end of input the run's result becomes a warning (status 1), since what
// the bundle was made to do was not done and nobody said so.
int confirm_command(int& result) {
    vx_printf(MSG_STDERR | MSG_QUERY, "Run");
    show_command(MSG_STDERR | MSG_QUERY);
    vx_printf(MSG_STDERR | MSG_QUERY, " now? [y/n] ");
    if (!read_answer(G.answer_buf, ANSWER_SIZE)) {
        vx_printf(MSG_STDERR, "\n");
        result = RC_WARNING;
        return 0;
    }
    return G.answer_buf[0] == 'y' || G.answer_buf[0] == 'Y';
}

}  // namespace

int install_end(int result) {
    if (!extracting) return result;
    extracting = 0;
    end_progress();
    // From here the run clears up after itself, and a stop signal waits for that.
    catch_stops();
    temp_tree_unguard();
    int declined = 0;
    if (S.command && !G.no_command && !stop_signal) {
        if (result != RC_OK)
            vx_printf(MSG_STDERR, "warning:  command not run: the extraction ended with status %d\n", result);
        else if (S.confirm && !confirm_command(result))
            declined = 1;
        else
            result = run_command();
    }
    if (declined) {
        // The files stay where they are, for the user to look at or run by hand.
        char cwd[PATH_MAX];
        const char* where = in_temp ? temp_tree_path() : getcwd(cwd, sizeof cwd) ? cwd : ".";
        vx_printf(MSG_STDERR, "command not run%s; the files are in %s\n", result == RC_WARNING ? " (end of input)" : "",
                  shown(where));
        if (in_temp) temp_tree_keep();
        in_temp = 0;
    } else if (in_temp) {
        in_temp = 0;
        // Files extracted for a command that was not to run are kept for the user: their
        // removal would leave nothing of a run that reports success.
        if (G.keep_temp || (S.command && G.no_command && result <= RC_WARNING && !stop_signal)) {
            if (G.quiet < 2) vx_printf(MSG_STDERR, "files kept in %s\n", shown(temp_tree_path()));
            temp_tree_keep();
        } else {
            if (chdir("/") != 0) {
            }
            if (temp_tree_remove() != RC_OK && result == RC_OK) result = RC_WARNING;
        }
    }
    release_stops();
    if (stop_signal == SIGHUP) {
        signal(SIGHUP, SIG_DFL);
        raise(SIGHUP);
    }
    return stop_signal ? RC_SIGNAL : result;
}
