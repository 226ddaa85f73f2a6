"""The command line: the argument parser, the request record built from what it
parsed, and the entry point, which turns every refusal into one line on standard
error and an exit status."""

from __future__ import annotations

import argparse
import dataclasses
import sys
from typing import Any, List, NoReturn, Optional, Sequence, Union

from . import EXIT_REFUSED, EXIT_USAGE, PROG, VERSION
from .bundle import ARCHES, available_arches, pack
from .report import PackError, Reporter, UsageError
from .request import Request

HELP_EPILOG = """\
inputs:
  Directories and files are packed into a new ZIP archive.  A directory DIR is
  stored as DIR/... (its name relative to its parent); with -C its contents are
  stored without the DIR/ part.  Symbolic links named on the command line are
  followed; links inside a directory are stored as links.  Entries are sorted by
  name, and access times are not stored (the modification time stands in their
  place), so the same tree always gives the same bundle; SOURCE_DATE_EPOCH, when
  set, clamps every time stored above it.  Entries of 4 GiB or more, offsets of
  4 GiB or more and more than 65535 entries are written with ZIP64 records.
  A single INPUT that is a ZIP archive (recognised by its end-of-central-directory
  record, whatever its name) is appended as it is, byte for byte, from its first
  entry on: bytes in front of that are left out, with a warning; with --adjust
  only its offsets are rewritten.

settings (stored in front of the ZIP data, and named by a field that the packer
fills in in its copy of the stub; the bundle acts on them):
  --target DIR (absolute or relative) and --temp-dir choose where the bundle extracts, --run the command
  it runs there afterwards (split like a shell would, but run without one; the
  bundle's arguments after -- are added; a program of the bundle is named by a
  path with a slash, ./NAME, which must be one of its files, since a bare NAME
  is looked up on PATH), --license a text to accept before
  anything is written, --verify a test of every entry and of the free space
  before anything is written (the default for a bundle with any of those four;
  --no-verify turns it off).  --label, --help-text, --needroot, --confirm and
  --no-progress say what the bundle shows and asks.  A bundle has settings only
  through that field: an archive appended to the stub by other means never has any.

refused inputs (nothing is written, status 1):
  a stored name over 1023 bytes, a comment over 65535 bytes, settings over
  1 MiB, devices, fifos and sockets (unless --skip-special), multi-disk
  archives, and ZIP64 archives with --adjust.

exit status:
  0  the bundle was written
  1  an input was refused, or reading or writing failed; no bundle was written
  2  the command line is wrong
"""


def jobs(text: str) -> int:
    try:
        n = int(text)
    except ValueError:
        n = 0
    if n < 1:
        raise argparse.ArgumentTypeError("%r is not a count of threads (1 or more)" % text)
    return n


class ArchAction(argparse.Action):
    """--arch ARCH, or --arch list: print the machines there are stubs for and end."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Union[str, Sequence[Any], None], option_string: Optional[str] = None) -> None:
        if values == "list":
            for arch in available_arches():
                print(arch)
            parser.exit(0)
        setattr(namespace, self.dest, values)


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=PROG, formatter_class=argparse.RawDescriptionHelpFormatter,
        usage="%(prog)s [-o OUT] [options] INPUT...",
        description="Make a self-extracting VexilSFX bundle: the stub followed by a ZIP archive of the\n"
                    "INPUTs.  Run the bundle to unpack it into the current directory (see vexilsfx(1)).",
        epilog=HELP_EPILOG)
    inp = p.add_argument_group("input")
    inp.add_argument("inputs", nargs="+", metavar="INPUT", help="directories and files, or one ZIP archive")
    inp.add_argument("-C", "--contents", action="store_true",
                     help="store the contents of each directory INPUT without the directory's own name")
    inp.add_argument("-z", "--comment", metavar="TEXT", help="the archive comment (shown before extraction)")
    inp.add_argument("--comment-file", metavar="FILE", help="take the archive comment from FILE (- for stdin)")
    inp.add_argument("--skip-special", action="store_true",
                     help="leave devices, fifos and sockets out with a warning instead of refusing them")
    inp.add_argument("--no-owner", action="store_true",
                     help="do not store the owner's UID and GID (which the stub restores with -X)")
    inp.add_argument("--as-file", action="store_true",
                     help="pack a single ZIP INPUT as an ordinary file instead of taking it as the archive")
    out = p.add_argument_group("output")
    out.add_argument("-o", "--output", metavar="OUT",
                     help="the bundle to write (default: the first INPUT's name, less a .zip suffix, "
                          "with .run added, in the current directory); an existing file is replaced")
    out.add_argument("--adjust", action="store_true",
                     help="make the archive's offsets count the stub (by default they count from the "
                          "start of the ZIP data; the stub reads both)")
    out.add_argument("-v", "--verbose", action="store_true", help="list each entry and the result")
    out.add_argument("-q", "--quiet", action="store_true", help="no warnings, no progress and no summary")
    comp = p.add_argument_group("compression")
    for n in range(10):
        comp.add_argument("-%d" % n, dest="level", action="store_const", const=n, help=argparse.SUPPRESS)
    comp.add_argument("--level", dest="level", type=int, choices=range(10), metavar="N",
                      help="-0 ... -9: the deflate level (default 6; the last one given counts); -0 stores every "
                           "entry, and entries that deflate does not shrink are stored")
    comp.add_argument("--method", choices=("deflate", "lzma", "store"),
                      help="how files are compressed: deflate (the default, which every ZIP tool reads), lzma "
                           "(smaller, slower to pack) or store; files that do not shrink are stored")
    comp.add_argument("--lzma", dest="method", action="store_const", const="lzma", help="the same as --method lzma")
    comp.add_argument("--best", dest="method", action="store_const", const="best",
                      help="deflate and LZMA tried for each file, the smaller kept")
    comp.add_argument("-j", "--jobs", type=jobs, metavar="N",
                      help="compress with N threads (default: one per CPU); the bundle is the same for any N")
    sett = p.add_argument_group("settings")
    sett.add_argument("--target", metavar="DIR",
                      help="setting: extract into DIR (absolute, or relative to where the bundle runs; no \"..\"; "
                           "created if missing; the bundle's -d DIR overrides it)")
    sett.add_argument("--temp-dir", action="store_true",
                      help="setting: extract into a fresh temporary directory, removed after the command ran")
    sett.add_argument("--run", metavar="CMD",
                      help="setting: the command to run in the target directory after a successful "
                           "extraction, e.g. './install.sh --prefix /opt'")
    sett.add_argument("--license", metavar="FILE",
                      help="setting: the license text in FILE, to be accepted before anything is written")
    sett.add_argument("--verify", action="store_true",
                      help="setting: test every entry and check the free space before writing anything (the default "
                           "with --target, --temp-dir, --run or --license)")
    sett.add_argument("--no-verify", action="store_true",
                      help="setting: do not test the entries first, also with --target, --temp-dir, --run or --license")
    sett.add_argument("--label", metavar="TEXT",
                      help="setting: one line that names the bundle (shown by its -s, --info and --help)")
    sett.add_argument("--help-text", metavar="FILE", help="setting: the text in FILE, shown by the bundle's --help")
    sett.add_argument("--needroot", action="store_true",
                      help="setting: the bundle refuses to extract unless its effective user is root")
    sett.add_argument("--confirm", action="store_true",
                      help="setting: the bundle asks before it runs the --run command")
    sett.add_argument("--no-progress", action="store_true",
                      help="setting: no progress line and summary on a terminal; a line per entry instead")
    stub = p.add_argument_group("stub")
    stub.add_argument("--stub", metavar="PATH", help="the stub to use (default: vexilsfx beside this program)")
    stub.add_argument("--arch", choices=list(ARCHES) + ["list"], action=ArchAction,
                      help="the machine the bundle runs on: takes vexilsfx-ARCH beside this program, or vexilsfx "
                           "when that is built for ARCH (with --stub: check that the stub is one for ARCH); "
                           "--arch list prints the machines whose stubs are there")
    p.add_argument("--version", action="version", version="%(prog)s " + VERSION)
    return p


def request_of(args: argparse.Namespace) -> Request:
    """The request record of what the parser found: one field per option."""
    return Request(**{f.name: getattr(args, f.name) for f in dataclasses.fields(Request)})


def main(argv: Optional[List[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(sys.argv[1:] if argv is None else argv)
    report = Reporter(quiet=args.quiet, verbose=args.verbose)
    try:
        return pack(request_of(args), report)
    except UsageError as e:
        parser.print_usage(sys.stderr)
        sys.stderr.write("%s: error: %s\n" % (PROG, e))
        return EXIT_USAGE
    except PackError as e:
        sys.stderr.write("%s: error: %s\n" % (PROG, e))
        return EXIT_REFUSED
    except KeyboardInterrupt:
        sys.stderr.write("%s: interrupted\n" % PROG)
        return 130


def run() -> NoReturn:
    """The one-file program's entry point."""
    sys.exit(main())
