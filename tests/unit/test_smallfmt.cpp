// The stub's own printf-family formatter against the C library's, on the conversions the
// stub uses and their flags, widths, precisions and lengths.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "smallfmt.h"

namespace {

// Checks the stub's formatter by comparing strings of the form count:text, so a wrong return value
// fails just like a wrong character. ours() builds that string through vx_vsnprintf, and same()
// expects what snprintf gives for the same arguments. Tests with literal expectations call ours()
// directly, while the stream test reads back what vx_vfprintf wrote. The size given to ours() must
// not exceed its 256-byte buffer.
std::string ours(size_t size, const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vx_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    // At size 0 buf is still uninitialized, so it must not be read.
    return std::to_string(n) + ":" + (size ? std::string(buf) : std::string());
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-truncation"
template <typename... A>
void same(const char* fmt, A... args) {
    char want[256];
    int n = snprintf(want, sizeof want, fmt, args...);
    EXPECT_EQ(ours(sizeof want, fmt, args...), std::to_string(n) + ":" + want) << fmt;
}
#pragma GCC diagnostic pop

TEST(SmallFormat, MatchesTheCLibrary) {
    same("plain text, 100%% sure");
    same("[%s] [%-22s] [%22s] [%.3s] [%-8.2s|]", "name", "left", "right", "truncated", "ab");
    same("[%c] [%3c] [%-3c]", 'x', 'y', 'z');
    same("%d %d %d %i", 0, -1, INT_MAX, INT_MIN);
    same("[%5d] [%-5d] [%05d] [%+d] [% d] [%+05d] [%.3d] [%8.3d] [%-08d] [%.0d]", 42, 42, -42, 7, 7, -7, 5, -5, 3, 0);
    same("%u %x %X %o %#x %#X %#o %#o %#x", 4000000000u, 0xbeefu, 0xbeefu, 8u, 255u, 255u, 8u, 0u, 0u);
    same("%08lx %lu %ld %ld", 0x1234abcdUL, ULONG_MAX, LONG_MIN, -5L);
    same("%lld %llu %llx %zu %zd %jd %td", LLONG_MIN, ULLONG_MAX, 0xfedcba9876543210ULL, (size_t)123, (ssize_t)-9,
         (intmax_t)-77, (ptrdiff_t)-3);
    // %hx keeps the low 16 bits: 0x12345 prints as 2345.
    same("%hd %hu %hhd %hhu %hx", (short)-2, (unsigned short)65535, (signed char)-3, (unsigned char)250, 0x12345);
    // A negative * width left-justifies, so -6 pads 3 on the right to six columns; a negative *
    // precision counts as omitted.
    same("[%*d] [%-*d] [%*d] [%.*s] [%.*d]", 6, 1, 6, 2, -6, 3, 2, "abcdef", -1, 4);
    same("%#.0o %.0x|", 0u, 0u);
}

TEST(SmallFormat, BoundsAndLength) {
    // Truncation keeps the NUL and still returns the full length; size 0 writes nothing.
    EXPECT_EQ(ours(5, "%s-%d", "abcdef", 12), "9:abcd");
    EXPECT_EQ(ours(1, "%s", "abc"), "3:");
    EXPECT_EQ(ours(0, "%s", "abc"), "3:");
    EXPECT_EQ(ours(8, "%s", (const char*)nullptr), "6:(null)");
}

// The %d and %s after the floats come out right only if each float is consumed at its own type.
TEST(SmallFormat, FloatsAreNotFormatted) {
    // Floating point is never printed by the stub: the argument is consumed, "?" shown.
    EXPECT_EQ(ours(64, "%f|%d|%Lg|%s", 1.5, 7, (long double)2.5, "end"), "9:?|7|?|end");
}

TEST(SmallFormat, ToAStream) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    std::string big(1000, 'x');
    va_list ap;
    auto put = [&](const char* fmt, ...) {
        va_start(ap, fmt);
        int n = vx_vfprintf(f, fmt, ap);
        va_end(ap);
        return n;
    };
    // 1000 x's, the bar and 42 padded to five columns make 1006.
    EXPECT_EQ(put("%s|%5lu", big.c_str(), 42UL), 1006);
    rewind(f);
    char buf[2048] = {};
    size_t got = fread(buf, 1, sizeof buf, f);
    fclose(f);
    EXPECT_EQ(std::string(buf, got), big + "|   42");
}

}  // namespace
