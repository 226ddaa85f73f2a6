// Extraction: walks the central directory in batches, selects and checks entries, finds
// their local headers, decides on existing files, extracts or tests each entry and sets
// the deferred attributes of created directories at the end of the run.
// Owns entry_batch, current_entry, answer_buf, make_symlink, copy_next and copy_count.
#include "extract_.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <sys/stat.h>

#include "beneath.h"
#include "fileio.h"
#include "decoder.h"
#include "inflate.h"
#include "lzmadec.h"
#include "match.h"
#include "parallel.h"
#include "records.h"
#include "settings.h"
#include "ttyio.h"
#include "unix_.h"
#include "zipformat.h"

// The file-type bits of a Unix mode are the same in the format as on the hosts built for.
static_assert(S_IFMT == 0xF000 && S_IFLNK == 0xA000, "Unix file-type bits as the format stores them");

namespace {

const char CentSigMsg[] = "error:  expected central file header signature not found (file #%u).\n";
const char BadOffsetMsg[] = "file #%lld:  bad zipfile offset (%s):  %lld\n";
const char FilenameNotMatched[] = "caution: filename not matched:  %s\n";
const char ExclFilenameNotMatched[] = "caution: excluded filename not matched:  %s\n";
const char Recompensate[] = "  (attempting to re-compensate)\n";

void raise_to(int& result, int r) {
    if (r > result) result = r;
}

// The run's result is set, not raised, by some failures. The results of the entries
// handed out before count first, as they would in the serial run.
void set_result(int& result, int r) {
    parallel_drain();
    result = r;
}

/* ------------------------------------------------------------------------------------ */
/* Entry support checks                                                                  */
/* ------------------------------------------------------------------------------------ */

// Prints a refusal unless quiet and returns 0, the refused entry's result.
int refuse(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int refuse(const char* fmt, ...) {
    if (G.quiet == 0) {
        va_list ap;
        va_start(ap, fmt);
        vx_vprintf(MSG_DIAGNOSTIC | MSG_STDERR, fmt, ap);
        va_end(ap);
    }
    return 0;
}

}  // namespace

namespace {

int copy_entry();

// Set when the entry just handled was refused for what its data's header asked for: the
// driver counts it as skipped, not as handled.
bool entry_refused = false;

// Label flags of a method's action line.
enum : unsigned {
    SHOWS_LINK = 1,   // a link entry says "linking" instead
    SHOWS_EMPTY = 2,  // with -a an entry of size 0 is labelled "[empty] "
};

// The methods the entries' data can have: the stem of the action line's verb, what its
// error says the stub failed to do, and the decoder, which keeps the contract of decoder.h.
struct Method {
    uint16_t number;
    uint8_t labels;
    const char* stem;
    const char* task;
    // Reads what the data say of themselves before anything is shown or made for the
    // entry: 0 when the entry can be decoded, else the memory it would need beyond
    // what the stub allocates. Null where the data have no such header.
    uint64_t (*start)();
    int (*decode)();
};

const Method methods[] = {
    {METHOD_STORED, SHOWS_LINK | SHOWS_EMPTY, "extract", "copy", nullptr, copy_entry},
    {METHOD_DEFLATED, 0, "inflat", "inflate", nullptr, inflate},
    {METHOD_LZMA, 0, "extract", "decode LZMA", lzma_start, lzma_decode},
};

const Method* find_method(unsigned number) {
    for (const Method& m : methods)
        if (m.number == number) return &m;
    return nullptr;
}

}  // namespace

int check_entry_support() {
    EntryInfo* e = G.current_entry;
    const CentralEntry& c = G.central_entry;
    e->encrypted = c.general_flags & FLAG_ENCRYPTED;
    e->has_descriptor = (c.general_flags & FLAG_DESCRIPTOR) ? 1 : 0;
    e->is_text = c.internal_attributes & INTERNAL_TEXT;
    e->crc = c.crc;
    e->compressed_size = c.compressed_size;
    e->uncompressed_size = c.uncompressed_size;
    e->method = c.method;
    e->convert_text = G.text_mode == 0 ? 0 : G.text_mode == 1 ? e->is_text : 1;

    unsigned v = c.version_needed[0];
    unsigned h = c.version_needed[1];
    const char* skip_fmt = "   skipping: %-22s  need %s compat. v%u.%u (can do v%u.%u)\n";
    if (h == HOST_VMS) {
        if (v > VERSION_VMS)
            return refuse(skip_fmt, FilterName(G.entry_name), "VMS", v / 10, v % 10, VERSION_VMS / 10,
                          VERSION_VMS % 10);
        if (!G.test_only && !G.always_overwrite) {
            vx_printf(MSG_DIAGNOSTIC | MSG_QUERY | MSG_STDERR, "\n%s:  stored in VMS format.  Extract anyway? (y/n) ",
                      FilterName(G.entry_name));
            // At end of input the buffer keeps its earlier answer, which then decides.
            read_answer(G.answer_buf, ANSWER_SIZE);
            if (G.answer_buf[0] != 'y' && G.answer_buf[0] != 'Y') return 0;
        }
    } else if (v > VERSION_READ) {
        return refuse(skip_fmt, FilterName(G.entry_name), "PK", v / 10, v % 10, VERSION_READ / 10, VERSION_READ % 10);
    }
    if (!find_method(c.method))
        return refuse("   skipping: %-22s  unsupported compression method %d\n", FilterName(G.entry_name),
                      (int)c.method);
    if (e->encrypted || (c.general_flags & FLAG_STRONG_ENCRYPTION))
        return refuse("   skipping: %-22s  encrypted (not supported)\n", FilterName(G.entry_name));
    if (c.general_flags & FLAG_PATCHED)
        return refuse("   skipping: %-22s  patched data (not supported)\n", FilterName(G.entry_name));
    mapattr();
    // A 32-bit offset as the format's readers have always taken it; a wider one can only
    // have come from the ZIP64 extra field.
    uint64_t off = c.local_header_offset;
    e->offset = off > UINT32_MAX ? (off_t)off : archive_offset((uint32_t)off);
    return 1;
}

/* ------------------------------------------------------------------------------------ */
/* One entry                                                                             */
/* ------------------------------------------------------------------------------------ */

namespace {

const char ActionFmt[] = "%8sing: %-22s  %s%s";

// A stored entry goes to the output sink in pieces of 32 KiB (the last one shorter),
// counted from the entry's first byte. What the input buffer holds of it is gathered in
// window; the rest is read from the archive straight into the memory that flush takes
// it from, so that between the read, the CRC and the write nothing is copied: into
// window to complete a piece, else four pieces at a time into a block of its own.
// write_failed and output_over only change inside flush, so testing them after each
// flush stops the copy at the same byte as gathering byte by byte would.
void copy_stored() {
    G.copy_next = G.window;
    G.copy_count = 0;
    uint32_t n = G.in_left > 0 ? (uint32_t)G.in_left : 0;
    while (n > 0) {
        uint32_t k = WINDOW_SIZE - G.copy_count;
        if (k > n) k = n;
        memcpy(G.copy_next, G.in_next, k);
        G.in_next += k;
        G.in_left -= (int)k;
        G.copy_next += k;
        G.copy_count += k;
        n -= k;
        if (G.copy_count == WINDOW_SIZE) {
            flush(G.window, WINDOW_SIZE);
            G.copy_next = G.window;
            G.copy_count = 0;
            if (G.write_failed || G.output_over) return;
        }
    }
    // Here the input buffer is used up, and the archive's reads go on at the entry's
    // next byte; compressed_left bytes of it are still to come.
    if (G.compressed_left <= 0) {
        if (G.copy_count > 0) flush(G.window, G.copy_count);
        return;
    }
    // Large reads for the part that the input buffer does not hold.
    unsigned char* block = G.compressed_left > (off_t)STREAM_BLOCK_SIZE ? stream_block : nullptr;
    while (G.compressed_left > 0 && !G.write_failed && !G.output_over) {
        if (G.copy_count > 0 || !block) {
            uint32_t want = WINDOW_SIZE - G.copy_count;
            if ((off_t)want > G.compressed_left) want = (uint32_t)G.compressed_left;
            uint32_t got = read_stream(G.copy_next, want);
            G.copy_count += got;
            G.copy_next += got;
            G.compressed_left -= got;
            if (got < want || G.compressed_left == 0) break;
            if (G.copy_count == WINDOW_SIZE) {
                flush(G.window, WINDOW_SIZE);
                G.copy_next = G.window;
                G.copy_count = 0;
            }
        } else {
            uint32_t want = STREAM_BLOCK_SIZE;
            if ((off_t)want > G.compressed_left) want = (uint32_t)G.compressed_left;
            uint32_t got = read_stream(block, want);
            G.compressed_left -= got;
            flush_pieces(block, got);
            if (got < want) break;
        }
    }
    if (G.copy_count > 0 && !G.write_failed && !G.output_over) flush(G.window, G.copy_count);
    // The input buffer holds none of the bytes now in front of the archive's position.
    drop_input();
}

int extract_or_test_limited();
int finish_entry(const Method& m);

// An entry whose data are a symbolic link's target, which is made as a link. (Out of
// line: inlined into its one caller it takes more bytes.)
__attribute__((noinline)) bool entry_is_link() {
    const EntryInfo* e = G.current_entry;
    int link_host = e->host == HOST_UNIX || e->host == HOST_ATARI || e->host == HOST_BEOS;
    return (e->file_mode & S_IFMT) == S_IFLNK && link_host && !G.test_only && !G.to_stdout &&
           G.local_header.uncompressed_size != 0;
}

}  // namespace

// In a worker: the entry that the driver prepared, from its data on.
int extract_handed_entry() {
    G.output_limited = 1;
    G.output_over = 0;
    G.output_left = G.current_entry->uncompressed_size;
    G.running_crc = 0;
    G.new_output = 1;
    defer_leftover_input();
    const Method* m = find_method(G.local_header.method);
    int r = RC_WARNING;
    if (m) {
        // The driver has read the data's own header already and accepted it.
        if (m->start) m->start();
        r = finish_entry(*m);
    } else {
        undefer_input();
    }
    G.output_limited = 0;
    return r;
}

// The entry's output is held to the uncompressed size of its central header: nothing
// beyond it is written, and an entry that comes out longer or shorter is bad.
int extract_or_test_entry() {
    G.output_limited = 1;
    G.output_over = 0;
    G.output_left = G.current_entry->uncompressed_size;
    int r = extract_or_test_limited();
    G.output_limited = 0;
    return r;
}

namespace {

// Reports an output of the wrong size after the action line; RC_ERROR, or RC_OK when
// the size is right.
int check_output_size() {
    uint64_t want = G.current_entry->uncompressed_size;
    // After a write error at which the user went on, the output stops short on purpose
    // and the CRC tells the rest.
    if (!G.output_over && (G.output_left == 0 || G.write_failed)) return RC_OK;
    if (G.quiet > 0) vx_printf(MSG_DIAGNOSTIC | MSG_STDERR, "%-22s ", FilterName(G.entry_name));
    if (G.output_over)
        vx_printf(MSG_DIAGNOSTIC | MSG_STDERR, " bad size: more data than the %llu bytes declared\n",
                  (unsigned long long)want);
    else
        vx_printf(MSG_DIAGNOSTIC | MSG_STDERR, " bad size %llu  (should be %llu)\n",
                  (unsigned long long)(want - G.output_left), (unsigned long long)want);
    return RC_ERROR;
}

// The stored method: the data are the output.
int copy_entry() {
    copy_stored();
    return DECODE_OK;
}

// The line that names the entry before its data are handled (the testing line is out
// already): unless -t or quiet.
void show_action(const Method& m) {
    if (G.test_only || G.quiet != 0) return;
    if ((m.labels & SHOWS_LINK) && G.make_symlink) {
        vx_printf(0, ActionFmt, "link", FilterName(G.entry_name), "", "");
        return;
    }
    const char* label = "";
    if (G.text_mode == 1) {
        if ((m.labels & SHOWS_EMPTY) && G.local_header.uncompressed_size == 0)
            label = "[empty] ";
        else
            label = G.current_entry->is_text ? "[text]  " : "[binary]";
    }
    vx_printf(0, ActionFmt, m.stem, FilterName(G.entry_name), label, G.to_stdout ? "\n" : "");
}

// The entry's result for what its decoder returned, after the error line.
int decode_result(const Method& m, int r) {
    // Decoding stops once the output passes the declared size; that is reported as a bad
    // size afterwards, not as bad compressed data.
    if (G.output_over || r == DECODE_OK) return RC_OK;
    const char* why = r == DECODE_NO_MEMORY ? "not enough memory to " : "invalid compressed data to ";
    if (G.quiet > 0)
        vx_printf(MSG_DIAGNOSTIC | MSG_STDERR, "  error:  %s%s %s\n", why, m.task, FilterName(G.entry_name));
    else
        vx_printf(MSG_DIAGNOSTIC | MSG_STDERR, "\n  error:  %s%s\n", why, m.task);
    return r == DECODE_NO_MEMORY ? RC_INFLATE_NO_MEMORY : RC_ERROR;
}

int extract_or_test_limited() {
    G.running_crc = 0;
    G.new_output = 1;

    // Where the entry's data are, for a worker that reads them on its own.
    const int64_t data_at = (int64_t)input_at();
    const int64_t compressed = (int64_t)G.compressed_left;
    // The name was found free and its file is still to be made, by a worker if one
    // takes the entry.
    const int later = parallel_take_later();

    // The data's own header may refuse the entry before it is named or its file made.
    defer_leftover_input();
    const Method* m = find_method(G.local_header.method);
    if (m && m->start) {
        uint64_t need = m->start();
        if (need != 0) {
            refuse("   skipping: %-22s  LZMA dictionary of %llu bytes (can do %llu)\n", FilterName(G.entry_name),
                   (unsigned long long)need, (unsigned long long)LZMA_WINDOW_MAX);
            entry_refused = true;
            if (!G.test_only && !G.to_stdout) drop_outfile();
            undefer_input();
            return RC_OK;
        }
    }

    if (G.test_only) {
        if (G.quiet == 0) vx_printf(0, ActionFmt, "test", FilterName(G.entry_name), "", "");
    } else if (G.to_stdout) {
    } else if (!(later && m)) {
        int replaced = 0;
        int r = open_outfile(&replaced);
        // A symbolic link placeholder of this run that stood under the name must not be
        // turned into a link at the end.
        if (replaced) forget_pending_link(G.stat_buf.st_dev, G.stat_buf.st_ino);
        if (r != 0) {
            undefer_input();
            return RC_DISK_FULL;
        }
    }

    if (!m) {
        vx_printf(MSG_DIAGNOSTIC | MSG_STDERR, "%s:  unknown compression method\n", FilterName(G.entry_name));
        // The empty file is closed here so that its descriptor is not left open.
        if (!G.test_only && !G.to_stdout && G.out_fd >= 0) {
            close(G.out_fd);
            G.out_fd = -1;
        }
        undefer_input();
        return RC_WARNING;
    }
    if (parallel_on()) {
        int h = parallel_hand_out(data_at, compressed, m->start == lzma_start ? lzma_memory() : 0, later);
        if (h != 0) {
            if (h < 0 && G.out_fd >= 0) {
                // The run has stopped meanwhile: the serial run would not have made the file.
                unlink_output(G.out_fd);
                close(G.out_fd);
                G.out_fd = -1;
            }
            undefer_input();
            return RC_OK;
        }
    }
    if (later && open_outfile() != 0) {
        undefer_input();
        return RC_DISK_FULL;
    }
    return finish_entry(*m);
}

// The entry from its action line on: decoded, closed and checked.
int finish_entry(const Method& m) {
    show_action(m);
    int result = decode_result(m, m.decode());

    // What closing the file reports counts after the verdict on the data. A link is made
    // only of data that check out, which close_outfile judges from the same state.
    int closed = !G.test_only && !G.to_stdout ? close_outfile(result) : RC_OK;

    if (G.write_failed >= 2) {
        vx_printf(MSG_DIAGNOSTIC | MSG_NEWLINE_BEFORE | MSG_STDERR, "warning:  %s is probably truncated\n",
                  FilterName(G.entry_name));
        result = RC_DISK_FULL;
    } else if (G.write_failed == 1) {
        result = RC_WARNING;
    }
    if (result > RC_WARNING) {
        undefer_input();
        return result > closed ? result : closed;
    }
    if (check_output_size() != RC_OK) {
        undefer_input();
        return closed > RC_ERROR ? closed : RC_ERROR;
    }

    if (G.running_crc != G.local_header.crc) {
        if (G.quiet > 0) vx_printf(MSG_DIAGNOSTIC | MSG_STDERR, "%-22s ", FilterName(G.entry_name));
        vx_printf(MSG_DIAGNOSTIC | MSG_STDERR, " bad CRC %08lx  (should be %08lx)\n", (unsigned long)G.running_crc,
                  (unsigned long)G.local_header.crc);
        result = RC_ERROR;
    } else if (G.test_only) {
        if (G.quiet == 0) vx_printf(0, " OK\n");
    } else if (G.quiet == 0 && result == RC_OK) {
        vx_printf(0, "\n");
    }
    undefer_input();
    return result > closed ? result : closed;
}

/* ------------------------------------------------------------------------------------ */
/* Deferred directory attributes                                                         */
/* ------------------------------------------------------------------------------------ */

// The list grows with the directories actually made: the entry count that the end record
// claims says nothing about how many of them there are, and reserving for it would let
// an archive ask for memory that its file could never fill.
struct DirList {
    DirAttrEntry* items;
    unsigned count, room;
};

void record_dir(DirList& dirs, int& result) {
    if (dirs.count == dirs.room) {
        unsigned room = dirs.room ? dirs.room * 2 : 16;
        DirAttrEntry* items =
            room > dirs.room ? (DirAttrEntry*)realloc(dirs.items, (size_t)room * sizeof *items) : nullptr;
        if (!items) {
            vx_printf(MSG_DIAGNOSTIC | MSG_STDERR, "can't alloc memory for dir times/permissions/UID/GID\n");
            raise_to(result, RC_WARNING);
            return;
        }
        dirs.items = items;
        dirs.room = room;
    }
    DirAttrEntry& d = dirs.items[dirs.count];
    memset(&d, 0, sizeof d);
    d.path = strdup(G.entry_name);
    if (!d.path) {
        vx_printf(MSG_DIAGNOSTIC | MSG_STDERR, "can't alloc memory for dir times/permissions/UID/GID\n");
        raise_to(result, RC_WARNING);
        return;
    }
    d.mode = G.current_entry->file_mode;
    unsigned bits = 0;
    uint16_t ids[2] = {0, 0};
    ExtraTimes t;
    memset(&t, 0, sizeof t);
    if (G.extra_field) bits = ef_scan_for_qvux(G.extra_field, G.local_header.extra_length, 0, &t, ids);
    d.mtime = (bits & UT_MTIME) ? (time_t)t.mtime : dos_to_unix_time(G.local_header.mod_date, G.local_header.mod_time);
    d.atime = (bits & UT_ATIME) ? (time_t)t.atime : d.mtime;
    // Path mapping leaves the new directory's status here.
    d.dev = G.stat_buf.st_dev;
    d.ino = G.stat_buf.st_ino;
    d.has_owner = G.restore_owner && (bits & UX_IDS);
    d.uid = ids[0];
    d.gid = ids[1];
    ++dirs.count;
}

}  // namespace

int compare_dir_paths(const void* a, const void* b) {
    const DirAttrEntry* x = *(const DirAttrEntry* const*)a;
    const DirAttrEntry* y = *(const DirAttrEntry* const*)b;
    // Equal paths keep the order of their entries, whatever sort the C library has.
    int c = strcmp(y->path, x->path);
    return c != 0 ? c : (x > y) - (x < y);
}

namespace {

void apply_dirs(DirList& dirs, int& result) {
    DirAttrEntry** order = (DirAttrEntry**)malloc(dirs.count * sizeof(DirAttrEntry*));
    if (!order) {
        vx_printf(MSG_DIAGNOSTIC | MSG_STDERR, "warning: can't alloc memory to sort dir times/perms/etc.\n");
    } else {
        for (unsigned i = 0; i < dirs.count; ++i) order[i] = &dirs.items[i];
        if (dirs.count > 1) qsort(order, dirs.count, sizeof *order, compare_dir_paths);
        for (unsigned i = 0; i < dirs.count; ++i) {
            DirAttrEntry* d = order[i];
            // Reopened beneath the start directory and checked to be the directory this
            // run made, so that a link swapped in for it meanwhile is not followed.
            int fd = open_created_dir(d->path, d->dev, d->ino);
            if (fd < 0) {
                vx_printf(MSG_WARNING | MSG_STDERR, "warning:  %s is not the directory created; attributes not set\n",
                          FilterName(d->path));
                raise_to(result, RC_WARNING);
                continue;
            }
            if (d->has_owner && fchown(fd, d->uid, d->gid) != 0) {
                vx_printf(MSG_WARNING | MSG_STDERR, "warning:  can't set UID %d and/or GID %d for %s\n", (int)d->uid,
                          (int)d->gid, FilterName(d->path));
                raise_to(result, RC_WARNING);
            }
            struct timespec ts[2] = {{d->atime, 0}, {d->mtime, 0}};
            if (futimens(fd, ts) != 0) {
                vx_printf(MSG_WARNING | MSG_STDERR, "warning:  can't set modification, access times for %s\n",
                          FilterName(d->path));
                raise_to(result, RC_WARNING);
            }
            if (fchmod(fd, d->mode & 0xFFFF & 07777) != 0) {
                vx_printf(MSG_WARNING | MSG_STDERR, "warning:  can't set permissions for %s\n", FilterName(d->path));
                raise_to(result, RC_WARNING);
            }
            close(fd);
        }
    }
    for (unsigned i = 0; i < dirs.count; ++i) free(dirs.items[i].path);
    free(order);
}

/* ------------------------------------------------------------------------------------ */
/* Local path, existing files and the overwrite question                                 */
/* ------------------------------------------------------------------------------------ */

enum { DECIDE_EXTRACT, DECIDE_SKIP };

// Reads the rename answer straight into entry_name: an empty line asks again, and end
// of input leaves entry_name as the last read left it.
void ask_new_name() {
    for (;;) {
        vx_printf(MSG_QUERY | MSG_STDERR, "new name: ");
        if (!read_answer(G.entry_name, NAME_MAX_LEN + 1)) return;
        size_t n = strlen(G.entry_name);
        if (n > 0 && G.entry_name[n - 1] == '\n') G.entry_name[--n] = '\0';
        if (n > 0) return;
    }
}

int decide_local_path(DirList& dirs, int& result) {
    int renamed = 0;
    for (;;) {
        int ask = 0;
        int m = mapname(renamed);
        if (m == MAP_DIR_CREATED) {
            record_dir(dirs, result);
            return DECIDE_SKIP;
        }
        if (m == MAP_VOLUME_LABEL) {
            vx_printf(MSG_STDERR, "   skipping: %-22s  %svolume label\n", FilterName(G.entry_name), "");
            return DECIDE_SKIP;
        }
        if (m > 1) {
            if (m > 2) raise_to(result, RC_ERROR);
            return DECIDE_SKIP;
        }

        // Where a free name means extraction, the file is made at once: the one call
        // finds the name free and makes it. Otherwise the name's status decides.
        if (!(G.freshen && !renamed)) {
            int later = parallel_create_later();
            if (later < 0) return DECIDE_SKIP;
            if (later > 0 || make_outfile()) return DECIDE_EXTRACT;
        }
        // An existing file is judged as the serial run would find it: with every entry
        // before this one written and closed. An entry before it may have ended the run
        // meanwhile (a write error answered no): the serial run never comes to this one.
        parallel_drain();
        if (parallel_stopped()) return DECIDE_SKIP;
        switch (check_for_newer(G.entry_name)) {
        case FILE_ABSENT:
            if (G.freshen && !renamed) return DECIDE_SKIP;
            return DECIDE_EXTRACT;
        case FILE_OLDER:
            if (G.never_overwrite) return DECIDE_SKIP;
            if (G.always_overwrite) return DECIDE_EXTRACT;
            ask = 1;
            break;
        default:
            if (G.never_overwrite || (G.update && !renamed)) return DECIDE_SKIP;
            if (G.always_overwrite) return DECIDE_EXTRACT;
            ask = 1;
            break;
        }
        if (!ask) return DECIDE_EXTRACT;
        forget_mapped_dir();

        for (;;) {
            vx_printf(MSG_QUERY | MSG_STDERR,
                      "replace %s? [y]es, [n]o, [A]ll, [N]one, [r]ename: ", FilterName(G.entry_name));
            if (!read_answer(G.answer_buf, ANSWER_SIZE)) {
                vx_printf(MSG_STDERR, " NULL\n(assuming [N]one)\n");
                strcpy(G.answer_buf, "N");
                raise_to(result, RC_WARNING);
            }
            char c = G.answer_buf[0];
            if (c == 'y' || c == 'Y') return DECIDE_EXTRACT;
            if (c == 'n') return DECIDE_SKIP;
            if (c == 'A') {
                G.always_overwrite = 1;
                G.never_overwrite = 0;
                return DECIDE_EXTRACT;
            }
            if (c == 'N') {
                G.never_overwrite = 1;
                G.always_overwrite = 0;
                return DECIDE_SKIP;
            }
            if (c == 'r' || c == 'R') break;
            vx_printf(MSG_STDERR, "error:  invalid response [%c]\n", c);
        }
        ask_new_name();
        renamed = 1;
    }
}

/* ------------------------------------------------------------------------------------ */
/* The driver                                                                            */
/* ------------------------------------------------------------------------------------ */

// Selection of an entry by the include and exclude patterns, on the central name.
int select_entry(int* inc_matched, int* exc_matched) {
    if (G.all_entries) return 1;
    int selected = 0;
    for (int i = 0; G.include_patterns[i]; ++i) {
        if (match(G.entry_name, G.include_patterns[i], G.match_nocase)) {
            selected = 1;
            if (inc_matched && i < G.include_count) inc_matched[i] = 1;
            break;
        }
    }
    if (!selected) return 0;
    for (int i = 0; G.exclude_patterns[i]; ++i) {
        if (match(G.entry_name, G.exclude_patterns[i], G.match_nocase)) {
            if (exc_matched) exc_matched[i] = 1;
            return 0;
        }
    }
    return 1;
}

// Reads the next 4 bytes into sig_buf; 0 when nothing could be read. A shorter read
// leaves the rest of sig_buf as the last signature left it.
unsigned read_sig() { return readbuf(G.sig_buf, SIG_SIZE); }

enum { LOCATE_OK, LOCATE_SKIP, LOCATE_ABORT };

// Reports a local header that cannot be read at pos (why: the step that failed); the
// entry is skipped and the run's result is severe.
int bad_offset(long long entry_number, const char* why, long long pos, int& result) {
    vx_printf(MSG_DIAGNOSTIC | MSG_STDERR, BadOffsetMsg, entry_number, why, pos);
    set_result(result, RC_SEVERE);
    return LOCATE_SKIP;
}

// Finds the local header of the current entry, with the re-compensation of the prefix.
int locate_local_header(long long entry_number, off_t& saved_prefix, int& result, int& abort_code) {
    EntryInfo* e = G.current_entry;
    off_t pos = archive_position(e->offset);
    if (pos < 0) {
        vx_printf(MSG_DIAGNOSTIC | MSG_STDERR, SeekMsg, FilterArchivePath(), ReportMsg);
        set_result(result, RC_ERROR);
        if (entry_number == 0 && G.prefix_bytes != 0) {
            vx_printf(MSG_DIAGNOSTIC | MSG_STDERR, Recompensate);
            saved_prefix = G.prefix_bytes;
            G.prefix_bytes = 0;
            pos = archive_position(e->offset);
        } else {
            set_result(result, RC_SEVERE);
            return LOCATE_SKIP;
        }
        if (pos < 0) {
            vx_printf(MSG_DIAGNOSTIC | MSG_STDERR, SeekMsg, FilterArchivePath(), ReportMsg);
            set_result(result, RC_SEVERE);
            return LOCATE_SKIP;
        }
    }
    if (!position_at(pos)) return bad_offset(entry_number, "lseek", (long long)(pos - pos % INBUF_SIZE), result);
    if (read_sig() == 0) return bad_offset(entry_number, "EOF", (long long)pos, result);
    if (sig_is(G.local_signature)) return LOCATE_OK;

    vx_printf(MSG_DIAGNOSTIC | MSG_STDERR, BadOffsetMsg, entry_number, "local header sig", (long long)pos);
    set_result(result, RC_ERROR);
    if (!((entry_number == 0 && G.prefix_bytes != 0) || (G.prefix_bytes == 0 && saved_prefix != 0))) return LOCATE_SKIP;

    vx_printf(MSG_DIAGNOSTIC | MSG_STDERR, Recompensate);
    if (G.prefix_bytes != 0) {
        saved_prefix = G.prefix_bytes;
        G.prefix_bytes = 0;
    } else {
        G.prefix_bytes = saved_prefix;
    }
    int s = seek_archive(e->offset);
    if (s != RC_OK) {
        abort_code = s;
        return LOCATE_ABORT;
    }
    if (read_sig() == 0) return bad_offset(entry_number, "EOF", (long long)pos, result);
    if (!sig_is(G.local_signature)) return bad_offset(entry_number, "local header sig", (long long)pos, result);
    return LOCATE_OK;
}

/* ------------------------------------------------------------------------------------ */
/* Bytes claimed by entries                                                              */
/* ------------------------------------------------------------------------------------ */

// Every entry that is handled claims the bytes of its local header, name, extra field
// and data; an entry whose bytes another one has claimed is refused, so that no byte of
// the archive is decoded twice (an archive of many central headers naming one local
// header would otherwise multiply its output). Entries usually follow one another, so
// a range that touches the open span extends it, and an ordinary archive needs one
// record in all. The other ranges go into sorted blocks whose sizes are the binary
// digits of their count: each insertion merges equal blocks as a binary counter
// carries. Whatever the order of the entries, a look-up costs O(log^2 n), an insertion
// O(log n) amortised, and the memory is one record per range.
struct ByteRange {
    uint64_t start, end;  // [start, end)
};

struct {
    ByteRange* items;
    ByteRange* scratch;  // half of items' room, for merging
    size_t count, room;
    ByteRange open;
    int has_open;
} claimed;

void release_claimed() {
    free(claimed.items);
    free(claimed.scratch);
    memset(&claimed, 0, sizeof claimed);
}

int ranges_overlap(const ByteRange& a, uint64_t start, uint64_t end) { return a.start < end && start < a.end; }

// True when [start, end) shares a byte with a claimed range.
int is_claimed(uint64_t start, uint64_t end) {
    if (claimed.has_open && ranges_overlap(claimed.open, start, end)) return 1;
    size_t pos = 0;
    for (size_t size = (size_t)1 << (sizeof(size_t) * 8 - 1); size > 0; size >>= 1) {
        if (!(claimed.count & size)) continue;
        // The ranges of a block are disjoint and sorted, so the last one that starts
        // before end is the only one that can reach past start.
        const ByteRange* b = claimed.items + pos;
        size_t lo = 0, hi = size;
        while (lo < hi) {
            size_t mid = lo + (hi - lo) / 2;
            if (b[mid].start < end)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo > 0 && b[lo - 1].end > start) return 1;
        pos += size;
    }
    return 0;
}

// Merges the sorted blocks p[0, n) and p[n, 2n) in place.
void merge_blocks(ByteRange* p, size_t n) {
    memcpy(claimed.scratch, p, n * sizeof *p);
    size_t i = 0, j = n, k = 0;
    while (i < n && j < 2 * n) p[k++] = claimed.scratch[i].start <= p[j].start ? claimed.scratch[i++] : p[j++];
    while (i < n) p[k++] = claimed.scratch[i++];
}

int store_range(const ByteRange& r) {
    if (claimed.count == claimed.room) {
        size_t room = claimed.room ? claimed.room * 2 : 64;
        ByteRange* items = (ByteRange*)realloc(claimed.items, room * sizeof *items);
        if (!items) return 0;
        claimed.items = items;
        ByteRange* scratch = (ByteRange*)realloc(claimed.scratch, room / 2 * sizeof *scratch);
        if (!scratch) return 0;
        claimed.scratch = scratch;
        claimed.room = room;
    }
    size_t before = claimed.count;
    claimed.items[claimed.count++] = r;
    for (size_t size = 1; before & size; size <<= 1) merge_blocks(claimed.items + claimed.count - 2 * size, size);
    return 1;
}

// Claims [start, end), which is_claimed has found free; 0 when memory ran out.
int claim(uint64_t start, uint64_t end) {
    if (claimed.has_open) {
        if (start == claimed.open.end) {
            claimed.open.end = end;
            return 1;
        }
        if (end == claimed.open.start) {
            claimed.open.start = start;
            return 1;
        }
        if (!store_range(claimed.open)) return 0;
    }
    claimed.open = ByteRange{start, end};
    claimed.has_open = 1;
    return 1;
}

// The central names of the batch's entries: as stored, which their local headers must
// repeat byte for byte (a conversion for display may make different names alike), and
// as the run shows them.
struct StoredName {
    uint16_t length;  // as the central header gives it
    char bytes[NAME_MAX_LEN];
    char shown[NAME_MAX_LEN + 1];

    // The bytes read of a name of this length: beyond NAME_MAX_LEN they are skipped.
    unsigned kept() const { return length < (unsigned)NAME_MAX_LEN ? length : (unsigned)NAME_MAX_LEN; }
};
StoredName batch_names[ENTRY_BATCH_SIZE];

void keep_central_name(StoredName& n) {
    n.length = G.central_entry.name_length;
    memcpy(n.bytes, G.stored_name, n.kept());
    strcpy(n.shown, G.entry_name);
}

// Which field of the local header just read disagrees with the central header, or null.
// Where bit 3 is set the CRC and sizes follow the data and the central ones count.
const char* local_mismatch(const StoredName& central) {
    const EntryInfo* e = G.current_entry;
    const LocalHeader& l = G.local_header;
    // Of names of the same length the same number of bytes was read.
    if (l.name_length != central.length || memcmp(central.bytes, G.stored_name, central.kept()) != 0) return "name";
    if (l.method != e->method) return "method";
    if (!(l.general_flags & FLAG_DESCRIPTOR)) {
        if (l.crc != e->crc) return "CRC";
        if (l.compressed_size != e->compressed_size) return "compressed size";
        if (l.uncompressed_size != e->uncompressed_size) return "uncompressed size";
    }
    return nullptr;
}

// Checks the local header that was read at header_at, and its name and extra field,
// against the central header, and claims the entry's bytes. The input stands at the
// entry's data. RC_OK, or the entry's result after its message. Once the names agree,
// entry_name is the central name as the run shows it.
int check_local_header(const StoredName& central, uint64_t header_at) {
    const char* field = local_mismatch(central);
    if (field) {
        vx_printf(MSG_DIAGNOSTIC | MSG_STDERR, "%s:  local header disagrees with central directory (%s)\n",
                  FilterName(central.shown), field);
        return RC_ERROR;
    }
    uint64_t data_at = (uint64_t)input_at();
    uint64_t end = data_at + G.local_header.compressed_size;
    if (end < data_at) end = UINT64_MAX;
    if (is_claimed(header_at, end)) {
        vx_printf(MSG_DIAGNOSTIC | MSG_STDERR, "%s:  overlaps another entry in the zipfile\n",
                  FilterName(G.entry_name));
        return RC_ERROR;
    }
    if (!claim(header_at, end)) {
        vx_printf(MSG_DIAGNOSTIC | MSG_STDERR, "%s:  not enough memory to check for overlapping entries\n",
                  FilterName(G.entry_name));
        return RC_NO_MEMORY;
    }
    return RC_OK;
}

// What the driver keeps from batch to batch over the central directory.
struct Run {
    int result;
    DirList dirs;
    int* inc_matched;
    int* exc_matched;
    uint64_t remaining;  // central headers not read yet
    int batch;
    long long entry_number;  // of the last entry handled, -1 before the first
    uint64_t skipped;        // selected entries that cannot be extracted
    uint64_t refused;        // of them, those refused only when their data were reached
    off_t saved_prefix;      // the prefix before a re-compensation
};

// Releases what the driver allocated when the run ends before its last steps.
void release_run(Run& run) {
    close_start_dir();
    release_claimed();
    for (unsigned k = 0; k < run.dirs.count; ++k) free(run.dirs.items[k].path);
    free(run.dirs.items);
    free(run.inc_matched);
    free(run.exc_matched);
}

// Reads the name, extra field or comment of the header just read. A warning raises the
// result only; anything worse is reported as a bad length of that field of that header
// (where: " (central)", " (local)" or nothing), and 0 tells the caller to stop.
int read_field(unsigned length, int mode, const char* field, const char* where, unsigned flags, int& result) {
    int r = do_string(length, mode);
    if (r == 0) return 1;
    raise_to(result, r);
    if (r <= RC_WARNING) return 1;
    vx_printf(MSG_DIAGNOSTIC | MSG_STDERR | flags, "%s:  bad %s length%s\n", FilterName(G.entry_name), field, where);
    return 0;
}

// Reads the next central header with its name, extra field and comment into the
// current entry; 0 when the central directory cannot be read on.
int read_central_entry(Run& run) {
    if (read_sig() == 0) {
        set_result(run.result, RC_EOF);
        return 0;
    }
    if (!sig_is(G.central_signature)) {
        vx_printf(MSG_DIAGNOSTIC | MSG_STDERR, CentSigMsg, (unsigned)(G.current_entry - G.entry_batch));
        vx_printf(MSG_DIAGNOSTIC | MSG_STDERR, "%s", ReportMsg);
        set_result(run.result, RC_SEVERE);
        return 0;
    }
    int r = process_cdir_file_hdr();
    if (r != 0) {
        set_result(run.result, r);
        return 0;
    }
    // A name of length 0 leaves entry_name as the last header left it; it must be seen
    // as the empty name it is.
    const CentralEntry& c = G.central_entry;
    if (c.name_length == 0) G.entry_name[0] = '\0';
    return read_field(c.name_length, STR_NAME, "filename", " (central)", 0, run.result) &&
           read_field(c.extra_length, STR_EXTRA, "extra field", " (central)", 0, run.result) &&
           read_field(c.comment_length, STR_SKIP, "file comment", "", MSG_NEWLINE_BEFORE, run.result);
}

// The first pass: reads central headers until a batch of entries to handle is full or
// the directory ends, and keeps those selected that can be handled. Returns their count.
int select_batch(Run& run) {
    int kept = 0;
    while (run.remaining > 0 && kept < ENTRY_BATCH_SIZE) {
        --run.remaining;
        G.current_entry = &G.entry_batch[kept];
        if (!read_central_entry(run)) {
            run.remaining = 0;
            break;
        }
        if (!select_entry(run.inc_matched, run.exc_matched)) continue;
        if (zip64_central_fields() != RC_OK) {
            vx_printf(MSG_DIAGNOSTIC | MSG_STDERR, "%s:  bad zip64 extra field (%s)\n", FilterName(G.entry_name),
                      "central");
            raise_to(run.result, RC_ERROR);
        } else if (G.list_mode) {
            list_entry();
        } else if (check_entry_support()) {
            keep_central_name(batch_names[kept]);
            ++kept;
        } else
            ++run.skipped;
    }
    return kept;
}

enum { ENTRY_NEXT, ENTRY_STOP, ENTRY_ABORT };

// The second pass, for one kept entry of the batch: finds and checks its local header,
// decides on the file it goes to and extracts or tests it. ENTRY_NEXT to go on with the
// next entry; ENTRY_STOP when a write error ends the run; ENTRY_ABORT when the archive
// cannot be positioned, with the run's status in *abort_code.
int handle_entry(Run& run, int i, int* abort_code) {
    G.current_entry = &G.entry_batch[i];
    run.entry_number = (long long)ENTRY_BATCH_SIZE * run.batch + i;
    int loc = locate_local_header(run.entry_number, run.saved_prefix, run.result, *abort_code);
    if (loc == LOCATE_ABORT) return ENTRY_ABORT;
    if (loc == LOCATE_SKIP) return ENTRY_NEXT;
    uint64_t header_at = (uint64_t)input_at() - SIG_SIZE;

    int r = process_local_file_hdr();
    if (r != 0) {
        vx_printf(MSG_DIAGNOSTIC | MSG_NEWLINE_BEFORE | MSG_STDERR, "file #%lld:  bad local header\n",
                  run.entry_number);
        set_result(run.result, r);
        return ENTRY_NEXT;
    }
    const LocalHeader& l = G.local_header;
    if (l.name_length == 0) G.entry_name[0] = '\0';
    if (!read_field(l.name_length, STR_NAME, "filename", " (local)", 0, run.result)) return ENTRY_NEXT;
    free(G.extra_field);
    G.extra_field = nullptr;
    if (!read_field(l.extra_length, STR_EXTRA, "extra field", " (local)", 0, run.result)) return ENTRY_NEXT;

    if (zip64_local_sizes() != RC_OK) {
        vx_printf(MSG_DIAGNOSTIC | MSG_STDERR, "%s:  bad zip64 extra field (%s)\n", FilterName(G.entry_name), "local");
        raise_to(run.result, RC_ERROR);
        return ENTRY_NEXT;
    }
    r = check_local_header(batch_names[i], header_at);
    if (r != RC_OK) {
        raise_to(run.result, r);
        return ENTRY_NEXT;
    }

    G.make_symlink = entry_is_link();
    if (!G.test_only && !G.to_stdout) {
        if (decide_local_path(run.dirs, run.result) == DECIDE_SKIP) return ENTRY_NEXT;
    }

    G.write_failed = 0;
    entry_refused = false;
    raise_to(run.result, extract_or_test_entry());
    if (entry_refused) {
        ++run.skipped;
        ++run.refused;
    }
    return G.write_failed > 1 ? ENTRY_STOP : ENTRY_NEXT;
}

// After the last entry: the directories' attributes, the patterns that matched nothing,
// the test summary. Returns the run's status.
int finish_run(Run& run) {
    int result = run.result;
    release_claimed();
    if (run.dirs.count > 0) apply_dirs(run.dirs, result);
    free(run.dirs.items);
    close_start_dir();
    if (G.list_mode) list_end();

    if (run.inc_matched) {
        for (int i = 0; i < G.include_count; ++i) {
            if (!run.inc_matched[i]) {
                vx_printf(MSG_STDERR, FilenameNotMatched, G.include_patterns[i]);
                if (result <= RC_WARNING) result = RC_NO_MATCH;
            }
        }
    }
    if (run.exc_matched) {
        for (int i = 0; i < G.exclude_count; ++i)
            if (!run.exc_matched[i])
                vx_printf(MSG_DIAGNOSTIC | MSG_STDERR, ExclFilenameNotMatched, G.exclude_patterns[i]);
    }
    free(run.inc_matched);
    free(run.exc_matched);
    if (G.list_mode) return result;

    long long n = run.entry_number + 1 - (long long)run.refused;
    uint64_t skipped = run.skipped;
    if (G.test_only && G.quiet < 2) {
        if (result != RC_OK)
            vx_printf(0, "At least one %serror was detected in %s.\n", result == RC_WARNING ? "warning-" : "",
                      FilterArchivePath());
        else if (n == 0)
            vx_printf(0, "Caution:  zero files tested in %s.\n", FilterArchivePath());
        else if (G.all_entries && skipped == 0)
            vx_printf(0, "No errors detected in compressed data of %s.\n", FilterArchivePath());
        else
            vx_printf(0, "No errors detected in %s for the %lld file%s tested.\n", FilterArchivePath(), n,
                      n == 1 ? "" : "s");
        if (skipped > 0)
            vx_printf(0, "%llu file%s skipped because of unsupported compression or encoding.\n",
                      (unsigned long long)skipped, skipped == 1 ? "" : "s");
    }

    if (n == 0 && result <= RC_WARNING) return skipped > 0 ? RC_UNSUPPORTED : RC_NO_MATCH;
    if (skipped > 0 && result == RC_OK) return RC_WARNING;
    return result;
}

}  // namespace

int extract_or_test_files() {
    Run run = {};
    run.entry_number = -1;
    G.current_entry = &G.entry_batch[0];

    // Every path of the run is resolved beneath the directory it starts in.
    if (!G.test_only && !G.to_stdout && !G.list_mode) open_start_dir();
    // The workers (if the run has them) inherit the start directory and the archive.
    parallel_begin(&run.result);

    run.inc_matched = G.include_count > 0 ? (int*)calloc((size_t)G.include_count, sizeof(int)) : nullptr;
    run.exc_matched = G.exclude_count > 0 ? (int*)calloc((size_t)G.exclude_count, sizeof(int)) : nullptr;
    run.remaining = G.end_central.total_entries;

    int stopped = 0;
    while (run.remaining > 0 && !stopped) {
        int kept = select_batch(run);

        InputMark next_header = mark_input();

        for (int i = 0; i < kept && !stopped; ++i) {
            // Standard output has failed, or an entry handed out ended the run: it ends
            // as after a write error.
            if (G.stdout_failed || parallel_stopped()) {
                stopped = 1;
                break;
            }
            int abort_code = 0;
            int h = handle_entry(run, i, &abort_code);
            if (G.progress) parallel_progress_step();
            if (h == ENTRY_ABORT) {
                if (parallel_end(&run.result)) abort_code = run.result;
                create_deferred_links();
                release_run(run);
                return abort_code;
            }
            if (h == ENTRY_STOP) stopped = 1;
        }
        if (stopped) break;

        // Back to the central directory for the next batch.
        if (run.remaining > 0) return_to_mark(next_header);
        ++run.batch;
    }

    if (parallel_end(&run.result)) stopped = 1;
    // Links are made only now, after every other entry has been written, so that no
    // entry of the archive is written through a link that the archive itself created.
    raise_to(run.result, create_deferred_links());

    if (stopped) {
        release_run(run);
        return run.result;
    }
    return finish_run(run);
}
