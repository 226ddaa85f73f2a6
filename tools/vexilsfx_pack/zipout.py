"""Writing a new archive for a tree: each entry's local header and data, then the
central directory and the end record, with the ZIP64 records only where a size, an
offset or the count of entries does not fit the classic fields.

Files are read and compressed (deflate or LZMA) by a pool of threads ahead of the
writer, which puts their data out in the entries' order; the result is the same for
any number of threads, since each file is compressed on its own, in the same chunks."""

from __future__ import annotations

import collections
import lzma
import os
import stat
import struct
import tempfile
import zlib
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from typing import IO, BinaryIO, Callable, Deque, List, Optional, Protocol, Set, Tuple, Union

from . import layout as L
from .report import PackError, Progress, Reporter, show
from .times import dos_datetime, fits_int32, stored_times
from .tree import Entry, Kind, kind_of, open_entry

CHUNK = 1 << 20
# Files up to POOL_FILE bytes are read and deflated in memory by the pool; larger ones
# are deflated by the pool into unnamed temporary files beside the output, which the
# writer copies in.  The pool holds at most POOL_BYTES of files in memory (and at
# least one file), so memory stays bounded whatever the tree.  Stored (-0), large
# files are streamed by the writer itself.
POOL_FILE = 16 << 20
POOL_BYTES = 256 << 20

# Bytes that mark a file as binary for the text bit of the internal attributes:
# the control characters other than TAB, LF, VT, FF, CR and ESC.
BINARY_BYTES = bytes(list(range(0x00, 0x09)) + list(range(0x0E, 0x1B)) + list(range(0x1C, 0x20)))


class BundleFile:
    """The temporary output file.  The ZIP data are written from position start on
    (behind the stub and the settings), and the stub is copied in front of them at
    the end, so that a refusal costs no copy of the stub.  base is what recorded
    offsets count in front of the ZIP data: start with --adjust, else 0."""

    def __init__(self, f: BinaryIO, start: int, base: int) -> None:
        self.f = f
        self.start = start
        self.base = base
        f.seek(start)

    def tell(self) -> int:
        return self.f.tell()

    def offset(self, pos: Optional[int] = None) -> int:
        """The archive offset recorded for file position pos (default: here)."""
        if pos is None:
            pos = self.f.tell()
        return pos - self.start + self.base

    def write(self, data: bytes) -> None:
        self.f.write(data)


def ut_extras(e: Entry, mtime: int, report: Reporter) -> Tuple[bytes, bytes]:
    """The "UT" blocks for the local and the central header (modification and access
    time in the local one, modification time only in the central one)."""
    if not fits_int32(mtime):
        report.warn("%s: the modification time does not fit in 32 bits; only the DOS time is stored"
                    % show(e.name))
        return b"", b""
    flags = L.UT_MTIME
    data = struct.pack("<i", mtime)
    # The access time stored is the modification time (see stored_times).  A link's
    # times are left at the modification time alone, as bundles always stored them.
    if not stat.S_ISLNK(e.st.st_mode):
        flags |= L.UT_ATIME
        data += struct.pack("<i", mtime)
    local = L.extra_block(L.EXTRA_UT, bytes([flags]) + data)
    central = L.extra_block(L.EXTRA_UT, struct.pack("<Bi", flags, mtime))
    return local, central


def ux_extras(e: Entry, with_owner: bool) -> Tuple[bytes, bytes]:
    if not with_owner or e.st.st_uid > 0xFFFF or e.st.st_gid > 0xFFFF:
        return b"", b""
    return L.extra_block(L.EXTRA_UX, struct.pack("<HH", e.st.st_uid, e.st.st_gid)), L.extra_block(L.EXTRA_UX, b"")


def level_flags(level: int) -> int:
    """General-purpose bits 1 and 2 of a deflated entry: the compression effort."""
    if level >= 8:
        return L.FLAG_DEFLATE_MAX
    if level == 2:
        return L.FLAG_DEFLATE_FAST
    if level == 1:
        return L.FLAG_DEFLATE_FASTEST
    return 0


def name_flags(name: bytes) -> int:
    """FLAG_UTF8 for a name that is not ASCII but valid UTF-8."""
    if any(c >= 0x80 for c in name):
        try:
            name.decode("utf-8")
            return L.FLAG_UTF8
        except UnicodeDecodeError:
            pass
    return 0


def external_attributes(st: os.stat_result, kind: Kind) -> int:
    """The Unix mode, file type included, in the high 16 bits, and the DOS bits."""
    mode = stat.S_IFMT(st.st_mode) | stat.S_IMODE(st.st_mode)
    attr = (mode << 16) & 0xFFFF0000
    if not st.st_mode & stat.S_IWUSR:
        attr |= L.DOS_ATTR_READONLY
    if kind is Kind.DIR:
        attr |= L.DOS_ATTR_DIR
    return attr


def is_binary(chunk: bytes) -> bool:
    return len(chunk.translate(None, BINARY_BYTES)) != len(chunk)


def zip64_values(usize: int, csize: int, offset: int) -> List[int]:
    """The values that need the ZIP64 block of a central header, in its order."""
    return [v for v in (usize, csize, offset) if v >= L.MAX32]


def open_file(e: Entry) -> int:
    """A descriptor of a regular file to pack, opened without following links."""
    fd = open_entry(e, os.O_RDONLY | os.O_NONBLOCK)
    mode = os.fstat(fd).st_mode
    if not stat.S_ISREG(mode):
        os.close(fd)
        raise PackError("%s: the file changed into a %s while it was packed" % (show(e.path), kind_of(mode).value))
    return fd


class Compressor(Protocol):
    """What a zlib compressor does, and LzmaZip alike."""

    def compress(self, data: bytes, /) -> bytes: ...

    def flush(self) -> bytes: ...


def read_data(e: Entry, fd: int, compress: Optional[Compressor], sink: Callable[[bytes], object],
              keep: Optional[Callable[[bytes], object]] = None) -> Tuple[int, int, int, bool]:
    """Read the open file fd from its start, passing what is to be stored to sink:
    deflated when compress is given, else as it is; keep, when given, gets the
    data as read.  Returns (crc, uncompressed size, stored size, is text)."""
    crc = 0
    usize = 0
    csize = 0
    text = True
    try:
        os.lseek(fd, 0, os.SEEK_SET)
        while True:
            chunk = os.read(fd, CHUNK)
            if not chunk:
                break
            usize += len(chunk)
            crc = zlib.crc32(chunk, crc)
            if text and is_binary(chunk):
                text = False
            if keep is not None:
                keep(chunk)
            data = compress.compress(chunk) if compress else chunk
            if data:
                sink(data)
                csize += len(data)
    except OSError as err:
        raise PackError("%s: cannot read: %s" % (show(e.path), err.strerror))
    if compress:
        data = compress.flush()
        sink(data)
        csize += len(data)
    return crc, usize, csize, text and usize > 0


@dataclass(frozen=True)
class Compression:
    """How files are compressed: method "deflate", "lzma", "store" or "best" (deflate
    and LZMA tried, the smaller kept), and the deflate level."""
    method: str = "deflate"
    level: int = 6

    @property
    def stores_all(self) -> bool:
        return self.method == "store" or (self.method == "deflate" and self.level == 0)

    def methods(self) -> List[int]:
        """The methods to try, in the order in which a tie is decided."""
        if self.stores_all:
            return []
        if self.method == "best":
            return [L.METHOD_DEFLATED, L.METHOD_LZMA]
        return [L.METHOD_LZMA if self.method == "lzma" else L.METHOD_DEFLATED]


def deflater(level: int) -> Compressor:
    return zlib.compressobj(level, zlib.DEFLATED, -15)


# LZMA entries: preset 9 with the dictionary cut to the file's size (so that the stub
# needs a window no larger than the file), 4 KiB at least, as the format has it. The
# extreme variant of preset 9 does not pay: 0.02 % smaller on text (Python's and Perl's
# libraries), 0.15 % larger on shared libraries, and 12 % slower on both.
LZMA_PRESET = 9
LZMA_DICT_MAX = 64 << 20
LZMA_DICT_MIN = 4096
LZMA_LC, LZMA_LP, LZMA_PB = 3, 0, 2
# The version of the LZMA coder that the entry's header names, as Python's zipfile
# writes it.
LZMA_CODER_VERSION = (9, 4)


class LzmaZip:
    """An LZMA entry's data: the coder's version, the size of the properties and the
    properties, then a raw LZMA stream that ends with the end marker.  The same
    interface as a zlib compressor."""

    def __init__(self, size: int) -> None:
        dict_size = max(LZMA_DICT_MIN, min(size, LZMA_DICT_MAX))
        filt = {"id": lzma.FILTER_LZMA1, "preset": LZMA_PRESET, "dict_size": dict_size,
                "lc": LZMA_LC, "lp": LZMA_LP, "pb": LZMA_PB}
        self.c = lzma.LZMACompressor(lzma.FORMAT_RAW, filters=[filt])
        props = bytes([(LZMA_PB * 5 + LZMA_LP) * 9 + LZMA_LC]) + struct.pack("<I", dict_size)
        self.head = bytes(LZMA_CODER_VERSION) + struct.pack("<H", len(props)) + props

    def _with_head(self, data: bytes) -> bytes:
        if self.head:
            data, self.head = self.head + data, b""
        return data

    def compress(self, chunk: bytes) -> bytes:
        return self._with_head(self.c.compress(chunk))

    def flush(self) -> bytes:
        return self._with_head(self.c.flush())


def compressor(method: int, comp: Compression, size: int) -> Compressor:
    if method == L.METHOD_LZMA:
        return LzmaZip(size)
    return deflater(comp.level)


@dataclass
class Packed:
    """A file's data as they are to be stored: the method, the CRC, the uncompressed and
    the stored size, whether the file is text, and the data themselves (chunks in
    memory, or an unnamed temporary file)."""
    method: int
    crc: int
    usize: int
    csize: int
    text: bool
    data: Union[List[bytes], IO[bytes]]


def pack_in_memory(e: Entry, comp: Compression) -> Packed:
    """A file's data to store, read and compressed whole (a task of the pool): with
    the method that gives the fewest bytes, or stored when none shrinks them.
    The data are chunks in memory."""
    fd = open_file(e)
    try:
        methods = comp.methods()
        if not methods:
            stored: List[bytes] = []
            crc, usize, csize, text = read_data(e, fd, None, stored.append)
            return Packed(L.METHOD_STORED, crc, usize, csize, text, stored)
        raw: List[bytes] = []
        best: Optional[Tuple[int, int, List[bytes]]] = None
        for method in methods:
            out: List[bytes] = []
            if not raw:
                crc, usize, csize, text = read_data(e, fd, compressor(method, comp, e.st.st_size), out.append,
                                                    raw.append)
            else:
                c = compressor(method, comp, usize)
                out = [c.compress(b"".join(raw)), c.flush()]
                csize = len(out[0]) + len(out[1])
            if csize < usize and (best is None or csize < best[1]):
                best = (method, csize, out)
        if best is None:
            return Packed(L.METHOD_STORED, crc, usize, usize, text, raw)
        return Packed(best[0], crc, usize, best[1], text, best[2])
    finally:
        os.close(fd)


def make_spool(spool_dir: str) -> IO[bytes]:
    try:
        return tempfile.TemporaryFile(dir=spool_dir)
    except OSError as err:
        raise PackError("cannot make a temporary file in %s: %s" % (spool_dir, err.strerror))


def pack_to_spool(e: Entry, comp: Compression, spool_dir: str) -> Packed:
    """A large file's data to store, compressed into an unnamed temporary file (a
    task of the pool) with the method that gives the fewest bytes; stored instead
    when none shrinks them.  The data are the temporary file."""
    spool = make_spool(spool_dir)
    other: Optional[IO[bytes]] = None
    try:
        fd = open_file(e)
        try:
            best: Optional[Tuple[int, int]] = None
            seen: Optional[Tuple[int, int]] = None
            for method in comp.methods():
                if other is None:
                    other = make_spool(spool_dir)
                other.seek(0)
                other.truncate()
                crc, usize, csize, text = read_data(e, fd, compressor(method, comp, e.st.st_size), other.write)
                if seen is not None and seen != (crc, usize):
                    raise PackError("%s: the file changed while it was packed" % show(e.path))
                seen = (crc, usize)
                if csize < usize and (best is None or csize < best[1]):
                    best = (method, csize)
                    spool, other = other, spool
            if best is None:
                # Nothing shrank the data: store them instead.
                spool.seek(0)
                spool.truncate()
                crc2, usize2, csize, text = read_data(e, fd, None, spool.write)
                if seen is not None and (crc2, usize2) != seen:
                    raise PackError("%s: the file changed while it was packed" % show(e.path))
                crc, usize = crc2, usize2
                method = L.METHOD_STORED
            else:
                method, csize = best
        finally:
            os.close(fd)
        if other is not None:
            other.close()
        spool.seek(0)
        return Packed(method, crc, usize, csize, text, spool)
    except OSError as err:
        spool.close()
        if other is not None:
            other.close()
        raise PackError("writing a temporary file in %s: %s" % (spool_dir, err.strerror))
    except BaseException:
        spool.close()
        if other is not None:
            other.close()
        raise


class Prefetch:
    """The pool's results for the files, handed out in the entries' order."""

    def __init__(self, entries: List[Entry], comp: Compression, jobs: int, spool_dir: str) -> None:
        self.todo = [e for e in entries
                     if e.kind is Kind.FILE and (not comp.stores_all or e.st.st_size <= POOL_FILE)]
        self.comp = comp
        self.jobs = jobs
        self.spool_dir = spool_dir
        self.pool = ThreadPoolExecutor(max_workers=jobs) if self.todo else None
        self.pending: Deque[Tuple[Entry, Future[Packed]]] = collections.deque()
        self.next = 0
        self.bytes = 0
        self.wanted: Set[int] = set(id(e) for e in self.todo)

    def takes(self, e: Entry) -> bool:
        return id(e) in self.wanted

    @staticmethod
    def in_memory(e: Entry) -> bool:
        return e.st.st_size <= POOL_FILE

    def fill(self) -> None:
        while self.next < len(self.todo) and len(self.pending) < 4 * self.jobs:
            e = self.todo[self.next]
            if self.in_memory(e):
                if self.pending and self.bytes + e.st.st_size > POOL_BYTES:
                    break
                self.bytes += e.st.st_size
                assert self.pool is not None
                future = self.pool.submit(pack_in_memory, e, self.comp)
            else:
                assert self.pool is not None
                future = self.pool.submit(pack_to_spool, e, self.comp, self.spool_dir)
            self.next += 1
            self.pending.append((e, future))

    def get(self, e: Entry) -> Packed:
        self.fill()
        done, future = self.pending.popleft()
        assert done is e, "files handed out out of order"
        if self.in_memory(e):
            self.bytes -= e.st.st_size
        result = future.result()
        self.fill()
        return result

    def close(self) -> None:
        if self.pool is None:
            return
        self.pool.shutdown(wait=True, cancel_futures=True)
        # Temporary files of results never handed out.
        for _, future in self.pending:
            if not future.cancelled() and future.exception() is None:
                data = future.result().data
                if not isinstance(data, list):
                    data.close()


class TreeWriter:
    def __init__(self, out: BundleFile, comp: Compression, with_owner: bool, report: Reporter,
                 epoch: Optional[int] = None, progress: Optional[Progress] = None) -> None:
        self.out = out
        self.comp = comp
        self.with_owner = with_owner
        self.report = report
        self.epoch = epoch
        self.progress = progress
        self.central: List[bytes] = []

    def stream_file(self, e: Entry) -> Tuple[int, int, int, int, bool]:
        """Write a large file's data straight to the output, stored; returns (method,
        crc, usize, csize, text)."""
        fd = open_file(e)
        try:
            crc, usize, csize, text = read_data(e, fd, None, self.out.write)
            return L.METHOD_STORED, crc, usize, csize, text
        finally:
            os.close(fd)

    def write_all(self, entries: List[Entry], comment: bytes, jobs: int, spool_dir: str) -> None:
        prefetch = Prefetch(entries, self.comp, jobs, spool_dir)
        try:
            for e in entries:
                self.add(e, prefetch)
        finally:
            prefetch.close()
        self.finish(comment)

    def add(self, e: Entry, prefetch: Prefetch) -> None:
        name = e.name
        flags = name_flags(name)
        mtime, _ = stored_times(e.st, self.epoch)
        ddate, dtime = dos_datetime(mtime)
        ut_local, ut_central = ut_extras(e, mtime, self.report)
        ux_local, ux_central = ux_extras(e, self.with_owner)
        ext_attr = external_attributes(e.st, e.kind)

        pooled: Optional[Packed] = None
        if e.kind is Kind.FILE and prefetch.takes(e):
            pooled = prefetch.get(e)
        pos = self.out.tell()
        offset = self.out.offset(pos)
        # The local header holds both 64-bit sizes when the file may reach 4 GiB; it
        # is written before the data and again, with the same length, behind them.
        hint = pooled.usize if pooled is not None else e.st.st_size if e.kind is Kind.FILE else 0
        local64 = hint >= L.MAX32
        zip64_local = L.zip64_extra([0, 0]) if local64 else b""
        extra_local = zip64_local + ut_local + ux_local
        self.out.write(L.local_header(L.VERSION_STORED, 0, flags, L.METHOD_STORED, dtime, ddate, 0, 0, 0,
                                      name, extra_local))
        text = False
        if pooled is not None:
            method, crc, usize, csize, text, data = (pooled.method, pooled.crc, pooled.usize, pooled.csize,
                                                     pooled.text, pooled.data)
            if isinstance(data, list):
                for c in data:
                    self.out.write(c)
            else:
                with data:
                    while True:
                        c = data.read(CHUNK)
                        if not c:
                            break
                        self.out.write(c)
        elif e.kind is Kind.FILE:
            method, crc, usize, csize, text = self.stream_file(e)
        else:
            body = e.target if e.kind is Kind.LINK and e.target is not None else b""
            self.out.write(body)
            method, crc, csize, usize = L.METHOD_STORED, zlib.crc32(body), len(body), len(body)
        if usize >= L.MAX32 and not local64:
            raise PackError("%s: the file grew to 4 GiB or more while it was packed" % show(e.path))
        if method == L.METHOD_DEFLATED:
            flags |= level_flags(self.comp.level)
        elif method == L.METHOD_LZMA:
            flags |= L.FLAG_LZMA_END_MARKER
        wide = zip64_values(usize, csize, offset)
        if method == L.METHOD_LZMA:
            need = L.VERSION_LZMA
        elif local64 or wide:
            need = L.VERSION_ZIP64
        else:
            need = L.VERSION_DEFLATED if method == L.METHOD_DEFLATED else L.VERSION_STORED
        end = self.out.tell()
        # Now that the sizes and the CRC are known, write the header again in place.
        if local64:
            extra_local = L.zip64_extra([usize, csize]) + ut_local + ux_local
            lcsize = lusize = L.MAX32
        else:
            lcsize, lusize = csize, usize
        self.out.f.seek(pos)
        self.out.f.write(L.local_header(need, 0, flags, method, dtime, ddate, crc, lcsize, lusize,
                                        name, extra_local))
        self.out.f.seek(end)

        self.central.append(L.central_header(
            L.VERSION_MADE_BY, L.HOST_UNIX, need, 0, flags, method, dtime, ddate, crc,
            min(csize, L.MAX32), min(usize, L.MAX32), name, L.zip64_extra(wide) + ut_central + ux_central,
            b"", 0, 1 if text else 0, ext_attr, min(offset, L.MAX32)))
        if method != L.METHOD_STORED:
            what = "deflated" if method == L.METHOD_DEFLATED else "LZMA"
            self.report.info("  adding: %s (%s %d%%)" % (show(name), what, 100 - (100 * csize // usize)))
        else:
            self.report.info("  adding: %s (stored)" % show(name))
        if self.progress is not None:
            self.progress.step(e.kind is Kind.FILE, usize if e.kind is Kind.FILE else 0)

    def finish(self, comment: bytes) -> None:
        cd_pos = self.out.tell()
        for rec in self.central:
            self.out.write(rec)
        cd_size = self.out.tell() - cd_pos
        cd_offset = self.out.offset(cd_pos)
        n = len(self.central)
        if n > L.MAX16 or cd_size >= L.MAX32 or cd_offset >= L.MAX32:
            end64 = self.out.offset()
            self.out.write(L.end64_record(n, cd_size, cd_offset))
            self.out.write(L.end64_locator(end64))
        self.out.write(L.end_record(0, 0, min(n, L.MAX16), min(n, L.MAX16), min(cd_size, L.MAX32),
                                    min(cd_offset, L.MAX32), comment))
