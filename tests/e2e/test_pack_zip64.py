"""Big bundles from the packer: the ZIP64 records appear exactly where a size, an
offset or the count of entries outgrows the classic fields, and zipfile, 7z and bsdtar
read the result.  Files of 4 GiB are sparse, so the tests write little; they skip
when the file system lacks the room for what they must write."""

import os
import shutil
import struct
import subprocess
import unittest
import zipfile
import zlib

import harness
import zipwriter
from harness import FAKE_STUB, PackerCase, Parsed, extra_blocks, need_tool, seven_zip
from vexilsfx_pack import layout as L
from vexilsfx_pack import settings as S

GIB = 1 << 30
MAX32 = 0xFFFFFFFF


def zip64_block(extra):
    return extra_blocks(extra).get(L.EXTRA_ZIP64)


class Zip64Bundles(PackerCase):
    def need_room(self, nbytes):
        st = os.statvfs(self.tmp)
        if st.f_bavail * st.f_frsize < nbytes + GIB:
            self.skipTest("%d bytes free in %s; this test writes about %d" % (st.f_bavail * st.f_frsize, self.tmp, nbytes))

    def sparse(self, path, size):
        try:
            with open(path, "wb") as f:
                f.truncate(size)
        except OSError as e:
            self.skipTest("the file system refuses a sparse file of %d bytes: %s" % (size, e))

    def read_tail(self, name, n):
        with open(os.path.join(self.tmp, name), "rb") as f:
            f.seek(-n, os.SEEK_END)
            return f.read()

    def readers_agree(self, run, names, test_data=True):
        """zipfile, bsdtar and 7z all list (and test) the bundle."""
        path = os.path.join(self.tmp, run)
        with zipfile.ZipFile(path) as z:
            self.assertEqual(sorted(z.namelist()), sorted(names))
            if test_data:
                self.assertIsNone(z.testzip())
        r = subprocess.run([need_tool("bsdtar", "libarchive-tools"), "-tf", path], capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(r.stdout.decode().splitlines()), sorted(names))
        r = subprocess.run([seven_zip(), "t", path], capture_output=True, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(b"Everything is Ok", r.stdout)

    def test_entry_of_more_than_4_gib(self):
        self.need_room(64 << 20)
        d = os.path.join(self.tmp, "d")
        os.mkdir(d)
        size = 4 * GIB + 4096
        self.sparse(os.path.join(d, "big"), size)
        with open(os.path.join(d, "small.txt"), "wb") as f:
            f.write(b"after the big one\n")
        self.pack("-1", "-o", "b.run", "d")
        data = self.read("b.run")
        self.assertLess(len(data), 64 << 20)
        p = Parsed(data)
        by_name = {c["name"]: c for c in p.central}
        big = by_name[b"d/big"]
        # Central: only the uncompressed size outgrows its field.
        self.assertEqual((big["need"], big["usize"], big["method"]), (45, MAX32, 8))
        self.assertLess(big["csize"], MAX32)
        self.assertEqual(zip64_block(big["extra"]), struct.pack("<Q", size))
        # Local: both sizes in the ZIP64 block, both classic fields all ones.
        loc = p.local(big)
        self.assertEqual((loc["need"], loc["usize"], loc["csize"]), (45, MAX32, MAX32))
        self.assertEqual(zip64_block(loc["extra"]), struct.pack("<QQ", size, big["csize"]))
        # Everything else stays classic, and so does the end of the archive.
        for name in (b"d/", b"d/small.txt"):
            self.assertIsNone(zip64_block(by_name[name]["extra"]))
            self.assertIn(by_name[name]["need"], (10, 20))
        self.assertNotIn(L.SIG_END64_LOCATOR, data[p.end_pos - 20:p.end_pos])
        with zipfile.ZipFile(os.path.join(self.tmp, "b.run")) as z:
            self.assertEqual(z.getinfo("d/big").file_size, size)
            self.assertEqual(z.read("d/small.txt"), b"after the big one\n")
            crc = 0
            with z.open("d/big") as f:
                while True:
                    chunk = f.read(64 << 20)
                    if not chunk:
                        break
                    crc = zlib.crc32(chunk, crc)
            self.assertEqual(crc, big["crc"])
        self.readers_agree("b.run", ["d/", "d/big", "d/small.txt"], test_data=False)

    def test_offsets_beyond_4_gib(self):
        # A stored sparse file of 4 GiB puts the next local header and the central
        # directory beyond 4 GiB.  With --adjust every offset is a file position,
        # which is what bsdtar takes the ZIP64 locator's offset to be.
        self.need_room(4 * GIB + (16 << 20))
        d = os.path.join(self.tmp, "d")
        os.mkdir(d)
        self.sparse(os.path.join(d, "big"), 4 * GIB)
        with open(os.path.join(d, "z.txt"), "wb") as f:
            f.write(b"z" * 5000)
        self.pack("-0", "--adjust", "-o", "b.run", "d")
        size = os.path.getsize(os.path.join(self.tmp, "b.run"))
        skip = 4 * GIB
        # Parse the part behind the first 4 GiB; its positions count from there.
        p = Parsed(self.read_tail("b.run", size - skip))
        by_name = {c["name"]: c for c in p.central}
        z = by_name[b"d/z.txt"]
        big = by_name[b"d/big"]
        stub = len(FAKE_STUB)
        self.assertEqual((z["offset"], z["need"]), (MAX32, 45))
        (offset,) = struct.unpack("<Q", zip64_block(z["extra"]))
        # Behind "d/" (53 bytes): big's local header, with its ZIP64, UT and Ux blocks.
        self.assertEqual(offset, stub + 53 + 30 + len(b"d/big") + 20 + 13 + 8 + 4 * GIB)
        # The big entry: both sizes in the ZIP64 block, its offset classic.
        self.assertEqual((big["usize"], big["csize"], big["offset"]), (MAX32, MAX32, stub + 53))
        self.assertEqual(zip64_block(big["extra"]), struct.pack("<QQ", 4 * GIB, 4 * GIB))
        # The end: the ZIP64 end record, its locator, and the end record with all
        # ones in the offset it cannot hold.
        self.assertEqual((p.classic_count, p.classic_cd_offset), (3, MAX32))
        self.assertEqual(p.prefix, -skip)
        self.readers_agree("b.run", ["d/", "d/big", "d/z.txt"], test_data=False)
        with zipfile.ZipFile(os.path.join(self.tmp, "b.run")) as zf:
            self.assertEqual(zf.read("d/z.txt"), b"z" * 5000)

    def test_70000_entries(self):
        names = harness.empty_files(os.path.join(self.tmp, "many"), 70000)
        self.pack("-C", "-o", "m.run", "many")
        data = self.read("m.run")
        p = Parsed(data)
        self.assertEqual((p.count, p.classic_count, p.classic_cd_size), (70000, 0xFFFF, p.cd_size))
        end64 = p.end_pos - 20 - 56
        fields = struct.unpack("<4s" + L.END64_FIELDS[1:], data[end64:end64 + 56])
        self.assertEqual(fields[0], L.SIG_END64)
        self.assertEqual(fields[1], 44)
        self.assertEqual(fields[7:10], (70000, 70000, p.cd_size))
        self.assertEqual(data[p.end_pos - 20:p.end_pos], L.end64_locator(end64 - len(FAKE_STUB)))
        # The entries stay classic: the count alone needs the 64-bit records.
        self.assertEqual({c["need"] for c in p.central}, {10})
        self.assertEqual([c for c in p.central if zip64_block(c["extra"])], [])
        with zipfile.ZipFile(os.path.join(self.tmp, "m.run")) as z:
            self.assertEqual(z.namelist(), names)
        r = subprocess.run([seven_zip(), "t", "m.run"], cwd=self.tmp, capture_output=True, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # bsdtar takes the locator's offset for a file position, which only the
        # adjusted bundle gives it.
        self.pack("--adjust", "-C", "-o", "a.run", "many")
        self.readers_agree("a.run", names)


class Zip64Inputs(PackerCase):
    """Existing archives with ZIP64 records are appended as they are; --adjust, which
    would have to rewrite their 64-bit offsets, is refused, and so are damaged ones."""

    def z64(self, leading=b"", name="z64.zip"):
        """A small archive whose end is given by the ZIP64 records (count and offset
        all ones in the end record), as some writers make them for any archive;
        leading: bytes in front of its first entry that its offsets count."""
        entries = [zipwriter.Entry("a.txt", b"hello"), zipwriter.Entry("b.txt", b"world", method=8)]
        layout = {}
        body = zipwriter.build(entries, layout=layout, leading=leading)
        cd_offset, cd_size = layout["cd_offset"], layout["cd_size"]
        data = (body[:layout["end_offset"]] + L.end64_record(2, cd_size, cd_offset)
                + L.end64_locator(cd_offset + cd_size) + L.end_record(0, 0, 0xFFFF, 0xFFFF, cd_size, MAX32, b""))
        with open(os.path.join(self.tmp, name), "wb") as f:
            f.write(data)
        return data

    def test_settings_and_leading_bytes(self):
        # Settings go between the stub and the archive, which is copied as it is; bytes
        # in front of it that its offsets do not count are left out.
        data = self.z64()
        with open(os.path.join(self.tmp, "junk64.zip"), "wb") as f:
            f.write(b"J" * 100 + data)
        rec = S.encode(target=b"dest", verify=True)
        for name in ("z64.zip", "junk64.zip"):
            with self.subTest(zip=name):
                r = self.pack("--target", "dest", "-o", "z.run", name)
                self.assertEqual(b"left out" in r.stderr, name == "junk64.zip", r.stderr)
                out = self.read("z.run")
                self.assertEqual(S.decode(out), {S.TAG_TARGET: b"dest", S.TAG_VERIFY: b""})
                self.assertEqual(out[len(FAKE_STUB):], rec + data)
                with zipfile.ZipFile(os.path.join(self.tmp, "z.run")) as z:
                    self.assertEqual(z.read("b.txt"), b"world")

    def test_appended_as_they_are(self):
        data = self.z64()
        self.pack("-o", "z.run", "z64.zip")
        self.assertEqual(self.read("z.run"), FAKE_STUB + data)
        with zipfile.ZipFile(os.path.join(self.tmp, "z.run")) as z:
            self.assertEqual(z.read("a.txt"), b"hello")
        pigz = shutil.which("pigz")
        if pigz:
            with open(os.path.join(self.tmp, "in.txt"), "wb") as f:
                f.write(b"from pigz\n" * 100)
            r = subprocess.run([pigz, "--zip", "-k", "in.txt"], cwd=self.tmp, capture_output=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.pack("-o", "p.run", "in.txt.zip")
            with zipfile.ZipFile(os.path.join(self.tmp, "p.run")) as z:
                self.assertEqual(z.read("in.txt"), b"from pigz\n" * 100)

    def test_refused(self):
        data = self.z64()
        p = Parsed(data)
        loc = p.end_pos - 20
        end64 = loc - 56
        bad_locator = bytearray(data)
        struct.pack_into("<Q", bad_locator, loc + 8, end64 + 1000)
        bad_sig = bytearray(data)
        bad_sig[end64:end64 + 4] = b"PK\x06\x05"
        bad_count = bytearray(data)
        struct.pack_into("<HH", bad_count, p.end_pos + 8, 1, 1)
        cases = [
            ("loc.zip", bad_locator, [], "its ZIP64 locator points to offset %d, not to the ZIP64 end record" % (end64 + 1000)),
            ("sig.zip", bad_sig, [], "no ZIP64 end record right before its locator"),
            ("count.zip", bad_count, [], "the entry count differs between the end records"),
            ("z64.zip", data, ["--adjust"], "--adjust does not rewrite the 64-bit offsets of a ZIP64 archive"),
            ("counted.zip", self.z64(b"L" * 100, "counted.zip"), [],
             "its offsets count the 100 bytes in front of its first entry, which the bundle leaves out, and the"
             " packer does not rewrite the 64-bit offsets of a ZIP64 archive"),
        ]
        for name, content, args, message in cases:
            with self.subTest(zip=name):
                with open(os.path.join(self.tmp, name), "wb") as f:
                    f.write(bytes(content))
                before = sorted(os.listdir(self.tmp))
                r = self.pack(*args, "-o", "out.run", name, ok=False)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(message, r.stderr.decode())
                self.assertEqual(r.stderr.count(b"\n"), 1)
                self.assertEqual(sorted(os.listdir(self.tmp)), before)


if __name__ == "__main__":
    unittest.main()
