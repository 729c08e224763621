#!/usr/bin/env python3
"""Prints the slowest compiles of a Ninja build from its .ninja_log.

    scripts/slowest_units.py build/release            # the 15 slowest objects
    scripts/slowest_units.py build/test -n 40 --all   # links and other steps too

The times are wall seconds as Ninja saw them, so they mean most when the build ran with few jobs
and nothing else was compiling (e.g. a fresh build directory, CCACHE_DISABLE=1, -j 4). Only the
latest run of each output counts, and only outputs the build still makes.
"""
import argparse
import os
import subprocess
import sys

COMPILED = (".o", ".gch", ".pch")


def read_log(path):
    """Returns {output: seconds} from the last entry of each output in a .ninja_log."""
    latest = {}
    with open(path, encoding="utf-8") as f:
        header = f.readline()
        if not header.startswith("# ninja log v"):
            sys.exit(f"{path}: not a .ninja_log")
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 4:
                continue
            start, end, output = int(parts[0]), int(parts[1]), parts[3]
            latest[output] = (end - start) / 1000.0
    return latest


def current_outputs(root):
    """The outputs the build still makes, so that a removed or renamed source's old entry is left
    out; none when ninja cannot tell."""
    try:
        listed = subprocess.run(["ninja", "-C", root, "-t", "targets", "all"], capture_output=True, text=True,
                                check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return set()
    return {line.rsplit(": ", 1)[0] for line in listed.splitlines()}


def short(output):
    """A unit's source-like name: the object path without the CMakeFiles/<target>.dir part."""
    head, _, tail = output.partition("/CMakeFiles/")
    if not tail:
        return output
    target, _, obj = tail.partition("/")
    name = obj[:-2] if obj.endswith(".o") else obj
    return f"{head}/{name} [{target.removesuffix('.dir')}]" if head else f"{name} [{target.removesuffix('.dir')}]"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", help="a build directory or its .ninja_log")
    ap.add_argument("-n", "--top", type=int, default=15, help="how many to print (default 15)")
    ap.add_argument("--all", action="store_true", help="count every step, not only compiles")
    args = ap.parse_args()
    path = args.build if os.path.isfile(args.build) else os.path.join(args.build, ".ninja_log")
    times = read_log(path)
    made = current_outputs(os.path.dirname(path) or ".")
    if made:
        times = {o: t for o, t in times.items() if o in made}
    if not args.all:
        times = {o: t for o, t in times.items() if o.endswith(COMPILED)}
    ranked = sorted(times.items(), key=lambda kv: kv[1], reverse=True)
    for output, seconds in ranked[: args.top]:
        print(f"{seconds:8.1f} s  {short(output)}")
    total = sum(times.values())
    print(f"{total:8.1f} s  in all, {len(times)} steps")


if __name__ == "__main__":
    main()
