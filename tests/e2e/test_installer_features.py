"""What installer bundles do beyond extracting, end to end with bundles the packer
makes: the progress line and the summary on a terminal."""

import os
import re
import subprocess
import unittest

import harness
from harness import BANNER, run, run_pty

TREE = {"d/a.txt": b"hello\n", "d/sub/b": b"x\n", "setup.sh": b"#!/bin/sh\necho ran \"$@\"\n"}


def pack_path():
    p = os.environ.get("VEXILSFX_PACK")
    if not p or not os.path.isfile(p):
        raise unittest.SkipTest("VEXILSFX_PACK is not set or names no file (run through ctest)")
    return p


class FeatureCase(harness.BundleTestCase):
    def pack(self, *args, tree=TREE, name="inst.run", ok=True):
        src = os.path.join(self.tmp, "src")
        if not os.path.isdir(src):
            for rel, data in tree.items():
                path = os.path.join(src, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(data)
                if rel.endswith(".sh"):
                    os.chmod(path, 0o755)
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

    def test_quiet_hides_both(self):
        sfx = self.pack("--target", "inst")
        for args, shown in ((["-q"], BANNER), (["-qq"], b"")):
            with self.subTest(args=args):
                r = run_pty(sfx, args + ["-o"], cwd=self.subdir("work"))
                self.assertEqual((r.status, r.tty), (0, shown), r)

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


if __name__ == "__main__":
    unittest.main()
