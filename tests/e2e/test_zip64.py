"""ZIP64: archives from the producers that write the 64-bit extensions, entries and
local headers beyond 4 GiB, more than 65,535 entries, and damaged ZIP64 structures."""

import io
import os
import shutil
import subprocess
import unittest
import zipfile
import zlib

import harness
import zipwriter
from harness import BANNER, ERRORS, FILE, SUMMARY_ALL, TARGET, record, run, settings, tline
from zipwriter import (ALL_ONES32, Entry, build, end_record, extra_block, zip64_end_record,
                       zip64_everywhere, zip64_extra, zip64_locator, deflate_zeros)

GiB = 1 << 30


def zero_crc(size):
    c = 0
    chunk = bytes(1 << 20)
    while size > 0:
        n = min(size, len(chunk))
        c = zlib.crc32(chunk[:n], c)
        size -= n
    return c


def needs_space(gib):
    def wrap(test):
        def inner(self, *a, **kw):
            free = shutil.disk_usage(self.tmp).free
            if free < gib * GiB:
                self.skipTest("needs %d GiB free, %d available" % (gib, free // GiB))
            return test(self, *a, **kw)
        inner.__name__ = test.__name__
        inner.__doc__ = test.__doc__
        return inner
    return wrap


class Zip64Case(harness.BundleTestCase):
    maxDiff = None

    def setUp(self):
        super().setUp()
        self.out = self.subdir("out")

    def sfx_from(self, archive, adjust=False):
        """A bundle of the stub and archive bytes; with adjust the archive must have
        been built with prefix_len = the stub's length."""
        return harness.make_bundle(self.out, archive)

    def check_members(self, path, members, args_t=("-t",)):
        """-t, extraction and -p of each (name, data) member match."""
        r = run(path, list(args_t))
        self.assertEqual((r.status, r.err), (0, b""), r)
        self.assertTrue(r.out.endswith(SUMMARY_ALL), r)
        dest = self.subdir("x")
        r = run(path, ["-qq"], cwd=dest)
        self.assertEqual((r.status, r.out, r.err), (0, b"", b""))
        want = {n: d for n, d in members}
        want.update({os.path.dirname(n): "/" for n in want if "/" in n})
        self.assertEqual(harness.contents(dest), want)
        shutil.rmtree(dest)
        for n, d in members:
            r = run(path, ["-p", n])
            self.assertEqual((r.status, r.out, r.err), (0, d, b""), n)

    def stream(self, path, args):
        """Runs the bundle and returns (status, byte count, CRC of standard output, stderr)
        without holding the output in memory."""
        p = subprocess.Popen([path, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             cwd=self.out, env=harness.default_env())
        n, c = 0, 0
        while True:
            b = p.stdout.read(1 << 20)
            if not b:
                break
            n += len(b)
            c = zlib.crc32(b, c)
        err = p.stderr.read()
        p.stdout.close()
        p.stderr.close()
        return p.wait(), n, c, err


MEMBERS = [("a.txt", b"hello, zip64\n" * 3), ("dir/b.bin", bytes(range(256)) * 40), ("empty", b"")]


class Producers(Zip64Case):
    def test_every_field_through_the_extra_field(self):
        for adjust in (False, True):
            for method in (0, 8):
                with self.subTest(adjust=adjust, method=method):
                    entries = [Entry(n, d, method=method, external_attr=FILE) for n, d in MEMBERS]
                    data = zip64_everywhere(entries, prefix_len=harness.stub_len(), adjust=adjust,
                                            comment=b"zip64 comment")
                    path = self.sfx_from(data)
                    r = run(path, ["-t"])
                    self.assertEqual((r.status, r.out, r.err),
                                     (0, BANNER + b"zip64 comment\n" + tline(b"a.txt") + tline(b"dir/b.bin")
                                      + tline(b"empty") + SUMMARY_ALL, b""))
                    self.check_members(path, MEMBERS)

    def test_python_zipfile_force_zip64(self):
        for seekable in (True, False):
            with self.subTest(seekable=seekable):
                buf = io.BytesIO()
                # Written to a stream it cannot seek in, zipfile follows each entry with a
                # data descriptor of 8-byte sizes.
                target = buf if seekable else zipwriter.Unseekable(buf)
                with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as z:
                    for n, d in MEMBERS:
                        with z.open(n, "w", force_zip64=True) as f:
                            f.write(d)
                data = buf.getvalue()
                self.assertIn(b"\x01\x00\x10\x00", data)  # the ZIP64 extra field of a local header
                path = self.sfx_from(data)
                self.check_members(path, MEMBERS)

    def test_pigz_zip(self):
        if not shutil.which("pigz"):
            self.skipTest("pigz is not installed")
        src = os.path.join(self.tmp, "small.txt")
        data = b"pigz writes ZIP64 headers even for small files\n" * 50
        with open(src, "wb") as f:
            f.write(data)
        z = subprocess.run(["pigz", "--zip", "-c", src], stdout=subprocess.PIPE, check=True).stdout
        path = self.sfx_from(z)
        self.check_members(path, [("small.txt", data)])

    def test_more_than_65535_entries(self):
        buf = io.BytesIO()
        n = 70000
        with zipfile.ZipFile(buf, "w") as z:
            for i in range(n):
                z.writestr("d%02d/f%05d" % (i % 50, i), b"%d\n" % i)
        data = buf.getvalue()
        self.assertIn(zipwriter.ZIP64_END_SIG, data)
        path = self.sfx_from(data)
        r = run(path, ["-qt"])
        self.assertEqual((r.status, r.out, r.err), (0, BANNER + SUMMARY_ALL, b""))
        r = run(path, ["-t", "d07/f69957"])
        self.assertEqual(r.out, BANNER + tline(b"d07/f69957")
                         + b"No errors detected in ./sfx for the 1 file tested.\n")
        r = run(path, ["-qq"], cwd=self.subdir("x"))
        self.assertEqual((r.status, r.out, r.err), (0, b"", b""))
        got = harness.contents(os.path.join(self.tmp, "x"))
        self.assertEqual(len(got), n + 50)
        self.assertEqual(got["d49/f69999"], b"69999\n")


class Settings(Zip64Case):
    def test_settings_in_front_of_zip64_data(self):
        # Every offset only in ZIP64 fields; the settings lie in front of the data,
        # where the stub's field points.
        block = settings(record(TARGET, b"dest"))
        for adjust in (False, True):
            with self.subTest(adjust=adjust):
                entries = [Entry(n, d, external_attr=FILE) for n, d in MEMBERS]
                data = zip64_everywhere(entries, prefix_len=harness.stub_len() + len(block), adjust=adjust)
                path = harness.make_bundle(self.out, data, settings=block)
                r = run(path, ["-qq"])
                self.assertEqual((r.status, r.out, r.err), (0, b"", b""))
                want = {"dest/" + n: d for n, d in MEMBERS}
                want.update({"dest": "/", "dest/dir": "/"})
                got = harness.contents(self.out)
                got.pop("sfx")
                self.assertEqual(got, want)
                shutil.rmtree(os.path.join(self.out, "dest"))


class Packer(Zip64Case):
    """Bundles that our packer makes with ZIP64 records, run with the real stub."""

    def pack(self, *args):
        from harness import run_pack
        p = run_pack(["--stub", harness.stub_path(), *args], cwd=self.tmp)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))

    @needs_space(14)
    def test_tree_above_four_gib(self):
        size = 4 * GiB + 4096
        d = self.subdir("d")
        with open(os.path.join(d, "big"), "wb") as f:
            f.truncate(size)
        small = b"after the big one\n"
        with open(os.path.join(d, "small.txt"), "wb") as f:
            f.write(small)
        want = zero_crc(size)
        # Deflated, the big entry needs 64-bit sizes; stored, it also puts the next local
        # header and the central directory beyond 4 GiB.
        for level in ("-1", "-0"):
            with self.subTest(level=level):
                path = os.path.join(self.out, "sfx")
                self.pack(level, "-o", path, "d")
                r = run(path, ["-t"], timeout=600)
                self.assertEqual((r.status, r.err), (0, b""), r)
                self.assertEqual(r.out, BANNER + tline(b"d/") + tline(b"d/big") + tline(b"d/small.txt") + SUMMARY_ALL)
                r = run(path, ["-p", "d/small.txt"])
                self.assertEqual((r.status, r.out, r.err), (0, small, b""))
                self.assertEqual(self.stream(path, ["-p", "d/big"]), (0, size, want, b""))
                if level == "-1":
                    dest = self.subdir("x")
                    r = run(path, ["-qq"], cwd=dest, timeout=600)
                    self.assertEqual((r.status, r.out, r.err), (0, b"", b""))
                    self.assertEqual(os.path.getsize(os.path.join(dest, "d/big")), size)
                    self.assertEqual(harness.file_crc(os.path.join(dest, "d/big")), want)
                    with open(os.path.join(dest, "d/small.txt"), "rb") as f:
                        self.assertEqual(f.read(), small)
                    shutil.rmtree(dest)
                os.unlink(path)

    def test_70000_entries(self):
        d = self.subdir("many")
        n = 70000
        for i in range(n):
            with open(os.path.join(d, "%05d" % i), "wb") as f:
                f.write(b"%d\n" % i)
        path = os.path.join(self.out, "sfx")
        self.pack("-o", path, "many")
        r = run(path, ["-qt"])
        self.assertEqual((r.status, r.out, r.err), (0, BANNER + SUMMARY_ALL, b""))
        r = run(path, ["-p", "many/69999"])
        self.assertEqual((r.status, r.out, r.err), (0, b"69999\n", b""))
        dest = self.subdir("x")
        r = run(path, ["-qq"], cwd=dest)
        self.assertEqual((r.status, r.out, r.err), (0, b"", b""))
        got = harness.contents(dest)
        self.assertEqual(len(got), n + 1)
        self.assertEqual([k for k in got if got[k] != (b"%d\n" % int(k[5:]) if k != "many" else "/")], [])


class BeyondFourGiB(Zip64Case):
    @needs_space(12)
    def test_7z_and_bsdtar_on_five_gib(self):
        size = 5 * GiB
        src = os.path.join(self.tmp, "big.bin")
        with open(src, "wb") as f:
            f.truncate(size)
        want = zero_crc(size)
        tools = []
        if shutil.which("7zz") or shutil.which("7z"):
            tools.append(("7z", [shutil.which("7zz") or shutil.which("7z"), "a", "-tzip", "-mx=1", "-bd", "-bso0"]))
        if shutil.which("bsdtar"):
            tools.append(("bsdtar", ["bsdtar", "--format", "zip", "-cf"]))
        if not tools:
            self.skipTest("neither 7z nor bsdtar is installed")
        for tool, cmd in tools:
            with self.subTest(tool=tool):
                z = os.path.join(self.tmp, tool + ".zip")
                subprocess.run(cmd + [z, "big.bin"], cwd=self.tmp, check=True)
                with open(z, "rb") as f:
                    path = self.sfx_from(f.read())
                os.unlink(z)
                r = run(path, ["-t"], timeout=600)
                self.assertEqual((r.status, r.out, r.err), (0, BANNER + tline(b"big.bin") + SUMMARY_ALL, b""))
                self.assertEqual(self.stream(path, ["-p", "big.bin"]), (0, size, want, b""))
                if tool == "bsdtar":
                    dest = self.subdir("x")
                    r = run(path, ["-qq"], cwd=dest, timeout=600)
                    self.assertEqual((r.status, r.out, r.err), (0, b"", b""))
                    out = os.path.join(dest, "big.bin")
                    self.assertEqual(os.path.getsize(out), size)
                    self.assertEqual(harness.file_crc(out), want)
                    shutil.rmtree(dest)

    def test_five_gib_deflated_entry(self):
        size = 5 * GiB
        e = Entry("zeros", b"", method=8, external_attr=FILE, compressed=deflate_zeros(size),
                  crc=zero_crc(size))
        e.data = zipwriter.Sized(size)
        path = self.sfx_from(zip64_everywhere([e]))
        self.assertLess(os.path.getsize(path), 8 << 20)
        r = run(path, ["-t"], timeout=600)
        self.assertEqual((r.status, r.out, r.err), (0, BANNER + tline(b"zeros") + SUMMARY_ALL, b""))
        self.assertEqual(self.stream(path, ["-p"]), (0, size, zero_crc(size), b""))

    @needs_space(2)
    def test_local_header_beyond_four_gib(self):
        """A stored hole of 4.5 GiB (sparse, so nothing is written) puts the next local
        header, the central directory and the ZIP64 end record beyond 4 GiB."""
        hole = 4 * GiB + GiB // 2
        tail = b"after the hole\n"
        for adjust in (False, True):
            with self.subTest(adjust=adjust):
                path = os.path.join(self.out, "sfx")
                write_sparse_bundle(path, hole, tail, adjust)
                r = run(path, ["-t"], timeout=600)
                self.assertEqual((r.status, r.out, r.err),
                                 (0, BANNER + tline(b"hole.bin") + tline(b"after.txt") + SUMMARY_ALL, b""))
                r = run(path, ["-p", "after.txt"])
                self.assertEqual((r.status, r.out, r.err), (0, tail, b""))
                dest = self.subdir("x")
                r = run(path, ["after.txt"], cwd=dest)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(harness.contents(dest), {"after.txt": tail})
                shutil.rmtree(dest)
                os.unlink(path)

    def test_sizes_and_offsets_in_messages(self):
        claim = 5 * GiB + 5
        e = Entry("short", b"12345", external_attr=FILE, uncompressed_size=ALL_ONES32,
                  central_extra=zip64_extra(usize=claim), local_extra=zip64_extra(usize=claim))
        far = Entry("far", b"f", external_attr=FILE, local_offset=ALL_ONES32,
                    central_extra=zip64_extra(offset=6 * GiB))
        path = self.sfx_from(build([e, far]))
        r = run(path, ["-t"])
        stub = harness.stub_len()
        block = (6 * GiB + stub) // 8192 * 8192
        self.assertEqual((r.status, r.out, r.err),
                         (3, BANNER + b"    testing: %-22s   bad size 5  (should be %d)\n" % (b"short", claim)
                          + b"file #1:  bad zipfile offset (lseek):  %d\n" % block + ERRORS, b""))


def write_sparse_bundle(path, hole, tail, adjust):
    """The stub, then a stored entry of `hole` zero bytes left as a hole in the file, a
    small entry behind it, the central directory and the ZIP64 end records."""
    stub = harness.stub_bytes()
    base = len(stub) if adjust else 0
    big = Entry("hole.bin", b"", external_attr=FILE, version_needed=45, crc=zero_crc(hole),
                compressed_size=ALL_ONES32, uncompressed_size=ALL_ONES32,
                local_extra=zip64_extra(usize=hole, csize=hole))
    small = Entry("after.txt", tail, external_attr=FILE)
    with open(path, "wb") as f:
        f.write(stub)
        big_local = zipwriter._local_header(big, b"")
        f.write(big_local)
        small_at = len(big_local) + hole
        f.seek(len(stub) + small_at)
        f.write(zipwriter._local_header(small, tail) + tail)
        cd_at = small_at + 30 + len("after.txt") + len(tail)
        big.central_extra = zip64_extra(usize=hole, csize=hole)
        small.local_offset = ALL_ONES32
        small.central_extra = zip64_extra(offset=small_at + base)
        cd = zipwriter._central_header(big, b"", base) + zipwriter._central_header(small, tail, 0)
        f.write(cd)
        z64_at = cd_at + len(cd)
        f.write(zip64_end_record(2, len(cd), cd_at + base))
        f.write(zip64_locator(z64_at + base))
        f.write(end_record(disk_entries=2, total_entries=2, central_size=len(cd), central_offset=ALL_ONES32))
    os.chmod(path, 0o755)


# Damaged ZIP64 structures: (description, archive builder, expected status, expected output).
def _two():
    return [Entry("a", b"A", external_attr=FILE), Entry("b", b"BB", external_attr=FILE)]


def damaged_archives():
    """(name, archive bytes, status, output, error output) of hand-made damaged ZIP64
    archives, for the tests and the fuzz seeds; the archive is appended unadjusted."""
    z = b"error [./sfx]:  zip64 end-of-central-directory "
    short = extra_block(0x0001, b"\0" * 4)
    layout = {}
    build(_two(), layout=layout)
    cd_offset, cd_size = layout["cd_offset"], layout["cd_size"]
    cases = [
        ("locator past the end", build(_two(), zip64=dict(end_offset=1 << 40)), 3,
         BANNER, z + b"locator points outside the zipfile\n"),
        ("bad record signature", build(_two(), zip64=dict(sig=b"PK\x06\x05")), 3,
         BANNER, z + b"record not found\n"),
        ("record of a wrong size", build(_two(), zip64=dict(size=12)), 3, BANNER, z + b"record not found\n"),
        ("counts disagree", build(_two(), zip64={}, eocd_overrides=dict(total_entries=1)), 3,
         BANNER, z + b"record disagrees with end record (entry count)\n"),
        ("sizes disagree", build(_two(), zip64={}, eocd_overrides=dict(central_size=cd_size - 1)), 3,
         BANNER, z + b"record disagrees with end record (central directory size)\n"),
        ("offsets disagree", build(_two(), zip64={}, eocd_overrides=dict(central_offset=3)), 3,
         BANNER, z + b"record disagrees with end record (central directory offset)\n"),
        ("count out of range", build(_two(), zip64=dict(total_entries=1 << 40)), 3,
         BANNER, z + b"record out of range (entry count)\n"),
        ("size out of range", build(_two(), zip64=dict(central_size=1 << 62, end_offset=(1 << 62) + cd_offset)), 3,
         BANNER, z + b"record out of range (central directory size)\n"),
        ("extra field too short (central)",
         build([Entry("a", b"A", external_attr=FILE, uncompressed_size=ALL_ONES32, local_usize=1,
                      central_extra=short), Entry("b", b"BB", external_attr=FILE)]), 2,
         BANNER + tline(b"b") + ERRORS, b"a:  bad zip64 extra field (central)\n"),
        ("extra field missing (central)",
         build([Entry("a", b"A", external_attr=FILE, local_offset=ALL_ONES32), Entry("b", b"BB", external_attr=FILE)]),
         2, BANNER + tline(b"b") + ERRORS, b"a:  bad zip64 extra field (central)\n"),
        ("extra field too short (local)",
         build([Entry("a", b"A", external_attr=FILE, local_usize=ALL_ONES32, local_csize=ALL_ONES32,
                      local_extra=zip64_extra(usize=1)), Entry("b", b"BB", external_attr=FILE)]), 2,
         BANNER + tline(b"b") + ERRORS, b"a:  bad zip64 extra field (local)\n"),
    ]
    return cases


class Damaged(Zip64Case):
    def test_damaged_structures(self):
        for name, data, status, out, err in damaged_archives():
            with self.subTest(name):
                path = self.sfx_from(data)
                r = run(path, ["-t"])
                # Under -t the messages of standard error go to standard output too.
                self.assertEqual((r.status, r.out, r.err), (status, out + err if status == 3 else
                                                            out[:len(BANNER)] + err + out[len(BANNER):], b""))
                r = run(path, ["-qq"])
                self.assertEqual((r.status, r.err), (status, err))
                self.assertEqual(sorted(os.listdir(self.out)), ["sfx"] if status == 3 else ["b", "sfx"])
                os.unlink(path)
                if status != 3:
                    os.unlink(os.path.join(self.out, "b"))

    def test_extensible_data_in_an_adjusted_archive(self):
        data = build(_two(), prefix_len=harness.stub_len(), adjust=True,
                     zip64=dict(extensible=b"\x99\x00\x04\x00data"))
        path = self.sfx_from(data)
        r = run(path, ["-t"])
        self.assertEqual((r.status, r.out), (0, BANNER + tline(b"a") + tline(b"b") + SUMMARY_ALL))


if __name__ == "__main__":
    unittest.main()
