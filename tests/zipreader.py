"""A small reader of ZIP archives for the tests, the counterpart of zipwriter: the end
record (with the ZIP64 end record in front of it when a locator stands there), the
central headers in order and the local header each names, with the positions of the
fields tests patch.  It reads with struct alone and checks nothing but signatures, so
that a test sees exactly the bytes a producer wrote.

    z = zipreader.read(data)          # data: an archive, or a bundle with bytes in front
    for c in z.central:
        loc = z.local(c)              # at c.offset + z.prefix
        ...

`prefix` is the count of bytes in front of the ZIP data that the offsets do not
count: 0 for a plain archive, the stub's length for a bundle whose offsets count
from the ZIP data, negative where offsets count more than is there.
"""

import struct
from dataclasses import dataclass
from typing import List, Optional

SIG_LOCAL = b"PK\x03\x04"
SIG_CENTRAL = b"PK\x01\x02"
SIG_END = b"PK\x05\x06"
SIG_END64 = b"PK\x06\x06"
SIG_LOCATOR = b"PK\x06\x07"

LOCAL_FMT = "<4sHHHHHIIIHH"                 # 30 bytes
CENTRAL_FMT = "<4sBBBBHHHHIIIHHHHHII"       # 46 bytes; "version made by" as its two bytes
END_FMT = "<4sHHHHIIH"                      # 22 bytes
END64_FMT = "<4sQHHIIQQQQ"                  # 56 bytes, without extensible data
LOCATOR_FMT = "<4sIQI"                      # 20 bytes
LOCAL_SIZE, CENTRAL_SIZE, END_SIZE, END64_SIZE, LOCATOR_SIZE = 30, 46, 22, 56, 20
MAX_COMMENT = 0xFFFF
MAX32 = 0xFFFFFFFF
TAG_ZIP64 = 0x0001


def zip64_values(extra, fields):
    """The fields (as stored) with each that holds all ones replaced, in order, by the
    next 8 bytes of the extra field's ZIP64 block, where there are such bytes."""
    block = dict(extra_blocks(extra)).get(TAG_ZIP64, b"")
    out, at = [], 0
    for v in fields:
        if v == MAX32 and at + 8 <= len(block):
            v = struct.unpack_from("<Q", block, at)[0]
            at += 8
        out.append(v)
    return out


class ReadError(ValueError):
    """The archive lacks a record where the layout puts one."""


@dataclass
class End64:
    pos: int
    record_size: int
    version_made_by: int
    version_needed: int
    disk: int
    cd_disk: int
    disk_entries: int
    count: int
    cd_size: int
    cd_offset: int


@dataclass
class End:
    pos: int
    disk: int
    cd_disk: int
    disk_entries: int
    count: int
    cd_size: int
    cd_offset: int
    comment: bytes
    zip64: Optional[End64] = None


@dataclass
class Central:
    pos: int
    made_by: tuple          # (version, host)
    need: int
    need_host: int
    flags: int
    method: int
    time: int
    date: int
    crc: int
    csize: int
    usize: int
    disk: int
    internal: int
    external: int
    offset: int
    name: bytes
    extra: bytes
    comment: bytes

    @property
    def sizes64(self):
        """(usize, csize, offset) as the ZIP64 extra field completes them; the fields
        above are as stored."""
        return tuple(zip64_values(self.extra, (self.usize, self.csize, self.offset)))

    @property
    def size(self):
        """Bytes of the header with its name, extra field and comment."""
        return CENTRAL_SIZE + len(self.name) + len(self.extra) + len(self.comment)

    @property
    def text(self):
        """The name as text, as zipfile gives it: UTF-8 under the flag, else code page 437."""
        return self.name.decode("utf-8" if self.flags & 0x800 else "cp437")

    @property
    def need_pos(self):
        return self.pos + 6

    @property
    def offset_pos(self):
        return self.pos + 42


@dataclass
class Local:
    pos: int
    need: int
    flags: int
    method: int
    time: int
    date: int
    crc: int
    csize: int
    usize: int
    name: bytes
    extra: bytes
    data_pos: int
    data: bytes             # csize bytes from data_pos (the ZIP64 one where csize is all ones)


def find_end(data):
    """The end record: the last signature within reach of the end of data, with the
    ZIP64 end record that stands in front of its locator, if any."""
    pos = data.rfind(SIG_END, max(0, len(data) - END_SIZE - MAX_COMMENT))
    if pos < 0 or pos + END_SIZE > len(data):
        raise ReadError("no end record")
    _sig, disk, cd_disk, disk_entries, count, cd_size, cd_offset, clen = struct.unpack_from(END_FMT, data, pos)
    end = End(pos, disk, cd_disk, disk_entries, count, cd_size, cd_offset,
              data[pos + END_SIZE:pos + END_SIZE + clen])
    at = pos - LOCATOR_SIZE
    if at >= 0 and data[at:at + 4] == SIG_LOCATOR:
        at64 = at - END64_SIZE
        if at64 < 0 or data[at64:at64 + 4] != SIG_END64:
            raise ReadError("a ZIP64 locator without its end record in front of it")
        end.zip64 = End64(at64, *struct.unpack_from(END64_FMT, data, at64)[1:])
    return end


def extra_blocks(extra):
    """(tag, payload) of every block of an extra field, in order; a cut-off last block
    gives what is there."""
    out = []
    p = 0
    while p + 4 <= len(extra):
        tag, n = struct.unpack_from("<HH", extra, p)
        out.append((tag, extra[p + 4:p + 4 + n]))
        p += 4 + n
    return out


class Archive:
    """The records of one archive.  The central directory is read from where it ends,
    right in front of the end records, so that bytes in front of the archive (a stub)
    need not be known; `prefix` says how far its offsets are off."""

    def __init__(self, data, end):
        self.data = data
        self.end = end
        big = end.zip64
        self.count = big.count if big else end.count
        self.cd_size = big.cd_size if big else end.cd_size
        self.cd_offset = big.cd_offset if big else end.cd_offset
        cd_end = big.pos if big else end.pos
        self.cd_pos = cd_end - self.cd_size
        self.prefix = self.cd_pos - self.cd_offset
        self.central = []
        p = self.cd_pos
        for i in range(self.count):
            if data[p:p + 4] != SIG_CENTRAL:
                raise ReadError("central header %d not found at %d" % (i, p))
            f = struct.unpack_from(CENTRAL_FMT, data, p)
            name_at = p + CENTRAL_SIZE
            extra_at = name_at + f[12]
            comment_at = extra_at + f[13]
            c = Central(p, (f[1], f[2]), f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[15], f[16],
                        f[17], f[18], data[name_at:extra_at], data[extra_at:comment_at],
                        data[comment_at:comment_at + f[14]])
            self.central.append(c)
            p += c.size

    @property
    def comment(self):
        return self.end.comment

    def local(self, c):
        """The local header that central header c names (at its offset as the ZIP64
        extra field completes it)."""
        p = c.sizes64[2] + self.prefix
        if p < 0 or self.data[p:p + 4] != SIG_LOCAL:
            raise ReadError("local header of %r not found at %d" % (c.name, p))
        f = struct.unpack_from(LOCAL_FMT, self.data, p)
        name_at = p + LOCAL_SIZE
        extra_at = name_at + f[9]
        start = extra_at + f[10]
        extra = self.data[extra_at:start]
        _usize, csize = zip64_values(extra, (f[8], f[7]))
        return Local(p, f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], self.data[name_at:extra_at],
                     extra, start, self.data[start:start + csize])

    def entry_data(self, c):
        """The compressed bytes of central header c's entry, as many as the central
        header says (a local header followed by a data descriptor may say 0)."""
        start = self.local(c).data_pos
        return self.data[start:start + c.sizes64[1]]


def read(data) -> Archive:
    """The archive in data (which may have bytes in front of it)."""
    return Archive(data, find_end(data))


def names(data) -> List[bytes]:
    """The central directory's names, in order."""
    return [c.name for c in read(data).central]
