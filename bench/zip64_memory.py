#!/usr/bin/env python3
"""Memory of ZIP64 archives.

Measures, with the Release stub, the peak RSS and the time of -t on
  (a) one deflated entry of 5 GiB of zeros against one of 1 MiB (both written with
      every size and offset in ZIP64 extra fields and a ZIP64 end record): the two
      figures should be the same within noise;
  (b) a stored entry of 4.5 GiB (a hole in a sparse file) followed by a small entry
      whose local header lies beyond 4 GiB;
  (c) 70,000 small entries, which need the ZIP64 end record for their count;
and, on the same archives without the stub, `7z t` and `bsdtar -xOf ... > /dev/null`.

    bench/zip64_memory.py [--runs N] [--keep]

The stub is $VEXILSFX_STUB if set, else it is built in build-bench/ (Release). The
archives are written with the project's test archive writer (tests/zipwriter.py) and
Python's zipfile into a scratch directory under $TMPDIR (or /tmp), removed at the end.
Figures are the best of N runs (default 3) with warm page caches.
"""

import io
import os
import shutil
import subprocess
import sys
import zipfile
import zlib

from benchlib import arg_parser, scratch_dir, GiB, MiB, ROOT, measure, need, print_table, stub_path, warm

sys.path.insert(0, os.path.join(ROOT, "tests"))

import zipwriter  # noqa: E402
from zipwriter import ALL_ONES32, Entry, end_record, zip64_end_record, zip64_extra, zip64_locator  # noqa: E402


def zero_crc(size):
    c = 0
    chunk = bytes(MiB)
    while size > 0:
        n = min(size, MiB)
        c = zlib.crc32(chunk[:n], c)
        size -= n
    return c


def zeros_archive(size):
    e = Entry("zeros.bin", b"", method=8, external_attr=0o100644 << 16,
              compressed=zipwriter.deflate_zeros(size), crc=zero_crc(size))
    e.data = zipwriter.Sized(size)
    return zipwriter.zip64_everywhere([e])


def write_sparse_archive(path, hole):
    """A stored entry of `hole` zero bytes left as a hole, a small entry behind it, the
    central directory and the ZIP64 end records."""
    tail = b"after the hole\n"
    big = Entry("hole.bin", b"", external_attr=0o100644 << 16, version_needed=45, crc=zero_crc(hole),
                compressed_size=ALL_ONES32, uncompressed_size=ALL_ONES32,
                local_extra=zip64_extra(usize=hole, csize=hole), central_extra=zip64_extra(usize=hole, csize=hole))
    small = Entry("after.txt", tail, external_attr=0o100644 << 16)
    with open(path, "wb") as f:
        head = zipwriter._local_header(big, b"")
        f.write(head)
        small_at = len(head) + hole
        f.seek(small_at)
        f.write(zipwriter._local_header(small, tail) + tail)
        cd_at = f.tell()
        small.local_offset = ALL_ONES32
        small.central_extra = zip64_extra(offset=small_at)
        cd = zipwriter._central_header(big, b"", 0) + zipwriter._central_header(small, tail, 0)
        f.write(cd)
        z64_at = f.tell()
        f.write(zip64_end_record(2, len(cd), cd_at))
        f.write(zip64_locator(z64_at))
        f.write(end_record(disk_entries=2, total_entries=2, central_size=len(cd), central_offset=ALL_ONES32))


def many_archive(count):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as zf:
        for i in range(count):
            info = zipfile.ZipInfo("d%02d/f%05d.txt" % (i // 1000, i), date_time=(2020, 1, 2, 3, 4, 6))
            zf.writestr(info, b"file %d\n" % i)
    return buf.getvalue()


def bundle_of(scratch, name, stub, zip_path):
    path = os.path.join(scratch, name)
    # The stub, then the archive appended with its offsets as they are; a copy keeps
    # the hole of a sparse archive a hole.
    with open(path, "wb") as out:
        with open(stub, "rb") as s:
            shutil.copyfileobj(s, out)
    subprocess.run(["dd", "if=" + zip_path, "of=" + path, "bs=1M", "seek=%d" % os.path.getsize(stub),
                    "oflag=seek_bytes", "conv=notrunc,sparse", "status=none"], check=True)
    os.chmod(path, 0o755)
    return path


def main():
    ap = arg_parser(__doc__)
    args = ap.parse_args()

    need("/usr/bin/time", "time")
    need("bsdtar", "libarchive-tools")
    need("7zz", "7zip")
    stub = stub_path()
    rows = []
    with scratch_dir(args.keep) as scratch:
        print("scratch directory %s; writing archives" % scratch, flush=True)
        cases = []
        for label, name, data in (("5 GiB deflated zeros", "big", zeros_archive(5 * GiB)),
                                  ("1 MiB deflated zeros", "small", zeros_archive(MiB)),
                                  ("70,000 entries", "many", many_archive(70000))):
            z = os.path.join(scratch, name + ".zip")
            with open(z, "wb") as f:
                f.write(data)
            cases.append((label, z))
        sparse = os.path.join(scratch, "sparse.zip")
        write_sparse_archive(sparse, 4 * GiB + GiB // 2)
        cases.append(("4.5 GiB stored hole, header > 4 GiB", sparse))

        results = {}
        for label, z in cases:
            sfx = bundle_of(scratch, os.path.basename(z)[:-4] + ".sfx", stub, z)
            for p in (z, sfx):
                warm(p)
            print("measuring: %s" % label, flush=True)
            results[label] = {
                "stub -t": measure([sfx, "-t"], scratch, args.runs),
                "7z t": measure(["7zz", "t", z], scratch, args.runs),
                "bsdtar -xOf": measure(["bsdtar", "-xOf", z], scratch, args.runs),
            }
            os.unlink(sfx)

        for label, _z in cases:
            for tool, (rss, t) in results[label].items():
                rows.append(("%s: %s" % (label, tool), "%d KiB" % rss, "%.3f s" % t))
        small = results["1 MiB deflated zeros"]["stub -t"][0]
        big = results["5 GiB deflated zeros"]["stub -t"][0]
        rows.append(("stub -t peak RSS, 5 GiB vs 1 MiB entry", "%+d KiB" % (big - small), "ratio %.3f" % (big / small)))
        for tool in ("7z t", "bsdtar -xOf"):
            peer = results["5 GiB deflated zeros"][tool][0]
            rows.append(("peak RSS on 5 GiB, stub / %s" % tool, "%.2f" % (big / peer), ""))

    print_table(rows, args.runs, value="peak RSS", note="time", rule=30)
    return 0


if __name__ == "__main__":
    sys.exit(main())
