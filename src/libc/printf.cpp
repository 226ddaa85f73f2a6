// The printf family of the static stub, on the stub's own formatter (src/libc/smallfmt.cpp):
// the C library's would bring its floating-point conversion into every bundle, which the
// stub never uses. Linked into the static stub only; the other builds use the C library's.
#include <cstdarg>
#include <cstdio>

#include "smallfmt.h"

extern "C" {

int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) { return vx_vsnprintf(buf, size, fmt, ap); }

int snprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vx_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int vfprintf(FILE* stream, const char* fmt, va_list ap) { return vx_vfprintf(stream, fmt, ap); }

int fprintf(FILE* stream, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vx_vfprintf(stream, fmt, ap);
    va_end(ap);
    return n;
}

int printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vx_vfprintf(stdout, fmt, ap);
    va_end(ap);
    return n;
}

}  // extern "C"
