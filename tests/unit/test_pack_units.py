"""The packer's pure functions, run in process: the record layouts against zipfile's
own, times and their clamping, the settings record and its damaged forms, and the
small decisions the writer makes per entry."""

import argparse
import os
import struct
import sys
import time
import unittest
import zipfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "tools"))

from vexilsfx_pack import layout as L  # noqa: E402
from vexilsfx_pack import settings as S  # noqa: E402
from vexilsfx_pack.bundle import default_output, read_settings  # noqa: E402
from vexilsfx_pack.cli import build_parser, request_of  # noqa: E402
from vexilsfx_pack.report import PackError, UsageError  # noqa: E402
from vexilsfx_pack.times import dos_datetime, source_date_epoch, stored_times  # noqa: E402
from vexilsfx_pack.zipout import level_flags, name_flags, zip64_values  # noqa: E402

MAX32 = 0xFFFFFFFF


class Layout(unittest.TestCase):
    """The layouts agree with zipfile's, field for field."""

    def test_record_sizes_and_formats_match_zipfile(self):
        for ours, theirs in ((L.LOCAL_FMT, zipfile.structFileHeader), (L.CENTRAL_FMT, zipfile.structCentralDir),
                             (L.END_FMT, zipfile.structEndArchive)):
            self.assertEqual(struct.calcsize(ours), struct.calcsize(theirs))
            # Field for field: the same bytes unpack to the same values.
            raw = bytes(range(1, struct.calcsize(ours) + 1))
            self.assertEqual(struct.unpack(ours, raw), struct.unpack(theirs, raw))
        self.assertEqual(L.END64_SIZE, zipfile.sizeEndCentDir64)
        self.assertEqual(L.LOCATOR_SIZE, zipfile.sizeEndCentDir64Locator)
        # The offset field is the last of the central header's fixed part.
        self.assertEqual(struct.calcsize(L.CENTRAL_FMT[:-1]), L.CENTRAL_OFFSET_AT)
        self.assertEqual(struct.calcsize(L.END_FMT[:-2]), L.END_CD_OFFSET_AT)

    def test_zip64_records_read_back_by_zipfile(self):
        # A hand-laid archive whose counts, sizes and offsets all come from the ZIP64
        # records: zipfile must find the entry through them.
        name = b"big"
        data = b"payload"
        crc = zlib.crc32(data)
        local = L.local_header(L.VERSION_ZIP64, 0, 0, 0, 0, 0x21, crc, MAX32, MAX32, name,
                               L.zip64_extra([len(data), len(data)]))
        central = L.central_header(L.VERSION_ZIP64, L.HOST_UNIX, L.VERSION_ZIP64, 0, 0, 0, 0, 0x21, crc,
                                   MAX32, MAX32, name, L.zip64_extra([len(data), len(data), 0]), b"", 0, 0,
                                   0o100644 << 16, MAX32)
        body = local + data
        cd_offset = len(body)
        archive = (body + central + L.end64_record(1, len(central), cd_offset)
                   + L.end64_locator(cd_offset + len(central))
                   + L.end_record(0, 0, 0xFFFF, 0xFFFF, MAX32, MAX32, b""))
        path = os.path.join(os.environ.get("TMPDIR", "/tmp"), "vexil-units-%d.zip" % os.getpid())
        self.addCleanup(os.remove, path)
        with open(path, "wb") as f:
            f.write(archive)
        with zipfile.ZipFile(path) as z:
            (info,) = z.infolist()
            self.assertEqual((info.filename, info.file_size, info.header_offset), ("big", 7, 0))
            self.assertEqual(z.read("big"), data)

    def test_extra_blocks_and_zip64_extra(self):
        self.assertEqual(L.zip64_extra([]), b"")
        self.assertEqual(L.zip64_extra([1, 2**40]), struct.pack("<HHQQ", 1, 16, 1, 2**40))
        extra = L.extra_block(0x5455, b"\x01abcd") + L.extra_block(1, b"x" * 8) + b"\x01\x00\x09\x00ab"
        self.assertEqual(L.extra_blocks(extra), [(0x5455, b"\x01abcd"), (1, b"x" * 8)])


class Times(unittest.TestCase):
    def setUp(self):
        self.tz = os.environ.get("TZ")
        os.environ["TZ"] = "UTC"
        time.tzset()
        self.addCleanup(self.restore)

    def restore(self):
        if self.tz is None:
            os.environ.pop("TZ", None)
        else:
            os.environ["TZ"] = self.tz
        time.tzset()

    def test_dos_range_and_its_ends(self):
        cases = [
            (315532800, (0x21, 0)),                      # 1980-01-01 00:00:00, the first DOS time
            (315532799, (0x21, 0)),                      # before it: clamped to it
            (-1, (0x21, 0)),
            (1000000001, (0x2B29, 0x0DD4)),              # 2001-09-09 01:46:41: odd seconds round down
            (4354819199, (0xFF9F, 0xBF7D)),              # 2107-12-31 23:59:59, the last one
            (4354819200, (0xFF9F, 0xBF7D)),              # after it: clamped
            (2**62, (0xFF9F, 0xBF7D)),
        ]
        for t, want in cases:
            with self.subTest(t=t):
                self.assertEqual(dos_datetime(t), want)

    def test_stored_times_drop_the_access_time_and_clamp(self):
        st = argparse.Namespace(st_atime_ns=500 * 10**9, st_mtime_ns=900 * 10**9 + 999999999)
        self.assertEqual(stored_times(st), (900, 900))
        for epoch, want in ((None, 900), (2000, 900), (900, 900), (899, 899), (0, 0)):
            with self.subTest(epoch=epoch):
                self.assertEqual(stored_times(st, epoch), (want, want))

    def test_source_date_epoch_parsing(self):
        self.assertIsNone(source_date_epoch({}))
        self.assertIsNone(source_date_epoch({"SOURCE_DATE_EPOCH": ""}))
        self.assertEqual(source_date_epoch({"SOURCE_DATE_EPOCH": "1700000000"}), 1700000000)
        for bad in ("-5", "12a", " 12", "1.5", "\u0661\u0662"):
            with self.subTest(value=bad):
                with self.assertRaisesRegex(ValueError, "is not a count of seconds"):
                    source_date_epoch({"SOURCE_DATE_EPOCH": bad})


class Settings(unittest.TestCase):
    def trailer(self, body, crc=None, version=1, reserved=0, size=None, magic=b"VXSFXSET"):
        return body + struct.pack("<IIHH8s", len(body) if size is None else size,
                                  zlib.crc32(body) if crc is None else crc, version, reserved, magic)

    def test_layout_of_every_setting(self):
        rec = S.encode(target=b"opt/app", command=[b"./setup", b"a b", b""], license=b"L\n", verify=True)
        body = (struct.pack("<HI", 1, 7) + b"opt/app" + struct.pack("<HI", 3, 13) + b"./setup\0a b\0\0"
                + struct.pack("<HI", 4, 2) + b"L\n" + struct.pack("<HI", 5, 0))
        self.assertEqual(rec, self.trailer(body))
        self.assertEqual(S.read_record(b"stub bytes" + rec),
                         {1: b"opt/app", 3: b"./setup\0a b\0\0", 4: b"L\n", 5: b""})
        self.assertEqual(S.command_words(S.read_record(rec)[3]), [b"./setup", b"a b", b""])
        self.assertEqual(S.read_record(S.encode(temp_dir=True)), {2: b""})
        self.assertEqual(S.encode(), b"")
        self.assertIsNone(S.read_record(b"\x7fELF no settings here"))

    def test_refused_settings(self):
        for kw in (dict(target=b"x", temp_dir=True), dict(target=b""), dict(target=b"a\0b"),
                   dict(target=b"/opt/../etc"), dict(target=b"a/../../b"), dict(target=b".."), dict(target=b"x" * 1024),
                   dict(command=[]), dict(command=[b""]), dict(command=[b"a", b"b\0"]),
                   dict(license=b"x" * (1 << 20))):
            with self.subTest(kw=sorted(kw)):
                with self.assertRaises(S.SettingsError):
                    S.encode(**kw)
        # Just under the limit: the body may hold 1 MiB.
        self.assertEqual(len(S.encode(license=b"x" * ((1 << 20) - 6))), (1 << 20) + 20)
        # Names that only look like "..", and the longest target, are fine.
        for target in (b"a..b/..c/.d", b"x" * 1023, b"./opt/app/", b"/opt/app"):
            self.assertEqual(S.read_record(S.encode(target=target)), {S.TAG_TARGET: target})

    def test_damaged_records_are_errors(self):
        good = struct.pack("<HI", 1, 1) + b"t"
        cases = [
            ("version", self.trailer(good, version=2)),
            ("reserved", self.trailer(good, reserved=1)),
            ("CRC", self.trailer(good, crc=zlib.crc32(good) ^ 1)),
            ("body of", self.trailer(good, size=len(good) + 1)),
            ("body of", self.trailer(b"", size=(1 << 20) + 1)),
            ("unknown tag", self.trailer(struct.pack("<HI", 11, 0))),
            ("repeated", self.trailer(good + good)),
            ("runs past", self.trailer(struct.pack("<HI", 1, 2) + b"t")),
            ("cut short", self.trailer(good + b"\x01\x00")),
            ("together", self.trailer(good + struct.pack("<HI", 2, 0))),
            ("with a value", self.trailer(struct.pack("<HI", 5, 1) + b"y")),
        ]
        for why, data in cases:
            with self.subTest(why=why):
                with self.assertRaisesRegex(S.SettingsError, why):
                    S.read_record(data)

    def parse(self, *argv):
        return request_of(build_parser().parse_args([*argv, "input"]))

    def test_options_to_record(self):
        rec = read_settings(self.parse("--run", "/bin/sh -c 'echo \"$1\"' sh", "--temp-dir", "--verify"))
        got = S.read_record(rec)
        self.assertEqual(S.command_words(got[3]), [b"/bin/sh", b"-c", b'echo "$1"', b"sh"])
        self.assertEqual(sorted(got), [2, 3, 5])
        self.assertEqual(read_settings(self.parse()), b"")
        for argv, err in ((["--run", ""], UsageError), (["--run", "'open"], UsageError),
                          (["--target", "a", "--temp-dir"], UsageError), (["--target", ""], UsageError),
                          (["--license", "/nonexistent/license"], PackError)):
            with self.subTest(argv=argv):
                with self.assertRaises(err):
                    read_settings(self.parse(*argv))


class EntryDecisions(unittest.TestCase):
    def test_zip64_fields_only_where_the_classic_ones_overflow(self):
        cases = [
            ((MAX32 - 1, MAX32 - 1, MAX32 - 1), []),
            ((MAX32, 5, 0), [MAX32]),              # all ones is the mark itself: it needs the block
            ((2**33, 2**32 + 1, 7), [2**33, 2**32 + 1]),
            ((1, 1, 2**32), [2**32]),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(zip64_values(*args), want)

    def test_flags(self):
        self.assertEqual([level_flags(n) for n in range(1, 10)], [6, 4, 0, 0, 0, 0, 0, 2, 2])
        self.assertEqual(name_flags(b"plain"), 0)
        self.assertEqual(name_flags("gr\u00fc\u00df".encode()), 0x800)
        self.assertEqual(name_flags(b"\xff\xfe"), 0)

    def test_default_output_names(self):
        cases = [("tree", False, "tree.run"), ("a/b/", False, "b.run"), ("x.zip", True, "x.run"),
                 ("x.zip", False, "x.zip.run"), (".zip", True, ".zip.run"), ("/", False, None),
                 (".", False, os.path.basename(os.getcwd()) + ".run")]
        for arg, is_zip, want in cases:
            with self.subTest(arg=arg):
                self.assertEqual(default_output(arg, is_zip), want)

    def test_jobs_option(self):
        self.assertEqual(build_parser().parse_args(["-j", "3", "x"]).jobs, 3)
        for bad in ("0", "-1", "x"):
            with self.subTest(jobs=bad):
                with self.assertRaises(SystemExit):
                    build_parser().parse_args(["-j", bad, "x"])


if __name__ == "__main__":
    unittest.main()
