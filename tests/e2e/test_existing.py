"""Existing files end to end: the freshen, update, never- and always-overwrite
rules, the overwrite question with every answer read from standard input
(end of input included) and the rename prompt; each question consumes its
whole line of input, however long."""

import os
import unittest

from harness import BANNER, DOS_T, NULL, Case, creating, d, f, q, xline
from zipwriter import ut_extra

NEW_NAME = b"new name: "


def invalid(c):
    return b"error:  invalid response [" + c + b"]\n"


class ExistingCase(Case):
    def existing(self, name, data=b"before", mtime=DOS_T - 100):
        p = os.path.join(self.out, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as fh:
            fh.write(data)
        os.utime(p, (mtime, mtime))
        return p


class Rules(ExistingCase):
    def test_rules_table(self):
        self.make([f("old", b"entry old"), f("new", b"entry new"), f("absent", b"entry absent")])
        # options -> (questions asked, names written)
        cases = [
            ([], ["old", "new"], ["old", "new", "absent"]),
            (["-f"], ["old"], ["old"]),
            (["-u"], ["old"], ["old", "absent"]),
            (["-n"], [], ["absent"]),
            (["-o"], [], ["old", "new", "absent"]),
            (["-fo"], [], ["old"]),
            (["-uo"], [], ["old", "absent"]),
            (["-un"], [], ["absent"]),
            (["-oo", "--o"], [], ["old", "new", "absent"]),
        ]
        for args, asked, written in cases:
            with self.subTest(args=args):
                self.clear()
                self.existing("old", b"was old", DOS_T - 100)
                self.existing("new", b"was new", DOS_T + 100)
                r = self.sfx(args, stdin=b"y\n" * len(asked))
                self.check(r, 0, BANNER + b"".join(xline(n.encode()) for n in ["old", "new", "absent"]
                                                   if n in written),
                           b"".join(q(n.encode()) for n in asked))
                c = self.contents()
                self.assertEqual(c.get("old"), b"entry old" if "old" in written else b"was old")
                self.assertEqual(c.get("new"), b"entry new" if "new" in written else b"was new")
                self.assertEqual(c.get("absent"), b"entry absent" if "absent" in written else None)

    def test_times_compared_for_update(self):
        ut = 1500000001                      # an odd time from an extended-timestamp block
        self.make([f("dos_odd", b"1"), f("dos_same", b"2"), f("dos_older", b"3"),
                   f("ut_older", b"4", local_extra=ut_extra(mtime=ut)),
                   f("ut_same", b"5", local_extra=ut_extra(mtime=ut)),
                   f("central_ut", b"6", central_extra=ut_extra(mtime=ut))])
        self.existing("dos_odd", mtime=DOS_T - 1)      # raised to the even DOS time: not older
        self.existing("dos_same", mtime=DOS_T)
        self.existing("dos_older", mtime=DOS_T - 2)
        self.existing("ut_older", mtime=ut - 1)        # no rounding with an exact time
        self.existing("ut_same", mtime=ut)
        self.existing("central_ut", mtime=DOS_T + 2)   # only the local extra field counts
        r = self.sfx(["-u"], stdin=b"y\ny\n")
        self.check(r, 0, BANNER + xline(b"dos_older") + xline(b"ut_older"), q(b"dos_older") + q(b"ut_older"))

    def test_freshen_does_not_create_directories(self):
        self.make([f("newdir/file", b"x"), f("top", b"t")])
        self.check(self.sfx(["-f"]), 0, BANNER)
        self.assertEqual(self.contents(), {})
        self.check(self.sfx(["-u"]), 0, BANNER + xline(b"newdir/file") + xline(b"top"))
        self.assertEqual(self.contents(), {"newdir": "/", "newdir/file": b"x", "top": b"t"})

    def test_existing_directory_entry_is_passed_over(self):
        os.mkdir(os.path.join(self.out, "d"), 0o700)
        os.utime(os.path.join(self.out, "d"), (1000, 1000))
        self.make([d("d/", 0o040555, local_extra=ut_extra(mtime=2000)), d("e/"), f("d/x", b"x")])
        self.check(self.sfx(), 0, BANNER + creating(b"e/") + xline(b"d/x"))
        # Not recorded: its mode stays; its time is the file system's after d/x was written.
        self.assertEqual(self.mode("d"), 0o700)
        self.assertNotEqual(int(self.mtime("d")), 2000)


class Answers(ExistingCase):
    def setUp(self):
        super().setUp()
        self.make([f("a", b"entry a"), f("b", b"entry b"), f("c", b"entry c"), f("fresh", b"entry fresh")])

    def prepare(self):
        self.clear()
        for n in "abc":
            self.existing(n, b"was " + n.encode())

    def outcome(self, replaced):
        c = self.contents()
        return {n: c[n] == b"entry " + n.encode() for n in "abc"}, replaced

    def run_case(self, stdin, status, err, replaced, extra_out=b""):
        self.prepare()
        r = self.sfx(stdin=stdin)
        out = b"".join(xline(n.encode()) for n in "abc" if n in replaced)
        self.check(r, status, BANNER + out + xline(b"fresh") + extra_out, err)
        c = self.contents()
        for n in "abc":
            self.assertEqual(c[n], (b"entry " if n in replaced else b"was ") + n.encode(), n)
        self.assertEqual(c["fresh"], b"entry fresh")
        return c

    def test_yes_and_no(self):
        cases = [
            (b"y\nn\nY\n", "ac"),
            (b"yes\nno\nyes please\n", "ac"),
            (b"n\nn\nn\n", ""),
            (b"nope\nYES\nnever\n", "b"),
        ]
        for stdin, replaced in cases:
            with self.subTest(stdin=stdin):
                self.run_case(stdin, 0, q(b"a") + q(b"b") + q(b"c"), replaced)

    def test_all_and_none(self):
        # "A" and "N" decide this and every later existing file without a question.
        self.run_case(b"A\n", 0, q(b"a"), "abc")
        self.run_case(b"n\nA\n", 0, q(b"a") + q(b"b"), "bc")
        self.run_case(b"N\n", 0, q(b"a"), "")
        self.run_case(b"y\nNone\n", 0, q(b"a") + q(b"b"), "a")

    def test_invalid_responses_ask_again(self):
        self.run_case(b"a\n\ny\nn\nn\n", 0,
                      q(b"a") + invalid(b"a") + q(b"a") + invalid(b"\n") + q(b"a") + q(b"b") + q(b"c"), "a")
        self.run_case(b"?\nq\n \nN\n", 0,
                      q(b"a") + invalid(b"?") + q(b"a") + invalid(b"q") + q(b"a") + invalid(b" ") + q(b"a"), "")

    def test_reply_longer_than_eight_characters(self):
        # The first character decides; the rest of the line, however long, answers nothing.
        self.run_case(b"xxxxxxxxy\nn\nn\ny\n", 0, q(b"a") + invalid(b"x") + q(b"a") + q(b"b") + q(b"c"), "c")
        self.run_case(b"nnnnnnnnA\n", 1, q(b"a") + q(b"b") + NULL, "")
        self.run_case(b"y" + b"A" * 5000 + b"\nn\nn\n", 0, q(b"a") + q(b"b") + q(b"c"), "a")

    def test_end_of_input(self):
        # Counts as "None": this and every later existing file is kept; the result is 1.
        self.run_case(b"", 1, q(b"a") + NULL, "")
        self.run_case(b"y\n", 1, q(b"a") + q(b"b") + NULL, "a")

    def test_end_of_input_after_a_partial_line(self):
        # "n" without a newline is still a reply; the next read finds the end of input.
        self.run_case(b"y\nn", 1, q(b"a") + q(b"b") + q(b"c") + NULL, "a")


class AnswersAcrossBatches(ExistingCase):
    """The question's answer in the first batch meets the VMS question, which the next
    batch's first pass asks."""

    def setUp(self):
        super().setUp()
        es = [f("a", b"entry a")] + [f("p%02d" % i, b"p") for i in range(63)]
        es.append(f("vms", b"v", needed_host=2))
        self.make(es)
        self.existing("a")
        self.lines = BANNER + xline(b"a") + b"".join(xline(b"p%02d" % i) for i in range(63)) + xline(b"vms")

    def test_all_also_answers_the_vms_question(self):
        self.check(self.sfx(stdin=b"A\n"), 0, self.lines, q(b"a"))

    def test_vms_question_at_end_of_input_keeps_the_last_answer(self):
        self.check(self.sfx(stdin=b"y\n"), 0, self.lines,
                   q(b"a") + b"\nvms:  stored in VMS format.  Extract anyway? (y/n) ")


class Rename(ExistingCase):
    def setUp(self):
        super().setUp()
        self.make([f("a", b"entry a")])
        self.existing("a", b"was a")

    def test_rename(self):
        for answer in (b"r", b"R", b"rename"):
            with self.subTest(answer=answer):
                self.clear()
                self.existing("a", b"was a")
                self.check(self.sfx(stdin=answer + b"\nnew.txt\n"), 0, BANNER + xline(b"new.txt"), q(b"a") + NEW_NAME)
                self.assertEqual(self.contents(), {"a": b"was a", "new.txt": b"entry a"})

    def test_empty_name_is_asked_again(self):
        self.check(self.sfx(stdin=b"r\n\n\nnew\n"), 0, BANNER + xline(b"new"), q(b"a") + NEW_NAME * 3)
        self.assertEqual(self.contents(), {"a": b"was a", "new": b"entry a"})

    def test_rename_to_another_existing_file(self):
        self.existing("other", b"was other", DOS_T + 1000)
        self.check(self.sfx(stdin=b"r\nother\ny\n"), 0, BANNER + xline(b"other"), q(b"a") + NEW_NAME + q(b"other"))
        self.assertEqual(self.contents(), {"a": b"was a", "other": b"entry a"})

    def test_renamed_name_is_not_skipped_by_update_or_freshen(self):
        self.existing("newer", b"was newer", DOS_T + 1000)
        for opt in ("-u", "-f"):
            with self.subTest(opt=opt):
                self.check(self.sfx([opt], stdin=b"r\nnewer\ny\n"), 0, BANNER + xline(b"newer"),
                           q(b"a") + NEW_NAME + q(b"newer"))
                self.assertEqual(self.contents()["newer"], b"entry a")
                # Freshen skips absent files, but not a renamed one; its directories are made.
                self.check(self.sfx([opt], stdin=b"r\nsub/dir/x\n"), 0, BANNER + xline(b"sub/dir/x"), q(b"a") + NEW_NAME)
                self.assertEqual(self.contents()["sub/dir/x"], b"entry a")
                self.clear()
                self.existing("a", b"was a")
                self.existing("newer", b"was newer", DOS_T + 1000)

    def test_typed_name_is_mapped(self):
        self.check(self.sfx(stdin=b"r\n../up/\x01name;2\n"), 0, BANNER + xline(b"up/name"), q(b"a") + NEW_NAME)
        self.assertEqual(self.contents(), {"a": b"was a", "up": "/", "up/name": b"entry a"})
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "up")))

    def test_end_of_input_at_the_rename_prompt(self):
        # The old name is kept and mapped again; the question comes back and meets the end.
        self.check(self.sfx(stdin=b"r\n"), 1, BANNER, q(b"a") + NEW_NAME + q(b"a") + NULL)
        self.assertEqual(self.contents(), {"a": b"was a"})

    def test_end_of_input_after_an_empty_name(self):
        # The empty line was read into the name; the end of input leaves it empty, and an
        # empty name cannot be mapped.
        self.check(self.sfx(stdin=b"r\n\n"), 2, BANNER,
                   q(b"a") + NEW_NAME * 2 + b"mapname:  conversion of  failed\n")
        self.assertEqual(self.contents(), {"a": b"was a"})

    def test_rename_then_no(self):
        self.existing("b", b"was b")
        self.check(self.sfx(stdin=b"r\nb\nn\n"), 0, BANNER, q(b"a") + NEW_NAME + q(b"b"))
        self.assertEqual(self.contents(), {"a": b"was a", "b": b"was b"})


class WholeLineAnswers(Case):
    NEW_NAME = b"new name: "

    def existing(self, *names):
        for n in names:
            with open(os.path.join(self.out, n), "wb") as fh:
                fh.write(b"was " + n.encode())

    def test_long_rename_answer_does_not_answer_the_next_question(self):
        # The typed name is cut to 1,023 bytes; the rest of its line is dropped with it.
        self.make([f("a", b"entry a"), f("b", b"entry b")])
        self.existing("a", "b")
        typed = b"ab/" * 340 + b"c" + b"z" * 500
        kept = typed[:1023]
        r = self.sfx(stdin=b"r\n" + typed + b"\nn\n")
        self.check(r, 0, BANNER + xline(kept), q(b"a") + self.NEW_NAME + q(b"b"))
        with open(os.path.join(self.out.encode(), kept), "rb") as fh:
            self.assertEqual(fh.read(), b"entry a")
        self.assertEqual(self.contents()["b"], b"was b")

    def test_long_answers_at_the_other_questions(self):
        # The question of an entry stored in VMS format, then the overwrite question:
        # each takes its own line.
        self.make([f("v", b"entry v", needed_host=2), f("a", b"entry a")])
        self.existing("a")
        r = self.sfx(stdin=b"y" + b"n" * 100 + b"\ny\n")
        self.check(r, 0, BANNER + xline(b"v") + xline(b"a"),
                   b"\nv:  stored in VMS format.  Extract anyway? (y/n) " + q(b"a"))
        self.assertEqual(self.contents()["a"], b"entry a")


if __name__ == "__main__":
    unittest.main()
