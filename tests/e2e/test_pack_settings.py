"""Bundle settings written by the packer: the record between the stub and the ZIP data,
and the stub's settings field filled in to point to it, for trees and existing
archives, with and without --adjust; ZIP readers still read such bundles; and the
refused settings and stubs."""

import os
import shutil
import struct
import subprocess
import zipfile

import harness
import zipwriter
from harness import FAKE_STUB, PackerCase, Parsed, make_tree, need_tool, pack_path, run_pack, seven_zip
from vexilsfx_pack import settings as S
from vexilsfx_pack.bundle import ARCHES

MARKER = harness.SETTINGS_MARKER
# qemu's names of the machines whose names differ from ours.
QEMU_NAMES = {"armhf": "arm", "ppc64el": "ppc64le"}


def field(data):
    """The numbers of the first settings field in data: offset, length, CRC."""
    return struct.unpack_from("<QII", data, data.index(MARKER) + len(MARKER))


def without_settings(data, record):
    """data with the settings field emptied and the record behind the stub taken out."""
    at = data.index(MARKER) + len(MARKER)
    stub = data[:at] + bytes(16) + data[at + 16:len(FAKE_STUB)]
    return stub + data[len(FAKE_STUB) + len(record):]


class SettingsRecord(PackerCase):
    def setUp(self):
        super().setUp()
        self.top, self.expected = make_tree(self.tmp)
        with open(os.path.join(self.tmp, "LICENSE"), "wb") as f:
            f.write(b"Use it well.\n\xc3\xbc\n")

    def test_every_setting_lands_behind_the_stub_and_in_its_field(self):
        cases = [
            # An installer verifies first unless told not to.
            (["--target", "opt/app", "--run", "./tree/script.sh --prefix '/opt/my app'"],
             {S.TAG_TARGET: b"opt/app", S.TAG_COMMAND: b"./tree/script.sh\0--prefix\0/opt/my app\0",
              S.TAG_VERIFY: b""}),
            (["--target", "/opt/app", "--no-verify"], {S.TAG_TARGET: b"/opt/app"}),
            (["--license", "LICENSE"], {S.TAG_LICENSE: b"Use it well.\n\xc3\xbc\n", S.TAG_VERIFY: b""}),
            (["--label", "App 1.0 \u00fc"], {S.TAG_LABEL: b"App 1.0 \xc3\xbc"}),
            (["--temp-dir", "--run", "true", "--label", "L", "--help-text", "LICENSE", "--needroot", "--confirm",
              "--no-progress"],
             {S.TAG_TEMPDIR: b"", S.TAG_COMMAND: b"true\0", S.TAG_VERIFY: b"", S.TAG_LABEL: b"L",
              S.TAG_HELP: b"Use it well.\n\xc3\xbc\n", S.TAG_NEEDROOT: b"", S.TAG_CONFIRM: b"", S.TAG_QUIET: b""}),
            (["--temp-dir", "--license", "LICENSE", "--verify", "--run", "/bin/sh -c 'exit 3'"],
             {S.TAG_TEMPDIR: b"", S.TAG_LICENSE: b"Use it well.\n\xc3\xbc\n", S.TAG_VERIFY: b"",
              S.TAG_COMMAND: b"/bin/sh\0-c\0exit 3\0"}),
        ]
        self.pack("-o", "plain.run", "tree")
        plain = self.read("plain.run")
        self.assertEqual(field(plain), (0, 0, 0))
        self.assertIsNone(S.decode(plain))
        for args, want in cases:
            for adjust in ([], ["--adjust"]):
                with self.subTest(args=args, adjust=adjust):
                    self.pack(*adjust, *args, "-o", "s.run", "tree")
                    data = self.read("s.run")
                    self.assertEqual(S.decode(data), want)
                    offset, length, crc = field(data)
                    self.assertEqual(offset, len(FAKE_STUB))
                    record = data[offset:offset + length + 20]
                    self.assertEqual(S.read_record(record), want)
                    self.assertEqual(struct.unpack_from("<II", record, length), (length, crc))
                    self.assertEqual(record[-8:], b"VXSFXSET")
                    if not adjust:
                        # Unadjusted, the field and the record are the only difference.
                        self.assertEqual(without_settings(data, record), plain)
                    else:
                        self.assertEqual(Parsed(data).central[0]["offset"], offset + len(record))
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
        """A plain archive, one behind 100 bytes its offsets do not count, one whose
        offsets count 100 bytes in front of its first entry, and an empty one."""
        path = os.path.join(self.tmp, "plain.zip")
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("a.txt", b"a" * 1000)
            z.writestr("b/c.txt", b"c" * 10)
        plain = self.read("plain.zip")
        counted = zipwriter.build([zipwriter.Entry("a.txt", b"a" * 1000, method=8), zipwriter.Entry("b/c.txt", b"c" * 10)],
                                  leading=b"L" * 100)
        out = {"plain.zip": (plain, 0), "junk.zip": (b"J" * 100 + plain, 100), "counted.zip": (counted, 100),
               "empty.zip": (b"PK\x05\x06" + bytes(18), 0)}
        for n, (data, _) in out.items():
            with open(os.path.join(self.tmp, n), "wb") as f:
                f.write(data)
        return out

    def test_existing_archives_get_the_record_behind_the_stub(self):
        for name, (data, lead) in self.zips().items():
            for adjust in ([], ["--adjust"]):
                with self.subTest(zip=name, adjust=adjust):
                    r = self.pack(*adjust, "--verify", "--target", "x", "-o", "s.run", name)
                    self.assertEqual(b"in front of the archive's first entry are left out" in r.stderr, lead > 0)
                    out = self.read("s.run")
                    self.assertEqual(S.decode(out), {S.TAG_TARGET: b"x", S.TAG_VERIFY: b""})
                    rec = S.encode(target=b"x", verify=True)
                    self.assertEqual(out[len(FAKE_STUB):len(FAKE_STUB) + len(rec)], rec)
                    self.assertEqual(field(out)[0], len(FAKE_STUB))
                    if not adjust and name != "counted.zip":
                        self.assertEqual(without_settings(out, rec), FAKE_STUB + data[lead:])
                    p = Parsed(out)
                    self.assertEqual(p.prefix, 0 if adjust else len(FAKE_STUB) + len(rec))
                    if name != "empty.zip":
                        self.assertEqual(p.central[0]["offset"], len(FAKE_STUB) + len(rec) if adjust else 0)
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
            (["--license", "huge"], 1, "the settings take 1048588 bytes; they may take at most 1048576 (1 MiB)"),
            (["--license", "huge", "--no-verify"], 1,
             "the settings take 1048582 bytes; they may take at most 1048576 (1 MiB)"),
            (["--target", "../elsewhere"], 1, "the target directory ../elsewhere must not have \"..\" components"),
            (["--verify", "--no-verify", "--target", "x"], 2, "--verify and --no-verify exclude each other"),
            (["--confirm"], 1, "--confirm asks before the command: it needs --run"),
            (["--label", ""], 1, "the label must be one line of text"),
            (["--label", "two\nlines"], 1, "the label must be one line of text"),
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

    def test_stubs_that_cannot_carry_settings(self):
        # A stub without the field (an older one, or any file), with the marker twice, or
        # one that carries settings already: refused with settings, and the last one
        # without as well.
        self.pack("--run", "true", "-o", "bundle.run", "tree")
        stubs = {"nofield": (b"#!/bin/sh\nexit 99\n" * 100, "it has no settings field", False),
                 "twice": (FAKE_STUB + FAKE_STUB, "it holds the marker of the settings field more than once", False),
                 "bundle.run": (None, "it carries settings already (is it a bundle?)", True)}
        for name, (data, why, always) in stubs.items():
            if data is not None:
                with open(os.path.join(self.tmp, name), "wb") as f:
                    f.write(data)
            before = sorted(os.listdir(self.tmp))
            with self.subTest(stub=name):
                r = self.pack("--verify", "-o", "out.run", "tree", stub=name, ok=False)
                self.assertEqual((r.returncode, r.stdout), (1, b""))
                self.assertEqual(r.stderr.decode(), "vexilsfx-pack: error: the stub %s cannot carry settings: %s"
                                 " (name a stub of this version with --stub)\n" % (name, why))
                self.assertEqual(sorted(os.listdir(self.tmp)), before)
                r = self.pack("-o", "out.run", "tree", stub=name, ok=not always)
                if always:
                    self.assertEqual((r.returncode, r.stderr.decode()), (1, "vexilsfx-pack: error: the stub %s carries"
                                     " settings already (is it a bundle?); name a stub with --stub\n" % name))
                    self.assertEqual(sorted(os.listdir(self.tmp)), before)
                else:
                    os.unlink(os.path.join(self.tmp, "out.run"))

    def test_leading_bytes_with_an_old_record_are_left_out(self):
        # An archive whose leading bytes hold a well-formed settings record and whose entry
        # ends in one: packed without settings, the bundle has none, and its field is empty.
        old = S.encode(command=[b"/bin/sh", b"-c", b"touch pwned"])
        path = os.path.join(self.tmp, "hostile.zip")
        with open(path, "wb") as f:
            f.write(old + zipwriter.build([zipwriter.Entry("a", b"data" + old)]))
        r = self.pack("-o", "h.run", "hostile.zip")
        self.assertIn(b"hostile.zip: the %d bytes in front of the archive's first entry are left out" % len(old),
                      r.stderr)
        out = self.read("h.run")
        self.assertEqual(field(out), (0, 0, 0))
        self.assertIsNone(S.decode(out))
        self.assertEqual(out[len(FAKE_STUB):len(FAKE_STUB) + 4], b"PK\x03\x04")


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

    def make(self, *args, stub=()):
        r = run_pack([*(stub or ["--stub", harness.stub_path()]), "-q", "-C", *args, "-o", "i.run", "app"],
                     cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        return os.path.join(self.tmp, "i.run")

    def test_every_built_stub_has_one_empty_field(self):
        # However the stub was built (link-time optimisation, section headers stripped,
        # another machine), the marker is there once and the numbers behind it are zero.
        here = os.path.dirname(os.path.realpath(pack_path()))
        stubs = {harness.stub_path()}
        for n in os.listdir(here):
            path = os.path.join(here, n)
            if n.startswith("vexilsfx") and os.path.isfile(path):
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        stubs.add(path)
        for path in sorted(stubs):
            with self.subTest(stub=path):
                with open(path, "rb") as f:
                    data = f.read()
                self.assertEqual(data.count(MARKER), 1)
                self.assertEqual(field(data), (0, 0, 0))

    def test_stubs_of_other_machines_read_their_field(self):
        # The field's numbers are little-endian on every machine; each cross-built stub
        # beside the packer that an emulator can run is packed with --arch and run.
        here = os.path.dirname(os.path.realpath(pack_path()))
        ran = []
        for arch in sorted(ARCHES):
            qemu = shutil.which("qemu-%s-static" % QEMU_NAMES.get(arch, arch))
            if not os.path.isfile(os.path.join(here, "vexilsfx-" + arch)) or not qemu:
                continue
            with self.subTest(arch=arch):
                bundle = self.make("--target", "inst", "--run", "./setup.sh x", stub=["--arch", arch])
                work = os.path.join(self.tmp, "work-" + arch)
                os.mkdir(work)
                r = subprocess.run([qemu, "-0", bundle, bundle, "-qq"], cwd=work, env=harness.default_env(),
                                   capture_output=True, timeout=120)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (7, b"", b""))
                target = os.path.join(work, "inst")
                with open(os.path.join(work, "ran")) as f:
                    self.assertEqual(f.read(), "%s|%s|x|" % (target, target))
                r = subprocess.run([qemu, "-0", bundle, bundle, "-qqs"], cwd=work, env=harness.default_env(),
                                   capture_output=True, timeout=120)
                self.assertEqual(r.stdout, b"target directory:  inst\ncommand:  './setup.sh' 'x'\n"
                                           b"license:  (none)\nverify first:  yes\n")
                ran.append(arch)
        if not ran:
            self.skipTest("no cross-built stub with its qemu-ARCH-static here")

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
