// Unix file system: attribute mapping, path mapping with directory creation, closing of
// output files with restoration of link, times, owner and mode. Owns may_create_dirs and
// the path builder's working buffer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

int mapattr();
int mapname(int renamed);
int checkdir(char* path, int code);
// Closes the output file and restores its times, owner and mode (or records the link it
// stands for); returns RC_OK, RC_WARNING when something could not be set, or
// RC_DISK_FULL when the close failed.
int close_outfile();
// Symbolic links are created only after every other entry of the run has been written.
// Returns the worst result of creating them.
int create_deferred_links();
// Called when an existing file is replaced: a link placeholder of this run with that
// device and inode is dropped from the pending links.
void forget_pending_link(dev_t dev, ino_t ino);

// The process's umask; read once per run.
mode_t current_umask();

// The directory the run extracts into: "." opened once at the start of the run, and
// closed at its end. Every path a run writes resolves beneath it.
int open_start_dir();
void close_start_dir();
// Opens the directory that holds the last component of path, walked from the start
// directory without leaving it; *leaf points at that component. -1 when the path
// cannot be walked or leads outside.
int open_beneath(const char* path, const char** leaf);
// Path mapping leaves its walk in the directory of the file, which open_outfile then
// uses; before a wait (a question) the position is dropped, so that the file's
// directory is walked afresh afterwards and a tree changed meanwhile is seen.
void forget_mapped_dir();
// Like open_beneath, but the directory stays open for the next paths in it and belongs
// to this unit: the caller must not close it.
int borrow_beneath(const char* path, const char** leaf);
// The status of path's last component (not followed), looked up through its directory
// beneath the start directory; 0 when found, -1 otherwise. The result is remembered for
// take_stat_beneath, which returns it once: 1 found (into st), 0 no such name, -1 not
// remembered.
int stat_beneath(const char* path, struct stat* st);
int take_stat_beneath(const char* path, struct stat* st);
// Opens the directory at path (beneath the start directory, its last component not
// followed) when it is still the one with this device and inode; -1 otherwise.
int open_created_dir(const char* path, dev_t dev, ino_t ino);
