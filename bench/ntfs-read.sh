#!/usr/bin/env bash
# ntfs-read.sh STELVANE [FILE_MB] [ENTRIES]
# Reads one large file and walks a directory of many files on the same NTFS
# image through stelvane and through ntfs-3g, and prints both times and ratios.
set -euo pipefail
stelvane=$1 mb=${2:-1024} entries=${3:-10000}
work=$(mktemp -d /tmp/ntfs-bench.XXXXXX)
cleanup() { fusermount -u "$work/m" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/m"
truncate -s $((mb + 256))M "$work/image"
mkntfs -q -F -f "$work/image" >/dev/null 2>&1
ntfs-3g "$work/image" "$work/m"
head -c "$((mb * 1024 * 1024))" /dev/urandom > "$work/m/big.bin"
mkdir "$work/m/many"
ENTRIES=$entries python3 -c '
import os
for i in range(int(os.environ["ENTRIES"])):
    open("'"$work"'/m/many/f%06d.txt" % i, "w").write(str(i))'
fusermount -u "$work/m"

measure() {  # measure NAME MOUNT-COMMAND...
  local name=$1; shift
  "$@"
  sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true
  local t0 t1 t2
  t0=$(date +%s.%N)
  cat "$work/m/big.bin" > /dev/null
  t1=$(date +%s.%N)
  ls -l "$work/m/many" > /dev/null
  t2=$(date +%s.%N)
  fusermount -u "$work/m"
  read_s=$(echo "$t1 - $t0" | bc -l); walk_s=$(echo "$t2 - $t1" | bc -l)
  printf '%-9s read %8.3f s (%7.1f MB/s)   walk %8.3f s\n' "$name" "$read_s" "$(echo "$mb / $read_s" | bc -l)" "$walk_s"
  eval "${name//-/_}_read=$read_s ${name//-/_}_walk=$walk_s"
}
measure stelvane "$stelvane" "$work/image" "$work/m" "$(printf Bench | base64)" ro
measure ntfs-3g ntfs-3g -o ro "$work/image" "$work/m"
printf 'read speed stelvane/ntfs-3g: %.2f   walk time stelvane/ntfs-3g: %.2f\n' \
  "$(echo "$ntfs_3g_read / $stelvane_read" | bc -l)" "$(echo "$stelvane_walk / $ntfs_3g_walk" | bc -l)"
