// The archive's one reader (its descriptor, the positioned read every unit reads it
// through, one 8 KiB block buffer, an entry's data also in large reads into
// stream_block), the output sink (CRC, text conversion, writes), the message sink and
// pager, variable-length header fields, little-endian numbers, DOS time and the
// fatal-signal handler.
// Owns archive_fd, in_next, in_left, block_offset, read_next, compressed_left, deferred_count,
// deferred_next, out_fd, running_crc, write_failed, stdout_failed, new_output,
// last_was_cr, at_line_start, page_lines, lines_shown, screen_column, extra_field and
// entry_name, and the message area and the buffers of rendered names.
#include "fileio.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "beneath.h"
#include "crc32.h"
#include "records.h"
#include "ttyio.h"
#include "tzfile.h"
#include "vxassert.h"
#include "vxhot.h"

const char SeekMsg[] = "error [%s]:  attempt to seek before beginning of zipfile\n%s";

const char ReportMsg[] =
    "  (please check that you have transferred or created the zipfile in the\n"
    "  appropriate BINARY mode and that you have compiled Vexil properly)\n";

/* ------------------------------------------------------------------------------------ */
/* Archive input                                                                         */
/* ------------------------------------------------------------------------------------ */

int open_archive(const char* path) {
    // Not blocking: a FIFO under the name must not hang the open; archive processing
    // looks at what was opened.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    G.archive_fd = fd;
    G.read_next = 0;
    G.block_offset = -1;
    G.in_left = 0;
    G.in_next = G.in_buffer;
    return 0;
}

void close_archive() {
    close(G.archive_fd);
    G.archive_fd = -1;
}

int open_input_file() {
    // A name that leads to no file has no message of its own.
    if (open_archive(G.archive_path) != 0) {
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP && errno != ENAMETOOLONG)
            vx_printf(MSG_STDERR | MSG_DIAGNOSTIC, "error:  can't open zipfile [ %s ]\n", FilterArchivePath());
        return 1;
    }
    return 0;
}

namespace {

const char ReadErrorMsg[] = "error:  zipfile read error\n";

}  // namespace

long read_archive_at(off_t pos, void* dest, size_t size) {
    if (pos < 0) return 0;
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(G.archive_fd, (unsigned char*)dest + done, size - done, pos + (off_t)done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            vx_printf(MSG_STDERR | MSG_DIAGNOSTIC, ReadErrorMsg);
            return -1;
        }
        if (n == 0) break;
        done += (size_t)n;
    }
    return (long)done;
}

namespace {

// What fail_entry_read does after its message, for a read whose error has been shown.
[[noreturn]] void end_run_after_read_error() {
    if (before_fatal_exit) before_fatal_exit();
    Echon();
    if (fatal_cleanup) fatal_cleanup();
    exit(RC_SEVERE);
}

}  // namespace

int (*before_answer)();
int (*answer_from)(char* buf, int size);
void (*before_fatal_exit)();
void (*end_workers)();

void end_run_severe() { end_run_after_read_error(); }

void fail_entry_read() {
    vx_printf(MSG_STDERR | MSG_DIAGNOSTIC, ReadErrorMsg);
    end_run_after_read_error();
}

long load_block(off_t pos) {
    long n = read_archive_at(pos, G.in_buffer, INBUF_SIZE);
    G.block_offset = pos;
    G.in_next = G.in_buffer;
    G.in_left = n > 0 ? (int)n : 0;
    G.read_next = pos + G.in_left;
    return n;
}

uint32_t read_stream(unsigned char* dest, uint32_t size) {
    long n = read_archive_at(G.read_next, dest, size);
    if (n < 0) end_run_after_read_error();
    G.read_next += n;
    return (uint32_t)n;
}

unsigned readbuf(unsigned char* dest, unsigned size) {
    if (size == 0) return 0;
    unsigned want = size;
    while (want > 0) {
        if (G.in_left <= 0) {
            long n = load_block(G.read_next);
            if (n == 0) return size - want;
            if (n < 0) return 0;
        }
        unsigned count = want < (unsigned)G.in_left ? want : (unsigned)G.in_left;
        memcpy(dest, G.in_next, count);
        dest += count;
        G.in_next += count;
        G.in_left -= (int)count;
        want -= count;
    }
    return size;
}

int readbyte() {
    if (G.compressed_left <= 0) {
        --G.compressed_left;
        G.in_left = 0;
        return -1;
    }
    if (G.in_left <= 0) {
        long n = load_block(G.read_next);
        if (n == 0) return -1;
        if (n < 0) end_run_after_read_error();
        defer_leftover_input();
    }
    --G.in_left;
    return *G.in_next++;
}

unsigned char stream_block[STREAM_BLOCK_SIZE];

namespace {
bool refilled = false;  // the entry's input has come in large reads
}  // namespace

void refill_input() {
    VX_ASSERT(G.compressed_left > 0 && G.deferred_count == 0);
    size_t keep = G.in_left > 0 ? (size_t)G.in_left : 0;
    memmove(stream_block, G.in_next, keep);
    size_t want = STREAM_BLOCK_SIZE - keep;
    if ((off_t)want > G.compressed_left) want = (size_t)G.compressed_left;
    uint32_t n = read_stream(stream_block + keep, (uint32_t)want);
    G.in_next = stream_block;
    G.in_left = (int)(keep + n);
    // At the archive's end nothing more of the entry will come.
    G.compressed_left = n > 0 ? G.compressed_left - n : 0;
    G.block_offset = -1;
    refilled = true;
}

void defer_leftover_input() {
    if ((off_t)G.in_left > G.compressed_left) {
        int k = G.compressed_left < 0 ? 0 : (int)G.compressed_left;
        G.deferred_next = G.in_next + k;
        G.deferred_count = G.in_left - k;
        G.in_left = k;
        G.compressed_left = 0;
    } else {
        G.deferred_count = 0;
        G.compressed_left -= G.in_left;
    }
}

void undefer_input() {
    // After large reads nothing of what follows the entry is loaded: the next access
    // positions the input afresh.
    if (refilled) {
        refilled = false;
        drop_input();
        return;
    }
    int was = G.in_left;
    if (G.in_left > 0) G.compressed_left += G.in_left;
    if (G.deferred_count > 0) {
        G.in_left = G.deferred_count + (int)G.compressed_left;
        G.in_next = G.deferred_next - G.compressed_left;
        G.deferred_count = 0;
    } else if (was < 0) {
        G.in_left = 0;
    }
}

void drop_input() {
    G.in_left = 0;
    G.in_next = G.in_buffer;
    G.block_offset = -1;
}

off_t archive_position(off_t offset) {
    if (G.archive_size < ((off_t)1 << 31) && offset >= INT32_MIN && offset <= (off_t)UINT32_MAX)
        return (int32_t)(uint32_t)((uint64_t)offset + (uint64_t)G.prefix_bytes);
    return (off_t)((uint64_t)offset + (uint64_t)G.prefix_bytes);
}

int position_at(off_t pos) {
    off_t within = pos % INBUF_SIZE;
    off_t block = pos - within;
    // The loaded block serves when it holds bytes; an empty one (the file's end) is read
    // again.
    if (block == G.block_offset) {
        int held = G.in_left + (int)(G.in_next - G.in_buffer);
        if (held > 0) {
            G.in_left = held - (int)within;
            G.in_next = G.in_buffer + within;
            return 1;
        }
    }
    if (load_block(block) <= 0) return 0;
    G.in_next += within;
    G.in_left -= (int)within;
    return 1;
}

int seek_archive(off_t offset) {
    off_t request = archive_position(offset);
    if (request < 0) {
        vx_printf(MSG_STDERR, SeekMsg, FilterArchivePath(), ReportMsg);
        return RC_SEVERE;
    }
    return position_at(request) ? RC_OK : RC_EOF;
}

InputMark mark_input() { return InputMark{input_at(), G.in_left}; }

void return_to_mark(InputMark m) {
    // Read afresh: other entries' data have come through the buffer since. (A mark is
    // taken where a block is loaded; one without a position cannot lead back.)
    if (m.at < 0) fail_entry_read();
    off_t within = m.at % INBUF_SIZE;
    long n = load_block(m.at - within);
    if (n < 0) end_run_after_read_error();
    if (n - within < m.left) fail_entry_read();
    G.in_next += within;
    G.in_left -= (int)within;
}

/* ------------------------------------------------------------------------------------ */
/* Output sink                                                                           */
/* ------------------------------------------------------------------------------------ */

namespace {

int made_fd = -1;  // the file that make_outfile made for the next open_outfile

// Makes the output file in the directory dir that the walk beneath the start directory
// found. O_EXCL with O_NOFOLLOW: nothing that stands under the name (a link, say) is
// followed or reused. The file has no more than the owner's bits of its final mode until
// it is closed; a link's placeholder is read back, so it is opened for reading too.
int create_output(int dir, const char* leaf, mode_t mode) {
    int flags = (G.make_symlink ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    return openat(dir, leaf, flags, mode);
}

mode_t output_mode() { return G.make_symlink ? 0600 : (mode_t)(G.current_entry->file_mode & 0700); }

// Data go straight to the descriptor; a stdio stream over it would only cost a system
// call per file when it is made.
void take_outfile(int fd, mode_t mode) {
    G.out_fd = fd;
    // Without a umask bit in the requested mode the new file has exactly that mode.
    G.out_mode = (mode & current_umask()) == 0 ? mode : (mode_t)-1;
}

}  // namespace

int make_outfile() {
    const char* leaf;
    dev_t dev;
    ino_t ino;
    int dir = borrow_beneath_id(G.entry_name, &leaf, &dev, &ino);
    made_fd = dir >= 0 ? create_output(dir, leaf, output_mode()) : -1;
    if (made_fd >= 0) note_made(dev, ino, leaf);
    return made_fd >= 0;
}

void unlink_output(int fd) {
    struct stat made, found;
    const char* leaf;
    int dir = borrow_beneath(G.entry_name, &leaf);
    // Only the file made here goes, not what may stand under its name by now.
    if (dir >= 0 && fstat(fd, &made) == 0 && fstatat(dir, leaf, &found, AT_SYMLINK_NOFOLLOW) == 0 &&
        made.st_dev == found.st_dev && made.st_ino == found.st_ino)
        unlinkat(dir, leaf, 0);
}

void drop_outfile() {
    if (made_fd < 0) return;
    unlink_output(made_fd);
    close(made_fd);
    made_fd = -1;
}

int open_outfile(int* replaced) {
    int fd = made_fd;
    made_fd = -1;
    if (fd < 0) {
        // The file is made in the directory that the walk beneath the start directory
        // finds, never through a link on the way out of it. The existing-file decision
        // has just looked the name up; that status serves here.
        const char* leaf;
        dev_t dev;
        ino_t ino;
        int dir = borrow_beneath_id(G.entry_name, &leaf, &dev, &ino);
        int found = take_stat_beneath(G.entry_name, &G.stat_buf);
        if (dir >= 0 && found < 0) found = fstatat(dir, leaf, &G.stat_buf, AT_SYMLINK_NOFOLLOW) == 0;
        if (dir >= 0 && found == 1) {
            if (replaced) *replaced = 1;
            if (unlinkat(dir, leaf, 0) != 0) {
                vx_printf(MSG_STDERR | MSG_DIAGNOSTIC, "error:  can't delete old %s\n", FilterName(G.entry_name));
                return 1;
            }
        }
        // Nothing that appears under the name between the removal and this open is used.
        if (dir >= 0) note_made(dev, ino, leaf);
        return create_outfile_in(dir, leaf);
    }
    take_outfile(fd, output_mode());
    return 0;
}

int create_outfile_in(int dir, const char* leaf) {
    const mode_t mode = output_mode();
    int fd = dir >= 0 ? create_output(dir, leaf, mode) : -1;
    if (fd < 0) {
        vx_printf(MSG_STDERR | MSG_DIAGNOSTIC, "error:  can't create %s\n", FilterName(G.entry_name));
        return 1;
    }
    take_outfile(fd, mode);
    return 0;
}

namespace {

int query_write_error() {
    vx_printf(MSG_STDERR | MSG_NEWLINE_BEFORE | MSG_QUERY | MSG_DIAGNOSTIC,
              "%s:  write error (disk full?).  Continue? (y/n/^C) ", FilterName(G.entry_name));
    // At end of input there is no answer; going on would only repeat the failure, so
    // that counts as no.
    if (read_answer(G.answer_buf, ANSWER_SIZE) && G.answer_buf[0] == 'y')
        G.write_failed = 1;
    else
        G.write_failed = 2;
    return RC_DISK_FULL;
}

int write_all(int fd, const unsigned char* p, unsigned long n);
unsigned long write_most(int fd, const unsigned char* p, unsigned long n);

// The part of flush before the data are written: the declared-size limit, the CRC and
// the count. Returns how many bytes of the piece count. (Once per 32 KiB: one copy of it
// serves both callers.)
__attribute__((noinline)) unsigned long take_piece(const unsigned char* data, unsigned long size) {
    if (G.output_limited) {
        if (size > G.output_left) {
            size = (unsigned long)G.output_left;
            G.output_over = 1;
        }
        G.output_left -= size;
    }
    G.running_crc = crc32(G.running_crc, data, size);
    G.out_total += size;
    return size;
}

int emit(const unsigned char* data, unsigned long size) {
    if (G.to_stdout) {
        G.message_fn(&G, const_cast<unsigned char*>(data), size, 0);
        // Data that standard output could not take is lost: nothing more of the entry
        // is written, and the driver ends the run after it.
        if (G.stdout_failed) {
            G.write_failed = 2;
            return RC_DISK_FULL;
        }
        return RC_OK;
    }
    if (write_all(G.out_fd, data, size) != 0) return query_write_error();
    return RC_OK;
}

}  // namespace

VX_HOT int flush(const unsigned char* data, unsigned long size) {
    size = take_piece(data, size);
    if (G.test_only || size == 0) return RC_OK;
    if (G.write_failed) return RC_DISK_FULL;
    if (!G.current_entry->convert_text) return emit(data, size);

    if (G.new_output) {
        G.last_was_cr = 0;
        G.new_output = 0;
    }
    const unsigned char* p = data;
    const unsigned char* end = data + size;
    if (*p == '\n' && G.last_was_cr) ++p;
    G.last_was_cr = 0;
    unsigned char* q = G.out_buffer;
    for (; p < end; ++p) {
        unsigned char c = *p;
        if (c == '\r') {
            *q++ = '\n';
            if (p + 1 == end)
                G.last_was_cr = 1;
            else if (p[1] == '\n')
                ++p;
        } else if (c != 0x1A) {
            *q++ = c;
        }
    }
    if (q == G.out_buffer) return RC_OK;
    return emit(G.out_buffer, (unsigned long)(q - G.out_buffer));
}

int flush_pieces(const unsigned char* data, unsigned long size) {
    if (G.test_only || G.to_stdout || G.write_failed || G.current_entry->convert_text) {
        int r = RC_OK;
        for (unsigned long at = 0; at < size && !G.write_failed && !G.output_over; at += WINDOW_SIZE)
            r = flush(data + at, size - at < WINDOW_SIZE ? size - at : WINDOW_SIZE);
        return r;
    }
    unsigned long n = size;
    if (G.output_limited && n > G.output_left) n = (unsigned long)G.output_left;
    const unsigned long done = write_most(G.out_fd, data, n);
    // The pieces that flush would have taken one by one: all of them, or those up to the
    // one that the write failed in.
    const unsigned long upto = done == n ? size : (done / WINDOW_SIZE + 1) * WINDOW_SIZE;
    for (unsigned long at = 0; at < upto && at < size && !G.output_over; at += WINDOW_SIZE)
        take_piece(data + at, size - at < WINDOW_SIZE ? size - at : WINDOW_SIZE);
    return done == n ? RC_OK : query_write_error();
}

/* ------------------------------------------------------------------------------------ */
/* Message sink and pager                                                                */
/* ------------------------------------------------------------------------------------ */

namespace {

// Writes n bytes, retrying short and interrupted writes; returns how many were written
// before a write failed (n when none did).
unsigned long write_most(int fd, const unsigned char* p, unsigned long n) {
    unsigned long done = 0;
    while (done < n) {
        ssize_t w = write(fd, p + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w == 0) errno = EIO;
        if (w <= 0) break;
        done += (unsigned long)w;
    }
    return done;
}

// Writes all of a piece to a descriptor; 1 when it came up short, with errno telling why.
int write_all(int fd, const unsigned char* p, unsigned long n) { return write_most(fd, p, n) != n; }

// Standard output that cannot take what is written to it is reported once, straight on
// standard error's descriptor (in test mode the sink would send the report to standard
// output too); nothing more is written there and the run ends with status 50. A reader
// that went away (EPIPE) is no such failure: the rest of the output is simply dropped.
void stdout_failure(Globals* pG, int err) {
    if (err == EPIPE) return;
    pG->stdout_failed = 1;
    char msg[128];
    int n = snprintf(msg, sizeof msg, "error:  can't write to standard output (%s)\n", strerror(err));
    if (n >= (int)sizeof msg) n = (int)sizeof msg - 1;
    if (n > 0) write_all(2, (const unsigned char*)msg, (unsigned long)n);
}

// Writes a piece of a message to the sink's descriptor; 1 when it came up short.
int sink_write(Globals* pG, int fd, const unsigned char* p, unsigned long n) {
    if (fd == 1 && pG->stdout_failed) return 1;
    if (write_all(fd, p, n) == 0) return 0;
    if (fd == 1) stdout_failure(pG, errno);
    return 1;
}

}  // namespace

int VxpMessagePrnt(Globals* pG, unsigned char* buf, unsigned long size, unsigned flags) {
    int to_err = (flags & MSG_STDERR) && !pG->test_only;
    FILE* stream = to_err ? stderr : stdout;
    int fd = to_err ? 2 : 1;
    int copy = (flags & MSG_STDERR) && pG->test_only && !isatty(1) && isatty(2);
    static const unsigned char newline[] = "\n";

    if (flags & MSG_NEWLINE_AFTER) {
        if (size == 0) {
            if (!pG->at_line_start) {
                buf[0] = '\n';
                size = 1;
            }
        } else if (buf[size - 1] != '\n') {
            buf[size++] = '\n';
        }
    }
    if ((flags & MSG_NEWLINE_BEFORE) && !pG->at_line_start) {
        // Nothing is buffered in the streams, so the newline goes straight out as well.
        sink_write(pG, fd, newline, 1);
        if (copy) sink_write(pG, 2, newline, 1);
        pG->at_line_start = 1;
        pG->screen_column = 0;
    }

    int rows = screenlines() - 2;
    // Terminals of fewer than three rows still page, one line at a time.
    pG->page_lines = rows > 0 ? (uint32_t)rows : 1;

    unsigned char* start = buf;
    unsigned char* end = buf + size;
    if (pG->paging) {
        // The pager counts the rows the text takes on the screen: a row ends at a newline
        // and where a line reaches the terminal's width and wraps. Control bytes and the
        // continuation bytes of UTF-8 take no column, a tab goes to the next multiple of
        // eight, every other byte takes one (wide characters are taken as narrow ones).
        const uint32_t cols = (uint32_t)screencolumns();
        for (unsigned char* p = buf; p < end; ++p) {
            unsigned c = *p;
            unsigned char* row_end = nullptr;
            if (c == '\n') {
                row_end = p + 1;
                pG->screen_column = 0;
            } else if (c == '\r') {
                pG->screen_column = 0;
            } else if (c == '\t') {
                pG->screen_column = (pG->screen_column | 7) + 1;
                if (pG->screen_column > cols) pG->screen_column = cols;
            } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xC0)) {
                continue;
            } else {
                // A character written with the cursor past the last column wraps first.
                if (pG->screen_column >= cols) {
                    row_end = p;
                    pG->screen_column = 0;
                }
                ++pG->screen_column;
            }
            if (!row_end) continue;
            if (++pG->lines_shown % pG->page_lines != 0) continue;
            if (sink_write(pG, fd, start, (unsigned long)(row_end - start))) return 1;
            fflush(stream);
            start = row_end;
            pG->at_line_start = 1;
            pG->pause_fn(pG, "--More--(%lu)", 1);
            if (pG->pager_quit) return 0;
            // The prompt is wiped and the cursor stands at the row's start again; a row
            // that ended in a wrap has its first character counted already.
            pG->screen_column = row_end == p ? 1 : 0;
        }
    }
    if (start == end) return 0;
    if (sink_write(pG, fd, start, (unsigned long)(end - start))) return 1;
    fflush(stream);
    if (copy) {
        if (sink_write(pG, 2, start, (unsigned long)(end - start))) return 1;
        fflush(stderr);
    }
    pG->at_line_start = end[-1] == '\n';
    return 0;
}

void VxpMorePause(Globals* pG, const char* prompt, int flag) {
    if (more_prompt(pG, prompt, flag)) exit(RC_OK);
}

int more_prompt(Globals* pG, const char* prompt, int flag) {
    forget_mapped_dir();
    if (!pG->at_line_start) fputc('\n', stderr);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    fprintf(stderr, prompt, (unsigned long)pG->lines_shown);
#pragma GCC diagnostic pop
    fflush(stderr);
    int c;
    for (;;) {
        c = zgetch(0);
        // Without input there is no key to wait for: carry on as after a space.
        if (c == ZGETCH_NO_KEY) break;
        if (!(flag & 1)) break;
        unsigned char k = (unsigned char)c;
        if (k == '\r' || k == '\n' || k == ' ' || k == 'q' || k == 'Q') break;
    }
    fputs("\r                                                         \r", stderr);
    fflush(stderr);
    pG->at_line_start = 1;
    pG->screen_column = 0;
    return c != ZGETCH_NO_KEY && ((unsigned char)c == 'q' || (unsigned char)c == 'Q');
}

// No overlong forms, no surrogates, nothing above U+10FFFF.
unsigned utf8_length(const unsigned char* p) {
    unsigned c = p[0], n;
    unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (p[1] < lo || p[1] > hi) return 0;
    for (unsigned i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return n;
}

// What a terminal would act on is shown instead: the C0 controls as '^' and a letter
// (0x1B as "^["), DEL as "^?", and the C1 controls, which 8-bit terminals take as
// commands (0x9B starts a control sequence), as a backslash and three octal digits per
// byte: the bytes 0x80 to 0x9F outside well-formed UTF-8, and U+0080 to U+009F written
// in UTF-8 (C2 80 to C2 9F), which UTF-8 terminals take as the same commands. Any other
// well-formed UTF-8 sequence passes whole, so that UTF-8 text prints as it is stored, and
// so does every other byte.
unsigned render_char(const unsigned char* p, size_t avail, unsigned keep, char* out, unsigned* written) {
    unsigned c = p[0];
    unsigned len = 1;
    int escape;
    if (c < 0x80) {
        escape = (c < 0x20 && !((keep >> c) & 1)) || c == 0x7F;
    } else {
        // utf8_length reads up to four bytes; a shorter rest is looked at in a copy that
        // ends in NULs, which no sequence takes.
        unsigned char rest[4] = {0, 0, 0, 0};
        const unsigned char* at = p;
        if (avail < sizeof rest) {
            memcpy(rest, p, avail);
            at = rest;
        }
        unsigned n = utf8_length(at);
        if (n) len = n;
        escape = n == 0 ? c < 0xA0 : c == 0xC2 && p[1] < 0xA0;
    }
    char* q = out;
    for (unsigned i = 0; i < len; ++i) {
        unsigned b = p[i];
        if (!escape) {
            *q++ = (char)b;
        } else if (b < 0x80) {
            *q++ = '^';
            *q++ = (char)(b ^ 0x40);
        } else {
            *q++ = '\\';
            *q++ = (char)('0' + (b >> 6));
            *q++ = (char)('0' + ((b >> 3) & 7));
            *q++ = (char)('0' + (b & 7));
        }
    }
    *written = (unsigned)(q - out);
    return len;
}

char* fnfilter(const char* name, char* out, size_t size) {
    if (size == 0) return out;
    char* q = out;
    char* const last = out + size - 1;  // the NUL always fits
    const unsigned char* p = (const unsigned char*)name;
    while (*p) {
        // The name ends at its NUL, which no sequence takes: it may be read as far as that.
        char shown[RENDER_MAX];
        unsigned n;
        unsigned took = render_char(p, SIZE_MAX, KEEP_NONE, shown, &n);
        if (n > (size_t)(last - q)) break;
        memcpy(q, shown, n);
        q += n;
        p += took;
    }
    *q = '\0';
    return out;
}

void show_text(unsigned flags, const unsigned char* text, size_t n, unsigned keep) {
    char out[2048];
    size_t q = 0;
    for (size_t i = 0; i < n;) {
        unsigned w;
        i += render_char(text + i, n - i, keep, out + q, &w);
        q += w;
        if (q > sizeof out - RENDER_MAX || i == n) {
            vx_printf(flags, "%.*s", (int)q, out);
            q = 0;
            if (G.pager_quit) return;  // the rest is not to be shown
        }
    }
}

namespace {

// Messages are formatted and names rendered in areas of their own, never in window: a
// message in the middle of an entry (the write-error question) must not change the
// decoder's history or the stored copy.
char message_area[MESSAGE_SIZE];
char shown_names[2][SHOWN_NAME_SIZE];

}  // namespace

const char* FilterName(const char* name) { return fnfilter(name, shown_names[0], sizeof shown_names[0]); }
const char* FilterName2(const char* name) { return fnfilter(name, shown_names[1], sizeof shown_names[1]); }

const char* FilterArchivePath() {
    static char shown[SHOWN_NAME_SIZE];
    return fnfilter(G.archive_path ? G.archive_path : "", shown, sizeof shown);
}

int vx_vprintf(unsigned flags, const char* fmt, va_list ap) {
    // The text is cut to the area less one byte, which stays free for the newline that
    // MSG_NEWLINE_AFTER may add.
    int n = vsnprintf(message_area, sizeof message_area, fmt, ap);
    if (n < 0) return 0;
    if (n >= (int)sizeof message_area) n = (int)sizeof message_area - 1;
    return G.message_fn(&G, (unsigned char*)message_area, (unsigned long)n, flags);
}

int vx_printf(unsigned flags, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vx_vprintf(flags, fmt, ap);
    va_end(ap);
    return r;
}

// Each answer is one whole line: what does not fit in buf is read and dropped, so that
// the rest of a long line cannot answer the questions that follow. The newline is kept
// when it fits, as a line read would keep it. At end of input with nothing read, buf
// keeps what it held.
int read_answer(char* buf, int size) {
    if (answer_from) return answer_from(buf, size);
    if (before_answer && !before_answer()) return 0;
    // While the run waits, the tree may change: directories are walked afresh after.
    forget_mapped_dir();
    int n = 0, c;
    while ((c = getc(stdin)) != EOF) {
        if (n < size - 1) buf[n++] = (char)c;
        if (c == '\n') break;
    }
    if (n == 0 && c == EOF) return 0;
    if (size > 0) buf[n] = '\0';
    return 1;
}

/* ------------------------------------------------------------------------------------ */
/* Variable-length header fields                                                         */
/* ------------------------------------------------------------------------------------ */

const unsigned char oem2iso[128] = {
    0xC7, 0xFC, 0xE9, 0xE2, 0xE4, 0xE0, 0xE5, 0xE7, 0xEA, 0xEB, 0xE8, 0xEF, 0xEE, 0xEC, 0xC4, 0xC5, 0xC9, 0xE6, 0xC6,
    0xF4, 0xF6, 0xF2, 0xFB, 0xF9, 0xFF, 0xD6, 0xDC, 0xF8, 0xA3, 0xD8, 0xD7, 0x83, 0xE1, 0xED, 0xF3, 0xFA, 0xF1, 0xD1,
    0xAA, 0xBA, 0xBF, 0xAE, 0xAC, 0xBD, 0xBC, 0xA1, 0xAB, 0xBB, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xC1, 0xC2, 0xC0, 0xA9,
    0xA6, 0xA6, 0x2B, 0x2B, 0xA2, 0xA5, 0x2B, 0x2B, 0x2D, 0x2D, 0x2B, 0x2D, 0x2B, 0xE3, 0xC3, 0x2B, 0x2B, 0x2D, 0x2D,
    0xA6, 0x2D, 0x2B, 0xA4, 0xF0, 0xD0, 0xCA, 0xCB, 0xC8, 0x69, 0xCD, 0xCE, 0xCF, 0x2B, 0x2B, 0xA6, 0x5F, 0xA6, 0xCC,
    0xAF, 0xD3, 0xDF, 0xD4, 0xD2, 0xF5, 0xD5, 0xB5, 0xFE, 0xDE, 0xDA, 0xDB, 0xD9, 0xFD, 0xDD, 0xAF, 0xB4, 0xAD, 0xB1,
    0x3D, 0xBE, 0xB6, 0xA7, 0xF7, 0xB8, 0xB0, 0xA8, 0xB7, 0xB9, 0xB3, 0xB2, 0xA6, 0xA0,
};

namespace {

// Skips n bytes of the archive from the next unread byte on.
int skip_bytes(off_t n) { return seek_archive(input_at() - G.prefix_bytes + n); }

// Shows an archive comment in pieces, with Ctrl-S page breaks, its control characters
// rendered as in names but for tabs and line ends. A UTF-8 sequence that the end of a
// piece cuts is carried to the front of the next one, which is that much shorter.
int show_comment(unsigned length) {
    constexpr unsigned keep = KEEP_TAB_NEWLINE | 1u << '\r';
    unsigned char* const m = (unsigned char*)message_area;
    static_assert(WINDOW_SIZE - 1 + RENDER_MAX <= sizeof message_area, "a chunk fits in the message area");
    unsigned left = length, carried = 0;
    while (left > 0) {
        unsigned piece = left < OUTBUF_SIZE - carried ? left : OUTBUF_SIZE - carried;
        unsigned got = readbuf(G.out_buffer + carried, piece);
        if (got == 0) return RC_EOF;
        left -= got;
        got += carried;
        G.out_buffer[got] = '\0';
        // Drop carriage returns in place; the piece then ends at its first NUL.
        unsigned char* w = G.out_buffer;
        for (unsigned char* r = G.out_buffer; r < G.out_buffer + got; ++r)
            if (*r != '\r') *w++ = *r;
        *w = '\0';
        unsigned char* end = G.out_buffer + strlen((const char*)G.out_buffer);
        carried = 0;
        if (left > 0 && end == w) {
            // The last lead byte among the last three, when its sequence runs past them.
            for (unsigned i = 1; i <= 3 && end - i >= G.out_buffer && end[-(int)i] >= 0x80; ++i) {
                unsigned c = end[-(int)i];
                if (c < 0xC0) continue;
                if ((c >= 0xF0 ? 4u : c >= 0xE0 ? 3u : 2u) > i) carried = i;
                break;
            }
            end -= carried;
        }

        unsigned n = 0;
        for (unsigned char* r = G.out_buffer; r < end; ++r) {
            int page_break = 0;
            if (*r == 0x13) {
                page_break = 1;
                if (r[1] == '\n') m[n++] = *++r;
            } else {
                unsigned wrote;
                r += render_char(r, (size_t)(end - r), keep, (char*)m + n, &wrote) - 1;
                n += wrote;
            }
            if (n > WINDOW_SIZE - 1 - RENDER_MAX || page_break) {
                G.message_fn(&G, m, n, 0);
                n = 0;
                if (page_break && G.comment_pause)
                    G.pause_fn(&G, "--- Press `Q' to quit, or any other key to continue ---", 0);
            }
        }
        G.message_fn(&G, m, n, 0);
        memmove(G.out_buffer, end, carried);
    }
    G.message_fn(&G, (unsigned char*)message_area, 0, MSG_NEWLINE_AFTER);
    return RC_OK;
}

// Converts a name as stored into the one the run uses and shows: the DOS code page, -L
// and the volume label's dot. Only the entry's central header decides, so that its local
// name is converted the same way whatever header was read last.
void convert_name(char* name) {
    const EntryInfo* e = G.current_entry;
    // Names flagged as UTF-8 are not in a DOS code page, whatever host wrote them.
    if (!e->utf8_name &&
        (e->host == HOST_MSDOS || e->host == HOST_OS2 || (e->host == HOST_NTFS && e->made_by_version == 50))) {
        for (unsigned char* p = (unsigned char*)name; *p; ++p)
            if (*p >= 0x80) *p = oem2iso[*p - 0x80];
    }
    if (e->lowercase) {
        for (char* p = name; *p; ++p)
            if (*p >= 'A' && *p <= 'Z') *p = (char)(*p - 'A' + 'a');
    }
    if (e->volume_label && strlen(name) > 8 && name[8] == '.') memmove(name + 8, name + 9, strlen(name + 9) + 1);
}

int read_name(unsigned length) {
    int result = RC_OK;
    unsigned excess = 0;
    if (length > (unsigned)NAME_MAX_LEN) {
        vx_printf(MSG_STDERR | MSG_DIAGNOSTIC, "warning:  filename too long--truncating.\n");
        excess = length - NAME_MAX_LEN;
        length = NAME_MAX_LEN;
        result = RC_WARNING;
    }
    // Bytes that a short read does not deliver stay zero.
    memset(G.entry_name, 0, length + 1);
    if (readbuf((unsigned char*)G.entry_name, length) == 0) return RC_EOF;
    G.entry_name[length] = '\0';
    memcpy(G.stored_name, G.entry_name, length);
    G.stored_name_length = length;
    convert_name(G.entry_name);

    if (excess) {
        vx_printf(MSG_STDERR | MSG_DIAGNOSTIC, "[ %s ]\n", FilterName(G.entry_name));
        int r = skip_bytes(excess);
        if (r != RC_OK) return r;
    }
    return result;
}

int read_extra(unsigned length) {
    free(G.extra_field);
    G.extra_field = (unsigned char*)malloc(length);
    if (!G.extra_field) {
        vx_printf(MSG_STDERR | MSG_DIAGNOSTIC, "warning:  extra field too long (%d).  Ignoring...\n", (int)length);
        return skip_bytes(length);
    }
    memset(G.extra_field, 0, length);
    if (readbuf(G.extra_field, length) == 0) return RC_EOF;
    return RC_OK;
}

}  // namespace

int do_string(unsigned length, int mode) {
    if (length == 0) return RC_OK;
    switch (mode) {
    case STR_SKIP: return skip_bytes(length);
    case STR_SHOW: return show_comment(length);
    case STR_NAME: return read_name(length);
    case STR_EXTRA: return read_extra(length);
    default: return RC_OK;
    }
}

/* ------------------------------------------------------------------------------------ */
/* DOS time                                                                              */
/* ------------------------------------------------------------------------------------ */

namespace {

const uint16_t ydays[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// The zone is loaded again only when TZ names another one. tzset and localtime would
// make some C libraries look at the zone file on every call, two file-status calls for
// each file extracted; localtime_r keeps to the zone loaded here, with the same results.
// A zone whose file is malformed is not handed to the C library at all (its reader
// trusts the file's offsets): times are then taken as UTC. Returns whether the C
// library's zone is in use.
bool load_zone() {
    static char loaded[256];
    static int state = 0;  // 0 nothing loaded, 1 TZ unset, 2 TZ was `loaded`
    static bool usable = false;
    const char* tz = getenv("TZ");
    if (state == 1 && !tz) return usable;
    if (state == 2 && tz && strcmp(tz, loaded) == 0) return usable;
    usable = zone_usable(tz);
    if (usable) tzset();
    state = 0;
    if (!tz)
        state = 1;
    else if (strlen(tz) < sizeof loaded) {
        strcpy(loaded, tz);
        state = 2;
    }
    return usable;
}

}  // namespace

time_t dos_to_unix_time(unsigned ddate, unsigned dtime) {
    int yr = (int)((ddate >> 9) & 0x7F);
    int mo = (int)((ddate >> 5) & 0x0F) - 1;
    int dy = (int)(ddate & 0x1F) - 1;
    int hh = (int)((dtime >> 11) & 0x1F);
    int mm = (int)((dtime >> 5) & 0x3F);
    int ss = (int)(dtime & 0x1F) * 2;

    // A month field of 0 or above 12 is taken as the nearest real month, so that the
    // month table is never read outside its twelve entries.
    if (mo < 0) mo = 0;
    if (mo > 11) mo = 11;

    int year = 1980 + yr;
    long days = 365L * yr + (yr + 1979) / 4 + 3158;
    if (year > 2100) --days;
    days += ydays[mo];
    if (mo > 1 && year % 4 == 0 && year != 2100) ++days;

    time_t t = (time_t)(days + dy) * 86400 + (time_t)hh * 3600 + (time_t)mm * 60 + ss;
    if (!load_zone()) return t;
    t += timezone;
    struct tm tm;
    if (localtime_r(&t, &tm) && tm.tm_isdst) t -= 3600;
    return t;
}

int check_for_newer(const char* name) {
    // A name is taken by whatever stands there, a dangling link included.
    if (stat_beneath(name, &G.stat_buf) != 0) return FILE_ABSENT;
    if (G.extra_field) {
        ExtraTimes z;
        memset(&z, 0, sizeof z);
        if (ef_scan_for_qvux(G.extra_field, G.local_header.extra_length, 0, &z, nullptr) & UT_MTIME)
            return G.stat_buf.st_mtime >= (time_t)z.mtime ? FILE_NOT_OLDER : FILE_OLDER;
    }
    time_t mtime = G.stat_buf.st_mtime;
    if (mtime & 1) ++mtime;
    return mtime >= dos_to_unix_time(G.local_header.mod_date, G.local_header.mod_time) ? FILE_NOT_OLDER : FILE_OLDER;
}

/* ------------------------------------------------------------------------------------ */
/* Fatal-signal handler                                                                  */
/* ------------------------------------------------------------------------------------ */

void (*fatal_cleanup)();

// Runs at any point of the program, so it only uses calls that are safe in a signal
// handler: the terminal attribute calls, isatty, write, signal, raise and _exit, and
// fatal_cleanup's. Nothing is buffered in stdio at that point (every message goes
// straight to a descriptor), so _exit loses nothing that the normal exit path would have
// written.
void handler(int signum) {
    if (end_workers) end_workers();
    Echon();
    if (fatal_cleanup) fatal_cleanup();
    if (signum == SIGQUIT || signum == SIGHUP) {
        // These end the process as they would without a handler; the signal is blocked
        // while the handler runs and takes effect as soon as it returns.
        signal(signum, SIG_DFL);
        raise(signum);
        return;
    }
    if (signum == SIGBUS || signum == SIGSEGV) {
        static const char head[] = "error:  zipfile probably corrupt (";
        const char* what = signum == SIGBUS ? "bus error" : "segmentation violation";
        int to_err = !G.test_only;
        int fd = to_err ? 2 : 1;
        int copy = G.test_only && !isatty(1) && isatty(2);
        char msg[96];
        size_t n = 0;
        if (!G.at_line_start) msg[n++] = '\n';
        memcpy(msg + n, head, sizeof head - 1);
        n += sizeof head - 1;
        size_t wl = strlen(what);
        memcpy(msg + n, what, wl);
        n += wl;
        msg[n++] = ')';
        msg[n++] = '\n';
        ignore_result(write(fd, msg, n));
        if (copy) ignore_result(write(2, msg, n));
        _exit(RC_SEVERE);
    }
    _exit(RC_SIGNAL);
}
