"""The shipped stub on x86-64 processors with and without the instructions of its faster
paths, under qemu's user-mode emulation: the stub asks the processor once and takes the
fast loop built for BMI2 and the CRC-32 by carry-less multiplication only where they are
there. qemu64 has neither (either instruction would stop the stub with SIGILL there);
"max" has both. On each model the stub decodes zlib's streams at several levels and
strategies and 7z's, with -t and -p, byte for byte.
"""

import os
import shutil
import subprocess
import unittest
import zlib

import harness
import zipwriter
from harness import EM_X86_64, INFLATE_DATA, seven_zip
from zipwriter import Entry

# Model -> what it offers, for the messages.
MODELS = {"qemu64": "no BMI2, no carry-less multiplication", "max": "BMI2 and carry-less multiplication"}


def needs_x86_64_static_stub():
    path = harness.stub_path()
    if os.environ.get("VEXILSFX_STATIC_STUB") != "1":
        raise unittest.SkipTest("the stub under test is a glibc build (VEXILSFX_STATIC_STUB is not 1)")
    if os.environ.get("VEXILSFX_RUNNER"):
        raise unittest.SkipTest("the stub under test is for another machine")
    with open(path, "rb") as f:
        head = f.read(20)
    if int.from_bytes(head[18:20], "little") != EM_X86_64:
        raise unittest.SkipTest("the stub under test is not an x86-64 program")
    qemu = shutil.which("qemu-x86_64-static")
    if qemu is None:
        raise unittest.SkipTest("qemu-x86_64-static is not installed (Debian package qemu-user-static; "
                                "scripts/deps.sh installs it)")
    return qemu


class ProcessorModels(harness.BundleTestCase):
    def setUp(self):
        self.qemu = needs_x86_64_static_stub()
        super().setUp()

    def run_on(self, model, path, args):
        env = harness.default_env()
        env["QEMU_CPU"] = model
        p = subprocess.run([self.qemu, "-0", "./" + os.path.basename(path), path, *args],
                           cwd=os.path.dirname(path), env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        return harness.Result(p.returncode, p.stdout, p.stderr)

    def check(self, path, label, want):
        """-t passes every entry and -p gives the entries' bytes in order, on every model."""
        for model, offers in MODELS.items():
            what = "%s on %s (%s)" % (label, model, offers)
            r = self.run_on(model, path, ["-t"])
            self.assertEqual(r.status, 0, "%s: %r" % (what, r))
            self.assertEqual(r.out.count(b"  OK\n"), len(want), "%s: %r" % (what, r))
            self.assertEqual(r.err, b"", what)
            r = self.run_on(model, path, ["-p"])
            self.assertEqual(r.status, 0, "%s: %r" % (what, r))
            self.assertTrue(r.out == b"".join(want), "%s: output differs (%d bytes, want %d)" % (
                what, len(r.out), sum(len(w) for w in want)))

    def test_zlib_streams(self):
        cases = [(1, "default", zlib.Z_DEFAULT_STRATEGY), (6, "default", zlib.Z_DEFAULT_STRATEGY),
                 (9, "default", zlib.Z_DEFAULT_STRATEGY), (6, "fixed", zlib.Z_FIXED),
                 (6, "huffman", zlib.Z_HUFFMAN_ONLY), (6, "rle", zlib.Z_RLE)]
        for level, sname, strategy in cases:
            entries = []
            for name, data in INFLATE_DATA.items():
                c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, strategy)
                entries.append(Entry(name, data, method=8, compressed=c.compress(data) + c.flush()))
            path = self.bundle_raw(zipwriter.build(entries), name="z%d_%s" % (level, sname))
            self.check(path, "zlib level %d %s" % (level, sname), list(INFLATE_DATA.values()))

    def test_7z_deflate(self):
        tool = seven_zip()
        src = self.subdir("in")
        for name, data in INFLATE_DATA.items():
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)
        names = sorted(INFLATE_DATA)
        out = os.path.join(self.tmp, "7z9.zip")
        subprocess.run([tool, "a", "-tzip", "-mm=Deflate", "-mx=9", "-bd", "-bso0", out] + names,
                       cwd=src, check=True, stdin=subprocess.DEVNULL)
        with open(out, "rb") as f:
            path = self.bundle_raw(f.read(), name="7z9")
        self.check(path, "7z -mx=9", [INFLATE_DATA[n] for n in names])


if __name__ == "__main__":
    unittest.main()
