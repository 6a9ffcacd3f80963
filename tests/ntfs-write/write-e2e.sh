#!/usr/bin/env bash
# write-e2e.sh STELVANE CHECK_VOLUME CLUSTER SECTOR SIZE_MB [MKNTFS_EXTRA]
# Files made by ntfs-3g are changed through stelvane (overwrite, append across
# clusters and extents, interleaved appenders, truncate down and up, writes
# past the end, times, disk full); after unmount the oracle tools check the
# volume and ntfs-3g must read back exactly what was written.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stelvane=$1 check=$2 cluster=$3 sector=$4 size=$5 extra=${6:-}
. "$here/../support/e2e.sh"
e2e_fuse_test ntfs-write-e2e "$check" ntfs-3g mkntfs
img=$work/image
dev=$img
mkdir -p "$work/m" "$work/expected"
truncate -s "${size}M" "$img"
mkntfs -q -F -f -c "$cluster" -s "$sector" $extra "$img" >/dev/null 2>&1
# Sectors larger than 512 bytes come from a loop device that has them.
if [ "$sector" != 512 ]; then dev=$(losetup -f --show -b "$sector" "$img"); fi

ntfs-3g "$img" "$work/m"
python3 "$here/workload.py" prepare "$work/m" "$work/expected"
e2e_unmount "$img" "$work/m"

mount_ours() { e2e_mount "$stelvane" "$dev" "$work/m" Write rw; }
unmount_ours() { e2e_unmount "$dev" "$work/m" && sync "$img"; }
status=0
mount_ours
python3 "$here/workload.py" change "$work/m" "$work/expected" "$cluster" || status=1
unmount_ours
(cd "$work/expected" && find . -type f -exec sha256sum {} +) > "$work/manifest"
"$check" ntfs "$img" "$work/manifest" || status=1
python3 "$here/workload.py" times "$img" "$work/m" || status=1

mount_ours
python3 "$here/workload.py" fill "$work/m" "$work/expected" || status=1
unmount_ours
(cd "$work/expected" && find . -type f -exec sha256sum {} +) > "$work/manifest"
"$check" ntfs "$img" "$work/manifest" || status=1
exit $status
