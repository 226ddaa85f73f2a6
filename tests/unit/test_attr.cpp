// Unit tests of the mapping of a host's external attributes to a Unix mode, per host
// family, under a umask of 022 and of 077.
#include "vx_test_util.h"

#include "unix_.h"

using namespace vxtest;

namespace {

struct AttrCase {
    const char* what;
    int host;
    uint32_t attributes;
    uint32_t mode;
};

class AttrTest : public VxFixture {
  protected:
    // Runs mapattr() on one host and attribute pair, passing both through G, and returns the mode
    // it left in the current entry.
    uint32_t map(int host, uint32_t attributes) {
        G.current_entry->host = host;
        // A filler that no case expects, so a mapattr() that returns 0 without storing a mode
        // fails the comparison instead of passing on an old value.
        G.current_entry->file_mode = 0xDEADBEEF;
        G.central_entry.external_attributes = attributes;
        EXPECT_EQ(mapattr(), 0);
        return G.current_entry->file_mode;
    }
};

TEST_F(AttrTest, TableUnderUmask022) {
    UmaskScope mask(022);
    // Hosts 1, 2 and 3 are read from the upper attribute bits, the others from the low ones: for
    // host 0, 0x81ED0020 gives 0644, although its upper half is 0100755. The umask clears bits for
    // host 1 too (0777 becomes 0755), but not for 2 and 3.
    const AttrCase cases[] = {
        {"DOS plain file (archive bit)", 0, 0x20, 0644},
        {"DOS read-only", 0, 0x21, 0444},
        {"DOS directory", 0, 0x10, 0755},
        {"DOS read-only directory", 0, 0x11, 0555},
        {"DOS hidden and system bits do not matter", 0, 0x26, 0644},
        {"DOS attributes with high bits set", 0, 0x81ED0020, 0644},
        {"NTFS", 11, 0x20, 0644},
        {"OS/2 directory", 6, 0x10, 0755},
        {"host 18 (any other)", 18, 0, 0644},
        {"host 4", 4, 0x01, 0444},
        {"host 17", 17, 0x10, 0755},
        {"Amiga bits 17 to 19 set", 1, 0x7u << 17, 0755},
        {"Amiga read only", 1, 0x4u << 17, 0444},
        {"Amiga nothing", 1, 0, 0},
        {"Amiga other bits ignored", 1, 0xFFF1FFFF, 0},
        {"Unix regular file 0777, umask not applied", 3, 0100777u << 16, 0100777},
        {"Unix symbolic link 0777", 3, 0120777u << 16, 0120777},
        {"Unix without attributes", 3, 0, 0},
        {"Unix setuid and sticky bits kept", 3, 0104755u << 16 | 0x20, 0104755},
        {"VMS regular file 0640", 2, 0100640u << 16, 0100640},
        {"Unix directory 0700", 3, 040700u << 16 | 0x10, 040700},
    };
    for (const AttrCase& c : cases) {
        uint32_t got = map(c.host, c.attributes);
        EXPECT_EQ(got, c.mode) << c.what << std::oct << ": got 0" << got << ", expected 0" << c.mode;
    }
}

TEST_F(AttrTest, UmaskAppliesToTheOtherHostsOnly) {
    UmaskScope mask(077);
    EXPECT_EQ(map(0, 0x10), 0700u);
    EXPECT_EQ(map(0, 0x20), 0600u);
    EXPECT_EQ(map(1, 0x7u << 17), 0700u);
    // Under 077 a masked 0666 would come back as 0600, so the unchanged value shows that the umask
    // was not applied.
    EXPECT_EQ(map(3, 0100666u << 16), 0100666u);
}

TEST_F(AttrTest, UmaskIsLeftAsItWas) {
    UmaskScope mask(027);
    map(0, 0x20);
    // umask() can only report the mask by replacing it, so the next call puts the value back.
    mode_t now = umask(0);
    umask(now);
    EXPECT_EQ(now, (mode_t)027);
}

}  // namespace
