#!/usr/bin/env bash
# rename-storm-e2e.sh STELVANE CHECK_VOLUME CLUSTER RENAMES [SEED]
# Random renames in one directory of an mkntfs volume served by stelvane through FUSE (new
# names of 5 to 160 characters, some onto existing names), the listing checked after each
# (rename-storm). No rename may fail or change another name. After unmount the volume is
# consistent to the ntfs-3g tools, which list the names we left and read every file back.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stelvane=$1 check=$2 cluster=$3 renames=$4 seed=${5:-11}
if ! command -v ntfs-3g >/dev/null || ! command -v python3 >/dev/null || [ ! -e /dev/fuse ] || [ "$(id -u)" != 0 ]; then
  echo "SKIP: needs root, /dev/fuse, python3 and ntfs-3g"; exit 77
fi
if [ ! -x "$check" ]; then echo "SKIP: $check is missing"; exit 77; fi
work=$(mktemp -d /tmp/ntfs-rename-storm.XXXXXX)
img=$work/image m=$work/m
cleanup() {
  fusermount -u "$m" 2>/dev/null || true
  "$here/../ntfs-write/wait-unmounted.sh" "$img" || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$m"
# Each of the 300 files takes a cluster at least.
truncate -s $(( cluster > 65536 ? 1024 : 128 ))M "$img"
mkntfs -q -F -f -c "$cluster" "$img" >/dev/null 2>&1
"$stelvane" "$img" "$m" "$(printf Storm | base64)" rw
for _ in $(seq 100); do mountpoint -q "$m" && break; sleep 0.05; done
mountpoint -q "$m" || { echo "stelvane did not mount"; exit 1; }

status=0
python3 "$here/rename-storm" "$m" --renames "$renames" --seed "$seed" || status=1
(cd "$m" && find ./storm -type f -exec sha256sum {} +) | LC_ALL=C sort -k2 > "$work/manifest"
ls -A "$m/storm" | LC_ALL=C sort > "$work/ours"
fusermount -u "$m"
"$here/../ntfs-write/wait-unmounted.sh" "$img"

"$check" ntfs "$img" "$work/manifest" || status=1
ntfsls -p /storm "$img" 2>/dev/null | grep -vxE '[.]{1,2}' | LC_ALL=C sort > "$work/theirs" || true
diff -u "$work/ours" "$work/theirs" > "$work/diff" || { head -10 "$work/diff"; echo "FAIL: ntfsls lists other names"; status=1; }
echo "$(wc -l < "$work/ours") names after $renames renames on $cluster-byte clusters"
exit $status
