#!/usr/bin/env python3
"""Prints benchmark figures of several architectures side by side.

Usage: bench-table.py <folder> <arch>...; <folder>/<arch> holds that architecture's lines of the
form "name: value unit". Each figure is one row, in the order the benchmarks printed them."""
import os
import sys


def read(path):
    figures = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                name, sep, rest = line.strip().partition(": ")
                if sep and name:
                    figures[name] = rest
    return figures


def main(folder, archs):
    columns = {arch: read(os.path.join(folder, arch)) for arch in archs}
    names = []
    for arch in archs:
        names += [n for n in columns[arch] if n not in names]
    width = max([len(n) for n in names] + [len("figure")])
    cells = [max([len(columns[a].get(n, "-")) for n in names] + [len(a)]) for a in archs]
    print("  ".join(["figure".ljust(width)] + [a.rjust(w) for a, w in zip(archs, cells)]))
    for n in names:
        row = [n.ljust(width)] + [columns[a].get(n, "-").rjust(w) for a, w in zip(archs, cells)]
        print("  ".join(row))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
