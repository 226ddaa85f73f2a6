"""First checks of the built stub: without an archive, and with one stored entry."""

import os
import shutil
import unittest

import harness
from harness import BANNER, NO_END_SIG
from zipwriter import Entry, unix_mode


def testing_line(name):
    return b"    testing: %-22s   OK\n" % name


class Smoke(harness.BundleTestCase):
    def test_stub_without_archive(self):
        path = os.path.join(self.tmp, "sfx")
        shutil.copy(harness.stub_path(), path)
        r = harness.run(path)
        self.assertEqual((r.status, r.out, r.err), (2, BANNER, NO_END_SIG))

    def test_one_stored_entry_tested(self):
        for adjust in (False, True):
            with self.subTest(adjust=adjust):
                path = self.bundle([Entry("hello.txt", b"hello, world\n",
                                          external_attr=unix_mode(0o100644))], adjust=adjust)
                r = harness.run(path, ["-t"])
                self.assertEqual(r.err, b"")
                self.assertEqual(r.out, BANNER + testing_line(b"hello.txt")
                                 + b"No errors detected in compressed data of ./sfx.\n")
                self.assertEqual(r.status, 0)
                self.assertEqual(sorted(os.listdir(self.tmp)), ["sfx"])


if __name__ == "__main__":
    unittest.main()
