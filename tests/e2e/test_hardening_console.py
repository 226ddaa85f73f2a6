"""The console under hostile archives and hostile terminals: messages and rendered names
in buffers of their own, control bytes shown visibly, failed writes on standard output,
the terminal restored after a signal, questions that consume whole lines, the pager's
row count and pattern matching without deep recursion."""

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
from harness import BANNER
from test_extract import Case, action, f, link, needs_inflate, tline, xline
from zipwriter import Entry, unix_mode


def read_until(fd, wanted, timeout=20):
    """Reads from fd until wanted has appeared; returns all bytes read."""
    got = b""
    end = time.monotonic() + timeout
    while wanted not in got:
        left = end - time.monotonic()
        if left <= 0:
            raise AssertionError("timed out waiting for %r; got %r" % (wanted, got[-2000:]))
        r, _, _ = select.select([fd], [], [], left)
        if r:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                raise AssertionError("end of output before %r; got %r" % (wanted, got[-2000:]))
            got += chunk
    return got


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


# ------------------------------------------------------------------ the terminal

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
