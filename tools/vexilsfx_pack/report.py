"""Messages and errors: warnings on standard error unless quiet, the verbose
listing on standard output."""

import sys
import time

from . import PROG


class PackError(Exception):
    """An input that cannot be packed, or a failure while reading or writing."""


class UsageError(Exception):
    """A command line that asks for something impossible."""


def show(name):
    """A stored name (bytes) in a form fit for a message."""
    return name.decode("utf-8", "backslashreplace")


class Reporter:
    def __init__(self, quiet=False, verbose=False):
        self.quiet = quiet
        self.verbose = verbose

    def warn(self, msg):
        if not self.quiet:
            sys.stderr.write("%s: warning: %s\n" % (PROG, msg))

    def info(self, msg):
        if self.verbose:
            sys.stdout.write(msg + "\n")


def amount(n):
    """A count of bytes for the progress line."""
    for unit in ("bytes", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return ("%d %s" % (n, unit)) if unit == "bytes" else ("%.1f %s" % (n, unit))
        n /= 1024.0
    return ""


class Progress:
    """One line on a terminal, rewritten in place: the files and bytes packed so far
    out of all, and the share of the bytes done."""

    def __init__(self, stream, files, total):
        self.stream = stream
        self.files = files
        self.total = total
        self.done_files = 0
        self.done = 0
        self.shown = 0.0

    def step(self, is_file, nbytes):
        self.done_files += is_file
        self.done += nbytes
        now = time.monotonic()
        if now - self.shown >= 0.1 or self.done_files == self.files:
            self.shown = now
            share = 100 * self.done // self.total if self.total else 100
            self.stream.write("\r%s: %d/%d files, %s of %s, %d%%\x1b[K"
                              % (PROG, self.done_files, self.files, amount(self.done), amount(self.total), share))
            self.stream.flush()

    def end(self):
        """Clear the line for what follows."""
        self.stream.write("\r\x1b[K")
        self.stream.flush()
