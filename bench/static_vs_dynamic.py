#!/usr/bin/env python3
"""The static musl stub against the dynamic glibc one on the same bundles, in one run:
-t and -p of a deflated corpus, -t of a stored entry, extracting 20,000 small files, and
the start-up time of -h over 200 runs. Prints seconds (best of N) and static/dynamic.

    python3 bench/static_vs_dynamic.py [BUILD_DIR]     (default build/)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

build = sys.argv[1] if len(sys.argv) > 1 else "build"
STUBS = [("dynamic", os.path.join(build, "vexilsfx-glibc")), ("static", os.path.join(build, "vexilsfx"))]
REPEAT = 5


def corpus(size):
    """Compressible text-like bytes: words from a fixed list in a seeded order."""
    words = [b"alpha", b"beta", b"gamma", b"delta", b"archive", b"entry", b"stub", b"\n", b"0123456789"]
    out, x = bytearray(), 12345
    while len(out) < size:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out += words[x % len(words)] + b" "
    return bytes(out[:size])


def make_zip(path, members, method):
    with zipfile.ZipFile(path, "w", method) as z:
        for name, data in members:
            z.writestr(name, data)


def bundle(tmp, stub, zpath, name):
    out = os.path.join(tmp, name)
    with open(out, "wb") as f, open(stub, "rb") as s, open(zpath, "rb") as z:
        f.write(s.read())
        shutil.copyfileobj(z, f)
    os.chmod(out, 0o755)
    return out


def best(cmd, cwd, runs=REPEAT, fresh=None):
    t = []
    for _ in range(runs):
        if fresh:
            fresh()
        t0 = time.perf_counter()
        subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        t.append(time.perf_counter() - t0)
    return min(t)


def main():
    tmp = tempfile.mkdtemp(prefix="vexil-bench-")
    try:
        deflated = os.path.join(tmp, "deflated.zip")
        make_zip(deflated, [("corpus%d" % i, corpus(32 << 20)) for i in range(4)], zipfile.ZIP_DEFLATED)
        stored = os.path.join(tmp, "stored.zip")
        make_zip(stored, [("big", os.urandom(256 << 20))], zipfile.ZIP_STORED)
        small = os.path.join(tmp, "small.zip")
        make_zip(small, [("d%02d/f%05d" % (i % 100, i), b"x" * (i % 700)) for i in range(20000)], zipfile.ZIP_DEFLATED)
        rows = []
        cases = [("-t deflated corpus (128 MiB)", deflated, ["-t"], None),
                 ("-p deflated corpus", deflated, ["-p"], None),
                 ("-t stored entry (256 MiB)", stored, ["-t"], None),
                 ("extract 20,000 small files", small, ["-qq"], "extract"),
                 ("-h start-up, 200 runs", small, ["-h"], "startup")]
        for label, z, args, kind in cases:
            times = []
            for name, stub in STUBS:
                b = bundle(tmp, stub, z, "b-" + name)
                out = os.path.join(tmp, "out")
                if kind == "extract":
                    def fresh():
                        shutil.rmtree(out, ignore_errors=True)
                        os.mkdir(out)
                    fresh()
                    t = best([b, *args], out, runs=3, fresh=fresh)
                elif kind == "startup":
                    t0 = time.perf_counter()
                    for _ in range(200):
                        subprocess.run([b, "-h"], stdout=subprocess.DEVNULL)
                    t = time.perf_counter() - t0
                else:
                    t = best([b, *args], tmp)
                times.append(t)
            rows.append((label, times[0], times[1]))
        print("%-32s %10s %10s %8s" % ("case", "dynamic s", "static s", "ratio"))
        for label, d, s in rows:
            print("%-32s %10.3f %10.3f %8.3f" % (label, d, s, s / d))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
