// The program side of the decoder tests: runs inflate through the real buffered input
// (a temporary file read in 8 KiB blocks, limited to the stream's bytes) and the real
// output sink (under to_stdout, which hands every piece to message_fn).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "fileio.h"
#include "globals.h"
#include "inflate.h"
#include "lzmadec.h"
#include "test_inflate_support.h"

namespace vxtest {

namespace {

// Points at the result of the run in progress and is null between runs; run_decoder sets it just
// before decoding and clears it before its local result goes out of scope.
InflateRun* capture = nullptr;
EntryInfo plain_entry;

// Keeps the size of each output piece beside the joined bytes, so that tests can check where the
// sink cut the output as well as what it held. Messages go to a separate string, and whatever
// arrives outside a run is dropped.
int capture_fn(Globals*, unsigned char* buf, unsigned long size, unsigned flags) {
    if (capture == nullptr) return 0;
    if (flags & MSG_STDERR) {
        capture->messages.append(reinterpret_cast<const char*>(buf), size);
    } else {
        capture->out.insert(capture->out.end(), buf, buf + size);
        capture->pieces.push_back(size);
    }
    return 0;
}

// A write may take only part of the data, so the loop goes on from where the last one stopped. A
// failure aborts, since a shortened file would look like a decoder error.
void write_file(int fd, const Bytes& b) {
    size_t done = 0;
    while (done < b.size()) {
        ssize_t w = write(fd, b.data() + done, b.size() - done);
        if (w <= 0) std::abort();
        done += (size_t)w;
    }
}

// The low 8 bits are dropped because they repeat quickly in a generator modulo 2^32: the lowest
// one just alternates. Callers take small remainders such as % 4, which would show that pattern.
uint32_t lcg(uint32_t& s) {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

}  // namespace

// Clearing the pointer matters as much as the free: run_decoder carries G.in_buffer from run to
// run and allocates a new one only when it finds null.
void reset_decoder() {
    inflate_free();
    std::free(G.in_buffer);
    G.in_buffer = nullptr;
}

namespace {

InflateRun run_decoder(int (*decode)(), const Bytes& stream, size_t lead, size_t trail, int quiet, bool test_only,
                       long long limit, uint64_t declared, unsigned flags);

// Folds a failed start into LZMA_REFUSED, so that start and decode fit the one argument-free
// function run_decoder calls.
int decode_lzma() {
    if (lzma_start() != 0) return LZMA_REFUSED;
    return lzma_decode();
}

}  // namespace

InflateRun run_inflate(const Bytes& stream, size_t lead, size_t trail, int quiet, bool test_only, long long limit) {
    return run_decoder(inflate, stream, lead, trail, quiet, test_only, limit, 0, 0);
}

// The declared size and the flags reach the decoder through the current entry and the local
// header, not as arguments.
InflateRun run_lzma(const Bytes& member, uint64_t declared, unsigned flags, long long limit, size_t lead,
                    size_t trail) {
    return run_decoder(decode_lzma, member, lead, trail, 0, false, limit, declared, flags);
}

namespace {

// Saves the fixed tables and the input buffer, resets the globals, puts the saved values back, and
// then lays out a file of lead noise, the stream and trail noise. The saving must come before
// globalsCtor and the restoring after it, or the pointers would be lost between runs.
InflateRun run_decoder(int (*decode)(), const Bytes& stream, size_t lead, size_t trail, int quiet, bool test_only,
                       long long limit, uint64_t declared, unsigned flags) {
    InflateRun run;
    // The cached fixed tables survive from entry to entry, as in a real run.
    HuftEntry* fl = G.fixed_lit_table;
    HuftEntry* fd_ = G.fixed_dist_table;
    int flb = G.fixed_lit_bits, fdb = G.fixed_dist_bits;
    unsigned char* buffer = G.in_buffer;
    globalsCtor();
    G.fixed_lit_table = fl;
    G.fixed_dist_table = fd_;
    G.fixed_lit_bits = flb;
    G.fixed_dist_bits = fdb;
    if (buffer == nullptr) buffer = static_cast<unsigned char*>(std::malloc(INBUF_SIZE + INBUF_SPARE));
    G.in_buffer = buffer;

    // mkstemp writes the chosen name into this array, so it cannot be a string constant. Once
    // unlinked, the file lives only through fd and disappears on close or abort.
    char path[] = "/tmp/vx_inflate_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) std::abort();
    unlink(path);
    Bytes other(lead), tail(trail);
    // The noise around the stream depends only on lead and trail, so a decoder that strays out of
    // the stream meets the same bytes on each repeat of a test.
    uint32_t s = (uint32_t)(lead * 31 + trail);
    for (auto& c : other) c = (unsigned char)lcg(s);
    for (auto& c : tail) c = (unsigned char)lcg(s);
    write_file(fd, other);
    write_file(fd, stream);
    write_file(fd, tail);

    // Position at the stream the way the driver does: the block holding its first byte
    // is loaded, the input points into it, and the input is limited to the stream.
    G.archive_fd = fd;
    G.block_offset = -1;  // no block loaded yet
    // An empty file has nothing to load: the input then holds no bytes.
    position_at((off_t)lead);
    G.compressed_left = (off_t)stream.size();

    std::memset(&plain_entry, 0, sizeof plain_entry);
    plain_entry.uncompressed_size = declared;
    G.local_header.general_flags = (uint16_t)flags;
    G.current_entry = &plain_entry;
    G.to_stdout = test_only ? 0 : 1;
    G.test_only = test_only ? 1 : 0;
    G.quiet = quiet;
    G.message_fn = capture_fn;
    G.running_crc = 0;
    G.new_output = 1;
    // A negative limit means none; 0 is a real limit that allows no output.
    if (limit >= 0) {
        G.output_limited = 1;
        G.output_left = (uint64_t)limit;
    }

    capture = &run;
    defer_leftover_input();
    run.result = decode();
    run.over = G.output_over != 0;
    run.read_past = G.compressed_left < 0;
    // What is left of the stream is the part in the buffer plus the part not yet loaded. Either
    // counter may be below zero, and then counts as nothing. Both are read before undefer_input.
    run.unread = (G.in_left > 0 ? G.in_left : 0) + (long)(G.compressed_left > 0 ? G.compressed_left : 0);
    undefer_input();
    capture = nullptr;
    run.crc = G.running_crc;
    close(fd);
    G.archive_fd = -1;
    return run;
}

}  // namespace

// The last word is cut where needed to give exactly n bytes. With the same seed, a shorter text is
// a prefix of a longer one.
Bytes text_data(size_t n, uint32_t seed) {
    static const char* words[] = {"the ",     "quick ",   "brown ", "fox ",    "jumps ", "over ",    "lazy ",
                                  "dog ",     "archive ", "entry ", "window ", "table ", "\n",       "data, ",
                                  "deflate ", "inflate ", "of ",    "and ",    "a ",     "stream. ", "zip "};
    Bytes b;
    b.reserve(n);
    uint32_t s = seed;
    while (b.size() < n) {
        const char* w = words[lcg(s) % (sizeof words / sizeof *words)];
        while (*w && b.size() < n) b.push_back((unsigned char)*w++);
    }
    return b;
}

Bytes noise_data(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t s = seed;
    for (auto& c : b) c = (unsigned char)lcg(s);
    return b;
}

// Runs of 1 to 600 bytes over four values; those above 258 bytes are longer than a single deflate
// match can cover.
Bytes runs_data(size_t n, uint32_t seed) {
    Bytes b;
    b.reserve(n);
    uint32_t s = seed;
    while (b.size() < n) {
        unsigned char c = (unsigned char)(lcg(s) % 4);
        size_t len = 1 + lcg(s) % 600;
        while (len-- && b.size() < n) b.push_back(c);
    }
    return b;
}

// Joins parts of random kind and length, each with its own seed drawn from s, and trims the last
// one to reach n exactly.
Bytes mixed_data(size_t n, uint32_t seed) {
    Bytes b;
    b.reserve(n);
    uint32_t s = seed;
    while (b.size() < n) {
        size_t len = 1 + lcg(s) % 40000;
        if (len > n - b.size()) len = n - b.size();
        Bytes part;
        switch (lcg(s) % 4) {
        case 0: part = text_data(len, lcg(s)); break;
        case 1: part = noise_data(len, lcg(s)); break;
        case 2: part = runs_data(len, lcg(s)); break;
        default: {
            // A repeat of earlier data from up to 32 KiB back and beyond.
            size_t back = 1 + lcg(s) % 40000;
            if (back > b.size()) back = b.size();
            // The part is not yet in b, so a source shorter than len is repeated by i % back. With
            // b = "abc", back = 2 and len = 5 this gives "bcbcb". back is 0 only while b is empty,
            // and then the part is all 'x'.
            for (size_t i = 0; i < len; i++) part.push_back(back ? b[b.size() - back + (i % back)] : 'x');
        }
        }
        b.insert(b.end(), part.begin(), part.end());
    }
    return b;
}

// --- bit writer and hand-made blocks ---

void BitWriter::bits(uint32_t value, unsigned count) {
    // Values go in lowest bit first, above the bits still waiting. Fewer than 8 wait between
    // calls, so 32 more fit easily in 64. A count of 32 needs its own mask because shifting a
    // 32-bit 1 by 32 is undefined.
    acc_ |= (uint64_t)(value & ((count >= 32) ? 0xffffffffu : ((1u << count) - 1))) << n_;
    n_ += count;
    while (n_ >= 8) {
        out_.push_back((unsigned char)acc_);
        acc_ >>= 8;
        n_ -= 8;
    }
}

// Huffman codes go out from their highest bit, the reverse of bits(), hence one bit at a time:
// code 110 of length 3 is written as 1, 1, 0.
void BitWriter::code(uint32_t c, unsigned length) {
    for (unsigned i = length; i-- > 0;) bits((c >> i) & 1, 1);
}

void BitWriter::align() {
    if (n_ > 0) bits(0, 8 - n_);
}

// Padding to a byte leaves no bits waiting and the output is cleared, so the writer can start a
// new stream afterwards.
Bytes BitWriter::finish() {
    align();
    Bytes r = out_;
    out_.clear();
    return r;
}

// Gives codes of equal length in symbol order, each length starting after the shorter ones.
// Lengths {2, 1, 3, 3} start at 0, 2 and 6 for 1, 2 and 3 bits, giving 10, 0, 110 and 111. Lengths
// must not exceed 16, and whether they form a complete code is not checked.
std::vector<uint32_t> canonical_codes(const std::vector<unsigned>& lengths) {
    unsigned count[17] = {0};
    for (unsigned l : lengths) count[l]++;
    // Symbols of length 0 have no code and must not push up the first code of length 1.
    count[0] = 0;
    uint32_t next[17] = {0};
    uint32_t c = 0;
    for (unsigned bits = 1; bits <= 16; bits++) {
        c = (c + count[bits - 1]) << 1;
        next[bits] = c;
    }
    std::vector<uint32_t> codes(lengths.size());
    for (size_t i = 0; i < lengths.size(); i++)
        if (lengths[i]) codes[i] = next[lengths[i]]++;
    return codes;
}

// All 288 symbols are needed, although 286 and 287 stand for no length: they take two 8-bit codes,
// and without them the 9-bit codes would start at 396 instead of 400.
std::vector<unsigned> fixed_lit_lengths() {
    std::vector<unsigned> l(288);
    for (unsigned i = 0; i < 288; i++) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    return l;
}

std::vector<unsigned> fixed_dist_lengths() { return std::vector<unsigned>(30, 5); }

// The length field has 16 bits, so data may hold at most 65,535 bytes. Its complement follows: 5
// bytes give 0x0005 and 0xFFFA.
void DeflateWriter::stored(bool final, const Bytes& data) {
    w.bits(final ? 1 : 0, 1);
    w.bits(0, 2);
    w.align();
    w.bits((uint32_t)data.size(), 16);
    w.bits(~(uint32_t)data.size(), 16);
    for (unsigned char c : data) w.byte(c);
}

void DeflateWriter::fixed_header(bool final) {
    w.bits(final ? 1 : 0, 1);
    w.bits(1, 2);
    lit_len_ = fixed_lit_lengths();
    dist_len_ = std::vector<unsigned>(32, 5);  // codes for 30 and 31 exist as patterns
    lit_code_ = canonical_codes(lit_len_);
    dist_code_ = canonical_codes(dist_len_);
}

// An empty cl_lengths_in or cl_syms_in, or an nc of 0, selects a default; given values are written
// unchecked, so a test can send a header that disagrees with lit and dist. Later symbols are still
// coded by lit and dist. lit needs 257 to 288 entries and dist 1 to 32 for their counts to fit 5
// bits.
void DeflateWriter::dynamic_header(bool final, const std::vector<unsigned>& lit, const std::vector<unsigned>& dist,
                                   const std::vector<unsigned>& cl_lengths_in,
                                   const std::vector<std::pair<unsigned, unsigned>>& cl_syms_in, unsigned nc) {
    static const unsigned order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::vector<unsigned> cl = cl_lengths_in;
    if (cl.empty()) {
        cl.assign(19, 0);
        // Sixteen codes of 4 bits form a complete code for the lengths 0 to 15. The repeat symbols
        // 16 to 18 get none, so by default every length is sent singly.
        for (unsigned i = 0; i < 16; i++) cl[i] = 4;
    }
    std::vector<std::pair<unsigned, unsigned>> syms = cl_syms_in;
    if (syms.empty()) {
        for (unsigned l : lit) syms.push_back({l, 0});
        for (unsigned l : dist) syms.push_back({l, 0});
    }
    if (nc == 0) nc = 19;
    w.bits(final ? 1 : 0, 1);
    w.bits(2, 2);
    w.bits((uint32_t)lit.size() - 257, 5);
    w.bits((uint32_t)dist.size() - 1, 5);
    w.bits(nc - 4, 4);
    for (unsigned j = 0; j < nc; j++) w.bits(cl[order[j]], 3);
    std::vector<uint32_t> clc = canonical_codes(cl);
    for (auto [sym, extra] : syms) {
        w.code(clc[sym], cl[sym]);
        if (sym == 16) w.bits(extra, 2);
        if (sym == 17) w.bits(extra, 3);
        if (sym == 18) w.bits(extra, 7);
    }
    lit_len_ = lit;
    dist_len_ = dist;
    lit_code_ = canonical_codes(lit);
    dist_code_ = canonical_codes(dist);
}

// Serves for any literal/length symbol, end of block included. The symbol needs a nonzero length
// in the current block's code, since a length of 0 writes no bits.
void DeflateWriter::literal(unsigned sym) { w.code(lit_code_.at(sym), lit_len_.at(sym)); }

void DeflateWriter::length_symbol(unsigned sym, unsigned extra_value, unsigned extra_bits) {
    literal(sym);
    w.bits(extra_value, extra_bits);
}

void DeflateWriter::distance_symbol(unsigned sym, unsigned extra_value, unsigned extra_bits) {
    w.code(dist_code_.at(sym), dist_len_.at(sym));
    w.bits(extra_value, extra_bits);
}

// Picks the last base not above the value and sends the difference as extra bits. Length 20 at
// distance 100 gives symbol 269 (base 19) with extra 1 in 2 bits, then distance symbol 13 (base
// 97) with extra 3 in 5 bits. len must be 3 to 258 and dist 1 to 32,768; below those, the searches
// would run off the front of the tables.
void DeflateWriter::match(unsigned len, unsigned dist) {
    static const unsigned lbase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const unsigned lext[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const unsigned dbase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                       33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                       1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static const unsigned dext[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    unsigned ls = 28;
    while (lbase[ls] > len) ls--;
    if (len == 258)
        ls = 28;
    else if (ls == 28)
        ls = 27;
    length_symbol(257 + ls, len - lbase[ls], lext[ls]);
    unsigned ds = 29;
    while (dbase[ds] > dist) ds--;
    distance_symbol(ds, dist - dbase[ds], dext[ds]);
}

}  // namespace vxtest
