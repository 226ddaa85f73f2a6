"""Hostile bundles and hostile trees that slipped past the first round of
hardening, end to end.
"""

import os
import select
import shutil
import subprocess
import unittest

import harness
from harness import BANNER, run
from test_existing import q
from test_extract import Case, creating, d, f, xline
from test_hardening_fs import CANT_CREATE, OUTSIDE
from test_installer import LICENSE, TEMPDIR, WRITTEN, InstallerCase, command, record

# Bytes a terminal would act on, next to well-formed UTF-8 that must pass as it is:
# the 8-bit CSI, a lone C1 byte, ESC, "é", U+009B written as UTF-8 (the same CSI to a
# UTF-8 terminal), a cut-off sequence.
HOSTILE = b"a\x9b2Jb \x85 \x1b[1m \xc3\xa9 \xc2\x9b \xe2\x82"


class TextFromTheBundle(InstallerCase):
    """Every text of the bundle shown on the terminal renders the C1 controls
    that are not part of well-formed UTF-8 visibly, as names do."""

    def test_license(self):
        self.make(record(LICENSE, HOSTILE))
        r = self.sfx(stdin=b"n\n")
        self.assertEqual((r.status, r.out), (12, BANNER))
        self.assertEqual(r.err, b"a\\2332Jb \\205 ^[[1m \xc3\xa9 \\302\\233 \xe2\\202\n"
                                b"Do you accept the license? [y/n] license not accepted; nothing extracted\n")
        self.assertEqual(self.written(), {})

    def test_license_long_enough_to_be_shown_in_pieces(self):
        # Every rendering fits in the pieces the text is shown in, whatever byte ends one.
        for pad in range(4):
            with self.subTest(pad=pad):
                self.make(record(LICENSE, b"x" * pad + b"\x9b\xc3\xa9" * 2000))
                r = self.sfx(stdin=b"n\n")
                self.assertEqual(r.status, 12)
                self.assertEqual(r.err.split(b"\nDo you")[0], b"x" * pad + b"\\233\xc3\xa9" * 2000)


class TemporaryDirectoryRemoval(InstallerCase):
    """The removal of the temporary directory stays on its file system: a mount
    the command left in it (of /dev or /proc for a chroot, say) is not emptied."""

    def mount(self, *args):
        return subprocess.run(["mount", *args], capture_output=True).returncode == 0

    def test_a_mount_left_by_the_command_is_not_emptied(self):
        if os.geteuid() != 0:
            self.skipTest("mounts need root")
        # The file system mounted is a tmpfs of the test's own, never a real one.
        victim = self.subdir("victim")
        if not self.mount("-t", "tmpfs", "vexil-audit", victim):
            self.skipTest("mounts are not allowed here")
        self.addCleanup(subprocess.run, ["umount", "-l", victim], capture_output=True)
        os.mkdir(os.path.join(victim, "sub"), 0o500)
        with open(os.path.join(victim, "keep"), "wb") as fh:
            fh.write(b"keep\n")
        tmpdir = self.subdir("tmpdir")
        self.make(record(TEMPDIR), command("/bin/sh", "-c", 'mkdir m && mount --bind "$1" m', "sh", victim))
        r = self.sfx(["-qq"], env={"TMPDIR": tmpdir})
        (where,) = os.listdir(tmpdir)
        where = os.path.join(tmpdir, where)
        self.addCleanup(subprocess.run, ["umount", "-l", os.path.join(where, "m")], capture_output=True)
        self.assertEqual(sorted(os.listdir(victim)), ["keep", "sub"])
        self.assertEqual(os.stat(victim + "/sub").st_mode & 0o777, 0o500)
        # What stays is named, the mount point first, and the run says so in its status.
        self.assertEqual((r.status, r.out), (1, b""))
        self.assertEqual(r.err, b"warning:  can't remove %s/m (a mount point)\n"
                                b"warning:  can't remove %s (Directory not empty)\n" % (where.encode(), where.encode()))
        self.assertEqual(os.listdir(where), ["m"])


class TemporaryDirectoryWithoutTheCommand(InstallerCase):
    """-N on a bundle that extracts into a temporary directory keeps the files:
    removing them would leave nothing of a run that reports success."""

    def test_files_kept(self):
        tmpdir = self.subdir("tmpdir")
        self.make(record(TEMPDIR), command("/bin/false"))
        for args, out, shown in ((["-q", "-N"], BANNER, True), (["-qq", "-N"], b"", False)):
            with self.subTest(args=args):
                r = self.sfx(args, env={"TMPDIR": tmpdir})
                (where,) = os.listdir(tmpdir)
                where = os.path.join(tmpdir, where)
                self.addCleanup(shutil.rmtree, where, True)
                self.assertEqual((r.status, r.out), (0, out))
                self.assertEqual(r.err, b"files kept in %s\n" % where.encode() if shown else b"")
                self.assertEqual(self.written(where), WRITTEN)
                shutil.rmtree(where)
        # Without -N the command runs and its status is the run's; the files go.
        r = self.sfx(["-qq"], env={"TMPDIR": tmpdir})
        self.assertEqual((r.status, os.listdir(tmpdir)), (1, []))


class LinksToNothingOnThePath(Case):
    """A planted link on an entry's path that leads to nothing: inside the tree
    the name is taken and nothing can be made under it; a missing name outside
    the tree is still a way out of it."""

    def setUp(self):
        super().setUp()
        os.mkdir(os.path.join(self.out, "sub"))
        os.symlink("nowhere", os.path.join(self.out, "dangling"))
        os.symlink("sub/missing", os.path.join(self.out, "deeper"))
        os.symlink("/nonexistent-vexil-audit/dir", os.path.join(self.out, "outabs"))
        self.make([f("dangling/a", b"1"), f("deeper/b", b"2"), f("outabs/c", b"3"), f("new", b"4")])

    def test_directories_may_be_made(self):
        self.check(self.sfx(), 2, BANNER + xline(b"new"),
                   CANT_CREATE % (b"dangling", b"dangling/a") + CANT_CREATE % (b"deeper", b"deeper/b")
                   + OUTSIDE % (b"outabs", b"outabs/c"))
        self.assertEqual(sorted(self.contents()), ["dangling", "deeper", "new", "outabs", "sub"])

    def test_freshen_skips_what_does_not_exist(self):
        # -f makes no directory: a missing one inside the tree skips its entry without a
        # word, as every missing directory does; the way out is still refused.
        self.check(self.sfx(["-f"]), 2, BANNER, OUTSIDE % (b"outabs", b"outabs/c"))
        self.assertEqual(sorted(self.contents()), ["dangling", "deeper", "outabs", "sub"])


class RacingTheRun(Case):
    """Someone who can write the tree swaps a directory of the run for a link out
    of it, and back, while the run waits at a question between the files that go
    into it: the files after the swap are refused, nothing and no metadata change
    lands outside, and the files after the swap back go where they belong."""

    def converse(self, steps):
        """Run ./sfx; at each (question, act) of steps in turn, as the question shows on
        standard error, call act() and answer "y"."""
        p = subprocess.Popen(["./sfx"], cwd=self.out, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=self.env())
        err = b""
        try:
            for question, act in steps:
                while question not in err:
                    ready, _, _ = select.select([p.stderr], [], [], 60)
                    self.assertTrue(ready, "no question %r: %r" % (question, err))
                    chunk = os.read(p.stderr.fileno(), 65536)
                    self.assertTrue(chunk, "the run ended before %r: %r" % (question, err))
                    err += chunk
                act()
                p.stdin.write(b"y\n")
                p.stdin.flush()
            out, rest = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        return p.returncode, out, err + rest

    def race(self, swapped):
        files = [f("d/sub/f%02d" % i, b"%d" % i) for i in range(15)]
        names = [e.name.encode() for e in files]
        for restored in (True, False):
            with self.subTest(restored=restored):
                self.clear()
                outside = self.outside_dir()
                os.chmod(outside, 0o755)
                os.utime(outside, (1000000000, 1000000000))
                for n in ("q1", "q2"):
                    with open(os.path.join(self.out, n), "wb") as fh:
                        fh.write(b"old")
                self.make([d("d/", 0o040700), d("d/sub/", 0o040700)] + files[:5] + [f("q1", b"1")] + files[5:10]
                          + [f("q2", b"2")] + files[10:])
                victim = os.path.join(self.out, swapped)
                parked = victim + ".real"

                def swap():
                    os.rename(victim, parked)
                    os.symlink(outside, victim)

                def back():
                    if restored:
                        os.unlink(victim)
                        os.rename(parked, victim)
                status, out, err = self.converse([(q(b"q1"), swap), (q(b"q2"), back)])

                def refused(some):
                    return b"".join(OUTSIDE % (swapped.encode(), n) for n in some)
                want_err = q(b"q1") + refused(names[5:10]) + q(b"q2")
                if not restored:
                    want_err += refused(names[10:]) + b"warning:  d/sub/ is not the directory created; attributes not set\n"
                    if swapped == "d":
                        want_err += b"warning:  d/ is not the directory created; attributes not set\n"
                self.assertEqual(err, want_err)
                self.assertEqual((status, out), (2, BANNER + creating(b"d/") + creating(b"d/sub/")
                                                 + b"".join(xline(n) for n in names[:5]) + xline(b"q1") + xline(b"q2")
                                                 + (b"".join(xline(n) for n in names[10:]) if restored else b"")))
                self.assertEqual(os.listdir(outside), [])
                st = os.stat(outside)
                self.assertEqual((st.st_mode & 0o7777, int(st.st_mtime)), (0o755, 1000000000))
                kept = [0, 1, 2, 3, 4] + ([10, 11, 12, 13, 14] if restored else [])
                real = "d/sub" if restored else swapped + ".real" + ("/sub" if swapped == "d" else "")
                c = self.contents()
                self.assertEqual({k: v for k, v in c.items() if k.endswith(tuple("f%02d" % i for i in range(15)))},
                                 {"%s/f%02d" % (real, i): b"%d" % i for i in kept})
                self.assertEqual((c["q1"], c["q2"]), (b"1", b"2"))
                if restored:
                    # Back in place, the directories get their attributes.
                    self.assertEqual((self.mode("d"), self.mode("d/sub")), (0o700, 0o700))

    def test_top_directory_swapped(self):
        self.race("d")

    def test_deep_directory_swapped(self):
        self.race("d/sub")


if __name__ == "__main__":
    unittest.main()
