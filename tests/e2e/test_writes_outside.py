"""Nothing a run writes or changes lands outside the directory it extracts into, end
to end: names that hide "..", links planted on an entry's path (leading out of the
tree, staying inside it, or leading to nothing), and directories that someone who can
write the tree swaps for links while the run waits at a question."""

import os
import shutil
import unittest

from harness import (BANNER, CANT_CREATE, NOT_DIR, NULL, OUTSIDE, Case, conversion_failed, creating, d, f,
                     link, lline, q, xline)
from zipwriter import ut_extra, ux_new_extra


# ------------------------------------------------------------------ names

class VersionSuffixes(Case):
    def test_dot_dot_behind_a_version_suffix(self):
        for name in ("..;1", "..;", "a/..;12"):
            with self.subTest(name=name):
                self.clear()
                self.make([f(name, b"x"), f("ok", b"o")])
                self.check(self.sfx(["-o"]), 2, BANNER + xline(b"ok"), conversion_failed(name.encode()))
                self.assertEqual(self.contents(), {"ok": b"o", **({"a": "/"} if "/" in name else {})})

    def test_kept_suffix_is_an_ordinary_name(self):
        self.make([f("..;1", b"x")])
        self.check(self.sfx(["-V"]), 0, BANNER + xline(b"..;1"))
        self.assertEqual(self.contents(), {"..;1": b"x"})


# ------------------------------------------------------------------ links planted on the path

class LinksOnThePath(Case):
    def test_second_run_does_not_follow_the_link_of_the_first(self):
        victim = os.path.join(self.tmp, "x")
        os.mkdir(victim)
        self.make([link("lnk", b"../x"), f("lnk/f", b"escaped"), f("after", b"a")])
        # The first run writes the placeholder, which is no directory, and then the link.
        self.check(self.sfx(), 2, BANNER + lline(b"lnk", b"../x") + xline(b"after"), NOT_DIR % (b"lnk", b"lnk/f"))
        # A second one keeps the existing link (no answer) and must not write through it.
        self.check(self.sfx(), 2, BANNER, q(b"lnk") + NULL + OUTSIDE % (b"lnk", b"lnk/f"))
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


# ------------------------------------------------------------------ swapped during the run

class SwappedDuringTheRun(Case):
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
        status, out, err = self.converse([(q(b"exists"), swap, b"y\n")], ["-X"])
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
                status, out, err = self.converse([(q(b"a/b/file"), swap, b"y\n")])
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
        status, out, err = self.converse([(q(b"exists"), swap, b"y\n")])
        self.assertEqual((status, out), (1, BANNER + lline(b"l1", b"t1") + lline(b"l2", b"t2") + xline(b"exists")))
        self.assertEqual(err, q(b"exists") + b"warning:  symbolic link (l1) failed\n"
                         b"warning:  symbolic link (l2) failed\n")
        self.assertEqual(self.tree()["l1"], ("l", None, secret, None))
        self.assertEqual(self.contents()["l2"], b"XX")


class RacingTheRun(Case):
    """Someone who can write the tree swaps a directory of the run for a link out
    of it, and back, while the run waits at a question between the files that go
    into it: the files after the swap are refused, nothing and no metadata change
    lands outside, and the files after the swap back go where they belong."""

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
                status, out, err = self.converse([(q(b"q1"), swap, b"y\n"), (q(b"q2"), back, b"y\n")])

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
