// Unit tests of the check of zone files before the C library reads them: a sound file,
// every shorter cut of it, and files whose counts or indices lie.
#include "vx_test_util.h"

#include <string>

#include "tzfile.h"

using namespace vxtest;

namespace {

// Appends the value with its highest byte first, as zone files store numbers: 3600 is 0x0E10 and
// becomes 00 00 0E 10.
void put32(std::string& s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s += (char)(v >> shift & 0xFF);
}

// The defaults describe a sound file, and a test changes just what it wants wrong. The 9
// characters are "CET" and "CEST" with their NULs, so the second abbreviation starts at 4.
struct Zone {
    char version = '2';
    uint32_t isut = 0, isstd = 0, leap = 0, times = 2, types = 2, chars = 9;
    unsigned char second_index = 1;  // the type of the second transition
    unsigned char abbreviation = 4;  // the second type's abbreviation
    std::string rule = "CET-1CEST,M3.5.0,M10.5.0/3";
    std::string tail;                // bytes after the closing newline
};

// 44 bytes: 4 of magic, the version, 15 reserved and six counts of 4 bytes. The counts start at
// offset 20, in the order of the list below.
std::string header(const Zone& z) {
    std::string s = "TZif";
    s += z.version;
    s += std::string(15, '\0');
    for (uint32_t c : {z.isut, z.isstd, z.leap, z.times, z.types, z.chars}) put32(s, c);
    return s;
}

// A zone file of two types ("CET", "CEST") and two transitions, in both blocks.
std::string zone_file(const Zone& z) {
    std::string s = header(z);
    for (int time_size : {4, 8}) {
        if (time_size == 8) s += header(z);
        for (uint32_t i = 0; i < z.times; ++i) {
            // The times are positive and fit 32 bits, so the upper half of the 8-byte form is
            // zero.
            if (time_size == 8) put32(s, 0);
            put32(s, 1000000000u + i * 15000000u);
        }
        for (uint32_t i = 0; i < z.times; ++i) s += (char)(i == 1 ? z.second_index : 0);
        for (uint32_t i = 0; i < z.types; ++i) {
            put32(s, i == 0 ? 3600 : 7200);
            s += (char)(i == 0 ? 0 : 1);
            s += (char)(i == 0 ? 0 : z.abbreviation);
        }
        // The length 9 is needed because the literal has a NUL inside. With chars = 8 the cut
        // removes just the NUL that ends "CEST".
        s += std::string("CET\0CEST\0", 9).substr(0, z.chars);
        s += std::string(z.isstd + z.isut, '\0');
    }
    return s + "\n" + z.rule + "\n" + z.tail;
}

bool sound(const std::string& s) { return zone_file_sound((const unsigned char*)s.data(), s.size()); }

TEST(ZoneFile, SoundFilesPass) {
    EXPECT_TRUE(sound(zone_file(Zone{})));
    Zone empty_rule;
    empty_rule.rule = "";
    EXPECT_TRUE(sound(zone_file(empty_rule)));
    Zone v3;
    v3.version = '3';
    EXPECT_TRUE(sound(zone_file(v3)));
}

TEST(ZoneFile, EveryCutIsRefused) {
    // With the default values this is 186 bytes: blocks of 75 and 83 and a rule part of 28. The
    // longest cut lacks only the closing newline.
    std::string whole = zone_file(Zone{});
    for (size_t n = 0; n < whole.size(); ++n) EXPECT_FALSE(sound(whole.substr(0, n))) << n << " bytes";
}

TEST(ZoneFile, LyingFilesAreRefused) {
    struct Case {
        const char* what;
        Zone z;
    };
    std::vector<Case> cases;
    // Every case starts from a fresh sound zone, so the one change made to it is what causes the
    // refusal.
    auto with = [&](const char* what, auto change) {
        Zone z;
        change(z);
        cases.push_back({what, z});
    };
    with("version 1", [](Zone& z) { z.version = '\0'; });
    with("a transition to a type beyond the table", [](Zone& z) { z.second_index = 2; });
    with("an abbreviation beyond the characters", [](Zone& z) { z.abbreviation = 9; });
    with("abbreviations without their NUL", [](Zone& z) { z.chars = 8; });
    // The transitions go as well; otherwise they would refer to types that do not exist and the
    // file could be refused for that reason.
    with("no type", [](Zone& z) { z.types = 0, z.times = 0; });
    with("a standard/wall count unlike the types", [](Zone& z) { z.isstd = 1; });
    with("a newline inside the rule", [](Zone& z) { z.rule = "CET-1\nCEST"; });
    with("bytes after the rule", [](Zone& z) { z.tail = "x"; });
    for (const Case& c : cases) EXPECT_FALSE(sound(zone_file(c.z))) << c.what;

    // Counts far beyond the file, and a file whose only newline is its last byte.
    std::string huge = zone_file(Zone{});
    // Offset 32 is the highest byte of the first block's transition count, which turns 2 into
    // 0x7F000002, over two billion.
    huge[20 + 12] = '\x7f';
    EXPECT_FALSE(sound(huge));
    std::string v1 = header(Zone{}) + std::string(60, 'x') + "\n";
    v1[4] = '\0';
    EXPECT_FALSE(sound(v1));
    // The header announces 31 bytes of data for the first block, but only 20 follow.
    std::string short_v2 = header(Zone{}).substr(0, 44) + std::string(20, '\0');
    EXPECT_FALSE(sound(short_v2));
}

TEST(ZoneFile, UsableNamesAFileOnlyWhenItIsSound) {
    TempDir dir;
    std::string good = dir.path() + "/good", bad = dir.path() + "/bad";
    write_file(good, zone_file(Zone{}));
    // 80 bytes hold the whole first block of 75 and just 5 bytes of the second header.
    write_file(bad, zone_file(Zone{}).substr(0, 80));
    EXPECT_TRUE(zone_usable(good.c_str()));
    // A leading ":" in a TZ value introduces a file name, so the check has to look behind it.
    EXPECT_TRUE(zone_usable((":" + good).c_str()));
    EXPECT_FALSE(zone_usable(bad.c_str()));
    EXPECT_FALSE(zone_usable((":" + bad).c_str()));
    // The answer is false only for a file that is there and fails the check; a missing file, like
    // a rule string, gives nothing to refuse.
    EXPECT_TRUE(zone_usable((dir.path() + "/absent").c_str()));
    EXPECT_TRUE(zone_usable(dir.path().c_str())) << "a directory is no zone file";
    EXPECT_TRUE(zone_usable(""));
    EXPECT_TRUE(zone_usable("CET-1CEST,M3.5.0,M10.5.0/3"));
}

}  // namespace
