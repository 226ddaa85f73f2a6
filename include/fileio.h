// Buffered archive input, output sink, message sink and pager, variable-length header
// fields, DOS time and the fatal-signal handler.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "globals.h"
#include "zipformat.h"

// --- archive input (owns archive_fd, in_buffer state, read_next, compressed_left,
// deferred_*) ---
// Every read of the archive goes through read_archive_at, which retries interrupted
// and partial reads and shows the one message for a read error; the callers decide what
// the error means for them (inside an entry's data it ends the run).
//
// Opens path read-only as the archive: 0, or -1 with errno set and nothing changed.
int open_archive(const char* path);
void close_archive();
// Opens archive_path as the archive; 1 after a message when it cannot be opened.
int open_input_file();
// Reads size bytes at file position pos into dest. Returns the count read, which is
// less than size only where the file ends (0 from a position before its start), or -1
// after the read error's message.
long read_archive_at(off_t pos, void* dest, size_t size);
// The one block reload: fills in_buffer from file position pos (INBUF_SIZE bytes, fewer
// at the file's end) and puts the input at its start, with read_next behind what came.
// Returns read_archive_at's result; after a read error no block is loaded.
long load_block(off_t pos);
// Reads up to size bytes from read_next on straight into dest, as many as come before
// the file's end. A read error ends the run as fail_entry_read does.
uint32_t read_stream(unsigned char* dest, uint32_t size);
unsigned readbuf(unsigned char* dest, unsigned size);
int readbyte();
// A read error inside an entry's data ends the run: the message, the terminal restored,
// status RC_SEVERE.
[[noreturn]] void fail_entry_read();
void defer_leftover_input();
void undefer_input();
// Forgets the loaded block: nothing is left to read in it, and the next positioning
// loads afresh (reads without one go on at read_next).
void drop_input();
// Large reads of an entry's data: stored data go from the archive straight into it, and
// refill_input tops the decoder's input up in it.
extern unsigned char stream_block[STREAM_BLOCK_SIZE];
// Moves the entry's unread input to the start of stream_block and fills the rest from
// the archive in one read, never beyond the entry's data. Only while the archive holds
// more of the entry (compressed_left > 0), so that nothing loaded belongs to what
// follows it; undefer_input then drops the input and the next access positions it
// afresh.
void refill_input();
// The file position of an archive offset: the offset plus prefix_bytes, added in signed
// 32-bit arithmetic in a file below 2 GiB (where that is what the offsets can mean) when
// the offset has 32 bits; a wider one, from a ZIP64 field, is added in 64 bits.
off_t archive_position(off_t offset);
// Positions the input at a file position, reusing the loaded block; 0 when nothing
// could be read there.
int position_at(off_t pos);
// Positions the input at an archive offset (the prefix added); RC_OK, RC_SEVERE after a
// message for a position before the file's start, or RC_EOF.
int seek_archive(off_t offset);

// The file position of the input's next unread byte; -1 while no block is loaded (after
// an entry's data have come in large reads).
inline off_t input_at() { return G.block_offset >= 0 ? G.block_offset + (G.in_next - G.in_buffer) : -1; }

// A place in the input to come back to: the file position of the next unread byte, and
// how many bytes the loaded block held from there on.
struct InputMark {
    off_t at;
    int left;
};
InputMark mark_input();
// Returns the input to a mark, reading its block afresh. The bytes the block held from
// the mark on must read back: a read error, or a file that has lost them since, ends the
// run as fail_entry_read does.
void return_to_mark(InputMark m);

// The inline fetch of an entry's next compressed byte; -1 at the end of its data.
inline int next_byte() {
    if (--G.in_left >= 0) return *G.in_next++;
    return readbyte();
}

// --- output sink (owns out_fd, running_crc, write_failed, new_output, last_was_cr) ---
// Makes the entry's output file when nothing stands under its name yet: 1 when made,
// then open_outfile takes it; 0 otherwise (the name is taken, or the file cannot be made
// there), with nothing changed.
int make_outfile();
// Opens the entry's output file, replacing what stands under its name; 0 when open,
// 1 after an error. *replaced (when given) is set when a file stood there, whose status
// G.stat_buf then holds, whether or not it could be replaced.
int open_outfile(int* replaced = nullptr);
// Makes the entry's file under leaf in the directory dir (free when the name was found
// free) and takes it as the output; 1, with the message, when it cannot be made.
int create_outfile_in(int dir, const char* leaf);
// Removes the file that make_outfile made for an entry that is refused after all.
void drop_outfile();
// Removes the entry's file from under its name, when what stands there is still the file
// open on fd.
void unlink_output(int fd);
int flush(const unsigned char* data, unsigned long size);
// Hands data to the sink as flush would in pieces of WINDOW_SIZE bytes (the last one
// shorter), up to the piece that passes the declared size or fails to be written; a
// binary file gets all the pieces in one write. The data must lie together and stay
// until it returns. Returns what the last flush would.
int flush_pieces(const unsigned char* data, unsigned long size);

// --- message sink and pager (owns at_line_start, page_lines, lines_shown, screen_column,
// stdout_failed, pager_quit) ---
// A message stops where a pause sets pager_quit: the rest of it is not shown.
int VxpMessagePrnt(Globals* pG, unsigned char* buf, unsigned long size, unsigned flags);
// The pager's pause: ends the process with status 0 on q or Q.
void VxpMorePause(Globals* pG, const char* prompt, int flag);
// Shows the prompt and waits for a key as VxpMorePause does; 1 when it was q or Q, which
// the caller then acts on.
int more_prompt(Globals* pG, const char* prompt, int flag);
// Renders a name for display into out, writing at most size bytes (the NUL included);
// a rendering that does not fit is cut at a whole character. Returns out.
char* fnfilter(const char* name, char* out, size_t size);
// Length of the well-formed UTF-8 sequence of two to four bytes at p, or 0 when p starts
// none. Reads no further than the first byte that does not fit (a NUL never does).
unsigned utf8_length(const unsigned char* p);

// Names, link targets and the texts of a bundle (license, archive comment, command) reach
// the terminal through one rendering, so that none can drive it. render_char renders the
// character at p, reading at most avail bytes of it, into out, which has room for
// RENDER_MAX bytes; it returns the bytes of text taken and puts the bytes written in
// *written. The C0 controls whose bits are set in keep (bit 9 for a tab) pass as they are.
constexpr unsigned RENDER_MAX = 8;  // U+0080 to U+009F in UTF-8: two octal escapes
constexpr unsigned KEEP_NONE = 0;
constexpr unsigned KEEP_TAB_NEWLINE = 1u << '\t' | 1u << '\n';
unsigned render_char(const unsigned char* p, size_t avail, unsigned keep, char* out, unsigned* written);
// Shows n bytes of text through the message sink with these flags, rendered, in pieces;
// a pause that sets pager_quit ends it.
void show_text(unsigned flags, const unsigned char* text, size_t n, unsigned keep);

// Formats a message into the message area (never window, which holds an entry's data
// while it is written) and hands it to message_fn. Returns message_fn's result.
int vx_printf(unsigned flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int vx_vprintf(unsigned flags, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
// A name rendered by fnfilter into a buffer of its own (FilterName2: a second name for
// the same message). The result stays valid until the next call of the same function.
const char* FilterName(const char* name);
const char* FilterName2(const char* name);
// The program's name as given (archive_path, from argv[0]) rendered for a message, in a
// buffer of its own; valid until the next call.
const char* FilterArchivePath();
// Reads one line of at most size-1 bytes from standard input; 0 at end of input.
int read_answer(char* buf, int size);
// While entries are handled side by side (parallel.h): before_answer runs before a
// question's answer is read, and 0 from it counts as the end of input; a worker takes its
// answers from answer_from instead. before_fatal_exit runs before a read error ends the
// run, and end_workers (safe in a signal handler) before a fatal signal does.
extern int (*before_answer)();
extern int (*answer_from)(char* buf, int size);
extern void (*before_fatal_exit)();
extern void (*end_workers)();
// Ends the run after a read error whose message has been shown: status RC_SEVERE.
[[noreturn]] void end_run_severe();

extern const char ReportMsg[];
// A position before the file's start; its arguments are the archive's path and ReportMsg.
extern const char SeekMsg[];

// --- header fields ---
int do_string(unsigned length, int mode);
extern const unsigned char oem2iso[128];

// --- DOS time (the little-endian field readers are in zipformat.h) ---
time_t dos_to_unix_time(unsigned ddate, unsigned dtime);
int check_for_newer(const char* name);

// --- fatal-signal handler ---
void handler(int signum);
// Called by the handler before the process ends, when set: what the run must not leave
// behind (its temporary directory) is cleared up there. Safe in a signal handler.
extern void (*fatal_cleanup)();
