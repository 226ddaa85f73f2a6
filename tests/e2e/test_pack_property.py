"""The packer and the stub against random trees: names with control characters and
bytes that are not UTF-8, symbolic links that stay in the tree and links that leave
it, fifos, empty files, modes and times.  Each tree is packed, then unpacked by the
built stub and by bsdtar, and what they write is compared with the tree:

- bsdtar gives the tree back as it is, fifos left out;
- the stub gives it back with the control characters dropped from the names (a
  Ctrl-V keeps the byte after it), as the packer warns;
- without --skip-special a tree that holds a fifo is refused and nothing is written.

The trees come from Hypothesis, with a fixed seed, so that every run tries the same
trees (VEXILSFX_PROPERTY_EXAMPLES sets how many; VEXILSFX_PROPERTY_RANDOM=1 draws new
ones; VEXILSFX_PROPERTY_SHRINK=1 makes a failing tree as small as it can).  A sparse file of 4 GiB, which takes the ZIP64 extensions, is one example of
its own."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import zlib

import harness
from harness import need_tool, run_pack, unlock

try:
    import hypothesis
except ImportError:
    # Debian's package, also when the tests run under another Python 3 of the machine.
    if os.path.isdir("/usr/lib/python3/dist-packages/hypothesis"):
        sys.path.append("/usr/lib/python3/dist-packages")
    try:
        import hypothesis
    except ImportError:
        hypothesis = None

if hypothesis is not None:
    from hypothesis import HealthCheck, Phase, given, settings
    from hypothesis import strategies as st

GIB = 1 << 30
T_MIN = 315532800 + 2 * 86400   # 1980-01-03, inside the DOS range in every zone
T_MAX = 2 ** 31 - 1
FILE_MODES = (0o644, 0o600, 0o755, 0o444, 0o700)
DIR_MODES = (0o755, 0o700, 0o750, 0o555)
# Bytes that decorate names and link targets: control characters (Ctrl-V among them),
# DEL, and bytes of no or of broken UTF-8, next to a well-formed "é".
DECORATION = [bytes([c]) for c in list(range(1, 0x20)) + [0x7F, 0x80, 0x9B, 0xC3, 0xFE, 0xFF]] + [b"\xc3\xa9"]


def stub_name(component):
    """A name component as the stub writes it: control characters, DEL and 0xFF are
    dropped; a Ctrl-V is dropped and keeps the byte after it, whatever it is."""
    out = bytearray()
    quote = False
    for c in component:
        if quote:
            out.append(c)
            quote = False
        elif c == 0x16:
            quote = True
        elif 0x20 <= c <= 0x7E or 0x80 <= c <= 0xFE:
            out.append(c)
    return bytes(out)


def snapshot(root, rename=lambda c: c):
    """Every path beneath root (bytes, "/"-separated, each component passed through
    rename) mapped to ('f', mode, data, mtime), ('d', mode, None, mtime),
    ('l', None, target, None) or ('p', mode, None, None) for a fifo."""
    out = {}
    root = os.fsencode(root)

    def visit(path, rel):
        for name in sorted(os.listdir(path)):
            full = os.path.join(path, name)
            key = rel + rename(name)
            st_ = os.lstat(full)
            mode = stat.S_IMODE(st_.st_mode)
            if stat.S_ISLNK(st_.st_mode):
                out[key] = ("l", None, os.readlink(full), None)
            elif stat.S_ISDIR(st_.st_mode):
                out[key] = ("d", mode, None, int(st_.st_mtime))
                visit(full, key + b"/")
            elif stat.S_ISREG(st_.st_mode):
                with open(full, "rb") as f:
                    out[key] = ("f", mode, f.read(), int(st_.st_mtime))
            elif stat.S_ISFIFO(st_.st_mode):
                out[key] = ("p", mode, None, None)
            else:
                out[key] = ("?", mode, None, None)
    visit(root, b"")
    return out


def summary(tree):
    """The snapshot with each file's data as its length and CRC-32, so that a
    difference shows in a few lines."""
    return {k: (v[0], v[1], (len(v[2]), zlib.crc32(v[2])) if v[0] == "f" else v[2], v[3]) for k, v in tree.items()}


def without_fifos(tree):
    return {k: v for k, v in tree.items() if v[0] != "p"}


class Node:
    """One thing of a random tree: kind "file", "dir", "link" or "fifo"."""

    def __init__(self, name, kind, mode=None, mtime=None, data=None, target=None, children=()):
        self.name, self.kind, self.mode, self.mtime = name, kind, mode, mtime
        self.data, self.target, self.children = data, target, list(children)

    def __repr__(self):
        if self.kind == "dir":
            return "dir(%r, %o, %d, %r)" % (self.name, self.mode, self.mtime, self.children)
        if self.kind == "file":
            return "file(%r, %o, %d, %d bytes)" % (self.name, self.mode, self.mtime, len(self.data))
        if self.kind == "link":
            return "link(%r -> %r)" % (self.name, self.target)
        return "fifo(%r)" % self.name


def make(nodes, path):
    """Makes the nodes in directory path; directory times last, as children change them."""
    for n in nodes:
        full = os.path.join(path, n.name)
        if n.kind == "dir":
            os.mkdir(full)
            make(n.children, full)
            os.chmod(full, n.mode)
            os.utime(full, (n.mtime, n.mtime))
        elif n.kind == "file":
            with open(full, "wb") as f:
                f.write(n.data)
            os.chmod(full, n.mode)
            os.utime(full, (n.mtime, n.mtime))
        elif n.kind == "link":
            os.symlink(n.target, full)
        else:
            os.mkfifo(full, 0o644)


def count(nodes, kind):
    return sum((n.kind == kind) + count(n.children, kind) for n in nodes)


if hypothesis is not None:
    decorations = st.lists(st.sampled_from(DECORATION), max_size=3).map(b"".join)
    datas = st.one_of(st.just(b""), st.binary(max_size=2000),
                      st.integers(1, 300000).map(lambda n: (b"a line of text\r\n" * (n // 16 + 1))[:n]))
    targets = st.tuples(st.sampled_from([b"e0_", b"../e1_", b"../../x", b"/etc/passwd", b"/nonexistent/dir",
                                         b"..", b".", b"e2_/e3_", b"missing"]), decorations)

    @st.composite
    def trees(draw):
        """A list of nodes; every name is a stem of its own ("e7_") and decorations,
        so that no two names become one when the stub drops bytes."""
        serial = [0]

        def level(depth):
            nodes = []
            for _ in range(draw(st.integers(0, 4 if depth == 0 else 3))):
                kinds = ["file", "file", "link", "fifo"] + (["dir", "dir"] if depth < 3 else [])
                kind = draw(st.sampled_from(kinds))
                deco = draw(decorations)
                cut = draw(st.integers(0, 1))
                stem = b"e%d_" % serial[0]
                serial[0] += 1
                name = stem + deco if cut else deco[:1] + stem + deco[1:]
                if kind == "dir":
                    nodes.append(Node(name, "dir", draw(st.sampled_from(DIR_MODES)), draw(st.integers(T_MIN, T_MAX)),
                                      children=level(depth + 1)))
                elif kind == "file":
                    nodes.append(Node(name, "file", draw(st.sampled_from(FILE_MODES)),
                                      draw(st.integers(T_MIN, T_MAX)), data=draw(datas)))
                elif kind == "link":
                    base, deco = draw(targets)
                    nodes.append(Node(name, "link", target=base + deco))
                else:
                    nodes.append(Node(name, "fifo"))
            return nodes
        return level(0)

    def property_settings():
        # Shrinking a failing tree runs the packer and the stub hundreds of times, for
        # many minutes: the first failing tree is reported as it is, unless asked.
        phases = [Phase.explicit, Phase.generate]
        if os.environ.get("VEXILSFX_PROPERTY_SHRINK") == "1":
            phases.append(Phase.shrink)
        return settings(max_examples=int(os.environ.get("VEXILSFX_PROPERTY_EXAMPLES", "40")),
                        derandomize=os.environ.get("VEXILSFX_PROPERTY_RANDOM") != "1", deadline=None,
                        database=None, phases=phases,
                        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
else:
    def trees():
        return None

    def given(*args, **kw):
        def wrap(test):
            def skipped(self):
                self.skipTest("Hypothesis is not installed (Debian package python3-hypothesis;"
                              " scripts/deps.sh installs it)")
            skipped.__name__ = test.__name__
            return skipped
        return wrap

    def property_settings():
        return lambda test: test


class PackAndUnpack(unittest.TestCase):
    def setUp(self):
        self.stub = harness.stub_path()
        self.bsdtar = need_tool("bsdtar", "libarchive-tools")

    def scratch(self):
        td = tempfile.mkdtemp(prefix="vexil-prop-")
        self.addCleanup(shutil.rmtree, td, True)
        self.addCleanup(unlock, td)
        return td

    def pack(self, td, *args):
        return run_pack(["--stub", self.stub, "-C", *args, "-o", "b.run", "src"], cwd=td)

    def round_trip(self, td, expected, fifos=0):
        """Packs td/src and checks what the stub and bsdtar make of the bundle against
        the snapshot expected of it."""
        if fifos:
            # Refused as a whole, and nothing is written.
            p = self.pack(td)
            self.assertEqual(p.returncode, 1, p.stderr)
            self.assertIn(b"cannot pack a fifo (use --skip-special to leave such files out)", p.stderr)
            self.assertFalse(os.path.exists(os.path.join(td, "b.run")))
        p = self.pack(td, "--skip-special")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr.count(b": skipping fifo\n"), fifos, p.stderr)
        bundle = os.path.join(td, "b.run")

        # An empty tree gives an archive without entries, which the stub reports (on
        # standard output in test mode).
        empty = not without_fifos(expected)
        warn = b"warning [%s]:  zipfile is empty\n"
        r = harness.run(bundle, ["-qqt"], cwd=td)
        self.assertEqual((r.status, r.out, r.err), (1, warn % b"./b.run", b"") if empty else (0, b"", b""))
        by_stub = os.path.join(td, "stub")
        os.mkdir(by_stub)
        r = harness.run(bundle, ["-qq"], cwd=by_stub)
        self.assertEqual((r.status, r.out, r.err), (1, b"", warn % os.fsencode(bundle)) if empty else (0, b"", b""))
        self.assertEqual(summary(snapshot(by_stub)), summary({b"/".join(stub_name(c) for c in k.split(b"/")): v
                                                              for k, v in without_fifos(expected).items()}))

        by_bsdtar = os.path.join(td, "bsdtar")
        os.mkdir(by_bsdtar)
        r = subprocess.run([self.bsdtar, "-xpf", bundle], cwd=by_bsdtar, capture_output=True,
                           env=dict(harness.default_env(), LC_ALL="C.UTF-8"))
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(summary(snapshot(by_bsdtar)), summary(without_fifos(expected)))

    @given(trees())
    @property_settings()
    def test_random_trees(self, nodes):
        old = os.umask(0o022)
        self.addCleanup(os.umask, old)
        td = self.scratch()
        src = os.path.join(td, "src")
        os.mkdir(src)
        make(nodes, os.fsencode(src))
        expected = snapshot(src)
        self.round_trip(td, expected, count(nodes, "fifo"))
        # The tree itself is left as it was: packing changes no time or mode.
        self.assertEqual(summary(snapshot(src)), summary(expected))
        unlock(td)
        shutil.rmtree(td)

    def test_sparse_file_of_4_gib(self):
        # 2^32 bytes: one more than the classic size field holds. The tree is sparse;
        # what the stub and bsdtar write is not, and is read back piece by piece.
        td = self.scratch()
        st_ = os.statvfs(td)
        if st_.f_bavail * st_.f_frsize < 10 * GIB:
            self.skipTest("%s lacks the 10 GiB that two extracted copies of a 4 GiB file take" % td)
        src = os.path.join(td, "src")
        os.mkdir(src)
        with open(os.path.join(src, "big"), "wb") as f:
            f.truncate(4 * GIB)
        os.utime(os.path.join(src, "big"), (T_MIN, T_MIN))
        open(os.path.join(src, "empty"), "wb").close()
        os.symlink("/nonexistent", os.path.join(src, "out"))
        p = run_pack(["--stub", self.stub, "-C", "-1", "-o", "b.run", "src"], cwd=td)
        self.assertEqual(p.returncode, 0, p.stderr)
        bundle = os.path.join(td, "b.run")
        self.assertLess(os.path.getsize(bundle), 64 << 20)
        by_stub = os.path.join(td, "stub")
        os.mkdir(by_stub)
        r = harness.run(bundle, ["-qq"], cwd=by_stub, timeout=900)
        self.assertEqual((r.status, r.out, r.err), (0, b"", b""))
        by_bsdtar = os.path.join(td, "bsdtar")
        os.mkdir(by_bsdtar)
        r = subprocess.run([self.bsdtar, "-xpf", bundle], cwd=by_bsdtar, capture_output=True, timeout=900)
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        for out in (by_stub, by_bsdtar):
            with self.subTest(by=os.path.basename(out)):
                big = os.path.join(out, "big")
                st_ = os.stat(big)
                self.assertEqual((st_.st_size, int(st_.st_mtime)), (4 * GIB, T_MIN))
                with open(big, "rb") as f:
                    while True:
                        piece = f.read(64 << 20)
                        if not piece:
                            break
                        self.assertEqual(piece.count(0), len(piece))
                self.assertEqual(os.path.getsize(os.path.join(out, "empty")), 0)
                self.assertEqual(os.readlink(os.path.join(out, "out")), "/nonexistent")
                os.unlink(big)


if __name__ == "__main__":
    unittest.main()
