#!/usr/bin/env python3
"""Drops the section headers of a stripped ELF executable (32- or 64-bit, either byte order), and every byte behind
the last one a program header loads (the section names, the compiler's notes).

    scripts/strip_sections.py FILE

The kernel runs an executable from its program headers alone; the section headers only
serve linkers and debuggers, and a stub carried in front of every bundle should not take
the bytes.
"""
import struct
import sys


def strip(path):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    if data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] not in (1, 2):
        sys.exit("strip_sections.py: %s is not an ELF file" % path)
    e = "<" if data[5] == 1 else ">"
    wide = data[4] == 2
    if wide:
        phoff, = struct.unpack_from(e + "Q", data, 0x20)
        phentsize, phnum = struct.unpack_from(e + "HH", data, 0x36)
    else:
        phoff, = struct.unpack_from(e + "I", data, 0x1C)
        phentsize, phnum = struct.unpack_from(e + "HH", data, 0x2A)
    end = phoff + phentsize * phnum
    for i in range(phnum):
        if wide:
            _type, _flags, offset, _vaddr, _paddr, filesz = struct.unpack_from(e + "IIQQQQ", data, phoff + i * phentsize)
        else:
            _type, offset, _vaddr, _paddr, filesz = struct.unpack_from(e + "IIIII", data, phoff + i * phentsize)
        end = max(end, offset + filesz)
    # No section header table: its offset, count and name index become 0.
    if wide:
        struct.pack_into(e + "Q", data, 0x28, 0)
        struct.pack_into(e + "HH", data, 0x3C, 0, 0)
    else:
        struct.pack_into(e + "I", data, 0x20, 0)
        struct.pack_into(e + "HH", data, 0x30, 0, 0)
    with open(path, "wb") as f:
        f.write(data[:end])
    print("strip_sections.py: %s: %d -> %d bytes" % (path, len(data), end))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip())
    strip(sys.argv[1])
