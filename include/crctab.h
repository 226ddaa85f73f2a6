// The CRC-32 lookup table, built on first use and released explicitly.
#pragma once

#include <cstdint>

const uint32_t* get_crc_table();
void free_crc_table();
