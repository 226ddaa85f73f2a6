// libFuzzer target over the archive reader. Each input is a whole "program file": any
// bytes in front of ZIP data, the records, the entries and the comment. It is run
// through archive processing three times with the default include list: as -t (every
// entry decompressed and checked), as -p -a (every entry sent through the output sink
// with text conversion) and as -o -X (extracted into a scratch directory, which must be
// the only place that changes). Nothing is printed: messages go to a sink that only
// checks that each one lies inside its buffer.
//
// Nothing in a run may wait for input or end the process: standard input is the null
// device, the pause slot returns at once, the pager is off and no signal handler is
// installed (a crash must reach the sanitizer).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <dirent.h>
#include <ftw.h>
#include <csignal>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio.h"
#include "globals.h"
#include "message_check.h"
#include "process_.h"
#include "vxconsts.h"

namespace {

int archive_fd = -1;
char archive_path[64];

// Stands in for the message sink: checks that each message and each piece of data lies
// inside its buffer (see message_check.h).
int check_message(Globals* pG, unsigned char* buf, unsigned long size, unsigned flags) {
    message_check::check(pG, buf, size, flags);
    return 0;
}

void no_pause(Globals*, const char*, int) {}

// The scratch tree: extraction runs in base/work; base/outside must stay empty and base
// must hold nothing else.
char base_dir[256];
char work_dir[280];
char outside_dir[280];
int start_dir = -1;  // the fuzzer's own working directory, restored after each extraction

int remove_entry(const char* path, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_DP || type == FTW_D) {
        chmod(path, 0700);
        rmdir(path);
    } else {
        unlink(path);
    }
    (void)st;
    return 0;
}

// Makes every directory below path writable first, so that entries with mode 0 go too.
int open_up(const char* path, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_D || type == FTW_DNR) chmod(path, 0700);
    (void)st;
    return 0;
}

void empty_dir(const char* dir) {
    nftw(dir, open_up, 16, FTW_PHYS);
    DIR* d = opendir(dir);
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        char path[512];
        snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        nftw(path, remove_entry, 16, FTW_PHYS | FTW_DEPTH);
    }
    closedir(d);
}

int count_entries(const char* dir) {
    DIR* d = opendir(dir);
    if (!d) abort();
    int n = 0;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
    closedir(d);
    return n;
}

void run_once(int mode) {
    int test_mode = mode == 0;
    // The previous run's last extra field: the program itself would end here.
    free(G.extra_field);
    G.extra_field = nullptr;

    globalsCtor();
    // One process: entries side by side would fork the fuzzer.
    G.jobs = 1;
    G.message_fn = check_message;
    G.pause_fn = no_pause;
    G.archive_path = archive_path;
    G.all_entries = 1;
    G.include_patterns = fnames;
    G.exclude_patterns = fnames + 1;
    G.comment_pause = 0;
    G.paging = 0;
    // Settings an input may carry: no command is run and no license question asked.
    G.no_command = 1;
    G.accept_license = 1;
    if (test_mode) {
        G.test_only = 1;
        G.quiet = 2;
    } else if (mode == 1) {
        // -p -a: standard output through the sink, text entries converted.
        G.to_stdout = 1;
        G.quiet = 999;
        G.text_mode = 1;
    } else {
        // -o -X: extraction without questions, owners restored where the field says.
        G.always_overwrite = 1;
        G.restore_owner = 1;
        G.quiet = 2;
        if (chdir(work_dir) != 0) abort();
    }
    process_zipfiles();
    if (mode == 2) {
        if (fchdir(start_dir) != 0) abort();
        // An archive must never write outside the tree it is unpacked into.
        if (count_entries(base_dir) != 2 || count_entries(outside_dir) != 0) __builtin_trap();
        empty_dir(work_dir);
    }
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
    // Overlapping entries can make a small input extract a great deal: files stop at
    // 64 MiB, where the write fails and the run stops as after a full disk.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit fsize = {64u << 20, 64u << 20};
    setrlimit(RLIMIT_FSIZE, &fsize);
    start_dir = open(".", O_RDONLY | O_DIRECTORY);
    if (start_dir < 0) abort();
    message_check::find_area();
    const char* tmp = getenv("TMPDIR");
    snprintf(base_dir, sizeof base_dir, "%s/vexil-fuzz-tree.XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(base_dir)) abort();
    snprintf(work_dir, sizeof work_dir, "%s/work", base_dir);
    snprintf(outside_dir, sizeof outside_dir, "%s/outside", base_dir);
    if (mkdir(work_dir, 0700) != 0 || mkdir(outside_dir, 0700) != 0) abort();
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
    run_once(0);
    run_once(1);
    run_once(2);
    return 0;
}
