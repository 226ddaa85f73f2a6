"""Installers end to end: a bundle that finds its own file however it was
started, -d DIR, and the bundle settings (target or temporary directory, the
command afterwards, the license, verify-first), with -N, -k, -y and -s; the
temporary directory's removal stays on its file system, and -N keeps its files.

Settings records are written by harness.settings() in the layout the stub
reads; harness.InstallerCase puts them between the stub and the ZIP data, as
the packer does."""

import os
import shutil
import struct
import subprocess
import unittest
import zlib

import harness
import zipreader
import zipwriter
from harness import (BANNER, COMMAND, FILES, LICENSE, MAGIC, NOBODY, TARGET, TEMPDIR, USAGE, VERIFY, WRITTEN,
                     InstallerCase, command_record, file_entry, record, run, settings)

# A command that records its arguments, working directory and variables in the
# file named by its first argument.
RECORDER = ("/bin/sh", "-c",
            'out=$1; shift; { pwd; echo "$VEXILSFX_TARGET"; echo "$VEXILSFX_BUNDLE"; '
            'for a in "$@"; do echo "[$a]"; done; cat hello.txt; } > "$out"; exit ${RC:-0}', "sh")


class OwnFile(InstallerCase):
    """The archive is the program's own image, whatever argv[0] says."""

    def setUp(self):
        super().setUp()
        self.bin = self.subdir("bin")
        self.work = self.subdir("work")
        harness.bundle_with(self.bin, [file_entry("real.txt", b"the real bundle\n")], name="inst")
        # Someone plants a bundle of the same name in the directory it is run in.
        harness.bundle_with(self.work, [file_entry("planted.txt", b"planted\n")], name="inst")

    def env(self, **kw):
        e = harness.default_env()
        e["PATH"] = self.bin + ":/usr/bin:/bin"
        e.update(kw)
        return e

    def check_real(self, r, argv0=b"inst"):
        self.assertEqual((r.status, r.out, r.err), (0, b"", b""), r)
        files = self.written(self.work)
        files.pop("link", None)
        self.assertEqual(files, {"inst": harness.contents(self.work)["inst"], "real.txt": b"the real bundle\n"})

    def test_started_in_every_way(self):
        path = os.path.join(self.bin, "inst")
        os.symlink(path, os.path.join(self.work, "link"))
        ways = {
            "PATH": (["inst", "-qq"], None),
            "env": (["env", "inst", "-qq"], None),
            "symlink": (["./link", "-qq"], None),
            "other argv0": (["no-such-name", "-qq"], path),
            "argv0 names the planted file": (["./inst", "-qq"], path),
        }
        for how, (argv, exe) in ways.items():
            with self.subTest(how=how):
                for n in ("real.txt", "planted.txt"):
                    if os.path.exists(os.path.join(self.work, n)):
                        os.unlink(os.path.join(self.work, n))
                p = subprocess.run(argv, executable=exe, cwd=self.work, env=self.env(), capture_output=True)
                self.check_real(harness.Result(p.returncode, p.stdout, p.stderr))

    def test_messages_keep_argv0(self):
        harness.bundle_with(self.bin, [], name="inst")
        p = subprocess.run(["inst"], cwd=self.work, env=self.env(), capture_output=True)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (1, BANNER, b"warning [inst]:  zipfile is empty\n"))

    def noproc_bundle(self, directory, entries, name):
        path = os.path.join(directory, name)
        with open(harness.noproc_stub_path(), "rb") as f:
            stub = f.read()
        with open(path, "wb") as f:
            f.write(stub + zipwriter.build(entries))
        os.chmod(path, 0o755)
        return path

    def test_without_proc_a_bare_name_is_looked_up_along_path(self):
        # Where /proc/self/exe cannot be opened, a bare argv[0] is found as the
        # shell found it; the planted file in the current directory is not read,
        # nor a file of the same name earlier on PATH that is not executable.
        self.noproc_bundle(self.bin, [file_entry("real.txt", b"the real bundle\n")], "inst")
        early = self.subdir("early")
        with open(os.path.join(early, "inst"), "wb") as f:
            f.write(zipwriter.build([file_entry("early.txt", b"not executable\n")]))
        env = self.env(PATH=early + ":" + self.bin + ":/usr/bin:/bin")
        for argv in (["inst", "-qq"], ["env", "inst", "-qq"]):
            with self.subTest(argv=argv):
                p = subprocess.run(argv, cwd=self.work, env=env, capture_output=True)
                self.check_real(harness.Result(p.returncode, p.stdout, p.stderr))
                os.unlink(os.path.join(self.work, "real.txt"))
        # Nothing on PATH: the name is tried as given, in the current directory.
        p = subprocess.run(["inst", "-qq"], executable=os.path.join(self.bin, "inst"), cwd=self.work,
                           env=self.env(PATH="/nonexistent"), capture_output=True)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertIn("planted.txt", os.listdir(self.work))


    def test_a_bundle_that_cannot_be_read_takes_no_other_file(self):
        # Executable but not readable by whoever runs it: /proc/self/exe cannot be
        # opened, and neither the file argv[0] names nor one of that name on PATH is
        # taken instead.
        inst = os.path.join(self.bin, "inst")
        planted = os.path.join(self.work, "inst")
        user = None
        if os.geteuid() == 0:
            # Run as nobody, for whom 0711 leaves execute only.
            os.chmod(inst, 0o711)
            os.chmod(self.tmp, 0o755)
            os.chown(self.work, NOBODY, NOBODY)

            def user():
                os.setgid(NOBODY)
                os.setgroups([])
                os.setuid(NOBODY)
        else:
            os.chmod(inst, 0o111)
        for argv0, path in ((planted, self.bin), ("inst", self.work), ("./inst", self.bin), ("in\x1bst", self.work)):
            with self.subTest(argv0=argv0, PATH=path):
                p = subprocess.run([argv0, "-qq"], executable=inst, cwd=self.work, env=self.env(PATH=path),
                                   capture_output=True, preexec_fn=user)
                shown = argv0.replace("\x1b", "^[").encode()
                self.assertEqual((p.returncode, p.stdout, p.stderr),
                                 (9, b"", b"error:  can't open zipfile [ %s ]\nvexilsfx:  can't find myself! [%s]\n"
                                  % (shown, shown)))
                self.assertEqual(sorted(os.listdir(self.work)), ["inst"])

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root and unshare")
    def test_without_proc_the_real_stub_finds_itself_by_name(self):
        # /proc hidden under an empty file system in a mount namespace of its own: the
        # image link does not exist, and only then is the name looked up along PATH.
        ldd = subprocess.run(["ldd", harness.stub_path()], capture_output=True, text=True).stdout
        if "asan" in ldd or "ubsan" in ldd:
            self.skipTest("a sanitizer build's run time reads /proc itself")
        script = 'mount -t tmpfs none /proc && exec "$@"'
        probe = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("cannot hide /proc here: %s" % probe.stderr.decode().strip())
        for argv in (["inst", "-qq"], [os.path.join(self.bin, "inst"), "-qq"]):
            with self.subTest(argv=argv):
                p = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", *argv], cwd=self.work,
                                   env=self.env(), capture_output=True)
                self.check_real(harness.Result(p.returncode, p.stdout, p.stderr))
                os.unlink(os.path.join(self.work, "real.txt"))


class TargetOption(InstallerCase):
    def test_new_and_existing_directories(self):
        self.make()
        for args, where in ((["-qq", "-d", "a/b/c"], "a/b/c"), (["-qqda/b/c"], "a/b/c"),
                            (["-qq", "-d", os.path.join(self.tmp, "abs")], os.path.join(self.tmp, "abs")),
                            (["-qq", "-d", "x", "--d"], "."), (["-d", "x", "-qq", "-d", "y"], "y")):
            with self.subTest(args=args):
                shutil.rmtree(os.path.join(self.out, "a"), ignore_errors=True)
                r = self.sfx(args, stdin=b"A\n")
                self.assertEqual((r.status, r.out), (0, b""), r)
                self.assertEqual(harness.contents(os.path.join(self.out, where)).get("hello.txt"),
                                 b"hello, world\n")
        self.assertNotIn("x", os.listdir(self.out))

    def test_overwrite_rules_apply_in_the_directory(self):
        self.make()
        dest = self.subdir("out/dest")
        cases = [([], b"n\n", b"old\n", b"replace hello.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: "),
                 ([], b"y\n", b"hello, world\n", b"replace hello.txt? [y]es, [n]o, [A]ll, [N]one, [r]ename: "),
                 (["-n"], b"", b"old\n", b""), (["-o"], b"", b"hello, world\n", b"")]
        for opts, answer, content, err in cases:
            with self.subTest(opts=opts, answer=answer):
                with open(os.path.join(dest, "hello.txt"), "wb") as f:
                    f.write(b"old\n")
                os.utime(os.path.join(dest, "hello.txt"), (0, 0))
                r = self.sfx(["-qq", *opts, "-d", "dest", "hello.txt"], stdin=answer)
                self.assertEqual((r.status, r.out, r.err), (0, b"", err))
                with open(os.path.join(dest, "hello.txt"), "rb") as f:
                    self.assertEqual(f.read(), content)
        self.assertEqual(sorted(os.listdir(self.out)), ["dest", "sfx"])

    def test_refusals(self):
        self.make()
        with open(os.path.join(self.out, "file"), "wb"):
            pass
        r = self.sfx(["-d"])
        self.assertEqual((r.status, r.out, r.err), (10, b"", b"error:  -d needs a directory name\n" + USAGE))
        r = self.sfx(["-qq", "-d", "file/sub"])
        self.assertEqual((r.status, r.out, r.err), (50, b"", b"error:  can't use directory file/sub (Not a directory)\n"))
        # Testing and sending to standard output write no files: no directory either.
        for args in (["-qq", "-t", "-d", "t"], ["-p", "-d", "t"]):
            with self.subTest(args=args):
                self.assertEqual(self.sfx(args).status, 0)
                self.assertNotIn("t", os.listdir(self.out))
        self.assertEqual(set(self.written()), {"file"})


class Settings(InstallerCase):
    def test_target_directory(self):
        for adjust in (False, True):
            with self.subTest(adjust=adjust):
                self.make(record(TARGET, b"inst/app"), adjust=adjust)
                r = self.sfx(["-qq"])
                self.assertEqual((r.status, r.out, r.err), (0, b"", b""))
                self.assertEqual(self.written(os.path.join(self.out, "inst/app")), WRITTEN)
                # -d wins over the bundle's target.
                r = self.sfx(["-qq", "-d", "mine"])
                self.assertEqual(self.written(os.path.join(self.out, "mine")), WRITTEN)
                shutil.rmtree(os.path.join(self.out, "inst"))
                shutil.rmtree(os.path.join(self.out, "mine"))

    def test_target_as_long_as_a_name_may_be_and_one_byte_longer(self):
        # 1,023 bytes in 512 levels: made level by level and extracted into.
        longest = b"d/" * 511 + b"e"
        self.make(record(TARGET, longest))
        r = self.sfx(["-qq"])
        self.assertEqual((r.status, r.out, r.err), (0, b"", b""))
        self.assertEqual(self.written(os.path.join(self.out, longest.decode())), WRITTEN)
        shutil.rmtree(os.path.join(self.out, "d"))
        self.make(record(TARGET, longest + b"e"))
        for args in ([], ["-s"]):
            r = self.sfx(args)
            self.assertEqual((r.status, r.out + r.err),
                             (3, BANNER + b"error [./sfx]:  bad bundle settings: bad target directory\n"))
        self.assertEqual(self.written(), {})

    def test_target_does_not_follow_a_planted_link(self):
        self.make(record(TARGET, b"app/sub"))
        elsewhere = self.subdir("elsewhere")
        os.symlink(elsewhere, os.path.join(self.out, "app"))
        r = self.sfx(["-qq"])
        self.assertEqual(r.status, 50)
        self.assertEqual(r.err, b"error:  can't use directory app/sub (Not a directory)\n")
        self.assertEqual(os.listdir(elsewhere), [])

    def test_command_in_target_with_arguments_variables_and_status(self):
        self.make(record(TARGET, b"inst"), command_record(*RECORDER))
        log = os.path.join(self.tmp, "log")
        bundle = os.path.join(self.out, "sfx")
        target = os.path.join(self.out, "inst")
        for args, rc, passed in ((["-qq", "--", log], 0, []), (["-qqo", "--", log, "-q", "a b", "--"], 0, ["-q", "a b", "--"]),
                                 (["-qqo", "hello.txt", "--", log, "x"], 7, ["x"])):
            with self.subTest(args=args):
                r = self.sfx(args, env={"RC": str(rc)})
                self.assertEqual((r.status, r.out, r.err), (rc, b"", b""))
                with open(log) as f:
                    lines = f.read().splitlines()
                self.assertEqual(lines, [target, target, bundle] + ["[%s]" % a for a in passed] + ["hello, world"])
        # Exclusions before "--" still select; "--" ends them too.
        shutil.rmtree(target)
        r = self.sfx(["-qq", "-x", "lib/*", "--", log, "-x"])
        self.assertEqual((r.status, r.err), (0, b""))
        self.assertEqual(self.written(target), {"hello.txt": b"hello, world\n"})
        with open(log) as f:
            self.assertEqual(f.read().splitlines()[3], "[-x]")
        # Run from elsewhere, through a relative path: the variables are still absolute.
        os.unlink(log)
        r = run(bundle, ["-qqo", "--", log], cwd=self.tmp, argv0="out/sfx")
        self.assertEqual(r.status, 0, r)
        with open(log) as f:
            self.assertEqual(f.read().splitlines()[:3], [os.path.join(self.tmp, "inst")] * 2 + [bundle])

    def test_command_not_run(self):
        log = os.path.join(self.tmp, "log")
        self.make(command_record(*RECORDER))
        r = self.sfx(["-qq", "-N", "--", log])
        self.assertEqual((r.status, r.out, r.err, os.path.exists(log)), (0, b"", b"", False))
        self.assertEqual(self.written(), WRITTEN)
        # After a failed extraction the command does not run either.
        bad = [file_entry("hello.txt", b"hello, world\n", crc=1)]
        self.make(command_record(*RECORDER), entries=bad)
        os.unlink(os.path.join(self.out, "hello.txt"))
        r = self.sfx(["-qq", "--", log])
        self.assertEqual((r.status, r.out, os.path.exists(log)), (2, b"", False))
        self.assertEqual(r.err, b"hello.txt               bad CRC %08x  (should be 00000001)\n" % zlib.crc32(b"hello, world\n")
                                + b"warning:  command not run: the extraction ended with status 2\n")

    def test_command_that_cannot_start(self):
        noexec = file_entry("plain.txt", b"data\n", mode=0o644)
        script = file_entry("noshebang", b"touch ran\n", mode=0o755)
        cases = [(("no-such-command", "x"), 127, b"error:  can't run no-such-command (No such file or directory)\n"),
                 (("./plain.txt",), 126, b"error:  can't run ./plain.txt (Permission denied)\n"),
                 (("./noshebang",), 126, b"error:  can't run ./noshebang (Exec format error)\n")]
        for argv, status, err in cases:
            with self.subTest(argv=argv):
                self.make(command_record(*argv), entries=[noexec, script])
                r = self.sfx(["-qqo"], env={"PATH": "/usr/bin:/bin"})
                self.assertEqual((r.status, r.out, r.err), (status, b"", err))
                # No shell stands in for a program without "#!".
                self.assertFalse(os.path.exists(os.path.join(self.out, "ran")))

    def test_long_strings_in_messages_are_cut(self):
        # Command arguments and directory names may be longer than a name; the
        # messages show their first 1,023 bytes. -s shows every argument whole.
        name = "n" * 5000
        self.make(command_record(name, "x" * 20000))
        r = self.sfx(["-qqs"])
        self.assertEqual(r.out, b"target directory:  (the current directory)\ncommand:  '%s' '%s'\n"
                                b"license:  (none)\nverify first:  no\n" % (b"n" * 5000, b"x" * 20000))
        r = self.sfx(["-qqo"])
        self.assertEqual((r.status, r.err), (127, b"error:  can't run %s (No such file or directory)\n" % (b"n" * 1023)))
        r = self.sfx(["-qq", "-d", "d" * 20000])
        # The reason is the C library's text, which differs between libraries.
        self.assertEqual(r.status, 50)
        self.assertRegex(r.err, rb"^error:  can't use directory d{1023} \(File ?name too long\)\n$")

    def test_dashdash_without_a_command_negates_as_before(self):
        self.make(record(TARGET, b"inst"))
        r = self.sfx(["--", "-q"])
        self.assertEqual((r.status, r.err), (0, b""))
        self.assertEqual(r.out, BANNER + b" extracting: hello.txt               \n extracting: lib/data.bin            \n")
        self.assertEqual(self.written(os.path.join(self.out, "inst")), WRITTEN)
        r = self.sfx(["-qq", "--", "nothing"])
        self.assertEqual((r.status, r.err), (11, b"caution: filename not matched:  nothing\n"))

    def temp_run(self, args, records=()):
        tmpdir = self.subdir("tmpdir")
        log = os.path.join(self.tmp, "log")
        self.make(record(TEMPDIR), command_record(*RECORDER), *records)
        r = self.sfx(args + ["--", log], env={"TMPDIR": tmpdir})
        return r, tmpdir, log

    def test_temporary_directory_removed_and_kept(self):
        r, tmpdir, log = self.temp_run(["-qq"])
        self.assertEqual((r.status, r.out, r.err), (0, b"", b""))
        with open(log) as f:
            where = f.read().splitlines()[0]
        self.assertEqual(os.path.dirname(where), tmpdir)
        self.assertTrue(os.path.basename(where).startswith("vexilsfx."))
        self.assertEqual(os.listdir(tmpdir), [])
        self.assertEqual(self.written(), {})

        shutil.rmtree(tmpdir)
        r, tmpdir, log = self.temp_run(["-qq", "-k"])
        with open(log) as f:
            where = f.read().splitlines()[0]
        self.assertEqual((r.status, r.out, r.err), (0, b"", b""))
        self.assertEqual(self.written(where), WRITTEN)
        r = self.sfx(["-q", "-k", "--", log], env={"TMPDIR": tmpdir})
        with open(log) as f:
            where = f.read().splitlines()[0]
        self.assertEqual(r.err, b"files kept in %s\n" % where.encode())

    def test_temporary_directory_under_a_relative_tmpdir(self):
        self.subdir("out/rel")
        self.make(record(TEMPDIR), command_record("/bin/sh", "-c", "mkdir d; touch d/f"))
        r = self.sfx(["-qq"], env={"TMPDIR": "rel"})
        self.assertEqual((r.status, r.out, r.err), (0, b"", b""))
        self.assertEqual(os.listdir(os.path.join(self.out, "rel")), [])

    def test_temporary_directory_removal_follows_no_link(self):
        # The command leaves a read-only directory and a link to a tree outside.
        outside = self.subdir("outside")
        with open(os.path.join(outside, "keep"), "wb") as f:
            f.write(b"keep\n")
        tmpdir = self.subdir("tmpdir")
        self.make(record(TEMPDIR), command_record("/bin/sh", "-c",
                                           'ln -s "$0" link; mkdir -p ro/deep; touch ro/deep/f; chmod 0 ro/deep; chmod 500 ro',
                                           outside))
        r = self.sfx(["-qq"], env={"TMPDIR": tmpdir})
        self.assertEqual((r.status, r.out, r.err), (0, b"", b""))
        self.assertEqual(os.listdir(tmpdir), [])
        self.assertEqual(os.listdir(outside), ["keep"])

    LICENSE_TEXT = b"Terms\x1b[2J of use.\n"
    SHOWN = b"Terms^[[2J of use.\nDo you accept the license? [y/n] "

    def test_license(self):
        self.make(record(LICENSE, self.LICENSE_TEXT), record(TARGET, b"inst"))
        cases = [(["-qq"], b"y\n", 0, self.SHOWN, WRITTEN),
                 (["-qq"], b"yes\n", 0, self.SHOWN, WRITTEN),
                 (["-qq"], b"n\n", 12, self.SHOWN + b"license not accepted; nothing extracted\n", None),
                 (["-qq"], b"\n", 12, self.SHOWN + b"license not accepted; nothing extracted\n", None),
                 (["-qq"], b"", 12, self.SHOWN + b"\nlicense not accepted (end of input); nothing extracted\n", None),
                 (["-qq", "-y"], b"", 0, b"", WRITTEN),
                 (["-qq", "-t"], b"", 0, b"", None)]
        for args, answer, status, err, files in cases:
            with self.subTest(args=args, answer=answer):
                shutil.rmtree(os.path.join(self.out, "inst"), ignore_errors=True)
                r = self.sfx(args, stdin=answer)
                self.assertEqual((r.status, r.out, r.err), (status, b"", err))
                if files is None:
                    self.assertEqual(self.written(), {})
                else:
                    self.assertEqual(self.written(os.path.join(self.out, "inst")), files)

    def test_license_paged_and_quit(self):
        # q at the pager's prompt while the license is shown declines it: status 12, the
        # rest of the text not shown, nothing written, the command not run. The text
        # (60 rows of 70 bytes) is more than the sink takes in one piece.
        lines = [b"term %02d " % i + b"." * 61 + b"\n" for i in range(60)]
        self.make(record(LICENSE, b"".join(lines)), record(TARGET, b"inst"), command_record("/bin/sh", "-c", "touch ran"))
        clear = b"\r" + b" " * 57 + b"\r"
        more = [b"--More--(22)", b"--More--(44)"]
        declined = b"license not accepted; nothing extracted\n"
        cases = [
            ([(more[0], b"q")], 12, BANNER + b"".join(lines[:21]) + more[0] + clear + declined),
            ([(more[0], b"x "), (more[1], b"Q")], 12,
             BANNER + b"".join(lines[:21]) + more[0] + clear + b"".join(lines[21:43]) + more[1] + clear + declined),
            ([(more[0], b" "), (more[1], b"\r"), (b"[y/n] ", b"n\n", False)], 12,
             BANNER + b"".join(lines[:21]) + more[0] + clear + b"".join(lines[21:43]) + more[1] + clear
             + b"".join(lines[43:]) + b"Do you accept the license? [y/n] n\n" + declined),
        ]
        for keys, status, tty in cases:
            with self.subTest(keys=keys):
                r = harness.run_pty(os.path.join(self.out, "sfx"), ["-M"], keys=keys, rows=24, cwd=self.out)
                self.assertEqual((r.status, r.tty, r.timed_out), (status, tty, False))
                self.assertEqual(self.written(), {})
        # Paged through and accepted, the bundle goes on as without the pager.
        keys = [(more[0], b" "), (more[1], b" "), (b"[y/n] ", b"y\n", False)]
        r = harness.run_pty(os.path.join(self.out, "sfx"), ["-Mqq"], keys=keys, rows=24, cwd=self.out)
        self.assertEqual((r.status, r.timed_out), (0, False), r)
        self.assertEqual(set(self.written()), {"inst", "inst/hello.txt", "inst/lib", "inst/lib/data.bin", "inst/ran"})

    def test_license_answer_leaves_the_rest_of_the_input_to_the_command(self):
        log = os.path.join(self.tmp, "log")
        self.make(record(LICENSE, b"L\n"), command_record("/bin/sh", "-c", 'cat > "$0"', log))
        r = self.sfx(["-qq"], stdin=b"y\nfor the command\n")
        self.assertEqual((r.status, r.out, r.err), (0, b"", b"L\nDo you accept the license? [y/n] "))
        with open(log, "rb") as f:
            self.assertEqual(f.read(), b"for the command\n")

    def test_verify_first_on_a_damaged_bundle(self):
        # The first entry is sound, the second is not: nothing at all is written,
        # where without verify-first the first file would be.
        damaged = [file_entry("hello.txt", b"hello, world\n"),
                   file_entry("bad.txt", b"damaged\n", crc=0x1234)]
        self.make(record(VERIFY), command_record("/bin/sh", "-c", "touch ran"), entries=damaged)
        r = self.sfx(["-qq"])
        self.assertEqual((r.status, r.out), (2, b""))
        self.assertEqual(r.err, b"bad.txt                 bad CRC %08x  (should be 00001234)\n" % zlib.crc32(b"damaged\n")
                                + b"error:  the bundle failed its test; nothing extracted\n")
        self.assertEqual(self.written(), {})
        self.make(command_record("/bin/sh", "-c", "touch ran"), entries=damaged)
        self.assertEqual(self.sfx(["-qq"]).status, 2)
        self.assertEqual(set(self.written()), {"hello.txt", "bad.txt"})

    def test_verify_first_passes(self):
        self.make(record(VERIFY), record(TARGET, b"inst"))
        r = self.sfx(["-qq"])
        self.assertEqual((r.status, r.out, r.err), (0, b"", b""))
        self.assertEqual(self.written(os.path.join(self.out, "inst")), WRITTEN)
        # Patterns: the test pass does not report them, the extraction does once.
        shutil.rmtree(os.path.join(self.out, "inst"))
        r = self.sfx(["-qq", "hello.txt", "zzz"])
        self.assertEqual((r.status, r.out, r.err), (11, b"", b"caution: filename not matched:  zzz\n"))
        self.assertEqual(self.written(os.path.join(self.out, "inst")), {"hello.txt": b"hello, world\n"})

    @unittest.skipUnless(os.geteuid() == 0, "needs root to mount a small tmpfs")
    def test_verify_first_on_a_file_system_too_small(self):
        small = self.subdir("small")
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", small], capture_output=True)
        if p.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % p.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", small])
        big = [file_entry("big.bin", b"\0" * 300000, method=8), file_entry("small.txt", b"x\n")]
        self.make(record(VERIFY), entries=big)
        r = self.sfx(["-qq", "-d", os.path.join(small, "inst")])
        self.assertEqual((r.status, r.out), (50, b""))
        self.assertRegex(r.err, rb"^error:  not enough free space: \d+ bytes needed, \d+ available; nothing extracted\n$")
        self.assertEqual(os.listdir(small), [])
        # The same bundle fits where there is room.
        r = self.sfx(["-qq", "-d", "roomy"])
        self.assertEqual((r.status, r.err), (0, b""))

    def test_show_settings(self):
        self.make(record(TARGET, b"inst\x1b"), command_record("setup", "--mode", "a b"), record(LICENSE, b"L" * 10),
                  record(VERIFY))
        r = self.sfx(["-s"])
        self.assertEqual((r.status, r.err), (0, b""))
        self.assertEqual(r.out, BANNER + b"target directory:  inst^[\ncommand:  'setup' '--mode' 'a b'\n"
                                         b"license:  10 bytes\nverify first:  yes\n")
        self.make(record(TEMPDIR))
        self.assertEqual(self.sfx(["-qqs"]).out, b"target directory:  (a new temporary directory)\n"
                                                 b"command:  (none)\nlicense:  (none)\nverify first:  no\n")
        self.make()
        self.assertEqual(self.sfx(["-qqs"]).out, b"target directory:  (the current directory)\n"
                                                 b"command:  (none)\nlicense:  (none)\nverify first:  no\n")
        self.assertEqual(self.written(), {})


class DamagedSettings(InstallerCase):
    def test_damaged_or_unknown_blocks(self):
        good = record(TARGET, b"inst")
        cases = {
            "CRC mismatch": settings(good, crc=1),
            "unknown version": settings(good, version=2),
            "reserved field not zero": settings(good, reserved=1),
            "length out of range": settings(good, length=(1 << 20) + 1),
            # A body longer than the rest of the file.
            "record missing": b"\0" * 6 + struct.pack("<IIHH", 100000, 0, 1, 0) + MAGIC,
            "unknown record": settings(good, record(11)),
            "unknown record ": settings(record(0)),
            "repeated record": settings(record(VERIFY), record(VERIFY)),
            "record runs past the end": settings(good + b"\1\0\xff"),
            "record runs past the end ": settings(struct.pack("<HI", TARGET, 100) + b"inst"),
            "both a target and a temporary directory": settings(good, record(TEMPDIR)),
            "bad flag record": settings(record(VERIFY, b"x")),
            "bad command": settings(record(COMMAND, b"a")),
            "bad command ": settings(record(COMMAND, b"\0b\0")),
            "bad command  ": settings(record(COMMAND)),
            "bad target directory": settings(record(TARGET, b"/opt/../etc")),
            "bad target directory ": settings(record(TARGET, b"a/../../x")),
            "bad target directory  ": settings(record(TARGET, b"a\0b")),
            "bad target directory   ": settings(record(TARGET)),
            "bad label": settings(record(6, b"two\nlines")),
            "bad label ": settings(record(6)),
            "bad flag record ": settings(record(8, b"x")),
        }
        for why, block in cases.items():
            for adjust in (False, True):
                with self.subTest(why=why, adjust=adjust):
                    self.make(block=block, adjust=adjust)
                    for args in ([], ["-t"], ["-s"]):
                        r = self.sfx(args)
                        msg = b"error [./sfx]:  bad bundle settings: %s\n" % why.strip().encode()
                        self.assertEqual((r.status, r.out + r.err), (3, BANNER + msg))
                    self.assertEqual(self.written(), {})

    def test_the_field_points_to_a_record_missing_or_damaged(self):
        # Never a plain extraction instead: the maker gave the bundle settings.
        good = settings(record(TARGET, b"inst"), command_record("/bin/sh", "-c", "touch ran"))
        body = good[:-20]
        stub = harness.stub_len()
        length, crc = len(body), zlib.crc32(body)
        other = settings(record(TARGET, b"inst"), command_record("/bin/sh", "-c", "touch RAN"))
        cases = [
            ("record missing", good, (stub + 10 ** 12, length, crc)),
            ("record missing", good, (2 ** 64 - 1, length, crc)),
            ("record missing", good, (stub, length - 1, crc)),
            ("record missing", bytes(len(good)), (stub, length, crc)),
            ("record missing", good, (stub - 2 * len(good), length, crc)),
            ("length out of range", good, (stub, 0, crc)),
            ("length out of range", good, (stub, 0, 0)),
            ("length out of range", good, (stub, 2 ** 32 - 1, crc)),
            ("record does not match the stub", other, (stub, length, crc)),
            ("record does not match the stub", good, (stub, length, crc ^ 1)),
        ]
        for why, block, numbers in cases:
            with self.subTest(why=why, numbers=numbers):
                self.make(block=block, field=numbers)
                for args in ([], ["-t"], ["-s"]):
                    r = self.sfx(args)
                    msg = b"error [./sfx]:  bad bundle settings: %s\n" % why.encode()
                    self.assertEqual((r.status, r.out + r.err), (3, BANNER + msg))
                self.assertEqual(self.written(), {})

    def test_a_bundle_cut_short_inside_its_settings(self):
        block = settings(record(TARGET, b"inst"), record(LICENSE, b"L" * 100))
        path = self.make(block=block)
        for keep in (harness.stub_len() + len(block) - 1, harness.stub_len() + 30, harness.stub_len()):
            with self.subTest(keep=keep):
                os.truncate(path, keep)
                r = self.sfx(["-qq"])
                self.assertEqual((r.status, r.out, r.err), (3, b"", b"error [./sfx]:  bad bundle settings: record missing\n"))
                self.assertEqual(self.written(), {})

    def test_damage_to_the_first_central_header_keeps_the_settings(self):
        # The first entry's offset leads nowhere; the settings are still the bundle's.
        damaged = [file_entry("hello.txt", b"hello, world\n", local_offset=99999), FILES[1]]
        self.make(record(TARGET, b"inst"), record(LICENSE, b"Terms.\n"), entries=damaged)
        r = self.sfx(["-qqs"])
        self.assertEqual((r.status, r.out, r.err), (0, b"target directory:  inst\ncommand:  (none)\n"
                                                       b"license:  7 bytes\nverify first:  no\n", b""))
        r = self.sfx(["-qq"], stdin=b"n\n")
        self.assertEqual((r.status, r.out, r.err), (12, b"", b"Terms.\nDo you accept the license? [y/n] "
                                                               b"license not accepted; nothing extracted\n"))
        self.assertEqual(self.written(), {})


def swap_first_central_headers(data):
    """data (a ZIP archive) with its first two central headers in the other order."""
    one, two = zipreader.read(data).central[:2]
    end = two.pos + two.size
    return data[:one.pos] + data[two.pos:end] + data[one.pos:two.pos] + data[end:]


class PlainStub(InstallerCase):
    """A stub that the packer gave no settings has none, whatever the archive holds:
    a well-formed settings record in the bytes in front of the archive, counted in
    its offsets or not, or at the end of an entry's data right before the local
    header that the first central header names."""

    def test_records_in_the_archive_are_no_settings(self):
        old = settings(record(TARGET, b"inst"), record(LICENSE, b"Accept me.\n"),
                       command_record("/bin/sh", "-c", "touch ran"))
        carrier = file_entry("carrier", b"data" + old)
        inside = swap_first_central_headers(zipwriter.build([carrier, FILES[0]]))
        cases = {
            "in front": (lambda: harness.bundle_with(self.out, FILES, padding=old), WRITTEN),
            "in front, counted in the offsets": (lambda: harness.bundle_with(self.out, FILES, leading=old), WRITTEN),
            "in front, adjusted": (lambda: harness.bundle_with(self.out, FILES, padding=old, adjust=True), WRITTEN),
            "inside an entry": (lambda: harness.make_bundle(self.out, inside),
                                {"carrier": b"data" + old, "hello.txt": b"hello, world\n"}),
        }
        for where, (make, files) in cases.items():
            with self.subTest(where=where):
                make()
                r = self.sfx(["-qqs"])
                self.assertEqual((r.status, r.out, r.err),
                                 (0, b"target directory:  (the current directory)\ncommand:  (none)\n"
                                     b"license:  (none)\nverify first:  no\n", b""))
                r = self.sfx(["-qq"], stdin=b"")
                self.assertEqual((r.status, r.out, r.err), (0, b"", b""))
                self.assertEqual(self.written(), files)
                for n in files:
                    if files[n] != "/":
                        os.unlink(os.path.join(self.out, n))
                shutil.rmtree(os.path.join(self.out, "lib"), ignore_errors=True)


class TemporaryDirectoryRemoval(InstallerCase):
    """The removal of the temporary directory stays on its file system: a mount
    the command left in it (of /dev or /proc for a chroot, say) is not emptied."""

    def mount(self, *args):
        return subprocess.run(["mount", *args], capture_output=True).returncode == 0

    def test_a_mount_left_by_the_command_is_not_emptied(self):
        if os.geteuid() != 0:
            self.skipTest("mounts need root")
        # The file system mounted is a tmpfs of the test's own, never a real one.
        victim = self.subdir("victim")
        if not self.mount("-t", "tmpfs", "vexil-audit", victim):
            self.skipTest("mounts are not allowed here")
        self.addCleanup(subprocess.run, ["umount", "-l", victim], capture_output=True)
        os.mkdir(os.path.join(victim, "sub"), 0o500)
        with open(os.path.join(victim, "keep"), "wb") as fh:
            fh.write(b"keep\n")
        tmpdir = self.subdir("tmpdir")
        self.make(record(TEMPDIR), command_record("/bin/sh", "-c", 'mkdir m && mount --bind "$1" m', "sh", victim))
        r = self.sfx(["-qq"], env={"TMPDIR": tmpdir})
        (where,) = os.listdir(tmpdir)
        where = os.path.join(tmpdir, where)
        self.addCleanup(subprocess.run, ["umount", "-l", os.path.join(where, "m")], capture_output=True)
        self.assertEqual(sorted(os.listdir(victim)), ["keep", "sub"])
        self.assertEqual(os.stat(victim + "/sub").st_mode & 0o777, 0o500)
        # What stays is named, the mount point first, and the run says so in its status.
        self.assertEqual((r.status, r.out), (1, b""))
        self.assertEqual(r.err, b"warning:  can't remove %s/m (a mount point)\n"
                                b"warning:  can't remove %s (Directory not empty)\n" % (where.encode(), where.encode()))
        self.assertEqual(os.listdir(where), ["m"])


class TemporaryDirectoryWithoutTheCommand(InstallerCase):
    """-N on a bundle that extracts into a temporary directory keeps the files:
    removing them would leave nothing of a run that reports success."""

    def test_files_kept(self):
        tmpdir = self.subdir("tmpdir")
        self.make(record(TEMPDIR), command_record("/bin/false"))
        for args, out, shown in ((["-q", "-N"], BANNER, True), (["-qq", "-N"], b"", False)):
            with self.subTest(args=args):
                r = self.sfx(args, env={"TMPDIR": tmpdir})
                (where,) = os.listdir(tmpdir)
                where = os.path.join(tmpdir, where)
                self.addCleanup(shutil.rmtree, where, True)
                self.assertEqual((r.status, r.out), (0, out))
                self.assertEqual(r.err, b"files kept in %s\n" % where.encode() if shown else b"")
                self.assertEqual(self.written(where), WRITTEN)
                shutil.rmtree(where)
        # Without -N the command runs and its status is the run's; the files go.
        r = self.sfx(["-qq"], env={"TMPDIR": tmpdir})
        self.assertEqual((r.status, os.listdir(tmpdir)), (1, []))


if __name__ == "__main__":
    unittest.main()
