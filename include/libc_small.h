// Lean versions of the C library routines the static stub uses, where the library's own
// would bring far more code into every bundle than the stub needs: memory allocation,
// sorting and the texts of error numbers. src/libc_small.cpp gives them the C library's
// names in the static stub; the unit tests call them under these names.
#pragma once

#include <cstddef>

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

}  // namespace small_libc
