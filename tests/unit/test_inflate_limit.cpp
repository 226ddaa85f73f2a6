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

// One byte over is over: the stream's last byte is the one that passes the limit, within
// a window (11 declared as 10) or just past a full one (1 MiB declared as 32,767).
TEST(InflateLimit, OneByteOverIsOver) {
    struct Case {
        const char* what;
        size_t size;
        int strategy;  // -1: stored blocks
    };
    const Case cases[] = {
        {"11 bytes, dynamic", 11, S_DEFAULT}, {"11 bytes, fixed codes", 11, S_FIXED},
        {"11 bytes, stored", 11, -1},         {"1 MiB, dynamic", 1u << 20, S_DEFAULT},
        {"1 MiB, fixed codes", 1u << 20, S_FIXED}, {"1 MiB, stored", 1u << 20, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes data = c.size == 11 ? Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'} : text_data(c.size, 7);
        Bytes stream;
        if (c.strategy < 0) {
            DeflateWriter d;
            for (size_t at = 0; at < data.size(); at += 65535) {
                size_t n = data.size() - at < 65535 ? data.size() - at : 65535;
                d.stored(at + n == data.size(), Bytes(data.begin() + (long)at, data.begin() + (long)(at + n)));
            }
            stream = d.finish();
        } else {
            stream = zlib_deflate_raw(data, 9, c.strategy);
        }
        const long long declared = c.size == 11 ? 10 : 32767;
        InflateRun r = run_inflate(stream, 0, 0, 0, false, declared);
        // (A stream that ends with the byte over may still end well: the flag tells.)
        EXPECT_TRUE(r.over);
        ASSERT_EQ(r.out.size(), (size_t)declared);
        EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), data.begin()));
        // The limit itself is not over.
        InflateRun whole = run_inflate(stream, 0, 0, 0, false, (long long)data.size());
        EXPECT_FALSE(whole.over);
        EXPECT_EQ(whole.result, INFLATE_OK);
        EXPECT_EQ(whole.out, data);
    }
    reset_decoder();
}
