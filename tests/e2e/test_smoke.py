"""First checks of the built stub: without an archive, and with one stored entry."""

import os
import shutil
import subprocess
import unittest

import harness
from harness import BANNER, NO_END_SIG, tline
from zipwriter import Entry, unix_mode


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
                self.assertEqual(r.out, BANNER + tline(b"hello.txt")
                                 + b"No errors detected in compressed data of ./sfx.\n")
                self.assertEqual(r.status, 0)
                self.assertEqual(sorted(os.listdir(self.tmp)), ["sfx"])

    def test_needs_only_the_c_library(self):
        r = subprocess.run(["ldd", harness.stub_path()], capture_output=True, text=True)
        if "statically linked" in r.stdout or "not a dynamic executable" in r.stderr:
            self.skipTest("a static stub links no library (test_static checks it)")
        libs = [line.split()[0] for line in r.stdout.splitlines() if line.strip()]
        if any("asan" in lib or "ubsan" in lib for lib in libs):
            self.skipTest("a sanitizer build links its run-time libraries")
        for lib in libs:
            self.assertTrue(lib.startswith(("linux-vdso", "linux-gate", "libc.so", "/lib")) or "ld-linux" in lib,
                            "unexpected run-time dependency %s in:\n%s" % (lib, r.stdout))


if __name__ == "__main__":
    unittest.main()
