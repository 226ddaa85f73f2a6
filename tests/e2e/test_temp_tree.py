"""The temporary directory of an installer bundle: made only in a TMPDIR that no one else
can change beneath it, removed afterwards without entering, changing or removing anything
on another mount, however deep the command left it, and removed as well when a signal ends
the run during the extraction or while the command runs (which receives the signal and is
waited for)."""

import os
import pty
import resource
import shlex
import shutil
import signal
import stat
import subprocess
import ctypes
import sys
import termios
import time
import unittest

import harness
from harness import read_until
from harness import run_pack


def need_root(what):
    if os.geteuid() != 0:
        raise unittest.SkipTest("%s needs root (CI runs the tests as root)" % what)


class TempTreeCase(harness.BundleTestCase):
    def setUp(self):
        super().setUp()
        self.tmpdir = self.subdir("tmpdir")
        self.tree = self.subdir("tree")
        for i in range(30):
            with open(os.path.join(self.tree, "f%02d.txt" % i), "wb") as f:
                f.write(b"file %d\n" % i)

    def pack(self, *command, name="b.run"):
        """A bundle of the tree that extracts into a temporary directory and runs command."""
        run = ["--run", shlex.join(command)] if command else []
        p = run_pack(["--stub", harness.stub_path(), "-C", "--temp-dir", *run, "-o", name, "tree"], cwd=self.tmp)
        self.assertEqual(p.returncode, 0, p.stderr)
        return os.path.join(self.tmp, name)

    def env(self, tmpdir=None):
        e = harness.default_env()
        e["TMPDIR"] = tmpdir or self.tmpdir
        return e

    def run_bundle(self, path, args=("-qq",), wrap=(), preexec=None, tmpdir=None):
        p = subprocess.run([*wrap, path, *args], cwd=self.tmp, env=self.env(tmpdir), capture_output=True,
                           timeout=120, preexec_fn=preexec)
        return harness.Result(p.returncode, p.stdout, p.stderr)

    def left(self):
        return sorted(os.listdir(self.tmpdir))


class Removal(TempTreeCase):
    """What the command leaves in the temporary directory is removed, except what lies on
    another mount; what stays is named, and the run ends with status 1 at least."""

    def test_a_bind_mount_left_by_the_command_is_not_entered(self):
        need_root("mount --bind")
        if shutil.which("unshare") is None:
            self.skipTest("unshare is not installed (Debian package util-linux)")
        outside = self.outside_dir()
        os.mkdir(os.path.join(outside, "sub"))
        for name in ("keep", "sub/deep"):
            with open(os.path.join(outside, name), "wb") as f:
                f.write(b"outside\n")
        os.chmod(outside, 0o751)
        before = harness.tree(outside)
        # The bundle runs in a mount namespace of its own, so the mount ends with it.
        probe = subprocess.run(["unshare", "-m", "mount", "--bind", outside, outside], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no mount namespace here: %s" % probe.stderr.decode(errors="replace").strip())
        for how, script in (("a directory", 'mkdir mnt && mount --bind "$0" mnt'),
                            ("its working directory", 'mount --bind "$0" .'),
                            ("a file", 'touch f && mount --bind "$0/keep" f')):
            with self.subTest(mounted_on=how):
                path = self.pack("/bin/sh", "-c", script, outside)
                r = self.run_bundle(path, wrap=("unshare", "-m"))
                self.assertEqual(harness.tree(outside), before)
                self.assertEqual(stat.S_IMODE(os.stat(outside).st_mode), 0o751)
                made, = self.left()
                top = os.path.join(self.tmpdir, made)
                where = {"a directory": top + "/mnt", "its working directory": top, "a file": top + "/f"}[how]
                want = b"warning:  can't remove %s (a mount point)\n" % where.encode()
                if how != "its working directory":
                    want += b"warning:  can't remove %s (Directory not empty)\n" % top.encode()
                self.assertEqual((r.status, r.out, r.err), (1, b"", want))
                # Nothing but the mount point stays: the mount ended with the namespace.
                self.assertEqual(harness.contents(top), {} if how == "its working directory"
                                 else {where[len(top) + 1:]: b"" if how == "a file" else "/"})
                harness.remove_tree(top)

    def test_a_tree_deeper_than_the_descriptor_limit_is_removed(self):
        make = ("import os\n"
                "for i in range(3000):\n"
                "    os.mkdir('d'); os.chdir('d')\n"
                "open('f', 'w').close(); os.mkdir('ro'); os.chmod('ro', 0); os.chmod('.', 0o500)\n")
        path = self.pack(sys.executable, "-c", make)
        # A tree left behind is deeper than the harness's own removal goes.
        self.addCleanup(subprocess.run, ["rm", "-rf", self.tmpdir])
        r = self.run_bundle(path, preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024)))
        self.assertEqual((r.status, r.out, r.err), (0, b"", b""))
        self.assertEqual(self.left(), [])

    def test_unwritable_directories_are_removed(self):
        path = self.pack("/bin/sh", "-c", "mkdir -p a/b/c && touch a/b/c/f a/b/g && chmod 0 a/b/c && chmod 0 a . && "
                                          "ln -s / root && ln -s .. up")
        r = self.run_bundle(path)
        self.assertEqual((r.status, r.out, r.err), (0, b"", b""))
        self.assertEqual(self.left(), [])

    def test_an_immutable_file_is_named_and_the_status_is_1(self):
        need_root("chattr +i")
        if shutil.which("chattr") is None:
            self.skipTest("chattr is not installed (Debian package e2fsprogs)")
        probe = os.path.join(self.tmpdir, "probe")
        open(probe, "w").close()
        if subprocess.run(["chattr", "+i", probe], capture_output=True).returncode != 0:
            os.unlink(probe)
            self.skipTest("the file system of %s takes no immutable flag" % self.tmpdir)
        subprocess.run(["chattr", "-i", probe], check=True)
        os.unlink(probe)
        path = self.pack("/bin/sh", "-c", 'mkdir -p d/e && touch d/e/stuck d/e/other && chattr +i d/e/stuck; '
                                          'exit "${1:-0}"', "sh")
        self.addCleanup(lambda: subprocess.run(["chattr", "-R", "-i", self.tmpdir], capture_output=True))
        for status, args in ((1, []), (7, ["--", "7"])):
            with self.subTest(command_status=status):
                r = self.run_bundle(path, args=["-qq", *args])
                made, = self.left()
                top = os.path.join(self.tmpdir, made)
                self.assertEqual((r.status, r.out, r.err), (status, b"",
                                 b"warning:  can't remove %s/d/e/stuck (Operation not permitted)\n"
                                 b"warning:  can't remove %s (Directory not empty)\n" % (top.encode(), top.encode())))
                self.assertEqual(harness.contents(top), {"d": "/", "d/e": "/", "d/e/stuck": b""})
                subprocess.run(["chattr", "-i", os.path.join(top, "d/e/stuck")], check=True)
                shutil.rmtree(top)


class Making(TempTreeCase):
    """The directory is made only where nobody else can swap it for his own."""

    def test_a_tmpdir_others_can_change_is_refused(self):
        path = self.pack("/bin/sh", "-c", "touch ran")
        other = 65534
        cases = [(0o777, 0, "others can write to it and it is not sticky"),
                 (0o770, 0, "others can write to it and it is not sticky"),
                 (0o755, other, "it belongs to another user"),
                 (0o1777, other, "it belongs to another user")]
        for mode, owner, why in cases:
            with self.subTest(mode=oct(mode), owner=owner):
                if owner and os.geteuid() != 0:
                    continue
                os.chmod(self.tmpdir, mode)
                os.chown(self.tmpdir, owner if owner else os.geteuid(), -1)
                r = self.run_bundle(path)
                self.assertEqual((r.status, r.out, r.err),
                                 (50, b"", b"error:  can't use directory %s (%s)\n" % (self.tmpdir.encode(), why.encode())))
                self.assertEqual(self.left(), [])
                os.chown(self.tmpdir, os.geteuid(), -1)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "ran")))

    def test_a_sticky_tmpdir_is_used_and_the_directory_is_0700(self):
        path = self.pack("/bin/sh", "-c", 'stat -c %a . > "$0/mode"', self.tmp)
        for mode, umask in ((0o1777, 0o022), (0o3777, 0o277), (0o700, 0o077)):
            with self.subTest(mode=oct(mode), umask=oct(umask)):
                os.chmod(self.tmpdir, mode)
                r = self.run_bundle(path, preexec=lambda: os.umask(umask))
                self.assertEqual((r.status, r.out, r.err), (0, b"", b""))
                with open(os.path.join(self.tmp, "mode")) as f:
                    self.assertEqual(f.read(), "700\n")
                self.assertEqual(self.left(), [])

    def test_an_unusable_tmpdir_is_named(self):
        path = self.pack("/bin/sh", "-c", "true")
        missing = os.path.join(self.tmp, "missing")
        r = self.run_bundle(path, tmpdir=missing)
        self.assertEqual((r.status, r.out, r.err),
                         (50, b"", b"error:  can't use directory %s (No such file or directory)\n" % missing.encode()))


# A command that reports the signals it gets: it writes its working directory to the FIFO
# named by its first argument once it is ready, then waits; a signal is logged to the file
# named by its second argument, and the command ends with status 0.
WAITER = r"""
import os, signal, sys
fifo, log = sys.argv[1:3]
def got(sig, frame):
    with open(log, "a") as f:
        f.write("%d\n" % sig)
    sys.exit(0)
for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(s, got)
open("made-by-the-command", "w").close()
with open(fifo, "w") as f:
    f.write(os.getcwd())
while True:
    signal.pause()
"""


class Signals(TempTreeCase):
    CASES = [(signal.SIGINT, 80), (signal.SIGTERM, 80), (signal.SIGHUP, -signal.SIGHUP)]

    def assertNothingLeftRunning(self):
        """With the test a subreaper, a process the run left behind (one that clears up
        after the run has ended) becomes the test's child."""
        try:
            self.assertEqual(os.waitpid(-1, os.WNOHANG), None, "a process of the run outlived it")
        except ChildProcessError:
            pass

    @classmethod
    def setUpClass(cls):
        PR_SET_CHILD_SUBREAPER = 36
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    def end_group(self, pgid):
        """The bundle and its command, which would wait for ever if the bundle left it."""
        try:
            os.killpg(pgid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def test_a_signal_while_the_command_runs(self):
        path = self.pack(sys.executable, "-c", WAITER)
        fifo, log = os.path.join(self.tmp, "fifo"), os.path.join(self.tmp, "log")
        os.mkfifo(fifo)
        for sig, status in self.CASES:
            with self.subTest(signal=sig.name):
                p = subprocess.Popen([path, "-qq", "--", fifo, log], cwd=self.tmp, env=self.env(),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
                self.addCleanup(self.end_group, p.pid)
                with open(fifo) as f:
                    cwd = f.read()
                self.assertTrue(os.path.exists(os.path.join(cwd, "made-by-the-command")))
                # To the bundle alone: it passes the signal on.
                p.send_signal(sig)
                out, err = p.communicate(timeout=60)
                self.assertEqual((p.returncode, out, err), (status, b"", b""))
                self.assertNothingLeftRunning()
                with open(log) as f:
                    self.assertEqual(f.read(), "%d\n" % sig)
                os.unlink(log)
                self.assertEqual(self.left(), [])

    def test_a_signal_during_the_extraction(self):
        path = self.pack()
        for sig, status in self.CASES + [(signal.SIGQUIT, -signal.SIGQUIT)]:
            with self.subTest(signal=sig.name):
                master, slave = pty.openpty()
                self.addCleanup(os.close, master)
                self.addCleanup(os.close, slave)
                harness._set_winsize(slave, 24, 80)

                def child():
                    os.setsid()
                    import fcntl
                    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
                    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

                # -M stops the extraction at a full page, with part of the files written.
                p = subprocess.Popen([path, "-M"], cwd=self.tmp, stdin=slave, stdout=slave, stderr=slave,
                                     env=self.env(), preexec_fn=child)
                self.addCleanup(p.kill)
                read_until(master, b"--More--")
                end = time.monotonic() + 20
                while termios.tcgetattr(slave)[3] & termios.ICANON:
                    self.assertLess(time.monotonic(), end, "the key wait never began")
                    time.sleep(0.02)
                made, = self.left()
                self.assertNotEqual(os.listdir(os.path.join(self.tmpdir, made)), [])
                p.send_signal(sig)
                self.assertEqual(p.wait(timeout=20), status)
                self.assertNothingLeftRunning()
                self.assertEqual(self.left(), [])


if __name__ == "__main__":
    unittest.main()
