"""Entry selection end to end: include patterns, -x exclusions, -C, the
not-matched cautions and how they set the exit status, and how selection
shapes the batches of the walk over the central directory; patterns of many
stars match without a recursion as deep as the pattern."""

import os
import resource
import unittest

from harness import BANNER, ERRORS, Case, action, bad_crc, crc, f, skipping, tline, xline

NAMES = ["a.txt", "b.txt", "dir/readme.txt", "dir/sub/x.c", "B.TXT", "[odd]", "star*", "q?", "-dash",
         "notes.TXT", "a"]


def not_matched(p):
    return b"caution: filename not matched:  " + p + b"\n"


def excl_not_matched(p):
    return b"caution: excluded filename not matched:  " + p + b"\n"


def tested(n):
    return b"No errors detected in ./sfx for the %d file%s tested.\n" % (n, b"" if n == 1 else b"s")


class Patterns(Case):
    def setUp(self):
        super().setUp()
        self.make([f(n, n.encode()) for n in NAMES])

    def test_pattern_table(self):
        cases = [
            (["*"], NAMES),
            (["*.txt"], ["a.txt", "b.txt", "dir/readme.txt"]),     # "*" crosses "/"
            (["dir/*"], ["dir/readme.txt", "dir/sub/x.c"]),
            (["*/x.c"], ["dir/sub/x.c"]),
            (["?.txt"], ["a.txt", "b.txt"]),
            (["[ab].txt"], ["a.txt", "b.txt"]),
            (["[!a].txt"], ["b.txt"]),
            (["[^a-b].*"], ["B.TXT"]),
            (["[a-c]"], ["a"]),
            (["\\[odd]"], ["[odd]"]),
            (["star\\*"], ["star*"]),
            (["q\\?"], ["q?"]),
            (["[-a]*"], ["a.txt", "-dash", "a"]),
            (["a*"], ["a.txt", "a"]),
            (["*.TXT"], ["B.TXT", "notes.TXT"]),
            (["-C", "*.TXT"], ["a.txt", "b.txt", "dir/readme.txt", "B.TXT", "notes.TXT"]),
            (["-C", "[A-B]"], ["a"]),
            (["-C", "B.txt"], ["b.txt", "B.TXT"]),
            (["a", "b.txt"], ["b.txt", "a"]),                     # directory order, not pattern order
        ]
        for args, names in cases:
            with self.subTest(args=args):
                out = b"".join(tline(n.encode()) for n in NAMES if n in names)
                self.check(self.sfx(["-t"] + args), 0, BANNER + out + tested(len(names)))

    def test_one_file_summary_and_extraction_of_selected_names(self):
        self.check(self.sfx(["-t", "q?"]), 0, BANNER + tline(b"q?") + tested(1))
        self.check(self.sfx(["dir/*"]), 0, BANNER + xline(b"dir/readme.txt") + xline(b"dir/sub/x.c"))
        self.assertEqual(self.contents(), {"dir": "/", "dir/readme.txt": b"dir/readme.txt", "dir/sub": "/",
                                           "dir/sub/x.c": b"dir/sub/x.c"})

    def test_pattern_that_matches_nothing(self):
        self.check(self.sfx(["a.txt", "nothere"]), 11, BANNER + xline(b"a.txt"), not_matched(b"nothere"))
        # Under -t the caution goes to standard output; the result 11 is an error to the summary.
        self.check(self.sfx(["-t", "nothere", "a", "zz*"]), 11,
                   BANNER + tline(b"a") + not_matched(b"nothere") + not_matched(b"zz*") + ERRORS)
        self.check(self.sfx(["-t", "nothere"]), 11, BANNER + not_matched(b"nothere") + ERRORS)
        self.check(self.sfx(["nothere"]), 11, BANNER, not_matched(b"nothere"))
        # Quiet levels do not hide the caution; -qq hides the summary.
        self.check(self.sfx(["-tqq", "nothere"]), 11, not_matched(b"nothere"))

    def test_only_the_first_matching_pattern_counts(self):
        # a.txt is taken by "*.txt", so the pattern "a.txt" matched nothing.
        self.check(self.sfx(["-t", "*.txt", "a.txt"]), 11,
                   BANNER + tline(b"a.txt") + tline(b"b.txt") + tline(b"dir/readme.txt") + not_matched(b"a.txt")
                   + ERRORS)

    def test_exclusions(self):
        self.check(self.sfx(["-t", "-x", "*.txt", "*.TXT", "dir/*"]), 0,
                   BANNER + b"".join(tline(n.encode()) for n in ["[odd]", "star*", "q?", "-dash", "a"]) + tested(5))
        self.check(self.sfx(["-x", "a*", "?*"]), 11, BANNER)   # nothing left: no match
        self.check(self.sfx(["-t", "*.txt", "-x", "dir/*", "a.txt"]), 0, BANNER + tline(b"b.txt") + tested(1))
        self.check(self.sfx(["-tC", "*.txt", "-x", "B*"]), 0,
                   BANNER + tline(b"a.txt") + tline(b"dir/readme.txt") + tline(b"notes.TXT") + tested(3))

    def test_exclusion_that_removes_nothing(self):
        # Counted only when it removed an entry that an include pattern had selected.
        self.check(self.sfx(["a.txt", "-x", "b.txt"]), 0, BANNER + xline(b"a.txt"), excl_not_matched(b"b.txt"))
        self.check(self.sfx(["-t", "-x", "*.txt", "a.txt", "none"]), 0,
                   BANNER + b"".join(tline(n.encode()) for n in NAMES if not n.endswith(".txt"))
                   + excl_not_matched(b"a.txt") + excl_not_matched(b"none") + tested(8))
        # Only the first "-x" splits the lists; a later one is an exclude pattern.
        self.check(self.sfx(["-t", "a", "-x", "b", "-x"]), 0,
                   BANNER + tline(b"a") + excl_not_matched(b"b") + excl_not_matched(b"-x") + tested(1))

    def test_x_without_patterns_after_it_is_ignored(self):
        all_tested = b"".join(tline(n.encode()) for n in NAMES)
        self.check(self.sfx(["-t", "-x"]), 0, BANNER + all_tested + b"No errors detected in compressed data of ./sfx.\n")
        self.check(self.sfx(["-x", "-t"]), 0, BANNER + all_tested + b"No errors detected in compressed data of ./sfx.\n")


class StatusRules(Case):
    def test_error_result_stays(self):
        self.make([f("bad", b"x", crc=1), f("good", b"g")])
        self.check(self.sfx(["-t", "bad", "nothere"]), 2,
                   BANNER + action(b"test", b"bad") + bad_crc(crc(b"x"), 1) + not_matched(b"nothere") + ERRORS)

    def test_warning_result_becomes_no_match(self):
        # End of input at the overwrite question is a warning.
        self.make([f("w", b"abc"), f("good", b"g")])
        with open(os.path.join(self.out, "w"), "wb") as fh:
            fh.write(b"old")
        question = b"replace w? [y]es, [n]o, [A]ll, [N]one, [r]ename:  NULL\n(assuming [N]one)\n"
        self.check(self.sfx(["w"]), 1, BANNER, question)
        self.check(self.sfx(["w", "nothere"]), 11, BANNER, question + not_matched(b"nothere"))

    def test_unsupported_and_not_matched(self):
        self.make([f("m", b"x", method=12), f("good", b"g")])
        skip = skipping(b"m", b"unsupported compression method 12")
        one_skipped = b"1 file skipped because of unsupported compression or encoding.\n"
        self.check(self.sfx(["m"]), 81, BANNER, skip)
        self.check(self.sfx(["-t", "m"]), 81, BANNER + skip + b"Caution:  zero files tested in ./sfx.\n" + one_skipped)
        # The caution sets the result to 11, which the end of the run keeps.
        self.check(self.sfx(["-t", "m", "nothere"]), 11, BANNER + skip + not_matched(b"nothere") + ERRORS + one_skipped)
        self.check(self.sfx(["m", "good"]), 1, BANNER + xline(b"good"), skip)
        self.check(self.sfx(["-t", "m", "good"]), 1, BANNER + skip + tline(b"good") + tested(1) + one_skipped)

    def test_exclusion_of_everything(self):
        self.make([f("a", b"a")])
        self.check(self.sfx(["-t", "-x", "a"]), 11, BANNER + b"Caution:  zero files tested in ./sfx.\n")
        self.check(self.sfx(["-x", "a"]), 11, BANNER)


class SelectionAndBatches(Case):
    def test_a_batch_reads_as_many_headers_as_it_takes_to_keep_64(self):
        # 200 entries, every third selected (67 of them); a selected refused entry right
        # after the 64th selected one is read by the second batch, after the first
        # batch's 64 entries have been handled.
        es = []
        sel = 0
        for i in range(200):
            if i % 3 == 0:
                es.append(f("sel%03d" % i, b"s"))
                sel += 1
                if sel == 64:
                    es.append(f("selbad", b"b", method=7))
            else:
                es.append(f("other%03d" % i, b"o"))
        self.make(es)
        names = [b"sel%03d" % i for i in range(0, 200, 3)]
        self.check(self.sfx(["-t", "sel*"]), 1,
                   BANNER + b"".join(tline(n) for n in names[:64])
                   + skipping(b"selbad", b"unsupported compression method 7")
                   + b"".join(tline(n) for n in names[64:]) + tested(67)
                   + b"1 file skipped because of unsupported compression or encoding.\n")
        r = self.sfx(["sel*"])
        self.assertEqual(r.status, 1)
        self.assertEqual(sorted(self.contents()), [n.decode() for n in names])


class ManyStars(Case):
    def small_stack(self):
        # A stack of 1 MiB (still room for the long argument) shows a depth that grows with
        # the pattern at once; the default 8 MiB takes some 131,000 small frames.
        resource.setrlimit(resource.RLIMIT_STACK, (1 << 20, 1 << 20))

    def test_131000_stars_select_and_exclude(self):
        self.make([f("a.txt", b"a"), f("b.txt", b"b"), f("aaaab", b"4")])
        one = b"No errors detected in ./sfx for the 1 file tested.\n"
        pattern = "*" * 131000 + "a.txt"
        cases = [
            (["-t", pattern], tline(b"a.txt") + one),
            (["-t", "-x", pattern], tline(b"b.txt") + tline(b"aaaab") + b"No errors detected in ./sfx for the 2 files tested.\n"),
            # Stars alone match every name that is not empty.
            (["-t", "*" * 131000], tline(b"a.txt") + tline(b"b.txt") + tline(b"aaaab")
             + b"No errors detected in ./sfx for the 3 files tested.\n"),
            (["-t", "*a" * 4 + "*a" * 65000 + "*"], None),
            (["-t", ("*a" * 4) + "*" * 131000], tline(b"aaaab") + one),
        ]
        for args, out in cases:
            with self.subTest(args=[a[:12] for a in args]):
                r = self.sfx(args, preexec=self.small_stack)
                if out is None:
                    # Nothing matches a pattern that asks for more letters than any name has.
                    self.assertEqual(r.status, 11, r)
                    self.assertTrue(r.out.startswith(BANNER + b"caution: filename not matched:  *a*a"), r)
                else:
                    self.check(r, 0, BANNER + out)


if __name__ == "__main__":
    unittest.main()
