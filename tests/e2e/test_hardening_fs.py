"""The file-system side of hostile archives and hostile trees, end to end:

1. no file, directory, link or metadata change of a run lands outside the
   directory the run starts in, whatever links the tree holds; links that stay
   inside keep working;
2. what the end of the run changes (directory attributes, the links made from
   their placeholders) reaches only what the run itself made, even when someone
   swapped it meanwhile;
3. links: their targets limited, not printed when quiet, their times set, and a
   link that cannot be made leaves a warning and nothing under its name;
4. files are created with no more than the owner's bits of their final mode, and
   times after 2038 reach the directories as they reach the files.
"""

import calendar
import os
import select
import shutil
import subprocess
import unittest

from harness import BANNER
from test_extract import Case, action, creating, d, f, link, lline, xline
from test_existing import q
from zipwriter import dos_datetime, ut_extra, ux_new_extra

NOT_DIR = b"checkdir error:  %s exists but is not directory\n                 unable to process %s.\n"
OUTSIDE = b"checkdir error:  %s leads outside the extraction directory\n                 unable to process %s.\n"
CANT_CREATE = b"checkdir error:  can't create %s\n                 unable to process %s.\n"
NONE = b" NULL\n(assuming [N]one)\n"


class FsCase(Case):
    def plant(self, name, target):
        os.symlink(target, os.path.join(self.out, name))

    def interact(self, args, prompt, act, answer):
        """Run ./sfx; when standard error shows `prompt`, call act(), then answer."""
        p = subprocess.Popen(["./sfx", *args], cwd=self.out, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=self.env())
        err = b""
        try:
            while prompt not in err:
                ready, _, _ = select.select([p.stderr], [], [], 60)
                self.assertTrue(ready, "no prompt: %r" % err)
                chunk = os.read(p.stderr.fileno(), 65536)
                self.assertTrue(chunk, "the run ended before the prompt: %r" % err)
                err += chunk
            act()
            out, rest = p.communicate(answer, timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        return p.returncode, out, err + rest


class LinksOnThePath(FsCase):
    def test_second_run_does_not_follow_the_link_of_the_first(self):
        victim = os.path.join(self.tmp, "x")
        os.mkdir(victim)
        self.make([link("lnk", b"../x"), f("lnk/f", b"escaped"), f("after", b"a")])
        # The first run writes the placeholder, which is no directory, and then the link.
        self.check(self.sfx(), 2, BANNER + lline(b"lnk", b"../x") + xline(b"after"), NOT_DIR % (b"lnk", b"lnk/f"))
        # A second one keeps the existing link (no answer) and must not write through it.
        self.check(self.sfx(), 2, BANNER, q(b"lnk") + NONE + OUTSIDE % (b"lnk", b"lnk/f"))
        # With -o the placeholder takes the link's place first, as in the first run.
        self.check(self.sfx(["-o"]), 2, BANNER + lline(b"lnk", b"../x") + xline(b"after"),
                   NOT_DIR % (b"lnk", b"lnk/f"))
        self.assertEqual(os.listdir(victim), [])
        self.assertEqual(self.contents(), {"lnk": "-> ../x", "after": b"a"})

    def test_planted_links_that_leave_the_tree(self):
        outside = self.outside_dir()
        os.mkdir(os.path.join(self.tmp, "x"))
        os.makedirs(os.path.join(self.out, "a"))
        self.plant("abs", outside)
        self.plant("a/b", "../../x")
        self.plant("up", "..")
        self.plant("chain", "a/b")              # inside, to a link that leaves
        self.plant("back", "../out")            # climbs out and back: still a step above
        cases = [  # entry, name shown as the link on the path
            (f("abs/f", b"1"), b"abs"),
            (d("abs/newdir/"), b"abs"),
            (f("abs/deep/er/f", b"2"), b"abs"),
            (f("a/b/f", b"3"), b"a/b"),
            (f("up/f", b"4"), b"up"),
            (f("chain/f", b"5"), b"chain"),
            (f("back/f", b"6"), b"back"),
        ]
        self.make([e for e, _ in cases] + [f("ok", b"ok")])
        err = b"".join(OUTSIDE % (shown, e.name.encode()) for e, shown in cases)
        # Refused one by one with status 2; the run goes on with the next entry.
        self.check(self.sfx(), 2, BANNER + xline(b"ok"), err)
        self.assertEqual(os.listdir(outside), [])
        self.assertEqual(os.listdir(os.path.join(self.tmp, "x")), [])
        self.assertEqual(sorted(os.listdir(self.tmp)), ["out", "x"])
        self.assertEqual(self.contents()["ok"], b"ok")

    def test_links_that_stay_inside_keep_working(self):
        out = os.path.realpath(self.out)
        os.mkdir(os.path.join(self.out, "real"))
        os.symlink(out, os.path.join(self.tmp, "via"))   # an outside link back to the tree
        self.plant("rel", "real")
        self.plant("dotted", "./real/../real")
        self.plant("abs", out + "/real")
        self.plant("self", out)
        self.plant("round", os.path.join(self.tmp, "via", "real"))
        self.make([f("rel/1", b"1"), f("dotted/2", b"2"), f("abs/3", b"3"), f("self/4", b"4"),
                   f("round/5", b"5"), f("abs/sub/6", b"6")])
        self.check(self.sfx(), 0, BANNER + b"".join(xline(n) for n in (b"rel/1", b"dotted/2", b"abs/3", b"self/4",
                                                                       b"round/5", b"abs/sub/6")))
        c = self.contents()
        self.assertEqual({k: c[k] for k in ("real/1", "real/2", "real/3", "4", "real/5", "real/sub/6")},
                         {"real/1": b"1", "real/2": b"2", "real/3": b"3", "4": b"4", "real/5": b"5",
                          "real/sub/6": b"6"})

    def test_link_loops_and_dangling_links(self):
        self.plant("loop", "loop")
        self.plant("dangling", "nowhere")
        self.make([f("loop/f", b"1"), f("dangling/f", b"2"), f("ok", b"3")])
        self.check(self.sfx(), 2, BANNER + xline(b"ok"),
                   CANT_CREATE % (b"loop", b"loop/f") + CANT_CREATE % (b"dangling", b"dangling/f"))
        self.assertFalse(os.path.lexists(os.path.join(self.out, "nowhere")))

    def test_run_in_the_root_directory_through_a_system_link(self):
        # Started in "/", where "lib" is a link to "usr/lib" on merged-/usr systems: the
        # link resolves beneath the start directory and is followed.
        if os.geteuid() != 0 or not os.path.islink("/lib") or os.readlink("/lib").startswith(".."):
            self.skipTest("needs root and a /lib that links within /")
        name = "vexil-test-%d" % os.getpid()
        made = os.path.join(os.path.realpath("/lib"), name)
        self.addCleanup(shutil.rmtree, made, True)
        self.make([f("lib/%s/f" % name, b"inside")])
        self.check(self.sfx(cwd="/"), 0, BANNER + xline(b"lib/%s/f" % name.encode()))
        with open(os.path.join(made, "f"), "rb") as fh:
            self.assertEqual(fh.read(), b"inside")


class SwappedDuringTheRun(FsCase):
    """Someone who can write the tree swaps what the run made while it waits at a
    question; what the end of the run changes must not follow the swap."""

    def test_directory_swapped_for_a_link_keeps_the_outside_untouched(self):
        outside = self.outside_dir()
        os.chmod(outside, 0o755)
        os.utime(outside, (1000000000, 1000000000))
        with open(os.path.join(self.out, "exists"), "wb") as fh:
            fh.write(b"old")
        extra = ux_new_extra(1234, 5678)
        self.make([d("victim/", 0o040700, local_extra=ut_extra(mtime=1234567890) + extra),
                   d("other/", 0o040711, local_extra=ut_extra(mtime=1234567890)), f("exists", b"new")])

        def swap():
            os.rename(os.path.join(self.out, "victim"), os.path.join(self.tmp, "moved"))
            os.symlink(outside, os.path.join(self.out, "victim"))
            os.rename(os.path.join(self.out, "other"), os.path.join(self.tmp, "other"))
            os.mkdir(os.path.join(self.out, "other"), 0o755)    # a directory, but not the one made
        status, out, err = self.interact(["-X"], q(b"exists"), swap, b"y\n")
        self.assertEqual((status, out), (1, BANNER + creating(b"victim/") + creating(b"other/") + xline(b"exists")))
        self.assertEqual(err, q(b"exists") + b"warning:  victim/ is not the directory created; attributes not set\n"
                         b"warning:  other/ is not the directory created; attributes not set\n")
        st = os.stat(outside)
        self.assertEqual((st.st_mode & 0o7777, int(st.st_mtime), st.st_uid), (0o755, 1000000000, os.getuid()))
        self.assertEqual(os.stat(os.path.join(self.out, "other")).st_mode & 0o777, 0o755)

    def test_directory_moved_out_while_a_file_in_it_is_asked_about(self):
        # The directory is walked afresh after the question, also when the file before
        # (first) was made in it and the run kept it open for the next one.
        for before in ([], [f("a/b/first", b"1")]):
            with self.subTest(kept=bool(before)):
                self.clear()
                outside = self.outside_dir()
                moved = os.path.join(self.tmp, "moved%d" % len(before))
                os.makedirs(os.path.join(self.out, "a", "b"))
                with open(os.path.join(self.out, "a", "b", "file"), "wb") as fh:
                    fh.write(b"old")
                self.make(before + [f("a/b/file", b"new")])

                def swap():
                    os.rename(os.path.join(self.out, "a", "b"), moved)
                    os.symlink(outside, os.path.join(self.out, "a", "b"))
                status, out, err = self.interact([], q(b"a/b/file"), swap, b"y\n")
                self.assertEqual((status, out, err), (50, BANNER + b"".join(xline(e.name.encode()) for e in before),
                                                      q(b"a/b/file") + b"error:  can't create a/b/file\n"))
                self.assertEqual(os.listdir(outside), [])
                self.assertEqual(sorted(os.listdir(moved)), ["file"] + [os.path.basename(e.name) for e in before])
                with open(os.path.join(moved, "file"), "rb") as fh:
                    self.assertEqual(fh.read(), b"old")

    def test_placeholder_swapped_before_the_link_is_made(self):
        secret = os.path.join(self.outside_dir(), "secret")
        with open(secret, "wb") as fh:
            fh.write(b"root:secret")
        with open(os.path.join(self.out, "exists"), "wb") as fh:
            fh.write(b"old")
        self.make([link("l1", b"t1"), link("l2", b"t2"), f("exists", b"new")])

        def swap():
            # l1: a link to another file, which a name lookup would follow and read;
            # l2: another regular file with the same text length.
            os.unlink(os.path.join(self.out, "l1"))
            self.plant("l1", secret)
            os.rename(os.path.join(self.out, "l2"), os.path.join(self.tmp, "l2"))
            with open(os.path.join(self.out, "l2"), "wb") as fh:
                fh.write(b"XX")
        status, out, err = self.interact([], q(b"exists"), swap, b"y\n")
        self.assertEqual((status, out), (1, BANNER + lline(b"l1", b"t1") + lline(b"l2", b"t2") + xline(b"exists")))
        self.assertEqual(err, q(b"exists") + b"warning:  symbolic link (l1) failed\n"
                         b"warning:  symbolic link (l2) failed\n")
        self.assertEqual(self.tree()["l1"], ("l", None, secret, None))
        self.assertEqual(self.contents()["l2"], b"XX")


class LinkEntries(FsCase):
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


class CreationAndMetadata(FsCase):
    def test_file_is_owner_only_while_it_is_written(self):
        # The write-error question holds the run while the file is open.
        import resource
        import signal

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))
        self.make([f("secret", b"s" * 40000, 0o100640), f("open", b"o" * 40000, 0o100755)])
        p = subprocess.Popen(["./sfx"], cwd=self.out, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=self.env(), preexec_fn=limited)
        seen = []
        try:
            err = b""
            for name in (b"secret", b"open"):
                prompt = b"%s:  write error" % name
                while prompt not in err:
                    ready, _, _ = select.select([p.stderr], [], [], 60)
                    self.assertTrue(ready)
                    chunk = os.read(p.stderr.fileno(), 65536)
                    self.assertTrue(chunk, err)
                    err += chunk
                seen.append(self.mode(name.decode()))
                p.stdin.write(b"y\n")
                p.stdin.flush()
            p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(seen, [0o600, 0o700])
        self.assertEqual((self.mode("secret"), self.mode("open")), (0o640, 0o755))

    def test_times_after_2038(self):
        cases = [(2038, 1, 19, 3, 14, 8), (2040, 2, 29, 12, 0, 0), (2100, 3, 1, 0, 0, 0), (2107, 12, 31, 23, 59, 58)]
        entries = []
        for i, t in enumerate(cases):
            dt = dos_datetime(*t)
            entries += [d("d%d/" % i, mod_time=dt[0], mod_date=dt[1]), f("f%d" % i, b"x", mod_time=dt[0],
                                                                           mod_date=dt[1])]
        self.make(entries)
        self.assertEqual(self.sfx().status, 0)
        for i, t in enumerate(cases):
            with self.subTest(date=t):
                want = calendar.timegm(t)
                self.assertEqual((int(self.mtime("d%d" % i)), int(self.mtime("f%d" % i))), (want, want))

    def test_owner_that_cannot_be_set_on_a_file(self):
        user = self.as_nobody()               # None when unprivileged already: the change fails too
        self.make([f("o", b"x", local_extra=ux_new_extra(1234, 5678))])
        self.check(self.sfx(["-X"], user=user), 1, BANNER + action(b"extract", b"o") + b"\n",
                   b" (warning) can't set UID 1234 and/or GID 5678")
        self.check(self.sfx(["-oqX"], user=user), 1, BANNER,
                   b"warning:  can't set UID 1234 and/or GID 5678 for o\n")

    def test_times_and_mode_that_cannot_be_set(self):
        # As root without CAP_FOWNER, a file handed to another owner by -X can no longer
        # get its times or mode: each failure is a warning, and the status says so.
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv")
        ids = ux_new_extra(1234, 5678)
        self.make([f("file", b"x", 0o100600, local_extra=ids)])
        runs = [
            ([], BANNER + action(b"extract", b"file") + b"\n",
             b" (warning) can't set times (warning) can't set permissions"),
            (["-q"], BANNER, b"warning:  can't set times for file\nwarning:  can't set permissions for file\n"),
        ]
        for args, out, err in runs:
            with self.subTest(args=args):
                self.clear()
                p = subprocess.run(["setpriv", "--bounding-set", "-fowner", "./sfx", "-X", *args], cwd=self.out,
                                   capture_output=True, env=self.env(), timeout=60)
                self.assertEqual((p.stdout, p.stderr, p.returncode), (out, err, 1))
                st = os.stat(os.path.join(self.out, "file"))
                self.assertEqual((st.st_uid, st.st_gid), (1234, 5678))


if __name__ == "__main__":
    unittest.main()
