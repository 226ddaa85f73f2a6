// The LZMA decoder of the entries of method 14.
//
// Format notes. The entry's data begin with four bytes, the encoder's version (two bytes,
// not looked at) and the size of the properties (16 bits, little-endian, always 5), and
// the properties: one byte (pb * 5 + lp) * 9 + lc, then the dictionary size (32 bits,
// little-endian; less than 4096 counts as 4096). The LZMA stream follows: symbols coded
// bit by bit with a range coder, each bit with an adaptive probability chosen by what
// came before. A symbol is a literal byte, a match (a length of 2 to 273 and a distance
// back into the output), a repeat of one of the last four distances with a new length,
// or a "short repeat", one byte from the last distance. A state of 0 to 11 sums up the
// last few kinds of symbol; lc high bits of the previous byte and lp low bits of the
// position choose the literal's probabilities, pb low bits of the position the rest.
//
// Range coder: the first of five bytes is 0, the other four, big-endian, start the code;
// the range starts at 2^32 - 1 and takes a byte whenever it falls below 2^24. A bit with
// probability p (of a 0, in 1/2048) splits the range at (range >> 11) * p: below the
// split it is a 0, and p moves up by a 32nd of its distance to 2048; else it is a 1, and
// p moves down by a 32nd of itself. Direct bits (of long distances) halve the range.
// Multi-bit values are coded by binary trees of probabilities, most significant bit
// first, except the low bits of distances, which go least significant first.
//
// The stream ends after the entry's declared size or, where bit 1 of the flags says so,
// with an end marker: a match whose distance is 2^32. After the last symbol the code is 0.
//
// The window is the history the matches copy from: a linear buffer of the entry's size
// when that is no larger than the dictionary, else a ring of the dictionary rounded up
// to whole 32 KiB pieces. It goes to flush in those pieces as it fills. Windows up to
// 32 KiB are G.window; larger ones, and the probabilities, are allocated per entry.
#include "lzmadec.h"

#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "decoder.h"
#include "fileio.h"
#include "globals.h"
#include "vxassert.h"
#include "vxhot.h"
#include "zipformat.h"

namespace {

constexpr unsigned HEADER_SIZE = 4;
constexpr unsigned PROPS_SIZE = 5;
constexpr unsigned PROPS_LIMIT = 9 * 5 * 5;  // lc <= 8, lp <= 4, pb <= 4
constexpr uint32_t DICT_MIN = 4096;
constexpr unsigned FLAG_END_MARKER = 0x0002;

constexpr unsigned PROB_BITS = 11;
constexpr unsigned PROB_INIT = 1u << (PROB_BITS - 1);
constexpr unsigned MOVE_BITS = 5;
constexpr uint32_t RANGE_TOP = 1u << 24;

constexpr unsigned STATES = 12;
constexpr unsigned LITERAL_STATES = 7;  // states below follow a literal
constexpr unsigned POS_STATES_MAX = 16;
constexpr unsigned MATCH_MIN = 2;
constexpr unsigned LEN_TO_POS_STATES = 4;
constexpr unsigned POS_SLOT_BITS = 6;
constexpr unsigned START_POS_MODEL = 4;  // slots below are the distance itself
constexpr unsigned END_POS_MODEL = 14;   // slots below code their low bits with probabilities
constexpr unsigned FULL_DISTANCES = 1u << (END_POS_MODEL / 2);
constexpr unsigned ALIGN_BITS = 4;
constexpr uint32_t END_DISTANCE = 0xFFFFFFFF;

// A length coder: two choice bits, then a 3-bit tree per position state for 2..9, one
// for 10..17, or one 8-bit tree for 18..273.
constexpr unsigned LEN_CHOICE = 0;
constexpr unsigned LEN_CHOICE2 = 1;
constexpr unsigned LEN_LOW = 2;
constexpr unsigned LEN_LOW_BITS = 3;
constexpr unsigned LEN_MID = LEN_LOW + (POS_STATES_MAX << LEN_LOW_BITS);
constexpr unsigned LEN_MID_BITS = 3;
constexpr unsigned LEN_HIGH = LEN_MID + (POS_STATES_MAX << LEN_MID_BITS);
constexpr unsigned LEN_HIGH_BITS = 8;
constexpr unsigned LEN_CODER_SIZE = LEN_HIGH + (1u << LEN_HIGH_BITS);

// Where each family of probabilities lies in the one array.
constexpr unsigned IS_MATCH = 0;
constexpr unsigned IS_REP = IS_MATCH + STATES * POS_STATES_MAX;
constexpr unsigned IS_REP_G0 = IS_REP + STATES;
constexpr unsigned IS_REP_G1 = IS_REP_G0 + STATES;
constexpr unsigned IS_REP_G2 = IS_REP_G1 + STATES;
constexpr unsigned IS_REP0_LONG = IS_REP_G2 + STATES;
constexpr unsigned POS_SLOT = IS_REP0_LONG + STATES * POS_STATES_MAX;
// The reverse trees of slots 4..13 share one array, each starting at its base distance
// less its slot; their index 0 is never used.
constexpr unsigned SLOT_TREES = POS_SLOT + (LEN_TO_POS_STATES << POS_SLOT_BITS);
constexpr unsigned ALIGN = SLOT_TREES + 1 + FULL_DISTANCES - END_POS_MODEL;
constexpr unsigned MATCH_LEN = ALIGN + (1u << ALIGN_BITS);
constexpr unsigned REP_LEN = MATCH_LEN + LEN_CODER_SIZE;
constexpr unsigned LITERAL = REP_LEN + LEN_CODER_SIZE;
constexpr unsigned LITERAL_CODER_SIZE = 0x300;

constexpr uintptr_t LARGE_PAGE = (uintptr_t)2 << 20;

// What lzma_start found for the entry.
struct Setup {
    bool good;        // the header is one of the format
    bool end_marker;  // the stream ends with the end marker
    bool ring;        // the window is a ring, smaller than the entry
    unsigned lc, lp, pb;
    uint32_t dict;    // at least DICT_MIN
    uint64_t window;  // bytes of history kept
} setup;

// Input that has run out: the decoder reads zeros from here, and the entry is bad.
const unsigned char no_input[8] = {};
bool input_ended;

// The next stretch of the entry's input once the current one at `at` is used up.
__attribute__((noinline)) const unsigned char* more_input(const unsigned char* at) {
    G.in_next = const_cast<unsigned char*>(at);
    G.in_left = 0;
    if (G.compressed_left > 0) {
        refill_input();
        if (G.in_left > 0) return G.in_next;
    }
    input_ended = true;
    return no_input;
}

// The decoder's working state: the range coder, the window and the model. The decoding
// loop keeps one of these as a local, whose fields the compiler is free to keep in
// registers across the symbols: no call takes its address.
struct Lzma {
    uint32_t range;
    uint32_t code;
    const unsigned char* in;   // the next input byte
    const unsigned char* end;  // the end of the buffered input
    unsigned char* win;
    size_t size;  // of win
    size_t pos;   // where the next byte goes in win
    uint16_t* probs;
    unsigned lc;
    uint32_t lp_mask, pb_mask;
    uint32_t dict;
    bool full;  // the ring has wrapped: every distance up to the dictionary is history
    unsigned state;
    uint32_t rep0, rep1, rep2, rep3;
    unsigned len;  // of the match found by the last symbol, less MATCH_MIN
};

[[gnu::always_inline]] inline unsigned next_input(Lzma& z) {
    if (z.in == z.end) {
        z.in = more_input(z.in);
        z.end = input_ended ? no_input + sizeof no_input : G.in_next + G.in_left;
    }
    return *z.in++;
}

[[gnu::always_inline]] inline void normalize(Lzma& z) {
    if (z.range < RANGE_TOP) {
        z.range <<= 8;
        z.code = (z.code << 8) | next_input(z);
    }
}

// After the last symbol: the encoder's last bytes are all there, and the code is 0.
[[gnu::always_inline]] inline bool finished(Lzma& z) {
    normalize(z);
    return !input_ended && z.code == 0;
}

[[gnu::always_inline]] inline unsigned bit(Lzma& z, uint16_t* p) {
    normalize(z);
    const uint32_t bound = (z.range >> PROB_BITS) * *p;
    if (z.code < bound) {
        z.range = bound;
        *p = (uint16_t)(*p + (((1u << PROB_BITS) - *p) >> MOVE_BITS));
        return 0;
    }
    z.range -= bound;
    z.code -= bound;
    *p = (uint16_t)(*p - (*p >> MOVE_BITS));
    return 1;
}

[[gnu::always_inline]] inline unsigned direct_bits(Lzma& z, unsigned count) {
    uint32_t value = 0;
    do {
        normalize(z);
        z.range >>= 1;
        // All ones when the code is below the halved range (a 0), else none.
        const uint32_t zero = 0u - (uint32_t)(z.code < z.range);
        z.code -= z.range & ~zero;
        value = (value << 1) | (zero + 1);
    } while (--count);
    return value;
}

// A bit of the probability prob loaded from *p, without branches, for the bits of
// literals and of the trees of lengths and slots, which are the least predictable.
// Every choice is made by the mask it returns (all ones for a 1, else none), which the
// compiler does not turn back into a branch as it would a condition.
[[gnu::always_inline]] inline uint32_t flat_bit_mask(Lzma& z, uint16_t* p, uint32_t prob) {
    normalize(z);
    const uint32_t bound = (z.range >> PROB_BITS) * prob;
    const uint32_t mask = 0u - (uint32_t)(z.code >= bound);
    z.range = bound + (((z.range - bound) - bound) & mask);
    z.code -= bound & mask;
    const uint32_t up = prob + (((1u << PROB_BITS) - prob) >> MOVE_BITS);
    const uint32_t down = prob - (prob >> MOVE_BITS);
    *p = (uint16_t)(up + ((down - up) & mask));
    return mask;
}

[[gnu::always_inline]] inline unsigned flat_bit(Lzma& z, uint16_t* p) { return flat_bit_mask(z, p, *p) & 1; }

// A value of `bits` bits, most significant first.
[[gnu::always_inline]] inline unsigned tree(Lzma& z, uint16_t* probs, unsigned bits) {
    unsigned m = 1;
    for (unsigned i = 0; i < bits; i++) m = (m << 1) | flat_bit(z, probs + m);
    return m - (1u << bits);
}

// A value of `bits` bits, least significant first.
[[gnu::always_inline]] inline unsigned reverse_tree(Lzma& z, uint16_t* probs, unsigned bits) {
    unsigned m = 1, value = 0;
    for (unsigned i = 0; i < bits; i++) {
        const unsigned b = bit(z, probs + m);
        m = (m << 1) | b;
        value |= b << i;
    }
    return value;
}

// A match length less MATCH_MIN: 0..271.
[[gnu::always_inline]] inline unsigned length(Lzma& z, uint16_t* coder, unsigned pos_state) {
    if (bit(z, coder + LEN_CHOICE) == 0) return tree(z, coder + LEN_LOW + (pos_state << LEN_LOW_BITS), LEN_LOW_BITS);
    if (bit(z, coder + LEN_CHOICE2) == 0)
        return (1u << LEN_LOW_BITS) + tree(z, coder + LEN_MID + (pos_state << LEN_MID_BITS), LEN_MID_BITS);
    return (1u << LEN_LOW_BITS) + (1u << LEN_MID_BITS) + tree(z, coder + LEN_HIGH, LEN_HIGH_BITS);
}

// A match's distance less one, for a length less MATCH_MIN of len.
[[gnu::always_inline]] inline uint32_t distance(Lzma& z, unsigned len) {
    const unsigned len_state = len < LEN_TO_POS_STATES ? len : LEN_TO_POS_STATES - 1;
    const unsigned slot = tree(z, z.probs + POS_SLOT + (len_state << POS_SLOT_BITS), POS_SLOT_BITS);
    if (slot < START_POS_MODEL) return slot;
    const unsigned direct = (slot >> 1) - 1;
    uint32_t dist = (2u | (slot & 1)) << direct;
    if (slot < END_POS_MODEL) return dist + reverse_tree(z, z.probs + SLOT_TREES + dist - slot, direct);
    dist += direct_bits(z, direct - ALIGN_BITS) << ALIGN_BITS;
    return dist + reverse_tree(z, z.probs + ALIGN, ALIGN_BITS);
}

// A literal byte: eight bits by the tree of probabilities at lit. Each bit's two
// successors are loaded before the bit is known, so that the chain from one bit to the
// next is the arithmetic alone, without a load.
[[gnu::always_inline]] inline unsigned literal(Lzma& z, uint16_t* lit) {
    unsigned sym = 1;
    uint32_t prob = lit[1];
    for (int i = 0; i < 8; i++) {
        const uint32_t next0 = lit[2 * sym], next1 = lit[2 * sym + 1];
        const uint32_t mask = flat_bit_mask(z, lit + sym, prob);
        sym = (sym << 1) | (mask & 1);
        prob = next0 ^ ((next0 ^ next1) & mask);
    }
    return sym & 0xFF;
}

// A literal after a match, coded beside the byte at the last distance: while its bits
// agree with that byte's, a bit whose match bit is m has the probabilities (1 + m) * 0x100
// past the plain ones, and from the first bit that differs on, the plain ones. `same` is
// all ones while they agree, then 0, and picks the offset without a branch. (Unrolled,
// the loop would be some 2 % faster and cost the stub 2 KB.)
[[gnu::always_inline]] inline unsigned matched_literal(Lzma& z, uint16_t* lit, unsigned match_byte) {
    unsigned sym = 1;
    uint32_t same = ~0u;
    for (int i = 7; i >= 0; i--) {
        const unsigned m = (match_byte >> i) & 1;
        const unsigned b = flat_bit(z, lit + (((1 + m) << 8) & same) + sym);
        sym = (sym << 1) | b;
        same &= 0u - (uint32_t)(b == m);
    }
    return sym & 0xFF;
}

[[gnu::always_inline]] inline unsigned after_literal(unsigned state) {
    return state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
}

// The byte at distance rep0 + 1 back; a ring's may lie before its start.
[[gnu::always_inline]] inline unsigned char back(const Lzma& z) {
    return z.win[z.pos > z.rep0 ? z.pos - z.rep0 - 1 : z.pos + z.size - z.rep0 - 1];
}

// What one symbol was.
enum : int {
    SYMBOL_BYTE,   // a literal or a short repeat, in the window
    SYMBOL_MATCH,  // a match of z.len + MATCH_MIN bytes at distance z.rep0 + 1, not yet copied
    SYMBOL_END,    // the end marker
    SYMBOL_BAD,    // a distance before the start of the history
};

// Decodes one symbol. A byte goes into the window, which the caller has made sure has
// room for it; a match is left to the caller to copy.
[[gnu::always_inline]] inline int symbol(Lzma& z) {
    uint16_t* const probs = z.probs;
    const unsigned state = z.state;
    const unsigned pos_state = (unsigned)z.pos & z.pb_mask;
    if (bit(z, probs + IS_MATCH + state * POS_STATES_MAX + pos_state) == 0) {
        // The byte before: at the start of the entry 0, at the start of a ring its end.
        const unsigned prev = z.pos > 0 ? z.win[z.pos - 1] : z.full ? z.win[z.size - 1] : 0;
        uint16_t* lit =
            probs + LITERAL + LITERAL_CODER_SIZE * ((((unsigned)z.pos & z.lp_mask) << z.lc) + (prev >> (8 - z.lc)));
        const unsigned byte = state >= LITERAL_STATES ? matched_literal(z, lit, back(z)) : literal(z, lit);
        z.win[z.pos++] = (unsigned char)byte;
        z.state = after_literal(state);
        return SYMBOL_BYTE;
    }

    if (bit(z, probs + IS_REP + state) == 0) {
        z.len = length(z, probs + MATCH_LEN, pos_state);
        z.state = state < LITERAL_STATES ? 7 : 10;
        const uint32_t dist = distance(z, z.len);
        if (dist == END_DISTANCE) return SYMBOL_END;
        z.rep3 = z.rep2;
        z.rep2 = z.rep1;
        z.rep1 = z.rep0;
        z.rep0 = dist;
    } else if (bit(z, probs + IS_REP_G0 + state) == 0) {
        if (bit(z, probs + IS_REP0_LONG + state * POS_STATES_MAX + pos_state) == 0) {
            if (z.rep0 >= z.dict || (!z.full && z.rep0 >= z.pos)) return SYMBOL_BAD;
            z.state = state < LITERAL_STATES ? 9 : 11;
            z.win[z.pos] = back(z);
            z.pos++;
            return SYMBOL_BYTE;
        }
        z.len = length(z, probs + REP_LEN, pos_state);
        z.state = state < LITERAL_STATES ? 8 : 11;
    } else {
        uint32_t dist;
        if (bit(z, probs + IS_REP_G1 + state) == 0) {
            dist = z.rep1;
        } else {
            if (bit(z, probs + IS_REP_G2 + state) == 0) {
                dist = z.rep2;
            } else {
                dist = z.rep3;
                z.rep3 = z.rep2;
            }
            z.rep2 = z.rep1;
        }
        z.rep1 = z.rep0;
        z.rep0 = dist;
        z.len = length(z, probs + REP_LEN, pos_state);
        z.state = state < LITERAL_STATES ? 8 : 11;
    }
    if (z.rep0 >= z.dict || (!z.full && z.rep0 >= z.pos)) return SYMBOL_BAD;
    return SYMBOL_MATCH;
}

// Copies n bytes from distance rep0 + 1 back, a source that does not wrap, to pos,
// before limit. A source at least 8 bytes back is copied in 8-byte words. Where the
// window holds no history after the match (a linear window, or a ring on its first lap)
// and has 8 bytes of room before limit, the last word may run up to 7 bytes past the
// match: later output writes over them before they go to flush. Else a last word ends
// with the match, over bytes the copy has written already.
[[gnu::always_inline]] inline void copy_match(Lzma& z, unsigned n, size_t limit) {
    unsigned char* d = z.win + z.pos;
    const unsigned char* s = d - z.rep0 - 1;
    z.pos += n;
    if (z.rep0 >= 7 && !z.full && limit - z.pos >= 8) {
        for (unsigned k = 0; k < n; k += 8) std::memcpy(d + k, s + k, 8);
    } else if (z.rep0 >= 7 && n >= 8) {
        unsigned k = 0;
        for (; k + 8 <= n; k += 8) std::memcpy(d + k, s + k, 8);
        if (k < n) std::memcpy(d + n - 8, s + n - 8, 8);
    } else {
        for (unsigned k = 0; k < n; k++) d[k] = s[k];
    }
}

// The decoding loop over the window win of `size` bytes (a ring when setup.ring) and the
// probabilities. Hands the output to flush in WINDOW_SIZE pieces counted from the
// entry's start: limit is where the current piece ends, so that every write before it
// needs no other check; a match longer than the room left is finished after the piece
// is out (pending). The output never passes the entry's declared size unnoticed: at it,
// the stream must end, or show its end marker next; one byte more goes to flush, which
// marks the entry as too long.
VX_HOT int decode(unsigned char* win, size_t size, uint16_t* probs) {
    const uint64_t declared = G.current_entry->uncompressed_size;

    Lzma z;
    input_ended = false;
    z.in = G.in_next;
    z.end = G.in_left > 0 ? G.in_next + G.in_left : G.in_next;
    z.range = 0xFFFFFFFF;
    z.code = 0;
    z.win = win;
    z.size = size;
    z.pos = 0;
    z.probs = probs;
    z.lc = setup.lc;
    z.lp_mask = (1u << setup.lp) - 1;
    z.pb_mask = (1u << setup.pb) - 1;
    z.dict = setup.dict;
    z.full = false;
    z.state = 0;
    z.rep0 = z.rep1 = z.rep2 = z.rep3 = 0;
    z.len = 0;
    const unsigned first = next_input(z);
    for (int i = 0; i < 4; i++) z.code = (z.code << 8) | next_input(z);

    size_t flushed = 0;   // the start of the piece not yet handed to flush
    uint64_t done = 0;    // bytes handed to flush
    bool at_end = false;  // the declared size is out: only the end marker may follow
    size_t limit = (size_t)(declared < size ? declared : size);
    if (limit > WINDOW_SIZE) limit = WINDOW_SIZE;
    unsigned pending = 0;
    int result = DECODE_BAD_DATA;
    if (first != 0 || z.code == 0xFFFFFFFF) goto out;

    for (;;) {
        if (input_ended) goto out;
        if (z.pos == limit) {
            if (z.pos > flushed) {
                flush(win + flushed, z.pos - flushed);
                done += z.pos - flushed;
                flushed = z.pos;
            }
            if (G.output_over || at_end) {
                // flush has marked the entry as longer than declared (an unlimited
                // output sees bad data)
                result = G.output_over ? DECODE_OK : DECODE_BAD_DATA;
                goto out;
            }
            if (done == declared) {
                if (!setup.end_marker && pending == 0) {
                    result = finished(z) ? DECODE_OK : DECODE_BAD_DATA;
                    goto out;
                }
                at_end = true;
            }
            if (z.pos == size && setup.ring) {
                z.pos = flushed = 0;
                z.full = true;
            }
            if (at_end) {
                limit = z.pos + 1;  // a linear window has a byte of room behind it
            } else {
                uint64_t room = declared - done;
                if (room > size - z.pos) room = size - z.pos;
                limit = z.pos + (size_t)(room < WINDOW_SIZE ? room : WINDOW_SIZE);
            }
        }
        if (pending) {
            // The rest of a match, up to the piece's end; its source may wrap.
            size_t n = pending < limit - z.pos ? pending : limit - z.pos;
            pending -= (unsigned)n;
            size_t from = z.pos > z.rep0 ? z.pos - z.rep0 - 1 : z.pos + size - z.rep0 - 1;
            while (n > 0) {
                size_t k = size - from < n ? size - from : n;
                n -= k;
                unsigned char* d = win + z.pos;
                const unsigned char* s = win + from;
                z.pos += k;
                from += k;
                if (from == size) from = 0;
                if (d >= s + 8 || d + k <= s) {
                    while (k >= 8) {
                        std::memcpy(d, s, 8);
                        d += 8;
                        s += 8;
                        k -= 8;
                    }
                }
                while (k-- > 0) *d++ = *s++;
            }
            continue;
        }

        const int sym = symbol(z);
        if (sym == SYMBOL_BYTE) continue;
        if (sym == SYMBOL_BAD) goto out;
        if (sym == SYMBOL_END) {
            if (!setup.end_marker || input_ended || !finished(z)) goto out;
            if (z.pos > flushed) flush(win + flushed, z.pos - flushed);
            result = DECODE_OK;
            goto out;
        }
        pending = z.len + MATCH_MIN;
        if (pending <= limit - z.pos && z.pos > z.rep0) {
            // The whole match before the piece's end, from a source that does not wrap.
            copy_match(z, pending, limit);
            pending = 0;
        }
    }

out:
    if (input_ended) {
        G.in_left = 0;
        result = DECODE_BAD_DATA;
    } else {
        G.in_next = const_cast<unsigned char*>(z.in);
        G.in_left = (int)(z.end - z.in);
    }
    return result;
}

// A window of megabytes is read back at random distances and written once: on large
// pages it costs a few hundred page faults instead of one per 4 KiB, and fewer misses
// of the address cache (some 3 % of the time of a corpus of large entries). Only a hint,
// for the stretch of whole large pages of 2 MiB (x86-64's; they start at multiples of
// their size) inside the window: where the system has none, nothing changes, and the
// window's size in memory stays the same.
void ask_for_large_pages(void* at, size_t size) {
#ifdef MADV_HUGEPAGE
    const uintptr_t from = ((uintptr_t)at + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1);
    const uintptr_t to = ((uintptr_t)at + size) & ~(LARGE_PAGE - 1);
    if (from < to) madvise((void*)from, to - from, MADV_HUGEPAGE);
#else
    (void)at;
    (void)size;
#endif
}

// The probabilities the entry's model has: fixed ones and the literals' of lc + lp bits.
size_t probs_count() { return LITERAL + ((size_t)LITERAL_CODER_SIZE << (setup.lc + setup.lp)); }

}  // namespace

uint64_t lzma_start() {
    setup.good = false;
    unsigned char h[HEADER_SIZE + PROPS_SIZE];
    // An entry too short for the header is bad data, found without asking for more.
    if ((off_t)(G.in_left > 0 ? G.in_left : 0) + G.compressed_left < (off_t)sizeof h) return 0;
    for (unsigned char& c : h) c = (unsigned char)next_byte();
    if (makeword(h + 2) != PROPS_SIZE || h[HEADER_SIZE] >= PROPS_LIMIT) return 0;
    unsigned d = h[HEADER_SIZE];
    setup.lc = d % 9;
    d /= 9;
    setup.lp = d % 5;
    setup.pb = d / 5;
    const uint32_t dict = makelong(h + HEADER_SIZE + 1);
    setup.dict = dict < DICT_MIN ? DICT_MIN : dict;
    setup.end_marker = (G.local_header.general_flags & FLAG_END_MARKER) != 0;
    // Every distance reaches back at most a dictionary, and never before the entry's
    // start: the window holds the smaller of the two. A ring is whole pieces, so that
    // a piece never wraps.
    const uint64_t declared = G.current_entry->uncompressed_size;
    const uint64_t ring = ((uint64_t)setup.dict + WINDOW_SIZE - 1) / WINDOW_SIZE * WINDOW_SIZE;
    setup.ring = declared > ring;
    setup.window = setup.ring ? ring : declared;
    if (setup.window > LZMA_WINDOW_MAX) return setup.window;
    setup.good = true;
    return 0;
}

uint64_t lzma_memory() {
    if (!setup.good) return 0;
    return setup.window + probs_count() * sizeof(uint16_t);
}

int lzma_decode() {
    if (!setup.good) return DECODE_BAD_DATA;
    const size_t nprobs = probs_count();
    uint16_t* probs = (uint16_t*)malloc(nprobs * sizeof *probs);
    // A linear window has one byte of room behind the entry's end, for the byte that
    // shows an entry to be longer than declared.
    const size_t room = (size_t)setup.window + (setup.ring ? 0 : 1);
    unsigned char* win = room <= WINDOW_SIZE ? G.window : (unsigned char*)malloc(room);
    if (win != G.window) ask_for_large_pages(win, room);
    int r = DECODE_NO_MEMORY;
    if (probs && win) {
        for (size_t i = 0; i < nprobs; i++) probs[i] = PROB_INIT;
        r = decode(win, (size_t)setup.window, probs);
    }
    if (win != G.window) free(win);
    free(probs);
    return r;
}
