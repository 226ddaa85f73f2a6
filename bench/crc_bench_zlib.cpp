// zlib's crc32 for crc_bench.cpp, in a unit of its own (the program has a crc32 too).
#include <zlib.h>

#include <cstddef>
#include <cstdint>

uint32_t zlib_crc(uint32_t c, const unsigned char* p, size_t n) { return (uint32_t)::crc32(c, p, (uInt)n); }
