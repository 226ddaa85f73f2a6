"""A bundle between 2 and 4 GiB: a stored entry larger than 2 GiB, then a
small entry whose local header lies beyond the 2 GiB mark.

The archive is written by a streaming writer (the data come from a repeating
pattern of a prime length, so that a position off by anything but a multiple
of it changes the CRC), appended to the stub, tested, read from (-p of the
small entry) and extracted; the big file is checked by size and by a CRC
computed while reading it back, never held in memory.  The same is done with
the offsets adjusted to count the stub.  Everything is deleted as soon as it
has been checked.  The test is skipped only when the temporary directory's
file system lacks the space for the bundle and the extracted copy.
"""

import os
import random
import shutil
import struct
import unittest
import zlib

import harness
import zipwriter
from harness import BANNER, tline

BIG_SIZE = 2 ** 31 + 160 * 2 ** 20          # 2.16 GiB
UNIT = random.Random(65521).randbytes(65521)  # a prime number of bytes
CHUNK = UNIT * 32                           # about 2 MiB per write
BIG_NAME = b"big.bin"
SMALL_NAME = b"after.txt"
SMALL_DATA = b"written after more than 2 GiB of stored data\n"
DOS_TIME, DOS_DATE = 0x6000, 0x5263         # 2021-03-03 12:00:00
MODE = 0o100644


def pattern(size):
    """The big entry's data, piece by piece."""
    left = size
    while left > 0:
        piece = CHUNK if left >= len(CHUNK) else CHUNK[:left]
        left -= len(piece)
        yield piece


def local_header(name, crc, size):
    return struct.pack("<4sHHHHHIIIHH", b"PK\x03\x04", 10, 0, 0, DOS_TIME, DOS_DATE,
                       crc, size, size, len(name), 0) + name


def central_header(name, crc, size, offset):
    return struct.pack("<4sBBHHHHHIIIHHHHHII", b"PK\x01\x02", 30, 3, 10, 0, 0, DOS_TIME, DOS_DATE,
                       crc, size, size, len(name), 0, 0, 0, 0, MODE << 16, offset) + name


def write_bundle(path, stub):
    """Stub + archive; returns (big CRC, offset of the archive's central
    directory relative to the archive, small entry's offset)."""
    with open(path, "wb") as f:
        f.write(stub)
        # The CRC goes into the local header once the data have been written.
        f.write(local_header(BIG_NAME, 0, BIG_SIZE))
        crc = 0
        for piece in pattern(BIG_SIZE):
            crc = zlib.crc32(piece, crc)
            f.write(piece)
        small_offset = f.tell() - len(stub)
        f.write(local_header(SMALL_NAME, zlib.crc32(SMALL_DATA), len(SMALL_DATA)) + SMALL_DATA)
        cd_offset = f.tell() - len(stub)
        f.seek(len(stub) + 14)
        f.write(struct.pack("<I", crc))
    os.chmod(path, 0o755)
    return crc, cd_offset, small_offset


def write_directory(path, stub_len, crc, cd_offset, small_offset, delta):
    """(Re)write the central directory and the end record at cd_offset, with
    every offset raised by delta."""
    cd = (central_header(BIG_NAME, crc, BIG_SIZE, 0 + delta)
          + central_header(SMALL_NAME, zlib.crc32(SMALL_DATA), len(SMALL_DATA), small_offset + delta))
    with open(path, "r+b") as f:
        f.seek(stub_len + cd_offset)
        f.write(cd + zipwriter.end_record(disk_entries=2, total_entries=2, central_size=len(cd),
                                          central_offset=cd_offset + delta))
        f.truncate()


class LargeArchive(harness.BundleTestCase):
    def test_stored_entry_above_2_gib(self):
        stub = harness.stub_bytes()
        bundle_size = len(stub) + BIG_SIZE + 200
        self.assertTrue(2 ** 31 < bundle_size < 2 ** 32)
        # The bundle, the extracted copy and room to spare.
        need = 3 * bundle_size
        free = shutil.disk_usage(self.tmp).free
        if free < need:
            self.skipTest("not enough disk space for a %.1f GiB bundle and its extraction: %s has "
                          "%.1f GiB free, %.1f GiB needed" % (bundle_size / 2 ** 30, self.tmp,
                                                              free / 2 ** 30, need / 2 ** 30))
        path = os.path.join(self.tmp, "sfx")
        crc, cd_offset, small_offset = write_bundle(path, stub)
        self.assertGreater(small_offset, 2 ** 31)

        for delta in (0, len(stub)):
            with self.subTest(adjusted=bool(delta)):
                write_directory(path, len(stub), crc, cd_offset, small_offset, delta)
                self.assertEqual(os.path.getsize(path), len(stub) + cd_offset + 2 * 46
                                 + len(BIG_NAME) + len(SMALL_NAME) + 22)

                r = harness.run(path, ["-t"], timeout=600)
                self.assertEqual((r.status, r.err), (0, b""))
                self.assertEqual(r.out, BANNER + tline(BIG_NAME) + tline(SMALL_NAME)
                                 + b"No errors detected in compressed data of ./sfx.\n")

                r = harness.run(path, ["-p", SMALL_NAME], timeout=600)
                self.assertEqual((r.status, r.out, r.err), (0, SMALL_DATA, b""))

                if delta:
                    continue
                dest = self.subdir("out")
                r = harness.run(path, [], cwd=dest, timeout=600)
                self.assertEqual((r.status, r.err), (0, b""))
                self.assertEqual(r.out, BANNER + b" extracting: %-22s  \n" % BIG_NAME
                                 + b" extracting: %-22s  \n" % SMALL_NAME)
                big = os.path.join(dest, "big.bin")
                self.assertEqual(os.path.getsize(big), BIG_SIZE)
                self.assertEqual(harness.file_crc(big), crc)
                os.unlink(big)
                with open(os.path.join(dest, "after.txt"), "rb") as f:
                    self.assertEqual(f.read(), SMALL_DATA)
                shutil.rmtree(dest)
        os.unlink(path)


if __name__ == "__main__":
    unittest.main()
