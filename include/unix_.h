// Unix file system: attribute mapping, path mapping with directory creation (walked
// beneath the start directory, see beneath.h), closing of output files with restoration
// of link, times, owner and mode. Owns may_create_dirs, the path builder's working buffer
// and the pending links.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

int mapattr();
int mapname(int renamed);
int checkdir(char* path, int code);
// Closes the output file and restores its times, owner and mode (or records the link it
// stands for, when its data checked out: decoded, the decoder's result, is a warning at
// most, and the size and CRC are right; otherwise the link's file is removed); returns
// RC_OK, RC_WARNING when something could not be set, or RC_DISK_FULL when the close
// failed.
int close_outfile(int decoded);
// Symbolic links are created only after every other entry of the run has been written.
// Returns the worst result of creating them.
int create_deferred_links();
// Called when an existing file is replaced: a link placeholder of this run with that
// device and inode is dropped from the pending links.
void forget_pending_link(dev_t dev, ino_t ino);
