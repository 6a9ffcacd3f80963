#!/usr/bin/env bash
# check-form.sh STELVANE CHECK_VOLUME
# The check form of the mount service on NTFS images: with part of $Bitmap
# zeroed it repairs the cluster accounting (judged by ntfsresize and ntfsfix),
# prints only progress lines ending in "100%", and ends with 0; a consistent
# volume stays byte for byte unchanged apart from what a mount writes.
set -euo pipefail
stelvane=$1 check=$2
. "$(dirname "$0")/../support/e2e.sh"
e2e_need mkntfs ntfsinfo
e2e_need_file "$check"
e2e_workdir ntfs-check-form
fail() { echo "FAIL: $*"; exit 1; }

# Progress lines: whole percentages, growing, below 100, then one "100%".
check_progress() {
  python3 - "$1" <<'PY'
import re, sys
lines = open(sys.argv[1]).read().split("\n")
assert lines[-1] == "", "output does not end with a newline"
lines = lines[:-1]
assert lines and lines[-1] == "100%", "last line is %r" % (lines[-1:] or None)
last = 0
for l in lines[:-1]:
    m = re.fullmatch(r"(\d+)%", l)
    assert m, "not a progress line: %r" % l
    v = int(m.group(1))
    assert last < v < 100, "percentage %d after %d" % (v, last)
    last = v
PY
}

# 0. Fresh mkntfs volumes, one a whole number of clusters long and one not: the check marks
#    nothing that no record holds.
for size in 48M $(( (48 << 20) + 2560 )); do
  fresh=$work/fresh.img
  rm -f "$fresh"
  truncate -s "$size" "$fresh"
  mkntfs -q -F -f -c 4096 "$fresh" >/dev/null 2>&1
  "$stelvane" "$fresh" > /dev/null || fail "check form ended with $? on a fresh volume"
  "$check" ntfs "$fresh" > "$work/fresh.out" || { cat "$work/fresh.out"; fail "a fresh volume of $size bytes is not clean after the check"; }
done

img=$work/v.img
truncate -s 48M "$img"
mkntfs -q -F -f -c 4096 "$img" >/dev/null 2>&1
if command -v ntfs-3g >/dev/null && [ -e /dev/fuse ]; then
  mkdir "$work/m"
  ntfs-3g "$img" "$work/m"
  mkdir "$work/m/dir"
  for i in $(seq 1 40); do head -c $((i * 37000)) /dev/urandom > "$work/m/dir/f$i"; done
  e2e_unmount "$img" "$work/m"
fi
( cd "$work" && "$check" ntfs "$img" >/dev/null ) || fail "the fresh volume is not clean"

# 1. A consistent volume: nothing to repair.
"$stelvane" "$img" > "$work/out1" || fail "check form ended with $?"
check_progress "$work/out1" || fail "progress lines of the consistent volume"
"$check" ntfs "$img" || fail "the consistent volume is not clean after the check"

# 2. Zero the first 256 bytes of $Bitmap (2048 clusters: the system files and the data).
lcn=$(ntfsinfo -i 6 -v "$img" 2>/dev/null | awk '/Runlist:/ {getline; print $2; exit}')
[ -n "$lcn" ] || fail "no run list for \$Bitmap"
dd if=/dev/zero of="$img" bs=1 seek=$(( lcn * 4096 )) count=256 conv=notrunc status=none
if ntfsresize -i -f --no-progress-bar "$img" > "$work/before" 2>&1 && ! grep -qiE "accounting|inconsistent|error" "$work/before"; then
  fail "ntfsresize does not see the zeroed \$Bitmap"
fi
set +e
"$stelvane" "$img" > "$work/out2"
status=$?
set -e
[ $status = 0 ] || fail "check form ended with $status"
check_progress "$work/out2" || fail "progress lines of the repair"
"$check" ntfs "$img" || fail "the repaired volume is not clean"

# 3. Zero the MFT bitmap: every record in use is marked again. Records 16 to 23,
#    which mkntfs marks without using them, may stay free.
info=$(ntfsinfo -i 0 -v "$img" 2>/dev/null | sed -n '/Dumping attribute \$BITMAP/,/End of inode/p')
mlcn=$(awk '/Runlist:/ {getline; print $2; exit}' <<<"$info")
msize=$(awk '/Initialized size:/ {print $3; exit}' <<<"$info")
[ -n "$mlcn" ] && [ -n "$msize" ] || fail "no run list for the MFT bitmap"
dd if="$img" of="$work/mftbitmap.before" bs=1 skip=$(( mlcn * 4096 )) count="$msize" status=none
dd if=/dev/zero of="$img" bs=1 seek=$(( mlcn * 4096 )) count="$msize" conv=notrunc status=none
"$stelvane" "$img" > "$work/out3" || fail "check form ended with $?"
check_progress "$work/out3" || fail "progress lines of the MFT bitmap repair"
dd if="$img" of="$work/mftbitmap.after" bs=1 skip=$(( mlcn * 4096 )) count="$msize" status=none
python3 - "$work/mftbitmap.before" "$work/mftbitmap.after" <<'PY' || fail "the MFT bitmap was not mended"
import sys
a, b = bytearray(open(sys.argv[1], "rb").read()), bytearray(open(sys.argv[2], "rb").read())
a[2] = b[2] = 0
assert a == b, "before %s after %s" % (a.hex(), b.hex())
PY
"$check" ntfs "$img" >/dev/null || fail "the volume is not clean after the MFT bitmap repair"

# 4. The check form only takes NTFS: a FAT volume ends with 18 and no progress.
if command -v mkfs.fat >/dev/null; then
  truncate -s 8M "$work/fat.img"
  mkfs.fat "$work/fat.img" >/dev/null
  set +e
  "$stelvane" "$work/fat.img" > "$work/out4"
  status=$?
  set -e
  [ $status = 18 ] || fail "check form on FAT ended with $status"
  [ ! -s "$work/out4" ] || fail "check form on FAT printed: $(head -2 "$work/out4")"
fi
echo "PASS"
