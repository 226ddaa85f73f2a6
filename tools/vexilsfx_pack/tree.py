"""Collecting the files, links and directories named on the command line into the
list of entries to store, with the names they are stored under."""

import os
import stat

from .report import PackError, show

# The longest stored name the stub takes.
MAX_NAME = 1023


class Entry:
    """One entry to be written: its stored name and what it comes from."""
    __slots__ = ("name", "path", "st", "kind", "target")

    def __init__(self, name, path, st, kind, target=None):
        self.name = name        # stored name, bytes, "/"-separated; directories end in "/"
        self.path = path        # local path, bytes
        self.st = st            # os.stat_result (lstat inside trees)
        self.kind = kind        # "file", "dir" or "link"
        self.target = target    # link target, bytes


NOATIME = getattr(os, "O_NOATIME", 0)


def open_quietly(path, flags):
    """Open without touching the access time where the system allows it (the owner
    may), so that packing a tree leaves the times it stores as they were."""
    if NOATIME:
        try:
            return os.open(path, flags | NOATIME)
        except PermissionError:
            pass
    return os.open(path, flags)


def kind_of(mode):
    if stat.S_ISREG(mode):
        return "file"
    if stat.S_ISDIR(mode):
        return "dir"
    if stat.S_ISLNK(mode):
        return "link"
    if stat.S_ISFIFO(mode):
        return "fifo"
    if stat.S_ISSOCK(mode):
        return "socket"
    if stat.S_ISCHR(mode):
        return "character device"
    if stat.S_ISBLK(mode):
        return "block device"
    return "special file"


class Collector:
    def __init__(self, report, skip_special):
        self.report = report
        self.skip_special = skip_special
        self.entries = []

    def add(self, name, path, st, kind, target=None):
        if len(name) > MAX_NAME:
            raise PackError("%s: the stored name is %d bytes long; names may have at most %d bytes"
                            % (show(name), len(name), MAX_NAME))
        self.entries.append(Entry(name, path, st, kind, target))

    def special(self, name, kind):
        if self.skip_special:
            self.report.warn("%s: skipping %s" % (show(name), kind))
        else:
            raise PackError("%s: cannot pack a %s (use --skip-special to leave such files out)"
                            % (show(name), kind))

    def walk(self, top, prefix):
        """Add the contents of directory top, their names beginning with prefix.
        An explicit stack keeps deep trees clear of the recursion limit."""
        stack = [(top, prefix)]
        while stack:
            path, pre = stack.pop()
            try:
                fd = open_quietly(path, os.O_RDONLY | os.O_DIRECTORY)
                try:
                    # Names come back as str from a descriptor; fsencode restores the bytes.
                    with os.scandir(fd) as it:
                        names = sorted(os.fsencode(e.name) for e in it)
                    items = [(n, os.path.join(path, n)) for n in names]
                finally:
                    os.close(fd)
            except OSError as e:
                raise PackError("%s: cannot read the directory: %s" % (show(path), e.strerror))
            subdirs = []
            for name, full in items:
                try:
                    st = os.lstat(full)
                except OSError as e:
                    raise PackError("%s: %s" % (show(full), e.strerror))
                stored = pre + name
                kind = kind_of(st.st_mode)
                if kind == "dir":
                    self.add(stored + b"/", full, st, "dir")
                    subdirs.append((full, stored + b"/"))
                elif kind == "link":
                    try:
                        target = os.readlink(full)
                    except OSError as e:
                        raise PackError("%s: cannot read the link: %s" % (show(full), e.strerror))
                    self.add(stored, full, st, "link", target)
                elif kind == "file":
                    self.add(stored, full, st, "file")
                else:
                    self.special(stored, kind)
            stack.extend(reversed(subdirs))

    def add_input(self, arg, contents):
        """A path named on the command line.  Symbolic links named there are followed;
        the ones met inside a tree are stored as links."""
        path = os.fsencode(arg)
        try:
            st = os.stat(path)
        except OSError as e:
            raise PackError("%s: %s" % (arg, e.strerror))
        base = os.path.basename(os.path.normpath(os.path.abspath(path)))
        kind = kind_of(st.st_mode)
        if kind == "dir":
            if contents:
                self.walk(path, b"")
            elif not base or base in (b".", b".."):
                raise PackError("%s: a directory without a name of its own cannot be stored by name;"
                                " use -C to store its contents" % arg)
            else:
                self.add(base + b"/", path, st, "dir")
                self.walk(path, base + b"/")
        elif kind == "file":
            # Files are opened without following links: name the link's target.
            self.add(base, os.path.realpath(path), st, "file")
        else:
            self.special(base or path, kind)


def sorted_entries(entries):
    """The entries in the byte order of their names; two of the same name are refused."""
    entries = sorted(entries, key=lambda e: e.name)
    for a, b in zip(entries, entries[1:]):
        if a.name == b.name:
            raise PackError("%s: two inputs give the same stored name" % show(a.name))
    return entries


def name_warnings(e, report):
    """Names that the stub would change on extraction."""
    last = e.name.rstrip(b"/").rsplit(b"/", 1)[-1]
    if any(c < 0x20 or c in (0x7F, 0xFF) for c in e.name):
        report.warn("%s: the name holds control characters, which are dropped on extraction" % show(e.name))
    suffix = last[last.rindex(b";") + 1:] if b";" in last else None
    if e.kind != "dir" and suffix is not None and (suffix == b"" or suffix.isdigit()):
        report.warn("%s: the name ends in a version suffix, which is dropped on extraction unless -V is given"
                    % show(e.name))
    try:
        e.name.decode("utf-8")
    except UnicodeDecodeError:
        report.warn("%s: the name is not valid UTF-8; it is stored as it is" % show(e.name))
