"""Extraction end to end: every action on archives of stored entries, the entry
checks, the driver's walk over the central directory and its statuses.

Each test builds its archive, appends it to the stub in a fresh directory
`out`, runs the bundle there as ./sfx and compares the exact standard output,
standard error, exit status and the files written.  The helpers come from
the harness, which the other extraction test files share.
"""

import os
import unittest

import harness
import zipwriter
from harness import (BANNER, DOS_T, FILE, REPORT, SUMMARY_ALL, Case, action, bad_crc, cline, creating, crc,
                     d, disagrees, f, file_size_limit, iline, link, lline, skipping, tline, write_question, xline)
from zipwriter import Entry, unix_mode


# ------------------------------------------------------------------ the actions

class Actions(Case):
    def entries(self):
        return [f("a.txt", b"hello\n"), d("d/"), f("d/e/f.bin", b"\x00\r\n\x1a\xff", 0o100600),
                f("empty"), link("lnk", b"a.txt")]

    def test_default_extraction(self):
        self.make(self.entries())
        r = self.sfx()
        self.check(r, 0, BANNER + xline(b"a.txt") + creating(b"d/") + xline(b"d/e/f.bin")
                   + xline(b"empty") + lline(b"lnk", b"a.txt"))
        t = self.tree()
        self.assertEqual(t["a.txt"], ("f", 0o644, b"hello\n", DOS_T))
        self.assertEqual(t["d"], ("d", 0o755, None, DOS_T))
        # Created on the way to a file: 0777 less the umask, no message, no recorded time.
        self.assertEqual(t["d/e"][:3], ("d", 0o755, None))
        self.assertEqual(t["d/e/f.bin"], ("f", 0o600, b"\x00\r\n\x1a\xff", DOS_T))
        self.assertEqual(t["empty"], ("f", 0o644, b"", DOS_T))
        self.assertEqual(t["lnk"], ("l", None, "a.txt", None))
        self.assertEqual(len(t), 6)

    def test_test_mode(self):
        self.make(self.entries())
        # Directory entries and links are tested like files; nothing is written.
        tested = b"".join(tline(n) for n in (b"a.txt", b"d/", b"d/e/f.bin", b"empty", b"lnk"))
        self.check(self.sfx(["-t"]), 0, BANNER + tested + SUMMARY_ALL)
        self.check(self.sfx(["-tq"]), 0, BANNER + SUMMARY_ALL)
        self.check(self.sfx(["-tqq"]), 0, b"")
        self.assertEqual(self.tree(), {})

    def test_quiet_extraction(self):
        self.make(self.entries())
        # The link's "-> " part belongs to its progress line: quiet, nothing is printed.
        self.check(self.sfx(["-q"]), 0, BANNER)
        self.assertEqual(len(self.tree()), 6)
        self.clear()
        self.check(self.sfx(["-qq"]), 0, b"")
        self.assertEqual(self.tree()["lnk"], ("l", None, "a.txt", None))

    def test_to_stdout(self):
        self.make(self.entries())
        out = (cline(b"a.txt", b"hello\n") + cline(b"d/", b"") + cline(b"d/e/f.bin", b"\x00\r\n\x1a\xff")
               + cline(b"empty", b"") + cline(b"lnk", b"a.txt"))
        self.check(self.sfx(["-c"]), 0, BANNER + out)
        # Quiet: neither the action lines nor the newline after the data.
        self.check(self.sfx(["-cq"]), 0, BANNER + b"hello\n\x00\r\n\x1a\xffa.txt")
        self.check(self.sfx(["-p"]), 0, b"hello\n\x00\r\n\x1a\xffa.txt")
        self.assertEqual(self.tree(), {})

    def test_pipe_with_refused_entries_is_silent(self):
        self.make([f("a", b"A"), f("m", b"M", method=12), f("e", b"E", flags=1), f("b", b"B")])
        self.check(self.sfx(["-p"]), 1, b"AB")
        self.check(self.sfx(["-p", "m", "e"]), 81, b"")

    def test_stored_entry_larger_than_the_window(self):
        data = bytes(range(256)) * 1000 + b"tail"       # 256,004 bytes: eight blocks
        self.make([f("big", data), f("small", b"s")])
        self.check(self.sfx(), 0, BANNER + xline(b"big") + xline(b"small"))
        self.assertEqual(self.contents(), {"big": data, "small": b"s"})
        self.check(self.sfx(["-p"]), 0, data + b"s")
        self.check(self.sfx(["-t"]), 0, BANNER + tline(b"big") + tline(b"small") + SUMMARY_ALL)

    def test_deflated_entries(self):
        text = b"a line of text\r\n" * 500
        self.make([Entry("z.txt", text, method=8, external_attr=FILE, internal_attr=1),
                   f("s", b"stored")])
        self.check(self.sfx(["-a", "-c", "s"]), 0, BANNER + cline(b"s", b"stored", b"[binary]"))
        self.check(self.sfx(), 0, BANNER + iline(b"z.txt") + xline(b"s"))
        self.assertEqual(self.contents(), {"z.txt": text, "s": b"stored"})
        self.check(self.sfx(["-t"]), 0, BANNER + tline(b"z.txt") + tline(b"s") + SUMMARY_ALL)
        self.check(self.sfx(["-c", "z.txt"]), 0,
                   BANNER + action(b"inflat", b"z.txt", b"", b"\n") + text + b"\n")
        self.check(self.sfx(["-ao"]), 0, BANNER + iline(b"z.txt", b"[text]  ") + xline(b"s", b"[binary]"))
        self.assertEqual(self.contents()["z.txt"], b"a line of text\n" * 500)
        # A deflated entry of size 0 has no "[empty] " label.
        self.make([Entry("e0", b"", method=8, external_attr=FILE, internal_attr=1), Entry("e1", b"", method=8)])
        self.check(self.sfx(["-ao"]), 0, BANNER + iline(b"e0", b"[text]  ") + iline(b"e1", b"[binary]"))

    def test_corrupt_deflated_entry(self):
        # Block type 3 does not exist: the decoder stops at once.
        self.make([Entry("bad", b"whatever", method=8, compressed=b"\xff\xff\xff\xff",
                         external_attr=unix_mode(0o100640)), f("next", b"n")])
        self.check(self.sfx(), 2, BANNER + action(b"inflat", b"bad") + xline(b"next"),
                   b"\n  error:  invalid compressed data to inflate\n")
        # The partial file stays, with its metadata.
        self.assertEqual(self.tree()["bad"][:2], ("f", 0o640))
        self.check(self.sfx(["-q", "-o"]), 2, BANNER, b"  error:  invalid compressed data to inflate bad\n")
        self.check(self.sfx(["-t"]), 2, BANNER + action(b"test", b"bad")
                   + b"\n  error:  invalid compressed data to inflate\n" + tline(b"next")
                   + b"At least one error was detected in ./sfx.\n")


class TextConversion(Case):
    RAW = b"one\r\ntwo\rthree\r\r\nfour\x1a\nfive\n\r"
    CONVERTED = b"one\ntwo\nthree\n\nfour\nfive\n\n"

    def archive(self):
        self.make([f("t.txt", self.RAW, internal_attr=1), f("b.bin", self.RAW),
                   f("e.txt", b"", internal_attr=1), f("z.txt", b"\x1a\x1a", internal_attr=1)])

    def test_labels_and_conversion(self):
        self.archive()
        cases = [
            # options, labels (t, b, e, z), converted entries
            (["-a"], (b"[text]  ", b"[binary]", b"[empty] ", b"[text]  "), {"t.txt", "z.txt"}),
            (["-aa"], (b"", b"", b"", b""), {"t.txt", "b.bin", "z.txt"}),
            (["-aaa"], (b"", b"", b"", b""), {"t.txt", "b.bin", "z.txt"}),
            (["-ab"], (b"", b"", b"", b""), set()),
            (["-a", "-b"], (b"", b"", b"", b""), set()),
            (["-ba"], (b"[text]  ", b"[binary]", b"[empty] ", b"[text]  "), {"t.txt", "z.txt"}),
            # A negated b only uses up the count: -a stays in force.
            (["-a-b"], (b"[text]  ", b"[binary]", b"[empty] ", b"[text]  "), {"t.txt", "z.txt"}),
            (["-a", "--b"], (b"[text]  ", b"[binary]", b"[empty] ", b"[text]  "), {"t.txt", "z.txt"}),
            (["-aa", "--a"], (b"[text]  ", b"[binary]", b"[empty] ", b"[text]  "), {"t.txt", "z.txt"}),
            ([], (b"", b"", b"", b""), set()),
        ]
        for args, labels, converted in cases:
            with self.subTest(args=args):
                r = self.sfx(args + ["-o"])
                self.check(r, 0, BANNER + b"".join(xline(n, l) for n, l in
                                                   zip((b"t.txt", b"b.bin", b"e.txt", b"z.txt"), labels)))
                want = {
                    "t.txt": self.CONVERTED if "t.txt" in converted else self.RAW,
                    "b.bin": self.CONVERTED if "b.bin" in converted else self.RAW,
                    "e.txt": b"",
                    # Only Ctrl-Z bytes: the converted file stays empty.
                    "z.txt": b"" if "z.txt" in converted else b"\x1a\x1a",
                }
                self.assertEqual(self.contents(), want)

    def test_conversion_to_stdout_and_crc_of_raw_bytes(self):
        self.archive()
        self.check(self.sfx(["-a", "-c", "t.txt", "b.bin"]), 0,
                   BANNER + cline(b"t.txt", self.CONVERTED, b"[text]  ") + cline(b"b.bin", self.RAW, b"[binary]"))
        self.check(self.sfx(["-aap"]), 0, self.CONVERTED * 2)
        # The CRC is taken over the stored bytes, so testing with -a finds no error.
        self.check(self.sfx(["-at", "t.txt"]), 0,
                   BANNER + tline(b"t.txt") + b"No errors detected in ./sfx for the 1 file tested.\n")

    def test_carriage_return_at_a_block_boundary(self):
        # Stored data reach the sink in 32,768-byte blocks: the CR that ends the first
        # block and the LF that opens the second are one line end.
        first = b"x" * 32767 + b"\r"
        data = first + b"\ny\r"
        # The next entry opens with a LF although the previous one ended with a CR.
        self.make([f("split.txt", data, internal_attr=1), f("next.txt", b"\nz", internal_attr=1)])
        self.check(self.sfx(["-aa"]), 0, BANNER + xline(b"split.txt") + xline(b"next.txt"))
        self.assertEqual(self.contents(), {"split.txt": b"x" * 32767 + b"\ny\n", "next.txt": b"\nz"})
        self.check(self.sfx(["-aap"]), 0, b"x" * 32767 + b"\ny\n" + b"\nz")
        # A CR that is not the last byte of its block is not carried over.
        data2 = b"x" * 32766 + b"\r\n" + b"\nw"
        self.make([f("two.txt", data2, internal_attr=1)])
        self.check(self.sfx(["-aap"]), 0, b"x" * 32766 + b"\n\nw")


class NameOptions(Case):
    def test_junk_paths(self):
        self.make([d("a/"), d("a/b/"), f("a/b/c.txt", b"c"), f("top", b"t"), f("x/y/", b"")])
        self.check(self.sfx(["-j"]), 0, BANNER + xline(b"c.txt") + xline(b"top"))
        self.assertEqual(self.contents(), {"c.txt": b"c", "top": b"t"})

    def test_lowercase_names_of_upper_case_hosts(self):
        es = [Entry("HOST0.TXT", b"0", host=0, external_attr=0x20),
              Entry("HOST3.TXT", b"3", host=3, external_attr=FILE),
              Entry("VMS/Mixed.TXT", b"2", host=2, external_attr=FILE),
              Entry("MVS.TXT", b"f", host=15, external_attr=FILE),
              Entry("NTFS.TXT", b"b", host=11, external_attr=0x20)]
        self.make(es)
        self.check(self.sfx(["-L"]), 0, BANNER + xline(b"host0.txt") + xline(b"HOST3.TXT")
                   + xline(b"vms/mixed.txt") + xline(b"mvs.txt") + xline(b"NTFS.TXT"))
        self.assertEqual(sorted(self.contents()),
                         ["HOST3.TXT", "NTFS.TXT", "host0.txt", "mvs.txt", "vms", "vms/mixed.txt"])
        # Without -L the names stay as stored; -t and -c show the lowered name as well.
        self.check(self.sfx(["-t", "HOST0.TXT"]), 0,
                   BANNER + tline(b"HOST0.TXT") + b"No errors detected in ./sfx for the 1 file tested.\n")
        # Selection sees the lowered name.
        self.check(self.sfx(["-tL", "host0.txt"]), 0,
                   BANNER + tline(b"host0.txt") + b"No errors detected in ./sfx for the 1 file tested.\n")
        self.check(self.sfx(["-tL", "HOST0.TXT"]), 11,
                   BANNER + b"caution: filename not matched:  HOST0.TXT\n"
                   + b"At least one error was detected in ./sfx.\n")

    def test_code_page_of_dos_names(self):
        # Names from hosts 0 and 6 (and 11 when made by version 5.0) are converted from
        # code page 850; -L then lowers only A to Z, and only for hosts such as 0 (not 6).
        # The version byte is that of the central header read last (for the local name,
        # the batch's last one), so each archive here has a single version.
        self.make([Entry(b"\x8eRGER.TXT", b"1", host=0, external_attr=0x20, version_made_by=50),
                   Entry(b"OS2\x81", b"2", host=6, external_attr=0x20, version_made_by=50),
                   Entry(b"unix\x8e", b"3", host=3, external_attr=FILE, version_made_by=50),
                   Entry(b"nt50\x82", b"4", host=11, version_made_by=50, external_attr=0x20)])
        # Bytes 0x80 to 0x9F left unconverted are shown in octal.
        self.check(self.sfx(["-L"]), 0, BANNER + xline(b"\xc4rger.txt") + xline(b"OS2\xfc") + xline(b"unix\\216")
                   + xline(b"nt50\xe9"))
        # Selection sees the converted central name.
        self.check(self.sfx(["-t", os.fsdecode(b"nt50\xe9")]), 0, BANNER + tline(b"nt50\xe9")
                   + b"No errors detected in ./sfx for the 1 file tested.\n")
        self.clear()
        self.make([Entry(b"nt20\x82", b"5", host=11, version_made_by=20, external_attr=0x20),
                   Entry(b"dos20\x82", b"6", host=0, version_made_by=20, external_attr=0x20)])
        self.check(self.sfx(), 0, BANNER + xline(b"nt20\\202") + xline(b"dos20\xe9"))

    def test_volume_label_keeps_its_case_and_is_skipped(self):
        self.make([Entry("MYDISK", b"", host=0, external_attr=0x08), Entry("A.TXT", b"a", host=0, external_attr=0x20)])
        self.check(self.sfx(["-L"]), 0, BANNER + xline(b"a.txt"), skipping(b"MYDISK", b"volume label"))
        self.assertEqual(self.contents(), {"a.txt": b"a"})
        # Without path mapping it is tested like a file.
        self.check(self.sfx(["-tL"]), 0, BANNER + tline(b"MYDISK") + tline(b"a.txt") + SUMMARY_ALL)

    def test_version_suffixes(self):
        self.make([f("x;3", b"x"), f("y;", b"y"), f("z;3a", b"z"), f("a;1/b", b"b")])
        self.check(self.sfx(), 0, BANNER + xline(b"x") + xline(b"y") + xline(b"z;3a") + xline(b"a;1/b"))
        self.assertEqual(self.contents(), {"x": b"x", "y": b"y", "z;3a": b"z", "a;1": "/", "a;1/b": b"b"})

    def test_version_suffixes_kept_with_V(self):
        self.make([f("x;3", b"x"), f("y;", b"y")])
        self.check(self.sfx(["-V"]), 0, BANNER + xline(b"x;3") + xline(b"y;"))
        self.assertEqual(self.contents(), {"x;3": b"x", "y;": b"y"})

    def test_dropped_characters_and_dot_dot(self):
        self.make([f("a\x01b", b"1"), f("../up", b"2"), f("p/../q", b"3"), f("\x7f\xff", b"4"),
                   f("caf\xe9", b"5")])
        self.check(self.sfx(), 2, BANNER + xline(b"ab") + xline(b"up") + xline(b"p/q") + xline(b"caf\xe9"),
                   b"mapname:  conversion of ^?\xff failed\n")
        self.assertEqual(self.contents(), {"ab": b"1", "up": b"2", "p": "/", "p/q": b"3",
                                           os.fsdecode(b"caf\xe9"): b"5"})
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "up")))

    def test_directory_part_too_long(self):
        deep = "/".join(["a" * 200] * 4 + ["b" * 218])          # 1022 characters
        self.make([d(deep + "/"), f("ok", b"o")])
        self.check(self.sfx(), 2, BANNER + xline(b"ok"),
                   b"checkdir error:  path too long: " + deep.encode() + b"\n")
        # The directories before the long one were made.
        self.assertTrue(os.path.isdir(os.path.join(self.out, "/".join(["a" * 200] * 4))))
        # Under -f the first missing directory already ends the mapping, silently.
        self.clear()
        self.check(self.sfx(["-f"]), 0, BANNER)

    def test_component_that_is_a_file(self):
        self.make([f("plain", b"p"), f("plain/inner", b"i")])
        self.check(self.sfx(), 2, BANNER + xline(b"plain"),
                   b"checkdir error:  plain exists but is not directory\n"
                   b"                 unable to process plain/inner.\n")

    def test_empty_and_repeated_separators(self):
        # "a//b" only repeats the "/"; an empty name and a final ".." leave nothing to
        # name the file.
        self.make([f("a//b", b"1"), f("", b"2"), f("c/..", b"3")])
        self.check(self.sfx(["-t"]), 0, BANNER + tline(b"a//b") + tline(b"") + tline(b"c/..") + SUMMARY_ALL)
        self.check(self.sfx(["-o"]), 2, BANNER + xline(b"a//b"),
                   b"mapname:  conversion of  failed\nmapname:  conversion of c/.. failed\n")
        self.assertEqual(self.contents(), {"a": "/", "a/b": b"1", "c": "/"})

    def test_absolute_name_is_refused(self):
        self.make([f("/abs", b"x"), f("ok", b"o")])
        self.check(self.sfx(), 2, BANNER + xline(b"ok"),
                   b"checkdir error:  can't create \n                 unable to process /abs.\n")


class EntryChecks(Case):
    def test_unsupported_methods(self):
        for method in (1, 2, 3, 4, 5, 6, 7, 9, 12, 13, 15, 98, 65535):
            with self.subTest(method=method):
                self.make([f("m", b"data", method=method), f("ok", b"o")])
                self.check(self.sfx(["-o"]), 1, BANNER + xline(b"ok"),
                           skipping(b"m", b"unsupported compression method %d" % method))
                os.unlink(os.path.join(self.out, "ok"))

    def test_encrypted_entries(self):
        self.make([f("enc", b"data", flags=1), f("ok", b"o")])
        self.check(self.sfx(), 1, BANNER + xline(b"ok"), skipping(b"enc", b"encrypted (not supported)"))
        self.assertEqual(self.contents(), {"ok": b"o"})

    def test_order_of_the_checks(self):
        # The first check that refuses decides the message.
        self.make([f("v", b"1", version_needed=64, method=12, flags=0x61),
                   f("m", b"2", method=99, flags=0x61), f("e", b"3", method=8, flags=0x61),
                   f("s", b"4", method=14, flags=0x60), f("p", b"5", method=0, flags=0x20)])
        self.check(self.sfx(), 81, BANNER,
                   skipping(b"v", b"need PK compat. v6.4 (can do v6.3)")
                   + skipping(b"m", b"unsupported compression method 99")
                   + skipping(b"e", b"encrypted (not supported)")
                   + skipping(b"s", b"encrypted (not supported)")
                   + skipping(b"p", b"patched data (not supported)"))
        self.assertEqual(self.tree(), {})

    def test_version_needed(self):
        self.make([f("v20", b"a", version_needed=20, needed_host=3),
                   f("v20h0", b"b", version_needed=20, needed_host=0),
                   f("v10", b"c", version_needed=10, needed_host=11),
                   f("v21", b"d", version_needed=21),
                   f("v63", b"e", version_needed=63, needed_host=3),
                   f("v64", b"f", version_needed=64),
                   f("v255", b"g", version_needed=255, needed_host=3)])
        # Up to 6.3, what LZMA entries need, the method alone decides.
        self.check(self.sfx(), 1, BANNER + xline(b"v20") + xline(b"v20h0") + xline(b"v10") + xline(b"v21")
                   + xline(b"v63"),
                   skipping(b"v64", b"need PK compat. v6.4 (can do v6.3)")
                   + skipping(b"v255", b"need PK compat. v25.5 (can do v6.3)"))

    def test_refusals_in_test_mode_and_the_skipped_line(self):
        self.make([f("ok", b"o"), f("m", b"x", method=6), f("v", b"x", version_needed=64)])
        self.check(self.sfx(["-t"]), 1,
                   BANNER + skipping(b"m", b"unsupported compression method 6")
                   + skipping(b"v", b"need PK compat. v6.4 (can do v6.3)") + tline(b"ok")
                   + b"No errors detected in ./sfx for the 1 file tested.\n"
                   + b"2 files skipped because of unsupported compression or encoding.\n")
        self.check(self.sfx(["-t", "m"]), 81,
                   BANNER + skipping(b"m", b"unsupported compression method 6")
                   + b"Caution:  zero files tested in ./sfx.\n"
                   + b"1 file skipped because of unsupported compression or encoding.\n")
        # Quiet: refusals are not shown, but counted.
        self.check(self.sfx(["-tq"]), 1, BANNER + b"No errors detected in ./sfx for the 1 file tested.\n"
                   + b"2 files skipped because of unsupported compression or encoding.\n")
        self.check(self.sfx(["-q"]), 1, BANNER)
        self.check(self.sfx(["-tqq", "m", "v"]), 81, b"")

    def vms(self, name, version=20, data=b"v"):
        return f(name, data, version_needed=version, needed_host=2)

    def test_vms_question(self):
        q = b"\n%s:  stored in VMS format.  Extract anyway? (y/n) "
        self.make([self.vms("v1", data=b"1"), f("plain", b"p"), self.vms("v2", 42, b"2"),
                   self.vms("v3", 43)])
        refusal = skipping(b"v3", b"need VMS compat. v4.3 (can do v4.2)")
        # Every run skips v3 (and whichever VMS entry was refused): status 1.
        cases = [
            (b"y\nY\n", {"v1", "v2"}),
            (b"yes\nn\n", {"v1"}),
            (b"n\nyes\n", {"v2"}),
            (b"x\n\n", set()),
        ]
        for stdin, taken in cases:
            with self.subTest(stdin=stdin):
                self.clear()
                written = [n for n in ("v1", "plain", "v2") if n in taken or n == "plain"]
                self.check(self.sfx(stdin=stdin), 1, BANNER + b"".join(xline(n.encode()) for n in written),
                           q % b"v1" + q % b"v2" + refusal)
                self.assertEqual(sorted(self.contents()), sorted(written))

    def test_vms_question_at_end_of_input(self):
        q = b"\n%s:  stored in VMS format.  Extract anyway? (y/n) "
        self.make([self.vms("v1"), self.vms("v2")])
        # Nothing read: the empty answer buffer refuses the entry.
        self.check(self.sfx(stdin=b""), 81, BANNER, q % b"v1" + q % b"v2")
        # The buffer keeps the earlier answer, which then decides for the next entry too.
        self.check(self.sfx(stdin=b"y\n"), 0, BANNER + xline(b"v1") + xline(b"v2"), q % b"v1" + q % b"v2")

    def test_vms_question_not_asked_with_t_or_o(self):
        self.make([self.vms("v1", 42), f("p", b"p")])
        self.check(self.sfx(["-t"]), 0, BANNER + tline(b"v1") + tline(b"p") + SUMMARY_ALL)
        self.check(self.sfx(["-o"]), 0, BANNER + xline(b"v1") + xline(b"p"))
        # -c is not exempt.
        self.check(self.sfx(["-c", "v1"], stdin=b"y\n"), 0, BANNER + cline(b"v1", b"v"),
                   b"\nv1:  stored in VMS format.  Extract anyway? (y/n) ")


class Verification(Case):
    def test_bad_crc(self):
        data = b"some data\n"
        self.make([f("a", data, crc=0x12345678), f("b", b"fine")])
        bad = bad_crc(crc(data), 0x12345678)
        self.check(self.sfx(), 2, BANNER + action(b"extract", b"a") + xline(b"b"), bad)
        self.assertEqual(self.contents(), {"a": data, "b": b"fine"})  # the file stays as written
        self.check(self.sfx(["-t"]), 2, BANNER + action(b"test", b"a") + bad + tline(b"b")
                   + b"At least one error was detected in ./sfx.\n")
        self.check(self.sfx(["-tq"]), 2, BANNER + b"a                      " + bad
                   + b"At least one error was detected in ./sfx.\n")
        self.check(self.sfx(["-oq"]), 2, BANNER, b"a                      " + bad)
        self.check(self.sfx(["-c"]), 2, BANNER + action(b"extract", b"a", b"", b"\n") + data
                   + cline(b"b", b"fine"), bad)

    def test_local_and_central_crc_must_agree(self):
        # Without bit 3 the local header repeats the central CRC; either one wrong is an error.
        data = b"payload"
        self.make([f("central_wrong", data, crc=0xDEADBEEF, local_crc=crc(data)),
                   f("local_wrong", data, local_crc=0xDEADBEEF), f("ok", data)])
        self.check(self.sfx(["-t"]), 2, BANNER + disagrees(b"central_wrong", b"CRC")
                   + disagrees(b"local_wrong", b"CRC") + tline(b"ok") + b"At least one error was detected in ./sfx.\n")

    def test_data_descriptor_bit3(self):
        data = b"described later\n" * 3
        # The local header holds zeros; CRC and compressed size come from the central header.
        self.make([f("dd", data, flags=8, local_crc=0, local_csize=0, local_usize=0, data_descriptor=True),
                   f("after", b"after")])
        self.check(self.sfx(["-t"]), 0, BANNER + tline(b"dd") + tline(b"after") + SUMMARY_ALL)
        self.check(self.sfx(), 0, BANNER + xline(b"dd") + xline(b"after"))
        self.assertEqual(self.contents(), {"dd": data, "after": b"after"})
        # Without bit 3 the zeros of the local header disagree with the central header.
        self.clear()
        self.make([f("nodd", data, local_crc=0, local_csize=0, local_usize=0, data_descriptor=True),
                   f("after", b"after")])
        self.check(self.sfx(["-t"]), 2, BANNER + disagrees(b"nodd", b"CRC") + tline(b"after")
                   + b"At least one error was detected in ./sfx.\n")
        self.check(self.sfx(["-o"]), 2, BANNER + xline(b"after"), disagrees(b"nodd", b"CRC"))
        self.assertEqual(self.contents(), {"after": b"after"})

    def test_data_descriptor_sizes_come_from_the_central_header(self):
        # A writer that cannot seek leaves all three local values at zero. The link target's
        # length and the -a label must still follow the real size, which only the central
        # header (and the descriptor) hold.
        zero = dict(flags=8, local_crc=0, local_csize=0, local_usize=0, data_descriptor=True)
        self.make([link("lnk", b"target/file", **zero), f("t.txt", b"text\n", internal_attr=1, **zero)])
        self.check(self.sfx(["-a"]), 0, BANNER + lline(b"lnk", b"target/file") + xline(b"t.txt", b"[text]  "))
        self.assertEqual(os.readlink(os.path.join(self.out, "lnk")), "target/file")

    def test_other_method_in_the_local_header(self):
        self.make([f("a", b"abc", local_method=1, mode=0o100600, mod_time=0, mod_date=0x21),
                   f("b", b"b")])
        # Nothing of the entry is written.
        self.check(self.sfx(), 2, BANNER + xline(b"b"), disagrees(b"a", b"method"))
        self.assertEqual(self.contents(), {"b": b"b"})
        self.check(self.sfx(["-t"]), 2, BANNER + disagrees(b"a", b"method")
                   + tline(b"b") + b"At least one error was detected in ./sfx.\n")

    def test_name_longer_than_1023_bytes(self):
        name = b"n" * 1030
        self.make([f(name, b"x"), f("ok", b"o")])
        r = self.sfx(["-t"])
        self.check(r, 1, BANNER + b"warning:  filename too long--truncating.\n" + b"[ " + b"n" * 1023 + b" ]\n"
                   + b"warning:  filename too long--truncating.\n" + b"[ " + b"n" * 1023 + b" ]\n"
                   + tline(b"n" * 1023) + tline(b"ok") + b"At least one warning-error was detected in ./sfx.\n")


class WriteErrors(Case):
    """A file-size limit makes the output write fail after 40,000 bytes."""

    LIMIT = 40000
    DATA = bytes(range(256)) * 512      # 131,072 bytes: four blocks

    def test_go_on_after_a_write_error(self):
        self.make([f("big", self.DATA), f("small", b"s")])
        r = self.sfx(stdin=b"y\n", preexec=file_size_limit(self.LIMIT))
        # The copy stops at the failed block; the CRC covers the two blocks handed over.
        self.check(r, 2, BANNER + action(b"extract", b"big") + xline(b"small"),
                   write_question(b"big") + bad_crc(crc(self.DATA[:65536]), crc(self.DATA)))
        c = self.contents()
        self.assertEqual(c["small"], b"s")
        self.assertEqual(c["big"], self.DATA[:self.LIMIT])

    def test_stop_after_a_write_error(self):
        self.make([d("dir/", 0o040555), f("dir/big", self.DATA), f("small", b"s")])
        for answer in (b"n\n", b"Y\n"):
            with self.subTest(answer=answer):
                r = self.sfx(["-o"], stdin=answer, preexec=file_size_limit(self.LIMIT))
                self.check(r, 50, BANNER + creating(b"dir/") + action(b"extract", b"dir/big"),
                           write_question(b"dir/big") + b"\nwarning:  dir/big is probably truncated\n")
                self.assertNotIn("small", self.contents())
                # The run ended before the deferred directory attributes.
                self.assertNotEqual(int(self.mtime("dir")), DOS_T)
                self.assertEqual(self.mode("dir"), 0o755)
                os.unlink(os.path.join(self.out, "dir", "big"))
                os.rmdir(os.path.join(self.out, "dir"))


class Driver(Case):
    def test_150_entries_in_three_batches(self):
        # Refused entries print their message in the first pass of their batch, so the
        # order of messages and test lines shows the three stretches: 64, 64 and 22.
        es = []
        for i in range(150):
            es.append(f("f%03d" % i, b"%d\n" % i))
            if i in (10, 100, 140):
                es.append(f("u%03d" % i, b"u", method=12))
        self.make(es)
        skip = lambda i: skipping(b"u%03d" % i, b"unsupported compression method 12")
        tested = lambda a, b: b"".join(tline(b"f%03d" % i) for i in range(a, b))
        self.check(self.sfx(["-t"]), 1, BANNER + skip(10) + tested(0, 64) + skip(100) + tested(64, 128)
                   + skip(140) + tested(128, 150)
                   + b"No errors detected in ./sfx for the 150 files tested.\n"
                   + b"3 files skipped because of unsupported compression or encoding.\n")
        r = self.sfx()
        self.assertEqual(r.status, 1)
        self.assertEqual(len(self.contents()), 150)
        self.assertEqual(self.contents()["f149"], b"149\n")

    def test_short_signature_read_keeps_the_rest_of_the_last_signature(self):
        # Entry b's offset points at the last two bytes of the file, "PK" from the comment.
        # The read delivers those two; the other two are still 03 04 from a's local
        # signature, so the signature matches and it is the local header that cannot be read.
        def entries(off):
            return [f("a", b"hello\n"), f("b", b"x", omit_local=True, local_offset=off)]
        size = len(zipwriter.build(entries(0), comment=b"xxPK"))
        self.make_raw(zipwriter.build(entries(size - 2), comment=b"xxPK"))
        self.check(self.sfx(["-t"]), 51, BANNER + b"xxPK\n" + tline(b"a") + b"file #1:  bad local header\n"
                   + b"At least one error was detected in ./sfx.\n")

    def test_position_wraps_in_32_bits_in_a_small_file(self):
        # 0x7FFFFFF0 plus the stub's length passes 2 GiB: in a file below 2 GiB the sum is
        # negative, so the first entry is re-compensated (prefix dropped), its block cannot
        # be read, and the next entry is found again with the prefix restored.
        self.make([f("a", b"A", local_offset=0x7FFFFFF0), f("b", b"B")])
        r = self.sfx(["-t"])
        block = 0x7FFFFFF0 - 0x7FFFFFF0 % 8192
        self.assertEqual(r.status, 2, r)
        self.assertTrue(r.out.startswith(
            BANNER + b"error [./sfx]:  attempt to seek before beginning of zipfile\n" + REPORT
            + b"  (attempting to re-compensate)\n"
            + b"file #0:  bad zipfile offset (lseek):  %d\n" % block), r.out)
        self.assertIn(tline(b"b"), r.out)

    def test_entry_numbers_across_batches(self):
        # With offsets that count the stub, the prefix is 0 and a wrong local signature is
        # not tried again: every entry reports its number, 0 to 149, in order.
        es = [f("f%03d" % i, b"x", local_sig=b"PK\x03\x05") for i in range(150)]
        layout = {}
        self.make(es, adjust=True, layout=layout)
        base = harness.stub_len()
        err = b"".join(b"file #%d:  bad zipfile offset (local header sig):  %d\n"
                       % (i, base + layout["local_offsets"][i]) for i in range(150))
        self.check(self.sfx(), 2, BANNER, err)
        self.check(self.sfx(["-t"]), 2, BANNER + err + b"At least one error was detected in ./sfx.\n")

    def test_file_numbers_count_accepted_entries_only(self):
        es = [f("skip%d" % i, b"x", method=12) for i in range(9)] + [f("first", b"y", local_sig=b"XXXX")]
        layout = {}
        self.make(es, adjust=True, layout=layout)
        self.check(self.sfx(["-q"]), 2, BANNER, b"file #0:  bad zipfile offset (local header sig):  %d\n"
                   % (harness.stub_len() + layout["local_offsets"][9]))

    def adjusted_locals(self, entries, **kw):
        """Bundle whose local offsets count the stub while the end record's central
        directory offset does not: the prefix is found, but the offsets already have it."""
        layout = {}
        zipwriter.build(entries, layout=layout)
        base = harness.stub_len()
        for e, off in zip(entries, layout["local_offsets"]):
            if e.local_offset is None:
                e.local_offset = base + off
        self.make(entries, **kw)
        return layout, base

    def test_recompensation(self):
        # The first entry is big enough that offset + prefix falls inside its own data.
        big = bytes(harness.stub_len() + 4096)
        es = [f("big", big), f("b", b"bee"), d("c/"), f("c/d", b"dee")]
        layout, base = self.adjusted_locals(es)
        pos = 2 * base + layout["local_offsets"][0]
        msg = b"file #0:  bad zipfile offset (local header sig):  %d\n  (attempting to re-compensate)\n" % pos
        self.check(self.sfx(), 2, BANNER + xline(b"big") + xline(b"b") + creating(b"c/") + xline(b"c/d"), msg)
        self.assertEqual(self.contents(), {"big": big, "b": b"bee", "c": "/", "c/d": b"dee"})
        self.check(self.sfx(["-t"]), 2, BANNER + msg + tline(b"big") + tline(b"b") + tline(b"c/")
                   + tline(b"c/d") + b"At least one error was detected in ./sfx.\n")

    def test_recompensation_is_tried_again_with_the_dropped_prefix(self):
        big = bytes(harness.stub_len() + 4096)
        es = [f("big", big), f("plain", b"p"), f("last", b"l")]
        layout = {}
        zipwriter.build(es, layout=layout)
        base = harness.stub_len()
        # Only the first entry's offset counts the stub.
        es[0].local_offset = base + layout["local_offsets"][0]
        self.make(es)
        # Entry 1, sought without the prefix, lands in the stub; the dropped prefix is
        # tried again and then stays in force, so entry 2 is found at once.
        r = self.sfx(["-t"])
        self.check(r, 2, BANNER
                   + b"file #0:  bad zipfile offset (local header sig):  %d\n  (attempting to re-compensate)\n"
                   % (2 * base + layout["local_offsets"][0])
                   + tline(b"big")
                   + b"file #1:  bad zipfile offset (local header sig):  %d\n  (attempting to re-compensate)\n"
                   % layout["local_offsets"][1]
                   + tline(b"plain") + tline(b"last")
                   + b"At least one error was detected in ./sfx.\n")

    def test_wrong_local_signature_later_is_not_retried(self):
        es = [f("a", b"a"), f("b", b"b", local_sig=b"PK\x03\x06"), f("c", b"c")]
        layout = {}
        self.make(es, layout=layout)
        pos = harness.stub_len() + layout["local_offsets"][1]
        self.check(self.sfx(), 2, BANNER + xline(b"a") + xline(b"c"),
                   b"file #1:  bad zipfile offset (local header sig):  %d\n" % pos)

    def test_seek_before_the_start_of_the_file(self):
        es = [f("neg", b"n", local_offset=0x80000000), f("ok", b"o")]
        layout = {}
        self.make(es, layout=layout)
        seek = b"error [./sfx]:  attempt to seek before beginning of zipfile\n" + REPORT
        # The first entry re-compensates, which does not help.  The prefix stays dropped,
        # so the second entry misses its header and gets it back in a second try; that
        # wrong signature sets the run's result to 2.
        self.check(self.sfx(), 2, BANNER + xline(b"ok"),
                   seek + b"  (attempting to re-compensate)\n" + seek
                   + b"file #1:  bad zipfile offset (local header sig):  %d\n" % layout["local_offsets"][1]
                   + b"  (attempting to re-compensate)\n")

    def test_local_header_beyond_the_end_of_the_file(self):
        layout = {}
        zipwriter.build([f("a", b"a"), f("b", b"b"), f("c", b"c")], layout=layout)
        base = harness.stub_len()
        size = base + layout["end_offset"] + 22
        # Entry 0 points at a block wholly past the end, entry 1 at the very end of the file.
        far = 0x7FFF0000
        self.make([f("a", b"a", local_offset=far), f("b", b"b", local_offset=size), f("c", b"c")], adjust=True)
        self.check(self.sfx(), 3, BANNER + xline(b"c"),
                   b"file #0:  bad zipfile offset (lseek):  %d\n" % far
                   + b"file #1:  bad zipfile offset (EOF):  %d\n" % size)

    def test_local_header_cut_off(self):
        # The local signature is the last thing in the file (the end of the comment).
        layout = {}
        comment = b"note PK\x03\x04"
        es = [f("a", b"a"), f("b", b"b")]
        zipwriter.build(es, comment=comment, layout=layout)
        es[0].local_offset = harness.stub_len() + layout["end_offset"] + 22 + 5
        self.make(es, comment=comment, adjust=True)
        self.check(self.sfx(["-q"]), 51, BANNER, b"file #0:  bad local header\n")
        self.check(self.sfx(["-qt"]), 51, BANNER + b"file #0:  bad local header\n"
                   + b"At least one error was detected in ./sfx.\n")

    def test_central_header_fields_beyond_the_end(self):
        # A comment that cannot be skipped ends the walk; the entries kept so far are
        # still handled.  The message starts on a fresh line, here after the VMS question.
        self.make([f("a", b"1"), f("v", b"2", needed_host=2), f("b", b"3", comment_length=60000), f("c", b"4")])
        self.check(self.sfx(stdin=b"y\n"), 51, BANNER + xline(b"a") + xline(b"v"),
                   b"\nv:  stored in VMS format.  Extract anyway? (y/n) \nb:  bad file comment length\n")
        self.check(self.sfx(["-t"]), 51, BANNER + b"b:  bad file comment length\n" + tline(b"a") + tline(b"v")
                   + b"At least one error was detected in ./sfx.\n")
        # An extra field that runs past the end is read short without notice; the next
        # central header then cannot be read: the result is 51 without a message.
        self.make([f("a", b"1"), f("b", b"2", central_extra_length=60000), f("c", b"3")])
        self.check(self.sfx(["-t"]), 51, BANNER + tline(b"a") + tline(b"b")
                   + b"At least one error was detected in ./sfx.\n")

    def central_sig_case(self, count, bad_index):
        es = [f("f%02d" % i, b"%d" % i) for i in range(count)]
        es[bad_index].central_sig = b"PK\x01\x03"
        self.make(es)

    def test_wrong_central_signature_in_mid_batch(self):
        self.central_sig_case(14, 10)
        err = b"error:  expected central file header signature not found (file #10).\n" + REPORT
        self.check(self.sfx(), 3, BANNER + b"".join(xline(b"f%02d" % i) for i in range(10)), err)
        self.assertEqual(len(self.contents()), 10)
        self.check(self.sfx(["-t"]), 3, BANNER + err + b"".join(tline(b"f%02d" % i) for i in range(10))
                   + b"At least one error was detected in ./sfx.\n")

    def test_wrong_central_signature_in_the_second_batch(self):
        # The number is the kept count of the current batch, not the directory position.
        self.central_sig_case(70, 66)
        err = b"error:  expected central file header signature not found (file #2).\n" + REPORT
        self.check(self.sfx(["-qt"]), 3, BANNER + err + b"At least one error was detected in ./sfx.\n")
        r = self.sfx(["-q"])
        self.check(r, 3, BANNER, err)
        self.assertEqual(len(self.contents()), 66)

    def test_wrong_central_signature_before_any_entry_of_a_batch(self):
        self.central_sig_case(65, 64)
        err = b"error:  expected central file header signature not found (file #0).\n" + REPORT
        r = self.sfx(["-q"])
        self.check(r, 3, BANNER, err)
        self.assertEqual(len(self.contents()), 64)

    def test_local_name_differs_from_central(self):
        self.make([f("central.txt", b"data", local_name="local.txt"), f("other", b"o")])
        # Selection uses the central name, which the local header must repeat.
        self.check(self.sfx(["central.txt"]), 2, BANNER, disagrees(b"central.txt", b"name"))
        self.assertEqual(self.contents(), {})
        self.check(self.sfx(["-t", "local.txt"]), 11,
                   BANNER + b"caution: filename not matched:  local.txt\n"
                   + b"At least one error was detected in ./sfx.\n")
        self.check(self.sfx(["-t", "central.txt"]), 2, BANNER + disagrees(b"central.txt", b"name")
                   + b"At least one error was detected in ./sfx.\n")


if __name__ == "__main__":
    unittest.main()
