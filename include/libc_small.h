// Lean versions of the C library routines the static stub uses, where the library's own
// would bring far more code into every bundle than the stub needs: memory allocation,
// sorting and the texts of error numbers. src/libc_small.cpp gives them the C library's
// names in the static stub; the unit tests call them under these names.
#pragma once

#include <cstddef>
#include <ctime>

namespace small_libc {

// malloc, free, realloc and calloc: blocks of up to 32 KiB come from power-of-two size
// classes whose freed blocks are reused, larger ones are mapped and unmapped on their
// own, so that memory follows what is in use rather than what was ever asked for.
void* allocate(size_t size);
void release(void* p);
void* reallocate(void* p, size_t size);
void* allocate_zeroed(size_t count, size_t size);
// The bytes a block can hold (at least what was asked for).
size_t capacity(const void* p);

// qsort, stable: elements that compare equal keep their order. Merges through a spare
// array; without memory for one it falls back to sort_in_place.
void sort(void* base, size_t count, size_t size, int (*compare)(const void*, const void*));
// A heap sort: in place and n log n, but not stable.
void sort_in_place(void* base, size_t count, size_t size, int (*compare)(const void*, const void*));

// strerror: the C library's text for the error numbers the stub's messages can show,
// "No error information" for any other.
const char* error_text(int err);

// The time zone, read as the C library reads it: TZ in POSIX form ("CET-1CEST,M3.5.0,
// M10.5.0/3"), or a zone file (TZif) named by TZ (":name", "/path", "Area/City" under the
// zone directories) or /etc/localtime when TZ is unset; UTC when TZ is empty or names
// nothing readable. zone_load(TZ) is tzset; it does nothing when TZ is what it was.
void zone_load(const char* tz);
// The standard time's offset in seconds west of UTC, as the variable timezone holds it.
long zone_standard_west();
// Whether daylight saving time is in effect at t, the offset east of UTC there and the
// zone's name for it.
void zone_at(long long t, int* isdst, long* east, const char** name);
// Fills the date and time fields of tm (not tm_isdst, tm_gmtoff, tm_zone) for t seconds
// from the epoch; 0 when the year does not fit in an int.
int split_time(long long t, struct tm* tm);

}  // namespace small_libc
