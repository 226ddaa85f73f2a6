// Unit tests of the buffered archive input: header reads, the byte fetch limited to an
// entry's compressed data, the held-back bytes behind an entry and positioning, all on
// a real temporary file.
#include "vx_test_util.h"

#include "crc32.h"
#include "fileio.h"
#include "process_.h"
#include "zipformat.h"

using namespace vxtest;

namespace {

// A byte that differs from its neighbours and from the bytes of the other blocks.
unsigned char pattern(off_t i) { return (unsigned char)((i * 31 + (i / INBUF_SIZE) * 7 + 3) & 0xFF); }

std::string patterned(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = (char)pattern((off_t)i);
    return s;
}

class InputTest : public VxFixture {
  protected:
    // Three full blocks and a part of a fourth.
    static constexpr size_t kSize = 3 * INBUF_SIZE + 1000;

    void SetUp() override {
        VxFixture::SetUp();
        open_archive(patterned(kSize));
    }

    // Bytes held in the loaded block (the sum of the input invariant).
    long held() const { return (long)G.in_left + (long)(G.in_next - G.in_buffer); }

    // Reads n bytes through readbuf and checks them against the file's bytes from pos.
    void expect_readbuf_at(off_t pos, unsigned n) {
        std::vector<unsigned char> got(n + 1, 0xEE);
        ASSERT_EQ(readbuf(got.data(), n), n);
        for (unsigned i = 0; i < n; ++i)
            ASSERT_EQ(got[i], pattern(pos + (off_t)i)) << "byte " << i << " after position " << pos;
        EXPECT_EQ(got[n], 0xEE) << "readbuf wrote past the bytes asked for";
    }
};

TEST_F(InputTest, ReadbufOfZeroBytesReadsNothing) {
    unsigned char b[4] = {1, 2, 3, 4};
    EXPECT_EQ(readbuf(b, 0), 0u);
    EXPECT_EQ(fd_position(), 0) << "a read of 0 bytes touched the file";
    EXPECT_EQ(G.in_left, 0);
    EXPECT_EQ(b[0], 1);

    // Also with a block loaded: nothing moves.
    ASSERT_EQ(seek_archive(10), RC_OK);
    unsigned char* next = G.in_next;
    int left = G.in_left;
    EXPECT_EQ(readbuf(b, 0), 0u);
    EXPECT_EQ(G.in_next, next);
    EXPECT_EQ(G.in_left, left);
}

TEST_F(InputTest, ReadbufReadsSequentiallyAcrossBlocks) {
    ASSERT_EQ(seek_archive(INBUF_SIZE - 5), RC_OK);
    // 5 bytes of block 0, all of block 1 and 20 bytes of block 2 in one call.
    expect_readbuf_at(INBUF_SIZE - 5, INBUF_SIZE + 25);
    EXPECT_EQ(G.block_offset, 2 * INBUF_SIZE);
    EXPECT_EQ(input_offset(), 2 * INBUF_SIZE + 20);
    EXPECT_EQ(held(), INBUF_SIZE);
}

TEST_F(InputTest, ReadbufAtTheEndReturnsTheShortCount) {
    // 10 bytes before the end of the file, 22 asked for.
    ASSERT_EQ(seek_archive((off_t)kSize - 10), RC_OK);
    unsigned char b[32];
    memset(b, 0xEE, sizeof b);
    EXPECT_EQ(readbuf(b, 22), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(b[i], pattern((off_t)kSize - 10 + i));
    // Nothing is left, and a further read delivers nothing.
    EXPECT_EQ(readbuf(b, 4), 0u);
}

TEST_F(InputTest, FirstReadFromTheStartLoadsBlockZero) {
    // Sequential reads without a seek, the way the first block is read at offset 0.
    expect_readbuf_at(0, 100);
    EXPECT_EQ(G.block_offset, 0);
}

TEST_F(InputTest, SeekWithinTheLoadedBlockReadsNothing) {
    ASSERT_EQ(seek_archive(INBUF_SIZE + 100), RC_OK);
    EXPECT_EQ(G.block_offset, INBUF_SIZE);
    EXPECT_EQ(G.in_left, INBUF_SIZE - 100);
    off_t pos = fd_position();
    EXPECT_EQ(pos, 2 * INBUF_SIZE) << "one read of a whole block";

    // The file changes on disk; a seek inside the loaded block must still see the old
    // bytes, because it reads nothing.
    poke_archive(INBUF_SIZE, std::string(INBUF_SIZE, '\x5A'));
    ASSERT_EQ(seek_archive(INBUF_SIZE + 7), RC_OK);
    EXPECT_EQ(fd_position(), pos) << "the seek inside the block touched the file";
    EXPECT_EQ(G.in_next, G.in_buffer + 7);
    EXPECT_EQ(G.in_left, INBUF_SIZE - 7);
    expect_readbuf_at(INBUF_SIZE + 7, 50);

    // Backwards inside the block, too.
    ASSERT_EQ(seek_archive(INBUF_SIZE), RC_OK);
    EXPECT_EQ(fd_position(), pos);
    expect_readbuf_at(INBUF_SIZE, 3);
    ASSERT_EQ(seek_archive(2 * INBUF_SIZE - 1), RC_OK);
    EXPECT_EQ(G.in_left, 1);
    expect_readbuf_at(2 * INBUF_SIZE - 1, 1);
    EXPECT_EQ(fd_position(), pos);
}

TEST_F(InputTest, SeekToAnotherBlockPositionsAndReadsOnce) {
    ASSERT_EQ(seek_archive(100), RC_OK);
    ASSERT_EQ(G.block_offset, 0);
    // The bytes of block 2 change on disk before the seek: the seek must read them anew.
    poke_archive(2 * INBUF_SIZE + 50, std::string(4, '\x5A'));
    ASSERT_EQ(seek_archive(2 * INBUF_SIZE + 50), RC_OK);
    EXPECT_EQ(G.block_offset, 2 * INBUF_SIZE);
    EXPECT_EQ(fd_position(), 3 * INBUF_SIZE) << "exactly one read of 8192 bytes from the block start";
    EXPECT_EQ(G.in_next, G.in_buffer + 50);
    EXPECT_EQ(G.in_left, INBUF_SIZE - 50);
    unsigned char b[4];
    ASSERT_EQ(readbuf(b, 4), 4u);
    EXPECT_EQ(std::string((char*)b, 4), std::string(4, '\x5A'));

    // The last, partial block.
    ASSERT_EQ(seek_archive(3 * INBUF_SIZE + 10), RC_OK);
    EXPECT_EQ(G.in_left, 1000 - 10);
    EXPECT_EQ(fd_position(), (off_t)kSize);
}

TEST_F(InputTest, SeekCountsThePrefix) {
    G.prefix_bytes = 300;
    ASSERT_EQ(seek_archive(INBUF_SIZE - 100), RC_OK);  // file position 8392
    EXPECT_EQ(G.block_offset, INBUF_SIZE);
    EXPECT_EQ(G.in_next, G.in_buffer + 200);
    expect_readbuf_at(INBUF_SIZE + 200, 4);
    EXPECT_EQ(input_offset(), INBUF_SIZE - 100 + 4);
}

TEST_F(InputTest, SeekBeforeTheStartOfTheFile) {
    ASSERT_EQ(seek_archive(5), RC_OK);
    unsigned char* next = G.in_next;
    int left = G.in_left;
    off_t block = G.block_offset;

    G.prefix_bytes = -100;
    EXPECT_EQ(seek_archive(99), RC_SEVERE);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].flags, (unsigned)MSG_STDERR);
    EXPECT_EQ(messages()[0].text, std::string("error [") + G.archive_path +
                                      "]:  attempt to seek before beginning of zipfile\n" + ReportMsg);
    EXPECT_EQ(std::string(ReportMsg),
              "  (please check that you have transferred or created the zipfile in the\n"
              "  appropriate BINARY mode and that you have compiled Vexil properly)\n");
    // The input is left as it was.
    EXPECT_EQ(G.in_next, next);
    EXPECT_EQ(G.in_left, left);
    EXPECT_EQ(G.block_offset, block);

    // Position 0 itself is fine.
    messages().clear();
    EXPECT_EQ(seek_archive(100), RC_OK);
    EXPECT_TRUE(messages().empty());
}

TEST_F(InputTest, SeekAtOrPastTheEndOfTheFile) {
    // The first block boundary behind the file's last byte.
    EXPECT_EQ(seek_archive(4 * INBUF_SIZE), RC_EOF);
    EXPECT_EQ(seek_archive(40 * INBUF_SIZE + 3), RC_EOF);
    EXPECT_TRUE(messages().empty());
    // A later seek to real data works again.
    EXPECT_EQ(seek_archive(12), RC_OK);
    expect_readbuf_at(12, 8);
}

class WholeBlocksInput : public VxFixture {
  protected:
    void SetUp() override {
        VxFixture::SetUp();
        open_archive(patterned(2 * INBUF_SIZE));
    }
};

TEST_F(WholeBlocksInput, SeekToTheBlockJustBehindTheFile) {
    // A file of exactly two blocks: the block at 16384 is empty.
    EXPECT_EQ(seek_archive(2 * INBUF_SIZE), RC_EOF);
    EXPECT_EQ(seek_archive(2 * INBUF_SIZE - 1), RC_OK);
    EXPECT_EQ(G.in_left, 1);
}

// --- the fetch of an entry's compressed data ---

TEST_F(InputTest, EntryEndingInsideTheLoadedBlock) {
    // An entry of 50 compressed bytes at offset 100, followed by more archive bytes that
    // lie in the same block.
    ASSERT_EQ(seek_archive(100), RC_OK);
    G.compressed_left = 50;
    defer_leftover_input();
    EXPECT_EQ(G.compressed_left, 0);
    EXPECT_EQ(G.in_left, 50);
    EXPECT_GT(G.deferred_count, 0);

    for (int i = 0; i < 50; ++i) ASSERT_EQ(next_byte(), pattern(100 + i)) << "byte " << i;
    EXPECT_EQ(next_byte(), -1) << "the data end with the entry although the buffer holds more";
    EXPECT_EQ(G.compressed_left, -1);
    EXPECT_EQ(next_byte(), -1);
    EXPECT_EQ(G.compressed_left, -2) << "each attempt past the end counts";
    EXPECT_EQ(fd_position(), INBUF_SIZE) << "nothing was read past the entry";

    undefer_input();
    EXPECT_EQ(G.deferred_count, 0);
    // The block is still the one loaded, whole.
    EXPECT_EQ(held(), INBUF_SIZE);
    // Every later access starts with a seek, which uses only that sum.
    ASSERT_EQ(seek_archive(150), RC_OK);
    EXPECT_EQ(fd_position(), INBUF_SIZE) << "the seek back into the block read again";
    expect_readbuf_at(150, 20);
}

TEST_F(InputTest, UndeferResumesAtTheFirstUnreadByte) {
    // The decoder stops after 30 of the entry's 50 bytes.
    ASSERT_EQ(seek_archive(100), RC_OK);
    G.compressed_left = 50;
    defer_leftover_input();
    for (int i = 0; i < 30; ++i) ASSERT_EQ(next_byte(), pattern(100 + i));
    undefer_input();
    EXPECT_EQ(G.deferred_count, 0);
    EXPECT_EQ(G.compressed_left, 20) << "the unread bytes of the entry";
    EXPECT_EQ(G.in_next, G.in_buffer + 130);
    EXPECT_EQ(held(), INBUF_SIZE);
    // The entry's last 20 bytes and the held-back bytes behind them follow in order.
    expect_readbuf_at(130, 200);
}

TEST_F(InputTest, UndeferAfterTheEntryWasReadExactly) {
    ASSERT_EQ(seek_archive(100), RC_OK);
    G.compressed_left = 50;
    defer_leftover_input();
    for (int i = 0; i < 50; ++i) ASSERT_EQ(next_byte(), pattern(100 + i));
    undefer_input();
    EXPECT_EQ(G.in_next, G.in_buffer + 150);
    EXPECT_EQ(G.in_left, INBUF_SIZE - 150);
    expect_readbuf_at(150, 10);
}

TEST_F(InputTest, EntryWithoutCompressedBytes) {
    ASSERT_EQ(seek_archive(100), RC_OK);
    G.compressed_left = 0;
    defer_leftover_input();
    EXPECT_EQ(next_byte(), -1);
    EXPECT_EQ(next_byte(), -1);
    undefer_input();
    EXPECT_EQ(held(), INBUF_SIZE);
    ASSERT_EQ(seek_archive(100), RC_OK);
    expect_readbuf_at(100, 4);
}

TEST_F(InputTest, EntrySpanningBlocksEndsInTheLastOne) {
    // From offset 8000 to 16684: crosses two block boundaries and ends inside block 2.
    const long n = 16684 - 8000;
    ASSERT_EQ(seek_archive(8000), RC_OK);
    G.compressed_left = n;
    defer_leftover_input();
    EXPECT_EQ(G.deferred_count, 0);
    for (long i = 0; i < n; ++i) ASSERT_EQ(next_byte(), pattern(8000 + i)) << "byte " << i;
    EXPECT_EQ(next_byte(), -1);
    EXPECT_EQ(G.block_offset, 2 * INBUF_SIZE);
    EXPECT_EQ(fd_position(), 3 * INBUF_SIZE) << "blocks beyond the entry's last one were read";
    undefer_input();
    EXPECT_EQ(held(), INBUF_SIZE);
    ASSERT_EQ(seek_archive(8000 + n), RC_OK);
    EXPECT_EQ(fd_position(), 3 * INBUF_SIZE);
    expect_readbuf_at(8000 + n, 16);
}

TEST_F(InputTest, EntryEndingExactlyAtABlockBoundary) {
    ASSERT_EQ(seek_archive(INBUF_SIZE - 10), RC_OK);
    G.compressed_left = 10 + INBUF_SIZE;
    defer_leftover_input();
    for (long i = 0; i < 10 + INBUF_SIZE; ++i) ASSERT_EQ(next_byte(), pattern(INBUF_SIZE - 10 + i));
    EXPECT_EQ(next_byte(), -1);
    EXPECT_EQ(fd_position(), 2 * INBUF_SIZE) << "no block behind the entry is read";
    undefer_input();
    ASSERT_EQ(seek_archive(2 * INBUF_SIZE), RC_OK);
    expect_readbuf_at(2 * INBUF_SIZE, 8);
}

TEST_F(InputTest, EntryCutShortByTheEndOfTheFile) {
    // The entry claims more bytes than the file has: -1 when the file ends.
    const off_t start = 3 * INBUF_SIZE + 900;
    ASSERT_EQ(seek_archive(start), RC_OK);
    G.compressed_left = 5000;
    defer_leftover_input();
    for (int i = 0; i < 100; ++i) ASSERT_EQ(next_byte(), pattern(start + i));
    EXPECT_EQ(next_byte(), -1);
    EXPECT_EQ(next_byte(), -1);
    undefer_input();
    EXPECT_GE(G.in_left, 0);
}

// --- read errors: a directory opened as the archive fails every read ---

class ReadErrorTest : public VxFixture {
  protected:
    void SetUp() override {
        VxFixture::SetUp();
        G.archive_path = dir_.path().c_str();
        G.archive_fd = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(G.archive_fd, 0);
        G.block_offset = -INBUF_SIZE;
        G.in_next = G.in_buffer;
        G.in_left = 0;
    }
    TempDir dir_;
};

TEST_F(ReadErrorTest, ReadbufReportsAndDeliversNothing) {
    unsigned char b[8];
    EXPECT_EQ(readbuf(b, 8), 0u);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].text, "error:  zipfile read error\n");
    EXPECT_EQ(messages()[0].flags, (unsigned)(MSG_STDERR | MSG_DIAGNOSTIC));
}

TEST_F(ReadErrorTest, SeekFindsNoData) { EXPECT_EQ(seek_archive(INBUF_SIZE), RC_EOF); }

// A read error where the ZIP64 locator would be is no missing locator: the archive
// cannot be read on, also where the end record does without a ZIP64 record.
TEST_F(ReadErrorTest, ReadErrorAtTheZip64LocatorRefusesTheArchive) {
    G.archive_size = 4 * INBUF_SIZE;
    G.end_found_at = 3 * INBUF_SIZE;
    G.end_central = EndCentral{};
    EXPECT_EQ(find_zip64_end(), RC_SEVERE);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0].text, "error:  zipfile read error\n");
}

TEST_F(ReadErrorTest, ReadErrorInsideAnEntryEndsTheRunWithStatus3) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    G.message_fn = VxpMessagePrnt;
    G.compressed_left = 100;
    EXPECT_EXIT(next_byte(), ::testing::ExitedWithCode(RC_SEVERE), "error:  zipfile read error\n");
}

// --- the return to the central directory between batches of entries ---

// A ZIP file of stored entries "e000", "e001", ..., each holding its own name: one more
// entry than a batch takes, so that the second pass over the first batch is followed by
// a return to the central directory for the last one. It fits in one block.
std::string stored_archive(int entries) {
    auto put16 = [](std::string& s, unsigned v) {
        s.push_back((char)(v & 0xFF));
        s.push_back((char)(v >> 8 & 0xFF));
    };
    auto put32 = [&](std::string& s, uint32_t v) {
        put16(s, v & 0xFFFF);
        put16(s, v >> 16);
    };
    std::string zip, central;
    for (int i = 0; i < entries; ++i) {
        char name[8];
        snprintf(name, sizeof name, "e%03d", i);
        const uint32_t n = 4, crc = crc32(0, (const unsigned char*)name, n);
        const uint32_t offset = (uint32_t)zip.size();
        zip += "PK\3\4";
        put16(zip, 10), put16(zip, 0), put16(zip, METHOD_STORED), put16(zip, 0), put16(zip, 0x21);
        put32(zip, crc), put32(zip, n), put32(zip, n), put16(zip, n), put16(zip, 0);
        zip.append(name, n).append(name, n);
        central += "PK\1\2";
        put16(central, 3 << 8 | 30), put16(central, 10), put16(central, 0), put16(central, METHOD_STORED);
        put16(central, 0), put16(central, 0x21), put32(central, crc), put32(central, n), put32(central, n);
        put16(central, n), put16(central, 0), put16(central, 0), put16(central, 0), put16(central, 0);
        put32(central, 0100644u << 16), put32(central, offset);
        central.append(name, n);
    }
    const uint32_t cd = (uint32_t)zip.size();
    zip += central;
    zip += "PK\5\6";
    put16(zip, 0), put16(zip, 0), put16(zip, (unsigned)entries), put16(zip, (unsigned)entries);
    put32(zip, (uint32_t)central.size()), put32(zip, cd), put16(zip, 0);
    return zip;
}

// What happens to the archive when the second pass reaches the batch's last entry.
enum class Between { Nothing, Truncated, ReadFails };

Between between_passes;
const char* truncate_path;
off_t truncate_to;

// The message sink of these runs: every message goes to standard error, where the
// death test looks for it, and the action line of the batch's last entry changes the
// archive behind the program's back.
int sink_that_interferes(Globals*, unsigned char* buf, unsigned long size, unsigned) {
    std::string text((const char*)buf, size);
    if (write(2, buf, size) < 0) return 0;
    char last[16];
    snprintf(last, sizeof last, "e%03d", ENTRY_BATCH_SIZE - 1);
    if (text.find("testing: ") == std::string::npos || text.find(last) == std::string::npos) return 0;
    if (between_passes == Between::Truncated) {
        if (truncate(truncate_path, truncate_to) != 0) abort();
    } else if (between_passes == Between::ReadFails) {
        // The archive's descriptor now reads as a directory does: every read fails.
        int dir = open("/", O_RDONLY | O_DIRECTORY);
        if (dir < 0 || dup2(dir, G.archive_fd) < 0) abort();
        close(dir);
    }
    between_passes = Between::Nothing;
    return 0;
}

class BetweenBatchesTest : public VxFixture {
  protected:
    void SetUp() override {
        VxFixture::SetUp();
        data_ = stored_archive(ENTRY_BATCH_SIZE + 1);
        ASSERT_LT(data_.size(), (size_t)INBUF_SIZE);
        open_archive(data_);
        // Archive processing opens and reads the file itself, in test mode.
        close(G.archive_fd);
        G.archive_fd = -1;
        free(G.in_buffer);
        free(G.out_buffer);
        G.in_buffer = G.out_buffer = nullptr;
        G.test_only = 1;
        G.all_entries = 1;
        G.message_fn = sink_that_interferes;
        truncate_path = archive_path_.c_str();
        truncate_to = (off_t)data_.size() / 2;  // into the central directory
    }
    std::string data_;
};

TEST_F(BetweenBatchesTest, AnUnchangedArchiveTestsEveryEntry) {
    between_passes = Between::Nothing;
    testing::internal::CaptureStderr();
    int r = process_zipfiles();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, RC_OK) << err;
    EXPECT_NE(err.find("testing: e064"), std::string::npos) << err;
    EXPECT_NE(err.find("No errors detected in compressed data of "), std::string::npos) << err;
}

// The central directory is read again for the next batch. Bytes that were there in the
// first pass and are gone now, or cannot be read, end the run as a read error inside an
// entry does: never a run that reports success over headers the file no longer holds.
TEST_F(BetweenBatchesTest, ACentralDirectoryThatCannotBeReadAgainEndsTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Between cases[] = {Between::Truncated, Between::ReadFails};
    for (Between c : cases) {
        between_passes = c;
        EXPECT_EXIT(process_zipfiles(), ::testing::ExitedWithCode(RC_SEVERE),
                    "testing: e063 .*OK\n.*error:  zipfile read error\n")
            << (c == Between::Truncated ? "truncated" : "read fails");
    }
}

}  // namespace
