#!/usr/bin/env python3
"""Writes the seed corpus of the archive fuzz target into tests/fuzz/corpus/.

Each seed is a small whole input: optional bytes in front of the ZIP data (standing in
for the executable image), then the archive. Normal archives (stored, deflated, empty,
with a comment, with data descriptors, with adjusted and unadjusted offsets) and
hostile ones (a link followed by a path through it, ".." and absolute names, huge
sizes, truncated headers, unsupported entries). The seeds are deterministic, so
running the script again rewrites the same files.

    scripts/make_fuzz_corpus.py [output-directory]
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from zipwriter import (Entry, build, empty_archive, unix_mode, ut_extra, ux_extra,  # noqa: E402
                       ux_new_extra, HOST_MSDOS, HOST_UNIX, HOST_NTFS, HOST_VMS)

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
        Entry("new", b"n", version_needed=45),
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
    return s


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "tests", "fuzz", "corpus")
    os.makedirs(out, exist_ok=True)
    total = 0
    for name, data in sorted(seeds().items()):
        with open(os.path.join(out, name + ".zip"), "wb") as f:
            f.write(data)
        total += len(data)
    print("wrote %d seeds (%d bytes) to %s" % (len(seeds()), total, os.path.normpath(out)))


if __name__ == "__main__":
    main()
