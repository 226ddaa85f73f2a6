// libFuzzer target over the archive reader. Each input is a whole "program file": any
// bytes in front of ZIP data, the records, the entries and the comment. It is run
// through archive processing twice, once as -t (every entry decompressed and checked)
// and once as -p -a (every entry sent through the output sink with text conversion),
// with the default include list. Nothing is written to disk and nothing is printed:
// messages go to a sink that only checks that each one lies inside its buffer.
//
// Nothing in a run may wait for input or end the process: standard input is the null
// device, the pause slot returns at once, the pager is off and no signal handler is
// installed (a crash must reach the sanitizer).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "fileio.h"
#include "globals.h"
#include "process_.h"
#include "vxconsts.h"

namespace {

int archive_fd = -1;
char archive_path[64];

// Stands in for the message sink: reads every byte of the message and, like the real
// sink, may store a newline behind it. A message that reaches past the end of the
// window (where the formatting area lives) is a fault.
int check_message(Globals* pG, unsigned char* buf, unsigned long size, unsigned flags) {
    unsigned char* w = pG->window;
    if (buf >= w && buf < w + WINDOW_SIZE) {
        unsigned long room = (unsigned long)(w + WINDOW_SIZE - buf);
        if (size > room) __builtin_trap();
        if ((flags & MSG_NEWLINE_AFTER) && size == room && (size == 0 || buf[size - 1] != '\n')) __builtin_trap();
    }
    volatile unsigned sum = 0;
    for (unsigned long i = 0; i < size; ++i) sum = sum + buf[i];
    if ((flags & MSG_NEWLINE_AFTER) && size > 0 && buf[size - 1] != '\n') buf[size] = '\n';
    return 0;
}

void no_pause(Globals*, const char*, int) {}

void run_once(int test_mode) {
    // The previous run's last extra field: the program itself would end here.
    free(G.extra_field);
    G.extra_field = nullptr;

    globalsCtor();
    G.message_fn = check_message;
    G.pause_fn = no_pause;
    G.archive_path = archive_path;
    G.all_entries = 1;
    G.include_patterns = fnames;
    G.exclude_patterns = fnames + 1;
    G.comment_pause = 0;
    G.paging = 0;
    if (test_mode) {
        G.test_only = 1;
        G.quiet = 2;
    } else {
        // -p -a: standard output through the sink, text entries converted.
        G.to_stdout = 1;
        G.quiet = 999;
        G.text_mode = 1;
    }
    process_zipfiles();
    // When the central directory cannot be reached, archive processing returns with the
    // archive still open (the process ends right after). Close it here so that runs do
    // not pile up descriptors.
    if (G.archive_fd > 2 && G.archive_fd != archive_fd && fcntl(G.archive_fd, F_GETFD) != -1) close(G.archive_fd);
    free(G.extra_field);
    G.extra_field = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A question that still came (none should under these options) reads end of input.
    int nul = open("/dev/null", O_RDWR);
    if (nul >= 0) {
        dup2(nul, 0);
        if (nul != 0) close(nul);
    }
    archive_fd = memfd_create("vexil-fuzz", 0);
    if (archive_fd < 0) {
        // Without memfd, a temporary file does the same.
        char tmpl[] = "/tmp/vexil-fuzz.XXXXXX";
        archive_fd = mkstemp(tmpl);
        if (archive_fd < 0) abort();
        unlink(tmpl);
    }
    snprintf(archive_path, sizeof archive_path, "/proc/self/fd/%d", archive_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (ftruncate(archive_fd, 0) != 0) abort();
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(archive_fd, data + done, size - done, (off_t)done);
        if (n <= 0) abort();
        done += (size_t)n;
    }
    run_once(1);
    run_once(0);
    return 0;
}
