#!/usr/bin/env python3
"""Decompression benchmark: the stub's -t and -p against zlib's inflate and other tools.

Builds a mixed corpus (about 256 MiB of files from the system: headers, documentation,
libraries and programs), packs it twice as ZIP (zlib level 6 through Python's zipfile,
and 7z Deflate -mx=9), appends each archive to the built stub and measures, on the same
data in one run, interleaved and repeated:

  ours -t        stub -t -qq                     (decompress + CRC, nothing written)
  ours -p        stub -p > /dev/null             (decompress + CRC + write)
  zlib           bench/zlib_inflate_harness.cpp  (zlib raw inflate + zlib crc32, 32 KiB pieces)
  bsdtar         bsdtar -xOf archive > /dev/null
  7z t           7zz t archive (single thread: -mmt=1)
  libdeflate     libdeflate-gunzip -t on a gzip of the same payload (zlib level 6)
  igzip          igzip -dc of that gzip > /dev/null (ISA-L; the upper reference)

MB/s is uncompressed bytes (10^6) per second of wall time, best of the rounds; the
ratios compare against the zlib harness on the same archive.

usage: bench/bench_inflate.py [--stub build/vexilsfx] [--size-mb 256] [--rounds 5]
                              [--workdir /tmp/vexil-bench]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = ["/usr/include", "/usr/share/doc", "/usr/lib/x86_64-linux-gnu", "/usr/bin", "/usr/share/perl",
           "/usr/lib/python3", "/usr/share/man", "/usr/lib/gcc"]


def need(tool, package):
    """Stops the benchmark when tool (a command or a path) is missing."""
    if shutil.which(tool) is None and not os.path.exists(tool):
        sys.exit("%s is missing (Debian package %s): run scripts/deps.sh --bench" % (tool, package))


def collect(limit):
    """Files from several system trees, taken in turn, up to limit bytes."""
    lists = []
    for root in SOURCES:
        files = []
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for f in sorted(filenames):
                p = os.path.join(dirpath, f)
                try:
                    if os.path.islink(p) or not os.path.isfile(p):
                        continue
                    size = os.path.getsize(p)
                except OSError:
                    continue
                if 0 < size <= 64 << 20 and os.access(p, os.R_OK):
                    files.append((p, size))
        if files:
            lists.append(files)
    chosen, total, i = [], 0, 0
    while total < limit and any(lists):
        lst = lists[i % len(lists)]
        i += 1
        if not lst:
            continue
        p, size = lst.pop(0)
        chosen.append(p)
        total += size
    return chosen, total


def build_corpus(work, size_mb):
    corpus = os.path.join(work, "corpus")
    stamp = os.path.join(work, "corpus.done")
    if os.path.exists(stamp) and open(stamp).read().strip() == str(size_mb):
        return corpus
    shutil.rmtree(corpus, ignore_errors=True)
    os.makedirs(corpus)
    files, total = collect(size_mb << 20)
    for n, p in enumerate(files):
        dest = os.path.join(corpus, "%05d_%s" % (n, os.path.basename(p)))
        shutil.copyfile(p, dest)
    with open(stamp, "w") as f:
        f.write(str(size_mb))
    for name in ("zlib6.zip", "7z9.zip", "payload.gz"):
        if os.path.exists(os.path.join(work, name)):
            os.unlink(os.path.join(work, name))
    return corpus


def build_archives(work, corpus):
    names = sorted(os.listdir(corpus))
    z6 = os.path.join(work, "zlib6.zip")
    if not os.path.exists(z6):
        with zipfile.ZipFile(z6 + ".tmp", "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
            for n in names:
                z.write(os.path.join(corpus, n), n)
        os.rename(z6 + ".tmp", z6)
    z9 = os.path.join(work, "7z9.zip")
    if not os.path.exists(z9):
        sevenz = shutil.which("7zz") or shutil.which("7z")
        subprocess.run([sevenz, "a", "-tzip", "-mm=Deflate", "-mx=9", "-bd", "-bso0", z9 + ".tmp.zip"] + names,
                       cwd=corpus, check=True)
        os.rename(z9 + ".tmp.zip", z9)
    gz = os.path.join(work, "payload.gz")
    if not os.path.exists(gz):
        # One gzip member of the whole payload, level 6, through Python's zlib.
        comp = zlib.compressobj(6, zlib.DEFLATED, 31)
        with open(gz + ".tmp", "wb") as out:
            for n in names:
                with open(os.path.join(corpus, n), "rb") as f:
                    out.write(comp.compress(f.read()))
            out.write(comp.flush())
        os.rename(gz + ".tmp", gz)
    return {"zlib -6": z6, "7z -mx=9": z9}, gz


def timed(cmd, stdout=subprocess.DEVNULL):
    t = time.perf_counter()
    r = subprocess.run(cmd, stdout=stdout, stderr=subprocess.PIPE)
    dt = time.perf_counter() - t
    if r.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (r.returncode, " ".join(cmd), r.stderr.decode(errors="replace")[-2000:]))
    return dt


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--stub", default=os.path.join(HERE, "..", "build", "vexilsfx"))
    ap.add_argument("--size-mb", type=int, default=256)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--workdir", default="/tmp/vexil-bench")
    args = ap.parse_args()
    if not os.path.exists(args.stub):
        sys.exit("no stub at %s (build it, or pass --stub)" % args.stub)
    need("7zz", "7zip")
    need("bsdtar", "libarchive-tools")
    need("libdeflate-gunzip", "libdeflate-tools")
    need("igzip", "isal")
    os.makedirs(args.workdir, exist_ok=True)

    harness = os.path.join(args.workdir, "zlib_inflate_harness")
    subprocess.run(["g++", "-O2", "-o", harness, os.path.join(HERE, "zlib_inflate_harness.cpp"), "-lz"], check=True)

    corpus = build_corpus(args.workdir, args.size_mb)
    archives, gz = build_archives(args.workdir, corpus)
    payload = sum(os.path.getsize(os.path.join(corpus, n)) for n in os.listdir(corpus))

    sfx = {}
    for label, z in archives.items():
        path = z + ".sfx"
        with open(path, "wb") as out:
            for part in (args.stub, z):
                with open(part, "rb") as f:
                    shutil.copyfileobj(f, out, 1 << 20)
        os.chmod(path, 0o755)
        sfx[label] = path

    sevenz = shutil.which("7zz") or shutil.which("7z")
    runs = []
    for label, z in archives.items():
        runs += [
            (label, "ours -t", [sfx[label], "-t", "-qq"]),
            (label, "ours -p", [sfx[label], "-p"]),
            (label, "zlib inflate+crc32", [harness, z]),
            (label, "bsdtar -xOf", ["bsdtar", "-xOf", z]),
            (label, "7z t (1 thread)", [sevenz, "t", "-mmt=1", "-bd", "-bso0", z]),
        ]
    runs.append(("gzip -6", "libdeflate-gunzip -t", ["libdeflate-gunzip", "-t", gz]))
    runs.append(("gzip -6", "igzip -dc", ["igzip", "-dc", gz]))

    times = {(a, b): [] for a, b, _ in runs}
    for _ in range(args.rounds):
        for a, b, cmd in runs:  # interleaved: one of each per round
            times[(a, b)].append(timed(cmd))

    mb = payload / 1e6
    print("payload: %.1f MB in %d files; zip sizes: %s; rounds: %d" % (
        mb, len(os.listdir(corpus)),
        ", ".join("%s %.1f MB" % (k, os.path.getsize(v) / 1e6) for k, v in archives.items()), args.rounds))
    print("%-10s %-22s %9s %9s %9s %8s" % ("archive", "decoder", "best s", "median s", "MB/s", "vs zlib"))
    for a, b, _ in runs:
        t = times[(a, b)]
        best = min(t)
        ref = min(times[(a, "zlib inflate+crc32")]) if (a, "zlib inflate+crc32") in times else None
        ratio = "%8.2f" % (ref / best) if ref else "%8s" % "-"
        print("%-10s %-22s %9.3f %9.3f %9.1f %s" % (a, b, best, statistics.median(t), mb / best, ratio))


if __name__ == "__main__":
    main()
