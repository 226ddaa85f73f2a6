"""What installer bundles do beyond extracting, end to end with bundles the packer
makes: the progress line and the summary on a terminal, absolute targets, the label
and the maker's help text, --needroot, --confirm."""

import os
import re
import subprocess
import unittest

import harness
from harness import BANNER, pack_path, run, run_pty

TREE = {"d/a.txt": b"hello\n", "d/sub/b": b"x\n", "setup.sh": b"#!/bin/sh\necho ran \"$@\"\n"}


class FeatureCase(harness.BundleTestCase):
    def pack(self, *args, tree=TREE, name="inst.run", ok=True):
        src = os.path.join(self.tmp, "src")
        if not os.path.isdir(src):
            harness.write_tree(src, tree)
        out = os.path.join(self.tmp, name)
        p = subprocess.run([pack_path(), "--stub", harness.stub_path(), "-q", "-o", out, "-C", *args, src],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.tmp)
        if ok:
            self.assertEqual(p.returncode, 0, p.stderr)
        return out if ok else p


class Progress(FeatureCase):
    # The tree packs as d/, d/a.txt, d/sub/, d/sub/b, setup.sh: 5 entries, 3 of them
    # files of 6 + 2 + 24 bytes.
    LAST = b"\r5/5 entries, 32 bytes, 100%"

    def test_one_line_and_a_summary_on_a_terminal(self):
        sfx = self.pack("--target", "inst")
        work = self.subdir("work")
        r = run_pty(sfx, [], cwd=work)
        self.assertEqual(r.status, 0, r)
        summary = b"\nextracted 3 files, 32 bytes, into %s\n" % os.path.join(work, "inst").encode()
        self.assertTrue(r.tty.startswith(BANNER + b"\r0/5 entries, 0 bytes, 0%"), r)
        self.assertTrue(r.tty.endswith(self.LAST + summary), r)
        self.assertEqual(r.tty.count(b"\n"), 3, r)    # the banner, the progress line, the summary
        states = re.findall(rb"\r(\d+)/5 entries, (\d+) bytes, (\d+)%", r.tty)
        self.assertEqual([int(d) for d, _b, _p in states], sorted(int(d) for d, _b, _p in states))
        self.assertEqual(harness.contents(os.path.join(work, "inst"))["d/a.txt"], b"hello\n")

    def test_quiet_or_paging_hides_both(self):
        sfx = self.pack("--target", "inst")
        for args, shown in ((["-q"], BANNER), (["-qq"], b"")):
            with self.subTest(args=args):
                r = run_pty(sfx, args + ["-o"], cwd=self.subdir("work"))
                self.assertEqual((r.status, r.tty), (0, shown), r)
        # -M pages the entries' lines instead.
        r = run_pty(sfx, ["-M", "-o"], cwd=self.subdir("work"))
        self.assertEqual(r.status, 0, r)
        self.assertIn(b" extracting: d/a.txt", r.tty)
        self.assertNotIn(b"entries,", r.tty)

    def test_off_a_terminal_every_entry_has_its_line(self):
        sfx = self.pack("--target", "inst")
        work = self.subdir("work")
        lines = (BANNER + b"   creating: d/\n extracting: d/a.txt                 \n"
                 b"   creating: d/sub/\n extracting: d/sub/b                 \n extracting: setup.sh                \n")
        r = run(sfx, [], cwd=work)
        self.assertEqual((r.status, r.out, r.err), (0, lines, b""))
        # With standard output off the terminal, as well.
        r = run_pty(sfx, ["-o"], cwd=self.subdir("work2"), on_pty="02")
        self.assertEqual((r.status, r.out, r.tty), (0, lines, b""), r)

    def test_a_bundle_without_settings_is_as_before(self):
        sfx = self.pack()
        r = run_pty(sfx, [], cwd=self.subdir("work"))
        self.assertEqual(r.status, 0, r)
        self.assertIn(b" extracting: d/a.txt", r.tty)
        self.assertNotIn(b"entries,", r.tty)

    def test_the_packer_turns_it_off(self):
        sfx = self.pack("--target", "inst", "--no-progress")
        r = run_pty(sfx, [], cwd=self.subdir("work"))
        self.assertEqual(r.status, 0, r)
        self.assertIn(b" extracting: d/a.txt", r.tty)
        self.assertNotIn(b"entries,", r.tty)


class AbsoluteTarget(FeatureCase):
    def setUp(self):
        super().setUp()
        self.target = os.path.join(self.tmp, "opt", "app")
        self.sfx = self.pack("--target", self.target)

    def test_extracts_there_from_anywhere_and_is_shown(self):
        r = run(self.sfx, ["-qq"], cwd=self.subdir("elsewhere"))
        self.assertEqual((r.status, r.out, r.err), (0, b"", b""))
        self.assertEqual(harness.contents(self.target)["d/sub/b"], b"x\n")
        self.assertEqual(os.listdir(os.path.join(self.tmp, "elsewhere")), [])
        self.assertIn(b"target directory:  %s\n" % self.target.encode(), run(self.sfx, ["-s"]).out)
        self.assertIn(b"\ntarget: %s\n" % self.target.encode(), run(self.sfx, ["--info"]).out)
        self.assertIn(b"\ntarget directory:  %s\n" % self.target.encode(), run(self.sfx, ["--help"]).out)

    def test_d_overrides_it(self):
        r = run(self.sfx, ["-qq", "-d", "here"], cwd=self.subdir("w"))
        self.assertEqual((r.status, r.err), (0, b""))
        self.assertIn("d/a.txt", harness.contents(os.path.join(self.tmp, "w", "here")))
        self.assertFalse(os.path.exists(self.target))

    def test_a_link_on_the_way_is_refused(self):
        outside = self.outside_dir()
        os.symlink(outside, os.path.join(self.tmp, "opt"))
        r = run(self.sfx, ["-qq"], cwd=self.subdir("w"))
        self.assertEqual((r.status, r.out), (50, b""), r)
        self.assertTrue(r.err.startswith(b"error:  can't use directory %s (" % self.target.encode()), r)
        self.assertEqual(os.listdir(outside), [])

    def test_a_link_inside_it_is_not_followed_out(self):
        outside = self.outside_dir()
        os.makedirs(self.target)
        os.symlink(outside, os.path.join(self.target, "d"))
        r = run(self.sfx, ["-qq"], cwd=self.subdir("w"))
        self.assertEqual(r.status, 2, r)
        self.assertIn(b"leads outside the extraction directory", r.err)
        self.assertEqual(os.listdir(outside), [])
        self.assertEqual(harness.contents(self.target)["setup.sh"], TREE["setup.sh"])


class LabelAndHelpText(FeatureCase):
    def test_shown_by_s_info_and_help(self):
        with open(os.path.join(self.tmp, "HELP"), "wb") as f:
            f.write(b"Run me as root.\n\tOptions after -- go to setup.sh.\x1b[2J\n")
        sfx = self.pack("--label", "My App 2.1", "--help-text", os.path.join(self.tmp, "HELP"))
        self.assertTrue(run(sfx, ["-s"]).out.startswith(BANNER + b"label:  My App 2.1\ntarget directory:"))
        self.assertIn(b"\nlabel: My App 2.1\n", b"\n" + run(sfx, ["--info"]).out)
        help_out = run(sfx, ["--help"]).out
        self.assertIn(b"\nWhat this bundle does (as -s shows it):\nlabel:  My App 2.1\n", help_out)
        self.assertTrue(help_out.endswith(b"\n\nRun me as root.\n\tOptions after -- go to setup.sh.^[[2J\n"),
                        help_out)


class NeedRoot(FeatureCase):
    MESSAGE = b"error:  this bundle installs only as root (run it as root, or test it with -t)\n"

    def test_as_root_and_as_nobody(self):
        if os.geteuid() != 0:
            self.skipTest("running as another user needs root")
        sfx = self.pack("--target", "inst", "--needroot")
        os.chmod(self.tmp, 0o755)
        work = self.subdir("work")
        os.chmod(work, 0o777)

        def as_nobody():
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)

        for args in ([], ["-o"], ["-d", "x"]):
            with self.subTest(args=args):
                p = subprocess.run([sfx, "-qq", *args], cwd=work, preexec_fn=as_nobody,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=harness.default_env())
                self.assertEqual((p.returncode, p.stdout, p.stderr), (13, b"", self.MESSAGE))
                self.assertEqual(os.listdir(work), [])
        # Looking at it needs no root.
        for args in (["-t"], ["-l"], ["--info"], ["-s"], ["--help"]):
            with self.subTest(args=args):
                p = subprocess.run([sfx, "-qq", *args], cwd=work, preexec_fn=as_nobody,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=harness.default_env())
                self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertIn(b"\nneeds root: yes\n", run(sfx, ["--info"]).out)
        r = run(sfx, ["-qq"], cwd=work)
        self.assertEqual((r.status, r.err), (0, b""))
        self.assertIn("inst/d/a.txt", harness.contents(work))


class Confirm(FeatureCase):
    QUESTION = b"Run './setup.sh' 'one' now? [y/n] "

    def bundle_in(self, where):
        args = ["--temp-dir"] if where == "temp" else ["--target", "inst"]
        return self.pack(*args, "--confirm", "--run", "./setup.sh one")

    def env(self):
        e = harness.default_env()
        e["TMPDIR"] = self.subdir("tmp")
        return e

    def test_yes_runs_the_command(self):
        sfx = self.bundle_in("temp")
        r = run(sfx, ["-qq", "--", "two"], stdin=b"y\n", cwd=self.subdir("w"), env=self.env())
        self.assertEqual((r.status, r.out, r.err), (0, b"ran one two\n", self.QUESTION))
        self.assertEqual(os.listdir(os.path.join(self.tmp, "tmp")), [])    # removed after the command

    def test_no_or_end_of_input_keeps_the_files(self):
        for where in ("temp", "target"):
            for answer, status, note in ((b"n\n", 0, b""), (b"", 1, b"\n")):
                with self.subTest(where=where, answer=answer):
                    sfx = self.bundle_in(where)
                    work = self.subdir("w-%s-%d" % (where, status))
                    r = run(sfx, ["-qq"], stdin=answer, cwd=work, env=self.env())
                    self.assertEqual((r.status, r.out), (status, b""), r)
                    kept = os.listdir(os.path.join(self.tmp, "tmp"))
                    if where == "temp":
                        self.assertEqual(len(kept), 1)
                        place = os.path.join(self.tmp, "tmp", kept[0])
                    else:
                        place = os.path.join(work, "inst")
                    why = b" (end of input)" if status else b""
                    self.assertEqual(r.err, self.QUESTION + note + b"command not run%s; the files are in %s\n"
                                     % (why, place.encode()))
                    self.assertEqual(harness.contents(place)["setup.sh"], TREE["setup.sh"])
                    harness.remove_tree(os.path.join(self.tmp, "tmp"))

    def test_on_a_terminal(self):
        sfx = self.bundle_in("target")
        r = run_pty(sfx, ["-q"], keys=[(self.QUESTION, b"y\n", False)], cwd=self.subdir("w"))
        self.assertEqual(r.status, 0, r)
        self.assertTrue(r.tty.endswith(self.QUESTION + b"y\nran one\n"), r)


if __name__ == "__main__":
    unittest.main()
