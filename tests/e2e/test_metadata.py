"""Metadata of extracted files and directories end to end: times from the DOS
fields (with time zones) and from the "UT"/"UX" extra blocks, the deferred
directory attributes, modes per host, the owner with -X, a cross-check
against archives written and read by Python's zipfile, and files created with
no more than the owner's bits of their final mode, times after 2038, and
metadata that cannot be set."""

import calendar
import io
import os
import select
import shutil
import stat
import struct
import subprocess
import unittest
import zipfile

import harness
from harness import BANNER, DOS_T, Case, action, creating, d, f, file_size_limit, xline
from zipwriter import (Entry, Unseekable, dos_datetime, extra_block, unix_mode, ut_extra, ux_extra, ux_new_extra)

ROOT = os.geteuid() == 0


def utc(*t):
    return calendar.timegm(tuple(t) + (0,) * (6 - len(t)))


class DosTimes(Case):
    def test_dos_fields_in_utc(self):
        cases = [
            ((1980, 1, 1, 0, 0, 0), utc(1980, 1, 1)),
            ((1984, 2, 29, 12, 0, 0), utc(1984, 2, 29, 12)),       # leap day counted
            ((1984, 3, 1, 0, 0, 0), utc(1984, 3, 1)),
            ((2000, 12, 31, 23, 59, 58), utc(2000, 12, 31, 23, 59, 58)),
            ((2001, 3, 0, 0, 0, 0), utc(2001, 2, 28)),             # day 0: the last of the month before
            ((2001, 1, 1, 25, 61, 0), utc(2001, 1, 2, 2, 1)),      # no field is range-checked
            ((2038, 1, 19, 3, 14, 8), utc(2038, 1, 19, 3, 14, 8)),
            ((2100, 3, 1, 0, 0, 0), utc(2100, 3, 1)),              # 2100 is no leap year
            ((2101, 1, 1, 0, 0, 0), utc(2101, 1, 1)),
            ((2107, 12, 31, 23, 59, 58), utc(2107, 12, 31, 23, 59, 58)),
        ]
        es = []
        for i, (dt, _) in enumerate(cases):
            t, dd = dos_datetime(*dt)
            es.append(f("f%d" % i, b"x", mod_time=t, mod_date=dd))
        self.make(es)
        self.check(self.sfx(), 0, BANNER + b"".join(xline(b"f%d" % i) for i in range(len(cases))))
        for i, (dt, want) in enumerate(cases):
            with self.subTest(date=dt):
                st = os.stat(os.path.join(self.out, "f%d" % i))
                self.assertEqual((st.st_mtime, st.st_atime), (want, want))

    def test_dos_fields_in_other_time_zones(self):
        winter = dos_datetime(2001, 1, 15, 12, 0, 0)
        summer = dos_datetime(2001, 7, 15, 12, 0, 0)
        self.make([f("w", b"w", mod_time=winter[0], mod_date=winter[1]),
                   f("s", b"s", mod_time=summer[0], mod_date=summer[1])])
        cases = [
            ("EST5", 5 * 3600, 5 * 3600),
            ("EST5EDT,M3.2.0,M11.1.0", 5 * 3600, 4 * 3600),   # daylight saving takes an hour off
            ("JST-9", -9 * 3600, -9 * 3600),
            ("UTC", 0, 0),
        ]
        for tz, dw, ds in cases:
            with self.subTest(tz=tz):
                self.check(self.sfx(["-o"], tz=tz), 0, BANNER + xline(b"w") + xline(b"s"))
                self.assertEqual(self.mtime("w"), utc(2001, 1, 15, 12) + dw)
                self.assertEqual(self.mtime("s"), utc(2001, 7, 15, 12) + ds)


    def test_malformed_zone_files_are_taken_as_utc(self):
        # Zone files whose counts and offsets lie: the C library's reader would read past
        # their end. The stub takes their zone as UTC and extracts as usual.
        def header(version, counts):
            return b"TZif" + version + b"\0" * 15 + struct.pack(">6I", *counts)
        files = {
            "v1-one-newline": header(b"\0", (0, 0, 0, 0, 1, 4)) + b"\0" * 60 + b"\n",
            "v2-short": header(b"2", (0, 0, 0, 0, 1, 4)) + b"\0" * 20,
            "v2-huge-counts": header(b"2", (0, 0, 0, 0x7FFFFFFF, 1, 4)) + b"\0" * 40 + b"\nUTC0\n",
        }
        when = dos_datetime(2001, 7, 15, 12, 0, 0)
        self.make([f("a", b"a", mod_time=when[0], mod_date=when[1])])
        for name, data in files.items():
            path = os.path.join(self.tmp, name)
            with open(path, "wb") as fh:
                fh.write(data)
            for tz in (path, ":" + path):
                with self.subTest(tz=tz):
                    self.check(self.sfx(["-o"], tz=tz), 0, BANNER + xline(b"a"))
                    self.assertEqual(self.mtime("a"), utc(2001, 7, 15, 12))


class ExtraTimes(Case):
    M, A, M2, A2 = 1000000000, 1100000000, 1200000000, 1300000000

    def test_blocks(self):
        M, A, M2, A2 = self.M, self.A, self.M2, self.A2
        unknown = extra_block(0x4453, b"\x01\x02\x03")
        cases = [
            ("ut_m", ut_extra(mtime=M), (M, M)),
            ("ut_ma", ut_extra(mtime=M, atime=A), (M, A)),
            ("ut_mac", ut_extra(mtime=M, atime=A, ctime=M2), (M, A)),
            ("ut_a", ut_extra(atime=A), (DOS_T, A)),
            ("ut_short", extra_block(0x5455, b"\x03" + struct.pack("<I", M)), (M, M)),
            ("ut_flag_only", extra_block(0x5455, b"\x01"), (DOS_T, DOS_T)),
            ("ut_empty", extra_block(0x5455, b""), (DOS_T, DOS_T)),
            ("ut_high_flags", ut_extra(mtime=M, flags=0xF9), (M, M)),
            ("ux8", ux_extra(A, M), (M, A)),
            ("ux_short", extra_block(0x5855, struct.pack("<I", A)), (DOS_T, DOS_T)),
            ("ux_then_ut", ux_extra(A, M) + ut_extra(mtime=M2), (M2, M2)),
            ("ut_then_ux", ut_extra(mtime=M) + ux_extra(A2, M2), (M, M)),
            ("two_ut", ut_extra(mtime=M, atime=A) + ut_extra(mtime=M2), (M2, M2)),
            ("unknown_first", unknown + ut_extra(mtime=M), (M, M)),
            ("runs_past_end_after", ut_extra(mtime=M) + struct.pack("<HH", 0x5855, 50) + b"xx", (M, M)),
            ("runs_past_end_before", struct.pack("<HH", 0x4453, 50) + ut_extra(mtime=M), (DOS_T, DOS_T)),
            ("tail_bytes", ut_extra(mtime=M) + b"\x55\x54\x05", (M, M)),
            ("before_1970", ut_extra(mtime=-86400), (-86400, -86400)),
            ("signed", ut_extra(mtime=0xF0000000), (-0x10000000, -0x10000000)),
            ("ux_signed", ux_extra(0xFFFFFFFF, 0xFFFFFFFE), (-2, -1)),
        ]
        es = [f(n, b"x", local_extra=e) for n, e, _ in cases]
        # Only the local header's field counts.
        es.append(f("central_only", b"x", central_extra=ut_extra(mtime=M, atime=A)))
        cases.append(("central_only", b"", (DOS_T, DOS_T)))
        self.make(es)
        self.check(self.sfx(), 0, BANNER + b"".join(xline(n.encode()) for n, _, _ in cases))
        for name, _, (m, a) in cases:
            with self.subTest(name=name):
                st = os.stat(os.path.join(self.out, name))
                self.assertEqual((st.st_mtime, st.st_atime), (m, a))


class DirectoryAttributes(Case):
    def test_directory_times_survive_the_files_written_into_them(self):
        self.make([d("a/", local_extra=ut_extra(mtime=1111111111, atime=1111111112)), d("a/b/"),
                   f("a/b/f", b"f"), f("a/g", b"g"), d("c/", local_extra=ux_extra(1222222222, 1222222220)),
                   f("c/x/y/z", b"z")])
        self.check(self.sfx(), 0, BANNER + creating(b"a/") + creating(b"a/b/") + xline(b"a/b/f") + xline(b"a/g")
                   + creating(b"c/") + xline(b"c/x/y/z"))
        sa, sb, sc = (os.stat(os.path.join(self.out, p)) for p in ("a", "a/b", "c"))
        self.assertEqual((sa.st_mtime, sa.st_atime), (1111111111, 1111111112))
        self.assertEqual((sb.st_mtime, sb.st_atime), (DOS_T, DOS_T))
        self.assertEqual((sc.st_mtime, sc.st_atime), (1222222220, 1222222222))

    def test_directory_modes(self):
        self.make([d("r/", 0o040555), f("r/f", b"f"), d("r/s/", 0o040500), f("r/s/g", b"g"),
                   d("w/", 0o040777), d("none/", 0o040000), d("sticky/", 0o041777),
                   Entry("dos/", b"", host=0, external_attr=0x10), Entry("dosro/", b"", host=0, external_attr=0x11),
                   f("dosro/inside", b"i")])
        self.check(self.sfx(), 0, BANNER + creating(b"r/") + xline(b"r/f") + creating(b"r/s/") + xline(b"r/s/g")
                   + creating(b"w/") + creating(b"none/") + creating(b"sticky/") + creating(b"dos/")
                   + creating(b"dosro/") + xline(b"dosro/inside"))
        modes = {p: self.mode(p) for p in ("r", "r/s", "w", "none", "sticky", "dos", "dosro")}
        self.assertEqual(modes, {"r": 0o555, "r/s": 0o500, "w": 0o777, "none": 0, "sticky": 0o1777,
                                 "dos": 0o755, "dosro": 0o555})
        self.assertEqual(self.contents()["r/s/g"], b"g")

    def test_read_only_directory_filled_by_an_unprivileged_user(self):
        user = self.as_nobody()
        self.make([d("ro/", 0o040555, local_extra=ut_extra(mtime=1400000000)), f("ro/f", b"f"),
                   f("ro/sub/g", b"g"), d("ro/sub2/", 0o040500), f("ro/sub2/h", b"h")])
        r = self.sfx(user=user)
        self.check(r, 0, BANNER + creating(b"ro/") + xline(b"ro/f") + xline(b"ro/sub/g") + creating(b"ro/sub2/")
                   + xline(b"ro/sub2/h"))
        self.assertEqual((self.mode("ro"), self.mode("ro/sub2"), int(self.mtime("ro"))), (0o555, 0o500, 1400000000))
        self.assertEqual({k: v for k, v in self.contents().items() if v != "/"},
                         {"ro/f": b"f", "ro/sub/g": b"g", "ro/sub2/h": b"h"})

    def test_deepest_directory_first(self):
        # a/ may not be searched at the end; a/b/ inside it must get its attributes first.
        user = self.as_nobody()
        self.make([d("a/", 0o040444, local_extra=ut_extra(mtime=1300000000)),
                   d("a/b/", 0o040700, local_extra=ut_extra(mtime=1310000000)),
                   d("a/b/c/", 0o040300, local_extra=ut_extra(mtime=1320000000)),
                   d("b/", 0o040000, local_extra=ut_extra(mtime=1330000000)), f("a/b/c/f", b"f")])
        r = self.sfx(user=user)
        self.check(r, 0, BANNER + creating(b"a/") + creating(b"a/b/") + creating(b"a/b/c/") + creating(b"b/")
                   + xline(b"a/b/c/f"))
        for p in ("a", "a/b", "b"):
            os.chmod(os.path.join(self.out, p), 0o755)
        self.assertEqual([int(self.mtime(p)) for p in ("a", "a/b", "a/b/c", "b")],
                         [1300000000, 1310000000, 1320000000, 1330000000])
        self.assertEqual(self.mode("a/b/c"), 0o300)

    def test_nothing_recorded_without_writing(self):
        self.make([d("d/", 0o040500, local_extra=ut_extra(mtime=1300000000)), f("d/f", b"f")])
        for args in (["-t"], ["-c"], ["-p"]):
            with self.subTest(args=args):
                self.assertEqual(self.sfx(args).status, 0)
                self.assertEqual(self.tree(), {})


class Modes(Case):
    def test_modes_by_host(self):
        cases = [
            # name, host, external attributes, mode under umask 022, under umask 027
            ("dos", 0, 0x20, 0o644, 0o640),
            ("dosro", 0, 0x21, 0o444, 0o440),
            ("ntfs", 11, 0x20, 0o644, 0o640),
            ("other", 30, 0, 0o644, 0o640),
            ("amiga", 1, 0x7 << 17, 0o755, 0o750),
            ("unix777", 3, unix_mode(0o100777), 0o777, 0o777),
            ("unix0", 3, 0, 0, 0),
            ("vms640", 2, unix_mode(0o100640), 0o640, 0o640),
            ("setuid", 3, unix_mode(0o104755), 0o4755, 0o4755),
            ("setgid", 3, unix_mode(0o102710), 0o2710, 0o2710),
        ]
        es = [Entry(n, b"data", host=h, external_attr=a) for n, h, a, _, _ in cases]
        self.make(es)
        for mask, col in ((0o022, 3), (0o027, 4)):
            with self.subTest(umask=oct(mask)):
                os.umask(mask)
                self.clear()
                self.check(self.sfx(), 0, BANNER + b"".join(xline(c[0].encode()) for c in cases))
                self.assertEqual({c[0]: self.mode(c[0]) for c in cases}, {c[0]: c[col] for c in cases})
        os.umask(0o022)


class Owner(Case):
    IDS = (1234, 5678)

    def entries(self):
        u, g = self.IDS
        return [f("new", b"1", local_extra=ux_new_extra(u, g)),
                f("old", b"2", local_extra=ux_extra(1000000000, 1000000001, u + 1, g + 1)),
                f("old_then_new", b"3", local_extra=ux_extra(1000000000, 1000000001, 7, 8) + ux_new_extra(u, g)),
                f("new_then_old", b"4", local_extra=ux_new_extra(u, g) + ux_extra(1000000000, 1000000001, 7, 8)),
                f("setuid", b"5", 0o104755, local_extra=ux_new_extra(u, g)),
                f("plain", b"6"),
                d("dir/", 0o040750, local_extra=ux_new_extra(u, g) + ut_extra(mtime=1300000000))]

    def owner(self, p):
        st = os.lstat(os.path.join(self.out, p))
        return st.st_uid, st.st_gid

    @unittest.skipUnless(ROOT, "changing the owner needs root")
    def test_owner_restored_with_X(self):
        u, g = self.IDS
        self.make(self.entries())
        out = BANNER + b"".join(xline(n) for n in (b"new", b"old", b"old_then_new", b"new_then_old", b"setuid",
                                                   b"plain")) + creating(b"dir/")
        self.check(self.sfx(["-X"]), 0, out)
        self.assertEqual(self.owner("new"), (u, g))
        self.assertEqual(self.owner("old"), (u + 1, g + 1))
        # The newer block wins whatever the order; an older block after it is ignored.
        self.assertEqual(self.owner("old_then_new"), (u, g))
        self.assertEqual(self.owner("new_then_old"), (u, g))
        self.assertEqual(self.owner("plain"), (0, 0))
        self.assertEqual(self.owner("dir"), (u, g))
        # The mode is set after the owner, so the set-user-ID bit survives.
        self.assertEqual(self.mode("setuid"), 0o4755)
        self.assertEqual((self.mode("dir"), int(self.mtime("dir"))), (0o750, 1300000000))
        # "UX" before "Ux": the newer block drops the older block's times as well.
        self.assertEqual(int(self.mtime("old_then_new")), DOS_T)
        self.assertEqual(int(self.mtime("new_then_old")), DOS_T)
        self.assertEqual(int(self.mtime("old")), 1000000001)

    def test_owner_ignored_without_X(self):
        self.make(self.entries())
        r = self.sfx()
        self.assertEqual((r.status, r.err), (0, b""))
        me = (os.geteuid(), os.getegid())
        for p in ("new", "old", "old_then_new", "setuid", "dir"):
            self.assertEqual(self.owner(p), me, p)

    def test_owner_change_refused(self):
        user = self.as_nobody()
        u, g = self.IDS
        self.make([f("file", b"1", 0o100640, local_extra=ux_new_extra(u, g) + ut_extra(mtime=1300000000)),
                   d("dir/", 0o040750, local_extra=ux_new_extra(u, g) + ut_extra(mtime=1300000001))])
        r = self.sfx(["-X"], user=user)
        # A file's warning continues its progress line and does not change the result; a
        # directory's warning does.
        self.check(r, 1, BANNER + xline(b"file") + creating(b"dir/"),
                   b" (warning) can't set UID 1234 and/or GID 5678"
                   + b"warning:  can't set UID 1234 and/or GID 5678 for dir/\n")
        # Times and mode are still set.
        self.assertEqual((self.mode("file"), int(self.mtime("file"))), (0o640, 1300000000))
        self.assertEqual((self.mode("dir"), int(self.mtime("dir"))), (0o750, 1300000001))
        self.clear()
        r = self.sfx(["-qX"], user=user)
        self.check(r, 1, BANNER, b"warning:  can't set UID 1234 and/or GID 5678 for file\n"
                   b"warning:  can't set UID 1234 and/or GID 5678 for dir/\n")


class ZipfileCrossCheck(Case):
    """Archives written by Python's zipfile extract to the bytes, modes and times
    that zipfile itself reads from them."""

    def write(self, method, seekable=True):
        buf = io.BytesIO()
        target = buf if seekable else Unseekable(buf)
        with zipfile.ZipFile(target, "w", compression=method) as zf:
            for name, data, mode, dt in [
                ("readme.txt", b"Read me.\r\n" * 20, 0o100644, (2010, 6, 7, 8, 9, 10)),
                ("bin/tool", bytes(range(256)) * 40, 0o100755, (1999, 12, 31, 23, 59, 58)),
                ("secret", b"only mine", 0o100600, (2020, 2, 29, 0, 0, 0)),
                ("empty", b"", 0o100444, (1980, 1, 1, 0, 0, 0)),
            ]:
                zi = zipfile.ZipInfo(name, dt)
                zi.external_attr = mode << 16
                zi.create_system = 3
                zi.compress_type = method
                zf.writestr(zi, data)
            zi = zipfile.ZipInfo("docs/", (2005, 5, 5, 5, 5, 4))
            zi.external_attr = (0o040750 << 16) | 0x10
            zi.create_system = 3
            zf.writestr(zi, b"")
            zi = zipfile.ZipInfo("docs/a.md", (2005, 5, 5, 5, 5, 6))
            zi.external_attr = 0o100640 << 16
            zi.create_system = 3
            zi.compress_type = method
            zf.writestr(zi, b"# a\n")
        return buf.getvalue()

    def cross_check(self, data):
        self.make_raw(data)
        r = self.sfx()
        self.assertEqual((r.status, r.err), (0, b""), r)
        with zipfile.ZipFile(io.BytesIO(data)) as zf:
            for zi in zf.infolist():
                with self.subTest(name=zi.filename):
                    path = os.path.join(self.out, zi.filename)
                    st = os.lstat(path)
                    self.assertEqual(stat.S_IMODE(st.st_mode), stat.S_IMODE(zi.external_attr >> 16))
                    self.assertEqual(st.st_mtime, calendar.timegm(zi.date_time + (0, 0, 0)))
                    if not zi.is_dir():
                        with open(path, "rb") as fh:
                            self.assertEqual(fh.read(), zf.read(zi))
        return r

    def test_stored(self):
        r = self.cross_check(self.write(zipfile.ZIP_STORED))
        self.assertEqual(r.out, BANNER + xline(b"readme.txt") + xline(b"bin/tool") + xline(b"secret")
                         + xline(b"empty") + creating(b"docs/") + xline(b"docs/a.md"))

    def test_stored_with_data_descriptors(self):
        # Written to a stream that cannot seek, every entry has bit 3 and a data descriptor.
        data = self.write(zipfile.ZIP_STORED, seekable=False)
        with zipfile.ZipFile(io.BytesIO(data)) as zf:
            self.assertTrue(all(zi.flag_bits & 8 for zi in zf.infolist() if not zi.is_dir()))
        self.cross_check(data)

    def test_deflated(self):
        for seekable in (True, False):
            with self.subTest(seekable=seekable):
                self.clear()
                r = self.cross_check(self.write(zipfile.ZIP_DEFLATED, seekable))
                self.assertIn(b"  inflating: readme.txt", r.out)


class CreationAndMetadata(Case):
    def test_file_is_owner_only_while_it_is_written(self):
        # The write-error question holds the run while the file is open.
        self.make([f("secret", b"s" * 40000, 0o100640), f("open", b"o" * 40000, 0o100755)])
        argv, exe = harness.command("./sfx", os.path.join(self.out, "sfx"))
        p = subprocess.Popen(argv, executable=exe, cwd=self.out, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=self.env(), preexec_fn=file_size_limit(1000))
        seen = []
        try:
            err = b""
            for name in (b"secret", b"open"):
                prompt = b"%s:  write error" % name
                while prompt not in err:
                    ready, _, _ = select.select([p.stderr], [], [], 60)
                    self.assertTrue(ready)
                    chunk = os.read(p.stderr.fileno(), 65536)
                    self.assertTrue(chunk, err)
                    err += chunk
                seen.append(self.mode(name.decode()))
                p.stdin.write(b"y\n")
                p.stdin.flush()
            p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(seen, [0o600, 0o700])
        self.assertEqual((self.mode("secret"), self.mode("open")), (0o640, 0o755))

    def test_times_after_2038(self):
        cases = [(2038, 1, 19, 3, 14, 8), (2040, 2, 29, 12, 0, 0), (2100, 3, 1, 0, 0, 0), (2107, 12, 31, 23, 59, 58)]
        entries = []
        for i, t in enumerate(cases):
            dt = dos_datetime(*t)
            entries += [d("d%d/" % i, mod_time=dt[0], mod_date=dt[1]), f("f%d" % i, b"x", mod_time=dt[0],
                                                                           mod_date=dt[1])]
        self.make(entries)
        self.assertEqual(self.sfx().status, 0)
        for i, t in enumerate(cases):
            with self.subTest(date=t):
                want = calendar.timegm(t)
                self.assertEqual((int(self.mtime("d%d" % i)), int(self.mtime("f%d" % i))), (want, want))

    def test_owner_that_cannot_be_set_on_a_file(self):
        user = self.as_nobody()               # None when unprivileged already: the change fails too
        self.make([f("o", b"x", local_extra=ux_new_extra(1234, 5678))])
        self.check(self.sfx(["-X"], user=user), 1, BANNER + action(b"extract", b"o") + b"\n",
                   b" (warning) can't set UID 1234 and/or GID 5678")
        self.check(self.sfx(["-oqX"], user=user), 1, BANNER,
                   b"warning:  can't set UID 1234 and/or GID 5678 for o\n")

    def test_times_and_mode_that_cannot_be_set(self):
        # As root without CAP_FOWNER, a file handed to another owner by -X can no longer
        # get its times or mode: each failure is a warning, and the status says so.
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv")
        ids = ux_new_extra(1234, 5678)
        self.make([f("file", b"x", 0o100600, local_extra=ids)])
        runs = [
            ([], BANNER + action(b"extract", b"file") + b"\n",
             b" (warning) can't set times (warning) can't set permissions"),
            (["-q"], BANNER, b"warning:  can't set times for file\nwarning:  can't set permissions for file\n"),
        ]
        for args, out, err in runs:
            with self.subTest(args=args):
                self.clear()
                argv, _ = harness.command("./sfx", "./sfx", ["-X", *args])
                p = subprocess.run(["setpriv", "--bounding-set", "-fowner", *argv], cwd=self.out,
                                   capture_output=True, env=self.env(), timeout=60)
                self.assertEqual((p.stdout, p.stderr, p.returncode), (out, err, 1))
                st = os.stat(os.path.join(self.out, "file"))
                self.assertEqual((st.st_uid, st.st_gid), (1234, 5678))


if __name__ == "__main__":
    unittest.main()
