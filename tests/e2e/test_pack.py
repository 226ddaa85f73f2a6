"""The packer: the archive it writes for a tree (checked with zipfile, a raw parse and
bsdtar), its refusals, adjusted and unadjusted offsets, an existing ZIP taken as it
is, and bundles that the built stub tests and unpacks into the same tree."""

import lzma
import os
import shutil
import socket
import stat
import struct
import subprocess
import unittest
import zipfile
import zlib

import harness
from harness import (FAKE_STUB, PackerCase, Parsed, dos_fields, extra_blocks, make_tree, need_tool, pack_path,
                     reset_times, run_pack, set_times, unlock)


class TreeArchive(PackerCase):
    """What the archive of a tree holds, entry by entry."""

    def setUp(self):
        super().setUp()
        self.top, self.expected = make_tree(self.tmp)

    def test_entries_names_modes_crcs_and_times(self):
        self.pack("-o", "b.run", "tree")
        bundle = os.path.join(self.tmp, "b.run")
        self.assertEqual(stat.S_IMODE(os.stat(bundle).st_mode), 0o755)
        data = self.read("b.run")
        self.assertEqual(data[:len(FAKE_STUB)], FAKE_STUB)
        parsed = Parsed(data)
        self.assertEqual(parsed.prefix, len(FAKE_STUB))
        self.assertEqual(parsed.comment, b"")
        names = [c["name"].decode() for c in parsed.central]
        self.assertEqual(names, sorted(self.expected, key=lambda n: n.encode()))

        with zipfile.ZipFile(bundle) as z:
            self.assertIsNone(z.testzip())
            infos = {i.filename: i for i in z.infolist()}
            for name, (kind, mode, content, mtime, atime) in self.expected.items():
                with self.subTest(name=name):
                    i = infos[name]
                    self.assertEqual(i.external_attr >> 16, mode)
                    self.assertEqual((i.create_system, i.create_version), (3, 30))
                    self.assertEqual(z.read(name), content)
                    self.assertEqual(i.CRC, zlib.crc32(content))
                    self.assertEqual(bool(i.flag_bits & 0x800), not name.isascii())
                    self.assertEqual(bool(i.external_attr & 0x10), kind == "d")

        for c in parsed.central:
            name = c["name"].decode()
            kind, mode, content, mtime, atime = self.expected[name]
            with self.subTest(name=name):
                loc = parsed.local(c)
                self.assertEqual(loc["name"], c["name"])
                for k in ("flags", "method", "crc", "csize", "usize"):
                    self.assertEqual(loc[k], c[k], k)
                self.assertEqual(loc["need"], c["need"])
                self.assertEqual(c["need"], 20 if c["method"] == 8 else 10)
                # Times to the second: mtime, and mtime again in the access time's place,
                # in the local header, mtime alone centrally.  The tree's access times
                # are never stored.  Links carry their mtime only.
                ut = extra_blocks(loc["extra"])[0x5455]
                if kind == "l":
                    self.assertEqual(ut, struct.pack("<Bi", 1, mtime))
                else:
                    self.assertEqual(ut, struct.pack("<Bii", 3, mtime, mtime))
                self.assertEqual(extra_blocks(c["extra"])[0x5455], struct.pack("<Bi", 1 if kind == "l" else 3, mtime))
                ux = extra_blocks(loc["extra"])[0x7855]
                st = os.lstat(os.path.join(self.tmp, name))
                self.assertEqual(ux, struct.pack("<HH", st.st_uid, st.st_gid))
                self.assertEqual((c["date"], c["time"]), dos_fields(mtime))
                # Data: deflated when that is shorter, else stored as they are.
                if c["method"] == 8:
                    self.assertLess(c["csize"], c["usize"])
                    self.assertEqual(zlib.decompress(loc["data"], -15), content)
                else:
                    self.assertEqual(c["method"], 0)
                    self.assertEqual(loc["data"], content)
        methods = {c["name"]: c["method"] for c in parsed.central}
        self.assertEqual(methods[b"tree/hello.txt"], 8)
        self.assertEqual(methods[b"tree/random.bin"], 0)
        self.assertEqual(methods[b"tree/empty"], 0)
        text = {c["name"]: c["internal"] & 1 for c in parsed.central}
        self.assertEqual((text[b"tree/hello.txt"], text[b"tree/random.bin"], text[b"tree/empty"],
                          text["tree/gr\u00fc\u00dfe.txt".encode()]), (1, 0, 0, 1))

    def test_levels_contents_and_determinism(self):
        self.pack("-o", "a.run", "tree")
        self.pack("-o", "b.run", "tree")
        self.assertEqual(self.read("a.run"), self.read("b.run"))

        self.pack("-0", "-o", "s.run", "tree")
        stored = Parsed(self.read("s.run"))
        self.assertEqual({c["method"] for c in stored.central}, {0})

        self.pack("-1", "-o", "l1.run", "tree")
        self.pack("-9", "-o", "l9.run", "tree")
        for run, bits in (("l1.run", 6), ("a.run", 0), ("l9.run", 2)):
            hello = [c for c in Parsed(self.read(run)).central if c["name"] == b"tree/hello.txt"][0]
            self.assertEqual((hello["method"], hello["flags"] & 6), (8, bits), run)

        self.pack("-C", "-o", "c.run", "tree")
        with zipfile.ZipFile(os.path.join(self.tmp, "c.run")) as z:
            self.assertEqual(sorted(z.namelist()),
                             sorted(n[len("tree/"):] for n in self.expected if n != "tree/"))

    def test_lzma_best_and_store(self):
        self.pack("--lzma", "-j1", "-o", "l1.run", "tree")
        self.pack("--method", "lzma", "-j4", "-o", "l4.run", "tree")
        self.assertEqual(self.read("l1.run"), self.read("l4.run"))
        self.pack("--method", "deflate", "-o", "d.run", "tree")
        self.pack("-o", "default.run", "tree")
        self.assertEqual(self.read("d.run"), self.read("default.run"))
        self.pack("--method", "store", "-o", "s.run", "tree")
        self.assertEqual({c["method"] for c in Parsed(self.read("s.run")).central}, {0})
        self.pack("--best", "-j3", "-o", "b.run", "tree")
        files = {n: d for n, (kind, _m, d, _mt, _at) in self.expected.items() if kind == "f"}
        lz = Parsed(self.read("l1.run"))
        sizes = {}
        for run in ("l1.run", "d.run", "b.run"):
            parsed = Parsed(self.read(run))
            sizes[run] = {c["name"].decode(): c["csize"] for c in parsed.central}
        for c in lz.central:
            name = c["name"].decode()
            if name not in files:
                continue
            data = files[name]
            local = lz.local(c)
            with self.subTest(name=name):
                if len(data) < 100 or name == "tree/random.bin":
                    # Nothing to gain: stored.
                    self.assertEqual((c["method"], local["method"], c["need"]), (0, 0, 10))
                    continue
                self.assertEqual((c["method"], local["method"], c["need"], local["need"]), (14, 14, 63, 63))
                self.assertEqual((c["flags"] & 0x0002, local["flags"] & 0x0002), (2, 2))
                member = local["data"]
                self.assertEqual(member[2:4], b"\x05\x00")
                lc_lp_pb, dict_size = member[4], struct.unpack("<I", member[5:9])[0]
                self.assertEqual(lc_lp_pb, (2 * 5 + 0) * 9 + 3)
                # The dictionary is no larger than the file, and 4 KiB at least.
                self.assertEqual(dict_size, max(4096, len(data)))
                f = lzma._decode_filter_properties(lzma.FILTER_LZMA1, member[4:9])
                self.assertEqual(lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[f]).decompress(member[9:]), data)
                self.assertEqual(sizes["b.run"][name], min(sizes["l1.run"][name], sizes["d.run"][name]))
        r = self.pack("--lzma", "-o", "z.run", "l1.run", ok=False)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"--method, --lzma or --best applies to files and directories", r.stderr)

    def test_links_named_on_the_command_line_are_followed(self):
        self.pack("-o", "l.run", "tree/link", "tree/dirlink")
        with zipfile.ZipFile(os.path.join(self.tmp, "l.run")) as z:
            self.assertEqual(z.namelist(), ["dirlink/", "dirlink/deeper/", "dirlink/deeper/file.dat",
                                            "link"])
            self.assertEqual(z.read("link"), b"hello, world\n" * 200)
            self.assertEqual(z.getinfo("link").external_attr >> 16, stat.S_IFREG | 0o644)
            self.assertEqual(z.getinfo("dirlink/").external_attr >> 16, stat.S_IFDIR | 0o750)

    def test_default_output_name_and_comment(self):
        self.pack("-z", "Unpacks into ./tree", "tree")
        self.assertEqual(Parsed(self.read("tree.run")).comment, b"Unpacks into ./tree")
        comment = bytes(range(1, 256)) * 10
        with open(os.path.join(self.tmp, "c.txt"), "wb") as f:
            f.write(comment)
        self.pack("--comment-file", "c.txt", "-o", "c.run", "tree")
        self.assertEqual(Parsed(self.read("c.run")).comment, comment)
        self.pack("--comment-file", "-", "-o", "d.run", "tree", stdin=b"from stdin\n")
        self.assertEqual(Parsed(self.read("d.run")).comment, b"from stdin\n")

    def test_listed_and_extracted_by_bsdtar(self):
        bsdtar = need_tool("bsdtar", "libarchive-tools")
        self.pack("-o", "b.run", "tree")
        self.pack("--adjust", "-o", "adj.run", "tree")
        for run in ("b.run", "adj.run"):
            with self.subTest(run=run):
                listing = subprocess.run([bsdtar, "-tvf", run], cwd=self.tmp, capture_output=True,
                                         env=dict(os.environ, TZ="UTC", LC_ALL="C.UTF-8"))
                self.assertEqual(listing.returncode, 0, listing.stderr)
                lines = listing.stdout.decode().splitlines()
                self.assertEqual(len(lines), len(self.expected))
                by_name = {}
                for line in lines:
                    f = line.split(None, 8)
                    by_name[f[8].split(" -> ")[0]] = line
                self.assertTrue(by_name["tree/script.sh"].startswith("-rwxr-xr-x "))
                self.assertTrue(by_name["tree/secret"].startswith("-rw------- "))
                self.assertTrue(by_name["tree/ro/"].startswith("dr-xr-xr-x "))
                self.assertTrue(by_name["tree/link"].startswith("lrwxrwxrwx "))
                self.assertTrue(by_name["tree/link"].endswith(" tree/link -> hello.txt"))
                self.assertIn("tree/gr\u00fc\u00dfe.txt", by_name)

                out = os.path.join(self.tmp, "x-" + run)
                os.mkdir(out)
                r = subprocess.run([bsdtar, "-xpf", os.path.join(self.tmp, run)], cwd=out,
                                   capture_output=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(harness.tree(os.path.join(out, "tree")), harness.tree(self.top))

    def test_time_beyond_32_bits_keeps_the_dos_time_only(self):
        p = os.path.join(self.top, "future")
        with open(p, "wb") as f:
            f.write(b"x")
        try:
            set_times(p, 2**31 + 100, 2**31 + 100)
        except (OSError, OverflowError) as e:
            self.skipTest("the file system does not take a time past 2038: %s" % e)
        r = self.pack("-o", "b.run", "tree")
        self.assertIn(b"tree/future: the modification time does not fit in 32 bits", r.stderr)
        parsed = Parsed(self.read("b.run"))
        c = [c for c in parsed.central if c["name"] == b"tree/future"][0]
        self.assertNotIn(0x5455, extra_blocks(parsed.local(c)["extra"]))
        self.assertEqual((c["date"], c["time"]), dos_fields(2**31 + 100))


class Refusals(PackerCase):
    """Inputs the bundle cannot represent: status 1, a message, and nothing written."""

    def refused(self, args, message, stub=None):
        before = sorted(os.listdir(self.tmp))
        r = self.pack("-o", "out.run", *args, ok=False, stub=stub)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(message, r.stderr.decode(errors="replace"))
        self.assertTrue(r.stderr.startswith(b"vexilsfx-pack: error: "), r.stderr)
        self.assertNothingWritten(before)

    def test_name_of_1023_bytes_is_taken_and_1024_refused(self):
        # "t/" + 4 directories of 200 bytes + "/" each + the file name.
        dirs = os.path.join(self.tmp, "t", *["d" * 200] * 4)
        os.makedirs(dirs)
        stem = "t/" + ("d" * 200 + "/") * 4
        open(os.path.join(self.tmp, stem + "f" * (1023 - len(stem))), "w").close()
        self.pack("-o", "ok.run", "t")
        with zipfile.ZipFile(os.path.join(self.tmp, "ok.run")) as z:
            self.assertEqual(max(len(n.encode()) for n in z.namelist()), 1023)
        os.remove(os.path.join(self.tmp, "ok.run"))
        open(os.path.join(self.tmp, stem + "g" * (1024 - len(stem))), "w").close()
        self.refused(["t"], "the stored name is 1024 bytes long; names may have at most 1023 bytes")
        # A directory's trailing "/" counts.
        os.remove(os.path.join(self.tmp, stem + "g" * (1024 - len(stem))))
        os.mkdir(os.path.join(self.tmp, stem + "h" * (1023 - len(stem))))
        self.refused(["t"], "the stored name is 1024 bytes long")

    def test_65535_entries_need_no_zip64_records(self):
        d = os.path.join(self.tmp, "many")
        os.mkdir(d)
        for i in range(65535):
            open(os.path.join(d, "%05d" % i), "wb").close()
        self.pack("-C", "-o", "ok.run", "many")
        with zipfile.ZipFile(os.path.join(self.tmp, "ok.run")) as z:
            self.assertEqual(len(z.infolist()), 65535)
        parsed = Parsed(self.read("ok.run"))
        self.assertEqual(parsed.count, 65535)
        self.assertNotIn(b"PK\x06\x07", parsed.data[parsed.end_pos - 20:parsed.end_pos])

    def test_comment_limits(self):
        os.mkdir(os.path.join(self.tmp, "d"))
        for size in (65535, 65536):
            with open(os.path.join(self.tmp, "c%d" % size), "wb") as f:
                f.write(b"c" * size)
        self.pack("--comment-file", "c65535", "-o", "ok.run", "d")
        self.assertEqual(len(Parsed(self.read("ok.run")).comment), 65535)
        os.remove(os.path.join(self.tmp, "ok.run"))
        self.refused(["--comment-file", "c65536", "d"], "the archive comment has more than 65535 bytes")
        self.refused(["-z", "a PK\x05\x06 b", "d"], "end-of-central-directory signature")

    def test_special_files_refused_or_skipped(self):
        d = os.path.join(self.tmp, "d")
        os.mkdir(d)
        open(os.path.join(d, "plain"), "w").close()
        os.mkfifo(os.path.join(d, "fifo"))
        s = socket.socket(socket.AF_UNIX)
        self.addCleanup(s.close)
        s.bind(os.path.join(d, "sock"))
        self.refused(["d"], "d/fifo: cannot pack a fifo (use --skip-special")
        os.rename(os.path.join(d, "fifo"), os.path.join(self.tmp, "fifo"))
        self.refused(["d"], "d/sock: cannot pack a socket")
        self.refused(["fifo"], "fifo: cannot pack a fifo")
        os.rename(os.path.join(self.tmp, "fifo"), os.path.join(d, "fifo"))
        r = self.pack("--skip-special", "-o", "ok.run", "d")
        self.assertIn(b"warning: d/fifo: skipping fifo", r.stderr)
        self.assertIn(b"warning: d/sock: skipping socket", r.stderr)
        with zipfile.ZipFile(os.path.join(self.tmp, "ok.run")) as z:
            self.assertEqual(z.namelist(), ["d/", "d/plain"])

    def test_clashing_names_and_outputs(self):
        for d in ("a", "b"):
            os.makedirs(os.path.join(self.tmp, d, "x"))
        self.refused(["a/x", "b/x"], "x/: two inputs give the same stored name")
        open(os.path.join(self.tmp, "a", "x", "f"), "w").close()
        before = sorted(os.listdir(self.tmp))
        r = self.pack("-o", "a/x/f", "a", ok=False)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"is among the files to pack", r.stderr)
        self.assertNothingWritten(before)
        r = self.pack("-o", "stub", "a", ok=False)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"is the stub itself", r.stderr)

    def test_missing_stub_and_bad_command_lines(self):
        os.mkdir(os.path.join(self.tmp, "d"))
        self.refused(["d"], "the stub %s: No such file or directory" % os.path.join(self.tmp, "nostub"),
                     stub=os.path.join(self.tmp, "nostub"))
        for args in ([], ["--level", "10", "d"], ["-z", "x", "--comment-file", "c", "d"], ["--bogus", "d"]):
            with self.subTest(args=args):
                r = self.pack(*args, ok=False)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(b"usage: vexilsfx-pack", r.stderr)


class Offsets(PackerCase):
    """Offsets that count the stub (--adjust) or only the ZIP data, for trees and
    for existing archives."""

    def setUp(self):
        super().setUp()
        self.top, self.expected = make_tree(self.tmp)

    def assertOffsetsDiffer(self, plain, adjusted, delta):
        """adjusted equals plain but for the local header offsets of the central headers
        and the central directory offset, each raised by delta."""
        self.assertEqual(len(plain), len(adjusted))
        p, a = Parsed(plain), Parsed(adjusted)
        fields = [c["pos"] + 42 for c in p.central] + [p.end_pos + 16]
        patched = bytearray(plain)
        for pos in fields:
            (v,) = struct.unpack_from("<I", plain, pos)
            struct.pack_into("<I", patched, pos, v + delta)
        self.assertEqual(bytes(patched), adjusted)
        return p, a

    def test_tree_offsets(self):
        self.pack("-o", "plain.run", "tree")
        self.pack("--adjust", "-o", "adj.run", "tree")
        stub = len(FAKE_STUB)
        p, a = self.assertOffsetsDiffer(self.read("plain.run"), self.read("adj.run"), stub)
        # Unadjusted: the offsets count from the first local header; the end record lies the
        # stub's length behind where they put it.
        self.assertEqual(p.central[0]["offset"], 0)
        self.assertEqual(p.cd_offset + p.cd_size + stub, p.end_pos)
        # Adjusted: the offsets are file positions.
        self.assertEqual(a.central[0]["offset"], stub)
        self.assertEqual(a.cd_offset + a.cd_size, a.end_pos)
        self.assertEqual(a.prefix, 0)
        data = a.data
        for c in a.central:
            self.assertEqual(data[c["offset"]:c["offset"] + 4], b"PK\x03\x04")
            self.assertEqual(a.local(c)["name"], c["name"])
        # Every local header follows the data of the one before.
        ends = [c["offset"] + 30 + len(c["name"]) + len(a.local(c)["extra"]) + c["csize"]
                for c in a.central]
        self.assertEqual([c["offset"] for c in a.central[1:]], ends[:-1])
        self.assertEqual(ends[-1], a.cd_offset)

    def zips(self):
        """Archives written by zipfile: to a file (sizes in the local headers), to a pipe
        (data descriptors), and one behind 100 bytes that its offsets do not count."""
        files = {n[len("tree/"):]: v[2] for n, v in self.expected.items() if v[0] == "f"}
        out = {}
        path = os.path.join(self.tmp, "plain.zip")
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            z.comment = b"zip comment"
            for n, data in sorted(files.items()):
                z.writestr(n, data)
        out["plain.zip"] = self.read("plain.zip")
        r, w = os.pipe()
        with os.fdopen(w, "wb") as wf, zipfile.ZipFile(wf, "w", zipfile.ZIP_DEFLATED) as z:
            for n, data in sorted(files.items())[:3]:
                with z.open(n, "w") as f:
                    f.write(data)
        with os.fdopen(r, "rb") as rf:
            out["stream.zip"] = rf.read()
        out["junk.zip"] = b"J" * 100 + out["plain.zip"]
        for n, data in out.items():
            with open(os.path.join(self.tmp, n), "wb") as f:
                f.write(data)
        self.assertTrue(Parsed(out["stream.zip"]).central[0]["flags"] & 8)
        return out

    def test_existing_zip_appended_unchanged_or_adjusted(self):
        # From the first local header on: the bytes in front of it are left out.
        stub = len(FAKE_STUB)
        for name, data in self.zips().items():
            with self.subTest(zip=name):
                junk = 100 if name == "junk.zip" else 0
                warning = b"vexilsfx-pack: warning: junk.zip: the 100 bytes in front of the archive's first entry" \
                          b" are left out\n" if junk else b""
                for args in ([], ["--adjust"]):
                    r = self.pack(*args, "-o", "adj.run" if args else "plain.run", name)
                    self.assertTrue(r.stderr.startswith(warning), r.stderr)
                    self.assertEqual(r.stderr.count(b"warning"), 1 if junk else 0, r.stderr)
                plain, adj = self.read("plain.run"), self.read("adj.run")
                self.assertEqual(plain, FAKE_STUB + data[junk:])
                p, a = self.assertOffsetsDiffer(plain, adj, stub)
                self.assertEqual(p.prefix, stub)
                self.assertEqual(a.prefix, 0)
                with zipfile.ZipFile(os.path.join(self.tmp, "adj.run")) as z:
                    self.assertIsNone(z.testzip())

    def test_zip_input_by_content_and_default_name(self):
        self.zips()
        shutil.copy(os.path.join(self.tmp, "plain.zip"), os.path.join(self.tmp, "archive"))
        self.pack("archive")
        self.assertEqual(self.read("archive.run"), FAKE_STUB + self.read("plain.zip"))
        self.pack("plain.zip")
        self.assertEqual(self.read("plain.run"), FAKE_STUB + self.read("plain.zip"))
        # A file named .zip that is no archive is packed as a file, and so is a real
        # archive with --as-file.
        with open(os.path.join(self.tmp, "fake.zip"), "wb") as f:
            f.write(b"not an archive\n")
        self.pack("fake.zip")
        with zipfile.ZipFile(os.path.join(self.tmp, "fake.zip.run")) as z:
            self.assertEqual(z.read("fake.zip"), b"not an archive\n")
        self.pack("--as-file", "-o", "as.run", "plain.zip")
        with zipfile.ZipFile(os.path.join(self.tmp, "as.run")) as z:
            self.assertEqual(z.read("plain.zip"), self.read("plain.zip"))

    def test_existing_zip_refusals(self):
        self.zips()
        plain = self.read("plain.zip")
        end = plain.rfind(b"PK\x05\x06")
        (cd_offset,) = struct.unpack_from("<I", plain, end + 16)
        bad_offset = bytearray(plain)
        struct.pack_into("<I", bad_offset, end + 16, cd_offset + 7)
        first = Parsed(plain).central[0]
        bad_local = bytearray(plain)
        struct.pack_into("<I", bad_local, first["pos"] + 42, 5)
        cases = [
            ("badoffset.zip", bytes(bad_offset), "lies 7 bytes before the place its offsets give it"),
            ("badlocal.zip", bytes(bad_local), "no local header at offset 5"),
        ]
        for name, data, message in cases:
            with self.subTest(zip=name):
                if data is not None:
                    with open(os.path.join(self.tmp, name), "wb") as f:
                        f.write(data)
                before = sorted(os.listdir(self.tmp))
                for adjust in ([], ["--adjust"]):
                    r = self.pack(*adjust, "-o", "out.run", name, ok=False)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(message, r.stderr.decode())
                    self.assertNothingWritten(before)
        r = self.pack("-z", "comment", "-o", "out.run", "plain.zip", ok=False)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"a comment applies to files and directories, not to an existing ZIP archive", r.stderr)

    def test_existing_zip_with_entries_the_stub_skips(self):
        path = os.path.join(self.tmp, "mixed.zip")
        with zipfile.ZipFile(path, "w") as z:
            z.writestr("ok.txt", b"fine\n")
            z.writestr("bz.txt", b"bzip2\n" * 100, zipfile.ZIP_BZIP2)
            z.writestr("lzma.txt", b"lzma\n" * 100, zipfile.ZIP_LZMA)
        r = self.pack("-o", "out.run", "mixed.zip")
        self.assertIn(b"warning: bz.txt: compression method 12; the stub skips this entry", r.stderr)
        self.assertNotIn(b"ok.txt", r.stderr)
        self.assertNotIn(b"lzma.txt", r.stderr)


class BundleRuns(harness.BundleTestCase):
    """Bundles made by the packer, run with the built stub: -t finds no error and
    extraction into an empty directory gives back the tree."""

    def setUp(self):
        super().setUp()
        pack_path()
        self.src = os.path.join(self.tmp, "src")
        os.mkdir(self.src)
        self.top, self.expected = make_tree(self.src)
        self.addCleanup(self.empty_tmp)

    def empty_tmp(self):
        # The tree holds read-only directories and a link to a directory: make the
        # directories writable and remove everything here, before the base class
        # cleans up.
        unlock(self.tmp)
        for n in os.listdir(self.tmp):
            p = os.path.join(self.tmp, n)
            if os.path.isdir(p) and not os.path.islink(p):
                shutil.rmtree(p)
            else:
                os.remove(p)

    def make(self, *args, name="b.run"):
        reset_times(self.top, self.expected)
        r = run_pack(["--stub", harness.stub_path(), "-o", os.path.join(self.tmp, name), *args,
                      self.top], cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        return os.path.join(self.tmp, name)

    def times(self, root):
        """Modification and access times of everything but links below and at root,
        taken before anything is read (reading may move access times on)."""
        times = {}
        st = os.lstat(root)
        times["."] = (st.st_mtime_ns // 10**9, st.st_atime_ns // 10**9)
        for dirpath, dirnames, filenames in os.walk(root):
            for n in dirnames + filenames:
                p = os.path.join(dirpath, n)
                st = os.lstat(p)
                if not stat.S_ISLNK(st.st_mode):
                    times[os.path.relpath(p, root)] = (st.st_mtime_ns // 10**9, st.st_atime_ns // 10**9)
        return times

    def expected_times(self):
        # The bundle stores no access times: extraction gives each the modification time.
        return {(n[len("tree/"):].rstrip("/") or "."): (mt, mt)
                for n, (kind, _m, _d, mt, at) in self.expected.items() if kind != "l"}

    def test_test_and_extract_reproduce_the_tree(self):
        variants = {"plain": [], "adjusted": ["--adjust"], "stored": ["-0"], "comment": ["-z", "Hello.\n"],
                    "lzma": ["--lzma"], "best": ["--best", "--adjust"]}
        for label, args in variants.items():
            with self.subTest(variant=label):
                bundle = self.make(*args, name=label + ".run")
                r = harness.run(bundle, ["-t"])
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.err, b"")
                lines = r.out.splitlines()
                self.assertEqual(sum(line.endswith(b"   OK") for line in lines), len(self.expected), r)
                self.assertTrue(r.out.endswith(b"No errors detected in compressed data of ./%s.run.\n"
                                               % label.encode()), r)

                out = os.path.join(self.tmp, "out-" + label)
                os.mkdir(out)
                r = harness.run(bundle, [], cwd=out, argv0=bundle)
                self.assertEqual(r.status, 0, r)
                self.assertEqual(r.err, b"")
                if label == "comment":
                    self.assertIn(b"Hello.\n", r.out)
                times = self.times(os.path.join(out, "tree"))
                self.assertEqual(times, self.expected_times())
                self.assertEqual(harness.tree(os.path.join(out, "tree")), harness.tree(self.top))

    def test_pipe_one_entry_and_show_the_comment(self):
        bundle = self.make("-z", "About this bundle\n")
        r = harness.run(bundle, ["-p", "tree/hello.txt"])
        self.assertEqual((r.status, r.out, r.err), (0, b"hello, world\n" * 200, b""))
        r = harness.run(bundle, ["-z"])
        self.assertEqual(r.status, 0, r)
        self.assertIn(b"About this bundle\n", r.out)

    def test_text_mark_and_owner_serve_the_stub(self):
        d = os.path.join(self.tmp, "d")
        os.mkdir(d)
        for name, data in (("crlf.txt", b"a\r\nb\r\n"), ("crlf.bin", b"a\r\n\0b\r\n")):
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        owned = os.geteuid() == 0
        if owned:
            os.chown(os.path.join(d, "crlf.txt"), 1234, 4321)
        r = run_pack(["--stub", harness.stub_path(), "-o", "b.run", "d"], cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        bundle = os.path.join(self.tmp, "b.run")
        # -a converts the line ends of entries marked as text only.
        self.assertEqual(harness.run(bundle, ["-a", "-p", "d/crlf.txt"]).out, b"a\nb\n")
        self.assertEqual(harness.run(bundle, ["-a", "-p", "d/crlf.bin"]).out, b"a\r\n\0b\r\n")
        if not owned:
            self.skipTest("restoring an owner with -X needs root")
        for args, uid in ((["-X"], 1234), ([], 0)):
            out = os.path.join(self.tmp, "out%d" % uid)
            os.mkdir(out)
            r = harness.run(bundle, ["-qq", *args], cwd=out, argv0=bundle)
            self.assertEqual(r.status, 0, r)
            st = os.stat(os.path.join(out, "d", "crlf.txt"))
            self.assertEqual((st.st_uid, st.st_gid), (uid, 4321 if uid else 0))

    def test_65535_entries(self):
        names = harness.empty_files(os.path.join(self.tmp, "many"), 65535)
        r = run_pack(["--stub", harness.stub_path(), "-C", "-o", "many.run", "many"], cwd=self.tmp)
        self.assertEqual(r.returncode, 0, r.stderr)
        bundle = os.path.join(self.tmp, "many.run")
        r = harness.run(bundle, ["-q", "-t"])
        self.assertEqual((r.status, r.out, r.err),
                         (0, harness.BANNER + b"No errors detected in compressed data of ./many.run.\n", b""))
        out = os.path.join(self.tmp, "out")
        os.mkdir(out)
        r = harness.run(bundle, ["-qq"], cwd=out, argv0=bundle)
        self.assertEqual((r.status, r.out, r.err), (0, b"", b""))
        self.assertEqual(sorted(os.listdir(out)), names)

    def test_existing_zip_bundles_unadjusted_and_adjusted(self):
        zpath = os.path.join(self.tmp, "in.zip")
        with zipfile.ZipFile(zpath, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("a/one.txt", b"one\n" * 100)
            z.writestr("two.bin", bytes(range(256)) * 4)
        for args in ([], ["--adjust"]):
            with self.subTest(args=args):
                r = run_pack(["--stub", harness.stub_path(), *args, "-o", "z.run", zpath], cwd=self.tmp)
                self.assertEqual(r.returncode, 0, r.stderr)
                r = harness.run(os.path.join(self.tmp, "z.run"), ["-t"])
                self.assertEqual(r.status, 0, r)
                r = harness.run(os.path.join(self.tmp, "z.run"), ["-p", "a/one.txt"])
                self.assertEqual((r.status, r.out), (0, b"one\n" * 100))


if __name__ == "__main__":
    unittest.main()
