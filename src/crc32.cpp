// CRC-32 of the ZIP format: reflected polynomial 0xEDB88320, register preset to all
// ones and complemented at the end.
//
// Three ways to the same result:
//   - the plain table walk, one lookup per byte;
//   - slicing by eight: eight derived tables fold eight bytes per step;
//   - carry-less multiplication (PCLMULQDQ), folding 64 bytes per step, when the
//     processor has it (checked once at run time).
// The derived tables are computed from the 256-entry table on first use; they depend
// only on the polynomial, so they stay valid when that table is released and rebuilt.
#include "crc32.h"

#include <cstring>

#include "crctab.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VX_HAVE_CLMUL 1
#endif

namespace {

// slice[k][n]: the register after byte value n followed by k zero bytes.
uint32_t slice[8][256];
bool slice_ready = false;

void build_slices(const uint32_t* table) {
    for (int n = 0; n < 256; n++) {
        uint32_t c = table[n];
        slice[0][n] = c;
        for (int k = 1; k < 8; k++) {
            c = table[c & 0xFF] ^ (c >> 8);
            slice[k][n] = c;
        }
    }
    slice_ready = true;
}

inline uint32_t load32le(const unsigned char* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// The plain step, byte by byte. c is the register (not complemented).
inline uint32_t crc_bytes(const uint32_t* table, uint32_t c, const unsigned char* p, size_t len) {
    while (len--) c = table[(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c;
}

uint32_t crc_slice8(uint32_t c, const unsigned char* p, size_t len) {
    while (len >= 8) {
        uint32_t lo = load32le(p) ^ c;
        uint32_t hi = load32le(p + 4);
        c = slice[7][lo & 0xFF] ^ slice[6][(lo >> 8) & 0xFF] ^ slice[5][(lo >> 16) & 0xFF] ^ slice[4][lo >> 24] ^
            slice[3][hi & 0xFF] ^ slice[2][(hi >> 8) & 0xFF] ^ slice[1][(hi >> 16) & 0xFF] ^ slice[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    return crc_bytes(slice[0], c, p, len);
}

#ifdef VX_HAVE_CLMUL
// Folding constants: x^(512+32), x^(512-32), x^(128+32), x^(128-32) modulo the
// polynomial, bit-reflected and shifted left by one.
__attribute__((target("pclmul,sse2"))) inline __m128i fold16(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// Needs len >= 64. Folds the data down to 128 bits and finishes those 16 bytes, and
// the tail that is shorter than 16 bytes, with the tables.
__attribute__((target("pclmul,sse2"))) uint32_t crc_clmul(uint32_t c, const unsigned char* p, size_t len) {
    const __m128i k12 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
    const __m128i k34 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
    __m128i x0 = _mm_xor_si128(_mm_loadu_si128((const __m128i*)p), _mm_cvtsi32_si128((int)c));
    __m128i x1 = _mm_loadu_si128((const __m128i*)(p + 16));
    __m128i x2 = _mm_loadu_si128((const __m128i*)(p + 32));
    __m128i x3 = _mm_loadu_si128((const __m128i*)(p + 48));
    p += 64;
    len -= 64;
    while (len >= 64) {
        x0 = _mm_xor_si128(fold16(x0, k12), _mm_loadu_si128((const __m128i*)p));
        x1 = _mm_xor_si128(fold16(x1, k12), _mm_loadu_si128((const __m128i*)(p + 16)));
        x2 = _mm_xor_si128(fold16(x2, k12), _mm_loadu_si128((const __m128i*)(p + 32)));
        x3 = _mm_xor_si128(fold16(x3, k12), _mm_loadu_si128((const __m128i*)(p + 48)));
        p += 64;
        len -= 64;
    }
    x0 = _mm_xor_si128(fold16(x0, k34), x1);
    x0 = _mm_xor_si128(fold16(x0, k34), x2);
    x0 = _mm_xor_si128(fold16(x0, k34), x3);
    while (len >= 16) {
        x0 = _mm_xor_si128(fold16(x0, k34), _mm_loadu_si128((const __m128i*)p));
        p += 16;
        len -= 16;
    }
    unsigned char rest[16];
    _mm_storeu_si128((__m128i*)rest, x0);
    c = crc_slice8(0, rest, 16);
    return crc_slice8(c, p, len);
}

// 1 when carry-less multiplication is available, 0 when not, -1 before the check.
int clmul_state = -1;
#endif

int forced_path = CRC_PATH_AUTO;

// Without a table (its allocation failed) the register is shifted bit by bit.
uint32_t crc_bitwise(uint32_t c, const unsigned char* p, size_t len) {
    while (len--) {
        c ^= *p++;
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return c;
}

}  // namespace

int crc32_force_path(int path) {
    int old = forced_path;
    forced_path = path;
    return old;
}

uint32_t crc32(uint32_t crc, const unsigned char* buf, size_t len) {
    if (buf == nullptr) return 0;
    const uint32_t* table = get_crc_table();
    uint32_t c = crc ^ 0xFFFFFFFFu;
    if (table == nullptr) return crc_bitwise(c, buf, len) ^ 0xFFFFFFFFu;
    if (len < 16 || forced_path == CRC_PATH_TABLE) {
        // Short blocks: the plain walk is as fast as anything else.
        return crc_bytes(table, c, buf, len) ^ 0xFFFFFFFFu;
    }
    if (!slice_ready) build_slices(table);
#ifdef VX_HAVE_CLMUL
    if (clmul_state < 0) {
        __builtin_cpu_init();
        clmul_state = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2") ? 1 : 0;
    }
    if (clmul_state == 1 && len >= 64 && forced_path != CRC_PATH_SLICE8) return crc_clmul(c, buf, len) ^ 0xFFFFFFFFu;
#endif
    return crc_slice8(c, buf, len) ^ 0xFFFFFFFFu;
}
