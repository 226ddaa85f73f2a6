// Entries handled side by side. Forked workers decode, write and close the entries that
// the driver has prepared (local header checked, existing-file decision made, output
// file open), while the driver keeps everything that depends on order, on the user or
// on the file system. Every message of an entry, the driver's own included, is held
// until the entries before it are out, and then shown through the run's sink, so that
// the output is the serial run's. Owns the workers, the held messages and jobs.
#pragma once

#include <cstdint>

// The workers a run may use when --jobs does not say: the CPUs the process may run on,
// at most JOBS_DEFAULT_MAX.
constexpr int JOBS_DEFAULT_MAX = 16;
constexpr int JOBS_MAX = 64;  // the most --jobs takes
int default_jobs();

// Starts the run's workers when the run can use them and it pays; *run_result is the
// driver's run result, which the entries' results are folded into in entry order.
void parallel_begin(int* run_result);
// Waits for every entry handed out, shows what is held, ends the workers. Returns 1 when
// an entry handed out ended the run (a write error answered no), with the run's result
// as the serial run would have it then in *result.
int parallel_end(int* result);
// 1 while workers take entries.
int parallel_on();
// 1 once an entry handed out has ended the run; the driver hands out no more.
int parallel_stopped();

// Hands the entry that extraction has prepared to a worker: the current entry, its local
// header, name and extra field, its data at file position data_at (compressed bytes of
// it from there) and the open output file, which the worker then owns. lzma_memory is
// what the entry's decoder will allocate. Returns 0 when the entry stays with the
// caller (nothing was changed), 1 when it was handed out, -1 when an entry handed out
// before it has ended the run meanwhile (the entry is not handled; its file is the
// caller's to remove).
// With later, the file is not made yet (parallel_create_later found its name free) and
// the worker makes it in the directory the name maps to.
int parallel_hand_out(int64_t data_at, int64_t compressed, uint64_t lzma_memory, int later);

// Where the driver would make the current entry's file at once: 1 when workers run and
// the name is free, so that the file can be made later by the worker that takes the
// entry (parallel_take_later); 0 when the serial rules are to make it or judge the name
// (after waiting for an entry handed out that is still to make a file of that name);
// -1 when an entry handed out has ended the run meanwhile.
int parallel_create_later();
// Whether parallel_create_later left the current entry's file to be made; asked once.
int parallel_take_later();

// Waits for every entry handed out and shows everything held; the next message goes
// straight to the sink. Before a question, and before the run's result is set rather
// than raised.
void parallel_drain();
// The installer's progress step after an entry, in its place among the held messages.
void parallel_progress_step();
