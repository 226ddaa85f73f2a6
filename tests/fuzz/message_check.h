// The checks both fuzz targets make on every message and every piece of data that
// reaches the sink. Messages are formatted in an area of their own (found by a probe at
// start-up, since it is private to the message unit); data for -p and -c come from the
// window, the text-conversion buffer or elsewhere on the heap. The sanitizer sees a read
// past a buffer of its own, but not one past a field of G into the next, so:
//   - nothing inside G but the window reaches the sink, and only as data (no flags);
//   - data from the window end inside it;
//   - a message in the message area ends inside it, with room for the newline that the
//     sink may store behind it.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdlib>

#include "fileio.h"
#include "globals.h"
#include "vxconsts.h"

namespace message_check {

inline unsigned char* area = nullptr;
inline unsigned long area_size = 0;

inline int probe(Globals*, unsigned char* buf, unsigned long size, unsigned) {
    area = buf;
    area_size = size + 1;  // the formatter keeps one byte free for the newline
    return 0;
}

// Finds the message area: a message far longer than any area is cut to the area less
// one byte.
inline void find_area() {
    MessageFn saved = G.message_fn;
    G.message_fn = probe;
    vx_printf(0, "%*s", 1 << 20, "");
    G.message_fn = saved;
    if (area == nullptr || area_size < 1024) abort();
}

inline bool inside(const unsigned char* p, const void* start, unsigned long size) {
    uintptr_t a = (uintptr_t)p, s = (uintptr_t)start;
    return a >= s && a - s < size;
}

// Reads every byte (so that the sanitizer sees a message that runs past its buffer) and,
// like the real sink, may store a newline behind it.
inline void check(Globals* pG, unsigned char* buf, unsigned long size, unsigned flags) {
    bool newline = (flags & MSG_NEWLINE_AFTER) && (size == 0 || buf[size - 1] != '\n');
    if (inside(buf, pG, sizeof *pG)) {
        if (flags != 0 || !inside(buf, pG->window, WINDOW_SIZE)) __builtin_trap();
        if (size > (unsigned long)(pG->window + WINDOW_SIZE - buf)) __builtin_trap();
    } else if (inside(buf, area, area_size)) {
        if (size + (newline ? 1 : 0) > (unsigned long)(area + area_size - buf)) __builtin_trap();
    }
    volatile unsigned sum = 0;
    for (unsigned long i = 0; i < size; ++i) sum = sum + buf[i];
    if (newline) buf[size] = '\n';
}

}  // namespace message_check
