"""Checks of the test archive writer against Python's zipfile reader."""

import io
import struct
import unittest
import zipfile
import zlib

import zipwriter
from zipwriter import Entry, build, unix_mode, ut_extra, ux_extra, ux_new_extra, dos_datetime


class ZipWriterReadBack(unittest.TestCase):
    def read(self, data):
        return zipfile.ZipFile(io.BytesIO(data))

    def test_stored_and_deflated_read_back(self):
        big = b"".join(b"line %d\n" % i for i in range(5000))
        data = build([
            Entry("a.txt", b"hello\n", external_attr=unix_mode(0o100644)),
            Entry("dir/", b"", external_attr=unix_mode(0o040755)),
            Entry("dir/b.bin", big, method=8, external_attr=unix_mode(0o100600)),
            Entry("empty", b"", method=8),
        ], comment=b"archive comment")
        z = self.read(data)
        self.assertIsNone(z.testzip())
        self.assertEqual(z.namelist(), ["a.txt", "dir/", "dir/b.bin", "empty"])
        self.assertEqual(z.read("a.txt"), b"hello\n")
        self.assertEqual(z.read("dir/b.bin"), big)
        self.assertEqual(z.read("empty"), b"")
        self.assertEqual(z.comment, b"archive comment")
        info = z.getinfo("dir/b.bin")
        self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED)
        self.assertEqual(info.external_attr >> 16, 0o100600)
        self.assertEqual(info.create_system, 3)
        self.assertEqual(info.date_time, (2001, 2, 3, 4, 5, 6))
        self.assertLess(info.compress_size, len(big))

    def test_adjusted_offsets_read_behind_prefix(self):
        stub = b"\x7fELF" + b"\0" * 1000
        for adjust in (False, True):
            with self.subTest(adjust=adjust):
                data = build([Entry("x", b"xyz" * 100, method=8)], prefix_len=len(stub), adjust=adjust)
                z = self.read(stub + data)
                self.assertEqual(z.read("x"), b"xyz" * 100)
                eocd = data[-22:]
                cd_off = struct.unpack("<I", eocd[16:20])[0]
                self.assertEqual(data[cd_off - (len(stub) if adjust else 0):][:4], b"PK\x01\x02")

    def test_data_descriptor_and_extras(self):
        for dd in (True, "nosig"):
            with self.subTest(dd=dd):
                data = build([Entry("d.txt", b"descriptor data\n" * 20, method=8, flags=8,
                                    local_crc=0, local_csize=0, local_usize=0, data_descriptor=dd,
                                    local_extra=ut_extra(mtime=1000000000, atime=1000000001),
                                    central_extra=ut_extra(mtime=1000000000) + ux_new_extra(12, 34))])
                z = self.read(data)
                self.assertEqual(z.read("d.txt"), b"descriptor data\n" * 20)
                self.assertEqual(z.getinfo("d.txt").extra, ut_extra(mtime=1000000000) + ux_new_extra(12, 34))

    def test_helpers(self):
        self.assertEqual(unix_mode(0o100644), 0o100644 << 16)
        self.assertEqual(dos_datetime(1980, 1, 1, 0, 0, 0), (0, 0x21))
        self.assertEqual(ut_extra(mtime=1), b"UT\x05\x00\x01\x01\x00\x00\x00")
        self.assertEqual(ut_extra(mtime=1, atime=2, ctime=3)[:5], b"UT\x0d\x00\x07")
        self.assertEqual(ux_extra(1, 2), b"UX\x08\x00\x01\x00\x00\x00\x02\x00\x00\x00")
        self.assertEqual(ux_extra(1, 2, 3, 4)[2:4], b"\x0c\x00")
        self.assertEqual(ux_new_extra(5, 6), b"Ux\x04\x00\x05\x00\x06\x00")
        self.assertEqual(zipwriter.deflate_raw(b"abc"), zlib.compress(b"abc")[2:-4])

    def test_overrides_are_written(self):
        layout = {}
        data = build([Entry("n", b"abc", crc=0x12345678, local_offset=99, host=0, version_made_by=11,
                            version_needed=45, external_attr=0x20, comment=b"fc")],
                     eocd_overrides=dict(total_entries=7, central_offset=5), raw_after_end=b"!",
                     layout=layout)
        cd = data[layout["cd_offset"]:]
        self.assertEqual(cd[:4], b"PK\x01\x02")
        self.assertEqual(cd[4:8], bytes([11, 0, 45, 0]))
        self.assertEqual(struct.unpack("<I", cd[16:20])[0], 0x12345678)
        self.assertEqual(struct.unpack("<I", cd[42:46])[0], 99)
        end = data[layout["end_offset"]:]
        self.assertEqual(struct.unpack("<HI", end[10:12] + end[16:20]), (7, 5))
        self.assertEqual(data[-1:], b"!")
        self.assertEqual(zipwriter.empty_archive(), b"PK\x05\x06" + b"\0" * 18)


if __name__ == "__main__":
    unittest.main()
