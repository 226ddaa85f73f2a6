// Entries handled side by side by forked workers, with the output of the serial run.
//
// The driver prepares each entry as it always does, in order: it locates and checks the
// local header, maps the path, makes the directories, applies the existing-file rules
// and asks the overwrite question. Where the name is taken it opens the output file
// itself; where it is free it leaves the file to the worker, and counts the name as an
// existing file until the worker has made it (parallel_create_later, wait_for_name).
// Instead of decoding the entry it then hands a job to a worker: a fixed record of the
// entry's headers, its name and extra field and where its data are, with the output
// file's descriptor or the directory's passed along; small entries go in batches. The
// worker (a fork of the driver made at the first entry handed out, with its own input
// and buffers) makes the file where it is to, decodes, writes and closes it and checks
// the entry as the serial run would, holding every message it makes; it sends them back
// with the entry's result, on a stream of replies that the driver reads many at a time.
//
// The queue keeps the run's output in entry order: a job for each entry handed out, and
// between them what the driver itself said meanwhile (for entries it handles itself, or
// its own lines in front of a job). Only the item at the head is shown, through the
// run's sink with the flags each message had, so that new-line and column state behave
// as in the serial run. Whatever waits on the user or on earlier entries' files first
// drains the queue (see parallel.h).
//
// Invariants: a worker never resolves a path (it writes only through the descriptors it
// was given, and makes a file only in a directory it has found still in its place in
// the tree); every length in a packet is checked before it is used; a worker that dies
// is an error of the entry it was on, with a message, and the jobs it had not come to go
// to the others; the run's result is raised in entry order, and set only after a drain.
// Owns the workers, the queue of held messages and jobs, and the run's --jobs count.
#include "parallel.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "beneath.h"
#include "extract_.h"
#include "fileio.h"
#include "globals.h"
#include "settings.h"
#include "temptree.h"

namespace {

// Unless --jobs says otherwise, an archive is tested or extracted serially where starting
// the workers and passing the jobs would cost more than they save (as measured): below
// PAYING_BYTES of entries, or entries of less than PAYING_AVERAGE bytes on average, whose
// handing out costs the driver about as much as handling them. A worker is started for
// every BYTES_PER_WORKER, and when extracting for every ENTRIES_PER_WORKER if that is
// more: making the files is then what the workers share.
constexpr uint64_t PAYING_BYTES = (uint64_t)2 << 20;
constexpr uint64_t PAYING_AVERAGE = 8192;
constexpr uint64_t BYTES_PER_WORKER = (uint64_t)1 << 20;
constexpr uint64_t ENTRIES_PER_WORKER = 250;

constexpr unsigned QUEUE_MAX = 4096;           // items held at once
constexpr size_t HELD_MAX = (size_t)1 << 20;   // bytes of messages held at once
constexpr uint64_t LZMA_FLIGHT_MAX = (uint64_t)512 << 20;  // LZMA memory of the entries in flight
constexpr size_t PART_SIZE = 32768;            // a worker sends its messages in pieces of about this

// A held message: its flags and length, then its bytes. A progress step is held as a
// record of its own: the bytes counted for it, then the entry's name.
constexpr uint32_t REC_PROGRESS = 0xFFFFFFFFu;
struct RecordHead {
    uint32_t flags;
    uint32_t length;
};

struct Buf {
    unsigned char* p;
    size_t n, room;
};

int append(Buf& b, const void* data, size_t n) {
    if (n == 0) return 1;
    if (b.room - b.n < n) {
        size_t room = b.room ? b.room : 256;
        while (room - b.n < n) room *= 2;
        unsigned char* p = (unsigned char*)realloc(b.p, room);
        if (!p) return 0;
        b.p = p;
        b.room = room;
    }
    memcpy(b.p + b.n, data, n);
    b.n += n;
    return 1;
}

// Appends a record of n + n2 bytes (data, then data2) to b: 1, or 0 with b as it was.
int append_record(Buf& b, uint32_t flags, const void* data, size_t n, const void* data2 = nullptr, size_t n2 = 0) {
    RecordHead h = {flags, (uint32_t)(n + n2)};
    size_t before = b.n;
    if (append(b, &h, sizeof h) && append(b, data, n) && append(b, data2, n2)) return 1;
    b.n = before;
    return 0;
}

// Whether a worker's buffer holds whole records only, each a message no longer than a
// message can be (progress steps are the driver's own records).
int records_sound(const unsigned char* p, size_t n) {
    while (n > 0) {
        RecordHead h;
        if (n < sizeof h) return 0;
        memcpy(&h, p, sizeof h);
        if (h.flags == REC_PROGRESS || h.length > MESSAGE_SIZE || h.length > n - sizeof h) return 0;
        p += sizeof h + h.length;
        n -= sizeof h + h.length;
    }
    return 1;
}

// A batch: the jobs for one worker, in one packet of a BatchHead and each job's
// JobPacket, name and extra field, with the descriptors its jobs name (fd_index).
struct BatchHead {
    uint32_t kind;
    uint32_t jobs;
    uint32_t skip;  // the first jobs are done with: a batch sent again after its worker died
};

struct JobPacket {
    uint32_t name_length;
    uint32_t extra_length;
    int32_t has_extra;
    int32_t fd_index;   // the job's descriptor among the batch's, or -1
    int32_t make_file;  // the descriptor is the directory to make the file in, under the name from leaf_at
    uint32_t leaf_at;
    uint32_t dir_depth;  // how far below the start directory that directory was
    int32_t quiet;
    uint32_t out_mode;
    int64_t data_at;
    int64_t compressed;
    EntryInfo entry;
    LocalHeader local;
};

struct AnswerPacket {
    uint32_t kind;
    int32_t got;
    char text[ANSWER_SIZE + 1];
};

enum : uint32_t { PK_JOBS = 1, PK_ANSWER, PK_PART, PK_QUESTION, PK_DONE, PK_FATAL };

// What a worker sends back, for the job it works on: length bytes of held messages
// follow.
struct ReplyPacket {
    uint32_t kind;
    int32_t result;
    int32_t write_failed;
    uint32_t length;
    uint64_t out_delta;
};

// Small entries go out in batches, so that a job costs the driver and the worker a
// fraction of a system call: up to BATCH_JOBS jobs of BATCH_BYTES, to a worker with no
// more than WORKER_JOBS in flight. A larger entry goes alone, to a worker with nothing
// in flight. The descriptors that batches hold (output files, and the directories the
// workers make files in) are capped, so that the driver's own opens never run short.
constexpr unsigned BATCH_JOBS = 32;
constexpr size_t BATCH_BYTES = 32768;
constexpr uint64_t SMALL_ENTRY = 65536;
constexpr unsigned WORKER_JOBS = 2 * BATCH_JOBS;
constexpr unsigned FDS_MAX = 128;
constexpr unsigned BATCHES_MAX = 256;
constexpr size_t REPLY_MAX = sizeof(ReplyPacket) + PART_SIZE + MESSAGE_SIZE;
constexpr size_t JOB_MAX = sizeof(JobPacket) + NAME_MAX_LEN + 1 + 0xFFFF;

// A batch from its making until every job of it is answered; its packets and
// descriptors serve again if its worker dies before it comes to a job.
struct Batch {
    int used;
    int sent;  // 1 once sent; 2 when its worker is gone, and its last left jobs go out again
    int worker;
    unsigned skip;
    unsigned left;  // jobs not answered yet
    unsigned jobs;
    uint64_t weight;  // the jobs' compressed and uncompressed bytes
    int fds[BATCH_JOBS];
    unsigned fd_count;
    dev_t dir_dev;  // the directory last added, and its index
    ino_t dir_ino;
    int dir_index;
    Buf packets;
};

enum { ITEM_TEXT, ITEM_JOB };

struct Item {
    int kind;
    Buf records;
    int worker;
    int done, asking, fatal;
    int result, write_failed;
    uint64_t out_delta;
    int snapshot;  // the run's result as the serial run would have it after this entry
    // While in flight: its batch and its packet there, what it holds of the LZMA and
    // disk budgets, and whether it is to make its file (in the directory of dev/ino).
    int batch;
    size_t at;
    uint64_t lzma, reserve;
    int makes;
    dev_t dev;
    ino_t ino;
    uint64_t key;  // name_key of its file's name
};

struct Worker {
    pid_t pid;
    int sock;  // the batches go out here
    int talk;  // replies come back here, and answers go out
    unsigned ring[WORKER_JOBS];  // its jobs in flight (queue slots), in order
    unsigned first, jobs;
    Buf in;  // what it has sent that is not taken yet
};

struct {
    int on;          // workers take entries
    int pending;     // the run may have workers: the first entry to hand out decides
    int started;     // workers were started for the run
    int count;       // workers started
    int live;
    unsigned head, items;
    size_t held;
    MessageFn sink;  // the run's own sink
    int* run_result;
    int stopped, stop_result;
    int showing;     // the queue is being shown (no drain from inside)
    uint64_t lzma, reserve;
    rlim_t fsize;
    int blind;  // test builds: write errors are left to the workers to meet
    uint64_t parent_base;  // out_total as the held progress steps have counted it
    // The current entry's name was found free, for the worker that takes it to make.
    int later;
    dev_t later_dev;
    ino_t later_ino;
    unsigned later_leaf;
    uint64_t later_key;
    // Free space: what the file system had when asked last, less what the entries in
    // flight then and those handed out since may write (for the directories of one
    // device).
    int budget_known;
    dev_t budget_dev;
    uint64_t budget, block;
    int open;        // the batch being filled, or -1
    unsigned fds;    // descriptors the batches hold
    unsigned resends;
    unsigned asking; // entries whose question waits
    int earlier;     // the worst result of the entries shown so far
} R;

// The workers, the queue and the batches stay out of R: a run resets R at its start,
// and touching these arrays then would cost every run their pages, workers or not. A
// queue item is cleared as it is taken, a worker as it is started, a batch as it is
// made.
Worker workers[JOBS_MAX];
Item queue[QUEUE_MAX];
Batch batches[BATCHES_MAX];
// How many jobs in flight make a file of each name hash (a few names share a counter:
// a count that is not 0 is then looked into).
uint16_t making[1 << 16];

Item& tail() { return queue[(R.head + R.items - 1) % QUEUE_MAX]; }

Item& push(int kind) {
    if (R.items == 0) R.parent_base = G.out_total;
    Item& it = queue[(R.head + R.items) % QUEUE_MAX];
    ++R.items;
    memset(&it, 0, sizeof it);
    it.kind = kind;
    it.worker = -1;
    return it;
}

void pop() {
    Item& it = queue[R.head];
    R.held -= it.records.n;
    free(it.records.p);
    memset(&it, 0, sizeof it);
    R.head = (R.head + 1) % QUEUE_MAX;
    --R.items;
}

int hold_message(Globals*, unsigned char* buf, unsigned long size, unsigned flags);

// After a stop nothing more of the run's entries is shown, as the serial run would not
// have come to them.
int drop_message(Globals*, unsigned char*, unsigned long, unsigned) { return 0; }

// Messages are held while anything is ahead of them, and go straight out otherwise.
void route_messages() { G.message_fn = R.stopped ? drop_message : R.items > 0 ? hold_message : R.sink; }

void hold_record(uint32_t flags, const void* data, size_t n, const void* data2 = nullptr, size_t n2 = 0) {
    if (R.items == 0 || tail().kind != ITEM_TEXT) push(ITEM_TEXT);
    Item& it = tail();
    size_t before = it.records.n;
    // Without memory for it a message is shown at once, out of its place, rather than lost.
    if (!append_record(it.records, flags, data, n, data2, n2)) {
        if (flags != REC_PROGRESS) R.sink(&G, (unsigned char*)const_cast<void*>(data), n, flags);
        return;
    }
    R.held += it.records.n - before;
}

int hold_message(Globals*, unsigned char* buf, unsigned long size, unsigned flags) {
    if (size > MESSAGE_SIZE) size = MESSAGE_SIZE;
    hold_record(flags, buf, size);
    return 0;
}

// Shows held records through the run's sink, in order.
void show_records(const Buf& b) {
    static unsigned char text[MESSAGE_SIZE + 1];  // room for the newline the sink may add
    const unsigned char* p = b.p;
    size_t n = b.n;
    MessageFn held = G.message_fn;
    G.message_fn = R.sink;
    while (n >= sizeof(RecordHead)) {
        RecordHead h;
        memcpy(&h, p, sizeof h);
        p += sizeof h;
        n -= sizeof h;
        if (h.length > n) break;
        if (h.flags == REC_PROGRESS) {
            uint64_t delta;
            memcpy(&delta, p, sizeof delta);
            G.out_total += delta;
            R.parent_base += delta;
            static char saved[NAME_MAX_LEN + 1];
            memcpy(saved, G.entry_name, sizeof saved);
            size_t len = h.length - sizeof delta;
            memcpy(G.entry_name, p + sizeof delta, len);
            G.entry_name[len] = '\0';
            progress_step();
            memcpy(G.entry_name, saved, sizeof saved);
        } else {
            memcpy(text, p, h.length);
            R.sink(&G, text, h.length, h.flags);
        }
        p += h.length;
        n -= h.length;
    }
    G.message_fn = held;
}

// Writes all of n bytes to a stream; 0 when it could not.
int write_fully(int fd, const void* data, size_t n) {
    const char* p = (const char*)data;
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return 0;
        p += w;
        n -= (size_t)w;
    }
    return 1;
}

// Reads exactly n bytes from a stream; 0 at its end or an error.
int read_fully(int fd, void* data, size_t n) {
    char* p = (char*)data;
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return 0;
        p += r;
        n -= (size_t)r;
    }
    return 1;
}

void send_answer(Worker& w, int got) {
    AnswerPacket a;
    memset(&a, 0, sizeof a);
    a.kind = PK_ANSWER;
    a.got = got;
    memcpy(a.text, G.answer_buf, sizeof a.text);
    a.text[ANSWER_SIZE] = '\0';
    write_fully(w.talk, &a, sizeof a);
}

const char* packet_name(const Item& it) { return (const char*)batches[it.batch].packets.p + it.at + sizeof(JobPacket); }

JobPacket packet_of(const Item& it) {
    JobPacket j;
    memcpy(&j, batches[it.batch].packets.p + it.at, sizeof j);
    return j;
}

// A batch that is done with: its descriptors closed, its buffer kept for the next.
void free_batch(int b) {
    Batch& t = batches[b];
    for (unsigned i = 0; i < t.fd_count; ++i) close(t.fds[i]);
    R.fds -= t.fd_count;
    Buf keep = {t.packets.p, 0, t.packets.room};
    memset(&t, 0, sizeof t);
    t.packets = keep;
    if (R.open == b) R.open = -1;
}

// The item leaves its batch (answered, failed, or moved to another batch).
void leave_batch(Item& it) {
    if (it.batch < 0) return;
    Batch& t = batches[it.batch];
    if (--t.left == 0 && t.sent) free_batch(it.batch);
    it.batch = -1;
}

uint16_t& making_count(uint64_t key) { return making[(key >> 1) & (sizeof making / sizeof making[0] - 1)]; }

// The item is done with: answered, or failed with its worker.
void end_job_of(Item& it) {
    if (it.makes) {
        --making_count(it.key);
        it.makes = 0;
    }
    leave_batch(it);
    R.lzma -= it.lzma;
    R.reserve -= it.reserve;
    it.lzma = it.reserve = 0;
    it.worker = -1;
}

// The next job in worker k's ring, taken from it.
Item* take_from_ring(Worker& w) {
    if (w.jobs == 0) return nullptr;
    Item* it = &queue[w.ring[w.first]];
    w.first = (w.first + 1) % WORKER_JOBS;
    --w.jobs;
    return it;
}

void add_to_ring(Worker& w, unsigned slot) {
    w.ring[(w.first + w.jobs) % WORKER_JOBS] = slot;
    ++w.jobs;
}

void stop_asking(Item& it) {
    if (!it.asking) return;
    it.asking = 0;
    --R.asking;
}

void fail_item(Item& it, int status) {
    char msg[SHOWN_NAME_SIZE + 64];
    const char* name = packet_name(it);
    const int by_signal = WIFSIGNALED(status);
    int n = snprintf(msg, sizeof msg, "%s:  worker ended %s %d\n", FilterName(name),
                     by_signal ? "by signal" : "with status", by_signal ? WTERMSIG(status) : WEXITSTATUS(status));
    if (n >= (int)sizeof msg) n = (int)sizeof msg - 1;
    size_t before = it.records.n;
    if (append_record(it.records, MSG_DIAGNOSTIC | MSG_NEWLINE_BEFORE | MSG_STDERR, msg, (size_t)n))
        R.held += it.records.n - before;
    stop_asking(it);
    end_job_of(it);
    it.done = 1;
    it.result = RC_ERROR;
}

int read_replies(Worker& w);

// A worker that has died or broke the protocol: the entry it was on fails with a
// message; the jobs it had not come to go to the other workers.
void lose_worker(int k) {
    Worker& w = workers[k];
    if (w.pid <= 0) return;
    kill(w.pid, SIGKILL);
    int status = 0;
    while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // What it sent before it ended counts: the entry it ended at is the first without
    // an answer.
    while (read_replies(w)) {
    }
    close(w.sock);
    close(w.talk);
    free(w.in.p);
    w.pid = -1;
    --R.live;
    if (R.live == 0) R.on = 0;
    // Its batch in the making goes out again with the others.
    if (R.open >= 0 && batches[R.open].worker == k) R.open = -1;
    if (w.jobs > 0 && batches[queue[w.ring[w.first]].batch].sent == 1) fail_item(*take_from_ring(w), status);
    w.jobs = 0;
    // What is left of its batches goes out again: the jobs it answered and the one it
    // died at come first in each, the rest after.
    for (int b = 0; b < (int)BATCHES_MAX; ++b) {
        Batch& t = batches[b];
        if (!t.used || t.worker != k || t.sent == 2) continue;
        if (t.left == 0) {
            free_batch(b);
            continue;
        }
        t.sent = 2;
        ++R.resends;
    }
}

// Reads what worker w has sent and takes every whole reply, each for the job at the
// front of its ring. 0 at the end of its stream, or at a reply that breaks the protocol
// (nothing from there on is taken).
int read_replies(Worker& w) {
    // What is left over after the whole replies is less than one, so that one more
    // always fits.
    ssize_t n;
    while ((n = read(w.talk, w.in.p + w.in.n, w.in.room - w.in.n)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return 0;
    w.in.n += (size_t)n;
    size_t at = 0;
    int sound = 1;
    while (w.in.n - at >= sizeof(ReplyPacket)) {
        ReplyPacket r;
        memcpy(&r, w.in.p + at, sizeof r);
        // A result is a status, and write_failed 0, 1 or 2.
        if (r.kind < PK_PART || r.kind > PK_FATAL || r.length > REPLY_MAX - sizeof r || r.result < 0 ||
            r.result > 255 || r.write_failed < 0 || r.write_failed > 2 || w.jobs == 0) {
            sound = 0;
            break;
        }
        if (w.in.n - at - sizeof r < r.length) break;
        const unsigned char* records = w.in.p + at + sizeof r;
        Item& it = queue[w.ring[w.first]];
        size_t before = it.records.n;
        if (!records_sound(records, r.length) || !append(it.records, records, r.length)) {
            sound = 0;
            break;
        }
        R.held += it.records.n - before;
        at += sizeof r + r.length;
        if (r.kind == PK_QUESTION && !it.asking) {
            it.asking = 1;
            ++R.asking;
        }
        if (r.kind == PK_DONE || r.kind == PK_FATAL) {
            take_from_ring(w);
            it.done = 1;
            it.fatal = r.kind == PK_FATAL;
            it.result = r.result;
            it.write_failed = r.write_failed;
            it.out_delta = r.out_delta;
            end_job_of(it);
        }
    }
    memmove(w.in.p, w.in.p + at, w.in.n - at);
    w.in.n -= at;
    return sound;
}

void take_replies(int k) {
    if (!read_replies(workers[k])) lose_worker(k);
}

void pump();

// Sends batch b to its worker.
void send_batch(int b) {
    Batch& t = batches[b];
    const int k = t.worker;
    BatchHead h = {PK_JOBS, t.jobs, t.skip};
    struct iovec iov[2] = {{&h, sizeof h}, {t.packets.p, t.packets.n}};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof t.fds)];
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    if (t.fd_count) {
        memset(control, 0, sizeof control);
        mh.msg_control = control;
        mh.msg_controllen = CMSG_SPACE(t.fd_count * sizeof(int));
        struct cmsghdr* c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(t.fd_count * sizeof(int));
        memcpy(CMSG_DATA(c), t.fds, t.fd_count * sizeof(int));
    }
    ssize_t n;
    for (;;) {
        n = sendmsg(workers[k].sock, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
        // The worker has not taken what it was sent yet, and may be waiting for the
        // driver to take its replies.
        if (errno != EINTR) pump();
        if (workers[k].pid <= 0) return;
    }
    if (n == (ssize_t)(sizeof h + t.packets.n)) {
        t.sent = 1;
        return;
    }
    // That worker is gone: its jobs go to the others.
    lose_worker(k);
}

// Sends the batch in the making.
void flush() {
    if (R.open < 0) return;
    const int b = R.open;
    R.open = -1;
    if (batches[b].jobs == 0)
        free_batch(b);
    else
        send_batch(b);
}

int busy_workers() {
    int n = 0;
    for (int k = 0; k < R.count; ++k) n += workers[k].pid > 0 && workers[k].jobs > 0;
    return n;
}

// Waits until a busy worker has sent something, and takes it. Nothing to wait for when
// no worker is busy.
void pump() {
    flush();
    struct pollfd fds[JOBS_MAX];
    int which[JOBS_MAX];
    int n = 0;
    for (int k = 0; k < R.count; ++k) {
        if (workers[k].pid <= 0 || workers[k].jobs == 0) continue;
        fds[n] = {workers[k].talk, POLLIN, 0};
        which[n++] = k;
    }
    if (n == 0) return;
    int r;
    while ((r = poll(fds, (nfds_t)n, -1)) < 0 && errno == EINTR) {
    }
    if (r <= 0) return;
    for (int i = 0; i < n; ++i)
        if (fds[i].revents) take_replies(which[i]);
}

// A new batch for worker k (the one in the making), or -1 when every batch is in use.
int new_batch(int k) {
    for (int b = 0; b < (int)BATCHES_MAX; ++b) {
        if (batches[b].used) continue;
        batches[b].used = 1;
        batches[b].worker = k;
        batches[b].dir_index = -1;
        R.open = b;
        return b;
    }
    return -1;
}

// Adds a job's packet to batch b, with its descriptor: an output file's is the batch's
// own from now on; a directory's is copied, and serves every job of the batch in it. 0
// when memory or descriptors run short.
int add_job(int b, const void* packet, size_t length, int fd, int dir, dev_t dev, ino_t ino) {
    Batch& t = batches[b];
    // The packet first: the descriptor is the batch's only once nothing can fail.
    const size_t at = t.packets.n;
    if (!append(t.packets, packet, length)) return 0;
    int index = -1;
    if (fd >= 0) {
        if (dir && t.dir_index >= 0 && t.dir_dev == dev && t.dir_ino == ino) {
            index = t.dir_index;
        } else {
            int mine = dir ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : fd;
            if (mine < 0) {
                t.packets.n = at;
                return 0;
            }
            index = (int)t.fd_count;
            t.fds[t.fd_count++] = mine;
            ++R.fds;
            if (dir) {
                t.dir_index = index;
                t.dir_dev = dev;
                t.dir_ino = ino;
            }
        }
    }
    JobPacket j;
    memcpy(&j, t.packets.p + at, sizeof j);
    j.fd_index = index;
    memcpy(t.packets.p + at, &j, sizeof j);
    ++t.jobs;
    return 1;
}

// A live worker with room for need more jobs (alone: with nothing in flight); -1 when
// none has.
int worker_with_room(unsigned need, int alone) {
    int best = -1;
    for (int k = 0; k < R.count; ++k) {
        const Worker& w = workers[k];
        if (w.pid <= 0 || w.jobs + need > (alone ? 1 : WORKER_JOBS)) continue;
        // The least busy first, so that entries of some size spread over the workers.
        if (best < 0 || w.jobs < workers[best].jobs) best = k;
    }
    return best;
}

void kill_workers() {
    for (int k = 0; k < R.count; ++k)
        if (workers[k].pid > 0) kill(workers[k].pid, SIGKILL);
}

// Whether a job in flight is still to make the file of this name in the directory of
// this device and inode.
int name_in_flight(dev_t dev, ino_t ino, const char* leaf, uint64_t key) {
    if (making_count(key) == 0) return 0;
    for (unsigned i = 0; i < R.items; ++i) {
        const Item& it = queue[(R.head + i) % QUEUE_MAX];
        if (it.makes && it.key == key && it.dev == dev && it.ino == ino &&
            strcmp(packet_name(it) + packet_of(it).leaf_at, leaf) == 0)
            return 1;
    }
    return 0;
}

void drain();

// The walk's question before it takes a name for missing (see beneath.h).
int wait_for_name(dev_t dev, ino_t ino, const char* name) {
    const uint64_t key = name_key(dev, ino, name);
    if (!name_in_flight(dev, ino, name, key)) return 0;
    drain();
    if (R.stopped) return -1;
    return !name_in_flight(dev, ino, name, key);
}

int worker_with_room(unsigned need, int alone);

// Sends again what is left of the batches whose worker died, each to a worker with
// room for it; where no worker is left their jobs fail.
void resend() {
    if (R.resends == 0) return;
    flush();
    for (int b = 0; R.resends > 0 && b < (int)BATCHES_MAX; ++b) {
        Batch& t = batches[b];
        if (!t.used || t.sent != 2) continue;
        const int k = R.live > 0 ? worker_with_room(t.left, 0) : -1;
        // Every worker has its fill: their answers (and the questions the caller answers
        // meanwhile) make room for the next call.
        if (k < 0 && R.live > 0) return;
        --R.resends;
        t.worker = k;
        t.sent = 0;
        t.skip = t.jobs - t.left;
        for (unsigned i = 0; i < R.items; ++i) {
            Item& it = queue[(R.head + i) % QUEUE_MAX];
            if (it.kind != ITEM_JOB || it.done || it.batch != b) continue;
            if (k < 0) {
                fail_item(it, 0);
                continue;
            }
            it.worker = k;
            add_to_ring(workers[k], (R.head + i) % QUEUE_MAX);
        }
        if (k >= 0) send_batch(b);
    }
}

// Shows the queue from its head as far as the entries are done; answers the question of
// an entry at the head.
void show_ready() {
    R.showing = 1;
    while (R.items > 0) {
        Item& it = queue[R.head];
        if (R.stopped) {
            pop();
            continue;
        }
        if (it.records.n > 0) {
            show_records(it.records);
            R.held -= it.records.n;
            it.records.n = 0;
        }
        if (it.kind == ITEM_TEXT) {
            pop();
            continue;
        }
        if (it.asking) {
            stop_asking(it);
            int got = read_answer(G.answer_buf, ANSWER_SIZE);
            if (it.worker >= 0) send_answer(workers[it.worker], got);
            continue;
        }
        if (!it.done) break;
        if (it.fatal) {
            // The worker met a read error of the archive, which ends the run as it would
            // have ended the serial one.
            kill_workers();
            end_run_severe();
        }
        G.out_total += it.out_delta;
        R.parent_base += it.out_delta;
        if (it.result > *R.run_result) *R.run_result = it.result;
        // The run's result after this entry: as the driver had it when it handed the entry
        // out, raised by every entry before it.
        if (it.result > R.earlier) R.earlier = it.result;
        int snapshot = it.snapshot > R.earlier ? it.snapshot : R.earlier;
        if (it.write_failed > 1) {
            // The user chose to stop at a write error: nothing after this entry counts.
            R.stopped = 1;
            R.stop_result = snapshot;
            R.on = 0;
            kill_workers();
        }
        pop();
    }
    R.showing = 0;
    route_messages();
}

void drain() {
    if (R.showing) return;
    while (R.items > 0) {
        resend();
        flush();
        show_ready();
        if (R.items == 0) break;
        if (busy_workers() == 0 && R.resends == 0) {
            // Nothing more will come for what is held: every worker is gone.
            for (unsigned i = 0; i < R.items; ++i) {
                Item& it = queue[(R.head + i) % QUEUE_MAX];
                if (it.kind == ITEM_JOB && !it.done) {
                    stop_asking(it);
                    end_job_of(it);
                    it.done = 1;
                    it.result = RC_ERROR;
                }
            }
            continue;
        }
        pump();
    }
    route_messages();
}

// The hooks of the message and answer paths while workers run.
int drain_before_answer() {
    drain();
    // After the run has been stopped nothing more is asked: as at the end of input.
    return !R.stopped;
}

void drain_before_exit() {
    drain();
    kill_workers();
}

/* ------------------------------------------------------------------------------------ */
/* The worker                                                                            */
/* ------------------------------------------------------------------------------------ */

struct {
    int sock, talk;
    Buf held;
    unsigned dir_depth;
} W;

[[noreturn]] void worker_gone() { _exit(RC_SEVERE); }

void send_reply(uint32_t kind, int result, int write_failed, uint64_t delta) {
    ReplyPacket r;
    memset(&r, 0, sizeof r);
    r.kind = kind;
    r.result = result;
    r.write_failed = write_failed;
    r.length = (uint32_t)W.held.n;
    r.out_delta = delta;
    if (!append(W.held, &r, sizeof r)) worker_gone();
    // The reply goes out as one piece: its head, then the held messages.
    memmove(W.held.p + sizeof r, W.held.p, W.held.n - sizeof r);
    memcpy(W.held.p, &r, sizeof r);
    if (!write_fully(W.talk, W.held.p, W.held.n)) worker_gone();
    W.held.n = 0;
}

int worker_hold(Globals*, unsigned char* buf, unsigned long size, unsigned flags) {
    if (size > MESSAGE_SIZE) size = MESSAGE_SIZE;
    if (!append_record(W.held, flags, buf, size)) worker_gone();
    if (W.held.n >= PART_SIZE) send_reply(PK_PART, 0, 0, 0);
    return 0;
}

// A question of the entry (the write error's): the driver asks it when the entries
// before this one are out, and sends the answer.
int worker_answer(char* buf, int size) {
    send_reply(PK_QUESTION, 0, 0, 0);
    AnswerPacket a;
    if (!read_fully(W.talk, &a, sizeof a) || a.kind != PK_ANSWER) worker_gone();
    if (!a.got) return 0;
    a.text[ANSWER_SIZE] = '\0';
    size_t len = strlen(a.text);
    if (size <= 0) return 1;
    if (len > (size_t)size - 1) len = (size_t)size - 1;
    memcpy(buf, a.text, len);
    buf[len] = '\0';
    return 1;
}

void worker_fatal() {
    send_reply(PK_FATAL, RC_SEVERE, 0, 0);
    _exit(RC_SEVERE);
}

// Takes the job at p (n bytes left in the batch) into G; its length, or 0 for nonsense.
size_t take_job(const unsigned char* p, size_t n, int* fds, unsigned fd_count, int* dir, unsigned* leaf_at,
                int skip) {
    JobPacket j;
    if (n < sizeof j) return 0;
    memcpy(&j, p, sizeof j);
    if (j.name_length > (uint32_t)NAME_MAX_LEN || j.extra_length > 0xFFFF ||
        n - sizeof j <= (size_t)j.name_length + j.extra_length || j.data_at < 0 || j.compressed < 0 ||
        j.fd_index < -1 || j.fd_index >= (int)fd_count || (j.has_extra && j.extra_length != j.local.extra_length) ||
        (j.make_file && (j.fd_index < 0 || j.leaf_at >= j.name_length)))
        return 0;
    const size_t length = sizeof j + j.name_length + 1 + j.extra_length;
    if (skip) return length;
    G.entry_batch[0] = j.entry;
    G.current_entry = &G.entry_batch[0];
    G.local_header = j.local;
    memcpy(G.entry_name, p + sizeof j, j.name_length);
    G.entry_name[j.name_length] = '\0';
    if (strlen(G.entry_name) != j.name_length) return 0;
    free(G.extra_field);
    G.extra_field = nullptr;
    if (j.has_extra) {
        G.extra_field = (unsigned char*)malloc(j.extra_length ? j.extra_length : 1);
        if (!G.extra_field) worker_gone();
        memcpy(G.extra_field, p + sizeof j + j.name_length + 1, j.extra_length);
    }
    G.quiet = j.quiet;
    G.make_symlink = 0;
    const int fd = j.fd_index >= 0 ? fds[j.fd_index] : -1;
    *dir = j.make_file ? fd : -1;
    *leaf_at = j.leaf_at;
    W.dir_depth = j.dir_depth;
    // An output file's descriptor is this job's alone, and closed with the file; a
    // directory's serves the batch.
    G.out_fd = j.make_file ? -1 : fd;
    if (fd >= 0 && !j.make_file) fds[j.fd_index] = -1;
    if (j.make_file && fd < 0) return 0;
    G.out_mode = (mode_t)j.out_mode;
    G.write_failed = 0;
    // The entry's data are read from their position on, with nothing loaded yet.
    G.in_left = 0;
    G.in_next = G.in_buffer;
    G.block_offset = -1;
    G.read_next = (off_t)j.data_at;
    G.compressed_left = (off_t)j.compressed;
    G.deferred_count = 0;
    return length;
}

// Takes the next batch; 0 when the driver has closed the socket (or sent nonsense).
int take_batch(unsigned char* buf, size_t size, size_t* n, int* fds, unsigned* fd_count) {
    alignas(struct cmsghdr) char control[CMSG_SPACE(BATCH_JOBS * sizeof(int))];
    struct iovec iov = {buf, size};
    struct msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t got;
    while ((got = recvmsg(W.sock, &mh, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (got <= 0) return 0;
    *fd_count = 0;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < k; ++i) {
            int fd;
            memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            // (No more than BATCH_JOBS fit in control.)
            if (*fd_count < BATCH_JOBS) fds[(*fd_count)++] = fd;
        }
    }
    *n = (size_t)got;
    return !(mh.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
}

[[noreturn]] void worker_main(int sock, int talk, pid_t parent) {
    // The signals that end the run end a worker as they would without a handler; the
    // driver's cleanup (the temporary directory) is not a worker's.
    static const int stops[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS};
    for (int s : stops) signal(s, SIG_DFL);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    fatal_cleanup = nullptr;
    end_workers = nullptr;
    waits_for_name = nullptr;
    temp_tree_forget_guard();
    for (int k = 0; k < R.count; ++k) {
        close(workers[k].sock);
        close(workers[k].talk);
    }
    // The file of the entry about to be handed out is the driver's.
    if (G.out_fd >= 0) close(G.out_fd);
    G.out_fd = -1;
    W.sock = sock;
    W.talk = talk;
    G.message_fn = worker_hold;
    answer_from = worker_answer;
    before_answer = nullptr;
    before_fatal_exit = worker_fatal;
#ifdef VEXILSFX_TEST_HOOKS
    // Test builds only: a worker dies at the entry of this name.
    const char* dies_at = getenv("VEXILSFX_TEST_WORKER_DIES");
    // And one sends, at the entry of this name, a record that only the driver makes.
    const char* lies_at = getenv("VEXILSFX_TEST_WORKER_LIES");
#endif
    static unsigned char buf[sizeof(BatchHead) + BATCH_BYTES + JOB_MAX];
    int fds[BATCH_JOBS];
    unsigned fd_count = 0;
    size_t n = 0;
    while (take_batch(buf, sizeof buf, &n, fds, &fd_count)) {
        BatchHead h;
        if (n < sizeof h) worker_gone();
        memcpy(&h, buf, sizeof h);
        if (h.kind != PK_JOBS || h.jobs == 0 || h.jobs > BATCH_JOBS || h.skip >= h.jobs) worker_gone();
        size_t at = sizeof h;
        for (uint32_t i = 0; i < h.jobs; ++i) {
            int dir;
            unsigned leaf_at;
            size_t used = take_job(buf + at, n - at, fds, fd_count, &dir, &leaf_at, i < h.skip);
            if (used == 0) worker_gone();
            at += used;
            // The jobs another worker answered, or died at.
            if (i < h.skip) continue;
#ifdef VEXILSFX_TEST_HOOKS
            if (dies_at && strcmp(dies_at, G.entry_name) == 0) {
                vx_printf(0, "(held, never shown)");
                raise(SIGKILL);
            }
            if (lies_at && strcmp(lies_at, G.entry_name) == 0) {
                vx_printf(0, "(held, never shown)");
                RecordHead rh = {REC_PROGRESS, 0};
                if (!append(W.held, &rh, sizeof rh)) worker_gone();
                send_reply(PK_PART, 0, 0, 0);
                for (;;) pause();
            }
#endif
            uint64_t before = G.out_total;
            int r = RC_DISK_FULL;
            // Where the driver found the name free, the file is made here, as the serial
            // run makes it, with its message if it cannot be: also when the directory has
            // been moved from its place in the tree since (nothing is made outside it).
            if (dir < 0 || create_outfile_in(dir_in_place(dir, W.dir_depth) ? dir : -1, G.entry_name + leaf_at) == 0)
                r = extract_handed_entry();
            if (G.out_fd >= 0) {
                close(G.out_fd);
                G.out_fd = -1;
            }
            send_reply(PK_DONE, r, G.write_failed, G.out_total - before);
        }
        if (at != n) worker_gone();
        for (unsigned i = 0; i < fd_count; ++i)
            if (fds[i] >= 0) close(fds[i]);
        fd_count = 0;
    }
    _exit(0);
}

// How many workers the run is to have (0 or 1 for none), when its entries take bytes
// in the archive.
uint64_t workers_wanted(uint64_t bytes) {
    const uint64_t entries = G.end_central.total_entries;
    if (entries < 2) return 0;
    uint64_t n = G.jobs > 1 ? (uint64_t)G.jobs : 0;
    if (n == 0) {
        n = bytes < PAYING_BYTES || bytes / entries < PAYING_AVERAGE ? 0 : bytes / BYTES_PER_WORKER;
        // Making files pays for a worker per ENTRIES_PER_WORKER, however small they are.
        if (!G.test_only && n < entries / ENTRIES_PER_WORKER) n = entries / ENTRIES_PER_WORKER;
        if (n > (uint64_t)default_jobs()) n = (uint64_t)default_jobs();
    }
    return n < entries ? n : entries;
}

}  // namespace

int default_jobs() {
    cpu_set_t set;
    int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return n < 1 ? 1 : n > JOBS_DEFAULT_MAX ? JOBS_DEFAULT_MAX : n;
}

void parallel_begin(int* run_result) {
    memset(&R, 0, sizeof R);
    R.sink = G.message_fn;
    R.run_result = run_result;
    R.pending = !(G.jobs == 1 || G.to_stdout || G.paging || G.list_mode || G.settings_probe);
    R.open = -1;
}

namespace {

// Starts the workers when the first entry is to be handed out: the entries' bytes are
// those from its local header to the central directory.
void start_workers(uint64_t first_offset) {
    R.pending = 0;
    const uint64_t end = G.end_central.central_offset;
    const int jobs = (int)workers_wanted(end > first_offset ? end - first_offset : 0);
    if (jobs < 2) return;
    struct rlimit lim;
    R.fsize = getrlimit(RLIMIT_FSIZE, &lim) == 0 ? lim.rlim_cur : RLIM_INFINITY;
#ifdef VEXILSFX_TEST_HOOKS
    R.blind = getenv("VEXILSFX_TEST_UNFORESEEN") != nullptr;
#endif
    pid_t self = getpid();
    for (int k = 0; k < jobs; ++k) {
        int sv[2], tv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) break;
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, tv) != 0) {
            close(sv[0]);
            close(sv[1]);
            break;
        }
        memset(&workers[k], 0, sizeof workers[k]);
        pid_t pid = fork();
        if (pid == 0) {
            close(sv[0]);
            close(tv[0]);
            worker_main(sv[1], tv[1], self);
        }
        close(sv[1]);
        close(tv[1]);
        if (pid < 0) {
            close(sv[0]);
            close(tv[0]);
            break;
        }
        workers[k].pid = pid;
        workers[k].sock = sv[0];
        workers[k].talk = tv[0];
        workers[k].in.room = 2 * REPLY_MAX;
        workers[k].in.p = (unsigned char*)malloc(2 * REPLY_MAX);
        if (!workers[k].in.p) {
            // A worker without a buffer ends at its first reply, and its jobs go to the others.
            workers[k].in.room = 0;
        }
        R.count = k + 1;
        ++R.live;
    }
    R.started = R.count > 0;
    R.on = R.live >= 1;
    end_workers = kill_workers;
    waits_for_name = wait_for_name;
    before_answer = drain_before_answer;
    before_fatal_exit = drain_before_exit;
}

}  // namespace

int parallel_on() { return R.on || R.pending; }
int parallel_stopped() { return R.stopped; }

int parallel_end(int* result) {
    if (!R.started && R.items == 0) return 0;
    drain();
    for (int k = 0; k < R.count; ++k) {
        Worker& w = workers[k];
        if (w.pid <= 0) continue;
        close(w.sock);
        if (R.stopped) kill(w.pid, SIGKILL);
        while (waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        close(w.talk);
        free(w.in.p);
        w.pid = -1;
    }
    // After a stop, what was in flight is dropped with its batches. (Counts in making
    // that it leaves are only ever looked into, never trusted.)
    for (int b = 0; b < (int)BATCHES_MAX; ++b)
        if (batches[b].used) free_batch(b);
    end_workers = nullptr;
    waits_for_name = nullptr;
    before_answer = nullptr;
    before_fatal_exit = nullptr;
    G.message_fn = R.sink;
    R.on = R.started = 0;
    R.count = R.live = 0;
    if (!R.stopped) return 0;
    *result = R.stop_result;
    return 1;
}

void parallel_drain() {
    if (R.items > 0) drain();
}

void parallel_progress_step() {
    if (R.items == 0) {
        progress_step();
        R.parent_base = G.out_total;
        return;
    }
    uint64_t delta = G.out_total - R.parent_base;
    G.out_total -= delta;
    hold_record(REC_PROGRESS, &delta, sizeof delta, G.entry_name, strlen(G.entry_name));
    route_messages();
}

int parallel_create_later() {
    R.later = 0;
    if (!R.on) return 0;
    const char* leaf;
    dev_t dev;
    ino_t ino;
    int dir = borrow_beneath_id(G.entry_name, &leaf, &dev, &ino);
    if (dir < 0) return 0;
    // A name that a worker is still to make is the serial run's existing file.
    const uint64_t key = name_key(dev, ino, leaf);
    if (name_in_flight(dev, ino, leaf, key)) {
        drain();
        return R.stopped ? -1 : 0;
    }
    // A link's placeholder is the driver's to make.
    if (G.make_symlink) return 0;
    struct stat st;
    if (!known_free(dev, ino, leaf) && (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT))
        return 0;
    note_made(dev, ino, leaf);
    R.later = 1;
    R.later_dev = dev;
    R.later_ino = ino;
    R.later_key = key;
    R.later_leaf = (unsigned)(leaf - G.entry_name);
    return 1;
}

int parallel_take_later() {
    int later = R.later;
    R.later = 0;
    return later;
}

namespace {

// Whether the file system of fd has room for an entry of size bytes beside what the
// entries in flight may still write; *reserve is what the entry may take of it. The
// file system is asked again only when what it said last, less what was handed out
// since, might not cover the entry, or when keyed is 0 (the device is not known).
int room_for(int fd, uint64_t size, int keyed, dev_t dev, uint64_t* reserve) {
    int asked = 0;
    if (!(keyed && R.budget_known && R.budget_dev == dev)) {
        R.budget_known = 0;
        struct statvfs v;
        if (fstatvfs(fd, &v) != 0) return 0;
        R.block = v.f_frsize ? v.f_frsize : v.f_bsize;
        if (R.block == 0) R.block = 4096;
        uint64_t have = (uint64_t)v.f_bavail * R.block;
        if (have < R.reserve) return 0;
        R.budget = have - R.reserve;
        R.budget_known = keyed;
        R.budget_dev = dev;
        asked = 1;
    }
    *reserve = (size / R.block + 2) * R.block;
    if (*reserve < size) return 0;
    if (R.budget >= *reserve) return 1;
    // Less may be in flight by now than when the file system was asked.
    R.budget_known = 0;
    return asked ? 0 : room_for(fd, size, keyed, dev, reserve);
}

}  // namespace

int parallel_hand_out(int64_t data_at, int64_t compressed, uint64_t lzma_memory, int later) {
    const EntryInfo* e = G.current_entry;
    if (R.pending) start_workers(e->offset > 0 ? (uint64_t)e->offset : 0);
    // A size beyond a file position's range (negative here) is the serial run's to
    // report: a worker refuses it.
    if (!R.on || R.stopped || G.make_symlink || data_at < 0 || compressed < 0) return 0;
    uint64_t reserve = 0;
    int fd = later ? -1 : G.out_fd;
    if (!G.test_only) {
        const char* leaf;
        if (later) fd = borrow_beneath(G.entry_name, &leaf);
        if (fd < 0) return 0;
        // A write error that can be foreseen stays with the driver, which asks its
        // question in its place: a file beyond the size limit, or too little free space
        // for the entries in flight and this one.
        if (R.fsize != RLIM_INFINITY && e->uncompressed_size > (uint64_t)R.fsize && !R.blind) return 0;
        if (!room_for(fd, e->uncompressed_size, later, R.later_dev, &reserve)) return 0;
    }
    // Small entries go in batches; a larger one alone, at once.
    const int small = (uint64_t)compressed <= SMALL_ENTRY && e->uncompressed_size <= SMALL_ENTRY;
    // A batch holds no more work than a small entry at its largest, so that entries of
    // some size still spread over the workers.
    const uint64_t weight = small ? (uint64_t)compressed + e->uncompressed_size : 0;
    // The job's packet: its head, then the name with its NUL, then the extra field.
    static struct {
        JobPacket head;
        unsigned char rest[NAME_MAX_LEN + 1 + 0xFFFF];
    } staged;
    JobPacket& j = staged.head;
    memset(&j, 0, sizeof j);
    const size_t name_length = strlen(G.entry_name);
    j.name_length = (uint32_t)name_length;
    j.has_extra = G.extra_field != nullptr;
    j.extra_length = j.has_extra ? G.local_header.extra_length : 0;
    j.make_file = later;
    j.leaf_at = later ? R.later_leaf : 0;
    j.quiet = G.quiet;
    j.out_mode = (uint32_t)G.out_mode;
    j.data_at = data_at;
    j.compressed = compressed;
    j.entry = *e;
    j.local = G.local_header;
    const size_t length = sizeof j + name_length + 1 + j.extra_length;
    memcpy(staged.rest, G.entry_name, name_length + 1);
    if (j.extra_length) memcpy(staged.rest + name_length + 1, G.extra_field, j.extra_length);
    int k = -1, b = -1;
    for (;;) {
        if (!R.on) return R.stopped ? -1 : 0;
        resend();
        k = -1;
        if (R.open >= 0) {
            const Batch& t = batches[R.open];
            if (small && t.jobs < BATCH_JOBS && t.packets.n + length <= BATCH_BYTES &&
                t.weight + weight <= 2 * SMALL_ENTRY && workers[t.worker].jobs < WORKER_JOBS)
                k = t.worker;
            else
                flush();
        }
        if (k < 0) k = worker_with_room(1, !small);
        int fits = lzma_memory == 0 || R.lzma == 0 || R.lzma + lzma_memory <= LZMA_FLIGHT_MAX;
        int room = R.items + 2 <= QUEUE_MAX && R.held <= HELD_MAX && R.fds < FDS_MAX;
        if (k >= 0 && fits && room && !R.asking) {
            b = R.open >= 0 ? R.open : new_batch(k);
            if (b >= 0 && later) {
                // A question answered meanwhile has let go of the directory: it is
                // walked again, and must be the one the name was found free in.
                const char* leaf;
                dev_t dev;
                ino_t ino;
                fd = borrow_beneath_id(G.entry_name, &leaf, &dev, &ino);
                if (fd < 0 || dev != R.later_dev || ino != R.later_ino) {
                    if (batches[b].jobs == 0) free_batch(b);
                    return 0;
                }
                j.dir_depth = kept_depth();
            }
            if (b >= 0) {
                if (add_job(b, &staged, length, fd, later, R.later_dev, R.later_ino)) break;
                // Without memory or a descriptor for it the entry stays with the driver.
                if (batches[b].jobs == 0) free_batch(b);
                return 0;
            }
        }
        flush();
        if (busy_workers() == 0) {
            // Only held items stand in the way: they are all done.
            drain();
            continue;
        }
        pump();
        show_ready();
    }
    Batch& t = batches[b];
    ++t.left;
    t.weight += weight;
    Item& it = push(ITEM_JOB);
    it.worker = k;
    it.snapshot = *R.run_result;
    it.batch = b;
    it.at = t.packets.n - length;
    it.lzma = lzma_memory;
    it.reserve = reserve;
    R.lzma += lzma_memory;
    R.reserve += reserve;
    R.budget -= reserve;
    if (later) {
        it.makes = 1;
        it.dev = R.later_dev;
        it.ino = R.later_ino;
        it.key = R.later_key;
        ++making_count(it.key);
    }
    add_to_ring(workers[k], (unsigned)(&it - queue));
    route_messages();
    // The output file is the batch's now.
    if (!later) G.out_fd = -1;
    if (!small || t.jobs == BATCH_JOBS) flush();
    return 1;
}
