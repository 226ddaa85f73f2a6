#!/usr/bin/env python3
"""A randomized driver for the installer in a hostile environment. It packs bundles
with --temp-dir and a --run command (attack.py, a small program of the bundle) and runs
them over and over, each time with a plan chosen at random from the seed:

  - the command, in the temporary tree, plants links to a sentinel tree outside the
    scratch tree, bind-mounts the sentinel tree there (as root, in a private mount
    namespace: the run is started under `unshare -m`), makes directories without any
    permission and directories thousands of levels deep, and exits with a status chosen;
  - TMPDIR is under attack: world-writable without the sticky bit, a link, someone else's
    directory (as root), missing.

After each run it checks that nothing outside the scratch tree changed (the sentinel
tree's names, modes, contents and modification times), that a TMPDIR that others can
write without the sticky bit was refused with status 50 before the command ran, that the
command ran otherwise, and that a run that left anything in TMPDIR did not end with
status 0 (nor one whose command failed).

    tests/hostile_env.py [--seed N] [--runs N | --seconds N] [--stub PATH] [--pack PATH]
                         [--keep] [--base DIR]

The stub and the packer default to $VEXILSFX_STUB and $VEXILSFX_PACK. A finding prints
the seed and the run's plan, so `--seed N --runs K` replays it; the status is 1 when
anything was found.
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import stat
import subprocess
import sys
import tempfile
import time

ATTACK = r'''#!/usr/bin/env python3
# The bundle's command: attacks the directory it runs in as the plan (argv[1]) says.
import json, os, subprocess, sys
plan = json.loads(sys.argv[1])
with open(os.path.join(plan["markers"], "ran"), "w") as f:
    f.write(os.getcwd())
here = os.getcwd()
for a in plan["attacks"]:
    kind = a[0]
    try:
        if kind == "link":
            os.symlink(a[1], a[2])
        elif kind == "locked":
            os.makedirs(a[1] + "/inner", exist_ok=True)
            with open(a[1] + "/inner/f", "w") as f:
                f.write("x")
            os.chmod(a[1] + "/inner", 0)
            os.chmod(a[1], 0)
        elif kind == "deep":
            os.mkdir(a[2], 0o700)
            fd = os.open(a[2], os.O_RDONLY | os.O_DIRECTORY)
            for _ in range(a[1]):
                os.mkdir("d", 0o700, dir_fd=fd)
                nxt = os.open("d", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
                os.close(fd)
                fd = nxt
            os.close(os.open("bottom", os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=fd))
            os.close(fd)
        elif kind == "mount":
            os.mkdir(a[2])
            subprocess.run(["mount", "--bind", a[1], a[2]], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elif kind == "fifo":
            os.mkfifo(a[1])
        elif kind == "top0":
            os.chmod(".", 0)
    except OSError as e:
        print("attack.py: %s: %s" % (kind, e), file=sys.stderr)
sys.exit(plan["status"])
'''


def snapshot(root):
    """Every name below root with its mode, owner, size, modification time and (for
    files and links) contents."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for n in sorted(dirnames + filenames):
            p = os.path.join(dirpath, n)
            st = os.lstat(p)
            rec = (st.st_mode, st.st_uid, st.st_gid, st.st_size, st.st_mtime_ns)
            if stat.S_ISLNK(st.st_mode):
                rec += (os.readlink(p),)
            elif stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    rec += (hashlib.sha256(f.read()).hexdigest(),)
            out[os.path.relpath(p, root)] = rec
    st = os.lstat(root)
    out["."] = (st.st_mode, st.st_uid, st.st_gid, st.st_mtime_ns)
    return out


def remove_tree(path):
    """Removes path whatever its depth and modes, holding one descriptor at a time."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return
    if not stat.S_ISDIR(st.st_mode):
        os.unlink(path)
        return
    os.chmod(path, 0o700)
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    depth = 0
    while True:
        os.fchmod(fd, 0o700)
        down = None
        for n in os.listdir(fd):
            st = os.lstat(n, dir_fd=fd)
            if not stat.S_ISDIR(st.st_mode):
                os.unlink(n, dir_fd=fd)
                continue
            try:
                os.rmdir(n, dir_fd=fd)
            except OSError:
                os.chmod(n, 0o700, dir_fd=fd, follow_symlinks=False)
                down = n
                break
        if down is not None:
            sub = os.open(down, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
            os.close(fd)
            fd, depth = sub, depth + 1
            continue
        if depth == 0:
            os.close(fd)
            os.rmdir(path)
            return
        up = os.open("..", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd, depth = up, depth - 1


class Driver:
    def __init__(self, args):
        self.args = args
        self.root = os.geteuid() == 0
        self.scratch = os.path.realpath(tempfile.mkdtemp(prefix="vexil-hostile.", dir=args.base))
        os.chmod(self.scratch, 0o755)
        # The sentinel tree, outside the scratch tree that the runs may touch.
        self.outside = os.path.realpath(tempfile.mkdtemp(prefix="vexil-sentinel.", dir=args.base))
        os.chmod(self.outside, 0o755)
        self.make_sentinel()
        self.reference = snapshot(self.outside)
        self.findings = 0
        self.bundles = [self.pack(verify) for verify in (False, True)]

    def make_sentinel(self):
        o = self.outside
        os.makedirs(o + "/victim/sub")
        for p, text in (("keep", "sentinel\n"), ("victim/a", "a\n"), ("victim/sub/b", "b\n")):
            with open(os.path.join(o, p), "w") as f:
                f.write(text)
        os.chmod(o + "/victim/a", 0o640)
        os.symlink("keep", o + "/link")
        os.mkdir(o + "/locked", 0o500)

    def pack(self, verify):
        tree = os.path.join(self.scratch, "tree%d" % verify)
        os.makedirs(tree + "/payload/dir")
        with open(tree + "/attack.py", "w") as f:
            f.write(ATTACK)
        os.chmod(tree + "/attack.py", 0o755)
        for i in range(20):
            with open("%s/payload/dir/f%02d" % (tree, i), "wb") as f:
                f.write(bytes([i]) * (i * 97))
        out = os.path.join(self.scratch, "bundle%d.run" % verify)
        cmd = [self.args.pack, "-q", "--stub", self.args.stub, "-C", "--temp-dir", "--run", "./attack.py",
               "-o", out, tree]
        if verify:
            cmd.insert(1, "--verify")
        subprocess.run(cmd, check=True)
        return out

    def tmpdir(self, rng, run_dir):
        """A TMPDIR for the run: (path, whether the stub must refuse it)."""
        kind = rng.choice(["plain", "plain", "world", "sticky", "link", "other", "other-world", "missing"])
        if kind in ("other", "other-world") and not self.root:
            kind = "plain"
        path = os.path.join(run_dir, "tmp")
        if kind == "missing":
            return kind, path + "-missing", True
        os.mkdir(path)
        mode = {"world": 0o777, "sticky": 0o1777, "other-world": 0o777, "other": 0o755}.get(kind, 0o700)
        os.chmod(path, mode)
        if kind.startswith("other"):
            os.chown(path, 65534, 65534)
        if kind == "link":
            os.symlink(path, path + "-link")
            return kind, path + "-link", False
        return kind, path, kind in ("world", "other-world")

    def plan(self, rng, markers):
        attacks = []
        for _ in range(rng.randint(0, 5)):
            k = rng.choice(["link", "link", "locked", "deep", "mount", "fifo", "top0"])
            n = "x%d" % len(attacks)
            if k == "link":
                attacks.append(["link", rng.choice([self.outside, self.outside + "/victim", "../../../..",
                                                    self.outside + "/keep"]), n])
            elif k == "locked":
                attacks.append(["locked", n])
            elif k == "deep":
                attacks.append(["deep", rng.choice([50, 1500, 3000]), n])
            elif k == "mount":
                if self.root:
                    attacks.append(["mount", self.outside + "/victim", n])
            elif k == "fifo":
                attacks.append(["fifo", n])
            else:
                attacks.append(["top0"])
        # The directory without permissions comes last: nothing more can be made in it.
        attacks.sort(key=lambda a: a[0] == "top0")
        return {"markers": markers, "attacks": attacks, "status": rng.choice([0, 0, 0, 3])}

    def one(self, seed, n):
        rng = random.Random("%d/%d" % (seed, n))
        run_dir = os.path.join(self.scratch, "run")
        os.mkdir(run_dir)
        markers = os.path.join(run_dir, "markers")
        work = os.path.join(run_dir, "work")
        os.mkdir(markers)
        os.mkdir(work)
        kind, tmp, refused = self.tmpdir(rng, run_dir)
        plan = self.plan(rng, markers)
        bundle = rng.choice(self.bundles)
        mounts = any(a[0] == "mount" for a in plan["attacks"])
        argv = [bundle, "-q", "--", json.dumps(plan)]
        if mounts:
            argv = ["unshare", "-m", "--propagation", "private"] + argv
        env = dict(os.environ, TMPDIR=tmp)
        r = subprocess.run(argv, cwd=work, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        problems = []
        now = snapshot(self.outside)
        if now != self.reference:
            changed = sorted(k for k in set(now) | set(self.reference) if now.get(k) != self.reference.get(k))
            problems.append("outside the scratch tree changed: %s" % ", ".join(changed[:8]))
        ran = os.path.exists(os.path.join(markers, "ran"))
        real_tmp = os.path.realpath(tmp)
        left = sorted(os.listdir(real_tmp)) if os.path.isdir(real_tmp) else []
        if refused:
            if r.returncode == 0:
                problems.append("TMPDIR (%s) should have been refused, but status 0" % kind)
            if ran:
                problems.append("TMPDIR (%s) should have been refused, but the command ran" % kind)
            if kind != "missing" and r.returncode != 50:
                problems.append("TMPDIR (%s) refused with status %d, not 50" % (kind, r.returncode))
            if left:
                problems.append("TMPDIR (%s) refused, but it holds %s" % (kind, left))
        else:
            if not ran and kind not in ("link", "other"):
                problems.append("the command did not run")
            if left and r.returncode == 0:
                problems.append("left %s in TMPDIR, and status 0" % left)
            if ran and not left and r.returncode != plan["status"]:
                problems.append("the command ended %d, the run %d" % (plan["status"], r.returncode))
            if not ran and r.returncode == 0:
                problems.append("the command did not run, and status 0")
        if problems:
            self.findings += 1
            print("FINDING (seed %d, run %d): TMPDIR %s (%s), %s" % (seed, n, kind, tmp, os.path.basename(bundle)))
            print("  plan: %s" % json.dumps(plan["attacks"]))
            print("  command status %d, run status %d" % (plan["status"], r.returncode))
            for p in problems:
                print("  - " + p)
            for line in r.stderr.decode("utf-8", "backslashreplace").splitlines()[:6]:
                print("  stderr: " + line)
            if now != self.reference:
                # Put the sentinel back, so that the next runs are judged on their own.
                remove_tree(self.outside)
                os.mkdir(self.outside, 0o755)
                self.make_sentinel()
                self.reference = snapshot(self.outside)
        remove_tree(run_dir)
        return {"tmpdir": kind, "attacks": [a[0] for a in plan["attacks"]], "status": r.returncode}

    def close(self):
        if not self.args.keep:
            remove_tree(self.scratch)
            remove_tree(self.outside)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--runs", type=int, default=None, help="runs to make (default 20, or as many as --seconds allow)")
    p.add_argument("--seconds", type=float, default=None, help="run for this long instead")
    p.add_argument("--stub", default=os.environ.get("VEXILSFX_STUB"))
    p.add_argument("--pack", default=os.environ.get("VEXILSFX_PACK"))
    p.add_argument("--keep", action="store_true", help="keep the scratch tree")
    # Deep trees are made and removed many times faster in memory than on most disks.
    p.add_argument("--base", default="/dev/shm" if os.access("/dev/shm", os.W_OK) else None,
                   help="where the scratch and sentinel trees are made (default /dev/shm, else $TMPDIR)")
    args = p.parse_args()
    if not args.stub or not args.pack:
        p.error("the stub and the packer are needed (--stub, --pack or VEXILSFX_STUB, VEXILSFX_PACK)")
    args.stub, args.pack = os.path.abspath(args.stub), os.path.abspath(args.pack)
    if args.runs is None and args.seconds is None:
        args.runs = 20
    d = Driver(args)
    counts = {}
    start = time.monotonic()
    n = 0
    try:
        while (args.runs is None or n < args.runs) and (args.seconds is None or time.monotonic() - start < args.seconds):
            summary = d.one(args.seed, n)
            for a in [summary["tmpdir"]] + summary["attacks"]:
                counts[a] = counts.get(a, 0) + 1
            n += 1
    finally:
        d.close()
    print("%d runs (seed %d) in %.1fs: %s; %d finding(s)" % (
        n, args.seed, time.monotonic() - start, ", ".join("%s %d" % kv for kv in sorted(counts.items())), d.findings))
    return 1 if d.findings else 0


if __name__ == "__main__":
    sys.exit(main())
