"""Archives written by real archivers, appended to the stub.

One deterministic source tree (conformance_tree.py) is archived by every
producer on the machine: Python's zipfile, 7z, bsdtar, jar, pigz, advzip and
our own packer.  Each archive is appended to the stub in four ways (offsets
unadjusted, offsets adjusted to count the stub, behind 4,099 bytes of padding,
and behind padding with adjusted offsets).  Every bundle is tested with -t;
the first three are also extracted into a fresh folder, and the result is
compared with the source tree (bytes, modes, link targets, times) and with
what bsdtar extracts from the same archive; a few members are sent to
standard output with -p.

The expected output is worked out from the archive's own central directory
(names, hosts, methods, flags), so every assertion is exact.  Producer quirks
that change what the stub does are handled by that model, not by loosening the
comparison: jar claims a DOS host, so its UTF-8 names go through the DOS
code-page conversion and its modes come from the DOS attribute rules (as do
those of pigz, whose host is unknown); pigz writes ZIP64 headers that need
version 4.5, which the stub refuses.  A summary of what each producer wrote (data descriptors, Unix
modes, symbolic links, "UT" blocks ...) is printed at the end of the run.

Entries with other methods (BZip2, Deflate64, LZMA) and encrypted entries
from 7z are checked for their skip messages and exit statuses.
"""

import collections
import calendar
import concurrent.futures
import os
import random
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
from dataclasses import dataclass

import conformance_tree
import harness
import zipreader
from harness import BANNER

# ---------------------------------------------------------------- tools

# name -> (commands to look for, Debian package that provides one of them)
TOOLS = {
    "7z": (("7zz", "7z", "7za"), "7zip"),
    "bsdtar": (("bsdtar",), "libarchive-tools"),
    "jar": (("jar",), "default-jdk-headless"),
    "pigz": (("pigz",), "pigz"),
    "advzip": (("advzip",), "advancecomp"),
}

def find_tool(name):
    """Path of the tool, or None when none of its commands is installed
    (scripts/deps.sh installs its package)."""
    commands, _package = TOOLS[name]
    for c in commands:
        p = shutil.which(c)
        if p:
            return p
    return None


def tool_env():
    """Environment of the producers: UTC, so that the DOS times they write
    equal the source's times in the stub's (UTC) view, and a UTF-8 locale, so
    that UTF-8 file names are read as such."""
    env = dict(os.environ)
    env["TZ"] = "UTC"
    env["LC_ALL"] = "C.UTF-8"
    return env


def check_call(cmd, cwd=None, stdout=None):
    p = subprocess.run(cmd, cwd=cwd, env=tool_env(), stdin=subprocess.DEVNULL,
                       stdout=stdout if stdout is not None else subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=1800)
    if p.returncode != 0:
        raise RuntimeError("%s failed with status %d: %s" % (
            " ".join(cmd), p.returncode, (p.stderr or b"")[-2000:].decode("utf-8", "replace")))
    return p


# ---------------------------------------------------------------- ZIP structure

@dataclass
class Member:
    """One central directory entry with its local header."""
    index: int
    name: bytes
    made_version: int
    host_byte: int
    need: int            # version needed, low byte (version times ten)
    need_host: int
    flags: int
    method: int
    crc: int
    csize: int
    usize: int
    internal_attr: int
    attr: int
    offset: int
    cextra: bytes
    offset_pos: int      # where the local header offset lies in the archive bytes
    need_pos: int        # where the version-needed byte lies
    lflags: int = 0
    lmethod: int = 0
    ltime: int = 0
    ldate: int = 0
    lusize: int = 0
    lname: bytes = b""
    lextra: bytes = b""

    @property
    def host(self):
        return min(self.host_byte, 18)

    @property
    def is_dir(self):
        return self.name.endswith(b"/")


@dataclass
class EndRecord:
    pos: int
    count: int
    cd_size: int
    cd_offset: int
    comment_length: int


def parse_zip(data):
    """Members and end record of a ZIP archive (offsets relative to data)."""
    z = zipreader.read(data)
    end = EndRecord(z.end.pos, z.count, z.cd_size, z.cd_offset, len(z.end.comment))
    members = []
    for i, c in enumerate(z.central):
        loc = z.local(c)
        members.append(Member(i, c.name, c.made_by[0], c.made_by[1], c.need, c.need_host, c.flags, c.method,
                              c.crc, c.csize, c.usize, c.internal, c.external, c.offset, c.extra, c.offset_pos,
                              c.need_pos, loc.flags, loc.method, loc.time, loc.date, loc.usize, loc.name,
                              loc.extra))
    return members, end


extra_blocks = zipreader.extra_blocks


def tag_name(tag):
    raw = struct.pack("<H", tag)
    return raw.decode("latin-1") if all(0x41 <= b <= 0x7A for b in raw) else "0x%04x" % tag


def adjust_offsets(data, delta):
    """The archive with `delta` added to every local header offset and to the
    central directory offset, as if `delta` bytes stood in front of it."""
    members, end = parse_zip(data)
    out = bytearray(data)
    for m in members:
        struct.pack_into("<I", out, m.offset_pos, m.offset + delta)
    struct.pack_into("<I", out, end.pos + 16, end.cd_offset + delta)
    return bytes(out)


def lower_version_needed(data, version=20):
    """The archive with every central header's version needed lowered to
    `version`, so that the entries reach the method and encryption checks
    (only the central header's version is looked at)."""
    members, _end = parse_zip(data)
    out = bytearray(data)
    for m in members:
        if m.need > version:
            out[m.need_pos] = version
    return bytes(out)


# ---------------------------------------------------------------- how the stub sees an archive

# ISO 8859-1 characters for the bytes 0x80 to 0xFF of DOS code page 850; names
# from DOS and OS/2 hosts (and NTFS with version 5.0) are converted with it.
OEM2ISO = bytes.fromhex(
    "C7FCE9E2E4E0E5E7EAEBE8EFEEECC4C5"
    "C9E6C6F4F6F2FBF9FFD6DCF8A3D8D783"
    "E1EDF3FAF1D1AABABFAEACBDBCA1ABBB"
    "A6A6A6A6A6C1C2C0A9A6A62B2BA2A52B"
    "2B2D2D2B2D2BE3C32B2B2D2DA62D2BA4"
    "F0D0CACBC869CDCECF2B2BA65FA6CCAF"
    "D3DFD4D2F5D5B5FEDEDADBD9FDDDAFB4"
    "ADB13DBEB6A7F7B8B0A8B7B9B3B2A6A0")
assert len(OEM2ISO) == 128


def converts_names(m, local=False):
    # Names flagged as UTF-8 (bit 11 of the header they are read from) keep their bytes.
    if (m.lflags if local else m.flags) & 0x800:
        return False
    return m.host in (0, 6) or (m.host == 11 and m.made_version == 50)


def stored_name(m, raw=None):
    """The member's name as the stub reads it (code-page conversion applied)."""
    local = raw is not None and raw is m.lname
    raw = m.name if raw is None else raw
    if converts_names(m, local):
        raw = bytes(OEM2ISO[b - 0x80] if b >= 0x80 else b for b in raw)
    return raw


def local_path(name):
    """The local path the stub writes for a stored name: control characters,
    0x7F and 0xFF dropped, ".." components dropped, ";digits" suffixes cut."""
    comps = name.split(b"/")
    out = []
    for i, c in enumerate(comps):
        c = bytes(b for b in c if 0x20 <= b <= 0x7E or 0x80 <= b <= 0xFE)
        if c == b"..":
            c = b""
            if i < len(comps) - 1:
                continue
        if i == len(comps) - 1 and b";" in c:
            head, _, tail = c.rpartition(b";")
            if tail.isdigit() or tail == b"":
                c = head
        out.append(c)
    return b"/".join(out)


def shown(name):
    """A name as messages show it: control characters as ^X."""
    return b"".join(b"^" + bytes([b + 0x40]) if 1 <= b <= 0x1F else bytes([b]) for b in name)


def umask():
    u = os.umask(0)
    os.umask(u)
    return u


def file_mode(m):
    """The mode the stub gives the member (high 16 bits for Unix and VMS
    hosts; DOS attribute rules less the umask otherwise)."""
    if m.host in (2, 3):
        return m.attr >> 16
    if m.host == 1:
        t = (m.attr >> 17) & 7
        mode = t * 0o100 + t * 0o10 + t
    else:
        t = (0 if m.attr & 0x01 else 2) + (1 if m.attr & 0x10 else 0)
        mode = 0o444 | (t * 0o100 + t * 0o10 + t)
    return mode & ~umask()


def is_link(m):
    return (m.host in (3, 5, 16) and (file_mode(m) & 0xF000) == 0xA000 and m.lusize != 0)


def refusal(m):
    """The skip message for a member the stub refuses, or None."""
    name = shown(stored_name(m))
    if m.need_host == 2:
        if m.need > 42:
            return b"   skipping: %-22s  need %s compat. v%u.%u (can do v%u.%u)\n" % (
                name, b"VMS", m.need // 10, m.need % 10, 4, 2)
    elif m.need > 63:  # 6.3 is what LZMA entries need
        return b"   skipping: %-22s  need %s compat. v%u.%u (can do v%u.%u)\n" % (
            name, b"PK", m.need // 10, m.need % 10, 6, 3)
    if m.method not in (0, 8, 14):
        return b"   skipping: %-22s  unsupported compression method %d\n" % (name, m.method)
    if m.flags & 0x41:
        return b"   skipping: %-22s  encrypted (not supported)\n" % name
    if m.flags & 0x20:
        return b"   skipping: %-22s  patched data (not supported)\n" % name
    return None


def batches(members):
    """(refusal messages, accepted members) per batch of at most 64 accepted
    entries, as the stub reads the central directory."""
    i = 0
    while i < len(members):
        refused, kept = [], []
        while i < len(members) and len(kept) < 64:
            m = members[i]
            i += 1
            r = refusal(m)
            if r is None:
                kept.append(m)
            else:
                refused.append(r)
        yield refused, kept


def run_status(accepted, skipped):
    if accepted == 0:
        return 81 if skipped else 11
    return 1 if skipped else 0


def expected_test_run(members, archive=b"./sfx"):
    """(status, stdout) of -t on a sound archive (everything on stdout)."""
    out = BANNER
    n = skipped = 0
    for refused, kept in batches(members):
        out += b"".join(refused)
        skipped += len(refused)
        for m in kept:
            out += b"    testing: %-22s   OK\n" % shown(stored_name(m, m.lname))
        n += len(kept)
    if n == 0:
        out += b"Caution:  zero files tested in %s.\n" % archive
    elif skipped == 0:
        out += b"No errors detected in compressed data of %s.\n" % archive
    else:
        out += b"No errors detected in %s for the %d file%s tested.\n" % (archive, n, b"" if n == 1 else b"s")
    if skipped:
        out += b"%d file%s skipped because of unsupported compression or encoding.\n" % (
            skipped, b"" if skipped == 1 else b"s")
    return run_status(n, skipped), out


def expected_extract_run(members, link_target):
    """(status, stdout, stderr, created) of an extraction into an empty
    folder; created maps each directory that a directory entry creates to
    that entry.  link_target(member) gives a link entry's data."""
    out, err = BANNER, b""
    existing = set()
    created = {}
    n = skipped = 0

    def add_parents(path):
        parts = path.split(b"/")
        for k in range(1, len(parts)):
            existing.add(b"/".join(parts[:k]))

    for refused, kept in batches(members):
        err += b"".join(refused)
        skipped += len(refused)
        n += len(kept)
        for m in kept:
            name = local_path(stored_name(m, m.lname))
            if name.endswith(b"/"):
                d = name.rstrip(b"/")
                if d in existing:
                    continue
                add_parents(name)
                created[d] = m
                out += b"   creating: %s\n" % name
                continue
            add_parents(name)
            link = is_link(m)
            if m.lmethod == 0:
                verb = b"link" if link else b"extract"
            else:
                verb = b"inflat"
            out += b"%8sing: %-22s  " % (verb, shown(name))
            if link:
                out += b"-> %s " % link_target(m)
            out += b"\n"
    return run_status(n, skipped), out, err, created


def archive_mtime(m):
    """The modification time the stub restores: the "UT" block's if the local
    extra field has one, else the local DOS time read in UTC."""
    mtime = None
    for tag, payload in extra_blocks(m.lextra):
        if tag == 0x5455:
            mtime = None
            if payload and payload[0] & 1 and len(payload) >= 5:
                mtime = struct.unpack_from("<i", payload, 1)[0]
    if mtime is not None:
        return mtime
    d, t = m.ldate, m.ltime
    return calendar.timegm(((d >> 9) + 1980, (d >> 5) & 15, d & 31, t >> 11, (t >> 5) & 63, (t & 31) * 2))


# ---------------------------------------------------------------- trees

def btree(root):
    """harness.tree keyed by the paths' bytes."""
    return {os.fsencode(k): v for k, v in harness.tree(root).items()}


def extracted_tree(root):
    """btree of an extraction.  Directories whose restored mode keeps their
    owner out (jar's, which carry no directory bit) are opened up for the
    reading, and their restored modes are reported."""
    modes = {}

    def open_up(path, rel):
        st = os.lstat(path)
        if not stat.S_ISDIR(st.st_mode):
            return
        if rel:
            modes[rel] = stat.S_IMODE(st.st_mode)
        if st.st_mode & 0o700 != 0o700:
            os.chmod(path, st.st_mode | 0o700)
        for n in os.listdir(path):
            open_up(os.path.join(path, n), os.fsencode(os.path.join(os.fsdecode(rel), n)) if rel else os.fsencode(n))

    open_up(root, b"")
    tree = btree(root)
    for rel, mode in modes.items():
        t, _m, data, mtime = tree[rel]
        tree[rel] = (t, mode, data, mtime)
    return tree


def followed_tree(root):
    """Like harness.tree, but with symbolic links followed: what an archiver
    that does not store links sees."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root, followlinks=True):
        for n in sorted(dirnames + filenames):
            full = os.path.join(dirpath, n)
            rel = os.fsencode(os.path.relpath(full, root))
            st = os.stat(full)
            if stat.S_ISDIR(st.st_mode):
                out[rel] = ("d", stat.S_IMODE(st.st_mode), None, int(st.st_mtime))
            else:
                with open(full, "rb") as f:
                    out[rel] = ("f", stat.S_IMODE(st.st_mode), f.read(), int(st.st_mtime))
    return out


def describe(item):
    t, mode, data, mtime = item
    size = len(data) if isinstance(data, (bytes, bytearray)) else data
    return "%s mode=%s data=%s mtime=%s" % (t, None if mode is None else oct(mode),
                                             size if t == "f" else data, mtime)


# ---------------------------------------------------------------- producers

def write_with_zipfile(src, out, compression, level=None):
    """The tree as Python's zipfile users write it: an info record per path with
    the Unix mode in the external attributes, symbolic links as link entries
    (mode 0120777, host 3, the target as data), directories before their
    contents."""
    with zipfile.ZipFile(out, "w", compression=compression, compresslevel=level) as zf:
        for dirpath, dirnames, filenames in os.walk(src):
            dirnames.sort()
            rel_dir = os.path.relpath(dirpath, src)
            for n in sorted(dirnames + filenames):
                full = os.path.join(dirpath, n)
                rel = n if rel_dir == "." else rel_dir + "/" + n
                st = os.lstat(full)
                when = time.gmtime(st.st_mtime)[:6]
                if stat.S_ISLNK(st.st_mode):
                    zi = zipfile.ZipInfo(rel, when)
                    zi.create_system = 3
                    zi.external_attr = 0o120777 << 16
                    zf.writestr(zi, os.readlink(full), compress_type=compression, compresslevel=level)
                elif stat.S_ISDIR(st.st_mode):
                    zi = zipfile.ZipInfo(rel + "/", when)
                    zi.create_system = 3
                    zi.external_attr = ((st.st_mode & 0xFFFF) << 16) | 0x10
                    zf.writestr(zi, b"", compress_type=zipfile.ZIP_STORED)
                else:
                    zi = zipfile.ZipInfo(rel, when)
                    zi.create_system = 3
                    zi.external_attr = (st.st_mode & 0xFFFF) << 16
                    with open(full, "rb") as f:
                        zf.writestr(zi, f.read(), compress_type=compression, compresslevel=level)


def pack_command():
    """The packer's command line prefix, or a reason to skip."""
    try:
        return [sys.executable, harness.pack_path()], None
    except unittest.SkipTest as e:
        return None, str(e)


class Skip(Exception):
    pass


def _need(name):
    path = find_tool(name)
    if path is None:
        raise Skip("%s is not installed (Debian package %s; scripts/deps.sh installs it)" % (name, TOOLS[name][1]))
    return path


def _7z(level_args):
    def build(src, out):
        exe = _need("7z")
        # -snl stores symbolic links as links (without it 7z archives the
        # files they point to).
        check_call([exe, "a", "-tzip", "-snl", *level_args, "-bd", out] + conformance_tree.top_level(src), cwd=src)
    return build


def _bsdtar(options):
    def build(src, out):
        exe = _need("bsdtar")
        check_call([exe, "--format", "zip", *options, "-cf", out] + conformance_tree.top_level(src), cwd=src)
    return build


# The members with non-ASCII names, which jar (a DOS host) leaves out of the
# whole-tree archives: test_jar_dos_host_utf8_names covers them on their own.
JAR_LEFT_OUT = [n.encode() for n in conformance_tree.UTF8_NAMES]
JAR_LEFT_OUT[1] = os.path.dirname(JAR_LEFT_OUT[1])


def jar_inputs(src):
    return [n for n in conformance_tree.top_level(src) if n != "names"] + ["names/with space"]


def _jar(flags):
    def build(src, out):
        exe = _need("jar")
        check_call([exe, flags, out] + jar_inputs(src), cwd=src)
    return build


def _pigz(rel):
    def build(src, out):
        exe = _need("pigz")
        with open(out, "wb") as f:
            check_call([exe, "-K", "-c", rel], cwd=src, stdout=f)
    return build


def _advzip(src, out):
    exe = _need("advzip")
    write_with_zipfile(src, out, zipfile.ZIP_DEFLATED, 6)
    check_call([exe, "-z", "-4", "-q", out])


def _packer(level_args):
    def build(src, out):
        cmd, why = pack_command()
        if cmd is None:
            raise Skip(why)
        stub = harness.stub_path()
        bundle = out + ".run"
        check_call(cmd + ["-q", *level_args, "-C", "--stub", stub, "-o", bundle, src])
        with open(bundle, "rb") as f:
            data = f.read()
        os.unlink(bundle)
        head = harness.stub_bytes()
        if not data.startswith(head):
            raise RuntimeError("the packer's bundle does not begin with the stub")
        with open(out, "wb") as f:
            f.write(data[len(head):])
    return build


@dataclass
class Producer:
    key: str
    build: object
    view: str = "tree"          # "tree", "followed" (links followed) or a single member's path
    slow: bool = False          # started first
    left_out: tuple = ()        # source paths (and what lies below them) not given to the producer


# Known producer behaviour (printed as measured facts at the end of the run):
# - zipfile: no data descriptors on a seekable file; Unix modes, links as
#   written by the caller; no extra fields; UTF-8 flag for non-ASCII names.
# - 7z: host 3 with the Unix mode in the high attribute bits (and 0x8000
#   "Unix extension" in the low ones), links as links with -snl, an NTFS
#   time block (0x000a) in the central header only, no "UT" block; Deflate
#   falls back to stored for data that does not shrink; other methods and
#   AES raise the version needed above 2.0.
# - bsdtar: host 3, data descriptors for every file (stored ones too, with
#   zeros in the local header), "UT" and "ux" (0x7875) blocks, links stored
#   as links without descriptors; entries in directory-read order.
# - jar: host 0 with no attributes at all (no modes, not even the DOS
#   directory bit), links followed, data descriptors for deflated entries,
#   UTF-8 names flagged 0x800 (converted as DOS names by the stub), a 0xcafe
#   block on the first entry.
# - pigz --zip: one entry, host 255, version needed 4.5 with ZIP64 local
#   header and descriptor, a "UT" block; refused by the stub for its version.
# - advzip -z: rewrites the archive without descriptors, stores what does
#   not shrink, version needed 1.0 for stored entries, keeps the attributes.
# - packer: host 3, modes, links, directory entries, "UT" and "Ux" blocks.
PRODUCERS = [
    Producer("advzip_z4", _advzip, slow=True),
    Producer("7z_deflate_mx9", _7z(["-mm=Deflate", "-mx=9"]), slow=True),
    Producer("zipfile_stored", lambda s, o: write_with_zipfile(s, o, zipfile.ZIP_STORED)),
    Producer("zipfile_deflated_1", lambda s, o: write_with_zipfile(s, o, zipfile.ZIP_DEFLATED, 1)),
    Producer("zipfile_deflated_6", lambda s, o: write_with_zipfile(s, o, zipfile.ZIP_DEFLATED, 6)),
    Producer("zipfile_deflated_9", lambda s, o: write_with_zipfile(s, o, zipfile.ZIP_DEFLATED, 9)),
    Producer("7z_deflate_mx1", _7z(["-mm=Deflate", "-mx=1"])),
    Producer("7z_deflate_mx5", _7z(["-mm=Deflate", "-mx=5"])),
    Producer("7z_copy", _7z(["-mm=Copy"])),
    Producer("bsdtar_deflate", _bsdtar([])),
    Producer("bsdtar_store", _bsdtar(["--options", "zip:compression=store"])),
    Producer("jar_deflate", _jar("cfM"), view="followed", left_out=tuple(JAR_LEFT_OUT)),
    Producer("jar_store", _jar("cfM0"), view="followed", left_out=tuple(JAR_LEFT_OUT)),
    Producer("pigz_zip_big", _pigz("big/big.bin"), view="big/big.bin"),
    Producer("pigz_zip_small", _pigz("text/crlf.txt"), view="text/crlf.txt"),
    Producer("packer_default", _packer([])),
    Producer("packer_store", _packer(["-0"])),
]

# Members sent to standard output with -p (those that an archive holds).
PRINTED = [b"text/crlf.txt", b"names/with space/file with spaces.txt",
           conformance_tree.UTF8_NAMES[1].encode(), b"links/to_file", b"big/big.bin",
           b"empty/empty.txt"]

# Junk between the stub and the archive; no signature can occur in it.
PADDING = random.Random(4099).randbytes(4099).replace(b"PK", b"pk")

WAYS = ("unadjusted", "adjusted", "padded", "padded_adjusted")


def facts(members):
    """What a producer wrote, in one line."""
    n = len(members)
    methods = collections.Counter(m.method for m in members)
    tags_l = collections.Counter(tag_name(t) for m in members for t, _ in extra_blocks(m.lextra))
    tags_c = collections.Counter(tag_name(t) for m in members for t, _ in extra_blocks(m.cextra))
    return ("%d entries (%d directories); methods %s; data descriptors %d; hosts %s; "
            "Unix modes %d; symlinks %d; UT blocks local/central %d/%d; other extra blocks %s; "
            "UTF-8 flag %d; version needed up to %d.%d" % (
                n, sum(m.is_dir for m in members),
                ",".join("%d:%d" % kv for kv in sorted(methods.items())),
                sum(bool(m.flags & 8) for m in members),
                ",".join(str(h) for h in sorted({m.host_byte for m in members})),
                sum(m.host in (2, 3) and (m.attr >> 16) != 0 for m in members),
                sum(m.host == 3 and (m.attr >> 16) & 0xF000 == 0xA000 for m in members),
                tags_l.get("UT", 0), tags_c.get("UT", 0),
                ",".join(sorted((set(tags_l) | set(tags_c)) - {"UT"})) or "none",
                sum(bool(m.flags & 0x800) for m in members),
                max(m.need for m in members) // 10, max(m.need for m in members) % 10))


class Conformance(unittest.TestCase):
    """The source tree archived by every producer, bundled and unpacked."""

    @classmethod
    def setUpClass(cls):
        harness.stub_path()
        cls.work = tempfile.mkdtemp(prefix="vexil-conformance-")
        cls.src = os.path.join(cls.work, "src")
        conformance_tree.build(cls.src)
        cls.source = {"tree": btree(cls.src), "followed": followed_tree(cls.src)}
        cls.facts = {}
        cls.bsdtar = find_tool("bsdtar")
        # Build all archives in parallel; each test waits for its own archive.
        os.makedirs(os.path.join(cls.work, "zips"))
        cls.pool = concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 2))
        cls.futures = {}
        for p in sorted(PRODUCERS, key=lambda p: not p.slow):
            out = os.path.join(cls.work, "zips", p.key + ".zip")
            cls.futures[p.key] = cls.pool.submit(cls._build, p, out)

    @classmethod
    def _build(cls, producer, out):
        try:
            producer.build(cls.src, out)
        except Skip as e:
            return None, str(e)
        return out, None

    @classmethod
    def tearDownClass(cls):
        cls.pool.shutdown(wait=True, cancel_futures=True)
        shutil.rmtree(cls.work, ignore_errors=True)
        if cls.facts:
            lines = ["", "Producer facts (as found in the archives):"]
            for key in sorted(cls.facts):
                lines.append("  %-20s %s" % (key, cls.facts[key]))
            if cls.bsdtar is None:
                lines.append("  (bsdtar is missing: extractions were not compared with its own)")
            sys.stderr.write("\n".join(lines) + "\n")

    def setUp(self):
        self._td = tempfile.TemporaryDirectory(prefix="vexil-conf-")
        self.tmp = self._td.name
        self.addCleanup(self._cleanup)

    def _cleanup(self):
        harness.remove_tree(self.tmp)
        self._td.cleanup()

    # ------------------------------------------------------------ helpers

    def archive(self, key):
        path, why = self.futures[key].result()
        if path is None:
            self.skipTest(why)
        with open(path, "rb") as f:
            data = f.read()
        members, _end = parse_zip(data)
        type(self).facts[key] = facts(members)
        return data, members

    def source_view(self, producer):
        """The source as the archive should hold it, keyed by member path."""
        if producer.view in self.source:
            view = self.source[producer.view]
            if producer.left_out:
                view = {k: v for k, v in view.items()
                        if not any(k == x or k.startswith(x + b"/") for x in producer.left_out)}
            return view
        rel = producer.view.encode()
        return {os.path.basename(rel): self.source["tree"][rel]}

    def bundle(self, way, zipdata):
        d = os.path.join(self.tmp, way)
        os.makedirs(d)
        stub = harness.stub_len()
        if way == "unadjusted":
            return harness.make_bundle(d, zipdata)
        if way == "adjusted":
            return harness.make_bundle(d, adjust_offsets(zipdata, stub))
        if way == "padded":
            return harness.make_bundle(d, zipdata, padding=PADDING)
        return harness.make_bundle(d, adjust_offsets(zipdata, stub + len(PADDING)), padding=PADDING)

    def assertSameLines(self, actual, expected, what):
        if actual != expected:
            self.assertEqual(actual.split(b"\n"), expected.split(b"\n"), what)

    def expected_tree(self, view, members, created):
        """What extraction must leave: every source path (with the stub's
        name conversion), files with their bytes, modes and times, links with
        their targets, directories with mode and time where a directory entry
        created them."""
        by_path = {}
        for m in members:
            if refusal(m) is None:
                by_path[local_path(stored_name(m, m.lname)).rstrip(b"/")] = m
        conv = members[0]
        expected = {}
        for rel, (t, mode, data, mtime) in view.items():
            key = local_path(stored_name(conv, rel))
            m = by_path.get(key)
            if t == "l":
                expected[key] = ("l", None, data, None)
            elif t == "f" and m is None:
                expected[key] = ("f", None, data, None)
            elif t == "f":
                expected[key] = ("f", stat.S_IMODE(file_mode(m)), data, archive_mtime(m))
            elif key in created:
                d = created[key]
                expected[key] = ("d", stat.S_IMODE(file_mode(d)), None, archive_mtime(d))
            else:
                expected[key] = ("d", 0o777 & ~umask(), None, None)
        return expected

    def compare_trees(self, actual, expected, what, check_modes=True, check_times=True):
        diffs = []
        for k in sorted(set(actual) | set(expected)):
            a, e = actual.get(k), expected.get(k)
            if a is None or e is None:
                diffs.append("%r: %s" % (k, "missing" if a is None else "unexpected " + describe(a)))
                continue
            if a[0] != e[0] or a[2] != e[2]:
                diffs.append("%r: %s, expected %s" % (k, describe(a), describe(e)))
            elif check_modes and e[1] is not None and a[1] != e[1]:
                diffs.append("%r: mode %o, expected %o" % (k, a[1], e[1]))
            elif check_times and e[3] is not None and a[3] != e[3]:
                diffs.append("%r: mtime %d, expected %d" % (k, a[3], e[3]))
        self.assertEqual(diffs, [], what)

    # ------------------------------------------------------------ the check of one producer

    def check_producer(self, producer, data=None):
        if data is None:
            data, members = self.archive(producer.key)
        else:
            members, _end = parse_zip(data)
        view = self.source_view(producer)

        # The archive against the source: every source path is a member, and
        # modes (where the producer stores Unix ones) and times are the
        # source's.  A failure here is a producer quirk, not a stub fault.
        for m in members:
            rel = m.name.rstrip(b"/")
            if rel not in view or refusal(m) is not None:
                continue
            t, mode, _d, mtime = view[rel]
            if t == "l":
                continue
            if m.host in (2, 3) and (m.attr >> 16):
                self.assertEqual(stat.S_IMODE(file_mode(m)), mode, "mode stored for %r" % m.name)
            self.assertEqual(archive_mtime(m), mtime, "time stored for %r" % m.name)

        def link_target(m):
            return view[m.name][2].encode()

        t_status, t_out = expected_test_run(members)
        x_status, x_out, x_err, created = expected_extract_run(members, link_target)
        expected = self.expected_tree(view, members, created)

        reference = None
        if self.bsdtar and x_status == 0:
            bdir = os.path.join(self.tmp, "bsdtar")
            os.makedirs(bdir)
            zpath = os.path.join(self.tmp, "archive.zip")
            with open(zpath, "wb") as f:
                f.write(data)
            check_call([self.bsdtar, "-xpf", zpath, "-C", bdir])
            conv = members[0]
            reference = {local_path(stored_name(conv, k)): v for k, v in extracted_tree(bdir).items()}
            shutil.rmtree(bdir)
            os.unlink(zpath)

        unix_modes = all(m.host in (2, 3) and (m.attr >> 16) for m in members)
        for way in WAYS:
            path = self.bundle(way, data)
            with self.subTest(way=way, run="-t"):
                r = harness.run(path, ["-t"], timeout=300)
                self.assertEqual(r.err, b"")
                self.assertSameLines(r.out, t_out, "-t output")
                self.assertEqual(r.status, t_status)
            if way == "padded_adjusted":
                os.unlink(path)
                continue

            with self.subTest(way=way, run="extract"):
                dest = os.path.join(self.tmp, way + "-out")
                os.makedirs(dest)
                r = harness.run(path, [], cwd=dest, timeout=300)
                actual = extracted_tree(dest)
                shutil.rmtree(dest)
                self.compare_trees(actual, expected, "extracted tree against the source")
                if reference is not None:
                    # bsdtar gives implicit directories and DOS-host entries
                    # modes of its own, and does not restore directory times
                    # in every case: compare bytes, types and link targets,
                    # and modes where the archive holds Unix ones.
                    self.compare_trees(actual, reference, "extracted tree against bsdtar's",
                                       check_modes=unix_modes, check_times=False)
                del actual
                self.assertSameLines(r.err, x_err, "extraction messages")
                self.assertSameLines(r.out, x_out, "extraction output")
                self.assertEqual(r.status, x_status)

            with self.subTest(way=way, run="-p"):
                for m in members:
                    if m.name not in PRINTED and len(members) > 1:
                        continue
                    if refusal(m) is not None:
                        continue
                    t, _mode, content, _mt = view[m.name]
                    want = content.encode() if t == "l" else content
                    r = harness.run(path, ["-p", stored_name(m)], timeout=300)
                    self.assertEqual((r.status, r.err), (0, b""), "-p %r" % m.name)
                    self.assertTrue(r.out == want, "-p %r: %d bytes, expected %d" % (
                        m.name, len(r.out), len(want)))
            os.unlink(path)

    # ------------------------------------------------------------ pigz

    def check_pigz(self, producer):
        """pigz --zip writes a ZIP64 local header and descriptor and claims
        version 4.5, which the stub reads; the entry (pigz's deflate stream of
        independently compressed chunks) is checked like any other."""
        data, members = self.archive(producer.key)
        self.assertEqual(len(members), 1)
        self.check_producer(producer, data)


    # ------------------------------------------------------------ the packer's own adjustment

    def test_packer_adjust_matches(self):
        """The packer's --adjust bundle is the stub followed by the archive of
        the unadjusted bundle with every offset raised by the stub's length."""
        cmd, why = pack_command()
        if cmd is None:
            self.skipTest(why)
        data, _members = self.archive("packer_default")
        bundle = os.path.join(self.tmp, "adjusted.run")
        check_call(cmd + ["-q", "--adjust", "-C", "--stub", harness.stub_path(), "-o", bundle, self.src])
        with open(bundle, "rb") as f:
            got = f.read()
        want = harness.stub_bytes() + adjust_offsets(data, harness.stub_len())
        self.assertTrue(got == want, "the --adjust bundle (%d bytes) differs from the stub and the "
                        "adjusted archive (%d bytes)" % (len(got), len(want)))
        self.assertTrue(os.access(bundle, os.X_OK))
        r = harness.run(bundle, ["-qq", "-t"], name="adjusted.run")
        self.assertEqual((r.status, r.out, r.err), (0, b"", b""))

    # ------------------------------------------------------------ DOS-host names

    def test_jar_dos_host_utf8_names(self):
        """UTF-8 names from jar (a DOS host) keep their bytes.

        jar marks its entries as made on a DOS host and flags their names as
        UTF-8.  Names from DOS hosts normally go through the code-page
        conversion, but a name flagged as UTF-8 is not in a code page: it is
        extracted under its own bytes."""
        exe = find_tool("jar")
        if exe is None:
            self.skipTest("jar is not installed (Debian package default-jdk-headless; scripts/deps.sh installs it)")
        zpath = os.path.join(self.tmp, "names.zip")
        check_call([exe, "cfM", zpath, "names"], cwd=self.src)
        with open(zpath, "rb") as f:
            data = f.read()
        members, _end = parse_zip(data)
        os.unlink(zpath)
        cafe = conformance_tree.UTF8_NAMES[0].encode()
        nihongo = conformance_tree.UTF8_NAMES[1].encode()
        self.assertEqual({m.host for m in members}, {0})
        self.assertIn(cafe, [stored_name(m) for m in members])
        self.assertIn(nihongo, [stored_name(m) for m in members])
        view = self.source["tree"]

        path = harness.make_bundle(self.tmp, data)
        status, out = expected_test_run(members)
        r = harness.run(path, ["-t"])
        self.assertEqual((r.status, r.err), (status, b""))
        self.assertSameLines(r.out, out, "-t output")

        dest = os.path.join(self.tmp, "out")
        os.makedirs(dest)
        status, out, err, created = expected_extract_run(members, None)
        r = harness.run(path, [], cwd=dest)
        self.assertEqual((r.status, r.err), (status, err))
        self.assertSameLines(r.out, out, "extraction output")
        got = extracted_tree(dest)
        self.assertEqual(got.get(cafe, (None, None, None))[2], view[conformance_tree.UTF8_NAMES[0].encode()][2])
        self.assertEqual(got.get(nihongo, (None, None, None))[2], view[conformance_tree.UTF8_NAMES[1].encode()][2])

        r = harness.run(path, ["-p", nihongo])
        self.assertEqual((r.status, r.out, r.err), (0, view[conformance_tree.UTF8_NAMES[1].encode()][2], b""))


class UnsupportedEntries(harness.BundleTestCase):
    """7z entries that the stub cannot handle: other compression methods and
    encryption.  7z raises the version needed for every method but stored
    and deflated (BZip2 4.6, Deflate64 2.1, LZMA 6.3) and for AES (5.1), and
    the version check comes first, so those entries are refused for their
    version.  With the central version lowered to 2.0 the same entries reach
    the method check (AES entries carry method 99, which is checked before
    the encryption flag); ZipCrypto entries keep method 0 or 8 and version
    2.0 and are refused as encrypted."""

    @classmethod
    def setUpClass(cls):
        harness.stub_path()
        cls.sevenzip = find_tool("7z")
        cls.work = tempfile.mkdtemp(prefix="vexil-unsupported-")
        cls.src = conformance_tree.build(os.path.join(cls.work, "src"), big_size=64 * 1024)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def seven(self, *steps):
        """An archive made by one or more `7z a` runs: (options, paths) each."""
        if self.sevenzip is None:
            self.skipTest("7z is not installed (Debian package 7zip; scripts/deps.sh installs it)")
        out = os.path.join(self.tmp, "made.zip")
        for options, paths in steps:
            check_call([self.sevenzip, "a", "-tzip", "-bd", *options, out, *paths], cwd=self.src)
        with open(out, "rb") as f:
            data = f.read()
        os.unlink(out)
        return data

    def run_both(self, data, name):
        """-t and an extraction of the bundle, checked against the model;
        returns (the extracted tree, the members)."""
        members, _end = parse_zip(data)
        d = self.subdir(name)
        path = harness.make_bundle(d, data)
        status, out = expected_test_run(members)
        r = harness.run(path, ["-t"])
        self.assertEqual(r.err, b"")
        self.assertSameLines(r.out, out, "-t output")
        self.assertEqual(r.status, status)
        dest = self.subdir(name + "-out")
        status, out, err, _created = expected_extract_run(members, None)
        r = harness.run(path, [], cwd=dest)
        self.assertSameLines(r.err, err, "extraction messages")
        self.assertSameLines(r.out, out, "extraction output")
        self.assertEqual(r.status, status)
        return extracted_tree(dest), members

    assertSameLines = Conformance.assertSameLines

    def expect_refusals(self, members, message):
        """Every member's refusal is `message` (given the padded name)."""
        for m in members:
            self.assertEqual(refusal(m), b"   skipping: %-22s  " % m.name + message + b"\n", m.name)

    def test_other_methods(self):
        # (7z options, method number, version needed that 7z writes): the version is one
        # the stub reads, the method is not.
        for options, method, need in ((["-mm=BZip2"], 12, 46), (["-mm=Deflate64"], 9, 21)):
            with self.subTest(method=method):
                data = self.seven((options, ["text/lf.txt", "text/crlf.txt"]))
                members, _end = parse_zip(data)
                self.assertEqual([(m.method, m.need) for m in members], [(method, need)] * 2)
                self.expect_refusals(members, b"unsupported compression method %d" % method)
                tree, _m = self.run_both(data, "m%d" % method)
                self.assertEqual(tree, {})
                data = lower_version_needed(data)
                members, _end = parse_zip(data)
                self.expect_refusals(members, b"unsupported compression method %d" % method)
                tree, _m = self.run_both(data, "m%d-lowered" % method)
                self.assertEqual(tree, {})

    def test_other_methods_among_deflated_entries(self):
        # Two BZip2 entries, then two deflated ones added to the same archive:
        # the deflated ones are tested and extracted, the run ends with 1.
        data = self.seven((["-mm=BZip2"], ["text/lf.txt", "text/crlf.txt"]),
                          (["-mm=Deflate"], ["text/mixed.txt", "bin/all_bytes.bin"]))
        for lowered in (False, True):
            with self.subTest(lowered=lowered):
                if lowered:
                    data = lower_version_needed(data)
                members, _end = parse_zip(data)
                self.assertEqual(sorted(m.method for m in members), [8, 8, 12, 12])
                self.assertEqual(run_status(2, 2), 1)
                tree, _m = self.run_both(data, "mixed-%s" % lowered)
                src = btree(self.src)
                self.assertEqual({k: v[2] for k, v in tree.items() if v[0] == "f"},
                                 {k: src[k][2] for k in (b"text/mixed.txt", b"bin/all_bytes.bin")})

    def test_zipcrypto(self):
        # A deflated and a stored encrypted file: both refused, status 81.
        data = self.seven((["-pSECRET", "-mm=Deflate"], ["text/lf.txt", "text/one line.txt"]))
        members, _end = parse_zip(data)
        self.assertEqual(sorted((m.method, m.flags & 1, m.need) for m in members), [(0, 1, 20), (8, 1, 20)])
        self.expect_refusals(members, b"encrypted (not supported)")
        tree, _m = self.run_both(data, "zipcrypto")
        self.assertEqual(tree, {})

    def test_zipcrypto_beside_directories(self):
        # 7z does not encrypt directory entries: they are handled, the empty
        # encrypted file is refused, and the run ends with 1.
        data = self.seven((["-pSECRET"], ["empty"]))
        members, _end = parse_zip(data)
        self.assertEqual([(m.name, m.flags & 1) for m in members],
                         [(b"empty/", 0), (b"empty/empty.txt", 1), (b"empty/empty_dir/", 0)])
        tree, _m = self.run_both(data, "zipcrypto-dirs")
        self.assertEqual(sorted(tree), [b"empty", b"empty/empty_dir"])

    def test_aes(self):
        data = self.seven((["-pSECRET", "-mem=AES256"], ["text/lf.txt"]))
        members, _end = parse_zip(data)
        self.assertEqual([(m.method, m.flags & 1, m.need) for m in members], [(99, 1, 51)])
        self.expect_refusals(members, b"unsupported compression method 99")
        tree, _m = self.run_both(data, "aes")
        self.assertEqual(tree, {})
        data = lower_version_needed(data)
        members, _end = parse_zip(data)
        self.expect_refusals(members, b"unsupported compression method 99")
        tree, _m = self.run_both(data, "aes-lowered")
        self.assertEqual(tree, {})


def _make_test(producer):
    if producer.key.startswith("pigz"):
        def test(self):
            self.check_pigz(producer)
    else:
        def test(self):
            self.check_producer(producer)
    test.__name__ = "test_" + producer.key
    test.__doc__ = "Archive written by %s: tested in four layouts, extracted and printed in three." % producer.key
    return test


for _p in PRODUCERS:
    setattr(Conformance, "test_" + _p.key, _make_test(_p))


if __name__ == "__main__":
    unittest.main()
