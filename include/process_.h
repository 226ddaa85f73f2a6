// Archive structure: self-location, the prefix in front of the ZIP data, the end
// record search and the comment, the header decoders and the extra-field scanner.
// Owns archive_size, prefix_bytes, crc_table, the signatures, end_found_at,
// end_expected_at and the decoded header records.
#pragma once

#include <cstdint>
#include "globals.h"

// An archive offset from a header as a file-position difference. The format's offsets are
// unsigned 32-bit numbers and reach 4 GiB; in a file below 2 GiB an offset of 2 GiB or
// more can only be a negative one stored in two's complement, and is read as such.
off_t archive_offset(uint32_t v);
// Reads the ZIP64 values of the central header just read (central_entry) or of the local
// header (local_header) from the extra field in extra_field. RC_OK, or RC_ERROR when a
// value that a field's all-ones marks as held there is missing.
int zip64_central_fields();
// The central directory's archive offset as the end records give it.
off_t central_directory_offset();
int zip64_local_sizes();

// 1 when the four bytes last read into sig_buf are the signature sig.
int sig_is(const unsigned char* sig);

int process_zipfiles();
int free_G_buffers();
int find_end_central(off_t search_length);
int find_zip64_end();
int vx_end_central();
int get_cdir_ent();
int process_cdir_file_hdr();
int process_local_file_hdr();
unsigned ef_scan_for_qvux(const unsigned char* field, unsigned length, int central, ExtraTimes* times, uint16_t* ids);
