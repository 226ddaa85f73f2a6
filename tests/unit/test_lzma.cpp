// The LZMA decoder against liblzma: streams of liblzma's encoder at every setting of the
// model, windows smaller than the entry, the input's block boundaries, and streams that
// are bad in each way the format allows: headers, truncation, distances before the
// entry's start, the end marker against the flags, output beyond the declared size.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "decoder.h"
#include "globals.h"
#include "lzmadec.h"
#include "test_lzma_support.h"
#include "vxconsts.h"

namespace {

using namespace vxtest;

constexpr unsigned END_MARKER = 0x0002;

class Lzma : public ::testing::Test {
  protected:
    static void TearDownTestSuite() { reset_decoder(); }
};

std::string label(const LzmaSettings& s, size_t n) {
    return "lc " + std::to_string(s.lc) + " lp " + std::to_string(s.lp) + " pb " + std::to_string(s.pb) + " dict " +
           std::to_string(s.dict) + " preset " + std::to_string(s.preset) + " size " + std::to_string(n);
}

// Our decoding of liblzma's stream gives the data, in pieces of 32 KiB counted from the
// entry's start, reads nothing beyond the entry, and leaves nothing of it unread.
void expect_good(const Bytes& data, const LzmaSettings& s, size_t lead = 0, size_t trail = 0) {
    const std::string what = label(s, data.size());
    Bytes stream = lzma_raw_encode(data, s);
    Bytes check;
    ASSERT_TRUE(lzma_raw_decode(stream, s, &check)) << what;
    ASSERT_TRUE(check == data) << what;
    InflateRun r = run_lzma(lzma_member(s, stream), data.size(), END_MARKER, (long long)data.size(), lead, trail);
    ASSERT_EQ(r.result, DECODE_OK) << what;
    ASSERT_FALSE(r.over) << what;
    ASSERT_TRUE(r.out == data) << what << ": " << r.out.size() << " bytes";
    for (size_t i = 0; i + 1 < r.pieces.size(); i++) ASSERT_EQ(r.pieces[i], WINDOW_SIZE) << what;
    ASSERT_FALSE(r.read_past) << what;
    ASSERT_EQ(r.unread, 0) << what;
    ASSERT_EQ(r.crc, zlib_crc32(0, data.data(), data.size())) << what;
}

TEST_F(Lzma, EveryLcLpPb) {
    const Bytes data = mixed_data(70000, 3);
    for (unsigned lc = 0; lc <= 4; lc++)
        for (unsigned lp = 0; lc + lp <= 4; lp++)
            for (unsigned pb = 0; pb <= 4; pb++) {
                LzmaSettings s;
                s.lc = lc;
                s.lp = lp;
                s.pb = pb;
                s.dict = 1u << 16;
                expect_good(data, s);
            }
}

TEST_F(Lzma, PresetsSizesAndKinds) {
    const size_t sizes[] = {0, 1, 2, 4095, 4096, 32767, 32768, 32769, 65537, 300001};
    for (int kind = 0; kind < 4; kind++)
        for (size_t n : sizes) {
            Bytes data = kind == 0   ? text_data(n, (uint32_t)n)
                         : kind == 1 ? noise_data(n, (uint32_t)n)
                         : kind == 2 ? runs_data(n, (uint32_t)n)
                                     : mixed_data(n, (uint32_t)n);
            for (uint32_t preset : {0u, 1u, 6u, 9u, 9u | 0x80000000u}) {
                LzmaSettings s;
                s.preset = preset;
                s.dict = 1u << 20;
                expect_good(data, s);
            }
        }
}

TEST_F(Lzma, WindowsSmallerThanTheEntry) {
    // Distances right up to the dictionary's size in a ring of whole 32 KiB pieces,
    // which wraps many times; a dictionary that is not a multiple of the pieces.
    Bytes data = mixed_data(600000, 9);
    for (uint32_t dict : {4096u, 4097u, 32768u, 65536u + 1, 1u << 18}) {
        LzmaSettings s;
        s.dict = dict;
        s.preset = 9;
        expect_good(data, s);
    }
    // Data that repeat at exactly the dictionary's distance.
    Bytes block = noise_data(4096, 1);
    Bytes rep;
    for (int i = 0; i < 40; i++) rep.insert(rep.end(), block.begin(), block.end());
    LzmaSettings s;
    s.dict = 4096;
    expect_good(rep, s);
}

// Data shaped to make the encoder use the symbols at the decoder's edges: matches whose
// source or destination wraps round a ring smaller than the entry, distances equal to
// the ring, the longest match, repeats of each of the four last distances and short
// repeats right after the start. Each at the presets of the fast and the optimal parser.
Bytes repeated(const Bytes& block, size_t n) {
    Bytes out;
    while (out.size() < n)
        out.insert(out.end(), block.begin(), block.begin() + (long)std::min(block.size(), n - out.size()));
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Short copies that cycle through the distances given, each after one new byte, so that
// the encoder finds them among its last four.
Bytes cycling_distances(size_t n, std::initializer_list<size_t> dists, size_t start, size_t copy, uint32_t seed) {
    Bytes out = noise_data(start, seed);
    Bytes fresh = noise_data(n, seed + 1);
    size_t k = 0;
    while (out.size() < n) {
        out.push_back(fresh[out.size()]);
        const size_t d = *(dists.begin() + (long)(k++ % dists.size()));
        for (size_t i = 0; i < copy && out.size() < n; i++) out.push_back(d <= out.size() ? out[out.size() - d] : 0);
    }
    return out;
}

// Every other byte as at the given distance: single bytes from the last distance.
Bytes every_other_byte(size_t n, size_t dist, uint32_t seed) {
    Bytes out = noise_data(dist, seed);
    Bytes fresh = noise_data(n, seed + 1);
    while (out.size() < n) out.push_back(out.size() % 2 ? fresh[out.size()] : out[out.size() - dist]);
    return out;
}

// In a ring of the dictionary's size on its later laps: a short copy from 16 bytes back
// (9 to 15 bytes long), then bytes from `far` back, which reach the bytes that lay just
// past the short copy's end a lap ago. A copy that wrote beyond its end would have
// spoilt them.
Bytes short_then_far(size_t n, size_t lap, size_t far, uint32_t seed) {
    Bytes out = noise_data(lap, seed);
    Bytes fresh = noise_data(n, seed + 1);
    size_t k = 0;
    while (out.size() < n) {
        for (int i = 0; i < 16; i++) out.push_back(fresh[out.size()]);
        const size_t copy = 9 + k++ % 7;
        for (size_t i = 0; i < copy; i++) out.push_back(out[out.size() - 16]);
        for (int i = 0; i < 64; i++) out.push_back(out[out.size() - far]);
    }
    return out;
}

TEST_F(Lzma, CraftedEdges) {
    const Bytes block20000 = noise_data(20000, 21);
    const Bytes block30000 = noise_data(30000, 22);
    const Bytes block32768 = noise_data(32768, 23);
    const Bytes block65537 = noise_data(65537, 24);
    const Bytes block1000 = noise_data(1000, 25);
    const Bytes head300 = noise_data(300, 26);
    struct Case {
        const char* what;
        Bytes data;
        uint32_t dict;
    } cases[] = {
        // A ring of one piece: sources wrap at every size of match.
        {"ring 32 KiB, distance 20000", repeated(block20000, 300000), 32768},
        {"ring 32 KiB, distance 30000", repeated(block30000, 200000), 32768},
        {"ring 32 KiB, distance the ring's size", repeated(block32768, 200000), 32768},
        {"ring 96 KiB, distance the dictionary's size", repeated(block65537, 300000), 65537},
        {"ring 32 KiB, a short copy, then bytes from the ring's distance less one",
         short_then_far(200000, 32768, 32767, 40), 32768},
        {"ring 64 KiB, a short copy, then bytes from the ring's distance", short_then_far(300000, 65536, 65536, 41),
         65536},
        {"ring 32 KiB, long runs across the wrap",
         cat({noise_data(32760, 27), Bytes(5000, 'z'), noise_data(100, 28), Bytes(40000, 'y')}), 4096},
        // The longest match and the lengths around it.
        {"zeros", Bytes(100000, 0), 1u << 16},
        {"repeats of 1000 bytes", repeated(block1000, 50000), 1u << 16},
        {"a copy of 273", cat({head300, Bytes(head300.begin(), head300.begin() + 273), noise_data(50, 29)}), 1u << 16},
        {"a copy of 274", cat({head300, Bytes(head300.begin(), head300.begin() + 274), noise_data(50, 30)}), 1u << 16},
        {"a copy of 275", cat({head300, Bytes(head300.begin(), head300.begin() + 275), noise_data(50, 31)}), 1u << 16},
        {"a copy of 546", cat({head300, head300, Bytes(head300.begin(), head300.begin() + 246), noise_data(9, 32)}),
         1u << 16},
        // Repeats right after the start: the first byte repeated (distance 1 is every
        // last distance before any match), two bytes, then four distances in turn.
        {"one byte repeated", Bytes(300, 'a'), 4096},
        {"two bytes", {'a', 'a'}, 4096},
        {"three bytes", {'a', 'a', 'a'}, 4096},
        {"two bytes alternating", repeated({'a', 'b'}, 301), 4096},
        {"a byte again, then new ones", cat({{'a', 'a'}, noise_data(40, 33)}), 4096},
        {"four distances from the start", cycling_distances(3000, {2, 3, 5, 7}, 7, 3, 34), 4096},
        {"four distances, longer copies", cycling_distances(20000, {8, 13, 21, 34}, 34, 6, 35), 4096},
        {"four distances, far apart", cycling_distances(100000, {1000, 3000, 7000, 20000}, 20000, 12, 36), 1u << 16},
        // Single bytes at the last distance between new ones.
        {"every other byte at distance 1", every_other_byte(5000, 1, 37), 4096},
        {"every other byte at distance 64", every_other_byte(20000, 64, 38), 4096},
        {"every other byte at distance 3000, ring", every_other_byte(100000, 3000, 39), 4096},
    };
    for (const Case& c : cases)
        for (uint32_t preset : {0u, 6u, 9u | 0x80000000u}) {
            SCOPED_TRACE(c.what);
            LzmaSettings s;
            s.dict = c.dict;
            s.preset = preset;
            expect_good(c.data, s);
        }
}

TEST_F(Lzma, InputBlockBoundariesAndLargeReads) {
    LzmaSettings s;
    s.preset = 1;
    const Bytes data = noise_data(400000, 5);  // about as large compressed: many refills
    for (size_t lead : {0u, 1u, 8180u, 8191u, 8192u, 10000u}) expect_good(data, s, lead, 100);
}

TEST_F(Lzma, DictionaryClaimsCostOnlyTheEntry) {
    // A 4 GiB claim on small data decodes in a window of the data's size.
    const Bytes data = text_data(5000, 2);
    LzmaSettings s;
    s.dict = 1u << 16;
    Bytes stream = lzma_raw_encode(data, s);
    InflateRun r = run_lzma(lzma_member(s, stream, 0xFFFFFFFF), data.size(), END_MARKER, (long long)data.size());
    EXPECT_EQ(r.result, DECODE_OK);
    EXPECT_TRUE(r.out == data);
    // Above the bound only when the entry is larger too.
    r = run_lzma(lzma_member(s, stream, 0xFFFFFFFF), LZMA_WINDOW_MAX + 1, END_MARKER);
    EXPECT_EQ(r.result, LZMA_REFUSED);
    r = run_lzma(lzma_member(s, stream, (uint32_t)LZMA_WINDOW_MAX), LZMA_WINDOW_MAX + 1, END_MARKER);
    EXPECT_NE(r.result, LZMA_REFUSED);
}

TEST_F(Lzma, DictionaryClaimsBelow4096CountAs4096) {
    // Data that repeat at 4096 bytes' distance, in a ring of one piece that wraps: a
    // header claiming less (none at all, too) still lets every distance up to 4096 in.
    Bytes block = noise_data(4096, 41);
    Bytes rep;
    for (int i = 0; i < 20; i++) rep.insert(rep.end(), block.begin(), block.end());
    LzmaSettings s;
    s.dict = 4096;
    const Bytes member = lzma_member(s, lzma_raw_encode(rep, s));
    for (uint32_t claim : {0u, 1u, 4095u}) {
        Bytes m = member;
        for (int i = 0; i < 4; i++) m[5 + i] = (unsigned char)(claim >> (8 * i));
        InflateRun r = run_lzma(m, rep.size(), END_MARKER, (long long)rep.size());
        EXPECT_EQ(r.result, DECODE_OK) << claim;
        EXPECT_TRUE(r.out == rep) << claim;
    }
}

TEST_F(Lzma, BadHeaders) {
    const Bytes data = text_data(3000, 4);
    LzmaSettings s;
    Bytes good = lzma_member(s, lzma_raw_encode(data, s));
    struct Case {
        const char* what;
        Bytes member;
    } cases[] = {
        {"no data", {}},
        {"cut in the properties", Bytes(good.begin(), good.begin() + 8)},
        {"only the header", Bytes(good.begin(), good.begin() + 9)},
        {"properties size 4", good},
        {"properties size 6", good},
        {"properties size 0x0105", good},
        {"properties byte 225", good},
        {"properties byte 255", good},
        {"range coder's first byte not 0", good},
    };
    cases[3].member[2] = 4;
    cases[4].member[2] = 6;
    cases[5].member[3] = 1;
    cases[6].member[4] = 225;
    cases[7].member[4] = 255;
    cases[8].member[9] = 1;
    for (const Case& c : cases) {
        InflateRun r = run_lzma(c.member, data.size(), END_MARKER, (long long)data.size());
        EXPECT_EQ(r.result, DECODE_BAD_DATA) << c.what;
        EXPECT_FALSE(r.read_past) << c.what;
    }
    // The largest properties byte the format has: lc 8, lp 4, pb 4 (224).
    Bytes top = good;
    top[4] = 224;
    InflateRun r = run_lzma(top, data.size(), END_MARKER, (long long)data.size());
    EXPECT_NE(r.result, LZMA_REFUSED);
}

TEST_F(Lzma, TruncationAnywhereIsBad) {
    const Bytes data = mixed_data(20000, 8);
    LzmaSettings s;
    Bytes member = lzma_member(s, lzma_raw_encode(data, s));
    for (size_t cut = 0; cut < member.size(); cut += (cut < 64 || cut + 64 > member.size()) ? 1 : 97) {
        Bytes m(member.begin(), member.begin() + cut);
        InflateRun r = run_lzma(m, data.size(), END_MARKER, (long long)data.size());
        ASSERT_EQ(r.result, DECODE_BAD_DATA) << cut;
        ASSERT_FALSE(r.read_past) << cut;
    }
}

TEST_F(Lzma, DistancesBeforeTheStart) {
    // liblzma's encoder with a preset dictionary refers to bytes before the stream's
    // first: the stream is good only with that history, which an entry never has.
    Bytes history = text_data(3000, 5);
    Bytes data(history.begin() + 1000, history.begin() + 2500);
    LzmaSettings s;
    Bytes stream = lzma_raw_encode(data, s, &history);
    Bytes check;
    ASSERT_TRUE(lzma_raw_decode(stream, s, &check, &history));
    ASSERT_TRUE(check == data);
    InflateRun r = run_lzma(lzma_member(s, stream), data.size(), END_MARKER, (long long)data.size());
    EXPECT_EQ(r.result, DECODE_BAD_DATA);
    // A dictionary of 4 KiB: a distance beyond it is bad even with the history there.
    Bytes far = noise_data(9000, 6);
    Bytes twice = far;
    twice.insert(twice.end(), far.begin(), far.end());
    LzmaSettings wide;
    wide.dict = 1u << 16;
    Bytes stream2 = lzma_raw_encode(twice, wide);
    LzmaSettings narrow = wide;
    narrow.dict = 4096;
    r = run_lzma(lzma_member(narrow, stream2), twice.size(), END_MARKER, (long long)twice.size());
    EXPECT_EQ(r.result, DECODE_BAD_DATA);
    r = run_lzma(lzma_member(wide, stream2), twice.size(), END_MARKER, (long long)twice.size());
    EXPECT_EQ(r.result, DECODE_OK);
}

TEST_F(Lzma, EndMarkerAgainstFlagsAndDeclaredSize) {
    const Bytes data = mixed_data(50000, 2);
    const size_t n = data.size();
    LzmaSettings s;
    Bytes member = lzma_member(s, lzma_raw_encode(data, s));
    // An end marker where the flags say there is none: before the declared size, or
    // right after it, where the range coder has not come to its end.
    InflateRun r = run_lzma(member, n + 1, 0, (long long)n + 1);
    EXPECT_EQ(r.result, DECODE_BAD_DATA);
    r = run_lzma(member, n, 0, (long long)n);
    EXPECT_EQ(r.result, DECODE_BAD_DATA);
    EXPECT_TRUE(r.out == data);
    // The flags say there is one: the output just stops short (the driver says so).
    r = run_lzma(member, n + 1, END_MARKER, (long long)n + 1);
    EXPECT_EQ(r.result, DECODE_OK);
    EXPECT_TRUE(r.out == data);
    // Declared one byte short: the byte more goes to the sink, which marks the output
    // as too long, whether the stream has the marker or not.
    for (unsigned flags : {END_MARKER, 0u}) {
        r = run_lzma(member, n - 1, flags, (long long)n - 1);
        EXPECT_TRUE(r.over) << flags;
        EXPECT_TRUE(r.out == Bytes(data.begin(), data.end() - 1)) << flags;
        // Without a limit in the sink the decoder itself finds the stream bad.
        r = run_lzma(member, n - 1, flags, -1);
        EXPECT_EQ(r.result, DECODE_BAD_DATA) << flags;
        EXPECT_EQ(r.out.size(), n) << flags;
    }
    // Entries of 0 bytes: the marker right away; without it, five bytes of 0.
    Bytes empty = lzma_member(s, lzma_raw_encode({}, s));
    r = run_lzma(empty, 0, END_MARKER, 0);
    EXPECT_EQ(r.result, DECODE_OK);
    EXPECT_TRUE(r.out.empty());
    r = run_lzma(lzma_member(s, Bytes(5, 0)), 0, 0, 0);
    EXPECT_EQ(r.result, DECODE_OK);
    r = run_lzma(lzma_member(s, Bytes(5, 0)), 0, END_MARKER, 0);
    EXPECT_EQ(r.result, DECODE_BAD_DATA);
}

TEST_F(Lzma, MutatedStreamsAgreeWithLiblzma) {
    // Wherever our decoder accepts a mutated stream, liblzma decodes the same bytes.
    const Bytes data = mixed_data(30000, 4);
    LzmaSettings s;
    Bytes stream = lzma_raw_encode(data, s);
    uint32_t seed = 12345;
    int accepted = 0;
    for (int i = 0; i < 400; i++) {
        Bytes m = stream;
        seed = seed * 1664525u + 1013904223u;
        size_t at = 1 + (seed >> 8) % (m.size() - 1);
        m[at] ^= (unsigned char)(1u << ((seed >> 4) & 7));
        InflateRun r = run_lzma(lzma_member(s, m), data.size(), END_MARKER, (long long)data.size());
        ASSERT_FALSE(r.read_past);
        if (r.result != DECODE_OK || r.over) continue;
        Bytes theirs;
        bool ok = lzma_raw_decode(m, s, &theirs);
        ++accepted;
        ASSERT_TRUE(ok) << "mutation at " << at;
        ASSERT_TRUE(Bytes(theirs.begin(), theirs.begin() + (long)std::min(theirs.size(), r.out.size())) == r.out)
            << "mutation at " << at;
    }
    (void)accepted;
}

}  // namespace
