// Unit tests of the output sink: the running CRC, the line-end conversion of text
// entries across block boundaries, the byte-exact copy of other entries, and both
// destinations (standard output through the message sink, and a file's descriptor).
#include "vx_test_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <zlib.h>

#include "fileio.h"

using namespace vxtest;

namespace {

// Calls flush directly on globals set by hand, so no archive is needed. One put() stands for one
// decoded block, and the state in G carries over from put to put; the tests of split line ends
// rely on that.
class FlushTest : public VxFixture {
  protected:
    void SetUp() override {
        VxFixture::SetUp();
        G.to_stdout = 1;  // output arrives at the capturing message sink
        begin_entry(1);
    }

    // What entry extraction does before each entry.
    void begin_entry(int text) {
        G.current_entry->convert_text = text ? 1 : 0;
        G.running_crc = 0;
        // begin_entry does not touch last_was_cr. This flag is what makes flush forget a CR that
        // ended the previous entry, so that a line feed at the start of the new one is kept.
        G.new_output = 1;
        G.write_failed = 0;
    }

    int put(const std::string& block) { return flush((const unsigned char*)block.data(), (unsigned long)block.size()); }

    std::string output() { return all_text(); }
};

struct TextCase {
    const char* what;
    std::vector<std::string> blocks;
    std::string expected;
};

// A CR comes out as LF at once, a LF right after a CR is dropped, and a Ctrl-Z is dropped but ends
// the memory of the CR. So 61 0D 1A 0A gives 61 0A 0A: the last LF no longer counts as the second
// half of a pair.
TEST_F(FlushTest, TextConversionTable) {
    const TextCase cases[] = {
        {"CR LF split by the block boundary", {bytes({0x61, 0x0D}), bytes({0x0A, 0x62})}, bytes({0x61, 0x0A, 0x62})},
        {"lone CR, then CR LF", {bytes({0x61, 0x0D, 0x0D, 0x0A, 0x62})}, bytes({0x61, 0x0A, 0x0A, 0x62})},
        {"CR LF inside one block", {"one\r\ntwo\r\n"}, "one\ntwo\n"},
        {"lone CR at the end of the entry", {"x\r"}, "x\n"},
        {"CR at the end of a block, next block without LF", {"a\r", "b"}, "a\nb"},
        {"CR, CR split", {"a\r", "\rb"}, "a\n\nb"},
        {"LF alone stays", {"a\nb\n"}, "a\nb\n"},
        {"LF CR", {"a\n\rb"}, "a\n\nb"},
        {"Ctrl-Z dropped", {bytes({0x78, 0x1A, 0x79})}, bytes({0x78, 0x79})},
        {"block of Ctrl-Z only writes nothing", {bytes({0x1A, 0x1A}), "z"}, "z"},
        {"Ctrl-Z between CR and LF", {bytes({'a', 0x0D, 0x1A, 0x0A})}, "a\n\n"},
        {"high bytes untouched", {bytes({0x80, 0xFF, 0x0D, 0x0A, 0xE9})}, bytes({0x80, 0xFF, 0x0A, 0xE9})},
        {"only a LF after a CR-ended block", {"a\r", "\n", "\n"}, "a\n\n"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.what);
        messages().clear();
        begin_entry(1);
        for (const std::string& b : c.blocks) EXPECT_EQ(put(b), RC_OK);
        EXPECT_EQ(hex(output()), hex(c.expected));
        for (const Message& m : messages()) EXPECT_EQ(m.flags, 0u);
    }
}

// The CR is turned into LF and sent without waiting for the next block, so nothing is left pending
// when an entry ends in a CR. The following block then has to lose its leading 0A.
TEST_F(FlushTest, SplitPairGivesOneLineFeedPerBlock) {
    // The exact pieces: 61 0A for the first block, then 62.
    put(bytes({0x61, 0x0D}));
    put(bytes({0x0A, 0x62}));
    ASSERT_EQ(messages().size(), 2u);
    EXPECT_EQ(hex(messages()[0].text), "61 0a");
    EXPECT_EQ(hex(messages()[1].text), "62");
    EXPECT_EQ(G.last_was_cr, 0);
}

// Looks at the messages themselves, since an empty piece would not show in the joined text that
// the table compares.
TEST_F(FlushTest, BlockOfOnlyCtrlZWritesNothing) {
    put(bytes({0x1A, 0x1A, 0x1A}));
    EXPECT_TRUE(messages().empty()) << "an empty piece was sent";
}

TEST_F(FlushTest, NewEntryKeepsItsLeadingLineFeed) {
    put("end of one\r");
    // Makes sure that a CR really is remembered; otherwise the test would pass even if a new entry
    // reset nothing.
    EXPECT_EQ(G.last_was_cr, 1);
    messages().clear();
    begin_entry(1);
    put("\nnext");
    EXPECT_EQ(hex(output()), hex("\nnext"));
}

TEST_F(FlushTest, WithoutConversionTheBytesPassUnchanged) {
    begin_entry(0);
    std::string data = bytes({0x61, 0x0D, 0x1A, 0x0D, 0x0A, 0x00, 0x0A, 0x0D});
    put(data);
    put(bytes({0x0A, 0x1A}));
    EXPECT_EQ(hex(output()), hex(data + bytes({0x0A, 0x1A})));
}

// Blocks of 7 and 6 bytes go in, and 5 and 6 come out, since half of the CR LF pair and the Ctrl-Z
// are dropped. The CRC must count the 13 going in, because the CRC stored in an archive describes
// the data before conversion.
TEST_F(FlushTest, RunningCrcCoversTheBytesBeforeConversion) {
    std::string a = "line\r\n\x1a";
    std::string b = "\nmore\r";
    put(a);
    put(b);
    std::string all = a + b;
    EXPECT_EQ(G.running_crc, (uint32_t)::crc32(0L, (const Bytef*)all.data(), (uInt)all.size()));
}

TEST_F(FlushTest, TestModeComputesTheCrcAndWritesNothing) {
    G.test_only = 1;
    std::string data;
    // i * 7 alone repeats after 256 bytes, which would make the full blocks identical; i / 251
    // shifts the pattern, so that blocks taken twice or out of order change the result.
    for (int i = 0; i < 100000; ++i) data.push_back((char)(i * 7 + i / 251));
    // In blocks of the copy loop's size, the last one partial.
    for (size_t off = 0; off < data.size(); off += 32768) {
        size_t n = std::min<size_t>(32768, data.size() - off);
        EXPECT_EQ(flush((const unsigned char*)data.data() + off, n), RC_OK);
    }
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(G.running_crc, (uint32_t)::crc32(0L, (const Bytef*)data.data(), (uInt)data.size()));
}

TEST_F(FlushTest, EmptyBlockChangesNothing) {
    G.running_crc = 0x12345678;
    EXPECT_EQ(flush((const unsigned char*)"", 0), RC_OK);
    EXPECT_EQ(G.running_crc, 0x12345678u);
    EXPECT_TRUE(messages().empty());
}

TEST_F(FlushTest, FullBlockOfCrLfPairsFitsTheOutputBuffer) {
    // The largest block the decoders hand over, converted: never longer than its input.
    std::string block;
    while (block.size() < 32768) block += "ab\r\n";
    // 8192 groups of four bytes reach 32768 exactly, so nothing is cut here and the block does not
    // end in half a pair. The output is 8192 * 3 = 24576 bytes.
    block.resize(32768);
    ASSERT_EQ(put(block), RC_OK);
    std::string expected;
    for (size_t i = 0; i < 32768 / 4; ++i) expected += "ab\n";
    EXPECT_EQ(output(), expected);
}

// The same conversions written to a file through its descriptor.
class FlushFileTest : public FlushTest {
  protected:
    // The base class selects standard output, so to_stdout must be cleared after its SetUp. If the
    // open fails, the fatal assertion keeps the test body from running, but TearDown still runs.
    void SetUp() override {
        FlushTest::SetUp();
        G.to_stdout = 0;
        path_ = dir_.file("out");
        G.out_fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(G.out_fd, 0);
    }
    void TearDown() override {
        if (G.out_fd >= 0) close(G.out_fd);
        G.out_fd = -1;
        FlushTest::TearDown();
    }
    std::string written() { return read_file(path_); }
    TempDir dir_;
    std::string path_;
};

TEST_F(FlushFileTest, TextGoesToTheFileConverted) {
    put(bytes({0x61, 0x0D}));
    put(bytes({0x0A, 0x62, 0x0D, 0x0D, 0x0A, 0x1A, 0x63}));
    EXPECT_EQ(hex(written()), hex(bytes({0x61, 0x0A, 0x62, 0x0A, 0x0A, 0x63})));
    EXPECT_TRUE(messages().empty()) << "file output must not reach the message sink";
}

TEST_F(FlushFileTest, BinaryGoesToTheFileByteForByte) {
    begin_entry(0);
    std::string data;
    // The pattern runs through 0 to 252 and so includes CR, LF, Ctrl-Z and NUL; the blocks are
    // 32768, 32768 and 4464 bytes long.
    for (int i = 0; i < 70000; ++i) data.push_back((char)(i % 253));
    for (size_t off = 0; off < data.size(); off += 32768)
        put(data.substr(off, std::min<size_t>(32768, data.size() - off)));
    EXPECT_EQ(written(), data);
}

TEST_F(FlushFileTest, AfterAWriteFailureNothingMoreIsWritten) {
    G.write_failed = 1;
    EXPECT_EQ(put("data"), RC_DISK_FULL);
    EXPECT_EQ(written(), "");
    // The CRC still counts the bytes.
    EXPECT_EQ(G.running_crc, (uint32_t)::crc32(0L, (const Bytef*)"data", 4));
}

// --- write errors: the output file is /dev/full ---

class WriteErrorTest : public FlushTest {
  protected:
    void SetUp() override {
        FlushTest::SetUp();
        G.to_stdout = 0;
        begin_entry(0);
        strcpy(G.entry_name, "dir/out\x1b.bin");
        // /dev/full opens normally and fails writes with ENOSPC, so the error arises inside flush
        // and not here.
        G.out_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(G.out_fd, 0);
    }
    void TearDown() override {
        if (G.out_fd >= 0) close(G.out_fd);
        G.out_fd = -1;
        FlushTest::TearDown();
    }
    // Runs `body` with `answer` on standard input.
    template <class F>
    void with_stdin(const std::string& answer, F body) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(write(p[1], answer.data(), answer.size()), (ssize_t)answer.size());
        // With the writing end closed, the reader meets end of file after the answer. The empty
        // answer depends on it; the read would block otherwise.
        close(p[1]);
        int saved = dup(0);
        dup2(p[0], 0);
        close(p[0]);
        // stdio keeps its end-of-file mark even when descriptor 0 is replaced, so a mark left by
        // an earlier answer must be cleared before the new pipe is read.
        clearerr(stdin);
        body();
        dup2(saved, 0);
        close(saved);
        clearerr(stdin);
    }
};

TEST_F(WriteErrorTest, QuestionAndAnswers) {
    // The second value is what write_failed becomes: 1 for an answer starting with a small y, 2
    // for the others, among them a capital Y, an empty line and end of file.
    const std::pair<const char*, int> answers[] = {{"y\n", 1}, {"yes\n", 1}, {"Y\n", 2},
                                                   {"n\n", 2}, {"\n", 2},    {"", 2}};
    for (const auto& a : answers) {
        SCOPED_TRACE(hex(a.first));
        messages().clear();
        G.write_failed = 0;
        with_stdin(a.first, [&] { EXPECT_EQ(put("data"), RC_DISK_FULL); });
        EXPECT_EQ(G.write_failed, a.second);
        ASSERT_EQ(messages().size(), 1u);
        EXPECT_EQ(messages()[0].text, "dir/out^[.bin:  write error (disk full?).  Continue? (y/n/^C) ");
        EXPECT_EQ(messages()[0].flags, (unsigned)(MSG_STDERR | MSG_NEWLINE_BEFORE | MSG_QUERY | MSG_DIAGNOSTIC));
    }
}

TEST_F(WriteErrorTest, LaterBlocksAreNotWrittenNorAsked) {
    with_stdin("y\n", [&] { EXPECT_EQ(put("first"), RC_DISK_FULL); });
    messages().clear();
    // Standard input is not replaced here: write_failed is still 1 from the first block, so flush
    // neither writes nor asks. The CRC nevertheless goes on to cover both blocks.
    EXPECT_EQ(put("second"), RC_DISK_FULL);
    EXPECT_TRUE(messages().empty()) << "the question is asked once per entry";
    std::string all = "firstsecond";
    EXPECT_EQ(G.running_crc, (uint32_t)::crc32(0L, (const Bytef*)all.data(), (uInt)all.size()));
}

// --- creation of the output file ---

class OpenOutTest : public VxFixture {
  protected:
    void SetUp() override {
        VxFixture::SetUp();
        ASSERT_TRUE(cwd_.ok());
    }
    void TearDown() override {
        if (G.out_fd >= 0) close(G.out_fd);
        G.out_fd = -1;
        VxFixture::TearDown();
    }
    UmaskScope mask_{022};
    TempCwd cwd_;
    TempDir outside_;
};

TEST_F(OpenOutTest, NewFileHasOnlyTheOwnersBitsOfItsMode) {
    // Until it is closed, nobody but the owner can read what is being written.
    const struct {
        uint32_t mode;
        mode_t created;
    } cases[] = {{0100644, 0600}, {0100755, 0700}, {0100400, 0400}, {0100066, 0}};
    for (const auto& c : cases) {
        G.current_entry->file_mode = c.mode;
        // The same name serves all four rounds. A creation mode takes effect just for a new file,
        // so the later rounds also show that the old file was removed first.
        strcpy(G.entry_name, "new.txt");
        ASSERT_EQ(open_outfile(), 0);
        ASSERT_GE(G.out_fd, 0);
        struct stat st;
        ASSERT_EQ(stat("new.txt", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.created) << std::oct << c.mode;
        close(G.out_fd);
        G.out_fd = -1;
    }
}

TEST_F(OpenOutTest, ExistingFileIsReplaced) {
    ASSERT_TRUE(write_file("old.txt", "old contents"));
    struct stat before;
    ASSERT_EQ(stat("old.txt", &before), 0);
    strcpy(G.entry_name, "old.txt");
    ASSERT_EQ(open_outfile(), 0);
    // Shorter than the old text: had the file been opened without being emptied, it would now read
    // "new contents".
    ASSERT_EQ(write(G.out_fd, "new", 3), 3);
    close(G.out_fd);
    G.out_fd = -1;
    EXPECT_EQ(read_file("old.txt"), "new");
}

TEST_F(OpenOutTest, ExistingLinkIsRemovedAndItsTargetLeftAlone) {
    std::string target = outside_.file("target");
    ASSERT_TRUE(write_file(target, "precious"));
    ASSERT_EQ(symlink(target.c_str(), "link"), 0);
    strcpy(G.entry_name, "link");
    ASSERT_EQ(open_outfile(), 0);
    ASSERT_EQ(write(G.out_fd, "written", 7), 7);
    close(G.out_fd);
    G.out_fd = -1;
    struct stat st;
    ASSERT_EQ(lstat("link", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file("link"), "written");
    EXPECT_EQ(read_file(target), "precious");
}

// An existence check that follows links finds nothing here, and creating the file would then make
// the target in outside_. The link itself has to be noticed and removed.
TEST_F(OpenOutTest, DanglingLinkIsRemovedToo) {
    std::string target = outside_.file("not-yet");
    ASSERT_EQ(symlink(target.c_str(), "dangling"), 0);
    strcpy(G.entry_name, "dangling");
    ASSERT_EQ(open_outfile(), 0);
    struct stat st;
    EXPECT_NE(stat(target.c_str(), &st), 0) << "the file was created through the link";
}

TEST_F(OpenOutTest, CreationFailure) {
    strcpy(G.entry_name, "missing-dir/x\x01");
    EXPECT_EQ(open_outfile(), 1);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].text, "error:  can't create missing-dir/x^A\n");
    EXPECT_EQ(messages()[0].flags, (unsigned)(MSG_STDERR | MSG_DIAGNOSTIC));
}

TEST_F(OpenOutTest, DirectoryInTheWay) {
    ASSERT_EQ(mkdir("d", 0755), 0);
    // The file inside means that not even rmdir could clear the name out of the way.
    ASSERT_TRUE(write_file("d/inside", "x"));
    strcpy(G.entry_name, "d");
    EXPECT_EQ(open_outfile(), 1);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].text, "error:  can't delete old d\n");
    EXPECT_EQ(messages()[0].flags, (unsigned)(MSG_STDERR | MSG_DIAGNOSTIC));
}

}  // namespace
