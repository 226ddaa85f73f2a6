"""The packer's command line as a user meets it: one-line errors for every mistake,
progress on a terminal and a summary line, -q, the stub chosen by --arch beside the
packer, parallel deflate giving the same bytes as serial, and reproducible times."""

import os
import pty
import random
import shutil
import stat
import struct
import subprocess
import sys
import time
import unittest

from harness import NOBODY
from harness import FAKE_STUB, PackerCase, Parsed, dos_fields, extra_blocks, make_tree, pack_path, run_pack


def as_nobody():
    os.setgid(NOBODY)
    os.setgroups([])
    os.setuid(NOBODY)


class Errors(PackerCase):
    """Each mistake: status 1, exactly one line on standard error, no traceback, and no
    file left behind."""

    def one_line(self, args, message, user=None, status=1):
        env = dict(os.environ, TZ="UTC", LC_ALL="C")
        cmd = [sys.executable, pack_path()]
        if user is not None:
            # Another user may not reach this interpreter or the build: take the
            # system's and a copy of the packer in a place that user can read.
            cmd = [self.system_python, os.path.join(self.tmp, ".pack")]
        before = sorted(os.listdir(self.tmp))
        r = subprocess.run([*cmd, *args], cwd=self.tmp, env=env, capture_output=True,
                           preexec_fn=user, timeout=120)
        self.assertEqual(r.returncode, status, r.stderr)
        self.assertEqual(r.stderr.decode(), "vexilsfx-pack: error: %s\n" % message)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(sorted(os.listdir(self.tmp)), before)

    def test_output_folder_missing_or_not_a_folder(self):
        os.mkdir(os.path.join(self.tmp, "d"))
        open(os.path.join(self.tmp, "file"), "w").close()
        self.one_line(["--stub", self.stub, "-o", "missing/b.run", "d"],
                      "cannot write missing/b.run: the directory %s/missing does not exist" % self.tmp)
        self.one_line(["--stub", self.stub, "-o", "file/b.run", "d"],
                      "cannot write file/b.run: %s/file is not a directory" % self.tmp)

    def drop_privileges(self):
        if os.geteuid() != 0:
            return None
        self.system_python = shutil.which("python3", path="/usr/bin:/bin")
        if self.system_python is None:
            self.skipTest("no python3 in /usr/bin for the unprivileged user")
        shutil.copy(pack_path(), os.path.join(self.tmp, ".pack"))
        os.chmod(os.path.join(self.tmp, ".pack"), 0o644)
        os.chmod(self.tmp, 0o755)
        os.chmod(self.stub, 0o644)
        return as_nobody

    def test_unwritable_folder_and_unreadable_inputs(self):
        user = self.drop_privileges()
        for d, mode in (("ro", 0o555), ("out", 0o777), ("d", 0o755), ("closed", 0o000)):
            os.mkdir(os.path.join(self.tmp, d))
        for name, mode in (("d/secret", 0o000), ("d/ok", 0o644)):
            with open(os.path.join(self.tmp, name), "wb") as f:
                f.write(b"data\n")
            os.chmod(os.path.join(self.tmp, name), mode)
        for d, mode in (("ro", 0o555), ("out", 0o777), ("closed", 0o000)):
            os.chmod(os.path.join(self.tmp, d), mode)
        if user is None and os.access(os.path.join(self.tmp, "d/secret"), os.R_OK):
            self.skipTest("permissions are not enforced for this user")
        self.one_line(["--stub", self.stub, "-o", "ro/b.run", "d/ok"],
                      "cannot write ro/b.run in %s/ro: Permission denied" % self.tmp, user)
        self.one_line(["--stub", self.stub, "-o", "out/b.run", "d"],
                      "d/secret: cannot open: Permission denied", user)
        self.one_line(["--stub", self.stub, "-o", "out/b.run", "closed"],
                      "closed: cannot read the directory: Permission denied", user)
        self.one_line(["--stub", self.stub, "-o", "out/b.run", "nothing"], "nothing: No such file or directory", user)

    def test_bad_source_date_epoch(self):
        os.mkdir(os.path.join(self.tmp, "d"))
        env = dict(os.environ, SOURCE_DATE_EPOCH="yesterday")
        r = subprocess.run([sys.executable, pack_path(), "--stub", self.stub, "-o", "b.run", "d"], cwd=self.tmp,
                           env=env, capture_output=True)
        self.assertEqual((r.returncode, r.stderr),
                         (1, b"vexilsfx-pack: error: SOURCE_DATE_EPOCH=yesterday is not a count of seconds"
                             b" since 1970\n"))


class Messages(PackerCase):
    def setUp(self):
        super().setUp()
        d = os.path.join(self.tmp, "d")
        os.mkdir(d)
        for name, data in (("a", b"x" * 3000), ("b", b"hello\n"), ("c", os.urandom(50))):
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)

    def on_terminal(self, *args):
        """Run the packer with its standard error on a terminal; returns (status, what
        the terminal got)."""
        master, slave = pty.openpty()
        p = subprocess.Popen([sys.executable, pack_path(), "--stub", self.stub, *args], cwd=self.tmp,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        got = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            got += chunk
        os.close(master)
        return p.wait(timeout=60), got

    def test_progress_on_a_terminal_and_the_summary(self):
        status, got = self.on_terminal("-o", "b.run", "d")
        self.assertEqual(status, 0)
        size = os.path.getsize(os.path.join(self.tmp, "b.run"))
        self.assertIn(b"\rvexilsfx-pack: 3/3 files, 3.0 KiB of 3.0 KiB, 100%\x1b[K", got)
        self.assertTrue(got.endswith(b"\r\x1b[Kvexilsfx-pack: wrote b.run: 4 entries (3 files of 3056 bytes),"
                                     b" %d bytes\r\n" % size), got)
        # Quiet: nothing at all.
        status, got = self.on_terminal("-q", "-o", "q.run", "d")
        self.assertEqual((status, got), (0, b""))

    def test_off_a_terminal_only_the_summary(self):
        r = self.pack("-o", "b.run", "d")
        size = os.path.getsize(os.path.join(self.tmp, "b.run"))
        self.assertEqual(r.stderr, b"vexilsfx-pack: wrote b.run: 4 entries (3 files of 3056 bytes), %d bytes\n" % size)
        self.assertEqual(r.stdout, b"")
        r = self.pack("-q", "-o", "b.run", "d")
        self.assertEqual((r.stdout, r.stderr), (b"", b""))
        # A bundle taken as the archive: its stub is left out, and the new one goes in front.
        r = self.pack("-o", "z.run", "b.run")
        self.assertEqual(r.stderr, b"vexilsfx-pack: warning: b.run: the %d bytes in front of the archive's first entry"
                         b" are left out\nvexilsfx-pack: wrote z.run: the archive's 4 entries, %d bytes\n"
                         % (len(FAKE_STUB), size))
        r = self.pack("--verify", "-o", "s.run", "d")
        self.assertTrue(r.stderr.endswith(b" bytes with settings\n"), r.stderr)


def elf_stand_in(machine, text, bits=64, order="<"):
    """The start of an ELF file (64-bit little-endian by default) for machine, then text."""
    head = (b"\x7fELF" + bytes([bits // 32, 1 if order == "<" else 2, 1]) + bytes(9)
            + struct.pack(order + "HH", 2, machine))
    return head + text


class StubChoice(PackerCase):
    """Without --stub the packer takes the stub beside itself, links resolved, and
    --arch checks the machine a stub is for."""

    def test_the_built_packer_runs_for_every_user(self):
        mode = stat.S_IMODE(os.stat(pack_path()).st_mode)
        self.assertEqual(mode & 0o555, 0o555, "mode %o" % mode)
        r = subprocess.run([pack_path(), "--help"], preexec_fn=as_nobody, capture_output=True, cwd="/")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_arch_picks_the_stub_beside_the_packer(self):
        bindir = os.path.join(self.tmp, "bin")
        os.mkdir(bindir)
        packer = os.path.join(bindir, "vexilsfx-pack")
        shutil.copy(pack_path(), packer)
        x86 = elf_stand_in(62, b"the x86-64 stand-in\n")
        arm = elf_stand_in(183, b"the aarch64 stand-in\n")
        for name, data in (("vexilsfx", x86), ("vexilsfx-aarch64", arm)):
            with open(os.path.join(bindir, name), "wb") as f:
                f.write(data)
        os.mkdir(os.path.join(self.tmp, "elsewhere"))
        link = os.path.join(self.tmp, "elsewhere", "pack")
        os.symlink(packer, link)
        os.mkdir(os.path.join(self.tmp, "d"))

        def run(*args):
            return subprocess.run([sys.executable, link, *args, "-q", "-o", "b.run", "d"], cwd=self.tmp,
                                  capture_output=True)

        for args, stub in (([], x86), (["--arch", "x86_64"], x86), (["--arch", "aarch64"], arm),
                           (["--arch", "aarch64", "--stub", "bin/vexilsfx-aarch64"], arm)):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                data = self.read("b.run")
                self.assertEqual(data[:len(stub)], stub)
                self.assertEqual(Parsed(data).prefix, len(stub))
        os.remove(os.path.join(self.tmp, "b.run"))
        r = run("--arch", "x86_64", "--stub", "bin/vexilsfx-aarch64")
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (1, "vexilsfx-pack: error: the stub bin/vexilsfx-aarch64 is not a stub for x86_64"
                             " (build it, or name it with --stub)\n"))
        # Without the cross-built stub, --arch aarch64 looks at the native one, which is
        # for another machine.
        os.remove(os.path.join(bindir, "vexilsfx-aarch64"))
        r = run("--arch", "aarch64")
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (1, "vexilsfx-pack: error: the stub %s/vexilsfx is not a stub for aarch64"
                             " (build it, or name it with --stub)\n" % bindir))
        os.remove(os.path.join(bindir, "vexilsfx"))
        r = run()
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (1, "vexilsfx-pack: error: the stub %s/vexilsfx: No such file or directory"
                             " (build it, or name it with --stub)\n" % bindir))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "b.run")))


    def test_every_machine_and_the_list_of_those_there_are_stubs_for(self):
        bindir = os.path.join(self.tmp, "bin")
        os.mkdir(bindir)
        packer = os.path.join(bindir, "vexilsfx-pack")
        shutil.copy(pack_path(), packer)
        os.mkdir(os.path.join(self.tmp, "d"))
        stand_ins = {
            "vexilsfx": elf_stand_in(62, b"x86-64\n"),
            "vexilsfx-armhf": elf_stand_in(40, b"armhf\n", bits=32),
            "vexilsfx-i386": elf_stand_in(3, b"i386\n", bits=32),
            "vexilsfx-s390x": elf_stand_in(22, b"s390x\n", order=">"),
            # The machine number of ppc64el, but big-endian: a stub for another machine.
            "vexilsfx-ppc64el": elf_stand_in(21, b"ppc64\n", order=">"),
        }
        for name, data in stand_ins.items():
            with open(os.path.join(bindir, name), "wb") as f:
                f.write(data)

        def run(*args):
            return subprocess.run([sys.executable, packer, *args], cwd=self.tmp, capture_output=True)

        r = run("--arch", "list")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"x86_64\narmhf\ni386\ns390x\n", b""))
        for arch in ("armhf", "i386", "s390x"):
            with self.subTest(arch=arch):
                r = run("--arch", arch, "-q", "-o", "b.run", "d")
                self.assertEqual(r.returncode, 0, r.stderr)
                stub = stand_ins["vexilsfx-" + arch]
                self.assertEqual(self.read("b.run")[:len(stub)], stub)
        r = run("--arch", "ppc64el", "-q", "-o", "b.run", "d")
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (1, "vexilsfx-pack: error: the stub %s/vexilsfx-ppc64el is not a stub for ppc64el"
                             " (build it, or name it with --stub)\n" % bindir))


class Reproducible(PackerCase):
    def setUp(self):
        super().setUp()
        self.top, self.expected = make_tree(self.tmp)
        rnd = random.Random(9)
        # Many files of varied sizes, and one above the size the thread pool takes in
        # memory, so that both ways of writing data are in the bundle.
        many = os.path.join(self.top, "many")
        os.mkdir(many)
        words = [bytes(rnd.choice(b"abcdefgh") for _ in range(rnd.randint(2, 9))) for _ in range(300)]
        for i in range(200):
            with open(os.path.join(many, "f%03d" % i), "wb") as f:
                f.write(b" ".join(rnd.choice(words) for _ in range(rnd.randint(0, 20000))))
        with open(os.path.join(self.top, "large.bin"), "wb") as f:
            for _ in range(18):
                f.write(b" ".join(rnd.choice(words) for _ in range(150000))[:1 << 20])

    def test_same_bytes_for_any_thread_count_and_any_access_times(self):
        self.pack("-j", "1", "-o", "j1.run", "tree")
        serial = self.read("j1.run")
        for n in ("2", "7", "32"):
            with self.subTest(jobs=n):
                # Reading the tree moves its access times; they must not show.
                for dirpath, _, files in os.walk(self.top):
                    for name in files:
                        if os.path.islink(os.path.join(dirpath, name)):
                            continue
                        os.utime(os.path.join(dirpath, name), ns=(time.time_ns(), os.stat(os.path.join(dirpath, name)).st_mtime_ns))
                self.pack("-j", n, "-o", "j.run", "tree")
                self.assertEqual(self.read("j.run"), serial)
        parsed = Parsed(serial)
        large = [c for c in parsed.central if c["name"] == b"tree/large.bin"][0]
        self.assertEqual((large["method"], large["usize"]),
                         (8, os.path.getsize(os.path.join(self.top, "large.bin"))))
        self.assertGreater(large["usize"], 16 << 20)

    def test_source_date_epoch_clamps_later_times(self):
        epoch = 1_000_000_005          # after some of the tree's times, before others
        env = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch), TZ="UTC")
        r = subprocess.run([sys.executable, pack_path(), "--stub", self.stub, "-o", "e.run", "tree"], cwd=self.tmp,
                           env=env, capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        parsed = Parsed(self.read("e.run"))
        seen = set()
        for c in parsed.central:
            name = c["name"].decode()
            if name not in self.expected:
                continue
            kind, _mode, _data, mtime, _atime = self.expected[name]
            want = min(mtime, epoch)
            seen.add(want == epoch)
            with self.subTest(name=name):
                self.assertEqual((c["date"], c["time"]), dos_fields(want))
                self.assertEqual(extra_blocks(c["extra"])[0x5455][1:5], struct.pack("<i", want))
                ut = extra_blocks(parsed.local(c)["extra"])[0x5455]
                self.assertEqual(ut, struct.pack("<Bi", 1, want) if kind == "l" else struct.pack("<Bii", 3, want, want))
        self.assertEqual(seen, {True, False})


if __name__ == "__main__":
    unittest.main()
