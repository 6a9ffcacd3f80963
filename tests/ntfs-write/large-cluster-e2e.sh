#!/usr/bin/env bash
# large-cluster-e2e.sh STELVANE CHECK_VOLUME CLUSTER SIZE_MB FILES
# A volume whose clusters are past 64 KiB (the boot sector gives them as an exponent), made by
# mkntfs -c, served by stelvane: ntfs-3g's files read back, FILES new files in one directory
# (the MFT and the index grow by whole clusters, index blocks smaller than a cluster), files
# written, appended, truncated, renamed and deleted, directories made and removed. After unmount
# the oracle tools judge the volume and read every file; ntfs-3g's changes are then read by us.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stelvane=$1 check=$2 cluster=$3 size=$4 files=$5
. "$here/../support/e2e.sh"
e2e_fuse_test ntfs-large-cluster "$check" ntfs-3g mkntfs python3 sha256sum
img=$work/image m=$work/m
mkdir -p "$m" "$work/expected"
truncate -s "${size}M" "$img"
mkntfs -q -F -f -c "$cluster" "$img" >/dev/null 2>&1
status=0
fail() { echo "FAIL: $*"; status=1; }

mount_ours() { e2e_mount "$stelvane" "$img" "$m" Large rw; }
unmount() { e2e_unmount "$img" "$m"; }

# ntfs-3g's files first.
ntfs-3g "$img" "$m"
mkdir "$m/theirs"
head -c 300 /dev/urandom > "$m/theirs/small"
head -c $((cluster * 2 + 12345)) /dev/urandom > "$m/theirs/big"
cp -a "$m/theirs" "$work/expected/"
unmount

mount_ours || exit 1
python3 - "$m" "$work/expected" "$cluster" "$files" <<'PY' || status=1
import os, random, shutil, sys
mount, expected, cluster, files = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(7)
def same(rel):
    a = open(os.path.join(mount, rel), "rb").read()
    b = open(os.path.join(expected, rel), "rb").read()
    if a != b:
        raise SystemExit("%s differs (%d and %d bytes)" % (rel, len(a), len(b)))
def both(rel, mode, fn):
    for root in (mount, expected):
        with open(os.path.join(root, rel), mode) as f:
            fn(f)
for rel in ("theirs/small", "theirs/big"):
    same(rel)
for root in (mount, expected):
    os.mkdir(os.path.join(root, "many"))
# Many names: the MFT and the directory's index grow.
for i in range(files):
    rel = "many/%s number %05d.txt" % ("name" * (i % 7 + 1), i)
    # Mostly resident: a cluster per file would fill the volume.
    content = rng.randbytes(5000 if i % 100 == 0 else rng.choice((0, 17, 300)))
    both(rel, "wb", lambda f: f.write(content))
# Data across cluster boundaries: writes, appends, truncates down and up, a write past the end.
big = rng.randbytes(cluster * 3 + 777)
both("big.bin", "wb", lambda f: f.write(big))
both("big.bin", "r+b", lambda f: (f.seek(cluster - 5), f.write(b"x" * 10)))
tail = rng.randbytes(cluster + 3)
both("big.bin", "ab", lambda f: f.write(tail))
both("big.bin", "r+b", lambda f: f.truncate(cluster + 1))
both("big.bin", "r+b", lambda f: f.truncate(cluster * 2 + 100))
both("hole.bin", "wb", lambda f: (f.seek(cluster * 2 + 5), f.write(b"end")))
both("theirs/big", "r+b", lambda f: (f.seek(cluster + 1), f.write(b"ours")))
for rel in ("big.bin", "hole.bin", "theirs/big"):
    same(rel)
# Renames, deletes, directories made and removed.
for i in range(0, files, 3):
    old = "many/%s number %05d.txt" % ("name" * (i % 7 + 1), i)
    new = "many/renamed %05d %s" % (i, "r" * (i % 150 + 1))
    for root in (mount, expected):
        os.rename(os.path.join(root, old), os.path.join(root, new))
for i in range(1, files, 3):
    rel = "many/%s number %05d.txt" % ("name" * (i % 7 + 1), i)
    for root in (mount, expected):
        os.remove(os.path.join(root, rel))
for root in (mount, expected):
    os.makedirs(os.path.join(root, "d/e/f"))
    os.rmdir(os.path.join(root, "d/e/f"))
if sorted(os.listdir(os.path.join(mount, "many"))) != sorted(os.listdir(os.path.join(expected, "many"))):
    raise SystemExit("the listing of many differs")
PY
unmount
(cd "$work/expected" && find . -type f -exec sha256sum {} +) > "$work/manifest"
"$check" ntfs "$img" "$work/manifest" || status=1

# ntfs-3g changes what we made; we read it back.
ntfs-3g "$img" "$m"
head -c 999 /dev/urandom > "$m/many/from ntfs-3g"
cp "$m/many/from ntfs-3g" "$work/expected/many/"
rm "$m/big.bin" "$work/expected/big.bin"
unmount
mount_ours || exit 1
(cd "$work/expected" && find . -type f -exec sha256sum {} +) | (cd "$m" && sha256sum --quiet -c -) ||
  fail "stelvane reads other contents"
ls -A "$m/many" | LC_ALL=C sort > "$work/ours"
ls -A "$work/expected/many" | LC_ALL=C sort > "$work/want"
diff -q "$work/want" "$work/ours" >/dev/null || fail "stelvane lists other names"
unmount
"$check" ntfs "$img" >/dev/null || fail "the volume is not clean after our second mount"
echo "$files files on $cluster-byte clusters"
exit $status
