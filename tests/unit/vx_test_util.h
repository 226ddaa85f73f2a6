// Shared helpers of the unit tests: a fixture that sets up the global record and the
// run's buffers the way archive processing does and records every message, plus small
// tools for temporary files, temporary working directories, redirected descriptors and
// the time zone.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fileio.h"
#include "globals.h"
#include "vxconsts.h"

namespace vxtest {

// One call of the message sink as the capturing sink saw it.
struct Message {
    std::string text;  // exactly `length` bytes
    unsigned long length;
    unsigned flags;
};

inline std::vector<Message>& messages() {
    static std::vector<Message> list;
    return list;
}

inline int capture_message(Globals*, unsigned char* buf, unsigned long size, unsigned flags) {
    messages().push_back(Message{std::string((const char*)buf, size), size, flags});
    return 0;
}

// Everything the sink received, concatenated.
inline std::string all_text() {
    std::string s;
    for (const Message& m : messages()) s += m.text;
    return s;
}

// Calls of the pause slot.
struct Pause {
    std::string prompt;
    int flag;
    size_t after_messages;  // how many messages had been sent when it came
};

inline std::vector<Pause>& pauses() {
    static std::vector<Pause> list;
    return list;
}

inline void capture_pause(Globals*, const char* prompt, int flag) {
    pauses().push_back(Pause{prompt, flag, messages().size()});
}

inline std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back((char)(unsigned char)b);
    return s;
}

// Renders bytes as hex for readable failure messages.
inline std::string hex(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string read_file(const std::string& path) {
    std::string s;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
    close(fd);
    return s;
}

inline bool write_file(const std::string& path, const std::string& data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, data.data(), data.size()) == (ssize_t)data.size();
    close(fd);
    return ok;
}

inline void remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700);
        if (DIR* d = opendir(path.c_str())) {
            while (struct dirent* e = readdir(d)) {
                if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
                remove_tree(path + "/" + e->d_name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

inline std::string temp_base() {
    const char* t = getenv("TMPDIR");
    return t && *t ? t : "/tmp";
}

// A fresh directory that is removed with everything in it at the end of the scope.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = temp_base() + "/vxunit.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~TempDir() {
        if (!path_.empty()) remove_tree(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Makes a fresh temporary directory the working directory for the scope.
class TempCwd {
  public:
    TempCwd() {
        char buf[4096];
        if (getcwd(buf, sizeof buf)) old_ = buf;
        ok_ = !dir_.path().empty() && chdir(dir_.path().c_str()) == 0;
    }
    ~TempCwd() {
        if (!old_.empty() && chdir(old_.c_str()) != 0) {
        }
    }
    bool ok() const { return ok_; }
    const std::string& path() const { return dir_.path(); }

  private:
    std::string old_;
    TempDir dir_;  // destroyed after the directory has been left
    bool ok_ = false;
};

// Sends a descriptor (1 or 2) into a temporary file until stop(), which returns what
// was written. Nothing of the test framework may print in between.
class FdCapture {
  public:
    explicit FdCapture(int fd) : fd_(fd) {
        fflush(stdout);
        fflush(stderr);
        std::string tmpl = temp_base() + "/vxcap.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        tmp_ = mkstemp(buf.data());
        if (tmp_ >= 0) unlink(buf.data());
        saved_ = dup(fd_);
        if (tmp_ >= 0) dup2(tmp_, fd_);
    }
    ~FdCapture() { stop(); }
    std::string stop() {
        if (saved_ < 0) return text_;
        fflush(stdout);
        fflush(stderr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
        if (tmp_ >= 0) {
            lseek(tmp_, 0, SEEK_SET);
            char buf[4096];
            ssize_t n;
            while ((n = read(tmp_, buf, sizeof buf)) > 0) text_.append(buf, (size_t)n);
            close(tmp_);
            tmp_ = -1;
        }
        return text_;
    }

  private:
    int fd_;
    int saved_ = -1;
    int tmp_ = -1;
    std::string text_;
};

// Sets TZ for the scope and restores the previous value.
class TzScope {
  public:
    explicit TzScope(const char* tz) {
        const char* old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TzScope() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    bool had_;
    std::string old_;
};

// Sets the umask for the scope.
class UmaskScope {
  public:
    explicit UmaskScope(mode_t m) : old_(umask(m)) {}
    ~UmaskScope() { umask(old_); }

  private:
    mode_t old_;
};

// The global record as globalsCtor leaves it, with the input and output buffers
// allocated as archive processing allocates them, and every message recorded instead
// of printed. A test that needs an archive calls open_archive with its bytes.
class VxFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        globalsCtor();
        G.in_buffer = (unsigned char*)calloc(INBUF_SIZE + INBUF_SPARE, 1);
        G.out_buffer = (unsigned char*)calloc(OUTBUF_SIZE + 1, 1);
        G.in_lookahead = G.in_buffer + INBUF_SIZE;
        G.archive_fd = -1;
        G.archive_path = nullptr;
        G.message_fn = capture_message;
        G.pause_fn = capture_pause;
        messages().clear();
        pauses().clear();
    }

    void TearDown() override {
        if (G.archive_fd >= 0) close(G.archive_fd);
        G.archive_fd = -1;
        free(G.in_buffer);
        free(G.out_buffer);
        free(G.extra_field);
        G.in_buffer = G.out_buffer = nullptr;
        G.extra_field = nullptr;
        if (!archive_path_.empty()) unlink(archive_path_.c_str());
        messages().clear();
        pauses().clear();
    }

    // Writes the bytes to a temporary file, opens it as the archive and leaves the input
    // as archive processing would before its first positioning: no block loaded.
    void open_archive(const std::string& data) {
        std::string tmpl = temp_base() + "/vxarc.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        int fd = mkstemp(buf.data());
        ASSERT_GE(fd, 0) << strerror(errno);
        archive_path_ = buf.data();
        ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        close(fd);
        G.archive_path = archive_path_.c_str();
        G.archive_fd = open(G.archive_path, O_RDONLY);
        ASSERT_GE(G.archive_fd, 0);
        // A block position that no seek can ask for, so that the first seek loads.
        G.block_offset = -INBUF_SIZE;
        G.in_next = G.in_buffer;
        G.in_left = 0;
        G.prefix_bytes = 0;
    }

    // Rewrites bytes of the archive file in place, behind the program's back: a later
    // read of them shows the new bytes, a block already loaded still shows the old ones.
    void poke_archive(off_t pos, const std::string& data) {
        int fd = open(archive_path_.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), pos), (ssize_t)data.size());
        close(fd);
    }

    // Where the archive's reads stand: the file position behind the bytes read last.
    // (Every read is positioned; the descriptor's own offset stays where it was opened.)
    off_t fd_position() const { return G.read_next; }

    // Archive offset of the next unread byte (with prefix_bytes taken off).
    off_t input_offset() const { return G.block_offset - G.prefix_bytes + (G.in_next - G.in_buffer); }

    std::string archive_path_;
};

}  // namespace vxtest
