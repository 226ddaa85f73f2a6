// CRC-32: the table, chaining, and every method against zlib's crc32.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "crc32.h"
#include "crctab.h"
#include "test_inflate_support.h"

namespace {

using vxtest::Bytes;

// Every method; one that this processor lacks runs as slicing by eight (and is reported).
const int kPaths[] = {CRC_PATH_TABLE, CRC_PATH_SLICE8, CRC_PATH_CLMUL, CRC_PATH_VCLMUL, CRC_PATH_ARMV8, CRC_PATH_AUTO};

TEST(Crc32, NullBufferGivesZero) {
    // A null buffer overrides both other arguments: the result is 0 even for a running value of
    // 0xdeadbeef and a length of 100000, so no byte may be read through the pointer.
    for (uint32_t c : {0u, 1u, 0xdeadbeefu, 0xffffffffu})
        for (size_t n : {(size_t)0, (size_t)1, (size_t)100000}) EXPECT_EQ(crc32(c, nullptr, n), 0u);
}

TEST(Crc32, LengthZeroKeepsTheRunningValue) {
    const unsigned char b[1] = {0x55};
    // With a real buffer, an empty piece hands the running value back, so a chained sum may
    // contain pieces of length 0.
    for (uint32_t c : {0u, 1u, 0xdeadbeefu, 0xffffffffu}) EXPECT_EQ(crc32(c, b, 0), c);
}

TEST(Crc32, KnownValues) {
    // The array has ten bytes with its terminating NUL, so the length is passed as 9 instead of
    // taken from sizeof.
    const unsigned char check[] = "123456789";
    EXPECT_EQ(crc32(0, check, 9), 0xCBF43926u);
    const unsigned char zero = 0;
    EXPECT_EQ(crc32(0, &zero, 1), 0xD202EF8Du);
}

TEST(Crc32, TableEntries) {
    const uint32_t* t = get_crc_table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0], 0u);
    // Index 128 is 0x80: seven right shifts bring its one set bit to bit 0, and the eighth shifts
    // it out and XORs in the reflected polynomial, which is therefore the entry itself.
    EXPECT_EQ(t[128], 0xEDB88320u);
    EXPECT_EQ(t[1], 0x77073096u);
    EXPECT_EQ(t[255], 0x2D02EF8Du);
    EXPECT_EQ(get_crc_table(), t);  // built once
}

TEST(Crc32, FreeAndRebuild) {
    Bytes data = vxtest::noise_data(5000, 3);
    const uint32_t before = crc32(0, data.data(), data.size());
    free_crc_table();
    free_crc_table();  // twice: nothing happens
    EXPECT_EQ(crc32(0, data.data(), data.size()), before);
    const uint32_t* t = get_crc_table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[128], 0xEDB88320u);
    free_crc_table();
    EXPECT_EQ(crc32(0, data.data(), data.size()), before);
}

TEST(Crc32, EveryMethodMatchesZlibAtAllAlignmentsAndLengths) {
    Bytes data = vxtest::noise_data(4096, 17);
    for (int path : kPaths) {
        crc32_force_path(path);
        for (size_t align = 0; align < 16; align++)
            for (size_t len = 0; len <= 600; len++)
                ASSERT_EQ(crc32(0x12345678u, data.data() + align, len),
                          vxtest::zlib_crc32(0x12345678u, data.data() + align, len))
                    << "path " << path << " align " << align << " len " << len;
    }
    // The forced method outlasts the call that sets it, so it is set back for the tests that
    // follow.
    crc32_force_path(CRC_PATH_AUTO);
}

TEST(Crc32, LargeBuffersAndSplits) {
    Bytes data = vxtest::mixed_data(3 << 20, 5);
    const uint32_t want = vxtest::zlib_crc32(0, data.data(), data.size());
    for (int path : kPaths) {
        crc32_force_path(path);
        EXPECT_EQ(crc32(0, data.data(), data.size()), want) << path;
        // Pieces shorter and longer than eight bytes, at every kind of boundary.
        const size_t pieces[] = {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000, 32768, 100003};
        uint32_t c = 0;
        size_t at = 0;
        // One round of the sizes takes 134036 bytes, 4 more than a multiple of 16, so the next
        // round meets other alignments.
        for (size_t i = 0; at < data.size(); i++) {
            size_t n = pieces[i % (sizeof pieces / sizeof *pieces)];
            // Trimming the last piece makes the lengths add up to exactly data.size(); the loop
            // condition keeps the subtraction above zero.
            if (n > data.size() - at) n = data.size() - at;
            c = crc32(c, data.data() + at, n);
            at += n;
        }
        EXPECT_EQ(c, want) << path;
    }
    crc32_force_path(CRC_PATH_AUTO);
}

// Random lengths and alignments up to 100 KiB, every method against the table walk, with
// running values carried from one call to the next.
TEST(Crc32, MethodsAgreeOnRandomLengthsAndAlignments) {
    Bytes data = vxtest::noise_data(1 << 17, 23);
    uint32_t s = 99;
    // The fixed seed repeats the same sequence in each run. The low eight bits are dropped because
    // they have short periods in a generator that works modulo 2^32.
    auto rnd = [&s] {
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    };
    for (int path : kPaths) {
        if (!crc32_has_path(path)) std::printf("CRC method %d not on this processor: runs as slicing by eight\n", path);
    }
    uint32_t running = 0;
    for (int round = 0; round < 400; round++) {
        const size_t align = rnd() % 64;
        size_t len = rnd() % 3 == 0 ? rnd() % 1024 : rnd() % (100 << 10);
        if (align + len > data.size()) len = data.size() - align;
        crc32_force_path(CRC_PATH_TABLE);
        const uint32_t want = crc32(running, data.data() + align, len);
        // Starts at 1 because kPaths[0] is the table walk that gave `want`; the table must stay
        // first in that list.
        for (size_t m = 1; m < sizeof kPaths / sizeof *kPaths; m++) {
            crc32_force_path(kPaths[m]);
            ASSERT_EQ(crc32(running, data.data() + align, len), want)
                << "path " << kPaths[m] << " align " << align << " len " << len;
        }
        running = want;
    }
    crc32_force_path(CRC_PATH_AUTO);
}

}  // namespace
