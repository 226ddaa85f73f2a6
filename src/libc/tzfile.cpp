// The check of the zone files that TZ names before the C library reads them (see
// tzfile.h). Written from the zone file format: a 44-byte header ("TZif", the version,
// 15 reserved bytes, six 32-bit big-endian counts), the data block it counts, and from
// version 2 on a second header and block with 64-bit times, then a newline, the rule
// for times after the last transition, and a newline. It owns no field of G.
#include "tzfile.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t HEADER = 44;

struct Counts {
    uint64_t isut, isstd, leap, times, types, chars;
};

uint32_t be32(const unsigned char* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The counts of the header at data (HEADER bytes), or false when it is no header.
bool read_header(const unsigned char* data, Counts& c) {
    if (memcmp(data, "TZif", 4) != 0) return false;
    const unsigned char* n = data + 20;
    c = {be32(n), be32(n + 4), be32(n + 8), be32(n + 12), be32(n + 16), be32(n + 20)};
    return true;
}

// The size of the data block that c counts, with times of time_size bytes. Each count is
// below 2^32, so the sum cannot overflow 64 bits.
uint64_t block_size(const Counts& c, unsigned time_size) {
    return c.times * (time_size + 1) + c.types * 6 + c.chars + c.leap * (time_size + 4) + c.isstd + c.isut;
}

// Whether the 64-bit block (block_size(c, 8) bytes at p) has its indices within their
// tables: each transition's type, each type's abbreviation, and the abbreviations end
// in a NUL.
bool block_sound(const Counts& c, const unsigned char* p) {
    if (c.types == 0 || c.chars == 0) return false;
    if ((c.isstd != 0 && c.isstd != c.types) || (c.isut != 0 && c.isut != c.types)) return false;
    const unsigned char* index = p + c.times * 8;
    for (uint64_t i = 0; i < c.times; ++i)
        if (index[i] >= c.types) return false;
    const unsigned char* types = index + c.times;
    for (uint64_t i = 0; i < c.types; ++i) {
        const unsigned char* t = types + i * 6;
        if (t[4] > 1 || t[5] >= c.chars) return false;
    }
    const unsigned char* chars = types + c.types * 6;
    return chars[c.chars - 1] == '\0';
}

}  // namespace

bool zone_file_sound(const unsigned char* data, size_t size) {
    Counts v1, v2;
    if (size < HEADER || !read_header(data, v1) || data[4] < '2') return false;
    // The first block, with 32-bit times, only places the second header: the C library
    // reads the second block alone.
    uint64_t v1_size = block_size(v1, 4);
    if (v1_size > size - HEADER) return false;
    uint64_t at = HEADER + v1_size;
    if (size - at < HEADER || !read_header(data + at, v2)) return false;
    at += HEADER;
    uint64_t v2_size = block_size(v2, 8);
    if (v2_size > size - at || !block_sound(v2, data + at)) return false;
    at += v2_size;
    // The closing rule: a newline, the rule (which may be empty), a newline that ends the
    // file, and no newline in between.
    if (size - at < 2 || data[at] != '\n' || data[size - 1] != '\n') return false;
    return memchr(data + at + 1, '\n', size - at - 2) == nullptr;
}

namespace {

// Whether the file at path is absent, unreadable or not a regular file (the C library
// then reads no zone from it), or a sound zone file.
bool file_usable(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return true;
    struct stat st;
    bool ok = true;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        if (st.st_size == 0 || (uint64_t)st.st_size > SIZE_MAX) {
            ok = false;
        } else {
            size_t size = (size_t)st.st_size;
            void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (map == MAP_FAILED) {
                ok = false;
            } else {
                ok = zone_file_sound((const unsigned char*)map, size);
                munmap(map, size);
            }
        }
    }
    close(fd);
    return ok;
}

}  // namespace

bool zone_usable(const char* tz) {
    if (!tz) return file_usable("/etc/localtime");
    const char* name = *tz == ':' ? tz + 1 : tz;
    if (!*name) return true;
    if (*name == '/' || *name == '.') return file_usable(name);
    static const char* const dirs[] = {"/usr/share/zoneinfo/", "/share/zoneinfo/", "/etc/zoneinfo/"};
    for (const char* dir : dirs) {
        char path[4096];
        size_t d = strlen(dir), n = strlen(name);
        if (d + n >= sizeof path) continue;
        memcpy(path, dir, d);
        memcpy(path + d, name, n + 1);
        if (!file_usable(path)) return false;
    }
    return true;
}
