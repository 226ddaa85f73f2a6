// Decoding tables: layout of the chain, root widths, sub-table widths and the decoding of
// every code pattern, checked against the canonical codes of RFC 1951.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "globals.h"
#include "inflate.h"
#include "test_inflate_support.h"

namespace {

using vxtest::canonical_codes;

struct Built {
    int result;
    int bits;
    HuftEntry* table;
};

Built build(const std::vector<unsigned>& lengths, unsigned s, int bits, bool lit = true) {
    Built b;
    b.bits = bits;
    b.table = reinterpret_cast<HuftEntry*>(0x1);  // must stay untouched on failure
    const uint16_t* base = lit ? length_base : dist_base;
    const uint16_t* extra = lit ? length_extra : dist_extra;
    if (s >= lengths.size()) base = extra = nullptr;
    b.result = huft_build(lengths.data(), (unsigned)lengths.size(), s, base, extra, &b.table, &b.bits);
    return b;
}

int chain_length(HuftEntry* t) {
    int n = 0;
    for (; t != nullptr; t = t[-1].next) n++;
    return n;
}

unsigned reverse(uint32_t code, unsigned len) {
    unsigned r = 0;
    for (unsigned i = 0; i < len; i++) r |= ((code >> (len - 1 - i)) & 1) << i;
    return r;
}

// Looks a bit pattern (first bit lowest) up the way the decoder does; reports the bits
// consumed.
const HuftEntry* lookup(const HuftEntry* t, unsigned width, uint32_t pattern, unsigned* used) {
    const HuftEntry* e = t + (pattern & ((1u << width) - 1));
    *used = 0;
    while (e->op > 16 && e->op != OP_INVALID) {
        *used += e->bits;
        pattern >>= e->bits;
        width = e->op - 16u;
        e = e->next + (pattern & ((1u << width) - 1));
    }
    *used += e->bits;
    return e;
}

// Every symbol with a code decodes to itself with its exact length, whatever bits follow;
// every pattern that no code starts leads to an invalid entry.
void expect_decodes(const std::vector<unsigned>& lengths, unsigned s, const Built& b, bool lit = true) {
    const uint16_t* base = lit ? length_base : dist_base;
    const uint16_t* extra = lit ? length_extra : dist_extra;
    std::vector<uint32_t> codes = canonical_codes(lengths);
    for (unsigned sym = 0; sym < lengths.size(); sym++) {
        if (lengths[sym] == 0) continue;
        for (uint32_t tail : {0u, 0x5555u, 0xffffu}) {
            uint32_t pattern = reverse(codes[sym], lengths[sym]) | (tail << lengths[sym]);
            unsigned used;
            const HuftEntry* e = lookup(b.table, (unsigned)b.bits, pattern, &used);
            ASSERT_EQ(used, lengths[sym]) << "symbol " << sym;
            if (sym < s) {
                EXPECT_EQ(e->op, sym == 256 ? OP_END_BLOCK : OP_LITERAL) << sym;
                EXPECT_EQ(e->value, sym);
            } else {
                EXPECT_EQ(e->op, extra[sym - s]) << sym;
                EXPECT_EQ(e->value, base[sym - s]) << sym;
            }
        }
    }
}

TEST(HuftBuild, AllLengthsZeroGiveNoTable) {
    Built b = build(std::vector<unsigned>(19, 0), 19, 7);
    EXPECT_EQ(b.result, HUFT_OK);
    EXPECT_EQ(b.table, nullptr);
    EXPECT_EQ(b.bits, 0);
}

TEST(HuftBuild, SingleOneBitCodeIsCompleteWithAnInvalidTwin) {
    std::vector<unsigned> l = {0, 0, 1, 0};
    Built b = build(l, 4, 7);
    ASSERT_EQ(b.result, HUFT_OK);
    EXPECT_EQ(b.bits, 1);
    EXPECT_EQ(chain_length(b.table), 1);
    EXPECT_EQ(b.table[0].op, OP_LITERAL);
    EXPECT_EQ(b.table[0].value, 2);
    EXPECT_EQ(b.table[0].bits, 1);
    EXPECT_EQ(b.table[1].op, OP_INVALID);
    EXPECT_EQ(b.table[1].value, 2);
    EXPECT_EQ(b.table[1].bits, 1);
    huft_free(b.table);
}

TEST(HuftBuild, IncompleteAndOversubscribed) {
    Built two = build({2, 0, 2}, 3, 7);
    EXPECT_EQ(two.result, HUFT_INCOMPLETE);
    EXPECT_EQ(two.bits, 2);
    // Patterns 01 and 11 (reversed: indices 2 and 3) are the unused codes.
    EXPECT_EQ(two.table[0].value, 0);
    EXPECT_EQ(two.table[2].value, 2);
    EXPECT_EQ(two.table[1].op, OP_INVALID);
    EXPECT_EQ(two.table[3].op, OP_INVALID);
    huft_free(two.table);

    Built three = build({1, 1, 1}, 3, 7);
    EXPECT_EQ(three.result, HUFT_OVERSUBSCRIBED);
    EXPECT_EQ(three.table, reinterpret_cast<HuftEntry*>(0x1));
    Built deep = build({1, 2, 3, 3, 3}, 5, 7);
    EXPECT_EQ(deep.result, HUFT_OVERSUBSCRIBED);
}

TEST(HuftBuild, FixedLiteralCodeChainOf105Blocks) {
    std::vector<unsigned> l = vxtest::fixed_lit_lengths();
    Built b = build(l, 257, 7);
    ASSERT_EQ(b.result, HUFT_OK);
    EXPECT_EQ(b.bits, 7);
    EXPECT_EQ(chain_length(b.table), 105);
    int seven = 0, links1 = 0, links2 = 0;
    for (unsigned i = 0; i < 128; i++) {
        const HuftEntry& e = b.table[i];
        if (e.op == 17) {
            links1++;
            EXPECT_EQ(e.bits, 7);
        } else if (e.op == 18) {
            links2++;
            EXPECT_EQ(e.bits, 7);
        } else {
            seven++;
            EXPECT_EQ(e.bits, 7);
            EXPECT_TRUE(e.op == OP_END_BLOCK || e.op <= 5 || e.op == OP_INVALID) << (int)e.op;
        }
    }
    EXPECT_EQ(seven, 24);
    EXPECT_EQ(links1, 76);
    EXPECT_EQ(links2, 28);
    // The chain holds the root first, then the sub-tables in the order they were opened.
    int n = 0;
    for (HuftEntry* t = b.table[-1].next; t != nullptr; t = t[-1].next) n++;
    EXPECT_EQ(n, 104);
    expect_decodes(l, 257, b);
    // 286 and 287 have codes but are not valid symbols.
    std::vector<uint32_t> codes = canonical_codes(l);
    for (unsigned sym : {286u, 287u}) {
        unsigned used;
        EXPECT_EQ(lookup(b.table, 7, reverse(codes[sym], 8), &used)->op, OP_INVALID);
    }
    huft_free(b.table);
}

TEST(HuftBuild, FixedDistanceCodeIsIncompleteWithInvalidIndices15And31) {
    std::vector<unsigned> l = vxtest::fixed_dist_lengths();
    Built b = build(l, 0, 5, false);
    ASSERT_EQ(b.result, HUFT_INCOMPLETE);
    EXPECT_EQ(b.bits, 5);
    EXPECT_EQ(chain_length(b.table), 1);
    for (unsigned i = 0; i < 32; i++) {
        EXPECT_EQ(b.table[i].bits, 5);
        if (i == 15 || i == 31)
            EXPECT_EQ(b.table[i].op, OP_INVALID) << i;
        else
            EXPECT_NE(b.table[i].op, OP_INVALID) << i;
    }
    expect_decodes(l, 0, b, false);
    huft_free(b.table);
}

TEST(HuftBuild, RootWidthFollowsTheShortestAndLongestCodes) {
    // Longest code 5 bits: root 5 although 9 was asked for.
    std::vector<unsigned> l5(30, 5);
    Built b = build(l5, 0, 9, false);
    EXPECT_EQ(b.bits, 5);
    huft_free(b.table);

    // Shortest code 10 bits: root 10.
    std::vector<unsigned> l10(288, 10);
    b = build(l10, 257, 9);
    EXPECT_EQ(b.result, HUFT_INCOMPLETE);
    EXPECT_EQ(b.bits, 10);
    EXPECT_EQ(chain_length(b.table), 1);
    expect_decodes(l10, 257, b);
    huft_free(b.table);

    // Shortest 10 and some longer: a table of the limit's width would be too sparse, so
    // it becomes one bit wider and holds each 10-bit code twice.
    std::vector<unsigned> mix(210, 10);
    for (unsigned i = 200; i < 210; i++) mix[i] = 11;
    b = build(mix, 210, 9);
    EXPECT_EQ(b.result, HUFT_INCOMPLETE);
    EXPECT_EQ(b.bits, 11);
    EXPECT_EQ(chain_length(b.table), 1);
    expect_decodes(mix, 210, b);
    huft_free(b.table);
}

TEST(HuftBuild, TablesEndWhereTheEndOfBlockCodeEnds) {
    // End of block 5 bits, longest 12: the root stops at 5 bits.
    std::vector<unsigned> l(257, 0);
    const unsigned lens[] = {1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 12};
    for (unsigned i = 0; i < 12; i++) l[i] = lens[i];
    l[256] = 5;
    Built b = build(l, 257, 9);
    ASSERT_EQ(b.result, HUFT_OK);
    EXPECT_EQ(b.bits, 5);
    expect_decodes(l, 257, b);
    // A table that starts before the end-of-block code's end never reaches past it.
    unsigned used;
    const HuftEntry* e = lookup(b.table, 5, 0xf, &used);  // pattern 1111 then 0: the 5-bit code
    EXPECT_EQ(e->op, OP_END_BLOCK);
    EXPECT_EQ(used, 5u);
    huft_free(b.table);

    // End of block 11 bits; sub-tables start at 9 bits and would be 4 bits wide for the
    // 13-bit codes, but stop at 11, where the end-of-block code ends: 2 bits, with a
    // further level for the 13-bit codes.
    std::vector<unsigned> m(284, 13);
    for (unsigned i = 0; i < 255; i++) m[i] = 8;
    m[256] = 11;
    b = build(m, 257, 9);
    ASSERT_EQ(b.result, HUFT_OK);
    EXPECT_EQ(b.bits, 9);
    expect_decodes(m, 257, b);
    int links = 0;
    for (unsigned i = 0; i < 512; i++)
        if (b.table[i].op > 16 && b.table[i].op != OP_INVALID) {
            links++;
            EXPECT_EQ(b.table[i].op, 16 + 2);
            EXPECT_EQ(b.table[i].bits, 9);
        }
    EXPECT_EQ(links, 2);
    EXPECT_EQ(chain_length(b.table), 1 + 2 + 3 + 4);
    huft_free(b.table);
}

TEST(HuftBuild, RandomCodesDecodeEverySymbol) {
    uint32_t s = 12345;
    auto rnd = [&s] {
        s = s * 1103515245u + 12345u;
        return s >> 16;
    };
    for (int round = 0; round < 300; round++) {
        // Random lengths scaled down until they satisfy Kraft's inequality.
        unsigned n = 2 + rnd() % 287;
        unsigned maxlen = 1 + rnd() % 15;
        std::vector<unsigned> l(n);
        for (auto& x : l) x = (rnd() % 4 == 0) ? 0 : 1 + rnd() % maxlen;
        for (;;) {
            double kraft = 0;
            for (unsigned x : l)
                if (x) kraft += 1.0 / (1u << x);
            if (kraft <= 1.0) break;
            for (auto& x : l)
                if (x && x < 15 && rnd() % 2) x++;
        }
        int want = 1 + rnd() % 10;
        unsigned sp = n > 257 ? 257 : n;
        Built b = build(l, sp, want, true);
        if (b.table == nullptr) continue;
        ASSERT_LE(b.result, HUFT_INCOMPLETE);
        // Every table in the chain is reachable and has the width its link says.
        expect_decodes(l, sp, b, true);
        // Every pattern either starts with a code and decodes to that code's symbol, or
        // starts with no code and meets an invalid entry.
        unsigned g = 0;
        for (unsigned x : l) g = x > g ? x : g;
        if (g <= 12) {
            std::vector<uint32_t> codes = canonical_codes(l);
            for (uint32_t pattern = 0; pattern < (1u << g); pattern++) {
                int owner = -1;
                for (unsigned sym = 0; sym < n && owner < 0; sym++)
                    if (l[sym] && (pattern & ((1u << l[sym]) - 1)) == reverse(codes[sym], l[sym])) owner = (int)sym;
                unsigned used;
                const HuftEntry* e = lookup(b.table, (unsigned)b.bits, pattern, &used);
                if (owner < 0) {
                    ASSERT_EQ(e->op, OP_INVALID) << "pattern " << pattern;
                } else if (e->op == OP_INVALID) {
                    ASSERT_GE((unsigned)owner, sp);  // only length symbols 286, 287 are invalid
                } else {
                    ASSERT_EQ(used, l[owner]);
                }
            }
        }
        huft_free(b.table);
    }
}

// huft_check tells what huft_build would return, without building: on random lengths
// that fit, that leave codes unused and that oversubscribe, and on the edge cases.
TEST(HuftCheck, AgreesWithHuftBuild) {
    uint32_t s = 777;
    auto rnd = [&s] {
        s = s * 1103515245u + 12345u;
        return s >> 16;
    };
    std::vector<std::vector<unsigned>> cases = {{0, 0, 0}, {1},          {0, 1},   {1, 1},         {1, 1, 1},
                                                {2, 2, 2}, {2, 2, 2, 2}, {15, 15}, {3, 0, 3, 2, 2}};
    for (int round = 0; round < 3000; round++) {
        unsigned n = 1 + rnd() % 288;
        unsigned maxlen = 1 + rnd() % 15;
        std::vector<unsigned> l(n);
        for (auto& x : l) x = (rnd() % 3 == 0) ? 0 : 1 + rnd() % maxlen;
        cases.push_back(l);
    }
    for (const auto& l : cases) {
        int bits = 9;
        Built b = build(l, l.size() > 257 ? 257 : (unsigned)l.size(), bits, true);
        int check_bits = -1;
        const int r = huft_check(l.data(), (unsigned)l.size(), &check_bits);
        if (b.result == HUFT_OK || b.result == HUFT_INCOMPLETE) huft_free(b.table);
        ASSERT_EQ(r, b.result) << "lengths of " << l.size() << " symbols";
        ASSERT_EQ(check_bits == 0, b.result == HUFT_OK && b.table == nullptr);
    }
}

TEST(HuftFree, NullReleasesNothing) { EXPECT_EQ(huft_free(nullptr), 0); }

TEST(MaskBits, LowBitMasks) {
    for (unsigned n = 0; n <= 16; n++) EXPECT_EQ(mask_bits[n], (1u << n) - 1);
}

}  // namespace
