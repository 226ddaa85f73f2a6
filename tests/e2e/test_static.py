"""The shipped stub needs nothing on the machine it runs on and is hardened: a static
position-independent executable with no program interpreter and no shared library, every
relocation relative and applied at start and then read-only, a stack that is not
executable, loaded at another address on each run; and it runs in an empty chroot with an
empty environment (a stub of another machine under its emulator, copied in beside it)."""

import os
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

import harness
from harness import (BANNER, DF_1_NOW, DF_BIND_NOW, DT_FLAGS, DT_FLAGS_1, DT_NEEDED, ET_DYN, PF_X, PT_GNU_RELRO,
                     PT_GNU_STACK, PT_INTERP, RELATIVE, Elf, needs_static_stub)
from zipwriter import Entry, unix_mode


class Linking(unittest.TestCase):
    """The shipped stub is a static position-independent executable: loaded at a random
    address, with nothing to load but itself, its relocations read-only once applied and
    its stack not executable."""

    def setUp(self):
        needs_static_stub()
        self.elf = Elf(harness.stub_bytes())

    def test_position_independent_with_no_interpreter_and_no_needed_library(self):
        self.assertEqual(self.elf.type, ET_DYN, "the stub is not position independent")
        self.assertNotIn(PT_INTERP, self.elf.types())
        # A position-independent static executable keeps a dynamic section for its own
        # relocations; it must not name any library.
        self.assertNotIn(DT_NEEDED, [tag for tag, _v in self.elf.dynamic()], "the stub names a shared library")

    def test_every_relocation_is_relative(self):
        # The C library's start-up code of a static program applies relative relocations
        # only; any other would leave its pointer zero (as GNU ld for s390x emits them for
        # symbols that are not hidden).
        relative = RELATIVE.get(self.elf.machine)
        if relative is None:
            self.skipTest("no relative relocation type known for machine %d" % self.elf.machine)
        others = sorted(set(t for t in self.elf.relocation_types() if t != relative))
        self.assertEqual(others, [], "relocations of other types than relative (%d)" % relative)

    def test_stack_not_executable_and_relocations_bound_now(self):
        stack = self.elf.segment(PT_GNU_STACK)
        self.assertIsNotNone(stack, "no PT_GNU_STACK: the kernel may make the stack executable")
        self.assertEqual(stack[1] & PF_X, 0, "the stack is executable")
        self.assertIsNotNone(self.elf.segment(PT_GNU_RELRO), "no read-only relocations")
        dyn = dict(self.elf.dynamic())
        self.assertTrue(dyn.get(DT_FLAGS, 0) & DF_BIND_NOW or dyn.get(DT_FLAGS_1, 0) & DF_1_NOW,
                        "relocations are not all applied at start (no BIND_NOW)")


class Randomised(harness.BundleTestCase):
    """Each run of a bundle maps the stub at an address of its own, and its relocated
    data read-only: seen in /proc/PID/maps of a stub that blocks writing an entry to a
    pipe that nobody reads."""

    def setUp(self):
        needs_static_stub()
        if os.environ.get("VEXILSFX_RUNNER"):
            self.skipTest("under an emulator /proc/PID/maps shows the emulator's own mappings")
        try:
            with open("/proc/sys/kernel/randomize_va_space") as f:
                if f.read().strip() == "0":
                    self.skipTest("address randomisation is off on this machine (kernel.randomize_va_space = 0)")
        except OSError:
            self.skipTest("no /proc/sys/kernel/randomize_va_space: cannot tell whether the kernel randomises")
        super().setUp()
        # Far more than a pipe holds, so that the stub blocks in its first writes.
        self.path = self.bundle([Entry("big", b"\xa5" * (4 << 20))])

    def mappings_of_a_blocked_run(self):
        """(start, end, permissions, file offset) of each mapping of the bundle's file."""
        p = subprocess.Popen([self.path, "-p", "big"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        try:
            # Once anything has reached the pipe, the stub is in main: loaded, relocated
            # and its relocations protected.
            deadline = time.monotonic() + 20
            while not harness._input_pending(p.stdout.fileno()):
                self.assertIsNone(p.poll(), "the stub ended before writing")
                self.assertLess(time.monotonic(), deadline, "the stub wrote nothing")
                time.sleep(0.01)
            out = []
            with open("/proc/%d/maps" % p.pid) as f:
                for line in f:
                    fields = line.split()
                    if len(fields) >= 6 and fields[5] == os.path.realpath(self.path):
                        start, end = (int(x, 16) for x in fields[0].split("-"))
                        out.append((start, end, fields[1], int(fields[2], 16)))
            return out
        finally:
            p.kill()
            p.communicate()

    def test_two_runs_map_the_stub_at_different_addresses(self):
        bases = []
        for _ in range(3):
            maps = self.mappings_of_a_blocked_run()
            self.assertTrue(maps, "the bundle's file is not mapped")
            bases.append(min(start - offset for start, _e, _p, offset in maps))
        self.assertGreater(len(set(bases)), 1, "every run loads the stub at %#x" % bases[0])

    def test_relocated_data_is_read_only_while_running(self):
        elf = Elf(harness.stub_bytes())
        _t, _f, _off, va, _fs, memsz = elf.segment(PT_GNU_RELRO)
        maps = self.mappings_of_a_blocked_run()
        base = min(start - offset for start, _e, _p, offset in maps) if elf.type == ET_DYN else 0
        page = os.sysconf("SC_PAGE_SIZE")
        first, last = (base + va) // page * page, (base + va + memsz) // page * page
        self.assertGreater(last, first, "the read-only relocations fill no whole page")
        covering = [(s, e, perms) for s, e, perms, _o in maps if s < last and e > first]
        self.assertTrue(covering, "the relocated data is not mapped from the file")
        for s, e, perms in covering:
            self.assertNotIn("w", perms, "the relocated data at %#x-%#x is writable" % (s, e))


class EmptyRoot(harness.BundleTestCase):
    """The bundle alone in an otherwise empty root directory, run with env -i."""

    DATA = b"payload\n" * 500

    def setUp(self):
        needs_static_stub()
        if os.geteuid() != 0:
            self.skipTest("chroot needs root (run the suite as root to check the empty root)")
        # A stub of another machine runs under its emulator, which must then be a static
        # executable too, copied into the root beside the bundle.
        self.runner = os.environ.get("VEXILSFX_RUNNER")
        if self.runner:
            with open(self.runner, "rb") as fh:
                if PT_INTERP in Elf(fh.read()).types():
                    self.skipTest("the emulator %s is not static: it cannot run in an empty root" % self.runner)
        super().setUp()
        self.root = self.subdir("root")
        os.chmod(self.root, 0o755)
        data = harness.bundle_with(self.tmp, [
            Entry("dir/", b"", external_attr=unix_mode(0o40755)),
            Entry("dir/a.txt", self.DATA, method=8, external_attr=unix_mode(0o100644)),
            Entry("link", b"dir/a.txt", external_attr=unix_mode(0o120777)),
        ], name="bundle.built")
        shutil.move(data, os.path.join(self.root, "bundle"))
        if self.runner:
            shutil.copy(self.runner, os.path.join(self.root, "emulator"))
        os.mkdir(os.path.join(self.root, "dev"))
        for name, minor in (("null", 3),):
            os.mknod(os.path.join(self.root, "dev", name), 0o666 | stat.S_IFCHR, os.makedev(1, minor))

    def chroot(self, *args):
        chroot = shutil.which("chroot") or "/usr/sbin/chroot"
        emulator = ["/emulator"] if self.runner else []
        p = subprocess.run(["/usr/bin/env", "-i", chroot, self.root, *emulator, "/bundle", *args], cwd=self.tmp,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        return p.returncode, p.stdout, p.stderr

    def test_test_and_extract_in_an_empty_root(self):
        self.assertEqual(sorted(os.listdir(self.root)), ["bundle", "dev"] + (["emulator"] if self.runner else []))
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
        got.pop("emulator", None)
        self.assertEqual(got, {"dir": "/", "dir/a.txt": self.DATA, "link": "-> dir/a.txt"})
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.root, "dir/a.txt")).st_mode), 0o644)


if __name__ == "__main__":
    unittest.main()
