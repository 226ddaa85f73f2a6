// CRC-32 of the ZIP format: reflected polynomial 0xEDB88320, register preset to all
// ones and complemented at the end.
//
// Ways to the same result, the fastest that the processor has chosen once at run time:
//   - the plain table walk, one lookup per byte;
//   - slicing by eight: eight derived tables fold eight bytes per step;
//   - on x86-64, carry-less multiplication (PCLMULQDQ) folding 64 bytes per step, and
//     the same on 512-bit registers (VPCLMULQDQ with AVX-512) folding 256 bytes per step;
//   - on aarch64, the CRC32 instructions, eight bytes per instruction.
// What the processor has comes from cpu_features. The derived tables are computed from
// the 256-entry table on first use; they depend only on the polynomial, so they stay
// valid when that table is released and rebuilt.
#include "crc32.h"
#include "vxhot.h"

#include <cstring>

#include "cpu.h"
#include "crctab.h"
#include "zipformat.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define VX_HAVE_CLMUL 1
#endif

#if defined(__aarch64__)
#include <arm_acle.h>
#define VX_HAVE_ARMV8_CRC 1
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

// The plain step, byte by byte. c is the register (not complemented).
VX_HOT inline uint32_t crc_bytes(const uint32_t* table, uint32_t c, const unsigned char* p, size_t len) {
    while (len--) c = table[(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c;
}

VX_HOT uint32_t crc_slice8(uint32_t c, const unsigned char* p, size_t len) {
    while (len >= 8) {
        uint32_t lo = makelong(p) ^ c;
        uint32_t hi = makelong(p + 4);
        c = slice[7][lo & 0xFF] ^ slice[6][(lo >> 8) & 0xFF] ^ slice[5][(lo >> 16) & 0xFF] ^ slice[4][lo >> 24] ^
            slice[3][hi & 0xFF] ^ slice[2][(hi >> 8) & 0xFF] ^ slice[1][(hi >> 16) & 0xFF] ^ slice[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    return crc_bytes(slice[0], c, p, len);
}

#ifdef VX_HAVE_CLMUL
// Folding constants for a distance of D bits: x^(D+32) in the low half and x^(D-32) in
// the high half, modulo the polynomial, bit-reflected and shifted left by one. Folding
// 128 bits x forward by D bits is clmul(x.lo, k.lo) XOR clmul(x.hi, k.hi).
// clang-format off
#define K_FOLD_2048 0x1322d1430LL, 0x11542778aLL
#define K_FOLD_512 0x1c6e41596LL, 0x154442bd4LL
#define K_FOLD_128 0x0ccaa009eLL, 0x1751997d0LL
// clang-format on

__attribute__((target("pclmul,sse2"))) inline __m128i fold16(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// Folds the 16-byte pieces that remain into x0, then finishes those 16 bytes and the
// tail shorter than 16 bytes with the tables.
__attribute__((target("pclmul,sse2"))) uint32_t clmul_finish(__m128i x0, const unsigned char* p, size_t len) {
    const __m128i k128 = _mm_set_epi64x(K_FOLD_128);
    while (len >= 16) {
        x0 = _mm_xor_si128(fold16(x0, k128), _mm_loadu_si128((const __m128i*)p));
        p += 16;
        len -= 16;
    }
    unsigned char rest[16];
    _mm_storeu_si128((__m128i*)rest, x0);
    return crc_slice8(crc_slice8(0, rest, 16), p, len);
}

// Needs len >= 64. Four 128-bit lanes fold 64 bytes per step.
VX_HOT __attribute__((target("pclmul,sse2"))) uint32_t crc_clmul(uint32_t c, const unsigned char* p, size_t len) {
    const __m128i k512 = _mm_set_epi64x(K_FOLD_512);
    const __m128i k128 = _mm_set_epi64x(K_FOLD_128);
    __m128i x0 = _mm_xor_si128(_mm_loadu_si128((const __m128i*)p), _mm_cvtsi32_si128((int)c));
    __m128i x1 = _mm_loadu_si128((const __m128i*)(p + 16));
    __m128i x2 = _mm_loadu_si128((const __m128i*)(p + 32));
    __m128i x3 = _mm_loadu_si128((const __m128i*)(p + 48));
    p += 64;
    len -= 64;
    while (len >= 64) {
        x0 = _mm_xor_si128(fold16(x0, k512), _mm_loadu_si128((const __m128i*)p));
        x1 = _mm_xor_si128(fold16(x1, k512), _mm_loadu_si128((const __m128i*)(p + 16)));
        x2 = _mm_xor_si128(fold16(x2, k512), _mm_loadu_si128((const __m128i*)(p + 32)));
        x3 = _mm_xor_si128(fold16(x3, k512), _mm_loadu_si128((const __m128i*)(p + 48)));
        p += 64;
        len -= 64;
    }
    x0 = _mm_xor_si128(fold16(x0, k128), x1);
    x0 = _mm_xor_si128(fold16(x0, k128), x2);
    x0 = _mm_xor_si128(fold16(x0, k128), x3);
    return clmul_finish(x0, p, len);
}

#define VX_TARGET_512 __attribute__((target("avx512f,vpclmulqdq,pclmul,sse2")))

VX_TARGET_512 inline __m512i fold64(__m512i x, __m512i k) {
    return _mm512_xor_si512(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11));
}

// Needs len >= 256. Four 512-bit registers (sixteen 128-bit lanes) fold 256 bytes per
// step; then the registers fold into one, and its four lanes into one.
VX_HOT VX_TARGET_512 uint32_t crc_vclmul(uint32_t c, const unsigned char* p, size_t len) {
    const __m512i k2048 = _mm512_set_epi64(K_FOLD_2048, K_FOLD_2048, K_FOLD_2048, K_FOLD_2048);
    const __m512i k512 = _mm512_set_epi64(K_FOLD_512, K_FOLD_512, K_FOLD_512, K_FOLD_512);
    const __m128i k128 = _mm_set_epi64x(K_FOLD_128);
    __m512i x0 =
        _mm512_xor_si512(_mm512_loadu_si512(p), _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, (int)c));
    __m512i x1 = _mm512_loadu_si512(p + 64);
    __m512i x2 = _mm512_loadu_si512(p + 128);
    __m512i x3 = _mm512_loadu_si512(p + 192);
    p += 256;
    len -= 256;
    while (len >= 256) {
        x0 = _mm512_xor_si512(fold64(x0, k2048), _mm512_loadu_si512(p));
        x1 = _mm512_xor_si512(fold64(x1, k2048), _mm512_loadu_si512(p + 64));
        x2 = _mm512_xor_si512(fold64(x2, k2048), _mm512_loadu_si512(p + 128));
        x3 = _mm512_xor_si512(fold64(x3, k2048), _mm512_loadu_si512(p + 192));
        p += 256;
        len -= 256;
    }
    x0 = _mm512_xor_si512(fold64(x0, k512), x1);
    x0 = _mm512_xor_si512(fold64(x0, k512), x2);
    x0 = _mm512_xor_si512(fold64(x0, k512), x3);
    alignas(64) unsigned char lanes[64];
    _mm512_store_si512(lanes, x0);
    __m128i y = _mm_load_si128((const __m128i*)lanes);
    y = _mm_xor_si128(fold16(y, k128), _mm_load_si128((const __m128i*)(lanes + 16)));
    y = _mm_xor_si128(fold16(y, k128), _mm_load_si128((const __m128i*)(lanes + 32)));
    y = _mm_xor_si128(fold16(y, k128), _mm_load_si128((const __m128i*)(lanes + 48)));
    return clmul_finish(y, p, len);
}
#endif

#ifdef VX_HAVE_ARMV8_CRC
VX_HOT __attribute__((target("+crc"))) uint32_t crc_armv8(uint32_t c, const unsigned char* p, size_t len) {
    while (len >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        c = __crc32d(c, v);
        p += 8;
        len -= 8;
    }
    while (len--) c = __crc32b(c, *p++);
    return c;
}

bool cpu_has_crc32() { return (cpu_features() & CPU_ARMV8_CRC) != 0; }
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

bool crc32_has_path(int path) {
    switch (path) {
    case CRC_PATH_AUTO:
    case CRC_PATH_TABLE:
    case CRC_PATH_SLICE8: return true;
#ifdef VX_HAVE_CLMUL
    case CRC_PATH_CLMUL: return (cpu_features() & CPU_CLMUL) != 0;
    case CRC_PATH_VCLMUL: return (cpu_features() & CPU_VPCLMUL512) != 0;
#endif
#ifdef VX_HAVE_ARMV8_CRC
    case CRC_PATH_ARMV8: return cpu_has_crc32();
#endif
    default: return false;
    }
}

uint32_t crc32(uint32_t crc, const unsigned char* buf, size_t len) {
    if (buf == nullptr) return 0;
    const uint32_t* table = get_crc_table();
    uint32_t c = crc ^ 0xFFFFFFFFu;
    if (table == nullptr) return crc_bitwise(c, buf, len) ^ 0xFFFFFFFFu;
    const int path = forced_path;
#ifdef VX_HAVE_ARMV8_CRC
    if ((path == CRC_PATH_AUTO || path == CRC_PATH_ARMV8) && cpu_has_crc32())
        return crc_armv8(c, buf, len) ^ 0xFFFFFFFFu;
#endif
    if (len < 16 || path == CRC_PATH_TABLE) {
        // Short blocks: the plain walk is as fast as anything else.
        return crc_bytes(table, c, buf, len) ^ 0xFFFFFFFFu;
    }
    if (!slice_ready) build_slices(table);
#ifdef VX_HAVE_CLMUL
    if (path == CRC_PATH_AUTO || path == CRC_PATH_VCLMUL || path == CRC_PATH_CLMUL) {
        const int f = cpu_features();
        if ((f & CPU_VPCLMUL512) && len >= 256 && path != CRC_PATH_CLMUL) return crc_vclmul(c, buf, len) ^ 0xFFFFFFFFu;
        if ((f & CPU_CLMUL) && len >= 64) return crc_clmul(c, buf, len) ^ 0xFFFFFFFFu;
    }
#endif
    return crc_slice8(c, buf, len) ^ 0xFFFFFFFFu;
}
