// Unix file system: attribute mapping, path mapping with directory creation, closing of
// output files with restoration of link, times, owner and mode. Owns may_create_dirs and
// the path builder's working buffer.
#pragma once

#include <sys/types.h>

int mapattr();
int mapname(int renamed);
int checkdir(char* path, int code);
void close_outfile();
// Symbolic links are created only after every other entry of the run has been written.
// Returns the worst result of creating them.
int create_deferred_links();
// Called before an existing file is replaced: a link placeholder of this run with that
// device and inode is dropped from the pending links.
void forget_pending_link(dev_t dev, ino_t ino);
