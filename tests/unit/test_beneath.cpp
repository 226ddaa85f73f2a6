// Unit tests of the walk beneath the start directory, run in a fresh working directory:
// links on the way (relative, absolute, dangling, to the outside), "..", the limit of 40
// links, a directory moved out of the tree while it is kept, and the kept directory
// itself (reused while in place, dropped when asked, never outside a run).
#include "vx_test_util.h"

#include "beneath.h"
#include "unix_.h"

using namespace vxtest;

namespace {

struct stat status_of(int fd) {
    struct stat st;
    memset(&st, 0, sizeof st);
    EXPECT_EQ(fstat(fd, &st), 0);
    return st;
}

struct stat status_of(const std::string& path) {
    struct stat st;
    memset(&st, 0, sizeof st);
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

bool same(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

class BeneathTest : public VxFixture {
  protected:
    void SetUp() override {
        VxFixture::SetUp();
        ASSERT_TRUE(cwd_.ok());
        ASSERT_EQ(mkdir("real", 0755), 0);
        ASSERT_EQ(mkdir("real/sub", 0755), 0);
    }
    void TearDown() override {
        close_start_dir();
        VxFixture::TearDown();
    }
    void link(const std::string& target, const std::string& name) {
        ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0) << name;
    }
    // The directory open_beneath finds for path's last component, or "" when refused.
    std::string found(const std::string& path) {
        const char* leaf;
        int fd = open_beneath(path.c_str(), &leaf);
        if (fd < 0) return "";
        struct stat st = status_of(fd);
        close(fd);
        for (const char* dir : {".", "real", "real/sub"})
            if (same(st, status_of(dir))) return dir;
        return "elsewhere";
    }
    // A directory outside the working directory, gone with the test.
    const std::string& outside() { return outside_.path(); }

    UmaskScope mask_{022};
    TempCwd cwd_;
    TempDir outside_;
};

TEST_F(BeneathTest, LinksAndParentsOnTheWay) {
    link("real", "rel");
    link("real/sub/../sub", "back");
    link(cwd_.path() + "/real", "abs_in");
    link(outside(), "abs_out");
    link("..", "up");
    link("/", "root");
    link("nothing", "dangling");
    // Out of the tree and back: the working directory's name seen from its parent.
    std::string back_in = "../";
    back_in.append(cwd_.path(), cwd_.path().rfind('/') + 1);
    back_in += "/real";
    link("abs_out/" + back_in, "out_and_in");
    ASSERT_EQ(symlink(back_in.c_str(), (outside() + "/in").c_str()), 0);
    struct Case {
        const char* path;
        const char* dir;  // "" refused
    } cases[] = {
        {"x", "."},
        {"real/x", "real"},
        {"real/sub/x", "real/sub"},
        {"rel/x", "real"},
        {"rel/sub/x", "real/sub"},
        {"back/x", "real/sub"},
        {"real/../real/x", "real"},
        {"real/sub/../../x", "."},
        {"./real/./x", "real"},
        {"abs_in/x", "real"},      // an absolute link that leads back in
        {"out_and_in/x", "real"},  // out of the tree and back by a relative text
        {"abs_out/in/x", "real"},  // and back by a link that stands outside
        {"../x", ""},
        {"real/../../x", ""},
        {"up/x", ""},
        {"abs_out/x", ""},
        {"root/x", ""},
        {"dangling/x", ""},
        {"nothing/x", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(found(c.path), c.dir) << c.path;
}

// A chain of n links, l1 -> l2 -> ... -> ln -> real.
void make_chain(int n) {
    char name[16], target[16];
    for (int i = 1; i <= n; ++i) {
        snprintf(name, sizeof name, "l%d", i);
        snprintf(target, sizeof target, i == n ? "real" : "l%d", i + 1);
        ASSERT_EQ(symlink(target, name), 0);
    }
}

TEST_F(BeneathTest, FortyLinksAreFollowedAsTheKernelDoes) {
    make_chain(40);
    int k = open("l1", O_RDONLY | O_DIRECTORY);
    EXPECT_GE(k, 0) << "the kernel follows 40";
    if (k >= 0) close(k);
    EXPECT_EQ(found("l1/x"), "real");
    // Path mapping steps on the first link itself and then follows it.
    ASSERT_EQ(walk_begin(), WALK_OK);
    int created = 0;
    ASSERT_EQ(walk_step("l1", 0, &created), WALK_LINK);
    EXPECT_EQ(walk_link(), WALK_OK);
}

TEST_F(BeneathTest, FortyOneLinksAreNot) {
    make_chain(41);
    EXPECT_LT(open("l1", O_RDONLY | O_DIRECTORY), 0) << "the kernel stops at 40";
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(found("l1/x"), "");
    ASSERT_EQ(walk_begin(), WALK_OK);
    int created = 0;
    int r = walk_step("l1", 0, &created);
    if (r == WALK_LINK) r = walk_link();
    EXPECT_EQ(r, WALK_FAIL);
}

TEST_F(BeneathTest, LinkLimitInPathMapping) {
    make_chain(41);
    ASSERT_EQ(unlink("l41"), 0);
    ASSERT_EQ(symlink("l42", "l41"), 0);
    ASSERT_EQ(symlink("real", "l42"), 0);
    // 41 links for the first name (l2 on), 40 for the second (l3 on).
    for (auto [name, ok] : {std::pair{"l2/f", false}, std::pair{"l3/f", true}}) {
        memset(G.entry_name, 0, sizeof G.entry_name);
        strcpy(G.entry_name, name);
        G.current_entry->file_mode = 0100644;
        EXPECT_EQ(mapname(0), ok ? MAP_OK : MAP_ERROR) << name;
    }
}

TEST_F(BeneathTest, KeptDirectoryServesWhileInPlace) {
    ASSERT_TRUE(open_start_dir());
    const char* leaf;
    int a = borrow_beneath("real/sub/f", &leaf);
    ASSERT_GE(a, 0);
    EXPECT_STREQ(leaf, "f");
    EXPECT_TRUE(same(status_of(a), status_of("real/sub")));
    EXPECT_EQ(borrow_beneath("real/sub/g", &leaf), a) << "the same directory, no walk";
    EXPECT_TRUE(is_kept_dir("real/sub/"));
    EXPECT_FALSE(is_kept_dir("real/"));
    int b = borrow_beneath("real/g", &leaf);
    ASSERT_GE(b, 0);
    EXPECT_TRUE(same(status_of(b), status_of("real")));
    EXPECT_FALSE(is_kept_dir("real/sub/")) << "one directory is kept";
    // Dropped when asked (before a question, say): the next one is walked again.
    forget_mapped_dir();
    EXPECT_FALSE(is_kept_dir("real/"));
}

TEST_F(BeneathTest, StatusIsRememberedOnceForTheNextOpen) {
    ASSERT_TRUE(open_start_dir());
    ASSERT_EQ(close(open("real/file", O_WRONLY | O_CREAT, 0644)), 0);
    struct stat st;
    ASSERT_EQ(stat_beneath("real/file", &st), 0);
    EXPECT_TRUE(same(st, status_of("real/file")));
    struct stat again;
    EXPECT_EQ(take_stat_beneath("real/file", &again), 1);
    EXPECT_TRUE(same(again, st));
    EXPECT_EQ(take_stat_beneath("real/file", &again), -1) << "once";
    EXPECT_EQ(stat_beneath("real/none", &st), -1);
    EXPECT_EQ(take_stat_beneath("real/none", &again), 0);
    ASSERT_EQ(stat_beneath("real/file", &st), 0);
    EXPECT_EQ(take_stat_beneath("real/other", &again), -1) << "another name";
}

TEST_F(BeneathTest, KeptDirectoryMovedOutIsNotUsed) {
    // The kept directory, or one above it, moves out of the tree; a directory of
    // the same name may take its place.
    struct Case {
        const char* moved;
        bool replaced;
    } cases[] = {{"real/sub", false}, {"real", false}, {"real/sub", true}, {"real", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.moved) + (c.replaced ? ", replaced" : ""));
        ASSERT_EQ(system("mkdir -p real/sub"), 0);
        ASSERT_TRUE(open_start_dir());
        const char* leaf;
        int kept = borrow_beneath("real/sub/f", &leaf);
        ASSERT_GE(kept, 0);
        std::string away = outside() + "/away";
        ASSERT_EQ(rename(c.moved, away.c_str()), 0);
        if (c.replaced) {
            ASSERT_EQ(system("mkdir -p real/sub"), 0);
        }
        // The next entry's mapping begins, and asks for the kept directory.
        ASSERT_EQ(walk_begin(), WALK_OK);
        EXPECT_FALSE(is_kept_dir("real/sub/"));
        int fd = borrow_beneath("real/sub/g", &leaf);
        if (c.replaced) {
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(same(status_of(fd), status_of("real/sub")));
        } else {
            EXPECT_EQ(fd, -1);
        }
        struct stat st;
        ASSERT_EQ(walk_begin(), WALK_OK);
        EXPECT_EQ(stat_beneath("real/sub/h", &st), -1);
        EXPECT_EQ(take_stat_beneath("real/sub/h", &st), c.replaced ? 0 : -1);
        close_start_dir();
        ASSERT_EQ(system(("rm -rf real '" + away + "'").c_str()), 0);
    }
}

TEST_F(BeneathTest, OutsideARunNothingIsKept) {
    // Without a start directory for the run, "." is taken afresh each time.
    ASSERT_EQ(chdir("real"), 0);
    const char* leaf;
    int a = borrow_beneath("sub/f", &leaf);
    ASSERT_GE(a, 0);
    EXPECT_TRUE(same(status_of(a), status_of("sub")));
    EXPECT_FALSE(is_kept_dir("sub/"));
    ASSERT_EQ(chdir(".."), 0);
    int b = borrow_beneath("real/f", &leaf);
    ASSERT_GE(b, 0);
    EXPECT_TRUE(same(status_of(b), status_of("real")));
    ASSERT_EQ(chdir(cwd_.path().c_str()), 0);
}

TEST_F(BeneathTest, StartDirectoryHeldForTheRun) {
    ASSERT_TRUE(open_start_dir());
    struct stat sub = status_of("real/sub");
    // The run's directory stays the one it started in, whatever "." becomes.
    ASSERT_EQ(chdir("real"), 0);
    const char* leaf;
    EXPECT_EQ(open_beneath("sub/x", &leaf), -1) << "walked from the start directory, which has no sub";
    int fd = open_beneath("real/sub/x", &leaf);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(same(status_of(fd), sub));
    close(fd);
    ASSERT_EQ(chdir(cwd_.path().c_str()), 0);
}

}  // namespace
