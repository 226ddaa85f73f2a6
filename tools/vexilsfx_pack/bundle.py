"""Putting a bundle together: the inputs collected or the existing archive checked,
the output and the stub chosen, then the archive written to a temporary file beside
the output, the stub copied in front of it, and the file renamed into place."""

from __future__ import annotations

import dataclasses
import os
import shlex
import stat
import struct
import sys
import tempfile
from typing import BinaryIO, Dict, List, Optional, Sequence, Tuple

from . import EXIT_OK, PROG
from . import layout as L
from . import settings as S
from .report import PackError, Progress, Reporter, UsageError
from .request import Request
from .times import source_date_epoch
from .tree import Collector, Entry, Kind, check_command, name_warnings, sorted_entries
from .zipin import ZipInput, check_zip_input, open_zip_input, write_zip_input
from .zipout import BundleFile, Compression, TreeWriter

MAX_COMMENT = 0xFFFF


def program_dir() -> str:
    """The directory of the packer itself, links resolved: of the one-file program
    when it runs as one, else of the package's parent."""
    archive = getattr(getattr(sys.modules[__name__].__spec__, "loader", None), "archive", None)
    here: str = archive if archive else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return os.path.dirname(os.path.realpath(here)) if archive else os.path.realpath(here)


# Machines a stub is built for: the ELF machine number, class (32 or 64 bits) and byte
# order of each. The stub of the build machine is "vexilsfx"; cross-built ones are
# "vexilsfx-MACHINE", all beside this program.
# The ELF machine number, class and byte order.
Machine = Tuple[int, int, str]
ARCHES: Dict[str, Machine] = {
    "x86_64": (62, 64, "little"),
    "aarch64": (183, 64, "little"),
    "armhf": (40, 32, "little"),
    "i386": (3, 32, "little"),
    "ppc64el": (21, 64, "little"),
    "s390x": (22, 64, "big"),
}


def stub_machine(path: str) -> Optional[Machine]:
    """The (machine number, class, byte order) of the ELF file at path, or None when it
    is no ELF file."""
    with open(path, "rb") as f:
        head = f.read(20)
    if len(head) < 20 or head[:4] != b"\x7fELF" or head[4] not in (1, 2) or head[5] not in (1, 2):
        return None
    order = "little" if head[5] == 1 else "big"
    number: int = struct.unpack_from("<H" if order == "little" else ">H", head, 18)[0]
    return number, 32 * head[4], order


def default_stub(arch: Optional[str] = None) -> str:
    here = program_dir()
    native = os.path.join(here, "vexilsfx")
    if arch is None:
        return native
    cross = os.path.join(here, "vexilsfx-" + arch)
    if os.path.exists(cross):
        return cross
    return native


def available_arches() -> List[str]:
    """The machines for which a stub lies beside this program, in the order of ARCHES."""
    found: List[str] = []
    for arch, machine in ARCHES.items():
        try:
            if stub_machine(default_stub(arch)) == machine:
                found.append(arch)
        except OSError:
            pass
    return found


def default_output(arg: str, is_zip: bool) -> Optional[str]:
    base = os.path.basename(os.path.normpath(os.path.abspath(arg)))
    if is_zip and base.lower().endswith(".zip") and len(base) > 4:
        base = base[:-4]
    if not base or base in (".", ".."):
        return None
    return base + ".run"


def read_comment(args: Request) -> bytes:
    if args.comment is not None and args.comment_file is not None:
        raise UsageError("-z and --comment-file exclude each other")
    if args.comment is not None:
        comment = os.fsencode(args.comment)
    elif args.comment_file is not None:
        try:
            if args.comment_file == "-":
                comment = sys.stdin.buffer.read()
            else:
                with open(args.comment_file, "rb") as f:
                    comment = f.read(MAX_COMMENT + 1)
        except OSError as e:
            raise PackError("%s: %s" % (args.comment_file, e.strerror))
    else:
        return b""
    if len(comment) > MAX_COMMENT:
        raise PackError("the archive comment has more than %d bytes" % MAX_COMMENT)
    if L.SIG_END in comment:
        raise PackError("the archive comment holds the bytes of an end-of-central-directory"
                        " signature (PK\\5\\6), which would hide the real one")
    return comment


def zip_input(args: Request, report: Reporter) -> Optional[ZipInput]:
    """The existing archive to take as it is, checked; None when the inputs are to be
    packed into a new one.  An archive is taken when it is the only input."""
    if len(args.inputs) != 1 or args.as_file or not os.path.isfile(args.inputs[0]):
        return None
    zin = open_zip_input(os.fsencode(args.inputs[0]))
    if zin is None:
        return None
    for given, opt in ((args.level is not None, "-0 to -9"), (args.method is not None, "--method, --lzma or --best"),
                       (args.contents, "-C"),
                       (args.comment is not None or args.comment_file is not None, "a comment"),
                       (args.skip_special, "--skip-special"), (args.no_owner, "--no-owner")):
        if given:
            raise UsageError("%s applies to files and directories, not to an existing ZIP archive"
                             " (%s); use --as-file to pack the archive as a file" % (opt, args.inputs[0]))
    check_zip_input(zin, report)
    return zin


def collect(args: Request, report: Reporter) -> List[Entry]:
    """The entries of a new archive, sorted, with warnings about their names."""
    col = Collector(report, args.skip_special)
    for arg in args.inputs:
        col.add_input(arg, args.contents)
    entries = sorted_entries(col.entries)
    for e in entries:
        name_warnings(e, report)
    if not entries:
        report.warn("there is nothing to pack; the bundle will report an empty archive")
    return entries


def choose_output(args: Request, is_zip: bool) -> str:
    output = args.output
    if output is None:
        output = default_output(args.inputs[0], is_zip)
        if output is None:
            raise UsageError("cannot derive an output name from %s; give -o" % args.inputs[0])
    if os.path.isdir(output):
        raise UsageError("%s is a directory; -o names the bundle file to write" % output)
    return output


def read_stub(stub: str, size: int) -> bytes:
    """The stub's bytes, no more than the size it had when chosen."""
    try:
        with open(stub, "rb") as s:
            data = s.read(size + 1)
    except OSError as e:
        raise PackError("the stub %s: %s" % (stub, e.strerror))
    if len(data) != size:
        raise PackError("the stub %s changed while it was copied" % stub)
    return data


def settings_field(stub: str, data: S.BytesLike) -> int:
    """Where the numbers of the stub's settings field are in its bytes."""
    try:
        return S.find_field(data)
    except S.SettingsError as e:
        raise PackError("the stub %s cannot carry settings: %s (name a stub of this version with --stub)"
                        % (stub, e))


def find_stub(args: Request) -> Tuple[str, os.stat_result]:
    """The stub's path and its stat result."""
    stub = args.stub or default_stub(args.arch)
    try:
        st = os.stat(stub)
    except OSError as e:
        raise PackError("the stub %s: %s (build it, or name it with --stub)" % (stub, e.strerror))
    if not stat.S_ISREG(st.st_mode):
        raise PackError("the stub %s is not a regular file" % stub)
    if args.arch is not None:
        try:
            machine = stub_machine(stub)
        except OSError as e:
            raise PackError("the stub %s: %s" % (stub, e.strerror))
        if machine != ARCHES[args.arch]:
            raise PackError("the stub %s is not a stub for %s (build it, or name it with --stub)" % (stub, args.arch))
    return stub, st


def check_output(output: str, stub_st: os.stat_result, zin: Optional[ZipInput],
                 entries: Optional[List[Entry]]) -> None:
    """Never overwrite an input or the stub with the bundle."""
    if not os.path.exists(output):
        return
    out_st = os.stat(output)

    def same(st: os.stat_result) -> bool:
        return (st.st_dev, st.st_ino) == (out_st.st_dev, out_st.st_ino)

    if same(stub_st):
        raise UsageError("the output %s is the stub itself" % output)
    if zin is not None and same(os.stat(zin.path)):
        raise UsageError("the output %s is the input archive itself" % output)
    if entries is not None and any(e.kind is Kind.FILE and same(e.st) for e in entries):
        raise UsageError("the output %s is among the files to pack" % output)


def copy_stub(f: BinaryIO, stub: str, size: int, numbers: bytes) -> None:
    """Copy the stub to the start of f, with the numbers of its settings field filled
    in when there are settings (numbers not empty)."""
    data = bytearray(read_stub(stub, size))
    if numbers:
        at = settings_field(stub, data)
        data[at:at + len(numbers)] = numbers
    f.seek(0)
    f.write(data)


def read_setting_file(path: str, what: str) -> bytes:
    """A text for the settings, read up to one byte past what a settings record can hold
    (so that the record's own check refuses it)."""
    try:
        with open(path, "rb") as f:
            return f.read(S.MAX_BODY + 1)
    except OSError as e:
        raise PackError("%s %s: %s" % (what, path, e.strerror))


def read_settings(args: Request) -> bytes:
    """The settings record for the settings options given (nothing without any)."""
    if args.target is not None and args.temp_dir:
        raise UsageError("--target and --temp-dir exclude each other")
    command = None
    if args.run is not None:
        try:
            words = shlex.split(args.run)
        except ValueError as e:
            raise UsageError("--run %s: %s" % (args.run, e))
        if not words:
            raise UsageError("--run needs a command")
        command = [os.fsencode(w) for w in words]
    if args.target is not None and not args.target:
        raise UsageError("--target needs a directory")
    license = None
    if args.license is not None:
        license = read_setting_file(args.license, "the license")
        if not license:
            raise PackError("the license %s is empty" % args.license)
    help_text = None
    if args.help_text is not None:
        help_text = read_setting_file(args.help_text, "the help text")
    if args.verify and args.no_verify:
        raise UsageError("--verify and --no-verify exclude each other")
    # An installer tests itself before it writes anything, unless told not to.
    installer = args.target is not None or args.temp_dir or command is not None or license is not None
    verify = args.verify or (installer and not args.no_verify)
    try:
        return S.encode(target=None if args.target is None else os.fsencode(args.target),
                        temp_dir=args.temp_dir, command=command, license=license, verify=verify,
                        label=None if args.label is None else os.fsencode(args.label), help_text=help_text,
                        needroot=args.needroot, confirm=args.confirm, quiet=args.no_progress)
    except S.SettingsError as e:
        raise PackError(str(e))


def make_temp(output: str) -> Tuple[int, str]:
    """A temporary file beside output, with a message for each way that fails."""
    out_dir = os.path.dirname(os.path.abspath(output))
    try:
        return tempfile.mkstemp(prefix="." + os.path.basename(output) + ".", suffix=".tmp", dir=out_dir)
    except FileNotFoundError:
        raise PackError("cannot write %s: the directory %s does not exist" % (output, out_dir))
    except NotADirectoryError:
        raise PackError("cannot write %s: %s is not a directory" % (output, out_dir))
    except OSError as e:
        raise PackError("cannot write %s in %s: %s" % (output, out_dir, e.strerror))


def write_bundle(args: Request, output: str, stub: str, stub_st: os.stat_result, zin: Optional[ZipInput],
                 entries: Optional[List[Entry]], comment: bytes, settings: bytes, report: Reporter,
                 progress: Optional[Progress]) -> Tuple[int, int]:
    """Write the bundle to a temporary file beside output and rename it into place.
    Returns the count of entries and the bundle's size."""
    comp = Compression(args.method or "deflate", 6 if args.level is None else args.level)
    epoch = source_date_epoch(os.environ)
    fd, tmp = make_temp(output)
    done = False
    try:
        with os.fdopen(fd, "w+b") as f:
            # The settings, when there are any, lie between the stub and the ZIP data,
            # where the stub's settings field will point.
            f.seek(stub_st.st_size)
            f.write(settings)
            start = stub_st.st_size + len(settings)
            if zin is not None:
                write_zip_input(f, start, zin, args.adjust)
                count = zin.entries
            else:
                assert entries is not None and args.jobs is not None
                out = BundleFile(f, start, start if args.adjust else 0)
                tw = TreeWriter(out, comp, not args.no_owner, report, epoch, progress)
                tw.write_all(entries, comment, args.jobs, os.path.dirname(os.path.abspath(output)))
                count = len(entries)
            # The stub goes in front of the archive last.
            copy_stub(f, stub, stub_st.st_size, S.field_numbers(stub_st.st_size, settings) if settings else b"")
            f.flush()
            os.fchmod(f.fileno(), 0o755)
            size = os.fstat(f.fileno()).st_size
        os.replace(tmp, output)
        done = True
    except OSError as e:
        raise PackError("writing %s: %s" % (output, e.strerror))
    finally:
        if progress is not None:
            progress.end()
        if not done:
            try:
                os.unlink(tmp)
            except OSError:
                pass
    return count, size


def jobs_default() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def plural(n: int, one: str, many: str) -> str:
    return "%d %s" % (n, one if n == 1 else many)


def pack(args: Request, report: Reporter) -> int:
    comment = read_comment(args)
    settings = read_settings(args)
    try:
        source_date_epoch(os.environ)
    except ValueError as e:
        raise PackError(str(e))
    if args.jobs is None:
        args = dataclasses.replace(args, jobs=jobs_default())
    zin = zip_input(args, report)
    entries = None if zin is not None else collect(args, report)
    if args.run is not None:
        names: Sequence[bytes] = ([h.name for h in zin.headers] if zin is not None
                                  else [e.name for e in entries or ()])
        check_command(args.run, names)
    output = choose_output(args, zin is not None)
    stub, stub_st = find_stub(args)
    # A stub that cannot carry the settings is refused before anything is written; and
    # one that carries settings already (a bundle) never stands in front of another
    # archive, with settings or without.
    stub_data = read_stub(stub, stub_st.st_size)
    if settings:
        settings_field(stub, stub_data)
    elif S.carries_settings(stub_data):
        raise PackError("the stub %s carries settings already (is it a bundle?); name a stub with --stub" % stub)
    check_output(output, stub_st, zin, entries)
    files = [e for e in entries or () if e.kind is Kind.FILE]
    data = sum(e.st.st_size for e in files)
    progress = None
    if entries and not report.quiet and sys.stderr.isatty():
        progress = Progress(sys.stderr, len(files), data)
    count, size = write_bundle(args, output, stub, stub_st, zin, entries, comment, settings, report, progress)
    report.info("%s: %d entr%s, %d bytes%s" % (output, count, "y" if count == 1 else "ies", size,
                                               ", offsets adjusted" if args.adjust else ""))
    if not report.quiet and not report.verbose:
        if zin is not None:
            what = "the archive's %s" % plural(count, "entry", "entries")
        else:
            what = "%s (%s of %d bytes)" % (plural(count, "entry", "entries"), plural(len(files), "file", "files"),
                                            data)
        sys.stderr.write("%s: wrote %s: %s, %d bytes%s\n" % (PROG, output, what, size,
                                                             " with settings" if settings else ""))
    return EXIT_OK
