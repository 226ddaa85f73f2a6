"""The ZIP records as this project writes them: signatures, field layouts and the
numbers that go into them.  The packer and the tests' archive writer both build
their headers here, so that the two never disagree on a field."""

from __future__ import annotations

import struct
from typing import List, Optional, Sequence, Tuple

SIG_LOCAL = b"PK\x03\x04"
SIG_CENTRAL = b"PK\x01\x02"
SIG_DESCRIPTOR = b"PK\x07\x08"
SIG_END = b"PK\x05\x06"
SIG_END64 = b"PK\x06\x06"
SIG_END64_LOCATOR = b"PK\x06\x07"

# The fields behind each signature, and the whole records' formats and sizes.
LOCAL_FIELDS = "<BBHHHHIIIHH"
CENTRAL_FIELDS = "<BBBBHHHHIIIHHHHHII"
END_FIELDS = "<HHHHIIH"
END64_FIELDS = "<QBBHIIQQQQ"
LOCATOR_FIELDS = "<IQI"
LOCAL_FMT = "<4s" + LOCAL_FIELDS[1:]
CENTRAL_FMT = "<4s" + CENTRAL_FIELDS[1:]
END_FMT = "<4s" + END_FIELDS[1:]
LOCAL_SIZE = struct.calcsize(LOCAL_FMT)        # 30
CENTRAL_SIZE = struct.calcsize(CENTRAL_FMT)    # 46
END_SIZE = struct.calcsize(END_FMT)            # 22
END64_SIZE = 4 + struct.calcsize(END64_FIELDS)     # 56
LOCATOR_SIZE = 4 + struct.calcsize(LOCATOR_FIELDS)  # 20

# Positions of the fields that a change of offsets rewrites.
CENTRAL_OFFSET_AT = 42     # local header offset in a central header
END_CD_OFFSET_AT = 16      # central directory offset in the end record
END64_CD_OFFSET_AT = 48    # central directory offset in the ZIP64 end record
LOCATOR_END64_AT = 8       # ZIP64 end record's offset in the locator

# Host numbers of the "version made by" high byte.
HOST_MSDOS = 0
HOST_AMIGA = 1
HOST_VMS = 2
HOST_UNIX = 3
HOST_VM_CMS = 4
HOST_ATARI = 5
HOST_OS2 = 6
HOST_MAC = 7
HOST_CPM = 9
HOST_TOPS20 = 10
HOST_NTFS = 11
HOST_QDOS = 12
HOST_ACORN = 13
HOST_VFAT = 14
HOST_MVS = 15
HOST_BEOS = 16
HOST_TANDEM = 17
HOST_THEOS = 18

# Format versions, as version-needed and version-made-by numbers.
VERSION_STORED = 10
VERSION_DEFLATED = 20
VERSION_MADE_BY = 30
VERSION_ZIP64 = 45
VERSION_LZMA = 63

METHOD_STORED = 0
METHOD_DEFLATED = 8
METHOD_LZMA = 14

FLAG_ENCRYPTED = 0x0001
FLAG_DEFLATE_MAX = 0x0002
FLAG_DEFLATE_FAST = 0x0004
FLAG_DEFLATE_FASTEST = 0x0006
FLAG_DESCRIPTOR = 0x0008
FLAG_LZMA_END_MARKER = 0x0002  # an LZMA stream ends with its end marker
FLAG_PATCHED = 0x0020
FLAG_STRONG_ENCRYPTION = 0x0040
FLAG_UTF8 = 0x0800

EXTRA_ZIP64 = 0x0001   # 64-bit sizes, offset and disk of an entry
EXTRA_UT = 0x5455      # extended timestamp: flags, then mtime, atime, ctime as Unix times
EXTRA_UX_OLD = 0x5855  # old Unix block: atime, mtime, optionally UID and GID
EXTRA_UX = 0x7855      # Unix UID and GID, 16 bits each (local header only)
UT_MTIME = 0x01
UT_ATIME = 0x02
UT_CTIME = 0x04

DOS_ATTR_READONLY = 0x01
DOS_ATTR_DIR = 0x10

# The all-ones values that send a reader to the ZIP64 records.
MAX16 = 0xFFFF
MAX32 = 0xFFFFFFFF


def local_header(need: int, need_host: int, flags: int, method: int, dtime: int, ddate: int, crc: int,
                 csize: int, usize: int, name: bytes, extra: bytes, sig: bytes = SIG_LOCAL,
                 name_len: Optional[int] = None, extra_len: Optional[int] = None) -> bytes:
    """A local header followed by its name and extra field."""
    return sig + struct.pack(
        LOCAL_FIELDS, need, need_host, flags, method, dtime, ddate, crc, csize, usize,
        len(name) if name_len is None else name_len,
        len(extra) if extra_len is None else extra_len) + name + extra


def central_header(made_by: int, host: int, need: int, need_host: int, flags: int, method: int, dtime: int,
                   ddate: int, crc: int, csize: int, usize: int, name: bytes, extra: bytes, comment: bytes,
                   disk: int, internal: int, external: int, offset: int, sig: bytes = SIG_CENTRAL,
                   name_len: Optional[int] = None, extra_len: Optional[int] = None,
                   comment_len: Optional[int] = None) -> bytes:
    """A central header followed by its name, extra field and comment."""
    return sig + struct.pack(
        CENTRAL_FIELDS, made_by, host, need, need_host, flags, method, dtime, ddate, crc, csize, usize,
        len(name) if name_len is None else name_len,
        len(extra) if extra_len is None else extra_len,
        len(comment) if comment_len is None else comment_len,
        disk, internal, external, offset) + name + extra + comment


def end_record(disk: int, cd_disk: int, disk_entries: int, entries: int, cd_size: int, cd_offset: int,
               comment: bytes, sig: bytes = SIG_END, comment_len: Optional[int] = None) -> bytes:
    """The end-of-central-directory record followed by the archive comment."""
    return sig + struct.pack(
        END_FIELDS, disk, cd_disk, disk_entries, entries, cd_size, cd_offset,
        len(comment) if comment_len is None else comment_len) + comment


def end64_record(entries: int, cd_size: int, cd_offset: int, made_by: int = VERSION_ZIP64, host: int = HOST_UNIX,
                 need: int = VERSION_ZIP64, disk: int = 0, cd_disk: int = 0, disk_entries: Optional[int] = None,
                 sig: bytes = SIG_END64) -> bytes:
    """The ZIP64 end-of-central-directory record (without an extensible data sector)."""
    return sig + struct.pack(
        END64_FIELDS, END64_SIZE - 12, made_by, host, need, disk, cd_disk,
        entries if disk_entries is None else disk_entries, entries, cd_size, cd_offset)


def end64_locator(end64_offset: int, disk: int = 0, disks: int = 1, sig: bytes = SIG_END64_LOCATOR) -> bytes:
    """The locator that stands right before the end record and names the ZIP64 one."""
    return sig + struct.pack(LOCATOR_FIELDS, disk, end64_offset, disks)


def extra_block(tag: int, payload: bytes) -> bytes:
    """One extra-field block: tag, length, payload."""
    return struct.pack("<HH", tag, len(payload)) + payload


def zip64_extra(values: Sequence[int]) -> bytes:
    """The ZIP64 block holding the 64-bit values given, in the order the format
    fixes (uncompressed size, compressed size, local header offset); nothing when
    there are none to hold."""
    if not values:
        return b""
    return extra_block(EXTRA_ZIP64, struct.pack("<%dQ" % len(values), *values))


def extra_blocks(extra: bytes) -> List[Tuple[int, bytes]]:
    """(tag, payload) of each whole block of an extra field; a short tail is left out."""
    out: List[Tuple[int, bytes]] = []
    q = 0
    while q + 4 <= len(extra):
        tag, size = struct.unpack_from("<HH", extra, q)
        if q + 4 + size > len(extra):
            break
        out.append((tag, extra[q + 4:q + 4 + size]))
        q += 4 + size
    return out
