"""Messages and errors: warnings on standard error unless quiet, the verbose
listing on standard output."""

from __future__ import annotations

import sys
import time
from typing import List, TextIO

from . import PROG


class PackError(Exception):
    """An input that cannot be packed, or a failure while reading or writing."""


class UsageError(Exception):
    """A command line that asks for something impossible."""


def show(name: bytes) -> str:
    """A name (bytes) in a form fit for a one-line message, rendered as the stub renders
    names, so that no name can drive the terminal or split a line: the C0 controls as
    "^" and a letter (ESC as "^[", a newline as "^J"), DEL as "^?", the C1 controls (the
    bytes 0x80 to 0x9F outside UTF-8, and U+0080 to U+009F written in UTF-8) as a
    backslash and three octal digits per byte. Other bytes that are no UTF-8 take the
    same escape (a text stream cannot carry them); UTF-8 text passes as it is."""
    if name.isascii() and all(32 <= c < 127 for c in name):
        return name.decode("ascii")
    out: List[str] = []
    for ch in name.decode("utf-8", "surrogateescape"):
        c = ord(ch)
        if c < 0x20 or c == 0x7F:
            out.append("^" + chr(c ^ 0x40))
        elif 0x80 <= c <= 0x9F:
            out.append("".join("\\%03o" % b for b in ch.encode("utf-8")))
        elif 0xDC80 <= c <= 0xDCFF:     # a byte that is no UTF-8, kept by surrogateescape
            out.append("\\%03o" % (c - 0xDC00))
        else:
            out.append(ch)
    return "".join(out)


class Reporter:
    def __init__(self, quiet: bool = False, verbose: bool = False) -> None:
        self.quiet = quiet
        self.verbose = verbose

    def warn(self, msg: str) -> None:
        if not self.quiet:
            sys.stderr.write("%s: warning: %s\n" % (PROG, msg))

    def info(self, msg: str) -> None:
        if self.verbose:
            sys.stdout.write(msg + "\n")


def amount(n: int) -> str:
    """A count of bytes for the progress line."""
    value: float = n
    for unit in ("bytes", "KiB", "MiB", "GiB"):
        if value < 1024 or unit == "GiB":
            return ("%d %s" % (value, unit)) if unit == "bytes" else ("%.1f %s" % (value, unit))
        value /= 1024.0
    return ""


class Progress:
    """One line on a terminal, rewritten in place: the files and bytes packed so far
    out of all, and the share of the bytes done."""

    def __init__(self, stream: TextIO, files: int, total: int) -> None:
        self.stream = stream
        self.files = files
        self.total = total
        self.done_files = 0
        self.done = 0
        self.shown = 0.0

    def step(self, is_file: bool, nbytes: int) -> None:
        self.done_files += is_file
        self.done += nbytes
        now = time.monotonic()
        if now - self.shown >= 0.1 or self.done_files == self.files:
            self.shown = now
            share = 100 * self.done // self.total if self.total else 100
            self.stream.write("\r%s: %d/%d files, %s of %s, %d%%\x1b[K"
                              % (PROG, self.done_files, self.files, amount(self.done), amount(self.total), share))
            self.stream.flush()

    def end(self) -> None:
        """Clear the line for what follows."""
        self.stream.write("\r\x1b[K")
        self.stream.flush()
