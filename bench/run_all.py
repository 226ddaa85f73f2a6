#!/usr/bin/env python3
"""Every speed row side by side in one run: the stub against its peers on the same data.

Rows, in groups that --only picks (ratio = peer time / our time, so above 1 means faster
than the peer; a size row's ratio is the peer's size / ours):

  deflate   -t deflate corpus    stub -t -qq on the ~256 MiB corpus (zlib -6 and 7z -mx=9 ZIPs)
                                 against libdeflate-gunzip -c and igzip -dc on the same
                                 payload as one gzip member
  entry     -p 64 MiB entry      stub -p > /dev/null against libdeflate-gunzip -c / igzip -dc
                                 on the entry's own deflate bytes wrapped as a gzip member
  stored    -t / -p stored       512 MiB against dd if=BUNDLE of=/dev/null bs=128k; extracted
                                 into tmpfs against dd bs=128k of the bundle into tmpfs; peak
                                 RSS of -t, 1 MiB against 1 GiB stored entry
  many      extract 20,000 files into tmpfs, against bsdtar -xf of the same ZIP; system calls
                                 per file from strace -c -f
  lzma      -t LZMA corpus       stub -t -qq on an LZMA ZIP of the corpus (7z -mm=LZMA -mx=5)
                                 against xz -dc of the same payload as one .xz (xz -6) and
                                 7zz t (one thread) of the same ZIP; its peak RSS beside the
                                 largest entry's window
  payload   the installer payload of bench/payload.py (about 5,000 entries, 230 MB):
            bundle sizes         vexilsfx-pack deflate, --lzma and --best against the per-file
                                 liblzma 9e sum, makeself + xz -9, makeself + zstd -19 and
                                 7z -mx9 (see bench/payload.py); the chart shows 9e sum / --lzma
            extraction           the --lzma bundle into tmpfs against the makeself + xz bundle
                                 (--noexec --target .) and 7zz x of the .7z (the 7-Zip SFX
                                 cannot run here: Debian's 7zip has no SFX module), on one CPU
                                 and on all CPUs
            peak RSS of -t       the --lzma bundle, serial, beside its largest entry's window
  parallel  the stub's --jobs (all CPUs by default; --jobs 1 is the serial run), each row on
            all CPUs and on two (--two-cpus, default 0,1), against the serial run on the same
            CPUs: -t of the zlib -6 corpus (also against bsdtar -xOf), extraction of the
            20,000 files into tmpfs, -t of the payload's --lzma bundle (beside the time of its
            largest entry alone, which bounds it); peak memory of the parallel -t as the sum
            over the process tree, polled from /proc. A stub without --jobs (found by
            running it with --jobs 1 -t on a one-entry bundle) gets "not measured".

Commands of the one-CPU rows run pinned to --cpu (taskset); the all-CPU rows run unpinned
and need an otherwise idle machine: the busy CPUs (from /proc/stat) and the load average
are printed beside them, and --check-idle refuses to start while more than --idle-max CPUs
are busy. Every command runs in N interleaved rounds (one of each per round); the figures
are medians. With --baseline, a second stub runs in the same rounds and its ratios stand
beside ours. Prints the table and writes an SVG bar chart of the ratios (written directly,
no plotting library) to bench/results/.

usage: bench/run_all.py [--stub build/vexilsfx] [--baseline OTHER_STUB] [--rounds 5]
                        [--only GROUP,...] [--cpu N] [--two-cpus 0,1] [--check-idle]
                        [--size-mb 256] [--payload-mb 230] [--pack-jobs N]
                        [--workdir /tmp/vexil-bench] [--tmpfs /dev/shm]
                        [--chart bench/results/speed.svg]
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_inflate  # noqa: E402  (corpus and archives)
import payload  # noqa: E402  (the installer payload and its peers' bundles)
import stored  # noqa: E402  (stored bundles and small files)

MiB = 1 << 20
GROUPS = ("deflate", "entry", "stored", "many", "lzma", "payload", "parallel")
NO_JOBS = "not measured: this stub has no --jobs"


def largest_entry(path):
    """The name of the entry of the ZIP at path with the most uncompressed bytes."""
    with zipfile.ZipFile(path) as z:
        return max(z.infolist(), key=lambda i: i.file_size).filename


def pinned(cpus, cmd):
    """cmd on the CPUs listed (taskset -c), or on every CPU when cpus is None."""
    return cmd if cpus is None else ["taskset", "-c", str(cpus)] + cmd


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
    return z, xz, payload.lzma_window(z)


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


def peak_rss_kib(cmd, cpus=None):
    """Peak RSS of cmd, run by /usr/bin/time on the CPUs listed (taskset runs time, so
    that taskset's own pages do not count)."""
    r = subprocess.run(pinned(cpus, ["/usr/bin/time", "-v"] + cmd), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       text=True)
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
    if r.returncode != 0 or not m:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), r.stderr[-2000:]))
    return int(m.group(1))


def syscalls_per_file(cmd, cwd, files, cpus=None):
    if not shutil.which("strace"):
        return None
    log = os.path.join(cwd, "..", "strace.log")
    subprocess.run(pinned(cpus, ["strace", "-f", "-c", "-o", log] + cmd), cwd=cwd, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    text = open(log).read()
    os.unlink(log)
    m = re.search(r"^[-\s]+\n\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?total", text, re.M)
    return int(m.group(1)) / files if m else None


def has_jobs(stub, work):
    """Whether the stub takes --jobs: `--jobs 1 -t` must test the one entry of a small
    bundle. A stub that does not know it reads "--jobs" as negated letters and "1" as a
    name, so its status alone does not tell."""
    z = stored_zip(os.path.join(work, "probe.zip"), lambda zf: zf.writestr("probe.txt", "probe\n"))
    d = tempfile.mkdtemp(prefix="vexil-probe.")
    try:
        b = make_bundle(stub, z, os.path.join(d, "probe.sfx"))
        r = subprocess.run([b, "--jobs", "1", "-t"], cwd=d, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    finally:
        shutil.rmtree(d, ignore_errors=True)
    return r.returncode == 0 and re.search(r"testing: probe\.txt +OK", r.stdout) is not None


def busy_cpus(seconds=0.5):
    """How many CPUs' worth of time was spent busy (not idle, not waiting for I/O) over
    the next `seconds`, from /proc/stat: while the benchmark itself sleeps, the others'
    load."""
    def sample():
        with open("/proc/stat") as f:
            v = [int(x) for x in f.readline().split()[1:]]
        return sum(v), v[3] + v[4]
    t0, i0 = sample()
    time.sleep(seconds)
    t1, i1 = sample()
    cpus = os.cpu_count() or 1
    return cpus * (1 - (i1 - i0) / max(1, t1 - t0))


def tree_peak_kib(cmd, cpus=None, cwd=None):
    """Peak memory of cmd's whole process tree, KiB: (the largest sum of RSS at one
    moment, the same of PSS, the largest peak of one process, the most processes at once),
    polled from /proc about every millisecond. The sum at one moment is what a run costs
    the machine; neither /usr/bin/time nor getrusage(RUSAGE_CHILDREN) gives it, as both
    report the largest process alone (and a child forked from this Python would carry
    the interpreter's pages in its figure). PSS shares the pages that forked workers
    have in common with the driver among them; RSS counts them in each."""
    def tree(pid):
        out, todo = [], [pid]
        while todo:
            p = todo.pop()
            out.append(p)
            try:
                for task in os.listdir("/proc/%d/task" % p):
                    with open("/proc/%d/task/%s/children" % (p, task)) as f:
                        todo += [int(c) for c in f.read().split()]
            except OSError:
                pass
        return out

    def kib(path, field):
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith(field):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    proc = subprocess.Popen(pinned(cpus, cmd), cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peak_rss = peak_pss = largest = most = 0
    while True:
        pid, status = os.waitpid(proc.pid, os.WNOHANG)
        if pid:
            break
        pids = tree(proc.pid)
        rss = sum(kib("/proc/%d/status" % p, "VmRSS:") for p in pids)
        pss = sum(kib("/proc/%d/smaps_rollup" % p, "Pss:") for p in pids)
        largest = max([largest] + [kib("/proc/%d/status" % p, "VmHWM:") for p in pids])
        peak_rss, peak_pss, most = max(peak_rss, rss), max(peak_pss, pss), max(most, len(pids))
        time.sleep(0.001)
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if proc.returncode != 0:
        sys.exit("failed (%d): %s\n%s" % (proc.returncode, " ".join(cmd), err[-2000:]))
    return peak_rss, peak_pss, largest, most


def tree_size(top):
    """(regular files, links, bytes) under top: to check that a run extracted everything."""
    files = links = size = 0
    for dirpath, dirnames, filenames in os.walk(top):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            if os.path.islink(p):
                links += 1
            elif not os.path.isdir(p):
                files += 1
                size += os.path.getsize(p)
    return files, links, size


class Case:
    """One measured command on the CPUs `cpus` (None: every CPU); `fresh` (outside the
    timing) gives a fresh working directory."""

    def __init__(self, key, cmd, cpus, stdout=subprocess.DEVNULL, fresh=None):
        self.key, self.cmd, self.cpus, self.stdout, self.fresh = key, cmd, cpus, stdout, fresh
        self.times = []

    def once(self):
        cwd = self.fresh() if self.fresh else None
        try:
            self.times.append(run(pinned(self.cpus, self.cmd), cwd=cwd, stdout=self.stdout))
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
           '(peer time / our time, or size for the size rows; above 1 is better; | = goal)</text>']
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
    ap.add_argument("--only", help="the groups to run, comma-separated, of: " + ",".join(GROUPS))
    ap.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)), help="the CPU of the one-CPU rows")
    ap.add_argument("--two-cpus", default="0,1", help="the CPUs of the parallel rows' two-CPU runs (taskset -c)")
    ap.add_argument("--check-idle", action="store_true",
                    help="refuse to run all-CPU rows while more than --idle-max CPUs are busy")
    ap.add_argument("--idle-max", type=float, default=1.0)
    ap.add_argument("--size-mb", type=int, default=256, help="the deflate corpus")
    ap.add_argument("--payload-mb", type=int, default=payload.DEFAULT_MB, help="the installer payload")
    ap.add_argument("--pack-jobs", type=int, default=len(os.sched_getaffinity(0)),
                    help="threads of the packer and processes of the per-file 9e sum, while preparing")
    ap.add_argument("--workdir", default="/tmp/vexil-bench")
    ap.add_argument("--tmpfs", default="/dev/shm")
    ap.add_argument("--chart", default=os.path.join(HERE, "results", "speed.svg"))
    args = ap.parse_args()
    only = set(args.only.split(",")) if args.only else set(GROUPS)
    if only - set(GROUPS):
        ap.error("unknown group %s (the groups: %s)" % (", ".join(sorted(only - set(GROUPS))), ", ".join(GROUPS)))
    tools = {"deflate": [("7zz", "7zip"), ("libdeflate-gunzip", "libdeflate-tools"), ("igzip", "isal")],
             "entry": [("libdeflate-gunzip", "libdeflate-tools"), ("igzip", "isal")],
             "stored": [("/usr/bin/time", "time")],
             "many": [("bsdtar", "libarchive-tools")],
             "lzma": [("7zz", "7zip"), ("xz", "xz-utils"), ("/usr/bin/time", "time")],
             "payload": [("7zz", "7zip"), ("xz", "xz-utils"), ("makeself", "makeself"), ("/usr/bin/time", "time")],
             "parallel": [("7zz", "7zip"), ("bsdtar", "libarchive-tools")]}
    for group in only:
        for tool, package in tools[group]:
            bench_inflate.need(tool, package)
    stubs = {"after": os.path.abspath(args.stub)}
    if args.baseline:
        stubs["before"] = os.path.abspath(args.baseline)
    for who, stub in stubs.items():
        if not os.path.isfile(stub):
            sys.exit("no stub at %s (build it, or pass --stub)" % stub)
    work = args.workdir
    os.makedirs(work, exist_ok=True)
    one, two = str(args.cpu), args.two_cpus

    print("preparing data in %s" % work, flush=True)
    zips = {}
    archives = {}
    if only & {"deflate", "entry", "lzma", "parallel"}:
        corpus = bench_inflate.build_corpus(work, args.size_mb)
        mb = sum(os.path.getsize(os.path.join(corpus, n)) for n in os.listdir(corpus)) / 1e6
    if only & {"deflate", "parallel"}:
        archives, payload_gz = bench_inflate.build_archives(work, corpus)
        zips.update(archives)
    if "entry" in only:
        zips["entry"] = one_entry_zip(corpus, 64 * MiB, os.path.join(work, "entry64.zip"))
        entry_gz = entry_as_gzip(zips["entry"], os.path.join(work, "entry64.gz"))
    if "stored" in only:
        zips["stored"] = stored_zip(os.path.join(work, "stored512.zip"), stored.big_entry(512 * MiB))
        zips["gib"] = stored_zip(os.path.join(work, "stored1g.zip"), stored.big_entry(1024 * MiB))
        zips["mib"] = stored_zip(os.path.join(work, "stored1m.zip"), stored.big_entry(MiB))
    if only & {"many", "parallel"}:
        zips["many"] = stored_zip(os.path.join(work, "many.zip"), stored.small_files(20000))
    if "lzma" in only:
        zips["lzma"], payload_xz, lzma_window = lzma_archives(work, corpus)
    if only & {"payload", "parallel"}:
        top = payload.build_payload(work, args.payload_mb)
        tree = payload.tree_summary(top)
        zips["payload"] = payload.packed(work, args.payload_mb, top, stubs["after"], "lzma", args.pack_jobs)[1]
        payload_window = payload.lzma_window(zips["payload"])
    if "payload" in only:
        sizes = payload.sizes(work, args.payload_mb, top, stubs["after"], args.pack_jobs)
        best_zip = payload.packed(work, args.payload_mb, top, stubs["after"], "best", args.pack_jobs)[1]
        makeself_xz = payload.makeself(work, args.payload_mb, top, "xz")
        seven = payload.seven_zip(work, args.payload_mb, top)
    sevenzip = shutil.which("7zz") or "7z"

    b = {}  # (stub, name) -> bundle
    for who, stub in stubs.items():
        for name, z in zips.items():
            b[(who, name)] = make_bundle(stub, z, os.path.join(work, "%s.%s.sfx" % (who, re.sub(r"\W", "", name))))
    jobs = {who: has_jobs(stub, work) for who, stub in stubs.items()} if "parallel" in only else {}
    scratch = tempfile.mkdtemp(prefix="vexil-run.", dir=args.tmpfs)

    def fresh():
        return tempfile.mkdtemp(dir=scratch)

    null = open(os.devnull, "wb")
    cases = []

    def add(key, cmd, cpus=one, **kw):
        cases.append(Case(key, cmd, cpus, **kw))

    makeself_x = [makeself_xz, "--quiet", "--noexec", "--nox11", "--target", "."] if "payload" in only else None
    seven_x = [sevenzip, "x", "-y", "-snld", "-bso0", "-bsp0", seven] if "payload" in only else None
    for who in stubs:
        if "deflate" in only:
            for name in archives:
                add((who, "t-" + name), [b[(who, name)], "-t", "-qq"])
        if "entry" in only:
            add((who, "p-entry"), [b[(who, "entry")], "-p"], stdout=null)
        if "stored" in only:
            add((who, "t-stored"), [b[(who, "stored")], "-t", "-qq"])
            add((who, "p-stored"), [b[(who, "stored")], "-p"], stdout=null)
            add((who, "x-stored"), [b[(who, "stored")], "-qq"], fresh=fresh)
        if "many" in only:
            add((who, "x-many"), [b[(who, "many")], "-qq"], fresh=fresh)
        if "lzma" in only:
            add((who, "t-lzma"), [b[(who, "lzma")], "-t", "-qq"])
        if "payload" in only:
            add((who, "x-payload"), [b[(who, "payload")], "-qq"], fresh=fresh)
            add((who, "x-payload-all"), [b[(who, "payload")], "-qq"], None, fresh=fresh)
        if jobs.get(who):
            for tag, cpus in (("all", None), ("two", two)):
                for par, opts in (("par", []), ("ser", ["--jobs", "1"])):
                    add((who, "%s-t-corpus-%s" % (par, tag)), [b[(who, "zlib -6")]] + opts + ["-t", "-qq"], cpus)
                    add((who, "%s-x-many-%s" % (par, tag)), [b[(who, "many")]] + opts + ["-qq"], cpus, fresh=fresh)
                    add((who, "%s-t-payload-%s" % (par, tag)), [b[(who, "payload")]] + opts + ["-t", "-qq"], cpus)
            add((who, "t-largest"), [b[(who, "payload")], "--jobs", "1", "-t", "-qq", tree["largest"]], None)
            add((who, "t-largest-corpus"), [b[(who, "zlib -6")], "--jobs", "1", "-t", "-qq",
                                            largest_entry(b[(who, "zlib -6")])], None)
    if "deflate" in only:
        add("libdeflate-corpus", ["libdeflate-gunzip", "-c", payload_gz], stdout=null)
        add("igzip-corpus", ["igzip", "-dc", payload_gz], stdout=null)
    if "entry" in only:
        add("libdeflate-entry", ["libdeflate-gunzip", "-c", entry_gz], stdout=null)
        add("igzip-entry", ["igzip", "-dc", entry_gz], stdout=null)
    if "stored" in only:
        add("dd-null", ["dd", "if=" + b[("after", "stored")], "of=/dev/null", "bs=128k", "status=none"])
        add("dd-tmpfs", ["sh", "-c", 'exec dd if="$0" of=out bs=128k status=none', b[("after", "stored")]],
            fresh=fresh)
    if "many" in only:
        add("bsdtar-many", ["bsdtar", "-xf", zips["many"]], fresh=fresh)
    if "lzma" in only:
        add("xz-corpus", ["xz", "-dc", payload_xz], stdout=null)
        add("7zz-lzma", [sevenzip, "t", "-mmt1", "-bso0", zips["lzma"]])
    if "payload" in only:
        add("makeself-x", makeself_x, fresh=fresh)
        add("makeself-x-all", makeself_x, None, fresh=fresh)
        add("7zz-x", seven_x, fresh=fresh)
        add("7zz-x-all", seven_x, None, fresh=fresh)
    if any(jobs.values()):
        add("bsdtar-corpus-all", ["bsdtar", "-xOf", archives["zlib -6"]], None, stdout=null)

    if "payload" in only:
        # Every extraction of the payload writes the whole tree, or its time means nothing.
        want = (tree["files"], tree["links"], tree["bytes"])
        for label, cmd in [("the %s stub" % who, [b[(who, "payload")], "-qq"]) for who in stubs] + [
                ("makeself + xz", makeself_x), ("7zz x", seven_x)]:
            d = fresh()
            run(cmd, cwd=d)
            got = tree_size(d)
            shutil.rmtree(d, ignore_errors=True)
            if got != want:
                sys.exit("%s extracted %d files, %d links and %d bytes; the payload has %d, %d and %d"
                         % ((label,) + got + want))
    for path in b.values():
        stored.warm(path)
    for path in [p for p in (makeself_x and makeself_x[0], seven_x and seven_x[-1]) if p]:
        stored.warm(path)
    unpinned = any(c.cpus is None for c in cases)
    busy = []
    if unpinned:
        busy.append(busy_cpus(1.0))
        if args.check_idle and busy[0] > args.idle_max:
            sys.exit("the machine is busy (%.1f of %d CPUs): the all-CPU rows need it idle (--idle-max %.1f); "
                     "run later, or leave out --check-idle to measure anyway"
                     % (busy[0], os.cpu_count(), args.idle_max))
    load_before = os.getloadavg()
    for rnd in range(args.rounds):
        if unpinned and rnd:
            busy.append(busy_cpus())
        print("round %d of %d" % (rnd + 1, args.rounds), flush=True)
        for c in cases:
            c.once()
    load_after = os.getloadavg()
    t = {c.key: c.median for c in cases}

    extra = {}
    for who in stubs:
        if "many" in only:
            d = tempfile.mkdtemp(dir=scratch)
            extra[(who, "calls")] = syscalls_per_file([b[(who, "many")], "-qq"], d, 20000, one)
        # The memory rows are of the serial run: on one CPU the stub runs no workers.
        for group, key, name in (("stored", "rss-mib", "mib"), ("stored", "rss-gib", "gib"),
                                 ("lzma", "rss-lzma", "lzma"), ("payload", "rss-payload", "payload")):
            if group in only:
                extra[(who, key)] = min(peak_rss_kib([b[(who, name)], "-t", "-qq"], one) for _ in range(3))
        if jobs.get(who):
            for name in ("zlib -6", "payload"):
                extra[(who, "tree-" + name)] = min(tree_peak_kib([b[(who, name)], "-t", "-qq"]) for _ in range(3))
    shutil.rmtree(scratch, ignore_errors=True)

    def speed(key, peer):
        """The ratio of a timed row: peer is a shared case's key, or ("self", key) for
        another run of the same stub."""
        def ratio(who):
            p = t[(who, peer[1])] if isinstance(peer, tuple) else t[peer]
            return p / t[(who, key)]
        return ratio

    def ms(key):
        return lambda who: "%.0f ms" % (1000 * t[(who, key)])

    def no_jobs(who):
        return None if jobs.get(who) else NO_JOBS

    # Each row: group, label, ratio(who), goal, figure(who), and why a stub has no figure.
    rows_wanted = []

    def row(group, label, ratio, goal, fig=lambda who: "", missing=lambda who: None):
        if group in only:
            rows_wanted.append((label, ratio, goal, fig, missing))

    for name in archives if "deflate" in only else ():
        row("deflate", "-t deflate corpus, %s vs libdeflate" % name, speed("t-" + name, "libdeflate-corpus"), 1.0,
            lambda who, name=name: "%.0f MB/s" % (mb / t[(who, "t-" + name)]))
        row("deflate", "-t deflate corpus, %s vs igzip" % name, speed("t-" + name, "igzip-corpus"), None)
    row("entry", "-p 64 MiB entry vs libdeflate", speed("p-entry", "libdeflate-entry"), 1.0,
        lambda who: "%.0f MB/s" % (64 * MiB / 1e6 / t[(who, "p-entry")]))
    row("entry", "-p 64 MiB entry vs igzip", speed("p-entry", "igzip-entry"), None)
    row("stored", "-t stored 512 MiB vs dd", speed("t-stored", "dd-null"), 0.6, ms("t-stored"))
    row("stored", "-p stored 512 MiB vs dd", speed("p-stored", "dd-null"), 0.6, ms("p-stored"))
    row("stored", "extract stored 512 MiB vs dd (tmpfs)", speed("x-stored", "dd-tmpfs"), 0.95, ms("x-stored"))
    row("many", "extract 20,000 files vs bsdtar (tmpfs)", speed("x-many", "bsdtar-many"), 2.0,
        lambda who: "%.0f files/s, %s calls/file" % (
            20000 / t[(who, "x-many")],
            "%.1f" % extra[(who, "calls")] if extra[(who, "calls")] is not None else "?"))
    row("lzma", "-t LZMA corpus vs xz -dc", speed("t-lzma", "xz-corpus"), 1.1,
        lambda who: "%.0f MB/s" % (mb / t[(who, "t-lzma")]))
    row("lzma", "-t LZMA corpus vs 7zz t", speed("t-lzma", "7zz-lzma"), 1.3)
    if "payload" in only:
        stub_size = {who: os.path.getsize(stub) for who, stub in stubs.items()}
        lzma_zip_size = os.path.getsize(zips["payload"])
        best_zip_size = os.path.getsize(best_zip)
        row("payload", "payload --lzma size: 9e sum / bundle",
            lambda who: sizes["9e"] / (stub_size[who] + lzma_zip_size), 1 / 1.01,
            lambda who: "%.2f MB (9e sum %.2f MB)" % ((stub_size[who] + lzma_zip_size) / 1e6, sizes["9e"] / 1e6))
        row("payload", "payload --best size: 9e sum / bundle",
            lambda who: sizes["9e"] / (stub_size[who] + best_zip_size), None,
            lambda who: "%.2f MB" % ((stub_size[who] + best_zip_size) / 1e6))
        for tag, cpus in (("", "1 CPU"), ("-all", "all CPUs")):
            row("payload", "extract payload --lzma, %s vs makeself+xz" % cpus,
                speed("x-payload" + tag, "makeself-x" + tag), 1.0,
                lambda who, tag=tag: "%.0f ms; makeself %.0f ms, 7zz x %.0f ms" % (
                    1000 * t[(who, "x-payload" + tag)], 1000 * t["makeself-x" + tag], 1000 * t["7zz-x" + tag]))
            row("payload", "extract payload --lzma, %s vs 7zz x .7z" % cpus,
                speed("x-payload" + tag, "7zz-x" + tag), 1.0)

    def against_serial(name):
        return lambda who: "%.0f ms; serial %.0f ms" % (1000 * t[(who, "par-" + name)], 1000 * t[(who, "ser-" + name)])

    def bounded(name, largest):
        # No parallel run is faster than its largest entry decoded alone.
        return lambda who: "%s; at most %.2f (largest entry %.0f ms)" % (
            against_serial(name)(who), t[(who, "ser-" + name)] / t[(who, largest)], 1000 * t[(who, largest)])

    for tag, cpus, goals in (("all", "all CPUs", (8.0, 3.0, 2.0)), ("two", "2 CPUs", (1.0, 1.0, 1.0))):
        for (label, name), goal in zip((("-t corpus zlib -6", "t-corpus-"), ("extract 20,000 files", "x-many-"),
                                        ("-t payload --lzma", "t-payload-")), goals):
            row("parallel", "%s, %s vs --jobs 1" % (label, cpus),
                speed("par-" + name + tag, ("self", "ser-" + name + tag)), goal,
                bounded(name + tag, "t-largest") if name == "t-payload-" else
                bounded(name + tag, "t-largest-corpus") if name == "t-corpus-" else against_serial(name + tag),
                no_jobs)
            if name == "t-corpus-" and tag == "all":
                row("parallel", "-t corpus zlib -6, all CPUs vs bsdtar -xOf",
                    speed("par-t-corpus-all", "bsdtar-corpus-all"), 10.0,
                    lambda who: "bsdtar %.0f ms" % (1000 * t["bsdtar-corpus-all"]), no_jobs)

    print()
    notes = []
    if "deflate" in only or "lzma" in only or "entry" in only:
        notes.append("corpus %.1f MB" % mb)
    if only & {"payload", "parallel"}:
        notes.append("installer payload %d entries, %.1f MB" % (tree["files"] + tree["links"] + tree["dirs"],
                                                                tree["bytes"] / 1e6))
    print("%s; one-CPU rows pinned to CPU %d; medians of %d interleaved rounds"
          % ("; ".join(notes), args.cpu, args.rounds))
    if unpinned:
        print("all-CPU rows: %d CPUs; busy CPUs (others' load) %.1f before the rounds, %.1f-%.1f between them; "
              "load average %.1f before, %.1f after"
              % (len(os.sched_getaffinity(0)), busy[0], min(busy), max(busy), load_before[0], load_after[0]))
    peers = [("deflate", "libdeflate-gunzip -c %.3f s, igzip -dc %.3f s (corpus)",
              lambda: (t["libdeflate-corpus"], t["igzip-corpus"])),
             ("entry", "libdeflate-gunzip -c %.3f s, igzip -dc %.3f s (64 MiB entry)",
              lambda: (t["libdeflate-entry"], t["igzip-entry"])),
             ("stored", "dd to /dev/null %.3f s, dd to tmpfs %.3f s", lambda: (t["dd-null"], t["dd-tmpfs"])),
             ("many", "bsdtar -xf %.3f s (20,000 files)", lambda: (t["bsdtar-many"],)),
             ("lzma", "xz -dc %.3f s, 7zz t %.3f s (LZMA corpus)", lambda: (t["xz-corpus"], t["7zz-lzma"]))]
    said = [text % fig() for group, text, fig in peers if group in only]
    if said:
        print("peers: " + "; ".join(said))
    cols = list(stubs)
    head = "%-48s %6s" % ("row (ratio = peer time / our time)", "goal")
    for who in cols:
        head += " %8s %-44s" % (who, "")
    print(head)
    rows = []
    for label, ratio, goal, fig, missing in rows_wanted:
        line = "%-48s %6s" % (label, "%.2f" % goal if goal else "-")
        chart_row = {"label": label, "goal": goal}
        for who in cols:
            if missing(who):
                line += " %8s %-44s" % ("-", missing(who))
                continue
            chart_row[who] = ratio(who)
            line += " %8.2f %-44s" % (chart_row[who], fig(who))
        print(line)
        if goal and any(who in chart_row for who in cols):
            rows.append(chart_row)

    def extra_line(label, goal, fig):
        line = "%-48s %6s" % (label, goal)
        for who in cols:
            line += " %8s %-44s" % ("", fig(who))
        print(line)

    if "stored" in only:
        extra_line("peak RSS of -t, 1 MiB / 1 GiB stored entry", "2 MiB",
                   lambda who: "%d / %d KiB" % (extra[(who, "rss-mib")], extra[(who, "rss-gib")]))
    if "lzma" in only:
        extra_line("peak RSS of -t, LZMA corpus", "+2 MiB",
                   lambda who: "%d KiB (window %d KiB)" % (extra[(who, "rss-lzma")], lzma_window // 1024))
    if "payload" in only:
        extra_line("peak RSS of -t, payload --lzma (serial)", "+2 MiB",
                   lambda who: "%d KiB (window %d KiB%s)" % (
                       extra[(who, "rss-payload")], payload_window // 1024,
                       ", met" if extra[(who, "rss-payload")] <= payload_window // 1024 + 2048 else ", NOT met"))
    if any(jobs.values()):
        for name, label in (("zlib -6", "corpus zlib -6"), ("payload", "payload --lzma")):
            extra_line("peak memory of parallel -t, %s" % label, "-",
                       lambda who, name=name: NO_JOBS if not jobs.get(who) else
                       "RSS sum %d, PSS sum %d, largest %d KiB; %d processes" % extra[(who, "tree-" + name)])
    if "payload" in only:
        print()
        payload.print_sizes(sizes, tree)
    svg_chart(rows, args.chart, "before" in stubs)
    print("\nchart: %s" % os.path.relpath(args.chart))
    return 0


if __name__ == "__main__":
    sys.exit(main())
