"""vexilsfx-pack: turns files and directories, or an existing ZIP archive, into a
self-extracting bundle: the VexilSFX stub followed by a ZIP archive.

The modules, from the bottom up: layout (the ZIP records), times, report (messages
and errors), tree (collecting the inputs), zipout (writing a new archive), zipin (an
existing archive), request (what the command line asks for), bundle (putting stub and
archive together) and cli (the command line)."""

try:
    from ._build import VERSION as VERSION
except ImportError:     # run from the source tree rather than the built program
    VERSION = "unknown"

PROG = "vexilsfx-pack"

# Exit statuses.
EXIT_OK = 0
EXIT_REFUSED = 1      # an input cannot be packed, or reading or writing failed
EXIT_USAGE = 2        # bad command line
