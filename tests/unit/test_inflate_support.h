// Helpers shared by the decoder tests: a zlib oracle (kept in a unit of its own, so that
// zlib's crc32 and inflate never meet the program's functions of the same names), a
// driver that runs the program's inflate on a stream through the real buffered input
// and output sink, and a writer for hand-made deflate streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vxtest {

using Bytes = std::vector<unsigned char>;

// --- zlib oracle ---
enum Strategy { S_DEFAULT = 0, S_FILTERED, S_HUFFMAN, S_RLE, S_FIXED };
Bytes zlib_deflate_raw(const Bytes& data, int level, int strategy, int mem_level = 8, int window_bits = 15);
// zlib's raw inflate of a whole stream: ZOK when it reached the end of the stream,
// ZBAD when it reported bad data, ZSHORT when the input ended first.
enum ZVerdict { ZOK = 0, ZBAD = 1, ZSHORT = 2 };
int zlib_inflate_raw(const Bytes& stream, Bytes* out, size_t* consumed = nullptr);
uint32_t zlib_crc32(uint32_t crc, const unsigned char* p, size_t n);

// --- running the program's decoder ---
struct InflateRun {
    int result = -1;
    Bytes out;                   // bytes handed to the output sink, in order
    std::vector<size_t> pieces;  // the size of every piece handed to the sink
    std::string messages;        // text sent to the message sink with MSG_STDERR
    long unread = 0;             // the entry's compressed bytes left unread afterwards
    bool read_past = false;      // a byte was asked for beyond the entry's data
    uint32_t crc = 0;            // running CRC the sink computed
    bool over = false;           // the output ran past the limit
};
// Puts `lead` bytes of other data, the stream and `trail` bytes of other data into a file,
// positions the input at the stream with the first block loaded, limits it to the
// stream's size and runs inflate. With test_only the sink only computes the CRC. A limit of
// 0 or more holds the output to that many bytes, as an entry's declared size does.
InflateRun run_inflate(const Bytes& stream, size_t lead = 0, size_t trail = 0, int quiet = 0, bool test_only = false,
                       long long limit = -1);
// The same run of the LZMA decoder on an entry's data (header and stream): the entry's
// declared size and flags as given. LZMA_REFUSED when lzma_start refuses the entry.
constexpr int LZMA_REFUSED = -2;
InflateRun run_lzma(const Bytes& member, uint64_t declared, unsigned flags, long long limit = -1, size_t lead = 0,
                    size_t trail = 0);
// Releases the cached fixed tables and the input buffer between test programs.
void reset_decoder();

// --- test data ---
Bytes text_data(size_t n, uint32_t seed);
Bytes noise_data(size_t n, uint32_t seed);
Bytes runs_data(size_t n, uint32_t seed);
Bytes mixed_data(size_t n, uint32_t seed);

// --- hand-made streams ---
class BitWriter {
  public:
    void bits(uint32_t value, unsigned count);  // value's low bits, first bit first
    void code(uint32_t code, unsigned length);  // a Huffman code, most significant bit first
    void align();                               // zero bits up to a byte boundary
    void byte(unsigned char b) { bits(b, 8); }
    Bytes finish();

  private:
    Bytes out_;
    uint64_t acc_ = 0;
    unsigned n_ = 0;
};

// Canonical codes of RFC 1951 for the given lengths.
std::vector<uint32_t> canonical_codes(const std::vector<unsigned>& lengths);

// Writes blocks with chosen codes.
class DeflateWriter {
  public:
    BitWriter w;
    void stored(bool final, const Bytes& data);
    void fixed_header(bool final);
    // A dynamic header with the given code lengths. cl_lengths: the 19 code-length code
    // lengths (by symbol); empty means 4 bits for 0..15. cl_syms: the code-length symbols
    // with their repeat counts as (symbol, extra value) pairs; empty means one symbol
    // per length, no repeats. nc: number of code-length lengths sent (0 = 19).
    void dynamic_header(bool final, const std::vector<unsigned>& lit, const std::vector<unsigned>& dist,
                        const std::vector<unsigned>& cl_lengths = {},
                        const std::vector<std::pair<unsigned, unsigned>>& cl_syms = {}, unsigned nc = 0);
    void literal(unsigned sym);  // any literal/length symbol, no extra bits
    void end_block() { literal(256); }
    void match(unsigned len, unsigned dist);  // length and distance with their extra bits
    void length_symbol(unsigned sym, unsigned extra_value, unsigned extra_bits);
    void distance_symbol(unsigned sym, unsigned extra_value, unsigned extra_bits);
    Bytes finish() { return w.finish(); }

  private:
    std::vector<unsigned> lit_len_, dist_len_;
    std::vector<uint32_t> lit_code_, dist_code_;
};

// Code lengths of the fixed codes.
std::vector<unsigned> fixed_lit_lengths();
std::vector<unsigned> fixed_dist_lengths();

}  // namespace vxtest
