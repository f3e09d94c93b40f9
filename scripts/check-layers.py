#!/usr/bin/env python3
"""Holds every include of the driver against its layer order (driver/layers.txt): a file may
include headers of its own folder and of the folders below it. Prints the order and fails on an
include that runs up, one between folders of one layer, one written without its folder, and on
any circle of folders including each other.

    scripts/check-layers.py [DRIVER_DIR]
"""
import glob
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
PROFILE_HEADER = "BuildProfile.h"  # each build's folder is on that build's include path


def read_layers(driver):
    layers = []
    with open(os.path.join(driver, "layers.txt"), encoding="utf-8") as f:
        for line in f:
            entry = line.split("#", 1)[0].strip()
            if not entry:
                continue
            folders = sorted(os.path.relpath(p, driver) for p in glob.glob(os.path.join(driver, entry))
                             if os.path.isdir(p))
            if not folders:
                sys.exit(f"layers.txt: {entry} names no folder")
            layers.append((entry, folders))
    return layers


def folder_of(path, rank):
    folder = os.path.dirname(path)
    while folder and folder not in rank:
        folder = os.path.dirname(folder)
    return folder or None


def sources(driver):
    for root, _, files in os.walk(driver):
        for name in sorted(files):
            if name.endswith((".h", ".cpp")):
                yield os.path.relpath(os.path.join(root, name), driver)


def circles(edges):
    """The strongly connected groups of more than one folder (Tarjan)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for succ in sorted(edges.get(node, ())):
            if succ not in index:
                visit(succ)
                low[node] = min(low[node], low[succ])
            elif succ in on_stack:
                low[node] = min(low[node], index[succ])
        if low[node] == index[node]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(edges):
        if node not in index:
            visit(node)
    return groups


def main():
    driver = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..",
                                                                                 "driver"))
    layers = read_layers(driver)
    rank = {folder: i for i, (_, folders) in enumerate(layers) for folder in folders}
    print("driver layers, lowest first:")
    for i, (entry, folders) in enumerate(layers):
        print(f"  {i + 1:2} {entry}" + (f"  ({' '.join(folders)})" if folders != [entry] else ""))

    faults, edges, count = [], {}, 0
    for path in sources(driver):
        own = folder_of(path, rank)
        if own is None:
            faults.append(f"{path}: its folder is not in layers.txt")
            continue
        with open(os.path.join(driver, path), encoding="utf-8") as f:
            lines = f.readlines()
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match or match.group(1) == PROFILE_HEADER:
                continue
            count += 1
            where, name = f"{path}:{number}", match.group(1)
            if not os.path.isfile(os.path.join(driver, name)):
                if os.path.isfile(os.path.join(driver, os.path.dirname(path), name)):
                    faults.append(f'{where}: write "{name}" with its folder')
                else:
                    faults.append(f'{where}: "{name}" is no driver header (name it from driver/)')
                continue
            target = folder_of(name, rank)
            if target is None or target == own:
                continue
            edges.setdefault(own, set()).add(target)
            if rank[target] > rank[own]:
                faults.append(f"{where}: {own} includes {name}, a layer above it")
            elif rank[target] == rank[own]:
                faults.append(f"{where}: {own} includes {name}, a folder of its own layer")
    for group in circles(edges):
        faults.append("folders including each other round a circle: " + ", ".join(group))

    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"{len(faults)} faults in {count} includes", file=sys.stderr)
        return 1
    print(f"{count} includes, each of its own folder or one below")
    return 0


if __name__ == "__main__":
    sys.exit(main())
