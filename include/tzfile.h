// Whether the C library may be given the time zone that TZ names. Its reader of zone
// files trusts their counts and offsets and reads past the end of a malformed one (a
// version-1 file whose only newline is its last byte, a version-2 file cut short), so
// the stub checks the files TZ can name before it converts a time in their zone.
#pragma once

#include <cstddef>

// Whether data is a sound zone file: version 2 or later, both blocks within the file as
// their headers count them, every index of the second block within its table, the closing rule between the two
// newlines that end the file. Version-1 files are refused: the stub's C library does not
// read their zone either.
bool zone_file_sound(const unsigned char* data, size_t size);

// Whether every zone file that the C library could read for this value of TZ (nullptr
// when unset: /etc/localtime) is sound or absent: a path, or a name under the zone
// directories /usr/share/zoneinfo, /share/zoneinfo and /etc/zoneinfo, with or without
// a leading ':'. A file that cannot be opened or is not a regular file counts as absent.
bool zone_usable(const char* tz);
