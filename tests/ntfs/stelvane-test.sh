#!/usr/bin/env bash
# stelvane-test.sh STELVANE IMAGE_KIND ARGS...
# Mounts an NTFS image read-only with stelvane through FUSE and with ntfs-3g,
# and compares the two trees (paths, types, sizes, times, SHA-256 of every
# file). The image must stay byte for byte unchanged.
#   made CLUSTER SECTOR SIZE_MB ENTRIES | windows NAME TEST_DATA
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
stelvane=$1 kind=$2
. "$here/../support/e2e.sh"
e2e_need ntfs-3g mkntfs
e2e_need_root_fuse
e2e_workdir ntfs-stelvane-test
if [ "$kind" = made ]; then
  "$here/make-image.sh" "$work/image" "$3" "$4" "$5" "$6"
else
  src="$4/ntfs/$3.raw.gz"
  e2e_need_file "$src"
  gzip -dc "$src" | dd of="$work/image" bs=512 skip=128 conv=sparse status=none
fi
mkdir -p "$work/ours" "$work/theirs"
before=$(sha256sum "$work/image" | cut -d' ' -f1)
ntfs-3g -o ro "$work/image" "$work/theirs"
python3 "$here/list-tree.py" "$work/theirs" > "$work/expected"
e2e_unmount "$work/image" "$work/theirs"
"$stelvane" "$work/image" "$work/ours" "$(printf Test | base64)" ro
python3 "$here/list-tree.py" "$work/ours" > "$work/actual"
fusermount -u "$work/ours"
status=0
if ! diff -u "$work/expected" "$work/actual" > "$work/diff"; then
  head -40 "$work/diff"; status=1
fi
if [ "$before" != "$(sha256sum "$work/image" | cut -d' ' -f1)" ]; then
  echo "the image changed under a read-only mount"; status=1
fi
echo "$(wc -l < "$work/expected") entries compared"
exit $status
