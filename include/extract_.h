// Extraction: the driver over the central directory, the entry support checks, the
// extraction and verification of one entry, the deferred directory attributes and the
// existing-file rules. Owns entry_batch, current_entry, answer_buf, make_symlink,
// copy_next and copy_count.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/types.h>
#include "globals.h"

// One directory whose times, owner and mode are set at the end of the run.
struct DirAttrEntry {
    char* path;
    time_t atime;
    time_t mtime;
    dev_t dev;  // the directory this run created, to be found again at the end
    ino_t ino;
    uint32_t mode;
    int has_owner;
    uint16_t uid;
    uint16_t gid;
};

int extract_or_test_files();
int check_entry_support();
int extract_or_test_entry();
// In a worker (parallel.h): the entry that the driver handed out, from its data on.
int extract_handed_entry();
int compare_dir_paths(const void* a, const void* b);
