#!/usr/bin/env bash
# rename-storm-e2e.sh STELVANE CHECK_VOLUME KIND CLUSTER RENAMES [SEED] [OVER] [FILES]
# Random renames in one directory of FILES files (default 300) on a fresh volume served by
# stelvane through FUSE (KIND ntfs made by mkntfs, fat32 by mkfs.fat, exfat by mkfs.exfat, with
# CLUSTER-byte clusters): new names of 5 to 160 characters, a share OVER of them (default 0.01)
# onto existing names, each of which takes a file away; the listing checked after each
# (rename-storm). No rename may fail or change another name. After unmount
# the volume is consistent to the other systems' tools, which list the names we left and read
# every file back.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stelvane=$1 check=$2 kind=$3 cluster=$4 renames=$5 seed=${6:-11} over=${7:-0.01} files=${8:-300}
. "$here/../support/e2e.sh"
case $kind in
ntfs) e2e_need mkntfs ntfsls ;;
fat32) e2e_need mkfs.fat mdir ;;
exfat) e2e_need mkfs.exfat ;;
*) echo "unknown kind $kind"; exit 2 ;;
esac
e2e_fuse_test "$kind-rename-storm" "$check" python3
img=$work/image m=$work/m
mkdir -p "$m"
# Each file takes a cluster at least; FAT32 needs 65,525 clusters.
case $kind in
ntfs)
  truncate -s $(( cluster > 65536 ? 1024 : 128 ))M "$img"
  mkntfs -q -F -f -c "$cluster" "$img" >/dev/null 2>&1 ;;
fat32)
  truncate -s $(( cluster * 66000 > 64 << 20 ? cluster * 66000 : 64 << 20 )) "$img"
  mkfs.fat -F 32 -S 512 -s $(( cluster / 512 )) "$img" >/dev/null ;;
exfat)
  truncate -s 128M "$img"
  mkfs.exfat -c "$cluster" "$img" >/dev/null ;;
esac
e2e_mount "$stelvane" "$img" "$m" Storm rw || exit 1

status=0
python3 "$(dirname "$check")/rename-storm" "$m" --renames "$renames" --seed "$seed" --over "$over" --files "$files" || status=1
(cd "$m" && find ./storm -type f -exec sha256sum {} +) | LC_ALL=C sort -k2 > "$work/manifest"
ls -A "$m/storm" | LC_ALL=C sort > "$work/ours"
e2e_unmount "$img" "$m"

case $kind in
ntfs)
  "$check" ntfs "$img" "$work/manifest" || status=1
  ntfsls -p /storm "$img" 2>/dev/null | grep -vxE '[.]{1,2}' | LC_ALL=C sort > "$work/theirs" || true ;;
fat32)
  "$check" fat "$img" "$work/manifest" || status=1
  MTOOLS_SKIP_CHECK=1 mdir -i "$img" -b ::/storm 2>/dev/null | sed 's|^::/storm/||' | LC_ALL=C sort > "$work/theirs" || true ;;
exfat)
  "$check" exfat "$img" || status=1
  # The independent reader lists the names and reads every file back.
  "$(dirname "$check")/exfat-inspect" manifest "$img" | grep -F '  ./storm/' | LC_ALL=C sort -k2 > "$work/read" || true
  diff -q "$work/manifest" "$work/read" >/dev/null || { echo "FAIL: exfat-inspect reads other contents"; status=1; }
  sed 's|^[0-9a-f]*  ./storm/||' "$work/read" | LC_ALL=C sort > "$work/theirs" ;;
esac
diff -u "$work/ours" "$work/theirs" > "$work/diff" || { head -10 "$work/diff"; echo "FAIL: the other system lists other names"; status=1; }
echo "$(wc -l < "$work/ours") of $files names left after $renames renames (share $over onto existing names) on $kind with $cluster-byte clusters"
exit $status
