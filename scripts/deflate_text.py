#!/usr/bin/env python3
"""Writes a text file as a C++ array of its raw deflate stream, for the stub, whose
largest text is kept compressed (see show_help): deflate_text.py TEXT OUT NAME."""

import sys
import zlib


def main(argv: list[str]) -> int:
    source, out, name = argv[1:4]
    with open(source, "rb") as f:
        text = f.read()
    packer = zlib.compressobj(9, zlib.DEFLATED, -15, 9)
    data = packer.compress(text) + packer.flush()
    rows = [", ".join("0x%02x" % b for b in data[i:i + 16]) for i in range(0, len(data), 16)]
    body = "".join("    %s,\n" % r for r in rows)
    code = ("// Made by scripts/deflate_text.py from %s: do not edit.\n"
            "constexpr unsigned long %sSize = %d;\n"
            "const unsigned char %sDeflated[] = {\n%s};\n") % (source.split("/")[-1], name, len(text), name, body)
    try:
        with open(out) as f:
            if f.read() == code:
                return 0
    except OSError:
        pass
    with open(out, "w") as f:
        f.write(code)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
