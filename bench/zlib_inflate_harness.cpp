// Reference decoder for the benchmarks: walks the central directory of a ZIP archive
// (with any bytes in front of it) and inflates every deflated entry with zlib's raw
// inflate, folding the output into zlib's crc32 in pieces of 32 KiB, the way the stub
// hands its window to the output sink. Stored entries are only checksummed. Reports a
// CRC mismatch and exits 2; prints the total of uncompressed bytes.
//
// Built by bench/bench_inflate.py: g++ -O2 zlib_inflate_harness.cpp -lz
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static unsigned get16(const unsigned char* p) { return p[0] | (p[1] << 8); }
static unsigned long get32(const unsigned char* p) {
    return (unsigned long)p[0] | ((unsigned long)p[1] << 8) | ((unsigned long)p[2] << 16) | ((unsigned long)p[3] << 24);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s archive\n", argv[0]);
        return 1;
    }
    int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return 1;
    const size_t size = (size_t)st.st_size;
    // The archive is mapped: zlib gets its input without any copy or read call.
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return 1;
    close(fd);
    const unsigned char* a = static_cast<const unsigned char*>(map);
    size_t end = size < 22 ? 0 : size - 22;
    while (end > 0 && get32(a + end) != 0x06054b50UL) end--;
    if (get32(a + end) != 0x06054b50UL) return 1;
    const unsigned long cd_size = get32(a + end + 12), cd_offset = get32(a + end + 16);
    const long prefix = (long)end - (long)cd_size - (long)cd_offset;
    const unsigned entries = get16(a + end + 10);

    static unsigned char out[32768];
    unsigned long long total = 0;
    size_t p = (size_t)(cd_offset + prefix);
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit2(&zs, -15) != Z_OK) return 1;
    for (unsigned i = 0; i < entries; i++) {
        const unsigned char* c = a + p;
        const unsigned method = get16(c + 10);
        const unsigned long crc = get32(c + 16), csize = get32(c + 20);
        const unsigned long local = get32(c + 42) + prefix;
        p += 46 + get16(c + 28) + get16(c + 30) + get16(c + 32);
        const unsigned char* data = a + local + 30 + get16(a + local + 26) + get16(a + local + 28);
        uLong running = crc32(0L, Z_NULL, 0);
        if (method == 0) {
            running = crc32(running, data, (uInt)csize);
            total += csize;
        } else if (method == 8) {
            inflateReset(&zs);
            zs.next_in = const_cast<unsigned char*>(data);
            zs.avail_in = (uInt)csize;
            int r;
            do {
                zs.next_out = out;
                zs.avail_out = sizeof out;
                r = inflate(&zs, Z_NO_FLUSH);
                const unsigned n = sizeof out - zs.avail_out;
                running = crc32(running, out, n);
                total += n;
            } while (r == Z_OK);
            if (r != Z_STREAM_END) {
                std::fprintf(stderr, "entry %u: inflate error %d\n", i, r);
                return 2;
            }
        } else {
            continue;
        }
        if (running != crc) {
            std::fprintf(stderr, "entry %u: bad CRC\n", i);
            return 2;
        }
    }
    inflateEnd(&zs);
    std::printf("%llu\n", total);
    return 0;
}
