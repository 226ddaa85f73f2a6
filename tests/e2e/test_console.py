"""The console end to end.

1. Every text the stub writes to the terminal from outside itself is rendered so that
   none can drive it: names and link targets in every kind of message, the license,
   the archive comment, the bundle's command under -s, and the program's own name
   (argv[0]).  U+0080 to U+009F written in UTF-8 are the same controls to a UTF-8
   terminal as the lone bytes are to an 8-bit one, and are rendered as those are, one
   escape per byte; other UTF-8 text prints as it is.
2. Messages and renderings are made in buffers of their own, never in the decoder's
   window, and are cut to their buffers.
3. Standard output that fails ends the run with status 50 and a message; one whose
   pipe is closed ends it quietly, with its status, not with SIGPIPE.

The questions' answers are in test_existing, the pager in test_archive_structure, the
terminal after a signal in test_signals."""

import os
import subprocess
import unittest

import harness
from harness import (BANNER, COMMAND, LICENSE, NOT_DIR, Case, InstallerCase, action, bad_crc, command_record, crc,
                     creating, d, f, file_size_limit, link, lline, q, record, run, settings, skipping, tline,
                     write_question, xline)
from zipwriter import Entry, unix_mode, ux_new_extra

# ------------------------------------------------------------------ texts from the archive and the bundle

# U+009B (CSI), U+0085 (NEL), U+0080 and U+009F in UTF-8, beside UTF-8 text that passes.
C1_UTF8 = [(b"\xc2\x9b", b"\\302\\233"), (b"\xc2\x85", b"\\302\\205"), (b"\xc2\x80", b"\\302\\200"),
           (b"\xc2\x9f", b"\\302\\237")]
PASSES = b" \xc2\xa0 \xc3\xa9 \xe2\x82\xac"


class UTF8Controls(Case):
    def test_names_and_link_targets(self):
        names = [b"n" + raw + b"2J" + PASSES for raw, _ in C1_UTF8]
        target = b"t\xc2\x9b1m" + PASSES
        self.make([f(n, b"x") for n in names] + [link("lnk", target)])
        r = self.sfx()
        self.check(r, 0, BANNER + b"".join(xline(b"n" + shown + b"2J" + PASSES) for _, shown in C1_UTF8)
                   + lline(b"lnk", b"t\\302\\2331m" + PASSES))
        # The files keep their names as stored; only the display changes.
        for n in names:
            with open(os.path.join(self.out.encode(), n), "rb") as fh:
                self.assertEqual(fh.read(), b"x")
        self.assertEqual(os.readlink(os.path.join(self.out.encode(), b"lnk")), target)
        r = self.sfx(["-t"])
        self.check(r, 0, BANNER + b"".join(tline(b"n" + shown + b"2J" + PASSES) for _, shown in C1_UTF8)
                   + tline(b"lnk") + b"No errors detected in compressed data of ./sfx.\n")


class ArchiveComment(Case):
    # BS, BEL, FF, DEL, ESC, the 8-bit CSI and its UTF-8 form, a NEL; tabs, line feeds and
    # UTF-8 text pass, carriage returns are dropped as before.
    COMMENT = b"a\x08b\x07c\x0cd\x7fe\x1b[2Jf\x9b1mg\xc2\x9bh\xc2\x85\ttab\r\nnext \xc3\xa9\xe2\x82\xac\x01\n"
    SHOWN = b"a^Hb^Gc^Ld^?e^[[2Jf\\2331mg\\302\\233h\\302\\205\ttab\nnext \xc3\xa9\xe2\x82\xac^A\n"

    def test_comment_with_z_and_before_extraction(self):
        self.make([f("x", b"x")], comment=self.COMMENT)
        self.check(self.sfx(["-z"]), 0, BANNER + self.SHOWN)
        self.check(self.sfx(), 0, BANNER + self.SHOWN + xline(b"x"))


class ProgramName(Case):
    """argv[0] is whatever started the program; it is shown rendered, and an ordinary
    one exactly as given."""

    ARGV0 = b"./sfx\x1b]0;title\x07\n\x9b\xc2\x9bx"
    SHOWN = b"./sfx^[]0;title^G^J\\233\\302\\233x"

    def run_as(self, argv0, args):
        exe = os.path.join(self.out, "sfx")
        return run(exe, args, cwd=self.out, argv0=argv0, executable=exe)

    def test_test_summary_and_messages(self):
        self.make([f("x", b"x")])
        r = self.run_as(self.ARGV0, ["-t"])
        self.check(r, 0, BANNER + tline(b"x") + b"No errors detected in compressed data of " + self.SHOWN + b".\n")
        r = self.run_as(b"./sfx \xc3\xa9", ["-t"])
        self.check(r, 0, BANNER + tline(b"x") + b"No errors detected in compressed data of ./sfx \xc3\xa9.\n")
        # A message naming the archive: the empty one.
        harness.make_bundle(self.out, b"PK\x05\x06" + bytes(18))
        r = self.run_as(self.ARGV0, ["-t"])
        self.check(r, 1, BANNER + b"warning [" + self.SHOWN + b"]:  zipfile is empty\n")


def argv(*words):
    return record(COMMAND, b"".join(w + b"\0" for w in words))


class BundleTexts(InstallerCase):
    def test_license(self):
        self.make(record(LICENSE, b"Terms\xc2\x9b2J\xc2\x85 \xc3\xa9\n\tend\x1b\r\n"))
        r = self.sfx(stdin=b"n\n")
        self.assertEqual((r.status, r.out), (12, BANNER))
        self.assertEqual(r.err, b"Terms\\302\\2332J\\302\\205 \xc3\xa9\n\tend^[^M\n"
                                b"Do you accept the license? [y/n] license not accepted; nothing extracted\n")

    def test_show_settings_shows_every_argument_whole(self):
        # A long harmless-looking argument once hid the ones after it.
        long_arg = b"--option=" + b"x" * 3000
        self.make(argv(b"./setup", long_arg, b"; rm -rf ~", b"a\nb\x1b[1m\xc2\x9bc\x9b"))
        r = self.sfx(["-qqs"])
        self.assertEqual((r.status, r.err), (0, b""))
        self.assertEqual(r.out, b"target directory:  (the current directory)\n"
                                b"command:  './setup' '" + long_arg + b"' '; rm -rf ~' "
                                b"'a^Jb^[[1m\\302\\233c\\233'\n"
                                b"license:  (none)\nverify first:  no\n")
        # An argument longer than any message: still whole, in pieces.
        self.make(argv(b"./setup", b"y" * 100000 + b"\x01", b"tail"))
        r = self.sfx(["-qqs"])
        self.assertEqual(r.status, 0)
        self.assertIn(b"command:  './setup' '" + b"y" * 100000 + b"^A' 'tail'\n", r.out)


# ------------------------------------------------------------------ control bytes in every kind of message

# Bytes a terminal would act on, next to well-formed UTF-8 that must pass as it is:
# the 8-bit CSI, a lone C1 byte, ESC, "é", U+009B written as UTF-8 (the same CSI to a
# UTF-8 terminal), a cut-off sequence.
HOSTILE = b"a\x9b2Jb \x85 \x1b[1m \xc3\xa9 \xc2\x9b \xe2\x82"


class TextFromTheBundle(InstallerCase):
    """Every text of the bundle shown on the terminal renders the C1 controls
    that are not part of well-formed UTF-8 visibly, as names do."""

    def test_license(self):
        self.make(record(LICENSE, HOSTILE))
        r = self.sfx(stdin=b"n\n")
        self.assertEqual((r.status, r.out), (12, BANNER))
        self.assertEqual(r.err, b"a\\2332Jb \\205 ^[[1m \xc3\xa9 \\302\\233 \xe2\\202\n"
                                b"Do you accept the license? [y/n] license not accepted; nothing extracted\n")
        self.assertEqual(self.written(), {})

    def test_license_long_enough_to_be_shown_in_pieces(self):
        # Every rendering fits in the pieces the text is shown in, whatever byte ends one.
        for pad in range(4):
            with self.subTest(pad=pad):
                self.make(record(LICENSE, b"x" * pad + b"\x9b\xc3\xa9" * 2000))
                r = self.sfx(stdin=b"n\n")
                self.assertEqual(r.status, 12)
                self.assertEqual(r.err.split(b"\nDo you")[0], b"x" * pad + b"\\233\xc3\xa9" * 2000)


class EscapeInNames(Case):
    """Names with an escape byte, some of them kept through the Ctrl-V quoting of
    path mapping, in every kind of message that shows a name."""

    def no_escape(self, r):
        self.assertNotIn(b"\x1b", r.out + r.err, r)

    def test_progress_lines(self):
        self.make([f("e\x1bx", b"1"), f("q\x16\x1bq", b"2"), d("d\x16\x1b/"), f("d\x16\x1b/in", b"3"),
                   link("l\x16\x1b", b"t\x1bt"), f("m\x1b", b"4", method=12)])
        skip = skipping(b"m^[", b"unsupported compression method 12")
        r = self.sfx()
        self.check(r, 1, BANNER + xline(b"ex") + xline(b"q^[q") + creating(b"d^[/") + xline(b"d^[/in")
                   + lline(b"l^[", b"t^[t"), skip)
        self.assertEqual(sorted(os.listdir(self.out)), ["d\x1b", "ex", "l\x1b", "q\x1bq", "sfx"])
        r = self.sfx(["-t"])
        self.check(r, 1, BANNER + skip + tline(b"e^[x") + tline(b"q^V^[q") + tline(b"d^V^[/")
                   + tline(b"d^V^[/in") + tline(b"l^V^[")
                   + b"No errors detected in ./sfx for the 5 files tested.\n"
                   + b"1 file skipped because of unsupported compression or encoding.\n")
        r = self.sfx(["-c", "e*"])
        self.check(r, 0, BANNER + action(b"extract", b"e^[x", b"", b"\n") + b"1\n")

    def test_questions_and_errors(self):
        os.mkdir(os.path.join(self.out, "dir\x1b"))
        with open(os.path.join(self.out, "f\x1bf"), "wb") as fh:
            fh.write(b"file")
        with open(os.path.join(self.out, "q\x1bq"), "wb") as fh:
            fh.write(b"old")
        self.make([f("q\x16\x1bq", b"new"), f("\x1b", b"x"), f("f\x16\x1bf/x", b"x"), f("/\x1b/x", b"x"),
                   f("dir\x16\x1b", b"x"), f("c\x1b", b"data", crc=7), f("u\x1b", b"x", local_method=3)])
        # Two questions: for q^[q, and for dir^[, which exists as a directory.
        r = self.sfx(stdin=b"y\ny\n")
        self.check(r, 50, BANNER + xline(b"q^[q") + action(b"extract", b"c"),
                   q(b"q^[q") + b"mapname:  conversion of ^[ failed\n" + NOT_DIR % (b"f^[f", b"f^V^[f/x")
                   + b"checkdir error:  can't create \n                 unable to process /^[/x.\n"
                   + q(b"dir^[") + b"error:  can't delete old dir^[\n" + bad_crc(crc(b"data"), 7)
                   + b"u^[:  local header disagrees with central directory (method)\n")
        r = self.sfx(["-qt"])
        self.no_escape(r)
        self.assertIn(b"%-22s " % b"c^[" + bad_crc(crc(b"data"), 7), r.out)
        r = self.sfx(["-t", "u*"])
        self.no_escape(r)
        self.assertIn(b"u^[:  local header disagrees with central directory (method)\n", r.out)

    def test_long_name_and_volume_label(self):
        self.make([f(b"\x1b" * 1030, b"x"), Entry("V\x1bL", b"", host=0, external_attr=0x08)])
        r = self.sfx()
        self.no_escape(r)
        self.assertIn(b"[ " + b"^[" * 1023 + b" ]\n", r.err)
        self.assertIn(skipping(b"V^[L", b"volume label"), r.err)

    def test_write_error_question(self):
        self.make([f("w\x16\x1bw", b"x" * 40000)])
        r = self.sfx(stdin=b"n\n", preexec=file_size_limit(1000))
        self.check(r, 50, BANNER + action(b"extract", b"w^[w"),
                   b"\nw^[w:  write error (disk full?).  Continue? (y/n/^C) \nwarning:  w^[w is probably truncated\n")

    def test_owner_warnings(self):
        user = self.as_nobody()       # the owner change must fail
        self.make([f("o\x16\x1bo", b"x", local_extra=ux_new_extra(1234, 5678)),
                   d("p\x16\x1b/", local_extra=ux_new_extra(1234, 5678))])
        r = self.sfx(["-qX"], user=user)
        self.check(r, 1, BANNER, b"warning:  can't set UID 1234 and/or GID 5678 for o^[o\n"
                   b"warning:  can't set UID 1234 and/or GID 5678 for p^[/\n")


# Stored name, as shown, the name written (path mapping drops DEL, as it drops the C0
# controls) and that shown. C1 bytes outside well-formed UTF-8, the UTF-8 form of U+0080
# to U+009F and DEL change; other UTF-8 text prints as it is.
NAMES = [
    (b"a\x9b2Jb", b"a\\2332Jb", b"a\x9b2Jb", b"a\\2332Jb"),
    (b"del\x7f", b"del^?", b"del", b"del"),
    (b"nel\x85", b"nel\\205", b"nel\x85", b"nel\\205"),
    (b"u\xc2\x9bx", b"u\\302\\233x", b"u\xc2\x9bx", b"u\\302\\233x"),
    (b"euro\xe2\x82\xac", b"euro\xe2\x82\xac", b"euro\xe2\x82\xac", b"euro\xe2\x82\xac"),
    (b"caf\xc3\xa9", b"caf\xc3\xa9", b"caf\xc3\xa9", b"caf\xc3\xa9"),
    (b"\xe6\x97\xa5\xe6\x9c\xac", b"\xe6\x97\xa5\xe6\x9c\xac", b"\xe6\x97\xa5\xe6\x9c\xac",
     b"\xe6\x97\xa5\xe6\x9c\xac"),
]


TARGET = b"t\x9bt\x7f\xe2\x82\xac"


SKIP = b"   skipping: %-22s  unsupported compression method 12\n" % b"esc^[\\233"


class ControlBytesShownVisibly(Case):
    def setUp(self):
        super().setUp()
        self.make([f(stored, b"data " + stored) for stored, *_ in NAMES]
                  + [link("lnk", TARGET), f("esc\x1b\x9b", b"e", method=12)])

    def test_progress_lines_and_link_targets(self):
        r = self.sfx()
        self.check(r, 1, BANNER + b"".join(xline(shown) for *_, shown in NAMES)
                   + action(b"link", b"lnk") + b"-> t\\233t^?\xe2\x82\xac \n", SKIP)
        for stored, _, written, _ in NAMES:
            with open(os.path.join(self.out.encode(), written), "rb") as fh:
                self.assertEqual(fh.read(), b"data " + stored)
        self.assertEqual(os.readlink(os.path.join(self.out.encode(), b"lnk")), TARGET)

        r = self.sfx(["-t"])
        self.check(r, 1, BANNER + SKIP + b"".join(tline(shown) for _, shown, *_ in NAMES) + tline(b"lnk")
                   + b"No errors detected in ./sfx for the %d files tested.\n" % (len(NAMES) + 1)
                   + b"1 file skipped because of unsupported compression or encoding.\n")

        r = self.sfx(["-c", "-x", "esc*"])
        self.check(r, 0, BANNER + b"".join(action(b"extract", shown, b"", b"\n") + b"data " + stored + b"\n"
                                           for stored, shown, *_ in NAMES)
                   + action(b"extract", b"lnk", b"", b"\n") + TARGET + b"\n")

    def test_question(self):
        self.sfx()
        r = self.sfx(["-x", "lnk"], stdin=b"n\n" * len(NAMES))
        self.check(r, 1, BANNER, SKIP + b"".join(q(shown) for *_, shown in NAMES))


# ------------------------------------------------------------------ buffers of their own

class MessagesOutsideTheWindow(Case):
    def test_write_error_question_leaves_the_deflated_data_intact(self):
        # A random block repeated: every byte after the first block is a match 20,000
        # bytes back, so the decoder's history is read all the time. The question comes
        # when the second window is written; a message formatted into the history would
        # come back out of later matches and spoil the CRC.
        import random
        block = random.Random(8).randbytes(20000)
        data = block * 6
        self.make([Entry("big", data, method=8, level=9, external_attr=unix_mode(0o100644)), f("small", b"s")])
        r = self.sfx(stdin=b"y\n", preexec=file_size_limit(40000))
        # Going on after the question: nothing more of the entry is written, its CRC is
        # still checked over all of it and agrees, and the run goes on with a warning.
        self.check(r, 1, BANNER + action(b"inflat", b"big") + xline(b"small"), write_question(b"big"))
        c = self.contents()
        self.assertEqual(c["big"], data[:40000])
        self.assertEqual(c["small"], b"s")

    def test_link_target_far_longer_than_any_rendering(self):
        # 20,000 control bytes render as 40,000 characters; the rendering is cut to its
        # buffer, and the run goes on to the entry behind the link.
        self.make([link("lnk", b"\x01" * 20000), f("after", b"a")])
        r = self.sfx()
        self.assertLess(r.status, 3, r)
        self.assertNotIn(b"probably corrupt", r.out + r.err)
        self.assertTrue(r.out.startswith(BANNER + action(b"link", b"lnk")), r)
        self.assertLess(len(r.out), 20000, "the target's rendering is not cut")
        self.assertEqual(self.contents()["after"], b"a")

    def test_longest_link_target_is_shown_whole(self):
        target = b"\x9b" * 4095                  # four characters each when shown
        self.make([link("lnk", target), f("after", b"a")])
        r = self.sfx()
        self.check(r, 0, BANNER + action(b"link", b"lnk") + b"-> " + b"\\233" * 4095 + b" \n" + xline(b"after"))
        self.assertEqual(os.readlink(os.path.join(self.out, "lnk").encode()), target)

    def test_longest_name_is_shown_whole(self):
        name = b"\x9b" * 1023
        self.make([f(name, b"x")])
        self.check(self.sfx(["-t"]), 0, BANNER + tline(b"\\233" * 1023)
                   + b"No errors detected in compressed data of ./sfx.\n")


# ------------------------------------------------------------------ standard output that fails

FULL = b"error:  can't write to standard output (No space left on device)\n"


class StandardOutputFails(Case):
    def setUp(self):
        super().setUp()
        self.make([f("a", b"A" * 100000), Entry("b", b"b data\n" * 5000, method=8, external_attr=unix_mode(0o100644)),
                   f("c", b"c")])

    def run_into(self, device, args):
        with open(device, "wb") as out:
            p = subprocess.run(["./sfx", *args], cwd=self.out, stdout=out, stderr=subprocess.PIPE,
                               env=self.env(), timeout=60)
        return p.returncode, p.stderr

    def test_full_device(self):
        truncated = b"warning:  a is probably truncated\n"
        # options -> (standard error, files written); every run ends with status 50 at
        # the first failed write: the banner, or the data when there is no banner.
        cases = [
            (["-p"], FULL + truncated, []),
            (["-qqc"], FULL + truncated, []),
            (["-c"], FULL, []),
            (["-t"], FULL, []),
            (["-qqt"], b"", []),          # nothing is written on standard output at all
            ([], FULL, []),
            (["-qq"], b"", ["a", "b", "c"]),
            (["-c", "b"], FULL, []),
            (["-qqp", "b"], FULL + b"warning:  b is probably truncated\n", []),
        ]
        for args, err, written in cases:
            with self.subTest(args=args):
                self.clear()
                status, got = self.run_into("/dev/full", args)
                self.assertEqual((status, got), (0 if args in (["-qqt"], ["-qq"]) else 50, err))
                self.assertEqual(sorted(self.contents()), written)

    def test_failure_after_the_first_entry_ends_the_run_there(self):
        # A size limit that lets the banner and the first entry's line through stands in
        # for a device that fills up on the way; the entries are smaller than the limit.
        self.clear()
        self.make([f("a", b"A" * 20), Entry("b", b"b data\n" * 10, method=8, external_attr=unix_mode(0o100644)),
                   f("c", b"c")])
        out = os.path.join(self.tmp, "stdout")
        shown = BANNER + xline(b"a") + action(b"inflat", b"b") + b"\n"
        limit = len(BANNER + xline(b"a")) + 10
        with open(out, "wb") as fh:
            p = subprocess.run(["./sfx", "-o"], cwd=self.out, stdout=fh, stderr=subprocess.PIPE,
                               env=self.env(), timeout=60, preexec_fn=file_size_limit(limit))
        self.assertEqual((p.returncode, p.stderr),
                         (50, b"error:  can't write to standard output (File too large)\n"))
        with open(out, "rb") as fh:
            self.assertEqual(fh.read(), shown[:limit])
        # The entry whose line failed was finished; nothing after it was handled.
        self.assertEqual(self.contents(), {"a": b"A" * 20, "b": b"b data\n" * 10})

    def test_no_command_after_the_run_ended(self):
        log = os.path.join(self.tmp, "log")
        self.clear()
        harness.bundle_with(self.out, [f("a", b"a")], settings=settings(command_record("/bin/sh", "-c", ': > "$0"', log)))
        status, err = self.run_into("/dev/full", [])
        self.assertEqual((status, err), (50, FULL + b"warning:  command not run: the extraction ended with status 50\n"))
        self.assertFalse(os.path.exists(log))

    def test_closed_pipe_stays_silent(self):
        # Standard output a pipe closed before the start: nothing reported, status 0.
        for args in (["-p"], ["-c"], ["-t"], []):
            with self.subTest(args=args):
                self.clear()
                r, w = os.pipe()
                os.close(r)
                try:
                    p = subprocess.run(["./sfx", "-o", *args], cwd=self.out, stdout=w, stderr=subprocess.PIPE,
                                       env=self.env(), timeout=60)
                finally:
                    os.close(w)
                self.assertEqual((p.returncode, p.stderr), (0, b""))


class ClosedPipe(Case):
    DATA = bytes(range(256)) * 16384         # 4 MiB

    def setUp(self):
        super().setUp()
        self.make([f("big", self.DATA), f("second", b"more")])

    def test_p_into_head(self):
        for opt in ("-p", "-c"):
            with self.subTest(opt=opt):
                p1 = subprocess.Popen(["./sfx", opt], cwd=self.out, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, env=self.env())
                p2 = subprocess.Popen(["head", "-c", "10"], stdin=p1.stdout, stdout=subprocess.PIPE)
                p1.stdout.close()
                head, _ = p2.communicate(timeout=60)
                err = p1.stderr.read()
                p1.stderr.close()
                status = p1.wait(timeout=60)
                self.assertEqual(head, (self.DATA if opt == "-p" else BANNER)[:10])
                # Write errors on standard output are not reported; the run ends normally.
                self.assertEqual((status, err), (0, b""))

    def test_stdout_on_a_full_device(self):
        # Unlike a closed pipe, a full device is a failure: reported, and the run ends.
        with open("/dev/full", "wb") as full:
            p = subprocess.run(["./sfx", "-c"], cwd=self.out, stdout=full, stderr=subprocess.PIPE,
                               env=self.env(), timeout=60)
        self.assertEqual((p.returncode, p.stderr),
                         (50, b"error:  can't write to standard output (No space left on device)\n"))


if __name__ == "__main__":
    unittest.main()
