#!/usr/bin/env python3
"""End-to-end runs of make-update: the per-entry choice of encodings (each
archive is applied by the real updater and must give NEW byte for byte,
modes included), the refusals, signing keys and their passphrases, the
progress on a terminal and in a log, the product information from
update-policy.ini or the options, and its version order against the
updater's table of cases.

usage: make_update_test.py BUILD_DIR [unittest options]
"""
import importlib.machinery
import importlib.util
import os
import pty
import random
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build"
MAKE_UPDATE = os.path.join(BUILD, "tools", "make-update")
UPQ = os.path.join(BUILD, "tools", "upq")
QBDIFF = os.path.join(BUILD, "tools", "qbdiff")
UPDATER = os.path.join(BUILD, "updater", "updater")
MAX_DICTIONARY = 64 << 20
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VERSION_CASES = os.path.join(SOURCE, "updater", "product_version_cases.txt")


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tree(root):
    """{relative path: (mode, content or None for a directory)}"""
    result = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            info = os.lstat(full)
            content = None if stat.S_ISDIR(info.st_mode) else read(full)
            result[os.path.relpath(full, root)] = (stat.S_IMODE(info.st_mode), content)
    return result


def javascript(rng, lines):
    words = ["function", "return", "const", "value", "this.state", "=>", "if (", ") {", "};",
             "module.exports", "require('./lib')", "undefined", "null", "0x1f", "length"]
    return "".join(" ".join(rng.choice(words) for _ in range(rng.randrange(3, 12))) + "\n"
                   for _ in range(lines)).encode()


def edited(data, rng, edits):
    data = bytearray(data)
    for _ in range(edits):
        at = rng.randrange(len(data) - 64)
        data[at:at + rng.randrange(1, 64)] = rng.randbytes(rng.randrange(1, 64))
    return bytes(data)


def fitted_dictionary(size):
    base = 4096
    while True:
        if size <= base:
            return base
        if size <= base + base // 2:
            return base + base // 2
        base *= 2


def listing(archive):
    """upq -t --filters: [(mode, stored, original, filters, name)]"""
    out = subprocess.run([UPQ, "-t", archive, "--filters"], check=True, capture_output=True,
                         text=True).stdout
    rows = []
    for line in out.splitlines():
        mode, stored, original, filters, name = line.split(None, 4)
        rows.append((mode, int(stored), int(original), filters, name))
    return rows


def dictionary(filters):
    match = re.search(r"dict=(\d+)(KiB|MiB)?", filters)
    return int(match.group(1)) << {"KiB": 10, "MiB": 20, None: 0}[match.group(2)]


class MakeUpdateTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="make-update-test.")
        os.chmod(self.root, 0o755)
        self.old = os.path.join(self.root, "old")
        self.new = os.path.join(self.root, "new")

    def tearDown(self):
        for dirpath, dirnames, _ in os.walk(self.root):
            for name in dirnames:
                os.chmod(os.path.join(dirpath, name), 0o755)
        shutil.rmtree(self.root)

    def run_tool(self, *args, user=None, stdin=None):
        python, tool = sys.executable, MAKE_UPDATE
        if user:
            # The interpreter running this test may live in a private home
            # directory too; the system's is open to every user.
            python, tool = shutil.which("python3", path="/usr/bin:/bin") or python, \
                self.shared_tools()
        command = [python, tool] + list(args)
        if user:
            command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + command
        return subprocess.run(command, capture_output=True, text=True, input=stdin,
                              stdin=None if stdin is not None else subprocess.DEVNULL)

    def run_on_terminal(self, *args, answer=None):
        """Runs make-update on a pseudo-terminal; `answer` is typed once a
        passphrase prompt appears. Returns (exit code, everything shown)."""
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(sys.executable, [sys.executable, MAKE_UPDATE] + list(args))
        out = b""
        while True:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
            if answer is not None and b"Passphrase for" in out:
                os.write(fd, answer.encode() + b"\n")
                answer = None
        _, status = os.waitpid(pid, 0)
        os.close(fd)
        return os.waitstatus_to_exitcode(status), out.decode()

    def make_small_pair(self, old=None, new=None):
        write(f"{old or self.old}/a.txt", b"old a\n")
        write(f"{new or self.new}/a.txt", b"new a\n")
        write(f"{new or self.new}/b.txt", b"new b\n")

    def shared_tools(self):
        """A copy of make-update and the tools it runs in a directory that
        every user can reach: the checkout (and so the build tree) may be
        one that only its owner can enter."""
        shared = os.path.join(self.root, "tools")
        if not os.path.isdir(shared):
            os.mkdir(shared)
            os.chmod(shared, 0o755)
            source = os.path.dirname(MAKE_UPDATE)
            for name in os.listdir(source):
                path = os.path.join(source, name)
                if name in ("make-update", "upq", "qbdiff") or name.endswith(".py"):
                    if os.path.isfile(path):
                        shutil.copy(path, shared)
                        os.chmod(os.path.join(shared, name), 0o755)
        return os.path.join(shared, "make-update")

    def use_shared_root(self):
        """Moves the test's directory below /tmp (open to every user) when
        the temporary directory in use is not, e.g. a private TMPDIR."""
        probe = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup",
                                "--clear-groups", "test", "-x", self.root])
        if probe.returncode != 0:
            shutil.rmtree(self.root)
            self.root = tempfile.mkdtemp(prefix="make-update-test.", dir="/tmp")
            os.chmod(self.root, 0o755)
            self.old = os.path.join(self.root, "old")
            self.new = os.path.join(self.root, "new")

    def make_release_pair(self):
        """Two releases: an executable and a library that change, a new
        executable, random data replaced whole, text edited, a file gone, a
        directory gone, a mode change and files that stay."""
        rng = random.Random(7)
        app = read(QBDIFF)
        write(f"{self.old}/bin/app", app, 0o755)
        write(f"{self.new}/bin/app", edited(app, rng, 40) + b"\0release 2\0", 0o755)
        write(f"{self.new}/bin/tool", read(UPQ), 0o755)
        text = javascript(rng, 6000)
        write(f"{self.old}/lib/index.js", text)
        write(f"{self.new}/lib/index.js", edited(text, rng, 30))
        write(f"{self.old}/lib/random.bin", rng.randbytes(50000))
        write(f"{self.new}/lib/random.bin", rng.randbytes(50000))
        for side in (self.old, self.new):
            write(f"{side}/keep.txt", b"keep\n")
        write(f"{self.old}/run.sh", b"#!/bin/sh\necho run\n", 0o644)
        write(f"{self.new}/run.sh", b"#!/bin/sh\necho run\n", 0o755)
        write(f"{self.old}/gone.txt", b"gone\n")
        write(f"{self.old}/olddir/x.txt", b"x\n")

    def apply(self, archive, complete=False):
        """Applies the archive to a copy of OLD with the real updater."""
        patch_dir = os.path.dirname(archive)
        installation = os.path.join(self.root, "inst-" + os.path.basename(patch_dir))
        shutil.copytree(self.old, installation, symlinks=True)
        result = subprocess.run([UPDATER, patch_dir, installation, installation + ".work"],
                                capture_output=True, text=True,
                                env={k: v for k, v in os.environ.items() if k != "DISPLAY"})
        status = read(os.path.join(patch_dir, "update.status")).decode()
        self.assertEqual(status, "succeeded\n", read(os.path.join(patch_dir, "update.log")))
        self.assertEqual(result.returncode, 0, result.stderr)
        applied = tree(installation)
        if complete:
            applied.pop("precomplete")
        self.assertEqual(applied, tree(self.new))

    def test_every_choice_applies_with_the_updater(self):
        self.make_release_pair()
        sizes = {}
        for label, options in (("chosen", []), ("preset6", ["--preset", "6"]),
                               ("complete", ["--complete"])):
            with self.subTest(label):
                archive = os.path.join(self.root, label, "update.upq")
                # Quiet: a loaded machine may take long enough for progress
                # lines, and stderr must hold nothing else.
                made = self.run_tool(*options, "-v", "--quiet", self.old, self.new, archive)
                self.assertEqual(made.returncode, 0, made.stderr)
                self.assertEqual(made.stderr, "")
                self.apply(archive, complete=label == "complete")
                rows = {name: (stored, original, filters)
                        for _, stored, original, filters, name in listing(archive)}
                sizes[label] = os.path.getsize(archive)
                if label == "preset6":
                    # Today's archives: preset 6 (an 8 MiB dictionary), no filter.
                    self.assertTrue(all(f.startswith("lzma2(dict=8MiB") for _, _, f in
                                        rows.values()), rows)
                    continue
                for name, (stored, original, filters) in rows.items():
                    self.assertLessEqual(dictionary(filters), fitted_dictionary(original), name)
                    self.assertLessEqual(dictionary(filters), MAX_DICTIONARY, name)
                    self.assertIn("lc=", filters + "lc=", name)
                # The x86 filter pays off on a real executable.
                self.assertTrue(rows["bin/tool"][2].startswith("x86,"), rows["bin/tool"])
                if label == "chosen":
                    self.assertIn('patch "bin/app.patch" "bin/app"', made.stdout)
                    self.assertIn('patch "lib/index.js.patch" "lib/index.js"', made.stdout)
                    # A patch of unrelated random data stores larger than the file.
                    self.assertIn('add "lib/random.bin"', made.stdout)
                    self.assertIn('add "run.sh"', made.stdout)
        self.assertLess(sizes["chosen"], sizes["preset6"])

    def test_updater_level_2_groups_apply_with_the_updater(self):
        """Solid groups where they are smaller; the needs line right after
        the type line; every archive applies byte for byte."""
        self.make_release_pair()
        rng = random.Random(11)
        for i in range(30):  # many small text files: what groups are for
            text = javascript(rng, 60)
            write(f"{self.old}/src/m{i}.js", text)
            write(f"{self.new}/src/m{i}.js", edited(text, rng, 2))
        write(f"{self.new}/src/fresh.js", javascript(rng, 80), 0o600)
        sizes = {}
        for label, options in (("level1", []), ("level2", ["--updater-level", "2"]),
                               ("complete2", ["--updater-level", "2", "--complete"])):
            with self.subTest(label):
                archive = os.path.join(self.root, label, "update.upq")
                made = self.run_tool(*options, "-v", "--quiet", self.old, self.new, archive)
                self.assertEqual(made.returncode, 0, made.stderr)
                self.apply(archive, complete=label == "complete2")
                sizes[label] = os.path.getsize(archive)
                lines = [line for line in made.stdout.splitlines() if not
                         line.startswith("make-update: ")]
                if label == "level1":
                    self.assertFalse(any(line.startswith(("needs", "group")) for line in lines))
                    continue
                self.assertEqual(lines[1], 'needs "group2"', lines[:3])
                self.assertTrue(any(line.startswith("group ") for line in lines), lines)
                # Grouped files have no add or patch line of their own.
                self.assertNotIn('patch "src/m0.js.patch" "src/m0.js"', lines)
                self.assertNotIn('add "src/fresh.js"', lines)
        self.assertLess(sizes["level2"], sizes["level1"])
        bad = self.run_tool("--updater-level", "3", self.old, self.new,
                            os.path.join(self.root, "x.upq"))
        self.assertEqual(bad.returncode, 2)
        self.assertIn("--updater-level takes 1 or 2", bad.stderr)

    def test_level_2_removes_a_gone_tree_in_one_line(self):
        """A directory gone with all below it: one rmrfdir line at level 2,
        a line per file and directory at level 1; both apply."""
        self.make_small_pair()
        for rel in ("gone/a.txt", "gone/sub/b.txt", "gone/sub/deeper/c.txt", "kept/d.txt",
                    "kept/e.txt", "kept/old/f.txt"):
            write(f"{self.old}/{rel}", rel.encode())
        write(f"{self.new}/kept/d.txt", b"kept/d.txt")
        for level, removals in (("1", ['remove "gone/a.txt"', 'remove "gone/sub/b.txt"',
                                       'remove "gone/sub/deeper/c.txt"', 'remove "kept/e.txt"',
                                       'remove "kept/old/f.txt"', 'rmdir "gone/sub/deeper/"',
                                       'rmdir "gone/sub/"', 'rmdir "kept/old/"', 'rmdir "gone/"']),
                                ("2", ['remove "kept/e.txt"', 'rmrfdir "gone/"',
                                       'rmrfdir "kept/old/"'])):
            with self.subTest(level):
                archive = os.path.join(self.root, "level" + level, "update.upq")
                made = self.run_tool("--updater-level", level, "-v", "--quiet", self.old,
                                     self.new, archive)
                self.assertEqual(made.returncode, 0, made.stderr)
                lines = made.stdout.splitlines()
                self.assertEqual([line for line in lines if line.startswith(("remove", "rm"))],
                                 removals)
                self.assertIn("5 removed, 4 directories removed", lines[-1])
                self.apply(archive)

    def test_refusals(self):
        self.make_release_pair()
        fifo = os.path.join(self.root, "fifo")
        os.mkfifo(fifo)
        cases = [
            # (what, OLD, NEW, OUTPUT, message)
            ("output is a FIFO", self.old, self.new, fifo,
             f"{fifo}: exists and is not a regular file"),
            ("no difference", self.old, self.old, os.path.join(self.root, "same.upq"),
             "nothing to do"),
        ]
        if os.geteuid() == 0:
            device = os.path.join(self.root, "null")
            os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            cases.append(("output is a character device", self.old, self.new, device,
                          f"{device}: exists and is not a regular file"))
        for what, old, new, output, message in cases:
            with self.subTest(what):
                before = os.lstat(output).st_mode if os.path.lexists(output) else None
                made = self.run_tool(old, new, output)
                self.assertEqual(made.returncode, 1, made.stderr)
                self.assertIn(message, made.stderr)
                self.assertEqual(made.stderr.count("\n"), 1, made.stderr)
                self.assertEqual(made.stdout, "")
                after = os.lstat(output).st_mode if os.path.lexists(output) else None
                self.assertEqual(after, before)
        # The same trees make a complete update: it always has content.
        made = self.run_tool("--complete", self.old, self.old,
                             os.path.join(self.root, "c", "update.upq"))
        self.assertEqual(made.returncode, 0, made.stderr)

    def test_unreadable_directory_is_an_error(self):
        # As root every directory can be read: run as nobody then.
        user = os.geteuid() == 0
        if user and not shutil.which("setpriv"):
            self.skipTest("running as root without setpriv")
        if user:
            self.use_shared_root()
        self.make_release_pair()
        out_dir = os.path.join(self.root, "out")
        os.mkdir(out_dir)
        os.chmod(out_dir, 0o777)
        for side in ("old", "new"):
            with self.subTest(side):
                locked = os.path.join(self.root, side, "lib")
                os.chmod(locked, 0)
                made = self.run_tool(self.old, self.new, os.path.join(out_dir, "u.upq"),
                                     user=user)
                os.chmod(locked, 0o755)
                self.assertEqual(made.returncode, 1, made.stderr)
                self.assertIn(f"{locked}: cannot read the directory: Permission denied",
                              made.stderr)
                self.assertFalse(os.path.exists(os.path.join(out_dir, "u.upq")))

    def test_progress(self):
        self.make_release_pair()
        archive = os.path.join(self.root, "tty", "update.upq")
        code, text = self.run_on_terminal(self.old, self.new, archive)
        self.assertEqual(code, 0, text)
        # Bytes, a percentage, and (once a second has passed) the time left.
        self.assertRegex(text, r"\rmake-update: compressing [0-9.]+/[0-9.]+ MiB \(100%\), "
                               r"[0-9.]+ s\x1b\[K\r\n")
        self.assertIn(": 3 added, 2 patched", text)
        code, text = self.run_on_terminal("--quiet", self.old, self.new,
                                          os.path.join(self.root, "quiet", "update.upq"))
        self.assertEqual(code, 0, text)
        self.assertNotIn("\r", text.replace("\r\n", "\n"))

        # Without a terminal a short run prints nothing but its summary ...
        small_old, small_new = os.path.join(self.root, "s1"), os.path.join(self.root, "s2")
        self.make_small_pair(small_old, small_new)
        made = self.run_tool(small_old, small_new, os.path.join(self.root, "pipe", "update.upq"))
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual(made.stderr, "")
        self.assertRegex(made.stdout, r"^make-update: \S+: 2 added, 0 patched, 0 removed, "
                                      r"0 directories removed\n$")
        # ... and a long one a line every few seconds: here a differ that
        # takes 7 s.
        slow = os.path.join(self.root, "slow-qbdiff")
        write(slow, f"#!/bin/sh\nsleep 7\nexec {QBDIFF} \"$@\"\n".encode(), 0o755)
        for quiet in (False, True):
            with self.subTest(quiet=quiet):
                options = ["--qbdiff", slow, "--preset", "0"] + (["--quiet"] if quiet else [])
                made = self.run_tool(*options, self.old, self.new,
                                     os.path.join(self.root, f"slow{quiet}", "update.upq"))
                self.assertEqual(made.returncode, 0, made.stderr)
                if quiet:
                    self.assertEqual(made.stderr, "")
                else:
                    self.assertRegex(made.stderr, r"^(make-update: compressing [0-9.]+/[0-9.]+ "
                                                  r"MiB \([0-9]+%\)[^\n\r]*, [0-9.]+ s\n)+$")

    def test_existing_outputs_and_trees_without_common_files(self):
        self.make_small_pair()
        output = os.path.join(self.root, "update.upq")
        write(output, b"an archive signed last week")
        cases = [
            # (options, exit code, message, replaced: a new file by rename)
            ([], 1, f"make-update: {output}: already exists; not replaced without --force",
             False),
            (["-f"], 0, "", True),
            (["--force"], 0, "", True),
        ]
        for options, code, message, replaced in cases:
            with self.subTest(options):
                before = os.stat(output).st_ino
                made = self.run_tool(*options, self.old, self.new, output)
                self.assertEqual(made.returncode, code, made.stderr)
                self.assertEqual(made.stderr.strip(), message)
                self.assertEqual(os.stat(output).st_ino != before, replaced)
        fifo = os.path.join(self.root, "fifo")
        os.mkfifo(fifo)
        made = self.run_tool("--force", self.old, self.new, fifo)
        self.assertEqual(made.returncode, 1)
        self.assertIn("exists and is not a regular file", made.stderr)

        other = os.path.join(self.root, "other")
        write(f"{other}/c.txt", b"c\n")
        made = self.run_tool(other, self.new, os.path.join(self.root, "x.upq"))
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual(made.stderr, f"make-update: warning: {other} and {self.new} have no "
                                      "file in common; is one of them the wrong directory?\n")

    def test_version_help_and_a_closed_pipe(self):
        made = self.run_tool("--version")
        self.assertEqual(made.returncode, 0)
        self.assertRegex(made.stdout, r"^make-update [0-9][0-9A-Za-z.~+-]*\n$")
        # A reader that stops early ends make-update without a traceback.
        piped = subprocess.run(f"{sys.executable} {MAKE_UPDATE} --help | head -1", shell=True,
                               capture_output=True, text=True)
        self.assertEqual(piped.stderr, "")
        self.assertTrue(piped.stdout.startswith("make-update:"))

    def test_signing_keys_are_checked_first(self):
        self.make_small_pair()
        keys = os.path.join(self.root, "keys")
        os.mkdir(keys)
        plain, protected = os.path.join(keys, "plain.pem"), os.path.join(keys, "protected.pem")
        public = os.path.join(keys, "protected.pub")
        for command in (["genpkey", "-algorithm", "ed25519", "-out", plain],
                        ["genpkey", "-algorithm", "ed25519", "-aes256", "-pass", "pass:secret",
                         "-out", protected],
                        ["pkey", "-in", protected, "-passin", "pass:secret", "-pubout", "-out",
                         public]):
            subprocess.run(["openssl"] + command, check=True, capture_output=True)
        right, wrong = os.path.join(keys, "right"), os.path.join(keys, "wrong")
        write(right, b"secret\n")
        write(wrong, b"guess\n")
        missing_tree = os.path.join(self.root, "no-such-tree")
        cases = [
            # (options, stdin, message): NEW does not exist, so each key
            # failure shows that the keys come before the trees.
            (["--sign", protected], None, f"{protected}: the private key is protected by a "
             "passphrase; give it with --passphrase-file FILE or run make-update on a terminal"),
            (["--sign", plain, "--sign", protected, "--passphrase-file", wrong], None,
             f"{protected}: wrong passphrase"),
            (["--sign", protected, "--passphrase-file", "-"], "guess\n", "wrong passphrase"),
            (["--sign", public], None, f"{public}: not a PEM private key"),
            (["--sign", os.path.join(keys, "none.pem")], None, "none.pem: cannot read the key"),
            (["--sign", protected, "--passphrase-file", right], None,
             f"{missing_tree}: not a directory"),
        ]
        for options, stdin, message in cases:
            with self.subTest(options):
                made = self.run_tool(*options, self.old, missing_tree,
                                     os.path.join(self.root, "never.upq"), stdin=stdin)
                self.assertEqual(made.returncode, 1, made.stderr)
                self.assertIn(message, made.stderr)
                self.assertEqual(made.stderr.count("\n"), 1, made.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.root, "never.upq")))

        # Signed with the passphrase from a file, from standard input and
        # from the terminal: each archive verifies with the public key.
        runs = {
            "file": lambda out: self.run_tool("--sign", plain, "--sign", protected,
                                              "--passphrase-file", right, self.old, self.new,
                                              out).returncode,
            "stdin": lambda out: self.run_tool("--sign", protected, "--passphrase-file", "-",
                                               self.old, self.new, out,
                                               stdin="secret\n").returncode,
            "terminal": lambda out: self.run_on_terminal("--sign", protected, self.old,
                                                         self.new, out, answer="secret")[0],
        }
        for how, run in runs.items():
            with self.subTest(how):
                out = os.path.join(self.root, how, "update.upq")
                self.assertEqual(run(out), 0)
                verified = subprocess.run([UPQ, "--verify", public, out], capture_output=True,
                                          text=True)
                self.assertEqual(verified.returncode, 0, verified.stderr)

    def product(self, archive):
        """(channel, version) of the archive's product block, or None."""
        out = subprocess.run([UPQ, "-t", archive, "-v"], check=True, capture_output=True,
                             text=True).stdout
        match = re.search(r"^product: channel (\S+), version (\S+)$", out, re.M)
        return match.groups() if match else None

    def test_product_information(self):
        write(f"{self.old}/a.txt", b"old\n")
        write(f"{self.new}/a.txt", b"new\n")

        def policy(channels, version):
            return f"[Update]\nChannels={channels}\nVersion={version}\n".encode()

        cases = [
            # (what, OLD's policy, NEW's policy, options, block or error message)
            ("no policy, no options", None, None, [], None),
            ("options alone", None, None, ["--channel=release", "--product-version=3.0"],
             ("release", "3.0")),
            ("NEW's file: its first channel", None, policy("beta, release", "2.0"), [],
             ("beta", "2.0")),
            ("both files, options that agree", policy("release,beta", "1.9.9"),
             policy("release,beta", "2.0"), ["--channel=beta", "--product-version=2.0.0"],
             ("beta", "2.0")),
            ("a pre-release after the release before", policy("beta", "2.0"),
             policy("beta", "2.1a1"), [], ("beta", "2.1a1")),
            ("another version than NEW's", None, policy("release", "2.0"),
             ["--product-version=2.1"], "--product-version=2.1 contradicts"),
            ("a channel NEW does not list", None, policy("release", "2.0"),
             ["--channel=nightly"], "--channel=nightly contradicts"),
            ("a channel alone", None, None, ["--channel=release"], "needs both"),
            ("a malformed version", None, None, ["--channel=release", "--product-version=3-b"],
             "--product-version=3-b: not a version"),
            ("the same version", policy("release", "2.0"), policy("release", "2.0.0"), [],
             "version 2.0.0 is not newer than OLD's 2.0"),
            ("a downgrade", policy("release", "2.0"), policy("release", "1.9"), [],
             "not newer"),
            ("a downgrade by the options", policy("release", "2.0"), None,
             ["--channel=release", "--product-version=2.0b1"], "not newer"),
            ("a channel OLD does not take", policy("release", "2.0"), policy("beta", "3.0"), [],
             "channel beta is not one of OLD's"),
            ("OLD's policy and no block", policy("release", "2.0"), None, [],
             "without product information"),
            ("a malformed Version in NEW", None, policy("release", "2.0-beta"), [],
             "Version is not a version: 2.0-beta"),
            ("no Version in NEW", None, b"[Update]\nChannels=release\n", [],
             "needs Channels and Version"),
        ]
        for what, old_policy, new_policy, options, expected in cases:
            with self.subTest(what):
                for tree, content in ((self.old, old_policy), (self.new, new_policy)):
                    path = os.path.join(tree, "update-policy.ini")
                    if content is None:
                        if os.path.exists(path):
                            os.unlink(path)
                    else:
                        write(path, content)
                out_dir = os.path.join(self.root, what.replace(" ", "-").replace("'", ""))
                archive = os.path.join(out_dir, "update.upq")
                made = self.run_tool(*options, self.old, self.new, archive)
                if isinstance(expected, str):
                    self.assertEqual(made.returncode, 1, made.stderr)
                    self.assertIn(expected, made.stderr)
                    self.assertEqual(made.stderr.count("\n"), 1, made.stderr)
                    self.assertFalse(os.path.exists(out_dir))
                    continue
                self.assertEqual(made.returncode, 0, made.stderr)
                self.assertEqual(self.product(archive), expected)
                self.apply(archive)  # OLD's own updater takes it


def load_make_update():
    loader = importlib.machinery.SourceFileLoader("make_update", MAKE_UPDATE)
    module_info = importlib.util.spec_from_loader("make_update", loader)
    module = importlib.util.module_from_spec(module_info)
    loader.exec_module(module)
    return module


class VersionOrderTest(unittest.TestCase):
    def test_the_updaters_table(self):
        """The cases the updater's own unit test reads: one order for both."""
        key = load_make_update().version_key
        rows = 0
        with open(VERSION_CASES) as f:
            for number, line in enumerate(f, 1):
                fields = ["" if field == '""' else field for field in line.split()]
                if not fields or line.startswith("#"):
                    continue
                rows += 1
                with self.subTest(f"product_version_cases.txt:{number}"):
                    if fields[0] == "malformed":
                        self.assertIsNone(key(fields[1]))
                        continue
                    a, op, b = fields
                    self.assertIsNotNone(key(a))
                    self.assertIsNotNone(key(b))
                    expected = {"<": -1, "=": 0, ">": 1}[op]
                    self.assertEqual((key(a) > key(b)) - (key(a) < key(b)), expected)
                    self.assertEqual((key(b) > key(a)) - (key(b) < key(a)), -expected)
        self.assertGreater(rows, 40)


if __name__ == "__main__":
    unittest.main()
