#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: raw archives for the archive target into
tests/fuzz/corpus/, descriptions of archives for the structured target into
tests/fuzz/corpus-structured/ (the layout is described at the top of
tests/fuzz/fuzz_structured.cpp).

Each seed is a small whole input: optional bytes in front of the ZIP data (standing in
for the executable image), then the archive. Normal archives (stored, deflated, empty,
with a comment, with data descriptors, with adjusted and unadjusted offsets) and
hostile ones (a link followed by a path through it, ".." and absolute names, huge
sizes, truncated headers, unsupported entries). The seeds are deterministic, so
running the script again rewrites the same files.

    scripts/make_fuzz_corpus.py [archive-output-directory [structured-output-directory]]
"""

import io
import lzma
import os
import struct
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from zipwriter import (Entry, build, empty_archive, unix_mode, ut_extra, ux_extra,  # noqa: E402
                       ux_new_extra, HOST_MSDOS, HOST_UNIX, HOST_NTFS, HOST_VMS, ALL_ONES32,
                       extra_block, zip64_everywhere, zip64_extra, Unseekable)

STUB = b"\x7fELF" + bytes(range(60))  # 64 bytes standing in for the program image

TEXT = b"first line\r\nsecond line\r\nlone cr\rend\x1a"
LOREM = (b"The quick brown fox jumps over the lazy dog. " * 12 +
         bytes(range(256)) + b"pack my box with five dozen liquor jugs\n" * 8)


def seeds():
    s = {}
    s["stored"] = build([
        Entry("hello.txt", b"hello, world\n", external_attr=unix_mode(0o100644)),
        Entry("dir/", b"", external_attr=unix_mode(0o040755) | 0x10),
        Entry("dir/bin", bytes(range(64)), external_attr=unix_mode(0o100755)),
    ])
    s["deflated"] = build([
        Entry("lorem.txt", LOREM, method=8, level=9, internal_attr=1),
        Entry("fixed.bin", b"abcabcabcabcabc" * 4, method=8, level=1),
        Entry("store-block", b"0123456789" * 5, method=8, level=0),
        Entry("empty-deflate", b"", method=8),
    ])
    s["lzma"] = build([
        Entry("lorem.txt", LOREM, method=14, version_needed=63, flags=0x02, compressed=lzma_member(LOREM)),
        Entry("empty-lzma", b"", method=14, version_needed=63, flags=0x02, compressed=lzma_member(b"")),
        Entry("no-marker", b"abc" * 30, method=14, version_needed=63, flags=0x00,
              compressed=lzma_member(b"abc" * 30)),
        Entry("wide-lc", LOREM[:500], method=14, version_needed=63, flags=0x02,
              compressed=lzma_member(LOREM[:500], lc=0, lp=4, pb=4)),
        Entry("cut", LOREM[:400], method=14, version_needed=63, flags=0x02, compressed=lzma_member(LOREM[:400])[:40]),
        Entry("bad-props", b"p", method=14, version_needed=63, flags=0x02,
              compressed=b"\x09\x14\x05\x00\xe1" + lzma_member(b"p")[5:]),
        Entry("huge-dict", LOREM[:300], method=14, version_needed=63, flags=0x02,
              compressed=lzma_member(LOREM[:300])[:5] + b"\xff\xff\xff\xff" + lzma_member(LOREM[:300])[9:]),
    ])
    s["empty"] = empty_archive()
    s["empty-with-comment"] = empty_archive(comment=b"nothing here\r\n")
    s["comment"] = build([Entry("a", b"a\n")],
                         comment=b"Archive comment\r\nwith \x1b[1mescape\x1b[0m\r\n"
                                 b"page one\x13\npage two\x13third\x00hidden")
    s["descriptor"] = build([
        Entry("dd-stored", b"described later\n", flags=0x08, local_crc=0, local_csize=0,
              local_usize=0, data_descriptor=True),
        Entry("dd-deflated", LOREM[:300], method=8, flags=0x08, local_crc=0, local_csize=0,
              local_usize=0, data_descriptor="nosig"),
    ])
    s["adjusted-prefix"] = STUB + build([Entry("x.txt", b"x\n"), Entry("y.txt", b"yy\n")],
                                        prefix_len=len(STUB), adjust=True)
    s["unadjusted-prefix"] = STUB + build([Entry("x.txt", b"x\n"), Entry("y.txt", b"yy\n")])
    s["missing-bytes"] = build([Entry("x.txt", b"x\n")])[10:]
    s["text"] = build([
        Entry("dos.txt", TEXT, internal_attr=1, host=HOST_MSDOS, external_attr=0x20),
        Entry("dos-deflated.txt", TEXT * 20, method=8, internal_attr=1),
        Entry("binary", TEXT, internal_attr=0),
    ])
    s["symlink-then-path"] = build([
        Entry("lnk", b"/tmp", external_attr=unix_mode(0o120777), host=HOST_UNIX),
        Entry("lnk/x", b"through the link\n", external_attr=unix_mode(0o100644)),
        Entry("rel", b"../../etc", external_attr=unix_mode(0o120777)),
        Entry("rel/passwd", b"no\n"),
    ])
    s["dotdot"] = build([
        Entry("../evil", b"1"), Entry("a/../../b", b"2"), Entry("..", b"3"),
        Entry("a/..", b"4"), Entry("..\x16/x", b"5"),
    ])
    s["absolute"] = build([Entry("/etc/vexil-fuzz", b"abs"), Entry("//x", b"y"),
                           Entry("\x01\x02\x1b[2J", b"ctl")])
    s["huge-sizes"] = build([
        Entry("big", b"tiny", compressed_size=0xFFFFFFFF, uncompressed_size=0xFFFFFFFF),
        Entry("bigname", b"z", name_length=0xFFFF),
        Entry("bigextra", b"z", central_extra_length=0xFFFF, local_extra_length=0xFFF0),
    ], eocd_overrides={"total_entries": 0xFFFF, "disk_entries": 0xFFFF})
    whole = build([Entry("t1", b"one\n"), Entry("t2", LOREM[:200], method=8)])
    s["truncated-central"] = whole[:-40]
    s["truncated-local"] = build([Entry("cut", b"data" * 10, local_name_length=200,
                                        local_extra_length=300)])
    s["bad-offsets"] = build([
        Entry("neg", b"n", local_offset=0xFFFFFF00),
        Entry("far", b"f", local_offset=0x7FFFFFFF),
        Entry("zero", b"z", local_offset=0),
    ], eocd_overrides={"central_offset": 0})
    s["bad-central-sig"] = build([Entry("a", b"a"), Entry("b", b"b")], cd_sig_override=b"PK\x01\x03")
    s["unsupported"] = build([
        Entry("implode", b"i", method=6),
        Entry("crypt", b"c", flags=0x01),
        Entry("new", b"n", version_needed=64),
        Entry("vms", b"v", needed_host=HOST_VMS, version_needed=43),
        Entry("vms-ok", b"v", needed_host=HOST_VMS, version_needed=20, host=HOST_VMS),
        Entry("ok", b"ok\n"),
    ])
    s["names"] = build([
        Entry("CAPS\x8e.TXT", b"c", host=HOST_MSDOS),
        Entry("utf8-\xc3\xa4", b"u", host=HOST_MSDOS, flags=0x0800),
        Entry("ntfs\x84", b"n", host=HOST_NTFS, version_made_by=50),
        Entry("LABEL123.VOL", b"", host=HOST_MSDOS, external_attr=0x08),
        Entry("ver;3", b"v"),
        Entry("central", b"c", local_name="local-differs"),
        Entry("n" * 1100, b"long"),
    ])
    s["extra-fields"] = build([
        Entry("ut", b"t", local_extra=ut_extra(mtime=1000000000, atime=1000000001)),
        Entry("ux", b"x", local_extra=ux_extra(1, 2, 501, 20) + ux_new_extra(1000, 1000)),
        Entry("short", b"s", local_extra=b"UT\x09\x00\x07\x01\x02"),
        Entry("central-only", b"c", central_extra=ut_extra(mtime=5)),
    ])
    s["crc-mismatch"] = build([Entry("bad", b"payload", crc=0x12345678),
                               Entry("bad-deflate", LOREM[:100], method=8, crc=1)])
    s["corrupt-deflate"] = build([
        Entry("garbage", b"x" * 50, method=8, compressed=bytes([0xFF] * 16)),
        Entry("reserved-type", b"y", method=8, compressed=b"\x07\x00"),
        Entry("short-stream", LOREM[:500], method=8, compressed=Entry("q", LOREM[:500], method=8).payload()[:20]),
    ])
    s["batches"] = build([Entry("f%03d" % i, bytes([i])) for i in range(70)])
    zip64_seeds(s)
    return s


def zip64_seeds(s):
    def two():
        return [Entry("a", b"A\n"), Entry("b", LOREM[:200], method=8)]
    s["zip64-end"] = build(two(), zip64={})
    s["zip64-everywhere"] = zip64_everywhere(two())
    s["zip64-adjusted"] = STUB + zip64_everywhere(two(), prefix_len=len(STUB), adjust=True)
    s["zip64-unadjusted"] = STUB + zip64_everywhere(two())
    s["zip64-extensible"] = STUB + build(two(), prefix_len=len(STUB), adjust=True,
                                         zip64=dict(extensible=b"\x99\x00\x04\x00data"))
    s["zip64-locator-past-end"] = build(two(), zip64=dict(end_offset=1 << 40))
    s["zip64-bad-end-sig"] = build(two(), zip64=dict(sig=b"PK\x06\x05"))
    s["zip64-counts-disagree"] = build(two(), zip64={}, eocd_overrides=dict(total_entries=1))
    s["zip64-huge-count"] = build(two(), zip64=dict(total_entries=1 << 40))
    s["zip64-extra-short"] = build([
        Entry("central", b"c", uncompressed_size=ALL_ONES32, local_usize=1,
              central_extra=extra_block(0x0001, b"\0" * 4)),
        Entry("local", b"l", local_usize=ALL_ONES32, local_csize=ALL_ONES32, local_extra=zip64_extra(usize=1)),
        Entry("missing", b"m", local_offset=ALL_ONES32),
        Entry("far", b"f", local_offset=ALL_ONES32, central_extra=zip64_extra(offset=6 << 30)),
    ])
    # zipfile, writing to a stream it cannot seek in, adds data descriptors of 8-byte sizes.
    buf = io.BytesIO()
    with zipfile.ZipFile(Unseekable(buf), "w", zipfile.ZIP_DEFLATED) as z:
        for member, payload in (("x.txt", b"x\n" * 20), ("y.bin", bytes(range(100)))):
            with z.open(zipfile.ZipInfo(member, (1980, 1, 1, 0, 0, 0)), "w", force_zip64=True) as f:
                f.write(payload)
    s["zip64-descriptor"] = buf.getvalue()


# --- descriptions for the structured target ---------------------------------------

# Options, first byte.
ASK, OVERWRITE, NEVER, OVERWRITE2 = 0, 1, 2, 3
JUNK, TEXT_MARKED, TEXT_ALL, OWNER, FRESHEN, UPDATE = 0x04, 0x08, 0x10, 0x20, 0x40, 0x80
# Second byte.
LOWER, VERSIONS, NOCASE, TWICE, PLANT_P, PLANT_Q, PLANT_AB, TO_CONSOLE = 1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80
# Third byte.
INCLUDE, EXCLUDE, BEHIND_STUB, ADJUST, COMMENT, EXISTING = 0x04, 0x08, 0x10, 0x20, 0x40, 0x80
# Entry kinds, methods, flags and lies.
FILE, DIR, LINK = 0, 1, 2
STORED, DEFLATED, STORED_BLOCKS, FIXED, LZMA = 0, 1 | (8 << 2), 2, 3, 0x80 | (6 << 2)
DESCRIPTOR, UTF8, IS_TEXT, CRYPT, TIMES, IDS, NEWER_VERSION, DESCRIPTOR_SIG = (
    0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80)
LIE_METHOD, LIE_CSIZE, LIE_USIZE, LIE_CRC, LIE_CENTRAL_CRC, LIE_CENTRAL_USIZE, LIE_NAME, LIE_OVERLAP = (
    1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80)

COMPONENTS = {"..": 0, ".": 1, "": 2, "a": 3, "b": 4, "lnk": 5, "p": 6, "q": 7, "..;1": 8,
              "x;2": 12, "A.TXT": 13, "outside": 14, "c": 15}


def comp(c):
    """One component: a name from the table (any other name is given as raw bytes), or
    ("deep", n), ("long", n), ("raw", bytes)."""
    if isinstance(c, str) and c not in COMPONENTS:
        c = ("raw", c.encode())
    if isinstance(c, tuple):
        kind, arg = c
        if kind == "deep":
            return bytes([9, arg - 1])
        if kind == "long":
            return bytes([10, arg - 200])
        return bytes([11, len(arg)]) + arg
    return bytes([COMPONENTS[c]])


def name(*parts, absolute=False, slash=False, version=False, upper=False):
    head = len(parts) | 8 * absolute | 0x10 * slash | 0x20 * version | 0x40 * upper
    return bytes([head]) + b"".join(comp(c) for c in parts)


def target(*parts, absolute=False, into_outside=False, slash=False, long_kib=None):
    if long_kib is not None:
        return bytes([0x80, long_kib * 8 - 1])
    head = len(parts) | 8 * absolute | 0x40 * into_outside | 0x10 * slash
    return bytes([head]) + b"".join(comp(c) for c in parts)


def data(payload=b"", text_kib=None, ctrl_z=False):
    if text_kib is not None:
        return bytes([3 | ((text_kib // 4 - 1) << 2) | (0x80 * ctrl_z)])
    if len(payload) < 256:
        return bytes([1, len(payload)]) + payload
    return bytes([2]) + struct.pack("<H", len(payload)) + payload


def entry(kind, nm, mode=0, method=STORED, flags=0, lies=0, body=b"", date=0x2A43, time=0x2000,
          times=None, ids=None, local_name=None):
    out = bytes([kind]) + nm + bytes([mode, method]) + struct.pack("<HH", time, date)
    out += bytes([flags | (TIMES if times is not None else 0) | (IDS if ids is not None else 0), lies])
    out += body
    if times is not None:
        out += struct.pack("<HH", times >> 16, times & 0xFFFF)
    if ids is not None:
        out += struct.pack("<HH", *ids)
    if lies & LIE_NAME:
        out += local_name
    return out


def describe(entries, o1=0, o2=0, o3=0, answers=(), include=None, exclude=None, swap_at=None):
    """A whole description; answers is a list of answer tokens (bytes each); swap_at the
    message of the extraction at which its top directories are swapped for links."""
    n = len(entries) - 1 | (0 if swap_at is None else 0x80 | swap_at << 4)
    out = bytes([o1, o2, o3, n, len(answers)]) + b"".join(answers)
    if include is not None:
        out += include + b"\x01"
    if exclude is not None:
        out += exclude + b"\x00"
    return out + b"".join(entries)


def lzma_member(data, lc=3, lp=0, pb=2, dict_size=1 << 16):
    """An LZMA entry's data: version, properties size, properties, the raw stream."""
    filt = {"id": lzma.FILTER_LZMA1, "preset": 6, "lc": lc, "lp": lp, "pb": pb, "dict_size": dict_size}
    raw = lzma.compress(data, format=lzma.FORMAT_RAW, filters=[filt])
    return b"\x09\x14\x05\x00" + bytes([(pb * 5 + lp) * 9 + lc]) + struct.pack("<I", dict_size) + raw


# Bundle settings (after the entries): kinds of records and damage to the envelope.
S_TARGET, S_TEMP, S_COMMAND, S_LICENSE, S_VERIFY, S_UNKNOWN, S_REPEAT, S_OVERRUN = range(8)
S_ODD = 0x08
(INTACT, FIELD_CRC, FIELD_LONGER, FIELD_LENGTH_ZERO, FIELD_TOO_LONG, FIELD_PAST_END, FIELD_INTO_ZIP,
 TRAILER_LENGTH, BODY_FLIPPED, TRAILER_VERSION, TRAILER_RESERVED, TRAILER_MAGIC, FILE_CUT, FIELD_EMPTY) = range(14)
# Attacks of the command on the temporary tree.
A_LINKS, A_LOCKED, A_DEEP, A_FIFO, A_LOCKED_TOP, A_MOVED, A_MANY = 1, 2, 4, 8, 0x10, 0x20, 0x40


def settings(records, damage=INTACT, answer_yes=True, accept=False, attacks=0, depth=0, status=0):
    """records: (kind, value description bytes) pairs; status indexes the stand-in's
    statuses (0 0 0 1 2 12 80 255); depth is in units of 6 levels."""
    s0 = 1 | damage << 1 | 0x20 * answer_yes | 0x40 * accept | 0x80 * bool(attacks)
    out = bytes([s0, len(records) | status << 3, attacks, depth])
    for kind, value in records:
        out += bytes([kind]) + value
    return out


def command(*args):
    """Arguments from the stand-in's table: "setup", "prefix", "words", ("long", k),
    "escapes", or a name description."""
    table = {"setup": 0, "prefix": 1, "words": 2, "escapes": 4}
    out = bytes([len(args) - 1])
    for a in args:
        if isinstance(a, tuple):
            out += bytes([3 | a[1] << 3])
        elif isinstance(a, bytes):
            out += bytes([5]) + a
        else:
            out += bytes([table[a]])
    return out


def structured_seeds():
    f = lambda *p, **k: entry(FILE, name(*p), body=data(b"data of " + "/".join(p).encode() + b"\n"), **k)
    s = {}
    s["plain"] = describe([
        f("a"), entry(DIR, name("b")), entry(FILE, name("b", "c"), method=DEFLATED, body=data(LOREM[:600])),
        entry(FILE, name("b", "x;2"), mode=2, method=FIXED, body=data(b"version\n")),
    ], o1=OVERWRITE)
    s["lzma"] = describe([
        entry(FILE, name("z"), method=LZMA, body=data(LOREM[:700])),
        entry(FILE, name("e"), method=LZMA | 0x20, body=data(b"")),
        entry(LINK, name("l"), method=LZMA | 0x40, body=target("z")),
        entry(FILE, name("t.txt"), flags=IS_TEXT, method=LZMA | 0x60, body=data(text_kib=8)),
        entry(FILE, name("lie"), method=LZMA, lies=LIE_USIZE, body=data(LOREM[:300])),
    ], o1=OVERWRITE)
    s["link-then-path"] = describe([
        entry(LINK, name("lnk"), body=target("..", "outside")),
        entry(FILE, name("lnk", "f"), body=data(b"through the link\n")),
        entry(LINK, name("b"), body=target("outside", absolute=True, into_outside=False)),
        entry(FILE, name("b", "g"), body=data(b"g\n")),
    ], o1=OVERWRITE, o2=TWICE)
    s["planted-links"] = describe([
        f("p", "f"), f("q", "f"), f("a", "b", "f"), entry(DIR, name("p", "d")),
        entry(LINK, name("a", "b", "l"), body=target("keep")),
    ], o1=OVERWRITE, o2=PLANT_P | PLANT_Q | PLANT_AB)
    s["long-targets"] = describe([
        entry(LINK, name("l4"), body=target(long_kib=5)),
        entry(LINK, name("l20"), method=DEFLATED, body=target(long_kib=20)),
        entry(LINK, name("l32"), method=STORED_BLOCKS, body=target(long_kib=32)),
    ], o1=OVERWRITE, o2=TWICE)
    s["lies"] = describe([
        entry(FILE, name("m"), method=DEFLATED, lies=LIE_METHOD, body=data(LOREM[:400])),
        entry(FILE, name("cs"), lies=LIE_CSIZE, body=data(LOREM[:300])),
        entry(FILE, name("us"), method=DEFLATED, lies=LIE_USIZE, body=data(LOREM[:300])),
        entry(FILE, name("crc"), lies=LIE_CRC, body=data(b"fitted crc")),
        entry(FILE, name("ccrc"), lies=LIE_CENTRAL_CRC, body=data(b"central crc")),
        entry(FILE, name("cus"), method=DEFLATED, lies=LIE_CENTRAL_USIZE, body=data(LOREM[:2250])),
        entry(FILE, name("n"), lies=LIE_NAME, body=data(b"named"), local_name=name("..", "x")),
        entry(FILE, name("o"), lies=LIE_OVERLAP, body=data(b"shared")),
    ], o1=OVERWRITE)
    s["overlap"] = describe([entry(FILE, name("big"), method=DEFLATED, body=data(text_kib=64))] +
                            [entry(FILE, name("c"), lies=LIE_OVERLAP, body=data()) for _ in range(11)], o1=OVERWRITE)
    s["names"] = describe([
        entry(FILE, bytes([0]), body=data(b"empty name\n")),
        f("a"), entry(FILE, bytes([0]), body=data(b"takes over?\n")),
        f("..;1"), entry(FILE, name("x;2", version=True), body=data(b"v")),
        entry(FILE, name("..", "..", "a", absolute=True), body=data(b"abs")),
        entry(FILE, name(("deep", 64), "f"), body=data(b"deep")),
        entry(FILE, name(("long", 300)), body=data(b"long")),
        entry(FILE, name(("raw", b"\x9b2J\x1b[31m\x7f\xc3\xa4\x80")), body=data(b"raw")),
        entry(FILE, name("A.TXT", upper=True), mode=8, body=data(b"dos")),
        entry(FILE, name("", ".", "b", slash=False), body=data(b"dots")),
    ], o1=OVERWRITE, o2=LOWER)
    s["questions"] = describe([f("a.txt"), f("b"), f("c"), f("lnk"), f("d")],
                              o3=EXISTING, o2=TWICE,
                              answers=[b"\x00", b"\x01", bytes([5]) + name("r", "new"), bytes([4 | (9 << 3)]),
                                       b"\x02", b"\x07"])
    s["text-junk-owner"] = describe([
        entry(FILE, name("t", "dos.txt"), flags=IS_TEXT, method=DEFLATED, body=data(text_kib=8, ctrl_z=True)),
        entry(FILE, name("t", "plain"), body=data(b"a\r\nb\rc\n")),
        entry(FILE, name("u", "owned"), ids=(1234, 5678), times=0x7FFFFFF0, body=data(b"o")),
        entry(DIR, name("u"), ids=(4321, 8765), mode=1, date=0xE021),
    ], o1=OVERWRITE | JUNK | TEXT_MARKED | OWNER, o2=TO_CONSOLE, o3=COMMENT | 1)
    s["freshen-update"] = describe([f("a.txt"), f("b"), f("new")], o1=FRESHEN, o3=EXISTING | 2)
    s["descriptors"] = describe([
        entry(FILE, name("dd"), flags=DESCRIPTOR, body=data(LOREM[:100])),
        entry(FILE, name("ddsig"), method=DEFLATED, flags=DESCRIPTOR | DESCRIPTOR_SIG | UTF8, body=data(LOREM)),
        entry(FILE, name("crypt"), flags=CRYPT, body=data(b"secret")),
        entry(FILE, name("newer"), flags=NEWER_VERSION, body=data(b"later")),
    ], o1=NEVER, o3=BEHIND_STUB | ADJUST)
    s["directory-modes"] = describe([
        entry(DIR, name("a"), mode=2), entry(FILE, name("a", "f"), mode=3, body=data(b"mode 0\n")),
        entry(DIR, name("b"), mode=3), entry(FILE, name("b", "c", "f"), body=data(b"f")),
        entry(DIR, name("b", "c"), mode=4, date=0xFF9F),
        entry(LINK, name("l"), body=target("b", "c")), entry(FILE, name("l", "g"), body=data(b"g")),
    ], o1=OVERWRITE2 | OWNER, o2=TWICE)
    s["swapped-directory"] = describe([
        entry(DIR, name("a"), mode=1, ids=(4321, 8765)), entry(FILE, name("a", "f"), body=data(b"f")),
        entry(FILE, name("b", "g"), body=data(b"g")), entry(FILE, name("b", "h"), body=data(b"h")),
    ], o1=OVERWRITE | OWNER, swap_at=1)
    # Trees with one right result, which the target checks entry by entry: modes, owners,
    # times, links made, links that stay files (too long; from a host without links).
    exact = [
        entry(DIR, name("a"), mode=1 | 0x20, ids=(4321, 8765), times=1500000000),
        entry(FILE, name("a", "b"), mode=2, method=DEFLATED, body=data(LOREM[:900]), times=1234567890,
              ids=(1000, 1001)),
        entry(FILE, name(("deep", 20), "c"), mode=4, method=FIXED, body=data(b"setuid\n"), ids=(7, 8)),
        entry(FILE, name("A.TXT", upper=True), mode=8, body=data(b"dos\r\n")),
        entry(LINK, name("lnk"), body=target("a", "b")),
        entry(LINK, name("a", "q"), method=DEFLATED, body=target("..", "outside")),
        entry(LINK, name("p"), body=target(long_kib=5)),
        entry(LINK, name("b"), mode=0x10, body=target("c")),
        entry(DIR, name("outside"), mode=4),
        entry(FILE, name("c"), mode=5, method=STORED_BLOCKS, body=data(text_kib=8)),
    ]
    s["exact"] = describe(exact, o1=OVERWRITE | OWNER)
    s["exact-twice"] = describe(exact[:6] + [entry(FILE, name("q"), flags=DESCRIPTOR, body=data(LOREM))],
                                o1=UPDATE, o2=TWICE | VERSIONS, o3=2)
    # The same with lies: refused entries leave nothing, written ones just their bytes.
    lie = lambda parts, lies, **k: entry(FILE, name(*parts), lies=lies, body=data(LOREM[:700]), **k)
    s["exact-lies"] = describe([
        lie(("a", "a"), LIE_METHOD, method=DEFLATED), lie(("a", "b"), LIE_CSIZE),
        lie(("a", "c"), LIE_USIZE, method=DEFLATED), lie(("a", "p"), LIE_CRC), lie(("a", "q"), LIE_CENTRAL_CRC),
        lie(("b", "a"), LIE_CENTRAL_USIZE, method=DEFLATED), lie(("b", "b"), LIE_NAME, local_name=name("c")),
        lie(("b", "p"), 0), lie(("b", "q"), LIE_OVERLAP),
        lie(("c", "a"), LIE_CENTRAL_USIZE, flags=DESCRIPTOR),
        lie(("c", "b"), LIE_CENTRAL_CRC, method=DEFLATED, flags=DESCRIPTOR | DESCRIPTOR_SIG),
        lie(("c", "c"), LIE_METHOD, flags=DESCRIPTOR),
    ], o1=OVERWRITE)
    # Headers that only an entry the run skips was laid out with: reading one for another
    # entry takes nothing twice.
    s["overlap-unclaimed"] = describe([
        entry(FILE, name("a"), flags=NEWER_VERSION | DESCRIPTOR, body=data(b"later")),
        entry(FILE, name("a"), lies=LIE_OVERLAP | LIE_METHOD, body=data(b"later")),
        entry(FILE, name("b"), flags=CRYPT, body=data(b"secret")),
        entry(FILE, name("c"), lies=LIE_OVERLAP, body=data(b"")),
        entry(FILE, name("c"), lies=LIE_OVERLAP, body=data(b"")),
    ], o1=OVERWRITE)
    s["patterns"] = describe([f("a"), f("b"), f("lnk"), entry(FILE, name("A.TXT"), body=data(b"x"))],
                             o1=OVERWRITE, o2=NOCASE, o3=INCLUDE | EXCLUDE, include=name("a"), exclude=name("b"))
    # Control characters that the mapping drops make a DOS name the same as another.
    s["control-names"] = describe([
        entry(FILE, name(("raw", b"b\x01\x04")), mode=8, body=data(b"dos")), entry(DIR, name("b")),
        entry(FILE, name("b", "c"), body=data(b"c")), entry(FILE, name(("raw", b"\x16\x01d")), body=data(b"d")),
    ], o1=OVERWRITE)
    # Bundles with settings: each record kind, intact and damaged, and a command that
    # attacks its temporary tree.
    few = [f("a"), entry(DIR, name("b")), entry(FILE, name("b", "c"), method=DEFLATED, body=data(LOREM[:600]))]
    run = (S_COMMAND, command("setup", "prefix", ("long", 9), "escapes"))
    s["settings-target"] = describe(few, o1=OVERWRITE, o2=TWICE) + settings([
        (S_TARGET, name("inst", "dir")), run, (S_LICENSE, data(b"Terms\x1b[2J\xc2\x9b\r\n" * 20)),
        (S_VERIFY, b"")], status=3)
    s["settings-temp"] = describe(few, o1=OVERWRITE) + settings([
        (S_TEMP, b""), run, (S_VERIFY, b"")],
        attacks=A_LINKS | A_LOCKED | A_DEEP | A_FIFO | A_MANY, depth=200)
    s["settings-temp-moved"] = describe(few, o1=OVERWRITE) + settings([
        (S_TEMP, b""), (S_COMMAND, command("setup"))], attacks=A_LOCKED_TOP | A_MOVED, status=4)
    s["settings-declined"] = describe(few, o1=OVERWRITE) + settings([
        (S_LICENSE, data(text_kib=8)), (S_TARGET, name("t"))], answer_yes=False)
    s["settings-verify-lie"] = describe([f("a"), entry(FILE, name("b"), lies=LIE_CRC, body=data(b"crc"))],
                                        o1=OVERWRITE) + settings([(S_VERIFY, b""), (S_TEMP, b""), run])
    s["settings-bad-records"] = describe(few, o1=OVERWRITE) + settings([
        (S_TARGET, name("..", "x")), (S_TEMP, b""), (S_REPEAT, b""), (S_UNKNOWN, b"\x02\x03"),
        (S_COMMAND | S_ODD, command("setup") + b"\x01"), (S_OVERRUN, b"\x10")])
    for damage in range(1, FIELD_EMPTY + 1):
        s["settings-damage-%02d" % damage] = describe(few, o1=OVERWRITE, o3=BEHIND_STUB | ADJUST) + settings(
            [(S_TEMP, b""), run], damage=damage, depth=3)
    return s


def write_all(out, items, suffix):
    os.makedirs(out, exist_ok=True)
    total = 0
    for name_, blob in sorted(items.items()):
        with open(os.path.join(out, name_ + suffix), "wb") as f:
            f.write(blob)
        total += len(blob)
    print("wrote %d seeds (%d bytes) to %s" % (len(items), total, os.path.normpath(out)))


def main():
    fuzz = os.path.join(HERE, "..", "tests", "fuzz")
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(fuzz, "corpus")
    out_structured = sys.argv[2] if len(sys.argv) > 2 else os.path.join(fuzz, "corpus-structured")
    write_all(out, seeds(), ".zip")
    write_all(out_structured, structured_seeds(), ".desc")


if __name__ == "__main__":
    main()
