"""Messages and errors: warnings on standard error unless quiet, the verbose
listing on standard output."""

import sys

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
