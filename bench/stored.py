#!/usr/bin/env python3
"""Speed and memory of stored entries.

Measures, with the Release stub:
  (a) peak RSS of -t on a bundle holding one 1 GiB stored entry against one holding a
      1 MiB entry (they should be the same within noise: data stream through the window
      and the input buffer only);
  (b) -p of the 1 GiB entry into /dev/null against cat of the same bytes (ratio);
  (c) extraction of 20,000 small stored files against bsdtar -xf on the same archive.

    bench/stored.py [--runs N] [--keep]

The stub is $VEXILSFX_STUB if set, else it is built in build-bench/ (Release). Archives
are written with Python's zipfile (ZIP_STORED, the big entry streamed in 1 MiB pieces)
into a scratch directory under $TMPDIR (or /tmp), which is removed at the end. Times
are wall-clock seconds, the best of N runs (default 3), with warm page caches.
"""

import os
import shutil
import sys
import tempfile
import zipfile

from benchlib import arg_parser, scratch_dir, GiB, MiB, need, peak_rss_kib, print_table, stub_path, timed, warm


def bundle(path, stub, fill):
    """Writes the stub followed by a ZIP archive; `fill(zf)` adds the entries. The
    archive's offsets are not adjusted: they count from the start of the ZIP data."""
    with open(path, "wb") as out:
        with open(stub, "rb") as s:
            shutil.copyfileobj(s, out)
        with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as zf:
            fill(zf)
    os.chmod(path, 0o755)


def big_entry(size):
    def fill(zf):
        piece = bytes((i * 131 + (i >> 9)) & 0xFF for i in range(MiB))
        info = zipfile.ZipInfo("big.bin", date_time=(2020, 1, 2, 3, 4, 6))
        info.compress_type = zipfile.ZIP_STORED
        info.external_attr = 0o100644 << 16
        with zf.open(info, "w", force_zip64=False) as f:
            left = size
            while left > 0:
                n = min(left, MiB)
                f.write(piece[:n])
                left -= n
    return fill


def small_files(count):
    def fill(zf):
        for i in range(count):
            info = zipfile.ZipInfo("d%02d/f%05d.txt" % (i // 1000, i), date_time=(2020, 1, 2, 3, 4, 6))
            info.compress_type = zipfile.ZIP_STORED
            info.external_attr = 0o100644 << 16
            zf.writestr(info, ("file %d\n" % i) * 8)
    return fill


def main():
    ap = arg_parser(__doc__)
    args = ap.parse_args()

    need("/usr/bin/time", "time")
    need("bsdtar", "libarchive-tools")
    stub = stub_path()
    rows = []
    with scratch_dir(args.keep) as scratch:
        print("scratch directory %s; building bundles" % scratch, flush=True)
        big = os.path.join(scratch, "big.sfx")
        small = os.path.join(scratch, "small.sfx")
        bundle(big, stub, big_entry(GiB))
        bundle(small, stub, big_entry(MiB))
        many_zip = os.path.join(scratch, "many.zip")
        with zipfile.ZipFile(many_zip, "w", zipfile.ZIP_STORED) as zf:
            small_files(20000)(zf)
        many = os.path.join(scratch, "many.sfx")
        with open(many, "wb") as out:
            for part in (stub, many_zip):
                with open(part, "rb") as f:
                    shutil.copyfileobj(f, out)
        os.chmod(many, 0o755)
        for p in (big, small, many, many_zip):
            warm(p)

        # (a) peak RSS of -t.
        rss_small = min(peak_rss_kib(["./small.sfx", "-t"], scratch) for _ in range(args.runs))
        rss_big = min(peak_rss_kib(["./big.sfx", "-t"], scratch) for _ in range(args.runs))
        rows.append(("-t peak RSS, 1 MiB entry", "%d KiB" % rss_small, ""))
        rows.append(("-t peak RSS, 1 GiB entry", "%d KiB" % rss_big,
                     "%+d KiB vs 1 MiB" % (rss_big - rss_small)))
        t_test = timed(["./big.sfx", "-t"], scratch, args.runs)
        rows.append(("-t time, 1 GiB entry", "%.3f s" % t_test, "%.0f MiB/s" % (1024 / t_test)))

        # (b) -p into /dev/null against cat of the same bytes.
        with open(os.devnull, "wb") as null:
            t_p = timed(["./big.sfx", "-p"], scratch, args.runs, stdout=null)
            t_cat = timed(["cat", "big.sfx"], scratch, args.runs, stdout=null)
        rows.append(("-p 1 GiB > /dev/null", "%.3f s" % t_p, "%.0f MiB/s" % (1024 / t_p)))
        rows.append(("cat of the bundle > /dev/null", "%.3f s" % t_cat, "%.0f MiB/s" % (1024 / t_cat)))
        rows.append(("ratio -p / cat", "%.2f" % (t_p / t_cat), ""))

        # (c) 20,000 small stored files.
        def fresh():
            return tempfile.mkdtemp(prefix="x.", dir=scratch)

        t_x = timed([many, "-q"], scratch, args.runs, fresh_dir=fresh)
        t_xv = timed([many], scratch, args.runs, fresh_dir=fresh)
        t_tar = timed(["bsdtar", "-xf", many_zip], scratch, args.runs, fresh_dir=fresh)
        rows.append(("extract 20,000 files, -q", "%.3f s" % t_x, "%.0f files/s" % (20000 / t_x)))
        rows.append(("extract 20,000 files, lines to /dev/null", "%.3f s" % t_xv, "%.0f files/s" % (20000 / t_xv)))
        rows.append(("bsdtar -xf, same archive", "%.3f s" % t_tar, "%.0f files/s" % (20000 / t_tar)))
        rows.append(("ratio stub -q / bsdtar", "%.2f" % (t_x / t_tar), ""))

    print_table(rows, args.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
