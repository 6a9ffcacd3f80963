#!/usr/bin/env python3
"""compare-records.py RECORDS_TOOL IMAGE SECTOR COUNT [STEP]

Parses the first 40 FILE records and every STEP-th of the first COUNT with our engine (RECORDS_TOOL) and with
`ntfsinfo -v`, and compares sequence numbers, link counts, used sizes, every
attribute's header fields and every run of every non-resident attribute."""
import re, subprocess, sys

tool, image, sector, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
step = int(sys.argv[5]) if len(sys.argv) > 5 else 1
numbers = [str(n) for n in sorted(set(range(min(40, count))) | set(range(0, count, step)))]
ours = subprocess.run([tool, image, sector] + numbers, capture_output=True, text=True, check=True).stdout.splitlines()
in_use = sorted({int(l.split()[0]) for l in ours})

def field(text, name):
    m = re.search(r"^\s*" + re.escape(name) + r"\s*:?\s+(\d+)", text, re.M)
    return int(m.group(1)) if m else None

theirs = []
for n in in_use:
    out = subprocess.run(["ntfsinfo", "-i", str(n), "-v", image], capture_output=True, text=True).stdout
    head = out.split("Dumping attribute")[0]
    theirs.append(f"{n} usn {field(head, 'Upd. Seq. Number:')} seq {field(head, 'MFT Record Seq. Numb.:')} "
                  f"links {field(head, 'Number of Hard Links:')} used {field(head, 'Bytes Used:')}")
    for block in out.split("Dumping attribute ")[1:]:
        m = re.match(r"\S+ \(0x([0-9a-f]+)\) from mft record (\d+)", block)
        if not m or int(m.group(2)) != n:
            continue
        resident = 1 if re.search(r"Resident:\s+Yes", block) else 0
        line = (f"{n} attr 0x{m.group(1)} length {field(block, 'Attribute length:')} resident {resident} "
                f"instance {field(block, 'Attribute instance:')}")
        if resident:
            theirs.append(line + f" size {field(block, 'Data size:')}")
            continue
        lo, hi = field(block, "Lowest VCN"), field(block, "Highest VCN:")
        if lo == 0:
            line += (f" vcn {lo}-{hi} size {field(block, 'Data size:')} alloc {field(block, 'Allocated size:')}"
                     f" init {field(block, 'Initialized size:')}")
        else:
            line += f" vcn {lo}-{hi}"
        theirs.append(line)
        for r in re.finditer(r"^\s+(0x[0-9a-f]+)\s+(<HOLE>|0x[0-9a-f]+)\s+(0x[0-9a-f]+)\s*$", block, re.M):
            lcn = "hole" if r.group(2) == "<HOLE>" else r.group(2)
            theirs.append(f"{n} run {r.group(1)} {lcn} {r.group(3)}")

if ours != theirs:
    import difflib
    sys.stdout.writelines(l + "\n" for l in list(difflib.unified_diff(theirs, ours, "ntfsinfo", "engine", lineterm=""))[:60])
    sys.exit(1)
print(f"{len(in_use)} records, {len(ours)} fields agree with ntfsinfo")
