// The LZMA decoder of the entries of method 14. Owns the entry's LZMA properties between
// lzma_start and lzma_decode, and the window and probabilities, which it allocates for
// the entry and frees before lzma_decode returns.
#pragma once

#include <cstdint>

// The largest window the decoder allocates: an entry whose history needs more is refused.
// Encoders use at most 64 MiB at their strongest presets.
constexpr uint64_t LZMA_WINDOW_MAX = (uint64_t)256 << 20;

// Reads the header in front of the entry's LZMA stream (version, size of the properties,
// the properties) and works out the window the entry needs: the smaller of its
// dictionary and its declared size. Returns 0 when the decoder can take the entry, else
// the size of the window it would need (above LZMA_WINDOW_MAX). A header that is not
// one of the format is reported by lzma_decode as bad data.
uint64_t lzma_start();
// The memory lzma_decode will take for the entry that lzma_start accepted.
uint64_t lzma_memory();

// Decodes the stream after the header that lzma_start read, keeping the contract of
// decoder.h. With bit 1 of the local header's flags the stream must end with the end
// marker; without it, it ends after the entry's declared size.
int lzma_decode();
