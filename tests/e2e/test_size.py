"""Every bundle carries the stub: the shipped x86-64 stub is a static executable of at
most 128 KiB."""

import struct
import unittest

import harness
from harness import EM_X86_64, PT_INTERP, elf_segments, needs_static_stub

LIMIT = 131072


class Size(unittest.TestCase):
    def setUp(self):
        needs_static_stub()

    def test_static_x86_64_stub_fits_in_128_kib(self):
        data = harness.stub_bytes()
        machine, = struct.unpack_from("<H", data, 0x12)
        if machine != EM_X86_64:
            self.skipTest("the stub under test is not the x86-64 one (e_machine %d)" % machine)
        self.assertNotIn(PT_INTERP, [t for t, _o, _s in elf_segments(data)], "the stub is not static")
        self.assertLessEqual(len(data), LIMIT, "the stub is %d bytes, %d over the limit" % (len(data), len(data) - LIMIT))

    def test_nothing_behind_the_loaded_bytes(self):
        # The file ends with the last byte a program header loads: no section headers
        # or other unloaded bytes travel with each bundle.
        data = harness.stub_bytes()
        end = max(off + size for _t, off, size in elf_segments(data))
        self.assertEqual(len(data), end)
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shnum, = struct.unpack_from("<H", data, 0x3C)
        self.assertEqual((shoff, shnum), (0, 0))


if __name__ == "__main__":
    unittest.main()
