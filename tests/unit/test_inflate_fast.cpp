// The decoder's fast loop at its edges: matches and literals that cross the window's end
// into its slack, copies whose overrun lands on the oldest bytes of the window, the
// longest matches at the shortest distances, codes of 15 bits that go through sub-tables,
// and streams whose last symbols sit in the last input bytes. Every stream is checked
// against a byte-level model of what it must give and against zlib, through each build
// of the fast loop (the plain one, and the BMI2 one where the processor has BMI2).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cpu.h"
#include "inflate.h"
#include "test_inflate_support.h"
#include "vxconsts.h"

namespace {

using namespace vxtest;

// Each test runs once for every build of the fast loop (the parameter), forced for the
// test's length.
class InflateFast : public ::testing::TestWithParam<int> {
  protected:
    static void TearDownTestSuite() { reset_decoder(); }
    void SetUp() override {
        if (!inflate_has_fast(GetParam())) GTEST_SKIP() << "this processor lacks the instructions of this build";
        inflate_force_fast(GetParam());
    }
    void TearDown() override { inflate_force_fast(INFLATE_FAST_AUTO); }
};

std::string build_name(const ::testing::TestParamInfo<int>& info) {
    return info.param == INFLATE_FAST_PLAIN ? "Plain" : info.param == INFLATE_FAST_BMI2 ? "Bmi2" : "Other";
}

INSTANTIATE_TEST_SUITE_P(Builds, InflateFast, ::testing::Values(INFLATE_FAST_PLAIN, INFLATE_FAST_BMI2), build_name);

uint32_t next_random(uint32_t& s) {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

// A stream written symbol by symbol, with the output it must give beside it.
struct Script {
    DeflateWriter w;
    Bytes want;

    void literal(unsigned char c) {
        w.literal(c);
        want.push_back(c);
    }
    void match(unsigned len, unsigned dist) {
        w.match(len, dist);
        for (unsigned i = 0; i < len; i++) want.push_back(want[want.size() - dist]);
    }
    void stored(bool final, const Bytes& data) {
        w.stored(final, data);
        want.insert(want.end(), data.begin(), data.end());
    }
};

void expect_decodes(const Bytes& stream, const Bytes& want, const std::string& what, size_t lead) {
    Bytes z;
    ASSERT_EQ(zlib_inflate_raw(stream, &z), ZOK) << what;
    ASSERT_TRUE(z == want) << what;
    InflateRun r = run_inflate(stream, lead, 64);
    ASSERT_EQ(r.result, INFLATE_OK) << what;
    ASSERT_EQ(r.out.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(r.out[i], want[i]) << what << " at byte " << i;
    for (size_t i = 0; i + 1 < r.pieces.size(); i++) ASSERT_EQ(r.pieces[i], WINDOW_SIZE) << what;
    ASSERT_FALSE(r.read_past) << what;
    ASSERT_EQ(r.unread, 0) << what;
}

// A window and a half of noise in stored blocks, so that the window has been filled once
// and window_pos stands at `at`; then a fixed block, whose symbols the fast loop decodes.
Script after_noise(unsigned at, uint32_t seed) {
    Script s;
    const Bytes noise = noise_data(WINDOW_SIZE + at, seed);
    s.stored(false, Bytes(noise.begin(), noise.begin() + WINDOW_SIZE / 2));
    s.stored(false, Bytes(noise.begin() + WINDOW_SIZE / 2, noise.end()));
    s.w.fixed_header(true);
    return s;
}

// Enough symbols behind the interesting ones that the fast loop stays in charge.
void tail_and_end(Script& s) {
    for (int i = 0; i < 40; i++) s.literal((unsigned char)('a' + i % 26));
    s.w.end_block();
}

// Matches of every kind that end near the window's end, before, on and after it: the
// bytes beyond 32 KiB go into the slack and must reach flush as the next window's start.
TEST_P(InflateFast, MatchesAndLiteralsAcrossTheWindowEnd) {
    struct Copy {
        unsigned len, dist;
    };
    const Copy copies[] = {{258, 1},   {258, 2},     {258, 7}, {258, 8}, {258, 9},    {258, 15}, {258, 16},
                           {258, 300}, {258, 32768}, {3, 1},   {10, 4},  {17, 32768}, {100, 40}};
    for (const Copy& c : copies) {
        for (unsigned before = 0; before <= 270; before++) {
            // The copy ends `before` bytes before the window's end, or after it.
            const unsigned end = WINDOW_SIZE - 140 + before;
            Script s = after_noise(end - c.len - 2, before);
            s.literal('L');
            s.literal('M');
            s.match(c.len, c.dist);
            tail_and_end(s);
            expect_decodes(s.w.finish(), s.want,
                           "len " + std::to_string(c.len) + " dist " + std::to_string(c.dist) + " before " +
                               std::to_string(before),
                           before * 61 % INBUF_SIZE);
        }
    }
}

// A match from one window back whose source runs over the window's end and continues at
// its start, at every position near the start of a window.
TEST_P(InflateFast, SourceWrappingOverTheWindowEnd) {
    for (unsigned at = 0; at < 40; at++) {
        for (unsigned dist : {at + 1, at + 8, at + 100, at + 257}) {
            Script s = after_noise(at, at + dist);
            s.match(258, dist);
            s.match(258, 32768);
            tail_and_end(s);
            expect_decodes(s.w.finish(), s.want, "at " + std::to_string(at) + " dist " + std::to_string(dist),
                           at * 97 % INBUF_SIZE);
        }
    }
}

// A short copy may write a word beyond its end, over the oldest bytes of the window; the
// next match reaches exactly those bytes from 32,761 to 32,768 back.
TEST_P(InflateFast, CopyOverrunKeepsTheOldestBytes) {
    for (unsigned len = 3; len <= 12; len++) {
        for (unsigned dist : {1u, 2u, 5u, 8u, 13u, 16u, 17u, 1000u}) {
            for (unsigned far = 32761; far <= 32768; far++) {
                Script s = after_noise(5000, len * 100 + dist);
                s.match(len, dist);
                s.match(10, far);
                s.match(len, dist);
                s.match(3, far);
                tail_and_end(s);
                expect_decodes(
                    s.w.finish(), s.want,
                    "len " + std::to_string(len) + " dist " + std::to_string(dist) + " far " + std::to_string(far), 0);
            }
        }
    }
}

// Runs of 258-byte matches at distance 1 over several windows, started at every offset
// within a word.
TEST_P(InflateFast, LongestMatchesAtDistanceOne) {
    for (unsigned lead_literals = 1; lead_literals <= 9; lead_literals++) {
        Script s;
        s.w.fixed_header(true);
        for (unsigned i = 0; i < lead_literals; i++) s.literal((unsigned char)('0' + i));
        for (int i = 0; i < 600; i++) s.match(258, 1);
        tail_and_end(s);
        expect_decodes(s.w.finish(), s.want, "lead " + std::to_string(lead_literals), lead_literals * 1000);
    }
}

// Random symbol sequences over a literal/length and a distance code whose codes reach 15
// bits (each Kraft-complete: lengths 1 to 14 and two of 15), so that many symbols come out
// of sub-tables of the fast loop's tables and of the plain tables alike.
TEST_P(InflateFast, FifteenBitCodes) {
    const unsigned lit_syms[16] = {'a', 'b', 256, 'c', 257, 258, 264, 265, 269, 273, 277, 281, 284, 285, 'x', 'y'};
    const unsigned dist_syms[16] = {0, 1, 2, 3, 4, 5, 9, 13, 17, 20, 24, 25, 26, 27, 28, 29};
    // Length symbol -> smallest length and extra bits (257 + i).
    const unsigned lbase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    const unsigned lext[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    const unsigned dbase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    const unsigned dext[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                               6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    for (uint32_t seed = 1; seed <= 12; seed++) {
        uint32_t rs = seed;
        // Which symbol gets which length: a rotation, so that short and long codes change
        // places between seeds (the end-of-block code among them).
        std::vector<unsigned> lit(286, 0), dist(30, 0);
        for (unsigned i = 0; i < 16; i++) {
            const unsigned len = i < 14 ? i + 1 : 15;
            lit[lit_syms[(i + seed) % 16]] = len;
            dist[dist_syms[(i + seed * 3) % 16]] = len;
        }
        Script s;
        s.w.dynamic_header(true, lit, dist);
        std::vector<unsigned> lits, lens, dists;
        for (unsigned sym : lit_syms) {
            if (sym < 256) lits.push_back(sym);
            if (sym > 256) lens.push_back(sym - 257);
        }
        for (unsigned sym : dist_syms) dists.push_back(sym);
        for (int op = 0; op < 20000; op++) {
            if (s.want.empty() || next_random(rs) % 3 == 0) {
                s.literal((unsigned char)lits[next_random(rs) % lits.size()]);
                continue;
            }
            const unsigned ls = lens[next_random(rs) % lens.size()];
            unsigned len = ls == 28 ? 258 : lbase[ls] + next_random(rs) % (1u << lext[ls]);
            // A distance that the output so far allows, from one of the coded symbols.
            unsigned d = 0;
            for (int tries = 0; tries < 8 && d == 0; tries++) {
                const unsigned ds = dists[next_random(rs) % dists.size()];
                const unsigned cand = dbase[ds] + next_random(rs) % (1u << dext[ds]);
                if (cand <= s.want.size()) d = cand;
            }
            if (d == 0) d = 1;
            if (len == 258 && ls != 28) len = 257;
            s.match(len, d);
        }
        s.w.end_block();
        expect_decodes(s.w.finish(), s.want, "seed " + std::to_string(seed), seed * 777 % INBUF_SIZE);
    }
}

// Streams from zlib's encoder placed at every offset against the input blocks, so that the
// last symbols of the stream sit in the last bytes the fast loop may not read past, and
// the plain loop takes over from it at every kind of symbol.
TEST_P(InflateFast, EncoderStreamsAtEveryInputOffset) {
    const Bytes data = mixed_data(150000, 41);
    const Bytes streams[] = {zlib_deflate_raw(data, 9, S_DEFAULT), zlib_deflate_raw(data, 1, S_DEFAULT),
                             zlib_deflate_raw(data, 6, S_FIXED), zlib_deflate_raw(data, 6, S_RLE)};
    for (const Bytes& stream : streams) {
        for (size_t lead = 0; lead < 64; lead++) {
            const size_t at = (INBUF_SIZE - stream.size() % INBUF_SIZE + lead) % INBUF_SIZE;
            expect_decodes(stream, data, "lead " + std::to_string(at), at);
        }
    }
}

}  // namespace

namespace {

// Streams whose data run over several of the decoder's large input reads: the fast loop
// leaves at every read's end with a few bytes left, which move to the front of the next
// read, at every kind of symbol; the stream's last bytes still go through the plain loop.
TEST_P(InflateFast, LongStreamsAcrossLargeInputReads) {
    Bytes data = mixed_data(600000, 7);
    const Bytes noise = noise_data(450000, 8);
    data.insert(data.end(), noise.begin(), noise.end());
    const Bytes streams[] = {zlib_deflate_raw(data, 6, S_DEFAULT), zlib_deflate_raw(data, 1, S_FIXED),
                             zlib_deflate_raw(data, 9, S_HUFFMAN)};
    for (const Bytes& stream : streams) {
        ASSERT_GT(stream.size(), 3 * STREAM_BLOCK_SIZE);
        for (size_t lead : {0u, 1u, 4093u, 8191u}) expect_decodes(stream, data, "lead " + std::to_string(lead), lead);
    }
}

}  // namespace

namespace {

// zlib's encoder at every level and strategy on every kind of data, through the build:
// the bytes, the CRC and the pieces handed to the sink, with the input's blocks starting
// at a different place for each stream.
TEST_P(InflateFast, ZlibStreamsOfEveryLevelAndStrategy) {
    const size_t sizes[] = {1, 100, 32769, 200001};
    size_t lead = 0;
    for (int kind = 0; kind < 4; kind++) {
        for (size_t n : sizes) {
            const Bytes data = kind == 0   ? text_data(n, (uint32_t)n)
                               : kind == 1 ? noise_data(n, (uint32_t)n)
                               : kind == 2 ? runs_data(n, (uint32_t)n)
                                           : mixed_data(n, (uint32_t)n);
            for (int level = 1; level <= 9; level++) {
                for (int strategy = S_DEFAULT; strategy <= S_FIXED; strategy++) {
                    const std::string what = "kind " + std::to_string(kind) + " size " + std::to_string(n) + " level " +
                                             std::to_string(level) + " strategy " + std::to_string(strategy);
                    lead = (lead + 1237) % INBUF_SIZE;
                    const Bytes stream = zlib_deflate_raw(data, level, strategy);
                    ASSERT_FALSE(stream.empty()) << what;
                    expect_decodes(stream, data, what, lead);
                    InflateRun r = run_inflate(stream, lead, 64, 0, true);
                    ASSERT_EQ(r.result, INFLATE_OK) << what;
                    ASSERT_EQ(r.crc, zlib_crc32(0, data.data(), data.size())) << what;
                }
            }
        }
    }
}

// Damaged streams (bits flipped, cut short, or both) end the same way in every build as in
// the plain one: the same result, the same bytes and pieces handed to the sink, the same
// messages and the same input left unread; zlib's verdict is beside them when both decode.
TEST(InflateFastBuilds, DamagedStreamsEndAlikeInEveryBuild) {
    const int builds[] = {INFLATE_FAST_BMI2};
    std::vector<Bytes> streams;
    const Bytes text = text_data(40000, 31);
    const Bytes mixed = mixed_data(90000, 32);
    streams.push_back(zlib_deflate_raw(text, 9, S_DEFAULT));
    streams.push_back(zlib_deflate_raw(text, 6, S_FIXED));
    streams.push_back(zlib_deflate_raw(mixed, 6, S_DEFAULT, 1));
    streams.push_back(zlib_deflate_raw(mixed, 1, S_HUFFMAN));
    streams.push_back(zlib_deflate_raw(mixed, 9, S_RLE));
    uint32_t s = 4242;
    int compared = 0;
    for (int round = 0; round < 1200; round++) {
        Bytes m = streams[(size_t)round % streams.size()];
        const unsigned damage = next_random(s) % 3;  // 0: flips, 1: cut, 2: both
        if (damage != 1) {
            const int flips = 1 + (int)(next_random(s) % 3);
            for (int f = 0; f < flips; f++) {
                const size_t at = next_random(s) % 2 ? next_random(s) % 300 : next_random(s) % m.size();
                m[at] ^= (unsigned char)(1u << (next_random(s) % 8));
            }
        }
        if (damage != 0) m.resize(next_random(s) % m.size());
        const size_t lead = next_random(s) % INBUF_SIZE;
        inflate_force_fast(INFLATE_FAST_PLAIN);
        const InflateRun want = run_inflate(m, lead, 64);
        for (int build : builds) {
            if (!inflate_has_fast(build)) continue;
            inflate_force_fast(build);
            const InflateRun got = run_inflate(m, lead, 64);
            const std::string what = "round " + std::to_string(round) + " build " + std::to_string(build);
            ASSERT_EQ(got.result, want.result) << what;
            ASSERT_TRUE(got.out == want.out) << what;
            ASSERT_EQ(got.pieces, want.pieces) << what;
            ASSERT_EQ(got.messages, want.messages) << what;
            ASSERT_EQ(got.unread, want.unread) << what;
            ASSERT_EQ(got.read_past, want.read_past) << what;
            compared++;
        }
        inflate_force_fast(INFLATE_FAST_AUTO);
        Bytes z;
        if (want.result == INFLATE_OK && zlib_inflate_raw(m, &z) == ZOK) {
            ASSERT_TRUE(want.out == z) << round;
        }
    }
    int present = 0;
    for (int build : builds) {
        if (inflate_has_fast(build)) {
            present++;
        } else {
            std::printf("fast loop build %d not on this processor: not compared\n", build);
        }
    }
    EXPECT_EQ(compared, present * 1200);
    reset_decoder();
}

// The choice of the build: the previous one comes back, the plain one is always there,
// and the BMI2 one exactly where the processor reports BMI2.
TEST(InflateFastBuilds, ChoiceOfTheBuild) {
    EXPECT_TRUE(inflate_has_fast(INFLATE_FAST_AUTO));
    EXPECT_TRUE(inflate_has_fast(INFLATE_FAST_PLAIN));
#if defined(__x86_64__)
    EXPECT_EQ(inflate_has_fast(INFLATE_FAST_BMI2), (cpu_features() & CPU_BMI2) != 0);
#else
    EXPECT_FALSE(inflate_has_fast(INFLATE_FAST_BMI2));
#endif
    EXPECT_FALSE(inflate_has_fast(99));
    EXPECT_EQ(inflate_force_fast(INFLATE_FAST_PLAIN), INFLATE_FAST_AUTO);
    EXPECT_EQ(inflate_force_fast(INFLATE_FAST_BMI2), INFLATE_FAST_PLAIN);
    EXPECT_EQ(inflate_force_fast(INFLATE_FAST_AUTO), INFLATE_FAST_BMI2);
}

}  // namespace
