"""Fatal signals: an interrupt or termination ends the run with status 80 and no message;
a segmentation fault or bus error prints the corrupt-archive message on a fresh line and
ends with status 3. A signal that arrives during a key wait leaves the terminal exactly as
it was before the run, and an ignored hangup or quit stays ignored."""

import os
import pty
import resource
import select
import signal
import subprocess
import termios
import time
import unittest

import harness
from harness import read_until
from zipwriter import Entry, unix_mode

QUESTION = b"replace a.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: "


# The number of read(2) on the machines the stub is built for.
READ_SYSCALL = {"x86_64": 0, "aarch64": 63}
# Where a process sleeps while it reads an empty pipe or a terminal (names differ by kernel).
READ_WCHANS = ("pipe_read", "anon_pipe_read", "n_tty_read", "wait_woken")


def blocked_reading(pid, fd):
    """Whether the process sleeps in a read of descriptor fd: its state is S and the
    system call it waits in is read(fd), or, where the kernel does not show the system
    call, it waits where a read of a pipe or a terminal waits.  None when neither can
    be seen."""
    with open("/proc/%d/stat" % pid) as f:
        state = f.read().rsplit(")", 1)[1].split()[0]
    if state != "S":
        return False
    try:
        with open("/proc/%d/syscall" % pid) as f:
            fields = f.read().split()
    except OSError:
        fields = []
    number = READ_SYSCALL.get(os.uname().machine)
    if number is not None and len(fields) > 1 and fields[0] != "running":
        return fields[0] == str(number) and int(fields[1], 16) == fd
    try:
        with open("/proc/%d/wchan" % pid) as f:
            wchan = f.read().strip()
    except OSError:
        return None
    if wchan in ("", "0"):
        return None
    return wchan in READ_WCHANS


def wait_for_read(pid, fd=0, timeout=20):
    """Waits until the process is blocked reading descriptor fd, so that a signal finds
    it in the wait and not in the middle of the question's bookkeeping."""
    end = time.monotonic() + timeout
    while True:
        state = blocked_reading(pid, fd)
        if state is None:
            raise unittest.SkipTest("this kernel shows neither the system call nor the wait channel of a process")
        if state:
            return
        if time.monotonic() > end:
            raise AssertionError("the run never waited reading descriptor %d" % fd)
        time.sleep(0.01)


class AtTheQuestion(harness.BundleTestCase):
    """The run waits at the overwrite question, with the question's line still open."""

    def start(self):
        path = self.bundle([Entry("a.txt", b"new\n", external_attr=unix_mode(0o100644))])
        with open(os.path.join(self.tmp, "a.txt"), "wb") as f:
            f.write(b"old\n")
        p = subprocess.Popen(["./sfx"], executable=path, cwd=self.tmp, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=harness.default_env())
        self.addCleanup(p.kill)
        err = read_until(p.stderr.fileno(), QUESTION)
        wait_for_read(p.pid)
        return p, err

    def finish(self, p):
        out, err = p.communicate(timeout=20)
        return p.returncode, out, err

    def test_interrupt_and_termination_end_with_80_and_no_message(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                p, before = self.start()
                p.send_signal(sig)
                status, out, err = self.finish(p)
                self.assertEqual((status, before + err), (80, QUESTION))
                self.assertEqual(out, harness.BANNER)
                with open(os.path.join(self.tmp, "a.txt"), "rb") as f:
                    self.assertEqual(f.read(), b"old\n")

    def test_crash_signals_print_the_corrupt_message_on_a_fresh_line(self):
        for sig, what in ((signal.SIGSEGV, b"segmentation violation"), (signal.SIGBUS, b"bus error")):
            with self.subTest(signal=sig.name):
                p, before = self.start()
                p.send_signal(sig)
                status, out, err = self.finish(p)
                self.assertEqual(status, 3)
                self.assertEqual(before + err, QUESTION + b"\nerror:  zipfile probably corrupt (" + what + b")\n")
                self.assertEqual(out, harness.BANNER)


class DuringAKeyWait(harness.BundleTestCase):
    def test_echo_is_restored_when_a_signal_ends_the_pager_wait(self):
        # A comment with a page break makes the run wait for a key with echo off.
        path = self.bundle([Entry("a.txt", b"a")], comment=b"first page\x13\nsecond\n")
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        attrs = termios.tcgetattr(slave)
        attrs[3] |= termios.ECHO | termios.ICANON
        termios.tcsetattr(slave, termios.TCSANOW, attrs)

        def ctty():
            os.setsid()
            import fcntl
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        p = subprocess.Popen(["./sfx", "-n"], executable=path, cwd=self.tmp, stdin=slave, stdout=slave,
                             stderr=slave, env=harness.default_env(), preexec_fn=ctty)
        self.addCleanup(p.kill)
        read_until(master, b"--- Press `Q' to quit, or any other key to continue ---")
        # The prompt is written before the key wait turns echo off: wait until the run
        # reads the terminal, which it does with echo off.
        wait_for_read(p.pid)
        self.assertFalse(termios.tcgetattr(slave)[3] & termios.ECHO)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=20), 80)
        self.assertTrue(termios.tcgetattr(slave)[3] & termios.ECHO)
        os.close(slave)


def drain(fd):
    """Everything still readable on fd without waiting long."""
    got = b""
    while True:
        r, _, _ = select.select([fd], [], [], 0.2)
        if not r:
            return got
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            return got
        if not chunk:
            return got
        got += chunk


class TerminalAfterSignals(harness.BundleTestCase):
    """A signal during a key wait leaves the terminal exactly as it was before the run."""

    COMMENT_WAIT = b"--- Press `Q' to quit, or any other key to continue ---"
    MORE_WAIT = b"--More--(22)"

    def start(self, wait, preexec=None):
        if wait == "comment":
            path = self.bundle([Entry("a.txt", b"a", external_attr=unix_mode(0o100644))],
                               comment=b"first page\x13\nsecond\n")
            args, prompt = ["-o"], self.COMMENT_WAIT
        else:
            path = self.bundle([Entry("a.txt", b"a", external_attr=unix_mode(0o100644))],
                               comment=b"".join(b"line %d\n" % i for i in range(40)))
            args, prompt = ["-oM"], self.MORE_WAIT
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        harness._set_winsize(slave, 24, 80)
        attrs = termios.tcgetattr(slave)
        attrs[3] |= termios.ECHO | termios.ICANON | termios.ISIG
        # Values a key wait changes, set to something it would not put back by itself.
        attrs[6][termios.VMIN] = 5
        attrs[6][termios.VTIME] = 3
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        before = termios.tcgetattr(slave)

        def child():
            os.setsid()
            import fcntl
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            if preexec:
                preexec()

        p = subprocess.Popen(["./sfx", *args], executable=path, cwd=self.tmp, stdin=slave, stdout=slave,
                             stderr=slave, env=harness.default_env(), preexec_fn=child)
        self.addCleanup(p.kill)
        read_until(master, prompt)
        end = time.monotonic() + 20
        while termios.tcgetattr(slave)[3] & termios.ICANON:
            self.assertLess(time.monotonic(), end, "the key wait never began")
            time.sleep(0.02)
        return p, master, slave, before

    def test_every_signal_restores_the_whole_terminal_state(self):
        cases = [(signal.SIGINT, 80), (signal.SIGTERM, 80),
                 (signal.SIGQUIT, -signal.SIGQUIT), (signal.SIGHUP, -signal.SIGHUP)]
        for wait in ("comment", "more"):
            for sig, status in cases:
                with self.subTest(wait=wait, signal=sig.name):
                    p, master, slave, before = self.start(wait)
                    p.send_signal(sig)
                    self.assertEqual(p.wait(timeout=20), status)
                    self.assertEqual(termios.tcgetattr(slave), before)

    def test_an_ignored_hangup_or_quit_stays_ignored(self):
        for sig in (signal.SIGHUP, signal.SIGQUIT):
            with self.subTest(signal=sig.name):
                p, master, slave, before = self.start("comment", preexec=lambda: signal.signal(sig, signal.SIG_IGN))
                p.send_signal(sig)
                time.sleep(0.2)
                self.assertIsNone(p.poll(), "the ignored signal ended the run")
                os.write(master, b" ")
                self.assertEqual(p.wait(timeout=20), 0)
                drain(master)
                with open(os.path.join(self.tmp, "a.txt"), "rb") as fh:
                    self.assertEqual(fh.read(), b"a")
                # After a completed wait echo and canonical mode are on as before.
                self.assertEqual(termios.tcgetattr(slave)[3] & (termios.ECHO | termios.ICANON),
                                 before[3] & (termios.ECHO | termios.ICANON))


if __name__ == "__main__":
    unittest.main()
