#!/usr/bin/env python3
"""include-graph.py [ROOT]: prints the mount service's folder-to-folder include arrows.

Each quoted #include of a tracked .h/.cpp file is resolved to the file it names (beside the
includer first, then the one file in the tree whose path ends with the name, the nearest one when
several do) and counted as an arrow from the includer's folder to that file's folder. A folder is
shown without the repeated project folder (NTFSLib/NTFSLib/Volume reads NTFSLib/Volume), and the
BitLocker layer's sub-folders count as one. Arrows inside a folder are left out; names that resolve
to no file of the tree are listed last.
"""
import os
import subprocess
import sys
from collections import Counter

FOLDERS = ["include", "Platform", "Zentrel", "Zentrel-Cocoa", "MountUtility", "BitLockerKey",
           "NTFSLib", "FatLib", "ExFatLib"]


def node(path):
    parts = os.path.dirname(path).split("/")
    if parts[0] == "BitLockerKey":
        return "BitLockerKey"
    if len(parts) > 1 and parts[1] in (parts[0], "source"):
        parts = [parts[0]] + parts[2:]
    return "/".join(parts)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    files = subprocess.run(["git", "-C", root, "ls-files", "--"] + FOLDERS, check=True,
                           capture_output=True, text=True).stdout.split()
    files = [f for f in files if f.endswith((".h", ".cpp"))]
    known = set(files)
    arrows, unresolved = Counter(), Counter()
    for f in files:
        with open(os.path.join(root, f), encoding="utf-8", errors="replace") as src:
            for line in src:
                line = line.strip()
                if not line.startswith("#include") or '"' not in line:
                    continue
                name = line.split('"')[1]
                beside = os.path.normpath(os.path.join(os.path.dirname(f), name))
                if beside in known:
                    target = beside
                else:
                    hits = [k for k in files if k == name or k.endswith("/" + name)]
                    if not hits:
                        unresolved[(node(f), name)] += 1
                        continue
                    target = max(hits, key=lambda k: len(os.path.commonprefix([k, f])))
                if node(f) != node(target):
                    arrows[(node(f), node(target))] += 1
    for (a, b), n in sorted(arrows.items()):
        print(f"{a} -> {b} ({n})")
    for (a, name), n in sorted(unresolved.items()):
        print(f"unresolved: {a}: {name} ({n})")


if __name__ == "__main__":
    main()
