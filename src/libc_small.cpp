// Linked into the static stub only: the printf family of the C library, routed to the
// stub's own formatter so that the library's floating-point conversion stays out of the
// executable. It owns no field of G.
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
