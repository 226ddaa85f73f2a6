#!/usr/bin/env python3
"""Cost of links and deep paths, which extraction walks one component at a time.

Measures, with the Release stub, against bsdtar -xf on the same archives:
  (a) peak RSS and time of extracting 65,535 symbolic links with 4,000-byte targets
      (a deflated archive of about 2 MB; the links pending until the end of the run
      keep no target in memory, so the peak stays far below 65,535 x 4 KiB);
  (b) time of extracting 20,000 small files eight directories deep, and with every
      path going through a link planted in the tree that stays inside it.

    bench/links.py [--runs N] [--links N] [--keep]

The stub is $VEXILSFX_STUB if set, else it is built in build-bench/ (Release). Times are
wall-clock seconds, the best of N runs (default 3), each in a fresh directory.
"""

import os
import shutil
import sys
import tempfile
import zipfile

from benchlib import arg_parser, scratch_dir, need, peak_rss_kib, print_table, stub_path, timed


def write_zip(path, fill):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        fill(zf)


def links(count):
    def fill(zf):
        for i in range(count):
            info = zipfile.ZipInfo("l%05d" % i, date_time=(2020, 1, 2, 3, 4, 6))
            info.create_system = 3
            info.external_attr = 0o120777 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            zf.writestr(info, ("t%05d/" % i).encode() * 571 + b"x" * 3)
    return fill


def deep_files(count, top):
    def fill(zf):
        for i in range(count):
            info = zipfile.ZipInfo("%s/a/b/c/d/e/f/g%02d/f%05d" % (top, i % 50, i), date_time=(2020, 1, 2, 3, 4, 6))
            info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_STORED
            zf.writestr(info, b"%d\n" % i)
    return fill


def bundle(stub, zip_path, out):
    with open(out, "wb") as o:
        for part in (stub, zip_path):
            with open(part, "rb") as f:
                shutil.copyfileobj(f, o)
    os.chmod(out, 0o755)


def main():
    ap = arg_parser(__doc__)
    ap.add_argument("--links", type=int, default=65535)
    args = ap.parse_args()

    need("/usr/bin/time", "time")
    need("bsdtar", "libarchive-tools")
    stub = stub_path()
    rows = []
    with scratch_dir(args.keep) as scratch:
        print("scratch directory %s; building bundles" % scratch, flush=True)
        lz = os.path.join(scratch, "links.zip")
        write_zip(lz, links(args.links))
        lsfx = os.path.join(scratch, "links.sfx")
        bundle(stub, lz, lsfx)
        dz = os.path.join(scratch, "deep.zip")
        write_zip(dz, deep_files(20000, "real"))
        dsfx = os.path.join(scratch, "deep.sfx")
        bundle(stub, dz, dsfx)
        vz = os.path.join(scratch, "via.zip")
        write_zip(vz, deep_files(20000, "via"))
        vsfx = os.path.join(scratch, "via.sfx")
        bundle(stub, vz, vsfx)

        def fresh(planted=False):
            d = tempfile.mkdtemp(prefix="x.", dir=scratch)
            if planted:
                os.mkdir(os.path.join(d, "real"))
                os.symlink("real", os.path.join(d, "via"))
            return d

        def rss(cmd):
            best = None
            for _ in range(args.runs):
                d = fresh()
                kib = peak_rss_kib(cmd, d)
                shutil.rmtree(d)
                best = kib if best is None else min(best, kib)
            return best

        n = args.links
        rows.append(("archive of %d links" % n, "%.1f MB" % (os.path.getsize(lz) / 1e6), ""))
        r_stub, r_tar = rss([lsfx, "-qq"]), rss(["bsdtar", "-xf", lz])
        rows.append(("links: peak RSS, stub", "%d KiB" % r_stub, ""))
        rows.append(("links: peak RSS, bsdtar -xf", "%d KiB" % r_tar, "ratio %.2f" % (r_stub / r_tar)))
        t_stub = timed([lsfx, "-qq"], scratch, args.runs, fresh_dir=fresh)
        t_tar = timed(["bsdtar", "-xf", lz], scratch, args.runs, fresh_dir=fresh)
        rows.append(("links: time, stub", "%.3f s" % t_stub, "%.0f links/s" % (n / t_stub)))
        rows.append(("links: time, bsdtar -xf", "%.3f s" % t_tar, "ratio %.2f" % (t_stub / t_tar)))

        t_deep = timed([dsfx, "-qq"], scratch, args.runs, fresh_dir=fresh)
        t_dtar = timed(["bsdtar", "-xf", dz], scratch, args.runs, fresh_dir=fresh)
        t_via = timed([vsfx, "-qq"], scratch, args.runs, fresh_dir=lambda: fresh(True))
        t_vtar = timed(["bsdtar", "-xPf", vz], scratch, args.runs, fresh_dir=lambda: fresh(True))
        rows.append(("20,000 files 8 deep, stub", "%.3f s" % t_deep, "%.0f files/s" % (20000 / t_deep)))
        rows.append(("20,000 files 8 deep, bsdtar -xf", "%.3f s" % t_dtar, "ratio %.2f" % (t_deep / t_dtar)))
        rows.append(("the same through a planted link, stub", "%.3f s" % t_via, "%.0f files/s" % (20000 / t_via)))
        rows.append(("the same through a planted link, bsdtar", "%.3f s" % t_vtar,
                     "ratio %.2f" % (t_via / t_vtar)))

    print_table(rows, args.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
