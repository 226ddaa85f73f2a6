// The liblzma oracle of the LZMA decoder tests and the layout of an LZMA entry's data.
#pragma once

#include <cstdint>

#include "test_inflate_support.h"

namespace vxtest {

struct LzmaSettings {
    unsigned lc = 3, lp = 0, pb = 2;
    uint32_t dict = 1u << 20;
    uint32_t preset = 6;
};

// liblzma's raw LZMA1 stream of data (it ends with the end marker).
Bytes lzma_raw_encode(const Bytes& data, const LzmaSettings& s, const Bytes* preset_dict = nullptr);
// liblzma's decoding of a raw stream; true when it reached the end marker.
bool lzma_raw_decode(const Bytes& stream, const LzmaSettings& s, Bytes* out, const Bytes* preset_dict = nullptr);
// An entry's data: version, properties size 5, the properties (with the dictionary
// claimed, when given, in place of the one used), the stream.
Bytes lzma_member(const LzmaSettings& s, const Bytes& stream, uint32_t claimed_dict = 0);

}  // namespace vxtest
