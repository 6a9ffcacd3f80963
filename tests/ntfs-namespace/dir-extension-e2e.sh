#!/usr/bin/env bash
# dir-extension-e2e.sh STELVANE CHECK_VOLUME CLUSTER HOLES NAMES [SPARE_RECORDS]
# One directory of NAMES long names made through stelvane on a volume whose free
# space is HOLES single clusters: its index allocation runs fill the directory's
# record, so they and the index bitmap move into extension records. ntfs-3g then
# finds every name by stat and ntfsls lists the same ones; ntfs-3g deletes half
# of them, and stelvane lists, reads and deletes what is left.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stelvane=$1 check=$2 cluster=$3 holes=$4 names=$5 spare=${6:-0}
. "$here/../support/e2e.sh"
e2e_fuse_test ntfs-dirext-e2e "$check" ntfs-3g mkntfs
img=$work/image m=$work/m
mkdir -p "$m"
truncate -s 64M "$img"
mkntfs -q -F -f -c "$cluster" "$img" >/dev/null 2>&1
ntfs-3g "$img" "$m"
python3 "$here/../ntfs-write/fragment.py" "$m" "$cluster" "$holes" "$spare"
e2e_unmount "$img" "$m"

mount_ours() { e2e_mount "$stelvane" "$img" "$m" Dir rw; }
unmount_ours() { e2e_unmount "$img" "$m" && sync "$img"; }
status=0
bad() { echo "FAIL: $*"; status=1; }
same() { # same WANT GOT WHAT
  diff -q "$1" "$2" >/dev/null || { diff "$1" "$2" | head -5 || true; bad "$3"; }
}

# Names of about 200 characters, so that few fit in one index block.
python3 - "$names" > "$work/names" <<'PY'
import sys
for i in range(int(sys.argv[1])):
    print("%s entry number %05d.dat" % ("n" * 180, i))
PY
LC_ALL=C sort -o "$work/names" "$work/names"
mount_ours
mkdir "$m/big"
(cd "$m/big" && xargs -d '\n' touch < "$work/names") || bad "creating names through stelvane"
unmount_ours

inode=$(ntfsinfo -F /big "$img" 2>/dev/null | sed -n 's/.*Inode \([0-9]*\).*/\1/p' | head -1)
ntfsinfo -v -F /big "$img" 2>/dev/null > "$work/info" || true
grep '^Dumping attribute' "$work/info" > "$work/homes" || true
# ntfs-3g walks every attribute of /big through its list (an extent without runs stops it).
ntfsinfo -v -F /big "$img" 2>&1 | grep -q 'stopped before finished' && bad "ntfsinfo cannot walk the attributes of /big"
grep -q 'ATTRIBUTE_LIST' "$work/homes" || { cat "$work/homes"; bad "/big has no attribute list"; }
grep 'INDEX_ALLOCATION (0xa0) from mft record' "$work/homes" | grep -vq "record $inode " ||
  { cat "$work/homes"; bad "/big keeps all of its index allocation in record $inode"; }
# With small clusters the root stays small and the bitmap keeps its room in the base record;
# with larger ones the bitmap cannot stay there as it was: it leaves the record, or its bits
# go into clusters of their own.
if [ "$cluster" -ge 4096 ]; then
  bitmap_resident=$(awk '/^Dumping attribute \$BITMAP/ {b = 1} b && /Resident:/ {print $2; exit}' "$work/info")
  grep 'BITMAP (0xb0) from mft record' "$work/homes" | grep -vq "record $inode " || [ "$bitmap_resident" = No ] ||
    { cat "$work/homes"; bad "/big keeps its resident index bitmap in record $inode"; }
fi
"$check" ntfs "$img" || bad "check-volume after the creates"

# ntfsls lists every name, ntfs-3g finds every one.
ntfsls -p /big "$img" 2>/dev/null | grep -vxE '[.]{1,2}' | LC_ALL=C sort > "$work/ntfsls" || true
same "$work/names" "$work/ntfsls" "ntfsls lists other names"
ntfs-3g "$img" "$m"
(cd "$m/big" && xargs -d '\n' stat -c %n < "$work/names" > /dev/null) || bad "ntfs-3g cannot stat every name"
ls "$m/big" | LC_ALL=C sort > "$work/theirs"
same "$work/names" "$work/theirs" "ntfs-3g lists other names"
# ntfs-3g deletes every other name.
awk 'NR % 2 == 1' "$work/names" > "$work/gone"
awk 'NR % 2 == 0' "$work/names" > "$work/kept"
(cd "$m/big" && xargs -d '\n' rm < "$work/gone") || bad "deleting through ntfs-3g"
e2e_unmount "$img" "$m"
"$check" ntfs "$img" || bad "check-volume after ntfs-3g's deletes"

# stelvane sees exactly what is left, then empties and removes the directory.
mount_ours
ls "$m/big" | LC_ALL=C sort > "$work/ours"
same "$work/kept" "$work/ours" "stelvane lists other names after ntfs-3g's deletes"
(cd "$m/big" && xargs -d '\n' stat -c %n < "$work/kept" > /dev/null) || bad "stelvane cannot stat every name left"
(cd "$m/big" && xargs -d '\n' rm < "$work/kept") || bad "deleting through stelvane"
rmdir "$m/big" || bad "rmdir of the emptied directory"
unmount_ours
"$check" ntfs "$img" || bad "check-volume after stelvane's deletes"
ntfsls -p / "$img" 2>/dev/null | grep -qx big && bad "/big is still listed"
exit $status
