"""Hostile archives and surroundings, end to end:

1. symbolic links that the archive creates are made only after every other
   entry, so no entry is ever written through them;
2. an existing file or link under an output name is removed and a new file
   created, so nothing outside the extraction tree is written through it;
3. a closed pipe on standard output (-p, -c) ends the run with a status, not
   with SIGPIPE;
4. no name from the archive reaches the terminal with a raw escape byte:
   names in messages show control characters as "^X".
"""

import os
import resource
import signal
import subprocess
import tempfile
import unittest

from harness import BANNER
from test_extract import (DOS_T, Case, action, bad_crc, crc, creating, d, f, link, lline, skipping,
                          tline, xline)
from test_existing import q
from zipwriter import Entry, ut_extra, ux_new_extra

NOT_DIR = b"checkdir error:  %s exists but is not directory\n                 unable to process %s.\n"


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


class ClosedPipe(Case):
    DATA = bytes(range(256)) * 16384         # 4 MiB

    def setUp(self):
        super().setUp()
        self.make([f("big", self.DATA), f("second", b"more")])

    def test_p_into_head(self):
        for opt in ("-p", "-c"):
            with self.subTest(opt=opt):
                p1 = subprocess.Popen(["./sfx", opt], cwd=self.out, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, env=self.env())
                p2 = subprocess.Popen(["head", "-c", "10"], stdin=p1.stdout, stdout=subprocess.PIPE)
                p1.stdout.close()
                head, _ = p2.communicate(timeout=60)
                err = p1.stderr.read()
                p1.stderr.close()
                status = p1.wait(timeout=60)
                self.assertEqual(head, (self.DATA if opt == "-p" else BANNER)[:10])
                # Write errors on standard output are not reported; the run ends normally.
                self.assertEqual((status, err), (0, b""))

    def test_stdout_on_a_full_device(self):
        # Unlike a closed pipe, a full device is a failure: reported, and the run ends.
        with open("/dev/full", "wb") as full:
            p = subprocess.run(["./sfx", "-c"], cwd=self.out, stdout=full, stderr=subprocess.PIPE,
                               env=self.env(), timeout=60)
        self.assertEqual((p.returncode, p.stderr),
                         (50, b"error:  can't write to standard output (No space left on device)\n"))


class EscapeInNames(Case):
    """Names with an escape byte, some of them kept through the Ctrl-V quoting of
    path mapping, in every kind of message that shows a name."""

    def no_escape(self, r):
        self.assertNotIn(b"\x1b", r.out + r.err, r)

    def test_progress_lines(self):
        self.make([f("e\x1bx", b"1"), f("q\x16\x1bq", b"2"), d("d\x16\x1b/"), f("d\x16\x1b/in", b"3"),
                   link("l\x16\x1b", b"t\x1bt"), f("m\x1b", b"4", method=12)])
        skip = skipping(b"m^[", b"unsupported compression method 12")
        r = self.sfx()
        self.check(r, 1, BANNER + xline(b"ex") + xline(b"q^[q") + creating(b"d^[/") + xline(b"d^[/in")
                   + lline(b"l^[", b"t^[t"), skip)
        self.assertEqual(sorted(os.listdir(self.out)), ["d\x1b", "ex", "l\x1b", "q\x1bq", "sfx"])
        r = self.sfx(["-t"])
        self.check(r, 1, BANNER + skip + tline(b"e^[x") + tline(b"q^V^[q") + tline(b"d^V^[/")
                   + tline(b"d^V^[/in") + tline(b"l^V^[")
                   + b"No errors detected in ./sfx for the 5 files tested.\n"
                   + b"1 file skipped because of unsupported compression or encoding.\n")
        r = self.sfx(["-c", "e*"])
        self.check(r, 0, BANNER + action(b"extract", b"e^[x", b"", b"\n") + b"1\n")

    def test_questions_and_errors(self):
        os.mkdir(os.path.join(self.out, "dir\x1b"))
        with open(os.path.join(self.out, "f\x1bf"), "wb") as fh:
            fh.write(b"file")
        with open(os.path.join(self.out, "q\x1bq"), "wb") as fh:
            fh.write(b"old")
        self.make([f("q\x16\x1bq", b"new"), f("\x1b", b"x"), f("f\x16\x1bf/x", b"x"), f("/\x1b/x", b"x"),
                   f("dir\x16\x1b", b"x"), f("c\x1b", b"data", crc=7), f("u\x1b", b"x", local_method=3)])
        # Two questions: for q^[q, and for dir^[, which exists as a directory.
        r = self.sfx(stdin=b"y\ny\n")
        self.check(r, 50, BANNER + xline(b"q^[q") + action(b"extract", b"c"),
                   q(b"q^[q") + b"mapname:  conversion of ^[ failed\n" + NOT_DIR % (b"f^[f", b"f^V^[f/x")
                   + b"checkdir error:  can't create \n                 unable to process /^[/x.\n"
                   + q(b"dir^[") + b"error:  can't delete old dir^[\n" + bad_crc(crc(b"data"), 7)
                   + b"u^[:  local header disagrees with central directory (method)\n")
        r = self.sfx(["-qt"])
        self.no_escape(r)
        self.assertIn(b"%-22s " % b"c^[" + bad_crc(crc(b"data"), 7), r.out)
        r = self.sfx(["-t", "u*"])
        self.no_escape(r)
        self.assertIn(b"u^[:  local header disagrees with central directory (method)\n", r.out)

    def test_long_name_and_volume_label(self):
        self.make([f(b"\x1b" * 1030, b"x"), Entry("V\x1bL", b"", host=0, external_attr=0x08)])
        r = self.sfx()
        self.no_escape(r)
        self.assertIn(b"[ " + b"^[" * 1023 + b" ]\n", r.err)
        self.assertIn(skipping(b"V^[L", b"volume label"), r.err)

    def test_write_error_question(self):
        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
        self.make([f("w\x16\x1bw", b"x" * 40000)])
        r = self.sfx(stdin=b"n\n", preexec=limited)
        self.check(r, 50, BANNER + action(b"extract", b"w^[w"),
                   b"\nw^[w:  write error (disk full?).  Continue? (y/n/^C) \nwarning:  w^[w is probably truncated\n")

    def test_owner_warnings(self):
        user = self.as_nobody()       # the owner change must fail
        self.make([f("o\x16\x1bo", b"x", local_extra=ux_new_extra(1234, 5678)),
                   d("p\x16\x1b/", local_extra=ux_new_extra(1234, 5678))])
        r = self.sfx(["-qX"], user=user)
        self.check(r, 1, BANNER, b"warning:  can't set UID 1234 and/or GID 5678 for o^[o\n"
                   b"warning:  can't set UID 1234 and/or GID 5678 for p^[/\n")


if __name__ == "__main__":
    unittest.main()
