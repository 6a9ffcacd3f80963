#!/usr/bin/env bash
# image-test.sh WALK_TOOL made CLUSTER SECTOR SIZE_MB | windows NAME SHARED_DIR | corrupt NAME SHARED_DIR COUNT
# Makes (or unpacks) an NTFS image and compares our walk with ntfs-3g's, or
# walks COUNT damaged copies of a Windows-made image.
# Exits 77 (skipped) when ntfs-3g, FUSE or the shared test data are missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool=$1 kind=$2
if ! command -v ntfs-3g >/dev/null || ! command -v mkntfs >/dev/null || [ ! -e /dev/fuse ] || [ "$(id -u)" != 0 ]; then
  echo "SKIP: needs root, /dev/fuse, mkntfs and ntfs-3g"; exit 77
fi
work=$(mktemp -d /tmp/ntfs-image-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
if [ "$kind" = made ]; then
  cluster=$3 sector=$4 size=$5
  "$here/make-image.sh" "$work/image" "$cluster" "$sector" "$size"
  "$here/compare-walk.sh" "$tool" "$work/image" "$sector"
elif [ "$kind" = corrupt ]; then
  name=$3 shared=$4 count=$5
  src="$shared/testdata/ntfs/$name.raw.gz"
  if [ ! -f "$src" ]; then echo "SKIP: $src is missing"; exit 77; fi
  gzip -dc "$src" | dd of="$work/image" bs=512 skip=128 conv=sparse status=none
  python3 "$here/corrupt-walk.py" "$tool" "$work/image" "$count" 7
else
  name=$3 shared=$4
  src="$shared/testdata/ntfs/$name.raw.gz"
  if [ ! -f "$src" ]; then echo "SKIP: $src is missing"; exit 77; fi
  # The partition starts at sector 128 of these disk images.
  gzip -dc "$src" | dd of="$work/image" bs=512 skip=128 conv=sparse status=none
  "$here/compare-walk.sh" "$tool" "$work/image" 512
fi
