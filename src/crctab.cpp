// The CRC-32 lookup table: 256 entries, computed on first use and kept until released.
#include "crctab.h"

#include <cstdlib>

namespace {

// The unit's own reference to the table; null until built and after release.
uint32_t* crc_table_ptr = nullptr;

// Entry n is the register after shifting the byte value n through eight steps of the
// reflected polynomial 0xEDB88320. The pointer is published only once every entry is filled.
void build_crc_table() {
    uint32_t* table = static_cast<uint32_t*>(std::malloc(256 * sizeof(uint32_t)));
    if (table == nullptr) return;
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[n] = c;
    }
    crc_table_ptr = table;
}

}  // namespace

const uint32_t* get_crc_table() {
    if (crc_table_ptr == nullptr) build_crc_table();
    return crc_table_ptr;
}

void free_crc_table() {
    if (crc_table_ptr != nullptr) {
        std::free(crc_table_ptr);
        crc_table_ptr = nullptr;
    }
}
