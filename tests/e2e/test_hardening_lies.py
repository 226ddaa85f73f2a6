"""Archives whose structure lies, end to end:

1. the names of a local header and its central header are compared as stored,
   and the local name is converted for display by its own central header, so an
   intact archive of mixed hosts or a UTF-8 flag in one header only extracts;
2. bytes that look like a ZIP64 locator in front of an end record that needs no
   ZIP64 (the tail of the last name or comment) leave the archive readable;
3. a central directory that lies beyond the end of the file is reported;
4. memory for the directories' attributes is not reserved by the claimed entry
   count;
5. a link entry whose data fail their checks, or a link that cannot be made,
   leaves nothing under the link's name.
"""

import os
import resource
import struct
import subprocess
import unittest

import harness
import zipwriter
from harness import BANNER
from test_extract import REPORT, Case, action, bad_crc, creating, crc, d, disagrees, f, link, lline, tline, xline
from zipwriter import (ALL_ONES16, HOST_MSDOS, HOST_NTFS, HOST_UNIX, Entry, ut_extra, zip64_end_record,
                       zip64_locator)

ALL_OK = b"No errors detected in compressed data of ./sfx.\n"
ERRORS = b"At least one error was detected in ./sfx.\n"
UTF8 = 0x800
CD_NOT_FOUND = b"error [./sfx]:  start of central directory not found;\n  zipfile corrupt.\n" + REPORT


def missing(n):
    return b"error [./sfx]:  missing %d bytes in zipfile\n  (attempting to process anyway)\n" % n


# ------------------------------------------------------------------ names of the two headers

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
                self.check(self.sfx(["-t"]), 0, BANNER + b"".join(tline(n) for n in names) + ALL_OK)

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


# ------------------------------------------------------------------ ZIP64 locator look-alikes

class LocatorLookAlike(Case):
    """The last central header ends right in front of the end record, so the last 20
    bytes of its name or comment stand where a ZIP64 locator would."""

    def archive(self, tail_in, tail):
        entries = [f("a", b"A"), f("rec", self.record), f("b", b"B")]
        if tail_in == "name":
            entries[2].name = b"b" + tail
        else:
            entries[2].comment = tail
        return entries

    def test_plain_archive_with_a_locator_look_alike(self):
        layout = {}
        # An entry whose data hold a ZIP64 end record that disagrees with the end record.
        self.record = zip64_end_record(total_entries=7, central_size=1000, central_offset=0)
        zipwriter.build(self.archive("comment", b"\0" * 20), layout=layout)
        record_at = harness.stub_len() + layout["local_offsets"][1] + 30 + 3
        cases = [
            # Points outside the file.
            ("name", b"PK\x06\x07" + b"ABCDEFGHIJKLMNOP"),
            # Points at the start of the file, where no record is.
            ("comment", zip64_locator(0)),
            # Points at a record that the end record contradicts.
            ("comment", zip64_locator(record_at)),
        ]
        for tail_in, tail in cases:
            with self.subTest(tail_in=tail_in, tail=tail):
                self.clear()
                entries = self.archive(tail_in, tail)
                self.make(entries)
                names = [b"a", b"rec", self.render(entries[2].name_bytes())]
                self.check(self.sfx(["-t"]), 0, BANNER + b"".join(tline(n) for n in names) + ALL_OK)
                self.check(self.sfx(["-qq"]), 0, b"")
                self.assertEqual(len(os.listdir(self.out)), 4)

    @staticmethod
    def render(name):
        return b"".join(b"^" + bytes([c ^ 0x40]) if c < 0x20 else bytes([c]) for c in name)

    def test_end_record_at_its_maximum_still_takes_the_locator(self):
        # An entry count of all ones needs the ZIP64 record, which is not there.
        entries = [f("a", b"A"), f("b", b"B")]
        entries[1].name = b"b" + b"PK\x06\x07" + b"ABCDEFGHIJKLMNOP"
        self.make(entries, eocd_overrides=dict(total_entries=ALL_ONES16, disk_entries=ALL_ONES16))
        self.check(self.sfx(["-qq"]), 3, b"",
                   b"error [./sfx]:  zip64 end-of-central-directory locator points outside the zipfile\n")
        self.assertEqual(os.listdir(self.out), ["sfx"])


# ------------------------------------------------------------------ central directory beyond the end

class CentralDirectoryBeyondTheEnd(Case):
    def test_reported_with_the_status_of_a_short_read(self):
        layout = {}
        entries = [f("a", b"A")]
        zipwriter.build(entries, layout=layout)
        # A size that wraps the 32-bit sum of offset and size to where the central
        # directory ends: the first place tried is 256 bytes behind the end record,
        # beyond the end of the file.
        size = (1 << 32) - 0x100 + layout["cd_size"]
        offset = (layout["cd_offset"] + layout["cd_size"] + 0x100 - size) & 0xFFFFFFFF
        # That place in the block of 8 KiB that holds the file's end, and in the next.
        end_at = harness.stub_len() + layout["end_offset"]
        for within in (100, 8192 - 100):
            with self.subTest(within=within):
                self.clear()
                padding = b"\0" * ((within - end_at) % 8192)
                self.make(entries, padding=padding, eocd_overrides=dict(central_size=size, central_offset=offset))
                self.check(self.sfx(), 51, BANNER, CD_NOT_FOUND)
                self.check(self.sfx(["-t"]), 51, BANNER + CD_NOT_FOUND)
                self.assertEqual(os.listdir(self.out), ["sfx"])

    def test_offset_far_behind_the_file(self):
        offset = 0x10000000
        self.make([], eocd_overrides=dict(central_offset=offset))
        self.check(self.sfx(), 51, BANNER, missing(offset - harness.stub_len()) + CD_NOT_FOUND)


# ------------------------------------------------------------------ memory and claimed counts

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


# ------------------------------------------------------------------ link entries

class LinkEntries(Case):
    def test_link_whose_data_fail_is_not_made(self):
        target = b"target"
        other = crc(b"other!")
        # (entry, what the run prints after the action line on standard error)
        cases = [
            (link("badcrc", target, crc=other), bad_crc(crc(target), other)),
            (link("short", target, uncompressed_size=10), b" bad size 6  (should be 10)\n"),
            (link("long", target, uncompressed_size=3), b" bad size: more data than the 3 bytes declared\n"),
        ]
        for entry, err in cases:
            name = entry.name.encode()
            with self.subTest(name):
                self.clear()
                self.make([link("good", target), entry, f("after", b"a")])
                self.check(self.sfx(), 2, BANNER + lline(b"good", target) + action(b"link", name)
                           + xline(b"after"), err)
                self.assertEqual(self.contents(), {"good": "-> target", "after": b"a"})

    def test_deflated_link_whose_data_fail_is_not_made(self):
        self.make([link("lnk", b"target", method=8, compressed=b"\xff\xff\xff"), f("after", b"a")])
        self.check(self.sfx(), 2, BANNER + action(b"inflat", b"lnk") + xline(b"after"),
                   b"\n  error:  invalid compressed data to inflate\n")
        self.assertEqual(self.contents(), {"after": b"a"})

    def test_link_that_cannot_be_made_leaves_nothing(self):
        target = b"t" * 5000  # longer than any path the system takes
        self.make([link("lnk", target), d("dir/"), link("dir/in", b"../after"), f("after", b"a")])
        self.check(self.sfx(), 1, BANNER + action(b"link", b"lnk") + b"\n" + creating(b"dir/")
                   + lline(b"dir/in", b"../after") + xline(b"after"),
                   b"warning:  symbolic link (lnk) failed: target longer than 4095 bytes\n")
        # The good link is made after every other entry, and works.
        self.assertEqual(self.contents(), {"dir": "/", "dir/in": "-> ../after", "after": b"a"})
        with open(os.path.join(self.out, "dir", "in"), "rb") as fh:
            self.assertEqual(fh.read(), b"a")


if __name__ == "__main__":
    unittest.main()
