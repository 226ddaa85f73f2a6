"""Checks of the test archive reader against what Python's zipfile and the test writer
write: every field where the writer put it, offsets with and without bytes in front,
the ZIP64 end record, and the records it cannot find."""

import io
import struct
import unittest
import zipfile
import zlib

import zipreader
import zipwriter
from zipwriter import Entry, unix_mode, ut_extra


def zipfile_archive(members, comment=b"", zip64=False):
    """An archive written by zipfile: members are (name, data, method)."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data, method in members:
            info = zipfile.ZipInfo(name, (2001, 2, 3, 4, 5, 6))
            info.compress_type = method
            info.external_attr = 0o100640 << 16
            z.writestr(info, data)
        z.comment = comment
    return buf.getvalue()


class ReadBack(unittest.TestCase):
    def test_fields_of_what_zipfile_writes(self):
        text = b"text " * 1000
        data = zipfile_archive([("a.txt", b"hello\n", zipfile.ZIP_STORED), ("dir/b", text, zipfile.ZIP_DEFLATED)],
                               comment=b"the comment")
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            infos = z.infolist()
        # With and without bytes in front that the offsets do not count.
        for front in (b"", b"#!stub\n" * 100):
            with self.subTest(front=len(front)):
                r = zipreader.read(front + data)
                self.assertEqual((r.prefix, r.count, r.comment, r.end.zip64), (len(front), 2, b"the comment", None))
                self.assertEqual(r.cd_pos, len(front) + infos[-1].header_offset + len(r.local(r.central[-1]).name)
                                 + 30 + len(r.local(r.central[-1]).extra) + infos[-1].compress_size)
                for c, info in zip(r.central, infos):
                    self.assertEqual((c.name, c.method, c.crc, c.csize, c.usize, c.offset, c.external >> 16),
                                     (info.filename.encode(), info.compress_type, info.CRC, info.compress_size,
                                      info.file_size, info.header_offset, 0o100640))
                    self.assertEqual((c.date, c.time), (((2001 - 1980) << 9) | (2 << 5) | 3, (4 << 11) | (5 << 5) | 3))
                    loc = r.local(c)
                    self.assertEqual((loc.pos, loc.name, loc.method, loc.crc), (len(front) + c.offset, c.name, c.method,
                                                                                c.crc))
                    # The data are the entry's compressed bytes, exactly.
                    plain = loc.data if c.method == 0 else zlib.decompress(loc.data, -15)
                    self.assertEqual((len(loc.data), r.entry_data(c), c.text), (c.csize, loc.data, info.filename))
                    self.assertEqual(plain, b"hello\n" if c.name == b"a.txt" else text)
                # The positions of the fields tests patch.
                first = r.central[0]
                self.assertEqual(struct.unpack_from("<I", front + data, first.offset_pos)[0], first.offset)
                self.assertEqual((front + data)[first.need_pos], first.need)

    def test_headers_the_writer_makes_disagree(self):
        # Local fields apart from the central ones, names, extra fields and comments of
        # every length: each is read from its own header.
        e = Entry("central", b"data", external_attr=unix_mode(0o100644), local_name="local", local_method=8,
                  local_extra=ut_extra(mtime=1234567890), comment=b"entry comment", flags=0x800, local_flags=0)
        lay = {}
        for adjust in (False, True):
            with self.subTest(adjust=adjust):
                data = zipwriter.build([e, Entry("second", b"2")], prefix_len=1000, adjust=adjust, layout=lay)
                r = zipreader.read(data)
                self.assertEqual(r.prefix, -1000 if adjust else 0)
                c = r.central[0]
                self.assertEqual((c.name, c.comment, c.flags, c.method, c.offset),
                                 (b"central", b"entry comment", 0x800, 0, lay["local_offsets"][0]
                                  + (1000 if adjust else 0)))
                loc = r.local(c)
                self.assertEqual((loc.name, loc.method, loc.flags, loc.extra),
                                 (b"local", 8, 0, ut_extra(mtime=1234567890)))
                self.assertEqual(r.central[1].pos, c.pos + c.size)
                self.assertEqual(zipreader.extra_blocks(loc.extra), [(0x5455, ut_extra(mtime=1234567890)[4:])])

    def test_sizes_behind_a_data_descriptor(self):
        # The local header says 0; the entry's bytes are found by the central size. A
        # UTF-8 name is text under its flag, any other one code page 437.
        data = b"descriptor data\n" * 40
        packed = zipwriter.deflate_raw(data)
        e = Entry(b"d\xc3\xa9.txt", data, method=8, flags=0x808, local_crc=0, local_csize=0, local_usize=0,
                  data_descriptor=True)
        r = zipreader.read(zipwriter.build([e, Entry(b"\x82", b"x")]))
        c = r.central[0]
        self.assertEqual((r.local(c).csize, r.local(c).data, r.entry_data(c)), (0, b"", packed))
        self.assertEqual((c.text, r.central[1].text), ("d\u00e9.txt", "\u00e9"))

    def test_sizes_and_offsets_only_in_zip64_extra_fields(self):
        data = b"deflate me " * 300
        entries = [Entry("a", b"stored"), Entry("b", data, method=8)]
        z = zipreader.read(zipwriter.zip64_everywhere(entries))
        self.assertIsNotNone(z.end.zip64)
        for c, (usize, payload) in zip(z.central, ((6, b"stored"), (len(data), zipwriter.deflate_raw(data)))):
            # As stored, all ones; completed by the extra field.
            self.assertEqual((c.usize, c.csize, c.offset), (0xFFFFFFFF,) * 3)
            self.assertEqual(c.sizes64[:2], (usize, len(payload)))
            loc = z.local(c)
            self.assertEqual((loc.pos, loc.csize, loc.data, z.entry_data(c)),
                             (c.sizes64[2], 0xFFFFFFFF, payload, payload))

    def test_zip64_end_record(self):
        # More entries than the end record counts: zipfile writes the ZIP64 records.
        n = 0x10000 + 5
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            for i in range(n):
                z.writestr("%05d" % i, b"")
        data = buf.getvalue()
        r = zipreader.read(b"x" * 33 + data)
        self.assertEqual((r.end.count, r.count, r.prefix, len(r.central)), (0xFFFF, n, 33, n))
        self.assertEqual(r.end.zip64.pos + 56 + 20, r.end.pos)
        self.assertEqual((r.central[-1].name, r.local(r.central[-1]).name), (b"%05d" % (n - 1),) * 2)

    def test_records_not_found(self):
        good = zipwriter.build([Entry("a", b"a")])
        lay = {}
        zipwriter.build([Entry("a", b"a")], layout=lay)
        bad_central = bytearray(good)
        bad_central[lay["cd_offset"]] ^= 1
        bad_local = zipwriter.build([Entry("a", b"a", local_offset=7, omit_local=False)])
        for what, data in (("no end record", good.replace(b"PK\x05\x06", b"PK\x05\x07")),
                           ("central", bytes(bad_central)),
                           ("local", bad_local)):
            with self.subTest(what):
                with self.assertRaises(zipreader.ReadError):
                    r = zipreader.read(data)
                    r.local(r.central[0])


if __name__ == "__main__":
    unittest.main()
