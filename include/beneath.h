// Paths beneath the start directory: every path a run writes or changes is walked one
// component at a time from the directory the run started in, never leaving it, and the
// directory that holds the last file stays open for the files after it. Uses no field
// of G; owns the start directory, the walk's position and the kept directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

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
// to this unit: the caller must not close it. It serves the path just walked, or a path
// in the kept directory, which path mapping confirms for each entry (is_kept_dir).
int borrow_beneath(const char* path, const char** leaf);
// A hash of leaf in the directory of this device and inode (of the directory alone
// when leaf is null).
uint64_t name_key(dev_t dev, ino_t ino, const char* leaf);
// 1 when leaf is known to be free, without a look-up, in the directory of this device
// and inode: the run made that directory, and nothing of that name in it yet ("." and
// ".." are never free).
int known_free(dev_t dev, ino_t ino, const char* leaf);
// The run makes leaf in that directory (which counts where the run made the directory).
void note_made(dev_t dev, ino_t ino, const char* leaf);
// Whether the directory open in fd is still depth levels below the start directory (the
// check of the kept directory, for a copy of it that serves later); and the depth of the
// directory that borrow_beneath lent last.
int dir_in_place(int fd, unsigned depth);
unsigned kept_depth();
// borrow_beneath, with the device and inode of the directory lent.
int borrow_beneath_id(const char* path, const char** leaf, dev_t* dev, ino_t* ino);
// The status of path's last component (not followed), looked up through its directory
// beneath the start directory; 0 when found, -1 otherwise. The result is remembered for
// take_stat_beneath, which returns it once: 1 found (into st), 0 no such name, -1 not
// remembered.
int stat_beneath(const char* path, struct stat* st);
int take_stat_beneath(const char* path, struct stat* st);
// Opens the directory at path (beneath the start directory, its last component not
// followed) when it is still the one with this device and inode; -1 otherwise.
int open_created_dir(const char* path, dev_t dev, ino_t ino);

// The walk itself, step by step, for path mapping, which makes the missing directories
// of a name as it goes. The results:
enum {
    WALK_OK,       // the position moved (or stayed, for "" and ".")
    WALK_MISSING,  // no such name, and nothing was made
    WALK_NOT_DIR,  // the name is neither a directory nor a link
    WALK_ESCAPE,   // the way leads outside the start directory
    WALK_FAIL,     // a system call failed, or a limit was reached
    WALK_LINK,     // the name is a symbolic link (counted), which walk_link follows
};
// When set: asked by a walk that finds no such name as this in the directory of this
// device and inode, before it makes one or reports it missing. 1 when an entry was about
// to make that name and is now done with it (the name is looked up again), -1 when the
// run has ended meanwhile (the walk fails), 0 otherwise.
extern int (*waits_for_name)(dev_t dev, ino_t ino, const char* name);
// Sets the position to the start directory; WALK_FAIL without one.
int walk_begin();
// One component from the position; with create a missing directory is made (and
// *created set).
int walk_step(const char* name, int create, int* created);
// Walks the first len bytes of path from the position, following the links on it;
// nothing is created. Ends with WALK_ESCAPE unless the position is then inside.
int walk_path(const char* path, size_t len);
// Follows the link that walk_step met last: walks its text from the position, as
// walk_path does.
int walk_link();
// The directory that walk_step has just made and entered, where the walk stands: its
// status into st, and mode set on it; 0, or -1 when the mode could not be set.
int walk_made_dir(mode_t mode, struct stat* st);
// Path mapping has walked the file's path to its directory, where the walk stands, so
// that opening the file needs no second walk (path: at most NAME_MAX_LEN bytes).
void walk_mapped(const char* path);
// 1 when dirs (directory components, each ending in "/") names the kept directory and
// that directory is still where the walk found it: the file goes there and needs no
// walk. A kept directory found moved is dropped. Path mapping asks this for each entry,
// which is what confirms the kept directory before borrow_beneath lends it again.
int is_kept_dir(const char* dirs);
