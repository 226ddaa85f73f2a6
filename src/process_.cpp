// Archive structure: opens the program's own file, finds the end-of-central-directory
// record and shows the comment, works out the bytes in front of the ZIP data, decodes the
// header records and scans extra fields.
// Owns archive_size, prefix_bytes, crc_table, sig_buf, the three signatures,
// end_found_at, end_expected_at, end_central, central_entry, local_header.
#include "process_.h"

#include <cstdlib>
#include <cstring>

#include "crctab.h"
#include "extract_.h"
#include "fileio.h"
#include "inflate.h"
#include "records.h"
#include "settings.h"
#include "unix_.h"
#include "zipformat.h"

namespace {

int process_archive();

const char CentralNotFound[] = "error [%s]:  start of central directory not found;\n  zipfile corrupt.\n%s";

// Where the central directory should start, the file has nothing (it ends before) or
// no central header: the run ends with status, after the message that says so.
int central_not_found(int status) {
    vx_printf(MSG_STDERR | MSG_DIAGNOSTIC, CentralNotFound, FilterArchivePath(), ReportMsg);
    close_archive();
    return status;
}

// Positions the input at the central directory's offset. A position before the file's
// start has seek_archive's own message; one at or beyond the file's end is reported
// here, with the status of a read that found nothing. (The block buffer would take a
// position beyond the end inside the file's last block for one that it holds.)
int seek_central(off_t cd) {
    if (archive_position(cd) >= G.archive_size) return central_not_found(RC_EOF);
    return seek_archive(cd);
}

}  // namespace

off_t archive_offset(uint32_t v) {
    if (G.archive_size < ((off_t)1 << 31)) return (int32_t)v;
    return v;
}

int process_zipfiles() {
    G.in_buffer = (unsigned char*)malloc(INBUF_SIZE + INBUF_SPARE);
    G.out_buffer = (unsigned char*)malloc(OUTBUF_SIZE + 1);
    if (!G.in_buffer || !G.out_buffer) {
        vx_printf(MSG_STDERR | MSG_DIAGNOSTIC, "error:  can't allocate vexil buffers\n");
        return RC_NO_MEMORY;
    }
    // The spare bytes behind the block are read by the end-record search before any
    // block has been copied there; they start as zeros, which cannot form a signature.
    memset(G.in_buffer, 0, INBUF_SIZE + INBUF_SPARE);
    G.in_lookahead = G.in_buffer + INBUF_SIZE;

    unsigned char* sigs[5] = {G.local_signature, G.central_signature, G.end_signature, G.zip64_locator_signature,
                              G.zip64_end_signature};
    const char* tails[5] = {SIG_LOCAL_TAIL, SIG_CENTRAL_TAIL, SIG_END_TAIL, SIG_END64_LOCATOR_TAIL, SIG_END64_TAIL};
    for (int i = 0; i < 5; ++i) {
        sigs[i][0] = 'P';
        sigs[i][1] = 'K';
        memcpy(sigs[i] + 2, tails[i], 3);
    }

    int r = process_archive();
    if (r == RC_IS_DIRECTORY) {
        r = RC_NO_ARCHIVE;
    } else if (r == RC_NO_ARCHIVE) {
        vx_printf(MSG_STDERR, "vexilsfx:  can't find myself! [%s]\n", FilterArchivePath());
    }
    if (G.stdout_failed && r < RC_DISK_FULL) r = RC_DISK_FULL;
    free_G_buffers();
    return r;
}

int free_G_buffers() {
    inflate_free();
    checkdir(nullptr, CD_FINISH);
    if (G.crc_table) {
        free_crc_table();
        G.crc_table = nullptr;
    }
    free(G.out_buffer);
    free(G.in_buffer);
    G.out_buffer = nullptr;
    G.in_buffer = nullptr;
    // The copy of the last extra field goes too, so that a run leaves nothing allocated.
    free(G.extra_field);
    G.extra_field = nullptr;
    return 0;
}

int sig_is(const unsigned char* sig) { return memcmp(G.sig_buf, sig, SIG_SIZE) == 0; }

namespace {

int process_archive() {
    // The entry has normally opened the program's own image already; otherwise the
    // archive is the file archive_path names. What was opened is judged by its
    // descriptor, never by a second lookup of the name.
    if (G.self_opened < 0 || (!G.self_opened && open_input_file() != 0)) return RC_NO_ARCHIVE;
    G.self_opened = 0;
    if (fstat(G.archive_fd, &G.stat_buf) != 0 || !(S_ISREG(G.stat_buf.st_mode) || S_ISDIR(G.stat_buf.st_mode))) {
        close_archive();
        return RC_NO_ARCHIVE;
    }
    if (S_ISDIR(G.stat_buf.st_mode)) {
        close_archive();
        return RC_IS_DIRECTORY;
    }
    G.archive_size = G.stat_buf.st_size;
    if (!G.crc_table) {
        G.crc_table = get_crc_table();
        if (!G.crc_table) {
            close_archive();
            return RC_NO_MEMORY;
        }
    }
    // The settings come first: where they lie is the stub's to say, not the archive's.
    int r = settings_read();
    if (r == 0) r = find_end_central(G.archive_size < FIND_SPAN ? G.archive_size : FIND_SPAN);
    if (r == 0) r = find_zip64_end();
    if (r != 0 || G.settings_probe || G.show_settings) {
        if (r == 0 && !G.settings_probe) settings_show();
        close_archive();
        return r;
    }
    r = vx_end_central();
    if (r > RC_WARNING || G.show_comment > 0) {
        close_archive();
        return r;
    }

    G.prefix_bytes = G.end_found_at - G.end_expected_at;
    if (G.prefix_bytes < 0) {
        vx_printf(MSG_STDERR | MSG_DIAGNOSTIC,
                  "error [%s]:  missing %ld bytes in zipfile\n  (attempting to process anyway)\n", FilterArchivePath(),
                  (long)-G.prefix_bytes);
        r = RC_ERROR;
    } else if (G.prefix_bytes > 0 && G.end_central.central_offset == 0 && G.end_central.central_size != 0) {
        vx_printf(MSG_STDERR | MSG_DIAGNOSTIC,
                  "error [%s]:  NULL central directory offset\n  (attempting to process anyway)\n",
                  FilterArchivePath());
        G.end_central.central_offset = G.end_central.zip64 ? (uint64_t)G.prefix_bytes : (uint32_t)G.prefix_bytes;
        G.prefix_bytes = 0;
        r = RC_ERROR;
    }

    off_t expected = G.end_central.zip64 ? (off_t)G.end_central.central_offset : G.end_expected_at;
    if (expected == 0 && G.end_central.central_size == 0) {
        vx_printf(MSG_STDERR | MSG_DIAGNOSTIC, "warning [%s]:  zipfile is empty\n", FilterArchivePath());
        if (G.list_mode) list_end();
        close_archive();
        return r > RC_WARNING ? r : RC_WARNING;
    }

    off_t cd = central_directory_offset();
    int s = seek_central(cd);
    if (s != RC_OK) return s;
    if (!(readbuf(G.sig_buf, SIG_SIZE) && sig_is(G.central_signature))) {
        G.prefix_bytes = 0;
        s = seek_central(cd);
        if (s != RC_OK) return s;
        if (readbuf(G.sig_buf, SIG_SIZE) == 0 || !sig_is(G.central_signature)) return central_not_found(RC_SEVERE);
        r = RC_ERROR;
    }
    // Back to the signature just read.
    s = seek_archive(cd);
    if (s != RC_OK) return s;

    // Around the extraction: the license, verify-first and the target directory before
    // it, the command after it.
    int e = install_begin(cd);
    if (e == RC_OK) {
        e = extract_or_test_files();
        if (r > e) e = r;
        // A run whose standard output failed ended there: it runs no command either.
        if (G.stdout_failed && e < RC_DISK_FULL) e = RC_DISK_FULL;
    }
    r = install_end(e);
    close_archive();
    return r;
}

/* ------------------------------------------------------------------------------------ */
/* End-of-central-directory record and comment                                           */
/* ------------------------------------------------------------------------------------ */

// Scans the buffer from hi down to its start for the end signature.
unsigned char* scan_for_end(long hi) {
    for (long i = hi; i >= 0; --i) {
        unsigned char* p = G.in_buffer + i;
        if (*p == 'P' && memcmp(p, G.end_signature, SIG_SIZE) == 0) return p;
    }
    return nullptr;
}

}  // namespace

// The end record is searched backwards from the file's end, a block of INBUF_SIZE bytes at
// a time, the last (partial) block first. A signature may straddle two blocks: its first
// bytes at the end of the earlier block, the rest at the start of the later one. So after
// each block is searched its first 3 bytes are copied to in_lookahead, which lies just
// behind in_buffer, and the earlier block read next is searched up to its last byte: a
// signature starting in its last 3 bytes is compared against the bytes that follow it in
// the file.
int find_end_central(off_t search_length) {
    off_t n = G.archive_size;
    unsigned char* hit = nullptr;

    if (n <= INBUF_SIZE) {
        if (load_block(0) >= n && n >= END_SIZE) hit = scan_for_end((long)n - END_SIZE);
    } else {
        int tail = (int)(n % INBUF_SIZE);
        off_t block = n - tail;
        int found_fail = 0;
        // A tail that holds no more than the end record without its signature is not
        // read: a record reaching into it has its whole signature in the block before.
        if (tail > END_SIZE - SIG_SIZE) {
            if (load_block(block) < tail) {
                found_fail = 1;
            } else {
                if (tail >= END_SIZE) hit = scan_for_end(tail - END_SIZE);
                memcpy(G.in_lookahead, G.in_buffer, 3);
            }
        }
        off_t blocks = (search_length - tail + INBUF_SIZE - 1) / INBUF_SIZE;
        for (off_t i = 1; i <= blocks && !hit && !found_fail; ++i) {
            block -= INBUF_SIZE;
            if (load_block(block) < INBUF_SIZE) {
                found_fail = 1;
                break;
            }
            hit = scan_for_end(INBUF_SIZE - 1);
            memcpy(G.in_lookahead, G.in_buffer, 3);
        }
    }

    if (!hit) {
        if (G.quiet) vx_printf(MSG_STDERR | MSG_DIAGNOSTIC, "[%s]\n", FilterArchivePath());
        vx_printf(MSG_STDERR | MSG_DIAGNOSTIC, "  End-of-central-directory signature not found.\n");
        return RC_ERROR;
    }

    // The input goes on at the record, in the block just searched.
    G.end_found_at = G.block_offset + (hit - G.in_buffer);
    position_at(G.end_found_at);

    // A record that the file cuts short reads as zeros beyond its end.
    unsigned char rec[END_SIZE];
    memset(rec, 0, sizeof rec);
    if (readbuf(rec, END_SIZE) == 0) return RC_EOF;
    G.end_central.disk_number = makeword(rec + END_DISK_AT);
    G.end_central.central_disk = makeword(rec + END_CD_DISK_AT);
    G.end_central.disk_entries = makeword(rec + END_DISK_ENTRIES_AT);
    G.end_central.total_entries = makeword(rec + END_ENTRIES_AT);
    G.end_central.central_size = makelong(rec + END_CD_SIZE_AT);
    G.end_central.central_offset = makelong(rec + END_CD_OFFSET_AT);
    G.end_central.comment_length = makeword(rec + END_COMMENT_LEN_AT);
    if (G.archive_size < ((off_t)1 << 31))
        G.end_expected_at = (int32_t)(G.end_central.central_size + G.end_central.central_offset);
    else
        G.end_expected_at = (off_t)G.end_central.central_size + (off_t)G.end_central.central_offset;
    return RC_OK;
}

/* ------------------------------------------------------------------------------------ */
/* ZIP64 end record                                                                      */
/* ------------------------------------------------------------------------------------ */

namespace {

// Reads a ZIP64 end record at a file position into rec: 1 when one is there, 0 when not,
// -1 after a read error's message.
int zip64_end_at(off_t pos, unsigned char* rec) {
    long n = read_archive_at(pos, rec, END64_SIZE);
    if (n < 0) return -1;
    return n == END64_SIZE && memcmp(rec, G.zip64_end_signature, SIG_SIZE) == 0 &&
           makelong64(rec + END64_RECORD_SIZE_AT) >= END64_BODY;
}

// Whether the end record needs a ZIP64 record: one of its fields holds the value that
// stands for "see the ZIP64 record".
int end_needs_zip64() {
    const EndCentral& e = G.end_central;
    return e.disk_number == MAX16 || e.central_disk == MAX16 || e.disk_entries == MAX16 || e.total_entries == MAX16 ||
           e.central_size == MAX32 || e.central_offset == MAX32;
}

// Refuses the archive after a message when its end record needs the ZIP64 record;
// otherwise what looked like a locator was other bytes (the end of the last entry's
// name or comment, say), and the end record stands alone: RC_OK.
int zip64_error(const char* fmt, const char* what) {
    if (!end_needs_zip64()) return RC_OK;
    vx_printf(MSG_STDERR | MSG_DIAGNOSTIC, fmt, FilterArchivePath(), what);
    return RC_SEVERE;
}

}  // namespace

// A ZIP64 locator right in front of the end record leads to the ZIP64 end record, whose
// entry count and central directory size and offset replace those of the end record.
// end_expected_at is set so that the prefix comes out as the distance of the ZIP64
// record from where the central directory's end puts it, as for the 32-bit record.
// A locator and record that do not check out are an error only for an end record that
// cannot do without them; a read error always is. RC_OK (also without a locator), or
// RC_SEVERE after a message.
int find_zip64_end() {
    unsigned char loc[LOCATOR_SIZE];
    off_t loc_at = G.end_found_at - LOCATOR_SIZE;
    long got = read_archive_at(loc_at, loc, LOCATOR_SIZE);
    if (got < 0) return RC_SEVERE;
    if (got != LOCATOR_SIZE || memcmp(loc, G.zip64_locator_signature, SIG_SIZE) != 0) return RC_OK;

    uint64_t rec_offset = makelong64(loc + LOCATOR_END64_AT);
    unsigned char rec[END64_SIZE];
    off_t rec_at = -1;
    // The record normally lies right in front of the locator, in its usual size, and the
    // locator names where the central directory ends: that holds whatever stands in front
    // of the ZIP data. Otherwise (a record with extensible data) it must lie at its offset,
    // as in an archive whose offsets count everything in front of the ZIP data.
    int near = zip64_end_at(loc_at - END64_SIZE, rec), at = 0;
    if (near > 0 && makelong64(rec + END64_RECORD_SIZE_AT) == END64_BODY &&
        makelong64(rec + END64_CD_SIZE_AT) + makelong64(rec + END64_CD_OFFSET_AT) == rec_offset) {
        rec_at = loc_at - END64_SIZE;
    } else if (near >= 0 && rec_offset <= (uint64_t)loc_at && (at = zip64_end_at((off_t)rec_offset, rec)) > 0) {
        rec_at = (off_t)rec_offset;
    } else if (near < 0 || at < 0) {
        return RC_SEVERE;
    } else {
        if (rec_offset >= (uint64_t)G.archive_size)
            return zip64_error("error [%s]:  zip64 end-of-central-directory locator points outside the zipfile%s\n",
                               "");
        return zip64_error("error [%s]:  zip64 end-of-central-directory record not found%s\n", "");
    }

    uint64_t total = makelong64(rec + END64_ENTRIES_AT);
    uint64_t size = makelong64(rec + END64_CD_SIZE_AT);
    uint64_t offset = makelong64(rec + END64_CD_OFFSET_AT);
    EndCentral& e = G.end_central;
    const char* Disagrees = "error [%s]:  zip64 end-of-central-directory record disagrees with end record (%s)\n";
    const char* OutOfRange = "error [%s]:  zip64 end-of-central-directory record out of range (%s)\n";
    if (e.total_entries != MAX16 && e.total_entries != total) return zip64_error(Disagrees, "entry count");
    if (e.central_size != MAX32 && e.central_size != size) return zip64_error(Disagrees, "central directory size");
    if (e.central_offset != MAX32 && e.central_offset != offset)
        return zip64_error(Disagrees, "central directory offset");
    uint64_t file = (uint64_t)G.archive_size;
    if (size > file) return zip64_error(OutOfRange, "central directory size");
    if (offset > file) return zip64_error(OutOfRange, "central directory offset");
    // A central header takes at least CENTRAL_SIZE bytes.
    if (total > size / CENTRAL_SIZE) return zip64_error(OutOfRange, "entry count");

    e.total_entries = total;
    e.disk_entries = makelong64(rec + END64_DISK_ENTRIES_AT);
    e.central_size = size;
    e.central_offset = offset;
    e.zip64 = 1;
    G.end_expected_at = (off_t)((uint64_t)G.end_found_at - (uint64_t)rec_at + offset + size);
    return RC_OK;
}

int vx_end_central() {
    if (G.end_central.comment_length == 0) return RC_OK;
    if (!(G.show_comment > 0 || (!G.suppress_comment && !G.quiet))) return RC_OK;
    if (do_string(G.end_central.comment_length, STR_SHOW) != 0) {
        vx_printf(MSG_STDERR | MSG_DIAGNOSTIC, "\ncaution:  zipfile comment truncated\n");
        return RC_WARNING;
    }
    return RC_OK;
}

/* ------------------------------------------------------------------------------------ */
/* Header records                                                                        */
/* ------------------------------------------------------------------------------------ */

int get_cdir_ent() {
    // The signature has been read; the fields follow it. A header that the file cuts
    // short reads as zeros beyond its end.
    unsigned char b[CENTRAL_SIZE];
    memset(b, 0, sizeof b);
    if (readbuf(b + SIG_SIZE, CENTRAL_SIZE - SIG_SIZE) == 0) return RC_EOF;
    CentralEntry& c = G.central_entry;
    c.version_made_by[0] = b[CENTRAL_MADE_BY_AT];
    c.version_made_by[1] = b[CENTRAL_MADE_BY_AT + 1];
    c.version_needed[0] = b[CENTRAL_VERSION_AT];
    c.version_needed[1] = b[CENTRAL_VERSION_AT + 1];
    c.general_flags = makeword(b + CENTRAL_FLAGS_AT);
    c.method = makeword(b + CENTRAL_METHOD_AT);
    c.mod_time = makeword(b + CENTRAL_TIME_AT);
    c.mod_date = makeword(b + CENTRAL_DATE_AT);
    c.crc = makelong(b + CENTRAL_CRC_AT);
    c.compressed_size = makelong(b + CENTRAL_CSIZE_AT);
    c.uncompressed_size = makelong(b + CENTRAL_USIZE_AT);
    c.name_length = makeword(b + CENTRAL_NAME_LEN_AT);
    c.extra_length = makeword(b + CENTRAL_EXTRA_LEN_AT);
    c.comment_length = makeword(b + CENTRAL_COMMENT_LEN_AT);
    c.disk_start = makeword(b + CENTRAL_DISK_AT);
    c.internal_attributes = makeword(b + CENTRAL_INTERNAL_AT);
    c.external_attributes = makelong(b + CENTRAL_EXTERNAL_AT);
    c.local_header_offset = makelong(b + CENTRAL_OFFSET_AT);
    return RC_OK;
}

namespace {

int host_in(int host, const int* set, int n) {
    for (int i = 0; i < n; ++i)
        if (set[i] == host) return 1;
    return 0;
}

}  // namespace

int process_cdir_file_hdr() {
    int r = get_cdir_ent();
    if (r != 0) return r;
    static const int upper_case_hosts[] = {HOST_MSDOS, HOST_VMS, HOST_VM_CMS, HOST_CPM, HOST_TOPS20, HOST_MVS};
    static const int label_hosts[] = {HOST_MSDOS, HOST_ATARI, HOST_OS2, HOST_NTFS};
    EntryInfo* e = G.current_entry;
    int host = G.central_entry.version_made_by[1];
    e->host = host >= HOST_COUNT ? HOST_COUNT : host;
    e->made_by_version = G.central_entry.version_made_by[0];
    e->utf8_name = (G.central_entry.general_flags & FLAG_UTF8) != 0;
    e->lowercase = G.lowercase_names && host_in(e->host, upper_case_hosts, 6);
    if ((G.central_entry.external_attributes & DOS_ATTR_LABEL) && host_in(e->host, label_hosts, 4)) {
        e->volume_label = 1;
        e->lowercase = 0;
    } else {
        e->volume_label = 0;
    }
    return RC_OK;
}

int process_local_file_hdr() {
    // The signature has been read; the fields follow it.
    unsigned char b[LOCAL_SIZE];
    memset(b, 0, sizeof b);
    if (readbuf(b + SIG_SIZE, LOCAL_SIZE - SIG_SIZE) == 0) return RC_EOF;
    LocalHeader& l = G.local_header;
    l.version_needed[0] = b[LOCAL_VERSION_AT];
    l.version_needed[1] = b[LOCAL_VERSION_AT + 1];
    l.general_flags = makeword(b + LOCAL_FLAGS_AT);
    l.method = makeword(b + LOCAL_METHOD_AT);
    l.mod_time = makeword(b + LOCAL_TIME_AT);
    l.mod_date = makeword(b + LOCAL_DATE_AT);
    l.crc = makelong(b + LOCAL_CRC_AT);
    l.compressed_size = makelong(b + LOCAL_CSIZE_AT);
    l.uncompressed_size = makelong(b + LOCAL_USIZE_AT);
    l.name_length = makeword(b + LOCAL_NAME_LEN_AT);
    l.extra_length = makeword(b + LOCAL_EXTRA_LEN_AT);
    G.compressed_left = l.compressed_size;
    if (l.general_flags & FLAG_DESCRIPTOR) {
        // The sizes and CRC follow the data; the local header may hold zeros for all
        // three. The uncompressed size is taken from the central header too, since a
        // symbolic link's target length and the "[empty] " label depend on it.
        l.crc = G.current_entry->crc;
        l.compressed_size = G.current_entry->compressed_size;
        l.uncompressed_size = G.current_entry->uncompressed_size;
        G.compressed_left = l.compressed_size;
    }
    return RC_OK;
}

/* ------------------------------------------------------------------------------------ */
/* ZIP64 extra field                                                                     */
/* ------------------------------------------------------------------------------------ */

namespace {

// The data of the ZIP64 extended information block (EXTRA_ZIP64) in an extra field, or
// null when there is none; *size receives its data size.
const unsigned char* find_zip64_block(const unsigned char* field, unsigned length, unsigned* size) {
    if (!field) return nullptr;
    while (length >= EXTRA_HEADER_SIZE) {
        unsigned id = makeword(field);
        unsigned n = makeword(field + 2);
        if (n > length - EXTRA_HEADER_SIZE) return nullptr;
        if (id == EXTRA_ZIP64) {
            *size = n;
            return field + EXTRA_HEADER_SIZE;
        }
        field += EXTRA_HEADER_SIZE + n;
        length -= EXTRA_HEADER_SIZE + n;
    }
    return nullptr;
}

// Replaces each of the values whose 32-bit field holds all ones by the block's next
// 8 bytes, in the order given (the format's: uncompressed size, compressed size, local
// header offset). 0 when the block is missing or too short for them.
int take_zip64_values(const unsigned char* field, unsigned length, uint64_t* const* values, int count) {
    const unsigned char* p = nullptr;
    unsigned size = 0, used = 0;
    for (int i = 0; i < count; ++i) {
        if (*values[i] != MAX32) continue;
        if (!p && !(p = find_zip64_block(field, length, &size))) return 0;
        if (size - used < 8) return 0;
        *values[i] = makelong64(p + used);
        used += 8;
    }
    return 1;
}

}  // namespace

int zip64_central_fields() {
    CentralEntry& c = G.central_entry;
    uint64_t* values[3] = {&c.uncompressed_size, &c.compressed_size, &c.local_header_offset};
    return take_zip64_values(G.extra_field, c.extra_length, values, 3) ? RC_OK : RC_ERROR;
}

int zip64_local_sizes() {
    LocalHeader& l = G.local_header;
    // With bit 3 the sizes came from the central header already.
    if (l.general_flags & FLAG_DESCRIPTOR) return RC_OK;
    uint64_t* values[2] = {&l.uncompressed_size, &l.compressed_size};
    if (!take_zip64_values(G.extra_field, l.extra_length, values, 2)) return RC_ERROR;
    G.compressed_left = (off_t)l.compressed_size;
    return RC_OK;
}

off_t central_directory_offset() {
    const EndCentral& e = G.end_central;
    return e.zip64 ? (off_t)e.central_offset : archive_offset((uint32_t)e.central_offset);
}

/* ------------------------------------------------------------------------------------ */
/* Extra-field scanning                                                                  */
/* ------------------------------------------------------------------------------------ */

// An extra field is a sequence of blocks: a 2-byte ID, a 2-byte data size, then the data
// (all little-endian). A block whose size runs past the field ends the scan. The three
// blocks read here give Unix times and owners:
//
//   0x5455  extended timestamp: 1 flag byte (bit 0 mtime, bit 1 atime, bit 2 ctime), then a
//           signed 32-bit time for each bit set, in that order. A local header may carry
//           all three, a central one only the mtime, with the flags still as local; a flag
//           whose time is cut off by the data size counts as clear.
//   0x7855  Unix owners (the older form): a 16-bit uid, a 16-bit gid in a local header,
//           no data at all in a central one.
//   0x5855  the oldest Unix block: a 32-bit atime, a 32-bit mtime (note the order), then
//           optionally a 16-bit uid and gid. Its times yield to those of a 0x5455 or
//           0x7855 block anywhere in the field.
//
// The central indication is not used: every caller hands in a local header's field, and
// the blocks are read the same way whatever header they came from.
unsigned ef_scan_for_qvux(const unsigned char* field, unsigned length, int central, ExtraTimes* times, uint16_t* ids) {
    (void)central;
    unsigned result = 0;
    int new_type_seen = 0;
    if (!field || length == 0) return 0;
    const unsigned char* p = field;
    unsigned left = length;
    while (left >= EXTRA_HEADER_SIZE) {
        unsigned id = makeword(p);
        unsigned n = makeword(p + 2);
        if (n > left - EXTRA_HEADER_SIZE) break;
        const unsigned char* d = p + EXTRA_HEADER_SIZE;
        if (id == EXTRA_UT) {
            result &= ~0xFFu;
            new_type_seen = 1;
            if (n >= 1 && times) {
                unsigned flags = d[0];
                unsigned i = 1;
                if (flags & 1) {
                    if (n >= i + 4) {
                        times->mtime = (int32_t)makelong(d + i);
                        i += 4;
                    } else {
                        flags &= ~1u;
                    }
                }
                if (flags & 2) {
                    if (n >= i + 4) {
                        times->atime = (int32_t)makelong(d + i);
                        i += 4;
                    } else {
                        flags &= ~2u;
                    }
                }
                if (flags & 4) {
                    if (n >= i + 4)
                        times->ctime = (int32_t)makelong(d + i);
                    else
                        flags &= ~4u;
                }
                result = (result & ~0xFFu) | flags;
            }
        } else if (id == EXTRA_UX) {
            if (!new_type_seen) {
                result &= ~0xFFu;
                new_type_seen = 1;
            }
            if (n >= 4 && ids) {
                ids[0] = makeword(d);
                ids[1] = makeword(d + 2);
                result |= UX_IDS;
            }
        } else if (id == EXTRA_UX_OLD) {
            if (n >= 8 && !new_type_seen) {
                if (times) {
                    times->atime = (int32_t)makelong(d);
                    times->mtime = (int32_t)makelong(d + 4);
                    result |= UT_MTIME | UT_ATIME;
                }
                if (n >= 12 && ids) {
                    ids[0] = makeword(d + 8);
                    ids[1] = makeword(d + 10);
                    result |= UX_IDS;
                }
            }
        }
        p += EXTRA_HEADER_SIZE + n;
        left -= EXTRA_HEADER_SIZE + n;
    }
    return result;
}
