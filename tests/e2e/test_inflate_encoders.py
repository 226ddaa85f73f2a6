"""Deflate streams from real encoders, decoded by the stub and compared byte for byte
with zlib's own inflate of the same raw streams.

Encoders: 7z (Deflate at -mx=1, 5 and 9), zopfli --deflate, advzip -z -4 (zopfli inside
a ZIP), and zlib itself at every level and strategy. Each archive is
appended to the stub; -t must pass every entry and -p must print exactly what zlib's
inflate gives for the entry's raw stream.
"""

import os
import subprocess
import unittest
import zipfile
import zlib

import harness
import zipreader
import zipwriter
from harness import INFLATE_DATA, mixed, need_tool, seven_zip
from zipwriter import Entry


def raw_streams(zipdata):
    """(name, method, raw stream) of every entry, found through its local header."""
    z = zipreader.read(zipdata)
    return [(c.text, c.method, z.entry_data(c)) for c in z.central]


def zlib_inflate(raw):
    d = zlib.decompressobj(-15)
    data = d.decompress(raw) + d.flush()
    if not d.eof:
        raise ValueError("zlib: stream does not end")
    return data


class EncoderStreams(harness.BundleTestCase):
    def write_inputs(self):
        src = self.subdir("in")
        for name, data in INFLATE_DATA.items():
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)
        return src

    def check_archive(self, zipdata, label, want_deflated=3):
        entries = raw_streams(zipdata)
        self.assertEqual(sorted(n for n, _, _ in entries), sorted(INFLATE_DATA), label)
        deflated = 0
        expected = {}
        for name, method, raw in entries:
            if method == zipfile.ZIP_DEFLATED:
                deflated += 1
                expected[name] = zlib_inflate(raw)
            else:
                expected[name] = raw
            self.assertEqual(expected[name], INFLATE_DATA[name], "%s %s: the oracle disagrees" % (label, name))
        self.assertGreaterEqual(deflated, want_deflated, label)

        path = self.bundle_raw(zipdata, name=label)
        r = harness.run(path, ["-t"], timeout=120)
        self.assertEqual(r.status, 0, "%s: %r" % (label, r))
        self.assertEqual(r.out.count(b"  OK\n"), len(entries), "%s: %r" % (label, r))
        self.assertEqual(r.err, b"", label)
        for name in INFLATE_DATA:
            r = harness.run(path, ["-p", name], timeout=120)
            self.assertEqual(r.status, 0, "%s %s: %r" % (label, name, r))
            self.assertTrue(r.out == expected[name], "%s %s: output differs (%d bytes, want %d)" % (
                label, name, len(r.out), len(expected[name])))

    def test_7z_deflate_levels(self):
        tool = seven_zip()
        src = self.write_inputs()
        for level in (1, 5, 9):
            out = os.path.join(self.tmp, "7z%d.zip" % level)
            subprocess.run([tool, "a", "-tzip", "-mm=Deflate", "-mx=%d" % level, "-bd", "-bso0", out] + sorted(INFLATE_DATA),
                           cwd=src, check=True, stdin=subprocess.DEVNULL)
            with open(out, "rb") as f:
                self.check_archive(f.read(), "7z_mx%d" % level)

    def test_zopfli_raw_streams(self):
        tool = need_tool("zopfli", "zopfli")
        src = self.write_inputs()
        entries = []
        for name, data in INFLATE_DATA.items():
            iterations = "--i5" if len(data) > 300000 else "--i15"
            subprocess.run([tool, "--deflate", iterations, name], cwd=src, check=True)
            with open(os.path.join(src, name + ".deflate"), "rb") as f:
                raw = f.read()
            entries.append(Entry(name, data, method=8, compressed=raw))
        zipdata = zipwriter.build(entries)
        self.check_archive(zipdata, "zopfli", want_deflated=len(INFLATE_DATA))

    def test_advzip_insane(self):
        tool = need_tool("advzip", "advancecomp")
        out = os.path.join(self.tmp, "adv.zip")
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            for name, data in INFLATE_DATA.items():
                z.writestr(name, data)
        subprocess.run([tool, "-z", "-4", "-i", "3", "-q", out], check=True, stdin=subprocess.DEVNULL)
        with open(out, "rb") as f:
            self.check_archive(f.read(), "advzip")

    def test_zlib_levels_and_strategies(self):
        strategies = {"default": zlib.Z_DEFAULT_STRATEGY, "filtered": zlib.Z_FILTERED,
                      "huffman": zlib.Z_HUFFMAN_ONLY, "rle": zlib.Z_RLE, "fixed": zlib.Z_FIXED}
        for level in range(10):
            for sname, strategy in strategies.items():
                if level == 0 and sname != "default":
                    continue
                entries = []
                for name, data in INFLATE_DATA.items():
                    c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, strategy)
                    entries.append(Entry(name, data, method=8, compressed=c.compress(data) + c.flush()))
                zipdata = zipwriter.build(entries)
                path = self.bundle_raw(zipdata, name="z%d_%s" % (level, sname))
                r = harness.run(path, ["-t"], timeout=120)
                self.assertEqual(r.status, 0, "level %d %s: %r" % (level, sname, r))
                self.assertEqual(r.out.count(b"  OK\n"), len(INFLATE_DATA))
                r = harness.run(path, ["-p"], timeout=120)
                self.assertEqual(r.status, 0)
                # -p prints the entries in the archive's order, one after the other.
                self.assertTrue(r.out == b"".join(INFLATE_DATA.values()), "level %d %s" % (level, sname))


if __name__ == "__main__":
    unittest.main()


class BitWriter:
    def __init__(self):
        self.acc, self.n, self.out = 0, 0, bytearray()

    def bits(self, value, count):
        self.acc |= (value & ((1 << count) - 1)) << self.n
        self.n += count
        while self.n >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.n -= 8

    def code(self, value, length):  # Huffman codes go most significant bit first
        for i in range(length - 1, -1, -1):
            self.bits((value >> i) & 1, 1)

    def finish(self):
        if self.n:
            self.bits(0, 8 - self.n)
        return bytes(self.out)


def fixed_literal(w, byte):
    if byte < 144:
        w.code(0x30 + byte, 8)
    else:
        w.code(0x190 + byte - 144, 9)


class CorruptStreams(harness.BundleTestCase):
    """Streams that zlib rejects too, in a real archive after a good entry."""

    def run_pair(self, bad_stream):
        good = mixed(50000, 11)
        path = self.bundle([Entry("good", good, method=8),
                            Entry("bad", b"abc", method=8, compressed=bad_stream)])
        return harness.run(path, ["-t"])

    def test_distance_before_the_entry_start(self):
        # The good entry left 50000 bytes in the window; the bad one has produced one
        # byte when it asks for a copy from two bytes back.
        w = BitWriter()
        w.bits(1, 1)
        w.bits(1, 2)
        fixed_literal(w, ord("a"))
        w.code(1, 7)   # length symbol 257: 3 bytes
        w.code(1, 5)   # distance symbol 1: distance 2
        w.code(0, 7)   # end of block
        stream = w.finish()
        with self.assertRaises(zlib.error):
            zlib_inflate(stream)
        r = self.run_pair(stream)
        self.assertEqual(r.status, 2, r)
        # In test mode every message goes to standard output.
        self.assertIn(b"    testing: %-22s   OK\n" % b"good", r.out)
        self.assertIn(b"    testing: %-22s  \n  error:  invalid compressed data to inflate\n" % b"bad", r.out)

    def test_incomplete_literal_code_message(self):
        w = BitWriter()
        w.bits(1, 1)
        w.bits(2, 2)
        w.bits(0, 5)    # 257 literal/length codes
        w.bits(0, 5)    # 1 distance code
        w.bits(15, 4)   # 19 code-length lengths
        order = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]
        for sym in order:
            w.bits(4 if sym < 16 else 0, 3)
        for _ in range(257):
            w.code(9, 4)   # length 9 for every literal/length symbol: 257 of 512 patterns
        w.code(1, 4)       # distance length 1
        w.bits(0, 32)
        stream = w.finish()
        with self.assertRaises(zlib.error):
            zlib_inflate(stream)
        r = self.run_pair(stream)
        self.assertEqual(r.status, 2, r)
        self.assertIn(b"    testing: %-22s  (incomplete l-tree)  \n  error:  invalid compressed data to inflate\n"
                      % b"bad", r.out)
        # Quiet: no tree message and no action line; the error names the entry.
        path = os.path.join(self.tmp, "sfx")
        q = harness.run(path, ["-tq"])
        self.assertEqual(q.status, 2, q)
        self.assertNotIn(b"incomplete", q.out + q.err)
        self.assertIn(b"  error:  invalid compressed data to inflate bad\n", q.out)
        # Extracting: the messages go to standard error.
        x = harness.run(path, ["-o"])
        self.assertEqual(x.status, 2, x)
        self.assertEqual(x.err, b"(incomplete l-tree)  \n  error:  invalid compressed data to inflate\n")
