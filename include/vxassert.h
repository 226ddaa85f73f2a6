// Assertions for invariants the code relies on but does not check at run time: a copy's
// distance, the room a fixed area leaves. They are live where VEXILSFX_ASSERTS is defined
// (the sanitizer and Debug builds, whatever NDEBUG says) and compiled out of the shipped
// stub, where the condition is not even evaluated.
#pragma once

#ifdef VEXILSFX_ASSERTS
#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void vx_assert_failed(const char* file, int line, const char* cond) {
    std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, cond);
    std::abort();
}

#define VX_ASSERT(cond) ((cond) ? (void)0 : vx_assert_failed(__FILE__, __LINE__, #cond))
#else
// The condition stays a checked expression, so that it cannot rot, but is never run.
#define VX_ASSERT(cond) ((void)sizeof(!(cond)))
#endif

// A result deliberately not looked at (a last message on the way out, say), for the
// functions whose result the C library marks as one to check.
template <class T>
inline void ignore_result(T) {}
