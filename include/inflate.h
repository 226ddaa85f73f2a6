// Huffman decoding tables and the deflate decoder. Owns window_pos, bit_buffer,
// bit_count and the cached fixed tables (fixed_lit_table, fixed_dist_table and their
// widths).
#pragma once

#include <cstdint>

struct HuftEntry {
    uint8_t op;    // 0..13 extra bits of a length/distance, OP_END_BLOCK, OP_LITERAL, 17..32 link, OP_INVALID
    uint8_t bits;  // bits this entry consumes
    union {
        uint16_t value;   // symbol, or base of a length/distance
        HuftEntry* next;  // sub-table of a link
    };
};

extern const uint16_t mask_bits[17];
extern const uint16_t length_base[31];
extern const uint16_t length_extra[31];
extern const uint16_t dist_base[32];
extern const uint16_t dist_extra[32];

int huft_build(const unsigned* lengths, unsigned n, unsigned s, const uint16_t* base, const uint16_t* extra,
               HuftEntry** table_out, int* bits);
int huft_free(HuftEntry* table);
// What huft_build would return for these code lengths, without building the tables
// (HUFT_OK, HUFT_INCOMPLETE or HUFT_OVERSUBSCRIBED); *bits becomes 0 when no symbol has
// a code, as from huft_build.
int huft_check(const unsigned* lengths, unsigned n, int* bits);

// Decodes the entry's deflate stream; returns one of the decoder's results (their table
// is in vxconsts.h).
int inflate();
int inflate_free();
// The plain loop alone over the given tables (the blocks of inflate use the fast loop
// too, with packed tables built from the same code lengths): INFLATE_OK at the end of
// the block, INFLATE_BAD_DATA otherwise.
int inflate_codes(HuftEntry* lit_table, HuftEntry* dist_table, int lit_bits, int dist_bits);

// Choice of the fast loop's build, for tests and benchmarks: every build gives the same
// results. AUTO takes the BMI2 one where the processor has BMI2 (x86-64). A forced build
// that the processor lacks (inflate_has_fast is false) runs as the plain one. Returns the
// previous choice.
enum : int {
    INFLATE_FAST_AUTO = 0,
    INFLATE_FAST_PLAIN = 1,  // the machine's baseline instructions
    INFLATE_FAST_BMI2 = 2,   // x86-64 with BMI2
};
int inflate_force_fast(int variant);
bool inflate_has_fast(int variant);
