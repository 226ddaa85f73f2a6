"""The shipped stub needs nothing on the machine it runs on: no program
interpreter, no shared library, and it runs in an empty chroot with an empty
environment."""

import os
import shutil
import stat
import struct
import subprocess
import tempfile
import unittest

import harness
from harness import BANNER
from zipwriter import Entry, unix_mode

PT_INTERP = 3
PT_DYNAMIC = 2
DT_NEEDED = 1


def elf_segments(data):
    """(type, offset, filesz) of each program header of a 64-bit little-endian ELF file."""
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise AssertionError("not a 64-bit little-endian ELF file")
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    out = []
    for i in range(phnum):
        p_type, _flags, p_offset, _va, _pa, p_filesz = struct.unpack_from("<IIQQQQ", data, phoff + i * phentsize)
        out.append((p_type, p_offset, p_filesz))
    return out


def needs_static_stub():
    harness.stub_path()
    if os.environ.get("VEXILSFX_STATIC_STUB") != "1":
        raise unittest.SkipTest("the stub under test is a glibc build (VEXILSFX_STATIC_STUB is not 1)")


class Linking(unittest.TestCase):
    def setUp(self):
        needs_static_stub()

    def test_no_interpreter_and_no_needed_library(self):
        data = harness.stub_bytes()
        segments = elf_segments(data)
        self.assertNotIn(PT_INTERP, [t for t, _o, _s in segments])
        # A position-independent static executable keeps a dynamic section for its own
        # relocations; it must not name any library.
        for t, off, size in segments:
            if t == PT_DYNAMIC:
                for i in range(0, size, 16):
                    tag, _val = struct.unpack_from("<qQ", data, off + i)
                    self.assertNotEqual(tag, DT_NEEDED, "the stub names a shared library")
                    if tag == 0:
                        break


class EmptyRoot(harness.BundleTestCase):
    """The bundle alone in an otherwise empty root directory, run with env -i."""

    DATA = b"payload\n" * 500

    def setUp(self):
        needs_static_stub()
        if os.geteuid() != 0:
            self.skipTest("chroot needs root (run the suite as root to check the empty root)")
        if os.environ.get("VEXILSFX_RUNNER"):
            self.skipTest("a stub of another machine cannot run alone in an empty root")
        super().setUp()
        self.root = self.subdir("root")
        os.chmod(self.root, 0o755)
        data = harness.bundle_with(self.tmp, [
            Entry("dir/", b"", external_attr=unix_mode(0o40755)),
            Entry("dir/a.txt", self.DATA, method=8, external_attr=unix_mode(0o100644)),
            Entry("link", b"dir/a.txt", external_attr=unix_mode(0o120777)),
        ], name="bundle.built")
        shutil.move(data, os.path.join(self.root, "bundle"))
        os.mkdir(os.path.join(self.root, "dev"))
        for name, minor in (("null", 3),):
            os.mknod(os.path.join(self.root, "dev", name), 0o666 | stat.S_IFCHR, os.makedev(1, minor))

    def chroot(self, *args):
        chroot = shutil.which("chroot") or "/usr/sbin/chroot"
        p = subprocess.run(["/usr/bin/env", "-i", chroot, self.root, "/bundle", *args], cwd=self.tmp,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        return p.returncode, p.stdout, p.stderr

    def test_test_and_extract_in_an_empty_root(self):
        self.assertEqual(sorted(os.listdir(self.root)), ["bundle", "dev"])
        self.assertEqual(self.chroot("-t"), (0, BANNER
                         + b"    testing: dir/                     OK\n"
                         + b"    testing: dir/a.txt                OK\n"
                         + b"    testing: link                     OK\n"
                         + b"No errors detected in compressed data of /bundle.\n", b""))
        status, out, err = self.chroot()
        self.assertEqual((status, err), (0, b""), out)
        self.assertEqual(out, BANNER
                         + b"   creating: dir/\n"
                         + b"  inflating: dir/a.txt               \n"
                         + b"    linking: link                    -> dir/a.txt \n")
        got = harness.contents(self.root)
        del got["bundle"], got["dev"], got["dev/null"]
        self.assertEqual(got, {"dir": "/", "dir/a.txt": self.DATA, "link": "-> dir/a.txt"})
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.root, "dir/a.txt")).st_mode), 0o644)


if __name__ == "__main__":
    unittest.main()
