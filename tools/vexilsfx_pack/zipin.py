"""An existing ZIP archive as the input: found by its end record, checked against
what the stub reads, and copied from its first local header on (with --adjust, or
when its offsets count bytes in front of that header, its offsets rewritten)."""

from __future__ import annotations

import os
import struct
from dataclasses import dataclass
from typing import BinaryIO, Callable, List, Optional, Tuple, cast

from . import layout as L
from .report import PackError, Reporter, show
from .zipout import CHUNK

# The stub looks for the end record in this many bytes at the end of its file.
FIND_SPAN = 66000

# Methods the stub extracts; entries with others are skipped by it.
STUB_METHODS = (L.METHOD_STORED, L.METHOD_DEFLATED, L.METHOD_LZMA)
STUB_MAX_NEEDED = L.VERSION_LZMA

# The fields of an end record as unpacked: signature, disk, central directory disk,
# entries on this disk, entries, central directory size and offset, comment length.
EndFields = Tuple[bytes, int, int, int, int, int, int, int]


@dataclass(frozen=True)
class CentralRef:
    """A central header of an existing archive: its position in the file, the local
    header offset it gives and the entry's name."""
    pos: int
    offset: int
    name: bytes


class ZipInput:
    """An existing archive, parsed far enough to check it and to adjust its offsets.

    prefix: bytes in front of the archive's own data (its end record lies that far
    behind where its offsets put it); headers: (file position of each central
    header, its local header offset, its name, as CentralRef); zip64: whether the counts, sizes
    and offsets come from the ZIP64 end record; first: the lowest offset that the
    archive gives (of a local header, or of the central directory), so that its
    leading data, which the bundle leaves out, are the first prefix + first bytes."""

    def __init__(self, path: bytes, size: int, end_pos: int, end: EndFields) -> None:
        self.path = path
        self.size = size
        self.end_pos = end_pos
        (_, self.disk, self.cd_disk, self.disk_entries, self.entries, self.cd_size, self.cd_offset,
         self.comment_len) = end
        self.cd_end = end_pos
        self.prefix = end_pos - (self.cd_offset + self.cd_size)
        self.zip64 = False
        self.headers: List[CentralRef] = []

    @property
    def first(self) -> int:
        return min([h.offset for h in self.headers] + [self.cd_offset])

    @property
    def lead(self) -> int:
        """The bytes in front of the first thing the archive points to."""
        return self.prefix + self.first


def find_end_record(f: BinaryIO, size: int) -> Optional[Tuple[int, EndFields]]:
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
    fields = cast(EndFields, struct.unpack(L.END_FMT, tail[i:i + L.END_SIZE]))
    return size - span + i, fields


def open_zip_input(path: bytes) -> Optional[ZipInput]:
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


def zip64_fields(extra: bytes, wanted: int) -> Optional[List[int]]:
    """The 64-bit values of the ZIP64 block in extra for the fields whose classic
    value was all ones (wanted, in the block's order); None when the block is
    missing or too short."""
    for tag, data in L.extra_blocks(extra):
        if tag == L.EXTRA_ZIP64:
            if len(data) < 8 * wanted:
                return None
            return list(struct.unpack_from("<%dQ" % wanted, data))
    return None if wanted else []


def read_end64(z: ZipInput, f: BinaryIO, bad: Callable[[str], PackError]) -> None:
    """Take the counts, sizes and offsets from the ZIP64 end record named by the
    locator right before the end record."""
    f.seek(z.end_pos - L.LOCATOR_SIZE)
    loc = f.read(L.LOCATOR_SIZE)
    _, _, end64_offset, disks = struct.unpack("<4sIQI", loc)
    end64_pos = z.end_pos - L.LOCATOR_SIZE - L.END64_SIZE
    if end64_pos < 0:
        raise bad("its ZIP64 end record is missing")
    f.seek(end64_pos)
    rec = f.read(L.END64_SIZE)
    if rec[:4] != L.SIG_END64:
        raise bad("no ZIP64 end record right before its locator")
    (_, _, _, _, _, disk, cd_disk, disk_entries, entries, cd_size,
     cd_offset) = struct.unpack("<4s" + L.END64_FIELDS[1:], rec)
    if disk or cd_disk or disks > 1 or disk_entries != entries:
        raise bad("it spans several disks")
    for classic, wide, what in ((z.entries, entries, "entry count"), (z.cd_size, cd_size, "central directory size"),
                                (z.cd_offset, cd_offset, "central directory offset")):
        if classic not in (L.MAX16, L.MAX32) and classic != wide:
            raise bad("the %s differs between the end records" % what)
    z.entries, z.cd_size, z.cd_offset = entries, cd_size, cd_offset
    z.cd_end = end64_pos
    z.prefix = end64_pos - (cd_offset + cd_size)
    if end64_offset + z.prefix != end64_pos:
        raise bad("its ZIP64 locator points to offset %d, not to the ZIP64 end record" % end64_offset)
    z.zip64 = True


def check_zip_input(z: ZipInput, report: Reporter) -> None:
    """Walk the central directory and the local headers; refuse what the stub cannot
    read and warn about entries that it will skip."""
    name = os.fsdecode(z.path)

    def bad(why: str) -> PackError:
        return PackError("%s: not a usable ZIP archive: %s (use --as-file to pack the file itself)"
                         % (name, why))

    if z.disk or z.cd_disk or z.disk_entries != z.entries:
        raise bad("it spans several disks")
    with open(z.path, "rb") as f:
        if z.end_pos >= L.LOCATOR_SIZE:
            f.seek(z.end_pos - L.LOCATOR_SIZE)
            if f.read(4) == L.SIG_END64_LOCATOR:
                read_end64(z, f, bad)
        if z.prefix < 0:
            raise bad("its end record lies %d bytes before the place its offsets give it" % -z.prefix)
        if z.cd_offset == 0 and z.cd_size > 0 and z.prefix > 0:
            raise bad("its central directory offset is 0")
        f.seek(z.cd_end - z.cd_size)
        cd = f.read(z.cd_size)
        if len(cd) < z.cd_size:
            raise bad("the central directory is cut short")
        p = 0
        for i in range(z.entries):
            if cd[p:p + 4] != L.SIG_CENTRAL or p + L.CENTRAL_SIZE > len(cd):
                raise bad("central header %d not found" % i)
            h = struct.unpack(L.CENTRAL_FMT, cd[p:p + L.CENTRAL_SIZE])
            need, need_host, gflags, method = h[3], h[4], h[5], h[6]
            csize, usize = h[10], h[11]
            nlen, xlen, clen, offset = h[12], h[13], h[14], h[18]
            if p + L.CENTRAL_SIZE + nlen + xlen + clen > len(cd):
                raise bad("central header %d runs past the central directory" % i)
            ename = cd[p + L.CENTRAL_SIZE:p + L.CENTRAL_SIZE + nlen]
            extra = cd[p + L.CENTRAL_SIZE + nlen:p + L.CENTRAL_SIZE + nlen + xlen]
            marked = [v == L.MAX32 for v in (usize, csize, offset)]
            wide = zip64_fields(extra, sum(marked))
            if wide is None:
                raise bad("%s: its ZIP64 field is missing or too short" % show(ename))
            usize, csize, offset = [wide.pop(0) if m else v for m, v in zip(marked, (usize, csize, offset))]
            f.seek(z.prefix + offset)
            local = f.read(L.LOCAL_SIZE)
            if len(local) < L.LOCAL_SIZE or local[:4] != L.SIG_LOCAL:
                raise bad("%s: no local header at offset %d" % (show(ename), offset))
            lh = struct.unpack(L.LOCAL_FMT, local)
            lflags, lcsize, lusize, lnlen, lxlen = lh[3], lh[8], lh[9], lh[10], lh[11]
            f.seek(lnlen, os.SEEK_CUR)
            lextra = f.read(lxlen)
            if L.MAX32 in (lusize, lcsize):
                lwide = zip64_fields(lextra, (lusize == L.MAX32) + (lcsize == L.MAX32))
                if lwide is None:
                    raise bad("%s: the ZIP64 field of its local header is missing or too short" % show(ename))
                if lcsize == L.MAX32:
                    lcsize = lwide[-1]
            # Without a data descriptor the stub reads as many bytes as the local header says.
            if not lflags & L.FLAG_DESCRIPTOR and lcsize != csize:
                raise bad("%s: the local header gives %d compressed bytes, the central directory %d"
                          % (show(ename), lcsize, csize))
            if method not in STUB_METHODS:
                report.warn("%s: compression method %d; the stub skips this entry" % (show(ename), method))
            elif gflags & (L.FLAG_ENCRYPTED | L.FLAG_STRONG_ENCRYPTION):
                report.warn("%s: encrypted; the stub skips this entry" % show(ename))
            elif gflags & L.FLAG_PATCHED:
                report.warn("%s: patched data; the stub skips this entry" % show(ename))
            elif need > STUB_MAX_NEEDED and need_host != L.HOST_VMS:
                report.warn("%s: needs version %d.%d to extract; the stub skips this entry"
                            % (show(ename), need // 10, need % 10))
            z.headers.append(CentralRef(z.cd_end - z.cd_size + p, offset, ename))
            p += L.CENTRAL_SIZE + nlen + xlen + clen
    if not z.entries:
        report.warn("%s: the archive has no entries" % name)
    if z.zip64 and z.first:
        raise bad("its offsets count the %d bytes in front of its first entry, which the bundle leaves out,"
                  " and the packer does not rewrite the 64-bit offsets of a ZIP64 archive" % z.first)
    if z.lead:
        # Whatever stands there (another program, a settings record of some bundle) is
        # no part of the archive, and a bundle's settings come from the packer alone.
        report.warn("%s: the %d bytes in front of the archive's first entry are left out" % (name, z.lead))


def write_zip_input(f: BinaryIO, start: int, z: ZipInput, adjust: bool) -> None:
    """Copy the archive to f from position start on, from its first local header to
    its end; rewrite the offsets of the central headers and of the end record so that
    they count from start (the start of the ZIP data), or with adjust from the start
    of the bundle."""
    delta = (start if adjust else 0) - z.first
    if delta:
        if z.zip64:
            raise PackError("%s: --adjust does not rewrite the 64-bit offsets of a ZIP64 archive;"
                            " pack it without --adjust" % os.fsdecode(z.path))
        for h in z.headers:
            if h.offset + delta > L.MAX32:
                raise PackError("%s: the adjusted offset does not fit in 32 bits" % show(h.name))
        if z.cd_offset + delta > L.MAX32:
            raise PackError("the adjusted central directory offset does not fit in 32 bits")
    f.seek(start)
    copied = 0
    with open(z.path, "rb") as src:
        src.seek(z.lead)
        while copied <= z.size - z.lead:
            chunk = src.read(CHUNK)
            if not chunk:
                break
            f.write(chunk)
            copied += len(chunk)
    if copied != z.size - z.lead:
        raise PackError("%s: the archive changed while it was copied" % os.fsdecode(z.path))
    if delta:
        shift = start - z.lead
        for h in z.headers:
            f.seek(shift + h.pos + L.CENTRAL_OFFSET_AT)
            f.write(struct.pack("<I", h.offset + delta))
        f.seek(shift + z.end_pos + L.END_CD_OFFSET_AT)
        f.write(struct.pack("<I", z.cd_offset + delta))
    f.seek(0, os.SEEK_END)
