// A formatter for the printf family without floating point: the stub prints integers,
// characters and strings only, and the C library's formatter would bring several
// kilobytes of floating-point conversion into every bundle.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

// Formats like vsnprintf: writes at most size - 1 characters and a NUL (nothing when size
// is 0) and returns the length the whole result has. Understands the flags "-+ #0", the
// width and precision (also "*"), the lengths hh h l ll j z t L and the conversions
// d i u o x X c s p %; a floating-point conversion consumes its argument and prints "?".
int vx_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap);

// The same, written to a stream; returns the length, or -1 when the write failed.
int vx_vfprintf(FILE* stream, const char* fmt, va_list ap);
