// Archive processing, the driver of a run: opens the program's own file, finds the end
// records and the comment, works out the prefix and hands the central directory to the
// extraction. The header decoders it also holds are declared in records.h.
// Owns archive_size, prefix_bytes, crc_table, the signatures, end_found_at,
// end_expected_at and the decoded header records.
#pragma once

#include <sys/types.h>

int process_zipfiles();
int free_G_buffers();
int find_end_central(off_t search_length);
int find_zip64_end();
int vx_end_central();
