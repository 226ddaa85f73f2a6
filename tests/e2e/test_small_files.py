"""Many small files, end to end: the directory of one file serves the files after it
without being walked again, yet every file still lands where its name says (a tree
changed while the run waits: test_writes_outside), and the times of files come out the same
for every entry of a run in zones with and without daylight saving time, at the hours
around each change.
"""

import calendar
import datetime
import os
import unittest
import zoneinfo

from harness import BANNER
from harness import Case, action, creating, d, f, xline
from zipwriter import dos_datetime


class DirectoriesReused(Case):
    def test_files_in_turning_directories_land_in_their_own(self):
        names = ["a/1", "a/2", "b/1", "a/3", "a/b/1", "a/4", "top", "b/2", "a/b/2", "c/d/e/1", "c/d/e/2", "c/1"]
        self.make([f(n, n.encode()) for n in names])
        r = self.sfx(["-q"])
        self.check(r, 0, BANNER)
        for n in names:
            with self.subTest(name=n):
                with open(os.path.join(self.out, n), "rb") as fh:
                    self.assertEqual(fh.read(), n.encode())
        self.assertEqual(sorted(os.listdir(os.path.join(self.out, "a"))), ["1", "2", "3", "4", "b"])

    def test_directory_entries_after_files_in_them(self):
        # The directory exists by the time its own entry comes: no creating line, and a
        # new subdirectory after it is still made and reported.
        self.make([f("a/x", b"x"), d("a/"), d("a/n/"), f("a/n/y", b"y"), d("a/n/")])
        self.check(self.sfx(), 0, BANNER + xline(b"a/x") + creating(b"a/n/") + xline(b"a/n/y"))
        self.assertEqual(self.mode("a/n") & 0o777, 0o755)

    def test_freshen_in_a_kept_directory(self):
        # -f creates no directory: a file in the directory of an extracted one is
        # considered, one in a missing directory is skipped without a message.
        os.makedirs(os.path.join(self.out, "a"))
        for n in ("a/old1", "a/old2"):
            with open(os.path.join(self.out, n), "wb") as fh:
                fh.write(b"old")
            os.utime(os.path.join(self.out, n), (0, 0))
        self.make([f("a/old1", b"new1"), f("a/old2", b"new2"), f("z/new", b"z")])
        self.check(self.sfx(["-fo"]), 0, BANNER + xline(b"a/old1") + xline(b"a/old2"))
        self.assertFalse(os.path.exists(os.path.join(self.out, "z")))
        with open(os.path.join(self.out, "a/old2"), "rb") as fh:
            self.assertEqual(fh.read(), b"new2")

    def test_free_names_made_at_once_and_one_that_cannot_be(self):
        # A free name's file is made by the call that finds the name free; one the file
        # system refuses (a component longer than it allows) is reported as before, and
        # the run goes on with the next entry in the same directory.
        long_name = "d/" + "x" * 300
        self.make([f("d/a", b"1", mode=0o100640), f(long_name, b"2"), f("d/b", b"3", mode=0o100604)])
        self.check(self.sfx(), 50, BANNER + xline(b"d/a") + xline(b"d/b"),
                   b"error:  can't create " + long_name.encode() + b"\n")
        self.assertEqual(sorted(os.listdir(os.path.join(self.out, "d"))), ["a", "b"])
        self.assertEqual((self.mode("d/a") & 0o777, self.mode("d/b") & 0o777), (0o640, 0o604))


# Zone, seconds west of UTC of its standard time, and local times around its changes
# (and a few ordinary ones). Lord Howe changes by half an hour, at a half hour.
ZONES = [
    ("UTC", 0, [(2021, 3, 28, 1, 30), (2021, 10, 31, 2, 30)]),
    ("Asia/Tokyo", -32400, [(2021, 3, 28, 2, 0), (2021, 7, 1, 12, 0)]),
    ("Europe/Berlin", -3600, [(2021, 3, 28, 1, 0), (2021, 3, 28, 1, 58), (2021, 3, 28, 2, 0), (2021, 3, 28, 2, 30),
                              (2021, 3, 28, 3, 0), (2021, 3, 28, 4, 0), (2021, 10, 31, 1, 0), (2021, 10, 31, 1, 58),
                              (2021, 10, 31, 2, 0), (2021, 10, 31, 2, 30), (2021, 10, 31, 3, 0),
                              (2021, 10, 31, 4, 0), (1980, 1, 1, 0, 0), (2037, 7, 1, 12, 0)]),
    ("America/New_York", 18000, [(2021, 3, 14, 1, 0), (2021, 3, 14, 1, 58), (2021, 3, 14, 2, 0),
                                 (2021, 3, 14, 3, 0), (2021, 3, 14, 4, 0), (2021, 11, 7, 0, 0),
                                 (2021, 11, 7, 1, 0), (2021, 11, 7, 1, 58), (2021, 11, 7, 2, 0),
                                 (2021, 11, 7, 3, 0)]),
    ("Australia/Lord_Howe", -37800, [(2021, 4, 4, 0, 30), (2021, 4, 4, 1, 0), (2021, 4, 4, 1, 30),
                                     (2021, 4, 4, 1, 58), (2021, 4, 4, 2, 0), (2021, 4, 4, 2, 30),
                                     (2021, 10, 3, 1, 30), (2021, 10, 3, 1, 58), (2021, 10, 3, 2, 0),
                                     (2021, 10, 3, 2, 30), (2021, 10, 3, 3, 0)]),
]


def expected_mtime(zone, west, t):
    """The DOS time taken as UTC, moved by the zone's standard offset, and an hour less
    where the zone keeps daylight saving time at that instant (zoneinfo as the oracle)."""
    x = calendar.timegm(t + (0,)) + west
    dst = datetime.datetime.fromtimestamp(x, zoneinfo.ZoneInfo(zone)).dst()
    return x - 3600 if dst else x


class ZoneTimes(Case):
    def test_times_around_daylight_saving_changes(self):
        for zone, west, times in ZONES:
            try:
                zoneinfo.ZoneInfo(zone)
            except zoneinfo.ZoneInfoNotFoundError:
                self.skipTest("no zone data for %s" % zone)
            with self.subTest(zone=zone):
                self.clear()
                # Each time twice, apart, so that a value remembered from an earlier
                # entry of the same run would show.
                entries = []
                for i, t in enumerate(times + times):
                    dt = dos_datetime(*t)
                    entries.append(f("f%02d" % i, b"x", mod_time=dt[0], mod_date=dt[1]))
                self.make(entries)
                r = self.sfx(["-q"], tz=zone)
                self.check(r, 0, BANNER)
                for i, t in enumerate(times + times):
                    self.assertEqual(int(self.mtime("f%02d" % i)), expected_mtime(zone, west, t),
                                     "%s %s" % (zone, t))


if __name__ == "__main__":
    unittest.main()
