#!/usr/bin/env python3
"""An installer payload taken from this machine, and the bundles of it that the size and
extraction rows compare.

The tree (about 5,000 entries and 230 MB at the default --payload-mb 230) is copied from
/usr/lib and /usr/share into WORKDIR/payload-230mb/app:

  app/lib/python3.N      Python's library (the newest /usr/lib/python3.N), with its caches
  app/share/perl         Perl's modules (/usr/share/perl)
  app/lib/perl           Perl's compiled parts (/usr/lib/MULTIARCH/perl)
  app/share/zoneinfo     the time zones (/usr/share/zoneinfo), with their many links
  app/lib/lib*.so*       the largest shared library of /usr/lib/MULTIARCH up to 110 MiB, the
                         shared libraries of up to 1 MiB each there in name order, and the
                         links that name them (libfoo.so.1 -> libfoo.so.1.2.3)

Every part is taken in sorted order up to a fixed byte budget (a prefix of the sorted
walk), so the same machine always gives the same tree; --payload-mb scales every budget
and the large library's cap (use a small one, e.g. 20, while developing). Links are kept
only when their target is relative, stays inside its part and was taken. The tree and
everything derived from it are cached in the work directory and remade only when the
selection changes; the packer's bundles also when the packer's code changes.

Sizes printed (MB = 10^6 bytes):
  vexilsfx-pack, deflate / --lzma / --best: the bundle, stub included
  per-file liblzma 9e: the sum over the regular files of each compressed alone by Python's
      lzma as a raw LZMA1 stream (preset 9 | PRESET_EXTREME, end marker included, no
      container and no header), what a ZIP of LZMA entries cannot go below without tuning
  makeself + xz -9, makeself + zstd -19 (when zstd is there): the .run files
  7z -t7z -mx9 (LZMA2, solid): the .7z, as the data of a 7-Zip SFX (Debian's 7zip ships
      no SFX module, so the SFX itself is neither made nor run; it would add its module)

usage: bench/payload.py [--payload-mb 230] [--workdir /tmp/vexil-bench] [--stub STUB]
                        [--pack-jobs N]
"""
import argparse
import glob
import hashlib
import json
import lzma
import multiprocessing
import os
import re
import shutil
import struct
import subprocess
import sys
import sysconfig
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
MiB = 1 << 20
# Raise when the selection below changes, so that cached trees are remade.
SELECTION = 1
DEFAULT_MB = 230
BIG_CAP = 110 * MiB  # the large shared library, at the default size
SMALL_LIB = 1 * MiB  # each of the other shared libraries


def multiarch_lib():
    arch = sysconfig.get_config_var("MULTIARCH") or ""
    d = os.path.join("/usr/lib", arch)
    return d if arch and os.path.isdir(d) else "/usr/lib"


def python_lib():
    found = [p for p in glob.glob("/usr/lib/python3.*") if re.fullmatch(r".*/python3\.\d+", p) and os.path.isdir(p)]
    return max(found, key=lambda p: int(p.rsplit(".", 1)[1])) if found else None


def parts(scale):
    """(where in app/, source directory, byte budget) of every walked part."""
    mb = 1000 * 1000
    out = []
    py = python_lib()
    if py:
        out.append(("lib/" + os.path.basename(py), py, int(60 * mb * scale)))
    out += [("share/perl", "/usr/share/perl", int(30 * mb * scale)),
            ("lib/perl", os.path.join(multiarch_lib(), "perl"), int(30 * mb * scale)),
            ("share/zoneinfo", "/usr/share/zoneinfo", int(8 * mb * scale))]
    return [p for p in out if os.path.isdir(p[1])]


def readable_file(path):
    try:
        if os.path.islink(path) or not os.path.isfile(path) or not os.access(path, os.R_OK):
            return None
        return os.path.getsize(path)
    except OSError:
        return None


def walk_part(src, budget):
    """(files, links, dirs) of a part, relative to src: the sorted walk's regular files up
    to the budget, the links whose relative target stays inside src and was taken, and
    the directories that hold them."""
    files, links, total = [], [], 0
    full = False
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames.sort()
        names = sorted(filenames + [d for d in dirnames if os.path.islink(os.path.join(dirpath, d))])
        for n in names:
            p = os.path.join(dirpath, n)
            rel = os.path.relpath(p, src)
            if os.path.islink(p):
                links.append(rel)
                continue
            size = readable_file(p)
            if size is None or full:
                continue
            if total + size > budget:
                full = True
                continue
            files.append(rel)
            total += size
    taken = set(files)
    dirs = {os.path.dirname(f) for f in files}
    for d in list(dirs):
        while d:
            d = os.path.dirname(d)
            dirs.add(d)
    kept = []
    for rel in links:
        target = os.readlink(os.path.join(src, rel))
        if target.startswith("/"):
            continue
        to = os.path.normpath(os.path.join(os.path.dirname(rel), target))
        if to.startswith(".."):
            continue
        if to in taken or (to in dirs and os.path.isdir(os.path.join(src, to))):
            kept.append((rel, target))
    for rel, _ in kept:
        d = os.path.dirname(rel)
        while d:
            dirs.add(d)
            d = os.path.dirname(d)
    dirs.discard("")
    return files, kept, sorted(dirs), total


def shared_libraries(scale):
    """(files, links) of the shared libraries: the largest under the cap, then the small
    ones in name order up to their budget, then the links naming any of them."""
    lib = multiarch_lib()
    pattern = re.compile(r"lib.*\.so(\.\d+)*")
    regular, links = [], []
    for n in sorted(os.listdir(lib)):
        if not pattern.fullmatch(n):
            continue
        p = os.path.join(lib, n)
        if os.path.islink(p):
            links.append(n)
            continue
        size = readable_file(p)
        if size:
            regular.append((n, size))
    big = [r for r in regular if r[1] <= BIG_CAP * scale]
    files = [max(big, key=lambda r: (r[1], r[0]))] if big else []
    budget, total = int(20 * 1000 * 1000 * scale), 0
    for n, size in regular:
        if size > SMALL_LIB or (files and n == files[0][0]):
            continue
        if total + size > budget:
            break
        files.append((n, size))
        total += size
    names = {n for n, _ in files}
    kept = [(n, os.readlink(os.path.join(lib, n))) for n in links if os.readlink(os.path.join(lib, n)) in names]
    return lib, sorted(files), kept


def payload_tag(mb):
    return "payload-%dmb" % mb


def build_payload(work, mb=DEFAULT_MB):
    """The payload tree (cached); returns its directory, which holds app/."""
    scale = mb / DEFAULT_MB
    plan = {"selection": SELECTION, "mb": mb, "parts": parts(scale), "lib": multiarch_lib()}
    top = os.path.join(work, payload_tag(mb))
    stamp = top + ".json"
    if os.path.exists(stamp) and os.path.isdir(top):
        with open(stamp) as f:
            if json.load(f).get("plan") == json.loads(json.dumps(plan)):
                return top
    print("building the payload tree in %s" % top, flush=True)
    for old in (top, derived_dir(work, mb)):
        shutil.rmtree(old, ignore_errors=True)
    if os.path.exists(stamp):
        os.unlink(stamp)
    app = os.path.join(top, "app")
    for where, src, budget in plan["parts"]:
        files, links, dirs, _ = walk_part(src, budget)
        dest = os.path.join(app, where)
        os.makedirs(dest)
        for d in dirs:
            os.makedirs(os.path.join(dest, d), exist_ok=True)
        for rel in files:
            shutil.copy2(os.path.join(src, rel), os.path.join(dest, rel))
        for rel, target in links:
            os.symlink(target, os.path.join(dest, rel))
    lib, files, links = shared_libraries(scale)
    dest = os.path.join(app, "lib")
    os.makedirs(dest, exist_ok=True)
    for n, _ in files:
        shutil.copy2(os.path.join(lib, n), os.path.join(dest, n))
    for n, target in links:
        os.symlink(target, os.path.join(dest, n))
    # Directories get one mode, whatever umask the tree was made under.
    for dirpath, dirnames, _ in os.walk(app):
        for d in dirnames:
            p = os.path.join(dirpath, d)
            if not os.path.islink(p):
                os.chmod(p, 0o755)
    with open(stamp, "w") as f:
        json.dump({"plan": plan, "summary": summary(top)}, f, indent=1)
    return top


def summary(top):
    """Counts and sizes of the tree: files, links, directories, bytes, the largest file."""
    files = links = dirs = size = 0
    largest = ("", 0)
    for dirpath, dirnames, filenames in os.walk(os.path.join(top, "app")):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            if os.path.islink(p):
                links += 1
            elif os.path.isdir(p):
                dirs += 1
            else:
                files += 1
                s = os.path.getsize(p)
                size += s
                if s > largest[1]:
                    largest = (os.path.relpath(p, top), s)
    return {"files": files, "links": links, "dirs": dirs + 1, "bytes": size, "largest": largest[0],
            "largest_bytes": largest[1]}


def tree_summary(top):
    with open(top + ".json") as f:
        return json.load(f)["summary"]


def regular_files(top):
    out = []
    for dirpath, dirnames, filenames in os.walk(os.path.join(top, "app")):
        dirnames.sort()
        for n in sorted(filenames):
            p = os.path.join(dirpath, n)
            if not os.path.islink(p):
                out.append(p)
    return out


def derived_dir(work, mb):
    return os.path.join(work, payload_tag(mb) + ".d")


def _cached(path, make):
    """path if it exists, else made by make(tmp) and renamed into place."""
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        tmp = path + ".tmp"
        if os.path.exists(tmp):
            os.unlink(tmp)
        t = time.perf_counter()
        make(tmp)
        print("  made %s in %.0f s" % (os.path.basename(path), time.perf_counter() - t), flush=True)
        os.rename(tmp, path)
    return path


def packer_digest():
    h = hashlib.sha256()
    for p in sorted(glob.glob(os.path.join(ROOT, "tools", "vexilsfx_pack", "*"))):
        if os.path.isfile(p):
            h.update(os.path.basename(p).encode() + b"\0")
            with open(p, "rb") as f:
                h.update(f.read())
    return h.hexdigest()[:12]


def packed(work, mb, top, stub, method, jobs):
    """The packer's bundle of the payload with `method` (deflate, lzma or best), kept as
    the ZIP data in it (the bundle less the stub: its offsets count from the ZIP data's
    start), so that any stub can be put in front. Returns (the bundle's size with this
    stub, the ZIP's path)."""
    option = {"deflate": [], "lzma": ["--lzma"], "best": ["--best"]}[method]
    base = os.path.join(derived_dir(work, mb), "pack-%s-%s" % (method, packer_digest()))

    def make(tmp):
        env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "tools"))
        run = tmp + ".run"
        subprocess.run([sys.executable, "-m", "vexilsfx_pack", "-q", "--stub", stub, "-j", str(jobs), "-o", run]
                       + option + [os.path.join(top, "app")], env=env, check=True)
        with open(run, "rb") as src, open(tmp, "wb") as dst:
            src.seek(os.path.getsize(stub))
            shutil.copyfileobj(src, dst, MiB)
        os.unlink(run)

    z = _cached(base + ".zip", make)
    return os.path.getsize(stub) + os.path.getsize(z), z


# lc/lp/pb tried per file by --tuned: liblzma's default first, then settings that
# suit data aligned to 2, 4 or 8 bytes (code, tables) and data with few literal contexts.
TUNINGS = ((3, 0, 2), (0, 2, 2), (1, 2, 2), (0, 3, 3), (3, 0, 0), (4, 0, 2))


def _lzma_9e(path, tunings=TUNINGS[:1]):
    """The smallest raw LZMA1 stream at preset 9e of the file, over the lc/lp/pb given."""
    with open(path, "rb") as f:
        data = f.read()
    best = None
    for lc, lp, pb in tunings:
        filters = [{"id": lzma.FILTER_LZMA1, "preset": 9 | lzma.PRESET_EXTREME, "lc": lc, "lp": lp, "pb": pb}]
        n = len(lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters))
        best = n if best is None else min(best, n)
    return best


def _lzma_9e_tuned(path):
    return _lzma_9e(path, TUNINGS)


def per_file_9e(work, mb, top, jobs, tuned=False):
    """The sum of the regular files compressed one by one (see the docstring); tuned,
    each file takes the best of TUNINGS. Tuned is slow: with tuned None, the sum is only
    read when an earlier run made it, else None."""
    path = os.path.join(derived_dir(work, mb), "per-file-9e%s.json" % ("-tuned" if tuned is not False else ""))
    if tuned is None and not os.path.exists(path):
        return None

    def make(tmp):
        files = sorted(regular_files(top), key=lambda p: -os.path.getsize(p))
        with multiprocessing.Pool(max(1, jobs)) as pool:
            sizes = pool.map(_lzma_9e_tuned if tuned else _lzma_9e, files, chunksize=1)
        with open(tmp, "w") as f:
            json.dump({"files": len(files), "bytes": sum(sizes)}, f)

    with open(_cached(path, make)) as f:
        return json.load(f)["bytes"]


def makeself(work, mb, top, compressor):
    """makeself's .run of the tree with xz -9 or zstd -19 (its defaults otherwise:
    ustar, MD5 and CRC checked before extraction)."""
    option = {"xz": ["--xz", "--complevel", "9"], "zstd": ["--zstd", "--complevel", "19"]}[compressor]
    path = os.path.join(derived_dir(work, mb), "makeself-%s.run" % compressor)

    def make(tmp):
        subprocess.run(["makeself", "--quiet", "--tar-quietly", "--nox11", "--packaging-date", "2020-01-02"] + option
                       + [os.path.join(top, "app"), tmp, "payload", "true"], check=True,
                       stdout=subprocess.DEVNULL)

    return _cached(path, make)


def seven_zip(work, mb, top):
    """The tree as a solid .7z (LZMA2, -mx9, links as links); two threads, which is one
    LZMA2 stream with its match finder's second thread, so the size is the same on any
    machine."""
    path = os.path.join(derived_dir(work, mb), "payload.7z")

    def make(tmp):
        subprocess.run([shutil.which("7zz") or "7z", "a", "-t7z", "-mx9", "-mmt2", "-snl", "-bd", "-bso0", "-bsp0",
                        os.path.abspath(tmp) + ".7z", "."], cwd=os.path.join(top, "app"), check=True)
        os.rename(tmp + ".7z", tmp)

    return _cached(path, make)


def lzma_window(zip_path):
    """The largest history window an LZMA entry of the ZIP needs of the stub: its
    dictionary (at least 4 KiB, in 32 KiB steps), or its size when that is smaller."""
    window = 0
    with zipfile.ZipFile(zip_path) as zf, open(zip_path, "rb") as data:
        for info in zf.infolist():
            if info.compress_type != 14:
                continue
            data.seek(info.header_offset + 26)
            n, m = struct.unpack("<HH", data.read(4))
            data.seek(info.header_offset + 30 + n + m + 5)
            dictionary = max(4096, struct.unpack("<I", data.read(4))[0])
            ring = -(-dictionary // 32768) * 32768
            window = max(window, info.file_size if info.file_size <= ring else ring)
    return window


def sizes(work, mb, top, stub, jobs, zstd=None, tuned=None):
    """Every size the size rows show, in bytes (None where a peer is missing); with
    tuned, also the per-file sum at the best lc/lp/pb of each file (with None, when an
    earlier run made it)."""
    zstd = shutil.which("zstd") is not None if zstd is None else zstd
    out = {}
    for method in ("deflate", "lzma", "best"):
        out[method] = packed(work, mb, top, stub, method, jobs)[0]
    out["9e"] = per_file_9e(work, mb, top, jobs)
    out["9e-tuned"] = per_file_9e(work, mb, top, jobs, tuned=tuned)
    out["makeself-xz"] = os.path.getsize(makeself(work, mb, top, "xz"))
    out["makeself-zstd"] = os.path.getsize(makeself(work, mb, top, "zstd")) if zstd else None
    out["7z"] = os.path.getsize(seven_zip(work, mb, top))
    out["stub"] = os.path.getsize(stub)
    for method in ("lzma", "best"):
        out[method + "-parts"] = zip_parts(packed(work, mb, top, stub, method, jobs)[1])
    return out


def zip_parts(zip_path):
    """What a ZIP's bytes are: (LZMA entries, their data; deflated entries, their data;
    stored files, their data; everything else: headers, names, the central directory)."""
    counts = {14: [0, 0], 8: [0, 0], 0: [0, 0]}
    with zipfile.ZipFile(zip_path) as zf:
        for info in zf.infolist():
            if info.is_dir() or info.compress_type not in counts:
                continue
            if info.compress_type == 0 and (info.external_attr >> 16) & 0o170000 == 0o120000:
                continue  # a link's target
            counts[info.compress_type][0] += 1
            counts[info.compress_type][1] += info.compress_size
    data = sum(v[1] for v in counts.values())
    return counts[14] + counts[8] + counts[0] + [os.path.getsize(zip_path) - data]


def print_sizes(s, tree):
    mb = 1e6
    print("payload: %d files, %d links, %d directories, %.1f MB; largest %s (%.1f MB)" % (
        tree["files"], tree["links"], tree["dirs"], tree["bytes"] / mb, tree["largest"], tree["largest_bytes"] / mb))
    rows = [("vexilsfx-pack (deflate, the default)", s["deflate"]), ("vexilsfx-pack --lzma", s["lzma"]),
            ("vexilsfx-pack --best", s["best"]),
            ("per-file liblzma 9e sum (raw LZMA1)", s["9e"]),
            ("the same, best lc/lp/pb of each file", s["9e-tuned"]),
            ("makeself + xz -9 (solid)", s["makeself-xz"]),
            ("makeself + zstd -19 (solid)", s["makeself-zstd"]),
            ("7z -t7z -mx9 (solid LZMA2; 7-Zip SFX data)", s["7z"])]
    print("%-44s %10s %9s" % ("bundle", "MB", "vs 9e sum"))
    why = {"makeself + zstd -19 (solid)": "not measured: zstd is missing",
           "the same, best lc/lp/pb of each file": "not measured: bench/payload.py --tuned"}
    for label, v in rows:
        if v is None:
            print("%-44s %10s" % (label, why[label]))
        else:
            print("%-44s %10.2f %8.3fx" % (label, v / mb, v / s["9e"]))
    for method in ("lzma", "best"):
        lz, lz_bytes, df, df_bytes, st, st_bytes, rest = s[method + "-parts"]
        data = lz_bytes + df_bytes + st_bytes
        print("--%s: the files' data %.2f MB (%.3fx the 9e sum: %d LZMA, %d deflated, %d stored), headers, "
              "links and the directory %.2f MB, the stub %.2f MB" % (
                  method, data / mb, data / s["9e"], lz, df, st, rest / mb, s["stub"] / mb))
    print("goal: --lzma <= 1.01x the 9e sum: %.3fx (%s); --best %.3fx" % (
        s["lzma"] / s["9e"], "met" if s["lzma"] <= 1.01 * s["9e"] else "NOT met", s["best"] / s["9e"]))
    print("the 7-Zip SFX itself is not measured: Debian's 7zip package ships no .sfx module")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--payload-mb", type=int, default=DEFAULT_MB)
    ap.add_argument("--workdir", default="/tmp/vexil-bench")
    ap.add_argument("--stub", default=os.path.join(ROOT, "build", "vexilsfx"))
    ap.add_argument("--pack-jobs", type=int, default=len(os.sched_getaffinity(0)),
                    help="threads of the packer and processes of the per-file sum (default: every CPU)")
    ap.add_argument("--tuned", action="store_true",
                    help="also the per-file 9e sum with each file's best lc/lp/pb of %d settings (slow)"
                    % len(TUNINGS))
    args = ap.parse_args()
    for tool in ("makeself", "xz", "7zz"):
        if not shutil.which(tool):
            sys.exit("%s is missing: run scripts/deps.sh --bench" % tool)
    top = build_payload(args.workdir, args.payload_mb)
    s = sizes(args.workdir, args.payload_mb, top, os.path.abspath(args.stub), args.pack_jobs,
              tuned=True if args.tuned else None)
    print_sizes(s, tree_summary(top))
    return 0


if __name__ == "__main__":
    sys.exit(main())
