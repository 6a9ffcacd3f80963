#!/usr/bin/env bash
# stelvane-compressed.sh STELVANE CHECK_VOLUME
# Files that ntfs-3g compressed, and sparse files with holes, changed through
# stelvane and FUSE: overwritten in the middle, appended, truncated, grown and
# zero-filled across whole units. ntfscat must give the bytes the same
# operations give on plain files, ntfsinfo must show the expected holes and
# compressed units, and check-volume must find the volume clean.
set -euo pipefail
stelvane=$1 check=$2
. "$(dirname "$0")/../support/e2e.sh"
e2e_fuse_test ntfs-compressed-e2e "$check" mkntfs ntfs-3g ntfscat ntfsinfo fusermount python3
img=$work/v.img mnt=$work/m ref=$work/ref
fail() { echo "FAIL: $*"; exit 1; }
mkdir -p "$mnt" "$ref/c"

# The starting files, made the same way in the volume (through ntfs-3g) and in $ref.
make_files() {  # DIR
  python3 - "$1" <<'PY'
import os, random, sys
d = sys.argv[1]
text = b"".join(b"line %06d of some compressible text\n" % i for i in range(20000))
open(os.path.join(d, "c/text"), "wb").write(text[:512 * 1024])
open(os.path.join(d, "c/rand"), "wb").write(random.Random(7).randbytes(256 * 1024))
open(os.path.join(d, "c/small"), "wb").write(text[:3000])
open(os.path.join(d, "c/tiny"), "wb").write(b"hi\n")
open(os.path.join(d, "c/empty"), "wb").close()
with open(os.path.join(d, "sparse"), "wb") as f:
    f.truncate(2 << 20)
    f.seek(1 << 20)
    f.write(text[:8192])
PY
}
truncate -s 64M "$img"
mkntfs -q -F -f -c 4096 "$img" >/dev/null 2>&1 || fail "mkntfs"
ntfs-3g -o compression "$img" "$mnt" || fail "ntfs-3g"
mkdir "$mnt/c"
python3 -c "import os,struct,sys; p=sys.argv[1]; a=struct.unpack('<I',os.getxattr(p,'system.ntfs_attrib'))[0]; os.setxattr(p,'system.ntfs_attrib',struct.pack('<I',a|0x800))" "$mnt/c"
make_files "$mnt"
e2e_unmount "$img" "$mnt"
make_files "$ref"
# Read whole first: grep -q leaves at the first match, and under pipefail ntfsinfo's broken pipe failed the test.
info=$(ntfsinfo -F /c/text -v "$img" 2>/dev/null || true)
grep -q "Compression unit:.*4" <<<"$info" || fail "ntfs-3g did not compress /c/text"

# The changes, applied the same way through stelvane and to the plain copies.
change() {  # DIR
  python3 - "$1" <<'PY'
import os, random, sys
d = sys.argv[1]
r = random.Random(9)
def at(name, off, data):
    with open(os.path.join(d, name), "r+b") as f:
        f.seek(off); f.write(data)
def append(name, data):
    with open(os.path.join(d, name), "ab") as f:
        f.write(data)
text = b"".join(b"appended %06d compressible text\n" % i for i in range(4000))
at("c/text", 100000, b"0123456789")              # ten bytes in the middle of a unit
at("c/text", 131072, bytes(131072))              # zeros over units 2 and 3
append("c/text", text[:100000])                  # appended across a unit boundary
at("c/rand", 70000, text[:30000])                # text into a stored unit
os.truncate(os.path.join(d, "c/rand"), 100000)   # cut inside a unit
os.truncate(os.path.join(d, "c/rand"), 300000)   # grown again: zeros
at("c/small", 1000, r.randbytes(200000))         # a small file becomes several units
append("c/tiny", text[:10000])                   # resident data becomes compressed units
big = b"".join(b"%08d big and compressible\n" % i for i in range(330000))
append("c/empty", big)                           # ~9 MiB: the runs need extension records
at("sparse", 500000, b"in a hole!")              # ten bytes in a hole
at("sparse", 1536 * 1024, r.randbytes(8192))     # a whole cluster range in a hole
append("sparse", r.randbytes(5000))
os.truncate(os.path.join(d, "sparse"), 1900 * 1024)
PY
}
e2e_mount "$stelvane" "$img" "$mnt" Compressed || fail "not mounted"
t0=$(date +%s.%N)
change "$mnt" || fail "a change through stelvane failed"
echo "changes through stelvane: $(echo "$(date +%s.%N) - $t0" | bc) s"
e2e_unmount "$img" "$mnt" || fail "stelvane did not end"
change "$ref"

status=0
for f in c/text c/rand c/small c/tiny c/empty sparse; do
  if ! cmp -s <(ntfscat "$img" "/$f" 2>/dev/null) "$ref/$f"; then
    echo "FAIL: /$f reads back differently through ntfscat"; status=1
  fi
done

# Run lists: holes where zeros were written, data where it was written.
python3 - "$img" <<'PY' || status=1
import subprocess, sys
img = sys.argv[1]
def runs(path):
    done = subprocess.run(["ntfsinfo", "-F", path, "-v", img], capture_output=True, text=True)
    out = done.stdout
    if "Corrupt" in done.stderr or "error" in done.stderr:
        print("FAIL: ntfsinfo on %s: %s" % (path, done.stderr.strip().splitlines()[:2]))
        global bad
        bad = 1
    res, inlist, data = [], False, False
    for line in out.splitlines():
        if "Dumping attribute" in line:
            data, inlist = "$DATA" in line, False
        elif data and "Runlist:" in line:
            inlist = True
        elif inlist:
            f = line.split()
            if len(f) != 3 or not f[0].startswith("0x"):
                inlist = False; continue
            if f[1] == "<RL_NOT_MAPPED>":
                continue  # described by the dump of another extent
            res.append((int(f[0], 16), None if f[1] == "<HOLE>" else int(f[1], 16), int(f[2], 16)))
    return sorted(set(res))
bad = 0
def real(rs, first, count):
    return sum(max(0, min(v + n, first + count) - max(v, first)) for v, l, n in rs if l is not None)
text = runs("/c/text")
for unit in (2, 3):
    if real(text, unit * 16, 16) != 0:
        print("FAIL: unit %d of /c/text still has clusters" % unit); bad = 1
for unit in (0, 1):
    if not 0 < real(text, unit * 16, 16) < 16:
        print("FAIL: unit %d of /c/text is not compressed" % unit); bad = 1
# The last unit of a file that was appended to may stay stored.
for path, some_compressed in (("/c/tiny", False), ("/c/empty", True)):
    rs = runs(path)
    total = sum(n for v, l, n in rs)
    if total % 16 or (some_compressed and not 0 < real(rs, 0, total) < total):
        print("FAIL: %s is not held in compressed units: %s" % (path, rs[:6])); bad = 1
sparse = runs("/sparse")
total = sum(n for v, l, n in sparse)
if not 0 < real(sparse, 0, total) < total // 4:
    print("FAIL: /sparse lost its holes: %d of %d clusters real" % (real(sparse, 0, total), total)); bad = 1
if real(sparse, 500000 // 4096, 1) != 1:
    print("FAIL: the write into the hole of /sparse has no cluster"); bad = 1
sys.exit(bad)
PY

( cd "$ref" && find . -type f -exec sha256sum {} + ) > "$work/manifest"
"$check" ntfs "$img" "$work/manifest" || status=1
# KEEP_DEBUG=1 prints the run lists.
[ -n "${KEEP_DEBUG:-}" ] && for f in /c/text /c/small /c/rand /sparse; do echo "$f"; ntfsinfo -F $f -v "$img" 2>/dev/null | grep -A40 "Runlist" | grep -E "^\s+0x" | tr "\n" " "; echo; done
[ $status = 0 ] && echo PASS
exit $status
