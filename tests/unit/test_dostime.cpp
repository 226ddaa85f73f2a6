// Unit tests of the DOS date and time conversion (checked against the C library's own
// calendar in UTC and in a zone five hours west) and of the freshen/update comparison
// with a file on disk.
#include "vx_test_util.h"

#include <sys/time.h>

#include "fileio.h"

using namespace vxtest;

namespace {

unsigned dos_date(int y, int m, int d) { return (unsigned)(((y - 1980) << 9) | (m << 5) | d); }
unsigned dos_time(int hh, int mm, int ss) { return (unsigned)((hh << 11) | (mm << 5) | (ss / 2)); }

time_t utc(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    t.tm_hour = hh;
    t.tm_min = mm;
    t.tm_sec = ss;
    return timegm(&t);
}

static_assert(sizeof(time_t) >= 8, "the dates after 2038 need a wide time type");

TEST(DosTime, FixedPointsInUtc) {
    TzScope tz("UTC0");
    EXPECT_EQ(dos_to_unix_time(dos_date(1980, 1, 1), 0), (time_t)315532800);
    EXPECT_EQ(dos_to_unix_time(dos_date(1984, 2, 29), dos_time(12, 0, 0)), utc(1984, 2, 29, 12));
    EXPECT_EQ(dos_to_unix_time(dos_date(1984, 3, 1), 0), utc(1984, 2, 29, 12) + 12 * 3600) << "the leap day counts";
    EXPECT_EQ(dos_to_unix_time(dos_date(2100, 3, 1), 0) - dos_to_unix_time(dos_date(2100, 2, 28), 0), 86400)
        << "2100 is no leap year";
    EXPECT_EQ(dos_to_unix_time(dos_date(2101, 1, 1), 0) - dos_to_unix_time(dos_date(2100, 1, 1), 0), 365 * 86400);
    EXPECT_EQ(dos_to_unix_time(dos_date(2101, 1, 1), 0), utc(2101, 1, 1));
    EXPECT_EQ(dos_to_unix_time(dos_date(2107, 12, 31), dos_time(23, 59, 58)), utc(2107, 12, 31, 23, 59, 58));
    EXPECT_EQ(dos_to_unix_time(dos_date(2001, 2, 3), dos_time(4, 5, 6)), utc(2001, 2, 3, 4, 5, 6));
}

TEST(DosTime, EveryMonthOfEveryYearMatchesTheCalendar) {
    TzScope tz("UTC0");
    for (int y = 1980; y <= 2107; ++y) {
        for (int m = 1; m <= 12; ++m) {
            for (int d : {1, 28}) {
                time_t got = dos_to_unix_time(dos_date(y, m, d), dos_time(13, 37, 42));
                ASSERT_EQ(got, utc(y, m, d, 13, 37, 42)) << y << "-" << m << "-" << d;
            }
        }
        // The last day of February, whatever the year.
        int feb = (y % 4 == 0 && y != 2100) ? 29 : 28;
        ASSERT_EQ(dos_to_unix_time(dos_date(y, 2, feb), 0), utc(y, 2, feb)) << y;
        ASSERT_EQ(dos_to_unix_time(dos_date(y, 12, 31), 0), utc(y, 12, 31)) << y;
    }
}

TEST(DosTime, FieldsAreNotRangeChecked) {
    TzScope tz("UTC0");
    // Day 0 is the last day of the month before.
    EXPECT_EQ(dos_to_unix_time(dos_date(1980, 3, 0), 0), utc(1980, 2, 29));
    // Hours of 24 to 31 and minutes of 60 to 63 simply add their seconds.
    EXPECT_EQ(dos_to_unix_time(dos_date(1990, 5, 5), (unsigned)((25 << 11) | (63 << 5))),
              utc(1990, 5, 5) + 25 * 3600 + 63 * 60);
    // The seconds field holds halves: 29 gives 58 seconds.
    EXPECT_EQ(dos_to_unix_time(dos_date(1990, 5, 5), 29), utc(1990, 5, 5) + 58);
}

TEST(DosTime, MonthsOutsideTheTableDoNotCrash) {
    TzScope tz("UTC0");
    time_t start = utc(1999, 1, 1), end = utc(2001, 1, 1);
    for (int m : {0, 13, 14, 15}) {
        time_t t = dos_to_unix_time(dos_date(2000, m, 10), 0);
        // Whatever the month is taken as, the result stays near the year given.
        EXPECT_GE(t, start) << "month " << m;
        EXPECT_LT(t, end) << "month " << m;
    }
}

TEST(DosTime, ZoneFiveHoursWest) {
    const unsigned dates[][2] = {
        {dos_date(1980, 1, 1), 0},
        {dos_date(1984, 2, 29), dos_time(12, 0, 0)},
        {dos_date(2000, 7, 15), dos_time(23, 30, 10)},
        {dos_date(2100, 3, 1), 0},
        {dos_date(2101, 1, 1), 0},
    };
    time_t in_utc[5];
    {
        TzScope tz("UTC0");
        for (int i = 0; i < 5; ++i) in_utc[i] = dos_to_unix_time(dates[i][0], dates[i][1]);
    }
    TzScope tz("EST5");
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(dos_to_unix_time(dates[i][0], dates[i][1]), in_utc[i] + 5 * 3600) << "date " << i;
}

TEST(DosTime, DaylightSavingTimeIsTakenOff) {
    // Five hours west with daylight saving time from March to November: a summer time
    // is four hours behind UTC, a winter time five.
    TzScope tz("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(dos_to_unix_time(dos_date(2000, 7, 15), dos_time(12, 0, 0)), utc(2000, 7, 15, 16));
    EXPECT_EQ(dos_to_unix_time(dos_date(2000, 1, 15), dos_time(12, 0, 0)), utc(2000, 1, 15, 17));
}

// --- check_for_newer ---

class NewerTest : public VxFixture {
  protected:
    void SetUp() override {
        VxFixture::SetUp();
        path_ = dir_.file("f");
        ASSERT_TRUE(write_file(path_, "x"));
        // The entry's DOS time: 2010-06-15 10:20:30 (even seconds).
        G.local_header.mod_date = (uint16_t)dos_date(2010, 6, 15);
        G.local_header.mod_time = (uint16_t)dos_time(10, 20, 30);
        entry_time_ = utc(2010, 6, 15, 10, 20, 30);
    }
    void set_mtime(time_t t) {
        struct timeval tv[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimes(path_.c_str(), tv), 0);
    }
    void set_ut_extra(uint32_t mtime) {
        static unsigned char field[9];
        const unsigned char head[] = {0x55, 0x54, 0x05, 0x00, 0x01};
        memcpy(field, head, 5);
        field[5] = (unsigned char)mtime;
        field[6] = (unsigned char)(mtime >> 8);
        field[7] = (unsigned char)(mtime >> 16);
        field[8] = (unsigned char)(mtime >> 24);
        G.extra_field = (unsigned char*)malloc(9);
        memcpy(G.extra_field, field, 9);
        G.local_header.extra_length = 9;
    }
    TzScope tz_{"UTC0"};
    TempDir dir_;
    std::string path_;
    time_t entry_time_ = 0;
};

TEST_F(NewerTest, AbsentFile) { EXPECT_EQ(check_for_newer(dir_.file("missing").c_str()), FILE_ABSENT); }

TEST_F(NewerTest, DosTimeComparison) {
    set_mtime(entry_time_);
    EXPECT_EQ(check_for_newer(path_.c_str()), FILE_NOT_OLDER) << "equal times are not older";
    set_mtime(entry_time_ - 1);
    EXPECT_EQ(check_for_newer(path_.c_str()), FILE_NOT_OLDER) << "an odd time is raised to the next even second";
    set_mtime(entry_time_ - 2);
    EXPECT_EQ(check_for_newer(path_.c_str()), FILE_OLDER);
    set_mtime(entry_time_ + 1);
    EXPECT_EQ(check_for_newer(path_.c_str()), FILE_NOT_OLDER);
    // The status lands in stat_buf.
    EXPECT_EQ(G.stat_buf.st_mtime, entry_time_ + 1);
}

TEST_F(NewerTest, ExtraFieldTimeIsComparedExactly) {
    // The extra field's time differs from the DOS time, and it wins.
    const time_t t = entry_time_ + 1001;  // odd
    set_ut_extra((uint32_t)t);
    set_mtime(t - 1);
    EXPECT_EQ(check_for_newer(path_.c_str()), FILE_OLDER) << "no rounding for an exact time";
    set_mtime(t);
    EXPECT_EQ(check_for_newer(path_.c_str()), FILE_NOT_OLDER);
    set_mtime(entry_time_ + 500);  // newer than the DOS time, older than the extra field's
    EXPECT_EQ(check_for_newer(path_.c_str()), FILE_OLDER);
}

TEST_F(NewerTest, ExtraFieldWithoutAModificationTime) {
    // A "Ux" block carries no time: the DOS time decides.
    G.extra_field = (unsigned char*)malloc(8);
    const unsigned char ux[] = {0x55, 0x78, 0x04, 0x00, 1, 0, 2, 0};
    memcpy(G.extra_field, ux, 8);
    G.local_header.extra_length = 8;
    set_mtime(entry_time_ - 1);
    EXPECT_EQ(check_for_newer(path_.c_str()), FILE_NOT_OLDER);
    set_mtime(entry_time_ - 2);
    EXPECT_EQ(check_for_newer(path_.c_str()), FILE_OLDER);
}

TEST_F(NewerTest, SymbolicLinkIsNotFollowed) {
    // The link itself takes the name: its own time counts, and a dangling one exists.
    std::string link = dir_.file("l");
    ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
    set_mtime(entry_time_ - 100);
    EXPECT_EQ(check_for_newer(link.c_str()), FILE_NOT_OLDER) << "the link was made just now";
    struct timeval tv[2] = {{entry_time_ - 100, 0}, {entry_time_ - 100, 0}};
    ASSERT_EQ(lutimes(link.c_str(), tv), 0);
    set_mtime(entry_time_ + 100);
    EXPECT_EQ(check_for_newer(link.c_str()), FILE_OLDER) << "the target's time does not count";
    std::string dangling = dir_.file("d");
    ASSERT_EQ(symlink("nowhere", dangling.c_str()), 0);
    EXPECT_EQ(check_for_newer(dangling.c_str()), FILE_NOT_OLDER);
}

}  // namespace
