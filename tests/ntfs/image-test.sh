#!/usr/bin/env bash
# image-test.sh WALK_TOOL made CLUSTER SECTOR SIZE_MB ENTRIES [RECORDS_TOOL] | windows NAME TEST_DATA | corrupt NAME TEST_DATA COUNT
# Makes (or unpacks) an NTFS image and compares our walk with ntfs-3g's, or
# walks COUNT damaged copies of a Windows-made image.
# Exits 77 (skipped) when ntfs-3g, FUSE or the test volume are missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool=$1 kind=$2
. "$here/../support/e2e.sh"
e2e_need ntfs-3g mkntfs
e2e_need_root_fuse
e2e_workdir ntfs-image-test
if [ "$kind" = made ]; then
  cluster=$3 sector=$4 size=$5 entries=$6 records=${7:-}
  "$here/make-image.sh" "$work/image" "$cluster" "$sector" "$size" "$entries"
  "$here/compare-walk.sh" "$tool" "$work/image" "$sector"
  # Every FILE record parsed as ntfsinfo -v shows it (a sample of the many).
  if [ -n "$records" ]; then python3 "$here/compare-records.py" "$records" "$work/image" "$sector" 1000 7; fi
elif [ "$kind" = corrupt ]; then
  name=$3 data=$4 count=$5
  src="$data/ntfs/$name.raw.gz"
  e2e_need_file "$src"
  gzip -dc "$src" | dd of="$work/image" bs=512 skip=128 conv=sparse status=none
  python3 "$here/corrupt-walk.py" "$tool" "$work/image" "$count" 7
else
  name=$3 data=$4
  src="$data/ntfs/$name.raw.gz"
  e2e_need_file "$src"
  # The partition starts at sector 128 of these disk images.
  gzip -dc "$src" | dd of="$work/image" bs=512 skip=128 conv=sparse status=none
  "$here/compare-walk.sh" "$tool" "$work/image" 512
fi
