// What the processor offers beyond the machine's baseline, for the paths that are built
// for more than the baseline (the CRC-32 methods, the decoder's fast loop).
#pragma once

// The processor's features as CPU_ bits, asked once. A machine or feature that the stub
// has no path for reports no bit.
enum : int {
    CPU_CLMUL = 1,       // x86-64: carry-less multiplication on 128-bit registers (PCLMULQDQ, SSE2)
    CPU_VPCLMUL512 = 2,  // x86-64: the same on 512-bit registers, which the system saves (AVX-512F)
    CPU_BMI2 = 4,        // x86-64: BMI2 (shifts without flags, BZHI)
    CPU_ARMV8_CRC = 8,   // aarch64: the CRC32 instructions
};
int cpu_features();
