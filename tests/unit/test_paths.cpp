// Unit tests of the mapping of stored names to local paths, run in a fresh working
// directory: the characters kept, version suffixes, "..", junked paths, directory
// creation and its failures, directory entries, volume labels and the path builder's
// function codes; and the order in which deferred directory attributes are applied.
#include "vx_test_util.h"

#include <algorithm>

#include "extract_.h"
#include "unix_.h"

using namespace vxtest;

namespace {

// lstat does not follow a final link, so a symbolic link to a directory gives false here and only
// a real directory passes.
bool is_dir(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// A dangling link counts as existing, because lstat looks at the link itself and not at its
// target.
bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}
// The mask drops the file type and keeps the set-id and sticky bits. A failed lookup gives
// (mode_t)-1, which no masked mode can equal, so a missing path never matches an expected mode.
mode_t mode_of(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : (mode_t)-1;
}
// Names in the working directory, sorted.
std::vector<std::string> listing(const std::string& dir = ".") {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order, so sorting makes the result the same on every file system.
    std::sort(names.begin(), names.end());
    return names;
}

// gtest builds a new fixture object for each test, so no directory made by one test is there for
// the next. Within one test they do stay, and several tests call map() repeatedly and rely on
// that.
class MapTest : public VxFixture {
  protected:
    void SetUp() override {
        VxFixture::SetUp();
        // A fatal failure in SetUp keeps gtest from running the test body, which would otherwise
        // create its directories wherever the runner was started.
        ASSERT_TRUE(cwd_.ok());
        // This has to follow the base SetUp, which resets the global record. The default is a
        // regular file with mode 0644; tests of directory entries put a directory mode in its
        // place.
        G.current_entry->file_mode = 0100644;
    }

    // Plays the part of reading a name from the archive: it puts the bytes into G.entry_name,
    // where mapname finds its input and leaves its result. Clearing the buffer first supplies the
    // terminating NUL, since memcpy copies just the name's own bytes, and removes the rest of a
    // longer name from an earlier call.
    int map(const std::string& name, int renamed = 0) {
        EXPECT_LE(name.size(), 1023u);
        memset(G.entry_name, 0, sizeof G.entry_name);
        memcpy(G.entry_name, name.data(), name.size());
        return mapname(renamed);
    }
    // Valid until the next map(), which overwrites the same buffer. After a failure it can still
    // hold the stored name, as LeadingSlash checks.
    std::string mapped() const { return G.entry_name; }

    // Fixes the umask so that the expected modes do not depend on the runner's own: 0777 with 022
    // taken away is the 0755 seen on parent directories.
    UmaskScope mask_{022};
    TempCwd cwd_;
};

TEST_F(MapTest, FileInNewDirectories) {
    EXPECT_EQ(map("a/b/c.txt"), MAP_OK);
    EXPECT_EQ(mapped(), "a/b/c.txt");
    EXPECT_TRUE(is_dir("a"));
    EXPECT_TRUE(is_dir("a/b"));
    // Directories on the way do not take the entry's mode, which is 0644 here and would leave them
    // without search permission.
    EXPECT_EQ(mode_of("a"), 0755u);
    EXPECT_EQ(mode_of("a/b"), 0755u);
    EXPECT_FALSE(exists("a/b/c.txt")) << "mapping creates no file";
    EXPECT_TRUE(messages().empty()) << "no creating message for directories on the way";
    // A second time, with the directories present.
    EXPECT_EQ(map("a/b/d.txt"), MAP_OK);
    EXPECT_EQ(mapped(), "a/b/d.txt");
}

TEST_F(MapTest, DirectoryEntryCreatesAndReports) {
    G.current_entry->file_mode = 040500;  // no write permission for the owner
    EXPECT_EQ(map("a/b/"), MAP_DIR_CREATED);
    EXPECT_EQ(mapped(), "a/b/");
    // ASSERT and not EXPECT: the next lines index messages()[0], which must not be touched when
    // the list is empty. The other tests guard their message checks in the same way.
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].text, "   creating: a/b/\n");
    EXPECT_EQ(messages()[0].flags, 0u);
    EXPECT_TRUE(is_dir("a/b"));
    // 0500 | 0700 = 0700. Without the owner's write permission, later entries could not be created
    // inside the directory by an ordinary user.
    EXPECT_EQ(mode_of("a/b"), 0700u) << "the entry's mode with the owner's rights added";
    EXPECT_EQ(mode_of("a"), 0755u);

    // The same entry again: the directory exists already.
    messages().clear();
    EXPECT_EQ(map("a/b/"), MAP_SKIP);
    EXPECT_TRUE(messages().empty());
}

TEST_F(MapTest, DirectoryEntryModeKeepsTheEntrysBits) {
    G.current_entry->file_mode = 040751;
    EXPECT_EQ(map("d/"), MAP_DIR_CREATED);
    // 0751 already has all the owner's rights, and the umask 022 removes only write bits for group
    // and others, which are not set, so the mode arrives unchanged.
    EXPECT_EQ(mode_of("d"), 0751u);
}

// Quiet mode suppresses the message alone; the result code and the new directory are the same as
// without it.
TEST_F(MapTest, QuietDirectoryEntry) {
    G.quiet = 1;
    EXPECT_EQ(map("q/"), MAP_DIR_CREATED);
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(is_dir("q"));
}

TEST_F(MapTest, DirectoryEntryWithOnlyTheLastPartNew) {
    ASSERT_EQ(mkdir("a", 0755), 0);
    // The result depends on the last component: "a" was there before, "a/new" was not, so the
    // entry counts as created.
    EXPECT_EQ(map("a/new/"), MAP_DIR_CREATED);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].text, "   creating: a/new/\n");
}

TEST_F(MapTest, JunkPaths) {
    G.junk_paths = 1;
    EXPECT_EQ(map("a/b/c"), MAP_OK);
    EXPECT_EQ(mapped(), "c");
    // With the directory part dropped nothing is left of "a/b/", so there is no name to map and
    // the entry is skipped, not reported as an error.
    EXPECT_EQ(map("a/b/"), MAP_SKIP);
    EXPECT_TRUE(listing().empty()) << "nothing is created under -j";
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(map("plain"), MAP_OK);
    EXPECT_EQ(mapped(), "plain");
}

TEST_F(MapTest, FreshenCreatesNoDirectory) {
    G.freshen = 1;
    G.update = 1;
    // If "a" is missing, the file below it cannot exist either, so there is nothing to freshen and
    // the entry is skipped quietly.
    EXPECT_EQ(map("a/b/c"), MAP_SKIP);
    EXPECT_TRUE(listing().empty());
    EXPECT_TRUE(messages().empty());
    // A name typed at the rename prompt may create directories even under -f.
    EXPECT_EQ(map("a/b/c", 1), MAP_OK);
    EXPECT_TRUE(is_dir("a/b"));
    // With the directories present, -f maps the name.
    EXPECT_EQ(map("a/b/d"), MAP_OK);
    // This depends on the renamed call just before, which made "a/b"; with an empty working
    // directory the result would be MAP_SKIP again.
    EXPECT_EQ(mapped(), "a/b/d");
}

TEST_F(MapTest, UpdateAloneCreatesDirectories) {
    G.update = 1;
    EXPECT_EQ(map("u/v"), MAP_OK);
    EXPECT_TRUE(is_dir("u"));
}

// One row of the table: the stored name, the value for G.keep_versions and the expected local
// name. The text "conversion failed" in `local` is a marker for an expected MAP_ERROR, not a name.
struct NameCase {
    std::string stored;
    int keep_versions;
    std::string local;
};

TEST_F(MapTest, CharacterTable) {
    // A version suffix is a final ";" with nothing but digits, or nothing at all, after it: "x;3"
    // becomes "x", while "x;3a" stays whole. Only the last one goes, so "x;1;2" gives "x;1", and a
    // directory keeps its own, as in "a;1/b". Ctrl-V (0x16) makes the following byte literal, so
    // that 0x01 after it is kept instead of dropped.
    const NameCase cases[] = {
        {"x;3", 0, "x"},
        {"x;", 0, "x"},
        {"x;3a", 0, "x;3a"},
        {"x;1;2", 0, "x;1"},
        {"x;12345", 0, "x"},
        {"x;3", 1, "x;3"},
        {"x;", 1, "x;"},
        {"a;1/b", 0, "a;1/b"},
        {"a;1/b", 1, "a;1/b"},
        {"x;3a", 1, "x;3a"},
        {"a;1/b;2", 0, "a;1/b"},
        {bytes({'a', 0x01, 'b'}), 0, "ab"},
        {bytes({'a', 0x1F, 0x7F, 0xFF, 'b'}), 0, "ab"},
        {bytes({'a', 0x80, 0xE9, 0xFE, 'b'}), 0, bytes({'a', 0x80, 0xE9, 0xFE, 'b'})},
        {bytes({'a', 0x16, 0x01, 'b'}), 0, bytes({'a', 0x01, 'b'})},
        {bytes({'a', 0x16, 0xFF}), 0, bytes({'a', 0xFF})},
        {bytes({'a', 0x16, 0x16, 'b'}), 0, bytes({'a', 0x16, 'b'})},
        {bytes({'q', 0x16, '/', 'b'}), 0, "q/b"},  // Ctrl-V before "/" joins nothing
        {bytes({'x', 0x16, ';', '3'}), 0, "x;3"},  // a quoted ";" is no version mark
        {"../x", 0, "x"},
        {"../../y", 0, "y"},
        {"m/../n", 0, "m/n"},
        {"k/..", 0, "conversion failed"},
        {"dd//e", 0, "dd//e"},  // an empty component only repeats the "/"
        {" spaced name ", 0, " spaced name "},
        {"...", 0, "..."},
        {"..x/y", 0, "..x/y"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(hex(c.stored));
        // Messages pile up over the rows, so they are cleared to let the final emptiness check
        // speak for this row alone.
        messages().clear();
        G.keep_versions = c.keep_versions;
        int r = map(c.stored);
        // Only the code is checked for such a row; the texts of the message are covered by
        // NameOfDroppedCharactersOnly.
        if (c.local == "conversion failed") {
            EXPECT_EQ(r, MAP_ERROR);
            continue;
        }
        EXPECT_EQ(r, MAP_OK);
        // Both sides are compared as hex, so that a mismatch in control or high bytes can be read
        // in the failure output.
        EXPECT_EQ(hex(mapped()), hex(c.local));
        EXPECT_TRUE(messages().empty());
    }
    // The rows share one working directory, so what they created can be checked at the end. "a;1"
    // shows that a directory keeps its version suffix, and "q" that a quoted "/" still separates
    // components.
    EXPECT_TRUE(is_dir("a;1"));
    EXPECT_TRUE(is_dir("m"));
    EXPECT_TRUE(is_dir("q"));
    EXPECT_TRUE(is_dir("..x"));
}

TEST_F(MapTest, ParentComponentsNeverLeaveTheTree) {
    EXPECT_EQ(map("../../../escape/x"), MAP_OK);
    EXPECT_EQ(mapped(), "escape/x");
    EXPECT_TRUE(is_dir("escape"));
    // ".." is dropped, not resolved: normal resolution of this name would give "../c", one level
    // above the working directory, while mapping keeps "a" and "b" and gives "a/b/c".
    EXPECT_EQ(map("a/../../b/../c"), MAP_OK);
    EXPECT_EQ(mapped(), "a/b/c");
}

TEST_F(MapTest, NameOfDroppedCharactersOnly) {
    // Both bytes are dropped, which leaves an empty name. The message shows the stored name, since
    // the mapped one has nothing to show.
    EXPECT_EQ(map(bytes({0x01, 0x02})), MAP_ERROR);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].text, "mapname:  conversion of ^A^B failed\n");
    EXPECT_EQ(messages()[0].flags, (unsigned)MSG_STDERR);
    messages().clear();
    EXPECT_EQ(map(".."), MAP_ERROR);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].text, "mapname:  conversion of .. failed\n");
    messages().clear();
    // A good directory part does not help: the last component alone must keep at least one
    // character, and DEL is dropped.
    EXPECT_EQ(map("dir/"
                  "\x7f"),
              MAP_ERROR);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].text, "mapname:  conversion of dir/^? failed\n") << "DEL is shown visibly";
}

TEST_F(MapTest, LeadingSlash) {
    // The empty component before the first "/" is added to a path that is still empty, so the
    // directory to create has no name, hence the gap after "can't create". In "dd//e" the empty
    // component comes after "dd/" and does no harm.
    EXPECT_EQ(map("/etc/passwd"), MAP_ERROR);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].text, "checkdir error:  can't create \n                 unable to process /etc/passwd.\n");
    EXPECT_EQ(messages()[0].flags, (unsigned)MSG_STDERR);
    EXPECT_EQ(mapped(), "/etc/passwd") << "the stored name stays on failure";
    EXPECT_TRUE(listing().empty());

    // Under -f the missing (empty) directory is skipped without a message.
    messages().clear();
    G.freshen = 1;
    EXPECT_EQ(map("/etc/passwd"), MAP_SKIP);
    EXPECT_TRUE(messages().empty());
}

TEST_F(MapTest, ComponentThatIsAFile) {
    ASSERT_TRUE(write_file("f", "data"));
    EXPECT_EQ(map("f/x"), MAP_ERROR);
    ASSERT_EQ(messages().size(), 1u);
    // The first line names the path built so far, up to the component that failed; the second
    // gives the whole stored name. Other checkdir errors for missing or unusable directories have
    // the same two parts.
    EXPECT_EQ(messages()[0].text,
              "checkdir error:  f exists but is not directory\n                 unable to process f/x.\n");
    EXPECT_EQ(messages()[0].flags, (unsigned)MSG_STDERR);
    EXPECT_EQ(read_file("f"), "data");
}

TEST_F(MapTest, CreationFailure) {
    // A dangling link: the lookup follows it and finds nothing, and the creation fails
    // because the name is taken (for root as well).
    ASSERT_EQ(mkdir("d", 0755), 0);
    ASSERT_EQ(symlink("nowhere", "d/dl"), 0);
    // "d" exists and is accepted, so the failure belongs to the second component and the message
    // names "d/dl".
    EXPECT_EQ(map("d/dl/x"), MAP_ERROR);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].text, "checkdir error:  can't create d/dl\n                 unable to process d/dl/x.\n");
    EXPECT_EQ(messages()[0].flags, (unsigned)MSG_STDERR);
    EXPECT_FALSE(exists("nowhere"));
}

TEST_F(MapTest, ErrorMessagesShowNamesFiltered) {
    ASSERT_TRUE(write_file("e\x1b", "data"));
    // The quoted escape survives mapping, but the message shows it as ^[.
    EXPECT_EQ(map("e\x16\x1b/x"), MAP_ERROR);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].text.find('\x1b'), std::string::npos) << hex(messages()[0].text);
    // The first line shows the mapped path, where Ctrl-V is gone; the second shows the stored
    // name, where it still appears as ^V. A raw escape byte could start a terminal control
    // sequence, so neither line may contain one.
    EXPECT_EQ(messages()[0].text,
              "checkdir error:  e^[ exists but is not directory\n"
              "                 unable to process e^V^[/x.\n");
    messages().clear();
    G.current_entry->file_mode = 040755;
    EXPECT_EQ(map("n\x16\x1b/"), MAP_DIR_CREATED);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].text, "   creating: n^[/\n");
}

// A directory part of `len` characters in components of at most 250, without the final
// "/".
std::string long_dir(size_t len) {
    std::string s;
    char c = 'A';
    while (s.size() < len) {
        if (!s.empty()) s += '/';
        // s.size() already includes the "/" just added, so the total comes out at `len`. For 1021:
        // four components of 250 with three slashes make 1003, the next slash 1004, and the last
        // component gets 17. Each component stays below the usual limit of 255 bytes for one name.
        size_t n = std::min<size_t>(250, len - s.size());
        s += std::string(n, c++);
    }
    return s;
}

TEST_F(MapTest, DirectoryPartOf1021CharactersIsAccepted) {
    std::string dir = long_dir(1021);
    ASSERT_EQ(dir.size(), 1021u);
    // 1021 characters, "/" and "x" make 1023, the longest name map() accepts, so this also covers
    // a completely filled name.
    EXPECT_EQ(map(dir + "/x"), MAP_OK) << (messages().empty() ? "" : messages()[0].text);
    EXPECT_EQ(mapped(), dir + "/x");
    EXPECT_TRUE(is_dir(dir));
}

TEST_F(MapTest, DirectoryPartOver1021CharactersIsTooLong) {
    std::string dir = long_dir(1022);
    // One character more in the directory part, again 1023 with the final "/". The limit applies
    // to the directory path, not to the whole name.
    EXPECT_EQ(map(dir + "/"), MAP_TOO_LONG);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].text, "checkdir error:  path too long: " + dir + "\n");
    EXPECT_EQ(messages()[0].flags, (unsigned)MSG_STDERR);
    EXPECT_FALSE(exists(dir)) << "the too long directory was created";
    // The directories before it were made on the way.
    EXPECT_TRUE(is_dir(dir.substr(0, dir.rfind('/'))));

    // The same path existing already is too long as well.
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // The error from the first attempt has to go, or the count of one below would fail.
    messages().clear();
    EXPECT_EQ(map(dir + "/"), MAP_TOO_LONG);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].text, "checkdir error:  path too long: " + dir + "\n");
}

TEST_F(MapTest, MissingTooLongDirectoryUnderFreshenIsSkipped) {
    G.freshen = 1;
    std::string dir = long_dir(1022);
    // Everything but the last, too long directory exists.
    for (size_t at = dir.find('/'); at != std::string::npos; at = dir.find('/', at + 1))
        ASSERT_EQ(mkdir(dir.substr(0, at).c_str(), 0755), 0);
    // The lookup and the -f test come before the length check: a missing directory is skipped
    // under -f before its length matters. Without -f the same path gives MAP_TOO_LONG.
    EXPECT_EQ(map(dir + "/"), MAP_SKIP);
    EXPECT_TRUE(messages().empty());
}

TEST_F(MapTest, VolumeLabel) {
    G.current_entry->volume_label = 1;
    // The label is recognised before any directory work, so neither "a" nor "b" is created and the
    // stored name is left as it was.
    EXPECT_EQ(map("a/b/LABEL"), MAP_VOLUME_LABEL);
    EXPECT_TRUE(listing().empty());
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(mapped(), "a/b/LABEL");
}

TEST_F(MapTest, CheckdirUnknownCodes) {
    strcpy(G.entry_name, "abc");
    for (int code : {0, 6, 7}) EXPECT_EQ(checkdir(G.entry_name, code), CD_BAD_CODE) << code;
    EXPECT_STREQ(G.entry_name, "abc");
    EXPECT_TRUE(listing().empty());
    // CD_FINISH needs no path argument and succeeds even though this test has not begun a path.
    EXPECT_EQ(checkdir(nullptr, CD_FINISH), MAP_OK);
}

TEST_F(MapTest, CheckdirBuildsAPath) {
    strcpy(G.entry_name, "pp//qq/name");
    // Here checkdir is driven without mapname, so the test sets up the name and the permission to
    // create directories itself.
    G.may_create_dirs = 1;
    ASSERT_EQ(checkdir(nullptr, CD_BEGIN), MAP_OK);
    // checkdir takes a plain char*, so the components are writable arrays and not literals.
    char pp[] = "pp", qq[] = "qq", empty[] = "", name[] = "name";
    ASSERT_EQ(checkdir(pp, CD_ADD_DIR), MAP_OK);
    ASSERT_EQ(checkdir(empty, CD_ADD_DIR), MAP_OK) << "an empty component repeats the slash only";
    ASSERT_EQ(checkdir(qq, CD_ADD_DIR), MAP_OK);
    // The calls must come in this order: begin, the directories, the name, then take the path. The
    // path grows as "pp/", "pp//", "pp//qq/" and "pp//qq/name".
    ASSERT_EQ(checkdir(name, CD_ADD_NAME), MAP_OK);
    char out[64];
    EXPECT_EQ(checkdir(out, CD_TAKE_PATH), MAP_OK);
    EXPECT_STREQ(out, "pp//qq/name");
    EXPECT_TRUE(is_dir("pp/qq"));
}

// --- order of the deferred directory attributes ---

std::vector<std::string> sorted(std::vector<const char*> paths) {
    // Sized once and never grown, because refs points into it; a reallocation would leave those
    // pointers dangling.
    std::vector<DirAttrEntry> records(paths.size());
    std::vector<DirAttrEntry*> refs;
    for (size_t i = 0; i < paths.size(); ++i) {
        memset(&records[i], 0, sizeof records[i]);
        records[i].path = const_cast<char*>(paths[i]);
        refs.push_back(&records[i]);
    }
    // The array holds pointers, so the comparison function receives the address of a pointer, not
    // of a record.
    qsort(refs.data(), refs.size(), sizeof refs[0], compare_dir_paths);
    std::vector<std::string> out;
    for (DirAttrEntry* r : refs) out.push_back(r->path);
    return out;
}

TEST(DirOrder, DeepestFirst) {
    // A directory's path is a prefix of the paths below it, so descending order puts "a/b/" before
    // "a/". Children are thus finished before a parent's attributes, which may take away write
    // permission, are applied.
    EXPECT_EQ(sorted({"a/", "a/b/", "c/"}), (std::vector<std::string>{"c/", "a/b/", "a/"}));
    EXPECT_EQ(sorted({"a/", "b/", "a/z/"}), (std::vector<std::string>{"b/", "a/z/", "a/"}));
    EXPECT_EQ(sorted({"x/", "x/y/z/", "x/y/"}), (std::vector<std::string>{"x/y/z/", "x/y/", "x/"}));
    // Byte order, not character order: a high byte sorts after every ASCII byte.
    EXPECT_EQ(sorted({"a/", "\xe9/", "z/"}), (std::vector<std::string>{"\xe9/", "z/", "a/"}));
}

TEST(DirOrder, ComparisonIsReversedStrcmp) {
    DirAttrEntry a{}, b{};
    a.path = const_cast<char*>("a/");
    b.path = const_cast<char*>("a/b/");
    DirAttrEntry* pa = &a;
    DirAttrEntry* pb = &b;
    // strcmp puts "a/" before "a/b/", so the reversed comparison must be positive and move "a/"
    // behind it.
    EXPECT_GT(compare_dir_paths(&pa, &pb), 0);
    EXPECT_LT(compare_dir_paths(&pb, &pa), 0);
    EXPECT_EQ(compare_dir_paths(&pa, &pa), 0);
}

TEST(DirOrder, EqualPathsKeepTheOrderOfTheirEntries) {
    // Two entries for one directory: the attributes of the later one are set last,
    // whichever sort the C library has (musl's is not stable).
    std::vector<DirAttrEntry> records(40);
    std::vector<DirAttrEntry*> refs;
    for (size_t i = 0; i < records.size(); ++i) {
        memset(&records[i], 0, sizeof records[i]);
        // The three paths alternate, so 40 records give 14 for "a/" and 13 for each of the others,
        // with equal paths never next to each other at the start.
        records[i].path = const_cast<char*>(i % 3 == 0 ? "a/" : i % 3 == 1 ? "a/b/" : "c/");
        refs.push_back(&records[i]);
    }
    // Starting in reverse, even a stable sort would leave equal paths in the wrong order if the
    // comparison returned 0 for them; they come out right only if it breaks ties by the record's
    // position.
    std::vector<DirAttrEntry*> shuffled(refs.rbegin(), refs.rend());
    qsort(shuffled.data(), shuffled.size(), sizeof shuffled[0], compare_dir_paths);
    for (size_t i = 1; i < shuffled.size(); ++i) {
        // Equal paths are neighbours after sorting, so checking adjacent pairs is enough. The
        // pointers may be compared with "<" because all records lie in one array.
        if (strcmp(shuffled[i - 1]->path, shuffled[i]->path) == 0) {
            EXPECT_LT(shuffled[i - 1], shuffled[i]) << "entries " << shuffled[i - 1] - records.data() << " and "
                                                    << shuffled[i] - records.data() << " of " << shuffled[i]->path;
        }
    }
}

}  // namespace
