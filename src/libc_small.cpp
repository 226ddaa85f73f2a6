// Linked into the static stub only: lean versions of the C library parts the stub uses,
// where the library's own would bring far more code into every bundle than the stub
// needs. The printf family goes to the stub's own formatter (no floating point); memory
// allocation, sorting and error texts are small_libc's; streams are plain descriptors
// with a read buffer for standard input only, since every message and every output file
// is written straight to its descriptor. It owns no field of G.
//
// The unit tests build this file with VEXILSFX_LIBC_SMALL_TEST, which leaves out the C
// library's names, so that small_libc can be tested inside a program of the system's
// C library.
#include "libc_small.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace small_libc {

/* ------------------------------------------------------------------------------------ */
/* Memory                                                                                */
/* ------------------------------------------------------------------------------------ */

namespace {

// Every block starts with a 16-byte header (which keeps the caller's part aligned to 16
// bytes) whose first word says what the block is: a class shift (5 to 15) for a block of
// 1 << shift bytes, or the length of the mapping (a multiple of the page size, so never
// below 4096) for a mapped block.
constexpr size_t HEADER = 16;
constexpr unsigned MIN_SHIFT = 5;
constexpr unsigned MAX_SHIFT = 15;
constexpr size_t PAGE = 4096;
// Class blocks are cut from chunks of this size, mapped as needed and never returned.
constexpr size_t CHUNK = 64 * 1024;

struct FreeBlock {
    FreeBlock* next;
};

FreeBlock* free_blocks[MAX_SHIFT - MIN_SHIFT + 1];
unsigned char* chunk_next;
size_t chunk_left;

void* map(size_t length) {
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

size_t& header_of(const void* p) { return *(size_t*)((unsigned char*)const_cast<void*>(p) - HEADER); }

// The rest of a chunk that cannot hold the block wanted goes to the free lists, cut into
// the largest classes that fit, so that chunks are used up whatever the order of sizes.
void shelve_chunk_rest() {
    for (unsigned shift = MAX_SHIFT; shift >= MIN_SHIFT; --shift) {
        while (chunk_left >= ((size_t)1 << shift)) {
            FreeBlock* b = (FreeBlock*)(chunk_next + HEADER);
            *(size_t*)chunk_next = shift;
            b->next = free_blocks[shift - MIN_SHIFT];
            free_blocks[shift - MIN_SHIFT] = b;
            chunk_next += (size_t)1 << shift;
            chunk_left -= (size_t)1 << shift;
        }
    }
}

}  // namespace

void* allocate(size_t size) {
    if (size > ((size_t)1 << MAX_SHIFT) - HEADER) {
        if (size > PTRDIFF_MAX - HEADER - PAGE) {
            errno = ENOMEM;
            return nullptr;
        }
        size_t length = (size + HEADER + PAGE - 1) & ~(PAGE - 1);
        unsigned char* p = (unsigned char*)map(length);
        if (!p) {
            errno = ENOMEM;
            return nullptr;
        }
        *(size_t*)p = length;
        return p + HEADER;
    }
    unsigned shift = MIN_SHIFT;
    while (((size_t)1 << shift) < size + HEADER) ++shift;
    FreeBlock*& head = free_blocks[shift - MIN_SHIFT];
    if (head) {
        FreeBlock* b = head;
        head = b->next;
        return b;
    }
    size_t block = (size_t)1 << shift;
    if (chunk_left < block) {
        unsigned char* c = (unsigned char*)map(CHUNK);
        if (!c) {
            errno = ENOMEM;
            return nullptr;
        }
        shelve_chunk_rest();
        chunk_next = c;
        chunk_left = CHUNK;
    }
    unsigned char* p = chunk_next;
    chunk_next += block;
    chunk_left -= block;
    *(size_t*)p = shift;
    return p + HEADER;
}

void release(void* p) {
    if (!p) return;
    size_t h = header_of(p);
    if (h >= PAGE) {
        munmap((unsigned char*)p - HEADER, h);
        return;
    }
    FreeBlock* b = (FreeBlock*)p;
    b->next = free_blocks[h - MIN_SHIFT];
    free_blocks[h - MIN_SHIFT] = b;
}

size_t capacity(const void* p) {
    size_t h = header_of(p);
    return (h >= PAGE ? h : (size_t)1 << h) - HEADER;
}

void* reallocate(void* p, size_t size) {
    if (!p) return allocate(size);
    size_t have = capacity(p);
    if (size <= have) return p;
    void* q = allocate(size);
    if (!q) return nullptr;
    memcpy(q, p, have);
    release(p);
    return q;
}

void* allocate_zeroed(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    size_t n = count * size;
    void* p = allocate(n);
    // Mapped blocks come zeroed; class blocks may be reused ones.
    if (p && header_of(p) < PAGE) memset(p, 0, n);
    return p;
}

/* ------------------------------------------------------------------------------------ */
/* Sorting                                                                               */
/* ------------------------------------------------------------------------------------ */

namespace {

void swap_bytes(unsigned char* a, unsigned char* b, size_t n) {
    while (n--) {
        unsigned char t = *a;
        *a++ = *b;
        *b++ = t;
    }
}

}  // namespace

void sort_in_place(void* array, size_t count, size_t size, int (*compare)(const void*, const void*)) {
    unsigned char* base = (unsigned char*)array;
    if (count < 2 || size == 0) return;
    for (size_t end = count, start = count / 2;;) {
        if (start > 0) {
            --start;
        } else {
            if (--end == 0) return;
            swap_bytes(base, base + end * size, size);
        }
        // Sift the element at start down the heap of [0, end).
        for (size_t parent = start;;) {
            size_t child = 2 * parent + 1;
            if (child >= end) break;
            if (child + 1 < end && compare(base + child * size, base + (child + 1) * size) < 0) ++child;
            if (compare(base + parent * size, base + child * size) >= 0) break;
            swap_bytes(base + parent * size, base + child * size, size);
            parent = child;
        }
    }
}

void sort(void* base, size_t count, size_t size, int (*compare)(const void*, const void*)) {
    if (count < 2 || size == 0) return;
    unsigned char* from = (unsigned char*)base;
    unsigned char* to = count <= SIZE_MAX / size ? (unsigned char*)allocate(count * size) : nullptr;
    if (!to) {
        sort_in_place(from, count, size, compare);
        return;
    }
    unsigned char* spare = to;
    // Bottom-up merge sort: runs of width elements are merged in pairs, back and forth
    // between the array and the spare one. On equal elements the left run goes first.
    for (size_t width = 1; width < count; width *= 2) {
        for (size_t lo = 0; lo < count; lo += 2 * width) {
            size_t mid = lo + width < count ? lo + width : count;
            size_t hi = mid + width < count ? mid + width : count;
            size_t i = lo, j = mid, k = lo;
            while (i < mid || j < hi) {
                size_t take = j >= hi || (i < mid && compare(from + i * size, from + j * size) <= 0) ? i++ : j++;
                memcpy(to + k++ * size, from + take * size, size);
            }
        }
        unsigned char* t = from;
        from = to;
        to = t;
    }
    if (from != base) memcpy(base, from, count * size);
    release(spare);
}

/* ------------------------------------------------------------------------------------ */
/* Error texts                                                                           */
/* ------------------------------------------------------------------------------------ */

namespace {

// The C library's texts, one after another: first for the numbers 1 to 40, then for
// the numbers in extra_errors, in that order.
const char error_texts[] =
    "No error information\0"
    "Operation not permitted\0"
    "No such file or directory\0"
    "No such process\0"
    "Interrupted system call\0"
    "I/O error\0"
    "No such device or address\0"
    "Argument list too long\0"
    "Exec format error\0"
    "Bad file descriptor\0"
    "No child process\0"
    "Resource temporarily unavailable\0"
    "Out of memory\0"
    "Permission denied\0"
    "Bad address\0"
    "Block device required\0"
    "Resource busy\0"
    "File exists\0"
    "Cross-device link\0"
    "No such device\0"
    "Not a directory\0"
    "Is a directory\0"
    "Invalid argument\0"
    "Too many open files in system\0"
    "No file descriptors available\0"
    "Not a tty\0"
    "Text file busy\0"
    "File too large\0"
    "No space left on device\0"
    "Invalid seek\0"
    "Read-only file system\0"
    "Too many links\0"
    "Broken pipe\0"
    "Domain error\0"
    "Result not representable\0"
    "Resource deadlock would occur\0"
    "Filename too long\0"
    "No locks available\0"
    "Function not implemented\0"
    "Directory not empty\0"
    "Symbolic link loop\0"
    "Value too large for data type\0"
    "Not supported\0"
    "Connection reset by peer\0"
    "Socket not connected\0"
    "Operation timed out\0"
    "Stale file handle\0"
    "Remote I/O error\0"
    "Quota exceeded";

constexpr int CONTIGUOUS_ERRORS = 40;
// EOVERFLOW, EOPNOTSUPP, ECONNRESET, ENOTCONN, ETIMEDOUT, ESTALE, EREMOTEIO, EDQUOT: a
// status of a file, a write on standard output to a socket, a file system over a network.
const unsigned char extra_errors[] = {75, 95, 104, 107, 110, 116, 121, 122};

}  // namespace

const char* error_text(int err) {
    int index = 0;
    if (err > 0 && err <= CONTIGUOUS_ERRORS) {
        index = err;
    } else {
        for (unsigned k = 0; k < sizeof extra_errors; ++k)
            if (err == extra_errors[k]) index = CONTIGUOUS_ERRORS + 1 + (int)k;
    }
    const char* s = error_texts;
    while (index-- > 0) s += strlen(s) + 1;
    return s;
}

/* ------------------------------------------------------------------------------------ */
/* Time zone                                                                             */
/* ------------------------------------------------------------------------------------ */

namespace {

constexpr int ZONE_NAME_MAX = 6;

struct Zone {
    // The zone file, when one is loaded: its transition times (4 or 8 bytes each, big
    // endian), the type index of each, and the types (offset, DST flag, name index).
    const unsigned char* map;
    size_t map_size;
    const unsigned char* trans;
    const unsigned char* index;
    const unsigned char* types;
    const unsigned char* types_end;
    int wide;  // transition times of 8 bytes
    // The rule part: standard and daylight offsets west of UTC, and the two rules
    // (kind 'M', 'J' or 0, then their numbers and the time of day).
    long std_west, dst_west;
    int daylight;
    char names[2][ZONE_NAME_MAX + 1];  // standard and daylight
    int start[5], end[5];
    char last[PATH_MAX + 2];
    int loaded;
} zone;

uint32_t read32(const unsigned char* p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

long long transition(size_t k) {
    const unsigned char* p = zone.trans + (k << (2 + zone.wide));
    return zone.wide ? (long long)((uint64_t)read32(p) << 32 | read32(p + 4)) : (int32_t)read32(p);
}

int get_int(const char** p) {
    unsigned x = 0;
    for (; (unsigned)(**p - '0') < 10; ++*p) x = (unsigned)(**p - '0') + 10 * x;
    return (int)x;
}

// A zone name: letters, or anything between < and >; only its first six characters
// are kept.
void get_name(char* d, const char** p) {
    int i = 0;
    if (**p == '<') {
        ++*p;
        for (; (*p)[i] && (*p)[i] != '>'; ++i)
            if (i < ZONE_NAME_MAX) d[i] = (*p)[i];
        if ((*p)[i]) ++*p;
    } else {
        for (; (unsigned)(((*p)[i] | 32) - 'a') < 26; ++i)
            if (i < ZONE_NAME_MAX) d[i] = (*p)[i];
    }
    *p += i;
    d[i < ZONE_NAME_MAX ? i : ZONE_NAME_MAX] = '\0';
}

// [+-]hh[:mm[:ss]] in seconds.
long get_offset(const char** p) {
    int neg = **p == '-';
    if (**p == '-' || **p == '+') ++*p;
    long off = 3600L * get_int(p);
    if (**p == ':') {
        ++*p;
        off += 60 * get_int(p);
        if (**p == ':') {
            ++*p;
            off += get_int(p);
        }
    }
    return neg ? -off : off;
}

void get_rule(const char** p, int rule[5]) {
    int r = rule[0] = **p;
    if (r != 'M') {
        if (r == 'J')
            ++*p;
        else
            rule[0] = 0;
        rule[1] = get_int(p);
    } else {
        for (int k = 1; k <= 3; ++k) {
            ++*p;
            rule[k] = get_int(p);
        }
    }
    if (**p == '/') {
        ++*p;
        rule[4] = (int)get_offset(p);
    } else {
        rule[4] = 7200;
    }
}

long long floor_div(long long a, long long b) { return a / b - (a % b < 0); }

// Seconds from the epoch to 1 January of the year (counted from 1900).
long long year_start(long long year, int* leap) {
    long long y = year + 1900;
    *leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
    auto leaps_before = [](long long z) { return floor_div(z - 1, 4) - floor_div(z - 1, 100) + floor_div(z - 1, 400); };
    return (365 * (y - 1970) + leaps_before(y) - leaps_before(1970)) * 86400;
}

const unsigned short month_days_before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// When a rule's change falls in the year, in local time of the offset before it.
long long rule_time(const int rule[5], long long year) {
    int leap;
    long long t = year_start(year, &leap);
    if (rule[0] != 'M') {
        int x = rule[1];
        if (rule[0] == 'J' && (x < 60 || !leap)) --x;
        t += 86400LL * x;
    } else {
        // Month, week (5: the last) and weekday; a month out of range wraps.
        unsigned m = (unsigned)(rule[1] - 1) % 12;
        int n = rule[2], d = rule[3];
        t += 86400LL * (month_days_before[m] + (leap && m > 1));
        int wday = (int)(((t + 4 * 86400LL) % (7 * 86400LL)) / 86400);
        int days = d - wday;
        if (days < 0) days += 7;
        int month_len = m == 1 ? 28 + leap : 30 + ((0xad5 >> m) & 1);
        if (n == 5 && days + 28 >= month_len) n = 4;
        t += 86400LL * (days + 7 * (n - 1));
    }
    return t + rule[4];
}

// Maps a zone file and finds its parts; 0 when it is none.
int load_file(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    struct stat st;
    void* m = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size >= 44) m = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) return 0;
    const unsigned char* z = (const unsigned char*)m;
    size_t size = (size_t)st.st_size;
    // The counts of a header: UT/local flags, standard/wall flags, leap seconds,
    // transitions, types, name characters.
    auto count = [&](const unsigned char* header, int k) { return (size_t)read32(header + 20 + 4 * k); };
    const unsigned char* header = z;
    int wide = 0;
    if (memcmp(z, "TZif", 4) == 0 && z[4] != '1' && z[4] != '\0') {
        // Version 2 and later repeat the data with 8-byte times after the version 1 part.
        size_t skip = count(z, 0) + count(z, 1) + 8 * count(z, 2) + 5 * count(z, 3) + 6 * count(z, 4) + count(z, 5);
        header = skip <= size - 88 ? z + 44 + skip : nullptr;
        wide = 1;
    }
    if (memcmp(z, "TZif", 4) != 0 || !header) {
        munmap(m, size);
        return 0;
    }
    size_t times = count(header, 3), ntypes = count(header, 4);
    const unsigned char* trans = header + 44;
    const unsigned char* index = trans + (times << (2 + wide));
    const unsigned char* types = index + times;
    const unsigned char* types_end = types + 6 * ntypes;
    if (times > size || ntypes > size || types_end + count(header, 5) > z + size) {
        munmap(m, size);
        return 0;
    }
    zone.map = z;
    zone.map_size = size;
    zone.trans = trans;
    zone.index = index;
    zone.types = types;
    zone.types_end = types_end;
    zone.wide = wide;
    return 1;
}

}  // namespace

void zone_load(const char* tz) {
    const char* s = tz ? tz : "/etc/localtime";
    if (!*s) s = "UTC";
    size_t len = strlen(s);
    if (len > PATH_MAX + 1) s = "UTC", len = 3;
    if (zone.loaded && strcmp(s, zone.last) == 0) return;
    memcpy(zone.last, s, len + 1);
    zone.loaded = 1;
    if (zone.map) munmap(const_cast<unsigned char*>(zone.map), zone.map_size);
    zone.map = zone.trans = nullptr;
    for (int i = 0; i < 5; ++i) zone.start[i] = zone.end[i] = 0;

    // The POSIX form: a name followed by an offset (UTC and GMT need none).
    int posix = 0;
    if (*s != ':') {
        const char* p = s;
        char name[ZONE_NAME_MAX + 1];
        get_name(name, &p);
        posix = p != s &&
                (*p == '+' || *p == '-' || (unsigned)(*p - '0') < 10 || !strcmp(name, "UTC") || !strcmp(name, "GMT"));
    }
    if (!posix) {
        if (*s == ':') ++s;
        int found = 0;
        if (*s == '/' || *s == '.') {
            // A set-user-ID run reads no zone file its caller names.
            if (!getauxval(AT_SECURE) || !strcmp(s, "/etc/localtime")) found = load_file(s);
        } else if (strlen(s) <= NAME_MAX && !strchr(s, '.')) {
            static const char* const dirs[] = {"/usr/share/zoneinfo/", "/share/zoneinfo/", "/etc/zoneinfo/"};
            char path[32 + NAME_MAX];
            for (const char* dir : dirs) {
                size_t n = strlen(dir);
                memcpy(path, dir, n);
                memcpy(path + n, s, strlen(s) + 1);
                if ((found = load_file(path)) != 0) break;
            }
        }
        s = "UTC";
        if (found) {
            if (zone.map[zone.map_size - 1] == '\n') {
                // The rule for times after the last transition, on the file's last line.
                const char* p = (const char*)zone.map + zone.map_size - 2;
                while (*p != '\n') --p;
                s = p + 1;
            } else {
                // No such line: the first standard and the first daylight type give the
                // offsets, and daylight time has no rule.
                zone.std_west = zone.dst_west = 0;
                zone.daylight = 0;
                zone.names[0][0] = zone.names[1][0] = '\0';
                int have_std = 0;
                for (const unsigned char* t = zone.types; t < zone.types_end; t += 6) {
                    if (!t[4] && !have_std) {
                        zone.std_west = -(int32_t)read32(t);
                        have_std = 1;
                    }
                    if (t[4] && !zone.daylight) {
                        zone.dst_west = -(int32_t)read32(t);
                        zone.daylight = 1;
                    }
                }
                if (!zone.daylight) zone.dst_west = zone.std_west;
                return;
            }
        }
    }
    get_name(zone.names[0], &s);
    zone.std_west = get_offset(&s);
    get_name(zone.names[1], &s);
    zone.daylight = zone.names[1][0] != '\0';
    zone.dst_west = zone.std_west;
    if (zone.daylight) {
        if (*s == '+' || *s == '-' || (unsigned)(*s - '0') < 10)
            zone.dst_west = get_offset(&s);
        else
            zone.dst_west = zone.std_west - 3600;
    }
    if (*s == ',') ++s, get_rule(&s, zone.start);
    if (*s == ',') ++s, get_rule(&s, zone.end);
}

long zone_standard_west() { return zone.std_west; }

void zone_at(long long t, int* isdst, long* east, const char** name) {
    if (zone.map) {
        size_t n = (size_t)(zone.index - zone.trans) >> (2 + zone.wide);
        const unsigned char* type = nullptr;
        if (n == 0) {
            type = zone.types;
        } else {
            // The last transition at or before t; from the last one on, the rule holds.
            size_t a = 0;
            for (size_t m, k = n; k > 1;) {
                m = a + k / 2;
                if (t < transition(m)) {
                    k /= 2;
                } else {
                    a = m;
                    k -= k / 2;
                }
            }
            if (a != n - 1) {
                type = zone.types + 6 * zone.index[a];
                // Before the first transition: the first standard type (or type 0).
                if (a == 0 && t < transition(0)) {
                    type = zone.types;
                    for (const unsigned char* u = zone.types_end; u > zone.types; u -= 6)
                        if (!u[-6 + 4]) type = u - 6;
                }
            }
        }
        if (type && type + 6 <= zone.types_end) {
            *isdst = type[4];
            *east = (int32_t)read32(type);
            // The names follow the types, each ending with a NUL.
            const unsigned char* z = zone.types_end + type[5];
            *name = memchr(z, 0, (size_t)(zone.map + zone.map_size - z)) ? (const char*)z : "";
            return;
        }
    }
    int dst = 0;
    if (zone.daylight) {
        long long y = t / 31556952 + 70;
        int leap;
        while (year_start(y, &leap) > t) --y;
        while (year_start(y + 1, &leap) < t) ++y;
        long long t0 = rule_time(zone.start, y) + zone.std_west;
        long long t1 = rule_time(zone.end, y) + zone.dst_west;
        dst = t0 < t1 ? t >= t0 && t < t1 : !(t >= t1 && t < t0);
    }
    *isdst = dst;
    *east = -(dst ? zone.dst_west : zone.std_west);
    *name = zone.names[dst];
}

int split_time(long long t, struct tm* tm) {
    // The civil date of the day, counted in 400-year eras from 1 March of year 0.
    long long days = floor_div(t, 86400);
    long long secs = t - days * 86400;
    tm->tm_hour = (int)(secs / 3600);
    tm->tm_min = (int)(secs / 60 % 60);
    tm->tm_sec = (int)(secs % 60);
    tm->tm_wday = (int)((days % 7 + 11) % 7);  // 1 January 1970 was a Thursday
    long long z = days + 719468;
    long long era = floor_div(z, 146097);
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    int month = (int)(mp < 10 ? mp + 2 : mp - 10);  // 0 for January
    long long year = yoe + era * 400 + (month < 2);
    int leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    if (year - 1900 < INT_MIN || year - 1900 > INT_MAX) return 0;
    tm->tm_year = (int)(year - 1900);
    tm->tm_mon = month;
    tm->tm_mday = (int)(doy - (153 * mp + 2) / 5 + 1);
    tm->tm_yday = (int)(month < 2 ? doy - 306 : doy + 59 + leap);
    return 1;
}

}  // namespace small_libc

#ifndef VEXILSFX_LIBC_SMALL_TEST

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <ctime>
#include <sys/stat.h>
#include <fcntl.h>
#include <link.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "smallfmt.h"

extern "C" {

/* ------------------------------------------------------------------------------------ */
/* The printf family                                                                     */
/* ------------------------------------------------------------------------------------ */

int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) { return vx_vsnprintf(buf, size, fmt, ap); }

int snprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vx_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int vfprintf(FILE* stream, const char* fmt, va_list ap) { return vx_vfprintf(stream, fmt, ap); }

int fprintf(FILE* stream, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vx_vfprintf(stream, fmt, ap);
    va_end(ap);
    return n;
}

int printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vx_vfprintf(stdout, fmt, ap);
    va_end(ap);
    return n;
}

/* ------------------------------------------------------------------------------------ */
/* Memory, sorting, error texts                                                          */
/* ------------------------------------------------------------------------------------ */

void* malloc(size_t size) { return small_libc::allocate(size); }
void free(void* p) { small_libc::release(p); }
void* realloc(void* p, size_t size) { return small_libc::reallocate(p, size); }
void* calloc(size_t count, size_t size) { return small_libc::allocate_zeroed(count, size); }

void qsort(void* base, size_t count, size_t size, int (*compare)(const void*, const void*)) {
    small_libc::sort(base, count, size, compare);
}

char* strerror(int err) { return const_cast<char*>(small_libc::error_text(err)); }

void perror(const char* s) {
    const char* text = small_libc::error_text(errno);
    struct iovec v[4];
    int n = 0;
    if (s && *s) {
        v[n++] = {const_cast<char*>(s), strlen(s)};
        v[n++] = {const_cast<char*>(": "), 2};
    }
    v[n++] = {const_cast<char*>(text), strlen(text)};
    v[n++] = {const_cast<char*>("\n"), 1};
    writev(2, v, n);
}

}  // extern "C"

/* ------------------------------------------------------------------------------------ */
/* Streams                                                                               */
/* ------------------------------------------------------------------------------------ */

namespace {

enum : unsigned { FILE_EOF = 1, FILE_ERROR = 2, FILE_UNBUFFERED = 4 };

// A stream is its descriptor. Writes go straight to it; reads of standard input go
// through a buffer of the C library's size, so that a question reads the input as the
// C library would; other streams read straight from their descriptor.
struct SmallFile : _IO_FILE {
    int fd;
    unsigned flags;
    unsigned char* buf;
    unsigned char* pos;
    unsigned char* end;
};

unsigned char stdin_buf[BUFSIZ];
SmallFile std_files[3] = {{{}, 0, 0, stdin_buf, stdin_buf, stdin_buf},
                          {{}, 1, 0, nullptr, nullptr, nullptr},
                          {{}, 2, 0, nullptr, nullptr, nullptr}};

SmallFile* small(FILE* f) { return static_cast<SmallFile*>(f); }

int refill(SmallFile* f) {
    if (f->flags & FILE_EOF) return EOF;
    unsigned char c;
    unsigned char* into = f->buf && !(f->flags & FILE_UNBUFFERED) ? f->buf : &c;
    ssize_t n = read(f->fd, into, into == &c ? 1 : BUFSIZ);
    if (n <= 0) {
        f->flags |= n == 0 ? FILE_EOF : FILE_ERROR;
        return EOF;
    }
    if (into == &c) return c;
    f->pos = f->buf + 1;
    f->end = f->buf + n;
    return *f->buf;
}

size_t write_out(SmallFile* f, const void* data, size_t n) {
    const char* p = (const char*)data;
    size_t done = 0;
    while (done < n) {
        ssize_t k = write(f->fd, p + done, n - done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            f->flags |= FILE_ERROR;
            break;
        }
        done += (size_t)k;
    }
    return done;
}

// Input read ahead but not consumed is given back to a seekable descriptor, so that
// what runs after the stub finds it there.
void give_back_input(SmallFile* f) {
    if (f->pos != f->end) lseek(f->fd, f->pos - f->end, SEEK_CUR);
    f->pos = f->end = f->buf;
}

__attribute__((destructor)) void give_back_stdin() { give_back_input(&std_files[0]); }

FILE* new_file(int fd) {
    SmallFile* f = (SmallFile*)calloc(1, sizeof(SmallFile));
    if (f) f->fd = fd;
    return f;
}

int open_flags(const char* mode) {
    int flags = strchr(mode, '+') ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
    if (mode[0] == 'w') flags |= O_CREAT | O_TRUNC;
    if (mode[0] == 'a') flags |= O_CREAT | O_APPEND;
    if (strchr(mode, 'x')) flags |= O_EXCL;
    if (strchr(mode, 'e')) flags |= O_CLOEXEC;
    return flags;
}

}  // namespace

extern "C" {

FILE* const stdin = &std_files[0];
FILE* const stdout = &std_files[1];
FILE* const stderr = &std_files[2];

FILE* fopen(const char* path, const char* mode) {
    if (!strchr("rwa", mode[0])) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = open(path, open_flags(mode), 0666);
    if (fd < 0) return nullptr;
    FILE* f = new_file(fd);
    if (!f) close(fd);
    return f;
}

FILE* fdopen(int fd, const char* mode) {
    if (!strchr("rwa", mode[0])) {
        errno = EINVAL;
        return nullptr;
    }
    if (strchr(mode, 'e')) fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (mode[0] == 'a') fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_APPEND);
    return new_file(fd);
}

int fclose(FILE* stream) {
    SmallFile* f = small(stream);
    int r = close(f->fd);
    if (f < std_files || f >= std_files + 3) free(f);
    return r ? EOF : 0;
}

int fflush(FILE* stream) {
    if (stream && small(stream)->buf) give_back_input(small(stream));
    return 0;
}

int fileno(FILE* stream) { return small(stream)->fd; }

int setvbuf(FILE* stream, char*, int mode, size_t) {
    if (mode == _IONBF) small(stream)->flags |= FILE_UNBUFFERED;
    return 0;
}

int getc(FILE* stream) {
    SmallFile* f = small(stream);
    return f->pos != f->end ? *f->pos++ : refill(f);
}

int fgetc(FILE* stream) { return getc(stream); }

char* fgets(char* s, int size, FILE* stream) {
    if (size <= 1) {
        if (size < 1) return nullptr;
        *s = '\0';
        return s;
    }
    int n = 0;
    while (n < size - 1) {
        int c = getc(stream);
        if (c == EOF) break;
        s[n++] = (char)c;
        if (c == '\n') break;
    }
    if (n == 0) return nullptr;
    s[n] = '\0';
    return s;
}

size_t fread(void* data, size_t size, size_t count, FILE* stream) {
    SmallFile* f = small(stream);
    size_t want = size * count, done = 0;
    if (want == 0) return 0;
    unsigned char* p = (unsigned char*)data;
    while (done < want && f->pos != f->end) p[done++] = *f->pos++;
    while (done < want && !(f->flags & FILE_EOF)) {
        ssize_t k = read(f->fd, p + done, want - done);
        if (k <= 0) {
            f->flags |= k == 0 ? FILE_EOF : FILE_ERROR;
            break;
        }
        done += (size_t)k;
    }
    return done / size;
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
    if (size == 0 || count == 0) return 0;
    return write_out(small(stream), data, size * count) / size;
}

int fputc(int c, FILE* stream) {
    unsigned char b = (unsigned char)c;
    return write_out(small(stream), &b, 1) == 1 ? b : EOF;
}

int putc(int c, FILE* stream) { return fputc(c, stream); }

int fputs(const char* s, FILE* stream) {
    size_t n = strlen(s);
    return write_out(small(stream), s, n) == n ? 0 : EOF;
}

int feof(FILE* stream) { return (small(stream)->flags & FILE_EOF) != 0; }
int ferror(FILE* stream) { return (small(stream)->flags & FILE_ERROR) != 0; }

/* ------------------------------------------------------------------------------------ */
/* Local time                                                                            */
/* ------------------------------------------------------------------------------------ */

long timezone;

void tzset() {
    small_libc::zone_load(getenv("TZ"));
    timezone = small_libc::zone_standard_west();
}

struct tm* localtime_r(const time_t* tp, struct tm* tm) {
    long long t = *tp;
    // Years that int cannot hold are refused, as the C library refuses them.
    if (t < INT_MIN * 31622400LL || t > INT_MAX * 31622400LL) {
        errno = EOVERFLOW;
        return nullptr;
    }
    tzset();
    long east;
    const char* name;
    small_libc::zone_at(t, &tm->tm_isdst, &east, &name);
    tm->tm_gmtoff = east;
    tm->tm_zone = name;
    if (!small_libc::split_time(t + east, tm)) {
        errno = EOVERFLOW;
        return nullptr;
    }
    return tm;
}

struct tm* localtime(const time_t* t) {
    static struct tm tm;
    return localtime_r(t, &tm);
}

/* ------------------------------------------------------------------------------------ */
/* Strings and the environment                                                           */
/* ------------------------------------------------------------------------------------ */

// Byte at a time: the stub uses these on names and options, never on data.
char* strchr(const char* s, int c) {
    for (;; ++s) {
        if (*s == (char)c) return const_cast<char*>(s);
        if (!*s) return nullptr;
    }
}

void* memchr(const void* p, int c, size_t n) {
    const unsigned char* s = (const unsigned char*)p;
    for (; n > 0; --n, ++s)
        if (*s == (unsigned char)c) return const_cast<unsigned char*>(s);
    return nullptr;
}

size_t strlen(const char* s) {
    const char* p = s;
    while (*p) ++p;
    return (size_t)(p - s);
}

char* strrchr(const char* s, int c) {
    const char* last = nullptr;
    for (;; ++s) {
        if (*s == (char)c) last = s;
        if (!*s) return const_cast<char*>(last);
    }
}

char* strcpy(char* d, const char* s) {
    char* r = d;
    while ((*d++ = *s++) != '\0') {
    }
    return r;
}

size_t strcspn(const char* s, const char* reject) {
    size_t n = 0;
    while (s[n] && !strchr(reject, s[n])) ++n;
    return n;
}

int strncmp(const char* a, const char* b, size_t n) {
    for (; n > 0; --n, ++a, ++b)
        if (*a != *b || !*a) return (unsigned char)*a - (unsigned char)*b;
    return 0;
}

char* getenv(const char* name) {
    size_t n = strlen(name);
    if (n == 0 || strchr(name, '=')) return nullptr;
    for (char** e = environ; e && *e; ++e)
        if (!strncmp(*e, name, n) && (*e)[n] == '=') return *e + n + 1;
    return nullptr;
}

/* ------------------------------------------------------------------------------------ */
/* System calls without the C library's fallbacks for kernels before 3.10                */
/* ------------------------------------------------------------------------------------ */

// The status calls of the library all come here; the kernel's struct stat is the
// library's on both machines the stub is built for.
int fstatat(int fd, const char* path, struct stat* st, int flags) {
    return (int)syscall(SYS_newfstatat, fd, path, st, flags);
}

int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    return (int)syscall(SYS_fcntl, fd, cmd, arg);
}

int utimensat(int fd, const char* path, const struct timespec times[2], int flags) {
    return (int)syscall(SYS_utimensat, fd, path, times, flags);
}

// Modes and owners are only ever set on descriptors opened for reading, and by name
// without flags, which the kernel's calls do themselves (the library's versions add a
// detour through /proc for descriptors opened with O_PATH and the flag emulation).
int fchmod(int fd, mode_t mode) { return (int)syscall(SYS_fchmod, fd, mode); }

int fchown(int fd, uid_t uid, gid_t gid) { return (int)syscall(SYS_fchown, fd, uid, gid); }

int fchmodat(int fd, const char* path, mode_t mode, int flags) {
    if (flags != 0) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return (int)syscall(SYS_fchmodat, fd, path, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    unsigned mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, unsigned);
        va_end(ap);
    }
    return (int)syscall(SYS_openat, dir, path, flags | O_LARGEFILE, mode);
}

int open(const char* path, int flags, ...) {
    unsigned mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, unsigned);
        va_end(ap);
    }
    return openat(AT_FDCWD, path, flags, mode);
}

int ioctl(int fd, int request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return (int)syscall(SYS_ioctl, fd, request, arg);
}

int isatty(int fd) {
    struct winsize ws;
    if (syscall(SYS_ioctl, fd, TIOCGWINSZ, &ws) == 0) return 1;
    if (errno != EBADF) errno = ENOTTY;
    return 0;
}

void* mmap(void* at, size_t length, int prot, int flags, int fd, off_t offset) {
    return (void*)syscall(SYS_mmap, at, length, prot, flags, fd, offset);
}

int munmap(void* at, size_t length) { return (int)syscall(SYS_munmap, at, length); }

/* ------------------------------------------------------------------------------------ */
/* Signals                                                                               */
/* ------------------------------------------------------------------------------------ */

// What the kernel takes: the handler, the flags, the function a handler returns to (on
// x86-64 the program gives it; aarch64 has its own) and a mask of 64 signals.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

#if defined(__x86_64__)
extern "C" void vx_signal_return();
asm(".text\n"
    ".type vx_signal_return,@function\n"
    "vx_signal_return:\n"
    "\tmov $15, %eax\n"  // rt_sigreturn
    "\tsyscall\n");
constexpr unsigned long SIGNAL_RESTORER = 0x04000000;  // SA_RESTORER
#endif

int sigaction(int sig, const struct sigaction* sa, struct sigaction* old) {
    KernelSigaction k, o;
    if (sa) {
        k.handler = sa->sa_handler;
        k.flags = (unsigned long)sa->sa_flags;
        k.restorer = nullptr;
#if defined(__x86_64__)
        k.flags |= SIGNAL_RESTORER;
        k.restorer = vx_signal_return;
#endif
        memcpy(&k.mask, &sa->sa_mask, sizeof k.mask);
    }
    int r = (int)syscall(SYS_rt_sigaction, sig, sa ? &k : nullptr, old ? &o : nullptr, sizeof k.mask);
    if (r == 0 && old) {
        memset(old, 0, sizeof *old);
        old->sa_handler = o.handler;
        old->sa_flags = (int)o.flags;
        memcpy(&old->sa_mask, &o.mask, sizeof o.mask);
    }
    return r;
}

void (*signal(int sig, void (*handler)(int)))(int) {
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sa.sa_flags = SA_RESTART;
    return sigaction(sig, &sa, &old) < 0 ? SIG_ERR : old.sa_handler;
}

/* ------------------------------------------------------------------------------------ */
/* Read-only relocations                                                                 */
/* ------------------------------------------------------------------------------------ */

// The C library maps the relocated data read-only only in dynamically linked programs;
// a static one does it here, after its relocations and before any other constructor.
__attribute__((constructor(101))) static void protect_relocations() {
    const ElfW(Phdr)* ph = (const ElfW(Phdr)*)getauxval(AT_PHDR);
    size_t count = getauxval(AT_PHNUM), page = getauxval(AT_PAGESZ);
    uintptr_t base = 0;
    int found = 0;
    for (size_t i = 0; i < count; ++i)
        if (ph[i].p_type == PT_PHDR) base = (uintptr_t)ph - ph[i].p_vaddr, found = 1;
    for (size_t i = 0; found && page && i < count; ++i) {
        if (ph[i].p_type != PT_GNU_RELRO) continue;
        uintptr_t start = (base + ph[i].p_vaddr) & ~(page - 1);
        uintptr_t end = (base + ph[i].p_vaddr + ph[i].p_memsz) & ~(page - 1);
        if (end > start) mprotect((void*)start, end - start, PROT_READ);
    }
}

/* ------------------------------------------------------------------------------------ */
/* Processes and temporary directories                                                   */
/* ------------------------------------------------------------------------------------ */

// The stub runs one thread and registers no fork handlers, so the C library's fork,
// which stops every other thread's use of its locks around the call, reduces to this.
pid_t fork() { return _Fork(); }

char* mkdtemp(char* tmpl) {
    size_t n = strlen(tmpl);
    char* x = tmpl + n - 6;
    if (n < 6 || memcmp(x, "XXXXXX", 6) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    // Names from a sequence seeded by the time, the process and the stack's place; a
    // name that exists already is passed over, as mkdir refuses it.
    struct timespec ts;
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
    unsigned long r =
        (unsigned long)ts.tv_nsec ^ (unsigned long)ts.tv_sec << 30 ^ (uintptr_t)&ts ^ (unsigned long)getpid() << 16;
    for (int tries = 0; tries < 100; ++tries) {
        r = r * 6364136223846793005u + 1442695040888963407u;
        unsigned long v = r >> 16;
        for (int i = 0; i < 6; ++i, v >>= 5) x[i] = (char)('A' + (v & 15) + (v & 16) * 2);
        if (mkdir(tmpl, 0700) == 0) return tmpl;
        if (errno != EEXIST) break;
    }
    memcpy(x, "XXXXXX", 6);
    return nullptr;
}

}  // extern "C"

#endif  // VEXILSFX_LIBC_SMALL_TEST
