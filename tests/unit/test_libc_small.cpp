// The static stub's own allocator, sort and error texts (src/libc_small.cpp), built here
// under their own names inside a program of the system's C library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "libc_small.h"

namespace sl = small_libc;

namespace {

// Sizes around every class boundary and the boundary of mapped blocks.
std::vector<size_t> interesting_sizes() {
    std::vector<size_t> sizes = {0, 1, 15, 16, 17};
    for (size_t b = 32; b <= (size_t)1 << 17; b *= 2)
        for (size_t d : {(size_t)17, (size_t)16, (size_t)15, (size_t)1, (size_t)0})
            if (b > d) sizes.push_back(b - d);
    sizes.push_back(32769);  // the output buffer
    sizes.push_back(8196);   // the input buffer
    sizes.push_back(3 << 20);
    return sizes;
}

TEST(SmallAlloc, BlocksAreAlignedSizedAndApart) {
    std::vector<size_t> sizes = interesting_sizes();
    std::vector<unsigned char*> blocks;
    for (size_t i = 0; i < sizes.size(); ++i) {
        unsigned char* p = (unsigned char*)sl::allocate(sizes[i]);
        ASSERT_NE(p, nullptr) << sizes[i];
        EXPECT_EQ((uintptr_t)p % 16, 0u) << sizes[i];
        EXPECT_GE(sl::capacity(p), sizes[i]);
        memset(p, (int)(i + 1), sl::capacity(p));
        blocks.push_back(p);
    }
    // Every block still holds its own pattern: none overlaps another or its header.
    for (size_t i = 0; i < blocks.size(); ++i) {
        size_t n = sl::capacity(blocks[i]);
        EXPECT_EQ(std::count(blocks[i], blocks[i] + n, (unsigned char)(i + 1)), (long)n) << sizes[i];
    }
    for (unsigned char* p : blocks) sl::release(p);
    sl::release(nullptr);
}

TEST(SmallAlloc, FreedBlocksAreReusedSoMemoryStaysFlat) {
    // The pattern of a run: per-entry tables and names allocated and freed again and
    // again. After the first round no new memory may be taken.
    std::mt19937 rng(7);
    std::vector<size_t> sizes;
    for (int i = 0; i < 64; ++i) sizes.push_back(1 + rng() % 30000);
    std::set<void*> first_round;
    for (int round = 0; round < 200; ++round) {
        std::vector<void*> live;
        for (size_t s : sizes) {
            void* p = sl::allocate(s);
            ASSERT_NE(p, nullptr);
            if (round == 0)
                first_round.insert(p);
            else
                ASSERT_TRUE(first_round.count(p)) << "round " << round << " took new memory for " << s;
            live.push_back(p);
        }
        // Freed in an order other than that of allocation, which reorders the free lists.
        std::shuffle(live.begin(), live.end(), rng);
        for (void* p : live) sl::release(p);
        std::shuffle(sizes.begin(), sizes.end(), rng);
    }
}

TEST(SmallAlloc, ReallocateKeepsTheBytes) {
    // Growing within a class, across classes and into mapped blocks, as a list that
    // doubles its room does.
    unsigned char* p = (unsigned char*)sl::reallocate(nullptr, 10);
    ASSERT_NE(p, nullptr);
    size_t have = 10;
    for (size_t i = 0; i < have; ++i) p[i] = (unsigned char)(i * 7);
    for (size_t n : {(size_t)12, (size_t)100, (size_t)5000, (size_t)40000, (size_t)1 << 20, (size_t)3 << 20}) {
        unsigned char* q = (unsigned char*)sl::reallocate(p, n);
        ASSERT_NE(q, nullptr) << n;
        for (size_t i = 0; i < have; ++i) ASSERT_EQ(q[i], (unsigned char)(i * 7)) << "size " << n << " byte " << i;
        for (size_t i = have; i < n; ++i) q[i] = (unsigned char)(i * 7);
        p = q;
        have = n;
    }
    // Shrinking keeps the block.
    EXPECT_EQ(sl::reallocate(p, 5), p);
    sl::release(p);
}

TEST(SmallAlloc, ZeroedBlocksAreZeroEvenWhenReused) {
    for (size_t n : {(size_t)24, (size_t)1000, (size_t)32000, (size_t)70000}) {
        unsigned char* p = (unsigned char*)sl::allocate(n);
        ASSERT_NE(p, nullptr);
        memset(p, 0xA5, n);
        sl::release(p);
        unsigned char* z = (unsigned char*)sl::allocate_zeroed(n, 1);
        ASSERT_NE(z, nullptr);
        if (n <= 32000) {
            EXPECT_EQ(z, p) << "the freed block is the one reused";
        }
        EXPECT_EQ(std::count(z, z + n, 0), (long)n) << n;
        sl::release(z);
    }
}

TEST(SmallAlloc, ImpossibleSizesFailWithENOMEM) {
    // clang-format off
    struct Case {
        size_t count, size;
    } cases[] = {
        {SIZE_MAX, 1},     {SIZE_MAX - 15, 1}, {(size_t)PTRDIFF_MAX, 1}, {SIZE_MAX / 2, 4},
        {(size_t)1 << 33, (size_t)1 << 33},     {SIZE_MAX, SIZE_MAX},
    };
    // clang-format on
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(sl::allocate_zeroed(c.count, c.size), nullptr) << c.count << " x " << c.size;
        EXPECT_EQ(errno, ENOMEM);
        if (c.size == 1) {
            errno = 0;
            EXPECT_EQ(sl::allocate(c.count), nullptr) << c.count;
            EXPECT_EQ(errno, ENOMEM);
        }
    }
    // A failed growth leaves the block as it was.
    char* p = (char*)sl::allocate(100);
    strcpy(p, "kept");
    EXPECT_EQ(sl::reallocate(p, SIZE_MAX - 8), nullptr);
    EXPECT_STREQ(p, "kept");
    sl::release(p);
}

// Elements of an odd size, ordered by key only, so that stability shows.
struct Item {
    uint32_t key;
    uint32_t order;
    unsigned char pad[5];
};

int by_key(const void* a, const void* b) {
    uint32_t x = ((const Item*)a)->key, y = ((const Item*)b)->key;
    return x < y ? -1 : x > y;
}

int by_pointed_string(const void* a, const void* b) { return strcmp(*(const char* const*)b, *(const char* const*)a); }

std::vector<Item> items(size_t n, uint32_t keys, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<Item> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = Item{(uint32_t)(rng() % keys), (uint32_t)i, {}};
    return v;
}

TEST(SmallSort, SortsStablyLikeStableSort) {
    // Lengths around the merge widths; few keys (many ties), many keys, sorted and
    // reversed input.
    for (size_t n : {0, 1, 2, 3, 7, 8, 9, 63, 64, 65, 1000, 4097}) {
        for (uint32_t keys : {1u, 3u, 1000000u}) {
            for (int shape = 0; shape < 3; ++shape) {
                std::vector<Item> v = items(n, keys, (unsigned)(n * 31 + keys));
                auto less = [](const Item& a, const Item& b) { return a.key < b.key; };
                if (shape == 1) std::stable_sort(v.begin(), v.end(), less);
                if (shape == 2) std::reverse(v.begin(), v.end());
                std::vector<Item> want = v;
                std::stable_sort(want.begin(), want.end(), less);
                sl::sort(v.data(), v.size(), sizeof(Item), by_key);
                for (size_t i = 0; i < n; ++i) {
                    ASSERT_EQ(v[i].key, want[i].key)
                        << "n " << n << " keys " << keys << " shape " << shape << " at " << i;
                    ASSERT_EQ(v[i].order, want[i].order) << "n " << n << " keys " << keys << " shape " << shape;
                }
            }
        }
    }
}

TEST(SmallSort, SortsPointersToPathsInReverse) {
    // As the deferred directory attributes are sorted: deepest paths first, and two
    // entries of one directory in the order the archive gave them.
    const char* paths[] = {"a", "a/b", "c", "a/b/c", "b", "a/b", "a"};
    const char* order[7];
    std::copy(paths, paths + 7, order);
    sl::sort(order, 7, sizeof order[0], by_pointed_string);
    const char* want[] = {"c", "b", "a/b/c", "a/b", "a/b", "a", "a"};
    for (int i = 0; i < 7; ++i) EXPECT_STREQ(order[i], want[i]) << i;
    EXPECT_EQ(order[3], paths[1]);
    EXPECT_EQ(order[4], paths[5]);
    EXPECT_EQ(order[5], paths[0]);
    EXPECT_EQ(order[6], paths[6]);
}

TEST(SmallSort, InPlaceFallbackOrders) {
    for (size_t n : {0, 1, 2, 3, 10, 255, 256, 257, 5000}) {
        for (uint32_t keys : {1u, 4u, 1000000u}) {
            std::vector<Item> v = items(n, keys, (unsigned)(n + keys));
            std::multiset<uint32_t> before;
            for (const Item& it : v) before.insert(it.key);
            sl::sort_in_place(v.data(), v.size(), sizeof(Item), by_key);
            for (size_t i = 1; i < n; ++i) ASSERT_LE(v[i - 1].key, v[i].key) << "n " << n << " at " << i;
            std::multiset<uint32_t> after;
            for (const Item& it : v) after.insert(it.key);
            EXPECT_EQ(before, after) << n;
        }
    }
}

TEST(SmallErrorText, GivesTheCLibraryTexts) {
    // The static stub's C library's texts, for values at both ends of the contiguous
    // run and for each value beyond it.
    struct Case {
        int err;
        const char* text;
    } cases[] = {
        {EPERM, "Operation not permitted"},
        {ENOENT, "No such file or directory"},
        {EIO, "I/O error"},
        {E2BIG, "Argument list too long"},
        {ENOMEM, "Out of memory"},
        {EACCES, "Permission denied"},
        {EEXIST, "File exists"},
        {ENOTDIR, "Not a directory"},
        {EMFILE, "No file descriptors available"},
        {ETXTBSY, "Text file busy"},
        {ENOSPC, "No space left on device"},
        {EROFS, "Read-only file system"},
        {EPIPE, "Broken pipe"},
        {ENAMETOOLONG, "Filename too long"},
        {ENOSYS, "Function not implemented"},
        {ENOTEMPTY, "Directory not empty"},
        {ELOOP, "Symbolic link loop"},
        {EOVERFLOW, "Value too large for data type"},
        {EOPNOTSUPP, "Not supported"},
        {ECONNRESET, "Connection reset by peer"},
        {ENOTCONN, "Socket not connected"},
        {ETIMEDOUT, "Operation timed out"},
        {ESTALE, "Stale file handle"},
        {EREMOTEIO, "Remote I/O error"},
        {EDQUOT, "Quota exceeded"},
        {0, "No error information"},
        {-1, "No error information"},
        {41, "No error information"},
        {76, "No error information"},
        {123, "No error information"},
        {4096, "No error information"},
    };
    for (const Case& c : cases) EXPECT_STREQ(sl::error_text(c.err), c.text) << c.err;
    // Every value of the contiguous run has a text of its own.
    std::set<std::string> seen;
    for (int e = 1; e <= 40; ++e) {
        std::string t = sl::error_text(e);
        EXPECT_NE(t, "No error information") << e;
        EXPECT_TRUE(seen.insert(t).second) << e << " repeats " << t;
    }
}

}  // namespace

namespace {

// The zone engine against the system's C library, on zones both read the same way: POSIX
// forms with rules and zone files, at times before the first transition, between
// transitions, right at changes and after the last transition (where the rule holds).
TEST(SmallZone, AgreesWithTheCLibrary) {
    // clang-format off
    const char* zones[] = {
        "UTC", "EST5", "JST-9", "<+0330>-3:30", "UTC-2", "GMT+5",
        "EST5EDT,M3.2.0,M11.1.0", "CET-1CEST,M3.5.0,M10.5.0/3", "AEST-10AEDT,M10.1.0,M4.1.0/3",
        "NZST-12NZDT-13,M9.5.0/2:45,M4.1.0/3", "XYZ3ABC,J60,J300", "XYZ3ABC,60/1,300/-2",
        "<ABC>5<DEF>4,M1.1.0,M12.5.6/25",
        "Europe/Berlin", "America/New_York", "Australia/Sydney", "Asia/Kolkata", ":Europe/London",
        "/usr/share/zoneinfo/America/Sao_Paulo", "Pacific/Chatham", "America/Los_Angeles", "Asia/Tehran", "Etc/GMT-14",
    };
    const long long times[] = {
        -2208988800LL, -86400, -1, 0, 315532800, 631152000, 946684800, 979560000, 995198400, 1200000000,
        1616893199, 1616893200, 1616896799, 1616896800, 1636264800, 1700000000, 2000000000, 2147483647,
        2147483648LL, 4102444800LL, 4354732800LL, 253402300799LL,
    };
    // clang-format on
    const char* saved = getenv("TZ");
    std::string keep = saved ? saved : "";
    for (const char* tz : zones) {
        std::string file = "/usr/share/zoneinfo/" + std::string(tz[0] == ':' ? tz + 1 : tz);
        if (strchr(tz, '/') && access(file.c_str(), R_OK) != 0 && access(tz, R_OK) != 0) continue;  // no zone files
        setenv("TZ", tz, 1);
        tzset();
        sl::zone_load(tz);
        EXPECT_EQ(sl::zone_standard_west(), timezone) << tz;
        for (long long t : times) {
            time_t tt = (time_t)t;
            struct tm want;
            ASSERT_NE(localtime_r(&tt, &want), nullptr);
            int isdst = -1;
            long east = 0;
            const char* name = nullptr;
            sl::zone_at(t, &isdst, &east, &name);
            EXPECT_EQ(isdst, want.tm_isdst) << tz << " at " << t;
            EXPECT_EQ(east, want.tm_gmtoff) << tz << " at " << t;
            EXPECT_STREQ(name, want.tm_zone) << tz << " at " << t;
        }
    }
    if (saved)
        setenv("TZ", keep.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(SmallZone, ReadsLikeTheStaticStubsCLibrary) {
    // Where that library reads a zone its own way: daylight time without rules is always
    // in effect; a name alone is a zone file; an unreadable zone is UTC; TZ empty is UTC.
    struct Case {
        const char* tz;
        long long t;
        long west;
        int isdst;
        long east;
    } cases[] = {
        {"EST5EDT", 979560000, 18000, 1, -14400},
        {"EST5EDT", 995198400, 18000, 1, -14400},
        {"EST5EDT4", 979560000, 18000, 1, -14400},
        {"Nowhere/Land", 995198400, 0, 0, 0},
        {"garbage,,", 995198400, 0, 0, 0},
        {"", 995198400, 0, 0, 0},
        {".", 995198400, 0, 0, 0},
    };
    for (const Case& c : cases) {
        sl::zone_load(c.tz);
        int isdst = -1;
        long east = 1;
        const char* name = nullptr;
        sl::zone_at(c.t, &isdst, &east, &name);
        EXPECT_EQ(sl::zone_standard_west(), c.west) << c.tz;
        EXPECT_EQ(isdst, c.isdst) << c.tz;
        EXPECT_EQ(east, c.east) << c.tz;
    }
}

TEST(SmallZone, SplitsTimesLikeGmtime) {
    std::vector<long long> times = {0,
                                    -1,
                                    59,
                                    60,
                                    86399,
                                    86400,
                                    -86400,
                                    -86401,
                                    951782400,
                                    951868800,
                                    978307199,
                                    4107542400LL,
                                    253402300799LL,
                                    -62135596800LL,
                                    -62167219200LL,
                                    67767976233532799LL};
    std::mt19937_64 rng(3);
    for (int i = 0; i < 20000; ++i) times.push_back((long long)(rng() % 40000000000ULL) - 20000000000LL);
    for (long long t : times) {
        time_t tt = (time_t)t;
        struct tm want, got;
        ASSERT_NE(gmtime_r(&tt, &want), nullptr);
        memset(&got, 0x55, sizeof got);
        ASSERT_TRUE(sl::split_time(t, &got)) << t;
        auto fields = [](const struct tm& x) {
            return std::vector<int>{x.tm_year, x.tm_mon, x.tm_mday, x.tm_hour,
                                    x.tm_min,  x.tm_sec, x.tm_wday, x.tm_yday};
        };
        EXPECT_EQ(fields(got), fields(want)) << t;
    }
    // The first and the last second of the years an int holds.
    struct tm tm;
    EXPECT_TRUE(sl::split_time(67768036191676799LL, &tm));
    EXPECT_EQ(tm.tm_year, INT32_MAX);
    EXPECT_FALSE(sl::split_time(67768036191676800LL, &tm));
    EXPECT_TRUE(sl::split_time(-67768040609740800LL, &tm));
    EXPECT_EQ(tm.tm_year, INT32_MIN);
    EXPECT_FALSE(sl::split_time(-67768040609740801LL, &tm));
}

}  // namespace
