"""LZMA entries (method 14): streams from 7z and from Python's lzma (liblzma), tested and
printed by the stub and compared byte for byte with the data; every setting of the
model (lc + lp beyond liblzma's bound from 7z), streams shaped for the decoder's edges,
windows bounded by the entry, an entry beyond 4 GiB, the end marker and the declared
size, the output options, and bad data.
"""

import io
import lzma
import os
import random
import resource
import subprocess
import unittest
import zipfile
import zlib

import harness
import zipreader
import zipwriter
from harness import BANNER, END_MARKER, lzma_entry, mixed, noise, payload, props, seven_zip, text
from zipwriter import Entry

# Sizes around the 32 KiB pieces and the 4 KiB smallest dictionary.
DATA = {
    "empty": b"",
    "one": b"x",
    "text_4095": text(4095, 1),
    "text_32768": text(32768, 2),
    "mixed_32769": mixed(32769, 3),
    "mixed_65537": mixed(65537, 4),
    "noise_70000": noise(70000, 5),
    "mixed_1500000": mixed(1500000, 6),
}


def python_lzma_decode(member):
    """Python's lzma of an entry's data, the oracle."""
    f = lzma._decode_filter_properties(lzma.FILTER_LZMA1, member[4:9])
    d = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[f])
    return d.decompress(member[9:])


def members(zipdata):
    """name -> (method, flags, the entry's data), found through the local headers."""
    z = zipreader.read(zipdata)
    return {c.text: (c.method, c.flags, z.entry_data(c)) for c in z.central}


class LzmaStreams(harness.BundleTestCase):
    def check_all(self, zipdata, label, data=DATA, oracle=True):
        """-t passes every entry; -p of each gives its data exactly."""
        found = members(zipdata)
        self.assertEqual(sorted(found), sorted(data), label)
        for name, (method, _flags, member) in found.items():
            if method == 14 and oracle:
                self.assertEqual(python_lzma_decode(member)[:len(data[name])], data[name], label + " " + name)
        path = self.bundle_raw(zipdata, name=label)
        r = harness.run(path, ["-t"], timeout=120)
        self.assertEqual((r.status, r.err), (0, b""), "%s: %r" % (label, r))
        self.assertEqual(r.out.count(b"  OK\n"), len(data), "%s: %r" % (label, r))
        r = harness.run(path, ["-p"], timeout=120)
        self.assertEqual(r.status, 0, label)
        self.assertTrue(r.out == b"".join(data[n] for n in found), label)

    def write_inputs(self, data=DATA):
        src = self.subdir("in")
        for name, content in data.items():
            with open(os.path.join(src, name), "wb") as f:
                f.write(content)
        return src

    def seven(self, options, label, data=DATA):
        src = self.write_inputs(data)
        out = os.path.join(self.tmp, label + ".zip")
        subprocess.run([seven_zip(), "a", "-tzip", "-bd", "-bso0", out] + options + sorted(data), cwd=src,
                       check=True, stdin=subprocess.DEVNULL)
        with open(out, "rb") as f:
            return f.read()

    def test_python_zipfile(self):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_LZMA) as z:
            for name, content in DATA.items():
                z.writestr(name, content)
        zipdata = buf.getvalue()
        self.assertEqual({m for m, _f, _d in members(zipdata).values()}, {14})
        self.check_all(zipdata, "python")

    def test_7z_levels_dictionaries_and_end_marker(self):
        cases = [("1", "4k", "on"), ("5", "64k", "on"), ("9", "1m", "on"), ("9", "64m", "on"),
                 ("1", "4k", "off"), ("5", "64k", "off"), ("9", "64m", "off")]
        for level, dictionary, eos in cases:
            label = "7z_mx%s_md%s_eos%s" % (level, dictionary, eos)
            with self.subTest(label):
                zipdata = self.seven(["-mm=LZMA:d=%s:eos=%s" % (dictionary, eos), "-mx=%s" % level], label)
                found = members(zipdata).values()
                self.assertEqual({f & END_MARKER for m, f, _d in found if m == 14}, {END_MARKER if eos == "on" else 0})
                self.assertGreaterEqual(sum(m == 14 for m, _f, _d in found), 4)
                self.check_all(zipdata, label)

    def test_every_lc_lp_pb(self):
        # liblzma takes lc + lp up to 4; 7z writes up to lc 8 and lp 4 (the properties
        # byte's bounds), checked against the data alone.
        data = {}
        entries = []
        for lc in range(5):
            for lp in range(5 - lc):
                for pb in range(5):
                    name = "lc%d_lp%d_pb%d" % (lc, lp, pb)
                    content = mixed(20000 + lc * 1000 + lp * 100 + pb, lc * 25 + lp * 5 + pb)
                    data[name] = content
                    entries.append(lzma_entry(name, content, payload(content, lc, lp, pb, 1 << 16)))
        self.check_all(zipwriter.build(entries), "model", data)
        wide = {"wide": mixed(300000, 11)}
        for lc, lp, pb in ((8, 4, 4), (8, 0, 0), (5, 3, 1)):
            label = "7z_lc%d_lp%d_pb%d" % (lc, lp, pb)
            with self.subTest(label):
                self.check_all(self.seven(["-mm=LZMA:lc=%d:lp=%d:pb=%d" % (lc, lp, pb)], label, wide), label, wide,
                               oracle=False)

    def test_lc_lp_beyond_liblzma(self):
        # Every lc and lp whose sum liblzma refuses, from 7z, with every pb among them.
        data, entries = {}, []
        for lc in range(9):
            for lp in range(5):
                if lc + lp <= 4:
                    continue
                pb = (lc + lp) % 5
                name = "lc%d_lp%d_pb%d" % (lc, lp, pb)
                content = text(30000 + lc * 100 + lp * 10 + pb, lc * 25 + lp * 5 + pb)
                zipdata = self.seven(["-mm=LZMA:lc=%d:lp=%d:pb=%d" % (lc, lp, pb)], name, {name: content})
                method, flags, member = members(zipdata)[name]
                self.assertEqual(method, 14, name)
                self.assertEqual(member[4], (pb * 5 + lp) * 9 + lc, name)
                data[name] = content
                entries.append(lzma_entry(name, content, member, flags=flags))
        self.assertEqual({n.split("_")[2] for n in data}, {"pb%d" % pb for pb in range(5)})
        self.check_all(zipwriter.build(entries), "wide_model", data, oracle=False)

    def test_streams_shaped_for_the_edges(self):
        # Matches across the wrap of a ring smaller than the entry and at the ring's
        # whole size, the longest match, repeats of the last four distances and short
        # repeats from the start.
        rnd = random.Random(5)
        block = rnd.randbytes(20000)
        ring = rnd.randbytes(32768)
        head = rnd.randbytes(300)

        def cycling(n, dists, copy):
            out = bytearray(rnd.randbytes(max(dists)))
            k = 0
            while len(out) < n:
                out.append(rnd.randrange(256))
                d = dists[k % len(dists)]
                k += 1
                for _ in range(copy):
                    out.append(out[-d])
            return bytes(out[:n])

        def every_other(n, dist):
            out = bytearray(rnd.randbytes(dist))
            while len(out) < n:
                out.append(rnd.randrange(256) if len(out) % 2 else out[-dist])
            return bytes(out)

        cases = {
            "wrap_20000": ((block * 15)[:300000], 32768),
            "wrap_at_the_ring": (ring * 6, 32768),
            "copy_273": (head + head[:273] + rnd.randbytes(40), 1 << 16),
            "copy_274": (head + head[:274] + rnd.randbytes(40), 1 << 16),
            "zeros": (bytes(100000), 1 << 16),
            "one_byte": (b"a" * 300, 4096),
            "two_alternating": (b"ab" * 150, 4096),
            "four_distances": (cycling(5000, (2, 3, 5, 7), 3), 4096),
            "four_far_distances": (cycling(80000, (1000, 3000, 7000, 20000), 12), 1 << 16),
            "every_other_byte": (every_other(20000, 64), 4096),
        }
        for preset in (0, 9 | lzma.PRESET_EXTREME):
            with self.subTest(preset=preset):
                data = {n: d for n, (d, _dict) in cases.items()}
                entries = [lzma_entry(n, d, payload(d, dict_size=ds, preset=preset)) for n, (d, ds) in cases.items()]
                self.check_all(zipwriter.build(entries), "edges_%d" % (preset & 0xFF), data)

    def test_mixed_methods_and_zip64(self):
        data = {"stored": text(5000, 1), "deflated": text(70000, 2), "lzma": mixed(100000, 3),
                "lzma_empty": b"", "stored_empty": b""}
        entries = [Entry("stored", data["stored"]), Entry("deflated", data["deflated"], method=8),
                   lzma_entry("lzma", data["lzma"]), lzma_entry("lzma_empty", b""), Entry("stored_empty", b"")]
        self.check_all(zipwriter.build(entries), "mixed", data)
        entries = [Entry("stored", data["stored"]), Entry("deflated", data["deflated"], method=8),
                   lzma_entry("lzma", data["lzma"]), lzma_entry("lzma_empty", b""), Entry("stored_empty", b"")]
        self.check_all(zipwriter.zip64_everywhere(entries), "zip64", data)

    def test_a_dictionary_claim_costs_only_the_entry(self):
        # Entries whose headers claim a 4 GiB dictionary take the window of their own
        # size: under an address-space limit far below the claim they decode.
        if os.environ.get("VEXILSFX_STATIC_STUB") != "1" or os.environ.get("VEXILSFX_RUNNER"):
            self.skipTest("the address-space limit is for the static stub run natively")
        data = {"small": text(1000, 1), "larger": mixed(3000000, 2)}
        entries = [lzma_entry(n, d, payload(d, dict_size=1 << 22, claim=0xFFFFFFFF)) for n, d in data.items()]
        path = self.bundle_raw(zipwriter.build(entries))

        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (24 << 20, 24 << 20))

        p = subprocess.run(["./sfx", "-p"], cwd=self.tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           preexec_fn=limit, timeout=60)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertTrue(p.stdout == data["small"] + data["larger"])
        # The same limit is too small for a window of 64 MiB: the stub says so.
        entries = [lzma_entry("wide", data["larger"], payload(data["larger"], dict_size=1 << 22, claim=64 << 20),
                              uncompressed_size=(64 << 20) + 1)]
        path = self.bundle_raw(zipwriter.build(entries), name="wide")
        p = subprocess.run(["./wide", "-t"], cwd=self.tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           preexec_fn=limit, timeout=60)
        self.assertEqual(p.returncode, 6, p)
        self.assertIn(b"testing: wide                    \n  error:  not enough memory to decode LZMA\n", p.stdout)


class LzmaBeyondFourGiB(harness.BundleTestCase):
    def test_entry_of_four_gib_and_one_byte(self):
        # 2^32 + 1 zero bytes, compressed as they stream by with a small dictionary (a
        # few hundred KB of stream), in a ZIP64 archive: -t checks every byte's CRC and
        # the size beyond 32 bits.
        size = (1 << 32) + 1
        chunk = bytes(16 << 20)
        c = lzma.LZMACompressor(lzma.FORMAT_RAW, filters=[
            {"id": lzma.FILTER_LZMA1, "preset": 0, "dict_size": 1 << 16}])
        parts, crc, left = [], 0, size
        while left > 0:
            piece = chunk if left >= len(chunk) else chunk[:left]
            parts.append(c.compress(piece))
            crc = zlib.crc32(piece, crc)
            left -= len(piece)
        parts.append(c.flush())
        member = b"\x10\x02\x05\x00" + props(3, 0, 2, 1 << 16) + b"".join(parts)
        e = Entry("zeros", zipwriter.Sized(size), method=14, version_needed=63, flags=END_MARKER,
                  compressed=member, crc=crc)
        path = self.bundle_raw(zipwriter.zip64_everywhere([e]))
        r = harness.run(path, ["-t"], timeout=1200)
        self.assertEqual((r.status, r.err), (0, b""), r)
        self.assertEqual(r.out, BANNER + b"    testing: zeros                    OK\n"
                         b"No errors detected in compressed data of ./sfx.\n")
        # One byte less declared: the byte more is found.
        e = Entry("zeros", zipwriter.Sized(size - 1), method=14, version_needed=63, flags=END_MARKER,
                  compressed=member, crc=crc)
        path = self.bundle_raw(zipwriter.zip64_everywhere([e]), name="short")
        r = harness.run(path, ["-t"], name="short", timeout=1200)
        self.assertEqual(r.status, 2, r)
        self.assertIn(b" bad size: more data than the %d bytes declared\n" % (size - 1), r.out)


class LzmaOutput(harness.BundleTestCase):
    def test_text_conversion_labels_and_stdout(self):
        crlf = b"one\r\ntwo\r\n" * 5000
        entries = [lzma_entry("t.txt", crlf, internal_attr=1), lzma_entry("b.bin", noise(40000, 1)),
                   lzma_entry("e", b"")]
        path = self.bundle(entries)
        r = harness.run(path, ["-a"])
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.out, BANNER + b" extracting: t.txt                   [text]  \n"
                         b" extracting: b.bin                   [binary]\n"
                         b" extracting: e                       [binary]\n")
        with open(os.path.join(self.tmp, "t.txt"), "rb") as f:
            self.assertTrue(f.read() == b"one\ntwo\n" * 5000)
        r = harness.run(path, ["-c", "t.txt"])
        self.assertEqual(r.status, 0, r)
        self.assertTrue(r.out == BANNER + b" extracting: t.txt                   \n" + crlf + b"\n")
        r = harness.run(path, ["-p", "-a", "t.txt"])
        self.assertTrue(r.out == b"one\ntwo\n" * 5000)

    def test_declared_size_one_byte_off(self):
        content = mixed(100000, 7)
        n = len(content)
        for flags in (END_MARKER, 0):
            for declared, message in ((n - 1, b" bad size: more data than the %d bytes declared\n" % (n - 1)),
                                      (n + 1, b" bad size %d  (should be %d)\n" % (n, n + 1))):
                with self.subTest(flags=flags, declared=declared):
                    # Without the end marker a stream of n bytes ends at n + 1 only in
                    # bad data; the short size is checked here for both.
                    if flags == 0 and declared > n:
                        continue
                    path = self.bundle([lzma_entry("e", content, flags=flags, uncompressed_size=declared)])
                    r = harness.run(path, ["-t"])
                    self.assertEqual(r.status, 2, r)
                    self.assertEqual(r.out, BANNER + b"    testing: %-22s  " % b"e" + message
                                     + b"At least one error was detected in ./sfx.\n")
                    r = harness.run(path, ["-p"])
                    self.assertEqual(r.status, 2)
                    self.assertTrue(r.out == content[:min(n, declared)])


class LzmaBadData(harness.BundleTestCase):
    def test_bad_streams(self):
        content = mixed(50000, 9)
        good = payload(content)
        n = len(content)
        bad = b"\n  error:  invalid compressed data to decode LZMA\n"
        cases = [
            ("props size 4", b"\x10\x02\x04\x00" + good[4:], END_MARKER, n),
            ("props size 6", b"\x10\x02\x06\x00" + good[4:], END_MARKER, n),
            ("props byte 225", good[:4] + b"\xe1" + good[5:], END_MARKER, n),
            ("header cut", good[:7], END_MARKER, n),
            ("stream cut", good[:-6], END_MARKER, n),
            ("first byte not 0", good[:9] + b"\x01" + good[10:], END_MARKER, n),
            ("end marker where the flags say none", good, 0, n + 10),
            ("garbage", good[:9] + random.Random(1).randbytes(5000), END_MARKER, n),
        ]
        for label, member, flags, declared in cases:
            with self.subTest(label):
                e = lzma_entry("e", content, member, flags=flags, uncompressed_size=declared,
                               crc=zlib.crc32(content))
                path = self.bundle([e, Entry("ok", b"fine")])
                r = harness.run(path, ["-t"])
                self.assertEqual(r.status, 2, r)
                self.assertEqual(r.err, b"")
                self.assertTrue(r.out.startswith(BANNER + b"    testing: %-22s  " % b"e" + bad), r)
                self.assertTrue(r.out.endswith(b"    testing: ok                       OK\n"
                                               b"At least one error was detected in ./sfx.\n"), r)
                r = harness.run(path, ["-qqo"])
                self.assertEqual(r.status, 2, r)
                self.assertEqual(r.err, b"  error:  invalid compressed data to decode LZMA e\n")

    def test_no_end_marker_where_the_flags_say_one(self):
        src = self.subdir("in")
        content = mixed(50000, 3)
        with open(os.path.join(src, "e"), "wb") as f:
            f.write(content)
        out = os.path.join(self.tmp, "noeos.zip")
        subprocess.run([seven_zip(), "a", "-tzip", "-bd", "-bso0", "-mm=LZMA:eos=off", out, "e"], cwd=src,
                       check=True, stdin=subprocess.DEVNULL)
        member = members(open(out, "rb").read())["e"][2]
        path = self.bundle([lzma_entry("e", content, member, flags=END_MARKER)])
        r = harness.run(path, ["-t"])
        self.assertEqual(r.status, 2, r)
        self.assertIn(b"    testing: %-22s  " % b"e", r.out)
        self.assertNotIn(b"OK", r.out)

    def test_window_above_the_bound_is_refused(self):
        # The header claims 512 MiB, the entry 300 MiB: the window would be 300 MiB.
        member = b"\x10\x02\x05\x00" + props(3, 0, 2, 512 << 20) + b"\0" * 64
        big = lzma_entry("big", b"", member, uncompressed_size=300 << 20, crc=0)
        refusal = b"   skipping: big                     LZMA dictionary of %d bytes (can do %d)\n" % (
            300 << 20, 256 << 20)
        path = self.bundle([big])
        r = harness.run(path, ["-t"])
        self.assertEqual(r.status, 81, r)
        self.assertEqual(r.err, b"")
        self.assertEqual(r.out, BANNER + refusal + b"Caution:  zero files tested in ./sfx.\n"
                         b"1 file skipped because of unsupported compression or encoding.\n")
        # Beside an entry that is extracted: status 1, no file made for the refused one.
        path = self.bundle([big, Entry("ok", b"fine")], name="two")
        r = harness.run(path, [], name="two")
        self.assertEqual(r.status, 1, r)
        self.assertEqual(r.out, BANNER + b" extracting: ok                      \n")
        self.assertEqual(r.err, refusal)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["ok", "sfx", "two"])
        r = harness.run(path, ["-qo"], name="two")
        self.assertEqual((r.status, r.out, r.err), (1, BANNER, b""))


if __name__ == "__main__":
    unittest.main()
