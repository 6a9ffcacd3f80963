#!/usr/bin/env python3
"""corrupt-walk.py TOOL IMAGE ITERATIONS SEED

Damages copies of IMAGE (bit flips in FILE records and INDX blocks, random
bytes in metadata, truncation) and walks each through TOOL. The walk may fail,
but it must not crash, trip a sanitizer or hang."""
import os, random, shutil, struct, subprocess, sys, tempfile

tool, image, iterations, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(seed)
data = open(image, "rb").read()
bps = struct.unpack_from("<H", data, 11)[0]
cs = bps * data[13]
mft = struct.unpack_from("<q", data, 0x30)[0] * cs
code = struct.unpack_from("<b", data, 0x40)[0]
rs = code * cs if code > 0 else 1 << -code
indx = [o for o in range(0, len(data), 4096) if data[o:o + 4] == b"INDX"]
mft_end = min(len(data), mft + 64 * rs)

work = tempfile.mkdtemp(prefix="ntfs-corrupt.")
path = os.path.join(work, "image")
shutil.copyfile(image, path)
failures = 0
try:
    for it in range(iterations):
        kind = rng.choice(["mft", "mft", "indx", "boot", "truncate"])
        changes = []
        size = len(data)
        if kind == "truncate":
            size = rng.randrange(512, len(data))
        else:
            if kind == "mft":
                lo, hi = mft, mft_end
            elif kind == "indx" and indx:
                b = rng.choice(indx)
                lo, hi = b, b + 4096
            else:
                lo, hi = 0, 512
            for _ in range(rng.randint(1, 8)):
                off = rng.randrange(lo, hi)
                if rng.random() < 0.5:
                    val = data[off] ^ (1 << rng.randrange(8))
                else:
                    val = rng.choice([0, 0xFF, 0x7F, 0x80, rng.randrange(256)])
                changes.append((off, val))
        with open(path, "r+b") as f:
            for off, val in changes:
                f.seek(off)
                f.write(bytes([val]))
            f.truncate(size)
        try:
            r = subprocess.run([tool, path, str(bps), "--no-data"] if it % 2 else [tool, path, str(bps)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
            err = r.stderr.decode(errors="replace")
            if r.returncode < 0 or "Sanitizer" in err or "runtime error" in err or r.returncode not in (0, 1, 3):
                failures += 1
                print(f"iteration {it} ({kind}, {changes[:8]}, size {size}): status {r.returncode}\n{err[-3000:]}")
        except subprocess.TimeoutExpired:
            failures += 1
            print(f"iteration {it} ({kind}, {changes[:8]}, size {size}): hung")
        # Put the image back.
        with open(path, "r+b") as f:
            f.truncate(len(data))
            if kind == "truncate":
                f.seek(size)
                f.write(data[size:])
            for off, _ in changes:
                f.seek(off)
                f.write(data[off:off + 1])
finally:
    shutil.rmtree(work)
print(f"{iterations} damaged images walked, {failures} failures")
sys.exit(1 if failures else 0)
