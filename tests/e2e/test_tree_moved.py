"""A directory of the tree moved out of it while the run writes, by someone
who can write the tree: the run keeps no hold on it. The run is stopped at a
known point (its output goes to a small pipe that nobody reads until the move
is made), so that what lay in the directory when it moved is known exactly.

The serial run (--jobs 1) walks afresh when the directory it keeps has moved, so
its later files go where the tree now says. Workers make files in the directory the
bundle handed them: one that moved meanwhile gets no file, and its entry fails; a
parallel run is held to that (nothing outside, nothing lost unreported)."""

import fcntl
import os
import re
import subprocess
import tempfile
import threading
import time
import unittest

import harness
from harness import Case, d, f
from harness import OUTSIDE

# The directory entry's deferred attributes find another directory under its name.
NOT_CREATED = b"warning:  dir/ is not the directory created; attributes not set\n"

COUNT = 1000
NAMES = ["f%04d" % i for i in range(COUNT)]


def blocked_writing(pid):
    """The process sleeps in a write to a pipe (its output, which nobody reads)."""
    try:
        with open("/proc/%d/wchan" % pid) as w, open("/proc/%d/stat" % pid) as s:
            wchan, state = w.read(), s.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state == "S" and "pipe_write" in wchan


class DirectoryMovedOut(Case):

    def run_and_move(self, put_back_a_link, args=("--jobs", "1")):
        """Runs the bundle of dir/f0000 ... until it waits on its output with some
        files of dir/ written, moves dir out of the tree (and, if asked, puts a
        link to where it went in its place), then lets it go on. Returns the
        result and the names that had been written when dir moved."""
        self.make([d("dir/", 0o040755)] + [f("dir/" + n, b"x" * 100) for n in NAMES])
        outside = self.outside_dir()
        moved = os.path.join(outside, "dir")
        here = os.path.join(self.out, "dir")
        r, w = os.pipe()
        fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)
        err = tempfile.TemporaryFile()
        self.addCleanup(err.close)
        exe = os.path.join(self.out, "sfx")
        argv, exe = harness.command("./sfx", exe, list(args))
        p = subprocess.Popen(argv, executable=exe, cwd=self.out, stdin=subprocess.DEVNULL,
                             stdout=w, stderr=err, env=self.env())
        os.close(w)
        out = []
        reader = threading.Thread(target=lambda: out.append(b"".join(iter(lambda: os.read(r, 65536), b""))))
        try:
            deadline = time.monotonic() + 60
            while not blocked_writing(p.pid):
                self.assertIsNone(p.poll(), "the run ended before its output filled the pipe")
                self.assertLess(time.monotonic(), deadline, "the run never waited on its output")
                time.sleep(0.001)
            os.rename(here, moved)
            if put_back_a_link:
                os.symlink(moved, here)
            before = set(os.listdir(moved))
        finally:
            reader.start()
            status = p.wait(timeout=120)
            reader.join()
            os.close(r)
        err.seek(0)
        # Some were written, and some were still to come.
        self.assertTrue(0 < len(before) < COUNT, len(before))
        return harness.Result(status, out[0], err.read()), before, moved

    def test_later_files_go_to_a_new_directory_in_the_tree(self):
        r, before, moved = self.run_and_move(put_back_a_link=False)
        self.assertEqual(set(os.listdir(moved)), before, "files written outside the tree")
        self.assertEqual((r.status, r.err), (1, NOT_CREATED))
        inside = set(os.listdir(os.path.join(self.out, "dir")))
        self.assertEqual(inside, set(NAMES) - before)

    def test_a_link_in_its_place_is_refused(self):
        r, before, moved = self.run_and_move(put_back_a_link=True)
        self.assertEqual(set(os.listdir(moved)), before, "files written outside the tree")
        self.assertEqual(r.status, 2)
        rest = sorted(set(NAMES) - before)
        self.assertEqual(r.err, b"".join(OUTSIDE % (b"dir", b"dir/" + n.encode()) for n in rest) + NOT_CREATED)
        self.assertEqual(sorted(os.listdir(self.out)), ["dir", "sfx"])
        self.assertTrue(os.path.islink(os.path.join(self.out, "dir")))

    def test_workers_make_nothing_in_a_directory_moved_out(self):
        cant = re.compile(rb"^error:  can't create dir/(f\d{4})$", re.M)
        for put_back_a_link in (False, True):
            with self.subTest(link=put_back_a_link):
                self.out = self.subdir("p%d" % put_back_a_link)
                r, before, moved = self.run_and_move(put_back_a_link, args=("--jobs", "4"))
                self.assertEqual(set(os.listdir(moved)), before, "files written outside the tree")
                failed = {m.decode() for m in cant.findall(r.err)}
                if put_back_a_link:
                    self.assertTrue(os.path.islink(os.path.join(self.out, "dir")))
                    later = {m.decode() for m in re.findall(rb"unable to process dir/(f\d{4})\.", r.err)}
                else:
                    later = set(os.listdir(os.path.join(self.out, "dir")))
                # Every entry is where it was made, or reported.
                self.assertEqual(before | failed | later, set(NAMES))
                self.assertFalse(before & later)
                self.assertEqual(r.status, 50 if failed else 2 if put_back_a_link else 1, r.err[-300:])


if __name__ == "__main__":
    unittest.main()
