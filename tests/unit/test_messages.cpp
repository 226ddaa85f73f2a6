// Unit tests of the message sink (stream choice, newline before and after, the line-start
// state) and of fnfilter. Standard output and standard error are sent into temporary
// files while a message is written.
#include "vx_test_util.h"

#include <csignal>
#include <poll.h>
#include <random>
#include <sys/ioctl.h>
#include <termios.h>

#include "crc32.h"
#include "fileio.h"

using namespace vxtest;

namespace {

class SinkTest : public VxFixture {
  protected:
    void SetUp() override {
        VxFixture::SetUp();
        G.message_fn = VxpMessagePrnt;  // the real sink
    }

    struct Out {
        std::string out, err;
    };

    // Sends each message through the real sink, in order, and returns what reached the
    // two descriptors.
    Out send(std::initializer_list<std::pair<std::string, unsigned>> list) {
        FdCapture err(2);
        FdCapture out(1);
        for (const auto& m : list) {
            // The sink may store a newline behind the text, so the buffer has room.
            std::vector<unsigned char> buf(m.first.begin(), m.first.end());
            buf.resize(m.first.size() + 1);
            VxpMessagePrnt(&G, buf.data(), m.first.size(), m.second);
        }
        Out o;
        o.out = out.stop();
        o.err = err.stop();
        return o;
    }
};

TEST_F(SinkTest, EmptyMessageWithNewlineAfter) {
    G.at_line_start = 1;
    Out o = send({{"", MSG_NEWLINE_AFTER}});
    EXPECT_EQ(o.out, "") << "at the start of a line nothing is added";
    EXPECT_EQ(G.at_line_start, 1);

    G.at_line_start = 0;
    o = send({{"", MSG_NEWLINE_AFTER}});
    EXPECT_EQ(o.out, "\n") << "inside a line exactly one newline ends it";
    EXPECT_EQ(G.at_line_start, 1);
    EXPECT_EQ(o.err, "");
}

TEST_F(SinkTest, NewlineAfterIsNotDoubled) {
    Out o = send({{"abc", MSG_NEWLINE_AFTER}});
    EXPECT_EQ(o.out, "abc\n");
    o = send({{"abc\n", MSG_NEWLINE_AFTER}});
    EXPECT_EQ(o.out, "abc\n");
    EXPECT_EQ(G.at_line_start, 1);
}

TEST_F(SinkTest, LineStartFollowsTheLastByte) {
    Out o = send({{"abc", 0}});
    EXPECT_EQ(G.at_line_start, 0);
    o = send({{"x\n", 0}});
    EXPECT_EQ(G.at_line_start, 1);
    // An empty plain message keeps the state.
    G.at_line_start = 0;
    o = send({{"", 0}});
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(G.at_line_start, 0);
}

TEST_F(SinkTest, NewlineBeforeOnlyInsideALine) {
    // Progress text without a newline, then an error: the error starts a fresh line.
    Out o = send({{"  testing: a.txt", 0}, {"error\n", MSG_STDERR | MSG_NEWLINE_BEFORE | MSG_DIAGNOSTIC}});
    EXPECT_EQ(o.out, "  testing: a.txt");
    EXPECT_EQ(o.err, "\nerror\n") << "the newline goes to the message's own stream";

    o = send({{"done\n", 0}, {"error\n", MSG_STDERR | MSG_NEWLINE_BEFORE}});
    EXPECT_EQ(o.out, "done\n");
    EXPECT_EQ(o.err, "error\n") << "after a newline nothing is added";

    // The question of a write error (0x4a1) on a fresh line as well.
    G.at_line_start = 0;
    o = send({{"q? ", MSG_STDERR | MSG_NEWLINE_BEFORE | MSG_QUERY | MSG_DIAGNOSTIC}});
    EXPECT_EQ(o.err, "\nq? ");
    EXPECT_EQ(G.at_line_start, 0);
}

TEST_F(SinkTest, NewlineBeforeAndAfterTogether) {
    G.at_line_start = 0;
    Out o = send({{"msg", MSG_NEWLINE_BEFORE | MSG_NEWLINE_AFTER}});
    EXPECT_EQ(o.out, "\nmsg\n");
}

TEST_F(SinkTest, StreamChoice) {
    Out o = send({{"to err\n", MSG_STDERR}, {"to out\n", 0}, {"warn\n", MSG_STDERR | MSG_WARNING}});
    EXPECT_EQ(o.err, "to err\nwarn\n");
    EXPECT_EQ(o.out, "to out\n");

    // In test mode everything goes to standard output; with neither stream a terminal
    // nothing is copied to standard error.
    G.test_only = 1;
    o = send({{"to err\n", MSG_STDERR}, {"to out\n", 0}});
    EXPECT_EQ(o.out, "to err\nto out\n");
    EXPECT_EQ(o.err, "");
}

TEST_F(SinkTest, FlagsWithoutEffectLeaveTheTextAlone) {
    Out o = send({{"a", MSG_QUERY}, {"b", MSG_WARNING}, {"c", MSG_DIAGNOSTIC}});
    EXPECT_EQ(o.out, "abc");
    EXPECT_EQ(o.err, "");
}

TEST_F(SinkTest, TextIsWrittenWithItsNulBytes) {
    std::string data("a\0b\n", 4);
    Out o = send({{data, 0}});
    EXPECT_EQ(o.out, data);
}

TEST_F(SinkTest, VxPrintfFormatsAMessage) {
    FdCapture out(1);
    vx_printf(0, "%s:%d|", "x", 42);
    std::string s = out.stop();
    EXPECT_EQ(s, "x:42|");
}

// Puts a descriptor on fd 1 for the scope.
class OnStdout {
  public:
    explicit OnStdout(int fd) : saved_(dup(1)) {
        fflush(stdout);
        dup2(fd, 1);
    }
    ~OnStdout() {
        dup2(saved_, 1);
        close(saved_);
        clearerr(stdout);
    }

  private:
    int saved_;
};

TEST_F(SinkTest, FailedWriteOnStandardOutputIsReportedOnceAndEndsItsUse) {
    int full = open("/dev/full", O_WRONLY);
    if (full < 0) GTEST_SKIP() << "no /dev/full";
    std::string err;
    int r1, r2, r3;
    {
        FdCapture capture(2);
        OnStdout out(full);
        G.at_line_start = 1;
        unsigned char a[] = "abc";
        r1 = VxpMessagePrnt(&G, a, 3, 0);
        r2 = VxpMessagePrnt(&G, a, 3, MSG_NEWLINE_AFTER);
        unsigned char e[] = "to err\n";
        r3 = VxpMessagePrnt(&G, e, 7, MSG_STDERR);
        err = capture.stop();
    }
    close(full);
    EXPECT_EQ(r1, 1);
    EXPECT_EQ(r2, 1);
    EXPECT_EQ(r3, 0);
    EXPECT_EQ(G.stdout_failed, 1);
    EXPECT_EQ(G.at_line_start, 1) << "the line state stays as it was before the failed write";
    EXPECT_EQ(err, "error:  can't write to standard output (No space left on device)\nto err\n");
}

TEST_F(SinkTest, ReaderThatWentAwayIsNoFailure) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    void (*old)(int) = signal(SIGPIPE, SIG_IGN);
    std::string err;
    int r;
    {
        FdCapture capture(2);
        OnStdout out(p[1]);
        unsigned char a[] = "abc";
        r = VxpMessagePrnt(&G, a, 3, 0);
        err = capture.stop();
    }
    signal(SIGPIPE, old);
    close(p[1]);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(G.stdout_failed, 0);
    EXPECT_EQ(err, "");
}

// Entry data for -c and -p goes through the sink; once standard output has failed the
// entry stops as after a write error at which the user chose to stop.
TEST_F(SinkTest, DataForStandardOutputStopsTheEntryOnceItFails) {
    EntryInfo e;
    memset(&e, 0, sizeof e);
    G.current_entry = &e;
    G.to_stdout = 1;
    G.message_fn = capture_message;
    unsigned char data[] = "data";
    EXPECT_EQ(flush(data, 4), RC_OK);
    EXPECT_EQ(G.write_failed, 0);
    G.stdout_failed = 1;
    EXPECT_EQ(flush(data, 4), RC_DISK_FULL);
    EXPECT_EQ(G.write_failed, 2);
    EXPECT_EQ(G.running_crc, crc32(crc32(0, data, 4), data, 4)) << "the CRC still covers every block";
}

TEST_F(SinkTest, NewlinesAreNotCountedWithoutPaging) {
    Out o = send({{"a\nb\nc\n", 0}});
    EXPECT_EQ(G.lines_shown, 0u);
    EXPECT_TRUE(pauses().empty());
}

// --- fnfilter ---

struct FilterCase {
    std::string name;
    std::string shown;
};

TEST(FnFilter, Table) {
    const FilterCase cases[] = {
        {"", ""},
        {"plain name.txt", "plain name.txt"},
        // C0 controls and DEL in caret form.
        {bytes({'a', 0x09, 'b'}), "a^Ib"},
        {bytes({0x1B, '[', '2', 'J'}), "^[[2J"},
        {bytes({0x01}), "^A"},
        {bytes({0x1F}), "^_"},
        {bytes({0x0A, 0x0D}), "^J^M"},
        {bytes({0x20, 0x7E}), " ~"},
        {bytes({0x7F}), "^?"},
        // C1 controls outside UTF-8: the 8-bit CSI and its neighbours in octal.
        {bytes({0x9B, '2', 'J'}), "\\2332J"},
        {bytes({'x', 0x80, 0x85, 0x9F}), "x\\200\\205\\237"},
        // Other bytes that are not UTF-8 pass as they did: printable in 8-bit sets.
        {bytes({0xA0, 0xC4, 0xE9, 0xFF}), bytes({0xA0, 0xC4, 0xE9, 0xFF})},
        // Well-formed UTF-8 passes whole, continuation bytes of 0x80 to 0x9F included.
        {"na\xc3\xafve", "na\xc3\xafve"},
        {"\xe2\x82\xac", "\xe2\x82\xac"},  // the euro sign: E2 82 AC
        {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xed\x9f\xbf", "\xed\x9f\xbf"},          // U+D7FF, just below the surrogates
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
        // U+0080 to U+009F in UTF-8 form are the same controls to a UTF-8 terminal: both
        // bytes in octal, as each would be alone.
        {"\xc2\x9b"
         "2J",
         "\\302\\2332J"},
        {"\xc2\x80", "\\302\\200"},
        {"\xc2\x9f", "\\302\\237"},
        {"a\xc2\x85\xc3\xa9", "a\\302\\205\xc3\xa9"},
        {"\xc2\xa0", "\xc2\xa0"},  // U+00A0 is no control
        {"\xc2\xbf", "\xc2\xbf"},
        {"\xc3\x9b", "\xc3\x9b"},  // a continuation byte of 0x9B after another lead byte
        {"\xc2", "\xc2"},          // a lead byte cut short passes, as bytes of 0xA0 and up do
        // Broken sequences: the C1 bytes among them in octal, the rest as they are.
        {"\xe2\x82", "\xe2\\202"},  // cut short by the end
        {"\xe2\x82x", "\xe2\\202x"},
        {"\xc0\x9b", "\xc0\\233"},                    // overlong
        {"\xe0\x80\x9b", "\xe0\\200\\233"},           // overlong
        {"\xed\xa0\x80", "\xed\xa0\\200"},            // a surrogate
        {"\xf4\x90\x80\x80", "\xf4\\220\\200\\200"},  // above U+10FFFF
        {"\xf5\x80", "\xf5\\200"},
        {"\x9b\xe2\x82\xac\x9b", "\\233\xe2\x82\xac\\233"},
    };
    for (const FilterCase& c : cases) {
        char out[64];
        memset(out, 'Z', sizeof out);
        char* r = fnfilter(c.name.c_str(), out, sizeof out);
        EXPECT_EQ(r, out);
        EXPECT_EQ(hex(std::string(out)), hex(c.shown)) << "name " << hex(c.name);
    }
}

// The output is cut to the size given, never inside one character's rendering, and
// nothing is written behind it.
TEST(FnFilter, CutsToTheSizeOfItsOutput) {
    struct Cut {
        std::string name;
        size_t size;
        std::string shown;
    };
    const Cut cuts[] = {
        {"abcdef", 4, "abc"},
        {"abcdef", 1, ""},
        {bytes({'a', 0x01, 'b'}), 3, "a"},  // "^A" would need two of the two left
        {bytes({'a', 0x01, 'b'}), 4, "a^A"},
        {bytes({'a', 0x9B}), 5, "a"},
        {bytes({'a', 0x9B}), 6, "a\\233"},
        {"a\xe2\x82\xac", 4, "a"},  // a UTF-8 sequence stays whole
        {"a\xe2\x82\xac", 5, "a\xe2\x82\xac"},
        {"\xc2\x9b", 8, ""},  // the two escapes stay together
        {"\xc2\x9b", 9, "\\302\\233"},
        {"\xc3\xa9", 2, ""},
        {"\xc3\xa9", 3, "\xc3\xa9"},
    };
    for (const Cut& c : cuts) {
        char out[32];
        memset(out, 'Z', sizeof out);
        fnfilter(c.name.c_str(), out, c.size);
        EXPECT_EQ(hex(std::string(out)), hex(c.shown)) << "name " << hex(c.name) << " size " << c.size;
        for (size_t i = c.size; i < sizeof out; ++i) ASSERT_EQ(out[i], 'Z') << "wrote at " << i;
    }
    char z = 'Z';
    fnfilter("abc", &z, 0);
    EXPECT_EQ(z, 'Z') << "a size of 0 leaves room for nothing";
}

// Decodes one UTF-8 character at s[i] by its code point, independently of fnfilter's way
// of checking: the code point, and the length, or 0 when the bytes are no valid character.
static unsigned decode_utf8(const std::string& s, size_t i, unsigned* cp) {
    unsigned char c = (unsigned char)s[i];
    unsigned n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    unsigned v = c & (0x7F >> n);
    for (unsigned k = 1; k < n; ++k) {
        unsigned char t = (unsigned char)s[i + k];
        if ((t & 0xC0) != 0x80) return 0;
        v = (v << 6) | (t & 0x3F);
    }
    static const unsigned least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < least[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return n;
}

// Whatever the name holds, what fnfilter gives a terminal has no C0 control, no DEL and no
// C1 control, neither as a raw byte nor in UTF-8 form, and fits the size given; and a name
// that is well-formed UTF-8 text without controls comes out unchanged.
TEST(FnFilter, NoControlReachesTheTerminal) {
    std::mt19937 rng(7);
    const unsigned char interesting[] = {0x01, 0x1B, 0x7F, 0x80, 0x85, 0x9B, 0x9F, 0xA0, 0xC2, 0xC3,
                                         0xE0, 0xE2, 0xED, 0xF0, 0xF4, 0xF5, 0xFF, 0x82, 0xAC, 'a'};
    for (int round = 0; round < 100000; ++round) {
        std::string name(rng() % 12, 'a');
        for (char& c : name) {
            unsigned r = rng();
            c = (char)(r & 1 ? interesting[(r >> 1) % sizeof interesting] : 1 + (r >> 1) % 255);
        }
        size_t size = 1 + rng() % 60;
        std::vector<char> out(size + 8, 'Z');
        fnfilter(name.c_str(), out.data(), size);
        std::string shown(out.data());
        ASSERT_LT(shown.size(), size);
        for (size_t i = size; i < out.size(); ++i) ASSERT_EQ(out[i], 'Z');
        for (size_t i = 0; i < shown.size();) {
            unsigned char c = (unsigned char)shown[i];
            unsigned cp = 0;
            unsigned n = c >= 0x80 ? decode_utf8(shown, i, &cp) : 0;
            if (n) {
                // Well-formed UTF-8 passes as stored, but for U+0080 to U+009F.
                ASSERT_FALSE(cp >= 0x80 && cp <= 0x9F) << "UTF-8 C1 control in " << hex(shown) << " from " << hex(name);
                i += n;
                continue;
            }
            ASSERT_FALSE(c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F))
                << "raw control in " << hex(shown) << " from " << hex(name);
            ++i;
        }
    }
    const char* text[] = {"plain", "na\xc3\xafve caf\xc3\xa9", "\xe2\x82\xac 5", "\xf0\x9f\x98\x80",
                          "\xc2\xa0\xdf\xbf\xe0\xa0\x80\xef\xbf\xbd"};
    for (const char* t : text) {
        char out[64];
        EXPECT_STREQ(fnfilter(t, out, sizeof out), t);
    }
}

// The longest name or link target that is shown whole takes four characters per byte at
// most; anything longer is cut to the name buffer, however it renders.
TEST_F(VxFixture, FilterNameShowsLongNamesWholeAndCutsLongerOnes) {
    std::string c1(SHOWN_WHOLE, '\x9b');
    std::string shown = FilterName(c1.c_str());
    EXPECT_EQ(shown.size(), 4u * SHOWN_WHOLE);
    EXPECT_EQ(shown.substr(0, 8), "\\233\\233");

    for (int b : {0x01, 0x9B, (int)'x'}) {
        std::string huge(70000, (char)b);
        shown = FilterName2(huge.c_str());
        EXPECT_LT(shown.size(), (size_t)SHOWN_NAME_SIZE);
        EXPECT_GT(shown.size(), (size_t)SHOWN_NAME_SIZE - 5);
    }
    // A message with two such names has room for them; anything more is cut to the
    // message area, not beyond.
    std::string huge(70000, '\x01');
    vx_printf(0, "%s and %s\n", FilterName(huge.c_str()), FilterName2(huge.c_str()));
    vx_printf(0, "%s and %s and %s\n", FilterName(huge.c_str()), FilterName2(huge.c_str()), huge.c_str());
    ASSERT_EQ(messages().size(), 2u);
    std::string cut;
    while (cut.size() + 2 < SHOWN_NAME_SIZE) cut += "^A";
    EXPECT_EQ(messages()[0].text, cut + " and " + cut + "\n");
    EXPECT_EQ(messages()[1].length, (unsigned long)MESSAGE_SIZE - 1);
}

// Formatting messages and rendering names leaves window alone: it holds the decoder's
// history and the stored copy while an entry is written, and a message may come then.
TEST_F(VxFixture, MessagesAndNamesLeaveTheWindowAlone) {
    for (unsigned i = 0; i < WINDOW_SIZE; ++i) G.window[i] = (unsigned char)(i * 7 + 3);
    std::string name(1023, '\x1b');
    vx_printf(MSG_STDERR | MSG_NEWLINE_BEFORE | MSG_QUERY | MSG_DIAGNOSTIC,
              "%s:  write error (disk full?).  Continue? (y/n/^C) ", FilterName(name.c_str()));
    vx_printf(MSG_STDERR, "checkdir error:  %s exists but is not directory\n                 unable to process %s.\n",
              FilterName(name.c_str()), FilterName2(name.c_str()));
    vx_printf(MSG_NEWLINE_AFTER, "%s", "abc");
    ASSERT_EQ(messages().size(), 3u);
    std::string shown;
    for (int i = 0; i < 1023; ++i) shown += "^[";
    EXPECT_EQ(messages()[0].text, shown + ":  write error (disk full?).  Continue? (y/n/^C) ");
    for (unsigned i = 0; i < WINDOW_SIZE; ++i)
        ASSERT_EQ(G.window[i], (unsigned char)(i * 7 + 3)) << "window changed at " << i;
}

// --- with a terminal: the test-mode copy to standard error, and the pager ---

// A pseudo-terminal in raw mode (no line-end translation) of a given height.
class Pty {
  public:
    explicit Pty(int rows, int cols = 80) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        if (slave_ < 0) return;
        struct termios t;
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        struct winsize ws;
        memset(&ws, 0, sizeof ws);
        ws.ws_row = (unsigned short)rows;
        ws.ws_col = (unsigned short)cols;
        ioctl(slave_, TIOCSWINSZ, &ws);
    }
    ~Pty() {
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }
    bool ok() const { return slave_ >= 0; }
    int slave() const { return slave_; }
    // Everything the terminal has received so far.
    std::string drain() {
        std::string s;
        for (;;) {
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) break;
            char buf[4096];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) break;
            s.append(buf, (size_t)n);
        }
        return s;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
};

// Puts a terminal on a descriptor for the scope.
class OnTerminal {
  public:
    OnTerminal(int fd, int tty) : fd_(fd), saved_(dup(fd)) { dup2(tty, fd); }
    ~OnTerminal() {
        dup2(saved_, fd_);
        close(saved_);
    }

  private:
    int fd_, saved_;
};

TEST_F(SinkTest, TestModeCopiesToAnErrorTerminal) {
    Pty pty(24);
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
    G.test_only = 1;
    std::string out;
    {
        FdCapture capture(1);
        OnTerminal err(2, pty.slave());
        unsigned char a[] = "  testing: x  ";
        VxpMessagePrnt(&G, a, sizeof a - 1, 0);
        unsigned char b[] = "bad CRC\n";
        VxpMessagePrnt(&G, b, sizeof b - 1, MSG_STDERR | MSG_NEWLINE_BEFORE | MSG_DIAGNOSTIC);
        unsigned char c[] = "plain\n";
        VxpMessagePrnt(&G, c, sizeof c - 1, 0);
        out = capture.stop();
    }
    EXPECT_EQ(out, "  testing: x  \nbad CRC\nplain\n");
    EXPECT_EQ(pty.drain(), "\nbad CRC\n") << "only the error message, with its newline before, is copied";
}

TEST_F(SinkTest, NoCopyOutsideTestMode) {
    Pty pty(24);
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
    std::string out;
    {
        FdCapture capture(1);
        OnTerminal err(2, pty.slave());
        unsigned char b[] = "error\n";
        VxpMessagePrnt(&G, b, sizeof b - 1, MSG_STDERR);
        out = capture.stop();
    }
    EXPECT_EQ(out, "");
    EXPECT_EQ(pty.drain(), "error\n");
}

Pty* g_pager_pty = nullptr;
std::vector<std::string> g_seen_at_pause;

void pause_and_look(Globals* pG, const char* prompt, int flag) {
    capture_pause(pG, prompt, flag);
    g_seen_at_pause.push_back(g_pager_pty->drain());
}

TEST_F(SinkTest, PagerStopsEveryPageOfNewlines) {
    Pty pty(5);  // pages of 3 lines
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
    g_pager_pty = &pty;
    g_seen_at_pause.clear();
    G.paging = 1;
    G.pause_fn = pause_and_look;
    std::string rest;
    {
        OnTerminal out(1, pty.slave());
        unsigned char a[] = "1\n2\n";
        VxpMessagePrnt(&G, a, sizeof a - 1, 0);
        // One message holding more than a page: paused in the middle, twice.
        unsigned char b[] = "3\n4\n5\n6\n7\n8";
        VxpMessagePrnt(&G, b, sizeof b - 1, 0);
        rest = pty.drain();
    }
    EXPECT_EQ(G.page_lines, 3u);
    EXPECT_EQ(G.lines_shown, 7u);
    ASSERT_EQ(pauses().size(), 2u);
    for (const Pause& p : pauses()) {
        EXPECT_EQ(p.prompt, "--More--(%lu)");
        EXPECT_EQ(p.flag, 1);
    }
    ASSERT_EQ(g_seen_at_pause.size(), 2u);
    EXPECT_EQ(g_seen_at_pause[0], "1\n2\n3\n");
    EXPECT_EQ(g_seen_at_pause[1], "4\n5\n6\n");
    EXPECT_EQ(rest, "7\n8");
    EXPECT_EQ(G.at_line_start, 0);
    g_pager_pty = nullptr;
}

// Rows, not newlines: a line wider than the terminal takes a row per width (a line of
// exactly the width takes one), tabs go to multiples of eight, UTF-8 continuation bytes
// and control bytes take no column, a carriage return starts the row again, and a page
// may end where a line wraps.
TEST_F(SinkTest, PagerCountsTheRowsLinesTakeAtTheTerminalsWidth) {
    Pty pty(5, 10);  // pages of 3 rows of 10 columns
    if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
    g_pager_pty = &pty;
    g_seen_at_pause.clear();
    G.paging = 1;
    G.pause_fn = pause_and_look;
    std::string e15;
    for (int i = 0; i < 15; ++i) e15 += "\xc3\xa9";
    const std::string msgs[] = {
        "0123456789ABCDEFGHIJxyz\n",  // rows 1 to 3
        "0123456789\n" + e15 + "\n",  // 4; 5 and 6
        "\tab\tcd\nab\x01\x7f"
        "cdefgh\rxy\n",        // 7 and 8 (the tab stops at the edge); 9
        std::string(35, 'z'),  // 10 to 12 end where 'z' wraps
    };
    std::string rest;
    {
        OnTerminal out(1, pty.slave());
        for (const std::string& m : msgs) {
            std::vector<unsigned char> buf(m.begin(), m.end());
            buf.push_back(0);
            VxpMessagePrnt(&G, buf.data(), m.size(), 0);
        }
        rest = pty.drain();
    }
    EXPECT_EQ(G.lines_shown, 12u);
    ASSERT_EQ(g_seen_at_pause.size(), 4u);
    EXPECT_EQ(g_seen_at_pause[0], msgs[0]);
    EXPECT_EQ(g_seen_at_pause[1], msgs[1]);
    EXPECT_EQ(g_seen_at_pause[2], msgs[2]);
    EXPECT_EQ(g_seen_at_pause[3], std::string(30, 'z'));
    EXPECT_EQ(rest, "zzzzz");
    EXPECT_EQ(G.screen_column, 5u);
    EXPECT_EQ(G.at_line_start, 0);
    g_pager_pty = nullptr;
}

TEST_F(SinkTest, TinyTerminalStillPagesWithoutDividingByZero) {
    for (int rows : {1, 2, 3}) {
        SCOPED_TRACE(rows);
        Pty pty(rows);
        if (!pty.ok()) GTEST_SKIP() << "no pseudo-terminal available";
        pauses().clear();
        G.paging = 1;
        G.lines_shown = 0;
        {
            OnTerminal out(1, pty.slave());
            unsigned char a[] = "a\nb\n";
            VxpMessagePrnt(&G, a, sizeof a - 1, 0);
        }
        EXPECT_EQ(pty.drain(), "a\nb\n");
        EXPECT_GE(pauses().size(), 1u);
    }
}

// --- the pause prompt, with keys from a pipe on standard input ---

class PauseTest : public SinkTest {
  protected:
    // Runs the pause with the given keys on standard input (then end of input) and
    // returns what it wrote on standard error.
    std::string pause_with(const std::string& keys, const char* prompt, int flag, std::string* left = nullptr) {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        EXPECT_EQ(write(p[1], keys.data(), keys.size()), (ssize_t)keys.size());
        close(p[1]);
        int saved = dup(0);
        dup2(p[0], 0);
        close(p[0]);
        FdCapture err(2);
        VxpMorePause(&G, prompt, flag);
        std::string text = err.stop();
        if (left) {
            char buf[64];
            ssize_t n = read(0, buf, sizeof buf);
            *left = n > 0 ? std::string(buf, (size_t)n) : "";
        }
        dup2(saved, 0);
        close(saved);
        return text;
    }
    const std::string clear_ = "\r" + std::string(57, ' ') + "\r";
};

TEST_F(PauseTest, SpaceContinues) {
    G.lines_shown = 22;
    G.at_line_start = 1;
    std::string left;
    EXPECT_EQ(pause_with(" rest", "--More--(%lu)", 1, &left), "--More--(22)" + clear_);
    EXPECT_EQ(left, "rest") << "one key is read";
    EXPECT_EQ(G.at_line_start, 1);
}

TEST_F(PauseTest, OnlyTheListedKeysEndThePagerWait) {
    G.lines_shown = 44;
    std::string left;
    EXPECT_EQ(pause_with("xyz\nafter", "--More--(%lu)", 1, &left), "--More--(44)" + clear_);
    EXPECT_EQ(left, "after");
}

TEST_F(PauseTest, AnyKeyEndsTheCommentWait) {
    std::string left;
    G.at_line_start = 0;
    EXPECT_EQ(pause_with("xy", "--- Press `Q' to quit, or any other key to continue ---", 0, &left),
              "\n--- Press `Q' to quit, or any other key to continue ---" + clear_);
    EXPECT_EQ(left, "y");
}

TEST_F(PauseTest, EndOfInputDoesNotHang) {
    EXPECT_EQ(pause_with("", "--More--(%lu)", 1), "--More--(0)" + clear_);
    EXPECT_EQ(pause_with("abc", "--More--(%lu)", 1), "--More--(0)" + clear_);
}

TEST_F(PauseTest, QuitEndsTheProcessWithStatusZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(pause_with("q", "--More--(%lu)", 1), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(pause_with("Q", "--- Press `Q' to quit, or any other key to continue ---", 0),
                ::testing::ExitedWithCode(0), "");
}

}  // namespace
