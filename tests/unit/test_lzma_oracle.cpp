// liblzma as the oracle of the LZMA decoder tests, in a unit of its own so that its
// header and the program's never meet.
#include <lzma.h>

#include <cstdlib>

#include "test_lzma_support.h"

namespace vxtest {

namespace {

// Encodes and decodes raw LZMA1 data through liblzma: both directions build their filter from
// options() and hand an initialised stream to run(), which drives it to its end and releases it. A
// failed encode aborts the test program, while a failed decode returns false.
lzma_options_lzma options(const LzmaSettings& s, const Bytes* preset_dict) {
    lzma_options_lzma o;
    if (lzma_lzma_preset(&o, s.preset)) std::abort();
    // The preset fills the whole structure, so these overrides must come after it.
    o.lc = s.lc;
    o.lp = s.lp;
    o.pb = s.pb;
    o.dict_size = s.dict;
    if (preset_dict && !preset_dict->empty()) {
        // Only the pointer is stored, so the caller's bytes must stay alive while the options are
        // in use.
        o.preset_dict = preset_dict->data();
        o.preset_dict_size = (uint32_t)preset_dict->size();
    }
    return o;
}

bool run(lzma_stream& strm, const Bytes& in, Bytes* out) {
    strm.next_in = in.data();
    strm.avail_in = in.size();
    unsigned char buf[65536];
    lzma_ret r;
    do {
        strm.next_out = buf;
        strm.avail_out = sizeof buf;
        // All input is supplied up front, hence LZMA_FINISH from the first call; a truncated
        // stream ends the loop with LZMA_BUF_ERROR and yields false.
        r = lzma_code(&strm, LZMA_FINISH);
        // Appends, so bytes decoded before an error remain in out.
        out->insert(out->end(), buf, buf + (sizeof buf - strm.avail_out));
    } while (r == LZMA_OK);
    lzma_end(&strm);
    return r == LZMA_STREAM_END;
}

}  // namespace

Bytes lzma_raw_encode(const Bytes& data, const LzmaSettings& s, const Bytes* preset_dict) {
    lzma_options_lzma o = options(s, preset_dict);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&strm, filters) != LZMA_OK) std::abort();
    Bytes out;
    if (!run(strm, data, &out)) std::abort();
    return out;
}

bool lzma_raw_decode(const Bytes& stream, const LzmaSettings& s, Bytes* out, const Bytes* preset_dict) {
    lzma_options_lzma o = options(s, preset_dict);
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&strm, filters) != LZMA_OK) return false;
    return run(strm, stream, out);
}

Bytes lzma_member(const LzmaSettings& s, const Bytes& stream, uint32_t claimed_dict) {
    // With the default settings the last byte is (2 * 5 + 0) * 9 + 3 = 93.
    Bytes m = {9, 20, 5, 0, (unsigned char)((s.pb * 5 + s.lp) * 9 + s.lc)};
    const uint32_t d = claimed_dict ? claimed_dict : s.dict;
    // Low byte first: 1 << 20 becomes 0, 0, 16, 0.
    for (int i = 0; i < 4; i++) m.push_back((unsigned char)(d >> (8 * i)));
    m.insert(m.end(), stream.begin(), stream.end());
    return m;
}

}  // namespace vxtest
