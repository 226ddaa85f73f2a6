"""Finding the program's own file, the end record (past bytes that only look like a
ZIP64 locator), the archive comment and its pager, the prefix in front of the ZIP data
and the central directory (also where its offset and size lie)."""

import os
import random
import shutil
import stat
import unittest
import zipfile

import harness
import zipwriter
from harness import (BANNER, CD_NOT_FOUND, NO_END_SIG, REPORT, SUMMARY_ALL, Case, f, missing, run, run_pty, stub_len,
                     tline)
from zipwriter import ALL_ONES16, Entry, build, empty_archive, end_record, unix_mode, zip64_end_record, zip64_locator

SEEK_BEFORE = b"error [./sfx]:  attempt to seek before beginning of zipfile\n" + REPORT
TRUNCATED = b"\ncaution:  zipfile comment truncated\n"
PAGE_PROMPT = b"--- Press `Q' to quit, or any other key to continue ---"
CLEAR = b"\r" + b" " * 57 + b"\r"


def empty_warning(path="./sfx"):
    return b"warning [%s]:  zipfile is empty\n" % path.encode()


NULL_OFFSET = b"error [./sfx]:  NULL central directory offset\n  (attempting to process anyway)\n"


def shown(comment):
    """The comment as the display shows it (no NUL, no Ctrl-S, one piece)."""
    text = comment.replace(b"\r", b"").replace(b"\x1b", b"^[")
    return text if text.endswith(b"\n") or not text else text + b"\n"


ENTRY = [Entry("hello.txt", b"hello, world\n", external_attr=unix_mode(0o100644))]
TESTED = tline(b"hello.txt")


class OwnFile(harness.BundleTestCase):
    """Without /proc, argv[0] is the archive, as given (a bare name along PATH)."""

    def setUp(self):
        super().setUp()
        self.sfx = self.bundle_raw(empty_archive())
        self.other = self.subdir("other")

    def run_noproc(self, args=(), cwd=None, argv0=None):
        return run(self.sfx, list(args), cwd=cwd, argv0=argv0, executable=harness.noproc_stub_path())

    def test_bare_name_not_in_cwd(self):
        # As after a search along PATH: the name alone does not lead to the file.
        for argv0 in ("sfx", "sub/sfx", "no such file"):
            with self.subTest(argv0=argv0):
                r = self.run_noproc(cwd=self.other, argv0=argv0)
                self.assertEqual((r.status, r.out, r.err),
                                 (9, BANNER, b"vexilsfx:  can't find myself! [%s]\n" % argv0.encode()))

    def test_argv0_as_given_from_another_directory(self):
        for argv0 in ("../sfx", os.path.join(self.tmp, "sfx"), "./../other/../sfx"):
            with self.subTest(argv0=argv0):
                r = self.run_noproc(cwd=self.other, argv0=argv0)
                self.assertEqual((r.status, r.out, r.err), (1, BANNER, empty_warning(argv0)))

    def test_argv0_names_a_directory(self):
        for argv0 in (".", "..", self.tmp, "/"):
            with self.subTest(argv0=argv0):
                r = self.run_noproc(cwd=self.other, argv0=argv0)
                self.assertEqual((r.status, r.out, r.err), (9, BANNER, b""))

    @unittest.skipIf(os.geteuid() == 0, "root can read a file without read permission")
    def test_unreadable_own_file(self):
        path = os.path.join(self.other, "locked")
        shutil.copy(self.sfx, path)
        os.chmod(path, 0o311)
        r = self.run_noproc(cwd=self.other, argv0="locked")
        self.assertEqual((r.status, r.out, r.err),
                         (9, BANNER, b"error:  can't open zipfile [ locked ]\n"
                                     b"vexilsfx:  can't find myself! [locked]\n"))

    def test_argv0_names_another_archive(self):
        # The program reads whatever file argv[0] names: here a plain ZIP
        # file written by Python's zipfile, with nothing in front of it.
        path = os.path.join(self.other, "plain.zip")
        with zipfile.ZipFile(path, "w") as z:
            z.writestr("one.txt", b"first\n")
            z.writestr("two.txt", b"second\n" * 100, compress_type=zipfile.ZIP_DEFLATED)
        r = self.run_noproc(["-t", "one.txt"], cwd=self.other, argv0="plain.zip")
        self.assertEqual((r.status, r.err), (0, b""))
        self.assertEqual(r.out, BANNER + tline(b"one.txt")
                         + b"No errors detected in plain.zip for the 1 file tested.\n")


class EndRecordSearch(harness.BundleTestCase):
    def test_stub_without_archive(self):
        bare = os.path.join(self.tmp, "sfx")
        shutil.copy(harness.stub_path(), bare)
        cases = [([], 2, BANNER, NO_END_SIG),
                 (["-q"], 2, BANNER, b"[./sfx]\n" + NO_END_SIG),
                 (["-qq"], 2, b"", b"[./sfx]\n" + NO_END_SIG),
                 (["-p"], 2, b"", b"[./sfx]\n" + NO_END_SIG),
                 (["-t"], 2, BANNER + NO_END_SIG, b""),
                 (["-z"], 2, BANNER, NO_END_SIG)]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                r = run(bare, args)
                self.assertEqual((r.status, r.out, r.err), (status, out, err))

    def run_file(self, data, args=(), name="rec"):
        """Run the stub with argv[0] naming a file that holds just `data`."""
        with open(os.path.join(self.tmp, name), "wb") as f:
            f.write(data)
        return run(self.tmp, list(args), cwd=self.tmp, argv0=name, executable=harness.noproc_stub_path())

    def test_small_files(self):
        rec = end_record()
        r = self.run_file(rec)
        self.assertEqual((r.status, r.out, r.err), (1, BANNER, empty_warning("rec")))
        for data in (b"", rec[:21], rec[1:], b"x" * 5000 + rec[:-1]):
            with self.subTest(size=len(data)):
                r = self.run_file(data)
                self.assertEqual((r.status, r.out, r.err), (2, BANNER, NO_END_SIG))
        r = self.run_file(b"x" * 5000 + end_record(comment=b"small file\n"), ["-z"])
        self.assertEqual((r.status, r.out, r.err), (0, BANNER + b"small file\n", b""))

    def place(self, zipdata, end_offset, position):
        """A bundle whose end record starts at file position `position`."""
        pad = position - stub_len() - end_offset
        self.assertGreaterEqual(pad, 0)
        return self.bundle_raw(zipdata, padding=b"\0" * pad)

    def test_signature_across_block_boundary(self):
        base = (stub_len() // 8192 + 2) * 8192
        for back in (0, 1, 2, 3, 4, 21, 22):
            for clen in (0, 5, 40, 8200):
                with self.subTest(back=back, comment_length=clen):
                    comment = bytes(random.Random(back * 1000 + clen).choice(b"abcdef \n") for _ in range(clen))
                    zdata = empty_archive(comment=comment)
                    sfx = self.place(zdata, 0, base - back)
                    r = run(sfx, ["-z"])
                    self.assertEqual((r.status, r.out, r.err), (0, BANNER + shown(comment), b""))
                    layout = {}
                    zdata = build(ENTRY, comment=comment, layout=layout)
                    sfx = self.place(zdata, layout["end_offset"], base - back)
                    r = run(sfx, ["-tq"])
                    self.assertEqual((r.status, r.out, r.err), (0, BANNER + SUMMARY_ALL, b""))

    def test_file_size_multiple_of_block(self):
        for clen in (0, 1, 18, 19):
            with self.subTest(comment_length=clen):
                comment = b"c" * clen
                end = (stub_len() // 8192 + 2) * 8192 - 22 - clen
                sfx = self.place(empty_archive(comment=comment), 0, end)
                self.assertEqual(os.path.getsize(sfx) % 8192, 0)
                r = run(sfx, ["-z"])
                self.assertEqual((r.status, r.out, r.err), (0, BANNER + shown(comment), b""))

    def test_last_signature_wins(self):
        # A complete end record inside the comment lies nearer to the end of
        # the file and is taken for the record: it says "no entries".
        fake = end_record()
        sfx = self.bundle(ENTRY, comment=b"see below\n" + fake)
        r = run(sfx, ["-t"])
        self.assertEqual((r.status, r.out, r.err), (1, BANNER + empty_warning(), b""))

    def test_longest_comment_is_found(self):
        rnd = random.Random(7)
        comment = bytes(rnd.choice(b"abcdefghij \n") for _ in range(65535))
        sfx = self.bundle(ENTRY, comment=comment)
        r = run(sfx, ["-z"])
        self.assertEqual((r.status, r.out, r.err), (0, BANNER + shown(comment), b""))

    def test_search_reach(self):
        # The search covers at least 66,000 bytes back from the end; junk after
        # the record (not allowed by the format) pushes it out of reach.
        for junk, found in ((60000, True), (65000, True), (66000 + 8192 + 22, False), (200000, False)):
            with self.subTest(junk=junk):
                sfx = self.bundle([], raw_after_end=b"\0" * junk)
                r = run(sfx)
                if found:
                    self.assertEqual((r.status, r.out, r.err), (1, BANNER, empty_warning()))
                else:
                    self.assertEqual((r.status, r.out, r.err), (2, BANNER, NO_END_SIG))


class Comment(harness.BundleTestCase):
    def show(self, zdata, args=("-z",)):
        return run(self.bundle_raw(zdata), list(args))

    def test_display_filter(self):
        cases = [
            (b"line1\r\nline2\r\n", b"line1\nline2\n"),
            (b"no newline at the end", b"no newline at the end\n"),
            (b"ends with CR\r", b"ends with CR\n"),
            (b"\r\r\r", b""),
            (b"\x1b[1mbold\x1b[0m\n", b"^[[1mbold^[[0m\n"),
            (b"bell\x07 tab\t ^A\x01 del\x7f high\xe9\xff\x80\n", b"bell^G tab\t ^A^A del^? high\xe9\xff\\200\n"),
            (b"before NUL\x00after NUL\n", b"before NUL\n"),
            (b"\x00", b""),
            (b"page\x13break\n", b"pagebreak\n"),       # -z: page breaks do not stop
            (b"page\x13\nbreak", b"page\nbreak\n"),
            (b"\n", b"\n"),
        ]
        for comment, out in cases:
            with self.subTest(comment=comment):
                r = self.show(empty_archive(comment=comment))
                self.assertEqual((r.status, r.out, r.err), (0, BANNER + out, b""))

    def test_comment_before_quiet_output(self):
        # With -qqz nothing stands before the comment on standard output.
        r = self.show(empty_archive(comment=b"abc"), ["-qqz"])
        self.assertEqual((r.status, r.out, r.err), (0, b"abc\n", b""))
        r = self.show(empty_archive(comment=b"\r"), ["-qqz"])
        self.assertEqual((r.status, r.out, r.err), (0, b"", b""))

    def test_shown_by_default_before_processing(self):
        r = self.show(build(ENTRY, comment=b"Read me\r\n"), ["-t"])
        self.assertEqual((r.status, r.out, r.err), (0, BANNER + b"Read me\n" + TESTED + SUMMARY_ALL, b""))
        for args in (["-tq"], ["-tT"]):
            with self.subTest(args=args):
                r = self.show(build(ENTRY, comment=b"Read me\r\n"), args)
                self.assertEqual(r.status, 0)
                self.assertNotIn(b"Read me", r.out + r.err)

    def test_long_comments(self):
        rnd = random.Random(3)
        alphabet = b"abcdefgh \n" * 5 + b"\r\x1b\t"
        for n in (32767, 32768, 32769, 40000, 65535):
            with self.subTest(length=n):
                comment = bytes(rnd.choice(alphabet) for _ in range(n))
                r = self.show(empty_archive(comment=comment))
                self.assertEqual((r.status, r.err), (0, b""))
                self.assertEqual(r.out, BANNER + shown(comment))

    def test_nul_ends_only_its_piece(self):
        # Pieces are 32768 bytes: a NUL hides the rest of its own piece only.
        head = b"first piece\n"
        comment = head + b"\x00" + b"h" * (32768 - len(head) - 1) + b"second piece\n"
        r = self.show(empty_archive(comment=comment))
        self.assertEqual((r.status, r.out, r.err), (0, BANNER + head + b"second piece\n", b""))

    def test_truncated_comment(self):
        # The comment length reaches past the end of the file.
        for present, length in ((b"abc", 100), (b"x" * 30000, 40000), (b"y" * 35000, 40000), (b"", 10)):
            with self.subTest(present=len(present), length=length):
                zdata = empty_archive(comment=present, eocd_overrides=dict(comment_length=length))
                r = self.show(zdata)
                self.assertEqual((r.status, r.out, r.err), (1, BANNER + present, TRUNCATED))
                # Without -z the run goes on after the caution.
                r = self.show(zdata, [])
                self.assertEqual((r.status, r.out, r.err), (1, BANNER + present, TRUNCATED + empty_warning()))

    def test_page_break_prompt_on_a_terminal(self):
        sfx = self.bundle_raw(empty_archive(comment=b"page one\n\x13\npage two\n"))
        head = BANNER + b"page one\n\n" + PAGE_PROMPT + CLEAR
        for key in (b"x", b" ", b"\r", b"\x1b", b"n"):
            with self.subTest(key=key):
                r = run_pty(sfx, keys=[(PAGE_PROMPT, key)])
                self.assertFalse(r.timed_out, r)
                self.assertEqual((r.status, r.tty), (1, head + b"page two\n" + empty_warning()))
        for key in (b"q", b"Q"):
            with self.subTest(key=key):
                r = run_pty(sfx, keys=[(PAGE_PROMPT, key)])
                self.assertEqual((r.status, r.tty), (0, head))

    def test_page_break_inside_a_line(self):
        sfx = self.bundle_raw(empty_archive(comment=b"one\x13two"))
        r = run_pty(sfx, keys=[(PAGE_PROMPT, b"k")])
        self.assertEqual((r.status, r.tty),
                         (1, BANNER + b"one\n" + PAGE_PROMPT + CLEAR + b"two\n" + empty_warning()))

    def test_no_page_break_prompt(self):
        # -z, -t and -c never stop inside the comment; -T does not show it.
        sfx = self.bundle_raw(empty_archive(comment=b"page one\n\x13\npage two\n"))
        for args, status, tty in ((["-z"], 0, BANNER + b"page one\n\npage two\n"),
                                  (["-t"], 1, BANNER + b"page one\n\npage two\n" + empty_warning()),
                                  (["-c"], 1, BANNER + b"page one\n\npage two\n" + empty_warning()),
                                  (["-T"], 1, BANNER + empty_warning())):
            with self.subTest(args=args):
                r = run_pty(sfx, args, timeout=20)
                self.assertEqual((r.status, r.tty, r.timed_out), (status, tty, False))


def paged(chunks, page):
    """Terminal output of newline-ended chunks with a --More-- stop after
    every `page` newlines."""
    out = bytearray()
    count = 0
    for chunk in chunks:
        for line in chunk.splitlines(keepends=True):
            out += line
            if line.endswith(b"\n"):
                count += 1
                if count % page == 0:
                    out += b"--More--(%d)" % count + CLEAR
    return bytes(out)


class Pager(harness.BundleTestCase):
    LINES = [b"comment line %02d\n" % i for i in range(60)]

    def setUp(self):
        super().setUp()
        self.sfx = self.bundle_raw(empty_archive(comment=b"".join(self.LINES)))

    def test_pages_of_a_24_row_terminal(self):
        # The banner's newline is the first one counted; the empty-archive
        # warning on standard error is counted as well.
        keys = [(b"--More--(22)", b"xaZ\x1b\t0 "), (b"--More--(44)", b"\r")]
        r = run_pty(self.sfx, ["-M"], keys=keys, rows=24)
        self.assertFalse(r.timed_out, r)
        expected = paged([BANNER] + self.LINES + [empty_warning()], 22)
        self.assertEqual((r.status, r.tty), (1, expected))
        self.assertEqual(r.tty.count(b"--More--"), 2)
        self.assertEqual(r.tty.count(CLEAR), 2)

    def test_other_sizes_and_keys(self):
        for rows, key in ((10, b"\n"), (5, b" "), (40, b"\r")):
            with self.subTest(rows=rows):
                page = rows - 2
                keys = [(b"--More--(%d)" % (page * k), key) for k in range(1, 62 // page + 1)]
                r = run_pty(self.sfx, ["-M"], keys=keys, rows=rows)
                self.assertFalse(r.timed_out, r)
                self.assertEqual((r.status, r.tty),
                                 (1, paged([BANNER] + self.LINES + [empty_warning()], page)))

    def test_quit_at_the_prompt(self):
        for key in (b"q", b"Q"):
            with self.subTest(key=key):
                r = run_pty(self.sfx, ["-M"], keys=[(b"--More--(22)", b"x" + key)])
                self.assertEqual((r.status, r.tty),
                                 (0, BANNER + b"".join(self.LINES[:21]) + b"--More--(22)" + CLEAR))
                r = run_pty(self.sfx, ["-M"], keys=[(b"--More--(22)", b" "), (b"--More--(44)", key)])
                self.assertEqual((r.status, r.tty), (0, paged([BANNER] + self.LINES[:43], 22)))

    def test_no_paging_without_a_terminal_on_stdout(self):
        # Standard output on a pipe: -M is switched off, nothing waits.
        r = run_pty(self.sfx, ["-M"], on_pty="02", timeout=20)
        self.assertEqual((r.status, r.out, r.tty, r.timed_out),
                         (1, BANNER + b"".join(self.LINES), empty_warning(), False))

    def test_long_comment_lines_stop_after_a_screenful_of_rows(self):
        lines = [b"".join(b"%d%03d" % (n, k) for k in range(250)) for n in range(5)]   # 1,000 each
        path = self.bundle([Entry("a.txt", b"a", external_attr=unix_mode(0o100644))],
                           comment=b"\n".join(lines) + b"\n")
        r = harness.run_pty(path, ["-Mz"], keys=[(b"--More--(22)", b" "), (b"--More--(44)", b"q")],
                            rows=24, cols=80)
        self.assertFalse(r.timed_out, r)
        self.assertEqual(r.status, 0)
        # The banner takes a row and each line 13 (12.5 rows of 80): the first page ends
        # 8 rows into the second line, the second 13 rows further on.
        first = BANNER + lines[0] + b"\n" + lines[1][:640]
        second = lines[1][640:] + b"\n" + lines[2] + b"\n" + lines[3][:320]
        self.assertEqual(r.tty, first + b"--More--(22)" + CLEAR + second + b"--More--(44)" + CLEAR)


class TestModeCopy(harness.BundleTestCase):
    def test_stderr_messages_in_test_mode(self):
        sfx = self.bundle_raw(empty_archive())
        # Standard output not a terminal, standard error one: copied to both.
        r = run_pty(sfx, ["-t"], on_pty="02")
        self.assertEqual((r.status, r.out, r.tty), (1, BANNER + empty_warning(), empty_warning()))
        # Both on pipes: standard output only.
        r = run(sfx, ["-t"])
        self.assertEqual((r.status, r.out, r.err), (1, BANNER + empty_warning(), b""))
        # Standard output a terminal: nothing on standard error.
        r = run_pty(sfx, ["-t"], on_pty="01")
        self.assertEqual((r.status, r.tty, r.err), (1, BANNER + empty_warning(), b""))
        # Outside test mode the copy rule does not apply.
        r = run_pty(sfx, [], on_pty="02")
        self.assertEqual((r.status, r.out, r.tty), (1, BANNER, empty_warning()))


class PrefixAndCentralDirectory(harness.BundleTestCase):
    def expect(self, sfx, args, status, out, err=b""):
        r = run(sfx, args)
        self.assertEqual((r.status, r.out, r.err), (status, out, err))

    def test_adjusted_and_unadjusted_offsets(self):
        entries = ENTRY + [Entry("second.txt", b"some text\n" * 3000)]
        out = BANNER + TESTED + tline(b"second.txt") + SUMMARY_ALL
        for adjust in (False, True):
            for padding in (b"", b"\0" * 777, b"PK" * 5000):
                with self.subTest(adjust=adjust, padding=len(padding)):
                    sfx = self.bundle(entries, adjust=adjust, padding=padding)
                    self.expect(sfx, ["-t"], 0, out)

    def test_empty_archive(self):
        sfx = self.bundle([])
        self.expect(sfx, [], 1, BANNER, empty_warning())
        self.expect(sfx, ["-t"], 1, BANNER + empty_warning())
        self.expect(sfx, ["-q"], 1, BANNER, empty_warning())
        self.expect(sfx, ["-qq"], 1, b"", empty_warning())
        sfx = self.bundle([], padding=b"x" * 5)
        self.expect(sfx, [], 1, BANNER, empty_warning())

    def test_empty_archive_with_adjusted_offset(self):
        # Only an end record that points at offset 0 counts as empty: one
        # whose offset counts the stub is looked for a central directory,
        # and the end record's own signature is found there.
        sfx = self.bundle([], adjust=True)
        self.expect(sfx, [], 3, BANNER, CD_NOT_FOUND)

    def test_missing_bytes(self):
        # Offsets that count 100 bytes more than stand in front of the data.
        zdata = build(ENTRY, prefix_len=stub_len() + 100, adjust=True)
        sfx = self.bundle_raw(zdata)
        self.expect(sfx, ["-t"], 2, BANNER + missing(100) + TESTED + SUMMARY_ALL)
        self.expect(sfx, ["-tq"], 2, BANNER + missing(100) + SUMMARY_ALL)

    def test_null_central_directory_offset(self):
        sfx = self.bundle(ENTRY, adjust=True, eocd_overrides=dict(central_offset=0))
        self.expect(sfx, ["-t"], 2, BANNER + NULL_OFFSET + TESTED + SUMMARY_ALL)
        # Without a prefix an offset of 0 is no error.
        layout = {}
        zdata = build(ENTRY, layout=layout)
        self.assertNotEqual(layout["cd_offset"], 0)

    def test_central_directory_size_too_large(self):
        # Adjusted offsets: the first try misses, the recorded offset alone
        # finds the central directory (the end record now also claims 10
        # bytes that are missing).
        sfx = self.bundle(ENTRY, adjust=True, eocd_overrides=dict(central_size=46 + 9 + 10))
        r = run(sfx, ["-t"])
        self.assertGreaterEqual(r.status, 2)
        self.assertNotIn(b"start of central directory not found", r.out + r.err)
        # Unadjusted offsets: neither try finds it.
        sfx = self.bundle(ENTRY, eocd_overrides=dict(central_size=46 + 9 + 10))
        self.expect(sfx, ["-t"], 3, BANNER + CD_NOT_FOUND)
        self.expect(sfx, [], 3, BANNER, CD_NOT_FOUND)

    def test_wrong_central_signature(self):
        for adjust in (False, True):
            with self.subTest(adjust=adjust):
                sfx = self.bundle(ENTRY, adjust=adjust, cd_sig_override=b"PK\x01\x03")
                self.expect(sfx, [], 3, BANNER, CD_NOT_FOUND)

    def test_seek_before_start_of_file(self):
        size = 0x10000000
        layout = {}
        zdata = build(ENTRY, layout=layout, eocd_overrides=dict(central_size=size))
        sfx = self.bundle_raw(zdata)
        end_found_at = stub_len() + layout["end_offset"]
        n = layout["cd_offset"] + size - end_found_at
        self.expect(sfx, [], 3, BANNER, missing(n) + SEEK_BEFORE)

    def test_no_data_at_central_directory(self):
        offset = 0x10000000
        sfx = self.bundle([], eocd_overrides=dict(central_offset=offset))
        self.expect(sfx, [], 51, BANNER, missing(offset - stub_len()) + CD_NOT_FOUND)

    def test_comment_then_structure_error(self):
        # The comment is shown before the central directory is looked for.
        sfx = self.bundle(ENTRY, cd_sig_override=b"PK\x01\x03", comment=b"hi\n")
        self.expect(sfx, [], 3, BANNER + b"hi\n", CD_NOT_FOUND)
        self.expect(sfx, ["-z"], 0, BANNER + b"hi\n")


class EntryNames(harness.BundleTestCase):
    """Names as read from the headers and shown in messages."""

    def names(self, entries, args=("-t",)):
        r = run(self.bundle(entries), list(args))
        self.assertEqual(r.err, b"")
        return r

    def test_control_bytes_in_names(self):
        for stored, displayed in ((b"a\tb", b"a^Ib"), (b"esc\x1bx", b"esc^[x"), (b"\x01\x1f", b"^A^_"),
                                  (b"del\x7f", b"del^?"), (b"hi\xe9\xff", b"hi\xe9\xff"),
                                  (b"csi\x9b2J", b"csi\\2332J")):
            with self.subTest(name=stored):
                r = self.names([Entry(stored, b"data")])
                self.assertEqual((r.status, r.out), (0, BANNER + tline(displayed) + SUMMARY_ALL))

    def test_code_page_by_host(self):
        name = b"n\x8e\x81\xe1\xb0"
        converted = b"n\xc4\xfc\xdf\xa6"
        kept = b"n\\216\\201\xe1\xb0"      # as stored, its bytes 0x80 to 0x9F shown in octal
        for host, made_by, expect in ((0, 20, converted), (6, 20, converted), (11, 50, converted),
                                      (11, 20, kept), (11, 51, kept), (3, 20, kept), (14, 20, kept)):
            with self.subTest(host=host, made_by=made_by):
                r = self.names([Entry(name, b"x", host=host, version_made_by=made_by)])
                self.assertEqual((r.status, r.out), (0, BANNER + tline(expect) + SUMMARY_ALL))

    def test_lowercase_names(self):
        for host in (0, 2, 4, 9, 10, 15, 3, 5, 6, 11, 14):
            for args in (["-tL"], ["-t"], ["-tL-L"], ["-tLU"], ["-t--U"]):
                lower = host in (0, 2, 4, 9, 10, 15) and args in (["-tL"], ["-t--U"])
                with self.subTest(host=host, args=args):
                    r = self.names([Entry(b"DIR/READ\x8eME.TXT", b"x", host=host)], args)
                    shown_name = b"DIR/READ\\216ME.TXT"      # the unconverted byte in octal
                    if host in (0, 6):
                        shown_name = b"DIR/READ\xc4ME.TXT"
                    if lower:
                        shown_name = shown_name.replace(b"DIR/READ", b"dir/read").replace(b"ME.TXT", b"me.txt")
                    self.assertEqual((r.status, r.out), (0, BANNER + tline(shown_name) + SUMMARY_ALL))

    def test_volume_label_name(self):
        # A DOS volume label loses the dot in ninth place and keeps its case.
        label = [Entry(b"MYVOLUME.LBL", b"", host=0, external_attr=0x08)]
        r = self.names(label, ["-tL"])
        self.assertEqual((r.status, r.out), (0, BANNER + tline(b"MYVOLUMELBL") + SUMMARY_ALL))
        r = self.names([Entry(b"SHORT.LB", b"", host=0, external_attr=0x08)], ["-t"])
        self.assertEqual((r.status, r.out), (0, BANNER + tline(b"SHORT.LB") + SUMMARY_ALL))
        r = self.names([Entry(b"MYVOLUME.LBL", b"", host=3, external_attr=0x08)], ["-t"])
        self.assertEqual((r.status, r.out), (0, BANNER + tline(b"MYVOLUME.LBL") + SUMMARY_ALL))

    def test_long_names(self):
        ok = b"n" * 1023
        r = self.names([Entry(ok, b"x")])
        self.assertEqual((r.status, r.out), (0, BANNER + tline(ok) + SUMMARY_ALL))
        long = b"m" * 1000 + b"\t" + b"m" * 23 + b"END"
        cut = long[:1023]
        warn = b"warning:  filename too long--truncating.\n" + b"[ " + cut.replace(b"\t", b"^I") + b" ]\n"
        r = self.names([Entry(long, b"x")])
        self.assertEqual(r.status, 1)
        self.assertEqual(r.out, BANNER + warn + warn + tline(cut.replace(b"\t", b"^I"))
                         + b"At least one warning-error was detected in ./sfx.\n")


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
                self.check(self.sfx(["-t"]), 0, BANNER + b"".join(tline(n) for n in names) + SUMMARY_ALL)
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


if __name__ == "__main__":
    unittest.main()
