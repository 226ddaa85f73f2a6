"""End-to-end runner: builds bundles (stub + ZIP data) and runs them.

    from e2e import harness            # or: import harness (from tests/e2e)
    class T(harness.BundleTestCase):
        def test_x(self):
            path = self.bundle([Entry("a", b"x")])       # stub + archive in self.tmp
            r = harness.run(path, ["-t"])
            self.assertEqual(r.status, 0)

The stub is taken from the environment variable VEXILSFX_STUB; tests are
skipped with a clear message when it is unset or names no file.

Below the runners stands what more than one test file uses, each once: the
lines and messages of extraction runs with their case (Case), installer
bundles (InstallerCase), packer runs (PackerCase), data to compress, and a
view of ELF files.
"""

import calendar
import errno
import fcntl
import lzma
import os
import pty
import random
import resource
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest
import zlib
from dataclasses import dataclass

try:
    import zipwriter
except ImportError:  # running from a directory where tests/ is not on the path
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    import zipwriter
import zipreader

BANNER = b"VexilSFX 5.31 of 31 May 1997, by Korlith (vexilsfx-bugs@example.org).\n"
SUMMARY = b"Valid options are -tfupcz; modifiers are -abjnoqCLMVX.\n"
SUMMARY_REST = b"Also -l (list), -d DIR, -N, -k, -y, -s and -e, -h, -T, -U, -x; --help explains them.\n"
USAGE = BANNER + SUMMARY + SUMMARY_REST
NO_END_SIG = b"  End-of-central-directory signature not found.\n"
CONFLICT = b"error:  -fn or any combination of -c, -l, -p, -t, -u and -v options invalid\n"


# ---------------------------------------------------------------- the stub

def built_file(var, what):
    """The absolute path that the environment variable var names, a file of the build
    (what: "the stub", "the packer", ...); skips the calling test without it."""
    p = os.environ.get(var)
    if not p:
        raise unittest.SkipTest("%s is not set (run through ctest, or set it to %s)" % (var, what))
    if not os.path.isfile(p):
        raise unittest.SkipTest("%s=%s names no file (build %s first)" % (var, p, what))
    return os.path.abspath(p)


def stub_path():
    """Path of the built stub; skips the calling test when there is none."""
    return built_file("VEXILSFX_STUB", "the stub")


def noproc_stub_path():
    """Path of the stub built as for systems without /proc: it takes its archive
    from argv[0] (and PATH), so a test can hand it any file.  Skips without it."""
    return built_file("VEXILSFX_STUB_NOPROC", "the stub for systems without /proc")


_stub_cache = {}


def stub_bytes():
    p = stub_path()
    st = os.stat(p)
    key = (p, st.st_mtime_ns, st.st_size)
    if key not in _stub_cache:
        with open(p, "rb") as f:
            _stub_cache.clear()
            _stub_cache[key] = f.read()
    return _stub_cache[key]


def stub_len():
    return len(stub_bytes())


# ---------------------------------------------------------------- bundles

# The stub's settings field: this marker, then the file position, the length and the
# CRC-32 of the settings record's body (u64, u32, u32, little-endian), all zero in the
# stub as built.  A bundle has settings only when they are not.
SETTINGS_MARKER = b"VXSFX:settings:1"


def stub_with_field(offset, length, crc):
    """The stub's bytes with its settings field set to the numbers given."""
    data = bytearray(stub_bytes())
    at = data.index(SETTINGS_MARKER) + len(SETTINGS_MARKER)
    data[at:at + 16] = struct.pack("<QII", offset, length, crc)
    return bytes(data)


def field_for(settings):
    """The field for a settings record right behind the stub: the length and CRC that
    its trailer gives (so that a damaged trailer is what the field says too)."""
    length, crc = struct.unpack_from("<II", settings, len(settings) - 20)
    return stub_len(), length, crc


def make_bundle(tmpdir, zipdata, name="sfx", adjust=False, padding=b"", settings=None, field=None):
    """Write stub + settings + padding + zipdata to tmpdir/name (mode 0755); return
    the path.  With settings (a record: body and trailer) or field (the numbers
    offset, length, CRC), the stub's settings field is set: to field, or else to
    point at the record right behind the stub.

    `adjust` is informational: ZIP data with file-relative offsets must have
    been built with prefix_len = len(stub) + len(settings) + len(padding);
    bundle_with() does that for you."""
    del adjust
    stub = stub_bytes()
    if field is not None or settings is not None:
        stub = stub_with_field(*(field or field_for(settings)))
    path = os.path.join(tmpdir, name)
    with open(path, "wb") as f:
        f.write(stub)
        f.write(settings or b"")
        f.write(padding)
        f.write(zipdata)
    os.chmod(path, 0o755)
    return path


def bundle_with(tmpdir, entries, name="sfx", adjust=False, padding=b"", settings=None, field=None, **build_kw):
    """Build an archive of `entries` and append it (after settings and `padding`)
    to the stub, as make_bundle does.

    adjust=True writes offsets that count the stub and the padding, as a
    properly adjusted self-extractor has them; adjust=False leaves them
    relative to the start of the ZIP data.  Extra keywords go to
    zipwriter.build (comment, eocd_overrides, raw_* hooks, layout, ...)."""
    front = stub_len() + len(settings or b"") + len(padding)
    data = zipwriter.build(entries, prefix_len=front, adjust=adjust, **build_kw)
    return make_bundle(tmpdir, data, name=name, padding=padding, settings=settings, field=field)


# ---------------------------------------------------------------- running

@dataclass
class Result:
    status: int           # exit status; negative signal number when killed
    out: bytes = b""      # standard output (a pipe) -- for run_pty: b"" if on the pty
    err: bytes = b""      # standard error (a pipe) -- for run_pty: b"" if on the pty
    tty: bytes = b""      # run_pty only: everything written to the terminal
    timed_out: bool = False

    def __repr__(self):
        return "Result(status=%r, out=%r, err=%r, tty=%r%s)" % (
            self.status, self.out[:2000], self.err[:2000], self.tty[:2000],
            ", TIMED OUT" if self.timed_out else "")


def default_env():
    env = dict(os.environ)
    env["TZ"] = "UTC"
    env["LC_ALL"] = "C"
    return env


def _locate(bundle):
    """(dir, name) of a bundle given as its path or as its directory."""
    if os.path.isdir(bundle):
        return bundle, None
    return os.path.dirname(os.path.abspath(bundle)), os.path.basename(bundle)


def jobs_args():
    """The options that the parallel mode of the suite adds to every run of the stub:
    with VEXILSFX_JOBS=N set, each run tests or extracts with N workers, and the
    test's own expectations (the serial run's output) must hold all the same."""
    jobs = os.environ.get("VEXILSFX_JOBS")
    return ["--jobs", jobs] if jobs else []


def command(argv0, exe, args=()):
    """(argv, executable) that start `exe` with `argv0` as its argv[0].  With
    VEXILSFX_RUNNER set (e.g. qemu-aarch64-static, for a stub of another
    machine) the runner starts it and hands argv0 on.  With VEXILSFX_JOBS set,
    the options of jobs_args() come first."""
    args = [*jobs_args(), *args]
    runner = os.environ.get("VEXILSFX_RUNNER")
    if runner:
        return [runner, "-0", argv0, exe, *args], runner
    return [argv0, *args], exe


def _argv(bundle, name, cwd, argv0, executable):
    bdir, bname = _locate(bundle)
    name = bname or name
    path = os.path.join(os.path.abspath(bdir), name)
    cwd = os.path.abspath(bdir) if cwd is None else cwd
    if argv0 is None:
        argv0 = "./" + name if os.path.samefile(cwd, bdir) else path
    return (path if executable is None else executable), argv0, cwd


def run(bundle, args=(), stdin=b"", name="sfx", env=None, timeout=60, cwd=None, argv0=None,
        executable=None):
    """Run the bundle and capture status, stdout and stderr exactly.

    bundle: the bundle's path, or the directory holding it (then `name` is
      the file name).  cwd: working directory (default: the bundle's
      directory).  argv0: the program's argv[0] exactly (default "./name"
      when cwd is the bundle's directory, otherwise the absolute path); the
      process is started from `executable` (default: the bundle's path), so
      argv0 may be anything, e.g. a bare name that does not exist in cwd.
    stdin: bytes fed on standard input (then end of input)."""
    exe, argv0, cwd = _argv(bundle, name, cwd, argv0, executable)
    argv, exe = command(argv0, exe, args)
    p = subprocess.run(argv, executable=exe, cwd=cwd, input=stdin,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=default_env() if env is None else env, timeout=timeout)
    return Result(p.returncode, p.stdout, p.stderr)


def _set_winsize(fd, rows, cols):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


def _input_pending(fd):
    buf = fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0")
    return struct.unpack("i", buf)[0]


def run_pty(bundle, args=(), keys=b"", rows=24, cols=80, name="sfx", env=None, timeout=30,
            cwd=None, argv0=None, executable=None, on_pty="012", stdin=b"", raw_output=True,
            settle=0.05):
    """Run the bundle with descriptors on a pseudo-terminal of rows x cols.

    on_pty: which of the descriptors 0, 1, 2 are on the terminal ("012" by
      default; e.g. "01" puts standard error on a pipe, "02" standard output).
      Descriptors not on the terminal are pipes: standard input then gets
      `stdin`, the output pipes are returned in Result.out / Result.err.
    keys: key presses for the program's single-key reads.  Either bytes --
      each byte is typed once the terminal has been switched to non-canonical
      mode (the program flushes typed-ahead input when it switches, so keys
      are only sent while it waits) -- or a list of steps (wait_for, send)
      or (wait_for, send, raw): wait until `wait_for` appears in the terminal
      output (after the previous step's match), then type `send`, byte by
      byte in non-canonical mode when raw is True (the default), or all at
      once as soon as the text appears when raw is False (for line input).
    raw_output: turn off output post-processing on the terminal, so that
      Result.tty holds the program's bytes exactly (no "\\n" -> "\\r\\n").
    Returns Result with tty (the terminal output), status and timed_out; on
    timeout the process is killed."""
    exe, argv0, cwd = _argv(bundle, name, cwd, argv0, executable)
    master, slave = pty.openpty()
    _set_winsize(slave, rows, cols)
    if raw_output:
        attrs = termios.tcgetattr(slave)
        attrs[1] &= ~termios.OPOST
        termios.tcsetattr(slave, termios.TCSANOW, attrs)

    fds = {}
    pipes = {}
    for i in (0, 1, 2):
        if str(i) in on_pty:
            fds[i] = slave
        else:
            fds[i] = subprocess.PIPE

    def make_ctty():
        if "0" in on_pty:
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        elif "1" in on_pty:
            fcntl.ioctl(1, termios.TIOCSCTTY, 0)
        else:
            fcntl.ioctl(2, termios.TIOCSCTTY, 0)

    argv, exe = command(argv0, exe, args)
    p = subprocess.Popen(argv, executable=exe, cwd=cwd, stdin=fds[0], stdout=fds[1],
                         stderr=fds[2], env=default_env() if env is None else env,
                         start_new_session=True, preexec_fn=make_ctty)
    if p.stdin is not None:
        try:
            p.stdin.write(stdin)
        except BrokenPipeError:
            pass
        p.stdin.close()
    if p.stdout is not None:
        pipes[p.stdout.fileno()] = ("out", p.stdout)
    if p.stderr is not None:
        pipes[p.stderr.fileno()] = ("err", p.stderr)
    captured = {"out": bytearray(), "err": bytearray()}
    tty = bytearray()

    if isinstance(keys, (bytes, bytearray)):
        steps = [(b"", bytes([k]), True) for k in keys]
    else:
        steps = [tuple(s) + (True,) * (3 - len(s)) for s in keys]
    # Pending single bytes of the current step.
    step_i = 0
    match_pos = 0
    sending = []
    last_sent = 0.0
    deadline = time.monotonic() + timeout
    timed_out = False
    os.set_blocking(master, False)

    def pump(wait):
        rlist = [master] + list(pipes)
        r, _, _ = select.select(rlist, [], [], wait)
        got = False
        for fd in r:
            try:
                chunk = os.read(fd, 65536)
            except OSError as e:
                if e.errno in (errno.EIO, errno.EAGAIN):
                    continue
                raise
            if fd == master:
                tty.extend(chunk)
                got = got or bool(chunk)
            else:
                if chunk:
                    captured[pipes[fd][0]].extend(chunk)
                else:
                    del pipes[fd]
        return got

    def waiting_for_key():
        """The program is in its single-key read: non-canonical and nothing typed pending."""
        try:
            lflag = termios.tcgetattr(slave)[3]
        except termios.error:
            return False
        return not (lflag & termios.ICANON) and _input_pending(slave) == 0

    while True:
        if time.monotonic() > deadline:
            timed_out = True
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            break
        pump(0.02)
        if p.poll() is not None:
            # Drain what is left on the terminal and the pipes.
            while pump(0.05) or pipes:
                pass
            break
        if not sending and step_i < len(steps):
            wait_for, send, raw = steps[step_i]
            idx = bytes(tty).find(wait_for, match_pos) if wait_for else match_pos
            if idx >= 0:
                match_pos = idx + len(wait_for)
                step_i += 1
                if raw:
                    sending = [bytes([b]) for b in send]
                else:
                    os.write(master, send)
        if sending and time.monotonic() - last_sent > settle and waiting_for_key():
            os.write(master, sending.pop(0))
            last_sent = time.monotonic()
    status = p.wait()
    for stream in (p.stdout, p.stderr):
        if stream is not None:
            captured["out" if stream is p.stdout else "err"].extend(stream.read())
            stream.close()
    os.close(master)
    os.close(slave)
    return Result(status, bytes(captured["out"]), bytes(captured["err"]), bytes(tty), timed_out)


def read_until(fd, wanted, timeout=20):
    """Reads from fd (a pipe or a pty's master) until wanted has appeared; returns all
    bytes read. A master whose child side is closed reports an error, which counts as
    the end of output."""
    got = b""
    end = time.monotonic() + timeout
    while wanted not in got:
        left = end - time.monotonic()
        if left <= 0:
            raise AssertionError("timed out waiting for %r; got %r" % (wanted, got[-2000:]))
        r, _, _ = select.select([fd], [], [], left)
        if r:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                raise AssertionError("end of output before %r; got %r" % (wanted, got[-2000:]))
            got += chunk
    return got


# ---------------------------------------------------------------- trees

def write_tree(root, files):
    """Writes a tree of {relative path: bytes} below root; scripts (".sh") are made
    executable."""
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        if rel.endswith(".sh"):
            os.chmod(path, 0o755)


def empty_files(top, count):
    """Makes directory `top` holding `count` empty files named 00000, 00001, ...;
    returns their names in order."""
    os.mkdir(top)
    names = ["%05d" % i for i in range(count)]
    for n in names:
        open(os.path.join(top, n), "wb").close()
    return names


def file_crc(path):
    """CRC-32 of a file's bytes, read a piece at a time."""
    crc = 0
    with open(path, "rb") as f:
        while True:
            piece = f.read(4 << 20)
            if not piece:
                return crc
            crc = zlib.crc32(piece, crc)


def tree(root):
    """Map every path below root (relative, '/'-separated) to a tuple:
    ('f', mode, bytes, mtime) for files, ('d', mode, None, mtime) for
    directories, ('l', None, target, None) for symbolic links.  mode is the
    permission bits (S_IMODE), mtime whole seconds."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for n in sorted(dirnames + filenames):
            full = os.path.join(dirpath, n)
            rel = os.path.relpath(full, root)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("l", None, os.readlink(full), None)
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("d", stat.S_IMODE(st.st_mode), None, int(st.st_mtime))
            elif stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    out[rel] = ("f", stat.S_IMODE(st.st_mode), f.read(), int(st.st_mtime))
            else:
                out[rel] = ("?", stat.S_IMODE(st.st_mode), None, int(st.st_mtime))
    return out


def contents(root):
    """Simpler view of tree(): relative path -> bytes (files), link target
    prefixed with '-> ' (links) or '/' (directories)."""
    res = {}
    for k, (t, _m, data, _mt) in tree(root).items():
        res[k] = data if t == "f" else ("-> " + data if t == "l" else "/")
    return res


# ---------------------------------------------------------------- base class

def remove_tree(root):
    """Removes root and everything below it, also when entries left read-only
    directories behind (links to directories are not followed)."""
    for dirpath, dirnames, _ in os.walk(root):
        for d in dirnames:
            path = os.path.join(dirpath, d)
            if os.path.islink(path):
                continue
            try:
                os.chmod(path, 0o755)
            except OSError:
                pass
    shutil.rmtree(root, ignore_errors=True)


class BundleTestCase(unittest.TestCase):
    """Test case with a fresh temporary directory `self.tmp` per test and a
    skip when the stub is not built."""

    def setUp(self):
        stub_path()
        self._td = tempfile.TemporaryDirectory(prefix="vexil-e2e-")
        self.tmp = self._td.name
        self.addCleanup(self._cleanup)

    def _cleanup(self):
        remove_tree(self.tmp)
        self._td.cleanup()

    def bundle(self, entries, name="sfx", adjust=False, padding=b"", **build_kw):
        return bundle_with(self.tmp, entries, name=name, adjust=adjust, padding=padding, **build_kw)

    def bundle_raw(self, zipdata, name="sfx", padding=b""):
        return make_bundle(self.tmp, zipdata, name=name, padding=padding)

    def subdir(self, name):
        p = os.path.join(self.tmp, name)
        os.makedirs(p, exist_ok=True)
        return p

    def outside_dir(self):
        """A directory outside self.tmp, removed after the test, for runs that must
        not reach it."""
        p = tempfile.mkdtemp(prefix="vexil-outside-", dir="/tmp")
        self.addCleanup(shutil.rmtree, p, True)
        return p


# ---------------------------------------------------------------- extraction runs
#
# Shared by the files that run bundles of hand-made archives in a directory of their
# own: the lines the stub prints, the entries of the writer by kind, the messages
# several behaviours end in, and the case that runs ./sfx there.

REPORT = (b"  (please check that you have transferred or created the zipfile in the\n"
          b"  appropriate BINARY mode and that you have compiled Vexil properly)\n")
DOS_T = calendar.timegm((2001, 2, 3, 4, 5, 6))   # the writer's default DOS time, read as UTC
NOBODY = 65534
SUMMARY_ALL = b"No errors detected in compressed data of ./sfx.\n"
ERRORS = b"At least one error was detected in ./sfx.\n"
CD_NOT_FOUND = b"error [./sfx]:  start of central directory not found;\n  zipfile corrupt.\n" + REPORT
NULL = b" NULL\n(assuming [N]one)\n"
NOT_DIR = b"checkdir error:  %s exists but is not directory\n                 unable to process %s.\n"
OUTSIDE = b"checkdir error:  %s leads outside the extraction directory\n                 unable to process %s.\n"
CANT_CREATE = b"checkdir error:  can't create %s\n                 unable to process %s.\n"
FILE = zipwriter.unix_mode(0o100644)
DIR = zipwriter.unix_mode(0o040755)


def action(verb, name, label=b"", ending=b""):
    """The action line as printed, without what follows it."""
    return b"%8sing: %-22s  %s%s" % (verb, name, label, ending)


def xline(name, label=b""):
    """A file extracted to disk, completed by the newline after a good CRC."""
    return action(b"extract", name, label) + b"\n"


def iline(name, label=b""):
    return action(b"inflat", name, label) + b"\n"


def tline(name):
    """A tested entry with a good CRC."""
    return action(b"test", name) + b" OK\n"


def cline(name, data, label=b""):
    """-c output of one good stored entry: the line, its newline, the data, a newline."""
    return action(b"extract", name, label, b"\n") + data + b"\n"


def lline(name, target):
    return action(b"link", name) + b"-> " + target + b" \n"


def creating(path):
    return b"   creating: " + path + b"\n"


def skipping(name, why):
    return b"   skipping: %-22s  %s\n" % (name, why)


def bad_crc(got, want):
    return b" bad CRC %08x  (should be %08x)\n" % (got, want)


def disagrees(name, field):
    return b"%s:  local header disagrees with central directory (%s)\n" % (name, field)


def conversion_failed(name):
    return b"mapname:  conversion of %s failed\n" % name


def missing(n, path="./sfx"):
    return b"error [%s]:  missing %d bytes in zipfile\n  (attempting to process anyway)\n" % (path.encode(), n)


def q(name):
    """The question about an existing file."""
    return b"replace %s? [y]es, [n]o, [A]ll, [N]one, [r]ename: " % name


def write_question(name):
    return b"\n%s:  write error (disk full?).  Continue? (y/n/^C) " % name


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def f(name, data=b"", mode=0o100644, **kw):
    """A Unix stored file entry."""
    return zipwriter.Entry(name, data, external_attr=zipwriter.unix_mode(mode), **kw)


def d(name, mode=0o040755, **kw):
    return zipwriter.Entry(name, b"", external_attr=zipwriter.unix_mode(mode), **kw)


def link(name, target, **kw):
    return zipwriter.Entry(name, target, external_attr=zipwriter.unix_mode(0o120777), **kw)


def file_size_limit(size):
    """A preexec function: files may grow to `size` bytes, writes beyond fail (EFBIG)."""
    def pre():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return pre


class Case(BundleTestCase):
    """Bundle in self.out, run there as ./sfx; umask 022 for the run."""

    maxDiff = None

    def setUp(self):
        super().setUp()
        self.out = self.subdir("out")
        old = os.umask(0o022)
        self.addCleanup(os.umask, old)

    def make(self, entries, **kw):
        return bundle_with(self.out, entries, **kw)

    def make_raw(self, data):
        return make_bundle(self.out, data)

    def env(self, tz="UTC"):
        env = default_env()
        env["TZ"] = tz
        return env

    def sfx(self, args=(), stdin=b"", tz="UTC", user=None, preexec=None, cwd=None, timeout=120):
        """Run ./sfx in self.out (or cwd, with the bundle's absolute path as argv[0])."""
        exe = os.path.join(self.out, "sfx")
        argv0 = "./sfx" if cwd is None else exe
        kw = {}
        if user is not None:
            kw.update(user=user, group=user, extra_groups=[])
        if preexec is not None:
            kw["preexec_fn"] = preexec
        argv, exe = command(argv0, exe, args)
        p = subprocess.run(argv, executable=exe, cwd=cwd or self.out, input=stdin,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env(tz),
                           timeout=timeout, **kw)
        return Result(p.returncode, p.stdout, p.stderr)

    def converse(self, steps, args=()):
        """Run ./sfx with `args`; at each (question, act, answer) of steps in turn, as the
        question shows on standard error, call act() and type the answer.  Returns the
        status, standard output and standard error."""
        p = subprocess.Popen(["./sfx", *args], cwd=self.out, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=self.env())
        err = b""
        try:
            for question, act, answer in steps:
                while question not in err:
                    ready, _, _ = select.select([p.stderr], [], [], 60)
                    self.assertTrue(ready, "no question %r: %r" % (question, err))
                    chunk = os.read(p.stderr.fileno(), 65536)
                    self.assertTrue(chunk, "the run ended before %r: %r" % (question, err))
                    err += chunk
                act()
                p.stdin.write(answer)
                p.stdin.flush()
            out, rest = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        return p.returncode, out, err + rest

    def plant(self, name, target):
        """A link someone else put in the tree: self.out/name -> target."""
        os.symlink(target, os.path.join(self.out, name))

    def as_nobody(self):
        """Prepare self.out for a run as an unprivileged user; return that uid (None
        when the tests already run unprivileged)."""
        if os.geteuid() != 0:
            return None
        os.chmod(self.tmp, 0o755)
        for dirpath, dirnames, filenames in os.walk(self.out):
            for n in dirnames + filenames:
                os.lchown(os.path.join(dirpath, n), NOBODY, NOBODY)
        os.chown(self.out, NOBODY, NOBODY)
        return NOBODY

    def clear(self):
        """Remove everything from self.out but the bundle."""
        for n in os.listdir(self.out):
            if n == "sfx":
                continue
            p = os.path.join(self.out, n)
            if os.path.isdir(p) and not os.path.islink(p):
                shutil.rmtree(p)
            else:
                os.unlink(p)

    def tree(self):
        t = tree(self.out)
        t.pop("sfx", None)
        return t

    def contents(self):
        c = contents(self.out)
        c.pop("sfx", None)
        return c

    def check(self, r, status, out, err=b""):
        self.assertEqual((r.out, r.err, r.status), (out, err, status))

    def mtime(self, rel):
        return os.lstat(os.path.join(self.out, rel)).st_mtime

    def mode(self, rel):
        return stat.S_IMODE(os.lstat(os.path.join(self.out, rel)).st_mode)


# ---------------------------------------------------------------- installer bundles
#
# Settings records in the layout the stub reads: records (u16 tag, u32 length, value),
# then length, CRC-32, version, reserved and the magic.  A bundle has them when the
# stub's settings field (stub_with_field) points to them; they lie between the stub and
# the ZIP data, as the packer puts them.

TARGET, TEMPDIR, COMMAND, LICENSE, VERIFY = 1, 2, 3, 4, 5
MAGIC = b"VXSFXSET"


def record(tag, value=b""):
    return struct.pack("<HI", tag, len(value)) + value


def settings(*records, version=1, reserved=0, length=None, crc=None):
    body = b"".join(records)
    return body + struct.pack("<IIHH", len(body) if length is None else length,
                              zlib.crc32(body) if crc is None else crc, version, reserved) + MAGIC


def command_record(*argv):
    return record(COMMAND, b"".join(a.encode() + b"\0" for a in argv))


def file_entry(name, data, mode=0o644, **kw):
    return zipwriter.Entry(name, data, external_attr=zipwriter.unix_mode(0o100000 | mode), **kw)


FILES = [file_entry("hello.txt", b"hello, world\n"), file_entry("lib/data.bin", bytes(range(256)) * 4)]
WRITTEN = {"hello.txt": b"hello, world\n", "lib": "/", "lib/data.bin": bytes(range(256)) * 4}


class InstallerCase(BundleTestCase):
    def setUp(self):
        super().setUp()
        self.out = self.subdir("out")

    def make(self, *records, entries=FILES, adjust=False, name="sfx", block=None, **kw):
        """A bundle in self.out: the stub with its settings field pointing to the
        settings right behind it (unless none are given), then the ZIP data."""
        if block is None and records:
            block = settings(*records)
        return bundle_with(self.out, entries, name=name, adjust=adjust, settings=block, **kw)

    def sfx(self, args=(), stdin=b"", env=None, cwd=None):
        e = default_env()
        e.update(env or {})
        return run(os.path.join(self.out, "sfx"), list(args), stdin=stdin, env=e,
                   cwd=cwd or self.out, argv0=None if cwd is None else os.path.join(self.out, "sfx"))

    def written(self, root=None):
        c = contents(root or self.out)
        c.pop("sfx", None)
        return c


# ---------------------------------------------------------------- packer runs
#
# Shared by the tests of the packer: the packer run as a program, the tools it is
# checked against, a sample tree with every kind of file, a raw view of the bundles it
# writes, and the case that packs in a directory of its own.

# A stand-in stub for the tests of the archive's structure: they need no built stub,
# only a file of a known length to stand in front of the ZIP data, with an empty
# settings field for the packer to fill in.
FAKE_STUB = b"#!/bin/sh\nexit 99\n" + bytes(range(256)) * 16 + SETTINGS_MARKER + bytes(16) + b"end\n"

T0 = 1_000_000_000            # 2001-09-09 01:46:40 UTC


def pack_path():
    return built_file("VEXILSFX_PACK", "the configured packer")


def run_pack(args, cwd, stdin=b""):
    env = dict(os.environ, TZ="UTC", LC_ALL="C")
    p = subprocess.run([sys.executable, pack_path(), *args], cwd=cwd, input=stdin,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=600)
    return p


def need_tool(tool, package):
    """The path of tool; the test is skipped when it is not installed."""
    path = shutil.which(tool)
    if path is None:
        raise unittest.SkipTest("%s is not installed (Debian package %s; scripts/deps.sh installs it)" % (tool, package))
    return path


def seven_zip():
    """7-Zip's command (7zz, else 7z); the test is skipped when neither is installed."""
    for name in ("7zz", "7z"):
        if shutil.which(name):
            return shutil.which(name)
    return need_tool("7zz", "7zip")


def set_times(path, mtime, atime):
    os.utime(path, ns=(atime * 10**9, mtime * 10**9), follow_symlinks=False)


def make_tree(root):
    """Build tree/ under root: files of several modes, text and binary data, an empty
    file, an empty directory, a read-only directory, links (to a file, a directory,
    nowhere), a UTF-8 name, a time before 1980 and odd seconds.  Returns the path of
    tree/ and {stored name: (kind, mode, data or target, mtime, atime)}."""
    top = os.path.join(root, "tree")
    rnd = random.Random(5)
    files = {
        "hello.txt": (0o644, b"hello, world\n" * 200, T0 + 1, T0 + 500),
        "script.sh": (0o755, b"#!/bin/sh\necho hi\n" * 50, T0 + 2, T0 + 501),
        "secret": (0o600, b"keep out\n" * 40, T0 + 3, T0 + 502),
        "random.bin": (0o644, rnd.randbytes(5000), T0 + 5, T0 + 503),
        "empty": (0o640, b"", T0 + 6, T0 + 504),
        "gr\u00fc\u00dfe.txt": (0o644, "gr\u00fc\u00dfe\n".encode() * 30, T0 + 7, T0 + 505),
        "sub/deeper/file.dat": (0o444, bytes(range(256)) * 30, T0 + 9, T0 + 506),
        "old.txt": (0o644, b"written in 1973\n" * 10, 100_000_000, 100_000_001),
        "ro/inside.txt": (0o644, b"in a read-only directory\n" * 10, T0 + 11, T0 + 507),
    }
    dirs = {"": (0o755, T0 + 100), "empty.d": (0o700, T0 + 101), "sub": (0o750, T0 + 102),
            "sub/deeper": (0o755, T0 + 103), "ro": (0o555, T0 + 104)}
    links = {"link": "hello.txt", "dirlink": "sub", "dangling": "no/such/file"}
    for d in sorted(dirs):
        os.makedirs(os.path.join(top, d), exist_ok=True)
    expected = {}
    for name, (mode, data, mt, at) in files.items():
        p = os.path.join(top, name)
        with open(p, "wb") as f:
            f.write(data)
        os.chmod(p, mode)
        set_times(p, mt, at)
        expected["tree/" + name] = ("f", stat.S_IFREG | mode, data, mt, at)
    for name, target in links.items():
        p = os.path.join(top, name)
        os.symlink(target, p)
        st = os.lstat(p)
        expected["tree/" + name] = ("l", st.st_mode, target.encode(), int(st.st_mtime), None)
    # Directories last, deepest first, so that their times stay as set.
    for d in sorted(dirs, key=lambda d: -d.count("/") - (d != "")):
        mode, mt = dirs[d]
        p = os.path.join(top, d)
        os.chmod(p, mode)
        set_times(p, mt, mt + 7)
        expected[("tree/" + d + "/").replace("//", "/")] = ("d", stat.S_IFDIR | mode, b"", mt, mt + 7)
    return top, expected


def reset_times(top, expected):
    """Set the times of make_tree's files and directories again (reading a tree may
    move access times on)."""
    for name in sorted(expected, key=lambda n: -n.rstrip("/").count("/")):
        kind, _mode, _data, mtime, atime = expected[name]
        if kind != "l":
            set_times(os.path.join(os.path.dirname(top), name), mtime, atime)


def unlock(root):
    for dirpath, dirnames, _ in os.walk(root):
        for d in dirnames:
            p = os.path.join(dirpath, d)
            if not os.path.islink(p):
                os.chmod(p, 0o755)


class Parsed:
    """The end record and the central and local headers of a bundle as dicts (the
    reader's fields by name).  prefix is the count of bytes in front of the ZIP data
    that the offsets do not count.  Where a ZIP64 end record stands in front of the
    end record, the count and the central directory are its; classic_* keep the end
    record's own."""

    def __init__(self, data):
        z = zipreader.read(data)
        self.reader = z
        self.data = data
        self.end_pos = z.end.pos
        self.count, self.cd_size, self.cd_offset = z.count, z.cd_size, z.cd_offset
        self.classic_count, self.classic_cd_size, self.classic_cd_offset = z.end.count, z.end.cd_size, z.end.cd_offset
        self.comment = z.comment
        self.prefix = z.prefix
        self.central = [dict(vars(c)) for c in z.central]

    def local(self, c):
        """The local header of central entry c, at its offset plus the prefix."""
        loc = self.reader.local(next(x for x in self.reader.central if x.pos == c["pos"]))
        return dict(vars(loc))


def extra_blocks(extra):
    return dict(zipreader.extra_blocks(extra))


def dos_fields(t):
    g = time.gmtime(t)
    if g.tm_year < 1980:
        return (0 << 9) | (1 << 5) | 1, 0
    return (((g.tm_year - 1980) << 9) | (g.tm_mon << 5) | g.tm_mday,
            (g.tm_hour << 11) | (g.tm_min << 5) | (g.tm_sec // 2))


class PackerCase(unittest.TestCase):
    def setUp(self):
        pack_path()
        self._td = tempfile.TemporaryDirectory(prefix="vexil-pack-")
        self.tmp = self._td.name
        self.addCleanup(self._td.cleanup)
        self.addCleanup(unlock, self.tmp)
        self.stub = os.path.join(self.tmp, "stub")
        with open(self.stub, "wb") as f:
            f.write(FAKE_STUB)

    def pack(self, *args, ok=True, stub=None, stdin=b""):
        p = run_pack(["--stub", stub or self.stub, *args], cwd=self.tmp, stdin=stdin)
        if ok:
            self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        return p

    def read(self, name):
        with open(os.path.join(self.tmp, name), "rb") as f:
            return f.read()

    def assertNothingWritten(self, before):
        self.assertEqual(sorted(os.listdir(self.tmp)), before)


# ---------------------------------------------------------------- data to compress
#
# Contents that exercise a decoder: text with many matches, noise, runs, and a mix that
# refers far back; each is the same for the same seed.

def text(n, seed):
    rnd = random.Random(seed)
    words = [b"the ", b"archive ", b"window ", b"entry ", b"of ", b"and ", b"data\n", b"inflate ",
             b"deflate, ", b"stream. ", b"a ", b"table "]
    out = bytearray()
    while len(out) < n:
        out += rnd.choice(words)
    return bytes(out[:n])


def noise(n, seed):
    return random.Random(seed).randbytes(n)


def runs(n, seed):
    rnd = random.Random(seed)
    out = bytearray()
    while len(out) < n:
        out += bytes([rnd.randrange(4)]) * rnd.randrange(1, 700)
    return bytes(out[:n])


def mixed(n, seed):
    rnd = random.Random(seed)
    out = bytearray()
    while len(out) < n:
        k = rnd.randrange(1, 40000)
        kind = rnd.randrange(4)
        if kind == 0:
            out += text(k, rnd.random())
        elif kind == 1:
            out += noise(k, rnd.random())
        elif kind == 2:
            out += runs(k, rnd.random())
        elif out:
            back = rnd.randrange(1, min(len(out), 40000) + 1)
            start = len(out) - back
            out += bytes(out[start + (i % back)] for i in range(k))
    return bytes(out[:n])


# File name -> content. Sizes around the 32 KiB window and the 8 KiB input block.
INFLATE_DATA = {
    "empty": b"",
    "one": b"x",
    "text_32767": text(32767, 1),
    "text_32768": text(32768, 2),
    "text_32769": text(32769, 3),
    "mixed_65535": mixed(65535, 4),
    "mixed_65536": mixed(65536, 5),
    "mixed_65537": mixed(65537, 6),
    "noise_100000": noise(100000, 7),
    "runs_200000": runs(200000, 8),
    "mixed_1500000": mixed(1500000, 9),
}


# ---------------------------------------------------------------- stub executables
#
# How an ELF file is loaded, for the tests of how the stubs are linked and how large they are.

EM_X86_64 = 62
PT_DYNAMIC = 2
PT_INTERP = 3
PT_GNU_STACK = 0x6474E551
PT_GNU_RELRO = 0x6474E552
PF_X = 1
ET_DYN = 3
DT_NULL, DT_NEEDED, DT_FLAGS, DT_FLAGS_1 = 0, 1, 30, 0x6FFFFFFB
DT_PLTRELSZ, DT_RELA, DT_RELASZ, DT_REL, DT_RELSZ, DT_PLTREL, DT_JMPREL = 2, 7, 8, 17, 18, 20, 23
# The relative relocation of each machine's ELF numbering (e_machine: type).
RELATIVE = {62: 8, 183: 1027, 40: 23, 3: 8, 21: 22, 22: 12}
DF_BIND_NOW = 0x8
DF_1_NOW = 0x1


class Elf:
    """The parts of an ELF executable that say how it is loaded: its type and its
    program headers, for 32- and 64-bit files of either byte order."""

    def __init__(self, data):
        if data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] not in (1, 2):
            raise AssertionError("not an ELF file")
        self.data = data
        self.wide = data[4] == 2
        self.order = "<" if data[5] == 1 else ">"
        self.type, self.machine = self.unpack("HH", 16)
        if self.wide:
            self.phoff, = self.unpack("Q", 0x20)
            self.shoff, = self.unpack("Q", 0x28)
            phentsize, phnum, _shentsize, self.shnum = self.unpack("HHHH", 0x36)
        else:
            self.phoff, self.shoff = self.unpack("II", 0x1C)
            phentsize, phnum, _shentsize, self.shnum = self.unpack("HHHH", 0x2A)
        # (type, flags, offset, vaddr, filesz, memsz) of each program header.
        self.segments = []
        for i in range(phnum):
            at = self.phoff + i * phentsize
            if self.wide:
                t, flags, off, va, _pa, filesz, memsz = self.unpack("IIQQQQQ", at)
            else:
                t, off, va, _pa, filesz, memsz, flags = self.unpack("IIIIIII", at)
            self.segments.append((t, flags, off, va, filesz, memsz))

    def unpack(self, fmt, at):
        return struct.unpack_from(self.order + fmt, self.data, at)

    def types(self):
        return [s[0] for s in self.segments]

    def segment(self, wanted):
        found = [s for s in self.segments if s[0] == wanted]
        return found[0] if found else None

    def dynamic(self):
        """(tag, value) of each entry of the dynamic section, up to DT_NULL."""
        seg = self.segment(PT_DYNAMIC)
        if seg is None:
            return []
        _t, _f, off, _va, size, _ms = seg
        fmt, width = ("qQ", 16) if self.wide else ("iI", 8)
        out = []
        for at in range(off, off + size, width):
            tag, value = self.unpack(fmt, at)
            if tag == DT_NULL:
                break
            out.append((tag, value))
        return out

    def at_address(self, va):
        """The file offset of address va."""
        for t, _f, off, seg_va, filesz, _ms in self.segments:
            if t == 1 and seg_va <= va < seg_va + filesz:
                return off + va - seg_va
        raise AssertionError("address %#x is not loaded from the file" % va)

    def relocation_types(self):
        """The type of every dynamic relocation (REL or RELA tables, and the PLT's)."""
        dyn = self.dynamic()
        tags = dict(dyn)
        tables = [(DT_RELA, tags.get(DT_RELASZ, 0), True), (DT_REL, tags.get(DT_RELSZ, 0), False)]
        if DT_JMPREL in tags:
            tables.append((DT_JMPREL, tags.get(DT_PLTRELSZ, 0), tags.get(DT_PLTREL) == DT_RELA))
        types = []
        for tag, size, rela in tables:
            if tag not in tags or size == 0:
                continue
            word = 8 if self.wide else 4
            entry = word * (3 if rela else 2)
            start = self.at_address(tags[tag])
            for at in range(start, start + size, entry):
                info, = self.unpack("Q" if self.wide else "I", at + word)
                types.append(info & 0xFFFFFFFF if self.wide else info & 0xFF)
        return types


def elf_segments(data):
    """(type, offset, filesz) of each program header."""
    return [(t, off, filesz) for t, _f, off, _va, filesz, _ms in Elf(data).segments]


def needs_static_stub():
    stub_path()
    if os.environ.get("VEXILSFX_STATIC_STUB") != "1":
        raise unittest.SkipTest("the stub under test is a glibc build (VEXILSFX_STATIC_STUB is not 1)")


# ---------------------------------------------------------------- LZMA entries

END_MARKER = 0x0002  # flag bit 1: the stream ends with an end marker


def props(lc, lp, pb, dict_size):
    return bytes([(pb * 5 + lp) * 9 + lc]) + dict_size.to_bytes(4, "little")


def lzma_raw(data, lc=3, lp=0, pb=2, dict_size=1 << 20, preset=6):
    """liblzma's raw LZMA1 stream of data, which ends with the end marker."""
    filt = {"id": lzma.FILTER_LZMA1, "preset": preset, "lc": lc, "lp": lp, "pb": pb, "dict_size": dict_size}
    return lzma.compress(data, format=lzma.FORMAT_RAW, filters=[filt])


def payload(data, lc=3, lp=0, pb=2, dict_size=1 << 20, preset=6, claim=None):
    """An LZMA entry's data: version, properties size, properties (the dictionary
    claimed may differ from the one used), the stream."""
    raw = lzma_raw(data, lc, lp, pb, dict_size, preset)
    return b"\x10\x02\x05\x00" + props(lc, lp, pb, dict_size if claim is None else claim) + raw


def lzma_entry(name, data, compressed=None, flags=END_MARKER, **kw):
    return zipwriter.Entry(name, data, method=14, version_needed=63, flags=flags,
                           compressed=payload(data) if compressed is None else compressed, **kw)
