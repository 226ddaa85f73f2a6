"""Writing a new archive for a tree: each entry's local header and data, then the
central directory and the end record."""

import os
import stat
import struct
import zlib

from . import layout as L
from .report import PackError, show
from .times import dos_datetime, fits_int32
from .tree import MAX_FILE_SIZE, kind_of, open_quietly

CHUNK = 1 << 20
# The stub addresses its own file with 32-bit positions.
MAX_BUNDLE = 0xFFFFFFFF

# Bytes that mark a file as binary for the text bit of the internal attributes:
# the control characters other than TAB, LF, VT, FF, CR and ESC.
BINARY_BYTES = bytes(list(range(0x00, 0x09)) + list(range(0x0E, 0x1B)) + list(range(0x1C, 0x20)))


class BundleFile:
    """The temporary output file.  The ZIP data are written from the position given
    by the stub's length on, and the stub is copied in front of them at the end, so
    that a refusal costs no copy of the stub.  base is what recorded offsets count
    in front of the ZIP data: the stub's length with --adjust, else 0."""

    def __init__(self, f, start, base):
        self.f = f
        self.start = start
        self.base = base
        f.seek(start)

    def tell(self):
        return self.f.tell()

    def offset(self, pos=None):
        """The archive offset recorded for file position pos (default: here)."""
        if pos is None:
            pos = self.f.tell()
        return pos - self.start + self.base

    def write(self, data):
        if self.f.tell() + len(data) > MAX_BUNDLE:
            raise PackError("the bundle would be larger than %d bytes (4 GiB - 1), the most the stub"
                            " can address" % MAX_BUNDLE)
        self.f.write(data)


def ut_extras(e, report):
    """The "UT" blocks for the local and the central header (modification and access
    time in the local one, modification time only in the central one)."""
    mtime = e.st.st_mtime_ns // 1000000000
    atime = e.st.st_atime_ns // 1000000000
    if not fits_int32(mtime):
        report.warn("%s: the modification time does not fit in 32 bits; only the DOS time is stored"
                    % show(e.name))
        return b"", b""
    flags = L.UT_MTIME
    data = struct.pack("<i", mtime)
    # A link's access time moves when the link is read to store its target, and the
    # times of links are not restored anyway: links get the modification time only.
    if fits_int32(atime) and not stat.S_ISLNK(e.st.st_mode):
        flags |= L.UT_ATIME
        data += struct.pack("<i", atime)
    local = L.extra_block(L.EXTRA_UT, bytes([flags]) + data)
    central = L.extra_block(L.EXTRA_UT, struct.pack("<Bi", flags, mtime))
    return local, central


def ux_extras(e, with_owner):
    if not with_owner or e.st.st_uid > 0xFFFF or e.st.st_gid > 0xFFFF:
        return b"", b""
    return L.extra_block(L.EXTRA_UX, struct.pack("<HH", e.st.st_uid, e.st.st_gid)), L.extra_block(L.EXTRA_UX, b"")


def level_flags(level):
    """General-purpose bits 1 and 2 of a deflated entry: the compression effort."""
    if level >= 8:
        return L.FLAG_DEFLATE_MAX
    if level == 2:
        return L.FLAG_DEFLATE_FAST
    if level == 1:
        return L.FLAG_DEFLATE_FASTEST
    return 0


def name_flags(name):
    """FLAG_UTF8 for a name that is not ASCII but valid UTF-8."""
    if any(c >= 0x80 for c in name):
        try:
            name.decode("utf-8")
            return L.FLAG_UTF8
        except UnicodeDecodeError:
            pass
    return 0


def external_attributes(st, kind):
    """The Unix mode, file type included, in the high 16 bits, and the DOS bits."""
    mode = stat.S_IFMT(st.st_mode) | stat.S_IMODE(st.st_mode)
    attr = (mode << 16) & 0xFFFF0000
    if not st.st_mode & stat.S_IWUSR:
        attr |= L.DOS_ATTR_READONLY
    if kind == "dir":
        attr |= L.DOS_ATTR_DIR
    return attr


def is_binary(chunk):
    return len(chunk.translate(None, BINARY_BYTES)) != len(chunk)


class TreeWriter:
    def __init__(self, out, level, with_owner, report):
        self.out = out
        self.level = level
        self.with_owner = with_owner
        self.report = report
        self.central = []

    def copy_data(self, e, fd, compress):
        """Copy the open file fd to the output, deflated when compress is given.
        Returns (crc, uncompressed size, written size, is text)."""
        crc = 0
        usize = 0
        csize = 0
        text = True
        os.lseek(fd, 0, os.SEEK_SET)
        while True:
            chunk = os.read(fd, CHUNK)
            if not chunk:
                break
            usize += len(chunk)
            if usize > MAX_FILE_SIZE:
                raise PackError("%s: the file grew beyond %d bytes while it was read"
                                % (show(e.path), MAX_FILE_SIZE))
            crc = zlib.crc32(chunk, crc)
            if text and is_binary(chunk):
                text = False
            data = compress.compress(chunk) if compress else chunk
            if data:
                self.out.write(data)
                csize += len(data)
        if compress:
            data = compress.flush()
            self.out.write(data)
            csize += len(data)
        return crc, usize, csize, text and usize > 0

    def file_data(self, e):
        """Write a regular file's data; returns (method, crc, csize, usize, text)."""
        try:
            fd = open_quietly(e.path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_NOFOLLOW", 0))
        except OSError as err:
            raise PackError("%s: cannot open: %s" % (show(e.path), err.strerror))
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise PackError("%s: the file changed into a %s while it was packed"
                                % (show(e.path), kind_of(os.fstat(fd).st_mode)))
            start = self.out.tell()
            try:
                if self.level > 0:
                    comp = zlib.compressobj(self.level, zlib.DEFLATED, -15)
                    crc, usize, csize, text = self.copy_data(e, fd, comp)
                    if csize < usize:
                        return L.METHOD_DEFLATED, crc, csize, usize, text
                    # Deflate did not shrink the data: store them instead.
                    self.out.f.seek(start)
                    self.out.f.truncate()
                crc2, usize2, csize2, text = self.copy_data(e, fd, None)
            except OSError as err:
                raise PackError("%s: cannot read: %s" % (show(e.path), err.strerror))
            if self.level > 0 and (crc2, usize2) != (crc, usize):
                raise PackError("%s: the file changed while it was packed" % show(e.path))
            return L.METHOD_STORED, crc2, csize2, usize2, text
        finally:
            os.close(fd)

    def add(self, e):
        name = e.name
        flags = name_flags(name)
        ddate, dtime = dos_datetime(e.st.st_mtime_ns // 1000000000)
        ut_local, ut_central = ut_extras(e, self.report)
        ux_local, ux_central = ux_extras(e, self.with_owner)
        extra_local = ut_local + ux_local
        extra_central = ut_central + ux_central
        ext_attr = external_attributes(e.st, e.kind)

        pos = self.out.tell()
        offset = self.out.offset(pos)
        self.out.write(L.local_header(L.VERSION_STORED, 0, flags, L.METHOD_STORED, dtime, ddate, 0, 0, 0,
                                      name, extra_local))
        text = False
        if e.kind == "file":
            method, crc, csize, usize, text = self.file_data(e)
        else:
            data = e.target if e.kind == "link" else b""
            self.out.write(data)
            method, crc, csize, usize = L.METHOD_STORED, zlib.crc32(data), len(data), len(data)
        if method == L.METHOD_DEFLATED:
            flags |= level_flags(self.level)
        need = L.VERSION_DEFLATED if method == L.METHOD_DEFLATED else L.VERSION_STORED
        end = self.out.tell()
        # Now that the sizes and the CRC are known, write the header again in place.
        self.out.f.seek(pos)
        self.out.f.write(L.local_header(need, 0, flags, method, dtime, ddate, crc, csize, usize,
                                        name, extra_local))
        self.out.f.seek(end)

        self.central.append(L.central_header(
            L.VERSION_MADE_BY, L.HOST_UNIX, need, 0, flags, method, dtime, ddate, crc, csize, usize,
            name, extra_central, b"", 0, 1 if text else 0, ext_attr, offset))
        if method == L.METHOD_DEFLATED:
            self.report.info("  adding: %s (deflated %d%%)" % (show(name), 100 - (100 * csize // usize)))
        else:
            self.report.info("  adding: %s (stored)" % show(name))

    def finish(self, comment):
        cd_pos = self.out.tell()
        for rec in self.central:
            self.out.write(rec)
        cd_size = self.out.tell() - cd_pos
        n = len(self.central)
        self.out.write(L.end_record(0, 0, n, n, cd_size, self.out.offset(cd_pos), comment))
