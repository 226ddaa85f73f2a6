"""Archives whose structure lies, end to end: local headers that disagree with their
central ones (names compared as stored, methods, sizes, CRCs), empty names, entries that
share bytes, data longer or shorter than declared, and entry counts far above what the
central directory holds."""

import os
import random
import resource
import subprocess
import unittest

import harness
import zipwriter
from harness import (BANNER, ERRORS, REPORT, SUMMARY_ALL, Case, action, conversion_failed, creating, crc, d,
                     disagrees, f, iline, tline, xline)
from zipwriter import HOST_MSDOS, HOST_NTFS, Entry, deflate_raw, extra_block, ut_extra

UTF8 = 0x800


def overlaps(name):
    return b"%s:  overlaps another entry in the zipfile\n" % name


def too_long(size):
    return b" bad size: more data than the %d bytes declared\n" % size


def too_short(got, want):
    return b" bad size %d  (should be %d)\n" % (got, want)


def local_bytes(e):
    """The local header and data of entry e, as the writer lays them out."""
    payload = e.payload()
    return zipwriter._local_header(e, payload) + payload


# ------------------------------------------------------------------ local headers against central ones

class NamesAsStored(Case):
    def test_intact_names_extract_under_their_central_conversion(self):
        # (what, entries, names written as the run shows them)
        cases = [
            # An NTFS entry of version 5.0 has a code-page name; the entry after it, of
            # another host and version, must not decide how its local name is read.
            ("NTFS 5.0 before a Unix 2.0 entry",
             [f(b"n\xd5tfs", b"1", host=HOST_NTFS, version_made_by=50), f("u", b"2")], [b"nitfs", b"u"]),
            ("NTFS 2.0 before a Unix 5.0 entry",
             [f(b"n\xd5", b"1", host=HOST_NTFS, version_made_by=20), f("u", b"2", version_made_by=50)],
             [b"n\xd5", b"u"]),
            ("NTFS 5.0 between two DOS entries",
             [f(b"d\xd5", b"0", host=HOST_MSDOS), f(b"n\xd5", b"1", host=HOST_NTFS, version_made_by=50),
              f(b"e\xd5", b"2", host=HOST_MSDOS, version_made_by=20)], [b"di", b"ni", b"ei"]),
            # The central header says UTF-8: the name is left as it is, whatever the local
            # header's flag.
            ("UTF-8 in the central header only",
             [f(b"caf\xc3\xa9", b"1", host=HOST_MSDOS, flags=UTF8, local_flags=0)], [b"caf\xc3\xa9"]),
            ("UTF-8 in the local header only",
             [f(b"x\xd5", b"1", host=HOST_MSDOS, flags=0, local_flags=UTF8)], [b"xi"]),
        ]
        for what, entries, names in cases:
            with self.subTest(what):
                self.clear()
                self.make(entries)
                self.check(self.sfx(), 0, BANNER + b"".join(xline(n) for n in names))
                self.assertEqual(sorted(os.listdir(os.fsencode(self.out))), sorted(names + [b"sfx"]))
                self.check(self.sfx(["-t"]), 0, BANNER + b"".join(tline(n) for n in names) + SUMMARY_ALL)

    def test_names_that_differ_as_stored_are_refused(self):
        # (what, entry, the central name as shown, options). The two names read the
        # same after conversion, but the local header names another file.
        cases = [
            ("two code-page bytes of one rendering",
             f(b"p\xbb", b"1", host=HOST_MSDOS, local_name=b"p\xbc"), b"p+", []),
            ("names that -L makes alike", f("ABC", b"1", host=HOST_MSDOS, local_name="abc"), b"abc", ["-L"]),
            ("an ordinary other name", f("victim", b"1", local_name="other"), b"victim", []),
            ("a local name that goes on", f("victim", b"1", local_name="victim2"), b"victim", []),
            ("a local name cut short", f("victim", b"1", local_name="vic"), b"victim", []),
        ]
        for what, entry, shown, opts in cases:
            with self.subTest(what):
                self.clear()
                self.make([entry, f("ok", b"o")])
                self.check(self.sfx(opts), 2, BANNER + xline(b"ok"), disagrees(shown, b"name"))
                self.assertEqual(self.contents(), {"ok": b"o"})
                self.check(self.sfx(opts + ["-t"]), 2, BANNER + disagrees(shown, b"name") + tline(b"ok") + ERRORS)


class LocalHeaderChecks(Case):
    DATA = (b"0123456789abcdef" * 150)[:2250]

    def cases(self):
        data = self.DATA
        other = b"other data, fitted with its own CRC"
        return [
            # A stored local method would write the raw deflate stream as the file.
            ("method", dict(method=8, local_method=0)),
            # A shorter local size would cut the file to 100 bytes.
            ("compressed size", dict(local_csize=100, local_usize=100)),
            ("uncompressed size", dict(method=8, local_usize=100)),
            # The local CRC fits the data that follow it, the central one the promised data.
            ("CRC", dict(compressed=other, compressed_size=len(other), uncompressed_size=len(other),
                         crc=crc(data), local_crc=crc(other))),
            ("name", dict(local_name="other")),
        ]

    def test_each_disagreement_is_refused(self):
        for field, kw in self.cases():
            with self.subTest(field=field):
                self.clear()
                self.make([f("victim", self.DATA, **kw), f("ok", b"o")])
                msg = disagrees(b"victim", field.encode())
                self.check(self.sfx(), 2, BANNER + xline(b"ok"), msg)
                self.assertEqual(self.contents(), {"ok": b"o"})
                self.check(self.sfx(["-t"]), 2, BANNER + msg + tline(b"ok") + ERRORS)
                self.check(self.sfx(["-p"]), 2, b"o", msg)
                self.check(self.sfx(["-qq", "-c", "victim"]), 2, b"", msg)

    def test_data_descriptor_defers_crc_and_sizes_only(self):
        data = self.DATA
        zero = dict(flags=8, local_crc=0, local_csize=0, local_usize=0, data_descriptor=True)
        self.make([f("dd", data, **zero), f("dd8", data, method=8, **zero),
                   f("ddm", data, method=8, local_method=0, **zero)])
        self.check(self.sfx(["-t"]), 2, BANNER + tline(b"dd") + tline(b"dd8") + disagrees(b"ddm", b"method")
                   + ERRORS)
        self.check(self.sfx(["-qq"]), 2, b"", disagrees(b"ddm", b"method"))
        self.assertEqual(self.contents(), {"dd": data, "dd8": data})


class EmptyNames(Case):
    def test_empty_name_takes_no_other_name(self):
        self.make([f("a", b"A"), f("", b"empty")])
        self.check(self.sfx(["-o"]), 2, BANNER + xline(b"a"), conversion_failed(b""))
        self.assertEqual(self.contents(), {"a": b"A"})
        # Selection sees the empty name, not the one read before it.
        self.clear()
        self.check(self.sfx(["-o", "a"]), 0, BANNER + xline(b"a"))
        self.check(self.sfx(["-p", "a"]), 0, b"A")
        self.check(self.sfx(["-o", "-x", "a"]), 2, BANNER, conversion_failed(b""))
        self.assertEqual(self.contents(), {"a": b"A"})

    def test_empty_name_at_the_start_of_a_batch(self):
        # The first central name of the second batch follows the 64th entry's name.
        entries = [f("n%02d" % i, b"%d" % i) for i in range(64)] + [f("", b"empty")]
        self.make(entries)
        r = self.sfx(["-qo", "n63"])
        self.check(r, 0, BANNER)
        r = self.sfx(["-qo"])
        self.check(r, 2, BANNER, conversion_failed(b""))
        self.assertEqual(self.contents()["n63"], b"63")


# ------------------------------------------------------------------ entries that share bytes

class Overlaps(Case):
    def test_many_central_headers_naming_one_local_header(self):
        data = b"x" * 1000
        entries = [f("bomb", data, method=8)]
        entries += [f("bomb", data, method=8, omit_local=True, local_offset=0) for _ in range(199)]
        self.make(entries)
        r = self.sfx(["-t"])
        self.check(r, 2, BANNER + tline(b"bomb") + overlaps(b"bomb") * 199 + ERRORS)
        r = self.sfx(["-p"])
        self.check(r, 2, data, overlaps(b"bomb") * 199)
        r = self.sfx(["-o"])
        self.check(r, 2, BANNER + iline(b"bomb"), overlaps(b"bomb") * 199)
        self.assertEqual(self.contents(), {"bomb": data})

    def test_local_header_inside_another_entry(self):
        inner = f("inner", b"inner data")
        hidden = local_bytes(inner)
        layouts = {
            # The inner header is quoted in the outer entry's local extra field ...
            "extra": lambda: f("outer", b"outer data", local_extra=extra_block(0xCAFE, hidden)),
            # ... or is part of its stored data.
            "data": lambda: f("outer", hidden),
        }
        for where, outer in layouts.items():
            for order in ("outer first", "inner first"):
                with self.subTest(where=where, order=order):
                    self.clear()
                    o = outer()
                    skip = 30 + 5 + (4 if where == "extra" else 0)
                    i = f("inner", b"inner data", omit_local=True, local_offset=skip)
                    self.make([o, i] if order == "outer first" else [i, o])
                    r = self.sfx(["-t"])
                    first, second = (b"outer", b"inner") if order == "outer first" else (b"inner", b"outer")
                    self.check(r, 2, BANNER + tline(first) + overlaps(second) + ERRORS)

    def test_entries_in_any_order_and_one_duplicate(self):
        # Central headers in shuffled order leave every range apart from its neighbours,
        # so that the look-up has to search many merged blocks; one duplicate among them.
        n = 300
        entries = [f("e%03d" % k, b"%d" % k * (k % 7 + 1)) for k in range(n)]
        layout = {}
        zipwriter.build(entries, layout=layout)
        dup_of = 173
        dup = f("dup", entries[dup_of].data, omit_local=True, local_offset=layout["local_offsets"][dup_of])
        order = list(range(n))
        random.Random(8).shuffle(order)
        pos = order.index(dup_of)
        # The writer lays out the local headers in list order: keep that order and point
        # the central headers in shuffled order at them through explicit offsets.
        shuffled = []
        for k in order:
            e = entries[k]
            shuffled.append(Entry(e.name, e.data, external_attr=e.external_attr, omit_local=True,
                                  local_offset=layout["local_offsets"][k]))
        shuffled.insert(len(shuffled) - 3, dup)
        cd = b"".join(zipwriter._central_header(e, e.payload(), e.local_offset) for e in shuffled)
        body = b"".join(local_bytes(e) for e in entries)
        end = zipwriter.end_record(disk_entries=len(shuffled), total_entries=len(shuffled),
                                   central_size=len(cd), central_offset=len(body))
        self.make_raw(body + cd + end)
        self.assertLess(pos, len(shuffled) - 3)
        r = self.sfx(["-qt"])
        # The duplicate's name is "dup" but its local header repeats another name.
        self.check(r, 2, BANNER + disagrees(b"dup", b"name") + ERRORS)
        dup.name = entries[dup_of].name
        shuffled[len(shuffled) - 4] = dup
        cd = b"".join(zipwriter._central_header(e, e.payload(), e.local_offset) for e in shuffled)
        end = zipwriter.end_record(disk_entries=len(shuffled), total_entries=len(shuffled),
                                   central_size=len(cd), central_offset=len(body))
        self.make_raw(body + cd + end)
        r = self.sfx(["-qt"])
        self.check(r, 2, BANNER + overlaps(entries[dup_of].name.encode()) + ERRORS)
        r = self.sfx(["-qq"])
        self.assertEqual(r.status, 2)
        self.assertEqual(len(self.contents()), n)

    def test_lengths_and_sizes_at_their_largest(self):
        # A local header whose extra field or data reach to the largest end their fields
        # can name: its entry fails, claims every byte up to that end (so that the entry
        # behind it overlaps), and the run reads no more than the file holds. Sizes of
        # 2^63 and more lie beyond a file position's range.
        data = b"hello"
        bad = b"invalid compressed data to inflate"

        def zip64(csize, usize):
            ex = zipwriter.zip64_extra(usize=usize, csize=csize)
            return dict(compressed_size=zipwriter.ALL_ONES32, uncompressed_size=zipwriter.ALL_ONES32,
                        version_needed=45, local_extra=ex, central_extra=ex)

        top, half = (1 << 64) - 1, 1 << 63
        cases = [
            ("local extra length", dict(local_extra_length=0xFFFF), too_short(0, 5), bad),
            ("zip64 sizes of 2^64-1", zip64(top, top), too_short(0, top), bad),
            ("zip64 sizes of 2^63", zip64(half, half), too_short(0, half), bad),
            ("zip64 compressed size of 2^63-1", zip64(half - 1, 5), too_long(5), None),
        ]
        for what, kw, stored, deflated in cases:
            for method, fault in ((0, stored), (8, deflated)):
                with self.subTest(what, method=method):
                    self.clear()
                    self.make([f("victim", data, method=method, **kw), f("ok", b"o")])
                    if fault is None:
                        line, err = tline(b"victim"), b""
                    elif method == 0:
                        line, err = action(b"test", b"victim") + fault, b"victim".ljust(22) + b" " + fault
                    else:
                        line = action(b"test", b"victim") + b"\n  error:  " + fault + b"\n"
                        err = b"  error:  " + fault + b" victim\n"
                    self.check(self.sfx(["-t"]), 2, BANNER + line + overlaps(b"ok") + ERRORS)
                    self.check(self.sfx(["-qq"]), 2, b"", err + overlaps(b"ok"))
                    self.assertNotIn("ok", self.contents())


# ------------------------------------------------------------------ sizes and counts

class DeclaredSize(Case):
    def test_stored_entry_longer_than_declared(self):
        data = bytes(range(256)) * 256
        self.make([f("big", data, uncompressed_size=10), f("ok", b"o")])
        self.check(self.sfx(), 2, BANNER + action(b"extract", b"big") + xline(b"ok"), too_long(10))
        self.assertEqual(self.contents(), {"big": data[:10], "ok": b"o"})
        self.check(self.sfx(["-p", "big"]), 2, data[:10], b"big                    " + too_long(10))
        self.check(self.sfx(["-t"]), 2, BANNER + action(b"test", b"big") + too_long(10) + tline(b"ok") + ERRORS)

    def test_deflated_entry_longer_than_declared(self):
        data = b"\0" * (64 << 20)
        packed = deflate_raw(data, 9)
        self.assertLess(len(packed), 100000)
        self.make([f("bomb", data, method=8, compressed=packed, uncompressed_size=10, crc=crc(data[:10]))])
        self.check(self.sfx(["-q"]), 2, BANNER, b"bomb                   " + too_long(10))
        self.assertEqual(self.contents(), {"bomb": data[:10]})
        self.check(self.sfx(["-p"]), 2, data[:10], b"bomb                   " + too_long(10))

    def test_one_byte_over_the_declared_size(self):
        # The byte that passes the limit is the last one: within the first piece of
        # output, and just past a full window.
        small = b"hello world"
        big = bytes(random.Random(5).getrandbits(8) for _ in range(1 << 16)) * 16      # 1 MiB
        for data, declared in ((small, 10), (big, 32767)):
            for method in (0, 8):
                with self.subTest(size=len(data), method=method):
                    self.clear()
                    self.make([f("e", data, method=method, uncompressed_size=declared, crc=crc(data[:declared])),
                               f("ok", b"o")])
                    verb = b"extract" if method == 0 else b"inflat"
                    self.check(self.sfx(), 2, BANNER + action(verb, b"e") + xline(b"ok"), too_long(declared))
                    self.assertEqual(self.contents(), {"e": data[:declared], "ok": b"o"})
                    self.check(self.sfx(["-qp", "e"]), 2, data[:declared], b"e                      " + too_long(declared))
                    self.check(self.sfx(["-t"]), 2, BANNER + action(b"test", b"e") + too_long(declared)
                               + tline(b"ok") + ERRORS)

    def test_large_stored_entry_longer_than_declared(self):
        # Past the input buffer a stored entry is read and written 128 KiB at a time:
        # those writes stop at the declared size too, wherever it falls in them.
        data = bytes(random.Random(6).getrandbits(8) for _ in range(1 << 16)) * 8      # 512 KiB
        for declared in (40000, 163850, 300000):
            with self.subTest(declared=declared):
                self.clear()
                self.make([f("big", data, uncompressed_size=declared, crc=crc(data[:declared])), f("ok", b"o")])
                self.check(self.sfx(), 2, BANNER + action(b"extract", b"big") + xline(b"ok"), too_long(declared))
                self.assertEqual(os.path.getsize(os.path.join(self.out, "big")), declared)
                self.assertEqual(self.contents(), {"big": data[:declared], "ok": b"o"})
                self.check(self.sfx(["-qp", "big"]), 2, data[:declared], b"big                    " + too_long(declared))

    def test_entry_shorter_than_declared(self):
        data = b"short"
        self.make([f("s", data, uncompressed_size=9, compressed_size=5),
                   f("d", data, method=8, uncompressed_size=9)])
        self.check(self.sfx(["-t"]), 2, BANNER + action(b"test", b"s") + too_short(5, 9)
                   + action(b"test", b"d") + too_short(5, 9) + ERRORS)

    def test_text_conversion_counts_the_stored_bytes(self):
        data = b"line\r\n" * 3
        self.make([f("t", data, internal_attr=1)])
        self.check(self.sfx(["-a"]), 0, BANNER + xline(b"t", b"[text]  "))
        self.assertEqual(self.contents(), {"t": b"line\n" * 3})


def sanitizer_build():
    r = subprocess.run(["ldd", harness.stub_path()], capture_output=True, text=True)
    return "asan" in r.stdout or "ubsan" in r.stdout


class ClaimedEntryCount(Case):
    def run_limited(self, limit, args=()):
        def preexec():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        self.clear()
        return self.sfx(args, preexec=preexec)

    def smallest_limit(self, expect):
        """The smallest address-space limit, in steps of 256 KiB, under which the bundle
        runs as `expect` says."""
        step = 256 << 10
        lo, hi = 1, 1024  # 256 KiB to 256 MiB
        if not expect(self.run_limited(hi * step)):
            self.fail("the bundle does not run under a limit of %d MiB" % (hi * step >> 20))
        while lo < hi:
            mid = (lo + hi) // 2
            if expect(self.run_limited(mid * step)):
                hi = mid
            else:
                lo = mid + 1
        return lo * step

    def test_count_far_above_what_the_central_directory_holds(self):
        if os.environ.get("VEXILSFX_RUNNER"):
            self.skipTest("an emulator needs an address space of its own")
        if sanitizer_build():
            self.skipTest("a sanitizer build reserves more address space than any limit that shows this")
        entries = [d("dir/", mode=0o040700, local_extra=ut_extra(mtime=1234567890)), f("dir/x", b"x")]
        honest = BANNER + creating(b"dir/") + xline(b"dir/x")
        self.make(entries)
        limit = self.smallest_limit(lambda r: (r.status, r.out, r.err) == (0, honest, b""))
        # The end record claims 65,535 entries; the central directory holds two, which
        # the end record's signature follows.
        self.make(entries, eocd_overrides=dict(total_entries=65535, disk_entries=65535))
        r = self.run_limited(limit + (1 << 20))
        self.check(r, 3, honest, b"error:  expected central file header signature not found (file #2).\n" + REPORT)
        st = os.stat(os.path.join(self.out, "dir"))
        self.assertEqual((st.st_mode & 0o7777, int(st.st_mtime)), (0o700, 1234567890))


if __name__ == "__main__":
    unittest.main()
