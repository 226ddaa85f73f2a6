// CRC-32 of the ZIP format (reflected polynomial 0xEDB88320).
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t crc32(uint32_t crc, const unsigned char* buf, size_t len);

// Choice of the method behind crc32, for tests and benchmarks: every method gives the
// same results. AUTO takes the fastest one the processor has. A forced method that the
// processor lacks (crc32_has_path is false) runs as slicing by eight. Returns the
// previous choice.
enum : int {
    CRC_PATH_AUTO = 0,
    CRC_PATH_TABLE = 1,   // one table lookup per byte
    CRC_PATH_SLICE8 = 2,  // eight tables, eight bytes per step
    CRC_PATH_CLMUL = 3,   // x86-64 carry-less multiplication on 128-bit registers
    CRC_PATH_VCLMUL = 4,  // the same on 512-bit registers
    CRC_PATH_ARMV8 = 5,   // the CRC32 instructions of aarch64
};
int crc32_force_path(int path);
bool crc32_has_path(int path);
