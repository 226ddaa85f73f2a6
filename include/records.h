// The ZIP header records as the rest of the program reads them: the decoders of the
// central and local file headers, their ZIP64 fields and offsets, the signature test and
// the extra-field scanner. They are archive processing's (process_.cpp), which owns the
// decoded records (central_entry, local_header, end_central) and sig_buf.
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
int zip64_local_sizes();
// The central directory's archive offset as the end records give it.
off_t central_directory_offset();

// 1 when the four bytes last read into sig_buf are the signature sig.
int sig_is(const unsigned char* sig);

// Decode the fixed part of the header whose signature has just been read, from the
// input (RC_EOF when the file ends first): get_cdir_ent into central_entry, and
// process_cdir_file_hdr also the entry's host and name flags;
// process_local_file_hdr into local_header, with compressed_left set for the data.
int get_cdir_ent();
int process_cdir_file_hdr();
int process_local_file_hdr();
unsigned ef_scan_for_qvux(const unsigned char* field, unsigned length, int central, ExtraTimes* times, uint16_t* ids);
