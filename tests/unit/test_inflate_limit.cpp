// An entry's output is held to its declared size: once the decoder has produced more, it
// stops instead of decoding the rest of the stream, so that a small archive that claims
// a small size cannot keep the run busy with gigabytes of output.
#include <gtest/gtest.h>

#include "globals.h"
#include "test_inflate_support.h"
#include "vxconsts.h"

using namespace vxtest;

namespace {

struct LimitCase {
    const char* what;
    Bytes stream;
};

Bytes zeros_stream(size_t n, int strategy) { return zlib_deflate_raw(Bytes(n, 0), 9, strategy); }

// Stored blocks of 65,535 bytes each: n bytes in all.
Bytes stored_stream(size_t n) {
    DeflateWriter d;
    Bytes piece(65535, 'z');
    for (size_t done = 0; done < n; done += piece.size()) d.stored(done + piece.size() >= n, piece);
    return d.finish();
}

}  // namespace

TEST(InflateLimit, StopsSoonAfterTheDeclaredSize) {
    const size_t total = 16u << 20;  // what the streams would give in full
    const LimitCase cases[] = {
        {"dynamic, fast loop", zeros_stream(total, S_DEFAULT)},
        {"fixed codes", zeros_stream(total, S_FIXED)},
        {"run-length", zeros_stream(total, S_RLE)},
        {"stored blocks", stored_stream(total)},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.what);
        InflateRun full = run_inflate(c.stream);
        ASSERT_EQ(full.result, INFLATE_OK);
        ASSERT_EQ(full.out.size() >= total, true);
        ASSERT_EQ(full.unread, 0);

        InflateRun cut = run_inflate(c.stream, 0, 0, 0, false, 10);
        EXPECT_TRUE(cut.over);
        EXPECT_NE(cut.result, INFLATE_OK);
        // Nothing beyond the declared size reaches the output.
        EXPECT_EQ(cut.out.size(), 10u);
        // Decoding stopped within the next window or stored block: most of the stream
        // was never read.
        EXPECT_GT((size_t)cut.unread, c.stream.size() / 2) << "of " << c.stream.size();
    }
    reset_decoder();
}

TEST(InflateLimit, ExactSizeIsNotOver) {
    Bytes data = text_data(100000, 3);
    Bytes stream = zlib_deflate_raw(data, 6, S_DEFAULT);
    InflateRun r = run_inflate(stream, 0, 0, 0, false, (long long)data.size());
    EXPECT_EQ(r.result, INFLATE_OK);
    EXPECT_FALSE(r.over);
    EXPECT_EQ(r.out, data);
    reset_decoder();
}
