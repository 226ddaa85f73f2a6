// The deflate decoder against zlib's inflate on streams from zlib's encoder, and on
// hand-made streams for the cases no encoder writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "globals.h"
#include "inflate.h"
#include "test_inflate_support.h"
#include "vxconsts.h"

namespace {

using namespace vxtest;

class Inflate : public ::testing::Test {
  protected:
    static void TearDownTestSuite() { reset_decoder(); }
};

// Our result, bytes and piece sizes agree with what the data must give, and zlib agrees
// that the stream is good.
void expect_good(const Bytes& stream, const Bytes& data, const std::string& what, size_t lead = 0, size_t trail = 0) {
    Bytes zout;
    ASSERT_EQ(zlib_inflate_raw(stream, &zout), ZOK) << what;
    ASSERT_EQ(zout, data) << what;
    InflateRun r = run_inflate(stream, lead, trail);
    ASSERT_EQ(r.result, INFLATE_OK) << what;
    ASSERT_EQ(r.out.size(), data.size()) << what;
    ASSERT_TRUE(r.out == data) << what;
    // Full windows, then the remainder; nothing when there is no output.
    for (size_t i = 0; i + 1 < r.pieces.size(); i++) ASSERT_EQ(r.pieces[i], WINDOW_SIZE) << what;
    if (!r.pieces.empty()) {
        ASSERT_GT(r.pieces.back(), 0u) << what;
        ASSERT_LE(r.pieces.back(), WINDOW_SIZE) << what;
    }
    ASSERT_EQ(r.crc, zlib_crc32(0, data.data(), data.size())) << what;
    ASSERT_FALSE(r.read_past) << what;
    ASSERT_EQ(r.unread, 0) << what;
    ASSERT_TRUE(r.messages.empty()) << what;
}

// Our result for a bad stream, with zlib's verdict beside it.
void expect_bad(const Bytes& stream, int want, int zlib_verdict, const std::string& what) {
    Bytes zout;
    EXPECT_EQ(zlib_inflate_raw(stream, &zout), zlib_verdict) << what;
    InflateRun r = run_inflate(stream, 0, 64);
    EXPECT_EQ(r.result, want) << what;
}

TEST_F(Inflate, ZlibLevelsAndStrategies) {
    const size_t sizes[] = {0, 1, 2, 100, 32767, 32768, 32769, 65535, 65536, 65537, 200001};
    for (int kind = 0; kind < 4; kind++) {
        for (size_t n : sizes) {
            Bytes data = kind == 0   ? text_data(n, (uint32_t)n)
                         : kind == 1 ? noise_data(n, (uint32_t)n)
                         : kind == 2 ? runs_data(n, (uint32_t)n)
                                     : mixed_data(n, (uint32_t)n);
            for (int level = 0; level <= 9; level++) {
                for (int strategy = S_DEFAULT; strategy <= S_FIXED; strategy++) {
                    if (level == 0 && strategy != S_DEFAULT) continue;
                    Bytes s = zlib_deflate_raw(data, level, strategy);
                    ASSERT_FALSE(s.empty());
                    expect_good(s, data,
                                "kind " + std::to_string(kind) + " size " + std::to_string(n) + " level " +
                                    std::to_string(level) + " strategy " + std::to_string(strategy));
                }
            }
        }
    }
}

TEST_F(Inflate, ZlibWindowAndMemoryVariants) {
    Bytes data = mixed_data(300000, 7);
    for (int wbits = 9; wbits <= 15; wbits++)
        for (int mem : {1, 5, 9})
            for (int level : {1, 6, 9})
                expect_good(zlib_deflate_raw(data, level, S_DEFAULT, mem, wbits), data,
                            "wbits " + std::to_string(wbits) + " mem " + std::to_string(mem) + " level " +
                                std::to_string(level));
}

TEST_F(Inflate, LargeInputs) {
    Bytes data = mixed_data(4 << 20, 99);
    for (int level : {1, 6, 9}) expect_good(zlib_deflate_raw(data, level, S_DEFAULT), data, "mixed 4 MiB");
    Bytes text = text_data(3 << 20, 5);
    expect_good(zlib_deflate_raw(text, 9, S_DEFAULT), text, "text 3 MiB");
    Bytes rnd = noise_data(3 << 20, 5);
    expect_good(zlib_deflate_raw(rnd, 0, S_DEFAULT), rnd, "random stored 3 MiB");
    expect_good(zlib_deflate_raw(rnd, 6, S_DEFAULT), rnd, "random 3 MiB");
}

// Input block boundaries at every place near the end and the start of the stream: the
// fast loop stops when fewer than 16 bytes of the entry are left in the buffer, and the
// plain loop goes on; other data behind the entry in the same block must not be read.
TEST_F(Inflate, InputBlockBoundariesAroundTheFastLoopLimit) {
    struct Case {
        const char* name;
        Bytes data;
        Bytes stream;
    };
    std::vector<Case> cases;
    Bytes mixed = mixed_data(60000, 3);
    cases.push_back({"dynamic", mixed, zlib_deflate_raw(mixed, 6, S_DEFAULT)});
    cases.push_back({"fixed", mixed, zlib_deflate_raw(mixed, 6, S_FIXED)});
    cases.push_back({"stored", mixed, zlib_deflate_raw(mixed, 0, S_DEFAULT)});
    Bytes text = text_data(30000, 4);
    cases.push_back({"huffman", text, zlib_deflate_raw(text, 6, S_HUFFMAN)});
    Bytes small = text_data(300, 4);
    cases.push_back({"small", small, zlib_deflate_raw(small, 9, S_DEFAULT)});
    for (const Case& c : cases) {
        const size_t n = c.stream.size();
        for (size_t d = 0; d <= 40; d++) {
            // A block boundary d bytes before the stream's end, and d bytes after its start.
            size_t lead_end = (INBUF_SIZE - (n - (d < n ? d : n)) % INBUF_SIZE) % INBUF_SIZE;
            size_t lead_start = (INBUF_SIZE - d % INBUF_SIZE) % INBUF_SIZE;
            for (size_t lead : {lead_end, lead_start, lead_end + INBUF_SIZE})
                expect_good(c.stream, c.data, std::string(c.name) + " d " + std::to_string(d), lead, 100);
        }
    }
}

TEST_F(Inflate, TestModeComputesTheCrcOnly) {
    Bytes data = mixed_data(100000, 8);
    InflateRun r = run_inflate(zlib_deflate_raw(data, 6, S_DEFAULT), 0, 0, 0, true);
    EXPECT_EQ(r.result, INFLATE_OK);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.crc, zlib_crc32(0, data.data(), data.size()));
}

// --- hand-made streams ---

TEST_F(Inflate, StoredBlocks) {
    {
        DeflateWriter w;
        w.stored(true, {});
        Bytes s = w.finish();
        InflateRun r = run_inflate(s);
        EXPECT_EQ(r.result, INFLATE_OK);
        EXPECT_TRUE(r.pieces.empty());  // nothing at all reaches the sink
        expect_good(s, {}, "empty final stored block");
    }
    {
        Bytes a = noise_data(65535, 1);
        DeflateWriter w;
        w.stored(false, a);
        w.stored(false, {});
        w.stored(true, {});
        expect_good(w.finish(), a, "stored 65535 then empty blocks");
    }
    for (size_t n : {32767u, 32768u, 32769u, 65535u, 65536u, 65537u, 98304u}) {
        Bytes a = noise_data(n, (uint32_t)n);
        DeflateWriter w;
        for (size_t off = 0; off < n; off += 40000) {
            size_t len = n - off < 40000 ? n - off : 40000;
            w.stored(off + len == n, Bytes(a.begin() + (long)off, a.begin() + (long)(off + len)));
        }
        expect_good(w.finish(), a, "stored " + std::to_string(n));
    }
}

TEST_F(Inflate, PiecesAreFullWindowsThenTheRemainder) {
    Bytes data = text_data(2 * 32768 + 100, 2);
    InflateRun r = run_inflate(zlib_deflate_raw(data, 6, S_DEFAULT));
    ASSERT_EQ(r.result, INFLATE_OK);
    EXPECT_EQ(r.pieces, (std::vector<size_t>{32768, 32768, 100}));
    for (size_t k : {1u, 2u, 3u}) {
        Bytes exact = mixed_data(32768 * k, (uint32_t)k);
        InflateRun e = run_inflate(zlib_deflate_raw(exact, 6, S_DEFAULT));
        EXPECT_EQ(e.pieces, std::vector<size_t>(k, 32768));
        EXPECT_TRUE(e.out == exact);
    }
}

TEST_F(Inflate, FixedBlockMatchesAndRuns) {
    // x, then distance 1 length 10: eleven x.
    DeflateWriter w;
    w.fixed_header(true);
    w.literal('x');
    w.match(10, 1);
    w.end_block();
    expect_good(w.finish(), Bytes(11, 'x'), "distance-1 run");

    // Matches that cross the window's end, and sources that wrap around it.
    Bytes data;
    DeflateWriter m;
    m.stored(false, noise_data(32760, 11));
    Bytes pre = noise_data(32760, 11);
    data = pre;
    m.fixed_header(false);
    auto emit = [&](unsigned len, unsigned dist) {
        m.match(len, dist);
        for (unsigned i = 0; i < len; i++) data.push_back(data[data.size() - dist]);
    };
    emit(258, 300);    // crosses the end of the first window
    emit(258, 32768);  // the oldest byte in the window
    emit(100, 32000);  // source wraps
    emit(3, 1);
    for (unsigned d = 1; d < 20; d++) emit(3 + d * 7, d);  // short overlapping distances
    for (int i = 0; i < 200; i++) emit(258, 32768 - (unsigned)i * 37);
    m.end_block();
    m.fixed_header(true);
    m.literal('e');
    data.push_back('e');
    m.end_block();
    expect_good(m.finish(), data, "window crossings");
}

TEST_F(Inflate, DynamicHeaderWith288And32Codes) {
    // All 288 literal/length and 32 distance codes have lengths; the stream uses only
    // valid symbols. zlib refuses such a header, the decoder takes it.
    std::vector<unsigned> lit(288, 0), dist(32, 0);
    for (unsigned i = 0; i < 256; i++) lit[i] = 9;
    for (unsigned i = 256; i < 288; i++) lit[i] = 6;  // 256/512 + 32/64 = 1
    for (unsigned i = 0; i < 32; i++) dist[i] = 5;
    DeflateWriter w;
    w.dynamic_header(true, lit, dist);
    w.literal('a');
    w.literal('b');
    w.match(5, 2);
    w.match(258, 1);
    w.end_block();
    Bytes s = w.finish();
    Bytes z;
    EXPECT_EQ(zlib_inflate_raw(s, &z), ZBAD);
    InflateRun r = run_inflate(s);
    ASSERT_EQ(r.result, INFLATE_OK);
    Bytes want = {'a', 'b', 'a', 'b', 'a', 'b', 'a'};
    want.insert(want.end(), 258, 'a');
    EXPECT_TRUE(r.out == want);

    // The same header with a length symbol 286 or 287, or a distance symbol 30 or 31.
    for (unsigned sym : {286u, 287u}) {
        DeflateWriter b;
        b.dynamic_header(true, lit, dist);
        b.literal('a');
        b.literal(sym);
        b.distance_symbol(0, 0, 0);
        b.end_block();
        expect_bad(b.finish(), INFLATE_BAD_DATA, ZBAD, "length symbol " + std::to_string(sym));
    }
    for (unsigned sym : {30u, 31u}) {
        DeflateWriter b;
        b.dynamic_header(true, lit, dist);
        b.literal('a');
        b.length_symbol(257, 0, 0);
        b.distance_symbol(sym, 0, 0);
        b.end_block();
        expect_bad(b.finish(), INFLATE_BAD_DATA, ZBAD, "distance symbol " + std::to_string(sym));
    }
}

TEST_F(Inflate, FixedBlockInvalidSymbols) {
    for (unsigned sym : {286u, 287u}) {
        DeflateWriter b;
        b.fixed_header(true);
        b.literal('a');
        b.literal(sym);
        b.distance_symbol(0, 0, 0);
        b.end_block();
        expect_bad(b.finish(), INFLATE_BAD_DATA, ZBAD, "fixed length symbol " + std::to_string(sym));
    }
    for (unsigned sym : {30u, 31u}) {
        DeflateWriter b;
        b.fixed_header(true);
        b.literal('a');
        b.length_symbol(257, 0, 0);
        b.distance_symbol(sym, 0, 0);
        b.end_block();
        expect_bad(b.finish(), INFLATE_BAD_DATA, ZBAD, "fixed distance symbol " + std::to_string(sym));
    }
}

std::vector<unsigned> simple_lit() {
    std::vector<unsigned> lit(257, 0);
    for (unsigned i = 0; i < 256; i++) lit[i] = 8;  // 256 eight-bit codes fill everything ...
    lit[255] = 9;                                   // ... except one, split between 255 and 256
    lit[256] = 9;
    return lit;
}

// A complete literal/length code with all 286 symbols.
std::vector<unsigned> all_lengths() {
    std::vector<unsigned> lit(286, 6);
    for (unsigned i = 0; i < 256; i++) lit[i] = 9;
    lit[256] = 5;
    lit[257] = 5;  // 256/512 + 2/32 + 28/64 = 1
    return lit;
}

TEST_F(Inflate, DistanceCodes) {
    std::vector<unsigned> lit = all_lengths();
    // A single distance code of one bit: complete for both decoders.
    {
        std::vector<unsigned> dist(1, 1);
        DeflateWriter w;
        w.dynamic_header(true, lit, dist);
        w.literal('q');
        w.match(20, 1);
        w.end_block();
        expect_good(w.finish(), Bytes(21, 'q'), "single-code distance tree");
    }
    // An incomplete distance code (two codes of two bits) is accepted as long as its
    // unused patterns do not occur; zlib refuses it outright.
    {
        std::vector<unsigned> dist = {2, 0, 0, 2};  // distances 1 and 4
        DeflateWriter w;
        w.dynamic_header(true, lit, dist);
        w.literal('a');
        w.literal('b');
        w.literal('c');
        w.literal('d');
        w.match(8, 4);
        w.match(3, 1);
        w.end_block();
        Bytes s = w.finish();
        Bytes z;
        EXPECT_EQ(zlib_inflate_raw(s, &z), ZBAD);
        InflateRun r = run_inflate(s);
        EXPECT_EQ(r.result, INFLATE_OK);
        EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "abcdabcdabcdddd");

        // The unused pattern 01 (canonical code of a third two-bit symbol) fails.
        DeflateWriter b;
        b.dynamic_header(true, lit, dist);
        b.literal('a');
        b.literal('b');
        b.literal('c');
        b.literal('d');
        b.length_symbol(257, 0, 0);
        b.w.code(2, 2);  // 10: no symbol has it
        b.end_block();
        EXPECT_EQ(run_inflate(b.finish()).result, INFLATE_BAD_DATA);
    }
    // No distance code at all: fine with only literals (nl 257), refused with nl above 257.
    {
        std::vector<unsigned> lit257 = simple_lit();
        DeflateWriter w;
        w.dynamic_header(true, lit257, {0});
        w.literal('z');
        w.end_block();
        expect_good(w.finish(), {'z'}, "literals only, no distance code");

        DeflateWriter b;
        b.dynamic_header(true, lit, {0});
        b.literal('z');
        b.end_block();
        Bytes s = b.finish();
        InflateRun r = run_inflate(s);
        EXPECT_EQ(r.result, INFLATE_BAD_DATA);
        EXPECT_EQ(r.messages, "(incomplete d-tree)  ");
        EXPECT_EQ(run_inflate(s, 0, 0, 1).messages, "");
    }
}

TEST_F(Inflate, DistancesBeforeTheEntryStartAreRejected) {
    // The first symbol refers back, or a match reaches one byte too far.
    {
        DeflateWriter b;
        b.fixed_header(true);
        b.match(3, 1);
        b.end_block();
        expect_bad(b.finish(), INFLATE_BAD_DATA, ZBAD, "distance at the first byte");
    }
    {
        DeflateWriter b;
        b.fixed_header(true);
        b.literal('a');
        b.literal('b');
        b.match(4, 3);
        b.end_block();
        expect_bad(b.finish(), INFLATE_BAD_DATA, ZBAD, "distance 3 after 2 bytes");
    }
    // Exactly as far back as the entry reaches is fine; also after a full window, and in
    // the slow path, which takes over near the entry's end.
    {
        Bytes data = noise_data(1000, 3);
        DeflateWriter w;
        w.stored(false, data);
        w.fixed_header(true);
        w.match(258, 1000);
        w.end_block();
        data.insert(data.end(), data.begin(), data.begin() + 258);
        expect_good(w.finish(), data, "distance to the first byte");
    }
    // A previous entry leaves its bytes in the window; a later entry cannot reach them.
    {
        Bytes first = noise_data(40000, 5);
        ASSERT_EQ(run_inflate(zlib_deflate_raw(first, 6, S_DEFAULT)).result, INFLATE_OK);
        Bytes data = noise_data(100, 6);
        DeflateWriter b;
        b.stored(false, data);
        b.fixed_header(true);
        b.match(10, 5000);
        for (int i = 0; i < 50; i++) b.literal('p');  // enough bytes behind for the fast loop
        b.end_block();
        expect_bad(b.finish(), INFLATE_BAD_DATA, ZBAD, "distance into the previous entry");
    }
}

TEST_F(Inflate, BadBlockHeaders) {
    {
        BitWriter w;
        w.bits(1, 1);
        w.bits(3, 2);
        w.bits(0, 30);
        expect_bad(w.finish(), INFLATE_BAD_CODE, ZBAD, "block type 3");
    }
    {
        DeflateWriter w;
        w.w.bits(1, 1);
        w.w.bits(0, 2);
        w.w.align();
        w.w.bits(5, 16);
        w.w.bits(0xfff0, 16);  // not the complement of 5
        for (int i = 0; i < 5; i++) w.w.byte('s');
        expect_bad(w.finish(), INFLATE_BAD_DATA, ZBAD, "stored length mismatch");
    }
}

TEST_F(Inflate, BadCodes) {
    std::vector<unsigned> lit = all_lengths();
    // Over-subscribed literal/length code.
    {
        std::vector<unsigned> over = lit;
        over['a'] = 1;
        DeflateWriter w;
        w.dynamic_header(true, over, {1});
        expect_bad(w.finish(), INFLATE_BAD_CODE, ZBAD, "over-subscribed literal code");
    }
    // Over-subscribed distance code.
    {
        DeflateWriter w;
        w.dynamic_header(true, lit, {1, 1, 1});
        expect_bad(w.finish(), INFLATE_BAD_CODE, ZBAD, "over-subscribed distance code");
    }
    // Over-subscribed code-length code.
    {
        std::vector<unsigned> cl(19, 0);
        for (unsigned i = 0; i < 16; i++) cl[i] = 4;
        cl[16] = 4;
        DeflateWriter w;
        w.dynamic_header(true, lit, {1}, cl, {{0, 0}});
        expect_bad(w.finish(), INFLATE_BAD_CODE, ZBAD, "over-subscribed code-length code");
    }
    // Incomplete literal/length code: message unless quiet.
    {
        std::vector<unsigned> inc = lit;
        inc[257] = 0;
        DeflateWriter w;
        w.dynamic_header(true, inc, {1});
        Bytes s = w.finish();
        Bytes z;
        EXPECT_EQ(zlib_inflate_raw(s, &z), ZBAD);
        InflateRun r = run_inflate(s);
        EXPECT_EQ(r.result, INFLATE_BAD_DATA);
        EXPECT_EQ(r.messages, "(incomplete l-tree)  ");
        InflateRun q = run_inflate(s, 0, 0, 1);
        EXPECT_EQ(q.result, INFLATE_BAD_DATA);
        EXPECT_EQ(q.messages, "");
    }
    // All literal/length lengths zero.
    {
        DeflateWriter w;
        std::vector<unsigned> none(257, 0);
        w.dynamic_header(true, none, {1});
        InflateRun r = run_inflate(w.finish());
        EXPECT_EQ(r.result, INFLATE_BAD_DATA);
        EXPECT_EQ(r.messages, "(incomplete l-tree)  ");
    }
    // Incomplete or empty code-length code.
    {
        std::vector<unsigned> cl(19, 0);
        for (unsigned i = 0; i < 15; i++) cl[i] = 4;
        DeflateWriter w;
        w.dynamic_header(true, lit, {1}, cl, {{0, 0}});
        expect_bad(w.finish(), INFLATE_BAD_DATA, ZBAD, "incomplete code-length code");
        DeflateWriter e;
        e.dynamic_header(true, lit, {1}, std::vector<unsigned>(19, 0), {}, 4);
        for (int i = 0; i < 10; i++) e.w.bits(0, 32);
        expect_bad(e.finish(), INFLATE_BAD_DATA, ZBAD, "empty code-length code");
    }
    // A repeat past the declared number of lengths.
    {
        std::vector<unsigned> cl(19, 0);
        cl[8] = 1;
        cl[1] = 2;
        cl[16] = 2;
        std::vector<std::pair<unsigned, unsigned>> syms(257, {8, 0});
        syms.push_back({1, 0});   // the first distance length; one is left
        syms.push_back({16, 0});  // three copies
        DeflateWriter w;
        w.dynamic_header(true, std::vector<unsigned>(257, 8), {1, 1}, cl, syms);
        expect_bad(w.finish(), INFLATE_BAD_DATA, ZBAD, "repeat past the lengths");
    }
}

TEST_F(Inflate, CodeLengthCodeQuirks) {
    // A repeat symbol 16 first repeats the length 0; zlib refuses it.
    {
        std::vector<unsigned> cl(19, 0);
        cl[1] = 1;
        cl[16] = 2;
        cl[18] = 2;
        std::vector<unsigned> lit(257, 0);
        lit['a'] = 1;
        lit[256] = 1;
        const std::vector<std::pair<unsigned, unsigned>> syms = {
            {16, 3},            // six zeros: 0..5
            {18, 97 - 6 - 11},  // zeros 6..96
            {1, 0},             // 'a'
            {18, 138 - 11},     // 98..235
            {18, 20 - 11},      // 236..255
            {1, 0},             // 256
            {1, 0},             // the distance code
        };
        DeflateWriter w;
        w.dynamic_header(true, lit, {1}, cl, syms);
        w.literal('a');
        w.literal('a');
        w.end_block();
        Bytes s = w.finish();
        Bytes z;
        EXPECT_EQ(zlib_inflate_raw(s, &z), ZBAD);
        InflateRun r = run_inflate(s);
        EXPECT_EQ(r.result, INFLATE_OK);
        EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "aa");
    }
    // A code-length code of a single one-bit code (the symbol 8): both bit values decode
    // as 8, so the 258 lengths are all 8 whatever bits are sent, and 257 literal/length
    // codes of 8 bits over-subscribe (an invalid pattern would have given bad data).
    for (int pattern = 0; pattern < 3; pattern++) {
        BitWriter w;
        w.bits(1, 1);
        w.bits(2, 2);
        w.bits(0, 5);  // nl 257
        w.bits(0, 5);  // nd 1
        w.bits(4, 4);  // nc 8: the order 16 17 18 0 8 7 9 6
        for (unsigned v : {0, 0, 0, 0, 1, 0, 0, 0}) w.bits(v, 3);
        for (int i = 0; i < 258; i++) w.bits(pattern == 2 ? (unsigned)i & 1 : (unsigned)pattern, 1);
        w.bits(0, 16);
        EXPECT_EQ(run_inflate(w.finish()).result, INFLATE_BAD_CODE) << pattern;
    }
}

TEST_F(Inflate, Truncation) {
    std::vector<Bytes> streams;
    Bytes text = text_data(5000, 1);
    streams.push_back(zlib_deflate_raw(text, 9, S_DEFAULT));
    streams.push_back(zlib_deflate_raw(text, 6, S_FIXED));
    streams.push_back(zlib_deflate_raw(noise_data(3000, 1), 0, S_DEFAULT));
    for (const Bytes& s : streams) {
        for (size_t cut = 0; cut < s.size(); cut++) {
            Bytes part(s.begin(), s.begin() + (long)cut);
            Bytes z;
            ASSERT_EQ(zlib_inflate_raw(part, &z), ZSHORT) << cut;
            InflateRun r = run_inflate(part, 0, 50);
            ASSERT_EQ(r.result, INFLATE_BAD_DATA) << cut;
        }
    }
}

// A last literal whose table lookup would take more bits than the stream has left:
// end-of-block has two bits, so the sub-table behind it is 7 bits wide, and the 3-bit
// literal before the end-of-block code is the last thing in the stream. Only the bits of
// the codes themselves may be fetched.
TEST_F(Inflate, LookupNeverReadsPastTheEntry) {
    std::vector<unsigned> lit(257, 0);
    lit['a'] = 1;
    lit[256] = 2;
    lit['b'] = 3;
    for (unsigned i = 0; i < 64; i++) lit[128 + i] = 9;  // fills the remaining 1/8
    for (unsigned fill = 0; fill < 8; fill++) {
        DeflateWriter w;
        w.dynamic_header(true, lit, {1});
        for (unsigned i = 0; i < 30 + fill; i++) w.literal('a');
        w.literal('b');
        w.end_block();
        Bytes data(30 + fill, 'a');
        data.push_back('b');
        expect_good(w.finish(), data, "fill " + std::to_string(fill), 0, 16);
    }
}

TEST_F(Inflate, FixedTablesAreKeptAcrossEntries) {
    DeflateWriter w;
    w.fixed_header(true);
    w.literal('k');
    w.end_block();
    Bytes s = w.finish();
    ASSERT_EQ(run_inflate(s).result, INFLATE_OK);
    HuftEntry* lit = G.fixed_lit_table;
    HuftEntry* dist = G.fixed_dist_table;
    ASSERT_NE(lit, nullptr);
    EXPECT_EQ(G.fixed_lit_bits, 7);
    EXPECT_EQ(G.fixed_dist_bits, 5);
    ASSERT_EQ(run_inflate(s).result, INFLATE_OK);
    EXPECT_EQ(G.fixed_lit_table, lit);
    EXPECT_EQ(G.fixed_dist_table, dist);
    EXPECT_EQ(inflate_free(), 0);
    EXPECT_EQ(G.fixed_lit_table, nullptr);
    EXPECT_EQ(G.fixed_dist_table, nullptr);
    EXPECT_EQ(inflate_free(), 0);
    InflateRun again = run_inflate(s);
    EXPECT_EQ(again.result, INFLATE_OK);
    EXPECT_EQ(std::string(again.out.begin(), again.out.end()), "k");
}

}  // namespace

namespace {

// Valid streams with a few bits flipped. Whenever zlib decodes one, the decoder gives the
// same bytes, except for the one header zlib takes and the decoder refuses by design
// (no distance code while length symbols exist); whatever the input, nothing crashes.
TEST_F(Inflate, MutatedStreamsAgreeWithZlib) {
    std::vector<Bytes> streams;
    Bytes text = text_data(20000, 21);
    Bytes mixed = mixed_data(50000, 22);
    streams.push_back(zlib_deflate_raw(text, 9, S_DEFAULT));
    streams.push_back(zlib_deflate_raw(text, 6, S_FIXED));
    streams.push_back(zlib_deflate_raw(mixed, 6, S_DEFAULT, 1));
    streams.push_back(zlib_deflate_raw(mixed, 1, S_HUFFMAN));
    uint32_t s = 777;
    auto rnd = [&s] {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    };
    int both_ok = 0;
    for (int round = 0; round < 1500; round++) {
        Bytes m = streams[(size_t)round % streams.size()];
        const int flips = 1 + (int)(rnd() % 3);
        for (int f = 0; f < flips; f++) {
            // Mostly near the start, where the block headers are.
            size_t at = rnd() % 2 ? rnd() % (m.size() < 200 ? m.size() : 200) : rnd() % m.size();
            m[at] ^= (unsigned char)(1u << (rnd() % 8));
        }
        Bytes z;
        const int zv = zlib_inflate_raw(m, &z);
        InflateRun r = run_inflate(m, rnd() % INBUF_SIZE, 64, 0, false);
        if (r.result == INFLATE_OK) {
            ASSERT_FALSE(r.read_past) << round;
        }
        if (zv == ZOK) {
            if (r.result == INFLATE_OK) {
                both_ok++;
                ASSERT_TRUE(r.out == z) << round;
            } else {
                ASSERT_EQ(r.messages, "(incomplete d-tree)  ") << round;
            }
        }
        if (r.result != INFLATE_OK) {
            ASSERT_TRUE(r.result == INFLATE_BAD_DATA || r.result == INFLATE_BAD_CODE) << round;
        }
    }
    EXPECT_GT(both_ok, 0);
}

}  // namespace
