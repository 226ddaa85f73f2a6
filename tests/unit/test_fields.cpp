// Unit tests of the variable-length header fields: names (length limit, code page,
// lower-casing, volume labels, UTF-8 names), extra fields, skipped fields and the display
// of the archive comment. Each field is read from a temporary archive file, followed by
// a marker that shows where the input stands afterwards.
#include "vx_test_util.h"

#include "fileio.h"

using namespace vxtest;

namespace {

const std::string kMarker = "#MARK#";

class FieldTest : public VxFixture {
  protected:
    // Puts the field at offset `at` of an archive, the marker right behind it, and
    // positions the input at the field.
    void load(const std::string& field, off_t at = 30) {
        // The filler differs on the two sides of the field, 'p' before and 'q' behind the marker,
        // so a wrong position shows up as wrong text. The 64 bytes at the end let a read that goes
        // too far find data instead of the end of the file.
        std::string data(at, 'p');
        data += field + kMarker + std::string(64, 'q');
        open_archive(data);
        ASSERT_EQ(seek_archive(at), RC_OK);
    }

    // The next bytes of the input must be the marker.
    void expect_behind_field() {
        // Must have room for the whole of kMarker, which takes 6 of these 8 bytes.
        unsigned char b[8] = {0};
        ASSERT_EQ(readbuf(b, (unsigned)kMarker.size()), kMarker.size());
        EXPECT_EQ(std::string((char*)b, kMarker.size()), kMarker) << "the input does not stand behind the field";
    }

    // The host is set before the read because it decides whether do_string converts the bytes; the
    // default of 3 leaves them as stored.
    int read_name(const std::string& name, int host = 3) {
        G.current_entry->host = host;
        load(name);
        return do_string((unsigned)name.size(), STR_NAME);
    }
};

// --- names ---

TEST_F(FieldTest, NameOf1023BytesIsReadWhole) {
    // The longest name that is kept whole. The distinct first and last letters show that neither
    // end is lost.
    std::string name(1023, 'n');
    name[0] = 'A';
    name[1022] = 'Z';
    EXPECT_EQ(read_name(name), RC_OK);
    EXPECT_EQ(std::string(G.entry_name), name);
    EXPECT_TRUE(messages().empty());
    expect_behind_field();
}

TEST_F(FieldTest, NameOf1024BytesIsCut) {
    // One byte over the limit: the 'Y' at index 1022 is the last one kept. The cut byte must still
    // be consumed, or the marker check would read "Z#MARK".
    std::string name(1024, 'n');
    name[1022] = 'Y';
    name[1023] = 'Z';  // the byte that is cut off
    EXPECT_EQ(read_name(name), RC_WARNING);
    EXPECT_EQ(std::string(G.entry_name), name.substr(0, 1023));
    ASSERT_EQ(messages().size(), 2u);
    EXPECT_EQ(messages()[0].text, "warning:  filename too long--truncating.\n");
    EXPECT_EQ(messages()[0].flags, (unsigned)(MSG_STDERR | MSG_DIAGNOSTIC));
    EXPECT_EQ(messages()[1].text, "[ " + name.substr(0, 1023) + " ]\n");
    EXPECT_EQ(messages()[1].flags, (unsigned)(MSG_STDERR | MSG_DIAGNOSTIC));
    expect_behind_field();
}

TEST_F(FieldTest, LongNameSkipsItsWholeExcess) {
    // 3000 bytes: the excess crosses into the next block of the input.
    std::string name(3000, 'x');
    G.current_entry->host = 3;
    // The name starts 500 bytes before offset INBUF_SIZE, so 2500 of its bytes lie behind it. Of
    // the 3000 bytes, 1023 are kept and 1977 have to be skipped.
    load(name, INBUF_SIZE - 500);
    EXPECT_EQ(do_string((unsigned)name.size(), STR_NAME), RC_WARNING);
    EXPECT_EQ(strlen(G.entry_name), 1023u);
    expect_behind_field();
}

TEST_F(FieldTest, CutNameIsShownFiltered) {
    std::string name(1100, 'a');
    name[5] = '\x1b';
    EXPECT_EQ(read_name(name), RC_WARNING);
    ASSERT_EQ(messages().size(), 2u);
    std::string kept = name.substr(0, 1023);
    // Only the message is filtered: the one escape byte becomes two characters, so the 1023 bytes
    // kept are shown as 1024.
    std::string shown = kept.substr(0, 5) + "^[" + kept.substr(6);
    EXPECT_EQ(messages()[1].text, "[ " + shown + " ]\n");
}

TEST_F(FieldTest, NameEndsAtTheBytesAskedFor) {
    // Whatever entry_name held before, the new name is terminated at its length.
    strcpy(G.entry_name, "a much longer earlier name");
    EXPECT_EQ(read_name("b.txt"), RC_OK);
    EXPECT_STREQ(G.entry_name, "b.txt");
    expect_behind_field();
}

// One name as stored in the archive, the settings do_string consults while reading it, and the
// bytes that must end up in entry_name.
struct NameCase {
    const char* what;
    int host;
    int version_made;  // byte 0 of version-made-by
    int utf8;
    int lowercase;
    int volume_label;
    std::string stored;
    std::string read;
};

TEST_F(FieldTest, NameConversionTable) {
    const NameCase cases[] = {
        {"host 0 code page", 0, 20, 0, 0, 0, bytes({'a', 0x8E, 0x81, 0x9B}), bytes({'a', 0xC4, 0xFC, 0xF8})},
        {"host 6 code page", 6, 20, 0, 0, 0, bytes({0x82, 0xE1}), bytes({0xE9, 0xDF})},
        {"host 11 at 5.0", 11, 50, 0, 0, 0, bytes({0x84}), bytes({0xE4})},
        {"host 11 at 2.0 is left", 11, 20, 0, 0, 0, bytes({0x84}), bytes({0x84})},
        {"host 11 at 5.1 is left", 11, 51, 0, 0, 0, bytes({0x84}), bytes({0x84})},
        {"host 3 is left", 3, 20, 0, 0, 0, bytes({0x8E, 0xFF}), bytes({0x8E, 0xFF})},
        {"host 2 is left", 2, 20, 0, 0, 0, bytes({0x8E}), bytes({0x8E})},
        {"UTF-8 name from host 0 is left", 0, 20, 1, 0, 0, bytes({'n', 0xC3, 0xA4, 0xE2, 0x82, 0xAC}),
         bytes({'n', 0xC3, 0xA4, 0xE2, 0x82, 0xAC})},
        {"UTF-8 name from host 6 is left", 6, 20, 1, 0, 0, bytes({0xC3, 0xA9}), bytes({0xC3, 0xA9})},
        {"-L lowers A to Z only", 0, 20, 0, 1, 0, bytes({'R', 'E', 'A', 'D', '.', 'M', 'E', 0x8E, '@', '[', 'z'}),
         bytes({'r', 'e', 'a', 'd', '.', 'm', 'e', 0xC4, '@', '[', 'z'})},
        {"-L on a UTF-8 name", 0, 20, 1, 1, 0, bytes({'A', 0xC3, 0x84}), bytes({'a', 0xC3, 0x84})},
        {"volume label loses the ninth-place dot", 0, 20, 0, 0, 1, "DISKNAME.VOL", "DISKNAMEVOL"},
        {"volume label of nine bytes", 0, 20, 0, 0, 1, "DISKNAME.", "DISKNAME"},
        {"short volume label unchanged", 0, 20, 0, 0, 1, "DISK.VOL", "DISK.VOL"},
        {"volume label with another ninth byte", 0, 20, 0, 0, 1, "DISKNAMEX.V", "DISKNAMEX.V"},
        {"dot kept without the label flag", 0, 20, 0, 0, 0, "DISKNAME.VOL", "DISKNAME.VOL"},
        {"name with a NUL inside: cut there", 3, 20, 0, 0, 0, std::string("ab\0cd", 5), "ab"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        G.current_entry->host = c.host;
        G.current_entry->lowercase = c.lowercase;
        G.current_entry->volume_label = c.volume_label;
        G.current_entry->made_by_version = (uint8_t)c.version_made;
        G.current_entry->utf8_name = c.utf8;
        load(c.stored);
        EXPECT_EQ(do_string((unsigned)c.stored.size(), STR_NAME), RC_OK);
        EXPECT_EQ(hex(G.entry_name), hex(c.read));
        // The bytes as stored are kept beside the converted name.
        EXPECT_EQ(hex(std::string(G.stored_name, G.stored_name_length)), hex(c.stored));
        expect_behind_field();
    }
}

TEST(Oem2Iso, SpotChecks) {
    const std::pair<int, int> spots[] = {
        {0x80, 0xC7}, {0x81, 0xFC}, {0x8E, 0xC4}, {0x8F, 0xC5}, {0x90, 0xC9}, {0x99, 0xD6}, {0x9B, 0xF8}, {0x9F, 0x83},
        {0xA0, 0xE1}, {0xA5, 0xD1}, {0xAF, 0xBB}, {0xB0, 0xA6}, {0xB5, 0xC1}, {0xBB, 0x2B}, {0xBD, 0xA2}, {0xC0, 0x2B},
        {0xC1, 0x2D}, {0xC6, 0xE3}, {0xCF, 0xA4}, {0xD0, 0xF0}, {0xD5, 0x69}, {0xDC, 0x5F}, {0xDF, 0xAF}, {0xE1, 0xDF},
        {0xE6, 0xB5}, {0xEE, 0xAF}, {0xF0, 0xAD}, {0xF2, 0x3D}, {0xF8, 0xB0}, {0xFD, 0xB2}, {0xFE, 0xA6}, {0xFF, 0xA0},
    };
    // The table covers only the upper half of the code page, so byte 0x8E is found at index 14.
    // Several bytes may share a result, as 0xBB and 0xC0 both give 0x2B, so the conversion cannot
    // be reversed.
    for (const auto& s : spots) EXPECT_EQ(oem2iso[s.first - 0x80], s.second) << std::hex << "byte 0x" << s.first;
    // No entry maps to a control character, so a converted name never gains one.
    for (int i = 0; i < 128; ++i) EXPECT_GE(oem2iso[i], 0x20) << "entry " << i;
}

// --- extra fields and skipped fields ---

TEST_F(FieldTest, ExtraFieldIsCopied) {
    std::string extra = bytes({0x55, 0x54, 0x05, 0x00, 0x01, 0x10, 0x20, 0x30, 0x40});
    load(extra);
    // This has to be a heap block of its own, since do_string takes over its release; `old` must
    // not be used after the call.
    unsigned char* old = (unsigned char*)malloc(3);
    G.extra_field = old;  // an earlier entry's copy is released, not leaked
    EXPECT_EQ(do_string((unsigned)extra.size(), STR_EXTRA), RC_OK);
    ASSERT_NE(G.extra_field, nullptr);
    EXPECT_EQ(hex(std::string((char*)G.extra_field, extra.size())), hex(extra));
    expect_behind_field();
}

TEST_F(FieldTest, SkipPassesOverTheField) {
    load(std::string(20000, 'c'), 100);  // across two block boundaries
    strcpy(G.entry_name, "unchanged");
    EXPECT_EQ(do_string(20000, STR_SKIP), RC_OK);
    EXPECT_STREQ(G.entry_name, "unchanged");
    EXPECT_TRUE(messages().empty());
    expect_behind_field();
}

TEST_F(FieldTest, FieldCutByTheEndOfTheFile) {
    G.current_entry->host = 3;
    open_archive("0123456789");
    // Seeking to the last byte and reading it leaves the input exactly at the end of the ten
    // bytes, so both calls below start with nothing left to read.
    ASSERT_EQ(seek_archive(10 - 1), RC_OK);
    unsigned char b;
    ASSERT_EQ(readbuf(&b, 1), 1u);
    EXPECT_EQ(do_string(5, STR_NAME), RC_EOF);
    EXPECT_EQ(do_string(5, STR_EXTRA), RC_EOF);
}

TEST_F(FieldTest, LengthZeroChangesNothingInAnyMode) {
    load("abc");
    strcpy(G.entry_name, "kept name");
    unsigned char* extra = (unsigned char*)malloc(4);
    // Four characters without a NUL, which is why the check below uses memcmp and not a string
    // comparison.
    memcpy(extra, "XYZW", 4);
    G.extra_field = extra;
    off_t at = input_offset();
    for (int mode : {STR_SKIP, STR_SHOW, STR_NAME, STR_EXTRA}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(do_string(0, mode), RC_OK);
        EXPECT_STREQ(G.entry_name, "kept name");
        // Comparing the pointer as well as the contents shows that even STR_EXTRA neither releases
        // nor replaces the earlier copy when the length is zero.
        EXPECT_EQ(G.extra_field, extra);
        EXPECT_EQ(memcmp(G.extra_field, "XYZW", 4), 0);
        EXPECT_EQ(input_offset(), at);
        EXPECT_TRUE(messages().empty());
        EXPECT_TRUE(pauses().empty());
    }
}

// --- the archive comment ---

class CommentTest : public FieldTest {
  protected:
    void SetUp() override {
        FieldTest::SetUp();
        // Pauses are on by default in these tests, so that page breaks are recorded; the test
        // without pauses turns them off itself.
        G.comment_pause = 1;
    }
    int show(const std::string& comment) {
        load(comment);
        return do_string((unsigned)comment.size(), STR_SHOW);
    }
    // The display without the closing empty message.
    std::string shown() {
        std::string s;
        // Written as i + 1 < size() because size() - 1 would wrap around on an empty list. The
        // last message is dropped whatever it holds, so expect_closing_message has to check it
        // separately.
        for (size_t i = 0; i + 1 < messages().size(); ++i) s += messages()[i].text;
        return s;
    }
    void expect_closing_message() {
        // Stops here on an empty list, where back() would be undefined.
        ASSERT_FALSE(messages().empty());
        EXPECT_EQ(messages().back().length, 0u);
        EXPECT_EQ(messages().back().flags, (unsigned)MSG_NEWLINE_AFTER);
    }
};

TEST_F(CommentTest, CarriageReturnsAreRemoved) {
    EXPECT_EQ(show("line one\r\nline two\r\n"), RC_OK);
    EXPECT_EQ(shown(), "line one\nline two\n");
    expect_closing_message();
    // No flag but MSG_NEWLINE_AFTER may be set, so the comment does not go out marked for the
    // error stream as the name warnings do.
    for (const Message& m : messages()) EXPECT_EQ(m.flags & ~(unsigned)MSG_NEWLINE_AFTER, 0u);
    expect_behind_field();
}

TEST_F(CommentTest, TrailingCarriageReturnShowsNothing) {
    EXPECT_EQ(show("last\r"), RC_OK);
    EXPECT_EQ(shown(), "last");
    expect_closing_message();
}

TEST_F(CommentTest, EscapeIsShownAsCaretBracket) {
    EXPECT_EQ(show("a\x1b[31mred"), RC_OK);
    // The second bracket is the stored one: only the escape byte is replaced, and the text behind
    // it stays.
    EXPECT_EQ(shown(), "a^[[31mred");
}

// The other controls are rendered as in names, but for tabs and line feeds; bytes that
// are printable in 8-bit sets and well-formed UTF-8 pass.
TEST_F(CommentTest, ControlCharactersAreShownVisibly) {
    EXPECT_EQ(show(bytes({'a', 0x07, 0x08, 0x09, 0x0A, 0x0C, 0x7F, 0x9B, 0xE9, 0xC2, 0x9B, 0xC3, 0xA9})), RC_OK);
    EXPECT_EQ(hex(shown()), hex("a^G^H\t\n^L^?\\233\xe9\\302\\233\xc3\xa9"));
}

// A UTF-8 sequence cut by the end of a piece is shown whole with the rest of it, and a C1
// control cut so is rendered all the same.
TEST_F(CommentTest, SequenceAcrossTwoPiecesStaysWhole) {
    const std::string seqs[] = {"\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc2\x9b", "\xc3\xa9"};
    for (const std::string& seq : seqs) {
        for (size_t before = 1; before < seq.size(); ++before) {
            messages().clear();
            std::string comment(32768 - before, 'x');
            comment += seq + "yz";
            EXPECT_EQ(show(comment), RC_OK);
            std::string want = seq == "\xc2\x9b" ? "\\302\\233" : seq;
            EXPECT_EQ(hex(shown()), hex(std::string(32768 - before, 'x') + want + "yz")) << hex(seq) << " " << before;
        }
    }
    // A lead byte whose next piece brings no continuation is shown as it is, and what
    // follows it is shown as usual.
    messages().clear();
    std::string comment(32767, 'x');
    comment += "\xe2\x1b\x9b";
    EXPECT_EQ(show(comment), RC_OK);
    EXPECT_EQ(hex(shown()), hex(std::string(32767, 'x') + "\xe2^[\\233"));
}

TEST_F(CommentTest, NulEndsThePiece) {
    // The explicit length of 12 (5 + 1 + 6) is needed because a string built from the literal
    // alone would end at the NUL. The hidden part still belongs to the field and must be consumed.
    EXPECT_EQ(show(std::string("shown\0hidden", 12)), RC_OK);
    EXPECT_EQ(shown(), "shown");
    expect_closing_message();
    expect_behind_field();
}

TEST_F(CommentTest, CommentOfMoreThanOnePieceIsShownWhole) {
    std::string comment;
    // Numbered lines make a lost, repeated or swapped piece visible. The 40000 bytes split into a
    // piece of 32768 and one of 7232.
    for (int i = 0; comment.size() < 40000; ++i) comment += "line " + std::to_string(i) + "\n";
    comment.resize(40000);
    EXPECT_EQ(show(comment), RC_OK);
    EXPECT_EQ(shown(), comment);
    // The limit is one below the piece size of 32768, so a full piece without carriage returns
    // cannot go out as a single message.
    for (const Message& m : messages()) EXPECT_LE(m.length, 32767u);
    expect_closing_message();
    expect_behind_field();
}

TEST_F(CommentTest, NulInTheFirstPieceHidesOnlyItsRest) {
    // Pieces are 32768 bytes: a NUL at 100 ends the first one, the second is shown from
    // its start.
    std::string comment(40000, 'x');
    // The second piece gets its own letter, so the expected text, 100 times 'x' and then 7232
    // times 'y', shows which piece each character came from.
    for (size_t i = 32768; i < comment.size(); ++i) comment[i] = 'y';
    comment[100] = '\0';
    EXPECT_EQ(show(comment), RC_OK);
    EXPECT_EQ(shown(), std::string(100, 'x') + std::string(40000 - 32768, 'y'));
}

TEST_F(CommentTest, EscapesNeverOverrunTheWindow) {
    // Every byte doubles: the display is sent in chunks that fit the window.
    std::string comment(32768, '\x1b');
    EXPECT_EQ(show(comment), RC_OK);
    std::string expected;
    // The 32768 escapes grow to 65536 characters. Two messages of at most 32767 hold only 65534,
    // so the text needs at least three.
    for (int i = 0; i < 32768; ++i) expected += "^[";
    EXPECT_EQ(shown(), expected);
    for (const Message& m : messages()) EXPECT_LE(m.length, 32767u);
}

TEST_F(CommentTest, PageBreakWaitsForAKey) {
    EXPECT_EQ(show("page one\x13\npage two"), RC_OK);
    EXPECT_EQ(shown(), "page one\npage two");
    ASSERT_EQ(pauses().size(), 1u);
    EXPECT_EQ(pauses()[0].prompt, "--- Press `Q' to quit, or any other key to continue ---");
    EXPECT_EQ(pauses()[0].flag, 0);
    // The text up to the break, its line feed included, was sent before the pause.
    ASSERT_GE(pauses()[0].after_messages, 1u);
    // after_messages is the number of messages sent before the pause, so joining that many gives
    // what the user sees while waiting. The break byte itself is not shown, and the line feed
    // behind it moves ahead of the pause.
    std::string before;
    for (size_t i = 0; i < pauses()[0].after_messages; ++i) before += messages()[i].text;
    EXPECT_EQ(before, "page one\n");
}

TEST_F(CommentTest, PageBreakWithoutLineFeed) {
    EXPECT_EQ(show("one\x13two"), RC_OK);
    // The break byte vanishes without a line feed being put in its place.
    EXPECT_EQ(shown(), "onetwo");
    EXPECT_EQ(pauses().size(), 1u);
}

TEST_F(CommentTest, NoPauseWhenCommentPauseIsOff) {
    G.comment_pause = 0;
    EXPECT_EQ(show("one\x13\ntwo\x13\nthree"), RC_OK);
    // The break bytes are removed even though nothing waits for a key.
    EXPECT_EQ(shown(), "one\ntwo\nthree");
    EXPECT_TRUE(pauses().empty());
}

TEST_F(CommentTest, CommentCutByTheEndOfTheFile) {
    open_archive("short comment");
    ASSERT_EQ(seek_archive(0), RC_OK);
    // The file holds 13 of the 40000 bytes asked for. The check below uses all_text() because
    // shown() would drop the last message, which here is part of the comment and not the closing
    // one.
    EXPECT_EQ(do_string(40000, STR_SHOW), RC_EOF);
    // What was read is shown; no closing newline follows.
    EXPECT_EQ(all_text(), "short comment");
    for (const Message& m : messages()) EXPECT_EQ(m.flags, 0u);
}

}  // namespace
