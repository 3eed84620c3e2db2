#!/usr/bin/env python3
"""Generates two versions of an installation of about MEGABYTES megabytes:
slices of the machine's shared libraries (realistic compressibility) in files
of 64 KiB to 4 MiB. The new version keeps a third, rewrites a third and
replaces a third with new files. With "random", the slices are random bytes
instead, so that the update archive is as large as the new files.

usage: generate_install.py OLD_DIR NEW_DIR MEGABYTES [random]"""
import glob
import os
import random
import sys

old, new, megabytes = sys.argv[1], sys.argv[2], int(sys.argv[3])
incompressible = sys.argv[4:] == ["random"]
sources = sorted(p for p in glob.glob("/usr/lib/x86_64-linux-gnu/*.so*") if os.path.isfile(p))
pool = b"".join(open(p, "rb").read() for p in sources[:400])
rng = random.Random(7)


def chunk(size):
    if incompressible:
        return rng.randbytes(size)
    start = rng.randrange(0, len(pool) - size)
    return pool[start:start + size]


total, i = 0, 0
while total < megabytes << 20:
    size = rng.choice([64, 256, 1024, 4096]) << 10
    rel = f"lib{i % 16}/part{i}.bin"
    data = chunk(size)
    for root in (old, new):
        os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
    open(os.path.join(old, rel), "wb").write(data)
    kind = i % 3
    if kind == 0:
        open(os.path.join(new, rel), "wb").write(data)
    elif kind == 1:
        open(os.path.join(new, rel), "wb").write(chunk(size))
    else:
        open(os.path.join(new, f"lib{i % 16}/next{i}.bin"), "wb").write(chunk(size))
    total += size
    i += 1
