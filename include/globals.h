// The one global state record of the program and the record types it holds.
// Every unit reads and writes the fields of G directly; globalsCtor sets them up.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>
#include <sys/types.h>

#include "vxconsts.h"

struct HuftEntry;
struct Globals;

// Decoded end-of-central-directory record. The counts, size and offset are widened to
// 64 bits, which the ZIP64 end record supplies where the 32-bit record cannot hold them.
struct EndCentral {
    uint16_t disk_number;
    uint16_t central_disk;
    uint64_t disk_entries;
    uint64_t total_entries;
    uint64_t central_size;
    uint64_t central_offset;
    uint16_t comment_length;
    int zip64;  // the values came from a ZIP64 end record
};

// Decoded fixed part of a central directory file header.
struct CentralEntry {
    uint8_t version_made_by[2];
    uint8_t version_needed[2];
    uint16_t general_flags;
    uint16_t method;
    uint16_t mod_time;
    uint16_t mod_date;
    uint32_t crc;
    uint64_t compressed_size;  // the sizes and the offset as the ZIP64 extra field widens them
    uint64_t uncompressed_size;
    uint16_t name_length;
    uint16_t extra_length;
    uint16_t comment_length;
    uint16_t disk_start;
    uint16_t internal_attributes;
    uint32_t external_attributes;
    uint64_t local_header_offset;
};

// Decoded fixed part of a local file header.
struct LocalHeader {
    uint8_t version_needed[2];
    uint16_t general_flags;
    uint16_t method;
    uint16_t mod_time;
    uint16_t mod_date;
    uint32_t crc;
    uint64_t compressed_size;  // the sizes as the ZIP64 extra field widens them
    uint64_t uncompressed_size;
    uint16_t name_length;
    uint16_t extra_length;
};

// What the driver keeps of one accepted entry between its two passes.
// The offset is the local header's archive offset: a 32-bit field as archive_offset
// reads it, or the 64-bit value of the ZIP64 extra field.
struct EntryInfo {
    off_t offset;
    uint64_t compressed_size;
    uint64_t uncompressed_size;  // from the central header: the size the output must have
    uint32_t crc;
    uint16_t method;  // from the central header, which the local one must repeat
    int host;
    uint8_t made_by_version;  // the low byte of the central header's "version made by"
    uint32_t file_mode;
    unsigned encrypted : 1;
    unsigned has_descriptor : 1;
    unsigned is_text : 1;
    unsigned convert_text : 1;
    unsigned lowercase : 1;
    unsigned volume_label : 1;
    // General-purpose bit 11 of the central header: the name is UTF-8 and gets no
    // code-page conversion. The local header's bit does not count: both names of an
    // entry are read the one way.
    unsigned utf8_name : 1;
};

// Unix times found in an extra field: access, modification, creation.
struct ExtraTimes {
    int32_t atime;
    int32_t mtime;
    int32_t ctime;
};

using MessageFn = int (*)(Globals* pG, unsigned char* buf, unsigned long size, unsigned flags);
using PauseFn = void (*)(Globals* pG, const char* prompt, int flag);

struct Globals {
    // Options.
    int text_mode;
    int to_stdout;
    int match_nocase;
    int freshen;
    int junk_paths;
    int lowercase_names;
    int paging;
    uint32_t page_lines;
    int never_overwrite;
    int always_overwrite;
    int quiet;
    int test_only;
    int suppress_comment;
    int update;
    int keep_versions;
    int restore_owner;
    int show_comment;

    // Name selection and per-run flags.
    int include_count;
    int exclude_count;
    int all_entries;
    int may_create_dirs;
    int comment_pause;
    off_t end_found_at;
    off_t end_expected_at;
    off_t compressed_left;
    char** include_patterns;
    char** exclude_patterns;
    unsigned char sig_buf[5];
    char answer_buf[ANSWER_SIZE + 1];

    // Entries, window and archive input.
    EntryInfo entry_batch[ENTRY_BATCH_SIZE];
    EntryInfo* current_entry;
    unsigned char window[WINDOW_SIZE + WINDOW_SLACK];
    const uint32_t* crc_table;
    uint32_t running_crc;
    unsigned char* in_buffer;
    unsigned char* in_next;
    int in_left;
    const char* archive_path;
    int archive_fd;
    off_t archive_size;
    off_t block_offset;
    off_t read_next;  // the file position behind the bytes read last, where reads go on
    off_t prefix_bytes;
    unsigned char* extra_field;
    unsigned char* in_lookahead;
    unsigned char local_signature[5];
    unsigned char central_signature[5];
    unsigned char end_signature[5];
    unsigned char zip64_locator_signature[5];
    unsigned char zip64_end_signature[5];
    LocalHeader local_header;
    CentralEntry central_entry;
    EndCentral end_central;
    struct stat stat_buf;

    // Output, console and decoder state.
    int write_failed;
    // A write on standard output failed (other than for a reader that went away): the
    // run ends, with status 50, and nothing more is written there.
    int stdout_failed;
    // The entry's output is held to its declared size: with output_limited set, flush
    // passes on at most output_left more bytes and sets output_over for any beyond.
    int output_limited;
    int output_over;
    uint64_t output_left;
    int new_output;
    int last_was_cr;
    uint32_t lines_shown;
    uint32_t screen_column;  // the pager's idea of the cursor's column in the current row
    int at_line_start;
    int pager_quit;  // q at a --More-- whose pause leaves the ending to its caller
    int make_symlink;
    int out_fd;       // the output file of the current entry; -1 when none
    mode_t out_mode;  // the mode out_fd's file was created with, when known; else all ones
    unsigned char* out_buffer;
    unsigned char* copy_next;
    uint32_t copy_count;
    char entry_name[NAME_MAX_LEN + 1];
    // The name read last as its header stores it, before the conversion that
    // entry_name has had: stored_name_length bytes (at most NAME_MAX_LEN).
    char stored_name[NAME_MAX_LEN];
    unsigned stored_name_length;
    int echo_fd;
    HuftEntry* fixed_lit_table;
    HuftEntry* fixed_dist_table;
    int fixed_lit_bits;
    int fixed_dist_bits;
    uint32_t window_pos;
    uint32_t bit_buffer;
    uint32_t bit_count;
    MessageFn message_fn;
    PauseFn pause_fn;
    int deferred_count;
    unsigned char* deferred_next;

    // Installer options (-d, -N, -k, -y, -s) and what they work on; owned by the entry
    // (options) and the bundle unit (the rest).
    const char* target_dir;  // -d DIR: extract there instead of the current directory
    int no_command;          // -N: do not run the bundle's command
    int keep_temp;           // -k: keep the temporary directory
    int accept_license;      // -y: the license counts as accepted
    int show_settings;       // -s: show the bundle's settings and stop
    int progress;            // an installer's progress line stands in for the entries' lines
    int list_mode;           // LIST_ENTRIES (-l, --list) or LIST_INFO (--info); 0: neither
    int split_at_dashdash;   // the bundle has a command: "--" ends the options and names
    char** command_args;     // the arguments after "--", for the command (null-ended)
    int self_opened;         // archive_fd already holds the program's own image; -1: it cannot be opened
    int settings_probe;      // a silent run that only reads the settings
    uint64_t out_total;      // bytes given to the output sink, counted for the space check
    int jobs;                // --jobs N: entries handled side by side by N workers; 0: as the CPUs allow
};

extern Globals G;

// The default include list: the single pattern "*".
extern char* fnames[2];

Globals* globalsCtor();
