"""Bundle settings written by the packer: the record in front of the ZIP data, where
the stub finds it from the ZIP data's start, for trees and existing archives, with and
without --adjust; ZIP readers still read such bundles; and the refused settings."""

import os
import shutil
import struct
import subprocess
import zipfile

import harness
import zipwriter  # noqa: F401  (puts the packer's package on the path)
from test_pack import FAKE_STUB, PackerCase, Parsed, make_tree, need_tool, run_pack
from vexilsfx_pack import settings as S


def zip_start(data):
    """Where the stub takes the ZIP data to start: the bytes in front of the archive
    plus the first central header's local offset."""
    p = Parsed(data)
    return p.prefix + (p.central[0]["offset"] if p.central else 0)


def seven_zip():
    for name in ("7zz", "7z"):
        if shutil.which(name):
            return shutil.which(name)
    return need_tool("7zz", "7zip")


class SettingsRecord(PackerCase):
    def setUp(self):
        super().setUp()
        self.top, self.expected = make_tree(self.tmp)
        with open(os.path.join(self.tmp, "LICENSE"), "wb") as f:
            f.write(b"Use it well.\n\xc3\xbc\n")

    def test_every_setting_lands_before_the_zip_data(self):
        cases = [
            (["--target", "opt/app", "--run", "./tree/script.sh --prefix '/opt/my app'"],
             {S.TAG_TARGET: b"opt/app", S.TAG_COMMAND: b"./tree/script.sh\0--prefix\0/opt/my app\0"}),
            (["--temp-dir", "--license", "LICENSE", "--verify", "--run", "/bin/sh -c 'exit 3'"],
             {S.TAG_TEMPDIR: b"", S.TAG_LICENSE: b"Use it well.\n\xc3\xbc\n", S.TAG_VERIFY: b"",
              S.TAG_COMMAND: b"/bin/sh\0-c\0exit 3\0"}),
        ]
        self.pack("-o", "plain.run", "tree")
        plain = self.read("plain.run")
        for args, want in cases:
            for adjust in ([], ["--adjust"]):
                with self.subTest(args=args, adjust=adjust):
                    self.pack(*adjust, *args, "-o", "s.run", "tree")
                    data = self.read("s.run")
                    start = zip_start(data)
                    self.assertEqual(S.decode(data[:start]), want)
                    rec = data[len(FAKE_STUB):start]
                    self.assertEqual(rec[-8:], b"VXSFXSET")
                    self.assertEqual(start, len(FAKE_STUB) + len(rec))
                    if not adjust:
                        # Unadjusted, the settings are the only difference.
                        self.assertEqual(data[:len(FAKE_STUB)] + data[start:], plain)
                    else:
                        self.assertEqual(Parsed(data).central[0]["offset"], start)
                    with zipfile.ZipFile(os.path.join(self.tmp, "s.run")) as z:
                        self.assertIsNone(z.testzip())
                        self.assertEqual(len(z.namelist()), len(self.expected))

    def test_zip_readers_read_bundles_with_settings(self):
        bsdtar = need_tool("bsdtar", "libarchive-tools")
        sz = seven_zip()
        for adjust in ([], ["--adjust"]):
            with self.subTest(adjust=adjust):
                self.pack(*adjust, "--license", "LICENSE", "--run", "true", "-o", "s.run", "tree")
                r = subprocess.run([bsdtar, "-tf", "s.run"], cwd=self.tmp, capture_output=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(sorted(r.stdout.decode().splitlines()), sorted(self.expected))
                r = subprocess.run([sz, "t", "s.run"], cwd=self.tmp, capture_output=True, stdin=subprocess.DEVNULL)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn(b"Everything is Ok", r.stdout)

    def zips(self):
        """A plain archive, one behind 100 bytes its offsets do not count, and an empty one."""
        path = os.path.join(self.tmp, "plain.zip")
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("a.txt", b"a" * 1000)
            z.writestr("b/c.txt", b"c" * 10)
        plain = self.read("plain.zip")
        out = {"plain.zip": plain, "junk.zip": b"J" * 100 + plain, "empty.zip": b"PK\x05\x06" + bytes(18)}
        for n, data in out.items():
            with open(os.path.join(self.tmp, n), "wb") as f:
                f.write(data)
        return out

    def test_existing_archives_get_the_record_at_their_start(self):
        for name, data in self.zips().items():
            for adjust in ([], ["--adjust"]):
                with self.subTest(zip=name, adjust=adjust):
                    if name == "empty.zip" and adjust:
                        r = self.pack(*adjust, "--verify", "-o", "s.run", name, ok=False)
                        self.assertEqual(r.returncode, 2)
                        self.assertIn(b"error: settings with --adjust need an archive with entries\n", r.stderr)
                        continue
                    self.pack(*adjust, "--verify", "--target", "x", "-o", "s.run", name)
                    out = self.read("s.run")
                    start = zip_start(out)
                    self.assertEqual(S.decode(out[:start]), {S.TAG_TARGET: b"x", S.TAG_VERIFY: b""})
                    rec = S.encode(target=b"x", verify=True)
                    self.assertEqual(out[start - len(rec):start], rec)
                    if not adjust:
                        self.assertEqual(out[:start - len(rec)] + out[start:], FAKE_STUB + data)
                    if name != "empty.zip":
                        with zipfile.ZipFile(os.path.join(self.tmp, "s.run")) as z:
                            self.assertIsNone(z.testzip())
                            self.assertEqual(z.read("a.txt"), b"a" * 1000)

    def test_refused_settings_write_nothing(self):
        with open(os.path.join(self.tmp, "empty"), "wb"):
            pass
        with open(os.path.join(self.tmp, "huge"), "wb") as f:
            f.write(b"x" * (1 << 20))
        cases = [
            (["--target", "a", "--temp-dir"], 2, "--target and --temp-dir exclude each other"),
            (["--run", " "], 2, "--run needs a command"),
            (["--run", "echo 'open"], 2, "--run echo 'open: No closing quotation"),
            (["--target", ""], 2, "--target needs a directory"),
            (["--license", "nope"], 1, "the license nope: No such file or directory"),
            (["--license", "empty"], 1, "the license empty is empty"),
            (["--license", "huge"], 1, "the settings take 1048582 bytes; they may take at most 1048576 (1 MiB)"),
            (["--target", "../elsewhere"], 1, "the target directory ../elsewhere must be relative and stay below"
                                              " the directory the bundle runs in (no \"..\")"),
        ]
        before = sorted(os.listdir(self.tmp))
        for args, status, message in cases:
            with self.subTest(args=args):
                r = self.pack(*args, "-o", "out.run", "tree", ok=False)
                self.assertEqual(r.returncode, status, r.stderr)
                lines = r.stderr.decode().splitlines()
                self.assertEqual(lines[-1], "vexilsfx-pack: error: " + message)
                self.assertNotIn("Traceback", r.stderr.decode())
                self.assertEqual(sorted(os.listdir(self.tmp)), before)


class PackedInstallers(harness.BundleTestCase):
    """Bundles with settings from the packer, run by the built stub: the record the
    packer writes is the one the stub reads."""

    def setUp(self):
        super().setUp()
        app = os.path.join(self.tmp, "app")
        os.mkdir(app)
        with open(os.path.join(app, "setup.sh"), "w") as f:
            f.write('#!/bin/sh\nprintf "%s|" "$PWD" "$VEXILSFX_TARGET" "$@" > "$VEXILSFX_TARGET/../ran"\nexit 7\n')
        os.chmod(os.path.join(app, "setup.sh"), 0o755)
        with open(os.path.join(app, "data.txt"), "wb") as f:
            f.write(b"payload\n" * 100)
        with open(os.path.join(self.tmp, "LICENSE"), "wb") as f:
            f.write(b"Be nice.\n")

    def make(self, *args):
        r = run_pack(["--stub", harness.stub_path(), "-q", "-C", *args, "-o", "i.run", "app"], cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        return os.path.join(self.tmp, "i.run")

    def test_target_command_license_and_verify(self):
        for adjust in ([], ["--adjust"]):
            with self.subTest(adjust=adjust):
                bundle = self.make(*adjust, "--target", "inst/app", "--run", "./setup.sh 'one two' three",
                                   "--license", "LICENSE", "--verify")
                work = os.path.join(self.tmp, "work" + "".join(adjust))
                os.mkdir(work)
                r = harness.run(bundle, ["-qq", "-y", "--", "four"], cwd=work, argv0=bundle)
                self.assertEqual(r.status, 7, r)
                target = os.path.join(work, "inst", "app")
                with open(os.path.join(target, "data.txt"), "rb") as f:
                    self.assertEqual(f.read(), b"payload\n" * 100)
                with open(os.path.join(work, "inst", "ran")) as f:
                    self.assertEqual(f.read(), "%s|%s|one two|three|four|" % (target, target))
                # Without -y and at the end of input, the license is refused and nothing is written.
                other = os.path.join(self.tmp, "other" + "".join(adjust))
                os.mkdir(other)
                r = harness.run(bundle, ["-qq"], cwd=other, argv0=bundle)
                self.assertEqual(r.status, 12, r)
                self.assertIn(b"Be nice.\n", r.out + r.err)
                self.assertEqual(os.listdir(other), [])


if __name__ == "__main__":
    import unittest
    unittest.main()
