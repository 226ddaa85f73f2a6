// Huffman decoding tables and the deflate decoder (RFC 1951).
//
// Decoding tables: a code is looked up on the low bits of the bit buffer in a root
// table; codes longer than the root's width continue in sub-tables through link
// entries. Every table is one allocated block whose first entry links to the next block,
// so that the tables of one code form a chain that huft_free walks.
//
// The decoder reads the entry's compressed bytes through next_byte, keeps the last 32 KiB
// of output in G.window and hands every full window, and the remainder at the end, to
// flush. Codes are decoded by two loops: the plain one below, which fetches a byte at a
// time exactly when bits are needed and uses the tables above, and a fast one with packed
// tables of its own, used while enough compressed bytes lie in the input buffer (see
// fast_loop_body), which is topped up in large reads until the entry's data end. A
// dynamic block's plain tables are built only if the plain loop runs in it.
#include "inflate.h"

#include <cstdlib>
#include <cstring>

#include "cpu.h"
#include "fileio.h"
#include "globals.h"
#include "vxassert.h"
#include "vxhot.h"

#if defined(__x86_64__)
#define VX_HAVE_BMI2 1
#endif

namespace {

constexpr unsigned MAX_CODE_BITS = 16;  // longest code huft_build accepts
constexpr unsigned MAX_CODES = 288;     // most symbols of one code
constexpr unsigned MAX_LEVELS = 16;     // deepest nesting of tables
constexpr int lit_lookup_bits = 9;      // root width asked for a dynamic literal/length code
constexpr int dist_lookup_bits = 6;     // root width asked for a dynamic distance code

// Order of the code-length code lengths in a dynamic block header.
const unsigned char code_length_order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// True once a full window has gone to flush during the current entry: from then on every
// distance up to 32768 refers to bytes of the entry. Before that, window_pos is the
// number of bytes the entry has produced.
bool window_filled = false;

}  // namespace

const uint16_t mask_bits[17] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000f, 0x001f, 0x003f, 0x007f, 0x00ff,
                                0x01ff, 0x03ff, 0x07ff, 0x0fff, 0x1fff, 0x3fff, 0x7fff, 0xffff};

// Length symbols 257..287: base lengths and extra bits. 286 and 287 are not valid
// symbols; OP_INVALID makes them fail when decoded.
// clang-format off
const uint16_t length_base[31] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27, 31,
                                  35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0};
const uint16_t length_extra[31] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                   3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, OP_INVALID, OP_INVALID};

// Distance symbols 0..31: base distances and extra bits; 30 and 31 are not valid.
const uint16_t dist_base[32] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,   193,
                                257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 0,     0};
const uint16_t dist_extra[32] = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,  4,  4,  5,          5,
                                 6, 6, 7,  7,  8,  8,  9,  9,  10, 10, 11, 11, 12,         12,
                                 13, 13, OP_INVALID, OP_INVALID};
// clang-format on

/* ------------------------------------------------------------------------------------ */
/* Decoding tables                                                                       */
/* ------------------------------------------------------------------------------------ */

namespace {

static_assert(sizeof(HuftEntry::next) == sizeof(uintptr_t), "value/next storage is pointer-sized");

// Writes an entry field by field from registers (a whole-record copy of a record built
// in memory byte by byte stalls on every code).
inline void put_entry(HuftEntry* slot, uint8_t op, uint8_t bits, uintptr_t store) {
    slot->op = op;
    slot->bits = bits;
    std::memcpy(&slot->next, &store, sizeof store);
}

// The value/next storage with value replaced: the bytes a store to value would change.
inline uintptr_t with_value(uintptr_t store, uint16_t value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    constexpr unsigned shift = (sizeof(uintptr_t) - 2) * 8;
#else
    constexpr unsigned shift = 0;
#endif
    return (store & ~((uintptr_t)0xFFFF << shift)) | ((uintptr_t)value << shift);
}

}  // namespace

namespace {

// The shape of a code: how many codes each length has, the shortest and longest length
// (0 when no symbol has a code), and the patterns of the longest length that no code
// takes (Kraft's inequality; negative for an oversubscribed code).
struct CodeShape {
    unsigned count[MAX_CODE_BITS + 1];
    unsigned shortest;
    unsigned longest;
    int unused;
};

void code_shape(const unsigned* lengths, unsigned n, CodeShape& c) {
    std::memset(c.count, 0, sizeof c.count);
    for (unsigned sym = 0; sym < n; sym++) c.count[lengths[sym]]++;
    c.shortest = c.longest = 0;
    c.unused = 0;
    if (c.count[0] == n) return;
    unsigned shortest = 1;
    while (c.count[shortest] == 0) shortest++;
    unsigned longest = MAX_CODE_BITS;
    while (c.count[longest] == 0) longest--;
    c.shortest = shortest;
    c.longest = longest;
    // unused counts the patterns of the current length that no code takes.
    int unused = 1 << shortest;
    for (unsigned len = shortest; len < longest; len++, unused <<= 1) {
        unused -= (int)c.count[len];
        if (unused < 0) break;
    }
    if (unused >= 0) unused -= (int)c.count[longest];
    c.unused = unused;
}

// An incomplete code is reported as such, except a single code of one bit.
int completeness(const CodeShape& c) { return (c.unused != 0 && c.longest != 1) ? HUFT_INCOMPLETE : HUFT_OK; }

}  // namespace

namespace {

// huft_check's verdict, with the shape it found kept in c.
int check_shape(const unsigned* lengths, unsigned n, CodeShape& c, int* bits) {
    code_shape(lengths, n, c);
    *bits = (int)c.longest;
    if (c.unused < 0) return HUFT_OVERSUBSCRIBED;
    return c.longest == 0 ? HUFT_OK : completeness(c);
}

}  // namespace

int huft_check(const unsigned* lengths, unsigned n, int* bits) {
    CodeShape c;
    return check_shape(lengths, n, c, bits);
}

int huft_build(const unsigned* lengths, unsigned n, unsigned s, const uint16_t* base, const uint16_t* extra,
               HuftEntry** table_out, int* bits) {
    CodeShape shape;  // codes of each length (fillers added to the longest)
    unsigned offset[MAX_CODE_BITS + 1];
    unsigned sorted[MAX_CODES];     // symbols with a code, by length, then by value
    HuftEntry* table[MAX_LEVELS];   // open table of each level
    unsigned width[MAX_LEVELS];     // its width
    unsigned consumed[MAX_LEVELS];  // bits consumed by the tables above it
    unsigned prefix[MAX_LEVELS];    // code bits that lead to it

    // Length of the end-of-block code; no table that starts before its end may reach past it.
    const unsigned eob_len = n > 256 ? lengths[256] : MAX_CODE_BITS;

    code_shape(lengths, n, shape);
    unsigned* const count = shape.count;
    const unsigned shortest = shape.shortest;
    const unsigned longest = shape.longest;
    if (longest == 0) {
        *table_out = nullptr;
        *bits = 0;
        return HUFT_OK;
    }
    unsigned root_limit = (unsigned)*bits;
    if (root_limit < shortest) root_limit = shortest;
    if (root_limit > longest) root_limit = longest;
    *bits = (int)root_limit;
    const int unused = shape.unused;
    if (unused < 0) return HUFT_OVERSUBSCRIBED;
    // The patterns left over become filler codes of the longest length: built like the
    // others, they turn into invalid entries.
    count[longest] += (unsigned)unused;

    offset[1] = 0;
    for (unsigned len = 1; len < MAX_CODE_BITS; len++) offset[len + 1] = offset[len] + count[len];
    for (unsigned sym = 0; sym < n; sym++)
        if (lengths[sym] != 0) sorted[offset[lengths[sym]]++] = sym;
    const unsigned real_codes = n - count[0];

    HuftEntry* root = nullptr;
    HuftEntry* last_block = nullptr;  // link entry of the block allocated last
    // The entry being built, held in registers: op, bits, and the bytes of the value/next
    // storage. A filler keeps the storage of the entry built before it.
    uint8_t r_op = 0, r_bits = 0;
    uintptr_t r_store = 0;
    int level = -1;
    unsigned open_bits = 0;  // bits consumed by the open tables
    unsigned code = 0;       // the current code, bit-reversed
    unsigned next_sym = 0;

    for (unsigned len = shortest; len <= longest; len++) {
        for (unsigned left = count[len]; left > 0; left--) {
            // Open tables until the innermost one reaches this code's length.
            while (len > open_bits) {
                const unsigned c = open_bits;
                level++;
                unsigned limit = longest - c;
                if (limit > root_limit) limit = root_limit;
                unsigned j = len - c;
                unsigned f = 1u << j;
                if (f > left) {
                    // Too few codes of this length to fill a table of j bits: widen it
                    // while the longer codes would fill the widened table.
                    f -= left;
                    while (++j < limit) {
                        f <<= 1;
                        if (f <= count[c + j]) break;
                        f -= count[c + j];
                    }
                }
                if (c + j > eob_len && c < eob_len) j = eob_len - c;

                HuftEntry* block =
                    static_cast<HuftEntry*>(std::malloc(((size_t)1 << j) * sizeof(HuftEntry) + sizeof(HuftEntry)));
                if (block == nullptr) {
                    if (root != nullptr) huft_free(root);
                    return HUFT_NO_MEMORY;
                }
                HuftEntry* t = block + 1;
                std::memset(block, 0, sizeof(HuftEntry));
                block->next = nullptr;
                if (last_block == nullptr) {
                    root = t;
                    *table_out = t;
                } else {
                    last_block->next = t;
                }
                last_block = block;

                table[level] = t;
                width[level] = j;
                consumed[level] = c;
                open_bits = c + j;
                if (level > 0) {
                    prefix[level] = code & ((1u << c) - 1);
                    r_op = (uint8_t)(16 + j);
                    r_bits = (uint8_t)width[level - 1];
                    r_store = (uintptr_t)t;
                    put_entry(&table[level - 1][(code & ((1u << c) - 1)) >> consumed[level - 1]], r_op, r_bits,
                              r_store);
                }
            }

            // Enter the code into the innermost table at every index whose low bits are
            // the code's remaining bits.
            const unsigned c = consumed[level];
            r_bits = (uint8_t)(len - c);
            if (next_sym >= real_codes) {
                r_op = OP_INVALID;
            } else {
                const unsigned sym = sorted[next_sym++];
                if (sym < s) {
                    r_op = sym == 256 ? OP_END_BLOCK : OP_LITERAL;
                    r_store = with_value(r_store, (uint16_t)sym);
                } else {
                    r_op = (uint8_t)extra[sym - s];
                    r_store = with_value(r_store, base[sym - s]);
                }
            }
            const unsigned step = 1u << (len - c);
            const unsigned size = 1u << width[level];
            HuftEntry* const t = table[level];
            for (unsigned idx = code >> c; idx < size; idx += step) put_entry(&t[idx], r_op, r_bits, r_store);

            // Next code in canonical order, counting on the reversed bits.
            unsigned bit = 1u << (len - 1);
            while (code & bit) {
                code ^= bit;
                bit >>= 1;
            }
            code ^= bit;

            // Close the tables whose prefix the next code no longer has.
            while (level > 0 && (code & ((1u << consumed[level]) - 1)) != prefix[level]) level--;
            open_bits = consumed[level] + width[level];
        }
    }

    *bits = (int)width[0];
    return completeness(shape);
}

int huft_free(HuftEntry* table) {
    while (table != nullptr) {
        HuftEntry* block = table - 1;
        HuftEntry* next = block->next;
        std::free(block);
        table = next;
    }
    return 0;
}

/* ------------------------------------------------------------------------------------ */
/* The plain decoder                                                                     */
/* ------------------------------------------------------------------------------------ */

// The bit state lives in locals b (bits, next bit lowest, nothing above the valid bits)
// and k (valid bits) while a block is decoded, and in G.bit_buffer/G.bit_count between
// the operations.

// Makes at least n bits valid, or fails the operation when the entry's data end first.
#define NEEDBITS(n, fail)              \
    do {                               \
        while (k < (unsigned)(n)) {    \
            int byte_ = next_byte();   \
            if (byte_ < 0) fail;       \
            b |= (uint32_t)byte_ << k; \
            k += 8;                    \
        }                              \
    } while (0)

// Adds one more byte to the bit buffer, or fails when the entry's data have ended.
#define NEEDBYTE(fail)             \
    do {                           \
        int byte_ = next_byte();   \
        if (byte_ < 0) fail;       \
        b |= (uint32_t)byte_ << k; \
        k += 8;                    \
    } while (0)

#define DUMPBITS(n)         \
    do {                    \
        b >>= (n);          \
        k -= (unsigned)(n); \
    } while (0)

namespace {

VX_HOT void flush_window() {
    flush(G.window, WINDOW_SIZE);
    window_filled = true;
}

inline void put_byte(unsigned char byte, unsigned& wp) {
    G.window[wp++] = byte;
    if (wp == WINDOW_SIZE) {
        flush_window();
        wp = 0;
    }
}

// Finds the entry for the next code in table t of width tb and drops the code's bits.
// A byte is fetched only while the entry found so far says that its code is longer than
// the bits at hand (the bits above those are zero, and every entry is repeated for all
// values of the bits beyond its code), so that no byte is read that the code does not
// need. Returns null for a pattern that no symbol has, or when the data end first.
inline const HuftEntry* decode_symbol(const HuftEntry* t, unsigned tb, uint32_t& b, unsigned& k) {
    const HuftEntry* e = t + (b & mask_bits[tb]);
    while (e->bits > k) {
        NEEDBYTE(return nullptr);
        e = t + (b & mask_bits[tb]);
    }
    while (e->op > 16) {
        if (e->op == OP_INVALID) return nullptr;
        DUMPBITS(e->bits);
        tb = e->op - 16u;
        t = e->next;
        e = t + (b & mask_bits[tb]);
        while (e->bits > k) {
            NEEDBYTE(return nullptr);
            e = t + (b & mask_bits[tb]);
        }
    }
    DUMPBITS(e->bits);
    return e;
}

inline void store8(unsigned char* dst, const unsigned char* src) {
    uint64_t v;
    std::memcpy(&v, src, 8);
    std::memcpy(dst, &v, 8);
}

// Copies n bytes from src to dst in 8-byte pieces, writing nothing beyond dst + n. Valid
// for regions that do not overlap, and for a source at least 8 bytes behind the
// destination: each piece then reads only bytes that earlier pieces have finished.
inline void copy_apart(unsigned char* dst, const unsigned char* src, unsigned n) {
    VX_ASSERT(src + 8 <= dst || src + n <= dst || src >= dst + n);
    if (n >= 8) {
        unsigned i = 0;
        do {
            store8(dst + i, src + i);
            i += 8;
        } while (i + 8 <= n);
        // The last piece may rewrite bytes already copied, with the same values.
        store8(dst + n - 8, src + n - 8);
    } else {
        for (unsigned i = 0; i < n; i++) dst[i] = src[i];
    }
}

// Copies n bytes from dist bytes back (src = dst - dist), in order: a source that overlaps
// the destination from behind repeats the bytes just written. Both regions lie inside
// the window. Writes nothing beyond dst + n.
inline void copy_back(unsigned char* dst, unsigned dist, unsigned n) {
    const unsigned char* src = dst - dist;
    if (dist >= 8) {
        copy_apart(dst, src, n);
    } else if (dist == 1) {
        std::memset(dst, src[0], n);
    } else {
        for (unsigned i = 0; i < n; i++) dst[i] = src[i];
    }
}

// Copies a match of n bytes from dist back to window_pos, in runs that stop at the
// window's end, where the window goes to flush; the source wraps to the window's start.
void copy_match(unsigned n, unsigned dist, unsigned& wp) {
    unsigned d = (wp - dist) & (WINDOW_SIZE - 1);
    while (n > 0) {
        unsigned run = WINDOW_SIZE - (d > wp ? d : wp);
        if (run > n) run = n;
        n -= run;
        if (d < wp) {
            copy_back(G.window + wp, wp - d, run);
        } else {
            // The source lies ahead of the destination in the window (it wrapped): bytes
            // from one window earlier, copied forward.
            std::memmove(G.window + wp, G.window + d, run);
        }
        wp += run;
        d += run;
        if (wp == WINDOW_SIZE) {
            flush_window();
            wp = 0;
        }
        if (d == WINDOW_SIZE) d = 0;
    }
}

// A distance may reach back only over bytes this entry has produced: RFC 1951 forbids a
// reference before the start of the data, and whatever the window holds there belongs to
// another entry or to a message.
inline bool distance_ok(unsigned dist, unsigned wp) { return window_filled || dist <= wp; }

inline uint64_t load64le(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

/* ------------------------------------------------------------------------------------ */
/* Packed tables of the fast loop                                                        */
/* ------------------------------------------------------------------------------------ */

// The fast loop decodes with tables of its own, built from the same code lengths once
// huft_build has accepted them. One 32-bit word per slot, so that a literal or a whole
// length (base, extra-bit count and code length) comes out of one lookup:
//
//   bits  0..7   bits to drop for the entry: the code's bits at this level plus, for a
//                length or a distance, its extra bits; for a link, the root's width
//   bits  8..11  the code's bits at this level (its extra bits lie just above them);
//                for a link, the width of the sub-table
//   bits 12..15  PK_LITERAL, PK_LINK, PK_END or PK_BAD; none for a length or distance
//   bits 16..31  the literal, the base length or distance, or the sub-table's offset
//
// The extra bits' value is then (bits & mask(total)) >> code_length, with no test of
// the kind of entry. The literal/length root is 11 bits wide (9 for the fixed code,
// whose longest code has 9), so that nearly every literal/length code resolves in the
// root; the distance root is 8 bits. One level of sub-tables covers codes up to 15 bits.

constexpr uint32_t PK_LITERAL = 0x8000;
constexpr uint32_t PK_LINK = 0x4000;
constexpr uint32_t PK_END = 0x2000;
constexpr uint32_t PK_BAD = 0x1000;
constexpr uint32_t PK_SPECIAL = PK_LINK | PK_END | PK_BAD;

constexpr unsigned PK_LIT_ROOT = 11;
constexpr unsigned PK_DIST_ROOT = 8;
// Room for the root and its sub-tables. A complete literal/length code needs fewer than
// 1024 sub-table slots behind an 11-bit root (a full sub-tree of depth w has at least
// w + 1 codes), a complete distance code fewer than 512 behind an 8-bit root. Only
// incomplete distance codes with few, long codes can need more; their blocks keep to the
// plain loop.
constexpr unsigned PK_LIT_SLOTS = (1u << PK_LIT_ROOT) + 1024;
constexpr unsigned PK_DIST_SLOTS = (1u << PK_DIST_ROOT) + 1024;
constexpr unsigned PK_FIXED_LIT_SLOTS = 512;
constexpr unsigned PK_FIXED_DIST_SLOTS = 32;

struct PackedCode {
    const uint32_t* table;
    unsigned root;
};

uint32_t dynamic_lit[PK_LIT_SLOTS];
uint32_t dynamic_dist[PK_DIST_SLOTS];
uint32_t fixed_lit[PK_FIXED_LIT_SLOTS];
uint32_t fixed_dist[PK_FIXED_DIST_SLOTS];
unsigned fixed_packed_roots = 0;  // root widths of the fixed packed tables (lit << 8 | dist)

// The entry of a symbol, without its bit counts: kind and value, and the extra-bit count
// through *extra.
uint32_t pk_symbol(unsigned sym, bool literal_code, unsigned* extra) {
    *extra = 0;
    if (literal_code) {
        if (sym < 256) return PK_LITERAL | (sym << 16);
        if (sym == 256) return PK_END;
        if (length_extra[sym - 257] == OP_INVALID) return PK_BAD;
        *extra = length_extra[sym - 257];
        return (uint32_t)length_base[sym - 257] << 16;
    }
    if (dist_extra[sym] == OP_INVALID) return PK_BAD;
    *extra = dist_extra[sym];
    return (uint32_t)dist_base[sym] << 16;
}

// Builds the packed table for n code lengths of the given shape (at most 15 bits each, a
// code huft_build accepts) with a root of at most root_max bits into slots. Returns the
// root's width, or 0 when the sub-tables would not fit; slots that no code reaches hold
// PK_BAD.
unsigned pk_build(uint32_t* slots, unsigned capacity, const unsigned* lengths, unsigned n, const CodeShape& shape,
                  unsigned root_max, bool literal_code) {
    unsigned count[16];
    unsigned offset[16];
    uint16_t sorted[MAX_CODES];
    std::memcpy(count, shape.count, sizeof count);
    const unsigned longest = shape.longest;
    if (longest == 0) return 0;
    const unsigned root = longest < root_max ? longest : root_max;
    offset[1] = 0;
    for (unsigned len = 1; len < 15; len++) offset[len + 1] = offset[len] + count[len];
    for (unsigned sym = 0; sym < n; sym++)
        if (lengths[sym] != 0) sorted[offset[lengths[sym]]++] = (uint16_t)sym;

    // A complete code fills every slot; only an incomplete one leaves slots to mark bad.
    const bool complete = shape.unused == 0;
    unsigned code = 0;  // canonical code, first bit highest
    unsigned next_sym = 0;
    // The code as the stream sends it, first bit lowest: the 16-bit reversal of the code
    // placed at the top of 16 bits.
    auto reversed = [](unsigned c, unsigned len) {
        unsigned rev = c << (16 - len);
        rev = ((rev & 0x5555) << 1) | ((rev >> 1) & 0x5555);
        rev = ((rev & 0x3333) << 2) | ((rev >> 2) & 0x3333);
        rev = ((rev & 0x0F0F) << 4) | ((rev >> 4) & 0x0F0F);
        return ((rev & 0x00FF) << 8) | ((rev >> 8) & 0x00FF);
    };

    // The root, a length at a time: the codes of len bits go in at their positions among
    // the first 2^len slots; going on to the next length copies those slots behind
    // themselves, which repeats each entry for every value of the bits beyond its code.
    // Slots that no code reaches keep PK_BAD from the first two.
    slots[0] = slots[1] = PK_BAD;
    for (unsigned len = 1;; len++, code <<= 1) {
        for (unsigned left = count[len]; left > 0; left--, code++) {
            unsigned extra;
            const uint32_t proto = pk_symbol(sorted[next_sym++], literal_code, &extra);
            slots[reversed(code, len)] = proto | (len << 8) | (len + extra);
        }
        if (len == root) break;
        std::memcpy(slots + (1u << len), slots, (sizeof *slots) << len);
    }

    // Longer codes go to sub-tables behind link entries of the root.
    unsigned used = 1u << root;
    unsigned sub_prefix = ~0u, sub_start = 0, sub_width = 0;
    for (unsigned len = root + 1; len <= longest; len++) {
        code <<= 1;
        for (unsigned left = count[len]; left > 0; left--, code++) {
            unsigned extra;
            const uint32_t proto = pk_symbol(sorted[next_sym++], literal_code, &extra);
            const unsigned rev = reversed(code, len);
            const unsigned prefix = rev & ((1u << root) - 1);
            if (prefix != sub_prefix) {
                // A new sub-table, wide enough for every code that shares this prefix: the
                // codes that follow in canonical order fill its slots until it is full.
                unsigned w = len - root;
                int room = 1 << w;
                while (root + w < longest) {
                    room -= (int)count[root + w];
                    if (room <= 0) break;
                    w++;
                    room <<= 1;
                }
                if (used + (1u << w) > capacity) return 0;
                if (!complete)
                    for (unsigned i = 0; i < (1u << w); i++) slots[used + i] = PK_BAD;
                slots[prefix] = PK_LINK | (used << 16) | (w << 8) | root;
                sub_prefix = prefix;
                sub_start = used;
                sub_width = w;
                used += 1u << w;
            }
            const unsigned sub_len = len - root;
            const uint32_t e = proto | (sub_len << 8) | (sub_len + extra);
            for (unsigned i = rev >> root; i < (1u << sub_width); i += 1u << sub_len) slots[sub_start + i] = e;
            count[len]--;
        }
    }
    return root;
}

/* ------------------------------------------------------------------------------------ */
/* The fast loop                                                                         */
/* ------------------------------------------------------------------------------------ */

enum { FAST_MORE = 0, FAST_END = 1, FAST_ERROR = 2 };

// A refill loads REFILL_LOAD bytes and keeps the whole bytes that fit in the 64-bit bit
// buffer: at most REFILL_LOAD - 1 of them, which leaves at least REFILL_BITS bits valid.
constexpr unsigned REFILL_LOAD = 8;
constexpr unsigned REFILL_BITS = (REFILL_LOAD - 1) * 8;
constexpr unsigned ROUND_REFILLS = 2;  // refills in one round of the fast loop

// Minimum number of the entry's unread bytes in in_buffer for the fast loop: the round's
// refills, each loading REFILL_LOAD bytes (the last one starts at most REFILL_LOAD - 1
// bytes further on for each refill before it).
constexpr int FAST_MIN_INPUT = ROUND_REFILLS * REFILL_LOAD;
static_assert((ROUND_REFILLS - 1) * (REFILL_LOAD - 1) + REFILL_LOAD <= FAST_MIN_INPUT,
              "the round's loads stay within the bytes the precondition asks for");

// The longest code and the most extra bits of a length and of a distance (RFC 1951).
constexpr unsigned MAX_CODE_LEN = 15;
constexpr unsigned MAX_LENGTH_EXTRA = 5;
constexpr unsigned MAX_DIST_EXTRA = 13;
constexpr unsigned MAX_MATCH = 258;
// One refill covers three literals, or a length code with its extra bits and a distance
// code with its extra bits (15 + 5 + 15 + 13 = 48).
static_assert(3 * MAX_CODE_LEN <= REFILL_BITS, "a refill covers three literals");
static_assert(MAX_CODE_LEN + MAX_LENGTH_EXTRA + MAX_CODE_LEN + MAX_DIST_EXTRA <= REFILL_BITS,
              "a refill covers a length and a distance with their extra bits");

// Bytes one round of the fast loop may put behind window_pos: two literals and a longest
// match, plus the bytes by which a match copy may run over its end. The window's slack
// holds them.
constexpr unsigned FAST_ROUND_OUTPUT = 2 + MAX_MATCH;

// A full window goes to flush; the bytes written beyond it into the slack move to its
// start, where they belong.
inline void wrap_window(unsigned& wp) {
    flush_window();
    wp -= WINDOW_SIZE;
    std::memcpy(G.window, G.window + WINDOW_SIZE, wp);
}

// The match copies below may write up to COPY_OVERRUN bytes beyond dst + len.
constexpr unsigned COPY_OVERRUN = 16;

inline void store16(unsigned char* dst, const unsigned char* src) {
    unsigned char v[16];
    std::memcpy(v, src, 16);
    std::memcpy(dst, v, 16);
}

// Copies len bytes from src to dst in 16-byte pieces, the first without a test (most
// matches are short), for a source at least 16 bytes behind dst or ahead of it (one
// window back), so that every piece reads bytes that earlier pieces have finished or
// that no piece overwrites before they are read.
inline void copy_wide(unsigned char* dst, const unsigned char* src, unsigned len) {
    VX_ASSERT(src + 16 <= dst || src >= dst);
    store16(dst, src);
    if (len > 16) {
        unsigned char* const end = dst + len;
        dst += 16;
        src += 16;
        do {
            store16(dst, src);
            dst += 16;
            src += 16;
        } while (dst < end);
    }
}

// The same in 8-byte words, the first two without a test, for a source 8 to 15 bytes
// behind dst: every word then reads bytes that earlier words have finished.
inline void copy_words(unsigned char* dst, const unsigned char* src, unsigned len) {
    VX_ASSERT(src + 8 <= dst || src >= dst);
    store8(dst, src);
    store8(dst + 8, src + 8);
    if (len > 16) {
        unsigned char* const end = dst + len;
        dst += 16;
        src += 16;
        do {
            store8(dst, src);
            dst += 8;
            src += 8;
        } while (dst < end);
    }
}
static_assert(FAST_ROUND_OUTPUT + COPY_OVERRUN <= WINDOW_SLACK, "the window's slack holds one round's overrun");

// The fast loop of the decoder.
//
// Precondition, checked before every round: at least FAST_MIN_INPUT (16) of the entry's
// unread compressed bytes lie in in_buffer (G.in_left >= 16), and window_pos is below
// the window's end. The bits are held in a 64-bit buffer, refilled without a branch from
// an 8-byte load at G.in_next: a refill makes at least 56 bits valid. A round decodes up
// to three literals (15 bits each at most) or up to two literals and a match; a match
// after literals refills again, and 56 bits cover the length code with its extra bits and
// the distance code with its extra bits (15 + 5 + 15 + 13 = 48).
//
// Output goes straight into the window and may run into the slack behind its 32 KiB: a
// round puts at most FAST_ROUND_OUTPUT bytes, and a match copy may write COPY_OVERRUN
// bytes beyond its end. The bytes beyond a match's end that the copy overwrites are the
// oldest of the window, which later matches may still need, so they are saved before the
// copy and put back after it. The next round first hands a full window to flush and moves the bytes
// in the slack to the window's start, so that flush sees the same 32 KiB pieces as from
// the plain loop; the loop does this before it returns too.
//
// When the precondition fails, the loop hands back to the plain one: whole bytes that
// were loaded but whose bits are unused go back to the input (G.in_next moves back and
// G.in_left up, as if next_byte had never delivered them), so that no byte is taken from
// the input that the plain loop would not have taken.
//
// The body is built twice: for the machine's baseline, and on x86-64 also with BMI2,
// whose shifts by a count in any register (SHRX, SHLX) and masks of the low n bits (BZHI)
// shorten every step on the bit buffer. fast_loop runs the BMI2 build where the processor
// has BMI2 and the plain one elsewhere.
VX_HOT __attribute__((always_inline)) inline int fast_loop_body(const PackedCode& lit, const PackedCode& dist,
                                                                uint32_t& b32, unsigned& k32, unsigned& wp_io) {
    uint64_t bb = b32;
    unsigned bc = k32;
    const unsigned char* in = G.in_next;
    const unsigned char* const in_start = in;
    // The round may start while in_stop lies ahead: at least FAST_MIN_INPUT bytes are left.
    const unsigned char* const in_stop = in + (G.in_left - (FAST_MIN_INPUT - 1));
    unsigned wp = wp_io;
    unsigned char* const win = G.window;
    const uint32_t* const lt = lit.table;
    const uint32_t* const dt = dist.table;
    const uint64_t lmask = ((uint64_t)1 << lit.root) - 1;
    const uint64_t dmask = ((uint64_t)1 << dist.root) - 1;
    int result = FAST_MORE;
    uint32_t e;

    // Load 8 bytes and keep the whole bytes that fit. The bits above bc are the next bytes'
    // bits; the next refill ORs the same values in again. Adding the bytes taken to bc gives
    // REFILL_BITS plus bc's low three bits, which is what the OR writes.
    static_assert(REFILL_LOAD == 8 && REFILL_BITS == 0x38, "the refill is written for a 64-bit buffer");
#define FAST_REFILL()                          \
    do {                                       \
        bb |= load64le(in) << bc;              \
        const unsigned took_ = (63 - bc) >> 3; \
        in += took_;                           \
        bc |= REFILL_BITS;                     \
    } while (0)

#define FAST_DROP(n)         \
    do {                     \
        bb >>= (n);          \
        bc -= (unsigned)(n); \
    } while (0)

    while (in < in_stop) {
        if (wp >= WINDOW_SIZE) {
            wrap_window(wp);
            // Output beyond the entry's declared size is not wanted: decoding stops.
            if (G.output_over) {
                result = FAST_ERROR;
                break;
            }
        }
        FAST_REFILL();
        e = lt[bb & lmask];
        if (e & PK_LITERAL) {
            FAST_DROP(e & 0xff);
            win[wp++] = (unsigned char)(e >> 16);
            e = lt[bb & lmask];
            if (e & PK_LITERAL) {
                FAST_DROP(e & 0xff);
                win[wp++] = (unsigned char)(e >> 16);
                e = lt[bb & lmask];
                if (e & PK_LITERAL) {
                    FAST_DROP(e & 0xff);
                    win[wp++] = (unsigned char)(e >> 16);
                    continue;
                }
            }
            // The entry found stays valid: a refill only adds bits above the valid ones.
            FAST_REFILL();
        }
        if (e & PK_SPECIAL) {
            if (e & PK_LINK) {
                FAST_DROP(e & 0xff);
                e = lt[(e >> 16) + (bb & (((uint64_t)1 << ((e >> 8) & 0xf)) - 1))];
                if (e & PK_LITERAL) {
                    FAST_DROP(e & 0xff);
                    win[wp++] = (unsigned char)(e >> 16);
                    continue;
                }
            }
            if (e & PK_END) {
                FAST_DROP(e & 0xff);
                result = FAST_END;
                break;
            }
            if (e & PK_BAD) {
                result = FAST_ERROR;
                break;
            }
        }

        // A length, then its distance.
        uint64_t saved = bb;
        FAST_DROP(e & 0xff);
        const unsigned len = (e >> 16) + (unsigned)((saved & (((uint64_t)1 << (e & 0xff)) - 1)) >> ((e >> 8) & 0xf));
        e = dt[bb & dmask];
        if (e & PK_SPECIAL) {
            if (e & PK_LINK) {
                FAST_DROP(e & 0xff);
                e = dt[(e >> 16) + (bb & (((uint64_t)1 << ((e >> 8) & 0xf)) - 1))];
            }
            if (e & PK_BAD) {
                result = FAST_ERROR;
                break;
            }
        }
        saved = bb;
        FAST_DROP(e & 0xff);
        const unsigned d = (e >> 16) + (unsigned)((saved & (((uint64_t)1 << (e & 0xff)) - 1)) >> ((e >> 8) & 0xf));

        unsigned char* const dst = win + wp;
        VX_ASSERT(wp + len + COPY_OVERRUN <= WINDOW_SIZE + WINDOW_SLACK);
        unsigned char keep[COPY_OVERRUN];
        std::memcpy(keep, dst + len, COPY_OVERRUN);
        if (d <= wp) {
            const unsigned char* src = dst - d;
            if (d >= 16) {
                copy_wide(dst, src, len);
            } else if (d >= 8) {
                copy_words(dst, src, len);
            } else if (d == 1) {
                uint64_t v = 0x0101010101010101ull * src[0];
                unsigned char* p = dst;
                do {
                    std::memcpy(p, &v, 8);
                    p += 8;
                } while (p < dst + len);
            } else {
                for (unsigned i = 0; i < len; i++) dst[i] = src[i];
            }
        } else {
            // The source lies one window back, ahead of the destination in the buffer. A
            // source that runs over the window's end, or a distance before the entry's
            // first byte, goes the careful way.
            const unsigned from = wp + WINDOW_SIZE - d;
            if (!window_filled) {
                result = FAST_ERROR;
                break;
            }
            if (from + len > WINDOW_SIZE) {
                // Through a copy of wp, so that wp itself can stay in a register.
                unsigned w = wp;
                copy_match(len, d, w);
                wp = w;
                continue;
            }
            copy_wide(dst, win + from, len);
        }
        std::memcpy(dst + len, keep, COPY_OVERRUN);
        wp += len;
    }

#undef FAST_REFILL
#undef FAST_DROP

    if (wp >= WINDOW_SIZE) wrap_window(wp);
    unsigned back = bc >> 3;
    const unsigned loaded = (unsigned)(in - in_start);
    if (back > loaded) back = loaded;
    in -= back;
    bc -= back * 8;
    G.in_left -= (int)(in - in_start);
    G.in_next = const_cast<unsigned char*>(in);
    b32 = (uint32_t)(bb & ((1ull << bc) - 1));
    k32 = bc;
    wp_io = wp;
    return result;
}

VX_HOT int fast_loop_plain(const PackedCode& lit, const PackedCode& dist, uint32_t& b32, unsigned& k32,
                           unsigned& wp_io) {
    return fast_loop_body(lit, dist, b32, k32, wp_io);
}

#ifdef VX_HAVE_BMI2
VX_HOT __attribute__((target("bmi2"))) int fast_loop_bmi2(const PackedCode& lit, const PackedCode& dist, uint32_t& b32,
                                                          unsigned& k32, unsigned& wp_io) {
    return fast_loop_body(lit, dist, b32, k32, wp_io);
}
#endif

int forced_fast = INFLATE_FAST_AUTO;  // the build inflate_force_fast asked for

// The fast loop in the build for this processor (cpu_features asks it once).
inline int fast_loop(const PackedCode& lit, const PackedCode& dist, uint32_t& b32, unsigned& k32, unsigned& wp_io) {
#ifdef VX_HAVE_BMI2
    if (forced_fast != INFLATE_FAST_PLAIN && (cpu_features() & CPU_BMI2) != 0)
        return fast_loop_bmi2(lit, dist, b32, k32, wp_io);
#endif
    return fast_loop_plain(lit, dist, b32, k32, wp_io);
}

// The plain loop's tables of a block. A dynamic block's are built from its code lengths
// only when the plain loop first needs them, which with the fast loop is mostly never
// (only for the last few bytes of an entry's data); the lengths have been checked then.
struct PlainCodes {
    HuftEntry* lit;
    HuftEntry* dist;
    int lit_bits;
    int dist_bits;
    const unsigned* lengths;  // the code lengths while the tables are still to be built
    unsigned nl;              // literal/length codes among them; the distance codes follow
    unsigned nd;
};

// Builds the plain tables of a dynamic block from its checked code lengths: HUFT_OK, or
// HUFT_NO_MEMORY.
int build_plain(PlainCodes& c) {
    c.lit_bits = lit_lookup_bits;
    int r = huft_build(c.lengths, c.nl, 257, length_base, length_extra, &c.lit, &c.lit_bits);
    if (r != HUFT_NO_MEMORY) {
        c.dist_bits = dist_lookup_bits;
        r = huft_build(c.lengths + c.nl, c.nd, 0, dist_base, dist_extra, &c.dist, &c.dist_bits);
    }
    c.lengths = nullptr;
    return r == HUFT_NO_MEMORY ? r : HUFT_OK;  // an incomplete distance code is accepted
}

enum { PLAIN_MORE = FAST_MORE, PLAIN_END = FAST_END, PLAIN_ERROR = FAST_ERROR, PLAIN_NO_MEMORY };

// The plain loop: a symbol at a time, fetching bytes only as its codes need them, until
// the end of the block or, where the fast loop may go on (fast), until it can again.
// Built for size: with the fast loop it decodes only an entry's last few bytes.
int decode_plain(PlainCodes& c, bool fast, uint32_t& b, unsigned& k, unsigned& wp) {
    if (c.lengths != nullptr && build_plain(c) != HUFT_OK) return PLAIN_NO_MEMORY;
    for (;;) {
        // Output beyond the entry's declared size is not wanted: decoding stops.
        if (G.output_over) return PLAIN_ERROR;
        if (fast && (G.in_left >= FAST_MIN_INPUT || G.compressed_left > 0)) return PLAIN_MORE;

        const HuftEntry* e = decode_symbol(c.lit, (unsigned)c.lit_bits, b, k);
        if (e == nullptr) return PLAIN_ERROR;
        if (e->op == OP_LITERAL) {
            put_byte((unsigned char)e->value, wp);
            continue;
        }
        if (e->op == OP_END_BLOCK) return PLAIN_END;

        // A length: base plus extra bits, then the distance code and its extra bits.
        unsigned extra = e->op;
        NEEDBITS(extra, return PLAIN_ERROR);
        const unsigned len = e->value + (b & mask_bits[extra]);
        DUMPBITS(extra);

        e = decode_symbol(c.dist, (unsigned)c.dist_bits, b, k);
        if (e == nullptr) return PLAIN_ERROR;
        extra = e->op;
        NEEDBITS(extra, return PLAIN_ERROR);
        const unsigned dist = e->value + (b & mask_bits[extra]);
        DUMPBITS(extra);

        if (!distance_ok(dist, wp)) return PLAIN_ERROR;
        copy_match(len, dist, wp);
    }
}

// Decodes literal/length and distance codes until the end of the block: with the fast
// loop while its precondition holds and packed tables are given, otherwise with the
// plain one. The fast loop's input is topped up in large reads while the archive holds
// more of the entry. INFLATE_OK at the end of the block, INFLATE_BAD_DATA on any error,
// INFLATE_NO_MEMORY when the plain tables cannot be built.
VX_HOT
int decode_codes(PlainCodes& c, const PackedCode* plit, const PackedCode* pdist) {
    uint32_t b = G.bit_buffer;
    unsigned k = G.bit_count;
    unsigned wp = G.window_pos;

    int r;
    do {
        if (plit != nullptr && G.in_left < FAST_MIN_INPUT && G.compressed_left > 0) refill_input();
        if (plit != nullptr && G.in_left >= FAST_MIN_INPUT) {
            // Output beyond the entry's declared size is not wanted: decoding stops.
            if (G.output_over) return INFLATE_BAD_DATA;
            r = fast_loop(*plit, *pdist, b, k, wp);
        } else {
            r = decode_plain(c, plit != nullptr, b, k, wp);
        }
    } while (r == FAST_MORE);
    if (r == PLAIN_NO_MEMORY) return INFLATE_NO_MEMORY;
    if (r != FAST_END) return INFLATE_BAD_DATA;

    G.window_pos = wp;
    G.bit_buffer = b;
    G.bit_count = k;
    return INFLATE_OK;
}

}  // namespace

int inflate_force_fast(int variant) {
    const int old = forced_fast;
    forced_fast = variant;
    return old;
}

bool inflate_has_fast(int variant) {
    switch (variant) {
    case INFLATE_FAST_AUTO:
    case INFLATE_FAST_PLAIN: return true;
#ifdef VX_HAVE_BMI2
    case INFLATE_FAST_BMI2: return (cpu_features() & CPU_BMI2) != 0;
#endif
    default: return false;
    }
}

// The plain loop alone, over the given tables.
int inflate_codes(HuftEntry* lit_table, HuftEntry* dist_table, int lit_bits, int dist_bits) {
    PlainCodes c = {lit_table, dist_table, lit_bits, dist_bits, nullptr, 0, 0};
    return decode_codes(c, nullptr, nullptr);
}

namespace {

// A stored block: byte boundary, LEN and its complement, then LEN bytes as they are.
int inflate_stored_block() {
    uint32_t b = G.bit_buffer;
    unsigned k = G.bit_count;
    unsigned wp = G.window_pos;

    DUMPBITS(k & 7);
    NEEDBITS(16, return INFLATE_BAD_DATA);
    unsigned len = b & 0xffff;
    DUMPBITS(16);
    NEEDBITS(16, return INFLATE_BAD_DATA);
    if (len != (~b & 0xffff)) return INFLATE_BAD_DATA;
    DUMPBITS(16);

    while (len > 0) {
        if (k >= 8) {
            // Bytes already in the bit buffer come first.
            put_byte((unsigned char)b, wp);
            DUMPBITS(8);
            len--;
        } else if (G.in_left > 0) {
            // The rest straight from the input buffer: the same bytes next_byte would give.
            unsigned n = len;
            if (n > (unsigned)G.in_left) n = (unsigned)G.in_left;
            if (n > WINDOW_SIZE - wp) n = WINDOW_SIZE - wp;
            std::memcpy(G.window + wp, G.in_next, n);
            G.in_next += n;
            G.in_left -= (int)n;
            wp += n;
            len -= n;
            if (wp == WINDOW_SIZE) {
                flush_window();
                wp = 0;
                if (G.output_over) return INFLATE_BAD_DATA;
            }
        } else {
            NEEDBITS(8, return INFLATE_BAD_DATA);
        }
    }

    G.window_pos = wp;
    G.bit_buffer = b;
    G.bit_count = k;
    return INFLATE_OK;
}

// A block with the fixed codes; their tables are built on first use and kept.
int inflate_fixed_block() {
    if (G.fixed_lit_table == nullptr) {
        // Literal/length codes 0-143: 8 bits, 144-255: 9, 256-279: 7, 280-287: 8; the
        // 30 distance codes 5 bits each.
        unsigned lengths[288 + 30];
        for (unsigned i = 0; i < 288 + 30; i++) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : i < 288 ? 8 : 5;
        CodeShape shape;
        code_shape(lengths, 288, shape);
        const unsigned lr = pk_build(fixed_lit, PK_FIXED_LIT_SLOTS, lengths, 288, shape, PK_LIT_ROOT, true);
        code_shape(lengths + 288, 30, shape);
        const unsigned dr = pk_build(fixed_dist, PK_FIXED_DIST_SLOTS, lengths + 288, 30, shape, PK_DIST_ROOT, false);
        fixed_packed_roots = lr << 8 | dr;
        G.fixed_lit_bits = 7;
        int r = huft_build(lengths, 288, 257, length_base, length_extra, &G.fixed_lit_table, &G.fixed_lit_bits);
        if (r != HUFT_OK) {
            if (r == HUFT_INCOMPLETE) huft_free(G.fixed_lit_table);
            G.fixed_lit_table = nullptr;
            return r;
        }
        G.fixed_dist_bits = 5;
        r = huft_build(lengths + 288, 30, 0, dist_base, dist_extra, &G.fixed_dist_table, &G.fixed_dist_bits);
        if (r > HUFT_INCOMPLETE) {  // this code is incomplete by design
            huft_free(G.fixed_lit_table);
            G.fixed_lit_table = nullptr;
            return r;
        }
    }
    const PackedCode pl = {fixed_lit, fixed_packed_roots >> 8};
    const PackedCode pd = {fixed_dist, fixed_packed_roots & 0xff};
    PlainCodes c = {G.fixed_lit_table, G.fixed_dist_table, G.fixed_lit_bits, G.fixed_dist_bits, nullptr, 0, 0};
    return decode_codes(c, &pl, &pd);
}

void tree_message(const char* text) {
    VX_ASSERT(std::strlen(text) == 21);
    if (G.quiet != 0) return;
    unsigned char msg[22];
    std::memcpy(msg, text, 22);
    G.message_fn(&G, msg, 21, MSG_STDERR);
}

// A block with dynamic codes: the header gives the code-length code, which codes the
// literal/length and distance code lengths.
int inflate_dynamic_block() {
    unsigned lengths[288 + 32];
    uint32_t b = G.bit_buffer;
    unsigned k = G.bit_count;

    NEEDBITS(5, return INFLATE_BAD_DATA);
    const unsigned nl = 257 + (b & 0x1f);
    DUMPBITS(5);
    NEEDBITS(5, return INFLATE_BAD_DATA);
    const unsigned nd = 1 + (b & 0x1f);
    DUMPBITS(5);
    NEEDBITS(4, return INFLATE_BAD_DATA);
    const unsigned nc = 4 + (b & 0xf);
    DUMPBITS(4);
    // The fields reach 288 and 32; the symbols beyond 285 and 29 fail when decoded.
    if (nl > 288 || nd > 32) return INFLATE_BAD_DATA;

    unsigned j = 0;
    for (; j < nc; j++) {
        NEEDBITS(3, return INFLATE_BAD_DATA);
        lengths[code_length_order[j]] = b & 7;
        DUMPBITS(3);
    }
    for (; j < 19; j++) lengths[code_length_order[j]] = 0;

    // The code-length code, checked as huft_build checks it, in a packed table whose
    // root holds every code (7 bits at most). The one incomplete code accepted, a single
    // code of one bit, reads the pattern no code has as that code, as huft_build's
    // tables do.
    CodeShape shape;
    int bl;
    int r = check_shape(lengths, 19, shape, &bl);
    if (bl == 0) r = HUFT_INCOMPLETE;
    if (r != HUFT_OK) return r;  // huft_build's results are the decoder's
    uint32_t cl[1u << 7];
    const unsigned cl_root = pk_build(cl, 1u << 7, lengths, 19, shape, 7, true);
    if (shape.unused != 0) cl[1] = cl[0];
    const uint32_t cl_mask = (1u << cl_root) - 1;

    // The code lengths, with the repeat symbols 16 (previous length), 17 and 18 (zeros).
    const unsigned total = nl + nd;
    unsigned i = 0;
    unsigned previous = 0;
    while (i < total) {
        uint32_t e = cl[b & cl_mask];
        while (((e >> 8) & 0xf) > k) {
            NEEDBYTE(return INFLATE_BAD_DATA);
            e = cl[b & cl_mask];
        }
        DUMPBITS((e >> 8) & 0xf);
        const unsigned sym = e >> 16;
        unsigned repeat;
        unsigned value;
        if (sym < 16) {
            lengths[i++] = previous = sym;
            continue;
        } else if (sym == 16) {
            NEEDBITS(2, return INFLATE_BAD_DATA);
            repeat = 3 + (b & 3);
            DUMPBITS(2);
            value = previous;
        } else if (sym == 17) {
            NEEDBITS(3, return INFLATE_BAD_DATA);
            repeat = 3 + (b & 7);
            DUMPBITS(3);
            value = previous = 0;
        } else {
            NEEDBITS(7, return INFLATE_BAD_DATA);
            repeat = 11 + (b & 0x7f);
            DUMPBITS(7);
            value = previous = 0;
        }
        if (i + repeat > total) return INFLATE_BAD_DATA;
        while (repeat-- > 0) lengths[i++] = value;
    }
    G.bit_buffer = b;
    G.bit_count = k;

    // The codes are checked here; their plain tables are built when first needed.
    r = check_shape(lengths, nl, shape, &bl);
    if (bl == 0) r = HUFT_INCOMPLETE;
    if (r != HUFT_OK) {
        if (r == HUFT_INCOMPLETE) {
            tree_message("(incomplete l-tree)  ");
            return INFLATE_BAD_DATA;
        }
        return r;
    }
    // The fast loop's tables, from the same lengths.
    PackedCode pl = {dynamic_lit, pk_build(dynamic_lit, PK_LIT_SLOTS, lengths, nl, shape, PK_LIT_ROOT, true)};
    int bd;
    r = check_shape(lengths + nl, nd, shape, &bd);
    if (bd == 0 && nl > 257) {
        tree_message("(incomplete d-tree)  ");
        return INFLATE_BAD_DATA;
    }
    if (r > HUFT_INCOMPLETE) return r;  // an incomplete distance code is accepted
    // Without a distance code (a block of literals only) every distance slot is bad.
    PackedCode pd = {dynamic_dist, 1};
    if (bd != 0) {
        pd.root = pk_build(dynamic_dist, PK_DIST_SLOTS, lengths + nl, nd, shape, PK_DIST_ROOT, false);
    } else {
        dynamic_dist[0] = dynamic_dist[1] = PK_BAD;
    }
    const bool packed = pl.root != 0 && pd.root != 0;
    PlainCodes c = {nullptr, nullptr, 0, 0, lengths, nl, nd};
    r = decode_codes(c, packed ? &pl : nullptr, packed ? &pd : nullptr);
    huft_free(c.dist);
    huft_free(c.lit);
    return r;
}

// One block: the last-block flag, the type, then the block itself.
int inflate_one_block(int* last) {
    uint32_t b = G.bit_buffer;
    unsigned k = G.bit_count;

    NEEDBITS(1, return INFLATE_BAD_DATA);
    *last = (int)(b & 1);
    DUMPBITS(1);
    NEEDBITS(2, return INFLATE_BAD_DATA);
    const unsigned type = b & 3;
    DUMPBITS(2);
    G.bit_buffer = b;
    G.bit_count = k;

    switch (type) {
    case 0: return inflate_stored_block();
    case 1: return inflate_fixed_block();
    case 2: return inflate_dynamic_block();
    default: return INFLATE_BAD_CODE;
    }
}

}  // namespace

int inflate() {
    G.window_pos = 0;
    G.bit_buffer = 0;
    G.bit_count = 0;
    window_filled = false;

    int last = 0;
    do {
        const int r = inflate_one_block(&last);
        if (r != INFLATE_OK) return r;
        // An entry that has already produced more than its declared size is cut off.
        if (G.output_over) return INFLATE_BAD_DATA;
    } while (!last);

    if (G.window_pos > 0) flush(G.window, G.window_pos);
    return INFLATE_OK;
}

int inflate_free() {
    if (G.fixed_lit_table != nullptr) {
        huft_free(G.fixed_dist_table);
        huft_free(G.fixed_lit_table);
        G.fixed_dist_table = nullptr;
        G.fixed_lit_table = nullptr;
    }
    return 0;
}
