// Unit tests of the extra-field scanner: a table of fields built from "UT", "UX", "Ux"
// and foreign blocks, with the result bits and the times and IDs each one must give.
#include "vx_test_util.h"

#include <sys/mman.h>

#include "records.h"

using namespace vxtest;

namespace {

// Low byte first, so the ID 0x5455 becomes the bytes 0x55 0x54, which read "UT".
std::string le16(unsigned v) { return bytes({(int)(v & 0xFF), (int)((v >> 8) & 0xFF)}); }
std::string le32(uint32_t v) {
    return bytes({(int)(v & 0xFF), (int)((v >> 8) & 0xFF), (int)((v >> 16) & 0xFF), (int)((v >> 24) & 0xFF)});
}
// A four-byte header, ID then data size, goes before the data. The size is always the true one
// here; block_sized is for sizes that lie.
std::string block(unsigned id, const std::string& data) { return le16(id) + le16((unsigned)data.size()) + data; }
// A block whose size field says `size` whatever data follow.
std::string block_sized(unsigned id, unsigned size, const std::string& data) { return le16(id) + le16(size) + data; }

// The flags byte and the list of times are independent, so a test can promise more than it
// delivers: ut(0x03, {1000}) announces two times but holds 5 data bytes, the flags and one time.
// Times are written in the order given, modification time first when its bit is set.
std::string ut(int flags, std::initializer_list<uint32_t> times) {
    std::string d = bytes({flags});
    for (uint32_t t : times) d += le32(t);
    return block(0x5455, d);
}
// The access time comes first here, the reverse of a UT block that holds both times.
std::string ux_old(uint32_t atime, uint32_t mtime) { return block(0x5855, le32(atime) + le32(mtime)); }
// The same block with two 16-bit IDs behind the times, 12 data bytes instead of 8.
std::string ux_old_ids(uint32_t atime, uint32_t mtime, unsigned uid, unsigned gid) {
    return block(0x5855, le32(atime) + le32(mtime) + le16(uid) + le16(gid));
}
// IDs only, 4 data bytes and no times.
std::string ux_new(unsigned uid, unsigned gid) { return block(0x7855, le16(uid) + le16(gid)); }

// No case expects -7 as a real time, so finding it afterwards proves that the scanner did not
// write the field.
constexpr int32_t U = -7;          // "left as the caller set it"
constexpr uint16_t UID0 = 0xEEEE;  // likewise for the IDs

// One row of the table: the input field, which outputs the caller asks for, and what must come
// back. The expected times and IDs are compared even when they were not asked for, and must then
// still hold the marks U and UID0.
struct ExtraCase {
    const char* what;
    std::string field;
    bool want_times;
    bool want_ids;
    // The low bits tell which times were found, 0x001 modification, 0x002 access and 0x004
    // creation; 0x100 says that IDs were found. ut(0x07, {1000, 2000}) has room for two times
    // only, so 0x007 shrinks to 0x003.
    unsigned result;
    ExtraTimes times;  // expected {atime, mtime, ctime}
    uint16_t uid, gid;
};

TEST(ExtraScan, NullFieldAndZeroLength) {
    ExtraTimes t = {U, U, U};
    uint16_t ids[2] = {UID0, UID0};
    // A null field must give 0 even though the length claims 10 bytes.
    EXPECT_EQ(ef_scan_for_qvux(nullptr, 10, 0, &t, ids), 0u);
    std::string f = ut(1, {123});
    EXPECT_EQ(ef_scan_for_qvux((const unsigned char*)f.data(), 0, 0, &t, ids), 0u);
    EXPECT_EQ(t.mtime, U);
}

// The rows with several blocks fix who wins. A UT block replaces the time bits of an earlier UX
// but not times it lacks itself: UX (1000, 2000) then UT 0x01 with 3000 gives 0x001, yet atime
// keeps 1000. A UX block after a UT or Ux block is ignored entirely. A Ux after a UX replaces the
// IDs and clears the time bits, though the times already written stay.
TEST(ExtraScan, Table) {
    // clang-format off
    const ExtraCase cases[] = {
        {"1 byte", bytes({0x55}), true, true, 0, {U, U, U}, UID0, UID0},
        {"3 bytes", bytes({0x55, 0x54, 0x00}), true, true, 0, {U, U, U}, UID0, UID0},
        {"UT 0x03 with 9 bytes", ut(0x03, {1000, 2000}), true, true, 0x003, {2000, 1000, U}, UID0, UID0},
        {"UT 0x07 with 13 bytes", ut(0x07, {1000, 2000, 3000}), true, true, 0x007, {2000, 1000, 3000}, UID0, UID0},
        {"UT 0x03 with only 5 bytes", ut(0x03, {1000}), true, true, 0x001, {U, 1000, U}, UID0, UID0},
        {"UT 0x01 with 1 byte", ut(0x01, {}), true, true, 0, {U, U, U}, UID0, UID0},
        {"UT 0x02: the access time comes first", ut(0x02, {5000}), true, true, 0x002, {5000, U, U}, UID0, UID0},
        {"UT 0x05 with 9 bytes", ut(0x05, {1000, 3000}), true, true, 0x005, {U, 1000, 3000}, UID0, UID0},
        {"UT 0x07 with 9 bytes drops the creation time", ut(0x07, {1000, 2000}), true, true, 0x003,
         {2000, 1000, U}, UID0, UID0},
        {"UT with 0 data bytes", block(0x5455, ""), true, true, 0, {U, U, U}, UID0, UID0},
        {"UT flag bits above bit 2 pass", ut(0xF9, {1000}), true, true, 0xF9, {U, 1000, U}, UID0, UID0},
        {"UT without a times record", ut(0x03, {1000, 2000}), false, true, 0, {U, U, U}, UID0, UID0},
        {"UT negative time", ut(0x01, {0xFFFFFF00u}), true, true, 0x001, {U, -256, U}, UID0, UID0},
        {"UX of 8 bytes", ux_old(1000, 2000), true, true, 0x003, {1000, 2000, U}, UID0, UID0},
        {"UX of 12 bytes with ids", ux_old_ids(1000, 2000, 501, 20), true, true, 0x103, {1000, 2000, U}, 501, 20},
        {"UX of 12 bytes without ids", ux_old_ids(1000, 2000, 501, 20), true, false, 0x003, {1000, 2000, U}, UID0,
         UID0},
        {"UX of 12 bytes without times", ux_old_ids(1000, 2000, 501, 20), false, true, 0x100, {U, U, U}, 501, 20},
        {"UX of 7 bytes is ignored", block(0x5855, le32(1000) + bytes({1, 2, 3})), true, true, 0, {U, U, U}, UID0,
         UID0},
        {"UX of 10 bytes gives no ids", block(0x5855, le32(1000) + le32(2000) + le16(7)), true, true, 0x003,
         {1000, 2000, U}, UID0, UID0},
        {"Ux of 4 bytes", ux_new(0x1234, 0x5678), true, true, 0x100, {U, U, U}, 0x1234, 0x5678},
        {"Ux with ids null", ux_new(0x1234, 0x5678), true, false, 0, {U, U, U}, UID0, UID0},
        {"Ux of 3 bytes", block(0x7855, bytes({1, 2, 3})), true, true, 0, {U, U, U}, UID0, UID0},
        {"UX then UT 0x01", ux_old(1000, 2000) + ut(0x01, {3000}), true, true, 0x001, {1000, 3000, U}, UID0, UID0},
        {"UX with ids then UT keeps the ids", ux_old_ids(1000, 2000, 9, 8) + ut(0x01, {3000}), true, true, 0x101,
         {1000, 3000, U}, 9, 8},
        {"UT then UX", ut(0x01, {3000}) + ux_old_ids(1000, 2000, 9, 8), true, true, 0x001, {U, 3000, U}, UID0, UID0},
        {"Ux then UX", ux_new(5, 6) + ux_old_ids(1000, 2000, 9, 8), true, true, 0x100, {U, U, U}, 5, 6},
        {"UX then Ux", ux_old_ids(1000, 2000, 9, 8) + ux_new(5, 6), true, true, 0x100, {1000, 2000, U}, 5, 6},
        {"UT then Ux", ut(0x03, {1000, 2000}) + ux_new(5, 6), true, true, 0x103, {2000, 1000, U}, 5, 6},
        {"Ux then UT", ux_new(5, 6) + ut(0x01, {1000}), true, true, 0x101, {U, 1000, U}, 5, 6},
        {"two UT blocks: the last counts", ut(0x03, {1000, 2000}) + ut(0x01, {3000}), true, true, 0x001,
         {2000, 3000, U}, UID0, UID0},
        {"foreign blocks are passed over", block(0x0001, std::string(16, '\x55')) + ut(0x01, {1000}) +
                                               block(0xCAFE, "xyz"),
         true, true, 0x001, {U, 1000, U}, UID0, UID0},
        {"block running past the end stops the scan", ut(0x01, {1000}) + block_sized(0x7855, 40, le16(1) + le16(2)),
         true, true, 0x001, {U, 1000, U}, UID0, UID0},
        {"first block already too long", block_sized(0x5455, 9, bytes({1, 1, 2, 3, 4})), true, true, 0,
         {U, U, U}, UID0, UID0},
        {"trailing 3 bytes after a block", ut(0x01, {1000}) + bytes({0x55, 0x54, 0x01}), true, true, 0x001,
         {U, 1000, U}, UID0, UID0},
        {"size field exactly to the end", ut(0x01, {1000}) + block(0x7855, le16(3) + le16(4)), true, true, 0x101,
         {U, 1000, U}, 3, 4},
    };
    // clang-format on
    for (const ExtraCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Set afresh for each row, since the scanner leaves alone what it does not find and values
        // of the row before would show through.
        ExtraTimes t = {U, U, U};
        uint16_t ids[2] = {UID0, UID0};
        // A null pointer stands for an output the caller does not want; t and ids then keep their
        // marks for the checks below.
        unsigned r = ef_scan_for_qvux((const unsigned char*)c.field.data(), (unsigned)c.field.size(), 0,
                                      c.want_times ? &t : nullptr, c.want_ids ? ids : nullptr);
        EXPECT_EQ(r, c.result) << std::hex << "result 0x" << r;
        EXPECT_EQ(t.atime, c.times.atime);
        EXPECT_EQ(t.mtime, c.times.mtime);
        EXPECT_EQ(t.ctime, c.times.ctime);
        EXPECT_EQ(ids[0], c.uid);
        EXPECT_EQ(ids[1], c.gid);
    }
}

TEST(ExtraScan, LengthShorterThanTheBufferIsHonoured) {
    // The caller's length, not the bytes behind it, bounds the scan.
    std::string f = ut(0x01, {1000}) + ux_new(5, 6);
    ExtraTimes t = {U, U, U};
    uint16_t ids[2] = {UID0, UID0};
    // 9 bytes are exactly the UT block: 4 of header, 1 of flags and 4 of time. The Ux block behind
    // it is well formed, so only the length keeps its IDs out.
    unsigned r = ef_scan_for_qvux((const unsigned char*)f.data(), 9, 0, &t, ids);
    EXPECT_EQ(r, 0x001u);
    EXPECT_EQ(ids[0], UID0);
}

// A page of readable memory between two pages that cannot be touched: a field put at the
// end of the middle page (or at its start) has nothing readable after it (or before it).
class GuardedPage {
  public:
    GuardedPage() {
        page_ = (size_t)sysconf(_SC_PAGESIZE);
        // All three pages start out untouchable; only the middle one is opened below, which leaves
        // a guard on either side.
        void* m = mmap(nullptr, 3 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // base_ stays null on failure, which ok() reports and the destructor respects.
        if (m == MAP_FAILED) return;
        base_ = static_cast<unsigned char*>(m);
        if (mprotect(base_ + page_, page_, PROT_READ | PROT_WRITE) != 0) {
            munmap(base_, 3 * page_);
            base_ = nullptr;
        }
    }
    ~GuardedPage() {
        if (base_) munmap(base_, 3 * page_);
    }
    // The object owns its mapping; a copy would unmap the same pages a second time.
    GuardedPage(const GuardedPage&) = delete;
    GuardedPage& operator=(const GuardedPage&) = delete;
    bool ok() const { return base_ != nullptr; }
    // The first n bytes of s, placed so that they end where the readable page ends.
    const unsigned char* at_end(const std::string& s, size_t n) {
        // base_ + 2 * page_ is the first byte of the last guard page. With 4096-byte pages and n =
        // 9 the field takes offsets 8183 to 8191, and reading offset 8192 faults. For n = 0 the
        // pointer itself is already out of bounds to read. n must not exceed one page.
        unsigned char* p = base_ + 2 * page_ - n;
        memcpy(p, s.data(), n);
        return p;
    }
    // Guards the front only: the byte before the field is untouchable, while the bytes behind it
    // are readable.
    const unsigned char* at_start(const std::string& s, size_t n) {
        memcpy(base_ + page_, s.data(), n);
        return base_ + page_;
    }

  private:
    size_t page_ = 0;
    unsigned char* base_ = nullptr;
};

TEST(ExtraScan, ReadsNoByteOutsideTheField) {
    // Every field whole and cut short at every length, against a page that cannot be
    // read: a byte read past the end (or before the start) kills the child that scans.
    // clang-format off
    const std::string fields[] = {
        ut(0x07, {1, 2, 3}), ut(0x07, {}), block(0x5455, ""), ux_old_ids(1, 2, 3, 4), ux_new(1, 2),
        block_sized(0x5855, 12, le32(1)), bytes({0x55, 0x54, 0x0D}), ut(0xFF, {1}),
        ut(0x01, {5}) + ux_new(1, 2) + block_sized(0x7855, 4, ""),
    };
    // clang-format on
    GuardedPage guard;
    // Must come before any placing, since at_end and at_start compute from base_ without checking
    // it.
    ASSERT_TRUE(guard.ok());
    auto scan_all = [&](bool at_end) {
        for (const std::string& f : fields) {
            // Runs from 0 up to and including the full size, so cuts fall inside headers, flags
            // and times as well as between blocks.
            for (size_t n = 0; n <= f.size(); ++n) {
                // Printed before the scans, so if the child dies the last line names the field and
                // length responsible.
                fprintf(stderr, "field of %zu bytes cut to %zu\n", f.size(), n);
                const unsigned char* p = at_end ? guard.at_end(f, n) : guard.at_start(f, n);
                ExtraTimes t = {0, 0, 0};
                uint16_t ids[2] = {0, 0};
                ef_scan_for_qvux(p, (unsigned)n, 0, &t, ids);
                // The results are not looked at; these calls repeat the scan with one output null,
                // so that those paths are bounded too.
                ef_scan_for_qvux(p, (unsigned)n, 1, &t, nullptr);
                ef_scan_for_qvux(p, (unsigned)n, 0, nullptr, ids);
            }
        }
    };
    // The child reaches _exit(0) only when every scan has returned. A forbidden read ends it by a
    // signal instead, which is not an exit with code 0, and the test process itself lives on.
    EXPECT_EXIT((scan_all(true), _exit(0)), ::testing::ExitedWithCode(0), "") << "at the end of the page";
    EXPECT_EXIT((scan_all(false), _exit(0)), ::testing::ExitedWithCode(0), "") << "at the start of the page";
}

}  // namespace
