// The bundle around its archive: finding the program's own image, the settings record
// that the packer puts in front of the ZIP data, and what an installer does around the
// extraction (license, verify-first, target or temporary directory, the command).
// Owns self_opened (with the entry), out_total and the settings read from the bundle.
#pragma once

#include <sys/types.h>

// The image opened first as the program's own file; a build for systems without it
// sets it to null.
extern const char* self_image_path;

// Opens the program's own image into archive_fd and sets self_opened: self_image_path
// first, then, for an argv[0] without "/", a search along PATH. When both fail, archive
// processing opens argv[0] as given.
void open_own_file();

// Reads and checks the settings record in front of the ZIP data (after the end record
// was found). RC_OK also when there is none; RC_SEVERE, after a message, when it is
// damaged or unknown.
int settings_read();
// Prints the settings read (-s).
void settings_show();
int settings_have_command();

// Before the extraction: the license question, verify-first, and the move into the
// target directory. RC_OK to go on, else the run's status (nothing was written).
int install_begin(off_t central_offset);
// After the extraction: runs the command and removes the temporary directory; returns
// the run's status.
int install_end(int result);
