"""Collecting the files, links and directories named on the command line into the
list of entries to store, with the names they are stored under."""

from __future__ import annotations

import errno
import os
import posixpath
import shlex
import stat
import threading
from dataclasses import dataclass
from enum import Enum
from typing import Callable, Iterable, List, Optional, Set, Tuple

from .report import PackError, Reporter, UsageError, show

# The longest stored name the stub takes.
MAX_NAME = 1023


class Kind(Enum):
    """What a name stands for; the value is how messages call it. Only files,
    directories and links are packed."""
    FILE = "file"
    DIR = "dir"
    LINK = "link"
    FIFO = "fifo"
    SOCKET = "socket"
    CHAR_DEVICE = "character device"
    BLOCK_DEVICE = "block device"
    SPECIAL = "special file"


@dataclass(eq=False)
class Dir:
    """A directory as the walk found it: the directory it was found in (None for the
    one named on the command line), its name there (the path given, for that one) and
    its identity, which every later opening must find again."""
    parent: Optional[Dir]
    name: bytes
    dev: int
    ino: int

    @classmethod
    def found(cls, parent: Optional[Dir], name: bytes, st: os.stat_result) -> Dir:
        return cls(parent, name, st.st_dev, st.st_ino)


@dataclass(eq=False)
class Entry:
    """One entry to be written: its stored name and what it comes from."""
    name: bytes                     # stored name, "/"-separated; directories end in "/"
    path: bytes                     # local path (for messages, and a file named on the command line)
    st: os.stat_result              # lstat inside trees
    kind: Kind                      # FILE, DIR or LINK
    target: Optional[bytes] = None  # link target
    parent: Optional[Dir] = None    # the Dir it was found in; None for one named on the command line
    leaf: Optional[bytes] = None    # its name in parent


NOATIME = getattr(os, "O_NOATIME", 0)
NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)


def open_quietly(path: bytes, flags: int, dir_fd: Optional[int] = None) -> int:
    """Open without touching the access time where the system allows it (the owner
    may), so that packing a tree leaves the times it stores as they were."""
    if NOATIME:
        try:
            return os.open(path, flags | NOATIME, dir_fd=dir_fd)
        except PermissionError:
            pass
    return os.open(path, flags, dir_fd=dir_fd)


def same_file(fd: int, dev: int, ino: int) -> bool:
    found = os.fstat(fd)
    return (found.st_dev, found.st_ino) == (dev, ino)


class Replaced(Exception):
    """Something the walk found is no longer what stands under its name."""


def open_dir(d: Optional[Dir]) -> int:
    """A descriptor of the walked directory d, reached from the directory named on the
    command line one name at a time, never through a link, each step checked to be the
    directory the walk found there; so that a directory swapped for a link (to
    somewhere outside the tree) while the packer runs is noticed, not followed.
    Raises Replaced, or OSError when a step cannot be opened."""
    chain: List[Dir] = []
    while d is not None:
        chain.append(d)
        d = d.parent
    fd: Optional[int] = None
    try:
        for step in reversed(chain):
            if fd is None:
                nfd = open_quietly(step.name, os.O_RDONLY | os.O_DIRECTORY)
            else:
                try:
                    nfd = open_quietly(step.name, os.O_RDONLY | os.O_DIRECTORY | NOFOLLOW, dir_fd=fd)
                except OSError as e:
                    # A link (ELOOP) or something else than a directory now stands there.
                    if e.errno in (errno.ELOOP, errno.ENOTDIR):
                        raise Replaced()
                    raise
                os.close(fd)
            fd = nfd
            if not same_file(fd, step.dev, step.ino):
                raise Replaced()
    except BaseException:
        if fd is not None:
            os.close(fd)
        raise
    assert fd is not None
    return fd


class HeldDir:
    """A walked directory's descriptor, kept open for the next file of the same directory
    (entries come in the order of their names, so most files follow one of their own
    directory); closed when replaced, or with the thread that held it."""

    def __init__(self, d: Dir, fd: int) -> None:
        self.d = d
        self.fd = fd

    def __del__(self, close: Callable[[int], None] = os.close) -> None:
        try:
            close(self.fd)
        except OSError:
            pass


held = threading.local()


def dir_fd_of(d: Dir) -> int:
    """A descriptor of the walked directory d for this thread, which must not close it.
    A directory that has moved since it was opened still holds what the walk found in
    it: every file is checked to be the one the walk saw."""
    h: Optional[HeldDir] = getattr(held, "dir", None)
    if h is None or h.d is not d:
        h = held.dir = None
        h = held.dir = HeldDir(d, open_dir(d))
    return h.fd


def open_entry(e: Entry, flags: int) -> int:
    """A descriptor of the file of entry e, opened without following a link, in the
    directory the walk found it in; it must be the file the walk saw there (its device
    and inode)."""
    try:
        if e.parent is None:
            fd = open_quietly(e.path, flags | NOFOLLOW)
        else:
            assert e.leaf is not None
            fd = open_quietly(e.leaf, flags | NOFOLLOW, dir_fd=dir_fd_of(e.parent))
    except Replaced:
        raise PackError("%s: a directory on its path was replaced while it was packed" % show(e.path))
    except OSError as err:
        if err.errno == errno.ELOOP:
            raise PackError("%s: the file was replaced by a link while it was packed" % show(e.path))
        raise PackError("%s: cannot open: %s" % (show(e.path), err.strerror))
    if not same_file(fd, e.st.st_dev, e.st.st_ino):
        os.close(fd)
        raise PackError("%s: the file was replaced while it was packed" % show(e.path))
    return fd


def kind_of(mode: int) -> Kind:
    if stat.S_ISREG(mode):
        return Kind.FILE
    if stat.S_ISDIR(mode):
        return Kind.DIR
    if stat.S_ISLNK(mode):
        return Kind.LINK
    if stat.S_ISFIFO(mode):
        return Kind.FIFO
    if stat.S_ISSOCK(mode):
        return Kind.SOCKET
    if stat.S_ISCHR(mode):
        return Kind.CHAR_DEVICE
    if stat.S_ISBLK(mode):
        return Kind.BLOCK_DEVICE
    return Kind.SPECIAL


class Collector:
    def __init__(self, report: Reporter, skip_special: bool) -> None:
        self.report = report
        self.skip_special = skip_special
        self.entries: List[Entry] = []

    def add(self, name: bytes, path: bytes, st: os.stat_result, kind: Kind, target: Optional[bytes] = None,
            parent: Optional[Dir] = None, leaf: Optional[bytes] = None) -> None:
        if len(name) > MAX_NAME:
            raise PackError("%s: the stored name is %d bytes long; names may have at most %d bytes"
                            % (show(name), len(name), MAX_NAME))
        self.entries.append(Entry(name, path, st, kind, target, parent, leaf))

    def special(self, name: bytes, kind: Kind) -> None:
        if self.skip_special:
            self.report.warn("%s: skipping %s" % (show(name), kind.value))
        else:
            raise PackError("%s: cannot pack a %s (use --skip-special to leave such files out)"
                            % (show(name), kind.value))

    def walk(self, top: bytes, top_st: os.stat_result, prefix: bytes) -> None:
        """Add the contents of directory top (top_st: what stat found there), their
        names beginning with prefix. Every directory is read through a descriptor and
        every name in it looked at through that descriptor, so that what is stored is
        what stood in the tree. An explicit stack keeps deep trees clear of the
        recursion limit; a directory is opened afresh from top when its turn comes, so
        that no more than one descriptor is held however deep the tree."""
        stack: List[Tuple[Dir, bytes, bytes]] = [(Dir.found(None, top, top_st), top, prefix)]
        while stack:
            d, path, pre = stack.pop()
            try:
                fd = open_dir(d)
            except Replaced:
                raise PackError("%s: the directory was replaced while it was packed" % show(path))
            except OSError as e:
                raise PackError("%s: cannot read the directory: %s" % (show(path), e.strerror))
            subdirs: List[Tuple[Dir, bytes, bytes]] = []
            try:
                try:
                    # Names come back as str from a descriptor; fsencode restores the bytes.
                    with os.scandir(fd) as it:
                        names = sorted(os.fsencode(e.name) for e in it)
                except OSError as e:
                    raise PackError("%s: cannot read the directory: %s" % (show(path), e.strerror))
                for name in names:
                    full = os.path.join(path, name)
                    try:
                        st = os.stat(name, dir_fd=fd, follow_symlinks=False)
                    except OSError as e:
                        raise PackError("%s: %s" % (show(full), e.strerror))
                    stored = pre + name
                    kind = kind_of(st.st_mode)
                    if kind is Kind.DIR:
                        self.add(stored + b"/", full, st, Kind.DIR, parent=d, leaf=name)
                        subdirs.append((Dir.found(d, name, st), full, stored + b"/"))
                    elif kind is Kind.LINK:
                        try:
                            target = os.readlink(name, dir_fd=fd)
                        except OSError as e:
                            raise PackError("%s: cannot read the link: %s" % (show(full), e.strerror))
                        self.add(stored, full, st, Kind.LINK, target, parent=d, leaf=name)
                    elif kind is Kind.FILE:
                        self.add(stored, full, st, Kind.FILE, parent=d, leaf=name)
                    else:
                        self.special(stored, kind)
            finally:
                os.close(fd)
            stack.extend(reversed(subdirs))

    def add_input(self, arg: str, contents: bool) -> None:
        """A path named on the command line.  Symbolic links named there are followed;
        the ones met inside a tree are stored as links."""
        path = os.fsencode(arg)
        try:
            st = os.stat(path)
        except OSError as e:
            raise PackError("%s: %s" % (arg, e.strerror))
        base = os.path.basename(os.path.normpath(os.path.abspath(path)))
        kind = kind_of(st.st_mode)
        if kind is Kind.DIR:
            if contents:
                self.walk(path, st, b"")
            elif not base or base in (b".", b".."):
                raise PackError("%s: a directory without a name of its own cannot be stored by name;"
                                " use -C to store its contents" % arg)
            else:
                self.add(base + b"/", path, st, Kind.DIR)
                self.walk(path, st, base + b"/")
        elif kind is Kind.FILE:
            # Files are opened without following links: name the link's target.
            self.add(base, os.path.realpath(path), st, Kind.FILE)
        else:
            self.special(base or path, kind)


def sorted_entries(entries: Iterable[Entry]) -> List[Entry]:
    """The entries in the byte order of their names; two of the same name are refused."""
    ordered = sorted(entries, key=lambda e: e.name)
    for a, b in zip(ordered, ordered[1:]):
        if a.name == b.name:
            raise PackError("%s: two inputs give the same stored name" % show(a.name))
    return ordered


def name_warnings(e: Entry, report: Reporter) -> None:
    """Names that the stub would change on extraction."""
    last = e.name.rstrip(b"/").rsplit(b"/", 1)[-1]
    if any(c < 0x20 or c in (0x7F, 0xFF) for c in e.name):
        report.warn("%s: the name holds control characters, which are dropped on extraction" % show(e.name))
    suffix = last[last.rindex(b";") + 1:] if b";" in last else None
    if e.kind is not Kind.DIR and suffix is not None and (suffix == b"" or suffix.isdigit()):
        report.warn("%s: the name ends in a version suffix, which is dropped on extraction unless -V is given"
                    % show(e.name))
    try:
        e.name.decode("utf-8")
    except UnicodeDecodeError:
        report.warn("%s: the name is not valid UTF-8; it is stored as it is" % show(e.name))


def bundle_paths(names: Iterable[bytes]) -> Tuple[Set[bytes], Set[bytes]]:
    """The files and the directories that stored names give the extracted tree, as
    paths relative to its top without "." components."""
    files: Set[bytes] = set()
    dirs: Set[bytes] = set()
    for n in names:
        p = posixpath.normpath(n.rstrip(b"/"))
        if p in (b".", b"/", b"//") or p.startswith(b"../") or p == b"..":
            continue
        p = p.lstrip(b"/")
        (dirs if n.endswith(b"/") else files).add(p)
        while b"/" in p:
            p = p.rsplit(b"/", 1)[0]
            dirs.add(p)
    return files, dirs


def check_command(run: str, names: Iterable[bytes]) -> None:
    """The command of --run (the text given) against the names the bundle holds. It
    runs in the directory the bundle extracts into: a program of the bundle is named by
    a path with a slash, which must be one of its files; a bare name is looked up on
    PATH at run time, so one that the bundle also holds is refused, since it would run
    the system's program of that name rather than the bundle's."""
    program = os.fsencode(shlex.split(run)[0])
    files, dirs = bundle_paths(names)
    if b"/" not in program:
        if program in files:
            raise UsageError("--run %s: the bundle holds %s, but a command without a slash is looked up on PATH"
                             " when the bundle runs; write ./%s to run the bundle's file"
                             % (show(program), show(program), show(program)))
        return
    if program.startswith(b"/"):
        return
    path = posixpath.normpath(program)
    if path == b".." or path.startswith(b"../"):
        return      # outside the extracted tree on purpose
    if path in dirs:
        raise UsageError("--run %s: %s is a directory of the bundle, not a program" % (show(program), show(path)))
    if path not in files:
        raise UsageError("--run %s: the bundle holds no file %s" % (show(program), show(path)))
