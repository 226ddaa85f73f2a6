"""Test-side ZIP archive writer with control over every header field.

Only the standard library (struct, zlib) is used.  Every field of the local
header, the central header and the end-of-central-directory record can be
overridden, so that malformed and unusual archives can be built on purpose.

Typical use:

    from zipwriter import Entry, build, unix_mode
    data = build([Entry("a.txt", b"hello\\n", external_attr=unix_mode(0o100644))])

Field names follow the ZIP record layout.  Values left at None are computed
from the entry's data.
"""

import io
import os
import struct
import sys
import zlib
from dataclasses import dataclass, field
from typing import Optional, Union

# The record layouts are the packer's own (tools/vexilsfx_pack/layout.py).
_TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools")
if _TOOLS not in sys.path:
    sys.path.insert(0, _TOOLS)
from vexilsfx_pack import layout  # noqa: E402

LOCAL_SIG = layout.SIG_LOCAL
CENTRAL_SIG = layout.SIG_CENTRAL
END_SIG = layout.SIG_END
DD_SIG = layout.SIG_DESCRIPTOR
ZIP64_END_SIG = layout.SIG_END64
ZIP64_LOCATOR_SIG = layout.SIG_END64_LOCATOR
ALL_ONES16 = layout.MAX16
ALL_ONES32 = layout.MAX32

# Host codes of the "version made by" high byte.
HOST_MSDOS = layout.HOST_MSDOS
HOST_AMIGA = layout.HOST_AMIGA
HOST_VMS = layout.HOST_VMS
HOST_UNIX = layout.HOST_UNIX
HOST_VM_CMS = layout.HOST_VM_CMS
HOST_ATARI = layout.HOST_ATARI
HOST_OS2 = layout.HOST_OS2
HOST_MAC = layout.HOST_MAC
HOST_CPM = layout.HOST_CPM
HOST_TOPS20 = layout.HOST_TOPS20
HOST_NTFS = layout.HOST_NTFS
HOST_QDOS = layout.HOST_QDOS
HOST_ACORN = layout.HOST_ACORN
HOST_VFAT = layout.HOST_VFAT
HOST_MVS = layout.HOST_MVS
HOST_BEOS = layout.HOST_BEOS
HOST_TANDEM = layout.HOST_TANDEM
HOST_THEOS = layout.HOST_THEOS


def dos_datetime(y, m, d, hh=0, mm=0, ss=0):
    """Return (dos_time, dos_date) words for a local date and time.

    Seconds are stored in units of two; odd seconds are rounded down."""
    t = (hh << 11) | (mm << 5) | (ss // 2)
    dt = ((y - 1980) << 9) | (m << 5) | d
    return t & 0xFFFF, dt & 0xFFFF


DEFAULT_TIME, DEFAULT_DATE = dos_datetime(2001, 2, 3, 4, 5, 6)


def _b(s):
    if s is None:
        return b""
    if isinstance(s, str):
        return s.encode("latin-1")
    return bytes(s)


def unix_mode(mode):
    """External attributes holding a Unix mode in the high 16 bits."""
    return (mode & 0xFFFF) << 16


def extra_block(tag, payload):
    """One extra-field block: tag, length, payload."""
    return layout.extra_block(tag, _b(payload))


def ut_extra(mtime=None, atime=None, ctime=None, flags=None):
    """An extended-timestamp block (0x5455).

    The times present are written in the order mtime, atime, ctime.  `flags`
    defaults to the bits of the times given; pass it to lie about them."""
    if flags is None:
        flags = ((mtime is not None) * 1) | ((atime is not None) * 2) | ((ctime is not None) * 4)
    payload = bytes([flags & 0xFF])
    for t in (mtime, atime, ctime):
        if t is not None:
            payload += struct.pack("<i" if t < 0 else "<I", t)
    return extra_block(0x5455, payload)


def ux_extra(atime, mtime, uid=None, gid=None):
    """An old Unix block (0x5855): atime, mtime and optionally uid, gid."""
    payload = struct.pack("<II", atime & 0xFFFFFFFF, mtime & 0xFFFFFFFF)
    if uid is not None:
        payload += struct.pack("<HH", uid & 0xFFFF, (gid or 0) & 0xFFFF)
    return extra_block(0x5855, payload)


def ux_new_extra(uid, gid):
    """A Unix uid/gid block (0x7855): 16-bit uid and gid."""
    return extra_block(0x7855, struct.pack("<HH", uid & 0xFFFF, gid & 0xFFFF))


def zip64_extra(usize=None, csize=None, offset=None, disk=None):
    """A ZIP64 extended information block (0x0001) holding the values given,
    in the format's order: uncompressed size, compressed size, local header
    offset (8 bytes each), disk number (4 bytes)."""
    payload = b""
    for value, fmt in ((usize, "<Q"), (csize, "<Q"), (offset, "<Q"), (disk, "<I")):
        if value is not None:
            payload += struct.pack(fmt, value)
    return extra_block(0x0001, payload)


def zip64_end_record(total_entries, central_size, central_offset, disk_entries=None,
                     size=None, extensible=b"", sig=ZIP64_END_SIG, version_made_by=45,
                     version_needed=45, disk_number=0, central_disk=0):
    """A ZIP64 end-of-central-directory record; `size` is the record's own size
    field (default: 44 plus the extensible data)."""
    extensible = _b(extensible)
    if size is None:
        size = 44 + len(extensible)
    if disk_entries is None:
        disk_entries = total_entries
    return _b(sig) + struct.pack("<QHHIIQQQQ", size, version_made_by, version_needed, disk_number,
                                 central_disk, disk_entries, total_entries, central_size,
                                 central_offset) + extensible


def zip64_locator(end_offset, disk=0, total_disks=1, sig=ZIP64_LOCATOR_SIG):
    """A ZIP64 end-of-central-directory locator naming the ZIP64 end record."""
    return _b(sig) + struct.pack("<IQI", disk, end_offset, total_disks)


def zip64_everywhere(entries, prefix_len=0, adjust=False, **build_kw):
    """Archive bytes in which every size and offset is given only by ZIP64 extra
    fields (all ones in the 32-bit fields of both headers), with a ZIP64 end
    record.  The entries are changed in place."""
    base = prefix_len if adjust else 0
    for e in entries:
        e.local_csize = e.local_usize = ALL_ONES32
        e.local_extra = zip64_extra(usize=len(e.data), csize=len(e.payload())) + _b(e.local_extra)
        e.version_needed = 45
    layout = {}
    build(entries, layout=layout)
    for e, off in zip(entries, layout["local_offsets"]):
        e.central_extra = zip64_extra(usize=len(e.data), csize=len(e.payload()), offset=off + base)
        e.uncompressed_size = e.compressed_size = e.local_offset = ALL_ONES32
    return build(entries, prefix_len=prefix_len, adjust=adjust, zip64={}, **build_kw)


def deflate_zeros(size):
    """A raw deflate stream of `size` zero bytes (a whole number of MiB) made of one
    piece repeated: a full flush makes each MiB's code independent of what came
    before, so that gigabytes cost a few MB and no time."""
    assert size % (1 << 20) == 0
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    piece = c.compress(bytes(1 << 20)) + c.flush(zlib.Z_FULL_FLUSH)
    return piece * (size >> 20) + c.flush(zlib.Z_FINISH)


def deflate_raw(data, level=6):
    """Raw deflate (RFC 1951) of `data`, no zlib header."""
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


class Sized(bytes):
    """Stands in for entry data of which only the length is needed."""

    def __new__(cls, n):
        obj = super().__new__(cls)
        obj.n = n
        return obj

    def __len__(self):
        return self.n


class Unseekable(io.RawIOBase):
    """A stream that passes writes to `buf` and cannot seek: zipfile writing into it
    adds data descriptors."""

    def __init__(self, buf):
        self.buf = buf

    def writable(self):
        return True

    def write(self, b):
        return self.buf.write(b)


@dataclass
class Entry:
    name: Union[str, bytes]
    data: bytes = b""
    method: int = 0
    version_made_by: int = 20          # low byte of "version made by"
    host: int = HOST_UNIX              # high byte of "version made by"
    version_needed: int = 20           # low byte of "version needed"
    needed_host: int = 0               # high byte of "version needed"
    flags: int = 0
    mod_time: int = DEFAULT_TIME
    mod_date: int = DEFAULT_DATE
    crc: Optional[int] = None
    compressed_size: Optional[int] = None
    uncompressed_size: Optional[int] = None
    local_name: Optional[Union[str, bytes]] = None
    local_extra: bytes = b""
    central_extra: bytes = b""
    comment: Union[str, bytes] = b""
    internal_attr: int = 0
    external_attr: int = 0
    disk_start: int = 0
    compressed: Optional[bytes] = None  # raw bytes stored after the local header
    level: int = 6                      # deflate level when method is 8
    # Local-header overrides (None: same as the central header's value).
    local_version_needed: Optional[int] = None
    local_needed_host: Optional[int] = None
    local_flags: Optional[int] = None
    local_method: Optional[int] = None
    local_mod_time: Optional[int] = None
    local_mod_date: Optional[int] = None
    local_crc: Optional[int] = None
    local_csize: Optional[int] = None
    local_usize: Optional[int] = None
    local_sig: bytes = LOCAL_SIG
    central_sig: bytes = CENTRAL_SIG
    # Data descriptor after the data: False, True (with signature) or "nosig".
    data_descriptor: Union[bool, str] = False
    local_offset: Optional[int] = None  # value of the central header's offset field
    omit_local: bool = False            # write no local header and no data
    # Length fields written in the headers (None: the real lengths).
    name_length: Optional[int] = None
    local_name_length: Optional[int] = None
    local_extra_length: Optional[int] = None
    central_extra_length: Optional[int] = None
    comment_length: Optional[int] = None

    # Computed helpers -------------------------------------------------
    def name_bytes(self):
        return _b(self.name)

    def local_name_bytes(self):
        return self.name_bytes() if self.local_name is None else _b(self.local_name)

    def payload(self):
        if self.compressed is not None:
            return bytes(self.compressed)
        if self.method == 8:
            return deflate_raw(self.data, self.level)
        return bytes(self.data)

    def real_crc(self):
        return zlib.crc32(self.data) & 0xFFFFFFFF


def _local_header(e, payload):
    crc = e.real_crc() if e.crc is None else e.crc
    csize = len(payload) if e.compressed_size is None else e.compressed_size
    usize = len(e.data) if e.uncompressed_size is None else e.uncompressed_size
    lname = e.local_name_bytes()
    lextra = _b(e.local_extra)
    vn = e.version_needed if e.local_version_needed is None else e.local_version_needed
    nh = e.needed_host if e.local_needed_host is None else e.local_needed_host
    return layout.local_header(
        vn & 0xFF, nh & 0xFF,
        (e.flags if e.local_flags is None else e.local_flags) & 0xFFFF,
        (e.method if e.local_method is None else e.local_method) & 0xFFFF,
        (e.mod_time if e.local_mod_time is None else e.local_mod_time) & 0xFFFF,
        (e.mod_date if e.local_mod_date is None else e.local_mod_date) & 0xFFFF,
        (crc if e.local_crc is None else e.local_crc) & 0xFFFFFFFF,
        (csize if e.local_csize is None else e.local_csize) & 0xFFFFFFFF,
        (usize if e.local_usize is None else e.local_usize) & 0xFFFFFFFF,
        lname, lextra, sig=e.local_sig,
        name_len=(len(lname) if e.local_name_length is None else e.local_name_length) & 0xFFFF,
        extra_len=(len(lextra) if e.local_extra_length is None else e.local_extra_length) & 0xFFFF)


def _data_descriptor(e, payload):
    if not e.data_descriptor:
        return b""
    crc = e.real_crc() if e.crc is None else e.crc
    csize = len(payload) if e.compressed_size is None else e.compressed_size
    usize = len(e.data) if e.uncompressed_size is None else e.uncompressed_size
    body = struct.pack("<III", crc & 0xFFFFFFFF, csize & 0xFFFFFFFF, usize & 0xFFFFFFFF)
    return body if e.data_descriptor == "nosig" else DD_SIG + body


def _central_header(e, payload, offset):
    crc = e.real_crc() if e.crc is None else e.crc
    csize = len(payload) if e.compressed_size is None else e.compressed_size
    usize = len(e.data) if e.uncompressed_size is None else e.uncompressed_size
    name = e.name_bytes()
    extra = _b(e.central_extra)
    comment = _b(e.comment)
    off = offset if e.local_offset is None else e.local_offset
    return layout.central_header(
        e.version_made_by & 0xFF, e.host & 0xFF,
        e.version_needed & 0xFF, e.needed_host & 0xFF,
        e.flags & 0xFFFF, e.method & 0xFFFF,
        e.mod_time & 0xFFFF, e.mod_date & 0xFFFF,
        crc & 0xFFFFFFFF, csize & 0xFFFFFFFF, usize & 0xFFFFFFFF,
        name, extra, comment,
        e.disk_start & 0xFFFF, e.internal_attr & 0xFFFF, e.external_attr & 0xFFFFFFFF,
        off & 0xFFFFFFFF, sig=e.central_sig,
        name_len=(len(name) if e.name_length is None else e.name_length) & 0xFFFF,
        extra_len=(len(extra) if e.central_extra_length is None else e.central_extra_length) & 0xFFFF,
        comment_len=(len(comment) if e.comment_length is None else e.comment_length) & 0xFFFF)


def end_record(disk_number=0, central_disk=0, disk_entries=0, total_entries=0,
               central_size=0, central_offset=0, comment=b"", comment_length=None,
               sig=END_SIG):
    """The end-of-central-directory record on its own."""
    comment = _b(comment)
    return layout.end_record(
        disk_number & 0xFFFF, central_disk & 0xFFFF,
        disk_entries & 0xFFFF, total_entries & 0xFFFF,
        central_size & 0xFFFFFFFF, central_offset & 0xFFFFFFFF,
        comment, sig=sig,
        comment_len=(len(comment) if comment_length is None else comment_length) & 0xFFFF)


def build(entries, comment=b"", prefix_len=0, adjust=False, eocd_overrides=None,
          cd_sig_override=None, raw_before_cd=b"", raw_cd_bytes=b"", raw_after_cd=b"",
          raw_after_end=b"", leading=b"", layout=None, zip64=None):
    """Bytes of a ZIP archive holding `entries`.

    prefix_len, adjust: with adjust=True every offset (local offsets in the
      central headers and the central directory offset in the end record)
      counts prefix_len bytes in front of the ZIP data, as when the archive is
      appended to a stub of that length with offsets relative to the file.
      With adjust=False offsets are relative to the start of the ZIP data.
    eocd_overrides: dict with any of disk_number, central_disk, disk_entries,
      total_entries, central_size, central_offset, comment_length, sig.
    cd_sig_override: signature bytes for every central header (4 bytes).
    leading: bytes at the very start of the ZIP data (before the first local
      header); counted in offsets.
    raw_before_cd: bytes between the last entry's data and the central
      directory (counted in offsets, not in the central directory size).
    raw_cd_bytes: bytes appended inside the central directory after the last
      central header (counted in the central directory size).
    raw_after_cd: bytes between the central directory and the end record (not
      counted in the size).
    raw_after_end: bytes after the end record's comment.
    layout: optional dict filled with 'local_offsets' (positions in the ZIP
      data), 'cd_offset', 'cd_size', 'end_offset' (all relative to the ZIP data)
      and, with zip64, 'zip64_end_offset' and 'locator_offset'.
    zip64: optional dict; when given (an empty one will do), a ZIP64 end record
      and its locator are written between the central directory (and
      raw_after_cd) and the end record, whose count, size and offset fields
      then hold all ones unless eocd_overrides says otherwise.  Keys override
      the ZIP64 record's arguments (total_entries, disk_entries, central_size,
      central_offset, size, extensible, sig) and the locator's: end_offset
      (default: where the record lies, counting prefix_len when adjusted),
      locator_sig; raw_before_locator puts bytes between the two.
    """
    eocd_overrides = dict(eocd_overrides or {})
    base = prefix_len if adjust else 0
    out = bytearray(_b(leading))
    offsets = []
    payloads = []
    for e in entries:
        payload = e.payload()
        payloads.append(payload)
        if e.omit_local:
            offsets.append(len(out))
            continue
        offsets.append(len(out))
        out += _local_header(e, payload)
        out += payload
        out += _data_descriptor(e, payload)
    out += _b(raw_before_cd)
    cd_offset = len(out)
    cd = bytearray()
    for e, payload, off in zip(entries, payloads, offsets):
        if cd_sig_override is not None:
            e = _replace_sig(e, cd_sig_override)
        cd += _central_header(e, payload, off + base)
    cd += _b(raw_cd_bytes)
    out += cd
    out += _b(raw_after_cd)
    n = len(entries)
    fields = dict(disk_number=0, central_disk=0, disk_entries=n, total_entries=n,
                  central_size=len(cd), central_offset=cd_offset + base)
    if zip64 is not None:
        z = dict(zip64)
        locator_kw = {k: z.pop(k) for k in ("end_offset", "locator_sig") if k in z}
        between = _b(z.pop("raw_before_locator", b""))
        record = dict(total_entries=n, central_size=len(cd), central_offset=cd_offset + base)
        record.update(z)
        zip64_offset = len(out)
        out += zip64_end_record(**record)
        out += between
        locator_offset = len(out)
        out += zip64_locator(locator_kw.get("end_offset", zip64_offset + base),
                             sig=locator_kw.get("locator_sig", ZIP64_LOCATOR_SIG))
        fields.update(disk_entries=ALL_ONES16, total_entries=ALL_ONES16, central_size=ALL_ONES32,
                      central_offset=ALL_ONES32)
        if layout is not None:
            layout.update(zip64_end_offset=zip64_offset, locator_offset=locator_offset)
    end_offset = len(out)
    fields.update(eocd_overrides)
    out += end_record(comment=comment, **fields)
    out += _b(raw_after_end)
    if layout is not None:
        layout.update(local_offsets=offsets, cd_offset=cd_offset, cd_size=len(cd),
                      end_offset=end_offset)
    return bytes(out)


def _replace_sig(e, sig):
    import dataclasses
    return dataclasses.replace(e, central_sig=_b(sig))


def empty_archive(comment=b"", **kw):
    """An archive with no entries: just the end record."""
    return build([], comment=comment, **kw)
