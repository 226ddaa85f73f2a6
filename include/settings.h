// The bundle around its archive: finding the program's own image, the settings record
// that the packer points the stub's settings field to, and what an installer does around
// the extraction (license, verify-first, target or temporary directory, the command).
// Owns self_opened (with the entry), out_total and the settings read from the bundle.
#pragma once

#include <sys/types.h>

// The image opened first as the program's own file; a build for systems without it
// sets it to null.
extern const char* self_image_path;

// Opens the program's own image into archive_fd and sets self_opened: self_image_path
// first; only where that link does not exist (no /proc), for an argv[0] without "/", a
// search along PATH, and when that fails too, archive processing opens argv[0] as given.
// An image link that exists but cannot be opened sets self_opened to -1, after the
// message for an archive that cannot be opened.
void open_own_file();

// The settings field in the program's own image (its layout in zipformat.h), which the
// packer fills in in its copy of the stub. volatile: its bytes are changed in the file
// after the build, so no reading of them may be worked out when the program is built.
extern volatile unsigned char settings_field[];

// Reads and checks the settings record that the settings field points to. RC_OK also
// when the field is empty (whatever the archive holds); RC_SEVERE, after a message, when
// the record is missing, damaged or unknown.
int settings_read();
// Prints the settings read (-s).
void settings_show();
int settings_have_command();
// For --help: what the bundle's settings make it do, when it has any.
void settings_help();

// The listing (-l, --list) and --info: list_entry takes each selected entry after its
// central header was read (a line of it for -l); list_end prints the total, or for --info
// the bundle as a whole.
void list_entry();
void list_end();

// Before the extraction: the license question, verify-first, and the move into the
// target directory. RC_OK to go on, else the run's status (nothing was written).
int install_begin(off_t central_offset);
// An installer's progress line on a terminal (when progress is set): one more entry done.
void progress_step();
// After the extraction: runs the command and removes the temporary directory; returns
// the run's status.
int install_end(int result);
