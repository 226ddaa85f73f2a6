"""A bundle that explains itself: --help names every option the parser takes and
every exit status, -l / --list lists the entries as Python's zipfile reads them,
--info describes the bundle in stable "key: value" lines."""

import datetime
import io
import os
import re
import subprocess
import unittest
import zipfile

import harness
import zipwriter
from harness import BANNER, CONFLICT, pack_path, run
from zipwriter import Entry, unix_mode

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def source(*parts):
    with open(os.path.join(SRC, *parts), encoding="utf-8") as f:
        return f.read()


def parser_letters():
    """The option letters of the stub's parser: its table of plain flags and the cases
    of its switch."""
    text = source("src", "vexilsfx.cpp")
    table = re.search(r"const PlainFlag plain_flags\[\] = \{(.*?)\};", text, re.S).group(1)
    letters = set(re.findall(r"\{&Globals::\w+, '(.)', \w+\}", table))
    body = text[text.index("int vx_opts("):text.index("int vx_opts(") + text[text.index("int vx_opts("):].index("\n}\n")]
    letters |= set(re.findall(r"case '(.)':", body))
    letters.discard("-")    # the negation, not an option
    long_words = set(re.findall(r'strcmp\((?:arg|argv\[0\]), "(--\w+)"\)', text))
    return letters, long_words


class ExplainCase(harness.BundleTestCase):
    def pack(self, tree_files, *args, name="inst.run"):
        """A bundle made by the packer from a tree of {relative path: bytes}."""
        src = self.subdir("src")
        harness.write_tree(src, tree_files)
        out = os.path.join(self.tmp, name)
        p = subprocess.run([pack_path(), "--stub", harness.stub_path(), "-q", "-o", out, "-C", *args, src],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=self.tmp)
        self.assertEqual(p.returncode, 0, p.stderr)
        return out


class Help(ExplainCase):
    def help(self, sfx, args=("--help",)):
        r = run(sfx, list(args))
        self.assertEqual((r.status, r.err), (0, b""), r)
        self.assertTrue(r.out.startswith(BANNER), r)
        return r.out.decode()

    def test_help_names_every_option_the_parser_takes(self):
        # A letter added to the parser without a line of its own in --help fails here.
        letters, long_words = parser_letters()
        self.assertIn("d", letters)    # the parse of the source found the switch
        self.assertIn("c", letters)    # ... and the table
        text = self.help(self.bundle([Entry("a", b"x")]))
        documented = set(re.findall(r"^  -(\w)\b", text, re.M))
        self.assertEqual(documented, letters)
        for word in long_words | {"--help"}:
            self.assertRegex(text, r"(?m)^  (-\w, )?%s\b" % re.escape(word))
        for group in ("Actions:", "Modifiers:", "Installer options:", "Exit status:"):
            self.assertIn("\n%s\n" % group, text)
        self.assertIn('"--" ends the options', text)

    def test_help_text_is_the_text_file_to_the_byte(self):
        # The stub keeps the text deflated: what it shows is src/help.txt exactly, after the
        # banner, whatever else is asked with it (-t, -p and -c would send output elsewhere).
        with open(os.path.join(SRC, "src", "help.txt"), "rb") as f:
            want = f.read()
        sfx = self.bundle([Entry("a", b"x")])
        for args in (["--help"], ["-t", "--help"], ["-p", "--help"], ["-qq", "--help"]):
            r = run(sfx, args)
            self.assertEqual((r.status, r.err), (0, b""), args)
            self.assertEqual(r.out, BANNER + want, args)

    def test_help_gives_every_exit_status(self):
        consts = source("include", "vxconsts.h")
        codes = {int(v) for n, v in re.findall(r"\bRC_(\w+) = (\d+)", consts) if n != "IS_DIRECTORY"}
        text = self.help(self.bundle([Entry("a", b"x")]))
        listed = [int(n) for n in re.findall(r"^  (\d+) +\S", text.split("\nExit status:\n")[1], re.M)]
        self.assertEqual(sorted(listed), listed)
        self.assertEqual(set(listed), codes)

    def test_whole_words_only(self):
        # --help, --list and --info are whole words; anything else that begins with "--"
        # is negated letters as before (--h is -h, --q negates q, --lis an error).
        sfx = self.bundle([Entry("a", b"x")])
        self.assertEqual(run(sfx, ["--h"]).out, harness.USAGE)
        r = run(sfx, ["--helpx"])
        self.assertEqual((r.status, r.out), (0, harness.USAGE))    # the h of it
        r = run(sfx, ["--lis"])
        self.assertEqual((r.status, r.err), (10, harness.USAGE))
        self.assertEqual(run(sfx, ["-qq", "--list"]).out, run(sfx, ["-qql"]).out)

    def test_help_reads_no_archive_and_writes_nothing(self):
        # A stub with no archive at all still explains itself.
        bare = os.path.join(self.tmp, "bare")
        with open(bare, "wb") as f:
            f.write(harness.stub_bytes())
        os.chmod(bare, 0o755)
        text = self.help(bare)
        self.assertNotIn("What this bundle does", text)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["bare"])

    def test_help_of_a_bundle_with_settings(self):
        sfx = self.pack({"setup.sh": b"#!/bin/sh\nexit 0\n"}, "--target", "app/dir", "--run", "./setup.sh --now")
        before = sorted(os.listdir(self.tmp))
        text = self.help(sfx)
        self.assertIn("\nWhat this bundle does (as -s shows it):\n"
                      "target directory:  app/dir\n"
                      "command:  './setup.sh' '--now'\n", text)
        self.assertEqual(sorted(os.listdir(self.tmp)), before)
        # "--help" after "--" is the command's, not the bundle's.
        r = run(sfx, ["-N", "--", "--help"], cwd=self.subdir("w"))
        self.assertEqual(r.status, 0, r)
        self.assertNotIn(b"Usage:", r.out)


def dos_fields(date_time):
    return "%04d-%02d-%02d %02d:%02d" % date_time[:5]


class Listing(ExplainCase):
    ENTRIES = [
        ("top.txt", b"hello\n", (2024, 2, 29, 23, 59, 58), zipfile.ZIP_DEFLATED),
        ("dir/", b"", (1999, 12, 31, 0, 0, 0), zipfile.ZIP_STORED),
        ("dir/big.bin", bytes(range(256)) * 400, (2001, 1, 2, 3, 4, 6), zipfile.ZIP_DEFLATED),
        ("dir/empty", b"", (1980, 1, 1, 0, 0, 0), zipfile.ZIP_STORED),
        ("esc\x1b[2Jname", b"xyz", (2030, 6, 7, 8, 9, 10), zipfile.ZIP_STORED),
    ]

    def setUp(self):
        super().setUp()
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            for name, data, when, method in self.ENTRIES:
                info = zipfile.ZipInfo(name, when)
                info.compress_type = method
                z.writestr(info, data)
        self.sfx = self.bundle_raw(buf.getvalue())
        self.zip = zipfile.ZipFile(io.BytesIO(buf.getvalue()))

    def expected(self, names=None):
        lines, total = [], 0
        for info in self.zip.infolist():
            if names is not None and info.filename not in names:
                continue
            shown = info.filename.replace("\x1b", "^[")
            lines.append("%12d  %s  %s\n" % (info.file_size, dos_fields(info.date_time), shown))
            total += info.file_size
        n = len(lines)
        lines.append("%d entr%s, %d bytes\n" % (n, "y" if n == 1 else "ies", total))
        return "".join(lines).encode()

    def test_listing_matches_zipfile(self):
        for args in (["-l"], ["--list"], ["-ql"]):
            with self.subTest(args=args):
                r = run(self.sfx, args)
                self.assertEqual((r.status, r.out, r.err), (0, BANNER + self.expected(), b""))
        r = run(self.sfx, ["-qql"])
        self.assertEqual((r.status, r.out, r.err), (0, self.expected(), b""))
        self.assertEqual(sorted(os.listdir(self.tmp)), ["sfx"])    # nothing written

    def test_patterns_and_exclusions(self):
        cases = [
            (["dir/*"], ["dir/", "dir/big.bin", "dir/empty"], 0, b""),
            (["dir/*", "-x", "*/", "*y"], ["dir/big.bin"], 0, b""),
            (["-x", "dir*"], ["top.txt", "esc\x1b[2Jname"], 0, b""),
            (["top.txt", "nothing*"], ["top.txt"], 11, b"caution: filename not matched:  nothing*\n"),
        ]
        for patterns, names, status, err in cases:
            with self.subTest(patterns=patterns):
                r = run(self.sfx, ["-qql", *patterns])
                self.assertEqual((r.status, r.out, r.err), (status, self.expected(names), err))

    def test_damaged_central_directory(self):
        # The second central header's signature is broken: the first entry is listed,
        # then the run ends as any run over that archive does, with status 3.
        entries = [Entry("one", b"1"), Entry("two", b"22")]
        good = zipwriter.build(entries)
        at = good.index(b"PK\x01\x02", good.index(b"PK\x01\x02") + 4)
        sfx = self.bundle_raw(good[:at] + b"PK\x09\x09" + good[at + 4:], name="bad")
        r = run(sfx, ["-qql"], name="bad")
        self.assertEqual(r.status, 3, r)
        self.assertTrue(r.out.startswith(b"           1  "), r)
        self.assertIn(b"  one\n1 entry, 1 bytes\n", r.out)
        self.assertIn(b"expected central file header signature not found", r.err)

    def test_conflicts_with_other_actions(self):
        for args in (["-lt"], ["-lp"], ["--list", "-c"]):
            with self.subTest(args=args):
                r = run(self.sfx, args)
                self.assertEqual(r.status, 10)
                self.assertIn(CONFLICT, r.out + r.err)

    def test_an_installer_is_listed_not_installed(self):
        sfx = self.pack({"setup.sh": b"#!/bin/sh\ntouch ran\n"}, "--target", "app", "--run", "./setup.sh",
                        "--license", self.license())
        work = self.subdir("work")
        r = run(sfx, ["-qql"], cwd=work, stdin=b"")
        self.assertEqual(r.status, 0, r)
        self.assertRegex(r.out, rb"^ +20  \d{4}-\d\d-\d\d \d\d:\d\d  setup.sh\n1 entry, 20 bytes\n$")
        self.assertEqual((os.listdir(work), r.err), ([], b""))

    def license(self):
        path = os.path.join(self.tmp, "LICENSE")
        with open(path, "wb") as f:
            f.write(b"terms\n")
        return path


INFO_KEYS = ["label", "made", "entries", "files", "directories", "links", "unpacked bytes", "bundle bytes",
             "methods", "target", "command", "license", "verify", "needs root", "architecture"]


def when(*fields):
    t, d = zipwriter.dos_datetime(*fields)
    return {"mod_time": t, "mod_date": d}


def info_of(out):
    pairs = [line.split(": ", 1) for line in out.decode().splitlines()]
    return [k for k, _ in pairs], dict(pairs)


class Info(ExplainCase):
    def test_plain_bundle(self):
        entries = [
            Entry("d/", b"", external_attr=unix_mode(0o040755), **when(2020, 5, 6, 7, 8, 10)),
            Entry("d/f", b"abc" * 100, method=8, **when(2021, 1, 2, 3, 4, 6)),
            Entry("d/g", b"xy", **when(2019, 1, 1, 0, 0, 0)),
            Entry("d/l", b"f", external_attr=unix_mode(0o120777), **when(2018, 1, 1, 0, 0, 0)),
            Entry("d/x", b"", method=99, **when(2018, 1, 1, 0, 0, 0)),
        ]
        sfx = self.bundle(entries, comment=b"a comment\n")
        r = run(sfx, ["--info"])
        self.assertEqual((r.status, r.err), (0, b""), r)
        keys, info = info_of(r.out)
        self.assertEqual(keys, INFO_KEYS)
        machine = {62: "x86_64", 183: "aarch64"}[int.from_bytes(harness.stub_bytes()[18:20], "little")]
        self.assertEqual(info, {
            "label": "(none)", "made": "2021-01-02 03:04", "entries": "5", "files": "3", "directories": "1",
            "links": "1", "unpacked bytes": "303", "bundle bytes": str(os.path.getsize(sfx)),
            "methods": "stored deflated method-99", "target": "(current directory)", "command": "(none)",
            "license": "(none)", "verify": "no", "needs root": "no", "architecture": machine})
        self.assertEqual(sorted(os.listdir(self.tmp)), ["sfx"])

    def test_installer_bundle(self):
        sfx = self.pack({"setup.sh": b"#!/bin/sh\n", "lib/x": b"x" * 5000}, "--temp-dir", "--run",
                        "./setup.sh a\tb", "--license", self.license(b"L" * 77), "--verify")
        work = self.subdir("work")
        r = run(sfx, ["--info"], cwd=work)
        self.assertEqual((r.status, r.err), (0, b""), r)
        keys, info = info_of(r.out)
        self.assertEqual(keys, INFO_KEYS)
        self.assertEqual((info["entries"], info["files"], info["directories"]), ("3", "2", "1"))
        self.assertEqual((info["target"], info["command"], info["license"], info["verify"]),
                         ("(temporary directory)", "'./setup.sh' 'a' 'b'", "77 bytes", "yes"))
        self.assertEqual(os.listdir(work), [])

    def license(self, text):
        path = os.path.join(self.tmp, "LICENSE")
        with open(path, "wb") as f:
            f.write(text)
        return path

    def test_empty_archive(self):
        r = run(self.bundle_raw(zipwriter.empty_archive()), ["--info"])
        self.assertEqual(r.status, 1)
        keys, info = info_of(r.out)
        self.assertEqual(keys, INFO_KEYS)
        self.assertEqual((info["entries"], info["made"], info["methods"]), ("0", "(unknown)", "(none)"))


class MissingInterpreter(ExplainCase):
    """A command that is there but cannot start because a program it names is not:
    the message names that program, not the command."""

    def run_command_of(self, files, command):
        sfx = self.pack(files, "--temp-dir", "--run", command)
        return run(sfx, ["-qq"], cwd=self.subdir("work"))

    def test_script_whose_interpreter_is_missing(self):
        for first, shown in ((b"#!/no/such/shell -e", b"/no/such/shell"), (b"#! /no/sh", b"/no/sh"),
                             (b"#!/no/\x1b[2Jsh", b"/no/^[[2Jsh")):
            with self.subTest(first=first):
                r = self.run_command_of({"go.sh": first + b"\necho hi\n"}, "./go.sh")
                self.assertEqual((r.status, r.out, r.err),
                                 (127, b"", b"error:  can't run ./go.sh (its interpreter %s was not found)\n" % shown))

    def test_program_whose_loader_is_missing(self):
        with open("/bin/true", "rb") as f:
            data = f.read()
        loader = re.search(rb"/lib\w*/ld-linux[\w.-]*\.so\.\d", data)
        if not data.startswith(b"\x7fELF") or not loader:
            self.skipTest("no dynamically linked /bin/true with a glibc loader on this machine")
        # The same program, asking for a loader that is not there.
        name = loader.group()
        data = data.replace(name, name[:-1] + (b"8" if name[-1:] != b"8" else b"7"))
        r = self.run_command_of({"prog.sh": data}, "./prog.sh")
        self.assertEqual((r.status, r.out, r.err),
                         (127, b"", b"error:  can't run ./prog.sh (a program it needs to start was not found)\n"))

    def test_a_missing_command_is_still_not_found(self):
        r = self.run_command_of({"a": b"x"}, "/no/such/command")
        self.assertEqual((r.status, r.err), (127, b"error:  can't run /no/such/command (No such file or directory)\n"))


if __name__ == "__main__":
    unittest.main()
