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
from harness import BANNER, read_until
from test_extract import Case, action, f, link, tline, xline
from zipwriter import Entry, unix_mode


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


def limited(size):
    """A preexec function: files may grow to `size` bytes, writes beyond fail (EFBIG)."""
    def pre():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return pre


def write_question(name):
    return b"\n%s:  write error (disk full?).  Continue? (y/n/^C) " % name


def q(name):
    return b"replace %s? [y]es, [n]o, [A]ll, [N]one, [r]ename: " % name


# ------------------------------------------------------------------ buffers of their own

class MessagesOutsideTheWindow(Case):
    def test_write_error_question_leaves_the_deflated_data_intact(self):
        # A random block repeated: every byte after the first block is a match 20,000
        # bytes back, so the decoder's history is read all the time. The question comes
        # when the second window is written; a message formatted into the history would
        # come back out of later matches and spoil the CRC.
        import random
        block = random.Random(8).randbytes(20000)
        data = block * 6
        self.make([Entry("big", data, method=8, level=9, external_attr=unix_mode(0o100644)), f("small", b"s")])
        r = self.sfx(stdin=b"y\n", preexec=limited(40000))
        # Going on after the question: nothing more of the entry is written, its CRC is
        # still checked over all of it and agrees, and the run goes on with a warning.
        self.check(r, 1, BANNER + action(b"inflat", b"big") + xline(b"small"), write_question(b"big"))
        c = self.contents()
        self.assertEqual(c["big"], data[:40000])
        self.assertEqual(c["small"], b"s")

    def test_link_target_far_longer_than_any_rendering(self):
        # 20,000 control bytes render as 40,000 characters; the rendering is cut to its
        # buffer, and the run goes on to the entry behind the link.
        self.make([link("lnk", b"\x01" * 20000), f("after", b"a")])
        r = self.sfx()
        self.assertLess(r.status, 3, r)
        self.assertNotIn(b"probably corrupt", r.out + r.err)
        self.assertTrue(r.out.startswith(BANNER + action(b"link", b"lnk")), r)
        self.assertLess(len(r.out), 20000, "the target's rendering is not cut")
        self.assertEqual(self.contents()["after"], b"a")

    def test_longest_link_target_is_shown_whole(self):
        target = b"\x9b" * 4095                  # four characters each when shown
        self.make([link("lnk", target), f("after", b"a")])
        r = self.sfx()
        self.check(r, 0, BANNER + action(b"link", b"lnk") + b"-> " + b"\\233" * 4095 + b" \n" + xline(b"after"))
        self.assertEqual(os.readlink(os.path.join(self.out, "lnk").encode()), target)

    def test_longest_name_is_shown_whole(self):
        name = b"\x9b" * 1023
        self.make([f(name, b"x")])
        self.check(self.sfx(["-t"]), 0, BANNER + tline(b"\\233" * 1023)
                   + b"No errors detected in compressed data of ./sfx.\n")


# ------------------------------------------------------------------ control bytes shown visibly

# Stored name, as shown, the name written (path mapping drops DEL, as it drops the C0
# controls) and that shown. C1 bytes outside well-formed UTF-8, the UTF-8 form of U+0080
# to U+009F and DEL change; other UTF-8 text prints as it is.
NAMES = [
    (b"a\x9b2Jb", b"a\\2332Jb", b"a\x9b2Jb", b"a\\2332Jb"),
    (b"del\x7f", b"del^?", b"del", b"del"),
    (b"nel\x85", b"nel\\205", b"nel\x85", b"nel\\205"),
    (b"u\xc2\x9bx", b"u\\302\\233x", b"u\xc2\x9bx", b"u\\302\\233x"),
    (b"euro\xe2\x82\xac", b"euro\xe2\x82\xac", b"euro\xe2\x82\xac", b"euro\xe2\x82\xac"),
    (b"caf\xc3\xa9", b"caf\xc3\xa9", b"caf\xc3\xa9", b"caf\xc3\xa9"),
    (b"\xe6\x97\xa5\xe6\x9c\xac", b"\xe6\x97\xa5\xe6\x9c\xac", b"\xe6\x97\xa5\xe6\x9c\xac",
     b"\xe6\x97\xa5\xe6\x9c\xac"),
]
TARGET = b"t\x9bt\x7f\xe2\x82\xac"
SKIP = b"   skipping: %-22s  unsupported compression method 12\n" % b"esc^[\\233"


class ControlBytesShownVisibly(Case):
    def setUp(self):
        super().setUp()
        self.make([f(stored, b"data " + stored) for stored, *_ in NAMES]
                  + [link("lnk", TARGET), f("esc\x1b\x9b", b"e", method=12)])

    def test_progress_lines_and_link_targets(self):
        r = self.sfx()
        self.check(r, 1, BANNER + b"".join(xline(shown) for *_, shown in NAMES)
                   + action(b"link", b"lnk") + b"-> t\\233t^?\xe2\x82\xac \n", SKIP)
        for stored, _, written, _ in NAMES:
            with open(os.path.join(self.out.encode(), written), "rb") as fh:
                self.assertEqual(fh.read(), b"data " + stored)
        self.assertEqual(os.readlink(os.path.join(self.out.encode(), b"lnk")), TARGET)

        r = self.sfx(["-t"])
        self.check(r, 1, BANNER + SKIP + b"".join(tline(shown) for _, shown, *_ in NAMES) + tline(b"lnk")
                   + b"No errors detected in ./sfx for the %d files tested.\n" % (len(NAMES) + 1)
                   + b"1 file skipped because of unsupported compression or encoding.\n")

        r = self.sfx(["-c", "-x", "esc*"])
        self.check(r, 0, BANNER + b"".join(action(b"extract", shown, b"", b"\n") + b"data " + stored + b"\n"
                                           for stored, shown, *_ in NAMES)
                   + action(b"extract", b"lnk", b"", b"\n") + TARGET + b"\n")

    def test_question(self):
        self.sfx()
        r = self.sfx(["-x", "lnk"], stdin=b"n\n" * len(NAMES))
        self.check(r, 1, BANNER, SKIP + b"".join(q(shown) for *_, shown in NAMES))


# ------------------------------------------------------------------ standard output that fails

FULL = b"error:  can't write to standard output (No space left on device)\n"


class StandardOutputFails(Case):
    def setUp(self):
        super().setUp()
        self.make([f("a", b"A" * 100000), Entry("b", b"b data\n" * 5000, method=8, external_attr=unix_mode(0o100644)),
                   f("c", b"c")])

    def run_into(self, device, args):
        with open(device, "wb") as out:
            p = subprocess.run(["./sfx", *args], cwd=self.out, stdout=out, stderr=subprocess.PIPE,
                               env=self.env(), timeout=60)
        return p.returncode, p.stderr

    def test_full_device(self):
        truncated = b"warning:  a is probably truncated\n"
        # options -> (standard error, files written); every run ends with status 50 at
        # the first failed write: the banner, or the data when there is no banner.
        cases = [
            (["-p"], FULL + truncated, []),
            (["-qqc"], FULL + truncated, []),
            (["-c"], FULL, []),
            (["-t"], FULL, []),
            (["-qqt"], b"", []),          # nothing is written on standard output at all
            ([], FULL, []),
            (["-qq"], b"", ["a", "b", "c"]),
            (["-c", "b"], FULL, []),
            (["-qqp", "b"], FULL + b"warning:  b is probably truncated\n", []),
        ]
        for args, err, written in cases:
            with self.subTest(args=args):
                self.clear()
                status, got = self.run_into("/dev/full", args)
                self.assertEqual((status, got), (0 if args in (["-qqt"], ["-qq"]) else 50, err))
                self.assertEqual(sorted(self.contents()), written)

    def test_failure_after_the_first_entry_ends_the_run_there(self):
        # A size limit that lets the banner and the first entry's line through stands in
        # for a device that fills up on the way; the entries are smaller than the limit.
        self.clear()
        self.make([f("a", b"A" * 20), Entry("b", b"b data\n" * 10, method=8, external_attr=unix_mode(0o100644)),
                   f("c", b"c")])
        out = os.path.join(self.tmp, "stdout")
        shown = BANNER + xline(b"a") + action(b"inflat", b"b") + b"\n"
        limit = len(BANNER + xline(b"a")) + 10
        with open(out, "wb") as fh:
            p = subprocess.run(["./sfx", "-o"], cwd=self.out, stdout=fh, stderr=subprocess.PIPE,
                               env=self.env(), timeout=60, preexec_fn=limited(limit))
        self.assertEqual((p.returncode, p.stderr),
                         (50, b"error:  can't write to standard output (File too large)\n"))
        with open(out, "rb") as fh:
            self.assertEqual(fh.read(), shown[:limit])
        # The entry whose line failed was finished; nothing after it was handled.
        self.assertEqual(self.contents(), {"a": b"A" * 20, "b": b"b data\n" * 10})

    def test_no_command_after_the_run_ended(self):
        from test_installer import command, settings
        log = os.path.join(self.tmp, "log")
        self.clear()
        harness.bundle_with(self.out, [f("a", b"a")], settings=settings(command("/bin/sh", "-c", ': > "$0"', log)))
        status, err = self.run_into("/dev/full", [])
        self.assertEqual((status, err), (50, FULL + b"warning:  command not run: the extraction ended with status 50\n"))
        self.assertFalse(os.path.exists(log))

    def test_closed_pipe_stays_silent(self):
        # Standard output a pipe closed before the start: nothing reported, status 0.
        for args in (["-p"], ["-c"], ["-t"], []):
            with self.subTest(args=args):
                self.clear()
                r, w = os.pipe()
                os.close(r)
                try:
                    p = subprocess.run(["./sfx", "-o", *args], cwd=self.out, stdout=w, stderr=subprocess.PIPE,
                                       env=self.env(), timeout=60)
                finally:
                    os.close(w)
                self.assertEqual((p.returncode, p.stderr), (0, b""))


# ------------------------------------------------------------------ questions read whole lines

class WholeLineAnswers(Case):
    NEW_NAME = b"new name: "

    def existing(self, *names):
        for n in names:
            with open(os.path.join(self.out, n), "wb") as fh:
                fh.write(b"was " + n.encode())

    def test_long_rename_answer_does_not_answer_the_next_question(self):
        # The typed name is cut to 1,023 bytes; the rest of its line is dropped with it.
        self.make([f("a", b"entry a"), f("b", b"entry b")])
        self.existing("a", "b")
        typed = b"ab/" * 340 + b"c" + b"z" * 500
        kept = typed[:1023]
        r = self.sfx(stdin=b"r\n" + typed + b"\nn\n")
        self.check(r, 0, BANNER + xline(kept), q(b"a") + self.NEW_NAME + q(b"b"))
        with open(os.path.join(self.out.encode(), kept), "rb") as fh:
            self.assertEqual(fh.read(), b"entry a")
        self.assertEqual(self.contents()["b"], b"was b")

    def test_long_answers_at_the_other_questions(self):
        # The question of an entry stored in VMS format, then the overwrite question:
        # each takes its own line.
        self.make([f("v", b"entry v", needed_host=2), f("a", b"entry a")])
        self.existing("a")
        r = self.sfx(stdin=b"y" + b"n" * 100 + b"\ny\n")
        self.check(r, 0, BANNER + xline(b"v") + xline(b"a"),
                   b"\nv:  stored in VMS format.  Extract anyway? (y/n) " + q(b"a"))
        self.assertEqual(self.contents()["a"], b"entry a")


# ------------------------------------------------------------------ the pager counts rows

class PagerRows(harness.BundleTestCase):
    CLEAR = b"\r" + b" " * 57 + b"\r"

    def test_long_comment_lines_stop_after_a_screenful_of_rows(self):
        lines = [b"".join(b"%d%03d" % (n, k) for k in range(250)) for n in range(5)]   # 1,000 each
        path = self.bundle([Entry("a.txt", b"a", external_attr=unix_mode(0o100644))],
                           comment=b"\n".join(lines) + b"\n")
        r = harness.run_pty(path, ["-Mz"], keys=[(b"--More--(22)", b" "), (b"--More--(44)", b"q")],
                            rows=24, cols=80)
        self.assertFalse(r.timed_out, r)
        self.assertEqual(r.status, 0)
        # The banner takes a row and each line 13 (12.5 rows of 80): the first page ends
        # 8 rows into the second line, the second 13 rows further on.
        first = BANNER + lines[0] + b"\n" + lines[1][:640]
        second = lines[1][640:] + b"\n" + lines[2] + b"\n" + lines[3][:320]
        self.assertEqual(r.tty, first + b"--More--(22)" + self.CLEAR + second + b"--More--(44)" + self.CLEAR)


# ------------------------------------------------------------------ patterns of many stars

class ManyStars(Case):
    def small_stack(self):
        # A stack of 1 MiB (still room for the long argument) shows a depth that grows with
        # the pattern at once; the default 8 MiB takes some 131,000 small frames.
        resource.setrlimit(resource.RLIMIT_STACK, (1 << 20, 1 << 20))

    def test_131000_stars_select_and_exclude(self):
        self.make([f("a.txt", b"a"), f("b.txt", b"b"), f("aaaab", b"4")])
        one = b"No errors detected in ./sfx for the 1 file tested.\n"
        pattern = "*" * 131000 + "a.txt"
        cases = [
            (["-t", pattern], tline(b"a.txt") + one),
            (["-t", "-x", pattern], tline(b"b.txt") + tline(b"aaaab") + b"No errors detected in ./sfx for the 2 files tested.\n"),
            # Stars alone match every name that is not empty.
            (["-t", "*" * 131000], tline(b"a.txt") + tline(b"b.txt") + tline(b"aaaab")
             + b"No errors detected in ./sfx for the 3 files tested.\n"),
            (["-t", "*a" * 4 + "*a" * 65000 + "*"], None),
            (["-t", ("*a" * 4) + "*" * 131000], tline(b"aaaab") + one),
        ]
        for args, out in cases:
            with self.subTest(args=[a[:12] for a in args]):
                r = self.sfx(args, preexec=self.small_stack)
                if out is None:
                    # Nothing matches a pattern that asks for more letters than any name has.
                    self.assertEqual(r.status, 11, r)
                    self.assertTrue(r.out.startswith(BANNER + b"caution: filename not matched:  *a*a"), r)
                else:
                    self.check(r, 0, BANNER + out)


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
