#!/usr/bin/env python3
"""Every speed row side by side in one run: the stub against its peers on the same data.

Rows (ratio = peer time / our time, so above 1 means faster than the peer):

  -t deflate corpus       stub -t -qq on the ~256 MiB corpus (zlib -6 and 7z -mx=9 ZIPs)
                          against libdeflate-gunzip -c and igzip -dc on the same payload
                          as one gzip member
  -p 64 MiB entry         stub -p > /dev/null against libdeflate-gunzip -c / igzip -dc on the
                          entry's own deflate bytes wrapped as a gzip member
  -t / -p stored 512 MiB  against dd if=BUNDLE of=/dev/null bs=128k
  extract stored 512 MiB  into tmpfs, against dd bs=128k of the bundle into tmpfs
  extract 20,000 files    into tmpfs, against bsdtar -xf of the same ZIP; system calls per
                          file from strace -c -f
  peak RSS of -t          1 MiB against 1 GiB stored entry
  -t LZMA corpus          stub -t -qq on an LZMA ZIP of the corpus (7z -mm=LZMA -mx=5)
                          against xz -dc of the same payload as one .xz (xz -6) and 7zz t
                          (one thread) of the same ZIP; its peak RSS beside the largest
                          entry's window

Each command runs pinned to one CPU (taskset), in N interleaved rounds (one of each per
round); the figures are medians. With --baseline, a second stub runs in the same rounds
and its ratios stand beside ours. Prints the table and writes an SVG bar chart of the
ratios (written directly, no plotting library) to bench/results/.

usage: bench/run_all.py [--stub build/vexilsfx] [--baseline OTHER_STUB] [--rounds 5]
                        [--cpu N] [--size-mb 256] [--workdir /tmp/vexil-bench]
                        [--tmpfs /dev/shm] [--chart bench/results/speed.svg]
"""
import argparse
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_inflate  # noqa: E402  (corpus and archives)
import stored  # noqa: E402  (stored bundles and small files)

MiB = 1 << 20


def pinned(cpu, cmd):
    return ["taskset", "-c", str(cpu)] + cmd


def run(cmd, cwd=None, stdout=subprocess.DEVNULL):
    t = time.perf_counter()
    r = subprocess.run(cmd, cwd=cwd, stdout=stdout, stderr=subprocess.PIPE)
    dt = time.perf_counter() - t
    if r.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (r.returncode, " ".join(cmd), r.stderr.decode(errors="replace")[-2000:]))
    return dt


def make_bundle(stub, zip_path, out):
    with open(out, "wb") as f:
        for part in (stub, zip_path):
            with open(part, "rb") as src:
                shutil.copyfileobj(src, f, MiB)
    os.chmod(out, 0o755)
    return out


def entry_as_gzip(zip_path, out):
    """The first entry's deflate bytes, unchanged, as one gzip member."""
    with zipfile.ZipFile(zip_path) as z:
        info = z.infolist()[0]
    with open(zip_path, "rb") as f:
        f.seek(info.header_offset)
        head = f.read(30)
        name_len, extra_len = struct.unpack("<HH", head[26:30])
        f.seek(info.header_offset + 30 + name_len + extra_len)
        raw = f.read(info.compress_size)
    with open(out, "wb") as g:
        g.write(b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03")
        g.write(raw)
        g.write(struct.pack("<II", info.CRC, info.file_size & 0xFFFFFFFF))
    return out


def lzma_archives(work, corpus):
    """The corpus as an LZMA ZIP (7z, -mx=5) and as one .xz of all its files (xz -6).
    Returns their paths and the largest window an entry of the ZIP needs."""
    names = sorted(os.listdir(corpus))
    z = os.path.join(work, "lzma5.zip")
    if not os.path.exists(z):
        subprocess.run([shutil.which("7zz") or "7z", "a", "-tzip", "-mm=LZMA", "-mx=5", "-bd", "-bso0",
                        z + ".tmp.zip"] + names, cwd=corpus, check=True)
        os.rename(z + ".tmp.zip", z)
    xz = os.path.join(work, "payload.xz")
    if not os.path.exists(xz):
        with open(xz + ".tmp", "wb") as out:
            p = subprocess.Popen(["xz", "-6", "-T1", "-c"], stdin=subprocess.PIPE, stdout=out)
            for n in names:
                with open(os.path.join(corpus, n), "rb") as f:
                    shutil.copyfileobj(f, p.stdin)
            p.stdin.close()
            if p.wait() != 0:
                raise SystemExit("xz failed")
        os.rename(xz + ".tmp", xz)
    window = 0
    with zipfile.ZipFile(z) as zf:
        data = open(z, "rb")
        for info in zf.infolist():
            if info.compress_type != 14:
                continue
            data.seek(info.header_offset + 26)
            n, m = struct.unpack("<HH", data.read(4))
            data.seek(info.header_offset + 30 + n + m + 5)
            dictionary = max(4096, struct.unpack("<I", data.read(4))[0])
            ring = -(-dictionary // 32768) * 32768
            window = max(window, info.file_size if info.file_size <= ring else ring)
    return z, xz, window


def one_entry_zip(corpus, size, out):
    """One deflated entry (zlib level 6) of the corpus files' first `size` bytes."""
    if os.path.exists(out):
        return out
    left = size
    comp = zipfile.ZipFile(out + ".tmp", "w", zipfile.ZIP_DEFLATED, compresslevel=6)
    with comp.open("payload.bin", "w", force_zip64=False) as w:
        for n in sorted(os.listdir(corpus)):
            with open(os.path.join(corpus, n), "rb") as f:
                data = f.read(left)
            w.write(data)
            left -= len(data)
            if left == 0:
                break
    comp.close()
    os.rename(out + ".tmp", out)
    return out


def stored_zip(path, fill):
    if not os.path.exists(path):
        with zipfile.ZipFile(path + ".tmp", "w", zipfile.ZIP_STORED) as zf:
            fill(zf)
        os.rename(path + ".tmp", path)
    return path


def peak_rss_kib(cmd):
    r = subprocess.run(["/usr/bin/time", "-v"] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
    if r.returncode != 0 or not m:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), r.stderr[-2000:]))
    return int(m.group(1))


def syscalls_per_file(cmd, cwd, files):
    if not shutil.which("strace"):
        return None
    log = os.path.join(cwd, "..", "strace.log")
    subprocess.run(["strace", "-f", "-c", "-o", log] + cmd, cwd=cwd, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    text = open(log).read()
    os.unlink(log)
    m = re.search(r"^[-\s]+\n\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?total", text, re.M)
    return int(m.group(1)) / files if m else None


class Case:
    """One measured command; `prepare` (outside the timing) gives a fresh working directory."""

    def __init__(self, key, cmd, stdout=subprocess.DEVNULL, fresh=None):
        self.key, self.cmd, self.stdout, self.fresh = key, cmd, stdout, fresh
        self.times = []

    def once(self, cpu):
        cwd = self.fresh() if self.fresh else None
        try:
            self.times.append(run(pinned(cpu, self.cmd), cwd=cwd, stdout=self.stdout))
        finally:
            if cwd:
                shutil.rmtree(cwd, ignore_errors=True)

    @property
    def median(self):
        return statistics.median(self.times)


def svg_chart(rows, path, baseline):
    """Horizontal bars of the ratios, one group per row; a line marks each row's goal."""
    bar_h, gap, left, width = 14, 12, 330, 460
    series = [("after", "#2b6cb0")] + ([("before", "#a0aec0")] if baseline else [])
    top = 40
    height = top + len(rows) * (bar_h * len(series) + gap) + 40
    vmax = max([2.5] + [r[k] for r in rows for k, _ in series if r.get(k)] + [r["goal"] for r in rows])
    scale = width / vmax
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" '
           'font-size="12">' % (left + width + 60, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="10" y="20" font-size="14" font-weight="bold">Speed against peers '
           '(peer time / our time; above 1 is faster; | = goal)</text>']
    for i in range(int(vmax) + 1):
        x = left + i * scale
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#e2e8f0"/>' % (x, top - 5, x, height - 30))
        out.append('<text x="%.1f" y="%d" text-anchor="middle" fill="#4a5568">%d</text>' % (x, height - 15, i))
    y = top
    for r in rows:
        group_h = bar_h * len(series)
        out.append('<text x="%d" y="%.1f" text-anchor="end" dominant-baseline="middle">%s</text>'
                   % (left - 8, y + group_h / 2, r["label"].replace("&", "&amp;").replace("<", "&lt;")))
        for j, (k, colour) in enumerate(series):
            v = r.get(k)
            if v is None:
                continue
            out.append('<rect x="%d" y="%d" width="%.1f" height="%d" fill="%s"/>'
                       % (left, y + j * bar_h, v * scale, bar_h - 2, colour))
            out.append('<text x="%.1f" y="%d" dominant-baseline="middle" fill="#1a202c">%.2f</text>'
                       % (left + v * scale + 4, y + j * bar_h + bar_h / 2, v))
        gx = left + r["goal"] * scale
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#c53030" stroke-width="2"/>'
                   % (gx, y - 2, gx, y + group_h))
        y += group_h + gap
    lx = left
    for k, colour in series:
        out.append('<rect x="%d" y="%d" width="12" height="12" fill="%s"/><text x="%d" y="%d">%s</text>'
                   % (lx, height - 12 - 12 - 4, colour, lx + 16, height - 18, k))
        lx += 80
    out.append("</svg>")
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--stub", default=os.path.join(HERE, "..", "build", "vexilsfx"))
    ap.add_argument("--baseline", help="a second stub measured in the same rounds (the 'before' column)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)))
    ap.add_argument("--size-mb", type=int, default=256)
    ap.add_argument("--workdir", default="/tmp/vexil-bench")
    ap.add_argument("--tmpfs", default="/dev/shm")
    ap.add_argument("--chart", default=os.path.join(HERE, "results", "speed.svg"))
    args = ap.parse_args()
    for tool, package in (("7zz", "7zip"), ("libdeflate-gunzip", "libdeflate-tools"), ("igzip", "isal"),
                          ("bsdtar", "libarchive-tools"), ("/usr/bin/time", "time"), ("xz", "xz-utils")):
        bench_inflate.need(tool, package)
    stubs = {"after": os.path.abspath(args.stub)}
    if args.baseline:
        stubs["before"] = os.path.abspath(args.baseline)
    work = args.workdir
    os.makedirs(work, exist_ok=True)

    print("preparing data in %s" % work, flush=True)
    corpus = bench_inflate.build_corpus(work, args.size_mb)
    archives, payload_gz = bench_inflate.build_archives(work, corpus)
    payload = sum(os.path.getsize(os.path.join(corpus, n)) for n in os.listdir(corpus))
    entry_zip = one_entry_zip(corpus, 64 * MiB, os.path.join(work, "entry64.zip"))
    entry_gz = entry_as_gzip(entry_zip, os.path.join(work, "entry64.gz"))
    big_zip = stored_zip(os.path.join(work, "stored512.zip"), stored.big_entry(512 * MiB))
    gib_zip = stored_zip(os.path.join(work, "stored1g.zip"), stored.big_entry(1024 * MiB))
    mib_zip = stored_zip(os.path.join(work, "stored1m.zip"), stored.big_entry(MiB))
    many_zip = stored_zip(os.path.join(work, "many.zip"), stored.small_files(20000))
    lzma_zip, payload_xz, lzma_window = lzma_archives(work, corpus)

    b = {}  # (stub, name) -> bundle
    for who, stub in stubs.items():
        for name, z in list(archives.items()) + [("entry", entry_zip), ("stored", big_zip), ("gib", gib_zip),
                                                  ("mib", mib_zip), ("many", many_zip), ("lzma", lzma_zip)]:
            b[(who, name)] = make_bundle(stub, z, os.path.join(work, "%s.%s.sfx" % (who, re.sub(r"\W", "", name))))
    scratch = tempfile.mkdtemp(prefix="vexil-run.", dir=args.tmpfs)

    def fresh():
        return tempfile.mkdtemp(dir=scratch)

    null = open(os.devnull, "wb")
    cases = []

    def add(key, cmd, **kw):
        cases.append(Case(key, cmd, **kw))

    for who in stubs:
        for name in archives:
            add((who, "t-" + name), [b[(who, name)], "-t", "-qq"])
        add((who, "p-entry"), [b[(who, "entry")], "-p"], stdout=null)
        add((who, "t-stored"), [b[(who, "stored")], "-t", "-qq"])
        add((who, "p-stored"), [b[(who, "stored")], "-p"], stdout=null)
        add((who, "x-stored"), [b[(who, "stored")], "-qq"], fresh=fresh)
        add((who, "x-many"), [b[(who, "many")], "-qq"], fresh=fresh)
        add((who, "t-lzma"), [b[(who, "lzma")], "-t", "-qq"])
    add("libdeflate-corpus", ["libdeflate-gunzip", "-c", payload_gz], stdout=null)
    add("igzip-corpus", ["igzip", "-dc", payload_gz], stdout=null)
    add("libdeflate-entry", ["libdeflate-gunzip", "-c", entry_gz], stdout=null)
    add("igzip-entry", ["igzip", "-dc", entry_gz], stdout=null)
    add("dd-null", ["dd", "if=" + b[("after", "stored")], "of=/dev/null", "bs=128k", "status=none"])
    add("dd-tmpfs", ["sh", "-c", 'exec dd if="$0" of=out bs=128k status=none', b[("after", "stored")]], fresh=fresh)
    add("bsdtar-many", ["bsdtar", "-xf", many_zip], fresh=fresh)
    add("xz-corpus", ["xz", "-dc", payload_xz], stdout=null)
    add("7zz-lzma", [shutil.which("7zz") or "7z", "t", "-mmt1", "-bso0", lzma_zip])

    for path in b.values():
        stored.warm(path)
    for rnd in range(args.rounds):
        print("round %d of %d" % (rnd + 1, args.rounds), flush=True)
        for c in cases:
            c.once(args.cpu)
    t = {c.key: c.median for c in cases}

    extra = {}
    for who in stubs:
        d = tempfile.mkdtemp(dir=scratch)
        extra[(who, "calls")] = syscalls_per_file([b[(who, "many")], "-qq"], d, 20000)
        extra[(who, "rss-mib")] = min(peak_rss_kib([b[(who, "mib")], "-t", "-qq"]) for _ in range(3))
        extra[(who, "rss-gib")] = min(peak_rss_kib([b[(who, "gib")], "-t", "-qq"]) for _ in range(3))
        extra[(who, "rss-lzma")] = min(peak_rss_kib([b[(who, "lzma")], "-t", "-qq"]) for _ in range(3))
    shutil.rmtree(scratch, ignore_errors=True)

    # label, our key, peer key, goal, figure shown for ours
    mb = payload / 1e6
    rows_wanted = []
    for name in archives:
        rows_wanted.append(("-t deflate corpus, %s vs libdeflate" % name, "t-" + name, "libdeflate-corpus", 1.0,
                     lambda who, name=name: "%.0f MB/s" % (mb / t[(who, "t-" + name)])))
        rows_wanted.append(("-t deflate corpus, %s vs igzip" % name, "t-" + name, "igzip-corpus", None,
                     lambda who, name=name: ""))
    rows_wanted += [
        ("-p 64 MiB entry vs libdeflate", "p-entry", "libdeflate-entry", 1.0,
         lambda who: "%.0f MB/s" % (64 * MiB / 1e6 / t[(who, "p-entry")])),
        ("-p 64 MiB entry vs igzip", "p-entry", "igzip-entry", None, lambda who: ""),
        ("-t stored 512 MiB vs dd", "t-stored", "dd-null", 0.6, lambda who: "%.0f ms" % (1000 * t[(who, "t-stored")])),
        ("-p stored 512 MiB vs dd", "p-stored", "dd-null", 0.6, lambda who: "%.0f ms" % (1000 * t[(who, "p-stored")])),
        ("extract stored 512 MiB vs dd (tmpfs)", "x-stored", "dd-tmpfs", 0.95,
         lambda who: "%.0f ms" % (1000 * t[(who, "x-stored")])),
        ("extract 20,000 files vs bsdtar (tmpfs)", "x-many", "bsdtar-many", 2.0,
         lambda who: "%.0f files/s, %s calls/file" % (
             20000 / t[(who, "x-many")],
             "%.1f" % extra[(who, "calls")] if extra[(who, "calls")] is not None else "?")),
        ("-t LZMA corpus vs xz -dc", "t-lzma", "xz-corpus", 1.1,
         lambda who: "%.0f MB/s" % (mb / t[(who, "t-lzma")])),
        ("-t LZMA corpus vs 7zz t", "t-lzma", "7zz-lzma", 1.3, lambda who: ""),
    ]
    print()
    print("payload %.1f MB; pinned to CPU %d; medians of %d interleaved rounds" % (mb, args.cpu, args.rounds))
    print("peers: libdeflate-gunzip -c %.3f s, igzip -dc %.3f s (corpus); %.3f s, %.3f s (64 MiB entry); "
          "dd to /dev/null %.3f s, dd to tmpfs %.3f s; bsdtar -xf %.3f s" % (
              t["libdeflate-corpus"], t["igzip-corpus"], t["libdeflate-entry"], t["igzip-entry"], t["dd-null"],
              t["dd-tmpfs"], t["bsdtar-many"]))
    cols = list(stubs)
    head = "%-44s %6s" % ("row (ratio = peer time / our time)", "goal")
    for who in cols:
        head += " %8s %-32s" % (who, "")
    print(head)
    rows = []
    for label, key, peer, goal, fig in rows_wanted:
        line = "%-44s %6s" % (label, "%.2f" % goal if goal else "-")
        row = {"label": label, "goal": goal}
        for who in cols:
            ratio = t[peer] / t[(who, key)]
            row[who] = ratio
            line += " %8.2f %-32s" % (ratio, fig(who))
        print(line)
        if goal:
            rows.append(row)
    line = "%-44s %6s" % ("peak RSS of -t, 1 MiB / 1 GiB stored entry", "2 MiB")
    for who in cols:
        line += " %8s %-32s" % ("", "%d / %d KiB" % (extra[(who, "rss-mib")], extra[(who, "rss-gib")]))
    print(line)
    line = "%-44s %6s" % ("peak RSS of -t, LZMA corpus", "+2 MiB")
    for who in cols:
        line += " %8s %-32s" % ("", "%d KiB (window %d KiB)" % (extra[(who, "rss-lzma")], lzma_window // 1024))
    print(line)
    svg_chart(rows, args.chart, "before" in stubs)
    print("\nchart: %s" % os.path.relpath(args.chart))
    return 0


if __name__ == "__main__":
    sys.exit(main())
