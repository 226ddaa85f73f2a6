"""Stored entries of every size around the input block, the 32 KiB piece and the large
reads, starting anywhere in a block: extracted, tested and printed byte for byte, and,
when a write fails part way, the CRC covers exactly the pieces handed to the output, as
it does when the bytes are gathered one at a time.
"""

import os
import resource
import signal
import unittest
import zlib

from harness import BANNER
from harness import Case, action, f, xline

K32 = 32768
SIZES = [0, 1, 8191, 8192, 8193, K32 - 1, K32, K32 + 1, 4 * K32 - 1, 4 * K32, 4 * K32 + 1, 8 * K32 + 5,
         (1 << 20) + 3]


def data(n, seed):
    return bytes((i * 131 + (i >> 9) + seed) & 0xFF for i in range(n))


class StoredSizes(Case):
    def setUp(self):
        super().setUp()
        # Odd sizes in front move each entry's start through the input block.
        self.entries = []
        for i, n in enumerate(SIZES):
            self.entries.append(f("pad%02d" % i, data(1000 + 777 * i, i)))
            self.entries.append(f("e%02d" % i, data(n, 7 * i)))
        self.make(self.entries)

    def test_extract_test_and_print(self):
        r = self.sfx(["-q"])
        self.check(r, 0, BANNER)
        for e in self.entries:
            with self.subTest(name=e.name, size=len(e.data)):
                with open(os.path.join(self.out, e.name), "rb") as fh:
                    self.assertTrue(fh.read() == e.data)
        r = self.sfx(["-tq"])
        self.check(r, 0, BANNER + b"No errors detected in compressed data of ./sfx.\n")
        r = self.sfx(["-p"])
        self.assertEqual(r.status, 0)
        self.assertTrue(r.out == b"".join(e.data for e in self.entries))


class WriteFailsPartWay(Case):
    def test_crc_covers_the_pieces_handed_over(self):
        # The large reads hand four pieces to the output in one write; when it fails,
        # the pieces counted are those up to the one it failed in, as with a write per
        # piece: in the first piece of a read, inside a later one and at a piece's start.
        body = data(300000, 3)
        self.make([f("pad", b"p" * 5000), f("big", body)])
        for limit in (40000, 2 * K32, 3 * K32 + 5, 4 * K32 + 1, 6 * K32, 8 * K32 + 1):
            with self.subTest(limit=limit):
                def small_files():
                    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
                r = self.sfx(["-o"], stdin=b"y\n", preexec=small_files)
                # The copy stops after the piece that crosses the limit.
                crc = zlib.crc32(body[:(limit // K32 + 1) * K32])
                self.check(r, 2, BANNER + xline(b"pad") + action(b"extract", b"big"),
                           b"\nbig:  write error (disk full?).  Continue? (y/n/^C) "
                           b" bad CRC %08x  (should be %08x)\n" % (crc, zlib.crc32(body)))
                self.assertEqual(os.path.getsize(os.path.join(self.out, "big")), limit)


if __name__ == "__main__":
    unittest.main()
