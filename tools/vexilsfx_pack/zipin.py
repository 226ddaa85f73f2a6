"""An existing ZIP archive as the input: found by its end record, checked against
what the stub reads, and copied as it is (with --adjust, its offsets rewritten)."""

import os
import struct

from . import layout as L
from .report import PackError, show
from .zipout import CHUNK, MAX_BUNDLE

# The stub looks for the end record in this many bytes at the end of its file.
FIND_SPAN = 66000

# Methods the stub extracts; entries with others are skipped by it.
STUB_METHODS = (L.METHOD_STORED, L.METHOD_DEFLATED)
STUB_MAX_NEEDED = 20


class ZipInput:
    """An existing archive, parsed far enough to check it and to adjust its offsets.

    prefix: bytes in front of the archive's own data (its end record lies that far
    behind where its offsets put it); headers: (file position of each central
    header, its local header offset, its name)."""

    def __init__(self, path, size, end_pos, end):
        self.path = path
        self.size = size
        self.end_pos = end_pos
        (_, self.disk, self.cd_disk, self.disk_entries, self.entries, self.cd_size, self.cd_offset,
         self.comment_len) = end
        self.prefix = end_pos - (self.cd_offset + self.cd_size)
        self.headers = []


def find_end_record(f, size):
    """Position and fields of the end record that the stub will take: the last end
    signature within FIND_SPAN bytes of the end with a whole record behind it.
    None when there is none."""
    span = min(size, FIND_SPAN)
    f.seek(size - span)
    tail = f.read(span)
    if len(tail) < L.END_SIZE:
        return None
    i = tail.rfind(L.SIG_END, 0, len(tail) - L.END_SIZE + 4)
    if i < 0:
        return None
    return size - span + i, struct.unpack(L.END_FMT, tail[i:i + L.END_SIZE])


def open_zip_input(path):
    """A ZipInput for path when it holds an end record, else None."""
    try:
        with open(path, "rb") as f:
            size = os.fstat(f.fileno()).st_size
            found = find_end_record(f, size)
            if found is None:
                return None
            return ZipInput(path, size, *found)
    except OSError as e:
        raise PackError("%s: %s" % (os.fsdecode(path), e.strerror))


def has_zip64_block(extra):
    q = 0
    while q + 4 <= len(extra):
        xid, xsize = struct.unpack("<HH", extra[q:q + 4])
        if xid == L.EXTRA_ZIP64:
            return True
        q += 4 + xsize
    return False


def check_zip_input(z, report):
    """Walk the central directory and the local headers; refuse what the stub cannot
    read and warn about entries that it will skip."""
    name = os.fsdecode(z.path)

    def bad(why):
        return PackError("%s: not a usable ZIP archive: %s (use --as-file to pack the file itself)"
                         % (name, why))

    if z.disk or z.cd_disk or z.disk_entries != z.entries:
        raise bad("it spans several disks")
    with open(z.path, "rb") as f:
        if z.end_pos >= L.LOCATOR_SIZE:
            f.seek(z.end_pos - L.LOCATOR_SIZE)
            if f.read(4) == L.SIG_END64_LOCATOR:
                raise PackError("%s: a ZIP64 archive; the stub reads only classic ZIP archives" % name)
        if L.MAX16 in (z.entries,) or L.MAX32 in (z.cd_size, z.cd_offset):
            raise PackError("%s: a ZIP64 archive; the stub reads only classic ZIP archives" % name)
        if z.prefix < 0:
            raise bad("its end record lies %d bytes before the place its offsets give it" % -z.prefix)
        if z.cd_offset == 0 and z.cd_size > 0 and z.prefix > 0:
            raise bad("its central directory offset is 0")
        f.seek(z.end_pos - z.cd_size)
        cd = f.read(z.cd_size)
        if len(cd) < z.cd_size:
            raise bad("the central directory is cut short")
        p = 0
        for i in range(z.entries):
            if cd[p:p + 4] != L.SIG_CENTRAL or p + L.CENTRAL_SIZE > len(cd):
                raise bad("central header %d not found" % i)
            h = struct.unpack(L.CENTRAL_FMT, cd[p:p + L.CENTRAL_SIZE])
            need, need_host, gflags, method = h[3], h[4], h[5], h[6]
            nlen, xlen, clen, offset = h[12], h[13], h[14], h[18]
            if p + L.CENTRAL_SIZE + nlen + xlen + clen > len(cd):
                raise bad("central header %d runs past the central directory" % i)
            ename = cd[p + L.CENTRAL_SIZE:p + L.CENTRAL_SIZE + nlen]
            extra = cd[p + L.CENTRAL_SIZE + nlen:p + L.CENTRAL_SIZE + nlen + xlen]
            if has_zip64_block(extra):
                raise PackError("%s: %s: ZIP64 fields; the stub reads only classic ZIP archives"
                                % (name, show(ename)))
            f.seek(z.prefix + offset)
            local = f.read(L.LOCAL_SIZE)
            if len(local) < L.LOCAL_SIZE or local[:4] != L.SIG_LOCAL:
                raise bad("%s: no local header at offset %d" % (show(ename), offset))
            lh = struct.unpack(L.LOCAL_FMT, local)
            lflags, lcsize, lnlen, lxlen = lh[3], lh[8], lh[10], lh[11]
            f.seek(lnlen, os.SEEK_CUR)
            if has_zip64_block(f.read(lxlen)):
                raise PackError("%s: %s: ZIP64 fields; the stub reads only classic ZIP archives"
                                % (name, show(ename)))
            # Without a data descriptor the stub reads as many bytes as the local header says.
            if not lflags & L.FLAG_DESCRIPTOR and lcsize != h[10]:
                raise bad("%s: the local header gives %d compressed bytes, the central directory %d"
                          % (show(ename), lcsize, h[10]))
            if method not in STUB_METHODS:
                report.warn("%s: compression method %d; the stub skips this entry" % (show(ename), method))
            elif gflags & L.FLAG_ENCRYPTED:
                report.warn("%s: encrypted; the stub skips this entry" % show(ename))
            elif need > STUB_MAX_NEEDED and need_host != L.HOST_VMS:
                report.warn("%s: needs version %d.%d to extract; the stub skips this entry"
                            % (show(ename), need // 10, need % 10))
            z.headers.append((z.end_pos - z.cd_size + p, offset, ename))
            p += L.CENTRAL_SIZE + nlen + xlen + clen
    if not z.entries:
        report.warn("%s: the archive has no entries" % name)


def write_zip_input(out, z, adjust):
    """Copy the archive as it is; with adjust, rewrite the offsets of the central
    headers and of the end record so that they count the stub and any bytes that
    stood in front of the archive."""
    delta = out.start + z.prefix if adjust else 0
    if adjust:
        for _, offset, ename in z.headers:
            if offset + delta > L.MAX32:
                raise PackError("%s: the adjusted offset does not fit in 32 bits" % show(ename))
        if z.cd_offset + delta > L.MAX32:
            raise PackError("the adjusted central directory offset does not fit in 32 bits")
    if out.start + z.size > MAX_BUNDLE:
        raise PackError("the bundle would be larger than %d bytes (4 GiB - 1), the most the stub"
                        " can address" % MAX_BUNDLE)
    copied = 0
    with open(z.path, "rb") as f:
        while copied <= z.size:
            chunk = f.read(CHUNK)
            if not chunk:
                break
            out.write(chunk)
            copied += len(chunk)
    if copied != z.size:
        raise PackError("%s: the archive changed while it was copied" % os.fsdecode(z.path))
    if adjust:
        for hpos, offset, _ in z.headers:
            out.f.seek(out.start + hpos + L.CENTRAL_OFFSET_AT)
            out.f.write(struct.pack("<I", offset + delta))
        out.f.seek(out.start + z.end_pos + L.END_CD_OFFSET_AT)
        out.f.write(struct.pack("<I", z.cd_offset + delta))
        out.f.seek(0, os.SEEK_END)
