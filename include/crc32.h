// CRC-32 of the ZIP format (reflected polynomial 0xEDB88320).
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t crc32(uint32_t crc, const unsigned char* buf, size_t len);

// Choice of the method behind crc32, for tests and benchmarks: every method gives the
// same results. Returns the previous choice.
enum : int { CRC_PATH_AUTO = 0, CRC_PATH_TABLE = 1, CRC_PATH_SLICE8 = 2 };
int crc32_force_path(int path);
