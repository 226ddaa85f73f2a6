"""Command line: option letters, negation, conflicts, the banner, -h and -x.

Most cases run against an archive that holds no entries, so that the run
ends right after the central directory is looked for:
  - the banner goes to standard output unless the quiet level is 2 or more;
  - the archive comment is shown unless -q, -T or -p (or -z forces it);
  - "zipfile is empty" is a standard-error message, which test mode (-t)
    moves to standard output.
These three observations show the effect of the options without any entry
being extracted.
"""

import unittest

import harness
import zipwriter
from harness import BANNER, CONFLICT, SUMMARY, USAGE, run, tline
from zipwriter import Entry

EMPTY = b"warning [./sfx]:  zipfile is empty\n"
CAUTION_NO = b"caution:  both -n and -o specified; ignoring -o\n"
COMMENT = b"archive comment\n"


class OptionCase(harness.BundleTestCase):
    def setUp(self):
        super().setUp()
        self.sfx = self.bundle_raw(zipwriter.empty_archive(comment=COMMENT))

    def check(self, args, status, out, err, sfx=None):
        r = run(sfx or self.sfx, args)
        self.assertEqual((r.status, r.out, r.err), (status, out, err), "args %r" % (args,))


class Help(OptionCase):
    def test_help_on_stdout_status_0(self):
        # -h ends parsing at once: later letters and arguments are not looked
        # at, earlier errors or conflicts are not reported, and the quiet
        # level does not hide the text.
        for args in (["-h"], ["--h"], ["-qh"], ["-qqh"], ["-q", "-h"], ["-p", "-h"], ["-hg"],
                     ["-h", "-g"], ["-gh"], ["-h", "-ct"], ["-ct", "-h"], ["-h", "name"],
                     ["-fnh"], ["-x", "-h"]):
            with self.subTest(args=args):
                self.check(args, 0, USAGE, b"")

    def test_help_does_not_touch_the_archive(self):
        # Neither a missing archive nor a missing own file matters for -h.
        import os, shutil
        bare = os.path.join(self.tmp, "bare")
        shutil.copy(harness.stub_path(), bare)
        self.check(["-h"], 0, USAGE, b"", sfx=bare)
        other = self.subdir("elsewhere")
        r = run(bare, ["-h"], cwd=other, argv0="no-such-name")
        self.assertEqual((r.status, r.out, r.err), (0, USAGE, b""))

    def test_summary_text(self):
        # The first line as it always was; the second names the other letters.
        self.assertEqual(USAGE, BANNER + b"Valid options are -tfupcz; modifiers are -abjnoqCLMVX.\n"
                         b"Also -l (list), -d DIR, -N, -k, -y, -s and -e, -h, -T, -U, -x; --help explains them.\n")


class BadOptions(OptionCase):
    # Error messages are standard-error messages: in test mode (-t among
    # the options) they go to standard output instead, like every other.
    def check_error(self, args, text):
        if any(a.startswith("-") and "t" in a[1:] and not a.startswith("-x") for a in args):
            self.check(args, 10, text, b"")
        else:
            self.check(args, 10, b"", text)

    def test_unknown_letters(self):
        # Every letter outside the table and every byte outside "-".."z" is an
        # error; only the banner and the summary are printed.
        for args in (["-g"], ["-v"], ["-A"], ["-Y"], ["-w"], ["-Z"], ["-0"], ["-."],
                     ["-/"], ["-~"], ["-{"], ["-\x7f"], ["-\xe9"], ["-\x01"], ["-tg"], ["-gt"],
                     ["-qqg"], ["-pg"], ["-t", "-w"], ["-v", "-t"], ["-x", "-g"], ["-gg"],
                     ["-q", "-E"], ["-t-tg"]):
            with self.subTest(args=args):
                if args == ["-t-tg"]:
                    self.check(args, 10, b"", USAGE)
                else:
                    self.check_error(args, USAGE)

    def test_conflicting_options(self):
        for args in (["-ct"], ["-tc"], ["-c", "-t"], ["-cu"], ["-uc"], ["-tu"], ["-ut"], ["-fn"],
                     ["-nf"], ["-f", "-n"], ["-pt"], ["-tp"], ["-pu"], ["-pf"], ["-tf"], ["-ft"],
                     ["-cf"], ["-qqct"], ["-ctg"], ["-gct"], ["-ctct"], ["-t", "-x", "-c"],
                     ["-qqcu"], ["-p", "-u"], ["-lt"], ["-tl"], ["-lc"], ["-lp"], ["-lu"], ["-lf"],
                     ["--list", "-t"], ["--info", "-c"], ["-u", "--info"]):
            with self.subTest(args=args):
                self.check_error(args, CONFLICT + USAGE)

    def test_conflict_and_caution_together(self):
        # The caution about -n and -o comes after the conflict message.
        self.check(["-fno"], 10, b"", CONFLICT + CAUTION_NO + USAGE)
        self.check(["-tfno"], 10, CONFLICT + CAUTION_NO + USAGE, b"")
        self.check(["-nog"], 10, b"", CAUTION_NO + USAGE)

    def test_negated_letters_do_not_conflict(self):
        not_test = (1, BANNER + COMMENT, EMPTY)
        test = (1, BANNER + COMMENT + EMPTY, b"")
        quiet_stdout = (1, b"", EMPTY)
        for args, expected in ((["-c-t"], not_test), (["-t-c"], test), (["-c", "--t"], not_test),
                               (["-f-n"], not_test), (["-n-f"], not_test), (["-u-t"], not_test),
                               (["-t-u"], test), (["-tf-u"], test), (["-p-t"], quiet_stdout),
                               (["-t-p"], test), (["-f-ff"], not_test)):
            with self.subTest(args=args):
                self.check(args, *expected)


class NegationAndQuiet(OptionCase):
    """The banner and the comment show the quiet level; the empty-archive
    warning shows test mode."""

    def test_quiet_levels_and_negation(self):
        full = (1, BANNER + COMMENT, EMPTY)
        banner = (1, BANNER, EMPTY)
        nothing = (1, b"", EMPTY)
        table = [
            ([], full),
            (["-q"], banner),
            (["-qq"], nothing),
            (["-q", "-q"], nothing),
            (["-p"], nothing),
            (["-T"], banner),
            (["-T-T"], full),
            (["-qq", "--q"], banner),          # the second "-" of "--q" negates the q
            (["--", "-q"], full),              # a count carries over to the next argument
            (["-q-", "-q"], full),
            (["-", "-q"], banner),             # "-" alone raises nothing
            (["-q-q"], full),
            (["-qqq-q"], nothing),             # counters go down by the count
            (["-qqq--q"], banner),
            (["-q---q"], full),                # ... not below 0
            (["-q---qq"], banner),
            (["-p-p"], full),                  # -p adds and takes away 999
            (["-pqqq-p"], nothing),
            (["-qqq-p"], full),
            (["-q-eq"], full),                 # e keeps the count for the next letter
            (["-q-bq"], nothing),              # b only resets the count
            (["-q-aq"], nothing),              # a consumes it
            (["-e"], full),
            (["-qqq", "---", "-q"], banner),   # a count of 2 takes 2 away
        ]
        for args, expected in table:
            with self.subTest(args=args):
                self.check(args, *expected)

    def test_test_mode_and_its_negation(self):
        test = (1, BANNER + COMMENT + EMPTY, b"")
        normal = (1, BANNER + COMMENT, EMPTY)
        for args, expected in ((["-t"], test), (["-t-t"], normal), (["-t", "--t"], normal),
                               (["-xt"], test), (["-tx"], test), (["-ax"], normal),
                               (["-x", "-t"], test), (["-x"], normal), (["-tq"], (1, BANNER + EMPTY, b"")),
                               (["-tqq"], (1, EMPTY, b""))):
            with self.subTest(args=args):
                self.check(args, *expected)

    def test_no_and_caution(self):
        for args in (["-no"], ["-on"], ["-n", "-o"], ["-oo-on"], ["-o", "-n", "-o"]):
            with self.subTest(args=args):
                self.check(args, 1, BANNER + COMMENT, CAUTION_NO + EMPTY)
        # In test mode the caution goes to standard output, before the banner.
        self.check(["-tno"], 1, CAUTION_NO + BANNER + COMMENT + EMPTY, b"")
        for args in (["-o-on"], ["-n-no"], ["-o", "-n", "--o"], ["-oo--on"]):
            with self.subTest(args=args):
                self.check(args, 1, BANNER + COMMENT, EMPTY)

    def test_show_comment(self):
        # -z shows the comment whatever the quiet level and -T, and stops
        # before the central directory is looked at (no empty warning).
        for args, out in ((["-z"], BANNER + COMMENT), (["-zq"], BANNER + COMMENT),
                          (["-zT"], BANNER + COMMENT), (["-qqz"], COMMENT), (["-pz"], COMMENT),
                          (["-zz-z"], BANNER + COMMENT), (["-tz"], BANNER + COMMENT),
                          (["-z", "--q"], BANNER + COMMENT)):
            with self.subTest(args=args):
                self.check(args, 0, out, b"")
        self.check(["-z-z"], 1, BANNER + COMMENT, EMPTY)
        self.check(["-z---z"], 1, BANNER + COMMENT, EMPTY)

    def test_accepted_modifiers(self):
        # Letters that change nothing observable here are accepted silently.
        for args in (["-a"], ["-aa"], ["-aaa"], ["-b"], ["-C"], ["-j"], ["-L"], ["-U"], ["-V"],
                     ["-X"], ["-XX"], ["-M"], ["-n"], ["-o"], ["-f"], ["-u"], ["-c"], ["-e"],
                     ["-abjnCLMVXU"], ["--U"], ["-x", "-a"]):
            with self.subTest(args=args):
                self.check(args, 1, BANNER + COMMENT, EMPTY)

    def test_options_end_at_the_first_non_option(self):
        # After a name, arguments beginning with "-" are names as well.
        for args in (["name", "-t"], ["name", "-g"], ["name", "-ct"], ["-x", "name", "-t"],
                     ["-x", "name", "-h"], ["name", "-h"]):
            with self.subTest(args=args):
                self.check(args, 1, BANNER + COMMENT, EMPTY)

    def test_paging_off_when_stdout_is_no_terminal(self):
        comment = b"".join(b"comment line %d\n" % i for i in range(60))
        sfx = self.bundle_raw(zipwriter.empty_archive(comment=comment), name="long")
        r = run(sfx, ["-M"])
        self.assertEqual((r.status, r.out, r.err), (1, BANNER + comment, b"warning [./long]:  zipfile is empty\n"))


class NameArguments(harness.BundleTestCase):
    """Include and exclude patterns, and the first "-x" that splits them
    (shown by testing stored entries)."""

    def setUp(self):
        super().setUp()
        self.sfx = self.bundle([Entry(n, n.encode() * 3) for n in ("a.txt", "b.txt", "c.txt")])

    def expect(self, args, names, summary, extra=b"", status=0):
        r = run(self.sfx, args)
        out = BANNER + b"".join(tline(n) for n in names) + extra + summary
        self.assertEqual((r.status, r.out, r.err), (status, out, b""), "args %r" % (args,))

    def test_patterns(self):
        every = b"No errors detected in compressed data of ./sfx.\n"

        def n_files(k):
            return b"No errors detected in ./sfx for the %d file%s tested.\n" % (k, b"" if k == 1 else b"s")

        self.expect(["-t"], [b"a.txt", b"b.txt", b"c.txt"], every)
        self.expect(["-t", "-x"], [b"a.txt", b"b.txt", b"c.txt"], every)
        self.expect(["-t", "c.txt", "a.txt"], [b"a.txt", b"c.txt"], n_files(2))
        self.expect(["-t", "-x", "b.txt"], [b"a.txt", b"c.txt"], n_files(2))
        self.expect(["-t", "*", "-x", "b.txt"], [b"a.txt", b"c.txt"], n_files(2))
        self.expect(["-t", "a.txt", "-x"], [b"a.txt"], n_files(1))
        self.expect(["-t", "?.txt", "-x", "c*"], [b"a.txt", b"b.txt"], n_files(2))
        # Only the first "-x" splits: the second one is an exclude pattern
        # that matches nothing.
        self.expect(["-t", "-x", "b.txt", "-x", "c.txt"], [b"a.txt"], n_files(1),
                    extra=b"caution: excluded filename not matched:  -x\n")


if __name__ == "__main__":
    unittest.main()
