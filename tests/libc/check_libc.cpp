// The static stub's own C library parts, run under their C names in a program linked
// statically against musl as the stub is: the printf family on the stub's formatter,
// writing to strings, pipes and seekable files, and the read-only relocations. Prints
// one line per failed check and "N passed, N failed"; the status is 1 when any failed.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

int passed, failed;

void check(bool ok, const char* what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        fprintf(stderr, "FAILED: %s\n", what);
    }
}

int format(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

void strings() {
    char buf[16];
    check(snprintf(buf, sizeof buf, "%s=%d", "x", -42) == 5 && strcmp(buf, "x=-42") == 0, "snprintf");
    // Cut at the buffer's size, the whole length returned, always NUL-terminated.
    check(format(buf, 4, "%lu", 1234567ul) == 7 && strcmp(buf, "123") == 0, "snprintf cut short");
    check(snprintf(nullptr, 0, "%08x|%-3c|", 0xbeefu, 'q') == 13, "snprintf measuring only");
    check(format(buf, sizeof buf, "%lld %zu", -9000000000ll, (size_t)7) == 13 && strcmp(buf, "-9000000000 7") == 0,
          "vsnprintf with wide arguments");
}

// What reading fd until its end gives.
bool read_all(int fd, char* out, size_t size, size_t* got) {
    *got = 0;
    for (;;) {
        ssize_t n = read(fd, out + *got, size - *got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        *got += (size_t)n;
    }
}

void pipes() {
    int p[2];
    if (pipe(p) != 0) return check(false, "pipe");
    FILE* out = fdopen(p[1], "w");
    check(out != nullptr, "fdopen of a pipe");
    if (!out) return;
    int n = fprintf(out, "%s %u\n", "line", 1u);
    n += fprintf(out, "%5s|%-5s|\n", "r", "l");
    check(n == 7 + 13, "fprintf's lengths");
    check(fclose(out) == 0, "fclose of a pipe");
    char buf[64];
    size_t got;
    check(read_all(p[0], buf, sizeof buf, &got) && got == 20 && memcmp(buf, "line 1\n    r|l    |\n", 20) == 0,
          "fprintf into a pipe");
    close(p[0]);
    // A write to a pipe whose reader is gone fails with EPIPE (SIGPIPE ignored), and
    // fprintf says so.
    if (pipe(p) != 0) return check(false, "pipe");
    close(p[0]);
    signal(SIGPIPE, SIG_IGN);
    out = fdopen(p[1], "w");
    setvbuf(out, nullptr, _IONBF, 0);
    check(fprintf(out, "%s", "lost") < 0 && ferror(out), "fprintf into a closed pipe fails");
    fclose(out);
}

void files() {
    char path[] = "/tmp/vexil-libc-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return check(false, "mkstemp");
    unlink(path);
    FILE* f = fdopen(fd, "w+");
    if (!f) return check(false, "fdopen of a file");
    // Longer than the formatter's chunk, so that it flushes in pieces.
    char long_arg[3000];
    memset(long_arg, 'z', sizeof long_arg - 1);
    long_arg[sizeof long_arg - 1] = '\0';
    check(fprintf(f, "[%s]", long_arg) == 3001, "fprintf of a long string");
    check(fseek(f, 0, SEEK_SET) == 0 && fprintf(f, "%c", '(') == 1, "fprintf after a seek");
    check(fseek(f, 0, SEEK_END) == 0 && ftell(f) == 3001, "the file's length");
    rewind(f);
    char buf[3100];
    size_t got = fread(buf, 1, sizeof buf, f);
    check(got == 3001 && buf[0] == '(' && buf[1] == 'z' && buf[2999] == 'z' && buf[3000] == ']',
          "fprintf into a seekable file");
    fclose(f);
}

// A table of pointers is relocated at start and then lies in the read-only relocations.
const char* const relocated[] = {"one", "two"};

void relocations() {
    FILE* maps = fopen("/proc/self/maps", "r");
    if (!maps) return check(false, "/proc/self/maps");
    unsigned long at = (unsigned long)&relocated, start, end;
    char perms[8], line[512];
    bool found = false, writable = true;
    while (fgets(line, sizeof line, maps)) {
        if (sscanf(line, "%lx-%lx %7s", &start, &end, perms) == 3 && start <= at && at < end) {
            found = true;
            writable = strchr(perms, 'w') != nullptr;
        }
    }
    fclose(maps);
    check(found && !writable, "the relocated data is read-only");
    check(strcmp(relocated[1], "two") == 0, "the relocated data is relocated");
}

}  // namespace

int main() {
    strings();
    pipes();
    files();
    relocations();
    printf("%d passed, %d failed\n", passed, failed);
    return failed != 0;
}
