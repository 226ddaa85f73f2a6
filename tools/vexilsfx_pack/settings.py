"""The bundle settings: what the bundle does besides extracting (where to, a command
to run after, a license to accept, verifying first), and how the stub knows them.

Where they are is the stub's to say, never the archive's.  The stub's image holds a
settings field of 32 bytes, found in its file by the 16-byte marker FIELD_MARKER:

    field    16 bytes FIELD_MARKER | u64 file position of the record's body
             | u32 body length | u32 CRC-32 of the body

All three numbers are zero in a stub as it is built, and the stub then has no
settings, whatever bytes the archive behind it holds (`cat vexilsfx any.zip`).  The
packer fills them in in its own copy of the stub, and only when it writes settings.
The record stands between the stub and the ZIP data, so that ZIP readers take it for
more of the stub:

    body     records: u16 tag, u32 length, then `length` bytes
    trailer  u32 body length | u32 CRC-32 of the body | u16 version | u16 reserved (0)
             | 8 bytes "VXSFXSET"

The trailer repeats the field's length and CRC.  All integers little-endian.  A bundle
without settings has no record at all and its field stays zero."""

from __future__ import annotations

import struct
import zlib
from typing import Dict, List, Optional, Sequence, Tuple, Union

BytesLike = Union[bytes, bytearray]

TAG_TARGET = 1     # default target directory, relative to where the bundle runs
TAG_TEMPDIR = 2    # empty: extract into a fresh temporary directory
TAG_COMMAND = 3    # argv of the command to run after extraction, each string NUL-terminated
TAG_LICENSE = 4    # the license text to accept before anything is written
TAG_VERIFY = 5     # empty: test every entry and check free space before writing
TAG_LABEL = 6      # a line of text that names the bundle (-s, --info, --help)
TAG_HELP = 7       # the maker's text, shown by --help
TAG_NEEDROOT = 8   # empty: refuse to extract unless the effective user is root
TAG_CONFIRM = 9    # empty: ask before the command is run
TAG_QUIET = 10     # empty: no progress line and summary on a terminal
TAGS = (TAG_TARGET, TAG_TEMPDIR, TAG_COMMAND, TAG_LICENSE, TAG_VERIFY, TAG_LABEL, TAG_HELP, TAG_NEEDROOT,
        TAG_CONFIRM, TAG_QUIET)
FLAGS = (TAG_TEMPDIR, TAG_VERIFY, TAG_NEEDROOT, TAG_CONFIRM, TAG_QUIET)

MAGIC = b"VXSFXSET"
VERSION = 1
TRAILER_FMT = "<IIHH8s"
TRAILER_SIZE = struct.calcsize(TRAILER_FMT)    # 20
MAX_BODY = 1 << 20
FIELD_MARKER = b"VXSFX:settings:1"
FIELD_FMT = "<QII"
FIELD_NUMBERS_SIZE = struct.calcsize(FIELD_FMT)    # 16
MAX_TARGET = 1023    # the longest name the stub keeps


class SettingsError(ValueError):
    pass


def check_target(target: bytes) -> None:
    """A default target is an absolute path, or a relative one that stays below the
    directory the bundle runs in; it has no ".." components and is no longer than a
    name the stub keeps."""
    if not target or b"\0" in target:
        raise SettingsError("the target directory must be a non-empty path without NUL bytes")
    if b".." in target.split(b"/"):
        raise SettingsError("the target directory %s must not have \"..\" components"
                            % target.decode("utf-8", "backslashreplace"))
    if len(target) > MAX_TARGET:
        raise SettingsError("the target directory has %d bytes; it may have at most %d"
                            % (len(target), MAX_TARGET))


def encode(target: Optional[bytes] = None, temp_dir: bool = False, command: Optional[Sequence[bytes]] = None,
           license: Optional[bytes] = None, verify: bool = False, label: Optional[bytes] = None,
           help_text: Optional[bytes] = None, needroot: bool = False, confirm: bool = False,
           quiet: bool = False) -> bytes:
    """The record for the settings given (bytes values), or nothing when none is."""
    records: List[Tuple[int, bytes]] = []
    if target is not None and temp_dir:
        raise SettingsError("a target directory and a temporary directory exclude each other")
    if target is not None:
        check_target(target)
        records.append((TAG_TARGET, target))
    if temp_dir:
        records.append((TAG_TEMPDIR, b""))
    if command is not None:
        if not command or not command[0] or any(b"\0" in a for a in command):
            raise SettingsError("the command must name a program, and its words hold no NUL bytes")
        records.append((TAG_COMMAND, b"".join(a + b"\0" for a in command)))
    if license is not None:
        records.append((TAG_LICENSE, license))
    if verify:
        records.append((TAG_VERIFY, b""))
    if label is not None:
        if not label or b"\n" in label or b"\0" in label:
            raise SettingsError("the label must be one line of text")
        records.append((TAG_LABEL, label))
    if help_text is not None:
        records.append((TAG_HELP, help_text))
    if needroot:
        records.append((TAG_NEEDROOT, b""))
    if confirm:
        if command is None:
            raise SettingsError("--confirm asks before the command: it needs --run")
        records.append((TAG_CONFIRM, b""))
    if quiet:
        records.append((TAG_QUIET, b""))
    if not records:
        return b""
    body = b"".join(struct.pack("<HI", tag, len(data)) + data for tag, data in records)
    if len(body) > MAX_BODY:
        raise SettingsError("the settings take %d bytes; they may take at most %d (1 MiB)"
                            % (len(body), MAX_BODY))
    return body + struct.pack(TRAILER_FMT, len(body), zlib.crc32(body), VERSION, 0, MAGIC)


def find_field(stub: BytesLike) -> int:
    """The position of the numbers of the settings field in the stub's bytes (right
    behind the marker).  SettingsError when the stub has no such field, or more than
    one marker, or when its numbers are not zero (a stub that carries settings
    already, such as a bundle)."""
    at = stub.find(FIELD_MARKER)
    if at < 0:
        raise SettingsError("it has no settings field")
    if stub.find(FIELD_MARKER, at + 1) >= 0:
        raise SettingsError("it holds the marker of the settings field more than once")
    at += len(FIELD_MARKER)
    if len(stub) < at + FIELD_NUMBERS_SIZE:
        raise SettingsError("its settings field is cut short")
    if any(stub[at:at + FIELD_NUMBERS_SIZE]):
        raise SettingsError("it carries settings already (is it a bundle?)")
    return at


def carries_settings(stub: BytesLike) -> bool:
    """Whether a settings field in the stub's bytes holds numbers other than zero."""
    at = stub.find(FIELD_MARKER)
    while at >= 0:
        at += len(FIELD_MARKER)
        if any(stub[at:at + FIELD_NUMBERS_SIZE]):
            return True
        at = stub.find(FIELD_MARKER, at)
    return False


def field_numbers(offset: int, record: bytes) -> bytes:
    """The numbers of the settings field for record (encode's result) written at
    file position offset."""
    body = record[:-TRAILER_SIZE]
    return struct.pack(FIELD_FMT, offset, len(body), zlib.crc32(body))


def decode(bundle: bytes) -> Optional[Dict[int, bytes]]:
    """The settings of a bundle's bytes as the stub takes them, as {tag: bytes}; None
    when the stub's field is zero or missing.  The first marker is the stub's, since
    the stub comes first.  A record missing or damaged raises SettingsError."""
    at = bundle.find(FIELD_MARKER)
    if at < 0:
        return None
    offset, size, crc = struct.unpack_from(FIELD_FMT, bundle, at + len(FIELD_MARKER))
    if not (offset or size or crc):
        return None
    if not size or size > MAX_BODY:
        raise SettingsError("body of %d bytes" % size)
    record = bundle[offset:offset + size + TRAILER_SIZE]
    if len(record) < size + TRAILER_SIZE or not record.endswith(MAGIC):
        raise SettingsError("no record at offset %d" % offset)
    if struct.unpack_from("<II", record, size) != (size, crc):
        raise SettingsError("the record's trailer does not match the field")
    return read_record(record)


def read_record(data: bytes) -> Optional[Dict[int, bytes]]:
    """The settings in the record that ends where data end, as {tag: bytes}, or None
    when data end in no record.  A damaged record raises SettingsError."""
    if len(data) < TRAILER_SIZE or data[-len(MAGIC):] != MAGIC:
        return None
    size, crc, version, reserved, _ = struct.unpack(TRAILER_FMT, data[-TRAILER_SIZE:])
    if version != VERSION:
        raise SettingsError("version %d" % version)
    if reserved:
        raise SettingsError("reserved field %d" % reserved)
    if size > MAX_BODY or size > len(data) - TRAILER_SIZE:
        raise SettingsError("body of %d bytes" % size)
    body = data[-TRAILER_SIZE - size:-TRAILER_SIZE]
    if zlib.crc32(body) != crc:
        raise SettingsError("CRC mismatch")
    out: Dict[int, bytes] = {}
    p = 0
    while p < len(body):
        if p + 6 > len(body):
            raise SettingsError("record header cut short")
        tag, n = struct.unpack_from("<HI", body, p)
        if p + 6 + n > len(body):
            raise SettingsError("record %d runs past the body" % tag)
        if tag not in TAGS:
            raise SettingsError("unknown tag %d" % tag)
        if tag in out:
            raise SettingsError("tag %d repeated" % tag)
        if tag in FLAGS and n:
            raise SettingsError("flag record %d with a value" % tag)
        out[tag] = body[p + 6:p + 6 + n]
        p += 6 + n
    if TAG_TARGET in out and TAG_TEMPDIR in out:
        raise SettingsError("target and temporary directory together")
    return out


def command_words(data: bytes) -> List[bytes]:
    """The argv stored in a COMMAND record."""
    if not data or not data.endswith(b"\0"):
        raise SettingsError("command not NUL-terminated")
    return data[:-1].split(b"\0")
