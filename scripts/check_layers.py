#!/usr/bin/env python3
"""Checks the layer table of docs/ARCHITECTURE.md against the tree.

Every package (a directory with a CMakeLists.txt under pkg, security, cmd and tools) is listed in
exactly one row (other entries, such as the browser application, are not checked), every listed package exists, and every include points to a package of the same
row or of a row below it. Unit tests (*_test.cpp, *_test.h) may also include tools; benchmarks
and end-to-end tests may include anything.
"""
import os
import re
import sys

ROOTS = ("pkg", "security", "cmd", "tools")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read_layers(doc):
    """The rows of the table under "## Layers and packages", top first: (name, [packages])."""
    rows, inside = [], False
    for line in doc.splitlines():
        if line.startswith("## "):
            inside = line.strip() == "## Layers and packages"
            continue
        if not inside or not line.startswith("|"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 2 or cells[0] in ("Layer", "") or set(cells[0]) <= set("-: "):
            continue
        listed = re.findall(r"`([^`]+)`", cells[1])
        rows.append((cells[0], [p for p in listed if p.split("/")[0] in ROOTS]))
    return rows


def packages(src):
    found = set()
    for root in ROOTS:
        for d, _, files in os.walk(os.path.join(src, root)):
            if "CMakeLists.txt" in files:
                found.add(os.path.relpath(d, src))
    return found


def owner(path, known):
    """The package that holds `path`: its nearest directory that is a package."""
    d = os.path.dirname(path)
    while d and d not in known:
        d = os.path.dirname(d)
    return d or None


def is_test(name):
    base = os.path.basename(name)
    return base.endswith("_test.cpp") or base.endswith("_test.h")


def check(src):
    rows = read_layers(open(os.path.join(src, "docs", "ARCHITECTURE.md")).read())
    layer, problems = {}, []
    for i, (name, pkgs) in enumerate(rows):
        for p in pkgs:
            if p in layer:
                problems.append("%s is listed twice" % p)
            layer[p] = i
    existing = packages(src)
    problems += ["%s is listed but does not exist" % p for p in sorted(set(layer) - existing)]
    problems += ["%s is not listed in the layer table" % p for p in sorted(existing - set(layer))]
    tools = {p for p, i in layer.items() if p.startswith("tools/")}
    for pkg in sorted(existing & set(layer)):
        for d, _, files in os.walk(os.path.join(src, pkg)):
            if d != os.path.join(src, pkg) and os.path.relpath(d, src) in existing:
                continue
            for f in sorted(files):
                if not f.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(d, f)
                for inc in INCLUDE.findall(open(path, errors="replace").read()):
                    target = owner(inc, existing)
                    if target is None or target == pkg or target not in layer:
                        continue
                    if layer[target] >= layer[pkg]:
                        continue
                    if is_test(f) and target in tools:
                        continue
                    problems.append("%s includes %s: %s (%s) is above %s (%s)" % (
                        os.path.relpath(path, src), inc, target, rows[layer[target]][0], pkg, rows[layer[pkg]][0]))
    return problems


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    problems = check(os.path.abspath(src))
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
