#!/usr/bin/env python3
"""Workload for write-e2e.sh. Every change made under MOUNT is made to the
copy under EXPECTED too, and read back through the mount at once.
  prepare MOUNT EXPECTED         files made by ntfs-3g
  change MOUNT EXPECTED CLUSTER  overwrite, append, truncate, seek, times
  times IMAGE MOUNT              times set through us, as ntfs-3g sees them
  fill MOUNT EXPECTED            fill the volume to ENOSPC, then free space
"""
import errno, os, random, subprocess, sys, time

rng = random.Random(1234)
TIMES_FILE = "times.txt"
TIMES = (1500000000, 1600000000)  # access, write


def data(n):
    return bytes(rng.getrandbits(8) for _ in range(n)) if n < 4096 else os.urandom(n)


def both(mount, expected, name, fn):
    for root in (mount, expected):
        with open(os.path.join(root, name), "r+b") as f:
            fn(f)


def check(mount, expected, name):
    a = open(os.path.join(mount, name), "rb").read()
    b = open(os.path.join(expected, name), "rb").read()
    if a != b:
        first = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
        raise SystemExit("%s differs: %d vs %d bytes, first at %d" % (name, len(a), len(b), first))


def prepare(mount, expected):
    files = {"empty.bin": b"", "small.txt": b"hello\n", "mid.bin": data(100000), "big.bin": data(3 << 20),
             "trunc.bin": data(1 << 20), "seek.bin": data(1000), TIMES_FILE: b"times\n", "fill.bin": b""}
    for i in range(4):
        files["ap%d.bin" % i] = b""
    for name, content in files.items():
        for root in (mount, expected):
            with open(os.path.join(root, name), "wb") as f:
                f.write(content)


def change(mount, expected, cluster):
    cluster = int(cluster)
    # Overwrites at unaligned places, across cluster boundaries.
    for name, spots in (("mid.bin", (0, 1, 511, cluster - 3, 50000, 99990)),
                        ("big.bin", (cluster * 7 - 100, 1 << 20, (3 << 20) - 5000))):
        for off in spots:
            chunk = data(rng.choice((1, 10, 700, 5000)))
            chunk = chunk[:max(1, os.path.getsize(os.path.join(expected, name)) - off)]
            both(mount, expected, name, lambda f: (f.seek(off), f.write(chunk)))
        check(mount, expected, name)
    # A resident file grows past its record, then across many clusters.
    for n in (100, 900, 3000, 70000):
        chunk = data(n)
        both(mount, expected, "small.txt", lambda f: (f.seek(0, 2), f.write(chunk)))
        check(mount, expected, "small.txt")
    five = data(5)
    both(mount, expected, "empty.bin", lambda f: f.write(five))
    check(mount, expected, "empty.bin")
    # Interleaved appenders fragment each other.
    handles = [(open(os.path.join(mount, "ap%d.bin" % i), "ab", buffering=0),
                open(os.path.join(expected, "ap%d.bin" % i), "ab")) for i in range(4)]
    # Enough steps that small clusters need more runs than one record holds.
    for step in range(400 if cluster <= 512 else 120 if cluster <= 65536 else 8):
        for ours, theirs in handles:
            chunk = data(rng.choice((4096, 100, cluster, 3 * cluster + 17)))
            ours.write(chunk)
            theirs.write(chunk)
    for ours, theirs in handles:
        ours.close()
        theirs.close()
    for i in range(4):
        check(mount, expected, "ap%d.bin" % i)
    # Fragmented files shrink: extents and records past the end go away.
    both(mount, expected, "ap1.bin", lambda f: f.truncate(5000))
    both(mount, expected, "ap2.bin", lambda f: f.truncate(0))
    again = data(70000)
    both(mount, expected, "ap2.bin", lambda f: f.write(again))
    for i in (1, 2):
        check(mount, expected, "ap%d.bin" % i)
    # Shrink, then grow: the grown part reads as zeros.
    both(mount, expected, "trunc.bin", lambda f: f.truncate(300001))
    check(mount, expected, "trunc.bin")
    both(mount, expected, "trunc.bin", lambda f: f.truncate(900000))
    check(mount, expected, "trunc.bin")
    # A write far past the end, as dd seek= does.
    tail = data(3000)
    both(mount, expected, "seek.bin", lambda f: (f.seek(5 << 20), f.write(tail)))
    check(mount, expected, "seek.bin")
    # Two handles: a truncate through one is what the other's close keeps.
    p = os.path.join(mount, "mid.bin")
    a = open(p, "r+b", buffering=0)
    b = open(p, "r+b", buffering=0)
    a.seek(0)
    a.write(b"A" * 10)
    b.truncate(20000)
    a.close()
    b.close()
    with open(os.path.join(expected, "mid.bin"), "r+b") as f:
        f.write(b"A" * 10)
        f.truncate(20000)
    check(mount, expected, "mid.bin")
    os.utime(os.path.join(mount, TIMES_FILE), TIMES)
    st = os.stat(os.path.join(mount, TIMES_FILE))
    if int(st.st_mtime) != TIMES[1]:
        raise SystemExit("mtime through us is %d" % st.st_mtime)


def times(image, mount):
    subprocess.check_call(["ntfs-3g", "-o", "ro", image, mount])
    try:
        st = os.stat(os.path.join(mount, TIMES_FILE))
        if int(st.st_mtime) != TIMES[1]:
            raise SystemExit("ntfs-3g sees mtime %d, not %d" % (st.st_mtime, TIMES[1]))
    finally:
        subprocess.call(["fusermount", "-u", mount])


def fill(mount, expected):
    path = os.path.join(mount, "fill.bin")
    chunk = b"\x5a" * (1 << 20)
    written = 0
    with open(path, "r+b", buffering=0) as f:
        try:
            while True:
                n = f.write(chunk)
                written += n
                if written > (4 << 30):
                    raise SystemExit("no ENOSPC after 4 GiB")
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise SystemExit("filling ended with %s, not ENOSPC" % e)
    # Free space again, and use it.
    with open(path, "r+b") as f:
        f.truncate(12345)
    with open(os.path.join(expected, "fill.bin"), "wb") as f:
        f.write(b"\x5a" * 12345)
    check(mount, expected, "fill.bin")
    more = data(200000)
    both(mount, expected, "seek.bin", lambda f: (f.seek(0, 2), f.write(more)))
    check(mount, expected, "seek.bin")


if __name__ == "__main__":
    cmd = sys.argv[1]
    {"prepare": prepare, "change": change, "times": times, "fill": fill}[cmd](*sys.argv[2:])
