// What the processor offers, asked directly (cpuid on x86-64, the kernel's hardware
// capabilities on aarch64), so that no run-time support library is needed.
#include "cpu.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#if defined(__aarch64__)
#include <sys/auxv.h>
#ifndef HWCAP_CRC32
#define HWCAP_CRC32 (1 << 7)
#endif
#endif

namespace {

int ask_cpu() {
    int features = 0;
#if defined(__x86_64__)
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return features;
    const bool pclmul = (c & bit_PCLMUL) != 0 && (d & bit_SSE2) != 0;
    const bool osxsave = (c & bit_OSXSAVE) != 0;
    if (pclmul) features |= CPU_CLMUL;
    if (__get_cpuid_max(0, nullptr) < 7) return features;
    __cpuid_count(7, 0, a, b, c, d);
    // BMI2 works on the general registers only: nothing for the system to save.
    if (b & bit_BMI2) features |= CPU_BMI2;
    if (pclmul && osxsave) {
        unsigned lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        // XMM, YMM, opmask and both halves of the ZMM registers saved by the system.
        const bool zmm_saved = (lo & 0xE6) == 0xE6;
        if ((b & bit_AVX512F) && (c & bit_VPCLMULQDQ) && zmm_saved) features |= CPU_VPCLMUL512;
    }
#elif defined(__aarch64__)
    if (getauxval(AT_HWCAP) & HWCAP_CRC32) features |= CPU_ARMV8_CRC;
#endif
    return features;
}

}  // namespace

int cpu_features() {
    static int features = -1;
    if (features < 0) features = ask_cpu();
    return features;
}
