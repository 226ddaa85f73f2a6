#!/usr/bin/env python3
"""Speed of the packer on one tree, serial against parallel, and against other ZIP
writers on the same tree at the same deflate level.

    bench/bench_pack.py [--files N] [--runs N] [--packer PATH]

The tree (N files of mixed text and binary data, about 1.5 MiB each on average, and a
few larger ones) is written to a scratch directory under $TMPDIR (or /tmp) and removed at
the end.  The packer is $VEXILSFX_PACK or build/vexilsfx-pack; the stub does not matter
(a small stand-in is used).  Times are wall-clock seconds, the best of N runs (default 3),
with warm page caches; sizes are the written files' bytes.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MiB = 1 << 20


def make_tree(top, files):
    rnd = random.Random(1)
    words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 10)))
             for _ in range(2000)]
    os.makedirs(top)
    total = 0
    for i in range(files):
        size = rnd.choice((64 << 10, 512 << 10, 1 << 20, 2 << 20, 4 << 20))
        if i % 25 == 0:
            size = 24 << 20
        if i % 3 == 0:
            data = rnd.randbytes(size // 4) + bytes(size - size // 4)
        else:
            data = b" ".join(rnd.choice(words) for _ in range(size // 6))[:size]
        sub = os.path.join(top, "d%02d" % (i % 10))
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "f%04d" % i), "wb") as f:
            f.write(data)
        total += len(data)
    return total


def zipfile_writer(src, out):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for dirpath, dirnames, filenames in os.walk(src):
            dirnames.sort()
            for n in sorted(filenames):
                p = os.path.join(dirpath, n)
                z.write(p, os.path.relpath(p, os.path.dirname(src)))


def best(runs, fn):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--files", type=int, default=100)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--packer", default=os.environ.get("VEXILSFX_PACK", os.path.join(ROOT, "build", "vexilsfx-pack")))
    args = ap.parse_args()
    if not os.path.isfile(args.packer):
        sys.exit("no packer at %s (build it, or give --packer)" % args.packer)
    scratch = tempfile.mkdtemp(prefix="vexil-bench-pack-")
    try:
        src = os.path.join(scratch, "tree")
        print("== writing a tree of %d files" % args.files, flush=True)
        total = make_tree(src, args.files)
        stub = os.path.join(scratch, "stub")
        with open(stub, "wb") as f:
            f.write(b"#!/bin/sh\n")
        out = os.path.join(scratch, "out.zip")
        cpus = len(os.sched_getaffinity(0))

        def pack(jobs):
            return lambda: subprocess.run([sys.executable, args.packer, "-q", "--stub", stub, "-j", str(jobs),
                                           "-o", out, src], check=True)

        rows = []
        for jobs in sorted({1, 2, 4, cpus}):
            rows.append(("vexilsfx-pack -j %d" % jobs, best(args.runs, pack(jobs)), os.path.getsize(out)))
        rows.append(("python zipfile (level 6)", best(args.runs, lambda: zipfile_writer(src, out)),
                     os.path.getsize(out)))
        if shutil.which("bsdtar"):
            rows.append(("bsdtar --format zip", best(args.runs, lambda: subprocess.run(
                ["bsdtar", "-cf", out, "--format", "zip", "-C", scratch, "tree"], check=True)), os.path.getsize(out)))
        sz = shutil.which("7zz") or shutil.which("7z")
        if sz:
            def seven():
                os.path.exists(out) and os.remove(out)
                subprocess.run([sz, "a", "-tzip", "-mx=5", "-mmt=%d" % cpus, out, src], check=True,
                               stdout=subprocess.DEVNULL)
            rows.append(("7z a -tzip -mx=5 -mmt=%d" % cpus, best(args.runs, seven), os.path.getsize(out)))
        serial = rows[0][1]
        print("tree: %d files, %.1f MiB; %d CPUs" % (args.files, total / MiB, cpus))
        print("%-28s %9s %9s %12s %10s" % ("writer", "seconds", "MiB/s", "bytes", "vs -j 1"))
        for name, t, size in rows:
            print("%-28s %9.2f %9.1f %12d %9.2fx" % (name, t, total / MiB / t, size, serial / t))
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
