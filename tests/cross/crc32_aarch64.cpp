// The CRC-32 methods on aarch64, cross-built and run under user-mode emulation: the CRC32
// instructions (when the processor reports them) against the table walk on random lengths
// and alignments, with running values carried between calls.
#include <cstdio>
#include <cstdlib>
#include "crc32.h"
int main() {
    static unsigned char buf[70000];
    unsigned s = 5;
    for (auto& b : buf) b = (unsigned char)((s = s * 1664525u + 1013904223u) >> 24);
    int bad = 0;
    for (int i = 0; i < 3000; i++) {
        size_t a = (s = s * 1664525u + 1013904223u) % 64, n = (s = s * 1664525u + 1013904223u) % 65000;
        crc32_force_path(CRC_PATH_TABLE);
        unsigned want = crc32(i, buf + a, n);
        crc32_force_path(CRC_PATH_ARMV8);
        unsigned got = crc32(i, buf + a, n);
        crc32_force_path(CRC_PATH_AUTO);
        if (got != want || crc32(i, buf + a, n) != want) bad++;
    }
    std::printf("armv8 crc %s, mismatches %d, check %08x\n", crc32_has_path(CRC_PATH_ARMV8) ? "present" : "absent", bad,
                crc32(0, (const unsigned char*)"123456789", 9));
    return bad != 0;
}
