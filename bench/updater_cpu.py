#!/usr/bin/env python3
"""CPU of the updater applying an update, next to extracting and copying the same bytes.

usage: bench/updater_cpu.py [BUILD_DIR] [--rounds N] [--fixtures NAME,...] [--mb MB]
                            [--baseline UPDATER]

Fixtures:
  generated  a complete update (make-update --complete) of an installation of
             MB megabytes (default 300) made by bench/generate_install.py: every
             file of the new tree is written
  major      rxjs 6.6.7 -> 7.8.1, a many-file package (fetched once with npm
             pack; skipped offline), with make-update's archives at
             --updater-level 1 and 2
Peers, in interleaved rounds (every round runs each once, in turn):
  updater    the real updater, a normal run on a fresh copy of OLD
  baseline   with --baseline, another build's updater on the same archive (the
             cost of a change)
  xz|tar+cp  the files the update writes, packed once with `tar c | xz -9e`:
             `xz -dc | tar x` of them, then `cp -a` of what it wrote (the
             updater keeps a backup of every file it replaces)
Each run follows a `sync`, so that it never flushes earlier writes. CPU is user
+ system time of the process and its children, with the wall time and the
peak RSS (of the largest process). Archives and packed files are cached in
bench/cache/updater-cpu/ (the generated trees too: making the 300 MB archive
takes minutes).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from make_update_bench import fetch, written_files
from peer_tools import ensure_tools

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CACHE = os.path.join(HERE, "cache", "updater-cpu")


def run(command, cwd=None):
    """Runs a command (argv, or a shell string) after a sync, its output in
    files (a child that writes much never blocks); returns (CPU seconds of it
    and its children, wall seconds, peak RSS in KiB)."""
    subprocess.run(["sync"], check=True)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.monotonic()
        process = subprocess.Popen(command, shell=isinstance(command, str), cwd=cwd, stdout=out,
                                   stderr=err, env={k: v for k, v in os.environ.items()
                                                    if k != "DISPLAY"})
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.monotonic() - start
        if os.waitstatus_to_exitcode(status) != 0:
            err.seek(0)
            raise RuntimeError("%s failed: %s" % (command, err.read().decode(errors="replace")))
    return usage.ru_utime + usage.ru_stime, wall, usage.ru_maxrss


def pack(root, relative_paths, out):
    """`tar c | xz -9e` of the given files of `root`, once."""
    if os.path.exists(out):
        return
    listing = out + ".list"
    with open(listing, "w") as f:
        f.writelines(rel + "\n" for rel in relative_paths)
    subprocess.run("tar -C '%s' -cf - -T '%s' | xz -9e -T2 > '%s.tmp'" % (root, listing, out),
                   shell=True, check=True)
    os.rename(out + ".tmp", out)
    os.unlink(listing)


def make_update(build, old, new, out, options):
    if os.path.exists(out):
        return
    os.makedirs(os.path.dirname(out), exist_ok=True)
    subprocess.run([sys.executable, os.path.join(build, "tools", "make-update"), "--quiet"] +
                   options + [old, new, out + ".tmp"], check=True, stdout=subprocess.DEVNULL)
    os.rename(out + ".tmp", out)


def generated_fixture(build, mb):
    """(old, new, {archive name: path}, packed written files)."""
    base = os.path.join(CACHE, "generated-%d" % mb)
    old, new = os.path.join(base, "old"), os.path.join(base, "new")
    if not os.path.isdir(new):
        shutil.rmtree(base, ignore_errors=True)
        os.makedirs(base)
        subprocess.run([sys.executable, os.path.join(HERE, "generate_install.py"), old + ".tmp",
                        new + ".tmp", str(mb)], check=True)
        os.rename(old + ".tmp", old)
        os.rename(new + ".tmp", new)
    archive = os.path.join(base, "complete", "update.upq")
    make_update(build, old, new, archive, ["--complete"])
    written = sorted(os.path.relpath(os.path.join(d, n), new)
                     for d, _, names in os.walk(new) for n in names)
    packed = os.path.join(base, "written.tar.xz")
    pack(new, written, packed)
    return old, new, {"complete": archive}, packed


def npm_fixture(build, package, old_version, new_version):
    dirs = fetch(package, old_version, new_version)
    if not dirs:
        return None
    old, new = dirs
    base = os.path.join(CACHE, "%s-%s-%s" % (package.replace("/", "_"), old_version, new_version))
    archives = {}
    for level in (1, 2):
        archives["level %d" % level] = os.path.join(base, "level%d" % level, "update.upq")
        make_update(build, old, new, archives["level %d" % level],
                    ["--updater-level", str(level)])
    packed = os.path.join(base, "written.tar.xz")
    pack(new, written_files(old, new)[1], packed)
    return old, new, archives, packed


def apply(updater, old, new, archive, work):
    """A normal run of `updater` on a fresh copy of OLD: (CPU, wall, RSS)."""
    patch_dir = os.path.dirname(archive)
    installation = os.path.join(work, "installation")
    for path in (installation, installation + ".work"):
        shutil.rmtree(path, ignore_errors=True)
    shutil.copytree(old, installation, symlinks=True)
    for name in ("update.status", "update.log"):
        if os.path.exists(os.path.join(patch_dir, name)):
            os.unlink(os.path.join(patch_dir, name))
    measured = run([updater, patch_dir, installation, installation + ".work"])
    with open(os.path.join(patch_dir, "update.status")) as f:
        status = f.read().strip()
    same = subprocess.run(["diff", "-r", "-q", "-x", "precomplete", new, installation],
                          capture_output=True)
    if status != "succeeded" or same.returncode != 0:
        raise RuntimeError("%s does not turn %s into %s (%s)" % (updater, old, new, status))
    shutil.rmtree(installation)
    return measured


def extract_and_copy(packed, work):
    out, copy = os.path.join(work, "x"), os.path.join(work, "x-copy")
    for d in (out, copy):
        shutil.rmtree(d, ignore_errors=True)
    os.mkdir(out)
    measured = run("xz -dc '%s' | tar -C '%s' -xf - && cp -a '%s' '%s'" % (packed, out, out, copy))
    for d in (out, copy):
        shutil.rmtree(d)
    return measured


def fmt(samples, digits):
    return "%.*f [%.*f-%.*f]" % (digits, statistics.median(samples), digits, min(samples),
                                 digits, max(samples))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--fixtures", default="generated,major")
    parser.add_argument("--mb", type=int, default=300)
    parser.add_argument("--baseline", help="another build's updater, run in the same rounds")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    ensure_tools()
    updater = os.path.join(build, "updater", "updater")
    print("updater CPU against xz -dc | tar x + cp of the same bytes; %d interleaved rounds, "
          "medians [min-max]" % args.rounds)
    print("%-28s %-22s %22s %22s %9s" % ("fixture", "peer", "CPU s", "wall s", "RSS MiB"))
    for name in args.fixtures.split(","):
        if name == "generated":
            fixture = generated_fixture(build, args.mb)
            title = "generated %d MB" % args.mb
        elif name == "major":
            fixture = npm_fixture(build, "rxjs", "6.6.7", "7.8.1")
            title = "rxjs 6.6.7 -> 7.8.1"
        else:
            parser.error("unknown fixture: %s" % name)
        if not fixture:
            print("%-28s SKIPPED (cannot be fetched; offline?)" % title)
            continue
        old, new, archives, packed = fixture
        peers = []
        for label, archive in archives.items():
            peers.append(("updater " + label,
                          lambda w, a=archive: apply(updater, old, new, a, w)))
            if args.baseline:
                peers.append(("baseline " + label,
                              lambda w, a=archive: apply(args.baseline, old, new, a, w)))
        peers.append(("xz|tar+cp", lambda w: extract_and_copy(packed, w)))
        results = {label: [] for label, _ in peers}
        work = tempfile.mkdtemp(prefix="updater-cpu.", dir=os.environ.get("BENCH_WORK"))
        try:
            for round_ in range(args.rounds):
                for label, measure in peers if round_ % 2 == 0 else reversed(peers):
                    results[label].append(measure(work))
        finally:
            shutil.rmtree(work, ignore_errors=True)
        peer_cpu = statistics.median(r[0] for r in results["xz|tar+cp"])
        for label, samples in results.items():
            cpu = [s[0] for s in samples]
            ratio = "" if label == "xz|tar+cp" else "  (x%.2f)" % (statistics.median(cpu) /
                                                                   peer_cpu)
            print("%-28s %-22s %22s %22s %9.0f%s" % (title, label, fmt(cpu, 3),
                                                     fmt([s[1] for s in samples], 2),
                                                     max(s[2] for s in samples) / 1024, ratio))
            title = ""
    print("(xN): the updater's CPU over the peer's")
    return 0


if __name__ == "__main__":
    sys.exit(main())
