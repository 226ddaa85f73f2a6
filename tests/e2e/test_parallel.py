"""Entries tested and extracted side by side (--jobs N) give exactly what the serial
run (--jobs 1) gives: the same status, the same standard output and error byte for
byte, the same files with the same contents, modes, times and links.

Random archives mix stored, deflated and LZMA entries, ZIP64 fields, entries that fail
(bad CRC, bad data, a local header that disagrees, an unsupported method), directories
and links in any order and duplicate names; they are extracted into trees that already
hold some of the names, with every answer to the overwrite question, and under a file
size limit that makes writes fail. A worker that dies is an error of its entry only."""

import os
import random
import re
import resource
import signal
import struct
import subprocess
import time
import unittest
import zlib

import harness
from harness import lzma_entry
import zipwriter
from zipwriter import Entry, unix_mode

FILE = 0o100644
EXEC = 0o100755
DIR = 0o040755
LINK = 0o120777


def noise(rng, n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def text(rng, n):
    words = [b"alpha", b"beta", b"gamma", b"\r\n", b"delta ", b"\n", b"epsilon"]
    out = bytearray()
    while len(out) < n:
        out += rng.choice(words)
    return bytes(out[:n])


def random_entries(rng, count, names):
    """count entries with names drawn from names (so that some repeat), of every kind."""
    entries = []
    for i in range(count):
        name = rng.choice(names)
        kind = rng.randrange(14)
        size = rng.choice([0, 1, 100, 5000, 40000, 70000, 200000])
        data = text(rng, size) if rng.randrange(2) else noise(rng, size)
        when = zipwriter.dos_datetime(2020 + rng.randrange(3), 1 + rng.randrange(12), 1 + rng.randrange(28),
                                      rng.randrange(24), rng.randrange(60), 2 * rng.randrange(30))
        common = dict(mod_time=when[0], mod_date=when[1], external_attr=unix_mode(rng.choice([FILE, EXEC, 0o100600])))
        if kind == 0:
            entries.append(Entry(name + "/", b"", external_attr=unix_mode(DIR), mod_time=when[0], mod_date=when[1]))
        elif kind == 1:
            entries.append(Entry(name + ".lnk", rng.choice([b"target", b"../up", name.encode()]),
                                 external_attr=unix_mode(LINK)))
        elif kind == 2:
            entries.append(Entry(name, data, method=8, crc=(zlib.crc32(data) ^ 1) & 0xFFFFFFFF, **common))
        elif kind == 3:
            entries.append(Entry(name, data, method=8, compressed=b"\xff\xff\xff" + bytes(20), **common))
        elif kind == 4:
            entries.append(Entry(name, data, method=12, **common))
        elif kind == 5:
            entries.append(Entry(name, data, local_name=name + "x", **common))
        elif kind in (6, 7):
            entries.append(lzma_entry(name, data, **common))
        elif kind == 8:
            entries.append(Entry(name, data, method=8, data_descriptor=True, **common))
        elif kind == 9:
            entries.append(Entry(name, data, local_extra=zipwriter.ut_extra(mtime=1600000000 + i), **common))
        else:
            entries.append(Entry(name, data, method=8 if kind % 2 else 0, **common))
    return entries


def snapshot(root):
    """What a run left in root: harness.tree without the directories' times, which
    directories made for entries' paths get from the clock."""
    out = {}
    for k, v in harness.tree(root).items():
        out[k] = v[:3] if v[0] == "d" else v
    return out


class ParallelCase(harness.BundleTestCase):
    def setUp(self):
        super().setUp()
        self.runs = 0

    def run_in(self, sfx, root, args, stdin=b"", limit=None, env=None, stub=None):
        """Runs the bundle with cwd root; argv[0] is the bundle's absolute path, the
        same for every run, so that messages naming it agree."""
        argv, exe = harness.command(sfx, stub or sfx, args)

        def limits():
            if limit is not None:
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        p = subprocess.run(argv, executable=exe, cwd=root, input=stdin, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=env or harness.default_env(), timeout=120,
                           preexec_fn=limits)
        return p.returncode, p.stdout, p.stderr

    def fresh(self, setup):
        """A new directory under the test's own, filled by setup (a dict path -> bytes,
        None for a directory, or a str: the target of a symbolic link)."""
        self.runs += 1
        root = os.path.join(self.tmp, "run%d" % self.runs)
        os.mkdir(root)
        for rel, data in sorted(setup.items()):
            path = os.path.join(root, rel)
            if data is None:
                os.makedirs(path, exist_ok=True)
                continue
            if isinstance(data, str):
                os.makedirs(os.path.dirname(path), exist_ok=True)
                os.symlink(data, path)
                continue
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, (1500000000, 1500000000))
        return root

    def assert_same_as_serial(self, sfx, args, jobs=(2, 4, 7), stdin=b"", setup=None, limit=None, note="",
                              env=None, more_files=False):
        """Runs serially and with each count of workers from the same start; every run
        must give the serial run's status, output and files (with more_files, the
        parallel run may have written more files besides)."""
        setup = setup or {}
        root = self.fresh(setup)
        want = self.run_in(sfx, root, ["--jobs", "1", *args], stdin=stdin, limit=limit, env=env)
        want_tree = snapshot(root)
        for n in jobs:
            root = self.fresh(setup)
            got = self.run_in(sfx, root, ["--jobs", str(n), *args], stdin=stdin, limit=limit, env=env)
            self.assertEqual(got, want, "--jobs %d %s %s" % (n, " ".join(args), note))
            got_tree = snapshot(root)
            if more_files:
                got_tree = {k: v for k, v in got_tree.items() if k in want_tree}
            self.assertEqual(got_tree, want_tree, "--jobs %d %s %s: files" % (n, " ".join(args), note))
        return want

    def hooked_bundle(self, entries):
        """A bundle of the stub built with the test hooks (skips without it)."""
        stub = harness.built_file("VEXILSFX_STUB_HOOKS", "the stub with the test hooks")
        data = zipwriter.build(entries, prefix_len=os.path.getsize(stub), adjust=False)
        sfx = os.path.join(self.tmp, "hooked")
        with open(sfx, "wb") as f, open(stub, "rb") as s:
            f.write(s.read())
            f.write(data)
        os.chmod(sfx, 0o755)
        return sfx


class Differential(ParallelCase):
    """Random archives, serial against parallel."""

    def archive(self, seed, count=40, zip64=False):
        rng = random.Random(seed)
        names = ["f%d" % i for i in range(count // 2)] + ["d%d/g%d" % (i % 3, i) for i in range(count // 4)]
        entries = random_entries(rng, count, names)
        if zip64:
            data = zipwriter.zip64_everywhere(entries, prefix_len=harness.stub_len())
            return self.bundle_raw(data, name="sfx%d" % seed), rng, names
        return self.bundle(entries, name="sfx%d" % seed), rng, names

    def test_testing_random_archives(self):
        for seed in range(6):
            sfx, _rng, _names = self.archive(seed, zip64=seed % 3 == 2)
            for args in (["-t"], ["-tq"], ["-tqq"], ["-ta"]):
                self.assert_same_as_serial(sfx, args, note="seed %d" % seed)

    def test_extracting_random_archives_into_occupied_trees(self):
        for seed in range(10, 16):
            sfx, rng, names = self.archive(seed, zip64=seed % 3 == 2)
            setup = {n: b"old " + n.encode() for n in rng.sample(names, 6)}
            answers = b"".join(rng.choice([b"y\n", b"n\n", b"A\n", b"N\n", b"r\nrenamed%d\n" % i, b"x\n"])
                               for i in range(30))
            for args in ([], ["-o"], ["-n"], ["-q"], ["-a"], ["-u", "-o"], ["-f"], ["-j", "-o"]):
                self.assert_same_as_serial(sfx, args, stdin=answers, setup=setup, note="seed %d" % seed)
            # End of input at the first question.
            self.assert_same_as_serial(sfx, [], setup=setup, note="seed %d, no answers" % seed)

    def test_names_and_patterns(self):
        sfx, _rng, _names = self.archive(20, count=60)
        for args in (["-t", "f1*", "d*"], ["-t", "nomatch", "f2"], ["f*", "-x", "f1*"], ["-o", "d1/*"]):
            self.assert_same_as_serial(sfx, args)

    def test_many_small_entries_in_batches(self):
        # More entries than a batch holds, and than the queue of held messages.
        rng = random.Random(5)
        entries = [Entry("s/%04d" % i, text(rng, rng.randrange(300)), method=8 * (i % 2),
                         external_attr=unix_mode(FILE)) for i in range(700)]
        entries[350] = Entry("s/0350", b"bad", crc=1, external_attr=unix_mode(FILE))
        sfx = self.bundle(entries)
        self.assert_same_as_serial(sfx, ["-t"], jobs=(3, 16))
        self.assert_same_as_serial(sfx, ["-o"], jobs=(3, 16))


MODES = (FILE, EXEC, 0o100600, 0o100777, 0o100640)
# An LZMA entry whose window, 300 MiB, is beyond what the stub takes.
TOO_WIDE = dict(method=14, version_needed=63, flags=harness.END_MARKER, uncompressed_size=300 << 20, crc=0,
                compressed=b"\x10\x02\x05\x00" + harness.props(3, 0, 2, 512 << 20) + bytes(64))


def small(name, i, **kw):
    """A file entry of a few dozen to a few hundred bytes that only entry i has, with a
    time and mode of its own (some older, some newer than the entries around it)."""
    data = b"%s #%d\n" % (name.encode(), i) * (2 + i * 7 % 40)
    when = zipwriter.dos_datetime(2020 + i % 3, 1 + i * 5 % 12, 1 + i % 28, i % 24, i * 7 % 60, 2 * (i % 30))
    kw.setdefault("method", 8 * (i % 2))
    return Entry(name, data, mod_time=when[0], mod_date=when[1], external_attr=unix_mode(MODES[i % len(MODES)]),
                 **kw)


def crowd(layout, reps=20):
    """The entries that layout lays out, layout repeated reps times with "{k}" in its names
    standing for the repetition: a name is an entry (a directory with a trailing "/"),
    a (name, keywords) pair an entry with those fields, and a number that many other
    small files in between, in the top directory and in "c/" by turns."""
    out = []
    for k in range(reps):
        for item in layout:
            if isinstance(item, int):
                for _ in range(item):
                    out.append(small("%sf%04d" % ("c/" if len(out) % 2 else "", len(out)), len(out)))
                continue
            name, kw = item if isinstance(item, tuple) else (item, {})
            name = name.replace("{k}", str(k))
            if name.endswith("/"):
                out.append(Entry(name, b"", external_attr=unix_mode(DIR)))
            else:
                out.append(small(name, len(out), **kw))
    return out


class FilesWorkersMake(ParallelCase):
    """Where an entry's name is free, the worker that takes the entry makes its file,
    while the driver goes on to the next entries. A name that a worker is still to make
    counts as the serial run's file: a later entry of that name, in that directory by
    whatever path, or a path through that name, meets it where the serial run meets the
    file it made. Many small entries keep several in flight at each collision."""

    def test_duplicate_names(self):
        # The same name twice in a row, a third time a few entries on, and once in
        # every repetition; in the top directory (looked up) and in directories the run
        # makes (known free without a look-up); copies of an unsupported method, and of
        # an LZMA window too large, which is refused once its data are reached.
        layout = ["x{k}", "x{k}", "n{k}", 3, "x{k}", 2, "m{k}/y", "m{k}/y", ("m{k}/y", dict(method=12)), "m{k}/y", 4,
                "far", "c/far", "t{k}", "t{k}", "t{k}", ("m{k}/z", TOO_WIDE), "m{k}/z", ("m{k}/z", TOO_WIDE), 1]
        sfx = self.bundle(crowd(layout))
        for args in ([], ["-o"], ["-n"], ["-u"], ["-f"], ["-uo"], ["-q", "-o"], ["-d", "out", "-o"]):
            self.assert_same_as_serial(sfx, args)
        # Answers: a rename to the next entry's name, which a worker is then still to
        # make when that entry comes; to names that entries further on have; into a new
        # directory; every other answer, an invalid one, and the end of input.
        scripts = [b"".join(b"r\nn%d\ny\nn\nr\nx%d\n" % (k, k + 1) for k in range(20)),
                   b"".join(b"r\nm%d/y\nn\nr\nnew%d/x\ny\n" % (k, k) for k in range(20)),
                   b"y\nn\nx\ny\n" * 30,
                   b"n\ny\n" * 9 + b"A\n",
                   b"y\nn\n" * 9 + b"N\n",
                   b"y\n" * 5]
        for script in scripts:
            r = self.assert_same_as_serial(sfx, [], stdin=script, note=repr(script[:40]))
            if script is scripts[0]:
                self.assertIn(b"replace n3? ", r[2])
        # Under a file size limit the larger entries stay with the driver, which makes
        # their files in their place and asks about each write error.
        self.assert_same_as_serial(sfx, ["-o"], stdin=b"y\n" * 400, limit=256)

    def test_a_stop_while_waiting_for_a_name(self):
        # A test build that leaves the write errors beyond a size limit to the workers:
        # the driver, waiting for the entries in flight before a name that one of them
        # is to make, asks about a write error there; after a "no" nothing more is
        # extracted (entries handed out before may have been written too).
        layout = ["x{k}", "x{k}", "n{k}", 3, "x{k}", 2, "m{k}/y", "m{k}/y", "m{k}/y", 4, "far", "t{k}", "t{k}"]
        sfx = self.hooked_bundle(crowd(layout))
        env = dict(harness.default_env(), VEXILSFX_TEST_UNFORESEEN="1")
        for answers in (b"y\n" * 400, b"y\n" * 20 + b"n\n", b"y\nn\n", b""):
            for args in (["-o"], []):
                r = self.assert_same_as_serial(sfx, args, stdin=answers, limit=256, env=env, more_files=True,
                                               note=repr(answers[-6:]))
                self.assertIn(b"write error (disk full?).  Continue? (y/n/^C) ", r[2])

    def test_more_names_than_the_run_keeps(self):
        # The run keeps the directories it made and the names it made in them up to a
        # bound, 32768 in all; beyond it every name is looked up. Names from both sides
        # of the bound come again once their first files are done.
        names = ["m/%05d" % i for i in range(32800)]
        entries = [Entry(n, b"%s\n" % n.encode(), external_attr=unix_mode(FILE)) for n in names]
        entries += [small(names[i], i) for i in (0, 100, 32700, 32766, 32767, 32768, 32790)]
        sfx = self.bundle(entries)
        for args, answers in ((["-o"], b""), ([], b"y\nn\nr\nm/new\n" * 3)):
            status, out, err = self.assert_same_as_serial(sfx, args, jobs=(2, 7), stdin=answers)
            self.assertEqual((status, out.count(b"ing: m/32790 ")), (0, 1 + ("-o" in args)))

    def test_file_and_directory_of_one_name(self):
        # A file and then a path through it, at once and a few entries on; a directory
        # (an entry, or made for a path) and then a file of that name; the same inside
        # a directory the run makes.
        layout = ["x{k}", "x{k}/y", 2, "p{k}", 3, "p{k}/q/r", "d{k}/", "d{k}", "e{k}/f", 1, "e{k}", "z{k}", "z{k}/",
                "m{k}/s", "m{k}/s/t", "m{k}/u/", "m{k}/u", "m{k}/v/w", "m{k}/v", 2]
        sfx = self.bundle(crowd(layout))
        for args in ([], ["-o"], ["-n"]):
            self.assert_same_as_serial(sfx, args, stdin=b"y\nn\n" * 40)

    def test_the_directory_itself_by_name(self):
        # "." names the directory it stands in, which is there in a directory the run
        # makes as in any other: as a file's name, and as the new name of a rename.
        layout = ["m{k}/a", 2, "m{k}/.", "m{k}/b", "m{k}/b", "q{k}/r/.", 2, ".", 1]
        sfx = self.bundle(crowd(layout))
        scripts = (b"y\n" * 100, b"".join(b"n\nr\nm%d/.\ny\nr\nm%d/b/.\nn\n" % (k, k) for k in range(20)), b"")
        for args, answers in [([], a) for a in scripts] + [(["-o"], b""), (["-n"], b"")]:
            self.assert_same_as_serial(sfx, args, stdin=answers, note=repr(answers[:20]))

    def test_links_that_alias_names(self):
        # "l" is the top directory itself and "n<k>" a directory the run makes: a name
        # reached through a link is the same name in the same directory.
        setup = {"l": "."}
        setup.update({"n%d" % k: "new%d" % k for k in range(20)})
        layout = ["x{k}", "l/x{k}", 2, "y{k}", "l/y{k}/z", "new{k}/a", "n{k}/a", "n{k}/a/b", 1, "l/w{k}", "w{k}",
                "new{k}/c", "l/n{k}/c", "l/l/new{k}/c", 3]
        sfx = self.bundle(crowd(layout))
        for args in ([], ["-o"], ["-n"]):
            self.assert_same_as_serial(sfx, args, setup=setup, stdin=b"y\nn\nA\n")

    def test_directory_there_before(self):
        # "old" is there before the run, with some of the names in it; "new<k>" the run
        # makes.
        setup = {"old/a%d" % k: b"old a%d\n" % k for k in range(0, 20, 2)}
        setup["old/empty"] = None
        layout = ["old/a{k}", "old/b{k}", "old/b{k}", 2, "new{k}/a", "new{k}/a", "old/a{k}", "old/empty/e{k}",
                "old/empty/e{k}", 3]
        sfx = self.bundle(crowd(layout))
        for args, answers in (([], b"y\nn\n" * 60), (["-o"], b""), (["-n"], b""), (["-u"], b""), (["-f"], b"")):
            self.assert_same_as_serial(sfx, args, setup=setup, stdin=answers)

    def test_a_file_that_cannot_be_made(self):
        # A leaf of 256 bytes is too long for the file system: in the top directory
        # the driver finds so, in a directory the run makes the worker meets it. Its
        # message comes in its place; 255 bytes are fine.
        layout = ["{k}" + "n" * 255, "s{k}", "m{k}/{k}" + "n" * 255, "m{k}/{k}" + "n" * 255, "m{k}/a",
                "m{k}/{k}" + "n" * 254, 3]
        sfx = self.bundle(crowd(layout, reps=10))
        for args in ([], ["-o"], ["-n"], ["-q", "-o"]):
            status, out, err = self.assert_same_as_serial(sfx, args)
            self.assertEqual(status, 50)
            self.assertEqual(err.count(b"error:  can't create m3/3" + b"n" * 255 + b"\n"), 2)
            self.assertEqual(err.count(b"error:  can't create "), 30)
            self.assertEqual(b"m3/3" + b"n" * 254 in out, "-q" not in args)

    def test_junked_paths_onto_one_name(self):
        # With -j different paths are the same name in the top directory.
        layout = ["a/x{k}", "b/x{k}", 1, "c/d/x{k}", "x{k}", 3, "a/b/c/y{k}", "y{k}"]
        sfx = self.bundle(crowd(layout))
        for args, answers in ((["-j"], b"y\nn\nr\nz\n" * 20), (["-j", "-o"], b""), (["-j", "-n"], b""),
                              (["-j", "-u", "-o"], b"")):
            self.assert_same_as_serial(sfx, args, stdin=answers)


    def test_extra_fields_at_their_largest_in_batches(self):
        # Local extra fields of up to 65,535 bytes travel with each job: a batch takes as
        # many as fit, a field too large for one goes alone, and each reaches its entry.
        rng = random.Random(8)
        sizes = [0, 4, 20000, 65535, 30000, 100, 65535, 65535, 1000]
        entries = []
        for i in range(300):
            n = sizes[i % len(sizes)]
            # An unknown block, with a time block behind it on some, which the file's time
            # must then come from: n bytes in all.
            ut = zipwriter.ut_extra(mtime=1600000000 + i) if i % 7 == 0 and n >= 13 else b""
            pad = n - len(ut) - 4
            extra = b"" if n == 0 else struct.pack("<HH", 0xCAFE, pad) + bytes(rng.getrandbits(8) for _ in range(pad)) + ut
            entries.append(Entry("x/%03d" % i, text(rng, rng.randrange(400)), method=8 * (i % 2),
                                 local_extra=extra, external_attr=unix_mode(FILE)))
        sfx = self.bundle(entries)
        self.assert_same_as_serial(sfx, ["-t"], jobs=(3, 7))
        self.assert_same_as_serial(sfx, ["-o"], jobs=(3, 7))


class WriteErrors(ParallelCase):
    """A file-size limit below some entries' sizes: every write error's question comes
    where the serial run asks it, and its answer has the same effect."""

    def test_answers_under_a_size_limit(self):
        rng = random.Random(7)
        entries = []
        for i in range(24):
            size = rng.choice([1000, 30000, 90000, 300000])
            entries.append(Entry("w%02d" % i, noise(rng, size), method=8 * (i % 2), external_attr=unix_mode(FILE)))
        entries.insert(5, lzma_entry("l05", text(rng, 250000), external_attr=unix_mode(FILE)))
        sfx = self.bundle(entries)
        for answers in (b"", b"y\n" * 30, b"n\n", b"y\ny\nn\n", b"Y\n"):
            r = self.assert_same_as_serial(sfx, ["-o"], stdin=answers, limit=65536, note=repr(answers))
            self.assertIn(b"write error (disk full?).  Continue? (y/n/^C) ", r[2])

    def test_write_errors_that_workers_meet(self):
        # A test build that does not keep the entries beyond the limit with the driver:
        # the workers meet the write errors, and the driver asks each question when the
        # entries before it are out. After a "no" the entries already handed out may
        # have been written too; everything shown is the serial run's.
        rng = random.Random(8)
        entries = [Entry("w%02d" % i, noise(rng, rng.choice([1000, 90000, 300000])), method=8 * (i % 2),
                         external_attr=unix_mode(FILE)) for i in range(20)]
        sfx = self.hooked_bundle(entries)
        env = dict(harness.default_env(), VEXILSFX_TEST_UNFORESEEN="1")
        for answers in (b"y\n" * 30, b"", b"n\n", b"y\ny\nn\n"):
            stops = answers.count(b"y") < 30
            r = self.assert_same_as_serial(sfx, ["-o"], stdin=answers, limit=65536, env=env, more_files=stops,
                                           note=repr(answers))
            self.assertIn(b"write error (disk full?).  Continue? (y/n/^C) ", r[2])

    def test_a_stop_leaves_the_next_existing_file_alone(self):
        # Two workers take "a" and "w"; "w" meets a write error while the driver waits
        # for them before judging the existing "b". After a "no" the run is over: "b"
        # keeps what it held, as in the serial run, which never comes to it.
        rng = random.Random(9)
        entries = [Entry(n, noise(rng, size), method=8, external_attr=unix_mode(FILE))
                   for n, size in (("a", 1000), ("w", 300000), ("b", 1000))]
        sfx = self.hooked_bundle(entries)
        env = dict(harness.default_env(), VEXILSFX_TEST_UNFORESEEN="1")
        for answers in (b"n\n", b""):
            self.assert_same_as_serial(sfx, ["-o"], jobs=(2,), stdin=answers, setup={"b": b"kept\n"},
                                       limit=65536, env=env, note=repr(answers))


class WorkerDies(ParallelCase):
    """A worker that dies, or sends what a worker never sends (and is ended for it), is
    an error of its entry, named in a message; the run goes on and ends with status 2."""

    def test_killed_worker(self):
        rng = random.Random(3)
        entries = [Entry("e%02d" % i, text(rng, 50000), method=8, external_attr=unix_mode(FILE)) for i in range(12)]
        sfx = self.hooked_bundle(entries)
        for hook, args, stream in (("DIES", ["-t"], 1), ("DIES", ["-o"], 2), ("LIES", ["-t"], 1), ("LIES", ["-o"], 2)):
            env = dict(harness.default_env(), **{"VEXILSFX_TEST_WORKER_" + hook: "e05"})
            root = self.fresh({})
            status, out, err = self.run_in(sfx, root, ["--jobs", "3", *args], env=env)
            self.assertEqual(status, 2, (out, err))
            shown = (out, err)[stream - 1]
            self.assertIn(b"e05:  worker ended by signal 9\n", shown)
            self.assertNotIn(b"(held, never shown)", out + err)
            if args == ["-t"]:
                self.assertEqual(out.count(b" OK\n"), 11)
                self.assertTrue(out.endswith(b"At least one error was detected in %s.\n" % sfx.encode()))
            else:
                for e in entries:
                    if e.name != "e05":
                        with open(os.path.join(root, e.name), "rb") as f:
                            self.assertEqual(f.read(), e.data)
            # Without the hook the same run is clean.
            status, out, err = self.run_in(sfx, self.fresh({}), ["--jobs", "3", *args])
            self.assertEqual((status, err), (0, b""))


    def test_killed_worker_in_a_batch_of_small_entries(self):
        # Small entries go to a worker many at a time: when it dies at one of them, that
        # entry fails, and the ones it had not come to are sent again to the others.
        rng = random.Random(4)
        entries = [Entry("s/%03d" % i, text(rng, 100 + rng.randrange(200)), method=8 * (i % 2),
                         external_attr=unix_mode(FILE)) for i in range(400)]
        sfx = self.hooked_bundle(entries)
        for hook, victim in (("DIES", "s/007"), ("DIES", "s/250"), ("LIES", "s/123")):
            env = dict(harness.default_env(), **{"VEXILSFX_TEST_WORKER_" + hook: victim})
            for args, stream in ((["-t"], 1), (["-o"], 2)):
                root = self.fresh({})
                status, out, err = self.run_in(sfx, root, ["--jobs", "3", *args], env=env)
                note = "%s %s %s" % (hook, victim, args)
                self.assertEqual(status, 2, note)
                shown = (out, err)[stream - 1]
                self.assertEqual(shown.count(b"worker ended by signal 9\n"), 1, note)
                self.assertIn(b"%s:  worker ended by signal 9\n" % victim.encode(), shown, note)
                self.assertNotIn(b"(held, never shown)", out + err, note)
                if args == ["-t"]:
                    self.assertEqual(out.count(b" OK\n"), 399, note)
                    # Every entry's line, in entry order.
                    named = re.findall(rb"    testing: (s/\d+)", out)
                    self.assertEqual(named, [e.name.encode() for e in entries], note)
                else:
                    for e in entries:
                        if e.name == victim:
                            continue
                        with open(os.path.join(root, e.name), "rb") as f:
                            self.assertEqual(f.read(), e.data, note)


class Signals(ParallelCase):
    def test_terminate_ends_every_worker(self):
        rng = random.Random(9)
        entries = [lzma_entry("big%d" % i, noise(rng, 1 << 20) * 12, external_attr=unix_mode(FILE)) for i in range(6)]
        sfx = self.bundle(entries)
        root = self.fresh({})
        argv, exe = harness.command(sfx, sfx, ["--jobs", "4", "-t"])
        p = subprocess.Popen(argv, executable=exe, cwd=root, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=harness.default_env())
        children = []
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and len(children) < 4:
            try:
                with open("/proc/%d/task/%d/children" % (p.pid, p.pid)) as f:
                    children = [int(c) for c in f.read().split()]
            except OSError:
                break
            time.sleep(0.01)
        self.assertEqual(len(children), 4)
        p.send_signal(signal.SIGTERM)
        p.communicate(timeout=20)
        self.assertEqual(p.returncode, 80)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and any(os.path.exists("/proc/%d" % c) for c in children):
            time.sleep(0.01)
        for c in children:
            # Gone, or at most a zombie waiting for init.
            try:
                with open("/proc/%d/stat" % c) as f:
                    self.assertIn(f.read().split(")")[1].split()[0], ("Z", "X"))
            except OSError:
                pass


class Terminal(ParallelCase):
    """On a terminal a question is seen before its answer is read: everything held in
    front of it comes out first (here the VMS question of the second batch, asked while
    the first batch's entries are still being decoded)."""

    def test_question_shown_before_it_waits(self):
        rng = random.Random(4)
        slow = text(rng, 400000) * 40
        entries = [lzma_entry("slow", slow, external_attr=unix_mode(FILE))]
        entries += [Entry("e%02d" % i, text(rng, 3000), method=8, external_attr=unix_mode(FILE)) for i in range(70)]
        entries.insert(66, Entry("vms", b"v", version_needed=20, needed_host=zipwriter.HOST_VMS))
        sfx = self.bundle(entries)
        keys = [(b"Extract anyway? (y/n) ", b"y\n", False)]
        seen = []
        for jobs in ("1", "4"):
            root = self.fresh({})
            r = harness.run_pty(sfx, ["--jobs", jobs], keys=keys, cwd=root, argv0=sfx, timeout=60)
            self.assertFalse(r.timed_out, "--jobs %s: the question was not shown: %r" % (jobs, r.tty[-300:]))
            seen.append((r.status, r.tty, snapshot(root)))
        self.assertEqual(seen[1], seen[0])
        self.assertIn(b"extracting: vms", seen[0][1])


class Options(ParallelCase):
    def test_jobs_needs_a_count(self):
        sfx = self.bundle([Entry("a", b"a")])
        for bad in (["--jobs"], ["--jobs", "0"], ["--jobs", "65"], ["--jobs", "x"], ["--jobs", ""]):
            status, out, err = self.run_in(sfx, self.tmp, [*bad, "-t"])
            self.assertEqual(status, 10, bad)
            self.assertTrue(err.startswith(b"error:  --jobs needs a number from 1 to 64\n"), (bad, err))
        status, out, err = self.run_in(sfx, self.tmp, ["--jobs", "64", "-t"])
        self.assertEqual((status, err), (0, b""))


if __name__ == "__main__":
    unittest.main()
