"""Helpers the benchmark scripts share: finding the tools and the stub, timing runs,
reading peak RSS, warming page caches and printing the table of figures."""

import argparse
import contextlib
import os
import re
import tempfile
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GiB = 1 << 30
MiB = 1 << 20


def need(tool, package):
    """Stops the benchmark when tool (a command or a path) is missing."""
    if shutil.which(tool) is None and not os.path.exists(tool):
        sys.exit("%s is missing (Debian package %s): run scripts/deps.sh --bench" % (tool, package))


def stub_path():
    stub = os.environ.get("VEXILSFX_STUB")
    if stub:
        return stub
    build = os.path.join(ROOT, "build-bench")
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j%d" % (os.cpu_count() or 2), "--target", "vexilsfx"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build, "vexilsfx")


def timed(cmd, cwd, runs, stdout=subprocess.DEVNULL, fresh_dir=None):
    """Best wall-clock time of `runs` runs; with fresh_dir, each run gets a new empty
    working directory made by fresh_dir() and removed afterwards."""
    best = None
    for _ in range(runs):
        where = fresh_dir() if fresh_dir else cwd
        t0 = time.perf_counter()
        r = subprocess.run(cmd, cwd=where, stdout=stdout, stderr=subprocess.PIPE)
        dt = time.perf_counter() - t0
        if r.returncode != 0:
            raise SystemExit("%s failed with status %d: %s" % (" ".join(cmd), r.returncode,
                                                                r.stderr.decode(errors="replace")[:500]))
        if fresh_dir:
            shutil.rmtree(where)
        best = dt if best is None else min(best, dt)
    return best


def _time_v(cmd, cwd):
    """(peak RSS in KiB, wall-clock seconds) of one run under /usr/bin/time -v; the
    output is discarded."""
    t0 = time.perf_counter()
    r = subprocess.run(["/usr/bin/time", "-v"] + cmd, cwd=cwd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    dt = time.perf_counter() - t0
    if r.returncode != 0:
        raise SystemExit("%s failed with status %d:\n%s" % (" ".join(cmd), r.returncode, r.stderr[-2000:]))
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
    return int(m.group(1)), dt


def peak_rss_kib(cmd, cwd):
    return _time_v(cmd, cwd)[0]


def measure(cmd, cwd, runs):
    """(peak RSS in KiB, best wall-clock seconds) of `runs` runs; the output is discarded."""
    best_rss, best_t = None, None
    for _ in range(runs):
        rss, dt = _time_v(cmd, cwd)
        best_rss = rss if best_rss is None else min(best_rss, rss)
        best_t = dt if best_t is None else min(best_t, dt)
    return best_rss, best_t


def warm(path):
    with open(path, "rb") as f:
        while f.read(8 * MiB):
            pass


def print_table(rows, runs, value="value", note="note", rule=34):
    """Prints rows of (measure, value, note) under a heading naming the best of `runs`
    and a rule `rule` characters longer than the widest measure."""
    width = max(len(r[0]) for r in rows)
    print()
    print("%-*s  %12s  %s" % (width, "measure (best of %d)" % runs, value, note))
    print("-" * (width + rule))
    for name, value_, note_ in rows:
        print("%-*s  %12s  %s" % (width, name, value_, note_))


def arg_parser(doc):
    """The options every benchmark takes: --runs and --keep."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory")
    return ap


@contextlib.contextmanager
def scratch_dir(keep):
    """A scratch directory under $TMPDIR (or /tmp), removed afterwards unless kept."""
    scratch = tempfile.mkdtemp(prefix="vexil-bench.", dir=os.environ.get("TMPDIR") or "/tmp")
    try:
        yield scratch
    finally:
        if keep:
            print("kept %s" % scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
