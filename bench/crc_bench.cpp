// CRC-32 throughput: the program's methods against zlib's crc32, on the same
// buffer, interleaved and repeated, in pieces of 32 KiB (the size the output sink gets).
// Built and run by bench/bench_crc.py.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "crc32.h"

// Fills one buffer with repeatable pseudo-random bytes, then times every method over all of it in
// each round, keeping the shortest time and the last checksum. zlib sits last in the arrays, as
// the reference for the printed ratio and mismatch mark.
uint32_t zlib_crc(uint32_t c, const unsigned char* p, size_t n);

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? (size_t)std::atoi(argv[1]) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    std::vector<unsigned char> buf(mib << 20);
    uint32_t s = 1;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    for (auto& b : buf) b = (unsigned char)((s = s * 1664525u + 1013904223u) >> 24);
    const char* names[] = {"table (byte at a time)",       "slicing by 8", "carry-less multiply, 128-bit",
                           "carry-less multiply, 512-bit", "auto",         "zlib crc32"};
    // Parallel to the first five names; zlib has no path, so index M - 1 must not reach this
    // array.
    const int paths[] = {CRC_PATH_TABLE, CRC_PATH_SLICE8, CRC_PATH_CLMUL, CRC_PATH_VCLMUL, CRC_PATH_AUTO};
    constexpr int M = 6;
    double best[M];
    uint32_t result[M] = {};
    for (double& b : best) b = 1e9;
    for (int r = 0; r < rounds; r++) {
        for (int m = 0; m < M; m++) {
            if (m < M - 1) crc32_force_path(paths[m]);
            auto t0 = std::chrono::steady_clock::now();
            uint32_t c = 0;
            // Whole MiB divide evenly into these pieces (1 MiB gives 32), so the fixed length
            // never overruns the buffer.
            for (size_t at = 0; at < buf.size(); at += 32768)
                c = m < M - 1 ? crc32(c, buf.data() + at, 32768) : zlib_crc(c, buf.data() + at, 32768);
            double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (dt < best[m]) best[m] = dt;
            result[m] = c;
        }
    }
    std::printf("%zu MiB, best of %d rounds\n%-30s %10s %8s\n", mib, rounds, "method", "MB/s", "vs zlib");
    // A best time of 0.05 s against zlib's 0.10 s prints 2.00.
    for (int m = 0; m < M; m++)
        std::printf("%-30s %10.0f %8.2f%s%s\n", names[m], (double)buf.size() / 1e6 / best[m], best[M - 1] / best[m],
                    result[m] == result[M - 1] ? "" : "  MISMATCH",
                    m < M - 1 && !crc32_has_path(paths[m]) ? "  (not on this processor: slicing by 8)" : "");
    return 0;
}
