#!/usr/bin/env python3
"""Copies the cases of Unicode's NormalizationTest.txt(.bz2) whose source, NFC and
NFD forms all lie in the BMP, as "part;source;nfc;nfd" lines of hex units.
Writes an empty file when the test data is not installed (the test then skips)."""
import bz2
import os
import sys

source, target = sys.argv[1], sys.argv[2]
lines = []
if os.path.exists(source):
    opener = bz2.open if source.endswith(".bz2") else open
    part = None
    with opener(source, "rt", encoding="utf-8") as f:
        for line in f:
            if line.startswith("@"):
                part = line.split()[0]
                continue
            line = line.split("#", 1)[0].strip()
            if part is None or not line:
                continue
            cols = [c.split() for c in line.split(";")[:3]]
            if any(int(u, 16) > 0xFFFF for col in cols for u in col):
                continue
            lines.append(part[5:] + ";" + ";".join(" ".join(col) for col in cols))
with open(target, "w", encoding="ascii") as f:
    f.write("\n".join(lines) + ("\n" if lines else ""))
