"""Symbolic links end to end: the link entries of an archive, made only after every
other entry so that no entry is ever written through one, with their targets, times and
the ways they fail; and links that already stand in the tree under an output name,
which are removed and never written through."""

import calendar
import os
import subprocess
import tempfile
import unittest

from harness import (BANNER, DOS_T, NOT_DIR, Case, action, bad_crc, crc, creating, d, f, link, lline, q,
                     tline, xline)
from zipwriter import Entry, dos_datetime, ut_extra, ux_new_extra


# ------------------------------------------------------------------ link entries of the archive

class ArchiveLinks(Case):
    def test_absolute_link_then_a_file_through_it(self):
        outside = self.outside_dir()
        target = outside.encode()
        self.make([link("lnk", target), f("lnk/x", b"escaped"), f("after", b"a")])
        self.check(self.sfx(), 2, BANNER + lline(b"lnk", target) + xline(b"after"), NOT_DIR % (b"lnk", b"lnk/x"))
        self.assertEqual(os.listdir(outside), [])
        self.assertEqual(self.contents(), {"lnk": "-> " + outside, "after": b"a"})

    def test_relative_link_upwards_then_a_file_through_it(self):
        self.make([link("lnk", b".."), f("lnk/evil", b"escaped"), d("sub/"), link("sub/up", b"../.."),
                   f("sub/up/evil2", b"escaped")])
        self.check(self.sfx(), 2, BANNER + lline(b"lnk", b"..") + creating(b"sub/") + lline(b"sub/up", b"../.."),
                   NOT_DIR % (b"lnk", b"lnk/evil") + NOT_DIR % (b"sub/up", b"sub/up/evil2"))
        self.assertEqual(sorted(os.listdir(self.tmp)), ["out"])
        self.assertEqual(self.contents(), {"lnk": "-> ..", "sub": "/", "sub/up": "-> ../.."})

    def test_link_to_a_directory_of_the_archive_then_files_through_it(self):
        # Even a link inside the tree is not followed during the run.
        self.make([d("real/"), link("alias", b"real"), f("alias/x", b"x"), f("real/y", b"y")])
        self.check(self.sfx(), 2, BANNER + creating(b"real/") + lline(b"alias", b"real") + xline(b"real/y"),
                   NOT_DIR % (b"alias", b"alias/x"))
        self.assertEqual(self.contents(), {"real": "/", "real/y": b"y", "alias": "-> real"})

    def test_placeholder_replaced_by_a_later_entry_is_not_made_a_link(self):
        outside = self.outside_dir()
        self.make([link("lnk", outside.encode()), f("lnk", b"plain data")])
        self.check(self.sfx(["-o"]), 0, BANNER + lline(b"lnk", outside.encode()) + xline(b"lnk"))
        self.assertEqual(self.contents(), {"lnk": b"plain data"})
        # The same with a "y" to the question about the placeholder.
        self.clear()
        self.check(self.sfx(stdin=b"y\n"), 0, BANNER + lline(b"lnk", outside.encode()) + xline(b"lnk"), q(b"lnk"))
        self.assertEqual(self.contents(), {"lnk": b"plain data"})
        # Answered "n", the placeholder stays and becomes the link.
        self.clear()
        self.check(self.sfx(stdin=b"n\n"), 0, BANNER + lline(b"lnk", outside.encode()), q(b"lnk"))
        self.assertEqual(self.contents(), {"lnk": "-> " + outside})
        self.assertEqual(os.listdir(outside), [])

    def test_later_link_entry_replaces_a_file(self):
        self.make([f("lnk", b"plain"), link("lnk", b"target")])
        self.check(self.sfx(["-o"]), 0, BANNER + xline(b"lnk") + lline(b"lnk", b"target"))
        self.assertEqual(self.contents(), {"lnk": "-> target"})

    def test_two_link_entries_of_one_name(self):
        self.make([link("lnk", b"first"), link("lnk", b"second")])
        self.check(self.sfx(["-o"]), 0, BANNER + lline(b"lnk", b"first") + lline(b"lnk", b"second"))
        self.assertEqual(self.contents(), {"lnk": "-> second"})

    def test_links_do_not_disturb_directory_times(self):
        self.make([d("d/", local_extra=ut_extra(mtime=1234567890)), link("d/lnk", b"../elsewhere"),
                   f("d/file", b"f")])
        self.check(self.sfx(), 0, BANNER + creating(b"d/") + lline(b"d/lnk", b"../elsewhere") + xline(b"d/file"))
        self.assertEqual(int(self.mtime("d")), 1234567890)
        self.assertEqual(self.tree()["d/lnk"], ("l", None, "../elsewhere", None))

    def test_links_made_before_a_read_only_directory_is_closed(self):
        user = self.as_nobody()
        self.make([d("ro/", 0o040555), link("ro/lnk", b"../target"), f("ro/f", b"f")])
        self.check(self.sfx(user=user), 0, BANNER + creating(b"ro/") + lline(b"ro/lnk", b"../target") + xline(b"ro/f"))
        self.assertEqual(self.mode("ro"), 0o555)
        self.assertEqual(self.tree()["ro/lnk"], ("l", None, "../target", None))

    def test_link_entries_tested_or_printed_as_data(self):
        self.make([link("lnk", b"/etc/passwd"), link("empty", b"")])
        self.check(self.sfx(["-t"]), 0, BANNER + tline(b"lnk") + tline(b"empty")
                   + b"No errors detected in compressed data of ./sfx.\n")
        self.check(self.sfx(["-p"]), 0, b"/etc/passwd")
        # A link entry of size 0 is an empty file.
        self.check(self.sfx(), 0, BANNER + lline(b"lnk", b"/etc/passwd") + xline(b"empty"))
        self.assertEqual(self.tree()["empty"], ("f", 0o777, b"", DOS_T))

    def test_link_that_cannot_be_made(self):
        target = b"t" * 5000                    # longer than any path the system takes
        self.make([link("lnk", target), f("after", b"a")])
        # Not made: a warning, and no file holding the target text under the link's name.
        self.check(self.sfx(), 1, BANNER + action(b"link", b"lnk") + b"\n" + xline(b"after"),
                   b"warning:  symbolic link (lnk) failed: target longer than 4095 bytes\n")
        self.assertEqual(self.contents(), {"after": b"a"})

    def test_link_only_from_unix_hosts(self):
        # The link type from a host that is not a link-capable one stays a file.
        self.make([Entry("vmslnk", b"target", host=2, external_attr=0o120777 << 16)])
        self.check(self.sfx(), 0, BANNER + xline(b"vmslnk"))
        self.assertEqual(self.contents(), {"vmslnk": b"target"})


class LinkEntries(Case):
    def test_target_length_limit(self):
        t = b"d/" * 2047 + b"x"                  # 4095 bytes: made
        self.make([link("longest", t), link("toolong", t + b"y"), f("after", b"a")])
        self.check(self.sfx(), 1, BANNER + lline(b"longest", t) + action(b"link", b"toolong") + b"\n"
                   + xline(b"after"), b"warning:  symbolic link (toolong) failed: target longer than 4095 bytes\n")
        # Nothing is left of the link that is not made.
        self.assertEqual(self.contents(), {"longest": "-> " + t.decode(), "after": b"a"})

    def test_quiet_runs_print_no_target(self):
        self.make([link("lnk", b"target"), f("file", b"x")])
        for args, out in ((["-q"], BANNER), (["-qq"], b"")):
            with self.subTest(args=args):
                self.clear()
                self.check(self.sfx(args), 0, out)
                self.assertEqual(self.tree()["lnk"], ("l", None, "target", None))

    def test_link_times(self):
        dos = dos_datetime(2020, 5, 6, 7, 8, 10)
        self.make([link("dos", b"t", mod_time=dos[0], mod_date=dos[1]),
                   link("ut", b"t", local_extra=ut_extra(mtime=1500000000, atime=1400000000)),
                   d("dir/", local_extra=ut_extra(mtime=1234567890)), link("dir/in", b"../t")])
        self.check(self.sfx(), 0, BANNER + lline(b"dos", b"t") + lline(b"ut", b"t") + creating(b"dir/")
                   + lline(b"dir/in", b"../t"))
        times = {n: os.lstat(os.path.join(self.out, n)) for n in ("dos", "ut", "dir/in")}
        self.assertEqual(int(times["dos"].st_mtime), calendar.timegm((2020, 5, 6, 7, 8, 10)))
        self.assertEqual((int(times["ut"].st_mtime), int(times["ut"].st_atime)), (1500000000, 1400000000))
        self.assertEqual(int(os.stat(os.path.join(self.out, "dir")).st_mtime), 1234567890)
        self.assertFalse([n for n in os.listdir(self.out) if n.startswith(".")], "no temporary name is left")

    def mount_small(self, inodes):
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        mnt = self.subdir("mnt")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=%d" % inodes, "vexil-test", mnt],
                           capture_output=True)
        if r.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %r" % r.stderr)
        self.addCleanup(subprocess.run, ["umount", mnt])
        return mnt

    def test_link_that_cannot_be_made_leaves_nothing(self):
        # Room for the placeholder, none for the link beside it; the placeholder goes.
        mnt = self.mount_small(2)
        self.make([link("lnk", b"target")])
        r = self.sfx(cwd=mnt)
        self.check(r, 1, BANNER + lline(b"lnk", b"target"), b"symlink error: No space left on device\n")
        self.assertEqual(os.listdir(mnt), [])


class LinksThatFail(Case):
    def test_link_whose_data_fail_is_not_made(self):
        target = b"target"
        other = crc(b"other!")
        # (entry, what the run prints after the action line on standard error)
        cases = [
            (link("badcrc", target, crc=other), bad_crc(crc(target), other)),
            (link("short", target, uncompressed_size=10), b" bad size 6  (should be 10)\n"),
            (link("long", target, uncompressed_size=3), b" bad size: more data than the 3 bytes declared\n"),
        ]
        for entry, err in cases:
            name = entry.name.encode()
            with self.subTest(name):
                self.clear()
                self.make([link("good", target), entry, f("after", b"a")])
                self.check(self.sfx(), 2, BANNER + lline(b"good", target) + action(b"link", name)
                           + xline(b"after"), err)
                self.assertEqual(self.contents(), {"good": "-> target", "after": b"a"})

    def test_deflated_link_whose_data_fail_is_not_made(self):
        self.make([link("lnk", b"target", method=8, compressed=b"\xff\xff\xff"), f("after", b"a")])
        self.check(self.sfx(), 2, BANNER + action(b"inflat", b"lnk") + xline(b"after"),
                   b"\n  error:  invalid compressed data to inflate\n")
        self.assertEqual(self.contents(), {"after": b"a"})

    def test_link_that_cannot_be_made_leaves_nothing(self):
        target = b"t" * 5000  # longer than any path the system takes
        self.make([link("lnk", target), d("dir/"), link("dir/in", b"../after"), f("after", b"a")])
        self.check(self.sfx(), 1, BANNER + action(b"link", b"lnk") + b"\n" + creating(b"dir/")
                   + lline(b"dir/in", b"../after") + xline(b"after"),
                   b"warning:  symbolic link (lnk) failed: target longer than 4095 bytes\n")
        # The good link is made after every other entry, and works.
        self.assertEqual(self.contents(), {"dir": "/", "dir/in": "-> ../after", "after": b"a"})
        with open(os.path.join(self.out, "dir", "in"), "rb") as fh:
            self.assertEqual(fh.read(), b"a")


# ------------------------------------------------------------------ links in the tree

class ExistingLinks(Case):
    def outside_file(self, data=b"outside, untouched"):
        fd, p = tempfile.mkstemp(prefix="vexil-outside-", dir="/tmp")
        os.write(fd, data)
        os.close(fd)
        os.chmod(p, 0o644)
        self.addCleanup(os.unlink, p)
        return p

    def test_existing_link_at_the_output_name_is_replaced(self):
        target = self.outside_file()
        os.symlink(target, os.path.join(self.out, "a"))
        self.make([f("a", b"from the archive", 0o100600)])
        self.check(self.sfx(["-o"]), 0, BANNER + xline(b"a"))
        with open(target, "rb") as fh:
            self.assertEqual(fh.read(), b"outside, untouched")
        self.assertEqual(self.tree()["a"], ("f", 0o600, b"from the archive", DOS_T))
        self.assertEqual(os.stat(target).st_mode & 0o777, 0o644)

    def test_existing_link_asked_about_then_replaced(self):
        target = self.outside_file()
        os.utime(target, (DOS_T - 10, DOS_T - 10))
        os.symlink(target, os.path.join(self.out, "a"))
        self.make([f("a", b"new")])
        self.check(self.sfx(stdin=b"y\n"), 0, BANNER + xline(b"a"), q(b"a"))
        with open(target, "rb") as fh:
            self.assertEqual(fh.read(), b"outside, untouched")
        self.assertEqual(int(os.stat(target).st_mtime), DOS_T - 10)
        self.assertEqual(self.contents(), {"a": b"new"})

    def test_dangling_link_at_the_output_name(self):
        nowhere = "/tmp/vexil-no-such-file-%d" % os.getpid()
        os.symlink(nowhere, os.path.join(self.out, "a"))
        self.make([f("a", b"new")])
        # The link takes the name although its target does not exist: -n keeps it, and
        # without an answer the question assumes None.
        for args, stdin, status, out, err in ((["-n"], b"", 0, BANNER, b""),
                                              ([], b"", 1, BANNER, q(b"a") + b" NULL\n(assuming [N]one)\n")):
            with self.subTest(args=args):
                self.check(self.sfx(args, stdin=stdin), status, out, err)
                self.assertEqual(self.tree()["a"], ("l", None, nowhere, None))
        # Replaced, the link goes and a file is made in its place, not at its target.
        self.check(self.sfx(stdin=b"y\n"), 0, BANNER + xline(b"a"), q(b"a"))
        self.assertEqual(self.contents(), {"a": b"new"})
        self.assertFalse(os.path.lexists(nowhere))

    def test_hard_link_to_an_existing_file_is_not_written(self):
        p = os.path.join(self.out, "a")
        with open(p, "wb") as fh:
            fh.write(b"old contents")
        other = os.path.join(self.tmp, "hardlink")
        os.link(p, other)
        self.make([f("a", b"new contents", 0o100600, local_extra=ux_new_extra(1234, 5678))])
        # As root the new file's owner changes too; the old file keeps its own.
        self.check(self.sfx(["-oX"] if os.geteuid() == 0 else ["-o"]), 0, BANNER + xline(b"a"))
        st = os.stat(other)
        with open(other, "rb") as fh:
            self.assertEqual(fh.read(), b"old contents")
        self.assertEqual((st.st_nlink, st.st_uid, st.st_mode & 0o777), (1, os.geteuid(), 0o644))
        self.assertEqual(self.contents(), {"a": b"new contents"})


if __name__ == "__main__":
    unittest.main()
