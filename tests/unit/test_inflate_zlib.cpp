// The zlib oracle of the decoder tests. This unit includes zlib.h and none of the
// program's headers.
#include <zlib.h>

#include <cstring>

#include "test_inflate_support.h"

namespace vxtest {

// Compresses and decompresses raw deflate streams and computes CRCs through zlib. Compression runs
// in one call and returns an empty result on failure, which no valid stream can be. Decompression
// loops over a fixed buffer and sorts zlib's codes into three outcomes.
Bytes zlib_deflate_raw(const Bytes& data, int level, int strategy, int mem_level, int window_bits) {
    static const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    // Negative window bits select raw deflate, without zlib header or trailer. The strategy is an
    // unchecked index, 0 to 4.
    if (deflateInit2(&zs, level, Z_DEFLATED, -window_bits, mem_level, strategies[strategy]) != Z_OK) return {};
    Bytes out(deflateBound(&zs, (uLong)data.size()) + 64);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = (uInt)data.size();
    zs.next_out = out.data();
    zs.avail_out = (uInt)out.size();
    int r = ::deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (r != Z_STREAM_END) return {};
    return out;
}

int zlib_inflate_raw(const Bytes& stream, Bytes* out, size_t* consumed) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit2(&zs, -15) != Z_OK) return ZBAD;
    Bytes in = stream;  // zlib wants a non-null pointer even for no input
    in.push_back(0);
    zs.next_in = in.data();
    zs.avail_in = (uInt)stream.size();
    out->clear();
    unsigned char buf[65536];
    int r;
    // A full buffer may leave output pending inside zlib, so the loop goes on even with no input
    // left.
    do {
        zs.next_out = buf;
        zs.avail_out = sizeof buf;
        r = ::inflate(&zs, Z_NO_FLUSH);
        out->insert(out->end(), buf, buf + (sizeof buf - zs.avail_out));
    } while (r == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0));
    if (consumed) *consumed = zs.total_in;
    inflateEnd(&zs);
    if (r == Z_STREAM_END) return ZOK;
    if (r == Z_DATA_ERROR || r == Z_NEED_DICT || r == Z_STREAM_ERROR || r == Z_MEM_ERROR) return ZBAD;
    // Z_OK or Z_BUF_ERROR remains: the input ran out before the final block ended.
    return ZSHORT;
}

uint32_t zlib_crc32(uint32_t crc, const unsigned char* p, size_t n) {
    uLong c = crc;
    while (n > 0) {
        // zlib's length is a uInt, so 2.5 GiB goes in as 1, 1 and 0.5 GiB.
        uInt piece = n > (1u << 30) ? (1u << 30) : (uInt)n;
        c = ::crc32(c, p, piece);
        p += piece;
        n -= piece;
    }
    return (uint32_t)c;
}

}  // namespace vxtest
