"""Deterministic source tree for the conformance tests with real archivers.

    import conformance_tree
    conformance_tree.build(root)          # fills the (new or empty) directory root

The same call always gives the same tree: names, bytes, modes, link targets and
modification times.  Random-looking data come from a seeded generator, never
from the system's entropy source.  All modification times are whole, even
seconds, so that the two-second DOS times of the ZIP headers hold them exactly.

What the tree holds (paths relative to root):

    text/        LF, CRLF and mixed line ends, a name with a blank
    bin/         seeded binary data, zeros
    empty/       an empty file and an empty directory
    big/big.bin  BIG_SIZE bytes of mixed compressible and incompressible data
    deep/        DEEP_LEVELS nested directories with a file at several levels
    names/       names with blanks and UTF-8 (e-acute, Japanese)
    many/        MANY_DIRS x MANY_FILES small files
    modes/       files of mode 0644, 0755 and 0600, a directory of mode 0700
    links/       relative symbolic links to a file, to a file in another
                 directory and to a directory
"""

import os
import random
import stat

BIG_SIZE = 24 * 1024 * 1024
DEEP_LEVELS = 12
MANY_DIRS = 10
MANY_FILES = 30

# 2021-03-04 05:06:08 UTC; every path gets this plus an even number of seconds.
BASE_MTIME = 1614834368

# Names of the members that carry UTF-8 (checked by the tests against the
# name conversion of archives that claim a DOS host).
UTF8_NAMES = ("names/caf\u00e9.txt", "names/\u65e5\u672c/\u65e5\u672c\u8a9e.txt")

WORDS = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima "
         "mike november oscar papa quebec romeo sierra tango uniform victor whiskey "
         "xray yankee zulu").split()


def _text_lines(rng, count):
    lines = []
    for i in range(count):
        n = rng.randint(0, 12)
        lines.append("%05d %s" % (i, " ".join(rng.choice(WORDS) for _ in range(n))))
    return lines


def big_content(size=BIG_SIZE, seed=24):
    """Yield the big file in pieces: runs of text, random bytes, zeros and a
    repeated short pattern, each 16 KiB to 1 MiB long, so that a deflater
    meets stored, fixed and dynamic blocks and long matches across blocks."""
    rng = random.Random(seed)
    left = size
    kinds = ("text", "random", "zeros", "pattern", "random", "text")
    k = 0
    while left > 0:
        n = min(left, rng.randint(16 * 1024, 1024 * 1024))
        kind = kinds[k % len(kinds)]
        k += 1
        if kind == "random":
            piece = rng.randbytes(n)
        elif kind == "zeros":
            piece = bytes(n)
        elif kind == "pattern":
            unit = rng.randbytes(rng.randint(3, 300))
            piece = (unit * (n // len(unit) + 1))[:n]
        else:
            out = bytearray()
            while len(out) < n:
                out += ("\n".join(_text_lines(rng, 200)) + "\n").encode()
            piece = bytes(out[:n])
        left -= n
        yield piece


def _write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        if isinstance(data, (bytes, bytearray)):
            f.write(data)
        else:
            for piece in data:
                f.write(piece)
    os.chmod(path, mode)


def build(root, big_size=BIG_SIZE):
    """Fill root with the tree; returns root.  root may exist but must be empty."""
    os.makedirs(root, exist_ok=True)
    if os.listdir(root):
        raise ValueError("%s is not empty" % root)
    rng = random.Random(1234)
    j = os.path.join

    # Text with different line ends.
    lines = _text_lines(rng, 600)
    _write(j(root, "text/lf.txt"), ("\n".join(lines) + "\n").encode())
    _write(j(root, "text/crlf.txt"), ("\r\n".join(lines) + "\r\n").encode())
    mixed = b"".join(l.encode() + (b"\r\n" if i % 3 == 0 else b"\n" if i % 3 == 1 else b"\r")
                     for i, l in enumerate(lines[:100]))
    _write(j(root, "text/mixed.txt"), mixed + b"no final line end")
    _write(j(root, "text/one line.txt"), b"a single line without a line end")

    # Binary data.
    _write(j(root, "bin/random.bin"), rng.randbytes(256 * 1024))
    _write(j(root, "bin/small.bin"), rng.randbytes(1000))
    _write(j(root, "bin/zeros.bin"), bytes(64 * 1024))
    _write(j(root, "bin/all_bytes.bin"), bytes(range(256)) * 64)

    # Empty things.
    _write(j(root, "empty/empty.txt"), b"")
    os.makedirs(j(root, "empty/empty_dir"))

    # The big file.
    _write(j(root, "big/big.bin"), big_content(big_size))

    # Deep directories, with a file at every third level and at the bottom.
    d = j(root, "deep")
    for level in range(1, DEEP_LEVELS + 1):
        d = j(d, "l%02d" % level)
        if level % 3 == 0:
            _write(j(d, "at_level_%02d.txt" % level), ("level %d\n" % level).encode() * level)
    _write(j(d, "leaf.txt"), b"the bottom of the deep tree\n")

    # Names with blanks and UTF-8.
    _write(j(root, "names/with space/file with spaces.txt"), b"blanks in the directory and the name\n")
    _write(j(root, UTF8_NAMES[0]), "caf\u00e9 au lait\n".encode())
    _write(j(root, UTF8_NAMES[1]), "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8\n".encode())

    # Many small files.
    for dn in range(MANY_DIRS):
        for fn in range(MANY_FILES):
            body = ("file %d of directory %d\n" % (fn, dn)).encode() * (1 + (dn * MANY_FILES + fn) % 7)
            _write(j(root, "many/d%02d/f%03d.txt" % (dn, fn)), body)

    # Modes.
    _write(j(root, "modes/plain.txt"), b"mode 0644\n", 0o644)
    _write(j(root, "modes/exec.sh"), b"#!/bin/sh\necho mode 0755\n", 0o755)
    _write(j(root, "modes/secret.txt"), b"mode 0600\n", 0o600)
    _write(j(root, "modes/private/inside.txt"), b"in a directory of mode 0700\n", 0o644)

    # Symbolic links, all relative.
    _write(j(root, "links/target.txt"), b"the target of two links\n")
    os.symlink("target.txt", j(root, "links/to_file"))
    os.symlink("../text/lf.txt", j(root, "links/to_other_dir_file"))
    os.symlink("../deep/l01", j(root, "links/to_dir"))

    # Fixed times: files first (in sorted order), then directories bottom-up,
    # so that writing into a directory no longer changes its time.
    paths = []
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            paths.append(os.path.relpath(j(dirpath, n), root))
    paths.sort()
    for i, rel in enumerate(paths):
        full = j(root, rel)
        st = os.lstat(full)
        t = BASE_MTIME + 2 * i
        if stat.S_ISLNK(st.st_mode):
            os.utime(full, (t, t), follow_symlinks=False)
        elif stat.S_ISREG(st.st_mode):
            os.utime(full, (t, t))
    for i, rel in sorted(enumerate(paths), key=lambda p: -p[1].count("/")):
        full = j(root, rel)
        if stat.S_ISDIR(os.lstat(full).st_mode):
            t = BASE_MTIME + 2 * i
            os.utime(full, (t, t))
    os.chmod(j(root, "modes/private"), 0o700)
    return root


def top_level(root):
    """The sorted names directly below root (what producers are given)."""
    return sorted(os.listdir(root))


if __name__ == "__main__":
    import sys
    build(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else BIG_SIZE)
