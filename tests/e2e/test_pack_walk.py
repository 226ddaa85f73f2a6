"""The packer against a tree that changes while it packs, names that would drive the
terminal in its messages, and --run commands that would not run the bundle's program.

The races are made deterministic in process: the packer's warnings are written to
sys.stderr, and a stand-in stream there changes the tree at the moment a given warning
comes (a fifo skipped while the walk reads its directory, a name warned about after
the walk and before any file is read)."""

import io
import os
import shutil
import subprocess
import sys
import unittest
import zipfile

from harness import FAKE_STUB, PackerCase, run_pack

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "tools"))

from vexilsfx_pack.cli import main  # noqa: E402

SECRET = b"outside the tree\n"


class Trigger(io.StringIO):
    """A standard error that runs action once, when a write holds the text given."""

    def __init__(self, when, action):
        super().__init__()
        self.when = when
        self.action = action

    def write(self, s):
        if self.action is not None and self.when in s:
            action, self.action = self.action, None
            action()
        return super().write(s)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


class Races(PackerCase):
    def setUp(self):
        super().setUp()
        self.top = os.path.join(self.tmp, "tree")
        self.outside = os.path.join(self.tmp, "outside")
        os.makedirs(os.path.join(self.top, "sub"))
        os.mkdir(self.outside)
        write(os.path.join(self.top, "sub", "data"), b"in the tree\n")
        write(os.path.join(self.outside, "data"), SECRET)
        write(os.path.join(self.outside, "more"), SECRET)
        self.bundle = os.path.join(self.tmp, "b.run")

    def pack_in_process(self, when, action, *args):
        err = Trigger(when, action)
        old = sys.stderr
        sys.stderr = err
        try:
            status = main(["--stub", self.stub, "-o", self.bundle, "-j1", *args, self.top])
        finally:
            sys.stderr = old
        self.assertIsNone(err.action, "the tree was not changed: %r" % err.getvalue())
        return status, err.getvalue()

    def swap_for_link(self, name, target):
        def swap():
            path = os.path.join(self.top, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)
            os.symlink(target, path)
        return swap

    def assert_refused(self, status, err, message):
        self.assertEqual(status, 1, err)
        self.assertEqual(err.splitlines()[-1], "vexilsfx-pack: error: " + message)
        self.assertFalse(os.path.exists(self.bundle), "a bundle was written")

    def test_directory_swapped_for_a_link_while_the_walk_reads_its_parent(self):
        # "sub" is listed as a directory; a fifo behind it in the same directory is
        # skipped with a warning, and then "sub" becomes a link to outside the tree.
        os.mkfifo(os.path.join(self.top, "zz-fifo"))
        status, err = self.pack_in_process("skipping fifo", self.swap_for_link("sub", self.outside),
                                           "--skip-special")
        self.assert_refused(status, err, "%s/sub: the directory was replaced while it was packed" % self.top)

    def test_changes_between_the_walk_and_the_reading(self):
        # The name "v;1" is warned about after the walk, before any file is read.
        elsewhere = os.path.join(self.tmp, "elsewhere")
        write(elsewhere, SECRET)
        cases = [
            ("sub", self.outside, "%s/sub/data: a directory on its path was replaced while it was packed"),
            ("sub/data", os.path.join(self.outside, "data"),
             "%s/sub/data: the file was replaced by a link while it was packed"),
        ]
        for name, target, message in cases:
            with self.subTest(name=name):
                self.setUp()
                write(os.path.join(self.top, "v;1"), b"v")
                status, err = self.pack_in_process("version suffix", self.swap_for_link(name, target))
                self.assert_refused(status, err, message % self.top)
        with self.subTest("another directory under the same name"):
            self.setUp()
            write(os.path.join(self.top, "v;1"), b"v")

            def swap():
                # Moved aside rather than removed, so that the new one cannot take its inode.
                os.rename(os.path.join(self.top, "sub"), os.path.join(self.tmp, "moved"))
                shutil.copytree(self.outside, os.path.join(self.top, "sub"))
            status, err = self.pack_in_process("version suffix", swap)
            self.assert_refused(status, err,
                                "%s/sub/data: a directory on its path was replaced while it was packed" % self.top)
        with self.subTest("another file under the same name"):
            self.setUp()
            write(os.path.join(self.top, "v;1"), b"v")
            status, err = self.pack_in_process(
                "version suffix", lambda: os.replace(elsewhere, os.path.join(self.top, "sub", "data")))
            self.assert_refused(status, err, "%s/sub/data: the file was replaced while it was packed" % self.top)

    def test_unchanged_tree_packs_as_before(self):
        write(os.path.join(self.top, "v;1"), b"v")
        status, err = self.pack_in_process("version suffix", lambda: None)
        self.assertEqual(status, 0, err)
        with zipfile.ZipFile(self.bundle) as z:
            self.assertEqual(z.read("tree/sub/data"), b"in the tree\n")
            self.assertEqual(sorted(z.namelist()), ["tree/", "tree/sub/", "tree/sub/data", "tree/v;1"])


class NamesInMessages(PackerCase):
    def test_warnings_render_control_characters(self):
        top = os.path.join(self.tmp, "tree")
        os.mkdir(top)
        names = {
            b"esc\x1b[2J": "esc^[[2J",
            b"two\nlines": "two^Jlines",
            b"csi\xc2\x9bx;1": "csi\\302\\233x;1",
            b"raw\x9b\xff": "raw\\233\\377",
        }
        for n in names:
            write(os.path.join(os.fsencode(top), n), b"x")
        r = self.pack("-o", "b.run", "tree")
        lines = r.stderr.decode("utf-8").splitlines()
        self.assertEqual(len(lines), 6, lines)    # five warnings and the summary, a line each
        for shown in names.values():
            self.assertTrue(any(line.startswith("vexilsfx-pack: warning: tree/" + shown + ": ") for line in lines),
                            (shown, lines))
        self.assertNotIn("\x1b", r.stderr.decode("utf-8", "replace"))


class RunCommand(PackerCase):
    """--run names the bundle's program by a path with a slash, which must be a file
    of the bundle; a bare name is looked up on PATH when the bundle runs."""

    def setUp(self):
        super().setUp()
        app = os.path.join(self.tmp, "app")
        os.makedirs(os.path.join(app, "bin"))
        os.mkdir(os.path.join(app, "docs"))
        for name in ("setup", "bin/tool"):
            write(os.path.join(app, name), b"#!/bin/sh\n")
            os.chmod(os.path.join(app, name), 0o755)
        write(os.path.join(app, "docs", "README"), b"r")
        with zipfile.ZipFile(os.path.join(self.tmp, "app.zip"), "w") as z:
            z.writestr("setup", b"#!/bin/sh\n")
            z.writestr("lib/x.so", b"x")

    def test_commands_checked_against_the_tree_and_the_zip(self):
        hint = ("--run setup: the bundle holds setup, but a command without a slash is looked up on PATH when"
                " the bundle runs; write ./setup to run the bundle's file")
        cases = [
            (["-C", "app"], "setup --yes", hint),
            (["-C", "app"], "./missing", "--run ./missing: the bundle holds no file missing"),
            (["-C", "app"], "bin/nothing x", "--run bin/nothing: the bundle holds no file bin/nothing"),
            (["-C", "app"], "./docs", "--run ./docs: docs is a directory of the bundle, not a program"),
            (["-C", "app"], "./bin", "--run ./bin: bin is a directory of the bundle, not a program"),
            (["app"], "./setup", "--run ./setup: the bundle holds no file setup"),
            (["app.zip"], "setup", hint),
            (["app.zip"], "./lib", "--run ./lib: lib is a directory of the bundle, not a program"),
            (["app.zip"], "./nope", "--run ./nope: the bundle holds no file nope"),
            (["-C", "app"], "./setup --yes", None),
            (["-C", "app"], "bin/tool", None),
            (["-C", "app"], "./bin/../setup", None),
            (["app"], "./app/bin/tool", None),
            (["-C", "app"], "true", None),          # not in the bundle: a program on PATH
            (["-C", "app"], "/bin/sh -c 'exit 0'", None),
            (["-C", "app"], "../elsewhere/run", None),
            (["app.zip"], "./setup", None),
        ]
        for inputs, run, error in cases:
            with self.subTest(inputs=inputs, run=run):
                before = sorted(os.listdir(self.tmp))
                r = self.pack("--run", run, "-o", "b.run", *inputs, ok=error is None)
                if error is None:
                    os.remove(os.path.join(self.tmp, "b.run"))
                    continue
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr.decode().splitlines()[-1], "vexilsfx-pack: error: " + error)
                self.assertNothingWritten(before)


if __name__ == "__main__":
    unittest.main()
