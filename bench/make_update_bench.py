#!/usr/bin/env python3
"""make-update on real release pairs, next to the usual ways of shipping them.

Usage: bench/make_update_bench.py [BUILD_DIR] [--rounds N] [--pairs NAME,...]

Pairs (two releases of an npm package each, fetched once with `npm pack`
into bench/cache/make-update/; a pair that cannot be fetched is skipped):
  js        webpack 5.89.0 -> 5.90.0: many JavaScript files
  patch     rxjs 7.8.0 -> 7.8.1: a many-file package, patch release
  major     rxjs 6.6.7 -> 7.8.1: a many-file package, major release
  bundle    @babel/standalone 7.23.9 -> 7.24.0: one large JavaScript bundle
  text      typescript 5.3.3 -> 5.4.5: text, a few big files
  exe       @biomejs/cli-linux-x64 1.8.2 -> 1.8.3: one 25 MB x86-64 executable
  esbuild   @esbuild/linux-x64 0.19.11 -> 0.19.12: one x86-64 executable
  native    @img/sharp-libvips-linux-x64 1.0.2 -> 1.0.4: a 16 MB shared library
            with headers and small files

Size columns, side by side (bytes):
  level 1     make-update as every updater applies it (the default)
  level 2     make-update --updater-level 2 (solid groups where smaller)
  tar|xz      `tar -c NEW | xz -9e -T1`
  tree zstd   OLD and NEW each packed as one sorted tar, then
              `zstd --ultra -22 --long=31 --patch-from=old.tar new.tar`
  xdelta3     `xdelta3 -9 -e -s old.tar new.tar` over the same two tars
  file zstd   the sum over the files the update writes of `zstd --ultra -22
              --long=27 --patch-from=OLD NEW` (changed files) or `zstd
              --ultra -22 NEW` (new files); no removals, no names
Then CPU seconds (user + system, medians [min-max] over the rounds) and
peak RSS: make-update at both levels (RSS of its largest single process),
the updater applying each archive, and, for the same bytes, `xz -dc | tar x`
of the files the update writes plus `cp` of them (the updater keeps a
backup of every file it replaces). Every archive is applied with the real
updater and must give the new release byte for byte. Last, make-update's
CPU against that of making only what each archive holds: every entry in the
one encoding it is stored with, the differ run of each patch and one frame
of each group (make-update also tries what does not win).

xdelta3, zstd and xz are installed with apt-get when missing.
"""
import argparse
import os
import shutil
import re
import statistics
import struct
import subprocess
import sys
import tempfile

from peer_tools import ensure_tools

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CACHE = os.path.join(HERE, "cache", "make-update")

PAIRS = [
    ("js", "webpack", "5.89.0", "5.90.0"),
    ("patch", "rxjs", "7.8.0", "7.8.1"),
    ("major", "rxjs", "6.6.7", "7.8.1"),
    ("bundle", "@babel/standalone", "7.23.9", "7.24.0"),
    ("text", "typescript", "5.3.3", "5.4.5"),
    ("exe", "@biomejs/cli-linux-x64", "1.8.2", "1.8.3"),
    ("esbuild", "@esbuild/linux-x64", "0.19.11", "0.19.12"),
    ("native", "@img/sharp-libvips-linux-x64", "1.0.2", "1.0.4"),
]


def fetch(package, old, new):
    """The two unpacked releases, or None when they cannot be fetched."""
    result = subprocess.run([os.path.join(ROOT, "tests", "fetch-npm-pair.sh"), CACHE,
                             package, old, new], capture_output=True, text=True)
    if result.returncode != 0:
        return None
    return result.stdout.split()


def files_of(root):
    found = {}
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            full = os.path.join(dirpath, name)
            found[os.path.relpath(full, root)] = full
    return found


def same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def written_files(old, new):
    """(changed pairs, relative paths the update writes: changed and new)."""
    old_files, new_files = files_of(old), files_of(new)
    changed, written = [], []
    for rel, path in sorted(new_files.items()):
        if rel in old_files and same_bytes(old_files[rel], path):
            continue
        written.append(rel)
        if rel in old_files:
            changed.append((old_files[rel], path))
    return changed, written


def measure(command, work):
    """Runs one command (argv, or a shell string) with its output in files, so
    that a child that writes much to standard error never blocks; returns
    (CPU seconds of it and its children, peak RSS in KiB)."""
    with tempfile.TemporaryFile(dir=work) as out, tempfile.TemporaryFile(dir=work) as err:
        process = subprocess.Popen(command, shell=isinstance(command, str), stdout=out,
                                   stderr=err, env={k: v for k, v in os.environ.items()
                                                    if k != "DISPLAY"})
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            err.seek(0)
            raise RuntimeError("%s failed: %s" % (command, err.read().decode(errors="replace")))
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def tar(root, out):
    subprocess.run(["tar", "--sort=name", "--owner=0", "--group=0", "--numeric-owner",
                    "--mtime=@0", "-C", root, "-cf", out, "."], check=True)


def apply_archive(build, old, new, archive, work):
    """Applies the archive to a copy of OLD with the real updater; returns
    (CPU seconds, peak RSS in KiB)."""
    patch_dir = os.path.dirname(archive)
    installation = os.path.join(work, "installation")
    shutil.rmtree(installation, ignore_errors=True)
    shutil.copytree(old, installation)
    for name in ("update.status", "update.log"):
        if os.path.exists(os.path.join(patch_dir, name)):
            os.unlink(os.path.join(patch_dir, name))
    try:
        cpu, peak = measure([os.path.join(build, "updater", "updater"), patch_dir, installation,
                             installation + ".work"], work)
    except RuntimeError:
        cpu, peak = 0.0, 0
    with open(os.path.join(patch_dir, "update.status")) as f:
        status = f.read().strip()
    same = subprocess.run(["diff", "-r", "-q", new, installation], capture_output=True)
    if status != "succeeded" or same.returncode != 0:
        raise RuntimeError("%s does not turn %s into %s (%s)" % (archive, old, new, status))
    shutil.rmtree(installation)
    return cpu, peak


def encode_options(filters):
    """upq's encoding options that give an entry stored with `filters` (as
    `upq -t --filters` prints them)."""
    options = ["-9e", "--dict=fit", "--check=crc32"]
    if filters.startswith("x86,"):
        options.append("--x86")
    for key in ("lc", "lp", "pb"):
        match = re.search(r"\b%s=(\d+)" % key, filters)
        if match:
            options.append("--%s=%s" % (key, match.group(1)))
    return " ".join(options)


def group_columns(data):
    """(member paths, reference paths) of a VLMGRP02 group's header."""
    at = 8

    def varint():
        nonlocal at
        value = shift = 0
        while True:
            byte = data[at]
            at += 1
            value |= (byte & 0x7f) << shift
            shift += 7
            if not byte & 0x80:
                return value

    def front_coded(count, previous=""):
        nonlocal at
        out = []
        for _ in range(count):
            shared = varint()
            end = data.index(b"\n", at)
            previous = previous[:shared] + data[at:end].decode()
            at = end + 1
            out.append(previous)
        return out

    def paths(count, layout):
        if layout == 0:
            return front_coded(count)
        dirs, names = front_coded(count), front_coded(count)
        return [d + "/" + n if d else n for d, n in zip(dirs, names)]

    members, references, _dictionary, layout = varint(), varint(), varint(), varint()
    member_paths = paths(members, layout)
    for _ in range(2 * members):  # sizes, modes
        varint()
    owners, following = [], 0
    for _ in range(references):
        coded = varint()
        if coded:
            step = (coded - 1) >> 1
            following += -step - 1 if (coded - 1) & 1 else step
            owners.append(following)
            following += 1
        else:
            owners.append(None)
    named = iter(paths(owners.count(None), layout))
    return member_paths, [next(named) if o is None else member_paths[o] for o in owners]


def group_list(group, old, new, out):
    """The member and reference list of a solid group, as upq --make-group
    reads it, and the codec option that writes it again."""
    with open(group, "rb") as f:
        data = f.read()
    if data[:8] == b"VLMGRP02":
        paths, refs = group_columns(data)
        codec = ["--codec", "lzma2"]
    elif data[:8] == b"VLMGRP01":
        codec = ["--codec", "zstd"]
        members, references = struct.unpack(">II", data[8:16])
        at, paths, refs = 16, [], []
        for _ in range(members):
            length, = struct.unpack(">H", data[at:at + 2])
            paths.append(data[at + 2:at + 2 + length].decode())
            at += 2 + length + 12
        for _ in range(references):
            length, = struct.unpack(">H", data[at:at + 2])
            at += 2
            if length == 0:
                index, = struct.unpack(">I", data[at:at + 4])
                rel, at = paths[index], at + 4
            else:
                rel, at = data[at:at + length].decode(), at + length
            at += 8
            refs.append(rel)
    else:
        raise RuntimeError("%s: not a group this benchmark reads" % group)
    lines = ["ref\t%s\t%s\n" % (os.path.join(old, rel), rel) for rel in refs]
    lines += ["add\t%s\t%s\n" % (os.path.join(new, rel), rel) for rel in paths]
    with open(out, "w") as f:
        f.writelines(lines)
    return codec


def chosen_encodings_cpu(build, old, new, archive, work):
    """CPU seconds of making only what the archive holds: each entry in the
    one encoding it is stored with, a patch's differ run, a group's frame
    over its members and references. The yardstick for make-update, which
    also tries what does not win."""
    upq = os.path.join(build, "tools", "upq")
    extracted = os.path.join(work, "chosen")
    shutil.rmtree(extracted, ignore_errors=True)
    subprocess.run([upq, "-x", "-f", archive, "-C", extracted], check=True,
                   capture_output=True)
    with open(os.path.join(extracted, "updatev3.manifest")) as f:
        manifest = f.read().splitlines()
    patches, groups = {}, set()
    for line in manifest:
        values = re.findall(r'"([^"]*)"', line)
        if line.startswith("patch") and len(values) >= 2:
            patches[values[-2]] = values[-1]
        elif line.startswith("group "):
            groups.add(values[0])
    listing = subprocess.run([upq, "-t", "-f", archive, "--filters"], check=True,
                             capture_output=True, text=True).stdout
    cpu, scratch = 0.0, os.path.join(work, "chosen-scratch")
    for row in listing.splitlines():
        _mode, _stored, _size, filters, name = row.split(None, 4)
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)
        source = os.path.join(extracted, name)
        if name in patches:
            rel = patches[name]
            source = os.path.join(scratch, "entry")
            cpu += measure([os.path.join(build, "tools", "qbdiff"), os.path.join(old, rel),
                            os.path.join(new, rel), source], work)[0]
        elif name in groups:
            members = os.path.join(scratch, "group.list")
            codec = group_list(source, old, new, members)
            source = os.path.join(scratch, "entry")
            cpu += measure([upq, "--make-group", source, "--list", members] + codec, work)[0]
        else:
            shutil.copy(source, os.path.join(scratch, "entry"))
            source = os.path.join(scratch, "entry")
        with open(os.path.join(scratch, "encode.list"), "w") as f:
            f.write("%s\tentry\n" % encode_options(filters))
        out = os.path.join(scratch, "out")
        os.makedirs(out)
        cpu += measure([upq, "--encode", out, "-C", scratch, "--list",
                        os.path.join(scratch, "encode.list")], work)[0]
    shutil.rmtree(scratch, ignore_errors=True)
    shutil.rmtree(extracted, ignore_errors=True)
    return cpu


class Pair:
    """One pair's measurements: sizes once, CPU and RSS per round."""

    def __init__(self, build, old, new, work):
        self.build, self.old, self.new, self.work = build, old, new, work
        self.changed, self.written = written_files(old, new)
        self.sizes = {}
        self.cpu = {}
        self.rss = {}

    def record(self, name, cpu, rss):
        self.cpu.setdefault(name, []).append(cpu)
        self.rss[name] = max(self.rss.get(name, 0), rss)

    def make_update(self, level):
        archive = os.path.join(self.work, "level%d" % level, "update.upq")
        shutil.rmtree(os.path.dirname(archive), ignore_errors=True)
        cpu, rss = measure([sys.executable, os.path.join(self.build, "tools", "make-update"),
                            "--quiet", "--updater-level", str(level), self.old, self.new,
                            archive], self.work)
        self.record("make-update level %d" % level, cpu, rss)
        self.sizes["level %d" % level] = os.path.getsize(archive)
        self.record("chosen level %d" % level,
                    chosen_encodings_cpu(self.build, self.old, self.new, archive, self.work), 0)
        cpu, rss = apply_archive(self.build, self.old, self.new, archive, self.work)
        self.record("updater level %d" % level, cpu, rss)

    def extract_peer(self):
        """xz -dc | tar x of the written files, then cp of them."""
        listing = os.path.join(self.work, "written.list")
        with open(listing, "w") as f:
            f.writelines(rel + "\n" for rel in self.written)
        packed = os.path.join(self.work, "written.tar.xz")
        subprocess.run("tar -C '%s' -cf - -T '%s' | xz -9e -T1 > '%s'" % (self.new, listing,
                                                                          packed),
                       shell=True, check=True)
        out, copy = os.path.join(self.work, "x"), os.path.join(self.work, "x-copy")
        for d in (out, copy):
            shutil.rmtree(d, ignore_errors=True)
        os.mkdir(out)
        cpu, rss = measure("xz -dc '%s' | tar -C '%s' -xf - && cp -a '%s' '%s'" %
                           (packed, out, out, copy), self.work)
        self.record("xz -dc | tar x + cp", cpu, rss)
        for d in (out, copy):
            shutil.rmtree(d, ignore_errors=True)
        os.unlink(packed)

    def peers(self):
        """The peers' sizes (once: they do not change between rounds)."""
        work = self.work
        old_tar, new_tar = os.path.join(work, "old.tar"), os.path.join(work, "new.tar")
        tar(self.old, old_tar)
        tar(self.new, new_tar)
        out = os.path.join(work, "peer.out")
        subprocess.run("xz -9e -T1 < '%s' > '%s'" % (new_tar, out), shell=True, check=True)
        self.sizes["tar|xz"] = os.path.getsize(out)
        measure(["zstd", "-q", "-f", "--ultra", "-22", "--long=31", "--patch-from=" + old_tar,
                 new_tar, "-o", out], work)
        self.sizes["tree zstd"] = os.path.getsize(out)
        measure(["xdelta3", "-9", "-e", "-f", "-s", old_tar, new_tar, out], work)
        self.sizes["xdelta3"] = os.path.getsize(out)
        total = 0
        changed = {b: a for a, b in self.changed}
        for rel in self.written:
            b = os.path.join(self.new, rel)
            source = ["--patch-from=" + changed[b]] if b in changed else []
            measure(["zstd", "-q", "-f", "--ultra", "-22", "--long=27"] + source +
                    [b, "-o", out], work)
            total += os.path.getsize(out)
        self.sizes["file zstd"] = total
        for path in (old_tar, new_tar, out):
            os.unlink(path)


def fmt_cpu(samples):
    return "%.1f [%.1f-%.1f]" % (statistics.median(samples), min(samples), max(samples))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--pairs", default=",".join(p[0] for p in PAIRS))
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    ensure_tools()
    wanted = args.pairs.split(",")
    columns = ["level 1", "level 2", "tar|xz", "tree zstd", "xdelta3", "file zstd"]
    print("%-10s %6s %7s " % ("pair", "files", "MB") +
          " ".join("%10s" % c for c in columns) + " %9s" % "L2/peers")
    details = []
    for label, package, old_version, new_version in PAIRS:
        if label not in wanted:
            continue
        dirs = fetch(package, old_version, new_version)
        if not dirs:
            print("%-10s SKIPPED (%s cannot be fetched; offline?)" % (label, package))
            continue
        old, new = dirs
        work = tempfile.mkdtemp(prefix="make-update-bench.")
        try:
            pair = Pair(build, old, new, work)
            pair.peers()
            for round_ in range(args.rounds):
                steps = [lambda: pair.make_update(1), lambda: pair.make_update(2),
                         pair.extract_peer]
                for step in steps if round_ % 2 == 0 else reversed(steps):
                    step()
            new_files = files_of(new)
            megabytes = sum(os.path.getsize(p) for p in new_files.values()) / 1e6
            smallest_peer = min(pair.sizes[c] for c in columns[2:])
            print("%-10s %6d %7.1f " % (label, len(new_files), megabytes) +
                  " ".join("%10d" % pair.sizes[c] for c in columns) +
                  " %9.3f" % (pair.sizes["level 2"] / smallest_peer), flush=True)
            details.append((label, "%s %s -> %s" % (package, old_version, new_version), pair))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print("\nCPU seconds, medians [min-max] over %d round(s); peak RSS in MiB" % args.rounds)
    names = ["make-update level 1", "make-update level 2", "updater level 1",
             "updater level 2", "xz -dc | tar x + cp"]
    print("%-10s " % "pair" + " ".join("%22s" % n for n in names))
    for label, title, pair in details:
        print("%-10s " % label + " ".join("%22s" % ("%s %5.0f" % (fmt_cpu(pair.cpu[n]),
                                                                   pair.rss[n] / 1024))
                                          for n in names))
    print("\nmake-update CPU against making only the chosen encodings (medians)")
    print("%-10s %28s %28s" % ("pair", "level 1: all / chosen", "level 2: all / chosen"))
    for label, title, pair in details:
        cells = []
        for level in (1, 2):
            made = statistics.median(pair.cpu["make-update level %d" % level])
            chosen = statistics.median(pair.cpu["chosen level %d" % level])
            cells.append("%6.1f / %6.1f = %5.2fx" % (made, chosen, made / max(chosen, 1e-3)))
        print("%-10s %28s %28s" % (label, cells[0], cells[1]))
    for label, title, pair in details:
        print("  %-10s %s: %d files written, %d of them changed" % (label, title,
                                                                  len(pair.written),
                                                                  len(pair.changed)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
