"""Every text the stub writes to the terminal from outside itself is rendered so that
none can drive it: names and link targets, the license, the archive comment, the
bundle's command under -s, and the program's own name (argv[0]) in its messages.
U+0080 to U+009F written in UTF-8 are the same controls to a UTF-8 terminal as the lone
bytes are to an 8-bit one, and are rendered as those are, one escape per byte."""

import os

import harness
from harness import BANNER, run
from test_extract import Case, action, f, link, lline, tline, xline
from test_installer import COMMAND, LICENSE, InstallerCase, record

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
